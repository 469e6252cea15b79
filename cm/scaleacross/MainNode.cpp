// The main cluster's own part of a scale-across step: one node, the machine
// its central manager runs on.
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/scaleacross/MetaScheduler.h"
#include "log/Log.h"
#include "model/Node.h"
#include "model/NodeMachineUsage.h"
#include "trans/MachineQueue.h"

namespace {
const char* const kMainNode = "void MetaScheduler::reassign_step_main_node(cmStep*)";
}  // namespace

cmMachine* MetaScheduler::ownMachine() {
    const std::string name = MachineQueue::senderName();
    Machine* m = name.empty() ? nullptr : Machine::find_machine(name.c_str());
    auto* own = dynamic_cast<cmMachine*>(m);
    if (m && !own) m->rel_ref(kMainNode);
    return own;
}

void MetaScheduler::reassign_step_main_node(cmStep* step) {
    if (!step || step->nodeCount() < 1 || !step->node(0)) return;
    cmMachine* own = ownMachine();
    if (!own) {
        dprintfx(dbg::ALWAYS, "SA: %s: the central manager's own machine has no record.\n",
                 kMainNode);
        return;
    }
    Node* first = step->node(0);
    bool there = false;
    for (int i = 0; i < first->machineCount() && !there; ++i)
        there = first->usage(i) && first->usage(i)->machine() == own;
    // A step received again keeps its one main node.
    if (!there) first->addMachine(own, 1);
    own->rel_ref(kMainNode);
}
