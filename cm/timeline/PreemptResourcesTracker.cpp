// The virtual resource ledger: the requirement counters, the charges over
// the current range of virtual spaces and in real terms, the extra charge
// of a starting step, and the machine locks and marks they use.
#include "cm/timeline/PreemptResourcesTracker.h"

#include <cinttypes>
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "cm/records/ClassRec.h"
#include "cm/records/GroupRec.h"
#include "cm/records/ScaleAcrossStepData.h"
#include "cm/records/StepNeighbours.h"
#include "cm/records/UserRec.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/resources/ConsumableInventory.h"
#include "cm/resources/MachineResources.h"
#include "cm/resources/cmCpuManager.h"
#include "cm/resources/cmMcmManager.h"
#include "cm/resources/cmPCoreManager.h"
#include "cm/resources/StepResources.h"
#include "cm/timeline/KestraneLedger.h"
#include "cm/timeline/ResourceUpdatingContainer.h"
#include "cm/timeline/StepCharge.h"
#include "cm/timeline/StepContainers.h"
#include "cm/timeline/TimelineServices.h"
#include "log/Log.h"
#include "model/Node.h"
#include "model/NodeMachineUsage.h"
#include "model/QwResource.h"
#include "model/QwResourceReq.h"
#include "model/StepVars.h"
#include "model/Task.h"
#include "model/VirtualSpaces.h"

namespace {

constexpr uint64_t kTrace = 0x40000000000ULL;
// The range lines of the charges ("VR -V0..3" and the like) are printed under this flag, the entry
// and exit lines under kTrace.
constexpr uint64_t kBackfill = 0x100000;
constexpr uint64_t kRecovery = 0x20000;

// The names a walk has passed, each once. Most walks meet one machine or a
// few, and one record of each kind: a short list searched in order serves
// them without the allocations of a table, which every move of a step on
// the timeline would otherwise pay; a long walk goes over to a hash set.
class Keys {
  public:
    // Returns true the first time a name is seen. The first eight distinct names are kept in few_.
    // The ninth copies those eight into set_ and joins them there, and from then on a set_ that is
    // not empty sends each lookup straight to the hash set.
    bool insertFirst(const string& key) {
        // A view over the caller's buffer, so comparing allocates nothing. It is valid only during
        // this call, which is why both containers store std::string copies.
        const std::string_view k(key.c_str(), static_cast<size_t>(key.length()));
        if (set_.empty()) {
            for (size_t i = 0; i < count_; ++i)
                if (few_[i] == k) return false;
            if (count_ < few_.size()) {
                few_[count_++] = k;
                return true;
            }
            // Reached once, when few_ is full and the name is new. few_ keeps its contents but is
            // not searched again.
            set_.insert(few_.begin(), few_.end());
        }
        return set_.emplace(k).second;
    }

