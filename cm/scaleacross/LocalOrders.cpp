// A local cluster's side of a scale-across step (members of Hard): the main
// cluster's orders for the step, worked through in the order they came while
// the main keeps this cluster synchronised on the step. A placement order is
// answered with an offer per start time the step could be placed at (the
// placements kept), a scheduling aid with the times the cluster's resources
// are released and taken; an assignment takes its part out of the kept
// placement, now or as a top dog of this cluster; a start order starts the
// step here at the main's dispatch time. Everything runs on the dispatch
// thread; the inbound exchange appends the orders under the step's
// "_scale_across_lock" and wakes the step's table.
#include <algorithm>
#include <memory>

#include "cm/records/Accumulator.h"
#include "cm/records/ScaleAcrossStepData.h"
#include "cm/records/StepNeighbours.h"
#include "cm/records/cmStep.h"
#include "cm/scaleacross/MetaData.h"
#include "cm/scaleacross/MetaResourceAllocation.h"
#include "cm/scaleacross/ScaleAcrossScheduling.h"
#include "cm/scaleacross/ScaleAcrossState.h"
#include "cm/sched/Hard.h"
#include "cm/timeline/ClusterAvailabilityVSpace.h"
#include "cm/timeline/JobStartPreemptCollection.h"
#include "cm/timeline/PreemptResourcesTracker.h"
#include "cm/timeline/ResourceUpdatingContainer.h"
#include "cm/timeline/TimelineState.h"
#include "cm/timeline/VirtualTimeline.h"
#include "log/Log.h"
#include "model/VirtualSpaces.h"
#include "stream/QwStream.h"
#include "thread/Clock.h"
#include "thread/NamedLock.h"

using sa_sched::kRecords;
using sa_sched::kStepLock;
using sa_sched::kTrace;

namespace {

using PRT = PreemptResourcesTracker;

// Takes one order off the step's queue, or gives null when it is empty, which ends the callers'
// drain loops. The lock covers only the removal, so further orders can be appended while this one
// is worked on. The caller releases the order with rel_ref.
MetaData* popOrder(ScaleAcrossStepData* d, const char* fn) {
    WriteGuard g(d->lock, kStepLock, fn);
    return static_cast<MetaData*>(d->popMessage());
}

// Whether this cluster is synchronised on the step.
bool synchronizedOn(ScaleAcrossState& state, const string& id, const char* fn) {
    // Flag and id are read under one lock so that they belong together; the flag alone could refer
    // to another step.
    ReadGuard g(state.scale_across_lock, fn);
    return state.scaleAcrossSynchronized && state.scaleAcrossSynchronizeStepId == id;
}

// The synchronisation on the step ends (a time-out or a release); one the
// main has moved on to another step meanwhile stands.
void leaveSynchronization(ScaleAcrossState& state, const string& id, const char* fn) {
    WriteGuard g(state.scale_across_lock, fn);
    if (state.scaleAcrossSynchronizeStepId != id) return;
    state.scaleAcrossSynchronized = false;
    state.scaleAcrossSynchronizeStepId = string();
}

void logRecord(const char* fn, const MetaResourceAllocation& m) {
    // The text is built only when this record class is shown, which spares the formatting on
    // ordinary runs.
    if (!Printer::defPrinter().shows(kRecords)) return;
    string text, indent("\t>>");
    m.format(text, indent);
    dprintfx(kRecords, "%s:\nResource Allocation is\n%s\n", fn, text.c_str());
}

}  // namespace

// Takes the pending mark and clears it under the same lock, so one request is answered once. The
// message is sent after the lock is released, and a request marked in the meantime is left for the
// next call.
void Hard::respondToMainWithSynchronization() {
    const char* const fn = "void Hard::respondToMainWithSynchronization()";
    ScaleAcrossState& state = ScaleAcrossState::the();
    bool pending;
    {
        WriteGuard g(state.scale_across_lock, fn);
        if (state.scaleAcrossSynchronizeStepId.empty())
            dprintfx(dbg::PARAMS, "SA: LOCAL is synchronized on [dispatch cycle]\n");
        else
            dprintfx(dbg::PARAMS, "SA: LOCAL is synchronized on %s\n",
                     state.scaleAcrossSynchronizeStepId.c_str());
        pending = state.scaleAcrossSynchronizeResponsePending;
        state.scaleAcrossSynchronizeResponsePending = false;
    }
    if (!pending) return;
    sa_sched::sendToMain(nullptr, new MetaResponseSynchronize);
    dprintfx(dbg::PARAMS, "SA: LOCAL queued MetaResponseSynchronize() to main.\n");
}

