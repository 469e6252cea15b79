// The master's part in the central manager's failover: the settings, the
// timer, what the failover does to this machine (its central manager, the
// record Quern_CM, the messages to the other masters and the local
// daemons, the mail) and the handlers of the failover messages.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/String.h"
#include "config/QwCluster.h"
#include "config/QwConfig.h"
#include "log/Log.h"
#include "master/CmFailoverActions.h"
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
void CmFailoverActions::startDaemon() {
    const char* const fn = "void CmFailoverActions::startDaemon()";
    SemaphoreConfig& config = SemaphoreConfig::process();
    config.pr(fn);
    m_.startManagerDaemon(DaemonProcess::CM);
    config.v(fn);
}

void CmFailoverActions::stopDaemon() {
    const char* const fn = "void CmFailoverActions::stopDaemon()";
    SemaphoreConfig& config = SemaphoreConfig::process();
    config.pr(fn);
    m_.stopManagerDaemon(DaemonProcess::CM);
    config.v(fn);
}

bool CmFailoverActions::daemonRuns() {
    DaemonProcess* d = m_.daemon(DaemonProcess::CM);
    if (!d) return false;
    d->rel_ref("CmFailoverActions::daemonRuns");
    return true;
}

void CmFailoverActions::sendHeartbeat(const std::string& machine) {
    dprintfx(kParams, "Sending heartbeat to %s.\n", machine.c_str());
    m_.queueToMachine(machine, QueueKind::MasterDatagram, new CMheartbeatCommandOut());
}

void CmFailoverActions::sendRetiring(const std::string& machine) {
    m_.queueToMachine(machine, QueueKind::Master, new CMretiringCommandOut());
}

void CmFailoverActions::sendRequest(const std::string& machine) {
    m_.queueToMachine(machine, QueueKind::Master, new CMrequestCommandOut());
}

void CmFailoverActions::sendNotify(const std::string& machine, const std::string& manager) {
    m_.queueToMachine(machine, QueueKind::Master, new CMnotifyStreamCommandOut(manager));
}

void CmFailoverActions::notifyLocalDaemons(const std::string& manager) {
    ReadGuard g(m_.daemon_list_lock, "void Master::sendLocalCMnotifications()");
    for (int slot : {DaemonProcess::STARTD, DaemonProcess::SCHEDD})
        if (m_.hasDaemon(slot)) m_.queueToDaemon(slot, new CMnotifyStreamCommandOut(manager));
}

void CmFailoverActions::managerChanged(const std::string& manager) {
    m_.writeCmRecord(manager);
}

void CmFailoverActions::managerForgotten() {
    m_.removeCmRecord();
}

void CmFailoverActions::mail(const std::string& subject, const std::string& body, int lines) {
    m_.mail_to_admin(subject, body, lines);
}

void CmFailoverActions::setTimerPeriod(int seconds) {
    m_.setCmrPeriod(seconds);
}

void CmFailoverActions::setScheddHostTimer(int ms) {
    m_.setScheddHostTimer(ms);
}

void CMRTimer::IntervalAction() {
    dprintfx(kParams, "Entering %s at %d.\n", "CMRTimer::IntervalAction",
             static_cast<int>(Clock::nowMillis() / 1000));
    master_.cmFailover().tick(failoverNow());
}

// ---------------------------------------------------------------- settings

void Master::cmr_init(QwCluster& c) {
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
    {
        std::lock_guard<std::mutex> g(cmRecordMutex_);
        cmRecordDirectory_ = c.log_dir();
    }
    ManagerFailover::Settings s;
    s.candidates = c.central_managers();
    s.self = ownMachine_;
    s.heartbeat = heartbeat;
    s.timeout = timeout;
    s.unitsPerSecond = 1000;
    bool alternate = false;
    for (size_t i = 1; i < s.candidates.size(); ++i) alternate |= s.candidates[i] == ownMachine_;
    if (alternate && !(s.candidates.front() == ownMachine_)) {
        DaemonProcess* d = DaemonProcess::allocateDaemonProcess(DaemonProcess::CM);
        d->get_ref("Master::cmr_init");
        s.canServe = d->validate() >= 0;
        d->rel_ref("Master::cmr_init");
    }
    // The last heartbeat heard may be up to H old when the master stops, and
    // an alternate takes over once T has passed since it.
    int64_t limit = 0;
    if (s.candidates.size() > 1)
        limit = timeout > heartbeat ? int64_t{timeout - heartbeat} * 500 : int64_t{heartbeat} * 250;
    watchStopLimitMs_.store(limit);
    cmHeartbeat_.store(heartbeat);
    const int period = cmFailover_->init(s, failoverNow());
    if (period > 0) setCmrPeriod(period);
}

