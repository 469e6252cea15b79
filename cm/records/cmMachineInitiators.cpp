// The machine's starters and summaries: the run-class records and starter
// limits built from the run policy the startd reports, the test after a
// machine was down that every starter in use belongs to a step the daemon
// knows, the summaries that machine groups compare, and the two requirement
// tests evaluated on the machine.
#include <algorithm>
#include <new>
#include <string>

#include "base/CString.h"
#include "cm/records/ClassRec.h"
#include "cm/records/RecordState.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "config/ContextVariables.h"
#include "config/Expression.h"
#include "log/Fatal.h"
#include "log/Log.h"
#include "model/Node.h"
#include "model/QwAdapterManager.h"
#include "thread/NamedLock.h"

namespace {

// The requirement tests at the end also log under this category, not only the starter code; the
// summaries log under the one below.
constexpr uint64_t kStarterLog = dbg::DISPATCH;
constexpr uint64_t kSummaryLog = dbg::PARAMS;

// The class record of a run-policy entry, made when the daemon does not
// know the class yet (the caller holds "classpath" for writing).
ClassRec* classOf(QwRunclass* entry) {
    // A null entry gives a null record, which the callers hand straight to get_runclass; they skip
    // the entry when that answers null.
    if (!entry) return nullptr;
    BTreeManager<ClassRec, char>& classes = RecordState::the().classpath;
    return classes.do_get(classes.path().node_path(), const_cast<char*>(entry->name().c_str()));
}

// A machine without a run policy reads as one with no classes, so the loops over the result need
// no null test of their own.
std::vector<QwRunclass*> policyClasses(QwRunpolicy* policy) {
    return policy ? policy->classes().records() : std::vector<QwRunclass*>{};
}

// Counts the switch adapters of an aggregate under their network ids.
class AdapterMgrSum : public AdapterFunctor {
  public:
    AdapterMgrSum(AdapterSummary_t& summary, const string& aggregate)
        : summary_(summary), aggregate_(aggregate) {}
    int operator()(QwSwitchAdapter* swa) override {
        if (!swa) QW_FATAL("swa != __null");
        dprintfx(kSummaryLog, "\taggFabric %s->%s, netId = %llu, isReady = %c\n",
                 aggregate_.c_str(), swa->adapterName().c_str(),
                 static_cast<unsigned long long>(swa->networkId()), swa->isReady() ? 'T' : 'F');
        // The first number of the pair counts ready adapters, the second those that are not. Three
        // adapters on one network with one of them down leave {2, 1}, which differs from {3, 0},
        // so readiness takes part when summaries are compared.
        auto& counts = summary_.networks[swa->networkId()];
        if (swa->isReady())
            counts.first += 1;
        else
            counts.second += 1;
        return 1;
    }

  private:
    // Both members are references: the summary being filled and the aggregate's name must outlive
    // the functor, which is why it is created right before the traversal and not kept.
    AdapterSummary_t& summary_;
    const string& aggregate_;
};

// The machine type as the body of a string literal of the expression
// language: quotes, backslashes and control bytes escaped, so that whatever
// the type holds it stays one string.
std::string quotedLiteralBody(const string& text) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < text.length(); ++i) {
        // The unsigned type matters: where char is signed, a byte from 0x80 up would be negative,
        // would pass the test for control bytes below 0x20 and would index kHex out of range. As
        // it is, such bytes are copied unchanged.
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            // Always two hex digits, high half first: a newline, 0x0a, becomes \x0a through
            // kHex[0] and kHex[10].
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Parses and evaluates a REQUIREMENTS statement: 0 true, -9 false, -8 when
// it cannot be evaluated.
template <typename... Src>
int evaluateRequirements(const std::string& text, Src... sources) {
    dprintfx(kStarterLog, "requirement str %s \n", text.c_str());
    Expression* e = scan(text);
    // A text that does not parse gives the same -8 as one that parses but cannot be evaluated, so
    // callers cannot tell the two apart.
    if (!e) return -8;
    int value = 1;
    int rc = evaluate_bool(e, &value, sources...);
    // The parsed tree belongs to this function and is freed before the result is looked at, so
    // that each way out after a successful parse releases it. The result is a plain int and does
    // not depend on the tree.
    free_expr(e);
    if (rc < 0) return -8;
    return value ? 0 : -9;
}

}  // namespace

