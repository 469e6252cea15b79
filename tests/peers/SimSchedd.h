// A simulated schedd for tests and the local cluster. It speaks to a central
// manager as a schedd does (JobNew with jobs from SimJobs, RecurringJobArrived,
// and each job report with the dispatch time the caller gives, right or
// wrong), and it listens on its own schedd port for the central manager's
// orders, recording each conversation and answering it as its script says
// (by default an acknowledgement of 1, and SendAllJobs answered with the jobs
// it holds; see defaultAnswer).
//
// Every send is one conversation: the header (sender: the schedd's name),
// one payload record, then the reply read back (up to the ints the
// transaction answers). Sending can be scripted to wait first, or to drop
// the conversation after the header.
//
// It plays the steps the central manager starts: a JobStart (3) that its
// script answers with 1 (the default) is decoded (the step id and the step
// record, whose nodes name the machines and tasks), and, once the central
// manager has closed the order's conversation, the schedd hands each
// machine's part of the step to the simulated startd that plays the
// machine (SimStartd::startRun in process, or the kRunStart message to a
// startd's order port), reports StartingJob and JobStarted with the
// order's dispatch time, waits the step's run time (SimStep::runMs of the
// jobs it sent, else its default), takes the parts back and reports
// JobCompleted (code 0). A JobStart answered otherwise, or dropped, is not
// played. The runs are played by a few threads of timed work, not a thread
// each, so that thousands can be in play at once. A report of a played run
// that gets no answer is sent again after a pause that doubles up to a
// bound, until it is answered or the schedd stops; the reports of one run
// keep their order.
//
// It plays what a schedd does with the central manager's other orders: a
// JobTerminate (133) answered 1 ends the step (setPlayTerminate, on by
// default): a played run's parts are taken back from the startd and the
// step is reported JobRemoved (type 0) or JobVacated (types 1 to 3, the
// last two with the hold-and-vacate mark) with the run's dispatch time; a
// step it does not run is reported JobRemoved with no dispatch time (type
// 0). JobFlags (4), JobPrio (5) and JobNotRun (65) change its copy of the
// step (the flags, the priority, the state), which SendAllJobs sends. The
// other orders (JobEligible, MachineDown, ModifyJob, MoveJob, the queue
// enable, the reservation orders, the fair-share order) are acknowledged
// and leave its steps as they are.
//
// A run its startd vacated (a flushed machine: kRunVacated from the startd's
// process, or vacate() in process) ends as a JobTerminate of type 1 does:
// its parts are taken back and it is reported JobVacated.
//
// When it is told to (setPlaySuspend), it plays the preemption of a step it
// runs too: a PreemptJob (95) answered 1 takes the step's parts back from
// the startd and reports PreemptedJob; a ResumeJob (96) answered 1 hands
// them over again and reports ResumedJob. A run whose time is up while it
// is suspended completes once it is resumed.
//
// It keeps the jobs it sent, with each step's state as it played it, until
// every step of a job has completed: SendAllJobs (25) is answered with them,
// and a job query (31, qwq -x) with those its request selects (by job, step,
// user or class; a running step with its machines, each Running there),
// whatever the script says unless it answers the query otherwise. So is the
// multi-cluster query (18 of kind 8, qwstatus -C), with the cluster stanzas
// of the configuration it was given (SimScheddClusters.cpp).
// When a conversation of its own (a played run's report, ScheddInfo) found
// no central manager, the schedd sends ScheddReset (22) before its next
// one reaches it, as a schedd does when it starts. With startScheddInfo it
// also sends its state (ScheddInfo, 23) now and then, as a schedd does, so
// that the central manager does not take it for down when no startd
// reports its machine.
//
// Under a large workload the orders are only counted (setRecordOrders):
// by number, and per step for the orders about one step.
//
// It distributes scale-across jobs as the main cluster's schedd of a
// multi-cluster does (SimScheddCopies.cpp): a DistributeJob (173) is
// accepted with 0, and once its conversation has ended the schedd keeps a
// copy of the job it holds for each cluster named, marked as distributed by
// its own cluster, and tells that cluster's central manager
// (setClusterCentralManager) that it, a schedd of another cluster, is up
// (RemoteScheddReset, 180); that central manager then asks for the jobs
// (RemoteSendAllJobs, 181), answered with its cluster's copies and their
// empty job maps. A copy it cannot announce is reported DistributeFail
// (183): reason 1 when the central manager could not be reached (the copy
// may be tried again), 2 when it knows no central manager of the cluster or
// holds no such job.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/ApiVersion.h"
#include "model/QwMClusterRecord.h"
#include "peers/CentralManagerTimeout.h"
#include "peers/SimJobs.h"
#include "peers/SimMaster.h"
#include "peers/SimStartd.h"
#include "peers/SimTimedWork.h"

