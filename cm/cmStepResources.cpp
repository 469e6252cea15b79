// cmStep: what a step holds on its assigned machines, in the least form the
// step state queues need (see cmStep.h).
#include <algorithm>

#include "cm/cmMachine.h"
#include "cm/cmStep.h"
#include "log/Log.h"
#include "model/Node.h"

void cmStep::increment_count() {
    if (!run_mach || runMachCapacity <= 0) return;
    if (runMachCount > 0 && run_mach[0]) return;
    // The machines the nodes name, one slot per machine of each node, for as
    // many slots as the step has.
    int n = 0;
    for (int i = 0; i < nodeCount() && n < runMachCapacity; ++i) {
        Node* node = this->node(i);
        for (int j = 0; node && j < node->machineCount() && n < runMachCapacity; ++j) {
            NodeMachineUsage* usage = node->usage(j);
            auto* m = usage ? dynamic_cast<cmMachine*>(usage->machine()) : nullptr;
            if (m) run_mach[n++] = m;
        }
    }
    runMachCount = n;
    if (n > 0 && !primaryMachine) primaryMachine = run_mach[0];
}

void cmStep::decrement_count() {
    const char* const fn = "void cmStep::decrement_count()";
    const int held = run_mach && run_mach[0] ? std::min(runMachCount, runMachCapacity) : 0;
    if (held <= 0) {
        dprintfx(dbg::ALWAYS, "%s: Step %s does not consume real resources. No action taken.\n", fn,
                 id().c_str());
    }
    for (int i = 0; i < held; ++i) {
        cmMachine* m = run_mach[i];
        if (!m) continue;
        // One machine lock at a time; each list entry holds a reference.
        m->lockMachine(fn);
        UiLink<cmStep>* cur = nullptr;
        int dropped = 0;
        if (m->preemption_recovery_steps.delete_elem(this, cur)) ++dropped;
        cur = nullptr;
        if (m->unaccounted_recovery_steps.delete_elem(this, cur)) ++dropped;
        m->unlockMachine(fn);
        // The caller holds a reference, so none of these is the last.
        while (dropped-- > 0) rel_ref(fn);
    }
    for (int i = 0; i < held; ++i) run_mach[i] = nullptr;
    usedResourcesPreempted = 0;
}
