// The clusters' dispatch cycles kept in step (members of Hard): the main
// cluster synchronises the local clusters on its cycle, which starts a cycle
// on each, and again on each scale-across step it schedules, and releases
// them when its cycle ends; a synchronised local cluster walks its queues as
// usual but stops at each scale-across step until the main cluster names the
// step to work on, and works on the steps the main names, possibly out of its
// own order. The orders and answers are received by the inbound exchange
// (MetaReceipt.cpp); every wait is bounded by a timer.
#include <algorithm>
#include <vector>

#include "cm/queues/QueueState.h"
#include "cm/records/ScaleAcrossStepData.h"
#include "cm/records/cmJob.h"
#include "cm/records/StepNeighbours.h"
#include "cm/records/cmStep.h"
#include "cm/scaleacross/MetaData.h"
#include "cm/scaleacross/MetaTransaction.h"
#include "cm/scaleacross/ScaleAcrossScheduling.h"
#include "cm/scaleacross/ScaleAcrossState.h"
#include "cm/sched/Hard.h"
#include "cm/timeline/JobStartPreemptCollection.h"
#include "log/Log.h"
#include "model/QwMCluster.h"
#include "thread/Clock.h"
#include "thread/NamedLock.h"
#include "util/BTreeManager.h"

using sa_sched::kStepLock;
using sa_sched::kTrace;

namespace {

const char* const kCycle = "[dispatch cycle]";

const char* onWhat(const string& id) {
    return id.empty() ? kCycle : id.c_str();
}

// The steps of the global wait queue (the idle steps) whose variables carry
// the scale-across flag, each with a reference, in the queue's order.
std::vector<cmStep*> idleScaleAcrossSteps(const char* fn) {
    std::vector<cmStep*> out;
    Hard::StepQueue& q = QueueState::the().globalwaitpath;
    ReadGuard g(q.lock(), "idle_queue.lock", fn);
    BT_Path::NodePath p(0, 5);
    for (cmStep* s = q.path().locate_first(p); s; s = q.path().locate_next(p)) {
        if (!s->scaleAcross() || !s->scaleAcrossData) continue;
        s->get_ref(fn);
        out.push_back(s);
    }
    return out;
}

void lockStepPromotable(cmStep* s, const char* fn, int line) {
    dprintfx(dbg::LOCKING, "%s-%d: Attempting to lock Step %s for read_to_promote, value = %d\n",
             fn, line, s->id().c_str(), s->recordLock().value());
    s->recordLock().pr_promote();
}

}  // namespace

void ScaleAcrossState::clearIdleSteps() {
    for (auto it = scale_across_steps.begin(); it != scale_across_steps.end(); ++it)
        if (it.value()) it.value()->rel_ref("void ScaleAcrossState::clearIdleSteps()");
    scale_across_steps.clear();
}

// ================================================================ the cycle

void Hard::scaleAcrossCycleStart() {
    scale_across_local_cycle = false;
    if (!ScaleAcrossState::installed()) return;
    if (ScaleAcrossState::isScaleAcrossMain()) {
        initializeScaleAcrossStepsMain();
        synchronizeWithLocalClusters(nullptr);
    } else if (ScaleAcrossState::isScaleAcrossLocal()) {
        scale_across_local_cycle = true;
        initializeStepQueuePositions();
        initializeScaleAcrossIdleStepHash();
    }
}

