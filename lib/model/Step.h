// The record of one job step: its state and the state's history, its
// priorities, flag word, dependency and task-geometry texts, its node
// requirements (and, once placed, the machines on them), its job key and
// accounting key, its times, and the message text that queries show.
//
// Steps are made through Step::createNew (the factory of sub-type 50), which
// a program may point at its own class with Step::_allocFcn, so that the
// steps a peer sends decode as that class. A step is a counted record; the
// release that brings its count to 0 deletes it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/String.h"
#include "model/AdapterReq.h"
#include "model/JobStep.h"
#include "model/ModelRoute.h"
#include "model/Node.h"
#include "thread/Semaphore.h"
#include "util/Vector.h"

class Machine;
class MachineStatusList;
struct ClusterHosts;

class Step : public JobStep {
  public:
    // Step states; stateName gives the names that queries show.
    enum state_code : int {
        STATE_IDLE = 0,
        PENDING = 1,
        STARTING = 2,
        RUNNING = 3,
        COMPLETE_PENDING = 4,
        REJECT_PENDING = 5,
        REMOVE_PENDING = 6,
        VACATE_PENDING = 7,
        COMPLETED = 8,
        REJECTED = 9,
        REMOVED = 10,
        VACATED = 11,
        CANCELED = 12,
        NOTRUN = 13,
        TERMINATED = 14,
        UNEXPANDED = 15,
        SUBMISSION_ERR = 16,
        HOLD = 17,
        DEFERRED = 18,
        NOTQUEUED = 19,
        PREEMPTED = 20,
        PREEMPT_PENDING = 21,
        RESUME_PENDING = 22,
    };
    static constexpr int STATE_COUNT = 23;

    // Bits of the flag word.
    static constexpr uint32_t BEING_MOVED = 0x2;
    static constexpr uint32_t FAVORED = 0x4;
    static constexpr uint32_t SYSTEM_HOLD = 0x8;
    static constexpr uint32_t USER_HOLD = 0x10;
    static constexpr uint32_t HOLD_BITS = 0x801a;
    static constexpr uint32_t NOT_QUEUED_BITS = 0xe0;
    static constexpr uint32_t IMMEDIATE = 0x10000;
    static constexpr uint32_t SYSPRIO_FIXED = 0x200000;
    static constexpr uint32_t SCHEDD_DOWN = 0x2000000;
    static constexpr uint32_t HAS_DEPENDENCY = 0x40000000;

    // Job types.
    static constexpr int JOB_SERIAL = 0;
    static constexpr int JOB_PARALLEL = 1;
    static constexpr int JOB_KESTRANE = 4;

    static constexpr uint32_t NO_JOB_KEY = 0xffffffffu;

    // The program's step factory; null makes a plain Step.
    using AllocFn = Step* (*)();
    static AllocFn _allocFcn;
    // A new step without a reference, of the program's class.
    static Step* createNew();

    // "Idle", "Pending", ...; "Unknown" outside the states.
    static const char* stateName(int code);
    // The state in which a step that a schedd reports in reported is taken
    // in: transitional states are settled (Pending to Starting, Complete
    // Pending and Reject Pending to Running, Remove Pending to Removed, 15 to
    // Idle); -1 for a state the central manager cannot take a new step in.
    static int admittedState(int reported);

    Step();
    ~Step() override;

    QW_Type sub_type() const override;
    const char* type_name() const override { return "Step"; }
    // The step's text form for step files: id, state and priorities.
    string& to_string(string& out) override;

    // Labelled reference count with "+REF(STEP)"/"-REF(STEP)" traces at
    // category 0x200000000; the release to 0 deletes the step.
    int get_ref(const char* label) override;
    int rel_ref(const char* label) override;

    // The step lock around routing (no traces in the base).
    void contextLock(QwStream*) override { recordLock_.p(); }
    void contextReadLock(QwStream*) override { recordLock_.pr(); }
    void contextUnLock(QwStream*) override { recordLock_.v(); }

