/*
 * Plays the startds of a set of simulated machines towards a central manager and books what runs
 * on them. Reports share one conversation method: a machine's spec with its runs added in is
 * encoded, sent, and judged by how the central manager ends the connection. Orders come in through
 * the listener's script, which plays them on the stored specs and runs before it answers. The
 * state they share lies under m_, which is let go before network calls, the observer and the
 * vacate hook. Runs that break a limit are booked all the same and noted as overcommits.
 */
#include "peers/SimStartd.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "api/CmdParms.h"
#include "api/CtlParms.h"
#include "model/QwMachine.h"
#include "model/QwMachineGroup.h"
#include "model/QwRunclass.h"
#include "model/RxqStat.h"
#include "peers/PeerConversation.h"
#include "peers/RawRecord.h"
#include "stream/QwStream.h"
#include "util/Element.h"
#include "util/ElementValue.h"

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
        // A body that returns 0 leaves the record unended and the result empty, which the reports
        // take as a failure and do not send.
        ok = body(s);
        if (ok) ok = s.endofrecord(1);
    }
    std::string bytes;
    if (ok && buffer.data) bytes.assign(buffer.data, static_cast<size_t>(buffer.size));
    std::free(buffer.data);
    return bytes;
}

// The startd's side of its machine record: all of it but what the schedd
// reports (its state, whether it runs there, its job counts), which the
// central manager keeps as the schedd last said.
class StartdMachineRecord : public QwMachine {
  public:
    bool encodes(QW_Specification spec, const QwStream&) const override {
        return spec != machine_spec::SCHEDD_STATE && spec != machine_spec::SCHEDD_RUNS_HERE &&
               spec != machine_spec::SCHEDD_JOBS;
    }
};

// Routes the machine record of spec (and, first, its group instance).
int routeMachine(QwStream& s, const SimMachineSpec& spec, bool withInstance) {
    QwMachine* m = new StartdMachineRecord;
    fillSimMachine(spec, *m);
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
    // The order is played before the answer is given, so a sender that reads an acknowledgement
    // knows that the order has been played. The script captures this object, which is why the
    // destructor stops the listener.
    orders_.setScript([this](const ReceivedConversation& c) {
        onOrder(c);
        SimMaster::Answer a;
        if (c.number() == AllCommands::QueryRxqStat) {
            a.ack.reset();
            a.raw = statisticsAnswer(c);
            if (a.raw.empty()) a.close = true;
            return a;
        }
        // Only the step-limit order and the runs of the simulated schedd
        // read an acknowledgement.
        if (c.number() != AllCommands::StepLimitCmd && c.number() != kRunStart &&
            c.number() != kRunEnd)
            a.ack.reset();
        return a;
    });
}

SimStartd::~SimStartd() {
    stop();
}

void SimStartd::setCentralManager(const std::string& host, int port) {
    std::lock_guard<std::mutex> g(m_);
    cmHost_ = host;
    // The name belonged to the central manager followed before; without it centralManagerName
    // looks for the new host among the known ones.
    cmName_.clear();
    cmPort_ = port;
}

void SimStartd::setCentralManagerHosts(std::map<std::string, std::string> hosts) {
    std::lock_guard<std::mutex> g(m_);
    cmHosts_ = std::move(hosts);
}

std::vector<std::string> SimStartd::followed() const {
    std::lock_guard<std::mutex> g(m_);
    return followed_;
}

void SimStartd::setMaster(const std::string& host, int port, const std::string& sender) {
    std::string source;
    {
        std::lock_guard<std::mutex> g(m_);
        source = source_;
    }
    // Called with m_ free, on a copy of the source address, so an address given to listen counts
    // here if listen came first.
    cmTimeout_.setMaster(host, port, sender, source);
}

