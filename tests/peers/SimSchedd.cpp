#include "peers/SimSchedd.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <optional>
#include <thread>

#include "model/Node.h"
#include "model/Step.h"
#include "peers/PeerConversation.h"
#include "peers/RawRecord.h"
#include "util/Element.h"
#include "util/Vector.h"

namespace qwpeers {

SimSchedd::SimSchedd(std::string name) : name_(std::move(name)) {
    orders_.setScript([this](const ReceivedConversation& c) { return onOrder(c); });
}

SimSchedd::~SimSchedd() {
    stop();
}

void SimSchedd::setScript(SimMaster::Script script) {
    std::lock_guard<std::mutex> g(m_);
    script_ = std::move(script);
}

void SimSchedd::setOrderHook(OrderHook hook) {
    std::unique_lock<std::mutex> lk(m_);
    orderHook_ = std::move(hook);
    cv_.wait(lk, [&] { return hookCalls_ == 0; });
}

void SimSchedd::setStepEndHook(StepEndHook hook) {
    std::unique_lock<std::mutex> lk(m_);
    stepEndHook_ = std::move(hook);
    cv_.wait(lk, [&] { return hookCalls_ == 0; });
}

void SimSchedd::stop() {
    {
        std::lock_guard<std::mutex> g(m_);
        stopping_ = true;
    }
    cv_.notify_all();
    orders_.stop();
    std::vector<std::unique_ptr<Player>> players;
    {
        std::lock_guard<std::mutex> g(m_);
        players.swap(players_);
    }
    for (auto& p : players) p->thread.join();
}

void SimSchedd::joinFinishedPlayers() {
    std::vector<std::unique_ptr<Player>> finished;
    {
        std::lock_guard<std::mutex> g(m_);
        auto keep = std::partition(players_.begin(), players_.end(),
                                   [](const std::unique_ptr<Player>& p) { return !p->done; });
        for (auto it = keep; it != players_.end(); ++it) finished.push_back(std::move(*it));
        players_.erase(keep, players_.end());
    }
    for (auto& p : finished) p->thread.join();
}

void SimSchedd::setStartd(SimStartd* startd) {
    std::lock_guard<std::mutex> g(m_);
    startd_ = startd;
}

void SimSchedd::setStartdAddress(const std::string& host, int port) {
    std::lock_guard<std::mutex> g(m_);
    startdHost_ = host;
    startdPort_ = port;
}

std::vector<SimRun> SimSchedd::runs() const {
    std::lock_guard<std::mutex> g(m_);
    return runs_;
}

size_t SimSchedd::runsDone() const {
    std::lock_guard<std::mutex> g(m_);
    size_t n = 0;
    for (auto& r : runs_) n += r.done ? 1 : 0;
    return n;
}

bool SimSchedd::waitRunsDone(size_t n, int64_t timeoutMs) const {
    std::unique_lock<std::mutex> lk(m_);
    return cv_.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] {
        size_t done = 0;
        for (auto& r : runs_) done += r.done ? 1 : 0;
        return done >= n;
    });
}

void SimSchedd::rememberRunTimes(const std::vector<SimJob>& jobs) {
    std::lock_guard<std::mutex> g(m_);
    for (const SimJob& j : jobs)
        for (size_t i = 0; i < j.steps.size(); ++i)
            if (j.steps[i].runMs > 0) runMs_[j.stepId(static_cast<int>(i))] = j.steps[i].runMs;
}

bool SimSchedd::parseJobStart(AllCommands number, const std::string& record, SimJobStart* out,
                              std::string* why) {
    auto fail = [&](const char* reason) {
        if (why) *why = reason;
        return false;
    };
    MemoryReader r(frame(record));
    QwStream& s = r.stream();
    out->number = number;
    string id;
    if (!s.route(id)) return fail("no step id");
    out->step = id.str();
    if (number == AllCommands::ScaleAcrossLocalJobStart) {
        string cluster;
        int t = 0;
        if (!s.route(cluster) || !s.route(t)) return fail("no cluster name or dispatch time");
        out->localCluster = cluster.str();
    }
    if (number == AllCommands::ScaleAcrossMainJobStart) {
        Vector<string> clusters;
        if (!clusters.route(s)) return fail("no run clusters");
        for (int i = 0; i < clusters.size(); ++i) out->runClusters.push_back(clusters[i].str());
    }
    Element* e = nullptr;
    if (!Element::route_decode(s, e) || !e) return fail("no step record");
    auto* step = dynamic_cast<Step*>(e);
    if (!step) {
        Element::discard(e);
        return fail("the record is not a step");
    }
    out->dispatchTime = step->dispatchTime();
    out->className = step->stepVars().className().str();
    for (int n = 0; n < step->nodeCount(); ++n) {
        Node* node = step->node(n);
        if (!node) continue;
        for (int u = 0; u < node->machineCount(); ++u) {
            NodeMachineUsage* usage = node->usage(u);
            if (!usage) continue;
            SimRunUse use;
            use.step = out->step;
            use.className = out->className;
            // The usage counts the node's instances on the machine; each
            // runs the node's initiators, one task each.
            const int64_t tasks =
                static_cast<int64_t>(usage->tasks()) * std::max(node->initiatorCount(), 0);
            use.tasks = static_cast<int>(std::min<int64_t>(tasks, INT32_MAX));
            use.initiators = use.tasks;
            std::map<std::string, int64_t> amounts;
            for (int t = 0; t < node->tasksCount(); ++t) {
                Task* task = node->task(t);
                for (int q = 0; task && q < task->resourceReqCount(); ++q) {
                    QwResourceReq* req = task->resourceReq(q);
                    if (req) amounts[req->name().str()] += req->amount() * use.tasks;
                }
            }
            for (int q = 0; q < node->resourceReqCount(); ++q) {
                QwResourceReq* req = node->resourceReq(q);
                if (req) amounts[req->name().str()] += req->amount() * usage->tasks();
            }
            use.resources.assign(amounts.begin(), amounts.end());
            out->machines.emplace_back(usage->machineName().str(), use);
        }
    }
    Element::discard(step);
    return true;
}

