/*
 * Keeps the master's daemons running, with one record and one supervising thread for each.
 * validate refreshes a record's settings and checks them; startDaemonThread then starts the
 * thread, whose loop in runDaemon spawns the program, waits for its end and starts it again until
 * it is told to stop or gives up. terminateDaemon, reconfigDaemon and killDaemon act on the same
 * record from other threads. They meet the loop through shouldRun, the end event and daemonLock,
 * which the loop lets go whenever it waits. Giving up is passed to the master as a failed
 * shutdown.
 */
#include "master/DaemonProcess.h"

#include <libgen.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/ConfigStanza.h"
#include "config/QwCluster.h"
#include "config/QwConfig.h"
#include "log/Fatal.h"
#include "log/Log.h"
#include "master/Master.h"
#include "security/QwAccess.h"
#include "thread/Clock.h"
#include "thread/SemaphoreConfig.h"
#include "thread/Thread.h"

namespace {

constexpr uint64_t kParams = dbg::PARAMS;
constexpr uint64_t kRefs = dbg::REFCOUNT;

// The error log: one line of the log, shown always.
void errorLog(unsigned code, const char* source, int line, const std::string& text) {
    dprintfx(dbg::ALWAYS, "ERROR LOG 0x%X %s:%d: %s\n", code, source, line, text.c_str());
}

// An entry of the error log that records a normal event (a daemon's start):
// not an error, so logged at its own level, with the parameters; the start
// itself is logged always in its own words.
void eventLog(unsigned code, const char* source, int line, const std::string& text) {
    dprintfx(kParams, "EVENT LOG 0x%X %s:%d: %s\n", code, source, line, text.c_str());
}

// Indexed by the kind numbers, so the order here has to follow them. A name serves as argv[0], as
// the lock's name and in the log.
const char* const kNames[DaemonProcess::KINDS] = {
    "Quern_negotiator", "Quern_schedd", "Quern_startd", "Quern_kbdd",
    "Quern_region_mgr", "Quern_resmgr", "Quern_qryhelper"};

// The configured settings of a kind.
QwCluster* cluster() {
    return QwConfig::this_cluster;
}

}  // namespace

// ---------------------------------------------------------------- kinds

DaemonProcess* DaemonProcess::allocateDaemonProcess(int index) {
    // The caller gets a new heap object, as rel_ref ends a record with delete. An index outside
    // the kinds gives null.
    switch (index) {
        case CM: return new CMProcess;
        case SCHEDD: return new ScheddProcess;
        case STARTD: return new StartdProcess;
        case KBDD: return new KbddProcess;
        case REGION_MGR: return new RegMgrProcess;
        case RESOURCE_MGR: return new ResMgrProcess;
        case QRYHELPER: return new QryhelperProcess;
        default: return nullptr;
    }
}

const char* DaemonProcess::kindName(int index) {
    return index >= 0 && index < KINDS ? kNames[index] : "";
}

DaemonProcess::DaemonProcess(int index, const char* lockName)
    : daemonLock(lockName), index_(index) {
    // A record that never ran counts as ended.
    endEvent_.post_ready();
    name = lockName;
}

DaemonProcess::~DaemonProcess() = default;

CMProcess::CMProcess() : DaemonProcess(CM, kNames[CM]) {}
ScheddProcess::ScheddProcess() : DaemonProcess(SCHEDD, kNames[SCHEDD]) {}
StartdProcess::StartdProcess() : DaemonProcess(STARTD, kNames[STARTD]) {}
KbddProcess::KbddProcess() : DaemonProcess(KBDD, kNames[KBDD]) {}
RegMgrProcess::RegMgrProcess() : DaemonProcess(REGION_MGR, kNames[REGION_MGR]) {}
ResMgrProcess::ResMgrProcess() : DaemonProcess(RESOURCE_MGR, kNames[RESOURCE_MGR]) {}
QryhelperProcess::QryhelperProcess() : DaemonProcess(QRYHELPER, kNames[QRYHELPER]) {}
// The starter is not one of the supervised kinds, so it has index -1, for which kindName gives an
// empty string.
StarterProcess::StarterProcess() : DaemonProcess(-1, "Quern_starter") {}

// ---------------------------------------------------------------- settings

void DaemonProcess::configParms() {
    // Without a master the two common settings keep the values they had. The overrides call this
    // first and then add what is particular to their kind.
    if (Master* m = Master::theMaster) {
        commDirectory = m->commDirectory();
        restartsPerHour = m->restartsPerHour();
    }
}

