// The central manager object: construction, the framework hooks, the start of
// the listener and dispatch threads, the signal handlers and the orderly end.
// Parameters, configuration and reconfiguration are in CentralManager.cpp.
#include "cm/daemon/cm.h"

#include <cstdio>
#include <cstring>

#include "api/ApiVersion.h"
#include "cm/daemon/cmReservationServices.h"
#include "cm/daemon/cmTimelineServices.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "cm/daemon/CmCommandTable.h"
#include "cm/daemon/MasterWatch.h"
#include "cm/ks/BridgeApi.h"
#include "cm/kssim/KsSimulator.h"
#include "cm/protocol/CMnotifyTxOut.h"
#include "cm/protocol/CollectorCmd.h"
#include "cm/protocol/JobStartOrder.h"
#include "cm/protocol/NegotiatorCmd.h"
#include "cm/records/ServerPathBatch.h"
#include "cm/records/cmMachine.h"
#include "cm/reservation/cmReservation.h"
#include "cm/sched/Scheduler.h"
#include "config/QwCluster.h"
#include "config/QwConfig.h"
#include "config/QwMasterConfig.h"
#include "log/Fatal.h"
#include "log/Log.h"
#include "model/FairShareData.h"
#include "model/QwMCluster.h"
#include "security/ConnectionAuthenticator.h"
#include "security/SenderRole.h"
#include "stream/NetRecordStream.h"
#include "trans/MachineQueue.h"
#include "thread/Clock.h"
#include "thread/SemaphoreConfig.h"
#include "thread/Thread.h"
#include "trans/AllCommands.h"
#include "trans/Machine.h"
#include "trans/OutboundConversation.h"

cm* cm::thecm = nullptr;

cm& cm::daemon() {
    if (!thecm) QW_FATAL("No central manager object exists for this operation.");
    return *thecm;
}

namespace {

// How long the orderly end may take, from the signal, before the process
// ends regardless; within it the conversations and then the queues have
// 2 seconds each.
constexpr int kShutdownWatchdogSeconds = 8;
constexpr int64_t kShutdownConversationMillis = 2000;
constexpr int64_t kShutdownDrainMillis = 2000;

// The names whose reports were refused, so that each is told plainly once
// (a startd reports all its machines every few seconds); bounded, so that
// invented names cannot make it grow: past the bound every refusal is told.
class RefusedSenders {
  public:
    // True the first time a name is refused.
    bool first(const std::string& name) {
        std::lock_guard<std::mutex> g(m_);
        if (names_.size() >= kMost) return true;
        return names_.insert(name).second;
    }

  private:
    static constexpr size_t kMost = 4096;
    std::mutex m_;
    std::set<std::string> names_;
};

RefusedSenders& refusedSenders() {
    static RefusedSenders* r = new RefusedSenders;  // used by conversation threads to the end
    return *r;
}

bool parseInt(const std::string& text, int* out) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < INT_MIN || v > INT_MAX) return false;
    *out = static_cast<int>(v);
    return true;
}

}  // namespace

// ---------------------------------------------------------------- command line

const char* CmOptions::usageText() {
    return "usage: Quern_negotiator [-f config_file] [-l log_file] [-n machine_name] [-b address]\n"
           "                        [-c comm_dir] [-C dir] [--fail-thread-start NAME[:RC]]\n"
           "  -f  the configuration file (else $QW_CONFIG, else QuernConfig of the master\n"
           "      configuration file /etc/Quern.cfg)\n"
           "  -l  the log file instead of the configuration's CM_LOG; - for standard error\n"
           "  -n  the machine name this daemon speaks as (else $QW_MACHINE_NAME, else the\n"
           "      configuration's central manager)\n"
           "  -b  the local address the listeners bind (default: every address)\n"
           "  -c  the communication directory instead of the configuration's COMM\n"
           "  -C  a directory a master gives its daemons (kept, not used)\n"
           "  -f  alone, or before another option: run in the foreground (as always)\n"
           "  --fail-thread-start  test aid: starting threads of that name fails with RC\n"
           "      (default -99)\n";
}