void Master::setCmrPeriod(int seconds) {
    cmrPeriod_.store(seconds);
    cmrTimer_.update_interval(seconds * 1000);
}

bool Master::cmRunsHere() const {
    return cmFailover_->state() == ManagerFailover::ACTIVE;
}

bool Master::alternateRunsCm() const {
    return cmRunsHere() && !cmFailover_->isPrimary();
}

std::string Master::activeCentralManager() const {
    std::string m = cmFailover_->currentManager();
    if (!m.empty()) return m;
    QwCluster* c = QwConfig::this_cluster;
    return c ? c->central_manager() : std::string();
}

// ---------------------------------------------------------------- the record

void Master::writeCmRecord(const std::string& manager) {
    std::lock_guard<std::mutex> g(cmRecordMutex_);
    if (cmRecordDirectory_.empty()) return;
    // A reader sees the old name or the new one, never a part: a new file
    // beside it takes the old one's place in one rename.
    const std::string path = cmRecordDirectory_ + "/Quern_CM";
    std::string tmp = path + ".XXXXXX";
    int fd = ::mkstemp(tmp.data());
    if (fd < 0) {
        dprintfx(dbg::ALWAYS, "%s: cannot write %s: %s\n", masterName, path.c_str(),
                 strerror(errno));
        return;
    }
    const std::string line = manager + "\n";
    bool ok = ::fchmod(fd, 0644) == 0 &&
              ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
              ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        dprintfx(dbg::ALWAYS, "%s: cannot write %s: %s\n", masterName, path.c_str(),
                 strerror(errno));
        ::unlink(tmp.c_str());
    }
}

void Master::removeCmRecord() {
    std::lock_guard<std::mutex> g(cmRecordMutex_);
    if (cmRecordDirectory_.empty()) return;
    ::unlink((cmRecordDirectory_ + "/Quern_CM").c_str());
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

// Reads the name of a message; "" (logged) when there is none fit to be one.
std::string readName(QwStream* s, const char* failure) {
    s->decode();
    string name;
    if (!s->route(name) || name.length() == 0 || static_cast<size_t>(name.length()) > kMaxName) {
        dprintfx(dbg::ALWAYS, "%s", failure);
        return std::string();
    }
    s->skiprecord();
    return name.str();
}

std::string senderOf(InboundTransAction& t) {
    return t.machine() ? t.machine()->name().str() : std::string();
}

}  // namespace

void CMtimeoutCommand::set_thread_control() {
    Thread::loseControl();
}

void CMnotifyCommandIn::set_thread_control() {
    Thread::loseControl();
}

void CMheartbeatCommandIn::set_thread_control() {
    Thread::loseControl();
}

void CMrequestCommandIn::set_thread_control() {
    Thread::loseControl();
}

void CMretiringCommandIn::set_thread_control() {
    Thread::loseControl();
}

void CMtimeoutCommand::do_command() {
    const std::string from = senderOf(*this);
    dprintfx(kParams, "CMtimeoutCommand::do_command: Received CMtimeout from machine = %s\n",
             from.c_str());
    dprintfx(dbg::TIMER, "@@@ CMtimeout machine %s\n", from.c_str());
    std::string name = readName(stream_, "CM_TIMEOUT: Cannot receive central manager name.\n");
    if (name.empty()) {
        setStatus(0);
        return;
    }
    dprintfx(kParams, "CM_TIMEOUT: Received timeout on central manager \"%s\"\n", name.c_str());
    if (Master::theMaster) Master::theMaster->cmFailover().localTimeout(name);
}

