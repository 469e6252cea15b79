/*
 * Closes a scheduling cycle in two passes that both work with the job-start coordination. The
 * first collects the cycle's top dogs, gives back the virtual placements of idle ones that do not
 * persist, puts them in place of the previous cycle's list and empties the allocation list. The
 * second walks the immediate steps, holds over those that arrived during the cycle and turns the
 * rest that have neither machines nor a starting mark to NOTRUN. Order matters in both: top dogs
 * are deleted only after the loops that read them, and a step leaves its queue before its state
 * changes.
 */
#include "cm/sched/EndOfCycle.h"

#include <vector>

#include "cm/queues/DstgSchedHelper.h"
#include "cm/queues/JobNotRunCommand.h"
#include "cm/queues/PendingWork.h"
#include "cm/queues/QueueState.h"
#include "cm/records/RecordState.h"
#include "cm/records/StepNeighbours.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/sched/Hard.h"
#include "cm/timeline/ReservationHolder.h"
#include "cm/timeline/JobStartPreemptCollection.h"
#include "cm/timeline/TimelineState.h"
#include "log/Log.h"
#include "model/Node.h"
#include "model/VirtualSpaces.h"
#include "thread/NamedLock.h"

namespace {

constexpr uint64_t kTrace = dbg::TIMER;

// A top dog keeps its place across cycles while its mark is set.
bool persists(const TopDog* dog) {
    return dog->flag != 0;
}

}  // namespace

void EndOfCycle::postProcess(Hard& hard) {
    const char* const fn = "void Hard::do_dispatching_post_process()";
    TimelineState& timeline = TimelineState::the();
    dprintfx(kTrace, "do_dispatching_post_process: Entered\n");
    // 2. The reusable partitions count as used again, 3.
    hard.chargeReusableKestranePartitions();
    JobStartPreemptCollection* jsc = JobStartPreemptCollection::theInstance();
    jsc->startStartableCMSteps();
    jsc->removeStuckStartingCMSteps();

    // 4.
    std::vector<TopDog*> dogs;
    // The pointers are gathered once because several loops below walk them, and the list they come
    // from is cleared near the end. The objects outlive that: the final sweep passes over TopDog
    // entries.
    for (int i = 0; i < timeline.resource_allocations.size(); ++i)
        if (auto* dog = dynamic_cast<TopDog*>(timeline.resource_allocations[i]))
            dogs.push_back(dog);
    for (TopDog* dog : dogs) {
        cmStep* s = dog->step;
        if (!s) continue;
        // Runs for each top dog that has a step, persisting or not and whatever its state. A null
        // node is tested before its machine count is asked for.
        for (int n = 0; n < s->nodeCount(); ++n) {
            Node* node = s->node(n);
            for (int j = 0; node && j < node->machineCount(); ++j)
                if (auto* m = dynamic_cast<cmMachine*>(node->machine(j))) m->topdog_usage.destroy();
        }
        // A step that has left the idle state, or whose mark is set, keeps its virtual placement.
        // The lock is held for one step at a time and released before "global_steppath" is taken
        // further down, because from there on the order is that lock first, then a step's.
        if (s->state() == Step::STATE_IDLE && !persists(dog)) {
            cmStep::writeLock(s, fn, __LINE__);
            hard.virtual_unassign_single_step(s);
            cmStep::unlock(s, fn, __LINE__);
        }
    }

    // 10. The data-staging windows leave the timeline with the placements
    // they gave their steps (step locks before the step index's).
    DstgSchedHelper::theInstance()->endOfCycle();

    // 5.
    WriteGuard steps(RecordState::the().global_steppath.lock(), fn);
    // 6.
    dprintfx(dbg::DISPATCH, "TD: cm::thecm->countOfTopDogs() = %d.\n", timeline.countOfTopDogs());
    // 7.
    for (TopDog* dog : dogs) {
        if (!dog->step) continue;
        dog->step->printTopDogData(dog);
        if (persists(dog)) {
            dprintfx(dbg::DISPATCH, "TD: TopDog %s will persist across dispatch cycles\n",
                     dog->step->id().c_str());
            // When this top dog is a former one at the end of the next cycle, the delete below
            // spares it while its mark is set; this entry still refers to it after top_dogs is
            // cleared.
            timeline.top_dogs2.insert(dog);
        }
    }
    // 8. A step that is a top dog in both cycles keeps its data. A job query
    // routes the step under its read lock meanwhile: the data changes under
    // the step's write lock ("global_steppath" before a step lock).
    for (int i = 0; i < timeline.top_dogs.size(); ++i) {
        // All the former data are cleared before any new data are set. With the two loops swapped,
        // a step that is a top dog in both cycles would have its fresh data wiped.
        cmStep* s = timeline.top_dogs[i]->step;
        if (!s) continue;
        cmStep::writeLock(s, fn, __LINE__);
        s->clearTopDogData();
        cmStep::unlock(s, fn, __LINE__);
    }
    for (TopDog* dog : dogs) {
        cmStep* s = dog->step;
        if (!s) continue;
        cmStep::writeLock(s, fn, __LINE__);
        s->setTopDogData(dog);
        cmStep::unlock(s, fn, __LINE__);
    }
    // 9.
    for (int i = 0; i < timeline.top_dogs.size(); ++i) {
        // Former top dogs are destroyed only here, after their steps' data were cleared and this
        // cycle's set, so the flag tested next is read from the new state.
        TopDog* former = timeline.top_dogs[i];
        if (former->step && former->step->topDogFlag() == 0)
            dprintfx(dbg::DISPATCH, "TD: step %s is no longer a top dog.\n",
                     former->step->id().c_str());
        if (!persists(former)) delete former;
    }
    // The list still holds the pointers just deleted, so it is emptied before this cycle's top
    // dogs move in.
    timeline.top_dogs.clear();
    for (TopDog* dog : dogs) timeline.top_dogs.insert(dog);
    // 11. Top dogs live on as former ones, kept reservation allocations for
    // the next cycle; the other entries go.
    SimpleVector<ResourceAllocation*> kept(0, 5);
    for (int i = timeline.resource_allocations.size() - 1; i >= 0; --i) {
        ResourceAllocation* a = timeline.resource_allocations[i];
        // These entries are now in timeline.top_dogs too; deleting them here would leave that list
        // with dangling pointers.
        if (dynamic_cast<TopDog*>(a)) continue;
        auto* r = dynamic_cast<ReservationAllocation*>(a);
        if (r && r->keep) {
            kept.insert(a);
            continue;
        }
        delete a;
    }
    timeline.resource_allocations.clear();
    for (int i = 0; i < kept.size(); ++i) timeline.resource_allocations.insert(kept[i]);
    // 12. Only V0 is left, and no availability space.
    timeline.deleteClusterAvailabilityVSpace();
    // The argument is evaluated before reset runs, so the instant of space 0 is read while the old
    // spaces still exist.
    virtual_spaces().reset(virtual_spaces().instant(0));
    dprintfx(kTrace, "do_dispatching_post_process: Exiting(%d)\n", 0);
}

