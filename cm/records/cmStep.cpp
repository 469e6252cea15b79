// cmStep: fields, construction, initialize, destruction, locks, and the
// step's companions (Kestrane partition, scale-across data, the class-user
// and class-group queues).
#include "cm/records/cmStep.h"

#include <new>

#include "cm/ks/cmKsPartition.h"
#include "cm/records/ClassRec.h"
#include "cm/records/GroupRec.h"
#include "cm/records/RecordState.h"
#include "cm/records/ScaleAcrossStepData.h"
#include "cm/records/UserRec.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmMachine.h"
#include "config/ConfigStanza.h"
#include "config/ConfigTypes.h"
#include "config/QwCluster.h"
#include "config/QwConfig.h"
#include "log/Fatal.h"
#include "log/Log.h"
#include "thread/Clock.h"
#include "thread/NamedLock.h"
#include "thread/TracedHold.h"
#include "trans/OutboundTransAction.h"

// Builds and tears down the step record, guards it with a traced lock and moves it through its
// class queues. A static registrar puts cmStep behind Step's allocation hook. A new step stays
// bare until initialize, under the step's write lock, looks up its user, group, class, job and
// schedd machine records, sizes the machine array and settles priorities and state. The destructor
// gives back the references held on the schedd machine, job record and partition. GlobalStepCnt
// numbers the initializations, so the first one gets sequence 1.
uint32_t cmStep::GlobalStepCnt = 0;

namespace {
constexpr const char* kDestructor = "virtual cmStep::~cmStep()";
constexpr const char* kInitialize = "void cmStep::initialize()";

struct FactoryRegistrar {
    // Runs during static initialization, so linking this code in is enough to set the hook; no
    // start-up call is needed.
    FactoryRegistrar() { cmStep::registerFactory(); }
} factoryRegistrar;

// The priority of the stanza of name and type, else of the type's "default"
// stanza. An installed configuration always has the "default" stanza; with
// none installed the fault is logged and the priority is 0, as the class,
// user and group records do, rather than ending the daemon over a step.
int stanzaPriority(const string& name, int type, const char* missing) {
    ConfigStanza* s = QwConfig::find_stanza(name.c_str(), type);
    if (!s) s = QwConfig::find_stanza(QW_DEFAULT_STANZA, type);
    if (!s) {
        dprintfx(dbg::ALWAYS, "%s", missing);
        return 0;
    }
    int prio = s->getInt("priority");
    // Both lookups hand out a counted reference, so whichever stanza was found is released here,
    // after its priority has been read.
    s->rel_ref(kInitialize);
    return prio;
}

}  // namespace

cmStep* RecordState::allocStep() {
    return new cmStep;
}

void cmStep::registerFactory() {
    Step::_allocFcn = [] { return static_cast<Step*>(RecordState::allocStep()); };
}

int step_compare(void* a, void* b) {
    return static_cast<cmStep*>(a)->id().compare(static_cast<cmStep*>(b)->id());
}

// The second argument is a string key, not a step. The order must stay the same as step_compare's,
// or a search by id would look in the wrong place of an index sorted by step_compare.
int step_id_compare(void* a, void* b) {
    return static_cast<cmStep*>(a)->id().compare(*static_cast<string*>(b));
}

cmStep::cmStep() = default;

cmStep::~cmStep() {
    dprintfx(0x28000, "Entering cmStep destructor for Step (%p)%s", static_cast<void*>(this),
             id().c_str());
    dispatched(0);
    // Frees the array alone. The machines in it are not released, because appendRunMachine takes
    // no reference when it stores them.
    delete[] run_mach;
    run_mach = nullptr;
    for (int i = 0; i < nodeMachineMaps.size(); ++i) delete nodeMachineMaps[i];
    nodeMachineMaps.clear();
    // The job's step list still points to this step, so the step takes itself out under the list's
    // write lock before its own references go.
    if (Job* j = JobStep::job()) {
        j->stepListWriteLock(kDestructor);
        j->removeStep(this);
        j->stepListUnlock(kDestructor);
    }
    if (jobRec) jobRec->rel_ref(kDestructor);
    jobRec = nullptr;
    if (scheddMachine) scheddMachine->rel_ref(kDestructor);
    scheddMachine = nullptr;
    if (ksPartition_) ksPartition_->rel_ref(nullptr);
    ksPartition_ = nullptr;
    delete scaleAcrossData;
    scaleAcrossData = nullptr;
    if (accForJobStart) accForJobStart->rel_ref("adjust accForJobStart");
    accForJobStart = nullptr;
    // The lists point to objects that are neither released nor deleted here.
    activeTransactions.destroy();
    rejectedMachines.destroy();
}

