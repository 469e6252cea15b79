// The schedd side of a machine: its state as its status reports and the
// reset and shutdown commands give it, the orders that resynchronise a
// schedd that comes up (reservations, all its jobs, its queue enabled), the
// filing again of its steps when it goes down, and the termination of the
// steps it did not send again after a reset.
//
// Locks: the Queues lock before the machine lock; the machine lock before
// schedd_steppath's, and schedd_steppath's before a step's. scheddInfo and
// schedd_up give the machine lock up before they take the Queues lock and
// test the state again once they hold both. schedd_down moves steps with
// neither the machine lock nor schedd_steppath's held, so that the queues
// may take their own.
#include <vector>

#include "cm/protocol/MachineOrders.h"
#include "cm/records/RecordChanges.h"
#include "cm/records/RecordState.h"
#include "cm/records/SchedulerType.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/timeline/JobStartPreemptCollection.h"
#include "log/Fatal.h"
#include "log/Log.h"
#include "stream/QwStream.h"
#include "thread/Clock.h"
#include "thread/NamedLock.h"

namespace {

constexpr uint64_t kQueueDump = 0x4000000;
const char* const kInfoWhere = "ScheddInfoCommand::do_command";

// Tests the flag before anything else, so the walk over the user and group queues is made only
// when that trace is switched on.
void showUserGroupQueues(const char* title) {
    if (!dprintf_flag_is_set(kQueueDump)) return;
    dprintfx(kQueueDump, "%s", title);
    RecordChanges::tell().showUserGroupQueues();
}

// text serves as the format itself, so it must hold exactly one %s, which the machine's name
// fills.
void traceReleased(cmMachine* m, const char* text) {
    dprintfx(dbg::LOCKING, text, m->name().c_str());
}

}  // namespace

// ---------------------------------------------------------------- scheddInfo

int cmMachine::scheddInfo(QwStream& stream) {
    const char* const fn = "int cmMachine::scheddInfo(QwStream&)";
    dprintfx(dbg::PARAMS, "SCHEDD update for \"%s\"\n", name().c_str());
    lockMachine(fn);
    noteChange();
    stream.decode();
    int ok = 0;
    // The fence decides only where the data lands. A fenced schedd's report goes into a scratch
    // machine, so that no field of this record changes, while an accepted one is decoded straight
    // over this record.
    if (scheddFenced()) {
        // Read completely, so that the stream stays in step, and dropped.
        auto* scratch = new QwMachine;
        scratch->get_ref(fn);
        Element* target = scratch;
        ok = Element::route_decode(stream, target);
        scratch->rel_ref(fn);
    } else {
        Element* target = this;
        ok = Element::route_decode(stream, target);
    }
    if (!ok) {
        dprintfx(dbg::ALWAYS, "Cannot receive machine from schedd\n");
        recordLock().v();
        traceReleased(this,
                      " LOCK: Released lock for qwmachine for machine %s in "
                      "ScheddInfoCommand::do_command \n\n");
        return 0;
    }
    // A dropped report still returns 1, because it was read whole; 0 is kept for a failed decode.
    // The return comes before the update time and the connected mark are set, so a fenced schedd
    // does not look alive through its reports.
    if (scheddFenced()) {
        dprintfx(dbg::ALWAYS, "SCHEDD update for \"%s\" discarded. Schedd has been fenced.\n",
                 name().c_str());
        recordLock().v();
        traceReleased(this,
                      " LOCK: Released lock for qwmachine for machine %s in "
                      "ScheddInfoCommand::do_command\n\n");
        return 1;
    }
    setLastUpdateTime(Clock::now());
    set_connected(1);

    // State 0 stands for a running schedd and any other value for one that is not. After
    // schedd_down the state is 7 and SCHEDD_UP is clear, so the two agree; a report that then
    // brings state 0 makes them disagree, and schedd_reset follows. A report of a nonzero state
    // while SCHEDD_UP is set leads to schedd_down instead.
    auto disagree = [this] {
        const bool up = flagIsSet(SCHEDD_UP);
        const int state = get_schedd_state();
        return (state == 0 && !up) || (state != 0 && up);
    };
    // Most of the work is avoided when flag and state agree: the Queues lock is then not taken at
    // all. When they disagree, the machine lock has to go first, since the Queues lock comes
    // before it in the lock order.
    if (disagree()) {
        recordLock().v();
        traceReleased(this,
                      " LOCK: Released lock for qwmachine for machine %s in "
                      "ScheddInfoCommand::do_command\n\n");
        RecordState& records = RecordState::the();
        records.lockQueues(kInfoWhere);
        dprintfx(dbg::LOCKING, " LOCK: Requested lock for qwmachine for machine %s in %s\n",
                 name().c_str(), kInfoWhere);
        recordLock().p();
        dprintfx(dbg::LOCKING, " LOCK: Acquired lock for qwmachine for machine %s in %s\n",
                 name().c_str(), kInfoWhere);
        // Another thread may have settled it meanwhile.
        const bool up = flagIsSet(SCHEDD_UP);
        const int state = get_schedd_state();
        // Both calls return with the machine lock held, though schedd_down gives it up for a time,
        // so the unlockMachine at the end matches in either case. If the two agree by now, nothing
        // is done.
        if (state != 0 && up)
            schedd_down();
        else if (state == 0 && !up)
            schedd_reset(AllCommands::ScheddReset);
        records.unlockQueues(kInfoWhere);
    }
    unlockMachine(fn);
    return 1;
}

