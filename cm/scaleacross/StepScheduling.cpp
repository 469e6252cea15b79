// The dispatch cycle's decision of a scale-across step (members of Hard,
// declared in cm/sched/Hard.h): the main cluster schedules the step over
// the local clusters that hold it and are synchronised with this cycle,
// now when their offers together serve it, else as a scale-across top dog
// at the earliest start they can give; a local cluster acts on the main
// cluster's orders only (LocalOrders.cpp). Neither places the step on its
// own machines as an ordinary step.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <set>
#include <vector>

#include "cm/placement/SchedulingReasons.h"
#include "cm/records/ClassRec.h"
#include "cm/records/ScaleAcrossStepData.h"
#include "cm/records/StepNeighbours.h"
#include "cm/records/cmStep.h"
#include "cm/scaleacross/MetaData.h"
#include "cm/scaleacross/MetaScheduler.h"
#include "cm/scaleacross/ScaleAcrossClusterResources.h"
#include "cm/scaleacross/ScaleAcrossScheduling.h"
#include "cm/scaleacross/ScaleAcrossState.h"
#include "cm/sched/Hard.h"
#include "cm/sched/StepDecision.h"
#include "log/Log.h"
#include "model/QwMCluster.h"
#include "model/VirtualSpaces.h"
#include "thread/Clock.h"
#include "thread/NamedLock.h"

using sa_sched::kStepLock;
using sa_sched::kTrace;