bool CmOptions::parse(int argc, char** argv, std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return false;
    };
    if (const char* env = getenv("QW_CONFIG"); env && *env) configFile = env;
    if (const char* env = getenv("QW_MACHINE_NAME"); env && *env) machineName = env;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i] ? argv[i] : "";
        auto value = [&](std::string* out) {
            if (i + 1 >= argc || !argv[i + 1]) return false;
            *out = argv[++i];
            return !out->empty();
        };
        if (arg == "-f") {
            // A master starts its daemons as NAME -f -c DIR [-C DIR]: a -f
            // followed by nothing or by an option asks for the foreground,
            // which the daemon always is.
            if (i + 1 >= argc || !argv[i + 1] || argv[i + 1][0] == '-') continue;
            if (!value(&configFile)) return fail("-f needs a file name");
        } else if (arg == "-c") {
            if (!value(&commDirectory)) return fail("-c needs a directory");
        } else if (arg == "-C") {
            if (!value(&directory)) return fail("-C needs a directory");
        } else if (arg == "-l") {
            if (!value(&logFile)) return fail("-l needs a file name");
        } else if (arg == "-n") {
            if (!value(&machineName)) return fail("-n needs a machine name");
        } else if (arg == "-b") {
            if (!value(&bindAddress)) return fail("-b needs an address");
        } else if (arg == "--fail-thread-start") {
            std::string spec;
            if (!value(&spec)) return fail("--fail-thread-start needs a thread name");
            size_t colon = spec.find(':');
            failThread = spec.substr(0, colon);
            failThreadRc = Thread::START_FAILED;
            if (colon != std::string::npos &&
                (!parseInt(spec.substr(colon + 1), &failThreadRc) || failThreadRc >= 0))
                return fail("--fail-thread-start: the result must be a negative number");
            if (failThread.empty()) return fail("--fail-thread-start needs a thread name");
        } else if (arg == "-h" || arg == "--help") {
            helpWanted = true;
        } else {
            return fail("unknown argument \"" + arg + "\"");
        }
    }
    return true;
}

// ---------------------------------------------------------------- construction

cm::cm() : QwNetProcess(1), TimelineState(DispatchState::scheduler) {
    // Parts and members are built in declaration order: the timers stopped,
    // the indexes with their orders, the collector listener created (state
    // 1, no socket, port 0), the queues and locks free.
    thecm = this;
    installParts(true);
    pending_work = 0;
    // From here on every machine the library makes or decodes is a cmMachine.
    cmMachine::registerFactories();
    // Fair-share records and cluster records that peers send are read into
    // the library's classes, and their fields carry names in the logs.
    FairShareData::registerFactory();
    FairShareData::registerSpecificationNames();
    QwMCluster::registerFactory();
    QwMCluster::registerSpecificationNames();
    // Reservations that schedds send are the central manager's records.
    cmReservation::registerFactory();
    // The machines' reports are applied in batches under one hold of the
    // server path (cm/records/ServerPathBatch.h).
    ServerPathBatch::installOnLocalQueues();
    timeline_services = std::make_unique<cmTimelineServices>(*this);
    TimelineServices::install(timeline_services.get());
    reservation_services = std::make_unique<cmReservationServices>(*this);
    ReservationServices::install(reservation_services.get());
    installReservationLifeCycle();
    // The Kestrane control system this daemon can reach: the simulated one
    // that KESTRANE_SIMULATOR describes.
    KsBridge::setLoader(&kssim::KsSimulator::load);
}

cm::~cm() {
    MachineQueue::setLocalBatch(nullptr, nullptr);
    Machine::setAdmission({});
    // The interval timers and the timed queues' threads use the indexes and
    // the Queues lock, which go after them: they stop before any member or
    // part goes.
    for (IntervalTimer* t : std::initializer_list<IntervalTimer*>{
             &show_thread_count, &monitor_machines, &rebalance, &clean_ks_partitions,
             &monitor_local_cms})
        t->stop();
    for (cmTimedQueue* q : std::initializer_list<cmTimedQueue*>{
             &inactive_queue, &reject_queue, &wallclock_hard_queue, &wallclock_soft_queue,
             &reservation_setup_queue, &reservation_start_queue, &reservation_end_queue,
             &reservation_remove_queue, &assigned_queue, &deferred_queue})
        q->stop();
    clear_machine_down_list();
    deleteClusterAvailabilityVSpace();
    if (TimelineServices::get() == timeline_services.get()) TimelineServices::install(nullptr);
    if (ReservationServices::get() == reservation_services.get())
        ReservationServices::install(nullptr);
    delete scheduler;
    scheduler = nullptr;
    installParts(false);
    if (thecm == this) thecm = nullptr;
}

