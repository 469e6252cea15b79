// The machine's step indexes: the pending and running steps whose first
// machine it is, and every pending or running step placed on it. The
// indexes hold no references: a step in a pending or running state is kept
// by the daemon's step index while the state queues file it here.
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "log/Log.h"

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
        const char* name = m->name().c_str();
        dprintfx(dbg::LOCKING, requested, i, name, where);
        m->recordLock().p();
        dprintfx(dbg::LOCKING, " LOCK: Acquired lock for cm_machine[%d] for machine %s in %s\n", i,
                 name, where);
        m->file_machine_step(step);
        m->recordLock().v();
        dprintfx(dbg::LOCKING, " LOCK: Released lock for cm_machine[%d] for machine %s in %s\n\n",
                 i, name, where);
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
