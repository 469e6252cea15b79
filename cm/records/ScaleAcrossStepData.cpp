/*
 * Tracks, per cluster, whether a request sent for a scale-across step was answered, and lets a
 * thread sleep until an answer or the time-out comes. Once a cluster is marked SENT, post(),
 * postRetry() or postFailure() moves it on and wakes the thread in wait(), while timeout() sweeps
 * up what is still SENT. A step's two tables share one lock, one event and one timer, so a wake-up
 * does not tell which table changed and the waiter has to look at the states. Those shared members
 * must stay declared ahead of the tables, which bind to them when constructed.
 */
#include "cm/records/ScaleAcrossStepData.h"

#include "cm/records/Accumulator.h"
#include "cm/records/RecordChanges.h"
#include "cm/records/ScaleAcrossMain.h"
#include "config/QwCluster.h"
#include "config/QwConfig.h"
#include "log/Log.h"
#include "model/QwMCluster.h"
#include "thread/NamedLock.h"
#include "util/Context.h"

namespace {

// Gives a null cluster an empty name, so that the %s in the log lines gets a real string.
const char* clusterName(QwMCluster* c) {
    return c ? c->name().c_str() : "";
}

}  // namespace

// False without a cluster record, outside a multi-cluster configuration, or when this cluster has
// no record of its own there.
bool on_scale_across_main() {
    QwCluster* c = QwConfig::this_cluster;
    if (!c || !c->multicluster()) return false;
    QwMCluster* own = QwMCluster::getMCluster();
    const bool main = own && own->flagIsSet(QwMCluster::MAIN);
    // The reference that came with getMCluster() is given back only after the flag has been read
    // from the record.
    if (own) own->rel_ref(nullptr);
    return main;
}

StepCluster::StepCluster(QwMCluster* cluster, int state) : cluster_(cluster), state_(state) {
    if (cluster_) cluster_->get_ref("StepCluster::StepCluster(QwMCluster*, int)");
}

StepCluster::~StepCluster() {
    if (cluster_) cluster_->rel_ref("StepCluster::~StepCluster()");
}

const char* StepCluster::stateName(int s) {
    switch (s) {
        case NOT_SENT:
            return "NOT_SENT";
        case SENT:
            return "SENT";
        case RECEIVED:
            return "RECEIVED";
        case TIMEOUT:
            return "TIMEOUT";
        case NOT_FOUND:
            return "NOT_FOUND";
        default:
            return "UNKNOWN";
    }
}

// ---------------------------------------------------------------- the table

ScaleAcrossClusterStates::ScaleAcrossClusterStates(Semaphore& lock, Event& event, Timer& timer,
                                                   const string& name,
                                                   std::vector<StepCluster*>* entries)
    : lock_(lock), event_(event), timer_(timer), name_(name), entries_(entries ? entries : &own_) {}

// entries_ may point at the owner's list, so that list must outlive the table; in
// ScaleAcrossStepData, clusters is declared before arrivals and therefore destroyed after it.
ScaleAcrossClusterStates::~ScaleAcrossClusterStates() {
    clear();
}

// Entries match by the record's address, not by name, so a second record object for the same
// cluster would get an entry of its own.
StepCluster* ScaleAcrossClusterStates::find(QwMCluster* cluster) const {
    for (StepCluster* c : *entries_)
        if (c && c->cluster() == cluster) return c;
    return nullptr;
}

// Puts any state over any other; the limits on which moves are allowed sit in post() and change().
// A cluster without an entry makes the list grow, which can invalidate a walk over entries().
void ScaleAcrossClusterStates::state(QwMCluster* cluster, int state) {
    if (!cluster) return;
    StepCluster* c = find(cluster);
    if (!c) {
        dprintfx(dbg::PARAMS, "SA: ScaleAcrossStepCluster::state(%s, %s) %s->%s\n", name_.c_str(),
                 clusterName(cluster), StepCluster::stateName(StepCluster::NOT_FOUND),
                 StepCluster::stateName(state));
        entries_->push_back(new StepCluster(cluster, state));
        return;
    }
    if (!(c->state() == StepCluster::NOT_SENT && state == StepCluster::NOT_SENT))
        dprintfx(dbg::PARAMS, "SA: ScaleAcrossStepCluster::state(%s, %s) %s->%s\n", name_.c_str(),
                 clusterName(cluster), StepCluster::stateName(c->state()),
                 StepCluster::stateName(state));
    c->setState(state);
}