// The caller holds m_. The name from the last CMnotify comes first, then the name listed for the
// current host, and the host itself when neither is there.
std::string SimStartd::centralManagerName() const {
    if (!cmName_.empty()) return cmName_;
    for (const auto& [name, host] : cmHosts_)
        if (host == cmHost_) return name;
    return cmHost_;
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
    // emplace leaves an existing mark alone, so a machine that is added again with a new spec
    // stays silent if it was.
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

// Runs the change with m_ held, so it may not call methods of this object that lock. The name is
// set again afterwards because it is the map's key. False means an unknown machine.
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

// One conversation with the central manager: header, the payload if there is one, replyInts
// integers of reply, then the end. True needs all of these and a closed connection. *refused tells
// a reset apart from the other failures, such as no connection or no end in time.
bool SimStartd::converse(AllCommands number, const std::string& sender,
                         const std::string& payloadRecord, int replyInts, std::vector<int>* replies,
                         bool* refused) {
    if (refused) *refused = false;
    std::string host, source, name;
    int port = -1;
    {
        std::lock_guard<std::mutex> g(m_);
        host = cmHost_;
        port = cmPort_;
        source = source_;
        name = centralManagerName();
        // Counts the attempts, so a report with no port set or no connection shows in sent too.
        ++sent_[number];
    }
    if (port <= 0) return false;
    auto c = source.empty() ? PeerConversation::connectTcp(host, port, kConnectMs)
                            : PeerConversation::connectTcpFrom(source, host, port, kConnectMs);
    // Its master may know the central manager that serves now.
    if (!c && cmTimeout_.configured()) cmTimeout_.failed(name);
    if (!c || !c->sendHeader(number, sender, "", version_.load())) return false;
    if (!payloadRecord.empty() && !c->sendRecord(payloadRecord)) return false;
    // The central manager closes what it read; it resets what it refused.
    auto ended = [&] {
        // Ending its own side lets the central manager see that nothing more comes; then its way
        // of ending decides: closed is success, reset a refusal, and anything else a plain
        // failure.
        c->shutdownWrite();
        PeerConversation::End end = c->waitEnd(kReplySeconds * 1000);
        if (end == PeerConversation::End::Reset && refused) *refused = true;
        return end == PeerConversation::End::Closed;
    };
    if (payloadRecord.empty()) return ended();  // a request without fields is the header alone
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
    return ended();
}

bool SimStartd::reportStartdInfo(const std::string& name) {
    if (!hasMachine(name) || silent(name)) return false;
    std::string buffer = startdInfoBuffer(reportedSpec(name));
    if (buffer.empty()) return false;
    bool refused = false;
    const bool ok =
        converse(AllCommands::StartdInfo, name, xdrString(buffer), 0, nullptr, &refused);
    // converse takes m_ itself, so the lock comes after it. The mark outlives failures to connect:
    // a machine refused once stays in refused() until a report of it is accepted.
    std::lock_guard<std::mutex> g(m_);
    if (refused)
        refused_[name] = true;
    else if (ok)
        refused_.erase(name);
    return ok;
}

std::vector<std::string> SimStartd::refused() const {
    std::lock_guard<std::mutex> g(m_);
    std::vector<std::string> out;
    for (const auto& [name, yes] : refused_)
        if (yes) out.push_back(name);
    return out;
}

bool SimStartd::reportAdapters(const std::string& name, Reply120* reply) {
    if (!hasMachine(name) || silent(name)) return false;
    std::string buffer = adaptersBuffer(reportedSpec(name));
    if (buffer.empty()) return false;
    if (version_.load() <= 90)
        return converse(AllCommands::SendAllAdapters, name, xdrString(buffer), 0);
    // 17038, integer element, 17080, integer element, 4001.
    std::vector<int> got;
    if (!converse(AllCommands::SendAllAdapters, name, xdrString(buffer), 7, &got)) return false;
    // Each integer element takes two places, its type and its value, behind its number: 17038 at 0
    // has its value at 2, and 17080 at 3 has its value at 5. *reply is filled only when the whole
    // pattern fits.
    if (got.size() != 7 || got[0] != 17038 || got[1] != QW_INTEGER || got[3] != 17080 ||
        got[4] != QW_INTEGER || got[6] != QW_SPEC_END_OF_CONTEXT)
        return false;
    if (reply) {
        reply->schedulerType = got[2];
        reply->preemptionSupport = got[5];
    }
    return true;
}

// Unlike the reports of state, this one goes out for a silent machine too, and as a header without
// a record.
bool SimStartd::reportShutdown(const std::string& name) {
    if (!hasMachine(name)) return false;
    return converse(AllCommands::StartdShutdown, name, "", 0);
}

// The count goes first, then for each machine its name and its record without a group instance.
// One that fails makes the whole buffer empty, so no partial heartbeat is sent.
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
    for (auto& n : names) specs.push_back(reportedSpec(n));
    std::string buffer = heartbeatBuffer(specs);
    if (buffer.empty()) return false;
    std::vector<int> ack;
    return converse(AllCommands::SendHeartbeatStatus, sender, xdrString(buffer), 1, &ack) &&
           ack.size() == 1 && ack[0] == 1;
}