void cm::installParts(bool on) {
    if (on) {
        RecordState::install(this);
        MachineIndex::install(this);
        QueueState::install(this);
        PendingWork::install(this);
        DispatchState::install(this);
        TimelineState::install(this);
        ReservationState::install(this);
        KsState::install(this);
        ScaleAcrossState::install(this);
        RecordChanges::install(this);
        CommandServices::install(this);
        ProtocolServices::install(this);
    } else {
        ProtocolServices::uninstall(this);
        CommandServices::uninstall(this);
        RecordChanges::uninstall(this);
        RecordState::uninstall(this);
        MachineIndex::uninstall(this);
        QueueState::uninstall(this);
        PendingWork::uninstall(this);
        DispatchState::uninstall(this);
        TimelineState::uninstall(this);
        ReservationState::uninstall(this);
        KsState::uninstall(this);
        ScaleAcrossState::uninstall(this);
    }
}

int64_t extend_wall_clock_limit(int64_t oldLimit, int64_t extension) {
    constexpr int64_t kMax = 2147483647;
    if (oldLimit > kMax) return -1;
    int64_t sum = 0;
    if (__builtin_add_overflow(oldLimit, extension, &sum)) return extension > 0 ? kMax : 0;
    if (sum > kMax) return kMax;
    // A shortened limit is at most used up, never turned into "no limit".
    if (extension < 0 && sum < 0) return 0;
    return sum;
}

// ---------------------------------------------------------------- framework hooks

int cm::initialize(int argc, char** argv) {
    QwNetProcess::initialize(argc, argv);
    std::string why;
    if (!options_.parse(argc, argv, &why)) {
        dprintfx(dbg::ALWAYS, "%s: %s\n", cmName, why.c_str());
        usage();
        exitStatus_.store(2);
        return -1;
    }
    if (options_.helpWanted) {
        usage();
        exitStatus_.store(0);
        return -1;
    }
    if (!options_.failThread.empty())
        Thread::failStarts(options_.failThread.c_str(), options_.failThreadRc);
    if (options_.configFile.empty()) {
        QwMasterConfig master;
        std::string path = get_quern_cfg();
        if (master.read(path)) options_.configFile = master.configFile();
        if (options_.configFile.empty()) {
            dprintfx(dbg::ALWAYS,
                     "%s: no configuration file: give -f, QW_CONFIG or QuernConfig in %s\n", cmName,
                     path.c_str());
            exitStatus_.store(1);
            return -1;
        }
    }
    if (!readConfiguration(&why)) {
        dprintfx(dbg::ALWAYS, "%s: cannot read the configuration: %s\n", cmName, why.c_str());
        exitStatus_.store(1);
        return -1;
    }
    if (!makeDirectories() || !openLog()) {
        exitStatus_.store(1);
        return -1;
    }
    if (!startAuthentication(&why)) {
        dprintfx(dbg::ALWAYS, "%s: cannot authenticate conversations: %s; the daemon ends.\n",
                 cmName, why.c_str());
        // The log is open by now: the one who started the daemon is told too.
        std::fprintf(stderr, "%s: cannot authenticate conversations: %s; the daemon ends.\n",
                     cmName, why.c_str());
        exitStatus_.store(1);
        return -1;
    }
    installResolver();
    registerCommands();
    return 0;
}

bool cm::startAuthentication(std::string* why) {
    QwCluster* c = QwConfig::this_cluster;
    return ConnectionAuthenticator::startForDaemon(c ? c->munge_socket() : "", why);
}

void cm::registerCommands() {
    // A number without a row is logged and its connection closed by the
    // framework.
    registerCmCommands(commandTable());
}