    // State.
    state_code state() const { return state_; }
    state_code previousState() const { return prevState_; }
    state_code queryState() const { return queryState_; }
    int64_t stateChangeTime() const { return stateChangeTime_; }
    // Moves to code: logs "QW: Step %s: state change %s(old)->%s(cur)->%s(new)",
    // the current state becomes the previous one, the change is stamped and
    // the query state follows. Setting the current state again does nothing.
    void state(state_code code);
    // The same, also when code is the current state.
    void forceState(state_code code);
    // Only the state shown to queries, as a schedd reports it.
    void stateForQuery(state_code code);
    void setQueryState(state_code code) { queryState_ = code; }
    // Sets the state as a record read from a peer holds it: no history, no log.
    void assignState(state_code code) { state_ = code; }
    // Pending, Starting, Running, Complete/Reject Pending, Vacate Pending,
    // Preempted, Preempt Pending or Resume Pending.
    bool isRunningLike() const;
    // Waiting to be run: Idle, Rejected, Vacated, Hold, Deferred or Not Queued.
    bool isIdleLike() const;

    // Messages shown to queries, and two times, under the messages lock.
    void clearMessages();
    void setMessages(const string& text);
    void setMessages(string&& text);
    // The messages as head, then a text shared with other steps (may be
    // null), then tail: many steps refused by one full cluster show one long
    // run of refusals, kept once.
    void setMessages(string&& head, std::shared_ptr<const string> shared, string&& tail);
    void messages(const string& text);  // appends
    // The messages become head then tail, unless they are that already (a
    // step refused for the same reason cycle after cycle is left alone).
    void setMessagesUnlessSame(const string& head, const string& tail);
    string getMessages();
    void consideredAt(int64_t t);
    int64_t consideredAt();
    void estimatedStartTime(int64_t t);
    int64_t estimatedStartTime();
    Semaphore& messagesLock() { return messagesLock_; }

    // Priorities.
    int classPrio() const { return classPrio_; }
    int groupPrio() const { return groupPrio_; }
    int userPrio() const { return userPrio_; }
    void setClassPrio(int p) { classPrio_ = p; }
    void setGroupPrio(int p) { groupPrio_ = p; }
    void setUserPrio(int p) { userPrio_ = p; }
    // The owner's priority of the step (the priority command changes it).
    int prio() const { return prio_; }
    void setPrio(int p) { prio_ = p; }
    // The last evaluated system priority, the one the queues order by, and
    // the one that ordered them before.
    int sysprio() const { return sysprio_; }
    int q_sysprio() const { return q_sysprio_; }
    int prev_q_sysprio() const { return prev_q_sysprio_; }
    void setSysprio(int p) { sysprio_ = p; }
    void setQSysprio(int p) { q_sysprio_ = p; }
    void setPrevQSysprio(int p) { prev_q_sysprio_ = p; }

    // The flag word.
    uint32_t flags() const { return flags_; }
    void setFlags(uint32_t f) { flags_ = f; }
    void setFlag(uint32_t bits) { flags_ |= bits; }
    void clearFlag(uint32_t bits) { flags_ &= ~bits; }
    bool hasFlag(uint32_t bits) const { return (flags_ & bits) != 0; }

    const string& dependency() const { return dependency_; }
    void setDependency(const string& text) { dependency_ = text; }
    const string& taskGeometry() const { return taskGeometry_; }
    void setTaskGeometry(const string& text) { taskGeometry_ = text; }

    int jobType() const { return jobType_; }
    void setJobType(int t) { jobType_ = t; }
    // 1 while the step may be preempted (the modify command changes it).
    int preemptable() const { return preemptable_; }
    void setPreemptable(int p) { preemptable_ = p; }
    int blocking() const { return blocking_; }
    void setBlocking(int b) { blocking_ = b; }
    // The fan-out of the tree through which the schedd started the step on
    // its machines, each machine passing the start on to that many more; 0
    // when it started them otherwise (or has not started the step).
    int fanOut() const { return fanOut_; }
    void setFanOut(int f) { fanOut_ = f; }

    // Node requirements, in order; the step holds each with a reference.
    int nodeCount() const { return static_cast<int>(nodes_.size()); }
    Node* node(int i) const;
    void addNode(Node* n);
    // Drops the nodes from index n on.
    void truncateNodes(int n);
    // The first node's master task (kind 1), else its first task; null
    // without a node or a task.
    Task* masterTask() const;

    // The host list of the step variables, on which the placement by host
    // list runs node i on entry i: an entry appended, or set at index
    // (the list grows with empty entries up to it).
    void addHostList(const string& name);
    void addHostList(const string& name, int index);
    // One node for each entry of the host list, each asking for what the
    // first node asks for on one machine (the first keeps its place, the
    // others are copies of it without machines); nothing without entries.
    void expandHostList();
    int adapterReqCount() const { return static_cast<int>(adapterReqs_.size()); }
    AdapterReq* adapterReq(int i) const;
    void addAdapterReq(AdapterReq* a);
    // The distinct machines on the step's nodes, in node order.
    std::vector<Machine*> machineList() const;
    // The machines of the step with their Status there, as queries show
    // them (made on first use; sent only when not empty).
    MachineStatusList& machineStatus();
    bool hasMachineStatus() const { return machineStatus_ != nullptr; }