int ScaleAcrossClusterStates::stateOf(QwMCluster* cluster) const {
    StepCluster* c = find(cluster);
    return c ? c->state() : StepCluster::NOT_FOUND;
}

void ScaleAcrossClusterStates::wake() {
    // The event's own lock: post unless a post stands already.
    event_.post_ready();
}

// Only an entry still in from moves, so a late failure cannot undo an answer: with RECEIVED
// stored, postFailure() logs that state and leaves it. The wake-up comes either way and is no
// proof of a change.
void ScaleAcrossClusterStates::change(QwMCluster* cluster, int from, int to, const char* what) {
    const int now = stateOf(cluster);
    if (cluster && now == from) {
        state(cluster, to);
        dprintfx(dbg::PARAMS, "SA: %s, wake up %s\n", what, name_.c_str());
    } else {
        dprintfx(dbg::PARAMS, "SA: %s, wake up %s, cluster state %s is not STATE_SENT.\n", what,
                 name_.c_str(), StepCluster::stateName(now));
    }
    wake();
}

// After postRetry() has put an entry back to NOT_SENT, a late answer does not count: the entry
// stays NOT_SENT until it is marked SENT again.
void ScaleAcrossClusterStates::post(QwMCluster* cluster) {
    const int now = stateOf(cluster);
    if (cluster && now == StepCluster::SENT) {
        state(cluster, StepCluster::RECEIVED);
        dprintfx(dbg::PARAMS, "SA: post(), wake up %s\n", name_.c_str());
    } else if (cluster && now == StepCluster::TIMEOUT) {
        // An answer after the time-out still counts.
        state(cluster, StepCluster::RECEIVED);
        dprintfx(dbg::PARAMS, "SA: post(), wake up %s after timeout\n", name_.c_str());
    } else {
        dprintfx(dbg::PARAMS,
                 "SA: post(), wake up %s, cluster state %s is not STATE_SENT or STATE_TIMEOUT.\n",
                 name_.c_str(), StepCluster::stateName(now));
    }
    wake();
}

void ScaleAcrossClusterStates::postRetry(QwMCluster* cluster) {
    change(cluster, StepCluster::SENT, StepCluster::NOT_SENT, "postRetry()");
}

void ScaleAcrossClusterStates::postFailure(QwMCluster* cluster) {
    change(cluster, StepCluster::SENT, StepCluster::TIMEOUT, "postFailure()");
}

void ScaleAcrossClusterStates::wait() {
    if (!timer_.is_running()) {
        // The timer expired before (its post taken by an earlier wait) or
        // was never armed: nothing would end this wait, so it ends now, as
        // a time-out.
        event_.synch().p();
        event_.clear_posted();
        event_.synch().v();
        dprintfx(dbg::PARAMS, "SA: wait(), the timer of %s is not running: no wait.\n",
                 name_.c_str());
        return;
    }
    dprintfx(dbg::PARAMS, "SA: wait(), waiting for a post() to %s. Will timeout in %d seconds.\n",
             name_.c_str(), static_cast<int>(timer_.remaining_seconds()));
    // Posts do not add up: two answers that arrive before this point leave one standing post, and
    // a single wait() consumes it. Wake-ups therefore cannot be used to count answers.
    event_.wait();
    // The post is taken under the event's own lock; left standing, it would end the next wait() at
    // once.
    event_.synch().p();
    if (!event_.posted()) event_.do_post(0);
    event_.clear_posted();
    event_.synch().v();
    dprintfx(dbg::PARAMS, "SA: wait(), woke up %s\n", name_.c_str());
}