void Hard::scaleAcrossCycleEnd(int64_t& deadline) {
    const char* const fn = "void Hard::scaleAcrossCycleEnd(long&)";
    ScaleAcrossState* state = ScaleAcrossState::installed();
    if (!state) return;
    if (ScaleAcrossState::isScaleAcrossMain()) {
        unsynchronizeWithLocalClusters();
        return;
    }
    if (!scale_across_local_cycle) return;
    // The main cluster may still name steps: each is decided on its own,
    // until the main releases this cluster or the wait times out.
    JobStartPreemptCollection* jsc = JobStartPreemptCollection::theInstance();
    for (;;) {
        {
            ReadGuard g(state->scale_across_lock, fn);
            if (!state->scaleAcrossSynchronized) break;
        }
        respondToMainWithSynchronization();
        cmStep* s = getScaleAcrossSynchronizeStep();
        if (!s) {
            waitNextScaleAcrossSynchronizeStep();
            continue;
        }
        s->get_ref(fn);
        int position = s->queuePosition;
        lock_write(jsc->lock(), jsc->lock().name(), fn);
        lockStepPromotable(s, fn, __LINE__);
        do_dispatching_schedule_step(s, position, deadline, nullptr);
        do_dispatching_post_schedule_step(s);
        cmStep::unlock(s, fn, __LINE__);
        lock_release(jsc->lock(), jsc->lock().name(), fn);
        // Decided: it is no longer a step the main can name idle here.
        state->scale_across_steps.erase(s->id());
        s->rel_ref(fn);  // the table's
        s->rel_ref(fn);
    }
    state->clearIdleSteps();
    scale_across_local_cycle = false;
}

// ================================================================ the main cluster

void Hard::initializeScaleAcrossStepsMain() {
    const char* const fn = "void Hard::initializeScaleAcrossStepsMain()";
    dprintfx(kTrace, "initializeScaleAcrossStepsMain: Entered\n");
    ScaleAcrossState& state = ScaleAcrossState::the();
    // 1. Every cycle starts from no synchronisation.
    {
        WriteGuard g(state.scale_across_lock, fn);
        state.synchronizeStates.clear();
    }
    // 2-4.
    std::vector<cmStep*> steps = idleScaleAcrossSteps(fn);
    for (cmStep* s : steps)
        if (auto* job = dynamic_cast<cmJob*>(s->JobStep::job())) state.distribute_job(job);
    for (cmStep* s : steps) s->waitForDistribute();
    for (cmStep* s : steps) prepare_scale_across_step_main(s);
    for (cmStep* s : steps) s->rel_ref(fn);
    dprintfx(kTrace, "initializeScaleAcrossStepsMain: Exiting(%d)\n", static_cast<int>(steps.size()));
}

void Hard::prepare_scale_across_step_main(cmStep* step) {
    const char* const fn = "void Hard::prepare_scale_across_step_main(cmStep*)";
    ScaleAcrossStepData* d = step->scaleAcrossData;
    if (!d) return;
    std::vector<QwMCluster*> holding;
    {
        ReadGuard g(d->lock, kStepLock, fn);
        for (StepCluster* c : d->arrivals.entries())
            if (c->state() == StepCluster::RECEIVED && c->cluster()) {
                c->cluster()->get_ref(fn);
                holding.push_back(c->cluster());
            }
    }
    ScaleAcrossState& state = ScaleAcrossState::the();
    {
        WriteGuard g(state.scale_across_lock, fn);
        for (QwMCluster* c : holding) state.synchronizeStates.state(c, StepCluster::NOT_SENT);
    }
    for (QwMCluster* c : holding) c->rel_ref(fn);
}

