// Whether a machine can take a step at the virtual space being scheduled,
// and how much of it: the state checks, the free task slots, and the fit of
// one more Node instance. Every refusal adds its text once to the reasons
// of the step under decision.
#include <algorithm>
#include <array>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cm/records/Accumulator.h"
#include "cm/sched/FitChecks.h"
#include "cm/records/ClassRec.h"
#include "cm/records/MachineIndex.h"
#include "cm/records/RejectedStepMach.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/resources/ConsumableInventory.h"
#include "cm/resources/MachineResources.h"
#include "cm/sched/Scheduler.h"
#include "config/ContextVariables.h"
#include "config/Expression.h"
#include "log/Log.h"
#include "model/AdapterReq.h"
#include "model/QwAdapter.h"
#include "model/Node.h"
#include "model/CpuUsage.h"
#include "model/QwResource.h"
#include "model/RSetReq.h"
#include "model/StepVars.h"

namespace fitcheck {

// Formats into a stack buffer first and goes to the heap only for longer text. The first vsnprintf
// uses up ap, so a copy is made beforehand for the second pass; each path must end both lists. A
// formatting error gives an empty string.
string format(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char small[512];
    va_list again;
    va_copy(again, ap);
    const int n = vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    if (n < 0) {
        va_end(again);
        return string("");
    }
    // n leaves out the terminating null: 511 characters still fit the 512 bytes, while 512 take
    // the second pass with a buffer of 513.
    if (static_cast<size_t>(n) < sizeof small) {
        va_end(again);
        return string(small);
    }
    std::string big(static_cast<size_t>(n) + 1, '\0');
    vsnprintf(big.data(), big.size(), fmt, again);
    va_end(again);
    big.resize(static_cast<size_t>(n));
    return string(big.c_str());
}

void reason(const string& text) {
    SchedulingReasons::addReason(text);
}

// Null stands for a missing machine, step, class record or class name as well as for a class the
// machine does not have. The slot and resource checks treat all of these as an unsupported class.
RunClassRec* runClassOf(cmMachine* m, cmStep* step) {
    if (!m || !step || !step->classRec || !step->classRec->name) return nullptr;
    return m->find_runclass(step->classRec->name);
}

// Falls back to the class name in the step's own variables when no class record is attached, so a
// refusal can still name the class.
const char* className(cmStep* step) {
    if (step && step->classRec && step->classRec->name) return step->classRec->name;
    return step ? step->stepVars().className().c_str() : "";
}

bool isDataStaging(cmStep* step) {
    return step && step->classRec && step->classRec->is_data_stage;
}

// Returns a reference, so a machine without a run policy gets a static empty string instead of a
// temporary that would be gone on return.
const string& machineMode(cmMachine* m) {
    static const string none;
    if (m && m->runpolicy()) return m->runpolicy()->machine_mode();
    return none;
}

bool freePagingPlusRealMemory() {
    // The cluster's vm_image_algorithm is not configurable yet; the default
    // compares the image size with the swap space alone.
    return false;
}

// Saturates instead of wrapping: INT_MAX + 1 comes back as INT_MAX. The type stays 64-bit, and a
// later cast to int then loses nothing.
int64_t clampToInt(int64_t v) {
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return v;
}

// Takes the smallest quotient of free units by units wanted per task over the named requirements.
// With 10 units, 3 of them used and 2 wanted per task, 7 / 2 gives 3 tasks. INT_MAX means that
// nothing bounds the machine, and callers must keep it apart from a real count. With whole set,
// usage is ignored and the machine counts as empty.
int consumableTasks(Node* node, cmMachine* m, bool whole) {
    int64_t tasks = INT_MAX;
    // The same requirements, by name, that the assignment and the ledger
    // charge per task, so that what fits here is what is taken.
    for (const auto& [name, want] : MachineResources::perTaskAmounts(node)) {
        if (want <= 0) continue;
        QwResource* res = m ? m->resources().find(name.c_str()) : nullptr;
        // A resource the machine lacks but the cluster floats is counted
        // cluster-wide (globalResource_check, floatingTasks), as the ledger
        // charges it there; here it does not bound the machine.
        if (!res && ClusterResources::isFloating(string(name.c_str()))) continue;
        // Stays 0 for a resource that neither the machine nor the cluster's floating set has, so
        // one such requirement brings the result to 0 tasks.
        int64_t free = 0;
        if (res) {
            const int64_t total = static_cast<int64_t>(res->initial());
            int64_t used = 0;
            if (!whole && res->mplCount() > 0)
                used = static_cast<int64_t>(res->usage(0).getVirtual());
            // Usage above the total counts as nothing free, which keeps the quotient from going
            // negative.
            free = std::max<int64_t>(0, total - used);
        }
        tasks = std::min(tasks, free / want);
    }
    return static_cast<int>(tasks);
}

// Rounds down to whole instances: 7 tasks at 3 per instance make 2. The unbounded INT_MAX is
// passed on before the division, which would otherwise turn it into an ordinary large number.
int consumableInstances(Node* node, cmMachine* m, bool whole) {
    const int tasks = consumableTasks(node, m, whole);
    if (tasks == INT_MAX) return INT_MAX;
    const int per = node ? node->initiatorCount() : 1;
    return per > 1 ? tasks / per : tasks;
}

// Gives the tasks that whole instances can use: where 7 tasks fit at 3 per instance, the answer is
// 6. The product cannot overflow, since it is never larger than the task count it was divided
// from.
int consumableInstanceTasks(Node* node, cmMachine* m, bool whole) {
    const int instances = consumableInstances(node, m, whole);
    if (instances == INT_MAX) return INT_MAX;
    const int per = node ? node->initiatorCount() : 1;
    return per > 1 ? instances * per : instances;
}

// The check is skipped only when the machine supports no RSets, the step asks for none and no
// cores are requested. A step without any affinity request is therefore still checked on a machine
// that supports RSets.
bool affinityNeeded(cmStep* step, const cmMachine* m) {
    if (!step || !m) return false;
    const RSetReq& req = step->stepVars().rsetReq();
    const bool cores = req.pcoreCount() > 0 || req.pcoreReq().requested();
    return !(m->get_rset_support_type() == RSetReq::RSET_NONE &&
             req.rsetType() == RSetReq::RSET_NONE && !cores);
}

// Tells whether a failed affinity check may be overlooked. Any core request makes affinity firm,
// and so does a required side: memory preferred with adapters required gives false, memory
// preferred with adapters merely preferred gives true.
bool affinityOnlyPreferred(cmStep* step) {
    if (!step) return false;
    const RSetReq& req = step->stepVars().rsetReq();
    if (req.pcoreCount() > 0 || req.pcoreReq().requested()) return false;
    const McmReq& m = req.mcmReq();
    return (m.memoryAffinity() == McmReq::MEM_PREFERRED &&
            m.adapterAffinity() != McmReq::ADP_REQUIRED) ||
           (m.adapterAffinity() == McmReq::ADP_PREFERRED &&
            m.memoryAffinity() != McmReq::MEM_REQUIRED);
}

// The loop stops at the smaller of nodes and the step's own node count, so a larger argument does
// no harm. Without floating resources there is no state to reset.
void resetResolution(cmStep* step, int nodes) {
    if (!step || ClusterResources::floating().count() == 0) return;
    for (int n = 0; n < nodes && n < step->nodeCount(); ++n)
        ClusterResources::initializeResourceReqState(step->node(n));
}

// All nodes are collected before the one test, because they draw on the same cluster-wide amounts
// and could each fit alone yet not together. The placement must have a runlist slot for each node
// index visited; a null slot is passed over.
bool floatingPlacementFits(cmStep* step, Accumulator* placement, int nodes) {
    if (!step || !placement || ClusterResources::floating().count() == 0) return true;
    std::vector<std::pair<Node*, int64_t>> tasks;
    for (int n = 0; n < nodes && n < step->nodeCount(); ++n) {
        Node* node = step->node(n);
        // A node's tasks are its placed instances times the tasks of each: 3 entries at 4
        // initiators count as 12. An initiator count of 0 is taken as 1.
        if (!node || !placement->runlist[n]) continue;
        tasks.emplace_back(node, static_cast<int64_t>(placement->runlist[n]->size()) *
                                     std::max(1, node->initiatorCount()));
    }
    if (ClusterResources::placementFits(tasks)) return true;
    reason(string("Floating consumable resources are not sufficient.\n"));
    return false;
}

// A reservation that is not bound excludes no machine. Once bound, a machine with a negative
// number counts as outside, since it has no place in the set to test.
bool FirmReservation::excludes(const cmMachine* m) const {
    return bound && m && (m->machine_number < 0 || !machines.test(m->machine_number));
}

// The machine must not be null here, although excludes accepts one. The text is both added to the
// reasons and returned, so the caller need not format it again.
string FirmReservation::refuse(const cmMachine* m, const char* method) const {
    const string text =
        format("Machine %s is not in reservation %s.\n", m->name().c_str(), id.c_str());
    reason(text);
    dprintfx(dbg::RESERVATION | dbg::DISPATCH, "RES(%s): %s", method, text.c_str());
    return text;
}

}  // namespace fitcheck

