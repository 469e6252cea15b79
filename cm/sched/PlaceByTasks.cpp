// Placement of a step that asks for a number of tasks rather than machines:
// its one Node's minimum is the task count. By packing fills the machines
// with the most free task slots first; by blocking hands out blocks of the
// blocking factor to the machines in turn, in server-list order, the
// remainder as one smaller block. Both walk the machines as placement by
// nodes does (two passes, machines with virtually preempted steps first),
// and idle machines of one group share one slot count.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cm/records/Accumulator.h"
#include "cm/sched/FitChecks.h"
#include "cm/records/MachineIndex.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmMachineGroup.h"
#include "cm/records/cmStep.h"
#include "cm/placement/MachineExamCache.h"
#include "cm/resources/ConsumableInventory.h"
#include "cm/sched/Hard.h"
#include "cm/sched/SharedChecks.h"
#include "model/QwRunpolicy.h"
#include "log/Log.h"
#include "model/Node.h"
#include "model/StepScheduleResult.h"
#include "model/StepVars.h"

using namespace fitcheck;

namespace {

const char* const kBlocking = "int Hard::schedule_by_blocking(cmStep*, Accumulator*, uint64_t, int)";
const char* const kPacking = "int Hard::schedule_by_packing(cmStep*, Accumulator*, uint64_t, int)";
constexpr uint64_t kMethods = 0x40000000000ULL;  // entry and exit of the placement methods
constexpr uint64_t kAssign = dbg::DISPATCH | dbg::RESERVATION;

// A machine that can take tasks of the step, in walk order.
struct Candidate {
    cmMachine* machine;
    int index;
    int slots;
    Machine_Allocation* allocation;  // one reference, the call's
};

// The shared slot count of a machine group: its first machine's.
struct GroupSlots {
    int rc;
    int slots;
    Machine_Allocation* sample;  // one reference
};

// The qualification walk both methods share: every machine of Node 0's map
// that can take at least one task, with its free slots.
class TaskScan {
  public:
    TaskScan(Hard& hard, cmStep* step, Accumulator* placement, int whatfor, bool packing)
        : hard_(hard),
          step_(step),
          placement_(placement),
          whatfor_(whatfor),
          packing_(packing),
          fn_(packing ? kPacking : kBlocking),
          tag_(packing ? "by_packing" : "by_blocking"),
          index_(MachineIndex::the()),
          node_(step->node(0)),
          usage_(step->stepVars().nodeUsage()) {}
    ~TaskScan() {
        if (recording_) SchedulingReasons::record(nullptr);
        for (Candidate& c : candidates_) c.allocation->rel_ref(fn_);
        for (auto& [group, g] : groups_) {
            if (g.sample)
                g.sample->rel_ref(packing_ ? "by_packing, release sampleMachAlloc, cleanup."
                                           : "by_blocking, release sampleMachAlloc, cleanup.");
            group->rel_ref(packing_ ? "by_packing finished, clean selected mg"
                                    : "by_blocking finished, clean selected mg");
        }
    }
    TaskScan(const TaskScan&) = delete;
    TaskScan& operator=(const TaskScan&) = delete;

