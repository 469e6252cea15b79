#include "cm/records/ScaleAcrossStepData.h"

#include "log/Log.h"
#include "model/QwMCluster.h"

StepCluster::StepCluster(QwMCluster* cluster, int state) : cluster_(cluster), state_(state) {
    if (cluster_) cluster_->get_ref(nullptr);
}

StepCluster::~StepCluster() {
    if (cluster_) cluster_->rel_ref(nullptr);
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
        default:
            return "UNKNOWN";
    }
}

ScaleAcrossClusterStates::ScaleAcrossClusterStates(Event& event, Timer& timer, const string& label)
    : lock_(1, 0, 0), event_(event), timer_(timer), label_(label) {}

ScaleAcrossClusterStates::~ScaleAcrossClusterStates() {
    for (StepCluster* c : entries_) delete c;
}

void ScaleAcrossClusterStates::add(QwMCluster* cluster, int state) {
    lock_.p();
    entries_.push_back(new StepCluster(cluster, state));
    lock_.v();
}

int ScaleAcrossClusterStates::setState(QwMCluster* cluster, int state) {
    lock_.p();
    int found = 0;
    bool pending = false;
    for (StepCluster* c : entries_) {
        if (c->cluster() == cluster) {
            c->setState(state);
            found = 1;
        }
        pending = pending || c->state() == StepCluster::SENT;
    }
    lock_.v();
    if (found && !pending) event_.post_ready();
    return found;
}

int ScaleAcrossClusterStates::state(int i) {
    lock_.pr();
    int s = i >= 0 && i < static_cast<int>(entries_.size())
                ? entries_[static_cast<size_t>(i)]->state()
                : -1;
    lock_.v();
    return s;
}

int ScaleAcrossClusterStates::count() {
    lock_.pr();
    int n = static_cast<int>(entries_.size());
    lock_.v();
    return n;
}

bool ScaleAcrossClusterStates::isPending() {
    lock_.pr();
    bool pending = false;
    for (StepCluster* c : entries_) pending = pending || c->state() == StepCluster::SENT;
    lock_.v();
    return pending;
}

void ScaleAcrossClusterStates::timeout() {
    lock_.p();
    for (StepCluster* c : entries_) {
        if (c->state() != StepCluster::SENT) continue;
        dprintfx(dbg::PARAMS, "SA: ScaleAcrossStepCluster::state(%s, %s) %s->%s", label_.c_str(),
                 c->cluster() ? c->cluster()->name().c_str() : "", "SENT", "TIMEOUT");
        c->setState(StepCluster::TIMEOUT);
    }
    lock_.v();
}

void ScaleAcrossClusterStates::wait() {
    dprintfx(dbg::PARAMS, "SA: wait(), waiting for a post() to %s. Will timeout in %d seconds.",
             label_.c_str(), static_cast<int>(timer_.remaining_seconds()));
    event_.wait();
    event_.synch().p();
    event_.clear_posted();
    event_.synch().v();
    dprintfx(dbg::PARAMS, "SA: wait(), woke up %s", label_.c_str());
}

ScaleAcrossStepData::ScaleAcrossStepData(const string& id)
    : stepId(id), arrivals(arrivalEvent, distributionTimer, id) {}

ScaleAcrossStepData::~ScaleAcrossStepData() {
    distributionTimer.cancel();
    for (StepCluster* c : clusters) delete c;
}