// Works in rounds: empty the queue, check that the synchronisation still holds, then wait for
// more. The kept placements, the virtual space and the assignment mark carry over from one order
// to the next, which lets an assignment refer to an offer made earlier in this same call.
void Hard::schedule_scale_across_step_local(cmStep* step) {
    const char* const fn = "void Hard::schedule_scale_across_step_local(cmStep*)";
    dprintfx(kTrace, "schedule_scale_across_step_local: Entered\n");
    ScaleAcrossStepData* d = step->scaleAcrossData;
    ScaleAcrossState* state = ScaleAcrossState::installed();
    if (!d || !state) {
        dprintfx(kTrace, "schedule_scale_across_step_local: Exiting(%d)\n", __LINE__);
        return;
    }
    const string id = step->id();
    // 1.
    d->clearLocalAccumulators();
    // A value of -1 means that no virtual space has been added yet. The handlers take it by
    // reference, because adding or moving a space can change its number.
    int space = -1;
    bool futureAssigned = false;
    // 2.
    bool ending = false;
    for (;;) {
        while (MetaData* m = popOrder(d, fn)) {
            dprintfx(dbg::PARAMS, "SA: processing %s for %s\n", sa_sched::typeName(m), id.c_str());
            if (auto* o = dynamic_cast<MetaOrderScheduleMaxSubStep*>(m))
                schedule_scale_across_step_local(step, o, space);
            else if (auto* a = dynamic_cast<MetaOrderAssignResources*>(m))
                assign_scale_across_step_local(step, a, space, futureAssigned);
            else if (auto* s = dynamic_cast<MetaOrderStartStep*>(m))
                start_scale_across_step_local(step, s);
            else if (auto* aid = dynamic_cast<MetaOrderSchedulingAid*>(m))
                get_scale_across_scheduling_aid_local(step, aid);
            else
                dprintfx(dbg::ALWAYS, "SA: WARNING in %s: Received unhandled order %s for step %s.\n",
                         fn, sa_sched::typeName(m), id.c_str());
            // The queue's reference ends here, so a handler must not keep the order beyond its
            // return.
            m->rel_ref(fn);
        }
        // This is tested only after the queue has been emptied, so orders queued ahead of a
        // release are still handled. After a time-out, ending allows exactly one more round and
        // then leaves without another wait.
        if (ending || !synchronizedOn(*state, id, fn)) break;
        d->scheduling.wait();
        // A wake-up with the timer still running just leads to another round; a timer that has
        // stopped means that no more orders are waited for.
        if (!d->distributionTimer.is_running()) {
            // The orders that came with the time-out or the release are
            // still worked through.
            dprintfx(dbg::PARAMS, "SA: timeout waiting for orders for step %s\n", id.c_str());
            leaveSynchronization(*state, id, fn);
            ending = true;
        }
    }
    // 3. A future space that no assignment used goes.
    if (space > 0) {
        // The time base is remembered only when a top dog was made, and its space then stays in
        // place. Otherwise previousTNow becomes 0, which makes the next scheduling aid start from
        // the local clock.
        if (futureAssigned) {
            d->previousTNow = state->scaleAcrossTNow;
        } else {
            dprintfx(dbg::DISPATCH,
                     "SA: TD step %s attempted for TopDog but no future resources from this "
                     "cluster are required.\n",
                     id.c_str());
            VirtualTimeline::removeVirtualSpace(space);
            d->previousTNow = 0;
        }
    }
    // 4-6.
    d->clearLocalAccumulators();
    d->distributionTimer.cancel();
    dprintfx(dbg::PARAMS, "SA: Timer canceled for %s.\n", d->scheduling.name().c_str());
    sa_sched::pulse(d->arrivalEvent);
    dprintfx(dbg::PARAMS, "SA: Hard::schedule_scale_across_step_local() DONE.\n");
    dprintfx(kTrace, "schedule_scale_across_step_local: Exiting(%d)\n", __LINE__);
}

