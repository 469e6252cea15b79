// The ledger's reports for the daemon information request: the consistency
// analysis of the machines' counters, the step index with each step's place
// in the job-start collection, and the inventory of every amount the ledger
// keeps. They change nothing: the caller holds "serverpath" (read), the
// Queues lock, the collection's lock (read) and "global_steppath" (read),
// and the inventory takes each machine's own lock (read) while it prints it.
#include <cinttypes>
#include <string>

#include "cm/ks/KsManager.h"
#include "cm/records/ClassRec.h"
#include "cm/records/GroupRec.h"
#include "cm/records/MachineIndex.h"
#include "cm/records/RecordState.h"
#include "cm/records/StepNeighbours.h"
#include "cm/records/UserRec.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/resources/ConsumableInventory.h"
#include "cm/resources/StepResources.h"
#include "cm/timeline/JobStartPreemptCollection.h"
#include "cm/timeline/KestraneLedger.h"
#include "cm/timeline/PreemptResourcesTracker.h"
#include "cm/timeline/ReservationHolder.h"
#include "cm/timeline/SchedWindow.h"
#include "cm/timeline/TimelineState.h"
#include "log/Log.h"
#include "model/Node.h"
#include "model/NodeMachineUsage.h"
#include "model/QwAdapter.h"
#include "model/QwResource.h"
#include "model/StepVars.h"
#include "model/VirtualSpaces.h"