bool cm::admitConversation(const ConversationHeader& header, NetRecordStream& stream,
                           std::string* why) {
    const CmCommand* command = findCmCommand(header.number());
    if (!command) {
        if (why) *why = "the daemon does not answer it";
        return false;
    }
    ConnectionIdentity identity = stream.identity();
    if (!admitSender(command->sender, header.sender, identity, why)) {
        // A machine missing from the administration file is the usual slip
        // of a new cluster: the first refusal of each name says what to add
        // and where (a startd reports its machines every few seconds).
        const bool machineRole = command->sender == SenderRole::Machine ||
                                 command->sender == SenderRole::Schedd ||
                                 command->sender == SenderRole::Startd;
        if (why && machineRole && !isConfiguredMachine(header.sender) &&
            refusedSenders().first(header.sender)) {
            QwCluster* c = QwConfig::this_cluster;
            const std::string admin = c ? c->admin_file() : std::string();
            *why += "; add a machine stanza for it to the administration file " +
                    (admin.empty() ? std::string("(none is named)") : admin) +
                    " (its conversations are refused until then)";
        }
        return false;
    }
    stream.setIdentity(std::move(identity));
    return true;
}

void cm::usage() {
    fputs(CmOptions::usageText(), stderr);
}

bool cm::answersWithoutStarting(int argc, char** argv, int* status) {
    if (argc != 2 || !argv[1]) return false;
    const std::string arg = argv[1];
    if (arg == "-v") {
        const char* slash = argv[0] ? std::strrchr(argv[0], '/') : nullptr;
        const char* name = slash ? slash + 1 : argv[0] ? argv[0] : cmName;
        std::printf("%-16s %s  %s  %s  %s  %d\n", name, QW_RELEASE, QW_SERVICE_LEVEL,
                    QW_SERVICE_LEVEL_DATE, QW_BUILD_OS, QW_PROTOCOL_VERSION);
        *status = 0;
        return true;
    }
    if (arg == "-h" || arg == "--help") {
        fputs(CmOptions::usageText(), stdout);
        *status = 0;
        return true;
    }
    return false;
}

void cm::set_sigs() {
    registerSignal(SIGINT);
    registerSignal(SIGTERM);
    registerSignal(SIGHUP);
    // SIGPIPE is ignored by the framework for the whole process.
}

int cm::netprocessStreamPort() {
    QwCluster* c = QwConfig::this_cluster;
    return c ? c->cm_port() : DEFAULT_CM_PORT;
}

int cm::netprocessCollectorPort() {
    QwCluster* c = QwConfig::this_cluster;
    return c ? c->collector_port() : DEFAULT_COLLECTOR_PORT;
}

const char* cm::netprocessUnixPath() {
    if (unix_path.empty()) {
        std::string dir = commDirectory().str();
        unix_path = string((dir + "/" + NegotiatorUnixStreamFileName).c_str());
    }
    return unix_path.c_str();
}

const string& cm::commDirectory() {
    if (commDirectory_.empty() && !options_.commDirectory.empty())
        commDirectory_ = string(options_.commDirectory.c_str());
    if (commDirectory_.empty() && QwConfig::this_cluster)
        commDirectory_ = string(QwConfig::this_cluster->comm_dir().c_str());
    return commDirectory_;
}

int cm::startCollectorConnectionThread() {
    collector_listener.port.store(netprocessCollectorPort());
    collector_listener.service = NegotiatorCollectorService;
    collector_listener.setIdentity("collector");
    return startListenerThread(collector_listener);
}

