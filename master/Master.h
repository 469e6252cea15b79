// Quern_master: runs as root on every machine of the cluster, starts the
// daemons that belong there (the central manager and its query helper on
// the managing machine, the schedd and startd where configured), restarts
// them when they die within an hourly limit, mails the administrators about
// what it cannot mend, and ends them in order.
//
// One object per process (Master::theMaster), driven by the process
// framework: initialize (options), config (environment and parameters),
// set_sigs, startThreads (start-up report, listeners, daemons). Every way out
// ends in exit(code), which ends at once, or in the shutdown request, which
// first ends the daemons on a thread of its own and ends with 0.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/ConfigBuffers.h"
#include "config/ConfigDatabase.h"
#include "config/QwShmConfig.h"
#include "master/DaemonProcess.h"
#include "master/ManagerKind.h"
#include "master/MasterUserProcess.h"
#include "master/ScheddLists.h"
#include "master/Threshhold.h"
#include "thread/IntervalTimer.h"
#include "thread/NamedLock.h"
#include "trans/MachineQueue.h"
#include "trans/QwNetProcess.h"

class CtlParms;
class ManagerFailoverActions;
class ManagerFailover;
class OutboundTransAction;
class FileSystemIntervalTimer;
class QwCluster;
class QwConfig;
class Master;

// The release this master is.
inline constexpr const char* kMasterRelease = "1.0.0";

// 1 with -q: the start-up report prints neither the version line nor the
// central manager.
extern std::atomic<int> quietmode;

// The restart window: every period, each daemon's restart count decays by one.
class RestartTimer : public IntervalTimer {
  public:
    explicit RestartTimer(Master& master) : master_(master) {}
    ~RestartTimer() override { stop(); }
    void IntervalAction() override;

  private:
    Master& master_;
};

// A manager's failover: every period the failover's action (heartbeats
// from the active master, the check of a stand-by one). One per kind:
// CMRTimer, RESDRTimer, RegMgrRTimer.
class ManagerRTimer : public IntervalTimer {
  public:
    ManagerRTimer(Master& master, ManagerKind kind, const char* name)
        : master_(master), kind_(kind), name_(name) {}
    ~ManagerRTimer() override { stop(); }
    void IntervalAction() override;

  private:
    Master& master_;
    ManagerKind kind_;
    const char* name_;
};

class CMRTimer : public ManagerRTimer {
  public:
    explicit CMRTimer(Master& m) : ManagerRTimer(m, ManagerKind::CM, "CMRTimer::IntervalAction") {}
};
class RESDRTimer : public ManagerRTimer {
  public:
    explicit RESDRTimer(Master& m)
        : ManagerRTimer(m, ManagerKind::RESD, "RESDRTimer::IntervalAction") {}
};
class RegMgrRTimer : public ManagerRTimer {
  public:
    explicit RegMgrRTimer(Master& m)
        : ManagerRTimer(m, ManagerKind::REGMGR, "RegMgrRTimer::IntervalAction") {}
};

// The command line of the master.
struct MasterOptions {
    int foreground = 0;  // -f count
    int noDaemons = 0;   // -n count
    int noLog = 0;       // -t count
    int debugFlag = 0;   // -d
    int quiet = 0;       // -q
    int versionOnly = 0; // -v
    int listing = 0;     // 0 none, 1 -V, 2 -E
    int checkConfig = 0; // -c
    int restarts = 0;    // -r count
    std::string directory;  // -C
    // Answers false for a usage error (a bad option, six or more arguments,
    // an argument without "-", -C without a value).
    bool parse(int argc, char** argv);
};

class Master : public QwNetProcess {
  public:
    static constexpr const char* masterName = "Quern_master";
    static constexpr int DEFAULT_STREAM_PORT = 9616;
    static constexpr int DEFAULT_DGRAM_PORT = 9617;
    static constexpr int MAX_RESTARTS_PER_HOUR = 120;

    // The program's globals.
    static std::atomic<int> background;  // 1 unless -f is the first argument
    static Master* theMaster;

    explicit Master(int arg = 1);
    ~Master() override;

    // ---- framework hooks
    int main(int argc, char** argv) override;
    int initialize(int argc, char** argv) override;
    int config() override;
    void set_sigs() override;
    int startThreads() override;
    int netprocessStreamPort() override;
    void handleSighup() override;
    void handleSigint() override;
    void handleSigterm() override;
    void handleSigquit() override;
    // Ends the process with code at once (a second call while shutting down
    // ends it with 1). Never returns.
    [[noreturn]] void exit(int code);
    [[noreturn]] void usage();