  private:
    std::array<std::string, 8> few_;
    size_t count_ = 0;
    std::unordered_set<std::string> set_;
};

// Puts key into the set; true when it was new.
bool firstVisit(Keys& keys, const string& key) {
    // Names, not addresses, decide what counts as the same record throughout the passes below.
    return keys.insertFirst(key);
}

// True only when the services exist and say so. In that mode the ledger leaves the machines'
// counters alone: tasks come from the step's scale-across data and are charged to the class's
// num_init_avail and the floating resources.
bool scaleAcrossMain() {
    TimelineServices* s = TimelineServices::get();
    return s && s->scaleAcrossMain();
}

// Only these two methods add to the steps_running of the user, group and class and to the schedd's
// scheduled_jobs. The two ASSIGN methods add tasks there but no step.
bool counted(int method) {
    return method == PreemptResourcesTracker::SUSPEND ||
           method == PreemptResourcesTracker::TERMINATE;
}

cmMachine* machineOf(NodeMachineUsage* usage) {
    return usage ? dynamic_cast<cmMachine*>(usage->machine()) : nullptr;
}

// Each node's machine entries in order; a null machine ends that node's.
template <class Fn>
void forEachEntry(cmStep* step, Fn fn) {
    // A null step gives no iterations, so callers need not test for it. A null node ends the whole
    // walk.
    for (int i = 0; step && i < step->nodeCount(); ++i) {
        Node* node = step->node(i);
        if (!node) break;
        for (int j = 0; j < node->machineCount(); ++j) {
            NodeMachineUsage* usage = node->usage(j);
            cmMachine* m = machineOf(usage);
            if (!m) break;
            fn(node, usage, m);
        }
    }
}

// The step's machines in node order, each once.
std::vector<cmMachine*> distinctMachines(cmStep* step) {
    // Entries on machines A, B, A give A, B. unlockMachinesOf depends on this: a machine named by
    // two nodes was locked once and must be released once.
    std::vector<cmMachine*> out;
    Keys seen;
    forEachEntry(step, [&](Node*, NodeMachineUsage*, cmMachine* m) {
        if (firstVisit(seen, m->name())) out.push_back(m);
    });
    return out;
}

bool coscheduled(cmStep* step) {
    return step && step->stepVars().flag(StepVars::COSCHEDULED);
}

// The coscheduled steps of the step's job (live: the central manager's
// walk, which skips finished steps; else the library's, which takes all),
// or the step alone.
std::vector<cmStep*> stepsOf(cmStep* step, bool coschedule, bool live) {
    std::vector<cmStep*> out;
    cmJob* job = step ? step->job() : nullptr;
    if (!coschedule || !coscheduled(step) || !job) {
        // A step that is not coscheduled or has no job stands alone. A null step gives an empty
        // list, so the passes over the result simply do nothing.
        if (step) out.push_back(step);
        return out;
    }
    UiLink<Step>* cursor = nullptr;
    // The qualified call picks the base class's walk even though the object is a cmJob. The loop
    // below must use the matching next call, because both share the cursor.
    Step* s = live ? job->getFirstCoscheduleStep(cursor) : job->Job::getFirstCoscheduleStep(cursor);
    for (; s; s = live ? job->getNextCoscheduleStep(cursor) : job->Job::getNextCoscheduleStep(cursor))
        if (auto* c = dynamic_cast<cmStep*>(s)) out.push_back(c);
    // If the walk finds no step, the one asked for is still handled, so a non-null step is not
    // dropped from a charge.
    if (out.empty()) out.push_back(step);
    return out;
}

// Takes a plain function so that the same walk can clear, give back or take. It visits all the
// machine's resources, not just those a step asked for: a resource nobody asked for has a zero
// requirement after the clearing and does not move.
void forEachResource(cmMachine* m, void (*fn)(QwResource::Amount&)) {
    for (QwResource* r : m->resources().records())
        if (r) fn(r->usage());
}

void forEachFloating(void (*fn)(QwResource::Amount&)) {
    for (QwResource* r : ClusterResources::floating().records())
        if (r) fn(r->usage());
}

void giveBack(QwResource::Amount& a) {
    a.increaseVirtualResourcesByRequirements();
}
void take(QwResource::Amount& a) {
    a.decreaseVirtualResourcesByRequirements();
}
void clearRequirement(QwResource::Amount& a) {
    a.resetRequirement();
}

int saturatedAdd(int a, int b) {
    int r;
    // An overflow can only go in the direction of b's sign, so that sign picks the limit:
    // INT32_MAX plus 1 stays INT32_MAX. Without this, a huge task total would wrap to a negative
    // charge.
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT32_MAX : INT32_MIN;
    return r;
}

// Runs the consumable counter over the node's own requests (machine only,
// once) and each task's (machine, else the cluster, n times).
void countConsumables(cmMachine* m, Node* node, int n, bool increase) {
    ConsumableInventory::StepResources once(ConsumableInventory::StepResources::MACHINE_ONLY, m,
                                            &ClusterResources::floating(), 1, increase);
    for (int r = 0; r < node->resourceReqCount(); ++r) once(node->resourceReq(r));
    // An entry without tasks still counts the node's own requests made above, but no task
    // requests.
    if (n <= 0) return;
    ConsumableInventory::StepResources perTask(
        ConsumableInventory::StepResources::MACHINE_THEN_CLUSTER, m, &ClusterResources::floating(),
        n, increase);
    for (int t = 0; t < node->tasksCount(); ++t) {
        Task* task = node->task(t);
        for (int r = 0; task && r < task->resourceReqCount(); ++r) perTask(task->resourceReq(r));
    }
}

// The first node's tasks' requests against the cluster's floating
// resources, |T| times (the scale-across main cluster).
void countScaleAcross(cmStep* step, int total, bool increase) {
    Node* node = step->nodeCount() > 0 ? step->node(0) : nullptr;
    if (!node || total == 0) return;
    // A negative total turns the direction round: -3 with increase set takes the requests off 3
    // times, so the multiplier handed on stays positive.
    const int times = total < 0 ? -total : total;
    ConsumableInventory::StepResources c(ConsumableInventory::StepResources::CLUSTER_ONLY, nullptr,
                                         &ClusterResources::floating(), times,
                                         total > 0 ? increase : !increase);
    for (int t = 0; t < node->tasksCount(); ++t) {
        Task* task = node->task(t);
        for (int r = 0; task && r < task->resourceReqCount(); ++r) c(task->resourceReq(r));
    }
}

// Zero for a step without scale-across data, which makes countScaleAcross return at once and adds
// nothing to the records.
int scaleAcrossTasks(cmStep* step) {
    return step->scaleAcrossData ? step->scaleAcrossData->totalTasks : 0;
}

// Takes the machine's record lock for write. The state is read only while lock tracing is on, and
// what is printed before p() may already be out of date when the lock is obtained. unlockTraced is
// the counterpart, and the two must be paired per machine.
void lockTraced(cmMachine* m, const char* fn) {
    Semaphore& lock = m->recordLock();
    if (dprintf_flag_is_set(dbg::LOCKING)) {
        SemState st = lock.state();
        dprintfx(dbg::LOCKING,
                 "LOCK: (%s) Attempting to lock %s for write.  Current state is %s, %d shared "
                 "locks\n",
                 fn, "cm_machine", st.text, st.shared);
    }
    lock.p();
    if (dprintf_flag_is_set(dbg::LOCKING)) {
        SemState st = lock.state();
        dprintfx(dbg::LOCKING, "%s : Got %s write lock.  state = %s, %d shared locks\n", fn,
                 "cm_machine", st.text, st.shared);
    }
}

void unlockTraced(cmMachine* m, const char* fn) {
    Semaphore& lock = m->recordLock();
    if (dprintf_flag_is_set(dbg::LOCKING)) {
        SemState st = lock.state();
        dprintfx(dbg::LOCKING, "LOCK: (%s) Releasing lock on %s.  state = %s, %d shared locks\n",
                 fn, "cm_machine", st.text, st.shared);
    }
    lock.v();
}

using Method = PreemptResourcesTracker::_backfill_preempt_method;

// One virtual pass (give back or take) over the pending requirements.
void virtualPass(cmStep* step, int increment, bool coschedule, bool increase) {
    // The requirements must already hold the sum over the steps walked here, so each record may
    // move only once per pass. Two coscheduled steps of one user with 2 and 3 tasks leave a
    // requirement of 5 on the user: the first visit moves 5, and a second visit would move 5 more.
    // These sets prevent that, one per kind of record since a user and a class may share a name.
    Keys machines, users, groups, classUsers, classes, schedds;
    const bool main = scaleAcrossMain();
    const auto role = cmMachine::MACHINE_EXEC;
    for (cmStep* s : stepsOf(step, coschedule, !increase)) {
        // On the scale-across main cluster no machine requirement was filled, so whatever an
        // earlier fill left there must not be moved.
        if (!main) {
            forEachEntry(s, [&](Node*, NodeMachineUsage*, cmMachine* m) {
                if (!firstVisit(machines, m->name())) return;
                if (increase) {
                    m->increaseVirtualResourcesByRequirements(role);
                    // increment is not part of the requirements. The callers in this file pass 1
                    // only when a plain charge's range starts at space 0, and 0 for an extra
                    // charge.
                    m->virtual_preempted = m->virtual_preempted.value() + increment;
                    forEachResource(m, giveBack);
                } else {
                    m->decreaseVirtualResourcesByRequirements(role);
                    m->virtual_preempted = m->virtual_preempted.value() - increment;
                    forEachResource(m, take);
                }
            });
        }
        auto both = [increase](ResourceAmount<int>& a, ResourceAmount<int>& b) {
            if (increase) {
                a.increaseVirtualResourcesByRequirements();
                b.increaseVirtualResourcesByRequirements();
            } else {
                a.decreaseVirtualResourcesByRequirements();
                b.decreaseVirtualResourcesByRequirements();
            }
        };
        if (UserRec* u = s->userRec; u && firstVisit(users, u->name))
            both(u->steps_running, u->cur_total_tasks);
        if (GroupRec* g = s->groupRec; g && firstVisit(groups, g->name))
            both(g->steps_running, g->cur_total_tasks);
        if (AuxClassRec* cu = s->classUserRec) {
            // The record carries no name used here, so class and user name together identify it.
            // The colon keeps "ab" with "c" apart from "a" with "bc".
            string key = string(s->classRec ? s->classRec->name : "") + ":" +
                         string(s->userRec ? s->userRec->name : "");
            if (firstVisit(classUsers, key)) both(cu->steps_running, cu->cur_total_tasks);
        }
        if (ClassRec* c = s->classRec; c && firstVisit(classes, c->name)) {
            both(c->steps_running, c->cur_total_tasks);
            // The class's free initiators move only in this mode, the counterpart of
            // increaseRequirementsOnResourcesBy, which fills them under the same test.
            if (main) {
                if (increase)
                    c->num_init_avail.increaseVirtualResourcesByRequirements();
                else
                    c->num_init_avail.decreaseVirtualResourcesByRequirements();
            }
        }
        // Kept in a set apart from the execution machines: a machine can serve in both roles, and
        // each role's counters have to move once.
        if (cmMachine* sm = s->scheddMachine; sm && firstVisit(schedds, sm->name())) {
            if (increase)
                sm->increaseVirtualResourcesByRequirements(cmMachine::MACHINE_SCHEDD);
            else
                sm->decreaseVirtualResourcesByRequirements(cmMachine::MACHINE_SCHEDD);
        }
        // Taken from each step directly, with no visited set as for the shared records.
        if (TopDog* dog = s->topDog) {
            if (increase)
                dog->usage.increaseVirtualResourcesByRequirements();
            else
                dog->usage.decreaseVirtualResourcesByRequirements();
        }
        ks_ledger::virtualPass(s, increase);
    }
    // The floating resources belong to the cluster and not to a step, so they move once, after the
    // loop. Inside it, two coscheduled steps would move the same sum twice.
    forEachFloating(increase ? giveBack : take);
}

void fillRequirements(const std::vector<cmStep*>& steps, int method) {
    // All the resets come before the first addition. Done step by step, the reset for the second
    // step would wipe what the first had added to a shared record: steps of 2 and 3 tasks would
    // leave 3 on their user, not 5.
    for (cmStep* s : steps) PreemptResourcesTracker::initializeRequirementsOnResources(s, method);
    for (cmStep* s : steps) PreemptResourcesTracker::increaseRequirementsOnResourcesBy(s, method);
}

template <class Fn>
void withStepRead(cmStep* step, const char* fn, Fn body) {
    // A null step is only logged. body does not run, so it may use the step without a test of its
    // own.
    if (!step) {
        dprintfx(dbg::LOCKING, "%s: Attempt to lock null Step shared at line %d\n", fn, __LINE__);
        return;
    }
    // The lock's value is read for the traces only (it takes the lock's mutex).
    const bool traced = Printer::defPrinter().shows(dbg::LOCKING);
    if (traced)
        dprintfx(dbg::LOCKING, "%s-%d: Attempting to lock Step %s for read, value = %d\n", fn,
                 __LINE__, step->id().c_str(), step->recordLock().value());
    // Shared hold on the step while body runs. The machine and Kestrane locks are taken inside
    // body, after this one.
    step->recordLock().pr();
    if (traced)
        dprintfx(dbg::LOCKING, "%s: Got Step read lock, value = %d\n", fn,
                 step->recordLock().value());
    // A return inside body ends only the lambda, so the release below is still reached. An
    // exception would skip it.
    body();
    if (traced)
        dprintfx(dbg::LOCKING, "%s-%d: Releasing lock on Step %s , value = %d\n", fn, __LINE__,
                 step->id().c_str(), step->recordLock().value());
    step->recordLock().v();
}

// Runs body with what an extra charge needs held: the starting step for write, the steps it
// preempts, its machines and the Kestrane machine, in that order, released the other way round.
// locked names a step the caller already holds, so that it is not locked a second time here.
template <class Fn>
void withExtraLocks(StartingCMStepContainer* c, cmStep* locked, Fn body) {
    cmStep* step = c ? c->step : nullptr;
    const bool own = step != locked;
    if (own) cmStep::writeLock(step, "void StartingCMStepContainer::lock_step(cmStep*)", __LINE__);
    if (!step) return;
    c->lock_p_steps(locked);
    // Only the starting step's own machines are locked, and no table is used, so the release can
    // find them again from the step alone.
    PreemptResourcesTracker::lockMachinesOf(step, nullptr, false);
    {
        // The inner block ends the Kestrane lock before the machine locks are given up.
        ks_ledger::LockedMachine ks("void StartingCMStepContainer::lock_step(cmStep*)");
        body();
    }
    PreemptResourcesTracker::unlockMachinesOf(step);
    // Passes the same step as lock_p_steps, so that both calls leave out the same one.
    c->unlock_p_steps(locked);
    if (own) cmStep::unlock(step, "void StartingCMStepContainer::unlock_step(cmStep*)", __LINE__);
}

}  // namespace

