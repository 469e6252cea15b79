#include "peers/SimStartd.h"

#include <chrono>
#include <cstdlib>

#include "model/QwMachine.h"
#include "model/QwMachineGroup.h"
#include "peers/PeerConversation.h"
#include "peers/RawRecord.h"
#include "stream/QwStream.h"
#include "util/Element.h"

namespace qwpeers {

namespace {

constexpr int kConnectMs = 5000;
constexpr int kReplySeconds = 10;

// Encodes what body routes as one record of a memory stream: the bytes a
// connection would carry, record marking included.
template <class Body>
std::string encodeRecord(Body body) {
    datum buffer;
    int ok = 0;
    {
        QwStream s(&buffer, XDR_ENCODE);
        ok = body(s);
        if (ok) ok = s.endofrecord(1);
    }
    std::string bytes;
    if (ok && buffer.data) bytes.assign(buffer.data, static_cast<size_t>(buffer.size));
    std::free(buffer.data);
    return bytes;
}

// Routes the machine record of spec (and, first, its group instance).
int routeMachine(QwStream& s, const SimMachineSpec& spec, bool withInstance) {
    QwMachine* m = makeSimMachine(spec);
    const char* label = "qwpeers::routeMachine";
    m->get_ref(label);
    int ok = 1;
    if (withInstance) {
        QwMachineGroupInstance* mgi = QwMachineGroupInstance::fromMachine(*m);
        mgi->get_ref(label);
        Element* e = mgi;
        ok = s.route(e);
        mgi->rel_ref(label);
    }
    if (ok) {
        Element* e = m;
        ok = s.route(e);
    }
    m->rel_ref(label);
    return ok;
}

}  // namespace

SimStartd::SimStartd() {
    orders_.setScript([this](const ReceivedConversation& c) {
        onOrder(c);
        SimMaster::Answer a;
        // Only the step-limit order reads an acknowledgement.
        if (c.number() != 90) a.ack.reset();
        return a;
    });
}

SimStartd::~SimStartd() {
    stop();
}

void SimStartd::setCentralManager(const std::string& host, int port) {
    std::lock_guard<std::mutex> g(m_);
    cmHost_ = host;
    cmPort_ = port;
}

void SimStartd::setVersion(int version) {
    version_.store(version);
}

bool SimStartd::addMachines(const std::string& text, std::string* error) {
    std::vector<SimMachineSpec> specs;
    bool ok = parseSimMachines(text, &specs, error);
    for (auto& s : specs) addMachine(s);
    return ok;
}

void SimStartd::addMachine(const SimMachineSpec& spec) {
    std::lock_guard<std::mutex> g(m_);
    machines_[spec.name] = spec;
    silent_.emplace(spec.name, false);
}

std::vector<std::string> SimStartd::machineNames() const {
    std::lock_guard<std::mutex> g(m_);
    std::vector<std::string> names;
    for (auto& [name, spec] : machines_) names.push_back(name);
    return names;
}

bool SimStartd::hasMachine(const std::string& name) const {
    std::lock_guard<std::mutex> g(m_);
    return machines_.count(name) != 0;
}

bool SimStartd::update(const std::string& name,
                       const std::function<void(SimMachineSpec&)>& change) {
    std::lock_guard<std::mutex> g(m_);
    auto it = machines_.find(name);
    if (it == machines_.end()) return false;
    change(it->second);
    it->second.name = name;
    return true;
}

SimMachineSpec SimStartd::spec(const std::string& name) const {
    std::lock_guard<std::mutex> g(m_);
    auto it = machines_.find(name);
    return it == machines_.end() ? SimMachineSpec{} : it->second;
}

void SimStartd::setSilent(const std::string& name, bool silent) {
    std::lock_guard<std::mutex> g(m_);
    silent_[name] = silent;
}

bool SimStartd::silent(const std::string& name) const {
    std::lock_guard<std::mutex> g(m_);
    auto it = silent_.find(name);
    return it != silent_.end() && it->second;
}

std::string SimStartd::startdInfoBuffer(const SimMachineSpec& spec) {
    return encodeRecord([&](QwStream& s) { return routeMachine(s, spec, true); });
}

std::string SimStartd::adaptersBuffer(const SimMachineSpec& spec) {
    return encodeRecord([&](QwStream& s) { return routeMachine(s, spec, false); });
}

bool SimStartd::converse(int number, const std::string& sender, const std::string& payloadRecord,
                         int replyInts, std::vector<int>* replies) {
    std::string host;
    int port = -1;
    {
        std::lock_guard<std::mutex> g(m_);
        host = cmHost_;
        port = cmPort_;
        ++sent_[number];
    }
    if (port <= 0) return false;
    auto c = PeerConversation::connectTcp(host, port, kConnectMs);
    if (!c || !c->sendHeader(number, sender, "", version_.load())) return false;
    if (!payloadRecord.empty() && !c->sendRecord(payloadRecord)) return false;
    if (payloadRecord.empty()) {
        // A request without fields is the header alone.
        c->shutdownWrite();
        return c->waitClosed(kReplySeconds * 1000);
    }
    if (replyInts > 0) {
        QwStream& s = c->stream();
        s.setTimeout(kReplySeconds);
        s.decode();
        for (int i = 0; i < replyInts; ++i) {
            int v = 0;
            if (!s.route(v)) return false;
            if (replies) replies->push_back(v);
        }
        if (!s.skiprecord()) return false;
    }
    c->shutdownWrite();
    return c->waitClosed(kReplySeconds * 1000);
}

bool SimStartd::reportStartdInfo(const std::string& name) {
    if (!hasMachine(name) || silent(name)) return false;
    std::string buffer = startdInfoBuffer(spec(name));
    if (buffer.empty()) return false;
    return converse(20, name, xdrString(buffer), 0);
}

bool SimStartd::reportAdapters(const std::string& name, Reply120* reply) {
    if (!hasMachine(name) || silent(name)) return false;
    std::string buffer = adaptersBuffer(spec(name));
    if (buffer.empty()) return false;
    if (version_.load() <= 90) return converse(120, name, xdrString(buffer), 0);
    // 17038, integer element, 17080, integer element, 4001.
    std::vector<int> got;
    if (!converse(120, name, xdrString(buffer), 7, &got)) return false;
    if (got.size() != 7 || got[0] != 17038 || got[1] != QW_INTEGER || got[3] != 17080 ||
        got[4] != QW_INTEGER || got[6] != QW_SPEC_END_OF_CONTEXT)
        return false;
    if (reply) {
        reply->schedulerType = got[2];
        reply->preemptionSupport = got[5];
    }
    return true;
}

bool SimStartd::reportShutdown(const std::string& name) {
    if (!hasMachine(name)) return false;
    return converse(27, name, "", 0);
}

std::string SimStartd::heartbeatBuffer(const std::vector<SimMachineSpec>& specs) {
    return encodeRecord([&](QwStream& s) {
        int count = static_cast<int>(specs.size());
        if (!s.route(count)) return 0;
        for (auto& sp : specs) {
            string name(sp.name.c_str());
            if (!s.route(name) || !routeMachine(s, sp, false)) return 0;
        }
        return 1;
    });
}

bool SimStartd::reportHeartbeat(const std::string& sender, const std::vector<std::string>& names) {
    std::vector<SimMachineSpec> specs;
    for (auto& n : names) specs.push_back(spec(n));
    std::string buffer = heartbeatBuffer(specs);
    if (buffer.empty()) return false;
    std::vector<int> ack;
    return converse(206, sender, xdrString(buffer), 1, &ack) && ack.size() == 1 && ack[0] == 1;
}

int SimStartd::reportAll() {
    int n = 0;
    for (auto& name : machineNames())
        if (reportStartdInfo(name)) ++n;
    return n;
}

void SimStartd::startReporting(int intervalMs) {
    stopReporting();
    {
        std::lock_guard<std::mutex> g(loopMutex_);
        stopLoop_ = false;
    }
    loop_ = std::thread([this, intervalMs] { reportLoop(intervalMs); });
}

void SimStartd::stopReporting() {
    {
        std::lock_guard<std::mutex> g(loopMutex_);
        stopLoop_ = true;
    }
    loopCv_.notify_all();
    if (loop_.joinable()) loop_.join();
}

void SimStartd::reportLoop(int intervalMs) {
    for (;;) {
        reportAll();
        std::unique_lock<std::mutex> lk(loopMutex_);
        if (loopCv_.wait_for(lk, std::chrono::milliseconds(intervalMs), [&] { return stopLoop_; }))
            return;
    }
}

int SimStartd::sent(int number) const {
    std::lock_guard<std::mutex> g(m_);
    auto it = sent_.find(number);
    return it == sent_.end() ? 0 : it->second;
}

bool SimStartd::listen(int port) {
    return orders_.listenTcp(port);
}

void SimStartd::setOrderObserver(std::function<void(const ReceivedConversation&)> observer) {
    std::lock_guard<std::mutex> g(m_);
    observer_ = std::move(observer);
}

void SimStartd::onOrder(const ReceivedConversation& c) {
    std::function<void(const ReceivedConversation&)> observer;
    {
        std::lock_guard<std::mutex> g(m_);
        observer = observer_;
    }
    if (observer) observer(c);
    // The startd confirms what it runs by reporting again.
    if (c.number() == 50 && c.headerOk) reportStartdInfo(c.header.target);
}

int SimStartd::receivedCount(int number, const std::string& target) const {
    int n = 0;
    for (auto& c : orders_.conversations())
        if (c.headerOk && c.number() == number && (target.empty() || c.header.target == target))
            ++n;
    return n;
}

bool SimStartd::waitReceived(int number, int count, int64_t timeoutMs,
                             const std::string& target) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (receivedCount(number, target) >= count) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        orders_.waitFor(orders_.count() + 1, 20);
    }
}

void SimStartd::stop() {
    stopReporting();
    orders_.stop();
}

}  // namespace qwpeers
