// cmStep: job keys, the orders in flight about the step, termination, and
// what the central manager adds to a step's encoding.
#include "cm/records/RecordChanges.h"
#include "cm/records/RecordState.h"
#include "cm/records/ScaleAcrossMain.h"
#include "cm/records/ScaleAcrossStepData.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "config/QwCluster.h"
#include "config/QwConfig.h"
#include "log/Log.h"
#include "model/MachineStatusList.h"
#include "model/ModelSpecs.h"
#include "model/QwMCluster.h"
#include "thread/Clock.h"
#include "thread/Thread.h"
#include "trans/OutboundTransAction.h"
#include "util/ContextList.h"

namespace {
constexpr uint64_t kKeys = 0x28000;
constexpr uint64_t kQueueDump = 0x4000000;

// Holds the step's activeTransactions semaphore for a scope and logs the wait, the gain and the
// release. The destructor releases it on every return path; release() lets a caller give it up
// sooner, and held_ turns the later call from the destructor into a no-op, so the semaphore is not
// raised twice.
class ActiveTransactionsGuard {
  public:
    ActiveTransactionsGuard(Semaphore& lock, const char* caller) : lock_(lock), caller_(caller) {
        dprintfx(dbg::LOCKING, "%s: Attempting to get activeTransactions lock, value = %d", caller_,
                 lock_.value());
        lock_.p();
        dprintfx(dbg::LOCKING, "%s: Got activeTransactions lock, value = %d", caller_,
                 lock_.value());
        held_ = true;
    }
    ~ActiveTransactionsGuard() { release(); }
    void release() {
        if (!held_) return;
        dprintfx(dbg::LOCKING, "%s: Releasing activeTransactions lock, value = %d", caller_,
                 lock_.value());
        lock_.v();
        held_ = false;
    }
    ActiveTransactionsGuard(const ActiveTransactionsGuard&) = delete;
    ActiveTransactionsGuard& operator=(const ActiveTransactionsGuard&) = delete;

  private:
    Semaphore& lock_;
    const char* caller_;
    bool held_ = false;
};
}  // namespace

// ---------------------------------------------------------------- keys

void cmStep::createJobKey() {
    const char* const fn = "void cmStep::createJobKey()";
    // A step marked as using no job keys gets neither a job key nor, by this path, an accounting
    // key.
    if (noJobKeys()) return;
    uint32_t key = RecordState::the().createJobKey();
    dprintfx(kKeys, "%s: Job Key %x is obtained for step %s.", fn, key, id().c_str());
    bool adjusted = scaleAcross() && key != NO_JOB_KEY;
    // A scale-across step keeps its key in the upper half of the word: key 0x12 from the table is
    // stored as 0x120000. returnJobKey and recordJobKey shift it back before they speak to the
    // table, so the round trip needs a key that fits in 16 bits. NO_JOB_KEY is stored unshifted so
    // that the tests for it still match.
    uint32_t stored = adjusted ? key << 16 : key;
    setJobKey(stored);
    dprintfx(kKeys, "%s: %sJob Key %x assigned to step %s.", fn, adjusted ? "Adjusted " : "",
             stored, id().c_str());
    // The accounting key is made only while it is zero. returnJobKey does not clear it, so it
    // stays the same when a later dispatch brings a new job key.
    if (acctKey() == 0) {
        createAcctKey();
        dprintfx(kKeys, "Accounting Key %llu assigned to step %s.",
                 static_cast<unsigned long long>(acctKey()), id().c_str());
    }
}

void cmStep::returnJobKey() {
    const char* const fn = "void cmStep::returnJobKey()";
    uint32_t key = jobKey();
    // Returning is harmless when no key is held, which lets dispatched() call this first without a
    // test of its own.
    if (key == NO_JOB_KEY) return;
    bool adjusted = scaleAcross() && key != 0;
    // The table knows the key in its unshifted form, so a stored 0x120000 goes back as 0x12.
    uint32_t table = adjusted ? key >> 16 : key;
    dprintfx(kKeys, "%s: %sJob Key %x is removed from step %s.", fn, adjusted ? "Adjusted " : "",
             key, id().c_str());
    dprintfx(kKeys, "%s: Job Key %x is returned for re-use.", fn, table);
    RecordState::the().returnJobKey(this, table);
    // Forgetting the key here is what keeps a second call from returning the same key again, when
    // another step may already hold it.
    setJobKey(NO_JOB_KEY);
}

// The counterpart of createJobKey for a step that already has a key: the step's value stays as it
// is and the table is told that the key is taken, in the table's unshifted form.
void cmStep::recordJobKey() {
    const char* const fn = "void cmStep::recordJobKey()";
    uint32_t key = jobKey();
    if (key == NO_JOB_KEY || noJobKeys()) return;
    bool adjusted = scaleAcross() && key != 0;
    uint32_t table = adjusted ? key >> 16 : key;
    dprintfx(kKeys, "%s: %sJob Key %x was previously assigned to step %s.", fn,
             adjusted ? "Adjusted " : "", key, id().c_str());
    dprintfx(kKeys, "%s: Job Key %x is recorded as in-use for step %s.", fn, table, id().c_str());
    RecordState::the().recordJobKey(this, table);
}