// ---------------------------------------------------------------- vocabulary

const char* PreemptResourcesTracker::toString(int method) {
    // Takes a plain int, so a value outside the enumeration can be traced too. It reads
    // "UNDEFINED".
    switch (method) {
        case SUSPEND:
            return "SUSPEND";
        case TERMINATE:
            return "TERMINATE";
        case ASSIGN_STEP:
            return "ASSIGN_STEP";
        case ASSIGN_SUSPENDED_STEP:
            return "ASSIGN_SUSPENDED_STEP";
        default:
            return "UNDEFINED";
    }
}

string PreemptResourcesTracker::resourceAmountToString(ResourceAmount<int>& amount, int padded) {
    const char* first = padded == 1 ? "%2d" : "%d";
    const char* next = padded == 1 ? ", %2d" : ",%d";
    // Room enough for the longest piece, a separator of two characters and an eleven-character
    // negative int.
    char buf[32];
    std::snprintf(buf, sizeof buf, first, amount.getReal());
    string out(buf);
    // The number of columns comes from the amount's own set of spaces. A set with none prints just
    // the real value.
    const int n = amount.virtualSpaceSet()->count();
    for (int i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, next, amount.getVirtual(i));
        out += buf;
    }
    return out;
}

string PreemptResourcesTracker::resourceAmountToString(ResourceAmount<unsigned long>& amount) {
    char buf[48];
    // The cast to a signed type shows an amount that went below zero as such: with a 64-bit
    // unsigned long, 2 - 3 wraps to the largest value and prints as -1.
    std::snprintf(buf, sizeof buf, "%2lld", static_cast<long long>(amount.getReal()));
    string out(buf);
    const int n = amount.virtualSpaceSet()->count();
    for (int i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, ", %2lld", static_cast<long long>(amount.getVirtual(i)));
        out += buf;
    }
    return out;
}

// Prepares entry v in the amounts of users, groups, classes, machines, floating resources, top
// dogs and the Kestrane machine before space v is used. An amount added to one of these records
// has to be added here too, or its entry v keeps what an earlier use of that space left in it.
void PreemptResourcesTracker::initializeVirtualResourcesFromVirtualSpace(const int& v) {
    const char* const fn =
        "static void PreemptResourcesTracker::initializeVirtualResourcesFromVirtualSpace(const "
        "int&)";
    dprintfx(kTrace, "initializeVirtualResourcesFromVirtualSpace: Entered\n");
    TimelineServices* s = TimelineServices::get();
    // Without the services only the floating resources and the Kestrane machine can be reached,
    // and the rest is skipped.
    if (s) {
        s->forEachUser([&](UserRec& u) {
            u.steps_running.resetVirtual(v);
            u.cur_total_tasks.resetVirtual(v);
            // The per-class records of a user hang on the user, so they are opened along with it
            // and not in the class walk below.
            for (AuxClassRec* cu = u.uclasses.locate_first(); cu; cu = u.uclasses.locate_next()) {
                cu->steps_running.resetVirtual(v);
                cu->cur_total_tasks.resetVirtual(v);
            }
        });
        s->forEachGroup([&](GroupRec& g) {
            g.steps_running.resetVirtual(v);
            g.cur_total_tasks.resetVirtual(v);
        });
        s->forEachClass([&](ClassRec& c) {
            c.steps_running.resetVirtual(v);
            c.num_init_avail.resetVirtual(v);
            c.num_node_avail.resetVirtual(v);
            c.cur_total_tasks.resetVirtual(v);
        });
        // Shared by server and cloud machines. The run classes, consumables and processor managers
        // are opened for server machines only.
        auto counters = [&](cmMachine& m) {
            m.steps_running.resetVirtual(v);
            m.initiator_usage.resetVirtual(v);
            m.dstg_initiator_usage.resetVirtual(v);
            m.exclusive_usage.resetVirtual(v);
            m.scheduled_jobs.resetVirtual(v);
            m.reservation_usage.resetVirtual(v);
        };
        s->forEachServerMachine([&](cmMachine& m) {
            // Each machine is locked only while its own amounts are reset, so no two machine locks
            // are held together here.
            m.lockMachine(fn);
            counters(m);
            for (RunClassRec* rc = m.runclasses.locate_first(); rc; rc = m.runclasses.locate_next())
                rc->count.resetVirtual(v);
            for (QwResource* r : m.resources().records())
                if (r) r->usage().resetVirtual(v);
            if (m.hasCpuManager())
                if (cmCpuManager* cpu = cmCpuManager::of(&m)) cpu->initializeVirtualResources(v);
            if (m.hasMcmManager())
                if (cmMcmManager* mcm = cmMcmManager::of(&m)) mcm->initializeVirtualResources(v);
            if (m.hasPCoreManager())
                if (cmPCoreManager* cores = cmPCoreManager::of(&m))
                    cores->initializeVirtualResources(v);
            m.unlockMachine(fn);
        });
        s->forEachCloudMachine([&](cmMachine& m) {
            m.lockMachine(fn);
            counters(m);
            m.unlockMachine(fn);
        });
        // The scheduler's own amount is optional, and null means there is none to open.
        if (ResourceAmount<int>* own = s->schedulerAmount()) own->resetVirtual(v);
    }
    for (QwResource* r : ClusterResources::floating().records())
        if (r) r->usage().resetVirtual(v);
    if (s) {
        // Of the allocations in the list only a TopDog has a usage amount handled here. Entries of
        // other kinds are passed over.
        SimpleVector<ResourceAllocation*>& list = s->resourceAllocations();
        for (int i = 0; i < list.size(); ++i)
            if (auto* dog = dynamic_cast<TopDog*>(list[i])) dog->usage.resetVirtual(v);
    }
    ks_ledger::openVirtualSpace(v);
    dprintfx(kTrace, "initializeVirtualResourcesFromVirtualSpace: Exiting\n");
}

// ---------------------------------------------------------------- requirements

void PreemptResourcesTracker::initializeRequirementsOnResources(cmStep* step, int) {
    // First half of a fill: clears the pending requirements on the records the step names and
    // leaves the charges already made in place. increaseRequirementsOnResourcesBy then adds to
    // them. The method plays no part here, so the parameter has no name.
    dprintfx(kTrace, "initializeRequirementsOnResources: Entered\n");
    if (!step) return;
    if (UserRec* u = step->userRec) {
        u->steps_running.resetRequirement();
        u->cur_total_tasks.resetRequirement();
    }
    if (GroupRec* g = step->groupRec) {
        g->steps_running.resetRequirement();
        g->cur_total_tasks.resetRequirement();
    }
    if (AuxClassRec* cu = step->classUserRec) {
        cu->steps_running.resetRequirement();
        cu->cur_total_tasks.resetRequirement();
    }
    if (ClassRec* c = step->classRec) {
        c->steps_running.resetRequirement();
        c->num_init_avail.resetRequirement();
        c->num_node_avail.resetRequirement();
        c->cur_total_tasks.resetRequirement();
    }
    if (cmMachine* sm = step->scheddMachine) sm->scheduled_jobs.resetRequirement();
    if (!scaleAcrossMain()) {
        // No visited set is needed: a machine named by two nodes is cleared twice with the same
        // result. All its resources are cleared, because the later pass moves all of them and a
        // leftover requirement would be charged to this step.
        forEachEntry(step, [](Node*, NodeMachineUsage*, cmMachine* m) {
            StepResources::resetRequirements(*m);
            forEachResource(m, clearRequirement);
        });
    }
    // Cleared whether the step asks for them or not, since virtualPass ends by moving every
    // floating resource by its requirement.
    forEachFloating(clearRequirement);
    if (TopDog* dog = step->topDog) dog->usage.resetRequirement();
    ks_ledger::initializeRequirements(step);
    dprintfx(kTrace, "initializeRequirementsOnResources: Exiting\n");
}

