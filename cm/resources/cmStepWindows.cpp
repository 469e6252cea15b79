// cmStep: a step's network usages and its switch-adapter windows: taking and
// giving them back on its machines, and moving the windows of a suspended
// step between the adapters' in-use, free-preempted and preemptor books.
#include <strings.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "base/CString.h"
#include "cm/records/RecordState.h"
#include "cm/records/SchedulerType.h"
#include "cm/records/StepMachineUsages.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/resources/StepResources.h"
#include "cm/resources/SwitchWindows.h"
#include "log/Log.h"
#include "model/AdapterReq.h"
#include "model/Node.h"
#include "model/NodeMachineUsage.h"
#include "model/QwAdapter.h"
#include "model/StepVars.h"

namespace {

constexpr uint64_t kWindows = 0x20000;
constexpr uint64_t kPreemptWindows = 0x2000000;
constexpr uint32_t kNoNetworkUsages = 0x40;

// Gives null both for a missing usage and for a machine that is not a cmMachine, so callers test
// the result before use.
cmMachine* machineOf(NodeMachineUsage* usage) {
    return usage ? dynamic_cast<cmMachine*>(usage->machine()) : nullptr;
}

// Reads the usage list as it stands and builds nothing: a step whose usages were not built yet
// counts as taking no windows. Mode 0 is what buildNetworkUsage gives a requirement that is not
// IP.
bool anyWindowTaking(const cmStep* s) {
    for (const QwNetworkUsage& u : s->networkUsages)
        if (u.mode_value == 0) return true;
    return false;
}

// Network id and kind of a requirement's network name.
void networkOf(const string& name, uint64_t given, QwNetworkUsage& u) {
    // The order of the tests matters. "ml0" has three characters and would end as Ethernet if the
    // length were tested first; a name such as "en0" stops at the length test, so the "ib" prefix
    // is looked at only in names of four characters or more.
    const char* n = name.c_str();
    const size_t len = strlen(n);
    if (stricmp(n, "sn_all") == 0) {
        u.network_id = 0;
        u.kind = QwNetworkUsage::SWITCH;
    } else if (stricmp(n, "sn_single") == 0) {
        // The id is the caller's. A given id of 0 reads as every accounted switch adapter in the
        // walk below, just as for "sn_all".
        u.network_id = given;
        u.kind = QwNetworkUsage::SWITCH;
    } else if (stricmp(n, "multilink") == 0 || stricmp(n, "ml0") == 0) {
        u.network_id = QwNetworkUsage::BY_TYPE;
        u.kind = QwNetworkUsage::MULTILINK;
    } else if (len <= 3) {
        u.network_id = QwNetworkUsage::BY_TYPE;
        u.kind = QwNetworkUsage::ETHERNET;
    } else if (strncasecmp(n, "ib", 2) == 0) {
        u.network_id = given;
        u.kind = QwNetworkUsage::SWITCH;
    } else {
        u.network_id = QwNetworkUsage::BY_TYPE;
        u.kind = QwNetworkUsage::ETHERNET;
    }
}

// The walk the suspended-step moves share: every node, every machine of it,
// every window-taking usage, the accounted switch adapters it selects by
// network id (id 0 all, another id the one, BY_TYPE none).
template <class F>
void forEachPreemptedWindow(cmStep* s, bool lockMachines, const char* fn, F f) {
    // Leaves before the walk, so a step without window-taking usages locks no machine.
    if (!anyWindowTaking(s)) return;
    for_each_machine_usage(s, [&](Node* node, NodeMachineUsage* usage, cmMachine* m) {
        const int tasks = StepResources::tasksOn(node, usage);
        // The lock is held for one machine usage at a time and given up before the next, so the
        // walk never holds two machines at once. With lockMachines false the books change under
        // whatever lock the caller has.
        if (lockMachines) {
            dprintfx(dbg::LOCKING, "%s: Requesting lock for machine %s.\n", fn, m->name().c_str());
            m->lockMachine(fn);
            dprintfx(dbg::LOCKING, "%s: Acquired lock for machine %s.\n", fn, m->name().c_str());
        }
        for (const QwNetworkUsage& u : s->networkUsages) {
            if (!u.takesWindows() || u.network_id == QwNetworkUsage::BY_TYPE) continue;
            for (QwSwitchAdapter* a : SwitchWindows::accounted(*m)) {
                if (u.network_id != 0 && a->networkId() != u.network_id) continue;
                // The amount comes from the tasks of this node on this machine, so a machine that
                // serves two nodes of the step gets one call for each node's share.
                f(*a, u.windowsFor(tasks));
                // A single network is served by its first matching adapter. With two accounted
                // adapters on network 7, id 7 reaches the first alone, while id 0 reaches both.
                if (u.network_id != 0) break;
            }
        }
        if (lockMachines) {
            m->unlockMachine(fn);
            dprintfx(dbg::LOCKING, "%s: Released lock for machine %s.\n", fn, m->name().c_str());
        }
    });
}

// Applies f to the preempted steps among the job's coscheduled steps, or to the step alone when it
// has no job. The steps are collected first, so the job's cursor is finished with before f changes
// anything.
template <class F>
void forEachCoscheduledPreempted(cmStep* self, F f) {
    cmJob* job = self->job();
    std::vector<cmStep*> set;
    if (job) {
        UiLink<Step>* cur = nullptr;
        for (Step* s = job->getFirstCoscheduleStep(cur); s; s = job->getNextCoscheduleStep(cur))
            if (auto* c = dynamic_cast<cmStep*>(s)) set.push_back(c);
    } else {
        set.push_back(self);
    }
    for (cmStep* c : set)
        if (c->state() == Step::PREEMPTED && !c->windowsHeld) f(c);
}

}  // namespace