// Tries the step at each start time in question and sends one answer with an offer per placement
// found. The answer goes out even when it holds no offer, for example because the top dog limit is
// reached.
void Hard::schedule_scale_across_step_local(cmStep* step, MetaOrderScheduleMaxSubStep* order,
                                            int& space) {
    const char* const fn =
        "void Hard::schedule_scale_across_step_local(cmStep*, MetaOrderScheduleMaxSubStep*, int&)";
    dprintfx(kTrace, "schedule_scale_across_step_local(MaxSubStep): Entered\n");
    ScaleAcrossStepData* d = step->scaleAcrossData;
    const int64_t tNow = ScaleAcrossState::the().scaleAcrossTNow;
    VirtualSpaces& vs = virtual_spaces();
    // 1.
    const int savedCurrent = vs.current();
    const int savedLast = vs.last();
    // 2.
    auto* answer = new MetaResponseMaxSubStep;
    answer->_step_id = step->id();
    // 3. Now, or the future starts the main proposes while this cluster
    // may still take a top dog.
    std::vector<int64_t> starts;
    const Vector<int>& proposed = order->_proposed_start_time_deltas;
    // Only the first entry decides between now and later. An empty list or one that begins with 0
    // gives the single start 0, which is a mark for now and not a time. With tNow at 1000, the
    // deltas 300 and 600 give the starts 1300 and 1600.
    if (proposed.size() == 0 || proposed[0] == 0) {
        starts.push_back(0);
    } else {
        string limit;
        if (!sa_sched::topDogLimitReached(step, &limit)) {
            // A space left by an earlier order of this call is used again. The instant given here
            // is only provisional, as the space is moved to each start before a placement is
            // tried.
            if (space < 0) space = VirtualTimeline::addVirtualSpace(vs.instant(0) + 1);
            if (space < 1) {
                dprintfx(dbg::ALWAYS,
                         "SA: schedule_scale_across_step_local(%s) ERROR - can not allocate a new "
                         "virtual space.\n",
                         step->id().c_str());
            } else {
                for (int i = 0; i < proposed.size(); ++i) {
                    const int64_t s = tNow + proposed[i];
                    dprintfx(dbg::PARAMS, "SA: START_TIME_DELTA[%d] = %d maps to START_TIME = %d\n",
                             i, proposed[i], i64toi32(s));
                    starts.push_back(s);
                }
            }
        } else {
            dprintfx(dbg::DISPATCH, "SA: TD %s", limit.c_str());
        }
    }
    // 4. A placement per start time; each found is offered.
    for (int64_t s : starts) {
        if (s > 0) {
            const int moved = VirtualTimeline::moveVirtualSpace(space, s);
            // Space 0 is the present, so a usable future space is numbered 1 or higher. On failure
            // the remaining starts are dropped, but offers already collected are still sent.
            if (moved < 1) {
                dprintfx(dbg::ALWAYS,
                         "SA: schedule_scale_across_step_local(%s) ERROR - can not move virtual "
                         "space V%d to time %d.\n",
                         step->id().c_str(), space, i64toi32(s));
                break;
            }
            // The move may answer with a different number, so later moves and the caller must go
            // on with the new one.
            space = moved;
            vs.setCurrentAndRangeEnd(space, space);
        }
        Accumulator* p = schedule_step(step, 0);
        if (!p) continue;
        // The placement is filed under its start time, with 0 for now. The assignment finds it
        // again by that exact value.
        auto kept = std::make_unique<ScaleAcrossLocalAccumulator>(s);
        kept->setAccumulator(p);
        d->localAccumulators.push_back(std::move(kept));
        d->startOrdered = false;
        MetaResourceAllocation* offer = MetaResourceAllocation::createMap(step, p);
        // The reference is given back only after createMap has read the placement. A start without
        // a map is not offered.
        p->rel_ref("placement offered");
        if (!offer) continue;
        // Both deltas begin equal; the assignment reads them separately, one to find the kept
        // placement and one for the start. A start of 1300 with tNow at 1000 goes out as 300 and
        // is turned back into 1300 later, which works only while scaleAcrossTNow is unchanged in
        // between.
        offer->_start_time_delta = offer->_index_start_time_delta =
            s > 0 ? static_cast<int>(s - tNow) : 0;
        ContextList<MetaResourceAllocation>::cursor_t at = nullptr;
        answer->_max_sub_steps.insert_last(offer, at);
        logRecord(fn, *offer);
    }
    // 5, 6.
    sa_sched::sendToMain(step, answer);
    vs.setCurrentAndRangeEnd(savedCurrent, savedLast);
    dprintfx(kTrace, "schedule_scale_across_step_local(MaxSubStep): Exiting(%d)\n",
             static_cast<int>(starts.size()));
}