int SimStartd::reportAll() {
    int n = 0;
    // Works on a copy of the names, as each report takes m_ itself. Machines that are silent,
    // refused or not reached do not count.
    for (auto& name : machineNames())
        if (reportStartdInfo(name)) ++n;
    return n;
}

void SimStartd::startReporting(int intervalMs) {
    // Ends a loop that still runs before a new thread is assigned, since assigning over a joinable
    // std::thread ends the program. The flag is lowered again before the new loop can look at it.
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
        // Set under the mutex, so that the loop cannot test the flag, go to sleep and miss the
        // notice in between. The join then waits for a report in progress to finish, so this may
        // not run on the loop's own thread.
        stopLoop_ = true;
    }
    loopCv_.notify_all();
    if (loop_.joinable()) loop_.join();
}

void SimStartd::reportLoop(int intervalMs) {
    for (;;) {
        // Reports at once and then waits, so the interval runs from the end of one round to the
        // start of the next. loopMutex_ is not held during the reports, so stopReporting can set
        // its flag meanwhile.
        reportAll();
        std::unique_lock<std::mutex> lk(loopMutex_);
        if (loopCv_.wait_for(lk, std::chrono::milliseconds(intervalMs), [&] { return stopLoop_; }))
            return;
    }
}

int SimStartd::sent(AllCommands number) const {
    std::lock_guard<std::mutex> g(m_);
    auto it = sent_.find(number);
    return it == sent_.end() ? 0 : it->second;
}

bool SimStartd::listen(int port) {
    return orders_.listenTcp(port);
}

bool SimStartd::listen(int port, const std::string& address) {
    {
        std::lock_guard<std::mutex> g(m_);
        // Set before listening, so that reports go out from the address the orders come in on.
        source_ = address;
    }
    return orders_.listenTcp(port, address);
}

void SimStartd::setOrderObserver(std::function<void(const ReceivedConversation&)> observer) {
    std::lock_guard<std::mutex> g(m_);
    observer_ = std::move(observer);
}

// The observer sees the conversation before it is played, even one whose header did not read, and
// is called without m_ so that it may use this object. What the order asks for follows below.
void SimStartd::onOrder(const ReceivedConversation& c) {
    std::function<void(const ReceivedConversation&)> observer;
    {
        std::lock_guard<std::mutex> g(m_);
        observer = observer_;
    }
    if (observer) observer(c);
    if (!c.headerOk) return;
    playControl(c);
    if (c.number() == AllCommands::CMnotify && !c.records.empty()) {
        MemoryReader r(frame(c.records.front()));
        string name;
        if (r.stream().route(name) && name.length() > 0) {
            std::lock_guard<std::mutex> g(m_);
            // A name that is not in the list of hosts changes nothing. For a known one the host
            // changes and the port stays; followed_ grows with each such notice, repeats included.
            auto it = cmHosts_.find(name.str());
            if (it != cmHosts_.end()) {
                cmHost_ = it->second;
                cmName_ = name.str();
                followed_.push_back(name.str());
            }
        }
    }
    // The startd confirms what it runs by reporting again.
    if (c.number() == AllCommands::VerifyJobs) reportStartdInfo(c.header.target);
    if (c.number() == kRunStart && !c.records.empty()) {
        SimRunUse use;
        if (parseRunStart(c.records.front(), &use)) startRun(c.header.target, use);
    }
    if (c.number() == kRunEnd && !c.records.empty()) {
        MemoryReader r(frame(c.records.front()));
        string step;
        if (r.stream().route(step)) endRun(c.header.target, step.str());
    }
}