// ---------------------------------------------------------------- usages

std::vector<QwNetworkUsage>& cmStep::buildNetworkUsage(cmStep* step,
                                                       std::vector<QwNetworkUsage>& out,
                                                       uint64_t networkId) {
    // Usages are appended to the caller's vector and the same vector is returned; a null step
    // leaves it as it was.
    if (!step) return out;
    const bool noUsages = step->stepVars().flag(kNoNetworkUsages);
    // The flag wins over everything: a flagged step gets no usage even if it has adapter
    // requirements or is parallel.
    if (step->adapterReqCount() == 0 || noUsages) {
        if (step->jobType() == Step::JOB_PARALLEL && !noUsages) {
            QwNetworkUsage u;
            u.kind = QwNetworkUsage::ETHERNET;
            // A parallel step without requirements still gets one usage, in the mode IP
            // requirements have and with no windows per instance, so it never counts as
            // window-taking.
            u.mode_value = 1;
            u.protocol = "mpi";
            u.ordinal = 0;
            u.windows_per_instance = 0;
            u.instances = 1;
            out.push_back(u);
            dprintfx(kWindows, "Step %s no adapter requirement. Build network usage, %s\n",
                     step->id().c_str(), u.to_string().c_str());
        }
        return out;
    }
    for (int i = 0; i < step->adapterReqCount(); ++i) {
        AdapterReq* req = step->adapterReq(i);
        if (!req) continue;
        QwNetworkUsage u;
        networkOf(req->name(), networkId, u);
        u.mode_value = req->commMode() == AdapterReq::IP ? 1 : 0;
        u.protocol = req->protocol().empty() ? string("mpi") : req->protocol();
        u.windows_per_instance = u.mode_value == 1 ? 0 : 1;
        u.reserved = 0;
        // Clamped before it is narrowed to 16 bits: 40000 becomes 32767 and -3 becomes 0, where a
        // bare cast could wrap.
        u.instances = static_cast<int16_t>(std::clamp(req->instances(), 0, INT16_MAX));
        // Our usage numbers: 1 asks for the adapter dedicated.
        u.exclusive = req->usageMode() == 1 ? 1 : 0;
        // Numbered by position in the list rather than by requirement, so a null requirement
        // leaves no gap: requirements 0, null and 2 get ordinals 0 and 1 in an empty list.
        u.ordinal = static_cast<int32_t>(out.size());
        out.push_back(u);
        dprintfx(kWindows, "Step %s has adapter requirement. Build network usage, %s\n",
                 step->id().c_str(), u.to_string().c_str());
    }
    return out;
}

// Builds at most once, since a filled list is kept. A parallel step without adapter requirements
// stays empty here and does not get the default usage.
void cmStep::ensureNetworkUsages() {
    if (networkUsages.empty() && adapterReqCount() > 0) buildNetworkUsage(this, networkUsages, 0);
}

// ---------------------------------------------------------------- charge and release

void cmStep::allocateWindows(cmMachine* machine, int tasks) {
    // Returning here also leaves windowsHeld untouched, so a call without tasks does not mark the
    // step as a holder.
    if (!machine || tasks <= 0) return;
    ensureNetworkUsages();
    for (const QwNetworkUsage& u : networkUsages) {
        if (!u.takesWindows()) continue;
        for (QwAdapter* a : SwitchWindows::select(*machine, u)) {
            // The type test is what makes the static_cast below valid, as select can also yield
            // adapters that are not switch adapters.
            if (!a->isType(adapter_kind::SWITCH)) continue;
            static_cast<QwSwitchAdapter*>(a)->windowIds().allocate(u.windowsFor(tasks));
        }
    }
    // One mark covers the step on all its machines. The release methods test it but do not clear
    // it, because further machines may follow; decrement_count and preempt_used_resources clear it
    // after their walks.
    windowsHeld = 1;
}

