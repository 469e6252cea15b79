// The central manager's record of one job step: the core library's Step
// with what the daemon keeps of the step (its schedd machine, its user,
// group, class and job records, its place in the queues, its system priority
// and the variables of the SYSPRIO expression, the orders in flight about
// it, its end times, its top-dog data and its scale-across data).
//
// Every step the core library decodes is a cmStep (cm::allocStep is the
// step factory). The admission of new jobs calls initialize() once per step.
// A step is counted: the indexes that file it hold references; the release
// that brings the count to 0 deletes it. It holds counted references on its
// schedd machine, its job, its Kestrane partition, its job-start placement
// and each order in activeTransactions; the user, group and class records
// live as long as the daemon and are not counted.
//
// Locks: the step lock (contextLock and friends, traced "Step"), the
// messages lock (Step), "activeTransactions" and "_scale_across_lock".
// initialize() holds the step lock and takes "classpath" and then "jobpath"
// inside it, one at a time.
//
// Times are 64-bit seconds. End times saturate at END_OF_TIME: a step
// without a hard wall-clock limit never ends by any time.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/BitVector.h"
#include "base/String.h"
#include "cm/ks/KsStep.h"
#include "cm/records/StepNeighbours.h"
#include "model/Job.h"
#include "model/QwNetworkUsage.h"
#include "model/Step.h"
#include "thread/Semaphore.h"
#include "util/SimpleVector.h"
#include "util/UiList.h"
#include "util/Vector.h"

class Accumulator;
class AuxClassRec;
class ClassRec;
class GroupRec;
class OutboundTransAction;
class RejectedStepMach;
class ScaleAcrossStepData;
class SchedWindow;
class UserRec;
class cmJob;
class cmMachine;
template <class T, class K>
class BTreeManager;

// Per machine index figures that many steps of one shape hold alike: a step
// may hold an immutable copy shared with the others until it writes a figure
// that differs, when it takes a copy of its own.
class MachineFigures {
  public:
    size_t size() const { return shared_ ? shared_->size() : own_.size(); }
    bool empty() const { return size() == 0; }
    int operator[](size_t i) const { return shared_ ? (*shared_)[i] : own_[i]; }
    void set(size_t i, int value) {
        if ((*this)[i] == value) return;
        own();
        own_[i] = value;
    }
    void resize(size_t n, int value) {
        if (n == size()) return;
        own();
        own_.resize(n, value);
    }
    // The figures from the first place on, from the values given.
    void copyFrom(const std::vector<int>& values) {
        own();
        if (own_.size() < values.size()) own_.resize(values.size(), 0);
        std::copy(values.begin(), values.end(), own_.begin());
    }
    void share(std::shared_ptr<const std::vector<int>> values) {
        std::vector<int>().swap(own_);
        shared_ = std::move(values);
    }

  private:
    void own() {
        if (!shared_) return;
        own_.assign(shared_->begin(), shared_->end());
        shared_.reset();
    }
    std::vector<int> own_;
    std::shared_ptr<const std::vector<int>> shared_;
};

class cmStep : public Step, public KsStep {
  public:
    // Bits of cmFlags.
    static constexpr uint32_t VERIFY = 0x1;
    static constexpr uint32_t BACK_TO_IDLE = 0x2;
    static constexpr uint32_t JUST_ARRIVED = 0x4;
    static constexpr uint32_t QUEUED_STEP = 0x8;
    static constexpr uint32_t ACTIVE_IN_JOB = 0x10;
    static constexpr uint32_t TRACKER_RELEASED = 0x20;
    // Set by the state queues when the step's leaving the pending or running
    // states took its schedd, its user or its group below the running limit;
    // check_maxrunning takes them.
    static constexpr uint32_t BELOW_SCHEDD_LIMIT = 0x100;
    static constexpr uint32_t BELOW_USER_LIMIT = 0x200;
    static constexpr uint32_t BELOW_GROUP_LIMIT = 0x400;
    static constexpr uint32_t BELOW_LIMIT_BITS = 0x700;