class Job;
class QwConfig;
class Reservation;
struct HistoryRecord;

namespace qwpeers {

class PeerConversation;
class SimStartd;
struct SimRunUse;

// A JobStart as the schedd read it.
struct SimJobStart {
    AllCommands number{};
    std::string step;
    int64_t dispatchTime = 0;
    std::string className;
    std::string localCluster;              // 109
    std::vector<std::string> runClusters;  // 110
    // Per machine of the step's nodes, in node order, what runs there: the
    // node's instances on the machine (the usage's count) times its
    // initiators, one task and one initiator each, with the task's
    // resources per task and the node's per instance.
    std::vector<std::pair<std::string, SimRunUse>> machines;
};

// The reservation orders as the schedd read them: RemoveReservation (125)
// and JobBind (126). ChangeReservation (124) carries the reservation record
// itself (parseChangeReservation).
struct SimReservationRemove {
    std::string id;
    int actualEnd = 0;
    int type = 0;
    std::vector<int> history;  // HistoryPendingOccurrences
};
struct SimJobBind {
    std::string step;
    std::string reservation;  // empty: unbound
    int method = 0;
};

// One step the schedd played (or is playing).
struct SimRun {
    SimJobStart order;
    int startingAck = -1;  // the central manager's answers to the reports
    int startedAck = -1;
    int completedAck = -1;
    int preemptedAck = -1;  // of the last PreemptedJob and ResumedJob
    int resumedAck = -1;
    bool suspended = false;
    bool endWhenResumed = false;  // its time was up while it was suspended
    bool done = false;
    // The type of the JobTerminate that ended the run (-1: none), once it
    // is played: the run then ends with its JobRemoved or JobVacated.
    int terminated = -1;
    bool ending = false;  // its JobCompleted is on its way
    int resends = 0;  // reports sent again after they got no answer
    // By the steady clock, in milliseconds: when the order came, when the
    // central manager took JobStarted and when it took JobCompleted.
    int64_t orderedMs = 0;
    int64_t startedMs = 0;
    int64_t completedMs = 0;
};

// The orders of one number the schedd received: how many, about how many
// steps, and the most about one step.
struct SimOrderTally {
    size_t total = 0;
    size_t steps = 0;
    size_t mostPerStep = 0;
};

// How one conversation of the schedd is sent.
struct SimScheddOptions {
    int delayMs = 0;               // wait before connecting
    bool dropAfterHeader = false;  // send the header, then close
    bool remote = false;           // a report in the main cluster's form (174 to 179)
    int version = 0;               // the header's protocol version; 0: the schedd's
    int replyTimeoutSeconds = 10;
};

// What the central manager answered.
struct SimScheddReply {
    bool connected = false;
    std::vector<int> values;  // the ints of the answer record; empty: no answer
    bool answered() const { return !values.empty(); }
    // The first int; -1 without an answer.
    int ack() const { return values.empty() ? -1 : values.front(); }
};

class SimSchedd {
  public:
    using Options = SimScheddOptions;
    using Reply = SimScheddReply;

    explicit SimSchedd(std::string name = "schedd1");
    ~SimSchedd();
    SimSchedd(const SimSchedd&) = delete;
    SimSchedd& operator=(const SimSchedd&) = delete;

    const std::string& name() const { return name_; }
    // Where the central manager listens; may change while the schedd plays.
    void setCentralManager(const std::string& host, int port);
    // A CMnotify (67) from the master names the machine of the new central
    // manager: when it is one of these names, the schedd speaks to its host
    // from then on (on the same port), and first sends it ScheddReset, as a
    // schedd does when its central manager is new to it (other names are
    // not followed). Answers nothing, as a master's notice expects.
    void setCentralManagerHosts(std::map<std::string, std::string> hosts);
    // The central managers CMnotify named, in order.
    std::vector<std::string> followed() const;
    // Where the master of the schedd's machine takes its notices: once set,
    // a central manager it cannot reach is named to the master (CMtimeout,
    // peers/CentralManagerTimeout.h), whose CMnotify the schedd then
    // follows.
    void setMaster(const std::string& host, int port);
    // The time-out notices delivered to the master.
    int timeoutsSent() const { return cmTimeout_.sent(); }
    // Whether the central manager it speaks to takes a connection within
    // timeoutMs (one it cannot reach is named to the master, as above).
    bool centralManagerListens(int timeoutMs) const;
    // The protocol version the schedd announces (212 by default).
    void setVersion(int version) { version_ = version; }
    int version() const { return version_; }