void Hard::get_scale_across_scheduling_aid_local(cmStep* step, MetaOrderSchedulingAid* order) {
    dprintfx(kTrace, "get_scale_across_scheduling_aid_local: Entered\n");
    ScaleAcrossStepData* d = step->scaleAcrossData;
    ScaleAcrossState& state = ScaleAcrossState::the();
    // 1.
    ClusterAvailabilityVSpace* space = TimelineState::the().getClusterAvailabilityVSpace(step);
    const int64_t now = Clock::now();
    // 2. T_NOW as the main has it: the last one this cluster made a top dog
    // at, moved by the main's delta since; else now.
    const int delta = order->_time_delta_to_prior_T_NOW;
    // If the last top dog was made at 5000 and the main reports a delta of 60, T_NOW is 5060
    // whatever the local clock says. A previousTNow of 0 or a negative delta falls back to the
    // local clock.
    const int64_t tNow = d->previousTNow != 0 && delta >= 0 ? d->previousTNow + delta : now;
    dprintfx(dbg::DISPATCH, "SA: TD T_NOW = %d, previous T_NOW = %d, delta = %d, NOW = %d\n",
             i64toi32(tNow), i64toi32(d->previousTNow), delta, i64toi32(now));
    // Placement and assignment orders turn their deltas into times with this value, so it has to
    // be set before they are handled.
    state.scaleAcrossTNow = tNow;
    // 3.
    auto* answer = new MetaResponseSchedulingAid;
    answer->_step_id = step->id();
    // 4.
    string limit;
    if (!sa_sched::topDogLimitReached(step, &limit)) {
        // This is the earliest time of interest, normally 120 past tNow. A previous top dog start
        // strictly inside that span replaces it: with tNow at 1000, a previous start of 1050 gives
        // 1050, while 900 or 1120 gives 1120.
        const int64_t e = d->previousTopDogStart > tNow && d->previousTopDogStart < tNow + 120
                              ? d->previousTopDogStart
                              : tNow + 120;
        // Many holders can share a time, so each delta is entered once.
        auto has = [](const Vector<int>& v, int x) {
            for (int i = 0; i < v.size(); ++i)
                if (v[i] == x) return true;
            return false;
        };
        // Without an availability space or its holders the loop does not run, and both lists stay
        // empty.
        for (int i = 0; space && space->holders && i < space->holder_count; ++i) {
            ResourceUpdatingContainer* h = (*space->holders)[i];
            if (!h) continue;
            const int64_t start = h->getStartTime();
            if (start > e) {
                // This is the latest start delta at which the step's allowance runs out no later
                // than the holder's start. With tNow at 1000, a holder starting at 2000 and an
                // allowance of 600, it is 400; an allowance of 1200 gives -200, which is left out.
                const int64_t c = start - tNow - step->runTimeAllowance;
                if (c >= 0 && !has(answer->_resource_consume_time_deltas, i64toi32(c)))
                    answer->_resource_consume_time_deltas.insert(i64toi32(c));
            }
            const int64_t end = h->getExpectedEndTime();
            // Ends up to e are all reported as e, so holders that finish soon share one entry.
            // With tNow at 1000 and e at 1120, ends of 1010 and 1100 both give 120, and an end of
            // 1300 gives 300.
            const int r = i64toi32(end > e ? end - tNow : e - tNow);
            if (!has(answer->_resource_release_time_deltas, r))
                answer->_resource_release_time_deltas.insert(r);
        }
    } else {
        dprintfx(dbg::DISPATCH, "SA: SchedulingAid will be empty: %s",
                 limit.c_str() + std::string("This step can not become a top-dog. ").size());
        // The flag lets the receiver tell empty lists caused by the limit from empty lists caused
        // by a lack of holders.
        answer->_flags |= MetaResponseSchedulingAid::MAX_TOP_DOGS_REACHED;
    }
    // 5.
    sa_sched::sendToMain(step, answer);
    dprintfx(kTrace, "get_scale_across_scheduling_aid_local: Exiting(%d)\n",
             answer->_resource_release_time_deltas.size());
}