    // The latest end time: what an end time saturates at.
    static constexpr int64_t END_OF_TIME = INT64_MAX;
    // The most slots run_mach may have; a step whose nodes ask for more is
    // refused its array (and so refused by the scheduler checks).
    static constexpr int64_t MAX_RUN_MACH = 1 << 20;
    // Route flag words the record tests.
    static constexpr uint32_t ROUTE_NO_LOCK = 0x27000000;
    static constexpr uint32_t ROUTE_JOB_QUERY = 0x3100001f;
    static constexpr uint32_t ROUTE_SCHEDD_JOB_QUERY = 0x31000093;
    static constexpr uint32_t ROUTE_SEND_ALL_ANSWER = 0x32000019;

    // Steps initialised since the daemon started.
    static uint32_t GlobalStepCnt;

    // Points the core library's step factory at cm::allocStep.
    static void registerFactory();

    cmStep();
    ~cmStep() override;

    // Binds a newly admitted step (see cmStep.cpp). The caller holds the
    // write lock of the global step index.
    void initialize();

    // The step lock around routing; nothing is locked for a stream whose
    // route flag word is 0x27000000.
    void contextLock(QwStream* s) override;
    void contextReadLock(QwStream* s) override;
    void contextUnLock(QwStream* s) override;
    // The same for a caller that names itself in the traces; a null step
    // only logs.
    static void writeLock(cmStep* step, const char* caller, int line);
    static void readLock(cmStep* step, const char* caller, int line);
    static void unlock(cmStep* step, const char* caller, int line);

    // 1 for a scale-across step (step-variables flag 0x200).
    int scaleAcross() const;
    // 1 when the step never takes job keys from here (flag 0x2000).
    int noJobKeys() const;

    // ---- system priority and the variables of expressions
    int calculate_sysprio();
    void get_fair_share_values();
    // By name (any case): the fourteen SYSPRIO variables and UserHoldTime,
    // else the core library's variables.
    Element* fetch(const char* name) override;
    // 40003 lastDispatchTime, 40078 preemptWaitList, else the core library's.
    Element* fetch(QW_Specification spec) override;
    // 40123, 40124 the scale-across totals; 40003 keeps a non-zero time as
    // lastDispatchTime, then the core library stores it. Always 1.
    int insert(QW_Specification spec, Element* e) override;
    // Stores the computed priority; when it differs from the queue order's,
    // that one becomes the previous and the computed one takes its place.
    void applySysprio(int value);

    // ---- keys, orders, termination, encoding
    void createJobKey();
    void returnJobKey();
    void recordJobKey();
    // Gives back the key held, sets the dispatch time and, for a time other
    // than 0, keeps it as lastDispatchTime and takes a new key.
    void dispatched(int64_t t);
    int64_t eligible() const { return eligibleTime(); }
    // Sets the eligible time and tells the schedd by a JobEligible order: a
    // new one, unless one waits unsent already (it sends the time it finds
    // when it goes, so it carries this one), so that filing a step again and
    // again never queues more than one. (Defined with the order,
    // cm/protocol/StepOrders.cpp.)
    void eligible(int64_t t);
    // The JobEligible order that holds the mark: true when the mark was
    // taken (the order is the one waiting), false when another holds it.
    bool takeEligibleMark() { return !eligibleWaiting_.exchange(true); }
    void dropEligibleMark() { eligibleWaiting_.store(false); }
    int enqueued(OutboundTransAction* t);
    void dequeued(OutboundTransAction* t);
    void purgeTransActions();
    int activeTransactionCount();
    // 0 remove, 1 vacate, 2 vacate and hold by the user, 3 by the system.
    void terminate(const string& user, int type);
    // The core library's encoding, then, for a job query on the scale-across
    // main cluster, the clusters that received the step. A failure of any
    // part is a failure.
    int encode(QwStream& s) override;
    int verify_content() override;

    // ---- times
    void adj_expected_end_time(int64_t s);
    void adj_soft_limit_end_time(int64_t s);
    int64_t expectedWallClockRemaining();
    int64_t expectedEndTime(int64_t now);
    bool willEndBy(int64_t t);
    bool overlapsTimeRegion(int64_t a, int64_t b);
    void updateWallClockUsed() override;
    // a + b for times, saturating at END_OF_TIME (and at 0 below).
    static int64_t addTime(int64_t a, int64_t b);

