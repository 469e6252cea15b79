#include "master/Master.h"
#include "trans/Machine.h"

#include <signal.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/ConfigStanza.h"
#include "config/QwCluster.h"
#include "config/SecureEnvironment.h"
#include "config/QwConfig.h"
#include "log/Log.h"
#include "master/ManagerFailoverActions.h"
#include "master/FileSystemIntervalTimer.h"
#include "master/ManagerFailover.h"
#include "master/MasterThreshholdActions.h"
#include "thread/Clock.h"
#include "thread/SemaphoreConfig.h"
#include "thread/Thread.h"

std::atomic<int> quietmode{0};
std::atomic<int> Master::background{1};
Master* Master::theMaster = nullptr;

namespace {

constexpr uint64_t kParams = dbg::PARAMS;
constexpr int kProtocolVersion = 212;
constexpr const char* kRelease = kMasterRelease;
constexpr const char* kBuild = "quernwright";

}  // namespace

// ---------------------------------------------------------------- options

bool MasterOptions::parse(int argc, char** argv) {
    if (argc > 6) return false;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (a == nullptr || a[0] != '-' || a[1] == '\0') return false;
        char c = a[1];
        if (c < 'C' || c > 'v') return false;
        switch (c) {
            case 'f': ++foreground; break;
            case 'n': ++noDaemons; break;
            case 't': ++noLog; break;
            case 'd': debugFlag = 1; break;
            case 'q': quiet = 1; break;
            case 'v': versionOnly = 1; return true;  // acted on at once
            case 'V': listing = 1; break;
            case 'E': listing = 2; break;
            case 'c': checkConfig = 1; break;
            case 'r': ++restarts; break;
            case 'C':
                if (i + 1 >= argc || argv[i + 1] == nullptr) return false;
                directory = argv[++i];
                break;
            default: return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------- the object

Master::Master(int)
    : QwNetProcess(3),
      fsActions_(std::make_unique<MasterThreshholdActions>(*this)) {
    for (int k = 0; k < kManagerKinds; ++k) {
        const auto kind = static_cast<ManagerKind>(k);
        managerActions_[k] = std::make_unique<ManagerFailoverActions>(*this, kind);
        failovers_[k] = std::make_unique<ManagerFailover>(*managerActions_[k], kind);
    }
    theMaster = this;
}

Master::~Master() {
    // Nothing may start or stop a daemon while the set goes: the failover's
    // timer first, then what its thread has still to do.
    cmrTimer_.stop();
    resdrTimer_.stop();
    regmgrrTimer_.stop();
    scheddHostTimer_.stop();
    for (auto& f : failovers_)
        if (f) f->settle();
    Machine::setAdmission({});
    WriteGuard g(daemon_list_lock, "Master::~Master()");
    for (DaemonProcess*& d : daemons_) {
        if (d == nullptr) continue;
        int n = d->rel_ref("Master::~Master()");
        (void)n;
        d = nullptr;
    }
    g.release();
    {
        std::lock_guard<std::mutex> fs(fsTimerMutex_);
        delete fsTimer_;  // stops it and waits for a check in progress
        fsTimer_ = nullptr;
    }
    if (theMaster == this) theMaster = nullptr;
}

int Master::main(int argc, char** argv) {
    // Started through a set-user-id bit: the caller's environment (where the
    // master configuration file is, QW_CONFIG, the machine name) decides
    // nothing of what root runs.
    secure_environment::resetIfPrivileged();
    if (::getuid() != 0 && ::geteuid() != 0) {
        dprintfx(dbg::ALWAYS, "The %s binary must be owned by root and have its set-user-id bit set.\n",
                 masterName);
        dprintfx(dbg::ALWAYS, "ERROR LOG 0x7E329831 master/Master:%d: %s owner must be root, and "
                 "set-user-id bit set. Exiting.\n", __LINE__, argc > 0 ? argv[0] : masterName);
        exit(1);
    }
    return NetProcess::main(argc, argv);
}

int Master::initialize(int argc, char** argv) {
    QwNetProcess::initialize(argc, argv);
    qw_set_program_name("Quernwright");
    dprintfx(kParams, "Entering Master::initialize\n");
    programPath_ = argc > 0 && argv[0] ? argv[0] : masterName;
    size_t slash = programPath_.rfind('/');
    programBase_ = slash == std::string::npos ? programPath_ : programPath_.substr(slash + 1);
    options_ = MasterOptions();
    if (!options_.parse(argc, argv)) usage();
    if (options_.versionOnly) {
        printVersionLine();
        exit(0);
    }
    quietmode.store(options_.quiet);
    if (options_.checkConfig) {
        std::string why;
        if (!readConfiguration(&why)) {
            dprintfx(dbg::ALWAYS, "%s: the configuration is not usable: %s\n", masterName,
                     why.c_str());
            std::fflush(nullptr);
            ::exit(1);
        }
        // Nothing was started: the check ends the program without the
        // master's shutdown, whose lines would read as if a master ended.
        dprintfx(dbg::ALWAYS, "%s: the configuration %s reads without fault.\n", masterName,
                 configFile_.c_str());
        std::fflush(nullptr);
        ::exit(0);
    }
    // A number without a handler is logged and its connection closed by the
    // framework.
    registerCommands();
    dprintfx(kParams, "Leaving Master::initialize\n");
    return 0;
}

void Master::usage() {
    dprintfx(dbg::ALWAYS | dbg::CATALOG, 21, 4, "Usage: %s [-f] [-n] [-t] [-d] [-q] [-v] [-V]\n",
             programBase_.empty() ? masterName : programBase_.c_str());
    exit(1);
}

void Master::printVersionLine() {
    struct utsname u;
    std::string platform = ::uname(&u) == 0 ? std::string(u.sysname) + " " + u.machine : "Linux";
    std::string base = programBase_.empty() ? masterName : programBase_;
    std::printf("%-16s %s  %s  %s  %s  %d\n", base.c_str(), kRelease, kBuild, __DATE__,
                platform.c_str(), kProtocolVersion);
    std::fflush(stdout);
}

int Master::netprocessStreamPort() {
    QwCluster* c = QwConfig::this_cluster;
    if (c == nullptr) return DEFAULT_STREAM_PORT;
    int port = c->master_stream_port();
    if (ConfigStanza* s = QwConfig::find_stanza(ownMachine_.c_str(), 6)) {
        if (s->getInt("master_port") > 0) port = s->getInt("master_port");
        s->rel_ref("Master::netprocessStreamPort()");
    }
    return port;
}

std::vector<std::string> Master::administrators() {
    std::lock_guard<std::mutex> g(adminMutex_);
    return administrators_;
}

// ---------------------------------------------------------------- signals

void Master::set_sigs() {
    registerSignal(SIGHUP);
    registerSignal(SIGINT);
    registerSignal(SIGQUIT);
    registerSignal(SIGTERM);
}

void Master::handleSighup() {
    const char* const fn = "virtual void Master::handleSighup()";
    dprintfx(dbg::ALWAYS, "Received SIGHUP. Rereading configuration files...\n");
    SemaphoreConfig& config = SemaphoreConfig::process();
    config.pr(fn);
    reconfigCmd();
    config.v(fn);
}

void Master::handleSigint() {
    dprintfx(dbg::ALWAYS, "Received SIGINT. Killing and restarting all daemons...\n");
    int rc = Thread::start(Thread::default_attrs, &Master::sigintShutdownRestart, this, 0,
                           "sigintShutdownRestart");
    if (rc < 0) {
        dprintfx(dbg::ALWAYS, "Cannot start new shutdown-restart thread. rc = %d\n", rc);
        std::fflush(nullptr);
        ::_exit(1);
    }
}

void Master::handleSigterm() {
    dprintfx(dbg::ALWAYS, "Received SIGTERM, shutting down master...\n");
    sigShutdown();
}

void Master::handleSigquit() {
    dprintfx(dbg::ALWAYS, "Received SIGQUIT, shutting down master...\n");
    sigShutdown();
}

void Master::sigintShutdownRestart(void* arg) {
    auto* m = static_cast<Master*>(arg);
    m->terminateDaemons();
    m->terminateUserProcesses();
    m->moveDaemons();
}

// ---------------------------------------------------------------- the end

bool Master::shuttingDown() {
    ReadGuard g(shutting_down_lock, "Master::shuttingDown()");
    return shuttingDown_ != 0;
}

int Master::exitCode() {
    ReadGuard g(shutting_down_lock, "Master::exitCode()");
    return exitCode_;
}

void Master::sigShutdown(int code) {
    bool already;
    {
        WriteGuard g(shutting_down_lock, "void Master::sigShutdown()");
        already = shuttingDown_ != 0;
        if (!already) {
            exitCode_ = code;
            shuttingDown_ = 1;
        }
    }
    if (already) return;
    int rc = Thread::start(Thread::default_attrs, &Master::startShutdown, this, 0, "startShutdown");
    if (rc < 0) {
        dprintfx(dbg::ALWAYS, "Cannot start new shutdown thread. rc = %d\n", rc);
        std::fflush(nullptr);
        ::_exit(1);
    }
}

void Master::shutdownCmd() {
    dprintfx(dbg::ALWAYS, "Master shutting down now.\n");
    sigShutdown();
}

void Master::startShutdown(void* arg) {
    auto* m = static_cast<Master*>(arg);
    m->stopTimers();
    m->terminateDaemons();
    m->terminateUserProcesses();
    m->shutdown();
}

void Master::stopTimers() {
    restartTimer_.update_interval(0);
    cmrTimer_.update_interval(0);
    resdrTimer_.update_interval(0);
    regmgrrTimer_.update_interval(0);
    scheddHostTimer_.update_interval(0);
    std::lock_guard<std::mutex> g(fsTimerMutex_);
    if (fsTimer_) fsTimer_->update_interval(0);
}

void Master::shutdown() {
    // The framework's own end: listeners, conversations, queues.
    {
        SemaphoreConfig::Suspend aside("virtual void Master::shutdown()");
        NetProcess::shutdown();
    }
    int code = exitCode();
    dprintfx(dbg::ALWAYS, "%s: ending with status %d.\n", masterName, code);
    std::fflush(nullptr);
    ::_exit(code);
}

void Master::exit(int code) {
    bool already;
    {
        WriteGuard g(shutting_down_lock, "virtual void Master::exit(int)");
        already = shuttingDown_ != 0;
        if (!already) {
            shuttingDown_ = 1;
            exitCode_ = code;
        }
    }
    if (already) {
        dprintfx(dbg::ALWAYS, "Master::exit() called during shutdown, exiting immediately.\n");
        std::fflush(nullptr);
        ::_exit(1);
    }
    shutdown();
    ::_exit(exitCode());  // not reached: shutdown() ends the process
}

void Master::awaitEnd(int status) {
    if (shuttingDown()) {
        // The shutdown thread ends the process.
        for (;;) ::pause();
    }
    exit(status);
}

void Master::reconfigCmd() {
    const char* const fn = "void Master::reconfigCmd()";
    reconfigCount_.fetch_add(1);
    // An alternate that runs a manager hands it back to the primary first:
    // the new configuration may place the roles otherwise.
    for (auto& f : failovers_) f->handBackBeforeReconfig(Clock::nowMillis());  // in ms
    SemaphoreConfig& config = SemaphoreConfig::process();
    // The caller may or may not hold the Configuration lock for reading: the
    // lock knows what this thread holds, so the trade below never releases a
    // hold the thread does not have.
    bool held = config.heldShared();
    if (held) config.v(fn);
    config.p(fn);
    std::string why;
    if (!readConfiguration(&why)) {
        dprintfx(dbg::ALWAYS, "%s: the configuration was not re-read: %s\n", masterName,
                 why.c_str());
    } else {
        init_params();
    }
    config.v(fn);
    if (held) config.pr(fn);
    moveDaemons();
}

void Master::restart_master() {
    {
        WriteGuard g(shutting_down_lock, "void Master::restart_master()");
        if (shuttingDown_ != 0) return;
        shuttingDown_ = 1;
    }
    {
        SemaphoreConfig::Suspend aside("void Master::restart_master()");
        NetProcess::shutdown();
    }
    terminateDaemons();
    terminateUserProcesses();
    // Only the program's name and -r travel: a restarted master keeps none of
    // the options it was started with (-f, -d, -q, -C).
    std::string base = programBase_.empty() ? masterName : programBase_;
    std::vector<char*> args = {const_cast<char*>(base.c_str()), const_cast<char*>("-r"), nullptr};
    // The framework blocks its signals; the new image must not start so.
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    ::execv(masterProgram_.c_str(), args.data());
    dprintfx(dbg::ALWAYS, "Error: Exec of \"%s\" on \"%s\" failed - errno = %d. Quernwright will be "
             "terminated.\n", masterName, ownMachine_.c_str(), errno);
    {
        WriteGuard g(shutting_down_lock, "void Master::restart_master()");
        shuttingDown_ = 0;
    }
    sigShutdown();
}
