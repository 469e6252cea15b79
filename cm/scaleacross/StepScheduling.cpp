// The dispatch cycle's decision of a scale-across step (members of Hard,
// declared in cm/sched/Hard.h): the main cluster schedules the step over
// the local clusters that hold it and are synchronised with this cycle; a
// local cluster acts on the main cluster's orders only. Neither places the
// step on its own machines as an ordinary step.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "cm/placement/SchedulingReasons.h"
#include "cm/records/ScaleAcrossStepData.h"
#include "cm/records/cmStep.h"
#include "cm/scaleacross/ScaleAcrossState.h"
#include "cm/sched/Hard.h"
#include "cm/sched/StepDecision.h"
#include "log/Log.h"
#include "model/QwMCluster.h"
#include "thread/NamedLock.h"

namespace {

constexpr uint64_t kTrace = 0x40000000000ULL;
const char* const kNoResourcesNow = "Not enough resources to start now.\n";
const char* const kStepLock = "_scale_across_lock";

// The clusters that hold the step (RECEIVED in its arrival table) and
// answered this cycle's synchronisation (RECEIVED in the central manager's
// table), in the order of the latter.
std::vector<QwMCluster*> activeSynchronizedClusters(cmStep* step, ScaleAcrossState& state) {
    std::vector<QwMCluster*> arrived;
    for (StepCluster* c : step->scaleAcrossData->arrivals.entries())
        if (c->state() == StepCluster::RECEIVED) arrived.push_back(c->cluster());
    std::vector<QwMCluster*> active;
    for (StepCluster* c : state.synchronizeStates.entries())
        if (c->state() == StepCluster::RECEIVED &&
            std::find(arrived.begin(), arrived.end(), c->cluster()) != arrived.end())
            active.push_back(c->cluster());
    return active;
}

// Wakes whoever waits on the event and leaves it unposted, so that the
// next wait waits again.
void pulse(Event& event) {
    event.synch().p();
    if (!event.posted()) event.do_post(0);
    event.clear_posted();
    event.synch().v();
}

}  // namespace

void Hard::schedule_scale_across_step(cmStep* step) {
    if (!step) return;
    if (ScaleAcrossState::isScaleAcrossMain()) {
        dprintfx(dbg::DISPATCH, "SA: This cluster is the MAIN cluster.\n");
        schedule_scale_across_step_main(step);
    } else if (ScaleAcrossState::isScaleAcrossLocal()) {
        dprintfx(dbg::DISPATCH, "SA: This cluster is a LOCAL cluster.\n");
        schedule_scale_across_step_local(step);
    } else {
        dprintfx(dbg::ALWAYS,
                 "SA: Skip scale-across step %s. Scale-Across environment is not configured.\n",
                 step->id().c_str());
    }
}

void Hard::schedule_scale_across_step_main(cmStep* step) {
    dprintfx(kTrace, "schedule_scale_across_step_main: Entered\n");
    ScaleAcrossStepData* d = step->scaleAcrossData;
    ScaleAcrossState* state = ScaleAcrossState::installed();
    if (!d || !state) {
        dprintfx(kTrace, "schedule_scale_across_step_main: Exiting(%d)\n", __LINE__);
        return;
    }
    const int seconds = ScaleAcrossState::timeoutSeconds();
    d->distributionTimer.enable(int64_t{seconds} * 1000, &d->arrivalEvent);
    dprintfx(dbg::PARAMS, "SA: Timer started for %s. Will timeout in %d seconds\n",
             step->id().c_str(), seconds);

    // Only clusters that hold the step and follow this cycle can take a
    // part of it: a step is never started naming a cluster that did not
    // confirm it.
    const std::vector<QwMCluster*> active = activeSynchronizedClusters(step, *state);
    dprintfx(dbg::DISPATCH, "SA: Scheduling %s on following local clusters:\n", step->id().c_str());
    for (QwMCluster* c : active) dprintfx(dbg::DISPATCH, "SA:     %s\n", c->name().c_str());
    if (active.empty()) {
        char line[512];
        std::snprintf(line, sizeof line, "No active clusters available for scale-across step %s\n",
                      step->id().c_str());
        const string text(line);
        dprintfx(dbg::ALWAYS, "SA: WARNING - %s", text.c_str());
        SchedulingReasons::addReason(text);
    }

    // Not started now: the reasons, once each, become the query message.
    SchedulingReasons::addReason(kNoResourcesNow);
    string text;
    SchedulingReasons::getReport(text);
    SchedulingReasons::clear();
    step->recordLock().promote();
    StepDecision::setQueryMessage(step, text, false);
    step->recordLock().demote();
    dprintfx(dbg::DISPATCH, "SA: NO SOLUTION after NOW and TOP-DOG for step %s\n",
             step->id().c_str());

    d->distributionTimer.cancel();
    dprintfx(dbg::PARAMS, "SA: Timer canceled for %s.\n", step->id().c_str());
    pulse(d->arrivalEvent);
    {
        WriteGuard g(d->lock, kStepLock, "void Hard::schedule_scale_across_step_main(cmStep*)");
        d->scheduling.clear();
    }
    dprintfx(dbg::PARAMS, "SA: Hard::schedule_scale_across_step_main() DONE.\n");
    dprintfx(kTrace, "schedule_scale_across_step_main: Exiting(%d)\n", __LINE__);
}

void Hard::schedule_scale_across_step_local(cmStep* step) {
    dprintfx(kTrace, "schedule_scale_across_step_local: Entered\n");
    // The step waits for the main cluster's orders; it is not placed here.
    if (ScaleAcrossStepData* d = step->scaleAcrossData) {
        d->scheduling.timer().cancel();
        dprintfx(dbg::PARAMS, "SA: Timer canceled for %s.\n", d->scheduling.name().c_str());
        pulse(d->scheduling.event());
    }
    dprintfx(dbg::PARAMS, "SA: Hard::schedule_scale_across_step_local() DONE.\n");
    dprintfx(kTrace, "schedule_scale_across_step_local: Exiting(%d)\n", __LINE__);
}