namespace {

constexpr uint64_t kReport = dbg::ALWAYS;
// The same bit as kBackfill in PreemptResourcesTracker.cpp, so the machine lists and the ledger's
// range traces are switched on together.
constexpr uint64_t kMachineList = 0x100000;

// States whose steps hold machines: Pending to Vacate Pending, Preempt
// Pending and Resume Pending.
bool holdsMachines(int state) {
    // The test rests on the numeric values of the step states: 1, 7, 21 and 22 pass, while 0, 8
    // and 20 do not. Renumbering the states would change which steps printAnalysis counts without
    // any compile error.
    return (state >= 1 && state <= 7) || state == 21 || state == 22;
}

// Calls fn on the machines of the server path in path order. The position lives in the local p, so
// nested walks do not disturb each other. Without an installed index fn is not called at all. The
// walk takes no lock itself and relies on the caller's hold on "serverpath".
template <class Fn>
void forEachServerMachine(Fn fn) {
    MachineIndex* index = MachineIndex::installed();
    if (!index) return;
    BT_Path::NodePath p(0, 5);
    for (cmMachine* m = index->serverpath.path().locate_first(p); m;
         m = index->serverpath.path().locate_next(p))
        fn(*m);
}

// The same kind of walk over the global step path, under the caller's hold on "global_steppath".
// printAnalysis nests it inside the machine walk, which works because each walk has a position of
// its own.
template <class Fn>
void forEachStep(Fn fn) {
    RecordState* records = RecordState::installed();
    if (!records) return;
    BT_Path::NodePath p(0, 5);
    for (cmStep* s = records->global_steppath.path().locate_first(p); s;
         s = records->global_steppath.path().locate_next(p))
        fn(s);
}

// Each node's machine entries; a null machine ends that node's.
template <class Fn>
void forEachEntry(cmStep* step, Fn fn) {
    for (int i = 0; i < step->nodeCount(); ++i) {
        Node* node = step->node(i);
        // A null node ends the walk of the whole step, whereas a null machine further down only
        // ends the entries of its own node.
        if (!node) break;
        for (int j = 0; j < node->machineCount(); ++j) {
            NodeMachineUsage* usage = node->usage(j);
            // An entry without a usage, without a machine, or with a machine that is not a
            // cmMachine gives null here, and the three cases are treated alike.
            auto* m = usage ? dynamic_cast<cmMachine*>(usage->machine()) : nullptr;
            if (!m) break;
            fn(node, usage, m);
        }
    }
}

// Uses the padded form so that columns line up: real 3 with virtual 0 and 12 prints as " 3,  0,
// 12".
string amount(ResourceAmount<int>& a) {
    return PreemptResourcesTracker::resourceAmountToString(a, 1);
}

// Prints both numbers whether they agree or not, and adds the ERROR line only when they differ. It
// corrects neither side, so a mismatch shows up again in the next report.
void compare(const char* label, const char* mismatch, int computed, int real) {
    dprintfx(kReport, "BF PR:   %s  (computed, real) = (%d, %d)\n", label, computed, real);
    if (computed != real) dprintfx(kReport, "BF PR: ERROR!!! %s mismatch!\n", mismatch);
}

void printMachineInventory(cmMachine& m) {
    // A startd's report changes the machine's adapters and amounts under the
    // machine's lock.
    const char* const fn = "printMachineInventory";
    // The lock is held down to unlockMachine at the end, across all the printing. An early return
    // added in between would leave the machine locked, so the loops below use only continue.
    m.lockMachineRead(fn);
    dprintfx(kReport, "BF PR: inventory, cmMachine::name (SCHEDD/EXEC)        = [%s]\n",
             m.name().c_str());
    dprintfx(kReport, "BF PR: inventory,          ::steps_scheduled (r,v0,v1) = %s\n",
             amount(m.scheduled_jobs).c_str());
    dprintfx(kReport, "BF PR: inventory,          ::steps_running   (r,v0,v1) = %s\n",
             amount(m.steps_running).c_str());
    dprintfx(kReport, "BF PR: inventory,          ::tasks_running   (r,v0,v1) = %s\n",
             amount(m.initiator_usage).c_str());
    dprintfx(kReport, "BF PR: inventory,          ::dstg_tasks_run  (r,v0,v1) = %s\n",
             amount(m.dstg_initiator_usage).c_str());
    dprintfx(kReport, "BF PR: inventory,          ::exclusive_use   (r,v0,v1) = %s\n",
             amount(m.exclusive_usage).c_str());
    BT_Path::NodePath p(0, 5);
    for (RunClassRec* rc = m.runclasses.locate_first(p); rc; rc = m.runclasses.locate_next(p))
        dprintfx(kReport, "BF PR: inventory,          ::RCR->count(r,v0,v1), name = %s [%s]\n",
                 amount(rc->count).c_str(), rc->class_rec ? rc->class_rec->name : "");
    // Consumable amounts are unsigned long and so go through the other resourceAmountToString
    // overload, not through amount().
    for (QwResource* r : m.resources().records())
        dprintfx(kReport, "BF PR: inventory,          ::QWR->used (r,v0,v1), name = %s [%s]\n",
                 PreemptResourcesTracker::resourceAmountToString(r->usage(0)).c_str(),
                 r->name().c_str());
    for (QwAdapter* a : m.adapters().records()) {
        dprintfx(kReport, "BF PR: inventory,          ::adapter->name,type,isCur? = [%s,%s,%d]\n",
                 a->adapterName().c_str(), a->networkType().c_str(), a->isCurrent() ? 1 : 0);
        // The kind is tested before the static_cast, which checks nothing itself. Adapters of
        // other kinds have no windows to show and end with the line above.
        if (!a->isType(adapter_kind::SWITCH)) continue;
        const auto* sw = static_cast<const QwSwitchAdapter*>(a);
        const QwWindowIds& w = sw->windowIds();
        std::string uses;
        // Each window record adds a leading blank and its text, so a pair ("a","b") with the count
        // 2 becomes " a>b:2". With no records the string stays empty and the printed line ends at
        // the bracket.
        for (const auto& [who, n] : w.records())
            uses += " " + who.first + ">" + who.second + ":" + std::to_string(n);
        dprintfx(kReport,
                 "BF PR: inventory,          ::adapter->windows(total,in use,free preempted), "
                 "name = %s [%d,%d,%d]%s\n",
                 a->adapterName().c_str(), sw->windowCount(), w.inUse(), w.freePreemptedCount(),
                 uses.c_str());
    }
    // A null cursor starts the list at its first entry, and next() advances it. The second list
    // below needs a cursor of its own for the same reason.
    UiList<ResourceAllocation>::cursor_t dogs = nullptr;
    for (ResourceAllocation* r = m.topdog_usage.next(dogs); r; r = m.topdog_usage.next(dogs)) {
        dprintfx(kReport, "BF PR: inventory, TopDog=%s VS=V%d start=%" PRId64 " end=%" PRId64 "\n",
                 r->step ? r->step->id().c_str() : "", r->virtualSpace, r->getStartTime(),
                 r->expectedEndTime());
    }
    UiList<ResourceAllocation>::cursor_t windows = nullptr;
    for (ResourceAllocation* r = m.window_usage.next(windows); r; r = m.window_usage.next(windows)) {
        // An entry that is not a SchedWindowAllocation is still printed, with an empty name and
        // its own start time in place of the window's.
        auto* w = dynamic_cast<SchedWindowAllocation*>(r);
        SchedWindow* window = w ? w->window() : nullptr;
        dprintfx(kReport,
                 "BF PR: inventory, SchedWindowAllocation=%s VS=V%d start=%" PRId64
                 " end=%" PRId64 "\n",
                 window ? window->name().c_str() : "", r->virtualSpace,
                 w ? w->windowStartTime() : r->getStartTime(), r->expectedEndTime());
    }
    m.unlockMachine(fn);
}

}  // namespace