cmJob* cmStep::job() const {
    // Null both when the step has no job and when the job is a Job of another kind, so callers
    // have to check the result.
    return dynamic_cast<cmJob*>(JobStep::job());
}

int cmStep::scaleAcross() const {
    return stepVars().flag(StepVars::SCALE_ACROSS) ? 1 : 0;
}

int cmStep::noJobKeys() const {
    return stepVars().flag(StepVars::FROM_OTHER_CLUSTER) ? 1 : 0;
}

// ---------------------------------------------------------------- locks

void cmStep::lockTraced(bool write, const char* caller, int line) {
    // The lock's value is read for the trace only: reading it takes the
    // lock's own mutex, which every step of every cycle would pay.
    const bool traced = Printer::defPrinter().shows(dbg::LOCKING);
    // The flag is sampled once, so a lock call writes both of its trace lines or neither, even if
    // the log settings change while it waits. The first line is written before blocking: a step
    // stuck on its lock shows an "Attempting" line with no "Got" line after it.
    if (traced)
        dprintfx(dbg::LOCKING,
                 write ? "%s-%d: Attempting to lock Step %s for write, value = %d"
                       : "%s-%d: Attempting to lock Step %s for read, value = %d",
                 caller, line, id().c_str(), recordLock_.value());
    if (write) {
        recordLock_.p();
    } else {
        recordLock_.pr();
    }
    if (traced)
        dprintfx(dbg::LOCKING,
                 write ? "%s: Got Step write lock, value = %d" : "%s: Got Step read lock, value = %d",
                 caller, recordLock_.value());
}

void cmStep::unlockTraced(const char* caller, int line) {
    if (Printer::defPrinter().shows(dbg::LOCKING))
        dprintfx(dbg::LOCKING, "%s-%d: Releasing lock on Step %s , value = %d", caller, line,
                 id().c_str(), recordLock_.value());
    // The same release serves readers and writers, which is why unlock needs no mode argument.
    recordLock_.v();
}

// A null step is logged and nothing is locked. readLock and unlock treat null the same way, so a
// matched pair of calls on a null pointer stays balanced.
void cmStep::writeLock(cmStep* step, const char* caller, int line) {
    if (!step) {
        dprintfx(dbg::LOCKING, "%s: Attempt to lock null Step exclusive at line %d", caller, line);
        return;
    }
    step->lockTraced(true, caller, line);
}

void cmStep::readLock(cmStep* step, const char* caller, int line) {
    if (!step) {
        dprintfx(dbg::LOCKING, "%s: Attempt to lock null Step shared at line %d", caller, line);
        return;
    }
    step->lockTraced(false, caller, line);
}

void cmStep::unlock(cmStep* step, const char* caller, int line) {
    if (!step) {
        dprintfx(dbg::LOCKING, "%s: Attempt to release lock on null Step at line %d", caller, line);
        return;
    }
    step->unlockTraced(caller, line);
}

// A stream routed with ROUTE_NO_LOCK skips the lock; a null stream does not. contextUnLock makes
// the same test, so the route flag must not change between the two calls, or the lock would be
// left held or be released without having been taken.
void cmStep::contextLock(QwStream* s) {
    if (s && s->routeFlag() == ROUTE_NO_LOCK) return;
    lockTraced(true, __PRETTY_FUNCTION__, __LINE__);
}

void cmStep::contextReadLock(QwStream* s) {
    if (s && s->routeFlag() == ROUTE_NO_LOCK) return;
    lockTraced(false, __PRETTY_FUNCTION__, __LINE__);
}

void cmStep::contextUnLock(QwStream* s) {
    if (s && s->routeFlag() == ROUTE_NO_LOCK) return;
    unlockTraced(__PRETTY_FUNCTION__, __LINE__);
}