void Hard::synchronizeWithLocalClusters(cmStep* step) {
    const char* const fn = "void Hard::synchronizeWithLocalClusters(cmStep*)";
    dprintfx(kTrace, "synchronizeWithLocalClusters: Entered\n");
    ScaleAcrossState& state = ScaleAcrossState::the();
    const string id = step ? step->id() : string();
    // 1. Who is ordered: for a step, the clusters that answered this
    // cycle's synchronisation (those holding the step get its id); for the
    // cycle, every cluster of the table that is up.
    std::vector<QwMCluster*> holding;  // A
    std::vector<QwMCluster*> ordered;  // B
    if (step && step->scaleAcrossData) {
        ScaleAcrossStepData* d = step->scaleAcrossData;
        ReadGuard g(d->lock, kStepLock, fn);
        for (StepCluster* c : d->arrivals.entries())
            if (c->state() == StepCluster::RECEIVED) holding.push_back(c->cluster());
    }
    {
        ReadGuard g(state.scale_across_lock, fn);
        for (StepCluster* c : state.synchronizeStates.entries()) {
            QwMCluster* cluster = c->cluster();
            if (!cluster) continue;
            const bool take = step ? c->state() == StepCluster::RECEIVED
                                   : cluster->flagIsSet(QwMCluster::UP);
            if (!take) continue;
            cluster->get_ref(fn);
            ordered.push_back(cluster);
        }
    }
    // 2.
    if (ordered.empty()) {
        dprintfx(dbg::DISPATCH, "SA: No synchronization required in this dispatch cycle\n");
        dprintfx(kTrace, "synchronizeWithLocalClusters: Exiting(%d)\n", __LINE__);
        return;
    }
    // 3, 4.
    auto* cycleOrder = new MetaOrderSynchronize;
    cycleOrder->get_ref(fn);
    auto* stepOrder = new MetaOrderSynchronize;
    stepOrder->_step_id = id;
    stepOrder->get_ref(fn);
    {
        WriteGuard g(state.scale_across_lock, fn);
        state.scaleAcrossSynchronizeStepId = id;
    }
    dprintfx(dbg::DISPATCH, "SA: Synchronize with locals on %s\n", onWhat(id));
    // 5, 6.
    std::vector<MetaData*> orders;
    for (QwMCluster* c : ordered) {
        const bool holds = std::find(holding.begin(), holding.end(), c) != holding.end();
        orders.push_back(holds ? stepOrder : cycleOrder);
        dprintfx(dbg::DISPATCH, "SA:     synchronizing with cluster %s on %s\n",
                 c->name().c_str(), onWhat(holds ? id : string()));
    }
    for (size_t i = 0; i < ordered.size(); ++i) {
        {
            WriteGuard g(state.scale_across_lock, fn);
            state.synchronizeStates.state(ordered[i], StepCluster::SENT);
        }
        auto* t = new MetaOutboundTransaction;
        t->add(orders[i]);
        ScaleAcrossState::queueCM(ordered[i], t);
    }
    cycleOrder->rel_ref(fn);
    stepOrder->rel_ref(fn);
    // 7, 8. Half the scale-across time-out for the answers.
    const int half = ScaleAcrossState::timeoutSeconds() / 2;
    state.scale_across_timer.enable(int64_t{half} * 1000, &state.scale_across_event);
    dprintfx(dbg::PARAMS, "SA: Timer started for %s. Will timeout in %d seconds\n", kCycle, half);
    for (;;) {
        if (!state.synchronizeStates.isPending()) {
            dprintfx(dbg::PARAMS, "SA: Synchronize: all synchronize responses arrived\n");
            break;
        }
        dprintfx(dbg::PARAMS, "SA: Synchronize: not all synchronize responses arrived\n");
        state.synchronizeStates.wait();
        if (!state.scale_across_timer.is_running() && state.synchronizeStates.isPending()) {
            dprintfx(dbg::PARAMS, "SA: Synchronize: timeout waiting for synchronize responses\n");
            state.synchronizeStates.timeout();
            break;
        }
    }
    // 9.
    if (!step) state.scaleAcrossTNow = Clock::now();
    // 10.
    {
        WriteGuard g(state.scale_across_lock, fn);
        state.scaleAcrossSynchronized = true;
        state.scale_across_timer.cancel();
        dprintfx(dbg::PARAMS, "SA: Timer canceled for %s.\n", kCycle);
    }
    sa_sched::pulse(state.scale_across_event);
    for (QwMCluster* c : ordered) c->rel_ref(fn);
    dprintfx(kTrace, "synchronizeWithLocalClusters: Exiting(%d)\n", __LINE__);
}