    void walk() {
        BitVector* map = step_->nodeMachineMaps.size() > 0 ? step_->nodeMachineMaps[0] : nullptr;
        if (!map || !node_) return;
        BTreePath<cmMachine, cmMachine>& path =
            whatfor_ == 1 ? index_.reservation_machines.path() : index_.serverpath.path();
        if (whatfor_ != 1)
            firm_.bound = hard_.stepReservationMachines(step_, firm_.machines, firm_.id);
        // The slot checks' refusals of unchanged machines are shared in the
        // cycle by the steps of one check key; a floating resource is the
        // cluster's, which no machine's change count follows.
        if (sharedchecks::checksShareable(hard_, step_, whatfor_) &&
            ClusterResources::floatingTasks(node_, true) == INT_MAX)
            shared_ =
                &hard_.examCycle()->checks("slots" + sharedchecks::checkKey(step_, node_, &index_));
        const bool anyPreempted = VirtualPreemptCount::machinesWithAny() > 0;
        if (openRepeat(map, anyPreempted)) return;
        // By blocking, the first sweep hands the blocks out in scan order:
        // once the machines found take every block of that sweep, the ones
        // after them would get nothing, so the scan ends there.
        const int tasks = std::max(0, node_->minInstances());
        const int factor = std::max(1, step_->blocking());
        int unplaced = !packing_ && step_->max_cluster_tasks_virtual >= tasks ? tasks : -1;
        // By packing, the machines with the most free slots take the tasks,
        // ties in scan order: once machines found offer as many slots as
        // any machine can (the most starters a machine has) for every task,
        // the machines after them would come after them and get nothing,
        // so the scan ends there. Only for a step all of whose tasks are
        // to be placed: a step that cannot be placed is told of every
        // machine.
        int full = 0;
        int unfilled = -1;
        if (packing_ && whatfor_ != 1 && hard_.examCycle() &&
            step_->max_cluster_tasks_virtual >= tasks && tasks > 0) {
            full = hard_.examCycle()->startersBound();
            unfilled = tasks;
        }
        BT_Path::NodePath cursor(0, 5);
        for (int pass = anyPreempted ? 0 : 1; pass < 2 && unplaced != 0 && unfilled != 0;
             ++pass) {
            for (cmMachine* m = path.locate_first(cursor); m && unplaced != 0 && unfilled != 0;
                 m = path.locate_next(cursor)) {
                if ((pass == 0) != (m->virtual_preempted != 0)) continue;
                const int idx = m->machine_number;
                if (idx < 0 || !map->test(idx)) continue;
                const size_t before = candidates_.size();
                visit(m, idx);
                if (unplaced > 0 && candidates_.size() > before) {
                    const int block = std::min(unplaced, factor);
                    if (candidates_.back().slots >= block) unplaced -= block;
                }
                if (unfilled > 0 && candidates_.size() > before &&
                    candidates_.back().slots >= full)
                    unfilled = std::max(0, unfilled - candidates_.back().slots);
            }
        }
        keepWalk();
    }

    std::vector<Candidate>& candidates() { return candidates_; }

  private:
    // A scan that no machine could serve reads of the step only what its
    // key holds (the check key, Node 0's map, the server list's size):
    // within a cycle the next step of the key, while no machine changed,
    // meets the same refusals and marks the same machines, so it is given
    // them without a scan (as placement by nodes repeats its walks). True
    // when the scan was repeated.
    bool openRepeat(const BitVector* map, bool anyPreempted) {
        if (!shared_ || anyPreempted) return false;
        auto marked = [](const BitVector* v) { return v && v->any(); };
        if (marked(placement_->unusable) || marked(placement_->checkHistory[0]) ||
            marked(placement_->reusable[0]))
            return false;
        walkKey_ = "tasks" + sharedchecks::checkKey(step_, node_, &index_);
        const int64_t machines = index_.serverpath.count();
        walkKey_.append(reinterpret_cast<const char*>(&machines), sizeof machines);
        for (int w = 0; w < map->wordCount(); ++w) {
            const auto word = map->word(w);
            walkKey_.append(reinterpret_cast<const char*>(&word), sizeof word);
        }
        changesAtStart_ = MachineChangeTime::allChanges();
        MachineExamCache::PlacementWalk& last = hard_.examCycle()->placementWalk();
        if (last.valid && last.allChanges == changesAtStart_ && last.key == walkKey_) {
            if (!last.run) last.run = ReasonRun::make(last.reasons);
            SchedulingReasons::addRun(last.run);
            if (placement_->unusable && last.unusable.any()) *placement_->unusable |= last.unusable;
            if (placement_->checkHistory[0] && !last.checked.empty() && last.checked[0].any())
                *placement_->checkHistory[0] |= last.checked[0];
            return true;
        }
        recording_ = true;
        SchedulingReasons::record(&recorder_);
        return false;
    }
    void keepWalk() {
        if (!recording_) return;
        SchedulingReasons::record(nullptr);
        recording_ = false;
        MachineExamCache::PlacementWalk& last = hard_.examCycle()->placementWalk();
        last.valid = false;
        const bool reusable = placement_->reusable[0] && placement_->reusable[0]->any();
        if (spoilt_ || recorder_.other || !candidates_.empty() || reusable ||
            MachineChangeTime::allChanges() != changesAtStart_)
            return;
        MachineExamCache::PlacementWalk fresh;
        fresh.valid = true;
        fresh.key = std::move(walkKey_);
        fresh.allChanges = changesAtStart_;
        fresh.reasons = std::move(recorder_.offered);
        if (placement_->unusable) fresh.unusable = *placement_->unusable;
        fresh.checked.resize(1);
        if (placement_->checkHistory[0]) fresh.checked[0] = *placement_->checkHistory[0];
        last = std::move(fresh);
    }