void DaemonProcess::takeSettings(const QwCluster& c, const std::string& prefix) {
    path = c.daemon_program(prefix);
    logFile = c.daemon_log(prefix);
    cDirectory = c.daemon_dir(prefix);
}

// The program and the log come from accessors of their own instead of takeSettings; the directory
// is still looked up under "CM".
void CMProcess::configParms() {
    DaemonProcess::configParms();
    name = kNames[CM];
    if (QwCluster* c = cluster()) {
        path = c->negotiator_program();
        logFile = c->cm_log();
        cDirectory = c->daemon_dir("CM");
    }
}

void ScheddProcess::configParms() {
    DaemonProcess::configParms();
    name = kNames[SCHEDD];
    if (QwCluster* c = cluster()) takeSettings(*c, "SCHEDD");
}

void StartdProcess::configParms() {
    DaemonProcess::configParms();
    name = kNames[STARTD];
    if (QwCluster* c = cluster()) takeSettings(*c, "STARTD");
    debugFlag = Master::theMaster && Master::theMaster->options().debugFlag ? 1 : 0;
}

void KbddProcess::configParms() {
    DaemonProcess::configParms();
    name = kNames[KBDD];
    if (QwCluster* c = cluster()) takeSettings(*c, "KBDD");
}

void RegMgrProcess::configParms() {
    DaemonProcess::configParms();
    name = kNames[REGION_MGR];
    if (QwCluster* c = cluster()) takeSettings(*c, "REGION_MGR");
}

void ResMgrProcess::configParms() {
    DaemonProcess::configParms();
    name = kNames[RESOURCE_MGR];
    if (QwCluster* c = cluster()) takeSettings(*c, "RESOURCE_MGR");
}

void StarterProcess::configParms() {
    DaemonProcess::configParms();
    name = "Quern_starter";
    if (QwCluster* c = cluster()) takeSettings(*c, "STARTER");
}

// The program is the QRYHELPER environment variable when that is set and not empty. Otherwise it
// is looked for in the directory of the negotiator: "/opt/q/Quern_negotiator" gives
// "/opt/q/Quern_qryhelper", and a path without a slash gives "./Quern_qryhelper".
void QryhelperProcess::configParms() {
    DaemonProcess::configParms();
    name = kNames[QRYHELPER];
    QwCluster* c = cluster();
    std::string cmPath = c ? c->negotiator_program() : "";
    const char* env = getenv("QRYHELPER");
    if (env != nullptr && *env != '\0') {
        path = env;
    } else {
        // Beside the central manager's program.
        std::string dir = cmPath;
        size_t slash = dir.rfind('/');
        if (slash == std::string::npos)
            dir = ".";
        else if (slash == 0)
            dir = "/";
        else
            dir.resize(slash);
        // The root directory is turned into an empty string so that the result is
        // "/Quern_qryhelper" and not one with two slashes.
        path = (dir == "/" ? "" : dir) + "/Quern_qryhelper";
    }
    logFile = c ? c->cm_log() + ".qryhelper" : "";
    cDirectory = c ? c->daemon_dir("CM") : "";
}

// Returns 1 when the record can be started and -1 otherwise, so callers must not treat the result
// as a plain truth value. The settings are read anew on each call, which means that a failed check
// leaves the new values in the record.
int DaemonProcess::validate() {
    configParms();
    const char* src = "master/DaemonProcess";
    if (path.empty()) {
        std::string text = name + " not specified in config file.";
        errorLog(0x7E329831, src, __LINE__, text);
        dprintfx(dbg::ALWAYS, "%s\n", text.c_str());
        return -1;
    }
    int rc = qw_accessx(path.c_str(), X_OK, 0);
    if (rc != 0) {
        // errno is saved before the text is built and logged, since either could change it.
        int e = errno;
        std::string text = name + "=" + path + ": cannot execute.";
        errorLog(0x7E329831, src, __LINE__, text);
        dprintfx(dbg::ALWAYS, "%s accessx rc = %d, errno = %d\n", text.c_str(), rc, e);
        return -1;
    }
    if (logFile.empty()) {
        std::string text = name + " log not specified in config file.";
        errorLog(0x7E329831, src, __LINE__, text);
        dprintfx(dbg::ALWAYS, "%s\n", text.c_str());
        return -1;
    }
    return 1;
}

int StartdProcess::validate() {
    int rc = DaemonProcess::validate();
    if (rc != 1) return rc;
    // The startd is of use only with a starter, so that program is checked too. The record is a
    // temporary on the stack, which is fine as long as nobody takes a reference to it: rel_ref
    // would delete it.
    StarterProcess starter;
    return starter.validate();
}