using namespace fitcheck;

// ---------------------------------------------------------------- shared refusal texts

namespace {

// The refusals whose text names only the machine (and the class) and shows
// only the machine's figures: every step of a cycle that meets the machine
// in the same state gets the same text, so it is formatted once per state
// and shared. Texts that name the step are made per step.
enum Refusal : int {
    // Kind, machine, class or key, and figures are all that tell one kept text from another, so
    // two wordings must not share a kind. kNoClass and kNoConsumables are used by both the slot
    // check and the resource check because their wording is the same there.
    kExclusiveUse,
    kRunningExclusiveMode,
    kRunningNotShared,
    kReservationOverlap,
    kStepsLimit,
    kStartFalse,
    kNoAdapter,
    kNoClass,
    kSlotsClassBusy,
    kSlotsStarters,
    kNoConsumables,
    kBusyStarters,
    kClassBusy,
    kNoAffinity,
    kNoFreeAdapter,
    kSlotsNoAdapter,
};

// One kept text: the figures it was made from, compared in full before it
// is handed out again, so a machine whose state moved gets a new text.
struct KeptText {
    // Matches none of the Refusal values, which start at 0, until get fills the entry in.
    int kind = -1;
    // Compared along with the kind, because others_ mixes machines whose numbers cannot serve as
    // an index.
    string name;
    string cls;
    // Figures a refusal does not use stay 0 and so compare equal.
    std::array<int64_t, 4> figures{};
    std::optional<ReasonText> text;
};

// Keeps one text per kind and machine, the latest. A new state overwrites the old entry instead of
// adding one, so the store does not grow as counters move. If class A and then class B is refused
// as busy on one machine, the second text replaces the first, and asking for A again formats it
// anew.
class RefusalTexts {
  public:
    template <class Make>
    ReasonText get(int kind, cmMachine* m, const char* cls, std::array<int64_t, 4> figures,
                   Make make) {
        const string& name = m->name();
        if (!cls) cls = "";
        // Held while make() runs, so make must not come back into this object: the mutex is not
        // recursive. The result is returned by value, so the caller's text does not depend on a
        // slot that another thread may overwrite.
        std::lock_guard<std::mutex> g(mutex_);
        const int index = m->machine_number;
        std::vector<KeptText>* kept = nullptr;
        // Only numbers from 0 to 16777215 index the table, which bounds how far a single odd
        // number can make it grow. The others share one list that is searched by name.
        if (index >= 0 && index < (1 << 24)) {
            // The resize may move the inner vectors, so the pointer into the table is taken only
            // afterwards.
            if (static_cast<size_t>(index) >= byMachine_.size()) byMachine_.resize(index + 1);
            kept = &byMachine_[index];
        } else {
            kept = &others_;
        }
        KeptText* slot = nullptr;
        for (KeptText& k : *kept) {
            if (k.kind != kind || k.name.view() != name.view()) continue;
            if (k.cls.view() == std::string_view(cls) && k.figures == figures) return *k.text;
            slot = &k;  // the same refusal of this machine, at another state
            break;
        }
        if (!slot) {
            // Growing the vector may move its entries; the slot is therefore fetched after the
            // insertion.
            kept->emplace_back();
            slot = &kept->back();
            slot->kind = kind;
            slot->name = name;
        }
        slot->cls = string(cls);
        slot->figures = figures;
        slot->text.emplace(ReasonText::kept(make()));
        return *slot->text;
    }