void cmStep::chargeRecoveredWindows(cmMachine* machine, bool anyState) {
    if (!machine || adapterReqCount() == 0) return;
    // Matches preempt_used_resources, which gives the windows back unless preemption support is 3:
    // a preempted step has windows to charge only under that support. anyState skips the test.
    if (!anyState && state() == Step::PREEMPTED && SwitchWindows::preemptionSupport() != 3) return;
    for (int i = 0; i < nodeCount(); ++i) {
        Node* nd = node(i);
        for (int j = 0; nd && j < nd->machineCount(); ++j) {
            NodeMachineUsage* usage = nd->usage(j);
            // No break after a match: each node entry that names the machine is charged with its
            // own tasks.
            if (machineOf(usage) == machine)
                allocateWindows(machine, StepResources::tasksOn(nd, usage));
        }
    }
}

// The counterpart of allocateWindows, with the same selection and the same amount per usage, so
// the two cancel only if the caller passes the task count that was charged.
void cmStep::releaseWindows(cmMachine* machine, int tasks) {
    if (!machine || !windowsHeld) return;
    for (const QwNetworkUsage& u : networkUsages) {
        if (!u.takesWindows()) continue;
        for (QwAdapter* a : SwitchWindows::select(*machine, u))
            if (a->isType(adapter_kind::SWITCH))
                static_cast<QwSwitchAdapter*>(a)->windowIds().release(u.windowsFor(tasks));
    }
}