void SimStartd::setVacateHook(VacateHook hook) {
    std::lock_guard<std::mutex> g(m_);
    vacateHook_ = std::move(hook);
}

void SimStartd::setScheddAddress(const std::string& host, int port) {
    std::lock_guard<std::mutex> g(m_);
    scheddHost_ = host;
    scheddPort_ = port;
}

namespace {

// The class names of a class drain or resume order's record; empty when it
// does not read.
std::vector<std::string> orderClasses(const ReceivedConversation& c) {
    std::vector<std::string> out;
    if (c.records.empty()) return out;
    MemoryReader r(frame(c.records.front()));
    r.stream().decode();
    Element* e = nullptr;
    if (!Element::route_decode(r.stream(), e) || !e) return out;
    if (auto* p = dynamic_cast<CtlParms*>(e))
        for (int i = 0; i < p->classes().size(); ++i) out.push_back(p->classes()[i].str());
    Element::discard(e);
    return out;
}

}  // namespace

void SimStartd::playControl(const ReceivedConversation& c) {
    const std::string& name = c.header.target;
    const AllCommands n = c.number();
    if (n != AllCommands::Drain && n != AllCommands::Resume && n != AllCommands::Flush &&
        n != AllCommands::DrainClass && n != AllCommands::ResumeClass)
        return;
    // Whether the order is passed on to the central manager under the same number. A Resume of a
    // machine that is not drained, flushed or suspended changes nothing and is not told.
    bool tell = true;
    std::vector<std::string> classes;
    if (n == AllCommands::DrainClass || n == AllCommands::ResumeClass) classes = orderClasses(c);
    // The spec changes under the lock of update; vacating, reporting and conversing wait until it
    // has returned, since they lock m_ themselves.
    const bool known = update(name, [&](SimMachineSpec& spec) {
        switch (n) {
            case AllCommands::Drain:
                spec.state = "Drain";
                break;
            case AllCommands::Resume:
                tell = spec.state == "Drain" || spec.state == "Flush" || spec.state == "Suspend";
                if (tell) spec.state = "Idle";
                break;
            case AllCommands::Flush:
                spec.state = "Flush";
                tell = false;
                break;
            default: {
                // A first name of "allclasses" stands for all classes of the machine; otherwise
                // only those named change. The other bits of a class's state are kept.
                const bool all = !classes.empty() && classes.front() == "allclasses";
                for (SimClassSpec& cls : spec.classes) {
                    if (!all && std::find(classes.begin(), classes.end(), cls.name) == classes.end())
                        continue;
                    if (n == AllCommands::DrainClass)
                        cls.state |= QwRunclass::DRAINED;
                    else
                        cls.state &= ~QwRunclass::DRAINED;
                }
                break;
            }
        }
    });
    if (!known) return;
    if (n == AllCommands::Flush) {
        vacateRuns(name);
        reportStartdInfo(name);
        return;
    }
    if (!tell) return;
    // The class orders go back with the record they came with, as it names the classes; Drain and
    // Resume are a header alone.
    const std::string record =
        n == AllCommands::DrainClass || n == AllCommands::ResumeClass
            ? (c.records.empty() ? std::string() : c.records.front())
            : std::string();
    converse(n, name, record, 0);
}

