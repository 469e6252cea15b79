// The machine's step indexes: the pending and running steps whose first
// machine it is, and every pending or running step placed on it. The
// indexes hold no references: a step in a pending or running state is kept
// by the daemon's step index while the state queues file it here.
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "log/Log.h"
#include "thread/TracedHold.h"

namespace {

cmStep* locate(BTreePath<cmStep, cmStep>& index, cmStep* step) {
    return index.locate_value(step);
}

}  // namespace

int cmMachine::enqueue_pending(cmStep* step) {
    return enqueue_step(step, pending_steps, "cmMachine::enqueue_pending",
                        " LOCK: Requested lock for cm_machine[%d] for machine %s in %s\n");
}

int cmMachine::enqueue_running(cmStep* step) {
    return enqueue_step(step, running_steps, "cmMachine::enqueue_running",
                        " LOCK: Requested lock cm_machine[%d] for machine %s in %s\n");
}

int cmMachine::dequeue_pending(cmStep* step) {
    return dequeue_step(step, pending_steps, "cmMachine::dequeue_pending");
}

int cmMachine::dequeue_running(cmStep* step) {
    return dequeue_step(step, running_steps, "cmMachine::dequeue_running");
}

int cmMachine::enqueue_step(cmStep* step, BTreePath<cmStep, cmStep>& index, const char* where,
                            const char* requested) {
    if (!step) return 0;
    lockMachine(where);
    int filed = 0;
    if (!locate(index, step)) filed = index.insert_element(step) >= 0 ? 1 : 0;
    unlockMachine(where);

    // One machine lock at a time, this machine's included.
    for (int i = 0; i < step->runMachCount && step->run_mach; ++i) {
        cmMachine* m = step->run_mach[i];
        if (!m) continue;
        const string name = m->name();
        TracedHold held(m->recordLock(), HoldMode::EXCLUSIVE,
                        {requested, " LOCK: Acquired lock for cm_machine[%d] for machine %s in %s\n",
                         " LOCK: Released lock for cm_machine[%d] for machine %s in %s\n\n"},
                        i, name.c_str(), where);
        m->file_machine_step(step);
    }
    return filed;
}

void cmMachine::file_machine_step(cmStep* step) {
    if (locate(machine_steps, step)) return;
    if (machine_steps.insert_element(step) < 0) return;
    append_step(step->id());
}

int cmMachine::dequeue_step(cmStep* step, BTreePath<cmStep, cmStep>& index, const char* where) {
    if (!step) return 0;
    lockMachine(where);
    int removed = 0;
    if (locate(index, step) && index.delete_element() >= 0) removed = 1;
    unlockMachine(where);
    return removed;
}