    // ---- the orders of the central manager
    // Listens on loopback for orders (port 0: a free port).
    bool listen(int port = 0);
    // The same on another address of loopback (one cluster of several),
    // from which its conversations then also leave.
    bool listen(int port, const std::string& address);
    int port() const { return orders_.port(); }
    void setScript(SimMaster::Script script);
    // Answers the conversations it takes before the script sees them (a
    // submission, see SimSubmissions); nothing: the script answers. Once a
    // setter of a hook returns, no call of the hook it replaced is running.
    using OrderHook = std::function<std::optional<SimMaster::Answer>(const ReceivedConversation&)>;
    void setOrderHook(OrderHook hook);
    // Called when a played step has been reported completed.
    using StepEndHook = std::function<void(const std::string& step, int code)>;
    void setStepEndHook(StepEndHook hook);
    // What the schedd answers without a script (a script may fall back on
    // it): SendAllJobs (25, 181) with the jobs it holds, any other order with 1.
    SimMaster::Answer defaultAnswer(const ReceivedConversation& c) const;
    // Conversations that have ended, in the order they were accepted (none
    // while recording is off).
    std::vector<ReceivedConversation> orders() const { return orders_.conversations(); }
    bool waitForOrders(size_t n, int64_t timeoutMs) const { return orders_.waitFor(n, timeoutMs); }
    // Whether orders are kept whole for orders() (on by default); off, they
    // are only counted.
    void setRecordOrders(bool on) { orders_.setRecording(on); }
    size_t ordersReceived() const { return orders_.count(); }
    std::map<AllCommands, SimOrderTally> orderTally() const;
    // Called for every order once its conversation has ended.
    void setOrderObserver(SimMaster::EndObserver observer);
    // Stops taking orders and ends the runs in play (without their reports).
    void stop();

    // ---- playing started steps
    // Where the machines of a started step run: a simulated startd of this
    // process, or one listening on host:port. Without either the run is
    // still reported.
    void setStartd(SimStartd* startd);
    void setStartdAddress(const std::string& host, int port);
    // The run time of a step whose job gave none (50 ms by default), and of
    // one step (a submitted one, whose job gives none).
    void setDefaultRunMs(int ms) { defaultRunMs_.store(ms); }
    void setRunMs(const std::string& step, int ms);
    // Ends the run time of the step's run now (of one still starting, as
    // soon as it has started, as setRunMs(step, 0) would): it completes as
    // at the end of its time. False when the schedd plays no such run.
    bool endRunNow(const std::string& step);
    // Whether accepted JobStart orders are played (on by default).
    void setPlayRuns(bool on) { play_.store(on); }
    // Whether accepted PreemptJob and ResumeJob orders suspend and resume
    // the runs they name (off by default).
    void setPlaySuspend(bool on) { playSuspend_.store(on); }
    // Whether accepted JobTerminate orders end the steps they name (on by
    // default).
    void setPlayTerminate(bool on) { playTerminate_.store(on); }
    // The steps not run that JobTerminate removed and that were reported
    // JobRemoved.
    size_t idleRemovals() const;
    // The startd vacated the step's run: it ends as vacated (JobVacated).
    // False when the schedd plays no such run, or it is ending already.
    bool vacate(const std::string& step);
    // How many threads play the runs (16 by default); before the first run.
    void setPlayThreads(int threads);
    // The pauses before a played run's report is sent again: the first, and
    // the bound of the doubling (100 ms and 5 s by default).
    void setRetryDelays(int firstMs, int maxMs);
    // Called for every run as it ends, after its JobCompleted was answered.
    void setRunObserver(std::function<void(const SimRun&)> observer);
    std::vector<SimRun> runs() const;
    size_t runsDone() const;
    // Waits until n runs have ended; false on time-out.
    bool waitRunsDone(size_t n, int64_t timeoutMs) const;
    // Decodes the payload record of a JobStart of that number; false with
    // the reason when it does not read.
    static bool parseJobStart(AllCommands number, const std::string& record, SimJobStart* out,
                              std::string* why = nullptr);
    // Decode the payload record of a reservation order; false when it does
    // not read (or, for 124, holds anything after the reservation).
    static bool parseChangeReservation(const std::string& record, Reservation* out);
    static bool parseRemoveReservation(const std::string& record, SimReservationRemove* out);
    static bool parseJobBind(const std::string& record, SimJobBind* out);