    // ---- configuration (MasterParams.cpp)
    void init_environ();
    // The checks and settings; a refusal requests the shutdown and goes on.
    void init_params();
    void refuseUnsafeEnvironment();
    std::string productUserHome(QwCluster& c);
    void takeMasterProgram(QwCluster& c);
    void takeMachineAndAdministrators(QwCluster& c);
    // Reads the configuration files (QW_CONFIG, else QuernConfig of the
    // master configuration file); false with the reason.
    bool readConfiguration(std::string* why);
    // The configuration of the database the master configuration file names.
    bool readDatabaseConfiguration(const std::string& dsn, std::string* why);
    // Runs the start-up script .qwrc of dir when it is safe to (owned by
    // root, not writable by group or others, a regular file); logged.
    void run_quernrc(const std::string& dir);
    // Whether the file may be run as root; the reason when not.
    static bool quernrcIsSafe(const std::string& path, std::string* why);
    // 3600000 / n milliseconds, 32767 when n is 0.
    static int restartTimerPeriod(int restartsPerHour);

    // ---- start-up report and listeners (MasterStartup.cpp)
    void init_printer();
    void write_to_stderr();
    // The steps of write_to_stderr: the version listing (-v), which ends
    // the process, and the check that no daemon's port is taken.
    [[noreturn]] void listVersionsAndExit(QwCluster* c);
    void checkDaemonPorts(QwCluster* c);
    void give_startup_errors(const char* name, int port);
    void handleOpenReturn(int rc);
    // The checked communication directory; on a failed check mails the
    // administrators and ends the process with 1.
    const std::string& commDirectory();
    // Whether a TCP port is taken on this machine (on that local address
    // when one is given).
    static bool daemon_running(int port, const std::string& address = "");
    // The address the machine's stanza names ("" when none): the master
    // listens there alone.
    std::string ownAddress() const;
    void printVersionLine();

    // ---- signals, reconfiguration and shutdown (MasterShutdown.cpp)
    void reconfigCmd();
    void shutdownCmd();
    void restart_master();
    // Ends the daemons and the master; code is the master's exit status
    // (non-zero when a failure ends it, as a daemon past its restart limit).
    void sigShutdown(int code = 0);
    static void startShutdown(void* master);
    static void sigintShutdownRestart(void* master);
    void stopTimers();
    void terminateUserProcesses() { userProcesses_.terminateAll(); }
    [[noreturn]] void shutdown() override;
    bool shuttingDown();
    // Called by main once the framework's main returned: while another thread
    // ends the process this never returns.
    [[noreturn]] void awaitEnd(int status);

    // ---- file-system monitor (MasterFsMonitor.cpp)
    // (Re)builds the monitors and their timer from the configuration.
    void start_fs_monitor();

    // ---- conversations (MasterConversations.cpp)
    // Authenticates the conversations through MUNGE (QW_MUNGE_SOCKET, else
    // MUNGE_SOCKET); false, saying why.
    bool startAuthentication(std::string* why);
    // The credential service's socket: $QW_MUNGE_SOCKET, else the configured one.
    std::string mungeSocket() const;
    // The machine queues speak as this machine and find its daemons by the
    // configuration; a machine record (with its queues) is made only for
    // this machine and the machines of the configuration, never for a name
    // a peer writes into a header. The master's end takes the rule away.
    void installQueues();
    void registerCommands();
    bool admitConversation(const ConversationHeader& header, NetRecordStream& stream,
                           std::string* why) override;
    // The programs run for jobs' users (the checkpoint helpers).
    UserProcessList& userProcesses() { return userProcesses_; }

    // ---- daemons (MasterDaemons.cpp)
    void runnableDaemons(std::vector<int>& runs);
    int validateRunnableDaemons(std::vector<int>& runs);
    void moveDaemons();
    int startStopReconfig(const std::vector<int>& runs, std::vector<DaemonProcess*>& stopped);
    void terminateDaemons();
    void decrementRestartCounts();
    // Waits for each stopped record to end, at most stopWaitSeconds() after
    // SIGTERM, then kills it; releases the references.
    void waitStopped(std::vector<DaemonProcess*>& stopped, const char* caller);
    // The record in a slot, with a reference (null when empty).
    DaemonProcess* daemon(int index);

