// The master's part in the central manager's failover: the settings, the
// timer, what the failover does to this machine (its central manager, the
// record Quern_CM, the messages to the other masters and the local
// daemons, the mail) and the handlers of the failover messages.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "base/String.h"
#include "config/QwCluster.h"
#include "config/ConfigStanza.h"
#include "config/ConfigTypes.h"
#include "config/ManagerRecord.h"
#include "config/QwConfig.h"
#include "log/Log.h"
#include "master/ManagerFailoverActions.h"
#include "master/FailoverMessages.h"
#include "master/ManagerFailover.h"
#include "master/Master.h"
#include "stream/QwStream.h"
#include "thread/Clock.h"
#include "thread/SemaphoreConfig.h"
#include "thread/Thread.h"
#include "trans/Machine.h"
#include "trans/MachineQueue.h"

namespace {

constexpr uint64_t kParams = dbg::PARAMS;
constexpr uint64_t kRefs = dbg::REFCOUNT;
// Machine names are host names: a longer one is no machine's.
constexpr size_t kMaxName = 1024;

// The failover's unit of time: milliseconds (ManagerFailover::Settings).
int64_t failoverNow() {
    return Clock::nowMillis();
}

}  // namespace

// On the failover's own thread, which reads the configuration as every
// thread does: holding the Configuration lock shared.
void ManagerFailoverActions::startDaemon() {
    const char* const fn = "void ManagerFailoverActions::startDaemon()";
    SemaphoreConfig& config = SemaphoreConfig::process();
    config.pr(fn);
    m_.startManagerDaemon(managerDaemonSlot(kind_));
    config.v(fn);
}

void ManagerFailoverActions::stopDaemon() {
    const char* const fn = "void ManagerFailoverActions::stopDaemon()";
    SemaphoreConfig& config = SemaphoreConfig::process();
    config.pr(fn);
    m_.stopManagerDaemon(managerDaemonSlot(kind_));
    config.v(fn);
}

bool ManagerFailoverActions::daemonRuns() {
    DaemonProcess* d = m_.daemon(managerDaemonSlot(kind_));
    if (!d) return false;
    d->rel_ref("ManagerFailoverActions::daemonRuns");
    return true;
}

void ManagerFailoverActions::sendHeartbeat(const std::string& machine) {
    dprintfx(kParams, "Sending heartbeat to %s.\n", machine.c_str());
    m_.queueToMachine(machine, QueueKind::MasterDatagram, makeManagerHeartbeat(kind_));
}

void ManagerFailoverActions::sendRetiring(const std::string& machine) {
    m_.queueToMachine(machine, QueueKind::Master, makeManagerRetiring(kind_));
}

void ManagerFailoverActions::sendRequest(const std::string& machine) {
    m_.queueToMachine(machine, QueueKind::Master, makeManagerRequest(kind_));
}

void ManagerFailoverActions::sendNotify(const std::string& machine, const std::string& manager) {
    m_.queueToMachine(machine, QueueKind::Master, makeManagerNotify(kind_, manager));
}

void ManagerFailoverActions::notifyLocalDaemons(const std::string& manager) {
    static const char* const names[kManagerKinds] = {"void Master::sendLocalCMnotifications()",
                                                     "void Master::sendLocalRESDnotifications()",
                                                     "void Master::sendLocalRegMgrnotifications()"};
    ReadGuard g(m_.daemon_list_lock, names[static_cast<int>(kind_)]);
    // The startd hears of every kind; the schedd of the central and the
    // resource manager; the region manager here of the resource manager.
    std::vector<int> slots = {DaemonProcess::STARTD};
    if (kind_ != ManagerKind::REGMGR) slots.push_back(DaemonProcess::SCHEDD);
    if (kind_ == ManagerKind::RESD) slots.push_back(DaemonProcess::REGION_MGR);
    for (int slot : slots)
        if (m_.hasDaemon(slot)) m_.queueToDaemon(slot, makeManagerNotify(kind_, manager));
}

void ManagerFailoverActions::managerChanged(const std::string& manager) {
    m_.writeManagerRecord(kind_, manager);
}

void ManagerFailoverActions::managerForgotten() {
    m_.removeManagerRecord(kind_);
}