// The first element becomes argv[0]. A schedd with a directory gets Quern_schedd -f -c <comm> -C
// <dir>; without one the last two are left out, so that -C never stands without a value.
std::vector<std::string> DaemonProcess::argumentVector() const {
    std::vector<std::string> v = {name, "-f", "-c", commDirectory};
    if (!cDirectory.empty()) {
        v.push_back("-C");
        v.push_back(cDirectory);
    }
    return v;
}

std::vector<std::string> StartdProcess::argumentVector() const {
    std::vector<std::string> v = {name, "-f"};
    if (debugFlag) v.push_back("-d");
    if (!cDirectory.empty()) {
        v.push_back("-C");
        v.push_back(cDirectory);
    }
    v.push_back("-c");
    v.push_back(commDirectory);
    return v;
}

void DaemonProcess::exec_failure() {
    // Runs in the child: only the text formed before the fork, and errno.
    int e = errno;
    Process::childWrite("Error: exec of ");
    Process::childWrite(execFailureText_.c_str());
    Process::childWrite(" process failed, errno = ");
    Process::childWriteInt(e);
    Process::childWrite(".\n");
}

// The pointers lead into the strings of childEnv_, so they hold until the next spawn rebuilds both
// vectors. Before the first spawn the result is null.
char* const* DaemonProcess::childEnvironment() {
    return childEnvp_.empty() ? nullptr : childEnvp_.data();
}

// Everything the child needs is formed here, before the fork, because exec_failure may use nothing
// but finished text. Called by runDaemon with the daemon lock held for writing.
int DaemonProcess::spawn() {
    execFailureText_ = name;
    {
        static const std::string watch = "QW_MASTER_WATCH=";
        childEnv_.clear();
        // An inherited watch entry is dropped, so the child sees exactly one, that of this master.
        // With pid 4321 and a limit of 60000 ms it reads QW_MASTER_WATCH=4321:60000.
        for (char** e = environ; e && *e; ++e)
            if (std::string(*e).compare(0, watch.size(), watch) != 0) childEnv_.emplace_back(*e);
        const int64_t limit = Master::theMaster ? Master::theMaster->masterWatchStopLimitMs() : 0;
        childEnv_.push_back(watch + std::to_string(::getpid()) + ":" + std::to_string(limit));
        childEnvp_.clear();
        // The addresses are taken once childEnv_ is complete; a later emplace_back could move the
        // strings and leave these pointers dangling.
        for (std::string& e : childEnv_) childEnvp_.push_back(e.data());
        childEnvp_.push_back(nullptr);
    }
    // Noted before the program starts, so a reconfiguration counted from here on is newer than
    // this value and reconfigDaemon will signal the daemon.
    spawnedAt_ = Master::theMaster ? Master::theMaster->reconfigCount() : 0;
    return spawnv(&endEvent_, -1, nullptr, path, argumentVector());
}

// ---------------------------------------------------------------- references

int DaemonProcess::get_ref(const char*) {
    std::lock_guard<std::mutex> g(refLock_);
    return ++refCount_;
}

// When this returns 0 the record no longer exists, and the caller may not touch it again.
int DaemonProcess::rel_ref(const char* label) {
    int n;
    {
        // The guard ends before the delete below, because the mutex is a member of the object that
        // is deleted.
        std::lock_guard<std::mutex> g(refLock_);
        n = --refCount_;
    }
    if (n < 0) QW_FATAL("%s: reference count of %s below zero (%s)", "DaemonProcess::rel_ref",
                        name.c_str(), label ? label : "");
    if (n == 0) delete this;
    return n;
}

// ---------------------------------------------------------------- supervision

void DaemonProcess::startDaemonThread() {
    Master* m = Master::theMaster;
    if (m && m->options().noDaemons) {
        dprintfx(dbg::ALWAYS, "NOT Starting \"%s\" because the -n option was specified.\n",
                 path.c_str());
        return;
    }
    // The thread's own reference, taken before the thread exists so that the record cannot vanish
    // under it. startDaemon gives it back at its end.
    int n = get_ref("DaemonProcess::startDaemonThread");
    dprintfx(kRefs, "%s : %s reference count incremented to %d\n", "DaemonProcess::startDaemonThread",
             name.c_str(), n);
    int rc = Thread::start(Thread::default_attrs, &DaemonProcess::startDaemon, this, 0, name.c_str());
    if (rc < 0) {
        dprintfx(dbg::ALWAYS, "Cannot start new %s thread. rc = %d\n", name.c_str(), 1);
        rel_ref("DaemonProcess::startDaemonThread");
        // The caller holds the daemon list: end at once, without the exit path.
        std::fflush(nullptr);
        ::_exit(1);
    }
}