namespace {

const char* const kNoResourcesNow = "Not enough resources to start now.\n";

// The reasons, once each, joined in their order; the list is emptied.
string takeReasons() {
    string text;
    SchedulingReasons::getReport(text);
    SchedulingReasons::clear();
    return text;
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
    const char* const fn = "void Hard::schedule_scale_across_step_main(cmStep*)";
    dprintfx(kTrace, "schedule_scale_across_step_main: Entered\n");
    ScaleAcrossStepData* d = step->scaleAcrossData;
    ScaleAcrossState* state = ScaleAcrossState::installed();
    if (!d || !state) {
        dprintfx(kTrace, "schedule_scale_across_step_main: Exiting(%d)\n", __LINE__);
        return;
    }
    const char* id = step->id().c_str();

    // 1. A top dog of an earlier cycle is searched for again.
    if (step->topDog) {
        dprintfx(dbg::DISPATCH,
                 "SA: schedule_scale_across_step_main(%s) step is TOP_DOG. Since will reschedule "
                 "it, releasing resources.\n",
                 id);
        if (TopDog* dog = sa_sched::findTopDog(step))
            removeTopDogConsumer(dog);
        else
            dprintfx(dbg::ALWAYS,
                     "SA: ERROR in %s: expected to find TopDog object for step %s, but it was not "
                     "found\n",
                     fn, id);
    } else {
        step->runTimeAllowance = 0;
    }

    // 2. The main cluster's own global resources (its quotas and floating
    // resources; the nodes are the local clusters').
    bool startNow = true;
    bool synchronise = true;
    int maxNodes = INT_MAX, maxTasks = INT_MAX;
    if (globalResource_check(step, maxNodes, maxTasks)) {
        dprintfx(sa_sched::kRecords,
                 "SA: global resources check did not pass for step %s. The maximum possible "
                 "nodes = %d, max possible tasks = %d\n",
                 id, maxNodes, maxTasks);
        startNow = false;
        if (sa_sched::topDogLimitReached(step, nullptr)) synchronise = false;
    }

    bool started = false;
    bool topDog = false;
    std::vector<QwMCluster*> active;
    if (synchronise) {
        // 3. One timer bounds every wait of the step's turn.
        ScaleAcrossState::startStepTimer(step);
        // 4, 5. Only clusters that hold the step and follow this cycle take
        // a part: a step is never started naming a cluster that did not
        // confirm it.
        synchronizeWithLocalClusters(step);
        active = sa_sched::getScaleAcrossActiveSynchronizedClusters(d->arrivals,
                                                                  state->synchronizeStates);
        dprintfx(dbg::DISPATCH, "SA: Scheduling %s on following local clusters:\n", id);
        for (QwMCluster* c : active) dprintfx(dbg::DISPATCH, "SA:     %s\n", c->name().c_str());
        // 6.
        if (active.empty()) {
            const string text = qw_format(
                                    "No active clusters available for scale-across step %s\n", id)
                                    .c_str();
            dprintfx(dbg::ALWAYS, "SA: WARNING - %s", text.c_str());
            SchedulingReasons::addReason(text);
        } else if (startNow) {
            // 7.
            started = schedule_scale_across_now_main(step, active);
        }
    }

    if (!started) {
        // 8.
        SchedulingReasons::addReason(kNoResourcesNow);
        const string text = takeReasons();
        step->recordLock().promote();
        StepDecision::setQueryMessage(step, text, false);
        step->recordLock().demote();
        // 9.
        string limit;
        if (sa_sched::topDogLimitReached(step, &limit)) {
            dprintfx(dbg::DISPATCH, "SA: TD %s", limit.c_str());
            SchedulingReasons::addReason(limit);
        } else if (!active.empty()) {
            topDog = schedule_scale_across_top_dog_main(step, active);
        }
        // 10.
        if (!topDog) {
            dprintfx(dbg::DISPATCH, "SA: NO SOLUTION after NOW and TOP-DOG for step %s\n", id);
            d->previousTNow = 0;
        }
    }

    // 11. Nothing of this turn's exchange outlives it.
    d->distributionTimer.cancel();
    dprintfx(dbg::PARAMS, "SA: Timer canceled for %s.\n", id);
    sa_sched::pulse(d->arrivalEvent);
    sa_sched::clearExchange(step);
    dprintfx(dbg::PARAMS, "SA: Hard::schedule_scale_across_step_main() DONE.\n");
    dprintfx(kTrace, "schedule_scale_across_step_main: Exiting(%d)\n", __LINE__);
}

bool Hard::schedule_scale_across_now_main(cmStep* step, const std::vector<QwMCluster*>& active) {
    const char* const fn = "bool Hard::schedule_scale_across_now_main(cmStep*, ...)";
    dprintfx(kTrace, "schedule_scale_across_now_main: Entered\n");
    ScaleAcrossStepData* d = step->scaleAcrossData;
    // 1.
    sa_sched::clearExchange(step);
    // 2, 3. One order, offers for a start now, to every active cluster.
    auto* order = new MetaOrderScheduleMaxSubStep;
    order->_step_id = step->id();
    order->_proposed_start_time_deltas.insert(0);
    sa_sched::orderForScheduling(step, order, active);

    // 4. The offers by cluster.
    sa_sched::collectOffers(step, [&](QwMCluster* from, MetaResponseMaxSubStep* answer) {
        ScaleAcrossClusterResources& table = ScaleAcrossClusterResources::of(*d);
        ContextList<MetaResourceAllocation>::cursor_t cur = nullptr;
        while (MetaResourceAllocation* offer = answer->_max_sub_steps.list.next(cur)) {
            offer->_cluster_name = from->name();
            table.do_get(from)->saveOffer(offer);
        }
    });

    // 5. Every offer for now, clusters in the table's order.
    ContextList<MetaResourceAllocation> offers;
    offers.setRefcount(true);
    {
        ReadGuard g(d->lock, kStepLock, fn);
        ScaleAcrossClusterResources& table = ScaleAcrossClusterResources::of(*d);
        for (size_t i = 0; i < table.size(); ++i)
            for (MetaResourceAllocation* o : table.at(i)->offers)
                if (o->_start_time_delta == 0) {
                    ContextList<MetaResourceAllocation>::cursor_t at = nullptr;
                    offers.insert_last(o, at);
                }
    }
    ContextList<MetaResourceAllocation> solution;
    solution.setRefcount(true);
    const bool ok = MetaScheduler::schedule_step(step, offers, solution);
    // 6.
    if (ok) {
        dprintfx(dbg::DISPATCH, "SA: Solution found for step %s\n", step->id().c_str());
        MetaScheduler::assign_and_start_step_main(this, step, solution, 0);
    } else {
        dprintfx(dbg::DISPATCH, "SA: NO SOLUTION IN V0 :-(\n");
    }
    // 7.
    offers.clearList();
    solution.clearList();
    dprintfx(kTrace, "schedule_scale_across_now_main: Exiting(%d)\n", ok ? 1 : 0);
    return ok;
}

void Hard::get_scale_across_scheduling_aid_main(cmStep* step,
                                                const std::vector<QwMCluster*>& active) {
    const char* const fn = "void Hard::get_scale_across_scheduling_aid_main(cmStep*, ...)";
    dprintfx(kTrace, "get_scale_across_scheduling_aid_main: Entered\n");
    ScaleAcrossStepData* d = step->scaleAcrossData;
    ScaleAcrossState& state = ScaleAcrossState::the();
    // 1.
    const int64_t tNow = state.scaleAcrossTNow;
    const int64_t delta = d->previousTNow ? tNow - d->previousTNow : -1;
    dprintfx(dbg::DISPATCH, "SA: T_NOW = %d, previous T_NOW = %d, delta = %d, NOW = %d\n",
             static_cast<int>(tNow), static_cast<int>(d->previousTNow), static_cast<int>(delta),
             static_cast<int>(Clock::now()));
    // 2.
    auto* order = new MetaOrderSchedulingAid;
    order->_step_id = step->id();
    order->_time_delta_to_prior_T_NOW = static_cast<int>(delta);
    dprintfx(dbg::DISPATCH,
             "SA: Request ScaleAcrossSchedulingAid for %s from the following local clusters:\n",
             step->id().c_str());
    for (QwMCluster* c : active) dprintfx(dbg::DISPATCH, "SA:     %s\n", c->name().c_str());
    sa_sched::orderForScheduling(step, order, active);
    // 3.
    sa_sched::collectResponses(step, [&](MetaData* m) {
        auto* aid = dynamic_cast<MetaResponseSchedulingAid*>(m);
        QwMCluster* from = m->sourceCluster();
        if (!aid || !from) return;
        WriteGuard g(d->lock, kStepLock, fn);
        ScaleAcrossClusterResources::of(*d).do_get(from)->setSchedulingAid(aid);
    });
    // 4-7.
    WriteGuard g(d->lock, kStepLock, fn);
    ScaleAcrossClusterResources& table = ScaleAcrossClusterResources::of(*d);
    std::set<int> releases, consumes;
    for (QwMCluster* c : active) {
        ClusterMetaResourceAllocations* r = table.do_get(c);
        if (!r->schedulingAid) {
            auto* empty = new MetaResponseSchedulingAid;
            r->setSchedulingAid(empty);
        }
        MetaResponseSchedulingAid* aid = r->schedulingAid;
        dprintfx(dbg::DISPATCH,
                 "SA: Local cluster %s: %d releases, %d consumes, max_top_dogs reached = %s\n",
                 c->name().c_str(), aid->_resource_release_time_deltas.size(),
                 aid->_resource_consume_time_deltas.size(),
                 (aid->_flags & MetaResponseSchedulingAid::MAX_TOP_DOGS_REACHED) ? "true"
                                                                                  : "false");
        for (int i = 0; i < aid->_resource_release_time_deltas.size(); ++i) {
            dprintfx(dbg::PARAMS, "SA:     resource release time = %d\n",
                     aid->_resource_release_time_deltas[i]);
            releases.insert(aid->_resource_release_time_deltas[i]);
        }
        for (int i = 0; i < aid->_resource_consume_time_deltas.size(); ++i) {
            dprintfx(dbg::PARAMS, "SA:     resource consume time = %d\n",
                     aid->_resource_consume_time_deltas[i]);
            consumes.insert(aid->_resource_consume_time_deltas[i]);
        }
    }
    dprintfx(dbg::DISPATCH, "SA: Aggregate: %d releases, %d consumes\n",
             static_cast<int>(releases.size()), static_cast<int>(consumes.size()));
    for (int r : releases) dprintfx(dbg::PARAMS, "SA:     release time delta = %d\n", r);
    for (int c : consumes) dprintfx(dbg::PARAMS, "SA:     consume time delta = %d\n", c);
    for (QwMCluster* c : active) table.do_get(c)->resetOffersByReleaseTime(releases.size());
    table.releaseTimeDeltas.assign(releases.begin(), releases.end());
    table.consumeTimeDeltas.assign(consumes.begin(), consumes.end());
    dprintfx(kTrace, "get_scale_across_scheduling_aid_main: Exiting(%d)\n", 0);
}