    // ---- machines
    bool usesMachine(cmMachine* m);
    bool usesMachine(Vector<string>& names);
    bool usesMachine(BTreeManager<cmMachine, cmMachine>& index);
    bool sharesMachinesWithStep(cmStep* other);
    void removeMachines();
    void removeAdapters() {}
    // 1 when no machine of the first count Nodes of the placement carries a
    // start-expression mark, 0 at the first that does.
    int AnyStartExprSteps(Accumulator* acc, int count);

    // ---- resources (cmStepResources.cpp, cm/resources/StepResources.h). The caller
    // holds the Queues lock; one machine lock is taken at a time.
    // A step filed as pending, running or preempted without assigned
    // machines (one a schedd reports after a restart) gets them back from its
    // nodes, in node order, and is counted on them, on its class, user and
    // group, and in its consumable resources; its end times are rebuilt.
    // A step that has assigned machines is left alone.
    void increment_count();
    // What a preempted step gives up (one machine lock at a time): on each
    // of its machines its steps, tasks, exclusive use and run-class count,
    // its recovery-list entries, its step index entry and its consumable
    // units; its floating units; and its task counts (under the backfill
    // scheduler also its step counts and its schedd's scheduled steps). Its
    // real-resources mark goes, so that a resume charges it once and an end
    // gives back nothing twice; usedResourcesPreempted is set.
    void preempt_used_resources();
    // The "PMPT LOG:" lines of what preempting the step gives back: its
    // counts in its schedd, user, group and class records, its consumable
    // resources and, machine by machine, its tasks and networks.
    void log_preempted_resources();
    // Gives back what the step holds when it leaves the active queues: its
    // machines' step, task and starter counts and step index entries, its
    // recovery-list entries, its consumable units and task counts; clears
    // its assigned machines and per-dispatch marks. Under the backfill
    // scheduler a step whose real resources were never charged gives back
    // no count, but still loses its assigned machines, so that a later
    // filing counts it.
    void decrement_count();
    // Keeps the placement the step is to be started with (a counted
    // reference; null drops it).
    void setAccForJobStart(Accumulator* acc);

    // ---- switch windows (cm/resources/cmStepWindows.cpp, WindowRecovery.cpp;
    // adapter selection in cm/resources/SwitchWindows.h). The caller holds
    // the step's write lock; the machine operations run under the machine's
    // lock their caller holds unless said otherwise.
    // The step's network usages for one fabric (network id), appended to out.
    static std::vector<QwNetworkUsage>& buildNetworkUsage(cmStep* step,
                                                          std::vector<QwNetworkUsage>& out,
                                                          uint64_t networkId);
    // The step's usages built for fabric 0 when it has none yet (a step a
    // schedd re-sent after a restart never went through a placement).
    void ensureNetworkUsages();
    // Takes the step's windows for tasks tasks on the machine's adapters and
    // sets the windows-held flag.
    void allocateWindows(cmMachine* machine, int tasks);
    // The windows of every node entry of the step on the machine, unless the
    // step is Preempted and its preemption gave its windows up (preemption
    // support other than 3): a step counted before the machine's startd
    // reported, or one the backfill charge counts. anyState takes them
    // whatever the state (the ledger's charge of a step that starts or
    // resumes now).
    void chargeRecoveredWindows(cmMachine* machine, bool anyState = false);
    void releaseNetwork(cmMachine* machine, int tasks, bool exclusiveRelease);
    // The windows of tasks tasks on the machine given back, without the
    // preempted-window books (a step its preemption suspends).
    void releaseWindows(cmMachine* machine, int tasks);
    // A starting preemptor is given up; its preempted steps pass to
    // successor (may be null). Takes each machine's lock itself.
    void removeStartingPreemptingStep(cmStep* successor);
    void preemptedStepStarted();
    void preemptedStepStartOnCoscheduleStep();
    void emptyPreemptedStep();
    void emptyPreemptedStepOnCoscheduleStep();
    // A user suspends the step. Takes each machine's lock itself.
    void userSuspendStep();
    // The preempted-window books rebuilt after a restart, on every machine
    // whose startd has reported (the others list the step for their first
    // report), and on one machine at its first report. Called without the
    // step's lock and without machine locks: steps are locked before
    // machines, one step at a time.
    void recoveryStepWindowResources();
    void recoveryStepWindowResourcesOnMachine(cmMachine* machine);
    std::vector<QwNetworkUsage> networkUsages;