namespace {

// The instances the step's nodes may have, counted until they pass
// MAX_RUN_MACH: the figures come from the peer.
int64_t possibleInstances(cmStep& step) {
    int64_t slots = 0;
    for (int i = 0; i < step.nodeCount(); ++i) {
        int64_t n = step.node(i)->maxInstances();
        // A negative count from the peer adds nothing, so it cannot offset the other nodes and
        // slip a large sum under the limit.
        slots += n > 0 ? n : 0;
        // Stopping here keeps the sum from growing on, but the result is then only a partial
        // total: enough to show that the limit is passed, not how many instances there are.
        if (slots > cmStep::MAX_RUN_MACH) break;
    }
    return slots;
}

// The node indices by descending initiator count, the lowest index first
// among equals.
std::vector<int> nodesByInitiators(cmStep& step) {
    std::vector<int> order;
    std::vector<int> counts;
    for (int i = 0; i < step.nodeCount(); ++i) counts.push_back(step.node(i)->initiatorCount());
    // Each round picks the largest count left and marks it -1 as used. Counts 2, 5, 5 give the
    // order 1, 2, 0: index 1 wins the first round because the comparison is strict and 5 does not
    // beat 5, then index 2, then index 0.
    for (size_t round = 0; round < counts.size(); ++round) {
        size_t best = counts.size();
        for (size_t i = 0; i < counts.size(); ++i) {
            if (counts[i] < 0) continue;
            if (best == counts.size() || counts[i] > counts[best]) best = i;
        }
        // Reached when only negative counts remain. A node whose count was negative from the start
        // is therefore left out of the order.
        if (best == counts.size()) break;
        order.push_back(static_cast<int>(best));
        counts[best] = -1;
    }
    return order;
}

}  // namespace

// ---------------------------------------------------------------- initialize

void cmStep::releaseHeldCount() {
    // countedHeld remembers that initialize counted this step, so a second call changes nothing
    // and the user's count and the global one go down together, once per step counted.
    if (!countedHeld) return;
    countedHeld = false;
    if (userRec) --userRec->held_steps;
    --RecordState::held_steps;
}