// Copies the steps first, since the hook or the schedd may end the runs meanwhile, which changes
// runs_. Nothing is taken out of runs_ here: a run goes when endRun is called for it.
void SimStartd::vacateRuns(const std::string& machine) {
    std::vector<std::string> steps;
    VacateHook hook;
    std::string host;
    int port = -1;
    {
        std::lock_guard<std::mutex> g(m_);
        auto it = runs_.find(machine);
        if (it != runs_.end())
            for (const auto& [step, use] : it->second) steps.push_back(step);
        hook = vacateHook_;
        host = scheddHost_;
        port = scheddPort_;
    }
    for (const std::string& step : steps) {
        if (hook) {
            hook(machine, step);
            continue;
        }
        if (port <= 0) continue;
        auto conv = PeerConversation::connectTcp(host, port, kConnectMs);
        if (!conv || !conv->sendHeader(kRunVacated, machine, machine, version_.load()) ||
            !conv->sendRecord(runEndRecord(step)))
            continue;
        conv->readAck(kReplySeconds);
    }
}

// ---------------------------------------------------------------- runs

bool SimStartd::statistics(const std::string& machine, const std::string& step,
                           SimRxqStat* out) const {
    // False when the step does not run on the machine, even if numbers were set for it. Set
    // numbers win over derived ones.
    std::lock_guard<std::mutex> g(m_);
    auto on = runs_.find(machine);
    if (on == runs_.end()) return false;
    auto run = on->second.find(step);
    if (run == on->second.end()) return false;
    auto set = statistics_.find(machine);
    if (set != statistics_.end()) {
        auto it = set->second.find(step);
        if (it != set->second.end()) {
            *out = it->second;
            return true;
        }
    }
    auto held = [&](const char* name) -> int64_t {
        for (const auto& [n, amount] : run->second.resources)
            if (n == name) return amount;
        return 0;
    };
    SimRxqStat s;
    // Derived from what the run holds: 4 tasks with 512 of ConsumableMemory and no
    // ConsumableVirtualMemory give 4 and 4000 for the CPU, and 512 for real memory, for virtual
    // memory and for both high-water marks.
    s.cpuSnapshot = run->second.tasks;
    s.cpuTotal = 1000LL * run->second.tasks;
    s.realMemorySnapshot = static_cast<int>(held("ConsumableMemory"));
    s.realMemoryHighWater = held("ConsumableMemory");
    const int64_t virt = held("ConsumableVirtualMemory");
    s.virtualMemorySnapshot = virt > 0 ? virt : s.realMemoryHighWater;
    s.virtualMemoryHighWater = s.virtualMemorySnapshot;
    s.largePageSnapshot = static_cast<int>(held("ConsumableLargePageMemory"));
    *out = s;
    return true;
}

void SimStartd::setStatistics(const std::string& machine, const std::string& step,
                              const SimRxqStat& s) {
    std::lock_guard<std::mutex> g(m_);
    // Numbers can be set before the run starts, and they stay when it ends, so the same step
    // started there again gets them too.
    statistics_[machine][step] = s;
}

void SimStartd::setEnforcing(const std::string& machine, bool enforcing) {
    std::lock_guard<std::mutex> g(m_);
    // Kept as the exception, so that a machine nobody has set counts as enforcing.
    notEnforcing_[machine] = !enforcing;
}

