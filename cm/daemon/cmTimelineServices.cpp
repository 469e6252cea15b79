/*
 * Answers what the virtual timeline asks of the daemon, by walking the daemon's indexes and by
 * passing scheduling requests to its scheduler. Walks of users, groups, classes and indexed steps
 * call back during the walk itself, while machines are gathered first and called back afterwards.
 * Requests that need the backfill scheduler test for it at each call, and without it do nothing or
 * return a fixed answer. startStep and resumeStep change the real step and its queue filing,
 * whereas the virtual assignments are left to the scheduler.
 */
#include "cm/daemon/cmTimelineServices.h"

#include <optional>
#include <vector>

#include "cm/commands/PreemptJobInboundTransaction.h"
#include "cm/daemon/cm.h"
#include "cm/protocol/JobControlOrders.h"
#include "cm/protocol/StepOrders.h"
#include "cm/records/Accumulator.h"
#include "cm/records/ClassRec.h"
#include "cm/records/GroupRec.h"
#include "cm/records/ScaleAcrossMain.h"
#include "cm/records/UserRec.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/reservation/cmReservation.h"
#include "cm/sched/Hard.h"
#include "cm/timeline/ReservationHolder.h"
#include "config/QwCluster.h"
#include "config/QwConfig.h"
#include "thread/NamedLock.h"

namespace {

const char* const kFn = "cmTimelineServices";

// The machines of an index, each with a reference, walked without its lock;
// the list is taken under the index's lock unless the caller holds it.
void walkMachines(BTreeManager<cmMachine, cmMachine>& index,
                  const std::function<void(cmMachine&)>& fn, bool held) {
    std::vector<cmMachine*> ms;
    {
        // The guard ends with this block, before the first callback, so a lock taken here is not
        // held while fn runs. With held true the guard stays empty and the caller's lock covers
        // the gathering.
        std::optional<ReadGuard> g;
        if (!held) g.emplace(index.lock(), index.lock().name(), kFn);
        BT_Path::NodePath p(0, 5);
        for (cmMachine* m = index.path().locate_first(p); m; m = index.path().locate_next(p)) {
            // The reference keeps the machine alive for its callback even if it leaves the index
            // after the lock is released.
            m->get_ref(kFn);
            ms.push_back(m);
        }
    }
    for (cmMachine* m : ms) {
        fn(*m);
        m->rel_ref(kFn);
    }
}

}  // namespace

// The same daemon initialises six members, each used below for one part of its state, so a method
// shows by the member it names which state it touches.
cmTimelineServices::cmTimelineServices(cm& daemon)
    : records_(daemon),
      machines_(daemon),
      dispatch_(daemon),
      timeline_(daemon),
      reservations_(daemon),
      queues_(daemon) {}

// No path object is passed, so the position is kept on userpath's side: fn must not start another
// walk of the users, which would move it. No lock is taken here either. The same holds for
// forEachGroup.
void cmTimelineServices::forEachUser(const std::function<void(UserRec&)>& fn) {
    for (UserRec* u = RecordState::userpath.locate_first(); u; u = RecordState::userpath.locate_next()) fn(*u);
}

void cmTimelineServices::forEachGroup(const std::function<void(GroupRec&)>& fn) {
    for (GroupRec* g = RecordState::grouppath.locate_first(); g; g = RecordState::grouppath.locate_next()) fn(*g);
}

void cmTimelineServices::forEachClass(const std::function<void(ClassRec&)>& fn) {
    const char* const label =
        "static void PreemptResourcesTracker::initializeVirtualResourcesFromVirtualSpace(const "
        "int&)";
    // Held until the last callback returns, unlike in walkMachines, so fn must not ask for this
    // lock for write: it would wait for its own thread.
    ReadGuard g(records_.classpath.lock(), "classpath", label);
    BT_Path::NodePath p(0, 5);
    for (ClassRec* c = records_.classpath.path().locate_first(p); c; c = records_.classpath.path().locate_next(p))
        fn(*c);
}