int cm::startThreads() {
    // Once the listeners are up peers speak: a machine record (with its
    // queues) is made only for a machine of the configuration, its own name
    // or a host of another cluster, never for a name a peer invents.
    const std::string own = ownMachineName_;
    Machine::setAdmission([own](const std::string& name) {
        return name == own || isConfiguredMachine(name) || isRemoteClusterMachine(name);
    });

    streamListener().host = options_.bindAddress.c_str();
    collector_listener.host = options_.bindAddress.c_str();
    // What leaves the daemon comes from where it listens: a peer that checks
    // a sender's address knows it by that one.
    OutboundConversation::setSourceAddress(options_.bindAddress);
    if (startStreamConnectionThread() < 0 || startCollectorConnectionThread() < 0 ||
        startUnixConnectionThread() < 0) {
        dprintfx(dbg::ALWAYS, "%s: cannot listen for transactions; the daemon ends.\n", cmName);
        exitStatus_.store(1);
        return -1;
    }

    // A local cluster of a multi-cluster makes its first contact with the main.
    // The signal thread already runs and a SIGHUP re-installs the
    // configuration: read it under the Configuration lock.
    {
        SemaphoreConfig& cfg = SemaphoreConfig::process();
        cfg.pr("virtual int cm::startThreads()");
        if (ScaleAcrossState::isScaleAcrossLocal()) requestMainCMContact();
        cfg.v("virtual int cm::startThreads()");
    }

    // A daemon started by a master ends with it: a central manager whose
    // master is gone must not serve beside the one an alternate starts.
    if (auto watch = MasterWatch::parse(getenv(MasterWatch::kVariable))) {
        static MasterWatch masterWatch;
        static std::once_flag once;
        std::call_once(once, [&] { masterWatch.start(*watch, [](const std::string& why) {
            // At once, without the orderly end: its queued orders and a
            // dispatch cycle meanwhile would act beside the new manager.
            dprintfx(dbg::ALWAYS, "%s: %s; the central manager ends.\n", cmName, why.c_str());
            Printer::defPrinter().disablePrint();
            fflush(nullptr);
            _exit(0);
        }); });
    }

    // The start-up notice to the master of the own machine.
    if (Machine* own = Machine::get_machine(ownMachineName_.c_str())) {
        own->queueStreamMaster(new CMnotifyTxOut());
        own->rel_ref("virtual int cm::startThreads()");
    }

    if (Printer::defPrinter().shows(dbg::TXCOUNT))
        show_thread_count.update_interval(ShowThreadCount::PERIOD_MS);

    int rc = Thread::start(Thread::default_attrs, &cm::negotiateThread, this,
                           Thread::RUN_IN_CONTROL, "negotiateThread");
    if (rc < 0) {
        // Thread::start has logged "Unable to allocate thread" for a system refusal.
        dprintfx(dbg::ALWAYS, "Cannot start new negotiation thread. rc = %d.\n", rc);
        exitStatus_.store(1);
        shutdown();
    }
    started_.store(true);
    return 0;
}

void cm::signalArrived(int sig) {
    if (sig == SIGINT || sig == SIGTERM) armEnd();
}

void cm::armEnd() {
    if (endArmed_.exchange(true)) return;
    // Nothing below may keep the process alive for ever. The status is read
    // when it ends: the signal's, or a failed start-up's.
    std::thread([this] {
        std::this_thread::sleep_for(std::chrono::seconds(kShutdownWatchdogSeconds));
        dprintfx(dbg::ALWAYS, "%s: the orderly end took too long; exiting.\n", cmName);
        Printer::defPrinter().flush();
        fflush(nullptr);
        _exit(finalStatus());
    }).detach();
    ending.store(true);
    setShutdownLimits(kShutdownConversationMillis, kShutdownDrainMillis);
    requestCycle(nullptr);
}

void cm::handleSigint() {
    signalled_.store(true);
    dprintfx(dbg::ALWAYS, "Killed by SIGINT\n");
    shutdown();
}

void cm::handleSigterm() {
    signalled_.store(true);
    dprintfx(dbg::ALWAYS, "Killed by SIGTERM\n");
    shutdown();
}

int cm::finalStatus() const {
    int s = exitStatus_.load();
    if (s >= 0) return s;
    // An end that comes before start-up was complete, and not by a signal,
    // is a failure to start.
    return started_.load() || signalled_.load() ? 0 : 1;
}

void cm::shutdown() {
    if (ending_.exchange(true)) {
        // Another thread is ending the process; it exits for both.
        for (;;) pause();
    }
    armEnd();
    const int status = finalStatus();

    // A local cluster tells the main it goes, before its queues close.
    shutdownNotice();
    QwNetProcess::shutdown();
    collector_listener.close();
    Printer::defPrinter().disablePrint();
    fflush(nullptr);
    _exit(status);
}

void cm::awaitEnd() {
    // The thread that is ending the process exits it; the framework's main
    // entry may return before that, and the object must outlive it.
    if (ending_.load())
        for (;;) pause();
}

// The dispatch thread, its loop and the pending work are in DispatchThread.cpp.

// ---------------------------------------------------------------- small answers

void cm::start_step(cmStep* step) {
    JobStartCommand::start(step);
}

int cm::admin_uidcmp(const string& user) {
    QwCluster* c = QwConfig::this_cluster;
    if (!c) return 0;
    for (const std::string& admin : c->administrators())
        if (admin == user.str()) return 1;
    return 0;
}

int cm::send_cluster_status(int (*fn)(cmMachine*, void*), void* arg) {
    return fn ? fn(nullptr, arg) : 0;
}