std::string SimStartd::statisticsAnswer(const ReceivedConversation& c) const {
    const std::string machine = c.header.target;
    bool enforcing = true;
    {
        std::lock_guard<std::mutex> g(m_);
        if (!machines_.count(machine)) return "";
        auto it = notEnforcing_.find(machine);
        enforcing = it == notEnforcing_.end() || !it->second;
    }
    std::string step;
    if (!c.records.empty()) {
        MemoryReader r(frame(c.records.front()));
        Element* e = nullptr;
        if (Element::route_decode(r.stream(), e) && e) {
            if (auto* parms = dynamic_cast<QueryParms*>(e))
                if ((parms->flags() & QueryParms::BY_STEPS) && parms->steps().size() > 0)
                    step = parms->steps()[0].str();
            Element::discard(e);
        }
    }
    SimRxqStat numbers;
    int code = 0;
    // The first case that fits decides, so a machine that does not enforce answers 3 even for a
    // step that does not run there. Code 0 means that there are numbers.
    if (step.empty())
        code = -6;
    else if (!enforcing)
        code = 3;
    else if (!statistics(machine, step, &numbers))
        code = 2;
    return encodeRecord([&](QwStream& s) {
        if (code == 0) {
            RxqStat r;
            r.cpuTotal = numbers.cpuTotal;
            r.cpuSnapshot = numbers.cpuSnapshot;
            r.realMemorySnapshot = numbers.realMemorySnapshot;
            r.realMemoryHighWater = numbers.realMemoryHighWater;
            r.virtualMemorySnapshot = numbers.virtualMemorySnapshot;
            r.virtualMemoryHighWater = numbers.virtualMemoryHighWater;
            r.largePageSnapshot = numbers.largePageSnapshot;
            Element* e = &r;
            if (!s.route(e)) return 0;
        }
        IntElement end(code);
        return end.route(s);
    });
}

// Books a run and notes the limits it breaks, but does not refuse it for them: false means an
// unknown machine or a step that already runs there, which is not counted twice. The booking comes
// first, so the checks see the totals with this run in them.
bool SimStartd::startRun(const std::string& machine, const SimRunUse& use) {
    std::lock_guard<std::mutex> g(m_);
    auto it = machines_.find(machine);
    if (it == machines_.end()) return false;
    auto& onMachine = runs_[machine];
    if (onMachine.count(use.step)) return false;
    onMachine[use.step] = use;
    const SimMachineSpec& spec = it->second;
    SimOccupancy& o = occupancy_[machine];
    o.tasks += use.tasks;
    o.initiators += use.initiators;
    o.classInitiators[use.className] += use.initiators;
    for (auto& [name, amount] : use.resources) o.resources[name] += amount;
    o.steps.push_back(use.step);
    o.peakTasks = std::max(o.peakTasks, o.tasks);
    o.peakInitiators = std::max(o.peakInitiators, o.initiators);
    ++o.runsStarted;

    auto over = [&](const std::string& what, int64_t has, int64_t limit) {
        overcommits_.push_back(machine + ": step " + use.step + " takes " + what + " to " +
                               std::to_string(has) + " of " + std::to_string(limit));
    };
    if (spec.maxTasks >= 0 && o.tasks > spec.maxTasks) over("tasks", o.tasks, spec.maxTasks);
    int starters = spec.maxStarters;
    // With no limit on starters given, the classes' maxima add up to one: classes of 2 and 3 allow
    // 5 initiators. With no classes either, there is no check.
    if (starters < 0 && !spec.classes.empty()) {
        starters = 0;
        for (auto& c : spec.classes) starters += c.max;
    }
    if (starters >= 0 && o.initiators > starters) over("initiators", o.initiators, starters);
    if (!spec.classes.empty()) {
        const SimClassSpec* cls = nullptr;
        for (auto& c : spec.classes)
            if (c.name == use.className) cls = &c;
        // What the spec already counts as in use is taken off: a maximum of 4 with 1 in use leaves
        // 3, so the fourth initiator booked here is noted. A class the machine does not have
        // allows 0.
        int limit = cls ? cls->max - cls->inuse : 0;
        int has = o.classInitiators[use.className];
        if (has > limit) over("initiators of class " + use.className, has, limit);
    }
    for (auto& [name, amount] : use.resources) {
        if (amount <= 0) continue;
        int64_t limit = 0;
        bool onMachine = false;
        for (auto& r : spec.resources)
            if (r.name == name) {
                limit = static_cast<int64_t>(r.amount);
                onMachine = true;
            }
        // A resource the machine lists itself is checked against that amount, and counts as
        // floating only if the machine does not list it. One found in neither place has limit 0,
        // so any use of it is noted.
        auto floating = floatingTotal_.find(name);
        if (!onMachine && floating != floatingTotal_.end()) {
            const int64_t has = floatingUse_[name] += amount;
            floatingPeak_[name] = std::max(floatingPeak_[name], has);
            if (has > floating->second)
                overcommits_.push_back("cluster: step " + use.step + " takes floating " + name +
                                       " to " + std::to_string(has) + " of " +
                                       std::to_string(floating->second));
            continue;
        }
        if (o.resources[name] > limit) over(name, o.resources[name], limit);
    }
    // Bound tasks: on CPUs the machine has, each CPU to one task at a time
    // where ConsumableCpus keeps them apart.
    for (const std::vector<int>& task : use.cpus) {
        for (int c : task) {
            // Counted before the check, so held includes this task: 2 means that one other task
            // holds the CPU.
            const int held = ++o.cpuTasks[c];
            if (c < 0 || c >= spec.cpus)
                overcommits_.push_back(machine + ": step " + use.step + " binds a task to CPU " +
                                       std::to_string(c) + " of " + std::to_string(spec.cpus));
            else if (spec.consumableCpus != 0 && held > 1)
                overcommits_.push_back(machine + ": step " + use.step + " binds a task to CPU " +
                                       std::to_string(c) + ", which " + std::to_string(held - 1) +
                                       " other task(s) hold");
        }
    }
    return true;
}