    // ---- scheduling state and coscheduled steps
    bool isSchedulable() const;
    void transformStep();
    void turnOnScheduleForNowOnCoscheduleStep();
    void turnOffScheduleForNowOnCoscheduleStep();
    void turnOnTryPreemptionOnCoscheduleStep();
    void turnOffTryPreemptionOnCoscheduleStep();
    bool coscheduleStepStartable();
    // True unless the step is Preempted and its preemptor still exists, has
    // not finished, and still waits for it.
    bool preemptedStepStartable();

    // ---- preemption rules (cm/preempt/StepPreemptRules.cpp)
    // 1 when this step's class has a rule for the candidate's class (never
    // for its own class), with the rule's type and method.
    int getPreemptRuleForSingleStep(cmStep* candidate, int& type, int& method);
    // 1 when a rule exists for every pair of this step's side (its
    // coscheduled steps, or itself) and the candidate's side; type and method
    // are the strongest over the pairs.
    int getPreemptRuleForStep(cmStep* candidate, int& type, int& method);
    int getPreemptRuleForStep(cmStep* candidate, int& type);
    int canPreemptStep(cmStep* candidate);
    // The step's class has at least one rule (for a coscheduled step: the
    // class of every coscheduled step of its job).
    bool canPreempt();
    // The step may be preempted (for a coscheduled step: every one of them).
    bool isStepPreemptable();

    // ---- top-dog data
    void setTopDogData(TopDog* d);
    void clearTopDogData();
    void printTopDogData(TopDog* d);

    string& format(string& out, const string& indent);

    // ---- dependency, peer version, distribution, launcher data
    // Whether the dependency can be evaluated now; its value goes to *value.
    // A dependency that does not parse can never become true: it answers
    // true with the value 0 (so the step is not run) and says why in the
    // step's messages.
    bool dependencyCanBeEvaluated(int* value);
    void updateOldestQWVersion();
    void waitForDistribute();
    int corvaneAddLauncherAdapterInfo();

    // ---- Kestrane partition and scale-across data
    void ksPartition(cmKsPartition* p);
    cmKsPartition* ksPartition() const { return ksPartition_; }
    // What the Kestrane placement reads and writes of the step (KsStep;
    // cm/records/cmStepKestrane.cpp).
    string ksStepId() const override;
    string ksOwner() const override;
    string ksReservationId() const override;
    bool ksStarting() const override { return startingMark != 0; }
    KsRequest ksRequest() const override;
    cmKsPartition* ksOwnPartition() const override { return ksPartition_; }
    // The requirements evaluated with the base partition's variables
    // (Memory, Name, IONodes); true without requirements, false when they
    // cannot be determined.
    bool ksRequirementsSatisfied(cmKsBP* bp) override;
    // A step in a class may use every base partition (classes set no
    // Kestrane rules); a step without a class may use none.
    bool canUse(const string& bpId) const override;
    void ksClearInterferingPartitions() override { interferingPartitions.clear(); }
    void ksSetHtcMode(int mode) override { ksHtcMode = mode; }
    // True unless a partition named among the interfering ones is known to
    // the partition manager and not free.
    bool interferingPartitionsAreFree() const;
    ScaleAcrossStepData* getScaleAcross();
    void initializeScaleAcrossStepData();

    // ---- the queues of the step's class-user and class-group records
    void enqueue_group();
    void dequeue_usergroup();
    void dequeue_usergroup_notqueued();
    // Out of the class-user and class-group queues the step sits in: the
    // queued ones, else the not-queued ones (which clears the not-queued
    // bits). False when it sits in neither, so that nothing is taken out of
    // a queue it is not in.
    bool leave_usergroup_queues();

    cmJob* job() const;

