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

#include "config/ConfigDatabase.h"
#include "master/DaemonProcess.h"
#include "master/MasterUserProcess.h"
#include "master/ScheddLists.h"
#include "master/Threshhold.h"
#include "thread/IntervalTimer.h"
#include "thread/NamedLock.h"
#include "trans/MachineQueue.h"
#include "trans/QwNetProcess.h"

class CtlParms;
class CmFailoverActions;
class ManagerFailover;
class OutboundTransAction;
class FileSystemIntervalTimer;
class QwCluster;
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

// The central manager's failover: every period the failover's action
// (heartbeats from the active master, the check of a stand-by one).
class CMRTimer : public IntervalTimer {
  public:
    explicit CMRTimer(Master& master) : master_(master) {}
    ~CMRTimer() override { stop(); }
    void IntervalAction() override;

  private:
    Master& master_;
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

    // ---- the central manager's failover (MasterFailover.cpp; the logic in
    // master/ManagerFailover.h, the messages in master/FailoverMessages.h)
    // Settings and this machine's role from the configuration; sets the timer.
    void cmr_init(QwCluster& c);
    ManagerFailover& cmFailover() { return *cmFailover_; }
    // Whether this machine runs the central manager now (the primary, or an
    // alternate that took over).
    bool cmRunsHere() const;
    // Whether this machine is an alternate that took the central manager over.
    bool alternateRunsCm() const;
    // The central manager the master believes active (the configured one
    // until the failover knows better).
    std::string activeCentralManager() const;
    void setCmrPeriod(int seconds);
    // How long the daemons may find this master stopped before they end
    // (0: they wait): where an alternate takes over after a silence, half of
    // the shortest silence that can lead to it (T - H), so that the central
    // manager here has ended before the alternate's serves.
    int64_t masterWatchStopLimitMs() const { return watchStopLimitMs_.load(); }
    // H of the central manager's failover, seconds.
    int cmHeartbeatSeconds() const { return cmHeartbeat_.load(); }
    int cmrPeriod() const { return cmrPeriod_.load(); }
    CMRTimer& cmrTimer() { return cmrTimer_; }
    // Quern_CM in the log directory, written whole or not at all.
    void writeCmRecord(const std::string& manager);
    void removeCmRecord();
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
    // The timer goes before the failover it drives.
    std::unique_ptr<CmFailoverActions> cmActions_;
    std::unique_ptr<ManagerFailover> cmFailover_;
    CMRTimer cmrTimer_{*this};
    std::atomic<int> cmrPeriod_{0};
    std::atomic<int64_t> watchStopLimitMs_{0};
    std::atomic<int> cmHeartbeat_{300};
    std::mutex cmRecordMutex_;
    std::string cmRecordDirectory_;  // under cmRecordMutex_

    int shuttingDown_ = 0;  // under shutting_down_lock
    int exitCode_ = 0;
    std::mutex portsMutex_;
    int portsInUse_ = 0;
    bool startupErrorsShown_ = false;
};