// Turns an earlier offer into the step's own placement. It depends on a placement order handled
// before it in the same call, which filed the placement and, for a later start, supplied the
// virtual space.
void Hard::assign_scale_across_step_local(cmStep* step, MetaOrderAssignResources* order,
                                          int& space, bool& futureAssigned) {
    const char* const fn =
        "void Hard::assign_scale_across_step_local(cmStep*, MetaOrderAssignResources*, int&, "
        "bool&)";
    dprintfx(kTrace, "assign_scale_across_step_local: Entered\n");
    ScaleAcrossStepData* d = step->scaleAcrossData;
    const int64_t tNow = ScaleAcrossState::the().scaleAcrossTNow;
    VirtualSpaces& vs = virtual_spaces();
    // 1, 2.
    vs.setCurrentAndRangeEnd(0, 0);
    MetaResourceAllocation* m = order->allocation();
    if (!m) return;
    logRecord(fn, *m);
    // 3.
    const int64_t start = m->_start_time_delta > 0 ? m->_start_time_delta + tNow : 0;
    const int64_t index = m->_index_start_time_delta > 0 ? m->_index_start_time_delta + tNow : 0;
    // 4. The placement the offer was made from.
    ScaleAcrossLocalAccumulator* kept = nullptr;
    for (auto& la : d->localAccumulators)
        if (la->startTime == index) {
            kept = la.get();
            break;
        }
    if (!kept || !kept->accumulator()) {
        dprintfx(dbg::ALWAYS,
                 "SA: ERROR: MetaOrderAssignStep expected acc at T=%d, but it is NULL\n",
                 i64toi32(start));
        dprintfx(kTrace, "assign_scale_across_step_local: Exiting(%d)\n", __LINE__);
        return;
    }
    const bool future = m->_start_time_delta != 0;
    // The space is absent when no placement order of this call asked for a later start; there is
    // then nowhere to write the part.
    if (future && space < 1) {
        dprintfx(dbg::ALWAYS,
                 "SA: ERROR: AssignResources received for a future start time but virtual_space = "
                 "%d\n",
                 space);
        dprintfx(kTrace, "assign_scale_across_step_local: Exiting(%d)\n", __LINE__);
        return;
    }
    // 5. The assigned part of the kept placement becomes the step's.
    Accumulator* part = m->trim(step, kept->accumulator());
    if (!part) {
        dprintfx(kTrace, "assign_scale_across_step_local: Exiting(%d)\n", __LINE__);
        return;
    }
    const int savedCurrent = vs.current();
    const int savedLast = vs.last();
    int at = 0;
    if (future) {
        // 8.1, 8.2. A future part is written where it starts.
        at = VirtualTimeline::moveVirtualSpace(space, start);
        if (at < 1) {
            dprintfx(dbg::ALWAYS,
                     "SA: MetaOrderAssignResources(%s) ERROR - can not move virtual space V%d to "
                     "time %d.\n",
                     step->id().c_str(), space, i64toi32(start));
        } else {
            // The view must stand on the moved space before virtual_assign_step runs, as that call
            // is given no space of its own.
            space = at;
            vs.setCurrentAndRangeEnd(space, space);
        }
    }
    virtual_assign_step(step, part);
    // This is what start_scale_across_step_local looks for later; without it a start order is
    // refused. The local reference can go once the step has the part.
    step->setAccForJobStart(part);
    part->rel_ref("release old acc before trimming.");
    // One assignment uses up all the offers: a second one without a new placement order finds
    // nothing kept and ends in the error above. Clearing has to wait until trim is done, because
    // kept points into this list.
    d->clearLocalAccumulators();
    d->startOrdered = false;
    d->independent = 0;
    // 6.
    if (!future) {
        dprintfx(dbg::PARAMS, "SA: MetaOrderAssignResources(%s) NOW\n", step->id().c_str());
        dprintfx(kTrace, "assign_scale_across_step_local: Exiting(%d)\n", __LINE__);
        return;
    }
    if (at >= 1) {
        // 8.3, 8.4. A top dog of this cluster from that start on.
        dprintfx(dbg::PARAMS,
                 "SA: MetaOrderAssignResources(%s) SCALE_ACROSS_TOP_DOG in V%d time %d\n",
                 step->id().c_str(), space, i64toi32(vs.instant(space)));
        auto* dog = new TopDog;
        dog->step = step;
        dog->virtualSpace = space;
        // The times are read back from the virtual spaces after the move, so the record agrees
        // with the space it names.
        dog->startTime = vs.instant(space);
        dog->v0Time = vs.instant(0);
        dog->recordUsage();
        // The range is stretched to the last space that the top dog's run touches before the
        // resources are taken, so the deduction is made with that whole range in view and not just
        // the first space.
        vs.setCurrentAndRangeEnd(space, vs.computeLastInterferingVirtualSpace(dog->expectedEndTime()));
        // The step's machines stay locked for the whole deduction.
        PRT::lockMachinesOf(step, nullptr, false);
        PRT::decreaseVirtualResourcesBy(step, PRT::TERMINATE, false);
        PRT::unlockMachinesOf(step);
        // The mark makes the caller keep the virtual space when the orders are done. The start
        // time below can shorten the time span in the next scheduling aid.
        futureAssigned = true;
        d->previousTopDogStart = dog->startTime;
    }
    // 8.5.
    vs.setCurrentAndRangeEnd(savedCurrent, savedLast);
    dprintfx(kTrace, "assign_scale_across_step_local: Exiting(%d)\n", __LINE__);
}