void ManagerFailoverActions::mail(const std::string& subject, const std::string& body, int lines) {
    m_.mail_to_admin(subject, body, lines);
}

void ManagerFailoverActions::setTimerPeriod(int seconds) {
    m_.setFailoverPeriod(kind_, seconds);
}

void ManagerFailoverActions::setScheddHostTimer(int ms) {
    m_.setScheddHostTimer(ms);
}

std::string ManagerFailoverActions::daemonProgram() {
    QwCluster* c = QwConfig::this_cluster;
    if (!c) return std::string();
    switch (kind_) {
        case ManagerKind::REGMGR:
            return c->daemon_program("REGION_MGR");
        case ManagerKind::RESD:
            return c->daemon_program("RESOURCE_MGR");
        default:
            return c->negotiator_program();
    }
}

void ManagerFailoverActions::errorLog(unsigned id, const std::string& text) {
    // No system error log here: the entry is the master's log line.
    dprintfx(dbg::ALWAYS, "ERROR LOG 0x%X master/Master: %s\n", id, text.c_str());
}

void ManagerRTimer::IntervalAction() {
    dprintfx(kParams, "Entering %s at %d.\n", name_, static_cast<int>(Clock::nowMillis() / 1000));
    master_.failover(kind_).tick(failoverNow());
}

// ---------------------------------------------------------------- settings

void Master::failoverTimes(QwCluster& c, int* heartbeatOut, int* timeoutOut) {
    int heartbeat = c.getInt("CENTRAL_MANAGER_HEARTBEAT_INTERVAL", 300);
    dprintfx(kParams, "CONFIG - Master::init_params - CM_heartbeat = %d\n", heartbeat);
    if (heartbeat < 1) {
        dprintfx(dbg::ALWAYS, "WARNING: Value specified for CENTRAL_MANAGER_HEARTBEAT_INTERVAL\n");
        dprintfx(dbg::ALWAYS, "%8s (%d) is invalid. Default value (%d) will be used.\n", " ",
                 heartbeat, 300);
        heartbeat = 300;
    }
    const int retries = c.getInt("CENTRAL_MANAGER_TIMEOUT", 6);
    dprintfx(kParams, "CONFIG - Master::init_params - CM_timeout = %d\n", retries);
    int timeout = retries * heartbeat;
    if (retries < 1) {
        timeout = 6 * heartbeat;
        dprintfx(dbg::ALWAYS, "WARNING: Value specified for CENTRAL_MANAGER_TIMEOUT (%d) \n",
                 retries);
        dprintfx(dbg::ALWAYS, "%8s is invalid. Default value (%d) will be used.\n", " ", timeout);
    }
    *heartbeatOut = heartbeat;
    *timeoutOut = timeout;
}

void Master::initFailover(ManagerKind kind, const std::vector<std::string>& candidates) {
    ManagerFailover::Settings s;
    s.candidates = candidates;
    s.self = ownMachine_;
    s.heartbeat = cmHeartbeat_.load();
    s.timeout = failoverTimeout_.load();
    s.unitsPerSecond = 1000;
    bool alternate = false;
    for (size_t i = 1; i < s.candidates.size(); ++i) alternate |= s.candidates[i] == ownMachine_;
    if (alternate && !(s.candidates.front() == ownMachine_)) {
        DaemonProcess* d = DaemonProcess::allocateDaemonProcess(managerDaemonSlot(kind));
        d->get_ref("Master::initFailover");
        s.canServe = d->validate() >= 0;
        d->rel_ref("Master::initFailover");
    }
    const int period = failover(kind).init(s, failoverNow());
    if (period > 0) setFailoverPeriod(kind, period);
}

