// Steps of a hand-built cluster: running ones made by hand, all filed in the
// daemon's queues as the admission files new steps, and ended through the
// queues so that each leaves every index; for the cycle tests and the
// dispatch benchmark.
#pragma once

#include <vector>

#include "cm/daemon/cm.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "model/Node.h"

namespace cmtest {

// The step runs on m with one node of one instance; the room for its machine
// is left empty: its filing as running fills it from the node and charges
// what the step holds.
inline void runOn(cmStep* s, cmMachine* m) {
    auto* n = new Node;
    n->setInstances(1, 1);
    n->setInitiatorCount(1);
    n->setTaskCount(1);
    n->addMachine(m, 1);
    s->addNode(n);
    s->appendRunMachine(m);
    s->run_mach[0] = nullptr;
    s->runMachCount = 0;
    s->primaryMachine = nullptr;
    s->assignState(Step::RUNNING);
}

inline void fileAsAdmitted(cm& daemon, cmMachine& schedd, const std::vector<cmStep*>& steps,
                           const char* label) {
    daemon.lockQueues(label);
    for (cmStep* s : steps) {
        string id = s->id();
        daemon.global_steppath.enqueue(s, &id);
        schedd.schedd_steppath.enqueue(s, nullptr);
        cmStep::writeLock(s, label, __LINE__);
        daemon.add_to_user(s);
        daemon.enqueue_step(s);
        cmStep::unlock(s, label, __LINE__);
    }
    daemon.unlockQueues(label);
}

inline void endThroughQueues(cm& daemon, const std::vector<cmStep*>& steps, const char* label) {
    daemon.lockQueues(label);
    for (cmStep* s : steps) {
        cmStep::writeLock(s, label, __LINE__);
        daemon.dequeue_step(s);
        s->state(Step::TERMINATED);
        daemon.enqueue_step(s);
        cmStep::unlock(s, label, __LINE__);
    }
    daemon.unlockQueues(label);
}

}  // namespace cmtest