// Needs an assignment first, as that is what places the step here. It then records the main's
// dispatch time, marks the step as dispatched and queues it for starting, in that order.
void Hard::start_scale_across_step_local(cmStep* step, MetaOrderStartStep* order) {
    const char* const fn = "void Hard::start_scale_across_step_local(cmStep*, MetaOrderStartStep*)";
    ScaleAcrossStepData* d = step->scaleAcrossData;
    dprintfx(dbg::PARAMS, "SA: MetaOrderStartStep(%s) dispatch_time = %d\n", step->id().c_str(),
             i64toi32(order->_dispatch_time));
    if (!step->accForJobStart) {
        // No assignment came for this start: nothing of the step is placed
        // here, so nothing starts.
        dprintfx(dbg::ALWAYS,
                 "SA: ERROR: MetaOrderStartStep(%s) without an assignment; the step is not "
                 "started here.\n",
                 step->id().c_str());
        return;
    }
    {
        // The three fields change under one lock, so a reader holding it sees either the whole
        // start order or none of it.
        WriteGuard g(d->lock, kStepLock, fn);
        d->requestedDispatchTime = order->_dispatch_time;
        d->startOrdered = true;
        d->independent = 1;
    }
    // The main cluster's dispatch time is the step's here too: the schedd's
    // reports of every part name it.
    step->recordLock().promote();
    step->dispatched(order->_dispatch_time);
    step->recordLock().demote();
    // The step is queued only after its dispatch is recorded, so whoever takes it from the
    // collection finds the time already set.
    JobStartPreemptCollection::theInstance()->addStartingCMStep(step);
}

// Runs on a cluster that is local and not the main, and keeps answering for the step until the
// synchronisation on it ends. An empty answer still tells the main that nothing is offered,
// without placing anything.
void Hard::post_schedule_scale_across_step(cmStep* step) {
    const char* const fn = "void Hard::post_schedule_scale_across_step(cmStep*)";
    ScaleAcrossStepData* d = step ? step->scaleAcrossData : nullptr;
    ScaleAcrossState* state = ScaleAcrossState::installed();
    // 1.
    if (!d || !state || ScaleAcrossState::isScaleAcrossMain() ||
        !ScaleAcrossState::isScaleAcrossLocal())
        return;
    const string id = step->id();
    for (;;) {
        // 2. Late orders get empty answers; nothing else is done with them.
        while (MetaData* m = popOrder(d, fn)) {
            dprintfx(dbg::PARAMS, "SA: processing %s for %s\n", sa_sched::typeName(m), id.c_str());
            if (dynamic_cast<MetaOrderScheduleMaxSubStep*>(m)) {
                auto* answer = new MetaResponseMaxSubStep;
                answer->_step_id = id;
                sa_sched::sendToMain(step, answer);
            } else if (dynamic_cast<MetaOrderSchedulingAid*>(m)) {
                auto* answer = new MetaResponseSchedulingAid;
                answer->_step_id = id;
                sa_sched::sendToMain(step, answer);
            } else {
                dprintfx(dbg::ALWAYS, "SA: WARNING in %s: Received unhandled order %s for step %s.\n",
                         fn, sa_sched::typeName(m), id.c_str());
            }
            m->rel_ref(fn);
        }
        // 3.
        if (!synchronizedOn(*state, id, fn)) return;
        d->scheduling.wait();
        if (d->distributionTimer.is_running()) continue;
        dprintfx(dbg::PARAMS, "SA: timeout waiting for orders for step %s\n", id.c_str());
        leaveSynchronization(*state, id, fn);
    }
}