void Master::cmr_init(QwCluster& c) {
    int heartbeat = 300, timeout = 1800;
    failoverTimes(c, &heartbeat, &timeout);
    {
        std::lock_guard<std::mutex> g(recordMutex_);
        recordDirectory_ = c.log_dir();
    }
    // The last heartbeat heard may be up to H old when the master stops, and
    // an alternate takes over once T has passed since it: the daemons of
    // every kind that can move end well before, at a quarter of the
    // shortest silence that can lead to it, so that a daemon's watch and
    // its end may be late on a busy machine.
    std::vector<std::string> region;
    if (ConfigStanza* r = QwConfig::find_stanza(ownRegion().c_str(), config_type::REGION)) {
        region = r->getList("region_mgr_list");
        r->rel_ref("Master::cmr_init");
    }
    int64_t limit = 0;
    if (c.central_managers().size() > 1 || c.resource_managers().size() > 1 || region.size() > 1)
        limit = timeout > heartbeat ? int64_t{timeout - heartbeat} * 250 : int64_t{heartbeat} * 125;
    watchStopLimitMs_.store(limit);
    cmHeartbeat_.store(heartbeat);
    failoverTimeout_.store(timeout);
    initFailover(ManagerKind::CM, c.central_managers());
}

void Master::resdr_init(QwCluster& c) {
    initFailover(ManagerKind::RESD, c.resource_managers());
}

void Master::regmgrr_init(QwCluster&) {
    const std::string region = ownRegion();
    ConfigStanza* r = region.empty() ? nullptr
                                     : QwConfig::find_stanza(region.c_str(), config_type::REGION);
    if (!r) {
        // Not in any region: the kind stays without a role.
        dprintfx(dbg::ALWAYS, "No region definition.\n");
        initFailover(ManagerKind::REGMGR, {});
        return;
    }
    dprintfx(dbg::ALWAYS, "This machine is in region %s.\n", region.c_str());
    std::vector<std::string> managers = r->getList("region_mgr_list");
    r->rel_ref("Master::regmgrr_init");
    initFailover(ManagerKind::REGMGR, managers);
}

void Master::setFailoverPeriod(ManagerKind kind, int seconds) {
    periods_[static_cast<int>(kind)].store(seconds);
    failoverTimer(kind).update_interval(seconds * 1000);
}

ManagerRTimer& Master::failoverTimer(ManagerKind kind) {
    switch (kind) {
        case ManagerKind::RESD:
            return resdrTimer_;
        case ManagerKind::REGMGR:
            return regmgrrTimer_;
        default:
            return cmrTimer_;
    }
}

bool Master::managerRunsHere(ManagerKind kind) const {
    return failovers_[static_cast<int>(kind)]->state() == ManagerFailover::ACTIVE;
}

bool Master::alternateRunsManager(ManagerKind kind) const {
    return managerRunsHere(kind) && !failovers_[static_cast<int>(kind)]->isPrimary();
}

std::string Master::activeManager(ManagerKind kind) const {
    std::string m = failovers_[static_cast<int>(kind)]->currentManager();
    if (!m.empty()) return m;
    QwCluster* c = QwConfig::this_cluster;
    if (!c) return std::string();
    if (kind == ManagerKind::CM) return c->central_manager();
    std::vector<std::string> list;
    if (kind == ManagerKind::RESD) {
        list = c->resource_managers();
    } else if (ConfigStanza* r =
                   QwConfig::find_stanza(ownRegion().c_str(), config_type::REGION)) {
        list = r->getList("region_mgr_list");
        r->rel_ref("Master::activeManager");
    }
    return list.empty() ? std::string() : list.front();
}

std::string Master::ownRegion() const {
    std::string region;
    if (ConfigStanza* s = QwConfig::find_stanza(ownMachine_.c_str(), config_type::MACHINE)) {
        region = s->getString("region");
        s->rel_ref("Master::ownRegion");
    }
    return region;
}

bool Master::mayManageOwnRegion(const std::string& machine) const {
    const std::string region = ownRegion();
    if (region.empty()) return false;
    ConfigStanza* r = QwConfig::find_stanza(region.c_str(), config_type::REGION);
    if (!r) return false;
    bool yes = false;
    for (const std::string& m : r->getList("region_mgr_list")) yes |= m == machine;
    r->rel_ref("Master::mayManageOwnRegion");
    return yes;
}

bool Master::mayManage(ManagerKind kind, const std::string& name) const {
    QwCluster* c = QwConfig::this_cluster;
    if (!c) return false;
    switch (kind) {
        case ManagerKind::REGMGR:
            return mayManageOwnRegion(name);
        case ManagerKind::RESD:
            for (const std::string& m : c->resource_managers())
                if (m == name) return true;
            return false;
        default:
            for (const std::string& m : c->central_managers())
                if (m == name) return true;
            return false;
    }
}