    // ---- orders to the local daemons (LocalDaemonOrders.cpp; the orders in
    // master/LocalDaemonOrders.h). Targets: order_target::STARTD (4) and
    // SCHEDD (1). With -n, drain, resume and dump logs send nothing.
    void sendDrainCommand(int target);
    void sendResumeCommand(int target);
    void sendDrainClassCommand(int target, CtlParms* parms);
    void sendResumeClassCommand(int target, CtlParms* parms);
    void sendFlushCommand();
    void sendSuspendCommand();
    // Whether the local daemon of that slot (DaemonProcess::STARTD or
    // SCHEDD) is one this master runs and something listens on its port,
    // so that an order to it can be delivered.
    bool localDaemonListens(int slot);
    void sendAcctEventCommand(CtlParms* parms);
    void sendDumplogsCommand();
    // Switches the daemons' logs and the master's own; answers whether the
    // master's own log was on before the call.
    int enableLogs(int on);
    void enableSavelogs(int on);
    void enableAccounting(int on);
    void enableReservationAccounting(int on);
    // Passes a protocol reset for machine on to the managed daemons
    // (master/ProtocolReset.h).
    void reset_protocol(const std::string& machine, int version);
    // Whether the daemons save their logs (enableSavelogs; on at start).
    bool saveLogsEnabled() const { return saveLogs_.load(); }

    // ---- the managers' failover (MasterFailover.cpp; the logic in
    // master/ManagerFailover.h, the messages in master/FailoverMessages.h)
    // Settings and this machine's role in each kind from the configuration
    // (the central manager, the resource manager, the region manager, in
    // this order); sets the timers.
    void cmr_init(QwCluster& c);
    void resdr_init(QwCluster& c);
    void regmgrr_init(QwCluster& c);
    ManagerFailover& failover(ManagerKind kind) { return *failovers_[static_cast<int>(kind)]; }
    ManagerFailover& cmFailover() { return failover(ManagerKind::CM); }
    // Whether this machine runs the kind's service now (the primary, or an
    // alternate that took over), and whether it is an alternate that took over.
    bool managerRunsHere(ManagerKind kind) const;
    bool alternateRunsManager(ManagerKind kind) const;
    bool cmRunsHere() const { return managerRunsHere(ManagerKind::CM); }
    bool alternateRunsCm() const { return alternateRunsManager(ManagerKind::CM); }
    // The manager of the kind the master believes active (the configured
    // primary until the failover knows better).
    std::string activeManager(ManagerKind kind) const;
    std::string activeCentralManager() const { return activeManager(ManagerKind::CM); }
    void setFailoverPeriod(ManagerKind kind, int seconds);
    void setCmrPeriod(int seconds) { setFailoverPeriod(ManagerKind::CM, seconds); }
    int failoverPeriod(ManagerKind kind) const { return periods_[static_cast<int>(kind)].load(); }
    int cmrPeriod() const { return failoverPeriod(ManagerKind::CM); }
    // How long the daemons may find this master stopped before they end
    // (0: they wait): where an alternate takes over after a silence, a
    // quarter of the shortest silence that can lead to it (T - H), so that
    // the service here has ended before the alternate's serves.
    int64_t masterWatchStopLimitMs() const { return watchStopLimitMs_.load(); }
    // H of the failover, seconds (all kinds take the same settings).
    int cmHeartbeatSeconds() const { return cmHeartbeat_.load(); }
    ManagerRTimer& failoverTimer(ManagerKind kind);
    CMRTimer& cmrTimer() { return cmrTimer_; }
    // The record of the kind's current manager in the log directory
    // (Quern_CM, Quern_RESD, Quern_RegMgr), written whole or not at all.
    void writeManagerRecord(ManagerKind kind, const std::string& manager);
    void removeManagerRecord(ManagerKind kind);
    void writeCmRecord(const std::string& manager) { writeManagerRecord(ManagerKind::CM, manager); }
    void removeCmRecord() { removeManagerRecord(ManagerKind::CM); }
    // This machine's region ("" when its stanza names none), and whether
    // machine may manage it (it is on the region's manager list).
    std::string ownRegion() const;
    bool mayManageOwnRegion(const std::string& machine) const;
    // The machines a kind's new manager is announced to besides its
    // candidates: every machine of the cluster, or, for the region manager,
    // those of this machine's region.
    std::vector<std::string> notifiedMachines(ManagerKind kind) const;
    // Whether name may be the kind's manager (it is on the kind's list).
    bool mayManage(ManagerKind kind, const std::string& name) const;
    // A primary coming back lets a serving alternate of each kind hand back
    // before its daemons start.
    void awaitHandBacks();
    // A manager daemon of the slot started here (a running one re-reads its
    // configuration), and stopped: returns once it ended, killed after the
    // stop wait, without the Configuration lock while it waits.
    void startManagerDaemon(int index);
    void stopManagerDaemon(int index);
    // Whether the daemon set holds a record of the slot; under daemon_list_lock.
    bool hasDaemon(int index) const { return daemons_[index] != nullptr; }
    // Hands t to the queue of kind of machine (released when there is none).
    void queueToMachine(const std::string& machine, QueueKind kind, OutboundTransAction* t);
    void queueToDaemon(int slot, OutboundTransAction* t);