// Second half of a fill: adds what the step holds to the requirements, without moving an amount
// yet. Calls for several steps add up, so a record they share ends with their sum, which a pass
// then moves in one go.
void PreemptResourcesTracker::increaseRequirementsOnResourcesBy(cmStep* step, int method) {
    dprintfx(kTrace, "increaseRequirementsOnResourcesBy: Entered\n");
    if (!step) return;
    const bool exclusive = StepResources::notShared(step);
    const bool isCounted = counted(method);
    const bool dstgClass = step->classRec && step->classRec->is_data_stage;
    const bool dstgFlags =
        step->stepVars().flag(StepVars::DSTG_INBOUND | StepVars::DSTG_OUTBOUND);
    int total = 0;
    if (scaleAcrossMain()) {
        // Here the total comes from the step's scale-across data and the node entries are not
        // read.
        total = scaleAcrossTasks(step);
        countScaleAcross(step, total, true);
    } else {
        forEachEntry(step, [&](Node* node, NodeMachineUsage* usage, cmMachine* m) {
            const int n = StepResources::tasksOn(node, usage);
            // Machines get the tasks of their own entry, while the user, group and class get the
            // sum over the entries. The sum saturates and does not wrap.
            total = saturatedAdd(total, n);
            // One per node entry, so a machine named by two of the step's nodes carries 2.
            m->steps_running.increaseRequirement(1);
            if (dstgClass) {
                m->dstg_initiator_usage.increaseRequirement(n);
            } else {
                m->initiator_usage.increaseRequirement(n);
            }
            // Works as a mark, not a count: it stays at 1 however many entries or steps of the
            // same fill hold the machine exclusively.
            if (exclusive && m->exclusive_usage.getAmountRequirement() < 1)
                m->exclusive_usage.increaseRequirement(1);
            if (step->classRec) {
                // With 4 tasks, a step of an ordinary class adds 4 to the run class. A step of a
                // data staging class adds 4 only if it also carries a staging flag, and 0
                // otherwise.
                if (RunClassRec* rc = m->get_runclass(step->classRec))
                    rc->count.increaseRequirement(!dstgClass || dstgFlags ? n : 0);
            }
            countConsumables(m, node, n, true);
            MachineResources::requireCpus(*m, *usage, step->stepVars().rsetReq().pcoreReq(), true);
        });
    }
    // For ASSIGN_STEP with 4 tasks the user, group and class get 0 steps and 4 tasks. SUSPEND and
    // TERMINATE give 1 step and 4 tasks.
    const int one = isCounted ? 1 : 0;
    if (UserRec* u = step->userRec) {
        u->steps_running.increaseRequirement(one);
        u->cur_total_tasks.increaseRequirement(total);
    }
    if (GroupRec* g = step->groupRec) {
        g->steps_running.increaseRequirement(one);
        g->cur_total_tasks.increaseRequirement(total);
    }
    if (AuxClassRec* cu = step->classUserRec) {
        cu->steps_running.increaseRequirement(1);
        cu->cur_total_tasks.increaseRequirement(total);
    }
    if (ClassRec* c = step->classRec) {
        c->steps_running.increaseRequirement(one);
        c->cur_total_tasks.increaseRequirement(total);
        // Only this mode fills the class's free initiators, and virtualPass moves them under the
        // same test.
        if (scaleAcrossMain()) c->num_init_avail.increaseRequirement(total);
    }
    if (isCounted)
        if (cmMachine* sm = step->scheddMachine) sm->scheduled_jobs.increaseRequirement(1);
    if (TopDog* dog = step->topDog) dog->usage.increaseRequirement(1);
    ks_ledger::increaseRequirements(step);
    dprintfx(kTrace, "increaseRequirementsOnResourcesBy: Exiting\n");
}

// Takes a step's holdings off requirements that were filled for another step. The extra charges
// use it to leave only what a starting step needs beyond what its preempted steps hold: a need of
// 8 tasks against 5 held by a step of the same user leaves 3 on that user.
void PreemptResourcesTracker::decreaseRequirementsOnResourcesBy(cmStep* step, int) {
    dprintfx(kTrace, "decreaseRequirementsOnResourcesBy: Entered\n");
    if (!step) return;
    const int exclusive = StepResources::notShared(step) ? 1 : 0;
    const bool dstgClass = step->classRec && step->classRec->is_data_stage;
    int total = 0;
    if (scaleAcrossMain()) {
        total = scaleAcrossTasks(step);
        countScaleAcross(step, total, false);
    } else {
        forEachEntry(step, [&](Node* node, NodeMachineUsage* usage, cmMachine* m) {
            const int n = StepResources::tasksOn(node, usage);
            total = saturatedAdd(total, n);
            // The tasks go into one of the two task arguments, the other being 0: a data staging
            // class uses the last one, other classes the third.
            m->decreaseRequirementsOnResources(cmMachine::MACHINE_EXEC, step, dstgClass ? 0 : n,
                                               exclusive, step, dstgClass ? n : 0);
            countConsumables(m, node, n, false);
            MachineResources::requireCpus(*m, *usage, step->stepVars().rsetReq().pcoreReq(), false);
        });
    }
    if (UserRec* u = step->userRec) {
        u->steps_running.decreaseRequirement(1);
        u->cur_total_tasks.decreaseRequirement(total);
    }
    if (GroupRec* g = step->groupRec) {
        g->steps_running.decreaseRequirement(1);
        g->cur_total_tasks.decreaseRequirement(total);
    }
    if (AuxClassRec* cu = step->classUserRec) {
        cu->steps_running.decreaseRequirement(1);
        cu->cur_total_tasks.decreaseRequirement(total);
    }
    if (ClassRec* c = step->classRec) {
        c->steps_running.decreaseRequirement(1);
        c->cur_total_tasks.decreaseRequirement(total);
        if (scaleAcrossMain()) c->num_init_avail.decreaseRequirement(total);
    }
    if (cmMachine* sm = step->scheddMachine)
        sm->decreaseRequirementsOnResources(cmMachine::MACHINE_SCHEDD, step, 0, 0, nullptr, 0);
    ks_ledger::decreaseRequirements(step);
    dprintfx(kTrace, "decreaseRequirementsOnResourcesBy: Exiting\n");
}

// ---------------------------------------------------------------- charges

void PreemptResourcesTracker::increaseVirtualResourcesByRequirements(cmStep* step, int,
                                                                     int increment,
                                                                     bool coschedule) {
    // Only moves what has been filled before. The callers in this file run a fill first, and
    // calling this without one would move the leftovers of some earlier charge. The method is not
    // used.
    dprintfx(kTrace, "increaseVirtualResourcesByRequirements: Entered\n");
    virtualPass(step, increment, coschedule, true);
    dprintfx(kTrace, "increaseVirtualResourcesByRequirements: Exiting\n");
}

void PreemptResourcesTracker::decreaseVirtualResourcesByRequirements(cmStep* step, int,
                                                                     int increment,
                                                                     bool coschedule) {
    dprintfx(kTrace, "decreaseVirtualResourcesByRequirements: Entered\n");
    virtualPass(step, increment, coschedule, false);
    dprintfx(kTrace, "decreaseVirtualResourcesByRequirements: Exiting\n");
}