bool SimStartd::endRun(const std::string& machine, const std::string& step) {
    std::lock_guard<std::mutex> g(m_);
    auto mit = runs_.find(machine);
    if (mit == runs_.end()) return false;
    auto it = mit->second.find(step);
    if (it == mit->second.end()) return false;
    const SimRunUse use = it->second;
    mit->second.erase(it);
    SimOccupancy& o = occupancy_[machine];
    o.tasks -= use.tasks;
    o.initiators -= use.initiators;
    // Entries that fall to zero are removed, so the occupancy lists just what is still held.
    if ((o.classInitiators[use.className] -= use.initiators) == 0)
        o.classInitiators.erase(use.className);
    for (auto& [name, amount] : use.resources) {
        if ((o.resources[name] -= amount) == 0) o.resources.erase(name);
        bool onMachine = false;
        auto spec = machines_.find(machine);
        if (spec != machines_.end())
            for (auto& r : spec->second.resources) onMachine = onMachine || r.name == name;
        if (!onMachine && floatingTotal_.count(name)) floatingUse_[name] -= amount;
    }
    for (const std::vector<int>& task : use.cpus)
        for (int c : task)
            if (--o.cpuTasks[c] <= 0) o.cpuTasks.erase(c);
    o.steps.erase(std::remove(o.steps.begin(), o.steps.end(), step), o.steps.end());
    return true;
}

SimOccupancy SimStartd::occupancy(const std::string& machine) const {
    std::lock_guard<std::mutex> g(m_);
    auto it = occupancy_.find(machine);
    return it == occupancy_.end() ? SimOccupancy{} : it->second;
}

void SimStartd::setFloating(const std::map<std::string, int64_t>& totals) {
    std::lock_guard<std::mutex> g(m_);
    floatingTotal_ = totals;
}

int64_t SimStartd::peakFloating(const std::string& name) const {
    std::lock_guard<std::mutex> g(m_);
    auto it = floatingPeak_.find(name);
    return it == floatingPeak_.end() ? 0 : it->second;
}

std::vector<std::string> SimStartd::overcommits() const {
    std::lock_guard<std::mutex> g(m_);
    return overcommits_;
}

// Gives a copy of the spec as the central manager should see it: a load of 1 with 2 tasks booked
// is reported as 3. The stored spec stays without the runs, so that the next report does not add
// them twice.
SimMachineSpec SimStartd::reportedSpec(const std::string& name) const {
    std::lock_guard<std::mutex> g(m_);
    auto it = machines_.find(name);
    if (it == machines_.end()) return SimMachineSpec{};
    SimMachineSpec spec = it->second;
    auto o = occupancy_.find(name);
    if (o == occupancy_.end()) return spec;
    spec.load += o->second.tasks;
    spec.running += o->second.initiators;
    for (auto& c : spec.classes) {
        auto used = o->second.classInitiators.find(c.name);
        if (used != o->second.classInitiators.end()) c.inuse += used->second;
    }
    // Only an idle machine turns to "Running"; one set to "Drain" keeps that state while its runs
    // go on.
    if (o->second.initiators > 0 && spec.state == "Idle") spec.state = "Running";
    return spec;
}