bool ScaleAcrossClusterStates::isPending() {
    ReadGuard g(lock_, "_scale_across_lock", "bool ScaleAcrossClusterStates::isPending()");
    for (StepCluster* c : *entries_)
        if (c && c->state() == StepCluster::SENT) return true;
    return false;
}

// Works in two phases: the entries change under the write lock, then the daemon is told with that
// lock released, because clusterTimedOut() is to be called with no lock held. With entries SENT,
// RECEIVED, SENT, both SENT ones become TIMEOUT and the result is 2; a repeated call finds none
// and returns 0.
int ScaleAcrossClusterStates::timeout() {
    std::vector<QwMCluster*> overdue;
    {
        WriteGuard g(lock_, "_scale_across_lock", "int ScaleAcrossClusterStates::timeout()");
        for (StepCluster* c : *entries_) {
            if (!c || c->state() != StepCluster::SENT) continue;
            dprintfx(dbg::PARAMS, "SA: ScaleAcrossStepCluster::state(%s, %s) %s->%s\n",
                     name_.c_str(), clusterName(c->cluster()), "SENT", "TIMEOUT");
            c->setState(StepCluster::TIMEOUT);
            if (QwMCluster* cluster = c->cluster()) {
                // Once the lock is dropped, the entry may be deleted along with its reference, so
                // overdue carries one of its own until the daemon has been told.
                cluster->get_ref("int ScaleAcrossClusterStates::timeout()");
                overdue.push_back(cluster);
            }
        }
    }
    // A cluster that did not answer in time may be down.
    for (QwMCluster* cluster : overdue) {
        RecordChanges::tell().clusterTimedOut(cluster);
        cluster->rel_ref("int ScaleAcrossClusterStates::timeout()");
    }
    return static_cast<int>(overdue.size());
}

// Takes no lock itself, unlike timeout(). For the arrival table this empties the step's own
// clusters list, and StepCluster pointers taken from it are dead afterwards.
void ScaleAcrossClusterStates::clear() {
    for (StepCluster* c : *entries_) delete c;
    entries_->clear();
}

// ---------------------------------------------------------------- a local placement

ScaleAcrossLocalAccumulator::~ScaleAcrossLocalAccumulator() {
    setAccumulator(nullptr);
}

void ScaleAcrossLocalAccumulator::setAccumulator(Accumulator* a) {
    const char* const label = "void ScaleAcrossLocalAccumulator::setAccumulator(Accumulator*)";
    // The new reference comes first: if a is the placement already held, releasing first could
    // drop its last reference and leave acc_ dangling.
    if (a) a->get_ref(label);
    if (acc_) acc_->rel_ref(label);
    acc_ = a;
}

// ---------------------------------------------------------------- the step's data

ScaleAcrossStepData::ScaleAcrossStepData(const string& id, Semaphore* stepLock)
    : ownLock_(stepLock ? nullptr : new Semaphore(1, 0)),
      lock(stepLock ? *stepLock : *ownLock_),
      stepId(id),
      arrivals(lock, arrivalEvent, distributionTimer, id, &clusters),
      scheduling(lock, arrivalEvent, distributionTimer, id) {}

ScaleAcrossStepData::~ScaleAcrossStepData() {
    // The timer posts arrivalEvent, so it is cancelled before the event and the tables are
    // destroyed.
    distributionTimer.cancel();
    clearLocalAccumulators();
    // Only messages that were never popped are left here; popMessage() passes the reference on
    // with the message.
    for (Context* m : receivedMessages) m->rel_ref("ScaleAcrossStepData::~ScaleAcrossStepData()");
    receivedMessages.clear();
}

void ScaleAcrossStepData::pushMessage(Context* message) {
    if (!message) return;
    message->get_ref("void ScaleAcrossStepData::pushMessage(Context*)");
    receivedMessages.push_back(message);
}

Context* ScaleAcrossStepData::popMessage() {
    if (receivedMessages.empty()) return nullptr;
    Context* m = receivedMessages.front();
    receivedMessages.pop_front();
    return m;
}
