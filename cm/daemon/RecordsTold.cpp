// What the daemon does when its records tell it of a change
// (cm/records/RecordChanges.h): the scheduler hears of changed machines and
// steps, the step queues file a step again, the inactive queue takes and
// gives back jobs, and the dispatch thread is woken. The records call these
// with the locks they name there.
#include "cm/daemon/cm.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmMachine.h"
#include "cm/reservation/cmReservation.h"
#include "cm/sched/Scheduler.h"
#include "cm/sched/StepStart.h"
#include "config/QwCluster.h"
#include "config/QwConfig.h"

void cm::incMachineIndex(cmMachine* m) {
    if (scheduler && m) scheduler->addMachine(m->machine_number, *m);
}

void cm::machineChanged(cmMachine* machine) {
    if (scheduler) scheduler->inform_changes(machine);
}

void cm::machineConfigured(cmMachine* machine) {
    incMachineIndex(machine);
}

void cm::machineLeftServerPath(cmMachine* machine) {
    release_assigned(machine);
}

// The steps the parallel-hold queue keeps for a machine that left the server
// path go back to the negotiation.
void cm::release_assigned(cmMachine* m) {
    StepStart::releaseAssigned(m);
}

void cm::machineReported(cmMachine* machine) {
    if (scheduler) scheduler->machineReported(machine);
}

void cm::reservationsNaming(const string& machine, std::vector<cmReservation*>& found,
                            const char* label) {
    BTreePath<cmReservation, string>::NodePath path(0, 5);
    global_reservation_path.scan(path, [&](cmReservation* r, void*, void*) {
        if (r->namesMachine(machine)) {
            r->get_ref(label);
            found.push_back(r);
        }
    });
}

void cm::stepLeavesQueues(cmStep* step) {
    dequeue_step(step);
}

void cm::stepEntersQueues(cmStep* step) {
    enqueue_step(step);
}

void cm::stepMayBeAdmitted(cmStep* step) {
    addmax_step(step);
}

void cm::stepCounted(cmStep* step) {
    if (scheduler) scheduler->manage_wallclockqueue(step);
}

void cm::showQueues(cmStep* step) {
    show_queues(step);
}

void cm::showUserGroupQueues() {
    show_queues_usergroup();
}

void cm::jobActive(cmJob* job) {
    inactive_queue.dequeue(job);
}

bool cm::jobInactive(cmJob* job) {
    return inactive_queue.enqueue(job);
}

void cm::jobGone(cmJob* job) {
    inactive_queue.dequeue(job);
}

void cm::workArrived() {
    pending_work = 1;
}

void cm::wantCycle() {
    if (dispatch_interval.load() > 0) requestCycle(nullptr);
}

void cm::clusterTimedOut(QwMCluster* cluster) {
    startClusterDownThread(cluster);
}

void cm::wantDispatchCycle() {
    pending_work = 1;
    tapNegotiatorThread();
}

int cm::schedulerType() const {
    if (scheduler) return scheduler->type();
    QwCluster* c = QwConfig::this_cluster;
    int t = c ? c->scheduler_type() : Scheduler::HOLD_AND_DEFER;
    return t == Scheduler::BACKFILL || t == Scheduler::API ? t : Scheduler::HOLD_AND_DEFER;
}

ResourceAmount<int>* cm::idleMachines() {
    return scheduler ? &scheduler->idle_machines : nullptr;
}