    // ---- the reservation exchange
    // The reservations as the schedd sends them in an exchange: one record
    // of their elements and the end marker.
    static std::string reservationsRecord(const std::vector<Reservation*>& reservations);
    // The reservations of an exchange record (the central manager's
    // answer), each new for the caller with a reference; false when the
    // record holds anything but reservations and the end marker.
    static bool parseReservations(const std::string& record, std::vector<Reservation*>* out);
    // ReservationSync (132), as a schedd before version 133 sends it: the
    // record of reservationsRecord, then the central manager's answer read
    // and acknowledged with 1. False when the exchange failed.
    bool reservationSync(const std::string& record, std::vector<Reservation*>* answer,
                         const Options& o = {});

    // ---- the schedd's state
    // ScheddReset (22): the schedd has (re)started; the header alone, no
    // answer. The central manager then takes the schedd for up and asks it
    // for its jobs.
    bool scheddReset(const Options& o = {});
    // ScheddInfo (23): the schedd's machine record with its state
    // (available) and nothing of what a startd reports; no answer. False
    // when it was not delivered, and then *refused says whether the central
    // manager closed the conversation unread (a name it does not take) and
    // *connected whether it was reached at all.
    bool scheddInfo(const Options& o = {}, bool* refused = nullptr, bool* connected = nullptr);
    // Sends ScheddInfo now and every intervalMs until stopped (0: stops).
    void startScheddInfo(int intervalMs);
    // Whether a conversation that reaches the central manager after one
    // that found none is preceded by ScheddReset (on by default).
    void setResetOnReturn(bool on) { resetOnReturn_.store(on); }
    // ScheddReset conversations sent because the central manager came back.
    int resetsOnReturn() const { return resetsOnReturn_.load(); }
    // The ScheddInfo conversations refused so far.
    int infoRefused() const { return infoRefused_.load(); }
    // Called after each ScheddInfo that startScheddInfo sent: delivered, or
    // refused (the central manager closed it unread).
    void setInfoObserver(std::function<void(bool delivered, bool refused)> observer);

    // ---- the jobs the schedd holds
    // Its jobs with each step's state as it played it (Idle until started;
    // Running steps with their dispatch time and machines); a job leaves once
    // every step of it has completed.
    std::vector<SimJob> heldJobs() const;
    // The state of one held step, or -1.
    int heldState(const std::string& step) const;

    // ---- the job queue and reservations on disk (SimScheddSpool.cpp)
    // As a schedd keeps its job queue in its spool, the schedd keeps in a
    // file of dir what it holds: its jobs (those sent with jobNew and those
    // submitted to it, holdRecord) with each step's state, the reservations
    // the central manager sent it (ChangeReservation, the answer of a
    // reservation exchange; gone with RemoveReservation), the numbers it
    // gives next (spoolValue) and the ids of the jobs it ever held. Set
    // before the schedd plays, it reads what the file holds: a schedd
    // started again on the same directory sends it all to the central
    // manager that asks (SendAllJobs, SendAllReservations). A step that was
    // dispatched when the schedd ended waits again (Idle): its run ended
    // with the schedd. False, saying why, when the file does not read.
    bool setSpool(const std::string& dir, std::string* why = nullptr);
    // The schedd takes a job submitted to it into its queue (a copy of the
    // record): it answers SendAllJobs and the job query with it, with its
    // steps' states as it plays them, until every step has ended. Not yet
    // sent to the central manager until jobSent: a send-all answer
    // meanwhile leaves it out, so that it does not arrive twice.
    void holdRecord(const Job& job);
    void jobSent(const std::string& jobId);
    // The jobs it holds as records (submitted, or read from the spool).
    std::vector<std::string> heldRecordIds() const;
    // Whether the job was ever held (sent or submitted), here or before a
    // restart on the same spool.
    bool everHeld(const std::string& jobId) const;
    // The ids of the reservations it holds.
    std::vector<std::string> heldReservations() const;
    // Numbers kept across restarts (the next job and reservation numbers);
    // fallback when none is kept.
    void setSpoolValue(const std::string& key, int64_t value);
    int64_t spoolValue(const std::string& key, int64_t fallback) const;