// Charges the step for real: machines, records, consumables and adapter windows. The requirements
// must have been filled for this one step, as decreaseRealResourcesBy does.
void PreemptResourcesTracker::decreaseRealResourcesByRequirements(cmStep* step, int method) {
    dprintfx(kTrace, "decreaseRealResourcesByRequirements: Entered\n");
    if (!step) return;
    const string id = step->id();
    const bool main = scaleAcrossMain();
    // A machine that two nodes name carries the sum of both entries in its
    // requirements: it is charged once.
    Keys machines;
    // A step that still holds its windows (suspended with them) is not
    // charged them twice.
    const bool takeWindows = !step->windowsHeld;
    forEachEntry(step, [&](Node*, NodeMachineUsage*, cmMachine* m) {
        // Set before the two returns below, so it also reaches the machines on the scale-across
        // main cluster, where the rest of the machine charge is skipped.
        if (method == ASSIGN_STEP) m->setFlag(cmMachine::ASSIGNED);
        if (main) return;
        if (!firstVisit(machines, m->name())) return;
        m->decreaseRealResourcesByRequirements(cmMachine::MACHINE_EXEC);
        for (QwResource* r : m->resources().records()) {
            // Consumables are charged one at a time under the step's id, and only where the step
            // asked for some. A null resource counts as a requirement of 0 and is skipped.
            const unsigned long req = r ? r->usage().getAmountRequirement() : 0;
            if (req != 0) StepResources::consumeUnits(m, r, req, id);
        }
        // Windows are charged now only if the machine's startd has reported. Otherwise the step
        // goes to the machine's list below.
        if (takeWindows && m->flagIsSet(cmMachine::STARTD_SEEN))
            step->chargeRecoveredWindows(m, true);
        if (!m->flagIsSet(cmMachine::STARTD_SEEN)) {
            // The processors and adapters are charged when the startd first
            // reports; until then the machine keeps the step.
            dprintfx(kRecovery, "Adding step %s to unaccounted_recovery_steps_list.\n",
                     id.c_str());
            // The reference is taken before the step enters the list, because the list holds on to
            // it after this call returns.
            step->get_ref("void PreemptResourcesTracker::decreaseRealResourcesByRequirements()");
            m->unaccounted_recovery_steps.insert_last(step);
        }
    });
    // Set after the walk, which decides on the old value kept in takeWindows. From here on a
    // further charge of this step leaves the windows alone.
    step->windowsHeld = 1;
    auto real = [](ResourceAmount<int>& a) { a.decreaseRealResourcesByRequirements(); };
    if (UserRec* u = step->userRec) {
        real(u->steps_running);
        real(u->cur_total_tasks);
    }
    if (GroupRec* g = step->groupRec) {
        real(g->steps_running);
        real(g->cur_total_tasks);
    }
    if (AuxClassRec* cu = step->classUserRec) {
        real(cu->steps_running);
        real(cu->cur_total_tasks);
    }
    if (ClassRec* c = step->classRec) {
        real(c->steps_running);
        real(c->cur_total_tasks);
        if (main) real(c->num_init_avail);
    }
    // For the two ASSIGN methods the fill added nothing to the schedd's scheduled_jobs, and the
    // schedd is not charged either.
    if (method != ASSIGN_STEP && method != ASSIGN_SUSPENDED_STEP)
        if (cmMachine* sm = step->scheddMachine)
            sm->decreaseRealResourcesByRequirements(cmMachine::MACHINE_SCHEDD);
    // The floating resources belong to no machine, hence the null. Those with no requirement are
    // skipped, as above.
    for (QwResource* r : ClusterResources::floating().records()) {
        const unsigned long req = r ? r->usage().getAmountRequirement() : 0;
        if (req != 0) StepResources::consumeUnits(nullptr, r, req, id);
    }
    ks_ledger::realCharge(step);
    StepResources::setRealResources(step, true);
    dprintfx(kTrace, "decreaseRealResourcesByRequirements: Exiting\n");
}

// Charges the step, or its job's coscheduled steps, to the current range of virtual spaces: fill
// the requirements, then move them once. The caller must hold the locks. The WithLocking forms
// take them.
void PreemptResourcesTracker::decreaseVirtualResourcesBy(cmStep* step, int method,
                                                         bool coschedule) {
    VirtualSpaces& vs = virtual_spaces();
    dprintfx(kBackfill, "BF PR: VR -V%d..%d(%s by %s)\n", vs.current(), vs.last(),
             step ? step->id().c_str() : "", toString(method));
    // A range whose last space lies before its first is empty, so there is nothing to charge. The
    // trace above is still printed and shows the bounds.
    if (!step || vs.last() < vs.current()) return;
    fillRequirements(stepsOf(step, coschedule, true), method);
    // Over V0..3 the machines' virtual_preempted changes by 1, over V2..5 it does not.
    decreaseVirtualResourcesByRequirements(step, method, vs.current() == 0 ? 1 : 0, coschedule);
}

// The counterpart that gives the charge back over the current range. To cancel an earlier charge
// it needs the same method and the same range, since both decide what is moved and where.
void PreemptResourcesTracker::increaseVirtualResourcesBy(cmStep* step, int method,
                                                         bool coschedule) {
    VirtualSpaces& vs = virtual_spaces();
    dprintfx(kBackfill, "BF PR: VR +V%d..%d(%s by %s)\n", vs.current(), vs.last(),
             step ? step->id().c_str() : "", toString(method));
    if (!step || vs.last() < vs.current()) return;
    fillRequirements(stepsOf(step, coschedule, true), method);
    increaseVirtualResourcesByRequirements(step, method, vs.current() == 0 ? 1 : 0, coschedule);
}

void PreemptResourcesTracker::decreaseRealResourcesBy(cmStep* step, int method) {
    dprintfx(kBackfill, "BF PR: VR -R..V%d(%s by %s)\n", virtual_spaces().last(),
             step ? step->id().c_str() : "", toString(method));
    if (!step) return;
    // Fills for this step alone, without its coscheduled steps. The range of virtual spaces is not
    // tested as in the virtual charges, because the real amounts do not depend on it.
    initializeRequirementsOnResources(step, method);
    increaseRequirementsOnResourcesBy(step, method);
    decreaseRealResourcesByRequirements(step, method);
}

// Charges a starting step only for what it needs beyond the holdings of the steps it directly
// preempts. The fill covers its coscheduled steps as well.
void PreemptResourcesTracker::decreaseVirtualResourcesByExtra(StartingCMStepContainer* c,
                                                              int method) {
    VirtualSpaces& vs = virtual_spaces();
    cmStep* step = c ? c->step : nullptr;
    dprintfx(kBackfill, "BF PR: VR -eV%d..%d(%s by %s)\n", vs.current(), vs.last(),
             step ? step->id().c_str() : "", toString(method));
    if (!step || vs.last() < vs.current()) return;
    fillRequirements(stepsOf(step, true, true), method);
    // Must follow the fill, which would otherwise reset the deductions. A preempted step may
    // belong to a user or class the starting steps do not share. The pass does not visit such a
    // record, and its deduction stays pending until a later fill for that record resets it.
    for (PreemptPendingPosition p : c->directDependencies)
        decreaseRequirementsOnResourcesBy((*p)->step, (*p)->getPreemptMethod());
    // The increment is 0, so an extra charge leaves the count of virtually preempted steps alone
    // even when the range starts at space 0.
    decreaseVirtualResourcesByRequirements(step, method, 0, true);
}

void PreemptResourcesTracker::increaseVirtualResourcesByExtra(StartingCMStepContainer* c,
                                                              int method) {
    VirtualSpaces& vs = virtual_spaces();
    cmStep* step = c ? c->step : nullptr;
    dprintfx(kBackfill, "BF PR: VR +eV%d..%d(%s by %s)\n", vs.current(), vs.last(),
             step ? step->id().c_str() : "", toString(method));
    if (!step || vs.last() < vs.current()) return;
    // Fills the job's full coscheduled list, the same list virtualPass walks when giving back, so
    // the steps filled are the steps moved.
    fillRequirements(stepsOf(step, true, false), method);
    for (PreemptPendingPosition p : c->directDependencies)
        decreaseRequirementsOnResourcesBy((*p)->step, (*p)->getPreemptMethod());
    increaseVirtualResourcesByRequirements(step, method, 0, true);
}

void PreemptResourcesTracker::increaseVirtualResourcesByExtra(StartingCMStepContainer* c) {
    // The form without a method uses the one stored in the container. The test for null comes
    // first because that field is read here.
    if (c) increaseVirtualResourcesByExtra(c, c->preemptMethod);
}

void PreemptResourcesTracker::decreaseVirtualResourcesByExtra(StartingCMStepContainer* c) {
    if (c) decreaseVirtualResourcesByExtra(c, c->preemptMethod);
}

void PreemptResourcesTracker::increaseVirtualResourcesWithLockingBy(cmStep* step, int method) {
    const char* const fn =
        "static void PreemptResourcesTracker::increaseVirtualResourcesWithLockingBy(cmStep*, "
        "_backfill_preempt_method)";
    // Order of locks: the step for read, its machines for write, then the Kestrane machine. Code
    // that takes more than one of them elsewhere has to keep this order, or two threads could wait
    // for each other.
    withStepRead(step, fn, [&] {
        lockMachinesOf(step, nullptr, false);
        {
            ks_ledger::LockedMachine ks(fn);
            // Without coscheduling, because only this step's machines are locked here. Moving the
            // others' counters would need their locks too.
            increaseVirtualResourcesBy(step, method, false);
        }
        unlockMachinesOf(step);
    });
}

void PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy(cmStep* step, int method) {
    const char* const fn =
        "static void PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy(cmStep*, "
        "_backfill_preempt_method)";
    withStepRead(step, fn, [&] {
        lockMachinesOf(step, nullptr, false);
        {
            // Held in a block of its own so that it ends before the machines are unlocked.
            ks_ledger::LockedMachine ks(fn);
            decreaseVirtualResourcesBy(step, method, false);
        }
        unlockMachinesOf(step);
    });
}

void PreemptResourcesTracker::increaseVirtualResourcesWithLockingByExtra(
    StartingCMStepContainer* c, int method, cmStep* locked) {
    // The lambda keeps the caller's method, which may differ from the one in the container.
    withExtraLocks(c, locked, [&] { increaseVirtualResourcesByExtra(c, method); });
}

void PreemptResourcesTracker::decreaseVirtualResourcesWithLockingByExtra(
    StartingCMStepContainer* c, int method, cmStep* locked) {
    withExtraLocks(c, locked, [&] { decreaseVirtualResourcesByExtra(c, method); });
}

