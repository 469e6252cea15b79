// The simulated schedd's part in starting scale-across steps: the main
// cluster's start of its own part and the run clusters' starts of theirs,
// each part played on the machines of its cluster's startd and reported to
// its cluster's central manager, and the step's end (run time or removal)
// carried to every part.
#include <chrono>
#include <thread>

#include "model/Step.h"
#include "peers/PeerConversation.h"
#include "peers/RawRecord.h"
#include "peers/SimRunOrders.h"
#include "peers/SimSchedd.h"
#include "peers/SimStartd.h"
#include "peers/SimTimedWork.h"
#include "stream/QwStream.h"

namespace qwpeers {

namespace {

// Both orders take the same path through this class. The number is kept in the order, and later
// steps use it to tell the main part from a run cluster's part.
bool isAcrossStart(AllCommands n) {
    return n == AllCommands::ScaleAcrossMainJobStart || n == AllCommands::ScaleAcrossLocalJobStart;
}

// The step id of a JobTerminate (step id, user, type).
std::string terminatedStep(const ReceivedConversation& c) {
    // A missing or unreadable record gives an empty id, which takeAcrossTerminate looks up like
    // any other.
    if (c.records.empty()) return "";
    MemoryReader r(frame(c.records.front()));
    QwStream& s = r.stream();
    s.decode();
    string id;
    return s.route(id) ? id.str() : std::string();
}

}  // namespace

void SimSchedd::setClusterStartd(const std::string& cluster, SimStartd* startd) {
    std::lock_guard<std::mutex> g(m_);
    // Only the pointer is kept, so the startd must outlive every part played on it. While it is
    // set, handAcross uses it and ignores the cluster's address.
    clusterStartds_[cluster].startd = startd;
}

void SimSchedd::setClusterStartdAddress(const std::string& cluster, const std::string& host,
                                        int port) {
    std::lock_guard<std::mutex> g(m_);
    ClusterStartd& s = clusterStartds_[cluster];
    s.host = host;
    s.port = port;
}

// Returns copies made under the lock. Ended runs stay in the list until the same step is started
// again.
std::vector<SimSchedd::AcrossRun> SimSchedd::acrossRuns() const {
    std::lock_guard<std::mutex> g(m_);
    std::vector<AcrossRun> out;
    for (const auto& [step, run] : across_) out.push_back(run);
    return out;
}

// Claims a scale-across start and files its order under the conversation's sequence. Nothing is
// played until acrossEnded is called with that sequence. False means the conversation was not a
// readable start; while stopping, a start is claimed but dropped.
bool SimSchedd::takeAcrossStart(const ReceivedConversation& c, SimMaster::Answer* answer) {
    if (!isAcrossStart(c.number()) || c.records.empty()) return false;
    SimJobStart order;
    if (!parseJobStart(c.number(), c.records.front(), &order)) return false;
    std::lock_guard<std::mutex> g(m_);
    if (stopping_) return true;
    const bool main = order.number == AllCommands::ScaleAcrossMainJobStart;
    const std::string cluster = main ? clusterName_ : order.localCluster;
    AcrossRun& run = across_[order.step];
    // A step started again after its last run ended is a new run.
    if (run.ended) run = AcrossRun{};
    run.step = order.step;
    // Starts are counted per cluster, so the main start and each local start of one step all count
    // 1. A second start for the same cluster counts 2: it is acked with 0 and not queued, but the
    // count still shows it.
    const int n = ++run.starts[cluster];
    if (n > 1) {
        // A part that is in play already does not start twice.
        answer->ack = 0;
        return true;
    }
    awaitingAcross_[c.sequence] = order;
    return true;
}

// Claims a terminate only for a step with a scale-across run that has not ended. The removal then
// waits for acrossEnded, as a start does.
bool SimSchedd::takeAcrossTerminate(const ReceivedConversation& c) {
    const std::string id = terminatedStep(c);
    std::lock_guard<std::mutex> g(m_);
    auto it = across_.find(id);
    if (it == across_.end() || it->second.ended || stopping_) return false;
    awaitingAcrossEnd_[c.sequence] = id;
    return true;
}

// Plays what the finished conversation left waiting. Entries are erased before they are scheduled,
// so each one is played once. The work goes to work_ because playAcrossPart and endAcross lock m_
// themselves, and it is held here.
void SimSchedd::acrossEnded(int sequence) {
    std::lock_guard<std::mutex> g(m_);
    if (stopping_) return;
    if (!work_) work_ = std::make_unique<SimTimedWork>(playThreads_);
    if (auto it = awaitingAcross_.find(sequence); it != awaitingAcross_.end()) {
        SimJobStart order = it->second;
        awaitingAcross_.erase(it);
        work_->after(0, [this, order] { playAcrossPart(order); });
    }
    if (auto it = awaitingAcrossEnd_.find(sequence); it != awaitingAcrossEnd_.end()) {
        std::string step = it->second;
        awaitingAcrossEnd_.erase(it);
        work_->after(0, [this, step] { endAcross(step, true); });
    }
}

// Starts or ends one machine's share of a step, on the startd object if there is one, else by a
// run order to its address. A cluster with neither gives false.
bool SimSchedd::handAcross(const std::string& cluster, const std::string& machine,
                           const SimRunUse& use, bool start) {
    ClusterStartd target;
    std::string source;
    {
        std::lock_guard<std::mutex> g(m_);
        auto it = clusterStartds_.find(cluster);
        if (it == clusterStartds_.end()) return false;
        // The target is copied so that m_ is free during the startd call or the network exchange.
        target = it->second;
        source = source_;
    }
    if (target.startd)
        return start ? target.startd->startRun(machine, use) : target.startd->endRun(machine, use.step);
    return sendRunOrder(name_, version_, source, target.host, target.port, machine, use, start);
}

// Reports to the cluster's central manager until it answers, and returns whether it did. It locks
// m_ and may sleep, so callers must not hold the lock.
bool SimSchedd::reportAcross(const std::string& cluster, AllCommands number,
                             const std::string& payload) {
    std::string own, host, source;
    int port = -1;
    {
        std::lock_guard<std::mutex> g(m_);
        own = clusterName_;
        source = source_;
        auto it = clusterCMs_.find(cluster);
        if (it != clusterCMs_.end()) {
            host = it->second.first;
            port = it->second.second;
        }
    }
    // At most 20 attempts with 19 pauses of 250 ms between them, so 4.75 seconds of sleep plus the
    // time the attempts take.
    for (int attempt = 0; attempt < 20 && !stopped(); ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(250));
        if (cluster.empty() || cluster == own) {
            Reply r;
            if (deliver(number, payload, &r)) return true;
            continue;
        }
        // The address was read once before the loop, so with no known port another attempt could
        // not succeed.
        if (port <= 0) return false;
        // Another cluster's piece is reported in the main cluster's forms.
        auto c = source.empty() ? PeerConversation::connectTcp(host, port)
                                : PeerConversation::connectTcpFrom(source, host, port);
        if (!c || !c->sendHeader(remote_form(number), name_, "", version_) ||
            !c->sendRaw(payload))
            continue;
        QwStream& s = c->stream();
        s.setTimeout(10);
        s.decode();
        int ack = -1;
        // An answer that reads in full ends the report; one that does not leads to another
        // attempt.
        if (s.route(ack) && s.skiprecord()) return true;
    }
    return false;
}