    // ---- fair share (SimScheddFairShare.cpp)
    // Whether the schedd reports the fair-share use of its users and groups
    // (off by default): the run time of each step it plays to its end, sent
    // to the central manager (sendFairShareData, 153) after each such step
    // and with each ScheddInfo; and it takes the central manager's orders
    // (FairShareOrder, 155): a reset empties the use, a restore puts the
    // saved table in its place, each answered 0.
    void setFairShare(bool on);
    bool sendFairShareData();
    // The use it holds, by fair-share key ("USER_alice", "GROUP_physics").
    std::map<std::string, double> fairShareUse() const;

    // ---- the accounting history
    // Where the record of each step that ends (completed, or removed) is
    // appended, as a schedd with accounting on writes its HISTORY (empty,
    // the default: none is written). The record's completion time is the
    // clock's, by default the wall clock's.
    void setHistoryFile(const std::string& path) {
        std::lock_guard<std::mutex> g(m_);
        historyFile_ = path;
    }
    void setHistoryClock(std::function<int64_t()> clock) {
        std::lock_guard<std::mutex> g(m_);
        historyClock_ = std::move(clock);
    }

    // ---- how it starts steps
    // The fan-out of the tree through which it starts a parallel step on
    // its machines (each machine passes the start on to that many more), as
    // its answers to job queries name it; 0, the default: none.
    void setStartFanOut(int fanOut) { startFanOut_.store(fanOut); }

    // ---- new jobs
    // A job whose submit stamp is left at SimJob::kDefaultStamp is sent with
    // a stamp of its own, one after the last one given, as a schedd stamps
    // each submission (the first is the default itself); shared, every such
    // job keeps the default.
    void setSharedStamp(bool shared) { sharedStamp_.store(shared); }
    Reply jobNew(const std::vector<SimJob>& jobs, const Options& o = {});
    // The jobs in JobNew conversations of at most batch jobs each; answers
    // how many jobs the central manager acknowledged.
    size_t submit(const std::vector<SimJob>& jobs, size_t batch = 200, const Options& o = {});
    Reply jobNew(const std::vector<Job*>& jobs, const Options& o = {});
    // Answered with the occurrence number, then 1.
    Reply recurringJobArrived(const std::vector<SimJob>& jobs, const Options& o = {});
    // Any payload: number, the framed bytes of its records, and how many
    // ints the answer record holds.
    Reply send(AllCommands number, const std::string& framedPayload, int answerInts = 1,
               const Options& o = {});

    // ---- job reports (times as 32-bit ints on the wire)
    Reply startingJob(const std::string& step, const Options& o = {});
    Reply jobStarted(const std::string& step, int64_t dispatchTime, const Options& o = {});
    Reply jobCompleted(const std::string& step, int64_t dispatchTime, int code,
                       const Options& o = {});
    Reply jobRemoved(const std::string& step, int64_t dispatchTime, const Options& o = {});
    Reply jobRejected(const std::string& step, int64_t dispatchTime, const std::string& machine,
                      const Options& o = {});
    // The flag travels only when the announced version is above 201.
    Reply jobVacated(const std::string& step, int64_t dispatchTime, int holdAndVacate,
                     const Options& o = {});
    Reply preemptedJob(const std::string& step, const Options& o = {});
    Reply resumedJob(const std::string& step, const Options& o = {});

    // The byte forms of the report payloads (one record each, framed).
    static std::string stepIdPayload(const std::string& step);
    static std::string timedPayload(const std::string& step, int64_t dispatchTime);

    // ---- scale-across jobs (SimScheddCopies.cpp)
    // The cluster the schedd belongs to, named in the copies it makes.
    void setClusterName(const std::string& name);
    // The central manager of another cluster: its host (the name its orders
    // come with) and port.
    void setClusterCentralManager(const std::string& cluster, const std::string& host, int port);
    // Whether accepted DistributeJob orders are played (on by default).
    void setPlayDistribution(bool on) { playDistribution_.store(on); }
    // The ids of the jobs copied for the cluster, in the order they came (a
    // job copied again keeps its place).
    std::vector<std::string> copiesFor(const std::string& cluster) const;
    // The DistributeFail reports sent so far: step id, reason, cluster.
    struct DistributeFailure {
        std::string step;
        int reason = 0;
        std::string cluster;
    };
    std::vector<DistributeFailure> distributeFailures() const;