void EndOfCycle::interactiveSteps(Hard&) {
    const char* const fn = "void Hard::interactive_steps_post_process()";
    QueueState& queues = QueueState::the();
    JobStartPreemptCollection* jsc = JobStartPreemptCollection::theInstance();
    dprintfx(kTrace, "interactive_steps_post_process: Entered\n");
    Vector<cmStep*> stay(0, 5);
    Vector<cmStep*>& list = PendingWork::the().immediate_steps_list;
    for (int i = 0; i < list.size(); ++i) {
        cmStep* s = list[i];
        if (!s) continue;
        if (s->cmFlags & cmStep::JUST_ARRIVED) {
            dprintfx(dbg::DISPATCH,
                     "Immediate step %s arrived during this cycle and will be considered for "
                     "scheduling in the next dispatching cycle.\n",
                     s->id().c_str());
            stay.insert(s);
            continue;
        }
        // Machines or a starting mark mean that a start is under way. Such a step gets no message
        // and no state change; it just drops off the list.
        const bool hasMachines = s->runMachCount > 0 && s->run_mach && s->run_mach[0];
        if (!hasMachines && !s->startingMark) {
            // 1.
            if (s->getMessages().empty()) {
                char text[1024];
                snprintf(text, sizeof text,
                         "Step %s was not considered to be run in this scheduling cycle due to "
                         "its relatively low priority or because there are not enough free "
                         "resources.\n",
                         s->id().c_str());
                s->clearMessages();
                s->messages(string(text));
            }
            // 2.
            {
                // The position returned by the first call is used by the second, so one hold of
                // the coordination lock spans both. The step lock nests inside it and is released
                // first.
                WriteGuard coord(jsc->lock(), fn);
                cmStep::writeLock(s, fn, __LINE__);
                JobStartPreemptCollection::Position at = jsc->terminateSuccessEventHandler(s);
                jsc->postTerminateSuccessEventHandler(s, at);
                cmStep::unlock(s, fn, __LINE__);
            }
            // 3. The order carries the messages written just above.
            if (cmMachine* schedd = s->scheddMachine) {
                schedd->queueSchedd(new JobNotRunCommand(s));
                dprintfx(dbg::ALWAYS,
                         "Sent JobNotRunCommand to schedd on %s for immediate step %s that was "
                         "not scheduled in this cycle\n",
                         schedd->name().c_str(), s->id().c_str());
            }
            // 4.
            cmStep::writeLock(s, fn, __LINE__);
            // Steps are filed by state, so this one is taken out while its old state still tells
            // where it is, and filed again once the state is NOTRUN.
            queues.dequeue_step(s);
            if (s->state() != Step::NOTRUN) s->state(Step::NOTRUN);
            queues.enqueue_step(s);
            cmStep::unlock(s, fn, __LINE__);
        }
        // The list holds no references of its own: a step that leaves it
        // is still filed by its state.
    }
    // Only the held-over steps go back: of three steps with one just arrived, one remains, and the
    // exit trace shows 1.
    list.clear();
    for (int i = 0; i < stay.size(); ++i) list.insert(stay[i]);
    dprintfx(kTrace, "interactive_steps_post_process: Exiting(%d)\n", list.size());
}