  private:
    // Guards both containers and the entries in them.
    std::mutex mutex_;
    std::vector<std::vector<KeptText>> byMachine_;  // by machine number
    std::vector<KeptText> others_;
};

RefusalTexts& refusalTexts() {
    static RefusalTexts* texts = new RefusalTexts;  // outlives every caller
    return *texts;
}

template <class Make>
void sharedReason(int kind, cmMachine* m, const char* cls, std::array<int64_t, 4> figures,
                  Make make) {
    // The reason is added on each call, whether or not the text was already kept; make runs only
    // when a new text is needed.
    SchedulingReasons::addReason(refusalTexts().get(kind, m, cls, figures, make));
}

// A machine whose CPU sets cannot meet the step's affinity requirement.
void refuseAffinity(cmMachine* m, const char* name, const char* id) {
    // The step is named in the trace alone. The text below is given to other steps refused by the
    // same machine, so it must not hold the id.
    dprintfx(dbg::DISPATCH, "AFNT : RSET check fails on machine %s for step %s\n", name, id);
    sharedReason(kNoAffinity, m, nullptr, {}, [&] {
        return format("Machine %s cannot be used: cannot meet the affinity requirement.\n", name);
    });
}

}  // namespace

// ---------------------------------------------------------------- affinity

int Scheduler::check_rset_usage(cmStep* step, Node* node, Machine_Allocation* allocation, int mode,
                                int& count) {
    cmMachine* m = allocation ? allocation->machine : nullptr;
    // Set before the early return, so a caller's starting value such as INT_MAX never survives the
    // call.
    count = 0;
    if (!step || !m) return -2;
    const RSetReq& req = step->stepVars().rsetReq();
    // Tasks to fit: a Node instance's, or with blocking any number up to the
    // step's tasks.
    int fewest = node ? node->initiatorCount() : 1;
    // Without blocking the range is a single value: 4 initiators give 4 to 4. With blocking and a
    // first node of 10 minimum instances it becomes 1 to 10.
    int most = fewest;
    if (step->blocking() != 0) {
        fewest = 1;
        most = step->nodeCount() > 0 && step->node(0) ? step->node(0)->minInstances() : 1;
        if (most < 1) most = 1;
    }
    std::vector<RSetUsage*> usages;
    int level = 0;
    const int rc = m->checkRSetUsage(req, fewest, most, usages, mode, count, level);
    // Recorded in every mode, bound or not: get_free_machine_slots later reads it in place of an
    // adapter count when adapter affinity is required.
    allocation->affinity_tasks = count;
    // A step that asks for no affinity is counted but not bound: the CPUs a
    // CPU machine would hand it are all of them, shared with every such
    // step, and one step's end would free what the others still hold.
    const bool binds = req.rsetType() != RSetReq::RSET_NONE || req.pcoreCount() > 0 ||
                       req.pcoreReq().requested() || req.cpusPerTask() > 0;
    // CPUs are attached to the allocation only in mode 0; other modes just count.
    if (mode == 0 && binds && !usages.empty()) {
        std::vector<CpuUsage*> cpus;
        for (RSetUsage* u : usages)
            if (u->cpuUsage()) cpus.push_back(u->cpuUsage());
        // Must come before the loop that deletes the RSetUsage objects from which these pointers
        // were taken.
        allocation->addUsages(cpus.begin(), cpus.end(), count, level);
        const McmReq& mr = req.mcmReq();
        if ((mr.memoryAffinity() == McmReq::MEM_PREFERRED ||
             mr.adapterAffinity() == McmReq::ADP_PREFERRED) &&
            level < -1)
            dprintfx(dbg::PARAMS, "AFNT:#Scheduler# check_rset_usages pref_level %d \n", level);
    }
    // The usages filled in by the machine are this method's to delete, on the passing and the
    // failing path alike.
    for (RSetUsage* u : usages) delete u;
    dprintfx(dbg::PARAMS, "AFNT:#Scheduler# check_rset_usages %s rc_rset_ins %d rc_reason = %d\n",
             count >= fewest ? "PASSES" : "FAILS", count, rc);
    return rc;
}