    // Job key (NO_JOB_KEY when none) and accounting key (0 until made).
    uint32_t jobKey() const { return jobKey_; }
    void setJobKey(uint32_t k) { jobKey_ = k; }
    uint64_t acctKey() const { return acctKey_; }
    // Makes the accounting key once; answers it.
    uint64_t createAcctKey();

    int64_t dispatchTime() const { return dispatchTime_; }
    void setDispatchTime(int64_t t) { dispatchTime_ = t; }
    int64_t eligibleTime() const { return eligibleTime_; }
    void setEligibleTime(int64_t t) { eligibleTime_ = t; }

    int64_t userHoldStart() const { return userHoldStart_; }
    void setUserHoldStart(int64_t t) { userHoldStart_ = t; }
    int64_t systemHoldStart() const { return systemHoldStart_; }
    void setSystemHoldStart(int64_t t) { systemHoldStart_ = t; }
    int64_t userHoldTime() const { return userHoldTime_; }
    void setUserHoldTime(int64_t t) { userHoldTime_ = t; }
    int64_t preemptionTime() const { return preemptionTime_; }
    void setPreemptionTime(int64_t t) { preemptionTime_ = t; }
    int64_t wallClockUsed() const { return wallClockUsed_; }
    void setWallClockUsed(int64_t t) { wallClockUsed_ = t; }
    // 1 while the step is a top dog.
    int topDogFlag() const { return topDogMark_; }
    void setTopDogFlag(int m) { topDogMark_ = m; }

    int exitStatus() const { return exitStatus_; }
    void setExitStatus(int s) { exitStatus_ = s; }
    // The exit code data-staging steps report, kept in line with the exit status.
    int dstgExitCode() const { return dstgExitCode_; }
    void setExitCodeForDstgSteps();
    int64_t completionTime() const { return completionTime_; }
    void setCompletionTime(int64_t t) { completionTime_ = t; }
    int64_t deferredStartTime() const { return deferredStartTime_; }
    void setDeferredStartTime(int64_t t) { deferredStartTime_ = t; }

    int64_t execSize() const { return execSize_; }
    void setExecSize(int64_t n) { execSize_ = n; }
    int recurring() const { return recurring_; }
    void setRecurring(int r) { recurring_ = r; }
    int oldestVersion() const { return oldestVersion_; }
    void setOldestVersion(int v) { oldestVersion_ = v; }

    // The launcher data of a checkpointable parallel step.
    const string& launcherMachine() const { return launcherMachine_; }
    const string& launcherAdapter() const { return launcherAdapter_; }
    const string& launcherAddress() const { return launcherAddress_; }
    const string& launcherNetwork() const { return launcherNetwork_; }
    void setLauncher(const string& machine, const string& adapter, const string& address) {
        launcherMachine_ = machine;
        launcherAdapter_ = adapter;
        launcherAddress_ = address;
    }
    void setLauncherNetwork(const string& n) { launcherNetwork_ = n; }

    // The step that preempted this one; empty when a user command did.
    const string& preemptingStepId() const { return preemptingStepId_; }
    void setPreemptingStepId(const string& id) { preemptingStepId_ = id; }

    // Reservations: the one asked for, the one bound, the binding status.
    const string& requestedReservationId() const { return requestedReservationId_; }
    void setRequestedReservationId(const string& id) { requestedReservationId_ = id; }
    const string& reservationId() const { return reservationId_; }
    void setReservationId(const string& id) { reservationId_ = id; }
    int reservationBinding() const { return reservationBinding_; }
    void setReservationBinding(int b) { reservationBinding_ = b; }

    // Position in a waiting queue, under the lock traced "waitingqueue".
    Semaphore& waitingQueueLock() { return waitingQueueLock_; }
    int waitingQueueKind() const { return waitingQueueKind_; }
    int waitingQueuePosition() const { return waitingQueuePosition_; }
    void setWaitingQueue(int kind, int position) {
        waitingQueueKind_ = kind;
        waitingQueuePosition_ = position;
    }

    // The step mode: 1 while the running step is held at modeTime.
    int mode() const { return mode_; }
    int64_t modeTime() const { return modeTime_; }
    void setMode(int mode, int64_t t) {
        mode_ = mode;
        modeTime_ = t;
    }