void PreemptResourcesTracker::increaseVirtualResourcesWithLockingByExtra(
    StartingCMStepContainer* c, cmStep* locked) {
    // c is tested here because its preemptMethod is read before withExtraLocks could see the null.
    if (c) increaseVirtualResourcesWithLockingByExtra(c, c->preemptMethod, locked);
}

void PreemptResourcesTracker::decreaseVirtualResourcesWithLockingByExtra(
    StartingCMStepContainer* c, cmStep* locked) {
    if (c) decreaseVirtualResourcesWithLockingByExtra(c, c->preemptMethod, locked);
}

// ---------------------------------------------------------------- locks and marks

void PreemptResourcesTracker::lockMachinesOf(cmStep* step, MachineLockTable* table,
                                             bool coschedule) {
    const char* const fn =
        "static void PreemptResourcesTracker::lockMachinesOf(cmStep*, Hashtable<string, "
        "cmMachine*>*, bool)";
    // A coscheduled walk may lock machines of several steps, and unlockMachinesOf(step) would find
    // only those of one. So without a table to record them the call returns with no lock taken.
    if (coschedule && !table) return;
    // Without the caller's table the machines locked are only told apart.
    Keys own;
    for (cmStep* s : stepsOf(step, coschedule, false)) {
        forEachEntry(s, [&](Node*, NodeMachineUsage*, cmMachine* m) {
            // Each machine is locked once, however many nodes name it. With a table, machines
            // already in it count as held by the caller, so several calls can gather their locks
            // in one table and release them together.
            if (table ? table->contains(m->name()) : !own.insertFirst(m->name())) return;
            lockTraced(m, fn);
            if (table) table->insert(m->name(), m);
        });
    }
}

void PreemptResourcesTracker::unlockMachinesOf(cmStep* step) {
    const char* const fn = "static void PreemptResourcesTracker::unlockMachinesOf(cmStep*)";
    // Finds the machines again from the step's nodes, by name as the locking did. The nodes must
    // therefore not change between the two calls, or a lock would stay held or a machine be
    // released that was not locked.
    for (cmMachine* m : distinctMachines(step)) unlockTraced(m, fn);
}

void PreemptResourcesTracker::unlockMachinesOf(MachineLockTable& table) {
    const char* const fn =
        "static void PreemptResourcesTracker::unlockMachinesOf(Hashtable<string, cmMachine*>&)";
    // Releases what the table recorded but leaves the entries in it. A later lockMachinesOf with
    // the same table would take those machines for locked.
    for (auto it = table.begin(); it != table.end(); ++it)
        if (it.value()) unlockTraced(it.value(), fn);
}

void PreemptResourcesTracker::lockMachinesOf(SimpleVector<cmMachine*>& machines) {
    const char* const fn =
        "static void PreemptResourcesTracker::lockMachinesOf(SimpleVector<cmMachine*>&)";
    // Unlike the walks over a step, this does not look for repeats, so the caller must list a
    // machine only once. Null entries are skipped, here and in the unlocking.
    for (int i = 0; i < machines.size(); ++i)
        if (machines[i]) lockTraced(machines[i], fn);
}

void PreemptResourcesTracker::unlockMachinesOf(SimpleVector<cmMachine*>& machines) {
    const char* const fn =
        "static void PreemptResourcesTracker::unlockMachinesOf(SimpleVector<cmMachine*>&)";
    for (int i = 0; i < machines.size(); ++i)
        if (machines[i]) unlockTraced(machines[i], fn);
}

void PreemptResourcesTracker::markMachinesOf(cmStep* step) {
    // A plain mark and not a count: two steps marking one machine leave it at 1, and the first
    // unmarkMachinesOf clears it for both.
    forEachEntry(step, [](Node*, NodeMachineUsage*, cmMachine* m) { m->preempt_mark = 1; });
}

void PreemptResourcesTracker::unmarkMachinesOf(cmStep* step) {
    forEachEntry(step, [](Node*, NodeMachineUsage*, cmMachine* m) { m->preempt_mark = 0; });
}

// ---------------------------------------------------------------- kept charges

namespace {

// Read and written with relaxed order, since it is a switch on its own and no other data is
// published through it.
std::atomic<bool> g_chargesEnabled{true};
// Raised when the configuration changes the records a charge may name.
std::atomic<uint64_t> g_generation{1};

int boundedCount(ResourceAmount<int>& a) {
    return a.getBoundedAmountRequirement();
}

// Moves one amount by its requirement, as the virtual pass does.
void moveAmount(ResourceAmount<int>& a, bool increase) {
    if (increase)
        a.increaseVirtualResourcesByRequirements();
    else
        a.decreaseVirtualResourcesByRequirements();
}

// The result depends on the order of the values and not just on which they are, so two entries
// that change places give a different signature.
uint64_t mix(uint64_t h, uint64_t v) {
    h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
}

uint64_t bits(const void* p) {
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p));
}

// The charges a step keeps, one per preempt method.
struct KeptCharges {
    // Indexed by the method's number, and StepCharge::kept refuses numbers outside 0 to 3. Shared
    // ownership lets a holder go on using a charge after a newer one has replaced it here.
    std::shared_ptr<const StepCharge> byMethod[4];
};

// Pointer keys to dense numbers, reused from batch to batch (the dispatch
// thread's alone: one per thread).
class DenseIndex {
  public:
    void clear() {
        // Empties only the slots in use and keeps the table's size, so a small batch after a large
        // one costs no pass over the whole table.
        for (size_t at : used_) slots_[at].key = nullptr;
        used_.clear();
        next_ = 0;
    }
    // The key's number, a new one for a key not seen since clear().
    uint32_t of(const void* key, bool& added) {
        // Grows before the search, so that at most half the slots are filled: a table of 64 grows
        // before the 33rd key is added. The free slots are what ends the probing loop below.
        if ((next_ + 1) * 2 > slots_.size()) grow();
        size_t mask = slots_.size() - 1;
        // The mask stands in for a remainder and works only because the sizes are powers of two:
        // 64, then doubled. A null key must not be passed, as null marks a free slot.
        size_t at = (bits(key) >> 4) * 0x9e3779b97f4a7c15ULL & mask;
        while (slots_[at].key && slots_[at].key != key) at = (at + 1) & mask;
        added = !slots_[at].key;
        if (added) {
            // Numbers run 0, 1, 2 in the order of first sight. applyRange relies on this: when
            // added is set, pushing one element onto its arrays puts it at exactly this index.
            slots_[at] = {key, next_++};
            used_.push_back(at);
        }
        return slots_[at].number;
    }

  private:
    struct Slot {
        const void* key = nullptr;
        uint32_t number = 0;
    };
    // Moves the keys to a larger table with their numbers unchanged, so indexes already handed out
    // stay valid. used_ is rebuilt because the positions change.
    void grow() {
        std::vector<Slot> old;
        old.swap(slots_);
        slots_.assign(old.empty() ? 64 : old.size() * 2, Slot{});
        used_.clear();
        size_t mask = slots_.size() - 1;
        for (const Slot& s : old) {
            if (!s.key) continue;
            size_t at = (bits(s.key) >> 4) * 0x9e3779b97f4a7c15ULL & mask;
            while (slots_[at].key) at = (at + 1) & mask;
            slots_[at] = s;
            used_.push_back(at);
        }
    }
    std::vector<Slot> slots_;
    std::vector<size_t> used_;
    uint32_t next_ = 0;
};

}  // namespace

bool StepCharge::enabled() {
    return g_chargesEnabled.load(std::memory_order_relaxed);
}

void StepCharge::setEnabled(bool on) {
    // Switching off does not drop the kept charges. They are just not handed out, and after
    // switching on again kept() checks them as usual.
    g_chargesEnabled.store(on, std::memory_order_relaxed);
}

void StepCharge::forgetAll() {
    // Nothing is freed here. A charge captured under the old number no longer matches, and kept()
    // replaces it the next time it is asked for.
    g_generation.fetch_add(1, std::memory_order_acq_rel);
}