    // ==== fields, in declaration order
    cmMachine* scheddMachine = nullptr;  // counted
    cmMachine* primaryMachine = nullptr;
    UserRec* userRec = nullptr;
    GroupRec* groupRec = nullptr;
    ClassRec* classRec = nullptr;
    AuxClassRec* classUserRec = nullptr;
    AuxClassRec* classGroupRec = nullptr;
    cmJob* jobRec = nullptr;  // counted
    cmMachine** run_mach = nullptr;
    int runMachCapacity = 0;
    // Appends a machine to the assigned machines (the first is the primary
    // one); the array grows when a placement holds more entries than the
    // Nodes promised and never shrinks while the step lives.
    void appendRunMachine(cmMachine* m);
    // The preemption record (who, when, until when, kind 0 preempted or 1
    // resumed, code 0 running, 1 preempted, 2 starting, 3 top dog) that
    // generatePreemptionLog writes into the history.
    string preemptLogName;
    int64_t preemptLogStart = -1;
    int64_t preemptLogEnd = -1;
    int preemptLogKind = 1;
    int preemptLogCode = 0;
    // One "#"-separated line per preemption and resume, newest last.
    string preemptionHistory;
    // Appends the line of the preemption record; a resume line replaces a
    // resume line that ends the history. Answers 0.
    int generatePreemptionLog();
    string staticReasons;
    Vector<string> downMachines{0, 5};
    UiList<RejectedStepMach> rejectedMachines;
    int64_t vectorMapTime = 0;
    int64_t queueDate = 0;
    int64_t queueTime = 0;
    int64_t notQueuedTime = 0;
    int64_t executableSize = 0;
    uint32_t sequence = 0;
    int queueState = 0;
    struct {
        int64_t sec = 0;
        int64_t usec = 0;
    } enqueueTime;
    int64_t assignedTime = 0;
    double rescanStamp = 0;
    SimpleVector<BitVector*> nodeMachineMaps;
    int vectorMapStamp = -1;
    int runMachCount = 0;
    uint32_t cmFlags = 0;
    int startingMark = 0;
    // A step queued after this one may preempt it in this cycle (set at the
    // cycle's start): its start waits in the job-start collection.
    bool mayBePreemptedInCycle = false;
    // Clear: no preemption rule may suspend the step (it is only ended).
    char suspendable = 1;
    // The integer the PreemptJob order carries; cleared before a suspension
    // where suspended steps keep their switch windows (preemption support 3).
    int preemptJobFlag = 0;
    // Set while the top-dog search looks for the step's earliest start.
    char topDogSearched = 0;
    Vector<int> tgOrdering{0, 5};
    Vector<int> machineIndexMap;
    int vectorMapStale = 0;
    std::vector<int> machineOrder;
    int usableMachineCount = 0;
    Semaphore scaleAcrossLock{1, 0};
    UiList<OutboundTransAction> activeTransactions;
    // A JobEligible order waits unsent (see eligible).
    std::atomic<bool> eligibleWaiting_{false};
    int64_t dstgDependency = 0;
    int64_t expected_end_time = 0;
    int64_t firstEndTime = 0;
    int64_t soft_limit_end_time = 0;
    int GroupQueuedJobs = 0;
    int GroupRunningJobs = 0;
    int GroupTotalJobs = 0;
    int GroupTotalShares = 0;
    int GroupUsedShares = 0;
    int GroupUsedKsShares = 0;
    int UserQueuedJobs = 0;
    int UserRunningJobs = 0;
    int UserTotalJobs = 0;
    int UserTotalShares = 0;
    int UserUsedShares = 0;
    int UserUsedKsShares = 0;
    int JobIsKestrane = 0;
    int QDate = -1;
    int hostListMaxNodes = 0;
    // Set when the data-staging scheduler wrote the host list (the user
    // gave none).
    char dstgHostList = 0;
    Semaphore activeTransactionsLock{1, 0};
    TopDog* topDog = nullptr;
    // What the ledger keeps of the step's charge for one cycle (the
    // timeline's StepCharge, cm/timeline/StepCharge.h).
    std::shared_ptr<void> keptCharges;
    int stepLimitSent = 0;
    int64_t lastDispatchTime = 0;
    int queuePosition = 0;
    // Set while the step lists steps it preempted (preemptedSteps).
    char preemptDependencyMark = 0;
    char usedResourcesPreempted = 0;
    int preemptCount = 0;
    // The steps this one preempted, its preemption links: a Preempted one
    // waits while it is listed here, they pass to a successor when this step
    // is given up before it starts and to this step's own preemptor when it
    // ends, and the preempted windows this step uses are theirs (the follow
    // steps of the window books). Kept while the step runs.
    Vector<string> preemptedSteps{0, 5};
    // The job query's answer: the direct victims an admitted step still
    // waits for, rebuilt by the query when preemptWaitListDone is 0 and
    // emptied when the step leaves the job-start collection. Never read for
    // the preemption links, so a query cannot change them.
    Vector<string> preemptWaitList{0, 5};
    // Written under the job-start collection's write lock, or under its
    // read lock and the step's write lock; a query reads it under the
    // collection's read lock alone.
    std::atomic<char> preemptWaitListDone{1};
    std::vector<string> interferingPartitions;
    // Kestrane: the name of the partition assigned to the step, whether its
    // use is charged, the control system's job on it and its state, the
    // partition's state when last seen and the HTC mode it was booted with.
    string ksAssignedPartitionId;
    char ksHoldsResources = 0;
    int ksJobId = -1;
    int ksJobState = 0;
    int ksPartitionState = 0;
    int ksHtcMode = 0;
    int vacated = 0;
    char virtuallyAssigned = 0;
    char fastPath = 0;
    // Counted in its user's held_steps and RecordState::held_steps, from
    // its records' binding until it ends (releaseHeldCount).
    bool countedHeld = false;
    void releaseHeldCount();
    char provisioning = 0;
    SchedWindow* schedWindow = nullptr;  // not counted; the window holds the step
    int runTimeAllowance = 0;
    string rejectingMachine;
    // The completion code a JobCompleted report left for the dispatch thread.
    int pendingCompletionCode = 0;
    ScaleAcrossStepData* scaleAcrossData = nullptr;  // owned
    string sendingList;
    // The preempted-window bookkeeping mark: releaseNetwork moves the
    // free-preempted counts and the preemptor records only while it is set.
    char windowAccountingMark = 1;
    // Set when the step uses windows of steps it preempted (recorded at its
    // start by preemption).
    char usingPreemptedWindows = 0;
    // Set when the placement took a preempted step's switch windows back
    // from the adapters' preempted counts for it to resume.
    char resumeWindows = 0;
    char startingPreempting = 0;
    char scheduleNow = 0;
    char topDogMark = 0;
    char tryPreemption = 0;
    // The consider-window flag: the step may count on the windows suspended
    // steps leave on the switch adapters (their free-preempted windows)
    // when it is tested against the ledger.
    char considerWindows = 0;
    char scheduledMark = 0;
    // Set on the other members of a coscheduled set once its primary member
    // was taken in a queue walk; such a step's top dog is not counted.
    char nonPrimaryCoscheduleMark = 0;
    int vacateReported = 0;
    Accumulator* accForJobStart = nullptr;  // counted
    // The two accumulated shifts of the step's end times (seconds), added to
    // the dispatch time when the end times are rebuilt.
    int64_t endTimeAdjustments[2] = {0, 0};
    // The soft wall-clock limit's end time has passed.
    char softLimitPassed = 0;
    // The step holds its adapter windows.
    char windowsHeld = 0;
    // increment_count counted the step's tasks in its class's, user's and
    // group's cur_total_tasks outside the backfill scheduler, whose ledger
    // otherwise keeps them; decrement_count takes them back.
    char totalTasksCounted = 0;
    // The eligibility map besides nodeMachineMaps (one bit vector per Node),
    // vectorMapTime (when built; 0 examines every machine again),
    // vectorMapStale (> 0 rebuilds every vector), usableMachineCount and
    // staticReasons: per machine index the most tasks it can hold (> 0), 0,
    // or a negative reason code; for a task-geometry step the position of
    // the first Node a machine serves (-1 none); the cluster's task maximum,
    // and the part of it the placement may still use; the machine count
    // the map covers.
    MachineFigures max_machine_tasks;
    std::vector<int> node_qualified;
    int max_cluster_tasks = 0;
    int max_cluster_tasks_virtual = 0;
    int map_machine_count = 0;
    // The sum of the Nodes' task counts; worked out once while 0.
    int max_nodes = 0;
    // Starts of the step, and whether one was made by a scheduler other
    // than backfill.
    int startCount = 0;
    int nonBackfillStart = 0;

  private:
    void lockTraced(bool write, const char* caller, int line);
    void unlockTraced(const char* caller, int line);
    // Builds and queues a JobTerminate order (cm/protocol/StepOrders.cpp).
    void queueTerminate(const string& user, int type);

    cmKsPartition* ksPartition_ = nullptr;  // counted
};

// Orders of the step indexes: two steps by id, a step against an id string.
int step_compare(void* a, void* b);
int step_id_compare(void* a, void* b);