SimMaster::Answer SimSchedd::onOrder(const ReceivedConversation& c) {
    SimMaster::Script script;
    OrderHook hook;
    {
        std::lock_guard<std::mutex> g(m_);
        script = script_;
        hook = orderHook_;
        if (hook) ++hookCalls_;
    }
    if (hook) {
        std::optional<SimMaster::Answer> taken = hook(c);
        {
            std::lock_guard<std::mutex> g(m_);
            --hookCalls_;
        }
        cv_.notify_all();
        if (taken) return *taken;
    }
    SimMaster::Answer a = script ? script(c) : SimMaster::Answer{};
    const bool accepted = a.ack && *a.ack == 1 && a.raw.empty() && !a.close;
    if (!c.headerOk || c.number() != AllCommands::JobStart || !accepted || !play_.load() ||
        c.records.empty())
        return a;
    SimRun run;
    if (!parseJobStart(AllCommands::JobStart, c.records.front(), &run.order)) return a;
    joinFinishedPlayers();
    std::lock_guard<std::mutex> g(m_);
    if (stopping_) return a;
    runs_.push_back(run);
    const size_t index = runs_.size() - 1;
    auto p = std::make_unique<Player>();
    Player* self = p.get();
    p->thread = std::thread([this, index, self, seq = c.sequence] {
        play(index, seq);
        std::lock_guard<std::mutex> lk(m_);
        self->done = true;
    });
    players_.push_back(std::move(p));
    return a;
}

bool SimSchedd::handOver(const std::string& machine, const SimRunUse& use, bool start) {
    SimStartd* local = nullptr;
    std::string host;
    int port = -1;
    {
        std::lock_guard<std::mutex> g(m_);
        local = startd_;
        host = startdHost_;
        port = startdPort_;
    }
    if (local) return start ? local->startRun(machine, use) : local->endRun(machine, use.step);
    if (port <= 0) return false;
    auto c = PeerConversation::connectTcp(host, port);
    if (!c) return false;
    const AllCommands number = start ? SimStartd::kRunStart : SimStartd::kRunEnd;
    if (!c->sendHeader(number, name_, machine, version_)) return false;
    if (!c->sendRecord(start ? SimStartd::runStartRecord(use) : SimStartd::runEndRecord(use.step)))
        return false;
    std::optional<int> ack = c->readAck();
    return ack && *ack == 1;
}

void SimSchedd::play(size_t index, int sequence) {
    SimJobStart order;
    int runMs = defaultRunMs_.load();
    {
        std::lock_guard<std::mutex> g(m_);
        order = runs_[index].order;
        auto it = runMs_.find(order.step);
        if (it != runMs_.end()) runMs = it->second;
    }
    auto stopped = [this] {
        std::lock_guard<std::mutex> g(m_);
        return stopping_;
    };
    // The central manager has read the answer once it closed the order's
    // conversation; the reports come after that, as a schedd's would.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        bool ended = false;
        for (auto& c : orders_.conversations()) ended = ended || c.sequence == sequence;
        if (ended || stopped() || std::chrono::steady_clock::now() >= deadline) break;
        orders_.waitFor(orders_.count() + 1, 20);
    }
    if (stopped()) return;
    for (auto& [machine, use] : order.machines) handOver(machine, use, true);
    Reply starting = startingJob(order.step);
    Reply started = jobStarted(order.step, order.dispatchTime);
    {
        std::unique_lock<std::mutex> lk(m_);
        runs_[index].startingAck = starting.ack();
        runs_[index].startedAck = started.ack();
        if (cv_.wait_for(lk, std::chrono::milliseconds(runMs), [&] { return stopping_; })) return;
    }
    for (auto& [machine, use] : order.machines) handOver(machine, use, false);
    Reply completed = jobCompleted(order.step, order.dispatchTime, 0);
    StepEndHook ended;
    {
        std::lock_guard<std::mutex> g(m_);
        runs_[index].completedAck = completed.ack();
        ended = stepEndHook_;
        if (ended) ++hookCalls_;
    }
    if (ended) ended(order.step, 0);
    std::lock_guard<std::mutex> g(m_);
    if (ended) --hookCalls_;
    runs_[index].done = true;
    cv_.notify_all();
}