// Holds the step's write lock from start to end and takes the class and job index locks inside it.
// Code that already holds one of those index locks must therefore not wait for a step lock, or the
// two could deadlock.
void cmStep::initialize() {
    writeLock(this, kInitialize, __LINE__);
    Job* theJob = JobStep::job();
    const string scheddHost = theJob ? theJob->scheddHost() : string();
    const string owner = theJob ? theJob->owner() : string();
    const string& groupName = stepVars().groupName();
    const string& className = stepVars().className();

    // 2. The schedd machine of the job.
    Machine* m = Machine::get_machine(scheddHost.c_str());
    scheddMachine = dynamic_cast<cmMachine*>(m);
    // The reference from get_machine normally passes to scheddMachine and is released by the
    // destructor. A machine of another kind is not kept, so its reference has to be returned here.
    if (m && !scheddMachine) m->rel_ref(kInitialize);

    // 3-5. The user, group and class records, and the class's records of them.
    RecordState& records = RecordState::the();
    userRec = RecordState::do_get_user(const_cast<char*>(owner.c_str()));
    groupRec = RecordState::do_get_group(const_cast<char*>(groupName.c_str()));
    {
        BTreeManager<ClassRec, char>& classes = records.classpath;
        WriteGuard g(classes.lock(), kInitialize);
        // The lookup works on the index's own node_path, which concurrent lookups would share, so
        // the lock is taken exclusively even though this is a search.
        classRec = classes.do_get(classes.path().node_path(), const_cast<char*>(className.c_str()));
    }
    // Stays null unless both records were found; the queue methods below test for that and skip
    // the missing side.
    if (userRec && classRec) classUserRec = userRec->get_uclass(classRec);
    if (groupRec && classRec) classGroupRec = groupRec->get_gclass(classRec);

    // 6. One run_mach slot per possible instance of every node. The sum comes
    // from the peer: it is bounded before anything is allocated.
    const int64_t slots = possibleInstances(*this);
    delete[] run_mach;
    run_mach = nullptr;
    runMachCapacity = 0;
    if (slots > MAX_RUN_MACH) {
        dprintfx(dbg::ALWAYS, "Insufficient storage for run_mach array of %lld nodes.",
                 static_cast<long long>(slots));
    } else {
        // The trailing parentheses set every slot to null. With no instances one slot is still
        // allocated while the capacity stays 0, so the first append moves to a larger array.
        run_mach = new (std::nothrow) cmMachine*[slots > 0 ? slots : 1]();
        if (!run_mach) {
            dprintfx(dbg::ALWAYS, "Insufficient storage for run_mach array of %lld nodes.",
                     static_cast<long long>(slots));
        } else {
            runMachCapacity = static_cast<int>(slots);
        }
    }

    // 7. One machine-map slot per node.
    for (int i = 0; i < nodeMachineMaps.size(); ++i) delete nodeMachineMaps[i];
    nodeMachineMaps.clear();
    // Null placeholders give every node index an entry from the start; deleting one that was never
    // filled does nothing.
    for (int i = 0; i < nodeCount(); ++i) nodeMachineMaps.insert(nullptr);

    // 8. Dates and size.
    queueDate = theJob ? theJob->queueDate() : 0;
    queueTime = queueDate;
    queueState = -1;
    executableSize = execSize();

    // 9-11. Priorities from the stanzas.
    setUserPrio(stanzaPriority(owner, config_type::USER,
                               "cmStep::build_step_context: User stanza is NULL."));
    setGroupPrio(stanzaPriority(groupName, config_type::GROUP,
                                "cmStep::build_step_context: Group stanza is NULL."));
    dprintfx(dbg::PARAMS, "Step %s group prio is %d", id().c_str(), groupPrio());
    setClassPrio(stanzaPriority(className, config_type::CLASS,
                                "cmStep::build_step_context: Class stanza is NULL."));

    // 12.
    int64_t start = static_cast<int64_t>(records.start_time);
    // Seconds relative to the daemon's start time, subtracted in 64 bits before narrowing. With a
    // start time of 1000, a step queued at 1600 gets 600 and one queued at 900 gets -100.
    QDate = i64toi32(queueDate - start);

    // 13.
    if (!scheddMachine) QW_FATAL("get_machine returned NULL for step %s", id().c_str());

    // 14.
    cmFlags |= ACTIVE_IN_JOB;
    enqueueTime = {};
    assignedTime = 0;
    rescanStamp = static_cast<double>(RecordState::microsSinceStart());

    // 15. The job record, under the job index's lock.
    if (theJob) {
        BTreeManager<cmJob, string>& jobs = records.jobpath;
        TracedHold<> held(jobs.lock(), HoldMode::EXCLUSIVE,
                          {" LOCK: Requested lock for jobpath in cmStep::cmStep",
                           " LOCK: Acquired lock for jobpath in cmStep::cmStep",
                           " LOCK: Released lock for jobpath in cmStep::cmStep"});
        string key = theJob->name();
        cmJob* found = jobs.do_get(jobs.path().node_path(), &key);
        // The new reference is already in hand when the old one goes. If a repeated initialize
        // finds the same record, its count cannot drop to zero in between.
        if (jobRec) jobRec->rel_ref(kDestructor);
        jobRec = found;
        if (jobRec) jobRec->job_new();
    }

    // 16-17.
    if (userRec) {
        userRec->total_steps++;
        // Keeps a repeated initialize from counting the step as held twice. Without a user record
        // the step is not counted at all, and releaseHeldCount then has nothing to undo.
        if (!countedHeld) {
            ++userRec->held_steps;
            ++RecordState::held_steps;
            countedHeld = true;
        }
    }
    if (groupRec) groupRec->total_steps++;
    sequence = ++GlobalStepCnt;

    // 18. Settle the states a restarted schedd reports.
    switch (state()) {
        case PENDING:
            Step::state(STARTING);
            break;
        case COMPLETE_PENDING:
        case REJECT_PENDING:
            forceState(RUNNING);
            break;
        case UNEXPANDED:
            forceState(STATE_IDLE);
            break;
        case REMOVE_PENDING:
            Step::state(REMOVED);
            break;
        // Any other state is kept as reported.
        default:
            break;
    }

    // 19.
    if (!dependency().empty()) {
        dprintfx(dbg::DISPATCH, "Step %s has dependency", id().c_str());
        setFlag(HAS_DEPENDENCY);
    }

    // 20. Node indices by descending initiator count, the lowest index first
    // among equals.
    tgOrdering.clear();
    // Without a task geometry tgOrdering stays empty.
    if (!taskGeometry().empty()) {
        dprintfx(dbg::DISPATCH, "Step %s has task geometry %s", id().c_str(),
                 taskGeometry().c_str());
        for (int n : nodesByInitiators(*this)) tgOrdering.insert(n);
        dprintfx(dbg::DISPATCH, "Ordering:\n");
        for (int i = 0; i < tgOrdering.size(); ++i) dprintfx(dbg::DISPATCH, "%d ", tgOrdering[i]);
        dprintfx(dbg::DISPATCH, "\n End ordering.\n");
    }

    // 21.
    if (QwConfig::this_cluster && QwConfig::this_cluster->scheduler_type() == 1)
        cmFlags |= JUST_ARRIVED;

    // 22-23.
    applySysprio(calculate_sysprio());
    initializeScaleAcrossStepData();

    unlock(this, kInitialize, __LINE__);
}