    // ---- the configuration service (master/ConfigService.h)
    static constexpr const char* kMasterConfigService = "MasterConfigService";
    // Whether the configuration was read from the configuration database.
    bool databaseMode() const;
    // What the configuration read from the database was: kept for the
    // configuration service. Forgotten when a configuration of files is read.
    void keepDatabaseConfiguration(const std::vector<ConfigDocument>& docs,
                                   const std::vector<std::string>& files, const std::string& change);
    void forgetDatabaseConfiguration();
    // The eight raw buffers of the configuration read from the database.
    bool rawConfigBuffers(std::vector<config_buffer::Buffer>& out, std::string* why);
    // The statistics of the configuration read; false outside database mode.
    bool configStatistics(ConfigSourceData& out);
    // The database's change count now; false without a database.
    bool databaseChange(std::string* change);
    // A host this machine serves its configuration to, in the database.
    bool registerServedHost(const std::string& host, std::string* why);
    bool deregisterServedHost(const std::string& host, std::string* why);
    // The configuration service's listener (database mode only).
    int startConfigConnectionThread();
    InetListenInfo& configListener() { return configListener_; }
    // True once per start and per reconfiguration: the DisableSavelog mail.
    bool takeSavelogPermission();
    // Reads the configuration from a configuration server: the raw buffers
    // a configurator run with -r fetches and hands over (MasterParams.cpp).
    bool readServerConfiguration(std::string* why);
    // The configuration the documents make (the first file is the main one,
    // a second the local one); nullptr, with why set, when they make none.
    static QwConfig* configOfDocuments(const std::vector<ConfigDocument>& docs,
                                       const std::vector<std::string>& files, std::string* why);
    // Installs next as the configuration, unless the master only checks the
    // configuration (then next is deleted); answers whether it installed it.
    bool installConfiguration(QwConfig* next);

    // ---- schedd lists (master/ScheddLists.h)
    // Replaces the list of active schedds (names of machines with a record).
    void setActiveSchedds(std::vector<std::string> names) { activeSchedds_.set(std::move(names)); }
    // The public active schedds, one further on at each call.
    std::vector<std::string> getActivePublicSchedds();
    // Whether the schedd of machine is public (its stanza's schedd_public).
    static bool isPublicSchedd(const std::string& machine);
    // Sends GetActiveSchedds to the resource manager.
    void requestActiveSchedds();
    // Starts the schedd-host timer with its first period (ms > 0), or stops it.
    void setScheddHostTimer(int ms) { scheddHostTimer_.update_interval(ms); }
    ScheddHostTimer& scheddHostTimer() { return scheddHostTimer_; }
    // At every configuration: the timer runs where the resource manager
    // runs, and is stopped elsewhere.
    void scheddHostTimerForConfiguration();
    ActiveSchedds& activeSchedds() { return activeSchedds_; }

    // ---- mail (MasterMail.cpp)
    void obituary(int status, const std::string& name, const std::string& path,
                  const std::string& logFile);
    void mail_exceeded_restarts_per_hour(const char* name);
    void mail_to_admin(const std::string& subject, const std::string& body, int lines);
    // The last lines of a file through the tail program, into a temporary file
    // made for this call beside it; its contents, or nothing with ok false.
    std::string logTail(const std::string& file, int lines, bool* ok);