std::vector<std::string> Master::notifiedMachines(ManagerKind kind) const {
    QwCluster* c = QwConfig::this_cluster;
    if (!c) return {};
    if (kind != ManagerKind::REGMGR) return c->machines();
    const std::string region = ownRegion();
    std::vector<std::string> out;
    for (const std::string& m : c->machines()) {
        ConfigStanza* s = QwConfig::find_stanza(m.c_str(), config_type::MACHINE);
        if (!s) continue;
        if (s->getString("region") == region) out.push_back(m);
        s->rel_ref("Master::notifiedMachines");
    }
    return out;
}

void Master::awaitHandBacks() {
    const int64_t h = cmHeartbeatSeconds();
    // The answer crosses two conversations, each with its credential: on a
    // busy machine that takes longer than a short heartbeat interval.
    const int64_t answerMs = 5000;
    const int64_t handBackMs = (int64_t{stopWaitSeconds()} + 10 + h) * 1000;
    // Each kind waits for its own alternate, all at once.
    std::vector<std::thread> waits;
    for (auto& f : failovers_)
        if (f->isPrimary())
            waits.emplace_back([&f, answerMs, handBackMs] { f->awaitHandBack(answerMs, handBackMs); });
    for (std::thread& t : waits) t.join();
}

// ---------------------------------------------------------------- the record

void Master::writeManagerRecord(ManagerKind kind, const std::string& manager) {
    std::lock_guard<std::mutex> g(recordMutex_);
    if (recordDirectory_.empty()) return;
    std::string why;
    if (!write_manager_record(recordDirectory_, managerTexts(kind).recordFile, manager, &why))
        dprintfx(dbg::ALWAYS, "%s: %s\n", masterName, why.c_str());
}

void Master::removeManagerRecord(ManagerKind kind) {
    std::lock_guard<std::mutex> g(recordMutex_);
    if (recordDirectory_.empty()) return;
    remove_manager_record(recordDirectory_, managerTexts(kind).recordFile);
}

// ---------------------------------------------------------------- the daemons

namespace {

// The operations' names in the traces, by the managed daemon's slot.
const char* managerOperation(int index, bool start) {
    switch (index) {
        case DaemonProcess::RESOURCE_MGR:
            return start ? "void Master::startResourceManager()" : "void Master::stopResourceManager()";
        case DaemonProcess::REGION_MGR:
            return start ? "void Master::startRegionalManager()" : "void Master::stopRegionalManager()";
        default:
            return start ? "void Master::startCentralManager()" : "void Master::stopCentralManager()";
    }
}

}  // namespace

void Master::startManagerDaemon(int index) {
    const char* const fn = managerOperation(index, true);
    ReadGuard sd(shutting_down_lock, fn);
    if (shuttingDown_ != 0) return;
    WriteGuard g(daemon_list_lock, fn);
    DaemonProcess*& slot = daemons_[index];
    if (slot == nullptr) {
        DaemonProcess* d = DaemonProcess::allocateDaemonProcess(index);
        int n = d->get_ref(fn);
        dprintfx(kRefs, "%s : %s reference count incremented to %d\n", fn, d->name.c_str(), n);
        if (d->validate() < 1) {
            std::string name = d->name;
            n = d->rel_ref(fn);
            dprintfx(kRefs, "%s : %s reference count decremented to %d\n", fn, name.c_str(), n);
            return;
        }
        slot = d;
        d->startDaemonThread();
        return;
    }
    int r;
    {
        WriteGuard d(slot->daemonLock, fn);
        r = slot->validate();
    }
    if (r > 0) slot->reconfigDaemon();
}

void Master::stopManagerDaemon(int index) {
    const char* const fn = managerOperation(index, false);
    std::vector<DaemonProcess*> stopped;
    {
        WriteGuard g(daemon_list_lock, fn);
        DaemonProcess*& slot = daemons_[index];
        if (slot == nullptr) return;
        slot->terminateDaemon();
        stopped.push_back(slot);
        slot = nullptr;
    }
    // The wait (killed after the stop wait) holds no Configuration lock, so
    // that a reconfiguration is not held up by a daemon that ignores SIGTERM.
    SemaphoreConfig::Suspend aside(fn);
    waitStopped(stopped, fn);
}

