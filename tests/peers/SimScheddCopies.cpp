// The simulated schedd's part in distributing scale-across jobs: the
// DistributeJob order of its central manager, and the copies it keeps for
// the other clusters and hands to their central managers.
#include <algorithm>

#include "model/ClusterInfo.h"
#include "model/Job.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "peers/PeerConversation.h"
#include "peers/RawRecord.h"
#include "peers/SimSchedd.h"
#include "util/Element.h"
#include "util/ElementValue.h"
#include "util/Vector.h"

namespace qwpeers {

namespace {

// DistributeJob: the job id, then the target clusters as an array element.
bool parseDistribution(const std::string& record, std::string* job,
                       std::vector<std::string>* clusters) {
    // The job id is written only once the whole record has been read, so a failed parse leaves
    // both outputs untouched. Names are appended to the list, which is not cleared first.
    MemoryReader r(frame(record));
    QwStream& s = r.stream();
    s.decode();
    string id;
    if (!s.route(id)) return false;
    Element* e = nullptr;
    if (!Element::route_decode(s, e) || !e) return false;
    auto* array = dynamic_cast<ArrayElement*>(e);
    Vector<string> names;
    const bool ok = array && array->elementType() == QW_STRING && array->to_vector(names);
    // Discarded before the result is checked, so the failing path releases the element too.
    Element::discard(e);
    if (!ok) return false;
    *job = id.str();
    for (int i = 0; i < names.size(); ++i) clusters->push_back(names[i].str());
    return true;
}

// The copy of a job for another cluster: its first step marked as
// distributed by this cluster, which its multi-cluster record names first.
Job* copyOf(const std::string& cluster, const SimJob& spec) {
    // Builds a fresh job, separate from the held one. The caller keeps it and releases it with
    // Element::discard.
    Job* job = buildJob(spec);
    if (Step* first = job->firstStep()) {
        StepVars& v = first->stepVars();
        v.setFlags(v.flags() | StepVars::FROM_OTHER_CLUSTER);
    }
    if (ClusterInfo* info = job->clusterInfo()) info->receivedThrough.push_back(string(cluster));
    return job;
}

}  // namespace

void SimSchedd::setClusterName(const std::string& name) {
    // The name decides which scale-across part counts as the schedd's own and forms part of the
    // order keys, so it should not change while a step runs.
    std::lock_guard<std::mutex> g(m_);
    clusterName_ = name;
}

void SimSchedd::setClusterCentralManager(const std::string& cluster, const std::string& host,
                                         int port) {
    std::lock_guard<std::mutex> g(m_);
    clusterCMs_[cluster] = {host, port};
}

// Ids come in the order the jobs were first distributed; a cluster without copies gives an empty
// list.
std::vector<std::string> SimSchedd::copiesFor(const std::string& cluster) const {
    std::lock_guard<std::mutex> g(m_);
    std::vector<std::string> ids;
    auto it = copies_.find(cluster);
    if (it != copies_.end())
        for (const auto& [id, job] : it->second) ids.push_back(id);
    return ids;
}

std::vector<SimSchedd::DistributeFailure> SimSchedd::distributeFailures() const {
    std::lock_guard<std::mutex> g(m_);
    return distributeFailures_;
}

// Files the order under the conversation's sequence for distributionEnded to play. Nothing is kept
// when distribution is switched off, the record does not read or the schedd is stopping.
void SimSchedd::takeDistribution(const ReceivedConversation& c) {
    if (!playDistribution_.load() || c.records.empty()) return;
    std::string job;
    std::vector<std::string> clusters;
    if (!parseDistribution(c.records.front(), &job, &clusters)) return;
    std::lock_guard<std::mutex> g(m_);
    if (!stopping_) awaitingDistribution_[c.sequence] = {job, clusters};
}

void SimSchedd::distributionEnded(int sequence) {
    std::lock_guard<std::mutex> g(m_);
    auto it = awaitingDistribution_.find(sequence);
    if (it == awaitingDistribution_.end()) return;
    // Named copies, not a structured binding: clang 14 (the fuzz build's)
    // cannot capture a binding in a lambda.
    std::string job = it->second.first;
    std::vector<std::string> clusters = it->second.second;
    // Erased before the stopping check, so the entry is gone whether or not it is played.
    awaitingDistribution_.erase(it);
    if (stopping_) return;
    if (!work_) work_ = std::make_unique<SimTimedWork>(playThreads_);
    work_->after(0, [this, job, clusters] { distribute(job, clusters); });
}

// Handles each target cluster by itself, so one failure does not hold up the rest. The reason is 2
// when the job is not held or the cluster's central manager is unknown, 1 when contact fails and 0
// on success.
void SimSchedd::distribute(const std::string& job, const std::vector<std::string>& clusters) {
    std::optional<SimJob> held;
    std::string own;
    {
        std::lock_guard<std::mutex> g(m_);
        auto it = held_.find(job);
        if (it != held_.end()) held = it->second;
        own = clusterName_;
    }
    // A job that is not held still needs a step id for the failure report: job "h.7" gives
    // "h.7.0".
    const std::string step = held ? held->stepId(0) : job + ".0";
    for (const std::string& cluster : clusters) {
        int reason = 2;
        bool known = false;
        {
            std::lock_guard<std::mutex> g(m_);
            known = clusterCMs_.count(cluster) > 0;
            // The copy is stored before the announcement, because the central manager asks for the
            // jobs in response and copiesAnswer must find it by then.
            if (held && known && !stopping_) {
                auto& jobs = copies_[cluster];
                Job* copy = copyOf(own, *held);
                auto at = std::find_if(jobs.begin(), jobs.end(),
                                       [&](const auto& j) { return j.first == job; });
                // A job distributed again replaces its old copy in place, so it is listed once per
                // cluster and the old copy is released.
                if (at != jobs.end()) {
                    Element::discard(at->second);
                    at->second = copy;
                } else {
                    jobs.emplace_back(job, copy);
                }
            }
        }
        // Called with m_ released, since announceCopies locks it and then waits on the network.
        if (held && known) reason = announceCopies(cluster);
        if (reason == 0) continue;
        // The central manager hears of every copy that failed.
        Reply r;
        deliver(AllCommands::DistributeFailCmd,
                frame(xdrString(step) + xdrInt(reason) + xdrString(cluster)), &r);
        std::lock_guard<std::mutex> g(m_);
        distributeFailures_.push_back({step, reason, cluster});
    }
}

// As a schedd of another cluster that is up: the cluster's central manager
// then asks for its jobs.
int SimSchedd::announceCopies(const std::string& cluster) {
    std::string host, source;
    int port = -1;
    {
        std::lock_guard<std::mutex> g(m_);
        auto it = clusterCMs_.find(cluster);
        if (it == clusterCMs_.end()) return 2;
        host = it->second.first;
        port = it->second.second;
        source = source_;
    }
    auto c = source.empty() ? PeerConversation::connectTcp(host, port)
                            : PeerConversation::connectTcpFrom(source, host, port);
    if (!c || !c->sendHeader(AllCommands::RemoteScheddReset, name_, "", version_)) return 1;
    // Closing the write side shows that nothing more follows. The announcement succeeds if the
    // central manager closes its side within 10000 ms.
    c->shutdownWrite();
    return c->waitClosed(10000) ? 0 : 1;
}

// Central managers are matched by host alone, so clusters that share a host get their copies in
// one answer. The job pointers are borrowed from copies_, so the bytes are built under the lock,
// where distribute cannot discard a job in use.
std::string SimSchedd::copiesAnswer(const std::string& centralManager) const {
    std::lock_guard<std::mutex> g(m_);
    std::vector<Job*> jobs;
    for (const auto& [cluster, at] : clusterCMs_) {
        if (at.first != centralManager) continue;
        auto it = copies_.find(cluster);
        if (it == copies_.end()) continue;
        for (const auto& [id, job] : it->second) jobs.push_back(job);
    }
    return remoteJobsBytes(jobs);
}

}  // namespace qwpeers