// One number standing for what the fill reads from the step: its nodes, machines, task counts,
// records and flags. kept() compares it with the number stored at capture to see whether the
// charge still fits. It is a hash, so an input that should make a charge stale has to be mixed in
// here.
uint64_t StepCharge::signature(const cmStep* step) {
    uint64_t h = bits(step);
    // The accessors used are not const, but the step is only read.
    auto* s = const_cast<cmStep*>(step);
    for (int i = 0; i < s->nodeCount(); ++i) {
        Node* node = s->node(i);
        h = mix(h, bits(node));
        if (!node) break;
        h = mix(h, static_cast<uint64_t>(node->tasksCount()));
        h = mix(h, static_cast<uint64_t>(node->resourceReqCount()));
        for (int j = 0; j < node->machineCount(); ++j) {
            NodeMachineUsage* usage = node->usage(j);
            h = mix(h, bits(usage));
            if (!usage) break;
            h = mix(h, bits(usage->machine()));
            // What the machine holds (its run classes and consumables)
            // changes only with a change it counts.
            if (auto* m = dynamic_cast<cmMachine*>(usage->machine())) {
                h = mix(h, m->changed_time.id());
                h = mix(h, m->changeCount());
            }
            h = mix(h, static_cast<uint64_t>(StepResources::tasksOn(node, usage)));
            h = mix(h, static_cast<uint64_t>(usage->cpuUsages().size()));
        }
    }
    // The addresses stand for the records, null included, so gaining, losing or changing a record
    // alters the signature.
    for (const void* p : {static_cast<const void*>(s->userRec), static_cast<const void*>(s->groupRec),
                          static_cast<const void*>(s->classUserRec),
                          static_cast<const void*>(s->classRec),
                          static_cast<const void*>(s->scheddMachine),
                          static_cast<const void*>(s->topDog)})
        h = mix(h, bits(p));
    return mix(h, static_cast<uint64_t>(s->stepVars().flags()));
}

std::shared_ptr<const StepCharge> StepCharge::kept(cmStep* step, int method) {
    // A null result is no error: it means that no charge can be kept, and ChargeBatch then moves
    // the holder through the ledger directly.
    if (!enabled() || !step || method < 0 || method > 3) return nullptr;
    // A kept charge has no place for scale-across totals or Kestrane partitions, so neither mode
    // uses one.
    if (scaleAcrossMain() || ks_ledger::machine()) return nullptr;
    auto* kept = static_cast<KeptCharges*>(step->keptCharges.get());
    if (!kept) {
        auto made = std::make_shared<KeptCharges>();
        // The raw pointer stays valid after the move below, which hands over ownership but leaves
        // the object where it is.
        kept = made.get();
        step->keptCharges = std::move(made);
    }
    std::shared_ptr<const StepCharge>& c = kept->byMethod[method];
    // Captured anew when there is none, when forgetAll has raised the generation, or when the
    // step's signature has changed. For a step on chosen processors capture returns null, so
    // nothing is kept and the next call tries again.
    if (!c || c->generation != g_generation.load(std::memory_order_acquire) ||
        c->readFrom != signature(step))
        c = capture(step, method);
    return c;
}

// Runs a normal fill under the usual locks, copies the resulting requirements into a list of
// amounts and moves nothing. The charge holds pointers to the live amounts, so it may be used only
// while those records exist. The generation and signature guard that.
std::unique_ptr<StepCharge> StepCharge::capture(cmStep* step, int method) {
    const char* const fn = "static std::unique_ptr<StepCharge> StepCharge::capture(cmStep*, int)";
    if (!step || scaleAcrossMain() || ks_ledger::machine()) return nullptr;
    // A step on chosen processors moves the machines' processor managers,
    // whose requirements are no count: it moves through the ledger.
    bool processors = false;
    forEachEntry(step, [&](Node*, NodeMachineUsage* usage, cmMachine*) {
        if (!usage->cpuUsages().empty()) processors = true;
    });
    if (processors) return nullptr;
    auto c = std::make_unique<StepCharge>();
    c->method = method;
    // Read before the fill, so a forgetAll during the capture leaves an old number in the charge
    // and the next kept() captures again.
    c->generation = g_generation.load(std::memory_order_acquire);
    withStepRead(step, fn, [&] {
        PreemptResourcesTracker::lockMachinesOf(step, nullptr, false);
        fillRequirements({step}, method);
        // After the fill: a run class it made is a change of its machine.
        c->readFrom = signature(step);
        // The records the virtual pass reaches, as it recognises them.
        Keys names;
        forEachEntry(step, [&](Node*, NodeMachineUsage*, cmMachine* m) {
            if (!firstVisit(names, m->name())) return;
            // A machine's part is a pair of index ranges into the shared lists, open at the end. A
            // first machine with 2 run classes and 3 resources takes counts 0 to 6 and units 0 to
            // 3, and the next machine starts at 6 and 3.
            MachinePart part{m, static_cast<uint32_t>(c->counts.size()), 0,
                             static_cast<uint32_t>(c->units.size()), 0};
            for (ResourceAmount<int>* a : {&m->steps_running, &m->initiator_usage,
                                           &m->dstg_initiator_usage, &m->exclusive_usage})
                c->counts.push_back({a, boundedCount(*a), true});
            // Run classes the step does not use are recorded too, with what the fill left on them.
            // applyRange moves the whole machine by its requirements, so an amount left out would
            // move by whatever some earlier fill had put there.
            for (RunClassRec* rc = m->runclasses.locate_first(); rc; rc = m->runclasses.locate_next())
                c->counts.push_back({&rc->count, boundedCount(rc->count), true});
            for (QwResource* r : m->resources().records())
                if (r) c->units.push_back({&r->usage(), r->usage().getBoundedAmountRequirement()});
            part.countsEnd = static_cast<uint32_t>(c->counts.size());
            part.unitsEnd = static_cast<uint32_t>(c->units.size());
            c->machines.push_back(part);
        });
        // What follows in the two lists belongs to no machine: the step's records in counts, the
        // floating resources in units. Both run to the end of their list.
        c->recordsBegin = static_cast<uint32_t>(c->counts.size());
        c->floatingBegin = static_cast<uint32_t>(c->units.size());
        auto add = [&](ResourceAmount<int>& a, bool moves) {
            c->counts.push_back({&a, boundedCount(a), moves});
        };
        if (UserRec* u = step->userRec) {
            add(u->steps_running, true);
            add(u->cur_total_tasks, true);
        }
        if (GroupRec* g = step->groupRec) {
            add(g->steps_running, true);
            add(g->cur_total_tasks, true);
        }
        if (AuxClassRec* cu = step->classUserRec) {
            add(cu->steps_running, true);
            add(cu->cur_total_tasks, true);
        }
        if (ClassRec* k = step->classRec) {
            add(k->steps_running, true);
            add(k->cur_total_tasks, true);
            // These two are recorded but not moved, as in virtualPass, which leaves them alone
            // outside the scale-across main cluster.
            add(k->num_init_avail, false);
            add(k->num_node_avail, false);
        }
        if (cmMachine* sm = step->scheddMachine) add(sm->scheduled_jobs, true);
        if (TopDog* dog = step->topDog) add(dog->usage, true);
        for (QwResource* r : ClusterResources::floating().records())
            if (r) c->units.push_back({&r->usage(), r->usage().getBoundedAmountRequirement()});
        PreemptResourcesTracker::unlockMachinesOf(step);
    });
    return c;
}

// Collects holders that have a kept charge, to be moved together by apply(). A list is opened up
// into its members, and a disabled list keeps all of them out. Only a pointer to the charge is
// stored, so the charge must live until apply() has run.
void ChargeBatch::add(ResourceUpdatingContainer* h, int first, int last) {
    if (!h || !h->enabled) return;
    if (auto* list = dynamic_cast<ResourceUpdatingContainerList*>(h)) {
        for (ResourceUpdatingContainer* m : list->members) add(m, first, last);
        return;
    }
    if (const StepCharge* c = h->charge()) {
        // An empty range is dropped here, since applyRange does not test for one.
        if (last >= first) byRange_[{first, last}].push_back(c);
        return;
    }
    // A holder without a kept charge is moved at once and not at apply(). In between, the amounts
    // show such holders but not yet the collected ones.
    if (increase_)
        h->increaseVirtualResources(first, last);
    else
        h->decreaseVirtualResources(first, last);
}

// As add(), but each holder brings its own range, from its default first space to the last space
// its expected end interferes with. Holders whose ranges come out equal are still moved together.
void ChargeBatch::addOverDefault(ResourceUpdatingContainer* h) {
    if (!h || !h->enabled) return;
    if (auto* list = dynamic_cast<ResourceUpdatingContainerList*>(h)) {
        for (ResourceUpdatingContainer* m : list->members) addOverDefault(m);
        return;
    }
    if (const StepCharge* c = h->charge()) {
        const int first = h->defaultFirstSpace();
        const int last = virtual_spaces().computeLastInterferingVirtualSpace(h->getExpectedEndTime());
        if (last >= first) byRange_[{first, last}].push_back(c);
        return;
    }
    if (increase_)
        h->increaseVirtualResources();
    else
        h->decreaseVirtualResources();
}