// A machine that has no run policy counts as not exclusive.
bool cmMachine::isExclusive() const {
    return runpolicy() && runpolicy()->exclusive();
}

// ---------------------------------------------------------------- starters

void cmMachine::set_initiators() {
    const char* const fn = "void cmMachine::set_initiators()";
    noteChange();
    dprintfx(kStarterLog, "Updating initiators for %s\n", name().c_str());
    // Clearing every limit first marks all records as absent from the policy. The loop over the
    // policy then restores the limits of the classes it still names, and whatever stays at 0 is a
    // candidate for removal further down.
    for (RunClassRec* rc = runclasses.locate_first(); rc; rc = runclasses.locate_next())
        rc->max = 0;

    QwRunpolicy* policy = runpolicy();
    // Without a policy both caps are 0, so the clamping at the end brings both machine totals to 0
    // whatever the records hold.
    const int policyMax = policy ? policy->max_starters() : 0;
    const int policyDstgMax = policy ? policy->max_dstg_starters() : 0;
    int draining = 0;

    if (policy) {
        // Held for writing over the whole loop because classOf may add a class record to the tree.
        WriteGuard g(RecordState::the().classpath.lock(), fn);
        for (QwRunclass* entry : policyClasses(policy)) {
            RunClassRec* rc = get_runclass(classOf(entry));
            if (!rc) continue;
            // With a maximum of 4 and 6 in use, avail comes to -2 and is raised to 0; if the class
            // is draining, drain becomes 2, the starters running beyond the limit. A closed class
            // has limit 0, so with 3 in use and draining all 3 count as drain.
            rc->max = entry->closed() ? 0 : entry->max();
            rc->avail = rc->max - entry->inuse();
            int drain = 0;
            if (rc->avail < 0) {
                rc->avail = 0;
                if (entry->draining()) drain = entry->inuse() - rc->max;
            }
            draining += drain;
            rc->run_stamp = 0;
            rc->defer_stamp = 0;
            dprintfx(kStarterLog, "machine %s,  class %s, count = %i, inuse = %i, draining = %i\n",
                     name().c_str(), entry->name().c_str(), rc->max, entry->inuse(), drain);
        }
    }

    // Records of classes that left the policy and have nothing in use go.
    for (RunClassRec* rc = runclasses.locate_first(); rc;) {
        // A closed class also has a limit of 0, so its record goes too once its count is 0. A
        // record with a count above 0 stays even when its class left the policy, because
        // check_initiators compares that count with what the startd reports.
        if (rc->max == 0 && rc->count.getReal() == 0) {
            forget_runclass();
            // The call takes no argument: it works on the list's current position, which must
            // still be that of rc. The record leaves the list before it is deleted, so the list
            // never holds a freed pointer.
            runclasses.delete_element();
            delete rc;
            rc = runclasses.locate_next();
        } else {
            rc = runclasses.locate_next();
        }
    }

    // The totals are summed afresh from the records that survived, data-staging classes apart from
    // the others, so nothing carries over from an earlier policy.
    max_starters = 0;
    max_dstg_starters = 0;
    for (RunClassRec* rc = runclasses.locate_first(); rc; rc = runclasses.locate_next()) {
        dprintfx(kStarterLog, "\t\tclass %s   max=%d   count=%d\n", rc->class_rec->name, rc->max,
                 rc->count.getReal());
        if (rc->class_rec->is_data_stage)
            max_dstg_starters += rc->max;
        else
            max_starters += rc->max;
    }
    // Starters still running beyond a draining class's limit are added before the cap is applied.
    // Two ordinary classes with limits 4 and 3, the first draining with 6 in use, give 7 + 2 = 9;
    // a policy maximum of 8 then cuts this to 8.
    max_starters += draining;
    if (max_starters > policyMax) max_starters = policyMax;
    if (max_dstg_starters > policyDstgMax) max_dstg_starters = policyDstgMax;
    if (max_dstg_starters != 0) {
        dprintfx(kStarterLog, "Max data staging starters is %d\n", max_dstg_starters);
        dprintfx(kStarterLog, "Draining staging starters is %d\n", 0);
    }
    dprintfx(kStarterLog, "Max starters is %d\n", max_starters);
    dprintfx(kStarterLog, "Draining starters is %d\n", draining);
}