// ---------------------------------------------------------------- handlers

namespace {

// The texts of each kind's handlers.
struct HandlerTexts {
    const char* tag;          // "CM", "RESD", "RegMgr": the handler lines' class names
    const char* upper;        // "CM", "RESD", "REGMGR"
    const char* timeoutTag;   // "CM_TIMEOUT", "RESD_TIMEOUT", "RegMgr_TIMEOUT"
    const char* what;         // "central manager"
    const char* request;      // "CM_request": the request handler's line
    const char* localDaemon;  // "CM", "RESD", "RegMgr": the local daemon in the notify line
};

const HandlerTexts kHandlerTexts[kManagerKinds] = {
    {"CM", "CM", "CM_TIMEOUT", "central manager", "CM_request", "CM"},
    {"RESD", "RESD", "RESD_TIMEOUT", "resource manager", "RESD_request", "RESD"},
    {"RegMgr", "REGMGR", "RegMgr_TIMEOUT", "region manager", "RegMgr_request", "RegMgr"},
};

const HandlerTexts& textsOf(ManagerKind k) {
    return kHandlerTexts[static_cast<int>(k)];
}

// The first two lines every handler logs: its own and the banner.
void handlerLines(ManagerKind k, const char* message, const std::string& from) {
    const HandlerTexts& t = textsOf(k);
    const bool command = std::strcmp(message, "timeout") == 0 || std::strcmp(message, "retiring") == 0;
    const char* cls = command ? "Command" : "CommandIn";
    const std::string shortName = std::string(t.tag) + message;
    if (k == ManagerKind::REGMGR && std::strcmp(message, "request") == 0) {
        // The region manager's request handler logs the banner only.
    } else if (std::strcmp(message, "retiring") == 0) {
        dprintfx(kParams, "%s%s%s::do_command:Received %s from machine = %s\n", t.tag, message, cls,
                 shortName.c_str(), from.c_str());
    } else if (std::strcmp(message, "request") == 0) {
        dprintfx(kParams, "%s%s%s::do_command: Received %s from machine = %s\n", t.tag, message,
                 cls, t.request, from.c_str());
    } else {
        dprintfx(kParams, "%s%s%s::do_command: Received %s from machine = %s\n", t.tag, message,
                 cls, shortName.c_str(), from.c_str());
    }
    dprintfx(dbg::TIMER, "@@@ %s machine %s\n", shortName.c_str(), from.c_str());
}

// Reads the name of a message; "" (logged) when there is none fit to be one.
std::string readName(QwStream* s, const std::string& failure) {
    s->decode();
    string name;
    if (!s->route(name) || name.length() == 0 || static_cast<size_t>(name.length()) > kMaxName) {
        dprintfx(dbg::ALWAYS, "%s", failure.c_str());
        return std::string();
    }
    s->skiprecord();
    return name.str();
}

std::string senderOf(InboundTransAction& t) {
    return t.machine() ? t.machine()->name().str() : std::string();
}

}  // namespace

void ManagerTimeoutIn::set_thread_control() {
    Thread::loseControl();
}

void ManagerNotifyIn::set_thread_control() {
    Thread::loseControl();
}

void ManagerHeartbeatIn::set_thread_control() {
    Thread::loseControl();
}

void ManagerRequestIn::set_thread_control() {
    Thread::loseControl();
}

void ManagerRetiringIn::set_thread_control() {
    Thread::loseControl();
}

void ManagerTimeoutIn::do_command() {
    const std::string from = senderOf(*this);
    handlerLines(kind_, "timeout", from);
    const HandlerTexts& t = textsOf(kind_);
    std::string name = readName(stream_, std::string(t.timeoutTag) + ": Cannot receive " + t.what +
                                             " name.\n");
    if (name.empty()) {
        setStatus(0);
        return;
    }
    dprintfx(kParams, "%s: Received timeout on %s \"%s\"\n", t.timeoutTag, t.what, name.c_str());
    if (Master::theMaster) Master::theMaster->failover(kind_).localTimeout(name);
}