// ---------------------------------------------------------------- check_machine

namespace {

// The step's image size against the machine's memory (in KB; negative
// figures count as 0): the refusal's text, or none when it fits.
std::optional<string> imageSizeRefusal(cmStep* step, cmMachine* m) {
    const char* id = step->id().c_str();
    const char* name = m->name().c_str();
    const int64_t image = step->stepVars().imageSize();
    const int largePage = step->stepVars().largePage();
    const int64_t swap = std::max<int64_t>(0, m->get_swap_space());
    // The factor 1024 brings the figure to KB, the unit in which it is added to swap space and
    // compared with the image.
    const int64_t real = std::max<int64_t>(0, m->get_free_real_memory()) * 1024;
    const int64_t lpSize = std::max<int64_t>(0, m->get_large_page_size());
    const int64_t lpFree = std::max<int64_t>(0, m->get_large_page_free());
    // Page size times free pages, divided by 1024 for KB: pages of 16777216 with 10 free give
    // 163840 KB.
    const int64_t lpMem = lpSize * lpFree / 1024;
    const bool freeSum = freePagingPlusRealMemory();
    // While freePagingPlusRealMemory returns false, this branch decides, and real and large page
    // memory do not count.
    if (!freeSum) {
        if (largePage == 2)
            return format("Step %s has specified large_page = M. Machine %s can not be "
                          "used for this step unless vm_image_algorithm = "
                          "free_paging_space_plus_free_real_memory.\n",
                          id, name);
        // Equality fits: an image of 4096 KB passes with 4096 KB of swap and is refused with 4095.
        if (swap < image)
            return format("Swap space (%lld KB) of %s does not meet image_size "
                          "requirement (%lld KB) of Step %s.\n",
                          static_cast<long long>(swap), name, static_cast<long long>(image), id);
    } else if (largePage == 2) {
        if (lpMem < image)
            return format("Step %s has specified large_page = M. The free Large Page "
                          "memory (%lld KB) of machine %s is less than the image_size "
                          "requirement (%lld KB) of step.\n",
                          id, static_cast<long long>(lpMem), name, static_cast<long long>(image));
    } else if (largePage == 1) {
        if (swap + real + lpMem < image)
            return format("Sum of swap space (%lld KB), free real memory (%lld KB), and "
                          "free Large Page memory (%lld KB) of machine %s is less than  "
                          "image_size requirement (%lld KB) of Step %s.\n",
                          static_cast<long long>(swap), static_cast<long long>(real),
                          static_cast<long long>(lpMem), name, static_cast<long long>(image), id);
    } else if (swap + real < image) {
        return format("Sum of swap space (%lld KB), and free real memory (%lld KB) of "
                      "machine %s is less than image_size requirement (%lld KB) of "
                      "Step %s.\n",
                      static_cast<long long>(swap), static_cast<long long>(real), name,
                      static_cast<long long>(image), id);
    }
    return std::nullopt;
}

}  // namespace