    // ---- scale-across starts (SimScheddAcross.cpp)
    // A scale-across step's start comes in parts: the main cluster's
    // central manager orders its own (ScaleAcrossMainJobStart, naming the
    // run clusters), each run cluster's central manager the part placed on
    // its machines (ScaleAcrossLocalJobStart). A part of another cluster is
    // handed to that cluster's startd and reported to its central manager
    // in the main cluster's forms (RemoteStartingJob, RemoteJobStarted); the
    // main's part is reported to this schedd's own. Once the main's part and
    // every run cluster's have started, the step runs its run time, then
    // every part ends (machines taken back, RemoteJobCompleted to each run
    // cluster, JobCompleted to the own central manager). A JobTerminate of
    // the step from the own central manager ends every part as removed
    // (RemoteJobRemoved, JobRemoved). A second start of a part that runs is
    // refused (ack 0) and counted.
    void setClusterStartd(const std::string& cluster, SimStartd* startd);
    void setClusterStartdAddress(const std::string& cluster, const std::string& host, int port);
    struct AcrossRun {
        std::string step;
        int64_t dispatchTime = 0;
        bool mainStarted = false;
        std::vector<std::string> runClusters;
        // Per cluster the machines of its part, its dispatch time, and how
        // often its start came.
        std::map<std::string, std::vector<std::string>> parts;
        std::map<std::string, int64_t> dispatched;
        std::map<std::string, int> starts;
        bool ended = false;
        bool removed = false;
    };
    std::vector<AcrossRun> acrossRuns() const;
    // ---- the multi-cluster query (qwstatus -C; SimScheddClusters.cpp)
    // The clusters of the configuration's cluster stanzas (its own marked
    // local), which the schedd answers a multi-cluster query (QueryClusters,
    // 18, of kind 8) with, in file order, then the ending integer and its
    // version text. Without a configuration, or with one of no cluster
    // stanza, the answer holds no cluster.
    void setMultiClusterConfiguration(const QwConfig& config);
    // The version text of the answer (by default the release's; empty: the
    // schedd gives none).
    void setGatewayVersion(const std::string& version);
    // The answer's record (framed) to a multi-cluster query; empty for any
    // other conversation.
    std::string multiClusterAnswer(const ReceivedConversation& c) const;
    // A job handed to a running schedd (qw_sim_schedd's hand command): one
    // record, its job text; the schedd holds the job and sends it to its
    // central manager, as it does with a user's submission.
    static constexpr AllCommands kHandJobs{9101};