// ---------------------------------------------------------------- schedd_up

void cmMachine::schedd_up() {
    const char* const fn = "void cmMachine::schedd_up()";
    lockMachine(fn);
    setFlag(HEARD_FROM);
    // CONNECTED makes this a one-time step: once it is set, a further call only sets HEARD_FROM. A
    // change of state on a connected machine is picked up by scheddInfo.
    if (!flagIsSet(CONNECTED)) {
        // With a nonzero state no reset is due yet, so the Queues lock is not needed. Should a
        // later report bring state 0 while SCHEDD_UP is clear, scheddInfo starts the reset.
        if (get_schedd_state() != 0) {
            set_connected(1);
        } else {
            unlockMachine(fn);
            RecordState& records = RecordState::the();
            records.lockQueues("schedd_up");
            lockMachine(fn);
            // The machine was unlocked for a moment, so another thread may have connected it and
            // queued the reset. Testing CONNECTED again keeps the orders from being queued twice;
            // the state is read again for the same reason.
            if (!flagIsSet(CONNECTED)) {
                set_connected(1);
                if (get_schedd_state() == 0) schedd_reset(AllCommands::ScheddReset);
            }
            records.unlockQueues("schedd_up");
        }
    }
    unlockMachine(fn);
}

// ---------------------------------------------------------------- schedd_reset

void cmMachine::schedd_reset(AllCommands kind) {
    const bool remote = kind == AllCommands::RemoteScheddReset;
    // The message marks the change only: a reset of a schedd already known to be up goes on
    // without it.
    if (!flagIsSet(SCHEDD_UP))
        dprintfx(dbg::ALWAYS, "Schedd on machine %s is up\n", name().c_str());
    setFlag(SCHEDD_UP);
    set_schedd_state(0);
    setLastUpdateTime(Clock::now());

    // Newer schedds take the reservations first and their queue is enabled
    // after their jobs came; older ones get the reservations last.
    OutboundTransAction* enable = nullptr;
    // A non-null enable also records that the reservations are already queued. For ScheddReset,
    // version 140 gets reservations, all jobs, enable; version 120 gets all jobs, enable,
    // reservations; version 80 gets all jobs and enable only. A RemoteScheddReset queues no
    // reservations at any version.
    if (kind == AllCommands::ScheddReset && getLastKnownVersion() > 132) {
        queueSchedd(new SendAllReservationsOutboundTransaction());
        enable = new EnableNegotiatorQueueOutboundTransaction(AllCommands::EnableNegotiatorQueue);
    }
    // Only one full send runs at a time. The flag stays set until verify_steps has dealt with the
    // steps that did not come, or check_schedd finds the schedd down. Marking the steps anew in
    // between would flag those already sent again, too.
    if (flagIsSet(SEND_ALL_ACTIVE)) {
        dprintfx(dbg::ALWAYS,
                 "New Send All Command not queued for machine %s because one is already active.\n",
                 name().c_str());
        if (enable) queueSchedd(enable);
    } else {
        setFlag(SEND_ALL_ACTIVE);
        // Every step is marked before the send is queued, so no answer can arrive ahead of the
        // marks. Whatever still carries VERIFY afterwards is what verify_steps terminates.
        schedd_steppath.scan(&cmMachine::set_verify_on);
        queueSchedd(new SendAllJobsCommand(remote ? AllCommands::RemoteSendAllJobs
                                                  : AllCommands::SendAllJobs));
        queueSchedd(enable ? enable
                           : new EnableNegotiatorQueueOutboundTransaction(
                                 remote ? AllCommands::RemoteEnableNegotiatorQueue
                                        : AllCommands::EnableNegotiatorQueue));
    }
    const int version = getLastKnownVersion();
    if (version < 90) {
        dprintfx(dbg::ALWAYS, "SendAllReservations will not be sent to backlevel Schedd on %s.\n",
                 name().c_str());
        return;
    }
    if (kind == AllCommands::ScheddReset && version <= 132)
        queueSchedd(new SendAllReservationsOutboundTransaction());
}