std::string SimStartd::runStartRecord(const SimRunUse& use) {
    std::string body = xdrString(use.step) + xdrString(use.className) + xdrInt(use.tasks) +
                       xdrInt(use.initiators) + xdrInt(static_cast<int>(use.resources.size()));
    for (auto& [name, amount] : use.resources) {
        // Sent as two 32-bit halves, the high one first: 4294967301 goes as 1 and 5, and
        // parseRunStart puts them together again.
        const uint64_t bits = static_cast<uint64_t>(amount);
        body += xdrString(name) + xdrInt(static_cast<int>(bits >> 32)) +
                xdrInt(static_cast<int>(bits & 0xffffffffu));
    }
    // Left out when no task is bound. parseRunStart takes the end of the record at this place as
    // no bound tasks, so a new field cannot simply follow the resources.
    if (!use.cpus.empty()) {
        body += xdrInt(static_cast<int>(use.cpus.size()));
        for (const std::vector<int>& task : use.cpus) {
            body += xdrInt(static_cast<int>(task.size()));
            for (int c : task) body += xdrInt(c);
        }
    }
    return body;
}

std::string SimStartd::runEndRecord(const std::string& step) {
    return xdrString(step);
}

bool SimStartd::parseRunStart(const std::string& record, SimRunUse* use) {
    // When this returns false, *use may be half filled and is not to be used.
    MemoryReader r(frame(record));
    QwStream& s = r.stream();
    string step, cls;
    int count = 0;
    if (!s.route(step) || !s.route(cls) || !s.route(use->tasks) || !s.route(use->initiators) ||
        !s.route(count))
        return false;
    // A fixture's own message, still bounded.
    if (count < 0 || count > 1024 || use->tasks < 0 || use->initiators < 0) return false;
    use->step = step.str();
    use->className = cls.str();
    use->resources.clear();
    for (int i = 0; i < count; ++i) {
        string name;
        int hi = 0, lo = 0;
        if (!s.route(name) || !s.route(hi) || !s.route(lo)) return false;
        // Each half goes through uint32_t first: a low half that reads as -1 would otherwise set
        // all the high bits too.
        const uint64_t bits =
            (static_cast<uint64_t>(static_cast<uint32_t>(hi)) << 32) | static_cast<uint32_t>(lo);
        use->resources.emplace_back(name.str(), static_cast<int64_t>(bits));
    }
    use->cpus.clear();
    // The bound tasks follow when there are any.
    int tasks = 0;
    if (!s.route(tasks)) return true;
    if (tasks < 0 || tasks > 65536) return false;
    for (int t = 0; t < tasks; ++t) {
        int n = 0;
        if (!s.route(n) || n < 0 || n > 16384) return false;
        std::vector<int> cpus;
        for (int k = 0; k < n; ++k) {
            int c = 0;
            if (!s.route(c)) return false;
            cpus.push_back(c);
        }
        use->cpus.push_back(cpus);
    }
    return true;
}

int SimStartd::receivedCount(AllCommands number, const std::string& target) const {
    int n = 0;
    for (auto& c : orders_.conversations())
        if (c.headerOk && c.number() == number && (target.empty() || c.header.target == target))
            ++n;
    return n;
}

bool SimStartd::waitReceived(AllCommands number, int count, int64_t timeoutMs,
                             const std::string& target) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (receivedCount(number, target) >= count) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // Any new conversation can end this wait, also one of another number or target, so the
        // count is taken again each time. The wait is kept short so that the deadline is looked at
        // often.
        orders_.waitFor(orders_.count() + 1, 20);
    }
}

void SimStartd::stop() {
    stopReporting();
    orders_.stop();
}

}  // namespace qwpeers