    void visit(cmMachine* m, int idx) {
        m->lockMachineRead(fn_);
        StepScheduleResult::setupMachineScheduleResult(m->name());
        if (firm_.excludes(m)) {
            firm_.refuse(m, packing_ ? "schedule_by_packing" : "schedule_by_blocking");
            m->unlockMachine(fn_);
            return;
        }
        const int r = hard_.reuse_check(step_, placement_, 0, m);
        if (r == -1 || r == -2) {
            m->unlockMachine(fn_);
            return;
        }
        Machine_Allocation* alloc = newMachineAllocation(m, fn_);
        int slots = 0;
        const int rc = fit(m, idx, alloc, r == 1, slots);
        m->unlockMachine(fn_);
        if (rc != 0 && rc != 1) {
            if (rc == -2 && placement_->unusable) placement_->unusable->set(idx);
            alloc->rel_ref(fn_);
            return;
        }
        dprintfx(dbg::DISPATCH, "Machine %s is marked reusable for step %s.\n",
                 m->name().c_str(), step_->id().c_str());
        if (placement_->reusable[0]) placement_->reusable[0]->set(idx);
        if (rc == 1) {
            alloc->rel_ref(fn_);
            return;
        }
        StepScheduleResult::storeMachineTasksMet(slots);
        if (slots < 1) {
            alloc->rel_ref(fn_);
            return;
        }
        if (packing_) {
            dprintfx(kAssign,
                     "AR: schedule_by_packing: Machine %s [%d] has %d max possible free task "
                     "slots, %d max cluster tasks, %d accumulated tasks.\n",
                     m->name().c_str(), idx, slots, step_->max_cluster_tasks,
                     placement_->taskCount());
        } else {
            dprintfx(kAssign, "AR: schedule_by_blocking: Machine %s [%d] has %d free task slots\n",
                     m->name().c_str(), idx, slots);
        }
        alloc->free_machine_slots = static_cast<uint32_t>(slots);
        alloc->num_tasks = 0;
        candidates_.push_back(Candidate{m, idx, slots, alloc});
    }

    // The fit code of get_free_machine_slots and the machine's free slots:
    // from its group's first machine when it is an idle member of a group.
    int fit(cmMachine* m, int idx, Machine_Allocation* alloc, bool reuse, int& slots) {
        if (whatfor_ == 1) {
            const size_t n = step_->max_machine_tasks.size();
            slots = static_cast<size_t>(idx) < n ? std::max(0, step_->max_machine_tasks[idx]) : 0;
            return 0;
        }
        cmMachineGroup* group = m->getMachineGroup();
        // (Not for a step asking for affinity: the CPUs chosen are the machine's own.)
        bool sampleable = group && (usage_ == 3 || usage_ == 4 || m->isExclusive()) &&
                          m->steps_running.testVirtual(1, 1) != 0 &&
                          m->exclusive_usage.testVirtual(1, 1) != 0 &&
                          !fitcheck::affinityNeeded(step_, m);
        QwRunpolicy* policy = m->runpolicy();
        // A START expression reads the step; a group's sample is shared.
        if (sampleable || (policy && policy->start_expr())) spoilt_ = true;
        if (sampleable) {
            group->lock().pr();
            sampleable = !group->isPending(m);
            group->lock().v();
        }
        if (sampleable) {
            auto it = groups_.find(group);
            if (it != groups_.end()) {
                slots = it->second.slots;
                if (Machine_Allocation* s = it->second.sample) {
                    alloc->pref_level = s->pref_level;
                }
                dprintfx(dbg::DISPATCH,
                         "%s: pick from mg %s, sampleMachAllocs[-] ==> %s, rc = %d, "
                         "free_machine_slots = %d\n",
                         tag_, group->name().c_str(), m->name().c_str(), it->second.rc, slots);
                return it->second.rc;
            }
        }
        slots = 0;
        int rc = 0;
        if (shared_ && !reuse && !sampleable && !(policy && policy->start_expr())) {
            // A START expression reads the step: such machines are checked
            // every time.
            const uint64_t changes = m->changeCount();
            if (const MachineExamCache::Checks::Refusal* kept = shared_->find(idx, changes)) {
                // Offered while recording: the walk's recorder keeps them.
                SchedulingReasons::addReasons(kept->texts);
                return kept->rc;
            }
            SchedulingReasons::Recorder check;
            SchedulingReasons::record(&check);
            rc = hard_.get_free_machine_slots(step_, node_, alloc, slots, reuse);
            SchedulingReasons::record(recording_ ? &recorder_ : nullptr);
            if (recording_) {
                recorder_.offered.insert(recorder_.offered.end(), check.offered.begin(),
                                         check.offered.end());
                recorder_.other = recorder_.other || check.other;
            }
            if (!check.other && (rc == -1 || rc == -2))
                shared_->store(idx, changes, rc, std::move(check.offered));
            return rc;
        }
        rc = hard_.get_free_machine_slots(step_, node_, alloc, slots, reuse);
        if (sampleable) {
            alloc->get_ref(packing_ ? "by_packing, save to mach group"
                                    : "by_blocking, save to mach group");
            group->get_ref(packing_ ? "selected by_packing" : "selected by_blocking");
            groups_.emplace(group, GroupSlots{rc, slots, alloc});
            dprintfx(dbg::DISPATCH,
                     "%s: save to   mg %s, sampleMachAllocs[-] <== %s, rc = %d, "
                     "free_machine_slots = %d\n",
                     tag_, group->name().c_str(), m->name().c_str(), rc, slots);
        }
        return rc;
    }