    // ---- what the daemon records and the mail read
    const MasterOptions& options() const { return options_; }
    const std::string& ownMachineName() const { return ownMachine_; }
    const std::string& masterLog() const { return masterLog_; }
    int restartsPerHour() const { return restartsPerHour_.load(); }
    bool publishObituaries() const { return publishObituaries_.load(); }
    int obituaryLines() const { return obituaryLines_.load(); }
    std::vector<std::string> administrators();
    int stopWaitSeconds() const { return stopWaitSeconds_.load(); }
    void setStopWaitSeconds(int s) { stopWaitSeconds_.store(s); }
    int reconfigCount() const { return reconfigCount_.load(); }
    int exitCode();
    RestartTimer& restartTimer() { return restartTimer_; }
    // Test seam: the own machine's name and the options, without main().
    void setOwnMachineName(const std::string& name) { ownMachine_ = name; }
    MasterOptions& mutableOptions() { return options_; }

    NamedLock daemon_list_lock{"daemon_list_lock"};
    NamedLock shutting_down_lock{"shutting_down_lock"};

  private:
    MasterOptions options_;
    std::string programPath_;
    std::string programBase_;
    std::string ownMachine_;
    std::string configFile_;
    std::unique_ptr<DBConnection> database_;  // the configuration database, once opened
    std::mutex databaseMutex_;                 // the listeners' and the reader's use of it
    mutable std::mutex configDataMutex_;
    std::vector<ConfigDocument> rawDocs_;  // under configDataMutex_
    std::vector<std::string> rawFiles_;    // under configDataMutex_; empty: not database mode
    ConfigSourceData readStats_;           // under configDataMutex_
    InetListenInfo configListener_{0, kMasterConfigService};
    std::atomic<bool> savelogPermission_{true};
    std::string masterProgram_;
    std::string masterLog_;
    std::string binDirectory_;
    std::string commDirectory_;
    std::string bindAddress_;
    std::mutex commMutex_;
    std::atomic<int> restartsPerHour_{0};
    std::atomic<bool> publishObituaries_{true};
    std::atomic<int> obituaryLines_{20};
    std::atomic<int> machineAuthenticate_{0};
    std::atomic<int> restartPeriodMs_{0};
    std::atomic<int> reconfigCount_{0};
    std::atomic<int> stopWaitSeconds_{60};
    std::mutex adminMutex_;
    std::vector<std::string> administrators_;

    DaemonProcess* daemons_[DaemonProcess::KINDS] = {};
    UserProcessList userProcesses_;
    std::unique_ptr<ThreshholdActions> fsActions_;
    std::mutex fsTimerMutex_;
    FileSystemIntervalTimer* fsTimer_ = nullptr;  // under fsTimerMutex_
    // The orders' destinations: the own machine's startd or schedd, the
    // central manager; t is released when nothing reaches the daemon.
    void queueNegotiator(OutboundTransAction* t);
    void sendClassOrder(int target, CtlParms* parms, bool drain);
    std::mutex logsMutex_;
    bool logsOn_ = true;  // under logsMutex_
    std::atomic<bool> saveLogs_{true};
    RestartTimer restartTimer_{*this};
    ActiveSchedds activeSchedds_;
    ScheddHostTimer scheddHostTimer_{*this};
    // The timers go before the failovers they drive.
    std::unique_ptr<ManagerFailoverActions> managerActions_[kManagerKinds];
    std::unique_ptr<ManagerFailover> failovers_[kManagerKinds];
    CMRTimer cmrTimer_{*this};
    RESDRTimer resdrTimer_{*this};
    RegMgrRTimer regmgrrTimer_{*this};
    std::atomic<int> periods_[kManagerKinds] = {};
    std::atomic<int64_t> watchStopLimitMs_{0};
    std::atomic<int> cmHeartbeat_{300};
    std::atomic<int> failoverTimeout_{1800};
    std::mutex recordMutex_;
    std::string recordDirectory_;  // under recordMutex_
    // The failover's settings of H and T from the configuration.
    void failoverTimes(QwCluster& c, int* heartbeat, int* timeout);
    // Initialises kind from its candidates; validates the daemon of an alternate.
    void initFailover(ManagerKind kind, const std::vector<std::string>& candidates);

    int shuttingDown_ = 0;  // under shutting_down_lock
    int exitCode_ = 0;
    std::mutex portsMutex_;
    int portsInUse_ = 0;
    bool startupErrorsShown_ = false;
};