// Sets the dispatch time and renews the job key with it. The old key goes back first, because
// createJobKey overwrites the stored one and the table would never get it back. A time of 0 means
// no dispatch: the step ends without a key, while lastDispatchTime keeps the earlier time for
// fetch().
void cmStep::dispatched(int64_t t) {
    returnJobKey();
    setDispatchTime(t);
    if (t != 0) {
        lastDispatchTime = t;
        createJobKey();
    }
}

// ---------------------------------------------------------------- orders in flight

int cmStep::enqueued(OutboundTransAction* t) {
    const char* const fn = "int cmStep::enqueued(OutboundTransAction*)";
    if (!t) return 0;
    ActiveTransactionsGuard g(activeTransactionsLock, fn);
    // The list's reference is taken under the lock and before the insertion, so another thread
    // cannot find the transaction in the list without the reference that dequeued() or
    // purgeTransActions() will drop.
    int count = t->get_ref(fn);
    dprintfx(dbg::REFCOUNT, "%s: Transaction[%p] reference count incremented to %d", fn,
             static_cast<void*>(t), count);
    activeTransactions.insert_last(t);
    return 1;
}

void cmStep::dequeued(OutboundTransAction* t) {
    const char* const fn = "void cmStep::dequeued(OutboundTransAction*)";
    if (!t) return;
    ActiveTransactionsGuard g(activeTransactionsLock, fn);
    UiLink<OutboundTransAction>* cur = nullptr;
    // Only the caller that really unlinks the transaction may drop the list's reference. After
    // purgeTransActions has emptied the list, a late call finds nothing here and leaves the count
    // alone.
    if (!activeTransactions.delete_elem(t, cur)) return;
    // The lock is given up before rel_ref, so whatever follows from dropping the last reference
    // does not happen under it.
    g.release();
    // The new count is worked out beforehand, since the transaction may no longer exist once
    // rel_ref returns.
    int count = t->display_ref() - 1;
    dprintfx(dbg::REFCOUNT, "%s: Transaction[%p] reference count decremented to %d", fn,
             static_cast<void*>(t), count);
    t->rel_ref(fn);
}

int cmStep::activeTransactionCount() {
    ActiveTransactionsGuard g(activeTransactionsLock, "int cmStep::activeTransactionCount()");
    return activeTransactions.count();
}

void cmStep::purgeTransActions() {
    const char* const fn = "void cmStep::purgeTransActions()";
    // The transactions are moved out under the lock and purged after it is released. Were purge()
    // to lead back to dequeued() or activeTransactionCount(), it would otherwise wait for a
    // semaphore this thread holds. The references move along with the pointers and are dropped one
    // by one below.
    std::vector<OutboundTransAction*> moved;
    {
        ActiveTransactionsGuard g(activeTransactionsLock, fn);
        if (activeTransactions.count() == 0) return;
        dprintfx(dbg::PARAMS, "Step %s purging %d transactions before terminating.", id().c_str(),
                 activeTransactions.count());
        while (OutboundTransAction* t = activeTransactions.delete_first()) moved.push_back(t);
    }
    for (OutboundTransAction* t : moved) {
        t->purge();
        int count = t->display_ref() - 1;
        dprintfx(dbg::REFCOUNT, "%s: Transaction[%p] reference count decremented to %d", fn,
                 static_cast<void*>(t), count);
        t->rel_ref(fn);
    }
}

// ---------------------------------------------------------------- termination

void cmStep::terminate(const string& user, int type) {
    RecordChanges& daemon = RecordChanges::tell();
    if (type == 0) {
        // The flag is read once, so a change of the debug flags in between cannot print one half
        // of the before and after pair.
        bool dump = dprintf_flag_is_set(kQueueDump);
        if (dump) {
            dprintfx(kQueueDump, "Removing step %s\n", id().c_str());
            dprintfx(kQueueDump, "\n");
            dprintfx(kQueueDump, "Queues before remove\n");
            daemon.showQueues(this);
        }
        // The step leaves its queues under the old state and enters them again under the new one,
        // so its state does not change while it is queued. The vacate branch keeps the same order.
        daemon.stepLeavesQueues(this);
        Step::state(REMOVE_PENDING);
        daemon.stepEntersQueues(this);
        daemon.workArrived();
        if (dump) {
            dprintfx(kQueueDump, "\n");
            dprintfx(kQueueDump, "Queues after remove\n");
            daemon.showQueues(this);
            dprintfx(kQueueDump, "\n");
        }
        // Only a removal purges the orders in flight; a vacated step keeps its own.
        purgeTransActions();
    } else {
        daemon.stepLeavesQueues(this);
        Step::state(VACATE_PENDING);
        daemon.stepEntersQueues(this);
        // Types 2 and 3 vacate the step and also hold it, for the user or the system, with the
        // start of the hold noted. Any other nonzero type vacates without a hold.
        if (type == 2) {
            setFlag(USER_HOLD);
            setUserHoldStart(Clock::now());
        } else if (type == 3) {
            setFlag(SYSTEM_HOLD);
            setSystemHoldStart(Clock::now());
        }
    }
    // Both branches end here, after the state is set and the step is queued again.
    queueTerminate(user, type);
}