    Hard& hard_;
    cmStep* const step_;
    Accumulator* const placement_;
    const int whatfor_;
    const bool packing_;
    const char* const fn_;
    const char* const tag_;
    MachineIndex& index_;
    Node* const node_;
    const int usage_;
    FirmReservation firm_;
    MachineExamCache::Checks* shared_ = nullptr;
    // The repeatable scan: its key, the change count it began at, and
    // whether it is recorded and still repeatable.
    std::string walkKey_;
    uint64_t changesAtStart_ = 0;
    bool recording_ = false;
    bool spoilt_ = false;
    SchedulingReasons::Recorder recorder_;
    std::vector<Candidate> candidates_;
    std::unordered_map<cmMachineGroup*, GroupSlots> groups_;
};

// The end both methods share: 0 when every task was placed, else 1 when a
// machine could serve the step (another fabric may help), else -1.
int finish(cmStep* step, Accumulator* placement, int tasks, bool packing) {
    const char* id = step->id().c_str();
    // A machine keeps the CPUs of the tasks it was given, no more.
    placement->traverseMachineAllocations([](Machine_Allocation& a) { a.scrubUsages(); });
    const int placed = tasks - placement->workers;
    if (packing) {
        dprintfx(dbg::DISPATCH | dbg::PARAMS,
                 "schedule_by_packing: Step %s can start %d tasks, still needed %d\n", id, placed,
                 tasks);
    } else {
        dprintfx(dbg::DISPATCH | dbg::PARAMS,
                 "schedule_by_blocking: Step %s can start %d tasks, needed %d\n", id, placed,
                 tasks);
    }
    if (placement->workers <= 0) return 0;
    if (packing) {
        const string text("Not enough resources to run all tasks.\n");
        reason(text);
        dprintfx(dbg::DISPATCH, "schedule_by_packing: %s", text.c_str());
    }
    const string text = format(packing ? "Not enough %s to start step %s completely, available = "
                                         "%d, needed = %d\n"
                                       : "Not enough %s to start the complete step %s, available "
                                         "= %d, needed = %d\n",
                               "satisfied task instances", id, placed, tasks);
    reason(text);
    const bool none = !placement->reusable[0] || placement->reusable[0]->count() == 0;
    dprintfx(dbg::DISPATCH, "%s: Node %d has %s reusable machines, requires 1 as minimal.\n",
             packing ? "by_packing" : "by_blocking", 0, none ? "NO" : "  ");
    if (none) {
        dprintfx(dbg::DISPATCH, "\tNo need to try next fabric.\n");
        return -1;
    }
    return 1;
}

int taskCount(cmStep* step) {
    return step->nodeCount() > 0 ? std::max(0, step->node(0)->minInstances()) : 0;
}

}  // namespace

int Hard::schedule_by_packing(cmStep* step, Accumulator* placement, uint64_t, int whatfor) {
    dprintfx(kMethods, "schedule_by_packing: Entered\n");
    const int tasks = taskCount(step);
    resetResolution(step, 1);
    TaskScan scan(*this, step, placement, whatfor, true);
    scan.walk();
    // Most free slots first; equal ones in walk order.
    std::vector<Candidate>& c = scan.candidates();
    std::stable_sort(c.begin(), c.end(),
                     [](const Candidate& a, const Candidate& b) { return a.slots > b.slots; });
    placement->master = 0;
    placement->workers = tasks;
    int left = std::min(step->max_cluster_tasks_virtual, tasks);
    for (Candidate& m : c) {
        if (left <= 0) break;
        const int w = std::min(m.slots, left);
        m.allocation->num_tasks = w;
        m.allocation->get_ref(kPacking);
        placement->runlist[0]->insert_last(m.allocation);
        placement->incrementTaskCount(w);
        placement->workers -= w;
        left -= w;
        dprintfx(dbg::DISPATCH,
                 "Machine %s[%d] assigned %d tasks, tasks remaining = %d, remaining actual = %d\n",
                 m.machine->name().c_str(), m.index, w, placement->workers, left);
    }
    const int rc = finish(step, placement, tasks, true);
    dprintfx(kMethods, "schedule_by_packing: Exiting(%d)\n", rc);
    return rc;
}