void cmStep::applySysprio(int value) {
    setSysprio(value);
    // The previous value moves only on a real change. With a queued value of 100, applying 150
    // twice leaves 150 queued and 100 as previous; without the test the second call would
    // overwrite the 100 with 150.
    if (value != q_sysprio()) {
        setPrevQSysprio(q_sysprio());
        setQSysprio(value);
    }
}

// ---------------------------------------------------------------- companions

void cmStep::ksPartition(cmKsPartition* p) {
    if (p == ksPartition_) return;
    // The step owns one reference to its partition. Passing null just drops the current one, and
    // passing the partition already set returns above with the counts untouched.
    if (p) p->get_ref(nullptr);
    if (ksPartition_) ksPartition_->rel_ref(nullptr);
    ksPartition_ = p;
}

ScaleAcrossStepData* cmStep::getScaleAcross() {
    // Only a step flagged SCALE_ACROSS when initialize ran is given this data, so callers check
    // scaleAcross() first; asking for it on another step is fatal.
    if (!scaleAcrossData) QW_FATAL("_scale_across_step_data != __null");
    return scaleAcrossData;
}

void cmStep::initializeScaleAcrossStepData() {
    // Created once: a repeated initialize keeps the existing data. The data is handed the address
    // of the step's own lock, so it must not outlive the step; the destructor deletes it.
    if (scaleAcross() && !scaleAcrossData) scaleAcrossData = new ScaleAcrossStepData(id(), &scaleAcrossLock);
}

void cmStep::enqueue_group() {
    if (!classGroupRec) return;
    if (!classGroupRec->queued_queue.enqueue(this, this))
        QW_FATAL("Step %s already in group class queue.", id().c_str());
}

// A step must be in the queue of each class record it has. A missing record is skipped, but a
// record whose queue does not hold the step is a fatal inconsistency.
void cmStep::dequeue_usergroup() {
    if (classUserRec && !classUserRec->queued_queue.dequeue(this))
        QW_FATAL("Step %s not in user class queue.", id().c_str());
    if (classGroupRec && !classGroupRec->queued_queue.dequeue(this))
        QW_FATAL("Step %s not in group class queue.", id().c_str());
}

void cmStep::dequeue_usergroup_notqueued() {
    if (classUserRec && !classUserRec->not_queued_queue.dequeue(this))
        QW_FATAL("Step %s not in user class not queued queue.", id().c_str());
    if (classGroupRec && !classGroupRec->not_queued_queue.dequeue(this))
        QW_FATAL("Step %s not in group class not queued queue.", id().c_str());
    // Cleared only after the step has left both queues, so the flag does not say "queued" while an
    // entry remains.
    clearFlag(NOT_QUEUED_BITS);
}

// Finds out which pair of queues holds the step and leaves that pair; false means it was in
// neither. One match is enough to choose the pair, so a step found in the user queue but absent
// from its group queue ends in the fatal check of the dequeue.
bool cmStep::leave_usergroup_queues() {
    AuxClassRec* cu = classUserRec;
    AuxClassRec* cg = classGroupRec;
    if ((cu && cu->queued_queue.contains(this)) || (cg && cg->queued_queue.contains(this))) {
        dequeue_usergroup();
        return true;
    }
    if ((cu && cu->not_queued_queue.contains(this)) ||
        (cg && cg->not_queued_queue.contains(this))) {
        dequeue_usergroup_notqueued();
        return true;
    }
    return false;
}

// Stores the pointer without taking a reference, and the first machine appended becomes
// primaryMachine. The array doubles when full: from capacity 0 it goes to 4, and the fifth append
// copies four entries into an array of 8.
void cmStep::appendRunMachine(cmMachine* m) {
    if (runMachCount >= runMachCapacity) {
        const int cap = runMachCapacity > 0 ? runMachCapacity * 2 : 4;
        auto* grown = new cmMachine*[cap]();
        // The test of run_mach covers the case where initialize left no array behind.
        for (int i = 0; i < runMachCount && run_mach; ++i) grown[i] = run_mach[i];
        delete[] run_mach;
        run_mach = grown;
        runMachCapacity = cap;
    }
    run_mach[runMachCount++] = m;
    if (runMachCount == 1) primaryMachine = m;
}