// Recomputes the real step and task counts of each machine from the steps themselves and compares
// them with the counters the ledger keeps. The whole step path is walked once per machine, so the
// cost grows with machines times step entries. Virtual amounts are not checked.
void PreemptResourcesTracker::printAnalysis() {
    forEachServerMachine([](cmMachine& m) {
        int steps = 0, tasks = 0, dstgTasks = 0;
        forEachStep([&](cmStep* s) {
            // A step marked usedResourcesPreempted is left out of the computed side although its
            // state may be one that holds machines.
            if (!holdsMachines(s->state()) || s->usedResourcesPreempted) return;
            const bool dataStaging =
                s->stepVars().flag(StepVars::DSTG_INBOUND | StepVars::DSTG_OUTBOUND);
            forEachEntry(s, [&](Node* node, NodeMachineUsage* usage, cmMachine* at) {
                if (at != &m) return;
                // Counted per node entry, not per step, to match
                // increaseRequirementsOnResourcesBy, which also adds 1 per entry. A step with two
                // nodes on this machine running 3 and 2 tasks gives 2 steps and 5 tasks.
                steps += 1;
                const int n = StepResources::tasksOn(node, usage);
                (dataStaging ? dstgTasks : tasks) += n;
            });
        });
        dprintfx(kReport, "BF PR: Analysis for machine %s:\n", m.name().c_str());
        compare("steps_running", "steps_running", steps, m.steps_running.getReal());
        compare("tasks_running", "tasks_running", tasks, m.initiator_usage.getReal());
        compare("dstg_tasks_running", "dstg_tasks_running", dstgTasks,
                m.dstg_initiator_usage.getReal());
        dprintfx(kReport, "BF PR:   virtuallyPreemptedStepCount     = (%d)\n",
                 m.virtual_preempted.value());
    });
}

void PreemptResourcesTracker::printGlobalStepPath() {
    JobStartPreemptCollection* collection = JobStartPreemptCollection::theInstance();
    dprintfx(kReport, "BF PR: global_step_path:\n");
    forEachStep([&](cmStep* s) {
        // A step found in neither set keeps "r". The starting set is looked up first, so a step
        // present in both would show as "s".
        const char* marker = "r";
        if (collection->findStartingStep(s) != collection->none())
            marker = "s";
        else if (collection->findPreemptPendingStep(s) != collection->preemptPendingSet().end())
            marker = "p";
        dprintfx(kReport, "BF PR:   - %s(%s) %s\n", s->id().c_str(), marker,
                 Step::stateName(s->state()));
        // Prints nothing unless the separate machine list flag is on, so the step index stays at
        // one line per step by default.
        printMachineList(s);
    });
    dprintfx(kReport, "BF PR: end of global_step_path\n");
}

void PreemptResourcesTracker::printMachineList(cmStep* step) {
    // The flag is tested before the walk, so that with the list switched off a step costs one test
    // and not a pass over its entries.
    if (!step || !dprintf_flag_is_set(kMachineList)) return;
    dprintfx(kMachineList, "BF PR: VR Machine List for %s\n", step->id().c_str());
    forEachEntry(step, [](Node* node, NodeMachineUsage* usage, cmMachine* m) {
        dprintfx(kMachineList, "BF PR: VR    %s has %d tasks wind={%s}\n", m->name().c_str(),
                 StepResources::tasksOn(node, usage), "");
    });
}

void PreemptResourcesTracker::printVirtuallyPreemptedStepCounts() {
    forEachServerMachine([](cmMachine& m) {
        // This counter moves apart from the virtual amounts: a step's charge given back over a
        // range that starts at space 0 raises it by one, and taking the charge again lowers it.
        // Ranges that start later leave it as it is.
        dprintfx(kReport, "BF PR: %s->virtuallyPreemptedStepCount = %d\n", m.name().c_str(),
                 m.virtual_preempted.value());
    });
}