int Hard::schedule_by_blocking(cmStep* step, Accumulator* placement, uint64_t, int whatfor) {
    dprintfx(kMethods, "schedule_by_blocking: Entered\n");
    const int tasks = taskCount(step);
    const int factor = std::max(1, step->blocking());
    int remainder = tasks % factor;
    placement->master = 0;
    placement->workers = tasks;
    dprintfx(dbg::DISPATCH,
             "schedule_by_blocking: Step %s has blocking factor = %d, tasks = %d, "
             "remainder=%d\n",
             step->id().c_str(), factor, tasks, remainder);
    resetResolution(step, 1);
    TaskScan scan(*this, step, placement, whatfor, false);
    scan.walk();
    std::vector<Candidate>& c = scan.candidates();

    // One block per machine per sweep, in walk order, until every task has
    // a place or a sweep places nothing.
    int block = factor;
    auto sweep = [&](bool oneBlock) {
        bool placed = false;
        for (Candidate& m : c) {
            if (placement->workers < 1) break;
            block = std::min(placement->workers, block);
            const int given = m.allocation->num_tasks;
            dprintfx(dbg::PARAMS,
                     "schedule_by_blocking : Consider machine %s, index = %d, "
                     "max_tasks_on_machine = %d, max_tasks_on_cluster[ideal/virtual] = %d/%d, "
                     "tasks_assigned_on_machine = %d, tasks_assigned_on_cluster = %d, "
                     "blocking_factor = %d, remainder = %d\n",
                     m.machine->name().c_str(), m.index, m.slots, step->max_cluster_tasks,
                     step->max_cluster_tasks_virtual, given, placement->taskCount(), block,
                     remainder);
            const int64_t room =
                std::min<int64_t>(static_cast<int64_t>(m.slots) - given,
                                  static_cast<int64_t>(step->max_cluster_tasks_virtual) -
                                      placement->taskCount());
            if (room < block) continue;
            int n = block;
            if (block == remainder) {
                dprintfx(dbg::DISPATCH,
                         "schedule_by_blocking : Assigning remainder block of %d tasks to "
                         "machine %s, index = %d\n",
                         remainder, m.machine->name().c_str(), m.index);
                n = remainder;
                remainder = 0;
            }
            if (given == 0) {
                m.allocation->get_ref(kBlocking);
                placement->runlist[0]->insert_last(m.allocation);
                dprintfx(dbg::DISPATCH,
                         "schedule_by_blocking: First block assignment of %d tasks of Step %s to "
                         "machine %s\n",
                         n, step->id().c_str(), m.machine->name().c_str());
            } else {
                dprintfx(dbg::DISPATCH,
                         "schedule_by_blocking: Subsequent block assignment of %d more tasks of "
                         "Step %s to machine %s\n",
                         n, step->id().c_str(), m.machine->name().c_str());
            }
            m.allocation->num_tasks = given + n;
            placement->incrementTaskCount(n);
            placement->workers -= n;
            placed = true;
            dprintfx(dbg::DISPATCH,
                     "Machine %s[%d] assigned %d tasks, machine_total = %d, tasks remaining = "
                     "%d\n",
                     m.machine->name().c_str(), m.index, n, m.allocation->num_tasks,
                     placement->workers);
            if (oneBlock) break;
        }
        return placed;
    };
    while (placement->workers >= 1) {
        if (sweep(false)) continue;
        // A scale-across step may still take its remainder here and the
        // rest elsewhere.
        if (step->scaleAcross() && remainder >= 1 && remainder < block) {
            dprintfx(dbg::DISPATCH,
                     "SA: schedule_by_blocking : could not find any block, try remainder for SA "
                     "job.\n");
            block = remainder;
            sweep(true);
        }
        break;
    }
    const int rc = finish(step, placement, tasks, false);
    dprintfx(kMethods, "schedule_by_blocking: Exiting(%d)\n", rc);
    return rc;
}
