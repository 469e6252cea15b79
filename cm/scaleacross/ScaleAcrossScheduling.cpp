/*
 * Runs the exchange of orders and answers by which a step is scheduled over several clusters, and
 * answers questions about top dogs. clearExchange has to come before the orders of a round, since
 * it empties the table they fill; orderForScheduling then marks each cluster SENT and queues the
 * order to it, and collectResponses or collectOffers takes the answers from the step's messages
 * until no cluster is pending or the distribution timer has stopped. In the other direction,
 * sendToMain queues an answer to the main cluster. The shared state sits in the step's
 * scaleAcrossData, which must exist, and is changed under its lock.
 */
#include "cm/scaleacross/ScaleAcrossScheduling.h"

#include <algorithm>
#include <ctime>

#include "cm/records/ClassRec.h"
#include "cm/records/ScaleAcrossStepData.h"
#include "cm/records/StepNeighbours.h"
#include "cm/records/cmStep.h"
#include "cm/scaleacross/MetaData.h"
#include "cm/scaleacross/MetaTransaction.h"
#include "cm/scaleacross/ScaleAcrossClusterResources.h"
#include "cm/scaleacross/ScaleAcrossState.h"
#include "cm/sched/StepDecision.h"
#include "cm/timeline/TimelineState.h"
#include "log/Log.h"
#include "model/QwMCluster.h"
#include "thread/Event.h"
#include "thread/NamedLock.h"