    // The names of the clusters a scale-across step runs on.
    Vector<string>& clusters() { return clusters_; }
    // At the main cluster, in the order of clusters(), what each cluster
    // assigned to the step. No order carries them: a step a query received
    // has none.
    std::vector<std::unique_ptr<ClusterHosts>>& clusterHosts() { return clusterHosts_; }

    // What a central manager's job query tells of the step beyond its own
    // fields: the ids of the steps it waits to see preempted before it
    // starts, and its preemption history, one line per preemption and
    // resume with the fields event, time, preemptor, preemptor end and
    // state separated by "#".
    const Vector<string>& preemptWaitIds() const { return preemptWaitIds_; }
    Vector<string>& preemptWaitIds() { return preemptWaitIds_; }
    const string& preemptHistory() const { return preemptHistory_; }
    void setPreemptHistory(const string& text) { preemptHistory_ = text; }

    // Restores a step that goes back to Idle: its machines leave the nodes
    // and the estimated start is cleared; with discardTimes the wall-clock
    // used and the preemption time go back to 0 too.
    void restoreStepToIdle(bool discardTimes);
    // Brings the wall-clock used up to date; the base leaves it as it is.
    virtual void updateWallClockUsed() {}

    int routeValue(QwStream& s) override { return model_route::checkedRouteValue(*this, s); }
    int encode(QwStream& s) override;
    int decode(QW_Specification spec, QwStream& s) override;
    Element* fetch(QW_Specification spec) override;
    // By name: UserPrio, ClassPrio, GroupPrio, then JobStep's variables.
    Element* fetch(const char* name) override;
    int do_insert(QW_Specification spec, Element* e) override;
    // A step read from a peer must name itself and be in a known state.
    int verify_content() override;

  protected:
    void changeState(state_code code, bool force);

  private:
    state_code state_ = STATE_IDLE;
    state_code prevState_ = STATE_IDLE;
    state_code queryState_ = STATE_IDLE;
    int64_t stateChangeTime_ = 0;

    // The messages text, whole: messages_ alone, or messages_, then
    // sharedMessages_, then messagesTail_ when a shared text is held.
    string allMessages() const;
    Semaphore messagesLock_;
    string messages_;
    std::shared_ptr<const string> sharedMessages_;
    string messagesTail_;
    int64_t estimatedStart_ = 0;
    int64_t consideredAt_ = 0;

    int classPrio_ = 0;
    int groupPrio_ = 0;
    int userPrio_ = 0;
    int prio_ = 50;
    int sysprio_ = 0;
    int q_sysprio_ = 0;
    int prev_q_sysprio_ = 0;

    uint32_t flags_ = 0;
    string dependency_;
    string taskGeometry_;
    int jobType_ = JOB_SERIAL;
    int preemptable_ = 1;
    int blocking_ = 0;
    int fanOut_ = 0;
    std::vector<Node*> nodes_;
    std::vector<AdapterReq*> adapterReqs_;
    std::unique_ptr<MachineStatusList> machineStatus_;

    uint32_t jobKey_ = NO_JOB_KEY;
    uint64_t acctKey_ = 0;
    int64_t dispatchTime_ = 0;
    int64_t eligibleTime_ = 0;
    int64_t userHoldStart_ = 0;
    int64_t systemHoldStart_ = 0;
    int64_t userHoldTime_ = 0;
    int64_t preemptionTime_ = 0;
    int64_t wallClockUsed_ = 0;
    int topDogMark_ = 0;
    int exitStatus_ = 0;
    int dstgExitCode_ = 0;
    int64_t completionTime_ = 0;
    int64_t deferredStartTime_ = 0;
    int64_t execSize_ = 0;
    int recurring_ = 0;
    int oldestVersion_ = 212;
    string launcherMachine_;
    string launcherAdapter_;
    string launcherAddress_;
    string launcherNetwork_;
    string preemptingStepId_;
    string requestedReservationId_;
    string reservationId_;
    int reservationBinding_ = 0;
    Semaphore waitingQueueLock_;
    int waitingQueueKind_ = 0;
    int waitingQueuePosition_ = 0;
    int mode_ = 0;
    int64_t modeTime_ = 0;
    Vector<string> clusters_{0, 5};
    std::vector<std::unique_ptr<ClusterHosts>> clusterHosts_;
    Vector<string> preemptWaitIds_{0, 5};
    string preemptHistory_;
};