// Goes from the records to the machines, the floating resources, the virtual spaces and the
// timeline's allocations. A missing RecordState or TimelineState only drops its own section, and
// the rest is still printed.
void PreemptResourcesTracker::printInventory() {
    dprintfx(kReport, "BF PR: inventory, START\n");
    if (RecordState* records = RecordState::installed()) {
        BT_Path::NodePath p(0, 5);
        for (ClassRec* c = records->classpath.path().locate_first(p); c;
             c = records->classpath.path().locate_next(p)) {
            dprintfx(kReport, "BF PR: inventory, ClassRec ::name                      = [%s]\n",
                     c->name);
            dprintfx(kReport, "BF PR: inventory,          ::steps_running   (r,v0,v1) = %s\n",
                     amount(c->steps_running).c_str());
            dprintfx(kReport, "BF PR: inventory,          ::num_node_avail  (r,v0,v1) = %s\n",
                     amount(c->num_node_avail).c_str());
            dprintfx(kReport, "BF PR: inventory,          ::num_init_avail  (r,v0,v1) = %s\n",
                     amount(c->num_init_avail).c_str());
            dprintfx(kReport, "BF PR: inventory,          ::cur_total_tasks (r,v0,v1) = %s\n",
                     amount(c->cur_total_tasks).c_str());
        }
        // The group and user paths are static members of RecordState, yet they are printed only
        // when a RecordState is installed, like the classes above. Each walk starts from a fresh
        // position.
        BT_Path::NodePath gp(0, 5);
        for (GroupRec* g = RecordState::grouppath.locate_first(gp); g;
             g = RecordState::grouppath.locate_next(gp)) {
            dprintfx(kReport, "BF PR: inventory, GroupRec ::name                      = [%s]\n",
                     g->name);
            dprintfx(kReport, "BF PR: inventory,          ::steps_running   (r,v0,v1) = %s\n",
                     amount(g->steps_running).c_str());
            dprintfx(kReport, "BF PR: inventory,          ::cur_total_tasks (r,v0,v1) = %s\n",
                     amount(g->cur_total_tasks).c_str());
        }
        BT_Path::NodePath up(0, 5);
        for (UserRec* u = RecordState::userpath.locate_first(up); u;
             u = RecordState::userpath.locate_next(up)) {
            dprintfx(kReport, "BF PR: inventory, UserRec  ::name                      = [%s]\n",
                     u->name);
            dprintfx(kReport, "BF PR: inventory,          ::steps_running   (r,v0,v1) = %s\n",
                     amount(u->steps_running).c_str());
            dprintfx(kReport, "BF PR: inventory,          ::cur_total_tasks (r,v0,v1) = %s\n",
                     amount(u->cur_total_tasks).c_str());
        }
    }
    // One machine is locked at a time, so the inventory is no single snapshot: a machine printed
    // late may have changed since the first one was printed.
    forEachServerMachine(printMachineInventory);
    for (QwResource* r : ClusterResources::floating().records())
        dprintfx(kReport,
                 "BF PR: inventory, QwCluster::QWR->used (r,v0,v1), name = %s [%s]\n",
                 PreemptResourcesTracker::resourceAmountToString(r->usage(0)).c_str(),
                 r->name().c_str());

    VirtualSpaces& spaces = virtual_spaces();
    for (int i = 0; i < spaces.count(); ++i)
        dprintfx(kReport, "BF PR: inventory, V%d: TIME = %" PRId64 " vsMap[%d] = %d\n", i,
                 spaces.instant(i), i, spaces.slot(i));
    if (TimelineState* timeline = TimelineState::installed()) {
        SimpleVector<ResourceAllocation*>& list = timeline->resource_allocations;
        for (int i = 0; i < list.size(); ++i) {
            ResourceAllocation* r = list[i];
            // TopDog is tried first, then ReservationAllocation, and an entry of another kind
            // prints nothing. The printed index is the place in the list, so a gap in the numbers
            // shows where such an entry sits.
            if (auto* dog = dynamic_cast<TopDog*>(r)) {
                // The amount is printed here without padding: real 1 with virtual 0 and 2 gives
                // "1,0,2".
                dprintfx(kReport,
                         "BF PR: inventory, TopDog in resource_allocation_list[%d]=%s (%s) "
                         "VS=V%d start=%" PRId64 " end=%" PRId64 "\n",
                         i, dog->step ? dog->step->id().c_str() : "",
                         resourceAmountToString(dog->usage, 0).c_str(), dog->virtualSpace,
                         dog->getStartTime(), dog->expectedEndTime());
            } else if (auto* res = dynamic_cast<ReservationAllocation*>(r)) {
                dprintfx(kReport,
                         "BF PR: inventory, ReservationAllocation in "
                         "resource_allocation_list[%d]=%s VS=V%d start=%" PRId64
                         " end=%" PRId64 "\n",
                         i, res->reservationId().c_str(), res->virtualSpace, res->getStartTime(),
                         res->expectedEndTime());
            }
        }
    }
    // A last space below the current one means an empty range. With V3..2, for example, the
    // ledger's virtual charges do nothing.
    dprintfx(kReport, "BF PR: inventory, virtual space = V%d..%d\n", spaces.current(),
             spaces.last());
    if (ks_ledger::machine() && KsManager::ksActive()) printKestraneInventory();
}