void Hard::unsynchronizeWithLocalClusters() {
    const char* const fn = "void Hard::unsynchronizeWithLocalClusters()";
    ScaleAcrossState& state = ScaleAcrossState::the();
    std::vector<QwMCluster*> answered;
    {
        ReadGuard g(state.scale_across_lock, fn);
        for (StepCluster* c : state.synchronizeStates.entries())
            if (c->state() == StepCluster::RECEIVED && c->cluster()) {
                c->cluster()->get_ref(fn);
                answered.push_back(c->cluster());
            }
    }
    if (!answered.empty()) {
        auto* order = new MetaOrderUnSynchronize;
        order->get_ref(fn);
        for (size_t i = 0; i < answered.size(); ++i) {
            dprintfx(dbg::DISPATCH, "SA: unsynchronize_cluster[%d] = %s\n", static_cast<int>(i),
                     answered[i]->name().c_str());
            auto* t = new MetaOutboundTransaction;
            t->add(order);
            ScaleAcrossState::queueCM(answered[i], t);
            answered[i]->rel_ref(fn);
        }
        order->rel_ref(fn);
    }
    WriteGuard g(state.scale_across_lock, fn);
    state.scaleAcrossSynchronized = false;
    state.scaleAcrossSynchronizeStepId = string();
}

// ================================================================ a local cluster

void Hard::initializeScaleAcrossIdleStepHash() {
    const char* const fn = "void Hard::initializeScaleAcrossIdleStepHash()";
    ScaleAcrossState& state = ScaleAcrossState::the();
    state.clearIdleSteps();
    // The references of the walk become the table's.
    for (cmStep* s : idleScaleAcrossSteps(fn)) {
        if (state.scale_across_steps.contains(s->id())) {
            s->rel_ref(fn);
            continue;
        }
        state.scale_across_steps.insert(s->id(), s);
    }
}

cmStep* Hard::getScaleAcrossSynchronizeStep() {
    const char* const fn = "cmStep* Hard::getScaleAcrossSynchronizeStep()";
    ScaleAcrossState& state = ScaleAcrossState::the();
    string id;
    {
        ReadGuard g(state.scale_across_lock, fn);
        if (!state.scaleAcrossSynchronized || state.scaleAcrossSynchronizeStepId.empty())
            return nullptr;
        id = state.scaleAcrossSynchronizeStepId;
    }
    if (cmStep** s = state.scale_across_steps.lookup(id)) return *s;
    dprintfx(dbg::PARAMS,
             "SA: ERROR: can not proceed under synchronization: step %s not found. Releasing "
             "synchronization.\n",
             id.c_str());
    WriteGuard g(state.scale_across_lock, fn);
    state.scaleAcrossSynchronized = false;
    state.scaleAcrossSynchronizeStepId = string();
    return nullptr;
}

void Hard::waitNextScaleAcrossSynchronizeStep() {
    const char* const fn = "void Hard::waitNextScaleAcrossSynchronizeStep()";
    ScaleAcrossState& state = ScaleAcrossState::the();
    {
        ReadGuard g(state.scale_across_lock, fn);
        if (!state.scaleAcrossSynchronized) {
            dprintfx(dbg::DISPATCH, "SA: unsynchronize [dispatch cycle]\n");
            return;
        }
        if (!state.scaleAcrossSynchronizeStepId.empty()) return;
    }
    dprintfx(dbg::DISPATCH, "SA: synchronize requested on [dispatch cycle]\n");
    state.synchronizeStates.wait();
    if (state.scale_across_timer.is_running()) return;
    WriteGuard g(state.scale_across_lock, fn);
    // A release or a new order that came with the time-out stands.
    if (state.scaleAcrossSynchronized && state.scaleAcrossSynchronizeStepId.empty() &&
        !state.scaleAcrossSynchronizeResponsePending) {
        dprintfx(dbg::PARAMS, "SA: timed out waiting for synchronize order\n");
        state.scaleAcrossSynchronized = false;
        state.scaleAcrossSynchronizeStepId = string();
    }
}