  private:
    Reply report(AllCommands number, const std::string& payload, const Options& o);
    SimMaster::Answer onOrder(const ReceivedConversation& c);
    void onOrderEnded(const ReceivedConversation& c);
    // The next phase of run index; phases: 0 hand the machines over and
    // report StartingJob, 1 report JobStarted, 2 (after the run time) take
    // the machines back and report JobCompleted.
    void advance(size_t index, int phase);
    // The steps of advance: one report sent (false when it must come again),
    // the completion (phase 4) and the end of a terminated run (phase 21).
    bool sendReport(size_t index, AllCommands number, const std::string& payload, int SimRun::*ack,
                    int again);
    void completeRun(size_t index, const SimJobStart& order);
    void endTerminatedRun(size_t index, const SimJobStart& order);
    void finishRun(size_t index, bool hookCalled);
    // Sends a played run's report; false (and the run comes back later)
    // when it got no answer.
    bool deliver(AllCommands number, const std::string& payload, Reply* reply);
    // ScheddReset first when the central manager was found missing.
    bool backInTouch();
    void later(size_t index, int phase, int64_t ms);
    void infoTick(int intervalMs, uint64_t generation);
    SimTimedWork& work();
    bool handOver(const std::string& machine, const SimRunUse& use, bool start);
    void hold(const std::vector<SimJob>& jobs);
    // The JobNew (or RecurringJobArrived) that carried them has ended.
    void landed(const std::vector<SimJob>& jobs);
    // The jobs a send-all answer carries: every job held but those on
    // their way (the caller deletes them).
    std::vector<Job*> sendAllJobs() const;
    // Every job held, for a job query (the caller deletes them).
    std::vector<Job*> queryJobs() const;
    // The jobs with the stamps they are sent with.
    std::vector<SimJob> stamped(const std::vector<SimJob>& jobs);
    void setHeldState(const std::string& step, int state, const SimJobStart* order);
    // Under m_: the held copy's change, and the history record of a step
    // that has ended (history: the file, empty for none).
    void keepHeldState(const std::string& id, size_t index, const std::string& step, int state,
                       const SimJobStart* order, HistoryRecord* record, std::string* history);
    // The same for a step of a job sent as a record (a submission), which
    // the schedd does not hold: only what its history needs.
    void noteSentStep(const std::string& step, int state, const SimJobStart* order,
                      HistoryRecord* record, std::string* history);
    // The changes of JobFlags, JobPrio and JobNotRun to the held copy.
    void noteStepOrder(const ReceivedConversation& c);
    // Under m_: the same for a job held as a record; false when the
    // schedd holds no record of the step.
    bool keepRecordState(const std::string& id, size_t index, int state,
                         const SimJobStart* order);
    bool keepRecordOrder(const std::string& id, size_t index, AllCommands number, int value);
    // Under m_: every job held, as records (the caller deletes them);
    // unsent too, or only those sent.
    std::vector<Job*> heldRecords(bool withUnsent) const;
    // The reservation orders and the exchange's answer, once the
    // conversation has ended.
    void noteReservationOrder(const ReceivedConversation& c);
    std::string heldReservationsRecord() const;
    // Writes the spool file (when one is set) as the schedd holds it now.
    void saveSpool();
    // Under m_: the owner and group of a step the schedd holds.
    bool ownerAndGroup(const std::string& step, std::string* owner, std::string* group) const;
    void noteFairShareUse(const std::string& step, double seconds);
    std::optional<SimMaster::Answer> fairShareOrder(const ReceivedConversation& c);
    // Takes an accepted JobTerminate: the run it ends, or a removal of a
    // step not run, played once the conversation has ended.
    void takeTerminate(const ReceivedConversation& c);
    // Reports the removal of a step not run (phase: the attempts so far).
    void removeIdle(const std::string& step, int attempts);
    void countOrder(const ReceivedConversation& c);
    // An accepted DistributeJob, played once its conversation has ended.
    void takeDistribution(const ReceivedConversation& c);
    void distributionEnded(int sequence);
    void distribute(const std::string& job, const std::vector<std::string>& clusters);
    // Tells the cluster's central manager of the copies: 0 told, else the
    // reason DistributeFail reports.
    int announceCopies(const std::string& cluster);
    // The answer to RemoteSendAllJobs from the central manager named.
    std::string copiesAnswer(const std::string& centralManager) const;
    bool stopped() const;
    std::unique_ptr<PeerConversation> connectToCentralManager() const;
    // The name of the central manager the schedd speaks to: the one
    // CMnotify named last, else the name whose host it speaks to, else the
    // host; under m_.
    std::string centralManagerName() const;