// Returns 0 when the machine can be used, -1 when it is refused, and 1 when the last failing
// adapter requirement is "sn_single". With reusable set only the adapter requirements are looked
// at. The first refusal ends the earlier checks, so a step gets one reason from them, while each
// failing adapter requirement adds its own.
int Scheduler::check_machine(cmStep* step, cmMachine* m, bool reusable) {
    const char* id = step->id().c_str();
    const char* name = m->name().c_str();
    const bool traced = dprintf_flag_is_set(dbg::DISPATCH);
    // Gives back -1 so that a check can refuse and return in one statement. It serves texts that
    // name the step, which cannot be kept for others.
    auto refuse = [&](const string& text, bool logged) {
        reason(text);
        if (logged && traced) dprintfx(dbg::DISPATCH, "Step %s: %s", id, text.c_str());
        return -1;
    };
    // A refusal whose text is the machine's alone (see RefusalTexts).
    // key: what else the text names, compared before a kept text is given
    // again (the reservation a machine's use overlaps).
    auto refuseShared = [&](int kind, std::array<int64_t, 4> figures, auto make, bool logged,
                            const char* key = nullptr) {
        const ReasonText text = refusalTexts().get(kind, m, key, figures, make);
        SchedulingReasons::addReason(text);
        if (logged && traced) dprintfx(dbg::DISPATCH, "Step %s: %s", id, text.text().c_str());
        return -1;
    };

    if (!reusable) {
        const string& mode = machineMode(m);
        const int usage = step->stepVars().nodeUsage();
        if (m->exclusive_usage.testVirtual(1, 1) == 0)
            return refuseShared(
                kExclusiveUse, {},
                [&] {
                    return format("Machine %s is being used exclusively by another step.\n", name);
                },
                true);
        const bool modeExclusive = mode == "exclusive";
        // Steps already there are a bar when either side wants the machine alone. The machine's
        // mode and the step's request have different wordings and no figures, so each needs its
        // own kind; under one kind, whichever text came first would be handed out for both.
        if ((modeExclusive || usage == 3 || usage == 4) &&
            m->steps_running.testVirtual(1, 1) == 0) {
            return refuseShared(
                modeExclusive ? kRunningExclusiveMode : kRunningNotShared, {},
                [&] {
                    return format("Machine %s is running steps. %s\n", name,
                                  modeExclusive
                                      ? "It could not run more because of its exclusive mode."
                                      : "This step asks for not shared nodes.");
                },
                true);
        }
        int failing = 0;
        if (m->reservation_usage.testVirtual(1, 1, failing) == 0) {
            // The id goes into the key because the text names the reservation. Without it, a text
            // kept for one overlap would be returned for an overlap with another.
            const string overlapped = m->getOverlapReservationID(failing);
            return refuseShared(
                kReservationOverlap, {},
                [&] {
                    return format(
                        "This step cannot run on machine %s because it would overlap "
                        "with reservation %s\n",
                        name, overlapped.c_str());
                },
                true, overlapped.c_str());
        }
        const int limit = MachineIndex::the().max_steps_running_per_machine;
        // The limit is tested against the virtual count, and only on machines that enforce
        // resources. The text shows the real count, so that is the figure it is kept under.
        if (m->enforceResources() && m->steps_running.getVirtual() >= limit) {
            const int running = m->steps_running.getReal();
            return refuseShared(
                kStepsLimit, {running, limit},
                [&] {
                    return format(
                        "Machine %s has %d steps running. Scheduling a new step would "
                        "exceed the number of allowed steps %d.\n",
                        name, running, limit);
                },
                true);
        }
        if (QwRunpolicy* policy = m->runpolicy()) {
            // No policy or no expression means no restriction. The step is the first context and
            // the machine the second, and an evaluation error refuses just as FALSE does.
            if (Expression* start = policy->start_expr()) {
                int value = 0;
                const int rc = evaluate_bool(start, &value, static_cast<Context*>(step),
                                             static_cast<Context*>(m));
                if (rc < 0 || !value) {
                    return refuseShared(
                        kStartFalse, {},
                        [&] {
                            return format(
                                "The START expression of machine %s could not be "
                                "evaluated or evaluated to FALSE.\n",
                                name);
                        },
                        false);
                }
            }
        }
        if (checkStartClass(step, m, false) != 0) return -1;

        // This text holds the step's id and image size, so it goes through refuse and is formatted
        // for each step.
        if (std::optional<string> why = imageSizeRefusal(step, m)) return refuse(*why, false);

        UiLink<RejectedStepMach>* cur = nullptr;
        // Starts from a null cursor, which next moves along the list; a single entry for this
        // machine is enough to refuse.
        while (RejectedStepMach* r = step->rejectedMachines.next(cur)) {
            if (r->machine != m) continue;
            reason(format("\tStep %s was recently rejected by machine %s\n", id, name));
            dprintfx(dbg::DISPATCH, "Machine %s has been rejected before and will not be used.\n",
                     name);
            return -1;
        }
    }

    // Adapters: the last failing requirement decides.
    int result = 0;
    for (int i = 0; i < step->adapterReqCount(); ++i) {
        AdapterReq* req = step->adapterReq(i);
        if (!req) continue;
        QwAdapter* adapter = m->get_adapter(req);
        // The type is tested before the cast, which is valid only for a switch adapter. Adapters
        // of other kinds pass as soon as they are found.
        if (adapter && (!adapter->isType(adapter_kind::SWITCH) ||
                        static_cast<QwSwitchAdapter*>(adapter)->isReady()))
            continue;
        if (!adapter) {
            dprintfx(dbg::ALWAYS,
                     "%s: Internal Error -- machine %s does not satisfy adapter requirement for "
                     "%s, machine will not be used\n",
                     "int Scheduler::check_machine(cmStep*, cmMachine*, bool)", name, id);
            sharedReason(kNoAdapter, m, nullptr, {}, [&] {
                return format("Machine %s cannot be used: cannot meet the adapter requirement.\n",
                              name);
            });
        } else {
            // Made anew each time because it names the adapter, which is not part of any kept key.
            reason(format("Machine %s cannot be used: adapter %s is not ready\n", name,
                          adapter->adapterName().c_str()));
        }
        // Both callers below stop on -1 alone, so a result of 1 lets them go on to their own
        // checks.
        result = req->name() == "sn_single" ? 1 : -1;
    }
    dprintfx(dbg::PARAMS, "check_machine result is %d.\n", result);
    return result;
}