// Compares two views of the same starters: what the startd reports in use per class, and what the
// daemon's own records count. The limits are those set_initiators left in the records, except that
// a closed class drops to 0 here, so that method has to run first when the policy changed.
void cmMachine::check_initiators() {
    const char* const fn = "void cmMachine::check_initiators()";
    noteChange();
    QwRunpolicy* policy = runpolicy();
    std::vector<QwRunclass*> entries = policyClasses(policy);
    int inuse = 0, usage = 0, dstgInuse = 0, dstgUsage = 0;
    bool accounted = true;

    {
        WriteGuard g(RecordState::the().classpath.lock(), fn);
        for (QwRunclass* entry : entries) {
            RunClassRec* rc = get_runclass(classOf(entry));
            if (!rc) continue;
            const bool dstg = rc->class_rec->is_data_stage != 0;
            // The daemon's own count for the class, set against the number in use that the startd
            // reported.
            const int used = rc->count.getReal();
            dprintfx(kStarterLog,
                     "cmMachine::check_initiators: class %s, max_count=%d,starter_inuse=%d\n",
                     entry->name().c_str(), rc->max, entry->inuse());
            if (dstg) {
                dstgInuse += entry->inuse();
                dstgUsage += used;
            } else {
                inuse += entry->inuse();
                usage += used;
            }
            if (entry->closed()) rc->max = 0;
            rc->avail = std::max(rc->max - entry->inuse(), 0);
            dprintfx(kStarterLog, "\t\tclass %s   max=%d count=%d avail=%d\n",
                     entry->name().c_str(), rc->max, used, rc->avail);
            const int preempted = dstg ? dstg_preempted_initiators : preempted_initiators;
            // The classes must match exactly only while no step of that kind is preempted. The
            // preempted count is kept per machine and not per class, so a difference cannot be
            // pinned on one class then, and the decision is left to the totals below. A single
            // mismatch without preemption fails the whole machine.
            if (entry->inuse() != used && preempted == 0) {
                dprintfx(kStarterLog,
                         dstg ? "Class %s dstg initiators not accounted for.\n"
                              : "Class %s initiators not accounted for.\n",
                         entry->name().c_str());
                accounted = false;
            }
            rc->avail = 0;
        }
    }

    const int verifiedFlags = NOT_VERIFIED | INITIATORS_UNACCOUNTED | VERIFY_JOBS_DUE;
    // A machine whose policy is absent or lists no classes takes the other branch and is marked
    // unaccounted, since there was nothing to compare.
    if (accounted && !entries.empty()) {
        dprintfx(kStarterLog,
                 "cmMachine::check_initiator: total_dstg_starter_inuse=%d, "
                 "total_dstg_runclass_count=%d, machine dstg preempt count=%d\n",
                 dstgInuse, dstgUsage, dstg_preempted_initiators);
        if (dstgUsage + dstg_preempted_initiators < dstgInuse) {
            dprintfx(kStarterLog, "All data stage initiators NOT accounted for; machine %s\n",
                     name().c_str());
            setFlag(INITIATORS_UNACCOUNTED);
        } else {
            dprintfx(kStarterLog, "All data stage initiators accounted for; machine %s\n",
                     name().c_str());
            clearFlag(verifiedFlags);
        }
        dprintfx(kStarterLog,
                 "cmMachine::check_initiator: total_starter_inuse=%d, total_runclass_count=%d, "
                 "machine preempt count=%d\n",
                 inuse, usage, preempted_initiators);
        // Preempted starters make up for what the class counts lack: 3 reported in use with 2
        // counted and 1 preempted passes, as 2 + 1 >= 3; without the preempted one it fails.
        if (usage + preempted_initiators >= inuse) {
            dprintfx(kStarterLog, "All initiators accounted for; machine %s\n", name().c_str());
            clearFlag(verifiedFlags);
        } else {
            dprintfx(kStarterLog, "All initiators NOT accounted for; machine %s\n", name().c_str());
            setFlag(INITIATORS_UNACCOUNTED);
        }
    } else {
        dprintfx(kStarterLog, "All initiators NOT accounted for; machine %s\n", name().c_str());
        setFlag(INITIATORS_UNACCOUNTED);
    }

    // A machine back from down was asked to verify its jobs, and its steps
    // were announced to their schedds as possibly lost: it takes no new work
    // until every starter it still has busy is one of its preempted steps.
    if (flagIsSet(VERIFY_SENT)) {
        // Stricter than the totals above, as the class counts do not help here: 3 in use with 2
        // preempted keeps the machine unverified even if the records count the third. This must
        // come after those tests, since they may just have cleared NOT_VERIFIED and it has to be
        // set again.
        if (preempted_initiators < inuse || dstgInuse > dstg_preempted_initiators) {
            setFlag(NOT_VERIFIED);
            dprintfx(kStarterLog,
                     "Machine %s has not yet verified all jobs after being down, not yet added "
                     "to server path\n",
                     name().c_str());
        } else {
            clearFlag(VERIFY_SENT);
        }
    }
}