void ManagerNotifyIn::do_command() {
    const std::string from = senderOf(*this);
    handlerLines(kind_, "notify", from);
    const HandlerTexts& t = textsOf(kind_);
    Master* m = Master::theMaster;
    if (!m) return;
    stream_->decode();
    string read;
    // The local daemon's notice is an empty record; a master's names the
    // manager.
    const bool named = stream_->routeIfPresent(read) && read.length() > 0;
    if (!named && from == m->ownMachineName()) {
        // The service's daemon here announced itself: its record is empty.
        // (A notice of this machine's own master carries a name: machines
        // that share this master's address pass it back here.)
        if (kind_ == ManagerKind::REGMGR) {
            if (!m->mayManageOwnRegion(m->ownMachineName())) {
                dprintfx(dbg::ALWAYS,
                         "BAD_REGMGR_NOTIFY: Received a bad region manager notify from local "
                         "RegMgr.But local machine cannot be the region manager for local "
                         "machine. So I will ginore this notification.\n");
                return;
            }
            dprintfx(dbg::ALWAYS, "REGMGR_NOTIFY: Notification received from local RegMgr. "
                                  "Forwarding notifications to the cluster.\n");
        } else {
            dprintfx(kParams,
                     "%snotifyCommandIn::do_command: Notification received from local %s. "
                     "Forwarding notifications to the cluster.\n",
                     t.tag, t.localDaemon);
        }
        const std::vector<std::string> machines = m->notifiedMachines(kind_);
        m->failover(kind_).localManagerStarted(machines);
        if (kind_ == ManagerKind::REGMGR) {
            const std::vector<std::string> managers = m->failover(kind_).candidates();
            std::string list, notified;
            for (const std::string& n : managers) list += (list.empty() ? "" : ",") + n;
            notified = list;
            for (const std::string& n : machines)
                if (std::find(managers.begin(), managers.end(), n) == managers.end())
                    notified += "," + n;
            dprintfx(kParams,
                     "REGION: region=%s,active_region_manager=%s,region_manager_list=[%s],"
                     "machine_list=[%s]\n",
                     m->ownRegion().c_str(), m->activeManager(kind_).c_str(), list.c_str(),
                     notified.c_str());
        }
        return;
    }
    if (!named || static_cast<size_t>(read.length()) > kMaxName) {
        dprintfx(dbg::ALWAYS, "%s_NOTIFY: Cannot receive %s name.\n", t.upper, t.what);
        setStatus(0);
        return;
    }
    stream_->skiprecord();
    const std::string name = read.str();
    // Only a machine of the kind's list may be named: a notice naming any
    // other host would send this machine's daemons there.
    if (!m->mayManage(kind_, name)) {
        if (kind_ == ManagerKind::REGMGR)
            dprintfx(dbg::ALWAYS,
                     "BAD_REGMGR_NOTIFY: Received a bad region manager notify from machine %s, "
                     "which cannot be the region manager for local machine. So I will ignore "
                     "this notification.\n",
                     name.c_str());
        else
            dprintfx(dbg::ALWAYS,
                     "%s_NOTIFY: %s named %s, which is not a %s of the configuration; ignored.\n",
                     t.upper, from.c_str(), name.c_str(), t.what);
        setStatus(0);
        return;
    }
    dprintfx(dbg::ALWAYS, "%s_NOTIFY: Received new %s: %s\n", t.upper, t.what, name.c_str());
    m->failover(kind_).notify(name, failoverNow());
}

void ManagerHeartbeatIn::do_command() {
    const std::string from = senderOf(*this);
    handlerLines(kind_, "heartbeat", from);
    stream_->skiprecord();
    Master* m = Master::theMaster;
    if (!m) return;
    if (kind_ == ManagerKind::REGMGR && !m->mayManageOwnRegion(from)) {
        dprintfx(dbg::ALWAYS,
                 "BAD_REGMGR_HEARTBEAT: Received a bad RegMgrheartbeat from machine %s, which "
                 "cannot be the region manager for local machine. So I will ignore this "
                 "message\n",
                 from.c_str());
        return;
    }
    m->failover(kind_).heartbeat(from, failoverNow());
}

void ManagerRequestIn::do_command() {
    const std::string from = senderOf(*this);
    handlerLines(kind_, "request", from);
    stream_->skiprecord();
    if (Master::theMaster) Master::theMaster->failover(kind_).request(from, failoverNow());
}