// Works in two stages: it gives the in-use windows back, then settles the preempted-window books
// of a step with windowAccountingMark. It takes no lock itself; decrement_count and
// releaseHeldWindows call it with the machine locked. With exclusiveRelease only the books are
// settled.
void cmStep::releaseNetwork(cmMachine* machine, int tasks, bool exclusiveRelease) {
    if (!machine) return;
    const bool alreadyReleased = schedulerIs(scheduler_type::BACKFILL) &&
                                 (previousState() == Step::PREEMPTED || usedResourcesPreempted);
    dprintfx(kWindows,
             "cmStep::releaseNetwork step(%s) on machine(%s) release task num(%d), "
             "exclusive_release(%d) \n",
             id().c_str(), machine->name().c_str(), tasks, exclusiveRelease ? 1 : 0);

    // For one adapter, c is the count of preempted windows this step uses, a the count booked for
    // its preemptor against this step, and d the step's own demand, summed below.
    struct Entry {
        QwSwitchAdapter* adapter;
        int64_t a = 0, d = 0, c = 0;
    };
    std::vector<Entry> table;
    if (windowAccountingMark) {
        // The counts are read before anything is released or rebooked, so the settlement below
        // works from the state at entry.
        for (QwSwitchAdapter* sw : SwitchWindows::accounted(*machine)) {
            Entry e{sw};
            if (preemptedSteps.size() > 0) e.c = sw->windowIds().getUsingPreemptedWindowCount(id());
            if (!preemptingStepId().empty())
                e.a = sw->windowIds().getPreemptingUsingPreemptedWindowCount(preemptingStepId(),
                                                                             id());
            table.push_back(e);
        }
    }
    const bool release = !exclusiveRelease && windowsHeld;
    for (const QwNetworkUsage& u : networkUsages) {
        dprintfx(kWindows, "cmStep::releaseNetwork protocols(%s) network ID(%llu)\n",
                 u.protocol.c_str(), static_cast<unsigned long long>(u.network_id));
        for (QwAdapter* a : SwitchWindows::select(*machine, u)) {
            auto* sw = a->isType(adapter_kind::SWITCH) ? static_cast<QwSwitchAdapter*>(a) : nullptr;
            // Usages selected by type give windows back but never add to d, so they leave the
            // preempted-window books alone.
            if (u.network_id == QwNetworkUsage::BY_TYPE) {
                if (release) {
                    if (sw && u.takesWindows()) sw->windowIds().release(u.windowsFor(tasks));
                    dprintfx(kWindows,
                             "cmStep::releaseNetwork on adapter(%s) release task num(%d)\n",
                             a->adapterName().c_str(), tasks);
                }
                continue;
            }
            if (!sw) continue;
            if (release) {
                if (u.takesWindows()) sw->windowIds().release(u.windowsFor(tasks));
                dprintfx(kWindows,
                         "cmStep::releaseNetwork on adapter(%s) networkID(%llu) release task "
                         "num(%d)\n",
                         a->adapterName().c_str(), static_cast<unsigned long long>(u.network_id),
                         tasks);
            }
            // Does not depend on release: the demand is summed even when no in-use window goes
            // back. Two usages of 4 windows on one adapter make d 8.
            if (sw->preemptedWindowAccounting() && u.takesWindows() && windowAccountingMark) {
                for (Entry& e : table)
                    if (e.adapter == sw) e.d += u.windowsFor(tasks);
            }
        }
    }
    if (!windowAccountingMark) return;
    const char* sid = id().c_str();
    const char* pid = preemptingStepId().c_str();
    for (Entry& e : table) {
        QwWindowIds& w = e.adapter->windowIds();
        const char* net = e.adapter->adapterName().c_str();
        // The step asked for no windows of this adapter by network id, so its books stay as they
        // are.
        if (e.d == 0) continue;
        // Nobody has taken windows from this step, so all it used of its victims' windows becomes
        // free again and its entry goes.
        if (e.a == 0 && e.c > 0) {
            w.addFreePreempted(e.c);
            w.removePreemptingStep(id());
            dprintfx(kWindows,
                     "cmStep::releaseNetwork on network %s, increase %d in free preempted window "
                     "count, remove step %s from preempting using window list.\n",
                     net, static_cast<int>(e.c), sid);
        } else if (e.a == 0) {
            // No borrowing on either side. Only a step whose windows were given back earlier is
            // still counted in the free preempted windows; its demand is taken out, so that 4
            // windows lower the count by 4.
            if (alreadyReleased && !windowsHeld) {
                w.addFreePreempted(-e.d);
                dprintfx(kWindows,
                         "cmStep::releaseNetwork on network %s, decrease %d in free preempted "
                         "window count.\n",
                         net, static_cast<int>(e.d));
            }
        } else if (e.c > 0) {
            // The step both used preempted windows and lost some to its preemptor. With a=2, c=5
            // and d=4, 2 windows move to the preemptor's list, 3 become free and 2 of the step's
            // own leave the free count, a change of +1.
            const int64_t change =
                std::max<int64_t>(e.c - e.a, 0) - std::max<int64_t>(e.d - e.a, 0);
            const int64_t moved = std::min(e.a, e.c);
            w.addFreePreempted(change);
            w.transferPreemptingWindowList(preemptingStepId(), id(), static_cast<int>(moved));
            dprintfx(kWindows,
                     "cmStep::releaseNetwork on network %s, increase %d in free preempted window "
                     "count, transfer %d window count to %s\n",
                     net, static_cast<int>(change), static_cast<int>(moved), pid);
        } else {
            // Only the part of the demand the preemptor did not take was free: d=4 and a=3 lower
            // the count by 1, and a of 4 or more changes nothing.
            const int64_t change = -std::max<int64_t>(e.d - e.a, 0);
            w.addFreePreempted(change);
            w.removePreemptingWindowElement(preemptingStepId(), id());
            dprintfx(kWindows,
                     "cmStep::releaseNetwork on network %s, decrease %d in free preempted window "
                     "count, erase step %s from preemptor %s list.\n",
                     net, static_cast<int>(change), sid, pid);
        }
    }
}

// ---------------------------------------------------------------- suspended steps

void cmStep::userSuspendStep() {
    const char* const fn = "void cmStep::userSuspendStep()";
    const bool traced = dprintf_flag_is_set(kPreemptWindows);
    // Locks each machine itself, unlike the two methods below, so the caller must not rely on them
    // for locking.
    forEachPreemptedWindow(this, true, fn, [&](QwSwitchAdapter& a, int w) {
        a.windowIds().addFreePreempted(w);
        if (traced)
            dprintfx(kPreemptWindows,
                     "cmStep::userSuspendStep: Step %s, free %d window to free preempted list on "
                     "network %s\n",
                     id().c_str(), w, a.adapterName().c_str());
    });
}

void cmStep::emptyPreemptedStep() {
    // The walk makes this test too; here it keeps the log line from appearing for a step without
    // windows.
    if (!anyWindowTaking(this)) return;
    dprintfx(kWindows,
             "cmStep::emptyPreemptedStep: preempted Step %s back it's window count to free "
             "window.\n",
             id().c_str());
    forEachPreemptedWindow(this, false, "", [&](QwSwitchAdapter& a, int w) {
        a.windowIds().addFreePreempted(w);
        dprintfx(kWindows,
                 "cmStep::emptyPreemptedStep: on network %s, increase %d window count in free "
                 "preempted window count.\n",
                 a.adapterName().c_str(), w);
    });
}