// ---------------------------------------------------------------- get_free_machine_slots

namespace {

// Adapter affinity required: the MCM check counted the adapters near the
// tasks' modules, which stands for the adapter check.
bool adapterAffinityRequired(cmStep* step) {
    const RSetReq& req = step->stepVars().rsetReq();
    return req.rsetType() == RSetReq::RSET_MCM_AFFINITY &&
           req.mcmReq().adapterAffinity() == McmReq::ADP_REQUIRED;
}

}  // namespace

// Starts from max_starters and lowers slots to the smallest bound found by each check in turn.
// With 8 starters of which 2 are reserved, a class with 5 of which 1 is reserved, and consumables
// for 3 tasks, slots goes 8, 4, 4, 3. It returns 0 on success, -2 when check_machine refuses, -1
// for class, starters or consumables, and 1 for adapters; an affinity check's nonzero code is
// passed through.
int Scheduler::get_free_machine_slots(cmStep* step, Node* node, Machine_Allocation* allocation,
                                      int& slots, bool reusable) {
    cmMachine* m = allocation->machine;
    const char* id = step->id().c_str();
    const char* name = m->name().c_str();
    // On this path slots is not written. Later refusals leave it at whatever it had been lowered
    // to, so it is meaningful only with a return of 0.
    if (check_machine(step, m, reusable) == -1) return -2;
    slots = m->max_starters;

    RunClassRec* rc = runClassOf(m, step);
    if (!rc) {
        dprintfx(dbg::DISPATCH,
                 "Machine %s no longer has the runclass to run the job step %s, no machine slots "
                 "available\n",
                 name, id);
        sharedReason(kNoClass, m, className(step), {}, [&] {
            return format("Machine %s does not support job class %s.\n", name, className(step));
        });
        return -1;
    }
    const int v = rc->count.getVirtual();
    const int i = rc->max;
    // A full class is refused here, so the difference taken below is at least 1.
    if (v >= i) {
        dprintfx(dbg::DISPATCH,
                 "RunClass %s is busy: tasks_running(real, virt)=(%d, %d) max=%d, no machine slots "
                 "available\n",
                 className(step), rc->count.getReal(), v, i);
        const int real = rc->count.getReal();
        sharedReason(kSlotsClassBusy, m, className(step), {i, real, v}, [&] {
            return format(
                "Machine %s cannot be used: class initiators = %d for class %s, %d is in "
                "use, %d is reserved.\n",
                name, i, className(step), real, v);
        });
        return -1;
    }
    slots = std::min(slots, i - v);

    const int t = m->initiator_usage.getVirtual();
    // Tests the whole machine over all classes, since a class may have room while the starters are
    // used up. Past this test the remainder is again at least 1.
    if (t >= m->max_starters) {
        dprintfx(dbg::DISPATCH,
                 "Machine %s is busy: tasks_running(real, virt)=(%d, %d) max_starters=%d, no "
                 "machine slots available\n",
                 name, m->initiator_usage.getReal(), t, m->max_starters);
        const int real = m->initiator_usage.getReal();
        sharedReason(kSlotsStarters, m, nullptr, {m->max_starters, real, t}, [&] {
            return format(
                "Machine %s cannot be used: MAX_STARTERS = %d, %d is in use, %d is reserved\n",
                name, m->max_starters, real, t);
        });
        return -1;
    }
    slots = std::min(slots, m->max_starters - t);

    // Floating resources bound the cluster and the others bound this machine, so the tighter one
    // counts. The unit is tasks, not whole Node instances as in check_resources.
    const int c = std::min(ClusterResources::floatingTasks(node, false),
                           consumableTasks(node, m, false));
    if (c < 1) {
        dprintfx(dbg::DISPATCH,
                 "CONS: Consumable resource check failed in machine %s for step %s : "
                 "Scheduler::get_free_machine_slots().\n",
                 name, id);
        sharedReason(kNoConsumables, m, nullptr, {}, [&] {
            return format("Machine %s does not have enough consumable resources.\n", name);
        });
        return -1;
    }
    slots = std::min(slots, c);

    if (affinityNeeded(step, m)) {
        int a = INT_MAX;
        const int rc2 = check_rset_usage(step, node, allocation, 0, a);
        // A failed check adds a refusal only when affinity is firm; for a mere preference it is
        // just traced.
        if (a < 1) {
            if (affinityOnlyPreferred(step)) {
                dprintfx(dbg::DISPATCH,
                         "AFNT : RSET check fails on %s for %s. still returining success since "
                         "affinity is requested as preference\n",
                         name, id);
            } else {
                refuseAffinity(m, name, id);
            }
        }
        slots = std::min(slots, a);
        if (rc2 != 0) return rc2;
    }

    // Depends on the affinity check having run first: affinity_tasks was set there. When adapter
    // affinity is not required, or no affinity check was needed, the adapters are counted on their
    // own.
    if (step->adapterReqCount() > 0) {
        // Adapter affinity counted the adapters with the processors.
        const int n = adapterAffinityRequired(step) && affinityNeeded(step, m)
                          ? allocation->affinity_tasks
                          : check_adapter_usage(step, node, allocation, 0, 2);
        if (n < 1) {
            dprintfx(dbg::DISPATCH, "Adapter check fails in machine %s for step %s\n", name, id);
            sharedReason(kSlotsNoAdapter, m, nullptr, {}, [&] {
                return format("Machine %s cannot be used: adapter requirement cannot be met.\n",
                              name);
            });
            return 1;
        }
        slots = std::min(slots, n);
    }
    return 0;
}