void CMnotifyCommandIn::do_command() {
    const std::string from = senderOf(*this);
    dprintfx(kParams, "CMnotifyCommandIn::do_command: Received CMnotify from machine = %s\n",
             from.c_str());
    dprintfx(dbg::TIMER, "@@@ CMnotify machine %s\n", from.c_str());
    Master* m = Master::theMaster;
    if (!m) return;
    stream_->decode();
    string read;
    // The local central manager's notice is an empty record; a master's
    // names the central manager.
    const bool named = stream_->routeIfPresent(read) && read.length() > 0;
    if (!named && from == m->ownMachineName()) {
        // The central manager here announced itself: its record is empty.
        // (A notice of this machine's own master carries a name: machines
        // that share this master's address pass it back here.)
        dprintfx(kParams, "CMnotifyCommandIn::do_command: Notification received from local CM. "
                          "Forwarding notifications to the cluster.\n");
        QwCluster* c = QwConfig::this_cluster;
        m->cmFailover().localManagerStarted(c ? c->machines() : std::vector<std::string>{});
        return;
    }
    if (!named || static_cast<size_t>(read.length()) > kMaxName) {
        dprintfx(dbg::ALWAYS, "CM_NOTIFY: Cannot receive central manager name.\n");
        setStatus(0);
        return;
    }
    stream_->skiprecord();
    const std::string name = read.str();
    // Only a machine of the central-manager list may be named: a notice
    // naming any other host would send the cluster's daemons there.
    QwCluster* c = QwConfig::this_cluster;
    bool listed = false;
    if (c)
        for (const std::string& cm : c->central_managers()) listed |= cm == name;
    if (!listed) {
        dprintfx(dbg::ALWAYS,
                 "CM_NOTIFY: %s named %s, which is not a central manager of the configuration; "
                 "ignored.\n",
                 from.c_str(), name.c_str());
        setStatus(0);
        return;
    }
    dprintfx(dbg::ALWAYS, "CM_NOTIFY: Received new central manager: %s\n", name.c_str());
    m->cmFailover().notify(name, failoverNow());
}

void CMheartbeatCommandIn::do_command() {
    const std::string from = senderOf(*this);
    dprintfx(kParams, "CMheartbeatCommandIn::do_command: Received CMheartbeat from machine = %s\n",
             from.c_str());
    dprintfx(dbg::TIMER, "@@@ CMheartbeat machine %s\n", from.c_str());
    stream_->skiprecord();
    if (Master::theMaster) Master::theMaster->cmFailover().heartbeat(from, failoverNow());
}

void CMrequestCommandIn::do_command() {
    const std::string from = senderOf(*this);
    dprintfx(kParams, "CMrequestCommandIn::do_command: Received CM_request from machine = %s\n",
             from.c_str());
    dprintfx(dbg::TIMER, "@@@ CMrequest machine %s\n", from.c_str());
    stream_->skiprecord();
    if (Master::theMaster) Master::theMaster->cmFailover().request(from);
}

void CMretiringCommandIn::do_command() {
    const std::string from = senderOf(*this);
    dprintfx(kParams, "CMretiringCommand::do_command:Received CMretiring from machine = %s\n",
             from.c_str());
    dprintfx(dbg::TIMER, "@@@ CMretiring machine %s\n", from.c_str());
    stream_->skiprecord();
    if (Master::theMaster) Master::theMaster->cmFailover().retiring(from, failoverNow());
}

// ---------------------------------------------------------------- outbound

void CMnotifyStreamCommandOut::set_thread_control() {
    Thread::loseControl();
}

void CMnotifyStreamCommandOut::do_command() {
    QwStream* s = stream();
    if (!s) {
        setStatus(0);
        return;
    }
    s->encode();
    string name(manager_.c_str());
    if (!s->route(name)) {
        dprintfx(dbg::ALWAYS, "MasterCmnotifyStreamCommandOut: Cannot send Central Manager Name.\n");
        setStatus(0);
        return;
    }
    setStatus(s->endofrecord(1) ? 1 : 0);
}

int CMnotifyStreamCommandOut::reInit(int) {
    if (Master::theMaster && Master::theMaster->shuttingDown()) {
        dprintfx(dbg::ALWAYS, "%s: Shutdown in progress, transaction will not be retried.\n",
                 "CMnotifyStreamCommandOut::reInit");
        return 0;
    }
    if (retries_ <= 0) return 0;
    --retries_;
    return 1;
}

int CMheartbeatCommandOut::reInit(int) {
    // A datagram that could not be sent goes once more over a stream.
    if (socketType() == SOCKET_DGRAM && Master::theMaster && targetMachine())
        Master::theMaster->queueToMachine(targetMachine()->name().str(), QueueKind::Master,
                                          new CMheartbeatCommandOut(SOCKET_STREAM));
    return 0;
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