cmStep* Hard::getNextScaleAcrossSynchronizeStep(cmStep* current) {
    const char* const fn = "cmStep* Hard::getNextScaleAcrossSynchronizeStep(cmStep*)";
    ScaleAcrossState& state = ScaleAcrossState::the();
    dprintfx(dbg::PARAMS, "SA: cm_step = %s queuePosition = %d\n", current->id().c_str(),
             current->queuePosition);
    cmStep* s = nullptr;
    for (;;) {
        respondToMainWithSynchronization();
        {
            ReadGuard g(state.scale_across_lock, fn);
            if (!state.scaleAcrossSynchronized) return nullptr;
        }
        s = getScaleAcrossSynchronizeStep();
        if (s) break;
        waitNextScaleAcrossSynchronizeStep();
    }
    dprintfx(dbg::PARAMS, "SA: sync_cm_step = %s, queuePosition = %d, cm_step = %s queuePosition = %d\n",
             s->id().c_str(), s->queuePosition, current->id().c_str(), current->queuePosition);
    if (s->queuePosition < current->queuePosition) {
        dprintfx(dbg::PARAMS,
                 "SA: synchronizing on step %s queue_position %d which is above current step %s "
                 "queue_position %d\n",
                 s->id().c_str(), s->queuePosition, current->id().c_str(), current->queuePosition);
        return s;
    }
    if (s->queuePosition > current->queuePosition) {
        dprintfx(dbg::PARAMS,
                 "SA: synchronizing on step %s queue_position %d which is below current step %s "
                 "queue_position %d\n",
                 s->id().c_str(), s->queuePosition, current->id().c_str(), current->queuePosition);
        return nullptr;
    }
    dprintfx(dbg::PARAMS, "SA: synchronizing on step %s queue_position %d which is the current step\n",
             s->id().c_str(), s->queuePosition);
    return current;
}

void Hard::processScaleAcrossSynchronization(cmStep* step, int& position, int64_t& deadline,
                                             cmReservation* reservation) {
    const char* const fn =
        "void Hard::processScaleAcrossSynchronization(cmStep*, int&, long&, cmReservation*)";
    ScaleAcrossState* state = ScaleAcrossState::installed();
    if (!state || !step) return;
    // 1.
    {
        ReadGuard g(state->scale_across_lock, fn);
        if (!state->scaleAcrossSynchronized) {
            dprintfx(dbg::PARAMS, "SA: LOCAL is not synchronized\n");
            return;
        }
    }
    // 2, 3.
    respondToMainWithSynchronization();
    if (!step->scaleAcross()) {
        dprintfx(dbg::PARAMS, "SA: LOCAL is synchronized, step %s is not scale-across\n",
                 step->id().c_str());
        return;
    }
    dprintfx(dbg::PARAMS,
             "SA: LOCAL is synchronized, step %s is scale-across. Will wait for orders from "
             "main.\n",
             step->id().c_str());
    JobStartPreemptCollection* jsc = JobStartPreemptCollection::theInstance();
    // 4.
    for (;;) {
        cmStep* q = getNextScaleAcrossSynchronizeStep(step);
        if (q && q->topDog) {
            dprintfx(dbg::DISPATCH,
                     "SA: step %s is a scale-across top-dog. releasing resources, due to "
                     "synchronization on step.\n",
                     q->id().c_str());
            if (TopDog* dog = sa_sched::findTopDog(q))
                removeTopDogConsumer(dog);
            else
                dprintfx(dbg::ALWAYS,
                         "SA: ERROR in %s: expected to find TopDog object for step %s, but it "
                         "was not found\n",
                         fn, q->id().c_str());
        } else if (q) {
            q->runTimeAllowance = 120;
            if (q->scaleAcrossData) q->scaleAcrossData->previousTNow = 0;
        }
        if (!q || q == step) return;
        // A step the main names ahead of the walk is decided now.
        q->get_ref(fn);
        int at = q->queuePosition;
        lock_write(jsc->lock(), jsc->lock().name(), fn);
        lockStepPromotable(q, fn, __LINE__);
        do_dispatching_schedule_step(q, at, deadline, reservation);
        do_dispatching_post_schedule_step(q);
        cmStep::unlock(q, fn, __LINE__);
        lock_release(jsc->lock(), jsc->lock().name(), fn);
        state->scale_across_steps.erase(q->id());
        q->rel_ref(fn);  // the table's
        q->rel_ref(fn);
    }
    (void)position;
}
