// cmStep: the dependency test, the oldest protocol version of the step's
// machines, the wait for a scale-across distribution, and the launcher data
// of a checkpointable parallel step.
#include <string>

#include "cm/records/ScaleAcrossStepData.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
#include "config/ContextVariables.h"
#include "config/Expression.h"
#include "log/Log.h"
#include "model/QwAdapter.h"
#include "model/QwMachine.h"

namespace {

// The adapter a launcher reaches a machine by: its first adapter.
struct PrimaryAdapter {
    string name;
    string address;
    string network;
};

bool getPrimaryAdapterInfo(Machine* m, PrimaryAdapter& out) {
    auto* qm = dynamic_cast<QwMachine*>(m);
    if (!qm) return false;
    std::vector<QwAdapter*> adapters = qm->adapters().records();
    if (adapters.empty()) return false;
    QwAdapter* a = adapters.front();
    out.name = a->interfaceName().empty() ? a->adapterName() : a->interfaceName();
    out.address = a->interfaceAddress();
    out.network = a->networkType();
    return true;
}

// The network the launcher uses when its adapter names none.
const char* const kDefaultNetwork = "ethernet";

}  // namespace

bool cmStep::dependencyCanBeEvaluated(int* value) {
    if (!hasFlag(HAS_DEPENDENCY)) return true;
    if (dependency().empty()) return false;

    // The text must be one whole expression of its own: a text that closed
    // the parenthesis around it early ("a) || (b") would change what is
    // evaluated, and a text that never parses would leave the step waiting
    // for ever. Either way the dependency can never hold.
    ExprError error;
    ExprPtr alone = scan_expr(dependency().view(), &error);
    if (!alone || alone->isStatement()) {
        std::string why = alone ? "it is a statement, not an expression" : error.describe();
        dprintfx(dbg::ALWAYS, "Step %s has dependency %s that cannot be parsed: %s", id().c_str(),
                 dependency().c_str(), why.c_str());
        messages(
            string::format("%s: Step %s was marked \"not runnable\": its dependency \"%s\" "
                           "cannot be parsed (%s).\n",
                           qw_program_name(), id().c_str(), dependency().c_str(), why.c_str()));
        if (value) *value = 0;
        return true;
    }

    // The text parsed alone is what "DEPENDENCY = (text)" means; evaluating
    // it spares the second parse (which the added parenthesis could push
    // past the parser's bounds).
    std::string text = "DEPENDENCY = (" + dependency().str() + ")";
    dprintfx(dbg::PARAMS, "Step %s has dependency %s \n", id().c_str(), text.c_str());
    int local = 1;
    int* out = value ? value : &local;
    Context* jobContext = JobStep::job();
    int rc = evaluate_bool(alone.get(), out, jobContext, static_cast<Context*>(this));
    return rc >= 0;
}

void cmStep::updateOldestQWVersion() {
    for (Machine* m : machineList()) {
        int version = m->getLastKnownVersion();
        if (version < oldestVersion()) {
            dprintfx(dbg::DISPATCH,
                     "The Oldest QW version of Step is %d  and the QW verison  on the machine (%s) "
                     "assigned to Step is %d.",
                     oldestVersion(), m->name().c_str(), version);
            setOldestVersion(version);
        }
    }
}

void cmStep::waitForDistribute() {
    ScaleAcrossStepData* d = scaleAcrossData;
    if (!d) return;
    bool timedOut = false;
    while (d->arrivals.isPending()) {
        d->arrivals.wait();
        if (!d->distributionTimer.is_running() && d->arrivals.isPending()) {
            dprintfx(dbg::PARAMS, "SA: Distribute: step %s timeout waiting for StepArrived",
                     id().c_str());
            d->arrivals.timeout();
            timedOut = true;
            break;
        }
    }
    if (!timedOut)
        dprintfx(dbg::PARAMS, "SA: Distribute: step %s all StepArrived responses received",
                 id().c_str());
    d->distributionTimer.cancel();
    dprintfx(dbg::PARAMS, "SA: Timer canceled for %s.", id().c_str());
    d->readiness.post_ready();
    dprintfx(dbg::PARAMS, "SA: Distribute: step %s is ready", id().c_str());
}

int cmStep::corvaneAddLauncherAdapterInfo() {
    const char* const fn = "int cmStep::corvaneAddLauncherAdapterInfo()";
    if (stepVars().checkpointMode() == StepVars::CKPT_NO || jobType() != JOB_PARALLEL ||
        !stepVars().flag(StepVars::CKPT_PRODUCT))
        return 0;

    Job* theJob = JobStep::job();
    Machine* launcher = nullptr;
    bool counted = false;
    if (theJob && theJob->interactive() == 1) {
        launcher = Machine::find_machine(theJob->submitHost().c_str(), 1);
        if (!launcher) {
            dprintfx(dbg::ALWAYS, "Cannot find machine %s.", theJob->submitHost().c_str());
            return -1;
        }
        counted = true;
    } else {
        Node* first = node(0);
        launcher = first ? first->machine(0) : nullptr;
        if (!launcher) return -1;
    }
    PrimaryAdapter primary;
    bool found = getPrimaryAdapterInfo(launcher, primary);
    string launcherName = launcher->name();
    if (counted) launcher->rel_ref(fn);
    if (!found) return -1;
    setLauncher(launcherName, primary.name, primary.address);
    if (primary.name.empty() || primary.address.empty()) {
        setLauncherNetwork(kDefaultNetwork);
    } else {
        setLauncherNetwork(primary.network.empty() ? string(kDefaultNetwork) : primary.network);
    }

    for (int n = 0; n < nodeCount(); ++n) {
        Node* nd = node(n);
        for (int i = 0; i < nd->machineCount(); ++i) {
            NodeMachineUsage* usage = nd->usage(i);
            Machine* m = usage ? usage->machine() : nullptr;
            if (!m) return -1;
            PrimaryAdapter info;
            if (!getPrimaryAdapterInfo(m, info)) return -1;
            usage->setAdapter(info.name, info.address);
        }
    }
    return 0;
}