// ---------------------------------------------------------------- encoding

namespace {
// A machine's state in a step as the queries show it, from the step's state.
int machineStateOf(int stepState) {
    // A pending end or suspension still shows as running: machines of a step in VACATE_PENDING are
    // RUNNING until the step reaches VACATED. States not listed show as IDLE.
    switch (stepState) {
        case Step::PENDING: return Status::PENDING;
        case Step::STARTING: return Status::STARTING;
        case Step::RUNNING:
        case Step::COMPLETE_PENDING:
        case Step::REJECT_PENDING:
        case Step::REMOVE_PENDING:
        case Step::VACATE_PENDING:
        case Step::PREEMPT_PENDING:
        case Step::RESUME_PENDING: return Status::RUNNING;
        case Step::COMPLETED: return Status::COMPLETED;
        case Step::REJECTED: return Status::REJECTED;
        case Step::REMOVED: return Status::REMOVED;
        case Step::VACATED: return Status::VACATED;
        case Step::PREEMPTED: return Status::PREEMPTED;
        default: return Status::IDLE;
    }
}

// The machines of a step on its nodes, with their state in it, for a job
// query. Each goes as a record of its own named like the machine (the
// reader makes new records from the names), so that no machine's lock is
// taken under the step's.
int routeMachineStatus(cmStep& step, QwStream& s) {
    // A step that carries machine statuses of its own, or has no machines, needs nothing added;
    // the 1 means success, not that something was written.
    if (step.hasMachineStatus() && step.machineStatus().count() > 0) return 1;
    std::vector<Machine*> machines = step.machineList();
    if (machines.empty()) return 1;
    MachineStatusList list;
    for (Machine* m : machines) {
        auto* copy = new QwMachine;
        copy->setName(m->name());
        MachineStatusList::cursor_t cursor;
        list.insert_last(copy, cursor)->setState(machineStateOf(step.state()));
    }
    int spec = step_spec::MACHINE_STATUS;
    QwStream::AllFields whole(s);
    // The field's tag goes before its list, and the list is skipped when the tag fails.
    return s.route(spec) && list.route(s);
}
}  // namespace

int cmStep::encode(QwStream& s) {
    // A failed write of the step's own fields is the encoding's failure.
    if (!Step::encode(s)) return 0;
    // The route decides what is added: both kinds of job query get the machine states and the
    // daemon's listings, but the scale-across clusters further down go only with ROUTE_JOB_QUERY.
    const bool query = s.routeFlag() == ROUTE_JOB_QUERY || s.routeFlag() == ROUTE_SCHEDD_JOB_QUERY;
    if (query && s.wants(step_spec::MACHINE_STATUS) && !routeMachineStatus(*this, s)) return 0;
    // What only the daemon knows of the step, for the listings of a query.
    if (query) {
        for (QW_Specification spec : {step_spec::PREEMPT_WAIT_LIST, step_spec::WAITING_QUEUE,
                                      step_spec::QUEUE_POSITION, step_spec::PREEMPT_HISTORY})
            if (!route_variable(s, spec)) return 0;
    }
    if (s.routeFlag() != ROUTE_JOB_QUERY || !scaleAcross() || !scaleAcrossData ||
        !s.wants(step_spec::SCALE_ACROSS_CLUSTERS))
        return 1;
    if (!on_scale_across_main()) return 1;

    // Locating: the reader finds the clusters among the ones it knows.
    ContextList<QwMCluster> received;
    // The list only borrows the clusters, which remain with scaleAcrossData, so it must not own
    // them.
    received.setOwner(0);
    received.setLocate(1);
    received.setRefcount(true);
    for (StepCluster* c : scaleAcrossData->clusters) {
        // Only clusters that have received the step, and whose record is present, are named to the
        // reader.
        if (c->state() != StepCluster::RECEIVED || !c->cluster()) continue;
        UiLink<QwMCluster>* cur = nullptr;
        received.insert_last(c->cluster(), cur);
    }
    // With no such cluster nothing is written and the encoding still succeeds.
    int ok = 1;
    if (received.count() > 0) {
        int spec = step_spec::SCALE_ACROSS_CLUSTERS;
        ok = s.route(spec) && received.route(s);
    }
    // Encoding also rebuilds the step's own set of cluster names, even if the write above failed.
    // The names are read from the list, so this has to come before destroy().
    clusters().clear();
    for (UiLink<QwMCluster>* l = received.list.first(); l && l->element; l = l->next)
        clusters().insert(l->element->name());
    UiLink<QwMCluster>* cur = nullptr;
    received.destroy(cur);
    return ok;
}

int cmStep::verify_content() {
    int ok = Step::verify_content();
    if (Thread::currentRouteFlag() == ROUTE_SEND_ALL_ANSWER) {
        // In an answer to a request for everything, the state that came with the step is also kept
        // as its query state.
        setQueryState(state());
        dprintfx(dbg::ALWAYS, "QW: Step %s: %s from Schedd", id().c_str(), stateName(state()));
    }
    return ok;
}