// ---------------------------------------------------------------- summaries

ResourceListSummary_t* cmMachine::getResourceListSummary() {
    // All the summary getters work this way: the first call builds, later calls return the same
    // object, and a change in the machine's attributes shows only after cleanAllSummary. The
    // caller gets a borrowed pointer and must not delete it.
    if (p_rlSummary) return p_rlSummary;
    dprintfx(kSummaryLog, "Summary ResourceList on machine %s.\n", name().c_str());
    p_rlSummary = new ResourceListSummary_t;
    for (QwResource* r : resources().records()) {
        // Left out of the summary, so two machines that differ only in this resource have equal
        // resource summaries.
        if (strcmpx(r->name().c_str(), "RDMA") == 0) continue;
        (*p_rlSummary)[r->name()] = r->initial();
        dprintfx(kSummaryLog, "\t%s(%llu)\n", r->name().c_str(),
                 static_cast<unsigned long long>(r->initial()));
    }
    return p_rlSummary;
}

AdapterSummary_t* cmMachine::getAdapterSummary() {
    if (p_adpSummary) return p_adpSummary;
    dprintfx(kSummaryLog, "Summary Adapter on machine %s.\n", name().c_str());
    p_adpSummary = new AdapterSummary_t;
    for (QwAdapter* a : adapters().records()) {
        // The order of the tests decides: a striped adapter is listed by name even if it is a
        // switch adapter, and only the remaining switch adapters are asked whether they are
        // aggregates. An aggregate is represented by its members, not by its own name.
        if (!a->isType(adapter_kind::SWITCH) || a->isType(adapter_kind::STRIPED)) {
            dprintfx(kSummaryLog, "\tnonSwitchAdp/striped %s\n", a->adapterName().c_str());
            p_adpSummary->names.push_back(a->adapterName());
        } else if (a->isType(adapter_kind::AGGREGATE)) {
            auto* adpMgr = dynamic_cast<QwAdapterManager*>(a);
            if (!adpMgr) QW_FATAL("adpMgr != __null");
            AdapterMgrSum sum(*p_adpSummary, a->adapterName());
            adpMgr->traverse(sum);
        } else {
            auto* swa = dynamic_cast<QwSwitchAdapter*>(a);
            if (!swa) QW_FATAL("swa != __null");
            dprintfx(kSummaryLog, "\tgeneralSwitchFabric %s, netId = %llu, isReady = %c\n",
                     swa->adapterName().c_str(), static_cast<unsigned long long>(swa->networkId()),
                     swa->isReady() ? 'T' : 'F');
            auto& counts = p_adpSummary->networks[swa->networkId()];
            if (swa->isReady())
                counts.first += 1;
            else
                counts.second += 1;
        }
    }
    // Sorted so that the order in which adapters were listed does not make two otherwise equal
    // machines differ.
    std::sort(p_adpSummary->names.begin(), p_adpSummary->names.end());
    return p_adpSummary;
}

