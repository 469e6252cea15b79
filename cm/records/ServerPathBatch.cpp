/*
 * Keeps a per-thread batch that holds the server path shared while changes queue up, then applies
 * them together. The state is thread_local, so begin, defer and end of one batch must run on the
 * same thread.
 */
#include "cm/records/ServerPathBatch.h"

#include <vector>

#include "cm/records/MachineIndex.h"
#include "cm/records/cmMachine.h"
#include "thread/NamedLock.h"
#include "thread/TracedHold.h"
#include "trans/MachineQueue.h"

namespace {

struct Batch {
    bool active = false;
    bool holds = false;  // the shared hold was taken (a daemon was installed)
    std::vector<cmMachine*> changes;
};
thread_local Batch t_batch;

const char* const kBatch = "ServerPathBatch";

}  // namespace

bool ServerPathBatch::active() {
    return t_batch.active;
}

void ServerPathBatch::begin() {
    Batch& b = t_batch;
    // A nested begin takes no second hold, and the first end closes the batch.
    if (b.active) return;
    b.active = true;
    MachineIndex* index = MachineIndex::installed();
    b.holds = index != nullptr;
    if (b.holds) lock_read(index->serverpath.lock(), "serverpath", kBatch);
}

void ServerPathBatch::end() {
    Batch& b = t_batch;
    if (!b.active) return;
    MachineIndex* index = MachineIndex::installed();
    // Released before the changes are applied: they need the lock exclusively, which this thread's
    // own shared hold would block.
    if (b.holds && index) lock_release(index->serverpath.lock(), "serverpath", kBatch);
    b.active = false;
    b.holds = false;
    std::vector<cmMachine*> changes;
    // The swap leaves the thread's list empty before the changes run, so the next batch starts
    // with none.
    changes.swap(b.changes);
    if (changes.empty()) return;
    cmMachine::apply_serverpath_changes(changes);
}

void ServerPathBatch::defer(cmMachine* machine) {
    t_batch.changes.push_back(machine);
}

void ServerPathBatch::installOnLocalQueues() {
    MachineQueue::setLocalBatch(&ServerPathBatch::begin, &ServerPathBatch::end);
}