void cmStep::preemptedStepStarted() {
    if (!anyWindowTaking(this)) return;
    dprintfx(kWindows, "cmStep::preemptedStepStarted: preempted Step %s start.\n", id().c_str());
    forEachPreemptedWindow(this, false, "", [&](QwSwitchAdapter& a, int w) {
        // Takes the same amounts over the same adapters as emptyPreemptedStep adds, so the two
        // must stay in step.
        a.windowIds().preemptedStepStart(w);
        dprintfx(kWindows,
                 "cmStep::preemptedStepStarted: on network %s, decrease %d window count in free "
                 "preempted window count.\n",
                 a.adapterName().c_str(), w);
    });
}

void cmStep::preemptedStepStartOnCoscheduleStep() {
    forEachCoscheduledPreempted(this, [](cmStep* s) { s->preemptedStepStarted(); });
}

void cmStep::emptyPreemptedStepOnCoscheduleStep() {
    forEachCoscheduledPreempted(this, [](cmStep* s) { s->emptyPreemptedStep(); });
}

// Undoes the borrowing of a step that will not start after all: its preempted windows become free,
// and its victims pass to the successor or, without one, get an empty preemptor name.
void cmStep::removeStartingPreemptingStep(cmStep* successor) {
    const char* const fn = "void cmStep::removeStartingPreemptingStep(cmStep*)";
    const string name = successor ? successor->id() : string("");
    // Without the mark there is nothing to undo, and a step that is itself preempted keeps its
    // links.
    if (!preemptDependencyMark || state() == Step::PREEMPTED) return;
    if (anyWindowTaking(this)) {
        dprintfx(kWindows,
                 "cmStep::removeStartingPreemptingStep: Using preempted window resources "
                 "starting step unassign.\n");
        // The count read below is for the whole step on an adapter, not for one node, so each
        // machine is handled once however many nodes name it.
        std::vector<cmMachine*> seen;
        for (int i = 0; i < nodeCount(); ++i) {
            Node* node = this->node(i);
            for (int j = 0; node && j < node->machineCount(); ++j) {
                cmMachine* m = machineOf(node->usage(j));
                if (!m || std::find(seen.begin(), seen.end(), m) != seen.end()) continue;
                seen.push_back(m);
                dprintfx(dbg::LOCKING, "%s: Requesting lock for machine %s.\n", fn,
                         m->name().c_str());
                m->lockMachine(fn);
                dprintfx(dbg::LOCKING, "%s: Acquired lock for machine %s.\n", fn,
                         m->name().c_str());
                for (QwAdapter* a : m->adapters().records()) {
                    if (!a || !a->isType(adapter_kind::SWITCH)) continue;
                    QwWindowIds& w = static_cast<QwSwitchAdapter*>(a)->windowIds();
                    // Read before removePreemptingStep drops the step's entry, since the same
                    // number must go back to the free count.
                    const int k = w.getUsingPreemptedWindowCount(id());
                    if (k == 0) continue;
                    w.addFreePreempted(k);
                    w.removePreemptingStep(id());
                }
                m->unlockMachine(fn);
                dprintfx(dbg::LOCKING, "%s: Released lock for machine %s.\n", fn,
                         m->name().c_str());
            }
        }
    }
    // Without the daemon's step index (a test's records) no step is found.
    RecordState* records = RecordState::installed();
    for (int i = 0; i < preemptedSteps.size(); ++i) {
        string sid = preemptedSteps[i];
        if (cmStep* victim = records ? records->global_steppath.find_r(&sid) : nullptr) {
            // One that was preempted by another step since is that step's.
            if (victim->preemptingStepId() == id()) victim->setPreemptingStepId(name);
            // Gives up the reference find_r returned with the step.
            victim->rel_ref(fn);
        }
    }
    if (successor) {
        Vector<string>& theirs = successor->preemptedSteps;
        for (int i = 0; i < preemptedSteps.size(); ++i) {
            // Keeps the successor's list free of duplicates: passing on A and B to a list of B and
            // C gives B, C, A.
            bool listed = false;
            for (int k = 0; k < theirs.size() && !listed; ++k)
                listed = theirs[k] == preemptedSteps[i];
            if (!listed) theirs[theirs.size()] = preemptedSteps[i];
        }
        // It may be given up in turn and pass them on again.
        if (theirs.size() > 0) successor->preemptDependencyMark = 1;
    }
    // Emptied last, because both loops above still read the list.
    preemptedSteps.resize(0);
    preemptDependencyMark = 0;
    usingPreemptedWindows = 0;
}
