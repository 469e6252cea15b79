// The walk over what a step uses of its machines, node by node.
#pragma once

#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "model/Node.h"
#include "model/NodeMachineUsage.h"

// Each machine usage of the step's nodes, in order, with the machine it
// names: fn(node, usage, machine). A usage that names no machine of the
// central manager is passed over.
template <class Fn>
void for_each_machine_usage(cmStep* step, Fn fn) {
    for (int i = 0; i < step->nodeCount(); ++i) {
        Node* node = step->node(i);
        for (int j = 0; node && j < node->machineCount(); ++j) {
            NodeMachineUsage* usage = node->usage(j);
            auto* m = usage ? dynamic_cast<cmMachine*>(usage->machine()) : nullptr;
            if (m) fn(node, usage, m);
        }
    }
}
