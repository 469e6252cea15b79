// The central manager daemon Quern_negotiator: one object of class cm, made by
// main and reached from every thread through cm::thecm. It is made of the
// state classes of its concerns, each in the room of its concern, so that a
// lower room takes the state it needs instead of the whole daemon:
// RecordState (the indexes of steps, jobs and classes, users and groups, the
// Queues lock, the job keys, the fair-share table), MachineIndex (the machine
// array, the server paths, the machine groups), QueueState (the step state
// queues and timed queues), PendingWork (what waits for the dispatch
// thread), DispatchState (the scheduler and the cycle's settings),
// TimelineState (top dogs, the availability space), ReservationState and
// ScaleAcrossState (the other clusters of a multi-cluster). The
// constructor installs each part (S::installed(), cm/records/Installed.h) and
// the destructor takes them out again. The records tell the daemon what
// changed through RecordChanges, which it implements (RecordsTold.cpp). The
// daemon itself keeps the interval timers, the listener descriptions, the
// dispatch event and the reconfiguration mark. The process framework drives
// it through the hooks it overrides: initialize (the command table), config
// (the parameters), set_sigs and startThreads (listeners, the start-up notice
// to the master and the dispatch thread "negotiateThread").
//
// Lock order (see docs/ARCHITECTURE.md): Configuration, then serverpath, then
// the Queues lock, then (backfill) JobStartPreemptCollection, then step locks;
// Queues before new_jobs_list and before MachineSync; the pending-status,
// dispatch-event and reconfiguration locks are taken alone.
//
// The record classes are declared here only; each record's own header has the
// class. Members that need a record's complete type are used in the files of
// that record or of the queues.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/String.h"
#include "cm/commands/CommandServices.h"
#include "cm/daemon/CentralManagerTimers.h"
#include "cm/ks/KsState.h"
#include "cm/protocol/ProtocolServices.h"
#include "cm/queues/PendingWork.h"
#include "cm/queues/QueueState.h"
#include "cm/queues/Queues.h"
#include "cm/queues/ThreadQueues.h"
#include "cm/records/JobKeys.h"
#include "cm/records/MachineIndex.h"
#include "cm/records/RecordChanges.h"
#include "cm/records/RecordState.h"
#include "cm/reservation/ReservationState.h"
#include "cm/scaleacross/ScaleAcrossState.h"
#include "cm/sched/DispatchState.h"
#include "cm/timeline/TimelineState.h"
#include "thread/Event.h"
#include "thread/NamedLock.h"
#include "thread/Semaphore.h"
#include "thread/Timer.h"
#include "trans/AllCommands.h"
#include "trans/ListenInfo.h"
#include "trans/QwNetProcess.h"
#include "util/BTree.h"
#include "util/BTreeManager.h"
#include "util/Hashtable.h"
#include "util/SimpleVector.h"
#include "util/UiList.h"
#include "util/Vector.h"

class ClassRec;
class ClusterAvailabilityVSpace;
class GroupRec;
class Machine_Allocation;
class QwCluster;
class QwConfig;
class ResourceAllocation;
class ScanSteps;
class Scheduler;
class ReservationServices;
class TimelineServices;
class TopDog;
class UserRec;
class cmFairShareHashtable;
class cmJob;
class cmKsMachine;
class cmKsManager;
class cmKsPartitionManager;
class cmMachine;
class cmMachineGroup;
class cmReservation;
class cmStep;

// The command line and environment of the daemon (see "Daemon command line"
// in docs/configuration.md).
struct CmOptions {
    std::string configFile;   // -f, else QW_CONFIG; empty: QuernConfig of /etc/Quern.cfg
    std::string logFile;      // -l; empty: the configuration's CM_LOG; "-": standard error
    std::string machineName;  // -n, else QW_MACHINE_NAME; empty: see cm::ownMachineName
    std::string bindAddress;  // -b: the local address of the listeners; empty: every address
    std::string commDirectory;  // -c (a master gives its daemons its checked COMM)
    std::string directory;      // -C (a master's daemon directory; not used)
    bool helpWanted = false;  // -h
    // Test aid (--fail-thread-start NAME[:RC]): starts of threads of that name fail.
    std::string failThread;
    int failThreadRc = -99;