// One summary per multi-chip module of the machine's manager, sorted; a
// machine without modules gives an empty list. A module naming an adapter the
// machine does not have is summarised without it: the names come from the
// startd's report.
McmMgrSummary_t* cmMachine::getMcmMgrSummary() {
    if (p_mcmMgrSummary) return p_mcmMgrSummary;
    p_mcmMgrSummary = new McmMgrSummary_t;
    dprintfx(kSummaryLog, "Summary McmMgr on machine %s.\n", name().c_str());
    // The empty list is already stored at this point, so a machine without a manager also has a
    // summary to compare and is not examined again on the next call.
    if (!mcm_mgr_) return p_mcmMgrSummary;
    for (QwMcm* mcm : mcm_mgr_->mcms()) {
        QwMcmSummary summary;
        dprintfx(kSummaryLog, "new QwMcmSummary %p\n", static_cast<void*>(&summary));
        summary.numCpus = mcm->cpuCount();
        for (const string& adpName : mcm->adapterNames()) {
            QwAdapter* adapter = find_adapter(adpName.c_str());
            if (!adapter) {
                dprintfx(kSummaryLog, "\tadapter %s of MCM %d is not on machine %s\n",
                         adpName.c_str(), mcm->mcmId(), name().c_str());
                continue;
            }
            // Counts the module's adapters per network: two adapters on one network give that
            // network 2 ports. The reference lets the log line show the new count.
            int& ports = summary.ports[adapter->networkId()];
            ++ports;
            dprintfx(kSummaryLog,
                     "\tQwMcmSummary m1 <numCpus, netId, numPorts> = <%d, %llu, %d>, adpName = %s\n",
                     summary.numCpus, static_cast<unsigned long long>(adapter->networkId()), ports,
                     adpName.c_str());
        }
        // The working summary lives on the stack; the list needs an object that outlasts the loop.
        // The list stores bare pointers, so cleanAllSummary has to delete each element.
        QwMcmSummary* copy = new QwMcmSummary(summary);
        dprintfx(kSummaryLog, "new QwMcmSummary %p from %p\n", static_cast<void*>(copy),
                 static_cast<void*>(&summary));
        p_mcmMgrSummary->push_back(copy);
        dprintfx(kSummaryLog, "delete QwMcmSummary %p\n", static_cast<void*>(&summary));
    }
    // The lambda compares the summaries themselves. Without it the pointers would be ordered by
    // address, and equal machines could end up with their modules in different orders.
    std::stable_sort(p_mcmMgrSummary->begin(), p_mcmMgrSummary->end(),
                     [](const QwMcmSummary* a, const QwMcmSummary* b) { return *a < *b; });
    return p_mcmMgrSummary;
}

FeatureListSummary_t* cmMachine::getFeatureListSummary() {
    if (p_flSummary) return p_flSummary;
    dprintfx(kSummaryLog, "Summary FeatureList on machine %s.\n", name().c_str());
    // A copy is sorted, so the machine's own feature list keeps its order while the summary no
    // longer depends on it.
    p_flSummary = new FeatureListSummary_t(features());
    std::sort(p_flSummary->begin(), p_flSummary->end());
    return p_flSummary;
}

PoolListSummary_t* cmMachine::getPoolListSummary() {
    if (p_plSummary) return p_plSummary;
    dprintfx(kSummaryLog, "Summary PoolList on machine %s.\n", name().c_str());
    p_plSummary = new PoolListSummary_t(pools());
    std::sort(p_plSummary->begin(), p_plSummary->end());
    return p_plSummary;
}

RunclassSummary_t* cmMachine::getRunclassSummary() {
    if (p_runclassSummary) return p_runclassSummary;
    dprintfx(kSummaryLog, "Summary Runclass on machine %s.\n", name().c_str());
    p_runclassSummary = new RunclassSummary_t;
    // State and maximum are both kept per class, so machines offering the same classes still
    // differ when one of them has a class in another state or with another limit.
    for (QwRunclass* entry : policyClasses(runpolicy())) {
        (*p_runclassSummary)[entry->name()] = {entry->state(), entry->max()};
        dprintfx(kSummaryLog, "\trunpolicy, <%s, %d, %d>\n", entry->name().c_str(), entry->state(),
                 entry->max());
    }
    return p_runclassSummary;
}

// Unlike the summaries this is asked anew on each call; the member just keeps the last answer. -1
// stands for a machine without such a manager, which keeps it apart from a reported count of 0.
int cmMachine::getPCoreMgrSiblingCnt() {
    pcore_sibling_count = pcore_mgr_ ? pcore_mgr_->getSiblingCnt() : -1;
    return pcore_sibling_count;
}

string cmMachine::getSTARTExpr() {
    QwRunpolicy* policy = runpolicy();
    if (policy && policy->start_expr()) {
        // The text is formatted once and then reused, so a changed expression shows only after
        // cleanAllSummary emptied it. An empty text never counts as stored and is formatted again
        // on the next call.
        if (!start_expr_text.empty()) return start_expr_text;
        std::string text = FormatExpression2(policy->start_expr());
        start_expr_text = text.empty() ? string() : string(text.c_str());
        return start_expr_text;
    }
    // Dropping the stored text matters when a policy loses its expression: otherwise the old text
    // would come back as soon as one is set again.
    start_expr_text = "";
    return start_expr_text;
}