void cmTimelineServices::forEachServerMachine(const std::function<void(cmMachine&)>& fn) {
    // Every user of the timeline holds "serverpath" for write (the cycle,
    // the reservation commands): taking it again here would wait for ever.
    walkMachines(machines_.serverpath, fn, true);
}

void cmTimelineServices::forEachCloudMachine(const std::function<void(cmMachine&)>& fn) {
    walkMachines(machines_.cloudserverpath, fn, false);
}

// Points into the scheduler itself, not to a copy: changes made through it are the scheduler's,
// and it is good only as long as that scheduler exists.
ResourceAmount<int>* cmTimelineServices::schedulerAmount() {
    return dispatch_.scheduler ? &dispatch_.scheduler->idle_machines : nullptr;
}

bool cmTimelineServices::scaleAcrossMain() {
    return on_scale_across_main();
}

SimpleVector<ResourceAllocation*>& cmTimelineServices::resourceAllocations() {
    return timeline_.resource_allocations;
}

ClusterAvailabilityVSpace* cmTimelineServices::getClusterAvailabilityVSpace(cmStep* held) {
    return timeline_.getClusterAvailabilityVSpace(held);
}

ClusterAvailabilityVSpace* cmTimelineServices::existingClusterAvailabilityVSpace() {
    return timeline_.existingClusterAvailabilityVSpace();
}

void cmTimelineServices::deleteClusterAvailabilityVSpace() {
    timeline_.deleteClusterAvailabilityVSpace();
}

void cmTimelineServices::forEachIndexedStep(const std::function<void()>& first,
                                            const std::function<void(cmStep&)>& fn) {
    const char* const label = "virtual void ClusterAvailabilityVSpace::retrieveResourceContainers()";
    ReadGuard g(records_.global_steppath.lock(), "global_steppath", label);
    // Runs under the lock and before the first step, so whatever it prepares and the steps that
    // follow belong to one state of the index. It runs even when the index is empty.
    if (first) first();
    BT_Path::NodePath p(0, 5);
    for (cmStep* s = records_.global_steppath.path().locate_first(p); s;
         s = records_.global_steppath.path().locate_next(p))
        fn(*s);
}

void cmTimelineServices::appendActiveReservationHolders(
    std::vector<ResourceUpdatingContainer*>& out) {
    const char* const label = "virtual void ClusterAvailabilityVSpace::retrieveResourceContainers()";
    ReadGuard g(reservations_.global_reservation_path.lock(), "global_reservation_path.lock", label);
    BT_Path::NodePath p(0, 5);
    for (cmReservation* r = reservations_.global_reservation_path.path().locate_first(p); r;
         r = reservations_.global_reservation_path.path().locate_next(p)) {
        // A reservation without an active allocation adds nothing. The holders are new objects
        // appended to what out already has, and nothing here deletes them, so they pass to the
        // caller.
        if (ReservationAllocation* a = r->activeAllocation()) {
            auto* h = new ResourceUpdatingCMReservationContainer(a, a->expectedEndTime(), true);
            out.push_back(h);
        }
    }
}

void cmTimelineServices::insertReservationVirtualSpaces(int64_t start, int64_t end) {
    if (auto* hard = dynamic_cast<Hard*>(dispatch_.scheduler))
        hard->insert_reservation_virtual_space(start, end, nullptr, -1, 0);
}

Accumulator* cmTimelineServices::scheduleStep(cmStep* step) {
    auto* hard = dynamic_cast<Hard*>(dispatch_.scheduler);
    // Null without a backfill scheduler; releasePlacement accepts null, so the two can be paired
    // without a test in between.
    return hard ? hard->schedule_step(step, 0) : nullptr;
}

void cmTimelineServices::releasePlacement(Accumulator* placement, const char* label) {
    if (placement) placement->rel_ref(label);
}