// ---------------------------------------------------------------- schedd_down

void cmMachine::schedd_down() {
    const char* const fn = "void cmMachine::schedd_down()";
    if (flagIsSet(SCHEDD_UP))
        dprintfx(dbg::ALWAYS, "Schedd on machine %s is down\n", name().c_str());
    // Expects the machine lock held by the caller. State and flag are changed before it is given
    // up, so a thread that looks at the machine while the steps are being moved finds it down
    // already and does not start the same work.
    set_schedd_state(7);
    clearFlag(SCHEDD_UP);
    unlockMachine(fn);
    showUserGroupQueues("User and group queues before remove from system queues\n");

    const bool bf = schedulerIs(scheduler_type::BACKFILL);
    BTreePath<cmStep, cmStep>& path = schedd_steppath.path();
    auto& p = path.node_path();
    dprintfx(dbg::LOCKING, " LOCK: Requested lock for schedd_steppath in cmMachine::schedd_down\n");
    schedd_steppath.lock().write(fn);
    // p is a reference obtained from the path, not a position of this call's own. It can be relied
    // on only while the index lock is held, which is why the walk has to find its place again
    // after each step it moves.
    cmStep* step = path.locate_first(p);
    while (step) {
        cmStep::writeLock(step, fn, __LINE__);
        step->setFlag(Step::SCHEDD_DOWN);
        const int state = step->state();
        // Steps in these four states are on their way to machines, running or leaving them, and
        // stay where they are. A queued step in any other state is filed again; one without
        // QUEUED_STEP is in no queue to be taken from. All of them have SCHEDD_DOWN set above,
        // moved or not.
        const bool busy = state == Step::PENDING || state == Step::STARTING ||
                          state == Step::RUNNING || state == Step::VACATE_PENDING;
        if (!(step->cmFlags & cmStep::QUEUED_STEP) || busy) {
            cmStep::unlock(step, fn, __LINE__);
            dprintfx(dbg::PARAMS, "Schedd is down for step %s, but no need to requeue step.\n",
                     step->id().c_str());
            step = path.locate_next(p);
            continue;
        }
        // Both the step and the one after it are held while the index lock is
        // given up: either may leave the index (and go) meanwhile.
        cmStep* next = path.locate_next(p);
        step->get_ref(fn);
        if (next) next->get_ref(fn);
        schedd_steppath.lock().release(fn);

        if (step->scaleAcross()) {
            dprintfx(dbg::ALWAYS, "Release resources held for scale-across step %s\n",
                     step->id().c_str());
            // The collection is used only under the BACKFILL scheduler; with another one the
            // message above is all that happens here.
            if (bf) {
                JobStartPreemptCollection* c = JobStartPreemptCollection::theInstance();
                c->lock().write(fn);
                auto at = c->terminateSuccessEventHandler(step);
                c->postTerminateSuccessEventHandler(step, at);
                c->lock().release(fn);
            }
        }
        dprintfx(dbg::ALWAYS, "Moving step %s because schedd is down.\n", step->id().c_str());
        // Leaving and entering at once files the step anew. SCHEDD_DOWN was set before either call
        // and the step's write lock is held across both, so no other thread that takes that lock
        // sees the step between queues.
        RecordChanges::tell().stepLeavesQueues(step);
        RecordChanges::tell().stepEntersQueues(step);
        cmStep::unlock(step, fn, __LINE__);
        // The reference goes after the lock, since the step may cease to exist with it.
        step->rel_ref(fn);

        schedd_steppath.lock().write(fn);
        step = nullptr;
        if (next) {
            // Where the remembered step stands, or the gap it left: the walk
            // goes on with it or with the step that followed it.
            step = path.locate_value(p, next);
            if (!step) step = path.locate_next(p);
            next->rel_ref(fn);
        }
    }
    schedd_steppath.lock().release(fn);
    showUserGroupQueues("User and group queues after remove from system queues\n");
    // Taken again because the callers go on as holders of the machine lock. What they read before
    // the call may have changed, as the lock was free during the walk.
    lockMachine(fn);
}

// ---------------------------------------------------------------- machine_down

void cmMachine::machine_down() {
    dprintfx(dbg::ALWAYS, "Schedd on %s no longer available.\n", name().c_str());
    set_connected(0);
    set_schedd_state(7);
    setLastUpdateTime(Clock::now());
    // The flag is cleared before the server path is brought up to date, and a startd already down
    // is not reported a second time.
    if (flagIsSet(STARTD_UP)) {
        clearFlag(STARTD_UP);
        set_startd_state("Down");
        dprintfx(dbg::ALWAYS, "Startd on machine %s is down\n", name().c_str());
        update_serverpath();
    }
    // Tests the flag and not the state, which was set to 7 above and would no longer tell whether
    // the schedd had been up. It comes last because schedd_down gives the machine lock up on its
    // way; the caller must therefore hold that lock.
    if (flagIsSet(SCHEDD_UP)) schedd_down();
}