    std::string name_;
    std::string cmHost_ = "127.0.0.1";
    // The address it listens on, from which it also speaks (empty: any).
    std::string source_;
    int cmPort_ = -1;
    std::map<std::string, std::string> cmHosts_;  // under m_
    std::vector<std::string> followed_;           // under m_
    std::string cmName_;                          // under m_: as CMnotify named it
    // Tells the master of a central manager that could not be reached.
    mutable CentralManagerTimeout cmTimeout_;
    int version_ = 212;
    SimMaster orders_;

    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    SimMaster::Script script_;
    OrderHook orderHook_;
    StepEndHook stepEndHook_;
    int hookCalls_ = 0;  // hook calls running (under m_)
    SimStartd* startd_ = nullptr;
    std::string startdHost_;
    int startdPort_ = -1;
    std::atomic<int> defaultRunMs_{50};
    std::atomic<int> startFanOut_{0};
    std::atomic<bool> sharedStamp_{false};
    std::atomic<int64_t> stampsGiven_{0};
    std::atomic<bool> play_{true};
    std::atomic<bool> playSuspend_{false};
    std::atomic<bool> playTerminate_{true};
    std::atomic<bool> resetOnReturn_{true};
    std::atomic<bool> cmMissing_{false};
    std::atomic<int> resetsOnReturn_{0};
    std::atomic<int> infoRefused_{0};
    bool stopping_ = false;
    int playThreads_ = 16;
    int retryFirstMs_ = 100;
    int retryMaxMs_ = 5000;
    uint64_t infoGeneration_ = 0;
    std::map<std::string, int> runMs_;
    std::vector<SimRun> runs_;
    std::vector<int> failures_;  // per run: reports in a row without an answer
    // JobStarts accepted whose conversation has not ended: sequence -> run.
    std::map<int, size_t> awaiting_;
    // Accepted PreemptJob and ResumeJob orders by sequence: the run and the
    // phase that plays them once their conversation has ended.
    std::map<int, std::pair<size_t, int>> awaitingSuspend_;
    // Accepted JobTerminate orders of steps not run, by sequence: the step.
    std::map<int, std::string> awaitingRemoval_;
    size_t idleRemovals_ = 0;
    // The jobs sent, by job id, with their steps' states.
    std::map<std::string, SimJob> held_;
    // Jobs held as records: the record's bytes, and per step what the
    // schedd changed since (-1: as the record has it).
    struct RecordStep {
        int state = -1;
        int64_t flags = -1;
        int prio = -1;
        int64_t dispatchTime = -1;
        bool placed = false;  // machines: as the order named them
        std::vector<std::pair<std::string, SimRunUse>> machines;
    };
    struct HeldRecord {
        std::string bytes;
        std::vector<RecordStep> steps;
        bool sent = true;
    };
    std::map<std::string, HeldRecord> records_;
    // Jobs sent with jobNew whose JobNew has not been answered yet.
    std::map<std::string, int> inFlight_;
    std::set<std::string> everHeld_;
    std::map<std::string, Reservation*> reservations_;
    std::map<std::string, int64_t> spoolValues_;
    std::string spoolDir_;
    std::mutex spoolWrite_;  // one writer of the spool file at a time
    std::atomic<bool> fairShare_{false};
    // The use by fair-share key ("USER_alice"), with each key's name and type.
    std::map<std::string, double> fairShareUse_;
    std::map<std::string, std::pair<std::string, int>> fairShareNames_;
    std::string historyFile_;
    std::function<int64_t()> historyClock_;
    // The steps of jobs sent as records while a history is written, until
    // they end.
    struct SentStep {
        std::string jobId, owner, group, className, account;
        int64_t queueDate = 0;
        int64_t dispatchTime = 0;
        std::vector<std::string> hosts;
    };
    std::map<std::string, SentStep> sent_;
    // Orders about steps: number -> step -> count.
    std::map<AllCommands, std::map<std::string, size_t>> perStep_;
    SimMaster::EndObserver orderObserver_;
    std::function<void(const SimRun&)> runObserver_;
    std::function<void(bool, bool)> infoObserver_;
    std::unique_ptr<SimTimedWork> work_;
    std::mutex sendMutex_;  // one ScheddReset at a time
    // Scale-across jobs: the own cluster, the other clusters' central
    // managers, the accepted distributions by sequence (job, clusters), the
    // copies per cluster (job id, record) and the failures reported.
    std::atomic<bool> playDistribution_{true};
    std::string clusterName_;
    std::map<std::string, std::pair<std::string, int>> clusterCMs_;
    std::map<int, std::pair<std::string, std::vector<std::string>>> awaitingDistribution_;
    std::map<std::string, std::vector<std::pair<std::string, Job*>>> copies_;
    std::vector<DistributeFailure> distributeFailures_;
    // Scale-across starts: the other clusters' startds, the accepted starts
    // by sequence (played once their conversation has ended), the steps.
    struct ClusterStartd {
        SimStartd* startd = nullptr;
        std::string host;
        int port = -1;
    };
    std::map<std::string, ClusterStartd> clusterStartds_;
    std::map<int, SimJobStart> awaitingAcross_;
    std::map<int, std::string> awaitingAcrossEnd_;
    std::map<std::string, AcrossRun> across_;
    std::map<std::string, SimJobStart> acrossOrders_;  // "step/cluster" -> its part
    // The clusters the multi-cluster query is answered with.
    std::vector<std::unique_ptr<QwMClusterRecord>> mclusters_;
    std::string gatewayVersion_ = QW_RELEASE;
    // Whether the order is a scale-across start it takes (then *answer is set).
    bool takeAcrossStart(const ReceivedConversation& c, SimMaster::Answer* answer);
    bool takeAcrossTerminate(const ReceivedConversation& c);
    void acrossEnded(int sequence);
    void playAcrossPart(const SimJobStart& order);
    void endAcross(const std::string& step, bool removed);
    bool handAcross(const std::string& cluster, const std::string& machine, const SimRunUse& use,
                    bool start);
    // A report to the cluster's central manager (the own one for the own
    // cluster), sent again a few times when it gets no answer.
    bool reportAcross(const std::string& cluster, AllCommands number, const std::string& payload);
};

}  // namespace qwpeers