void ChargeBatch::apply() {
    if (byRange_.empty()) return;
    VirtualSpaces& vs = virtual_spaces();
    // applyRange sets the shared range for each group, so the caller's range is saved here and put
    // back at the end. An empty batch returns earlier and does not touch it.
    const int savedCurrent = vs.current();
    const int savedLast = vs.last();
    for (auto& [range, charges] : byRange_) applyRange(range.first, range.second, charges);
    // The batch is empty again afterwards, so a second apply() does not charge the holders twice.
    byRange_.clear();
    vs.setCurrentAndRangeEnd(savedCurrent, savedLast);
}

// Moves many holders over one range for the price of one: sums their requirements per amount,
// writes each sum back as the requirement and moves each amount once. Three holders of 2 tasks on
// one machine become a single move of 6.
void ChargeBatch::applyRange(int first, int last, const std::vector<const StepCharge*>& charges) {
    const char* const fn = "void ChargeBatch::apply()";
    const bool increase = increase_;
    // Sets the range over which the ByRequirements calls below move the amounts. It must come
    // before them.
    virtual_spaces().setCurrentAndRangeEnd(first, last);
    dprintfx(kBackfill, "BF PR: VR %cV%d..%d(%d holders together)\n", increase ? '+' : '-', first,
             last, static_cast<int>(charges.size()));
    const int increment = first == 0 ? 1 : 0;

    // One pass over the charges: the sum of the holders' requirements per
    // amount, the machine each belongs to, the holders naming each machine.
    struct Sum {
        // Wide enough to add up many int requirements without overflow, so the limit is applied to
        // the final sum only.
        int64_t count;  // saturated when it is filled in
        int machine;    // -1: a step record's amount
        bool moves;
    };
    // Kept per thread so that the storage is reused from batch to batch. The price is that each
    // must be cleared on entry, and that a nested call on the same thread would overwrite the sums
    // of the outer one.
    thread_local DenseIndex countIndex, unitIndex, machineIndex;
    thread_local std::vector<ResourceAmount<int>*> countAmount;
    thread_local std::vector<Sum> countSum;
    thread_local std::vector<QwResource::Amount*> unitAmount;
    thread_local std::vector<unsigned long> unitSum;
    thread_local std::vector<int> unitMachine;
    // Hides the function machineOf for the rest of this method.
    thread_local std::vector<cmMachine*> machineOf;
    thread_local std::vector<int> holdersOf;
    countIndex.clear();
    unitIndex.clear();
    machineIndex.clear();
    countAmount.clear();
    countSum.clear();
    unitAmount.clear();
    unitSum.clear();
    unitMachine.clear();
    machineOf.clear();
    holdersOf.clear();
    auto count = [&](const StepCharge::Count& k, int machine) {
        bool added = false;
        // A new amount gets the next number, which is the length of both arrays at that moment, so
        // n indexes them correctly after the push.
        const uint32_t n = countIndex.of(k.amount, added);
        if (added) {
            countAmount.push_back(k.amount);
            countSum.push_back({0, machine, k.moves});
        }
        countSum[n].count += k.requirement;
    };
    auto units = [&](const StepCharge::Units& u, int machine) {
        bool added = false;
        const uint32_t n = unitIndex.of(u.amount, added);
        if (added) {
            unitAmount.push_back(u.amount);
            unitSum.push_back(0);
            unitMachine.push_back(machine);
        }
        unitSum[n] += u.requirement;
    };
    for (const StepCharge* c : charges) {
        for (const StepCharge::MachinePart& p : c->machines) {
            bool added = false;
            const int m = static_cast<int>(machineIndex.of(p.machine, added));
            if (added) {
                machineOf.push_back(p.machine);
                holdersOf.push_back(0);
            }
            // A charge lists a machine once, so this counts holders and not node entries: a
            // machine named by 3 charges gets 3, even if one of them has two nodes there.
            ++holdersOf[static_cast<size_t>(m)];
            for (uint32_t j = p.countsBegin; j < p.countsEnd; ++j) count(c->counts[j], m);
            for (uint32_t j = p.unitsBegin; j < p.unitsEnd; ++j) units(c->units[j], m);
        }
        // The machine parts end at recordsBegin and floatingBegin. The rest is entered with -1,
        // which keeps it out of the machine groups and marks it for the loops at the end.
        for (size_t j = c->recordsBegin; j < c->counts.size(); ++j) count(c->counts[j], -1);
        for (size_t j = c->floatingBegin; j < c->units.size(); ++j) units(c->units[j], -1);
    }
    auto fill = [](ResourceAmount<int>& a, int64_t sum) {
        a.resetRequirement();
        // A sum of 3000000000 is written as 2147483647. The plain cast would not keep its value.
        a.increaseRequirement(static_cast<int>(std::min<int64_t>(sum, INT32_MAX)));
    };
    auto fillUnits = [](QwResource::Amount& a, unsigned long sum) {
        a.resetRequirement();
        a.increaseRequirement(sum);
    };

    // Each machine's amounts filled with their sums and moved once, under
    // its lock; a machine named by k holders counts k virtually preempted
    // steps.
    thread_local std::vector<uint32_t> countsAt, unitsAt, countOrder, unitOrder;
    // Sorts item indexes by machine in two passes, leaving out those with -1. Counts go in two
    // places above the group number, so that after the sums at[g + 1] is the start of group g.
    // Placing the items advances it to the group's end, and group g is then at[g] up to at[g + 1].
    // Groups 0, 1, 0, -1 give the order 0, 2, 1 and at = 0, 2, 3, 3.
    auto bucket = [](size_t groups, size_t items, auto groupOf, std::vector<uint32_t>& at,
                     std::vector<uint32_t>& order) {
        at.assign(groups + 2, 0);
        for (size_t i = 0; i < items; ++i)
            if (int g = groupOf(i); g >= 0) ++at[static_cast<size_t>(g) + 2];
        for (size_t g = 2; g < at.size(); ++g) at[g] += at[g - 1];
        order.resize(at[groups + 1]);
        for (size_t i = 0; i < items; ++i)
            if (int g = groupOf(i); g >= 0) order[at[static_cast<size_t>(g) + 1]++] = static_cast<uint32_t>(i);
    };
    // Counts and units are grouped separately, both by the machine numbers given out above, so the
    // loop over g finds a machine's two groups under one index.
    bucket(machineOf.size(), countSum.size(), [&](size_t i) { return countSum[i].machine; }, countsAt,
           countOrder);
    bucket(machineOf.size(), unitSum.size(), [&](size_t i) { return unitMachine[i]; }, unitsAt,
           unitOrder);
    for (size_t g = 0; g < machineOf.size(); ++g) {
        cmMachine* m = machineOf[g];
        // One machine is locked at a time, and its requirements are filled and moved under the
        // same hold. Letting go in between would let another fill replace the sums before they are
        // moved.
        lockTraced(m, fn);
        // The holders of a batch hold no chosen processors: the managers
        // move nothing, as each holder's fill would have left them.
        MachineResources::resetCpuRequirements(*m);
        for (uint32_t i = countsAt[g]; i < countsAt[g + 1]; ++i)
            fill(*countAmount[countOrder[i]], countSum[countOrder[i]].count);
        for (uint32_t i = unitsAt[g]; i < unitsAt[g + 1]; ++i)
            fillUnits(*unitAmount[unitOrder[i]], unitSum[unitOrder[i]]);
        const int holders = holdersOf[g];
        if (increase) {
            m->increaseVirtualResourcesByRequirements(cmMachine::MACHINE_EXEC);
            // Three holders over V0..2 raise this by 3, as three separate passes would have done.
            // Over V1..2 increment is 0 and it stays as it is.
            m->virtual_preempted = m->virtual_preempted.value() + increment * holders;
            forEachResource(m, giveBack);
        } else {
            m->decreaseVirtualResourcesByRequirements(cmMachine::MACHINE_EXEC);
            m->virtual_preempted = m->virtual_preempted.value() - increment * holders;
            forEachResource(m, take);
        }
        unlockTraced(m, fn);
    }

    // The steps' records: each amount filled with its sum and moved once.
    for (size_t i = 0; i < countSum.size(); ++i) {
        // Amounts that belong to a machine were moved in the loop above and must not move again.
        if (countSum[i].machine >= 0) continue;
        fill(*countAmount[i], countSum[i].count);
        // The class's num_init_avail and num_node_avail get their requirement filled, as after a
        // normal fill, but do not move.
        if (countSum[i].moves) moveAmount(*countAmount[i], increase);
    }
    // Every floating resource, once.
    forEachFloating(clearRequirement);
    // Added on top of the clearing just above, so a floating resource no holder asked for has a
    // requirement of 0 when all of them are moved below.
    for (size_t i = 0; i < unitSum.size(); ++i)
        if (unitMachine[i] < 0) unitAmount[i]->increaseRequirement(unitSum[i]);
    forEachFloating(increase ? giveBack : take);
}