namespace sa_sched {

void pulse(Event& event) {
    event.synch().p();
    if (!event.posted()) event.do_post(0);
    // The event ends cleared whether or not it was posted before, so a pulse is not remembered for
    // a later waiter.
    event.clear_posted();
    event.synch().v();
}

std::vector<QwMCluster*> getScaleAcrossActiveSynchronizedClusters(
    const ScaleAcrossClusterStates& arrivals, const ScaleAcrossClusterStates& synchronized) {
    std::vector<QwMCluster*> arrived;
    for (StepCluster* c : arrivals.entries())
        if (c->state() == StepCluster::RECEIVED) arrived.push_back(c->cluster());
    // Keeps the order of the synchronized table. With A and B RECEIVED in arrivals, and B and C
    // RECEIVED in synchronized, the result is B alone.
    std::vector<QwMCluster*> active;
    for (StepCluster* c : synchronized.entries())
        if (c->state() == StepCluster::RECEIVED &&
            std::find(arrived.begin(), arrived.end(), c->cluster()) != arrived.end())
            active.push_back(c->cluster());
    return active;
}

void clearExchange(cmStep* step) {
    ScaleAcrossStepData* d = step->scaleAcrossData;
    WriteGuard g(d->lock, kStepLock, "void sa_sched::clearExchange(cmStep*)");
    d->scheduling.clear();
    ScaleAcrossClusterResources::of(*d).clear();
}

void orderClusters(cmStep* step, MetaData* message, const std::vector<QwMCluster*>& clusters) {
    ScaleAcrossStepData* d = step->scaleAcrossData;
    for (QwMCluster* c : clusters) {
        {
            WriteGuard g(d->lock, kStepLock, "void sa_sched::orderClusters(cmStep*, MetaData*, ...)");
            // Marked SENT before the order is queued, so that even a very quick answer finds its
            // cluster in the table. The lock is released before queueing.
            d->scheduling.state(c, StepCluster::SENT);
        }
        auto* t = new MetaOutboundTransaction;
        t->add(message);
        ScaleAcrossState::queueCM(c, t);
    }
}

void orderForScheduling(cmStep* step, MetaData* order, const std::vector<QwMCluster*>& clusters) {
    const char* const fn = "void sa_sched::orderForScheduling(cmStep*, MetaData*, ...)";
    auto* wrap = new MetaOrderForScheduling;
    wrap->_step_id = step->id();
    wrap->setMetaData(order);
    // This reference keeps the wrapper alive across the loop, even if an early transaction is
    // finished before a later one is filled. With no clusters at all, the release below is what
    // frees it.
    wrap->get_ref(fn);
    orderClusters(step, wrap, clusters);
    wrap->rel_ref(fn);
}

void collectResponses(cmStep* step, const std::function<void(MetaData*)>& handle) {
    const char* const fn = "void sa_sched::collectResponses(cmStep*, ...)";
    ScaleAcrossStepData* d = step->scaleAcrossData;
    auto take = [&]() -> MetaData* {
        WriteGuard g(d->lock, kStepLock, fn);
        return static_cast<MetaData*>(d->popMessage());
    };
    auto give = [&](MetaData* m) {
        // Runs without the step's lock, which take has released by now. The message is given up
        // right after, so a handler that wants to keep it must take its own reference.
        handle(m);
        m->rel_ref(fn);
    };
    for (;;) {
        if (MetaData* m = take()) {
            give(m);
            continue;
        }
        if (d->scheduling.isPending()) {
            d->scheduling.wait();
            // Waking up with the timer still running may mean just one more answer, so the loop
            // starts over and looks at the messages again.
            if (d->distributionTimer.is_running()) continue;
            // What arrived with the time-out still counts.
            while (MetaData* m = take()) give(m);
            if (!d->scheduling.isPending()) break;
            dprintfx(dbg::PARAMS, "SA: timeout waiting on %s\n", d->scheduling.name().c_str());
            d->scheduling.timeout();
            break;
        }
        // A last look is needed: the final answer may have come in after the first take found
        // nothing and before isPending said no. Without it that answer would be left behind.
        if (MetaData* m = take()) {
            give(m);
            continue;
        }
        dprintfx(dbg::PARAMS, "SA: everything arrived for %s\n", d->scheduling.name().c_str());
        break;
    }
}

void collectOffers(
    cmStep* step,
    const std::function<void(QwMCluster* from, MetaResponseMaxSubStep* answer)>& take) {
    const char* const fn = "void sa_sched::collectOffers(cmStep*, ...)";
    ScaleAcrossStepData* d = step->scaleAcrossData;
    collectResponses(step, [&](MetaData* m) {
        dprintfx(dbg::PARAMS, "SA: save %s for later processing\n", typeName(m));
        auto* answer = dynamic_cast<MetaResponseMaxSubStep*>(m);
        QwMCluster* from = m->sourceCluster();
        if (!answer || !from) return;
        WriteGuard g(d->lock, kStepLock, fn);
        // Called with the step's lock held for writing, so the callback can fill the offer table
        // but must not take that lock itself.
        take(from, answer);
    });
}

void sendToMain(cmStep* step, MetaData* response) {
    auto* t = new MetaOutboundTransaction;
    // With a step, the response is wrapped together with the step id; without one it travels bare.
    if (step) {
        auto* wrap = new MetaResponseForScheduling;
        wrap->_step_id = step->id();
        wrap->setMetaData(response);
        t->add(wrap);
    } else {
        t->add(response);
    }
    ScaleAcrossState::queueMainCM(t);
}

int countTopDogs() {
    TimelineState* t = TimelineState::installed();
    return t ? t->countOfTopDogs() : 0;
}

int maxTopDogs() {
    return StepDecision::settings().maxTopDogs;
}

bool topDogLimitReached(cmStep* step, string* reason) {
    const int limit = maxTopDogs();
    // The global limit is tested first and counts as reached on equality: with a limit of 10, a
    // tenth top dog is allowed and an eleventh is not. A null step, or one without a class, is
    // held to this limit alone.
    if (countTopDogs() >= limit) {
        if (reason)
            *reason = qw_format(
                          "This step can not become a top-dog. Global MAX_TOP_DOGS limit of %d "
                          "reached.\n",
                          limit)
                          .c_str();
        return true;
    }
    ClassRec* cls = step ? step->classRec : nullptr;
    if (cls && cls->top_dogs >= cls->max_top_dogs) {
        if (reason)
            *reason = qw_format(
                          "This step can not become a top-dog. MAX_TOP_DOGS limit of %d reached "
                          "for class \"%s\".\n",
                          cls->max_top_dogs, cls->name ? cls->name : "")
                          .c_str();
        return true;
    }
    return false;
}

TopDog* findTopDog(cmStep* step) {
    TimelineState* t = TimelineState::installed();
    if (!t || !step) return nullptr;
    // Entries of other types are passed over by the cast; the first top dog of this very step
    // object is returned, with no reference taken here.
    for (int i = 0; i < t->resource_allocations.size(); ++i)
        if (auto* dog = dynamic_cast<TopDog*>(t->resource_allocations[i]);
            dog && dog->step == step)
            return dog;
    return nullptr;
}

string ctimeOf(int64_t t) {
    const time_t when = static_cast<time_t>(t);
    char buffer[64] = {};
    // ctime_r ends its text with a newline, so the fallback is a bare newline and callers get a
    // line end either way.
    if (!ctime_r(&when, buffer)) return string("\n");
    return string(buffer);
}

const char* typeName(MetaData* m) {
    return m ? m->type_name() : "(none)";
}

}  // namespace sa_sched