void SimSchedd::setCentralManager(const std::string& host, int port) {
    cmHost_ = host;
    cmPort_ = port;
}

bool SimSchedd::listen(int port) {
    return orders_.listenTcp(port);
}

std::string SimSchedd::stepIdPayload(const std::string& step) {
    return frame(xdrString(step));
}

std::string SimSchedd::timedPayload(const std::string& step, int64_t dispatchTime) {
    return frame(xdrString(step) + xdrInt(i64toi32(dispatchTime)));
}

SimSchedd::Reply SimSchedd::send(AllCommands number, const std::string& framedPayload,
                                 int answerInts, const Options& o) {
    Reply r;
    if (o.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(o.delayMs));
    auto c = PeerConversation::connectTcp(cmHost_, cmPort_);
    if (!c) return r;
    r.connected = true;
    if (!c->sendHeader(number, name_, "", o.version > 0 ? o.version : version_)) return r;
    if (o.dropAfterHeader) return r;
    if (!c->sendRaw(framedPayload)) return r;
    QwStream& s = c->stream();
    s.setTimeout(o.replyTimeoutSeconds);
    s.decode();
    std::vector<int> values;
    for (int i = 0; i < answerInts; ++i) {
        int v = -1;
        if (!s.route(v)) return r;
        values.push_back(v);
    }
    if (!s.skiprecord()) return r;
    r.values = std::move(values);
    return r;
}

bool SimSchedd::scheddReset(const Options& o) {
    if (o.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(o.delayMs));
    auto c = PeerConversation::connectTcp(cmHost_, cmPort_);
    if (!c) return false;
    if (!c->sendHeader(AllCommands::ScheddReset, name_, "", o.version > 0 ? o.version : version_))
        return false;
    // Announced only: the central manager closes the conversation.
    return c->waitClosed(o.replyTimeoutSeconds * 1000);
}

SimSchedd::Reply SimSchedd::report(AllCommands number, const std::string& payload,
                                   const Options& o) {
    return send(o.remote ? remote_form(number) : number, payload, 1, o);
}

SimSchedd::Reply SimSchedd::jobNew(const std::vector<SimJob>& jobs, const Options& o) {
    rememberRunTimes(jobs);
    return send(AllCommands::JobNew, jobNewBytes(jobs), 1, o);
}

SimSchedd::Reply SimSchedd::jobNew(const std::vector<Job*>& jobs, const Options& o) {
    return send(AllCommands::JobNew, jobNewBytes(jobs), 1, o);
}

SimSchedd::Reply SimSchedd::recurringJobArrived(const std::vector<SimJob>& jobs, const Options& o) {
    rememberRunTimes(jobs);
    return send(AllCommands::RecurringJobArrived, jobNewBytes(jobs), 2, o);
}

SimSchedd::Reply SimSchedd::startingJob(const std::string& step, const Options& o) {
    return report(AllCommands::StartingJob, stepIdPayload(step), o);
}

SimSchedd::Reply SimSchedd::jobStarted(const std::string& step, int64_t t, const Options& o) {
    return report(AllCommands::JobStarted, timedPayload(step, t), o);
}

SimSchedd::Reply SimSchedd::jobCompleted(const std::string& step, int64_t t, int code,
                                         const Options& o) {
    return report(AllCommands::JobCompleted,
                  frame(xdrString(step) + xdrInt(i64toi32(t)) + xdrInt(code)), o);
}

SimSchedd::Reply SimSchedd::jobRemoved(const std::string& step, int64_t t, const Options& o) {
    return report(AllCommands::JobRemoved, timedPayload(step, t), o);
}

SimSchedd::Reply SimSchedd::jobRejected(const std::string& step, int64_t t,
                                        const std::string& machine, const Options& o) {
    return report(AllCommands::JobRejected,
                  frame(xdrString(step) + xdrInt(i64toi32(t)) + xdrString(machine)), o);
}

SimSchedd::Reply SimSchedd::jobVacated(const std::string& step, int64_t t, int holdAndVacate,
                                       const Options& o) {
    const int version = o.version > 0 ? o.version : version_;
    std::string body = xdrString(step) + xdrInt(i64toi32(t));
    if (version > 201) body += xdrInt(holdAndVacate);
    return report(AllCommands::JobVacated, frame(body), o);
}

SimSchedd::Reply SimSchedd::preemptedJob(const std::string& step, const Options& o) {
    return report(AllCommands::PreemptedJob, stepIdPayload(step), o);
}

SimSchedd::Reply SimSchedd::resumedJob(const std::string& step, const Options& o) {
    return report(AllCommands::ResumedJob, stepIdPayload(step), o);
}

}  // namespace qwpeers