    // Parses argv; false with the reason in *error for a bad command line.
    bool parse(int argc, char** argv, std::string* error);
    static const char* usageText();
};

class cm : public QwNetProcess,
           public RecordState,
           public MachineIndex,
           public QueueState,
           public PendingWork,
           public DispatchState,
           public TimelineState,
           public ReservationState,
           public KsState,
           public ScaleAcrossState,
           public RecordChanges,
           public CommandServices,
           public ProtocolServices {
  public:
    // Names of the daemon's services (values of our own choosing).
    static constexpr const char* NegotiatorService = "Quern_negotiator";
    static constexpr const char* NegotiatorCollectorService = "Quern_negotiator_collector";
    static constexpr const char* NegotiatorUnixStreamFileName = "negotiator_stream";
    static constexpr const char* cmName = "Quern_negotiator";
    static constexpr const char* cmName_DCE = "Quern_negotiator";
    static constexpr int DEFAULT_CM_PORT = 9614;
    static constexpr int DEFAULT_COLLECTOR_PORT = 9612;
    static constexpr int NO_LIMIT = 2147483647;

    cm();
    ~cm() override;
    cm(const cm&) = delete;
    cm& operator=(const cm&) = delete;

    // The one daemon object, set by the constructor before any thread exists.
    static cm* thecm;
    // The daemon for code that needs the whole of it (its own operations):
    // ends the program when there is none, which is the program's own fault.
    static cm& daemon();

    // ---- process framework hooks
    int initialize(int argc, char** argv) override;
    int config() override;
    void set_sigs() override;
    int startThreads() override;
    // Orderly end; never returns: the process exits with exitStatus().
    void shutdown() override;
    int netprocessStreamPort() override;
    const char* netprocessUnixPath() override;
    void handleSigint() override;
    void handleSigterm() override;
    // SIGINT and SIGTERM: the end is under way from here, before the signal
    // thread waits for control (see armEnd).
    void signalArrived(int sig) override;
    void handleSighup() override;
    // Whether the verified speaker of a conversation may send its number:
    // the role of the number's row in the command table (CmCommandTable.h),
    // checked by admitSender, which notes the machine it verified on the
    // stream's identity. A refusal says why.
    bool admitConversation(const ConversationHeader& header, NetRecordStream& stream,
                           std::string* why) override;

    // ---- what the user commands ask (CommandServices): the scans, starts
    // and cycle requests below answer its operations; the filings are the
    // queues' state's, answered here; CommandsServed.cpp adds the rest.
    void dequeue_step(cmStep* step) override { QueueState::dequeue_step(step); }
    void enqueue_step(cmStep* step) override { QueueState::enqueue_step(step); }
    void add_to_user(cmStep* step) override { QueueState::add_to_user(step); }
    int dequeue_systempreempted(cmStep* step) override {
        return QueueState::dequeue_systempreempted(step);
    }
    void enqueue_step_user_preempted(cmStep* step) override {
        QueueState::enqueue_step_user_preempted(step);
    }
    void enqueue_step_system_preempted(cmStep* step) override {
        QueueState::enqueue_step_system_preempted(step);
    }
    int dequeue_userpreempted(cmStep* step) override {
        return QueueState::dequeue_userpreempted(step);
    }
    void forward_to_main_cluster(const char* command, cmStep* step) override;
    // The query helper's socket while QRYHELPER_ENABLED hands queries to it.
    std::string queryHelperSocket() override;

    // ---- the daemon's own hooks and small answers
    virtual void init_params();
    virtual int init_cm();
    virtual void init_cm_recovery() {}
    virtual int init_resd() { return 0; }
    virtual QwConfig* allocateConfig();
    virtual void usage();
    // A command line that asks only for the version (-v: the version line,
    // named after the program) or the usage (-h): answered without starting
    // anything; true then, with the exit status in *status.
    static bool answersWithoutStarting(int argc, char** argv, int* status);
    const char* netprocessService() const { return NegotiatorService; }
    const char* myName() const { return cmName; }
    const char* myDCEName() const { return cmName_DCE; }
    const char* myDebugName() const { return "cm_debug"; }
    int transactionOrigin() const { return 3; }
    int default_timer_interval() const { return 60; }
    int statusUpdateAck(int code, cmStep*) const { return code; }
    // The configuration's communication directory, copied on first use.
    const string& commDirectory();
    // Log settings of the configuration.
    virtual void form_logfilename(string& out);
    uint64_t get_debugflags();
    int64_t get_max_log_size();
    int get_max_logbuffer_size();
    int get_trunc_on_open();
    // The collector listener's port: the configuration's, or 9612 without one.
    int netprocessCollectorPort();
    int startCollectorConnectionThread();

    // ---- configuration and reconfiguration
    // Reads the configuration files again and installs them when they read
    // without fault; a faulty file is logged and the configuration in force
    // stays. Runs under the Configuration lock held exclusively.
    bool rereadConfiguration();
    void reconfig();
    // The passes of reconfig (CentralManager.cpp), run under the locks it
    // holds: the limits of every user, group and class-user record from the
    // configuration (a record whose stanza cannot be had keeps its values,
    // and that is logged), with the rescans that raised limits call for;
    // the machines' settings, the machines that left the configuration and
    // the cloud server path.
    void reconfig_users();
    void reconfig_groups();
    void reconfig_machines();
    // Performs a reconfiguration that SIGHUP left pending; false when none was.
    bool performPendingReconfig();
    bool needsReconfig();
    void setReconfigFlag(bool on);
    // A cycle request: posts the dispatch event with code 1 unless posted.
    void requestCycle(const char* who) override;
    // Takes the dispatch event's standing post, so that several requests
    // made before a wait ended wake it once.
    void consumeDispatchPost();
    // The dispatch thread's wait of up to seconds for a request: -1 when the
    // event has gone (the thread ends), 1 when a request woke it (counted),
    // 0 when the timer could not be set or ran out.
    int timedDispatchWait(int64_t seconds);

    // ---- dispatch thread and pending work
    static void negotiateThread(void* self);
    void startNegotiations();
    void pendingStatusUpdate(cmStep* step, AllCommands command) override;
    void processPendingWork();
    int processPendingStatusUpdates();
    void processPendingStatusUpdate(cmStep* step, AllCommands command);
    int pendingStatusUpdates();
    void tapNegotiatorThread() override;
    // The orphaned-job check the dispatch cycle runs; nothing to check yet.
    virtual void check_orphan() {}
    // Cycles the dispatch thread has run (for the tests and the traces).
    int64_t dispatchCycles() const { return dispatchCycles_.load(); }

    // ---- what the inbound handlers and orders ask (ProtocolServices): the
    // pending reports, the dispatch thread's wake-up and the queue dumps
    // below answer its operations; the scale-across ones are the state's.
    void removeDuplicateRemoteJob(const string& jobId, cmMachine* schedd) override {
        ScaleAcrossState::removeDuplicateRemoteJob(jobId, schedd);
    }
    int receiveJobMaps(QwStream& stream, cmJob* job) override {
        return ScaleAcrossState::receiveJobMaps(stream, job);
    }
    void sendJobMap(cmJob* job) override { ScaleAcrossState::sendJobMap(job); }
    void processNewScaleAcrossStep(cmStep* step) override {
        ScaleAcrossState::processNewScaleAcrossStep(step);
    }
    void processDuplicateScaleAcrossStep(cmStep* step, cmStep* received) override {
        ScaleAcrossState::processDuplicateScaleAcrossStep(step, received);
    }
    void startClusterUpThread(QwMCluster* cluster) override {
        ScaleAcrossState::startClusterUpThread(cluster);
    }

    // ---- records
    void incMachineIndex(cmMachine* m);
    // The steps that the parallel-hold queue keeps for the machine go back
    // to waiting (RecordsTold.cpp).
    void release_assigned(cmMachine* machine);
    // The start of a placed step: Pending, its dispatch time and end times
    // stamped, filed again, and the job-start order queued to its schedd
    // (JobStartCommand::start, cm/protocol/JobStartOrder.cpp). The caller
    // holds the Queues lock and the step's write lock.
    void start_step(cmStep* step) override;
    // 1 when user is one of the cluster's administrators.
    int admin_uidcmp(const string& user);
    int send_cluster_status(int (*fn)(cmMachine*, void*), void* arg);

    // ---- machine monitoring (cm/daemon/MachineMonitor.cpp)
    // One monitoring pass; update is the machine update interval in seconds.
    void monitor_machines_pass(int update);
    // Empties machine_down_list, releasing the reference it holds on each
    // machine.
    void clear_machine_down_list();

    // ---- queue scans and reports (QueueScans.cpp)
    void update_queue_info() override;
    static void set_queue_info(cmStep* step, void* kind, void* position);
    void show_queues(cmStep* step) override;
    void show_queues_usergroup() override;
    // The steps that a check accepts, each with a reference for the caller:
    // all steps (under the Queues lock, which this takes), the steps of one
    // schedd machine, of one user (the command's check; every step when the
    // command is null), of one job (without the Queues lock).
    void scan_steps(Vector<cmStep*>* steps, ScanSteps* check);
    void scan_steps(Vector<cmStep*>* steps, cmMachine* schedd, ScanSteps* check);
    void scan_steps(Vector<cmStep*>* steps, UserRec* user, ScanSteps* command);
    void scan_steps(Vector<cmStep*>* steps, string* job_id, ScanSteps* command);

    // ---- what the records tell (RecordsTold.cpp)
    void machineChanged(cmMachine* machine) override;
    void machineConfigured(cmMachine* machine) override;
    void machineLeftServerPath(cmMachine* machine) override;
    void machineReported(cmMachine* machine) override;
    void reservationsNaming(const string& machine, std::vector<cmReservation*>& found,
                            const char* label) override;
    void stepLeavesQueues(cmStep* step) override;
    void stepEntersQueues(cmStep* step) override;
    void stepMayBeAdmitted(cmStep* step) override;
    void stepCounted(cmStep* step) override;
    void showQueues(cmStep* step) override;
    void showUserGroupQueues() override;
    void jobActive(cmJob* job) override;
    bool jobInactive(cmJob* job) override;
    void jobGone(cmJob* job) override;
    void workArrived() override;
    void wantCycle() override;
    // An arrival table timed out the cluster: its cluster-down thread.
    void clusterTimedOut(QwMCluster* cluster) override;
    // ScaleAcrossState: a synchronisation of the dispatch cycle asks for a
    // cycle now.
    void wantDispatchCycle() override;
    // The scheduler type the daemon schedules with: the scheduler's, else
    // the configuration's (0 hold-and-defer, 1 backfill, 2 API). Asked
    // through schedulerIs (cm/records/SchedulerType.h).
    int schedulerType() const override;
    ResourceAmount<int>* idleMachines() override;

    // ---- the daemon's state as the tests and the rest of the daemon read it
    const CmOptions& options() const { return options_; }
    // The machine name this daemon speaks as: -n, else QW_MACHINE_NAME, else
    // the configuration's primary central manager, else the host name.
    const std::string& ownMachineName() const { return ownMachineName_; }
    // The status the process exits with when it ends now.
    int finalStatus() const;
    // Called by main when the framework's main entry returned: while another
    // thread is ending the process this never returns.
    void awaitEnd();
    // Times the dispatch thread has been woken by a cycle request.
    int64_t dispatchWakeups() const { return dispatchWakeups_.load(); }
    // Debug dumps go into the daemon's log directory (never a shared
    // temporary directory): the path of one, and the file opened for writing
    // without following a link (null when it cannot be opened so).
    std::string dumpDirectory() const;
    std::string dumpPath(const char* name) const;
    FILE* openDumpFile(const char* name) const;

    // ==== the daemon's own members, in the order they are built (the
    // state of its concerns is in its parts)
    // Machines declared down while steps were still assigned to them, each
    // with a reference; under the Queues lock.
    UiList<cmMachine> machine_down_list;

    ShowThreadCount show_thread_count;
    MonitorMachines monitor_machines;
    Rebalance rebalance;
    CleanKsPartitions clean_ks_partitions;

    std::atomic<char> qryhelper_enabled{0};
    string unix_path;
    InetListenInfo collector_listener;
    Event dispatch_event;
    // The dispatch thread's timer on dispatch_event (a member so that tests
    // can see it armed).
    Timer dispatch_timer;
    std::atomic<char> reconfig_pending{0};
    NamedLock reconfig_lock{"reconfig_lock"};
    // What the virtual timeline asks of the daemon (cm/daemon/cmTimelineServices.h),
    // installed while the daemon lives.
    std::unique_ptr<TimelineServices> timeline_services;
    // What the reservations' life cycle asks of the daemon
    // (cm/daemon/cmReservationServices.h), installed while it lives.
    std::unique_ptr<ReservationServices> reservation_services;

  protected:
    // The middle line of the start-up banner.
    virtual const char* bannerLine() const {
        return "***       QUERN_NEGOTIATOR STARTING UP        ***\n";
    }
    // The interval timers that watch the cluster (machine updates, the
    // SYSPRIO recalculation, the local central managers' polling).
    virtual void init_cluster_timers(QwCluster& c);
    // Fills the framework's command table from the daemon's (CmCommandTable.h).
    virtual void registerCommands();
    void setExitStatus(int status) { exitStatus_.store(status); }
    void setStarted() { started_.store(true); }

  private:
    // Installs the daemon's parts as the process's (on), or takes them out.
    void installParts(bool on);
    bool readConfiguration(std::string* error);
    bool openLog();
    void installResolver();
    bool makeDirectories();
    // Makes the MUNGE credentials of the daemon's conversations work, or says why not.
    bool startAuthentication(std::string* why);

    CmOptions options_;
    std::string ownMachineName_;
    std::string logPath_;
    std::atomic<int> exitStatus_{-1};  // -1: not decided
    std::atomic<bool> started_{false};
    std::atomic<bool> signalled_{false};
    std::atomic<bool> ending_{false};
    std::atomic<bool> endArmed_{false};
    // Once: starts the watchdog that ends the process whatever holds the
    // orderly end up, stops the cycles (the one under way at its next step)
    // and wakes the dispatch thread, so that nothing the end waits for
    // waits for a cycle.
    void armEnd();
    std::atomic<int64_t> dispatchWakeups_{0};
    std::atomic<int64_t> dispatchCycles_{0};
    string commDirectory_;
};

// The wall-clock limit after an extension, in seconds: -1 when the old limit
// exceeds 2147483647; else old + extension, saturated at 2147483647 when the
// sum overflows that. A negative extension shortens the limit.
int64_t extend_wall_clock_limit(int64_t oldLimit, int64_t extension);

// Writes the steps of orphanpath and the text form of every step of the
// global step index into the dump file name of the daemon's dump directory
// (cm::openDumpFile), when debug category 0x400000 is on; else does nothing.
void print_cmStep(const char* name);