bool cmTimelineServices::fastPathInterruptRequested() {
    // The decision's own test: a fast-path step arrived while the cycle may
    // be interrupted.
    auto* hard = dynamic_cast<Hard*>(dispatch_.scheduler);
    // Both must hold: with a step arrived but dispatch_interruptible false the answer is false and
    // the cycle goes on. The arrival mark is only read, so asking again gives the same answer
    // until someone else changes it.
    return hard && hard->dispatch_interruptible.load() && queues_.fastpath_step_arrived.load() != 0;
}

int cmTimelineServices::clusterPreemptionSetting() {
    return QwConfig::this_cluster ? QwConfig::this_cluster->preemption_support() : 0;
}

void cmTimelineServices::preemptNoHold(cmStep* step, bool clearFlag) {
    if (!step) return;
    if (clearFlag) step->preemptJobFlag = 0;
    // The same suspension as an administrator's, so the schedd reads one
    // form of the order whoever preempts.
    PreemptJobInboundTransaction::preempt_nohold(step);
}

int cmTimelineServices::verifyAssignedResources(cmStep* step) {
    auto* hard = dynamic_cast<Hard*>(dispatch_.scheduler);
    // The fallback is 1 here but 0 in completeUsageDataForJobStart, so the two results cannot be
    // tested alike.
    return hard ? hard->verify_assigned_resources(step) : 1;
}

int cmTimelineServices::completeUsageDataForJobStart(cmStep* step) {
    auto* hard = dynamic_cast<Hard*>(dispatch_.scheduler);
    return hard ? hard->completeUsageDataForJobStart(step) : 0;
}

void cmTimelineServices::virtualAssignStep(cmStep* step, Accumulator* placement) {
    if (auto* hard = dynamic_cast<Hard*>(dispatch_.scheduler))
        hard->virtual_assign_step(step, placement);
}

void cmTimelineServices::virtualUnassignStep(cmStep* step) {
    if (auto* hard = dynamic_cast<Hard*>(dispatch_.scheduler)) hard->virtual_unassign_step(step);
}

void cmTimelineServices::virtualUnassignSingleStep(cmStep* step) {
    if (auto* hard = dynamic_cast<Hard*>(dispatch_.scheduler))
        hard->virtual_unassign_single_step(step);
}

void cmTimelineServices::startStep(cmStep* step) {
    if (!step) return;
    if (!scaleAcrossMain()) queues_.adjust_loadavg(step);
    // The filing of the Pending step counts it from its Nodes, which hold
    // the placement; the assigned machines are rebuilt from them there.
    for (int i = 0; i < step->runMachCapacity && step->run_mach; ++i) step->run_mach[i] = nullptr;
    // The array itself stays and its whole capacity is emptied, not just the used part: with
    // capacity 4 and 2 machines assigned, four slots become null before the count drops from 2 to
    // 0.
    step->runMachCount = 0;
    step->primaryMachine = nullptr;
    // Expects the Queues lock and the step's write lock to be held already; neither is taken here.
    queues_.start_step(step);
}

void cmTimelineServices::resumeStep(cmStep* step) {
    if (!step) return;
    // The step is out of its queue before its state changes and is filed again only afterwards, so
    // it is not sitting in a queue chosen for the old state.
    queues_.dequeue_step(step);
    step->setPreemptingStepId(string(""));
    step->state(Step::RESUME_PENDING);
    queues_.enqueue_step(step);
    // The order is made last, when the step is already RESUME_PENDING and filed. A step without a
    // schedd machine is filed again, but no order goes out.
    if (step->scheddMachine)
        step->scheddMachine->queueSchedd(new ResumeJobOutboundTransaction(step));
}

// The timeline's own list, not a copy: what the caller adds or removes stays for later users.
SimpleVector<TopDog*>& cmTimelineServices::persistentTopDogs() {
    return timeline_.top_dogs2;
}
