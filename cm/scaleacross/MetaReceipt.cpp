// Where each message of a received MetaCmd goes: a step-arrived notice to the
// step's arrival table, a ForScheduling wrapper to the step's received
// messages and scheduling table (only while synchronised on that step), the
// synchronisation orders and answers to the central manager's
// synchronisation state. Messages for a step the receiver does not have, or
// that is not a scale-across step, are logged and dropped.
#include "cm/records/RecordChanges.h"
#include "cm/records/RecordState.h"
#include "cm/records/cmStep.h"
#include "cm/scaleacross/MetaTransaction.h"
#include "cm/scaleacross/ScaleAcrossState.h"
#include "log/Log.h"
#include "model/QwMCluster.h"

namespace {

const char* const kFn = "void MetaInboundTransaction::process(MetaData*, QwMCluster*, bool)";
const char* const kStepLock = "_scale_across_lock";

// The scale-across step of that id with a reference, or null (logged) when
// the receiver has none.
cmStep* findStep(const string& id, MetaData* m, QwMCluster* from) {
    // An empty id is not looked up and ends as not found. The caller releases the reference of any
    // step returned.
    cmStep* step = nullptr;
    if (!id.empty()) {
        string key = id;
        step = RecordState::the().global_steppath.find_r(&key);
    }
    if (step && !step->scaleAcrossData) {
        // A step without scale-across data is treated as missing, so callers may use
        // scaleAcrossData of the result without a test.
        step->rel_ref(kFn);
        step = nullptr;
    }
    if (!step)
        dprintfx(dbg::PARAMS, "SA: receive %s for non-existing step %s from %s\n", m->type_name(),
                 id.c_str(), from->name().c_str());
    return step;
}

// Stops the step's timer and wakes whoever waits on its scheduling table.
void releaseStep(cmStep* step) {
    // The caller must hold a reference to the step and must not hold its lock, which is taken here
    // for writing. The null posted stands for no cluster: it wakes the waiter without counting as
    // an answer.
    ScaleAcrossStepData* d = step->scaleAcrossData;
    WriteGuard g(d->lock, kStepLock, kFn);
    d->distributionTimer.cancel();
    dprintfx(dbg::PARAMS, "SA: Timer canceled for %s.\n", step->id().c_str());
    d->scheduling.post(nullptr);
}

// Accepts a message only while this manager is synchronised on that very step. If the state names
// step A, a message for A passes and one for B is refused; if it names no step, both are refused.
bool forSchedulingAccepted(ScaleAcrossState& state, const string& id) {
    const char* const who = "MetaInboundTransaction";
    // The flag and the step id are read under one hold of the lock, so they belong to the same
    // state. It is let go on return, before the caller takes the step's lock.
    ReadGuard g(state.scale_across_lock, kFn);
    if (id.empty()) {
        dprintfx(dbg::DISPATCH,
                 "%s: ERROR - receive ForScheduling request but no step id received. Request "
                 "ignored.\n",
                 who);
        return false;
    }
    if (!state.scaleAcrossSynchronized) {
        dprintfx(dbg::DISPATCH,
                 "%s: ERROR - receive ForScheduling request for step %s but not synchronized. "
                 "Request ignored.\n",
                 who, id.c_str());
        return false;
    }
    if (state.scaleAcrossSynchronizeStepId.empty()) {
        dprintfx(dbg::DISPATCH,
                 "%s: ERROR - receive ForScheduling request for step %s but synchronized on "
                 "[dispatch cycle]. Request ignored.\n",
                 who, id.c_str());
        return false;
    }
    if (state.scaleAcrossSynchronizeStepId != id) {
        dprintfx(dbg::DISPATCH,
                 "%s: ERROR - receive ForScheduling request for step %s but synchronized on "
                 "different step %s. Request ignored.\n",
                 who, id.c_str(), state.scaleAcrossSynchronizeStepId.c_str());
        return false;
    }
    return true;
}

void stepArrived(MetaData* m, QwMCluster* from) {
    if (cmStep* step = findStep(m->_step_id, m, from)) {
        ScaleAcrossStepData* d = step->scaleAcrossData;
        {
            // The guard has its own block so that it ends before the step is released: the lock
            // lives in the step's data, which could go with the last reference.
            WriteGuard g(d->lock, kStepLock, kFn);
            d->arrivals.post(from);
        }
        step->rel_ref(kFn);
    }
    // Asked for even when the step was not found.
    RecordChanges::tell().wantCycle();
}

// Files the carried message with the step and then wakes whoever waits for it. The check of the
// synchronisation comes before the lookup, so a refused message takes no reference to a step.
void forScheduling(ScaleAcrossState& state, MetaData* m, MetaData* carried, QwMCluster* from) {
    if (!forSchedulingAccepted(state, m->_step_id)) return;
    cmStep* step = findStep(m->_step_id, m, from);
    if (!step) return;
    ScaleAcrossStepData* d = step->scaleAcrossData;
    {
        WriteGuard g(d->lock, kStepLock, kFn);
        // A wrapper may carry nothing. No message is queued then, but the post below still takes
        // place.
        if (carried) {
            // The source is set before the message is queued, because it does not travel on the
            // wire and the reader of the queue has no other record of the sender.
            carried->setSourceCluster(from);
            d->pushMessage(carried);
        }
        // An order wakes the local cluster's waiter; a response tells which
        // cluster answered.
        d->scheduling.post(m->isResponse() ? from : nullptr);
    }
    step->rel_ref(kFn);
}

// Moves the synchronisation to a step or, with an empty id, to the dispatch cycle as a whole. The
// new state is recorded and its timer started, then the step synchronised on before is let go, and
// last the waiters on the state are woken.
void synchronize(ScaleAcrossState& state, MetaData* m, QwMCluster* from) {
    const string& id = m->_step_id;
    string previous;
    {
        ReadGuard g(state.scale_across_lock, kFn);
        // Synchronisation is built in two stages: the dispatch cycle as a whole, then one step. A
        // request for a step with no general one in place changes nothing.
        if (!id.empty() && !state.scaleAcrossSynchronized) {
            dprintfx(dbg::PARAMS,
                     "%s: ERROR - synchronization on step %s requested, but no general "
                     "synchonization established. Ignoring request.\n",
                     "MetaInboundTransaction", id.c_str());
            return;
        }
        // Copied now because the state is overwritten below, while the old step is still needed
        // after that.
        previous = state.scaleAcrossSynchronizeStepId;
    }
    cmStep* step = id.empty() ? nullptr : findStep(id, m, from);
    // The step to let go, if there is one. With A as the previous step, a request for B or for the
    // dispatch cycle gives A, while a repeated request for A gives null, so A's waiter is not
    // woken and its new timer is not cancelled. Unlike findStep, a miss here is not logged.
    cmStep* old = previous.empty() || previous == id ? nullptr : [&] {
        string key = previous;
        cmStep* s = RecordState::the().global_steppath.find_r(&key);
        if (s && !s->scaleAcrossData) {
            s->rel_ref(kFn);
            s = nullptr;
        }
        return s;
    }();
    const int seconds = ScaleAcrossState::timeoutSeconds();
    if (step) {
        dprintfx(dbg::PARAMS, "SA: synchronization requested on step %s\n", id.c_str());
        {
            // This block ends before the step's lock is taken, so the two locks are not held
            // together.
            WriteGuard g(state.scale_across_lock, kFn);
            state.scaleAcrossSynchronizeResponsePending = true;
            state.scaleAcrossSynchronized = true;
            state.scaleAcrossSynchronizeStepId = id;
        }
        ScaleAcrossStepData* d = step->scaleAcrossData;
        WriteGuard g(d->lock, kStepLock, kFn);
        // The timer takes milliseconds, so 30 seconds become 30000. Widening to 64 bits before the
        // multiplication keeps a large setting from overflowing an int.
        d->distributionTimer.enable(int64_t{seconds} * 1000, &d->arrivalEvent);
        dprintfx(dbg::PARAMS, "SA: Timer started for %s. Will timeout in %d seconds\n", id.c_str(),
                 seconds);
    } else if (id.empty()) {
        dprintfx(dbg::PARAMS, "SA: synchronization requested on [dispatch cycle]\n");
        WriteGuard g(state.scale_across_lock, kFn);
        state.scaleAcrossSynchronizeResponsePending = true;
        state.scaleAcrossSynchronized = true;
        state.scaleAcrossSynchronizeStepId = string();
        // The dispatch cycle has no step to hold a timer, so the one in the shared state is used.
        state.scale_across_timer.enable(int64_t{seconds} * 1000, &state.scale_across_event);
    }
    if (old) {
        dprintfx(dbg::PARAMS,
                 "SA: unsynchronize the dispatch cycle on step %s, keep synchronization on step "
                 "%s\n",
                 previous.c_str(), id.empty() ? "[dispatch cycle]" : id.c_str());
        // Done after the state has been updated, so that the old step's waiter, once awake, no
        // longer finds the state as it was when it began to wait.
        releaseStep(old);
        old->rel_ref(kFn);
    }
    {
        WriteGuard g(state.scale_across_lock, kFn);
        // Null again means a wake-up and not an answer; a cluster's answer is posted in process
        // with the cluster itself.
        state.synchronizeStates.post(nullptr);
    }
    if (step) step->rel_ref(kFn);
    // Only a general synchronisation asks for a dispatch cycle, and only when the state is set and
    // the locks of this method are released.
    if (id.empty()) state.wantDispatchCycle();
}

// Ends whatever synchronisation is in place. The step comes from the state and not from the
// message, whose id is not looked at.
void unsynchronize(ScaleAcrossState& state) {
    string previous;
    {
        ReadGuard g(state.scale_across_lock, kFn);
        previous = state.scaleAcrossSynchronizeStepId;
    }
    cmStep* step = nullptr;
    if (!previous.empty()) {
        string key = previous;
        step = RecordState::the().global_steppath.find_r(&key);
        if (step && !step->scaleAcrossData) {
            step->rel_ref(kFn);
            step = nullptr;
        }
    }
    {
        // The state is cleared before anyone is woken, so a waiter that looks at it finds the
        // synchronisation already gone.
        WriteGuard g(state.scale_across_lock, kFn);
        state.scaleAcrossSynchronizeResponsePending = false;
        state.scaleAcrossSynchronized = false;
        state.scaleAcrossSynchronizeStepId = string();
    }
    if (step) {
        dprintfx(dbg::PARAMS, "SA: unsynchronize the step %s\n", previous.c_str());
        releaseStep(step);
        step->rel_ref(kFn);
    } else {
        dprintfx(dbg::PARAMS, "SA: unsynchronize the [dispatch cycle]\n");
    }
    WriteGuard g(state.scale_across_lock, kFn);
    // Cancelled in the step case too: a step synchronisation follows a general one, and
    // synchronize does not stop the timer that one started.
    state.scale_across_timer.cancel();
    state.synchronizeStates.post(nullptr);
}

}  // namespace