// ---------------------------------------------------------------- check_schedd

int cmMachine::check_schedd() {
    const char* const fn = "int cmMachine::check_schedd()";
    lockMachine(fn);
    int up = 1;
    // A schedd that went down will not finish its send. Clearing SEND_ALL_ACTIVE lets the next
    // schedd_reset queue a new one, and taking the marks off keeps verify_steps from terminating
    // steps merely because the send broke off.
    if (!flagIsSet(SCHEDD_UP)) {
        clearFlag(SEND_ALL_ACTIVE);
        schedd_steppath.scan(&cmMachine::set_verify_off);
        up = 0;
    }
    unlockMachine(fn);
    return up;
}

// ---------------------------------------------------------------- verify_steps

void cmMachine::verify_steps() {
    const char* const fn = "void cmMachine::verify_steps()";
    // Works in two rounds: the scan gathers the marked steps, each with a reference, and the loop
    // terminates them after the scan is over, so that the queues are not changed from inside the
    // walk over the index.
    std::vector<cmStep*> flagged;
    schedd_steppath.scan(&cmMachine::add_verify_steps, &flagged);

    JobStartPreemptCollection* c =
        schedulerIs(scheduler_type::BACKFILL) ? JobStartPreemptCollection::theInstance() : nullptr;
    if (c) c->lock().write(fn);
    RecordChanges& daemon = RecordChanges::tell();
    for (cmStep* step : flagged) {
        cmStep::writeLock(step, fn, __LINE__);
        // A step terminated meanwhile by another path is left as it is: it
        // is filed as Terminated already.
        if ((step->cmFlags & cmStep::VERIFY) && step->state() != Step::TERMINATED) {
            // The step leaves the queues under its old state and enters them as TERMINATED;
            // changing the state first would have it looked for under a state it was not filed by.
            // The position from the first handler is carried over to the second, which runs once
            // the step is filed.
            daemon.stepLeavesQueues(step);
            step->state(Step::TERMINATED);
            JobStartPreemptCollection::Position at{};
            if (c) at = c->terminateSuccessEventHandler(step);
            daemon.stepEntersQueues(step);
            if (c) c->postTerminateSuccessEventHandler(step, at);
        }
        cmStep::unlock(step, fn, __LINE__);
        step->rel_ref(fn);
    }
    if (c) c->lock().release(fn);
    // Cleared last, so that a schedd_reset during the loop neither marks steps nor queues another
    // full send.
    lockMachine(fn);
    clearFlag(SEND_ALL_ACTIVE);
    unlockMachine(fn);
}

// ---------------------------------------------------------------- scan callbacks

int cmMachine::set_verify_on(cmStep* step, void* a, void* b) {
    // The scan hands its optional arguments on to the callback. This one takes none, so a non-null
    // a or b means it was started with the wrong arguments.
    if (!step || a || b) QW_FATAL("Invalid entry to set_verify_on (%p %p %p).", step, a, b);
    const char* const fn = "static int cmMachine::set_verify_on(cmStep*, void*, void*)";
    cmStep::writeLock(step, fn, __LINE__);
    step->cmFlags |= cmStep::VERIFY;
    cmStep::unlock(step, fn, __LINE__);
    return 1;
}

// The counterpart of set_verify_on, used by check_schedd when the schedd is down; it clears the
// VERIFY bit alone and leaves the other cmFlags.
int cmMachine::set_verify_off(cmStep* step, void* a, void* b) {
    if (!step || a || b) QW_FATAL("Invalid entry to set_verify_off (%p %p %p).", step, a, b);
    const char* const fn = "static int cmMachine::set_verify_off(cmStep*, void*, void*)";
    cmStep::writeLock(step, fn, __LINE__);
    step->cmFlags &= ~cmStep::VERIFY;
    cmStep::unlock(step, fn, __LINE__);
    return 1;
}

int cmMachine::add_verify_steps(cmStep* step, void* list, void* b) {
    if (!step || !list || b)
        QW_FATAL("Invalid entry to add_verify_steps (%p %p %p).", step, list, b);
    const char* const fn = "static int cmMachine::add_verify_steps(cmStep*, void*, void*)";
    cmStep::writeLock(step, fn, __LINE__);
    if (step->cmFlags & cmStep::VERIFY) {
        // Keeps the step alive between the scan and the loop in verify_steps, which gives this
        // reference back for every entry, terminated or not.
        step->get_ref(nullptr);
        static_cast<std::vector<cmStep*>*>(list)->push_back(step);
    }
    cmStep::unlock(step, fn, __LINE__);
    return 1;
}