// Plays one cluster's part: machines, then the record of the part, then the two reports. Parts may
// arrive in any order, so each one checks at its end whether the step is complete.
void SimSchedd::playAcrossPart(const SimJobStart& order) {
    const bool main = order.number == AllCommands::ScaleAcrossMainJobStart;
    std::string own;
    {
        std::lock_guard<std::mutex> g(m_);
        own = clusterName_;
    }
    const std::string cluster = main ? own : order.localCluster;
    // Only a run cluster's machines are started here; endAcross makes the same distinction when it
    // ends them.
    if (!main)
        for (const auto& [machine, use] : order.machines) handAcross(cluster, machine, use, true);
    {
        std::lock_guard<std::mutex> g(m_);
        AcrossRun& run = across_[order.step];
        // Kept under step and cluster, such as "s.0/b", so that endAcross can find the machines
        // and dispatch time again.
        acrossOrders_[order.step + "/" + cluster] = order;
        run.dispatched[cluster] = order.dispatchTime;
        if (main) {
            run.mainStarted = true;
            run.dispatchTime = order.dispatchTime;
            run.runClusters = order.runClusters;
        }
        // The entry itself marks the cluster as started, even with an empty machine list.
        std::vector<std::string>& machines = run.parts[cluster];
        machines.clear();
        for (const auto& [machine, use] : order.machines) machines.push_back(machine);
    }
    reportAcross(cluster, AllCommands::StartingJob, stepIdPayload(order.step));
    // The held step's state follows the main part alone, and each change comes after the matching
    // report was tried.
    if (main) setHeldState(order.step, Step::STARTING, nullptr);
    reportAcross(cluster, AllCommands::JobStarted, timedPayload(order.step, order.dispatchTime));
    if (main) setHeldState(order.step, Step::RUNNING, nullptr);
    // Every part has started: the step runs its time.
    int runMs = defaultRunMs_.load();
    bool ready = false;
    {
        std::lock_guard<std::mutex> g(m_);
        // Looked up again because the lock was released during the reports, and the step may have
        // been removed meanwhile.
        AcrossRun& run = across_[order.step];
        auto it = runMs_.find(order.step);
        if (it != runMs_.end()) runMs = it->second;
        // With run clusters b and c, the main part and b's leave this false; c's part makes it
        // true and sets the timer.
        ready = run.mainStarted && !run.ended;
        for (const std::string& c : run.runClusters)
            ready = ready && (c == own || run.parts.count(c) > 0);
        if (ready && !stopping_ && work_) {
            const std::string step = order.step;
            work_->after(runMs, [this, step] { endAcross(step, false); });
        }
    }
}