void DaemonProcess::startDaemon(void* arg) {
    auto* d = static_cast<DaemonProcess*>(arg);
    const char* const fn = "static void DaemonProcess::startDaemon(void*)";
    SemaphoreConfig& config = SemaphoreConfig::process();
    // The configuration semaphore is let go for as long as the daemon is supervised, since holding
    // it that long would keep a reconfiguration waiting. It is taken again for the mail and the
    // shutdown that may follow.
    config.v(fn);
    DaemonTermRC rc = d->runDaemon();
    config.pr(fn);
    std::string name;
    {
        // A reconfiguration may still check the record's settings.
        ReadGuard g(d->daemonLock, fn);
        // Copied because the rel_ref below may delete the record, and the last log line still
        // needs the name.
        name = d->name;
    }
    if (rc == DAEMON_TOO_MANY_DEATHS && Master::theMaster)
        Master::theMaster->mail_exceeded_restarts_per_hour(name.c_str());
    d->endDaemon(rc);
    int n = d->rel_ref(fn);
    dprintfx(kRefs, "%s : %s reference count decremented to %d\n", fn, name.c_str(), n);
}

// The delay doubles with each failure: 0 gives none, 1 gives 1000 ms, 2 gives 2000 and 4 gives
// 8000, up to kMaxRestartDelayMs. The loop stops once the limit is reached, so a large count
// cannot overflow the value.
int64_t DaemonProcess::restartDelayMs(int failures) {
    if (failures <= 0) return 0;
    int64_t delay = 1000;
    for (int i = 1; i < failures && delay < kMaxRestartDelayMs; ++i) delay *= 2;
    return delay < kMaxRestartDelayMs ? delay : kMaxRestartDelayMs;
}

// True when the whole delay has passed, false when terminateDaemon asked for a stop. The daemon
// lock must not be held here, as terminateDaemon needs it before it can set stopAsked_.
bool DaemonProcess::waitBeforeRestart(int64_t delayMs) {
    std::unique_lock<std::mutex> lk(backoffMutex_);
    return !Clock::waitUntil(lk, backoffCv_, Clock::nowMillis() + delayMs,
                             [this] { return stopAsked_; });
}

// The limit itself is still allowed: with restartsPerHour at 3, deaths one to three return false
// and the fourth returns true. The caller holds the daemon lock for writing.
bool DaemonProcess::countDeath() {
    ++restartCount;
    return restartCount > restartsPerHour;
}

void DaemonProcess::decrementRestartCount() {
    WriteGuard g(daemonLock, "DaemonProcess::decrementRestartCount()");
    // The floor at zero keeps a surplus call from granting an extra restart later.
    if (restartCount > 0) --restartCount;
}

