// Scheduler: how many instances of a step's Node the switch adapters of a
// machine can take. The step's network usages for the fabric being placed
// decide which adapters each requirement uses; a window-taking usage needs
// its windows free on every adapter it uses. The check changes nothing.
#include <climits>
#include <vector>

#include "cm/records/Accumulator.h"
#include "cm/sched/FitChecks.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/resources/SwitchWindows.h"
#include "cm/sched/Scheduler.h"
#include "log/Log.h"
#include "model/Node.h"

using fitcheck::format;
using fitcheck::reason;

namespace {

constexpr uint64_t kDetail = 0x20000;

}  // namespace

int Scheduler::check_adapter_usage(cmStep* step, Node* node, Machine_Allocation* allocation,
                                   int mode, int) {
    cmMachine* m = allocation ? allocation->machine : nullptr;
    if (!step || !m) return 0;
    const char* name = m->name().c_str();
    const char* id = step->id().c_str();
    dprintfx(kDetail, " checking adapters on machine %s to service step %s for mpl %d \n", name, id,
             0);
    if (step->windowsHeld) return INT_MAX;
    if (SwitchWindows::preemptionSupport() == 3 && mode == 4) mode = 0;
    const bool started = step->state() != Step::STATE_IDLE && mode != 1 && mode != 2 && mode != 3;
    const int n = started ? check_au_for_started_job(step, node, allocation, mode, 0)
                          : check_au_for_nonstarted_job(step, node, allocation, mode, 0);
    if (n < 1) {
        reason(format("Machine %s cannot be used: cannot meet the adapter requirement.\n", name));
        dprintfx(kDetail, "adapter on machine %s cannot service step %s for mpl %d \n", name, id,
                 0);
        dprintfx(kDetail, "check_adapter_usage FAILS \n");
    } else {
        dprintfx(kDetail, " adapter on machine %s can service step %s for mpl %d \n", name, id, 0);
        dprintfx(kDetail, "check_adapter_usage PASSES \n");
    }
    return n;
}

int Scheduler::check_au_for_nonstarted_job(cmStep* step, Node* node, Machine_Allocation* allocation,
                                           int mode, int mpl) {
    const char* const fn = "int Scheduler::check_au_for_nonstarted_job()";
    cmMachine* m = allocation->machine;
    if (step->adapterReqCount() == 0) return INT_MAX;
    // The usages the placement will build for this fabric; a step already
    // given them (a placement of this cycle) is asked about those.
    // (Built into one vector per thread: the check runs per machine.)
    static thread_local std::vector<QwNetworkUsage> built;
    const std::vector<QwNetworkUsage>* usages = &step->networkUsages;
    if (usages->empty()) {
        built.clear();
        usages = &cmStep::buildNetworkUsage(step, built, 0);
    }
    const int tasks = node ? node->initiatorCount() : 1;
    const int n = SwitchWindows::instancesServed(*m, *usages, tasks, mode == 1);
    if (n < 1) {
        reason(format("Machine %s cannot be used: cannot meet the adapter requirement.\n",
                      m->name().c_str()));
        dprintfx(dbg::DISPATCH,
                 "%s: adapters on machine %s cannot service adapter requirements for step in mpl "
                 "%d.\n",
                 fn, m->name().c_str(), mpl);
        return 0;
    }
    dprintfx(kDetail,
             "%s: adapters on machine %s can service adapter requirements for step in mpl %d.\n",
             fn, m->name().c_str(), mpl);
    return n;
}

int Scheduler::check_au_for_started_job(cmStep* step, Node* node, Machine_Allocation* allocation,
                                        int mode, int mpl) {
    // A step that has run before and gave its windows back takes them again
    // as a new one would: it is asked about the windows free now.
    return check_au_for_nonstarted_job(step, node, allocation, mode, mpl);
}