void ManagerRetiringIn::do_command() {
    const std::string from = senderOf(*this);
    handlerLines(kind_, "retiring", from);
    stream_->skiprecord();
    if (Master::theMaster) Master::theMaster->failover(kind_).retiring(from, failoverNow());
}

// ---------------------------------------------------------------- outbound

void ManagerNotifyOut::set_thread_control() {
    Thread::loseControl();
}

void ManagerNotifyOut::do_command() {
    static const char* const failures[kManagerKinds] = {
        "MasterCmnotifyStreamCommandOut: Cannot send Central Manager Name.\n",
        "MasterResdnotifyStreamCommandOut: Cannot send Resource Manager Name.\n",
        "MasterRegMgrnotifyStreamCommandOut: Cannot send Region Manager Name.\n"};
    QwStream* s = stream();
    if (!s) {
        setStatus(0);
        return;
    }
    s->encode();
    string name(manager_.c_str());
    if (!s->route(name)) {
        dprintfx(dbg::ALWAYS, "%s", failures[static_cast<int>(kind_)]);
        setStatus(0);
        return;
    }
    setStatus(s->endofrecord(1) ? 1 : 0);
}

int ManagerNotifyOut::reInit(int) {
    static const char* const names[kManagerKinds] = {"CMnotifyStreamCommandOut::reInit",
                                                     "RESDnotifyStreamCommandOut::reInit",
                                                     "RegMgrnotifyStreamCommandOut::reInit"};
    if (Master::theMaster && Master::theMaster->shuttingDown()) {
        dprintfx(dbg::ALWAYS, "%s: Shutdown in progress, transaction will not be retried.\n",
                 names[static_cast<int>(kind_)]);
        return 0;
    }
    if (retries_ <= 0) return 0;
    --retries_;
    return 1;
}

int ManagerHeartbeatOut::reInit(int) {
    // A datagram that could not be sent goes once more over a stream.
    if (socketType() == SOCKET_DGRAM && Master::theMaster && targetMachine())
        Master::theMaster->queueToMachine(targetMachine()->name().str(), QueueKind::Master,
                                          new ManagerHeartbeatOut(kind_, SOCKET_STREAM));
    return 0;
}

OutboundTransAction* makeManagerNotify(ManagerKind k, const std::string& manager) {
    switch (k) {
        case ManagerKind::RESD:
            return new RESDnotifyStreamCommandOut(manager);
        case ManagerKind::REGMGR:
            return new RegMgrnotifyStreamCommandOut(manager);
        default:
            return new CMnotifyStreamCommandOut(manager);
    }
}

OutboundTransAction* makeManagerHeartbeat(ManagerKind k) {
    return new ManagerHeartbeatOut(k);
}

OutboundTransAction* makeManagerRequest(ManagerKind k) {
    return new ManagerRequestOut(k);
}

OutboundTransAction* makeManagerRetiring(ManagerKind k) {
    return new ManagerRetiringOut(k);
}

// The hierarchical transactions' payloads are their senders'; nothing here
// acts on them.
void HierarchicalFailureIn::do_command() {
    const std::string from = senderOf(*this);
    dprintfx(dbg::TIMER, "@@@ HierarchicalFailure machine %s\n", from.c_str());
    stream_->skiprecord();
}

void HierarchicalMessageIn::do_command() {
    const std::string from = senderOf(*this);
    dprintfx(dbg::TIMER, "@@@ HierarchicalMessage machine %s\n", from.c_str());
    stream_->skiprecord();
}

void SendCMDaemonsRunsHereOutboundTransaction::do_command() {
    QwStream* s = stream();
    if (!s) {
        setStatus(0);
        return;
    }
    s->encode();
    int v = startd_;
    if (!s->route(v)) {
        dprintfx(dbg::ALWAYS, "Cannot send startd_runs_here to Negotiator\n");
        setStatus(0);
        return;
    }
    v = schedd_;
    if (!s->route(v)) {
        dprintfx(dbg::ALWAYS, "Cannot send schedd_runs_here to Negotiator\n");
        setStatus(0);
        return;
    }
    setStatus(s->endofrecord(1) ? 1 : 0);
}