// Takes one message of a received transaction and sends it on by its type. Both m and from must be
// given, since they are used at once for the log. The flag main tells which side is receiving: the
// main cluster drops orders and a local cluster drops responses, before any state is touched.
void MetaInboundTransaction::process(MetaData* m, QwMCluster* from, bool main) {
    dprintfx(dbg::PARAMS, "SA: MetaInboundTransaction: receive %s for %s%s from cluster %s\n",
             m->type_name(), m->forWhat(), m->forWhich(), from->name().c_str());
    if (main && m->isOrder()) {
        dprintfx(dbg::ALWAYS,
                 "SA: MetaInboundTransaction(): ERROR - MAIN does not accept MetaOrders.\n");
        return;
    }
    if (!main && m->isResponse()) {
        dprintfx(dbg::ALWAYS,
                 "SA: MetaInboundTransaction(): ERROR - LOCAL does not accept MetaResponses.\n");
        return;
    }
    ScaleAcrossState& state = ScaleAcrossState::the();
    // The choice goes by exact type number, which is what makes the static casts below valid.
    // Types that travel only inside a wrapper, such as 164 and 165, have no case of their own and
    // end in the default when they arrive bare, as does a plain MetaData, which is neither order
    // nor response.
    switch (m->sub_type()) {
        case MetaResponseStepArrived::kType:
            stepArrived(m, from);
            break;
        case MetaOrderForScheduling::kType:
            forScheduling(state, m, static_cast<MetaOrderForScheduling*>(m)->metaData(), from);
            break;
        case MetaResponseForScheduling::kType:
            forScheduling(state, m, static_cast<MetaResponseForScheduling*>(m)->metaData(), from);
            break;
        case MetaOrderSynchronize::kType:
            synchronize(state, m, from);
            break;
        case MetaOrderUnSynchronize::kType:
            unsynchronize(state);
            break;
        case MetaResponseSynchronize::kType: {
            WriteGuard g(state.scale_across_lock, kFn);
            // Posts the sender itself, so that the waiter can tell which clusters have answered.
            state.synchronizeStates.post(from);
            break;
        }
        default:
            dprintfx(dbg::PARAMS, "SA: receive unkown MetaInboundTransaction\n");
            break;
    }
}