DaemonTermRC DaemonProcess::runDaemon() {
    const char* const fn = "DaemonTermRC DaemonProcess::runDaemon()";
    Master* m = Master::theMaster;
    std::string host = m ? m->ownMachineName() : "";
    dprintfx(kParams, "Entering %s\n", fn);
    daemonLock.write(fn);
    DaemonTermRC rc = DAEMON_STOPPED;
    for (;;) {
        // Tested before each start, the first included, because terminateDaemon may have come
        // before this thread got the lock.
        if (shouldRun == 0) {
            endEvent_.post_ready();
            rc = DAEMON_STOPPED;
            break;
        }
        // A pulse for whoever waits, then the next wait blocks until the end.
        endEvent_.synch().p();
        endEvent_.do_post(0);
        endEvent_.clear_posted();
        endEvent_.synch().v();

        const int64_t startedMs = Clock::nowMillis();
        int pid = spawn();
        if (pid < 0) {
            dprintfx(dbg::ALWAYS, "Cannot spawn new %s Process\n", name.c_str());
            // The event was cleared above and no process exists that could post it, so without
            // this a waiter would block for good.
            endEvent_.post_ready();
            rc = DAEMON_SPAWN_FAILED;
            break;
        }
        dprintfx(dbg::ALWAYS, "%s started, pid = %d\n", name.c_str(), pid);
        eventLog(0xAF2764D6, "master/DaemonProcess", __LINE__,
                 qw_format("Started %s, pid and pgroup = %d", name.c_str(), pid));
        // Released for the life of the daemon; otherwise terminateDaemon and reconfigDaemon could
        // not get the lock to signal it.
        daemonLock.release(fn);
        endEvent_.wait();

        int status = wait_status();
        bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        daemonLock.write(fn);
        // One mail per series: it goes out while no earlier death is counted, and not for a daemon
        // that was stopped on purpose or ended by SIGKILL.
        if (shouldRun == 1 && !killed && restartCount == 0 && m) {
            // The settings as they are now; the mail goes without the lock.
            const std::string who = name, program = path, log = logFile;
            // The daemon lock goes first because startDaemon takes the semaphore before this lock;
            // taking them the other way round here could deadlock.
            daemonLock.release(fn);
            SemaphoreConfig& config = SemaphoreConfig::process();
            config.pr(fn);
            m->obituary(status, who, program, log);
            config.v(fn);
            daemonLock.write(fn);
        }
        // Looked at again since the lock was free during the wait and the mail. An end that was
        // asked for leaves here, uncounted and without a restart.
        if (shouldRun == 0) {
            rc = DAEMON_STOPPED;
            break;
        }
        if (WIFSIGNALED(status))
            dprintfx(dbg::ALWAYS, "\"%s\" on \"%s\" died due to signal %d, attempting to restart\n",
                     name.c_str(), host.c_str(), WTERMSIG(status));
        else
            dprintfx(dbg::ALWAYS,
                     "\"%s (configured as %s)\" on \"%s\" exited with status %d, attempting to "
                     "restart.\n",
                     name.c_str(), path.c_str(), host.c_str(), WEXITSTATUS(status));
        errorLog(0xFDD5FA3A, "master/DaemonProcess", __LINE__,
                 qw_format("The %s (process %d) died.", name.c_str(), pid));
        if (countDeath()) {
            rc = DAEMON_TOO_MANY_DEATHS;
            break;
        }
        // Deaths in a row back off; one after a steady run starts at once.
        if (Clock::nowMillis() - startedMs >= kSteadyRunMs) failuresInARow_ = 0;
        // The count is raised after its use, so the first death in a row restarts at once, the
        // second waits 1 second and the third 2. The message below shows the raised count.
        const int64_t delay = restartDelayMs(failuresInARow_++);
        if (delay > 0) {
            dprintfx(dbg::ALWAYS, "%s is started again in %lld seconds (%d deaths in a row).\n",
                     name.c_str(), static_cast<long long>(delay / 1000), failuresInARow_);
            // The pause runs without the lock so that terminateDaemon can get in and cut it short;
            // shouldRun is therefore read again afterwards.
            daemonLock.release(fn);
            const bool stopped = !waitBeforeRestart(delay);
            daemonLock.write(fn);
            if (stopped || shouldRun == 0) {
                endEvent_.post_ready();
                rc = DAEMON_STOPPED;
                break;
            }
        }
    }
    daemonLock.release(fn);
    dprintfx(kParams, "Leaving %s\n", fn);
    return rc;
}

void DaemonProcess::endDaemon(DaemonTermRC rc) {
    if (rc == DAEMON_STOPPED) return;
    // A daemon past its restart limit, or one that cannot be started, ends
    // the cluster: a failure, whose exit status says so.
    if (Master* m = Master::theMaster) m->sigShutdown(1);
}

// Returns true only if a running process was sent SIGTERM. It does not wait for the end of the
// process; the supervising thread notices that.
bool DaemonProcess::terminateDaemon() {
    WriteGuard g(daemonLock, "DaemonProcess::terminateDaemon()");
    // Set before the signal, under the lock, so that the loop takes the coming end for a wanted
    // one and does not restart the program.
    shouldRun = 0;
    {
        // A pause before a restart ends at once.
        std::lock_guard<std::mutex> b(backoffMutex_);
        stopAsked_ = true;
    }
    backoffCv_.notify_all();
    return running() && kill(SIGTERM) == 0;
}

void DaemonProcess::reconfigDaemon() {
    WriteGuard g(daemonLock, "DaemonProcess::reconfigDaemon()");
    // A daemon started since the last reconfiguration already has the new settings and is left
    // alone: spawned at count 2, it gets SIGHUP once the count is 3. Without a master the value is
    // one higher than spawnedAt_, so a running daemon is signalled.
    const int now = Master::theMaster ? Master::theMaster->reconfigCount() : spawnedAt_ + 1;
    if (running() && spawnedAt_ < now) kill(SIGHUP);
}

// To be called after terminateDaemon. With shouldRun still 1, runDaemon would count the kill as a
// death and start the program again.
void DaemonProcess::killDaemon() {
    // No daemon lock: the supervising thread may hold it while it starts the
    // program again, and shouldRun is 0 already, so no start follows.
    if (running()) kill(SIGKILL);
}