// ---------------------------------------------------------------- check_resources

int Scheduler::check_resources(cmStep* step, Node* node, Machine_Allocation* allocation,
                               bool reusable) {
    cmMachine* m = allocation->machine;
    const char* id = step->id().c_str();
    const char* name = m->name().c_str();
    // Mapped to -2 so that a caller can tell an unusable machine from one that is merely full,
    // which gives -1.
    if (check_machine(step, m, reusable) == -1) return -2;
    dprintfx(dbg::DISPATCH, "Checking resources on machine %s for step %s\n", name, id);
    // The tasks of one Node instance, which must fit together. Being 64-bit, it also keeps the
    // sums below from overflowing.
    const int64_t k = node ? node->initiatorCount() : 1;

    if (!reusable) {
        const bool dstg = isDataStaging(step);
        const int64_t tasks = m->initiator_usage.getVirtual();
        const int64_t dstgTasks = m->dstg_initiator_usage.getVirtual();
        // Data-staging steps have their own counter and limit, so neither kind uses up the other's
        // starters. With 8 starters and 6 reserved, an instance of 2 fits exactly and one of 3 is
        // refused.
        const bool busy = dstg ? k + dstgTasks > m->max_dstg_starters : k + tasks > m->max_starters;
        if (busy) {
            // Tested first so that the many counters are not read for a trace nobody asked for.
            if (dprintf_flag_is_set(dbg::DISPATCH)) {
                dprintfx(dbg::DISPATCH,
                         "Machine %s is busy: steps_running(r,v)=(%d, %d) tasks_running(r,v)=(%d, "
                         "%d) max_starters=%d dstg_tasks_running(r,v)=(%d, %d) "
                         "dstg_max_starters=%d\n",
                         name, m->steps_running.getReal(), m->steps_running.getVirtual(),
                         m->initiator_usage.getReal(), static_cast<int>(tasks), m->max_starters,
                         m->dstg_initiator_usage.getReal(), static_cast<int>(dstgTasks),
                         m->max_dstg_starters);
            }
            // Both counters read the same text: one kept text serves either.
            const int max = dstg ? m->max_dstg_starters : m->max_starters;
            const int real =
                dstg ? m->dstg_initiator_usage.getReal() : m->initiator_usage.getReal();
            const int reserved = static_cast<int>(dstg ? dstgTasks : tasks);
            const int needed = static_cast<int>(k);
            sharedReason(kBusyStarters, m, nullptr, {max, real, reserved, needed}, [&] {
                return format(
                    "Machine %s cannot be used: MAX_STARTERS = %d, %d is in use, %d is "
                    "reserved, %d is needed\n",
                    name, max, real, reserved, needed);
            });
            return -1;
        }

        RunClassRec* rc = runClassOf(m, step);
        if (!rc) {
            dprintfx(dbg::DISPATCH,
                     "Machine %s no longer has the runclass to run the job step %s\n", name, id);
            sharedReason(kNoClass, m, className(step), {}, [&] {
                return format("Machine %s does not support job class %s.\n", name, className(step));
            });
            return -1;
        }
        const int64_t v = rc->count.getVirtual();
        dprintfx(dbg::DISPATCH, "Checking class %s max=%d count(r, v)=(%d, %d) steps waiting=%d\n",
                 className(step), rc->max, rc->count.getReal(), static_cast<int>(v), 0);
        // Applies to data-staging steps as well, which have no separate class counter. The whole
        // instance must fit: with a maximum of 4 and 3 reserved, 1 task passes and 2 do not.
        if (k + v > rc->max) {
            dprintfx(dbg::DISPATCH, "RunClass %s is busy: tasks_running(r, v)=(%d, %d) max=%d\n",
                     className(step), rc->count.getReal(), static_cast<int>(v), rc->max);
            const int max = rc->max;
            const int real = rc->count.getReal();
            const int reserved = static_cast<int>(v);
            const int needed = static_cast<int>(k);
            sharedReason(kClassBusy, m, className(step), {max, real, reserved, needed}, [&] {
                return format(
                    "Machine %s cannot be used: class initiators = %d for class %s, %d is in "
                    "use, %d is reserved, %d is needed\n",
                    name, max, className(step), real, reserved, needed);
            });
            return -1;
        }
    }

    if (affinityNeeded(step, m)) {
        int a = INT_MAX;
        const int rc2 = check_rset_usage(step, node, allocation, 0, a);
        // A firm requirement ends the check with the code from check_rset_usage, whereas a
        // preference carries on to adapters and consumables.
        if (a == 0) {
            if (affinityOnlyPreferred(step)) {
                dprintfx(dbg::DISPATCH,
                         "AFNT : RSET check fails on %s for %s, still returining success since "
                         "affinity is requested as preference\n",
                         name, id);
            } else {
                refuseAffinity(m, name, id);
                return rc2;
            }
        }
    }

    // A lack of adapters is noted as 1 but does not end the check: a shortage of consumables found
    // afterwards still adds its reason and returns -1 instead.
    int result = 0;
    // When adapter affinity is required the separate count is skipped, since the affinity check
    // already took the adapters into account.
    if (step->adapterReqCount() > 0 && !adapterAffinityRequired(step) &&
        check_adapter_usage(step, node, allocation, 0, 2) == 0) {
        dprintfx(dbg::DISPATCH, "Machine %s does not have free adapter to run the job step %s\n",
                 name, id);
        sharedReason(kNoFreeAdapter, m, nullptr, {}, [&] {
            return format("Machine %s cannot be used: cannot meet the adapter requirement.\n",
                          name);
        });
        result = 1;
    }

    // One whole instance: all its tasks' units on this machine.
    if (!reusable && consumableInstances(node, m, false) < 1) {
        sharedReason(kNoConsumables, m, nullptr, {}, [&] {
            return format("Machine %s does not have enough consumable resources.\n", name);
        });
        return -1;
    }
    return result;
}
