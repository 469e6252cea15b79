/*
 * Carries out state changes that a machine's daemons report or ask for: draining, resuming and
 * flushing the startd, and draining or resuming classes. Each handler traces the receipt, finds
 * the peer machine and makes its change in a callback that underMachineLock runs between lock and
 * unlock. Drain and Resume record the new state at once, while Flush only queues an order. The
 * class handler must decode its parameters first, as they name the classes to mark.
 */
#include "cm/commands/DrainCommands.h"

#include "api/CtlParms.h"
#include "cm/protocol/PeerOrders.h"
#include "cm/records/RecordChanges.h"
#include "cm/records/cmMachine.h"
#include "log/Log.h"
#include "model/QwRunclass.h"
#include "model/QwRunpolicy.h"
#include "thread/Clock.h"

// ---------------------------------------------------------------- the common part

cmMachine* MachineStateCommand::peerMachine(const char* fn) {
    // The cast also gives null when there is no machine at all, so one test covers a missing peer
    // and one that is not a cmMachine; callers must stop on null.
    auto* m = dynamic_cast<cmMachine*>(machine());
    if (!m)
        dprintfx(dbg::ALWAYS, "%s: the request names no machine of the cluster; nothing done.\n",
                 fn);
    return m;
}

void MachineStateCommand::underMachineLock(const char* fn, cmMachine* m,
                                          const std::function<void()>& change) {
    dprintfx(dbg::LOCKING, "%s: Requesting lock for machine %s.\n", fn, m->name().c_str());
    m->lockMachine(fn);
    dprintfx(dbg::LOCKING, "%s: Acquired lock for machine %s.\n", fn, m->name().c_str());
    // A return inside change leaves only the callback, so the unlock below still follows.
    change();
    m->unlockMachine(fn);
    dprintfx(dbg::LOCKING, "%s: Released lock for machine %s.\n", fn, m->name().c_str());
}

// ---------------------------------------------------------------- 45

void DrainInboundTransaction::do_command() {
    const char* const fn = "virtual void DrainInboundTransaction::do_command()";
    logReceipt(dbg::TIMER, nullptr, "DrainStartd");
    cmMachine* m = peerMachine(fn);
    if (!m) return;
    underMachineLock(fn, m, [m] {
        m->setLastUpdateTime(Clock::now());
        m->set_startd_state("Drain");
        m->update_serverpath();
    });
}

// ---------------------------------------------------------------- 46

const char* ResumeInboundTransaction::resumedState(cmMachine& m) {
    if (m.get_startd_running() <= 0) return "Idle";
    QwRunpolicy* policy = m.runpolicy();
    if (!policy || policy->max_starters() < 0) return "Running";
    int inUse = 0;
    // Negative counts are passed over so that they cannot hide starters in use: with 4 starters
    // allowed, counts of 3, -1 and 1 give 4, not 3, and the state is Busy.
    for (QwRunclass* c : policy->classes().records())
        if (c->inuse() > 0) inUse += c->inuse();
    return inUse < policy->max_starters() ? "Running" : "Busy";
}

void ResumeInboundTransaction::do_command() {
    const char* const fn = "virtual void ResumeInboundTransaction::do_command()";
    logReceipt(dbg::TIMER, nullptr, "ResumeStartd");
    cmMachine* m = peerMachine(fn);
    if (!m) return;
    underMachineLock(fn, m, [m] {
        // The old state must be looked at before set_startd_state below replaces it, or no Resume
        // order would be queued.
        const string& state = m->get_startd_state();
        // Only a startd that stopped its steps has something to take up again.
        if (state == "Suspend" || state == "Flush") m->queueStartd(new ResumeCommand);
        m->setLastUpdateTime(Clock::now());
        m->set_startd_state(resumedState(*m));
        m->update_serverpath();
    });
}

// ---------------------------------------------------------------- 47

void FlushInboundTransaction::do_command() {
    const char* const fn = "virtual void FlushInboundTransaction::do_command()";
    logReceipt(dbg::TIMER, nullptr, "Flush Startd");
    cmMachine* m = peerMachine(fn);
    if (!m) return;
    // The state and the update time are the startd's next report's to tell.
    underMachineLock(fn, m, [m] { m->queueStartd(new FlushCommand); });
}

// ---------------------------------------------------------------- 85, 86

int ClassDrainCommand::markClasses(cmMachine& m, const Vector<string>& names, bool drain) {
    QwRunpolicy* policy = m.runpolicy();
    if (!policy || names.size() == 0) return 0;
    // Only the drained bit changes: with that bit 0x2, a state of 0x5 becomes 0x7 on a drain and
    // goes back to 0x5 on a resume.
    auto mark = [drain](QwRunclass* c) {
        c->set_state(drain ? (c->state() | QwRunclass::DRAINED)
                           : (c->state() & ~QwRunclass::DRAINED));
    };
    int marked = 0;
    // The word counts only in first place; further on it is looked up like a class name. An empty
    // list was turned away above, so names[0] exists.
    if (names[0] == "allclasses") {
        for (QwRunclass* c : policy->classes().records()) {
            mark(c);
            ++marked;
        }
        return marked;
    }
    for (int i = 0; i < names.size(); ++i) {
        // A name listed twice is counted twice, though marking it again changes nothing.
        if (QwRunclass* c = policy->find_class(names[i].c_str())) {
            mark(c);
            ++marked;
        }
    }
    return marked;
}

void ClassDrainCommand::do_command() {
    const char* const fn = drain_ ? "virtual void DrainClassInboundTransaction::do_command()"
                                  : "virtual void ResumeClassInboundTransaction::do_command()";
    logReceipt(dbg::TIMER, nullptr, drain_ ? "DrainClass" : "ResumeClass");
    Parms<CtlParms> parms = decodeParms<CtlParms>();
    // The status tells only that the parameters arrived: an empty class list or a missing machine
    // below leaves it at 1.
    setStatus(parms ? 1 : 0);
    if (!parms) {
        dprintfx(dbg::ALWAYS, drain_ ? "CM: Cannot receive drain parameters, command not executed.\n"
                                     : "CM: Cannot receive resume parameters, command not executed.\n");
        return;
    }
    if (!drain_) dprintfx(dbg::ALWAYS, "Got RESUME_CLASS command.\n");
    const Vector<string>& names = parms->classes();
    if (names.size() == 0) {
        dprintfx(dbg::ALWAYS, drain_
                                  ? "CM: No drain class list specified, command not executed.\n"
                                  : "CM: No resume class list specified, command not executed.\n");
        return;
    }
    if (drain_) dprintfx(dbg::ALWAYS, "Got DRAIN_CLASS command.\n");
    cmMachine* m = peerMachine(fn);
    if (!m) return;
    underMachineLock(fn, m, [&] {
        // The marks come first so that the steps after them work from the new class states. Those
        // steps run even when no name matched, as the count is not looked at.
        markClasses(*m, names, drain_);
        m->set_initiators();
        RecordChanges::tell().machineChanged(m);
        m->update_serverpath();
    });
}