// Fills whatever is not yet built and leaves existing summaries as they are; for a picture of the
// current attributes cleanAllSummary must run before it. The START text is returned because it is
// the one part the callers get by value.
string cmMachine::doAllSummary() {
    getResourceListSummary();
    getAdapterSummary();
    getMcmMgrSummary();
    getFeatureListSummary();
    getPoolListSummary();
    getRunclassSummary();
    getPCoreMgrSiblingCnt();
    return getSTARTExpr();
}

// Each pointer is set to null after its delete, which makes a second call harmless and lets the
// getters build anew. Pointers obtained from the getters earlier are invalid afterwards.
void cmMachine::cleanAllSummary() {
    const char* n = name().c_str();
    if (p_rlSummary) {
        dprintfx(kSummaryLog, "clean ResourceListSummary %p on machine %s\n",
                 static_cast<void*>(p_rlSummary), n);
        delete p_rlSummary;
        p_rlSummary = nullptr;
    }
    if (p_adpSummary) {
        dprintfx(kSummaryLog, "clean AdapterSummary %p on machine %s\n",
                 static_cast<void*>(p_adpSummary), n);
        delete p_adpSummary;
        p_adpSummary = nullptr;
    }
    if (p_mcmMgrSummary) {
        dprintfx(kSummaryLog, "clean McmMgrSummary %p on machine %s\n",
                 static_cast<void*>(p_mcmMgrSummary), n);
        // The modules' summaries go first, as deleting the vector frees only the pointers it
        // holds.
        for (QwMcmSummary* s : *p_mcmMgrSummary) {
            dprintfx(kSummaryLog, "delete QwMcmSummary %p\n", static_cast<void*>(s));
            delete s;
        }
        delete p_mcmMgrSummary;
        p_mcmMgrSummary = nullptr;
    }
    if (p_flSummary) {
        dprintfx(kSummaryLog, "clean FeatureListSummary %p on machine %s\n",
                 static_cast<void*>(p_flSummary), n);
        delete p_flSummary;
        p_flSummary = nullptr;
    }
    if (p_plSummary) {
        dprintfx(kSummaryLog, "clean PoolListSummary %p on machine %s\n",
                 static_cast<void*>(p_plSummary), n);
        delete p_plSummary;
        p_plSummary = nullptr;
    }
    if (p_runclassSummary) {
        dprintfx(kSummaryLog, "clean RunclassSummary %p on machine %s\n",
                 static_cast<void*>(p_runclassSummary), n);
        delete p_runclassSummary;
        p_runclassSummary = nullptr;
    }
    // The same value the sibling count has on a machine without a manager, so it does not show by
    // itself that the count was never asked for.
    pcore_sibling_count = -1;
    start_expr_text = "";
}

// ---------------------------------------------------------------- requirements

// The step's text is pasted into a statement of its own length, so texts of
// any length (up to what the parser takes) are evaluated.
int cmMachine::checkStepRequirements(cmStep* step) {
    // No step, no node and an empty text all mean there is nothing to demand, and the machine
    // passes with 0. Only the first node's requirements are looked at.
    if (!step || step->nodeCount() == 0 || !step->node(0)) return 0;
    const string& text = step->node(0)->requirements();
    if (text.empty()) return 0;
    std::string statement = "REQUIREMENTS = (";
    statement += text.c_str();
    statement += ")";
    // The casts give all the arguments the one type Context*. Names in the text can be looked up
    // in the machine, the step and its job, passed in that order.
    return evaluateRequirements(statement, static_cast<Context*>(this), static_cast<Context*>(step),
                                static_cast<Context*>(step->job()));
}

int cmMachine::checkMachineTypeRequirements(const string& type) {
    // An empty type asks for nothing and passes, as an empty requirement text does above.
    if (type.empty()) return 0;
    std::string statement = "REQUIREMENTS = ((Feature == \"";
    // For the type gpu the statement reads REQUIREMENTS = ((Feature == "gpu")). A quote within the
    // type is escaped, so it cannot end the literal early and turn the rest into part of the
    // expression.
    statement += quotedLiteralBody(type);
    statement += "\"))";
    // Only the machine is given as a source: the test concerns its features and has no step or job
    // to consult.
    return evaluateRequirements(statement, static_cast<Context*>(this));
}