// Ends a step once, by run time or by removal, and carries the end to every recorded part.
void SimSchedd::endAcross(const std::string& step, bool removed) {
    std::vector<std::pair<std::string, SimJobStart>> parts;
    std::string own;
    {
        std::lock_guard<std::mutex> g(m_);
        auto it = across_.find(step);
        if (it == across_.end() || it->second.ended) return;
        AcrossRun& run = it->second;
        // Set before the lock is released, so a timer or removal that comes later finds the run
        // ended and returns.
        run.ended = true;
        run.removed = removed;
        own = clusterName_;
        for (const auto& [cluster, machines] : run.parts) {
            // The own cluster is left out here and appended after the loop, which puts the main
            // part last.
            if (cluster == own) continue;
            auto o = acrossOrders_.find(step + "/" + cluster);
            if (o != acrossOrders_.end()) parts.emplace_back(cluster, o->second);
        }
        if (run.mainStarted) {
            auto o = acrossOrders_.find(step + "/" + own);
            if (o != acrossOrders_.end()) parts.emplace_back(own, o->second);
        }
        for (const auto& [cluster, order] : parts) acrossOrders_.erase(step + "/" + cluster);
    }
    // The run clusters' parts first, then the main's, which is the step.
    for (const auto& [cluster, order] : parts) {
        const bool main = order.number == AllCommands::ScaleAcrossMainJobStart;
        if (!main)
            for (const auto& [machine, use] : order.machines) handAcross(cluster, machine, use, false);
        const int t = i64toi32(order.dispatchTime);
        if (removed)
            reportAcross(cluster, AllCommands::JobRemoved, timedPayload(step, order.dispatchTime));
        else
            reportAcross(cluster, AllCommands::JobCompleted,
                         frame(xdrString(step) + xdrInt(t) + xdrInt(0)));
        // Reached after the end was reported, or at least tried, for every run cluster.
        if (main) setHeldState(step, removed ? Step::REMOVED : Step::COMPLETED, nullptr);
    }
}

}  // namespace qwpeers
