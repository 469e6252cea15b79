/*
 * Detects machines that have gone silent and passes the news to the schedds of their steps. A pass
 * first surveys the machines under shared locks and merely collects suspects, then takes the
 * Queues lock, tests each suspect again under its exclusive lock and declares it down. Machines
 * with steps then wait on machine_down_list, so that a startd gets one more interval to report
 * before an order goes out. For that reason the list left by the previous pass is drained before
 * the new candidates join it; the other order would announce a machine in the very pass that found
 * it.
 */
#include "cm/daemon/MachineMonitor.h"

#include <cstdint>
#include <vector>

#include "cm/daemon/cm.h"
#include "cm/protocol/MonitorOrders.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "log/Log.h"
#include "thread/Clock.h"
#include "trans/Machine.h"

namespace {

const char* const kPass = "cm::monitor_machines";
// The next two labels tell apart the references taken here: one for a machine's place on
// machine_down_list, one for what a pass holds on its suspects and steps. A get_ref and the
// rel_ref that balances it carry the same label.
const char* const kListLabel = "cm::machine_down_list";
const char* const kPassLabel = "void cm::monitor_machines_pass(int)";

bool hasSteps(cmMachine& m) {
    return m.machine_steps.count() > 0;
}

// Either flag is enough for a silent machine to be declared down; joining the candidates after
// that also takes STARTD_UP and steps.
bool daemonConnected(cmMachine& m) {
    return m.flagIsSet(cmMachine::CONNECTED) || m.flagIsSet(cmMachine::STARTD_UP);
}

void lockShared(cmMachine& m) {
    dprintfx(dbg::LOCKING, " LOCK: Requested shared lock for cm_machine for machine %s in %s\n",
             m.name().c_str(), kPass);
    m.lockMachineRead(kPass);
    dprintfx(dbg::LOCKING, " LOCK: Acquired shared lock for cm_machine for machine %s in %s\n",
             m.name().c_str(), kPass);
}

void unlockShared(cmMachine& m) {
    m.unlockMachine(kPass);
    dprintfx(dbg::LOCKING, " LOCK: Released shared lock for cm_machine for machine %s in %s\n",
             m.name().c_str(), kPass);
}

void lockExclusive(cmMachine& m) {
    dprintfx(dbg::LOCKING, " LOCK: Requested lock for cm_machine for machine %s in %s\n",
             m.name().c_str(), kPass);
    m.lockMachine(kPass);
    dprintfx(dbg::LOCKING, " LOCK: Acquired lock for cm_machine for machine %s in %s\n",
             m.name().c_str(), kPass);
}

void unlockExclusive(cmMachine& m) {
    m.unlockMachine(kPass);
    dprintfx(dbg::LOCKING, " LOCK: Released lock for cm_machine for machine %s in %s\n",
             m.name().c_str(), kPass);
}

// Compares addresses, not names, in a linear walk; the caller holds the Queues lock.
bool listed(UiList<cmMachine>& list, cmMachine* m) {
    UiList<cmMachine>::cursor_t cur = nullptr;
    while (cmMachine* e = list.next(cur))
        if (e == m) return true;
    return false;
}

}  // namespace

void MonitorMachines::IntervalAction() {
    dprintfx(dbg::TIMER, "MonitorMachines::IntervalAction: Entered\n");
    // The period is in milliseconds and the pass wants seconds: 300000 becomes 300, and a fraction
    // is cut off, so 1500 becomes 1.
    cm::daemon().monitor_machines_pass(interval() / 1000);
    dprintfx(dbg::TIMER, "MonitorMachines::IntervalAction: Exiting\n");
}

void cm::clear_machine_down_list() {
    while (cmMachine* m = machine_down_list.delete_first()) m->rel_ref(kListLabel);
}

void cm::monitor_machines_pass(int update) {
    // One clock reading serves the whole pass. A report that arrives between the survey and the
    // second test makes now - last zero or negative there, which clears the suspect.
    const int64_t now = Clock::now();
    dprintfx(dbg::PARAMS, "Entering Monitor Machines interval - %d secs \n", update);

    // Phase 1: the survey. A suspect is held with a reference of the pass,
    // since MachineSync is given up before phase 2 looks at it again.
    std::vector<cmMachine*> suspects;
    Machine::forEach([&](Machine& base) {
        auto* m = dynamic_cast<cmMachine*>(&base);
        if (!m || !m->isCurrent()) return;
        lockShared(*m);
        bool suspect = false;
        const int64_t last = m->lastUpdateTime();
        if (daemonConnected(*m)) {
            dprintfx(dbg::PARAMS, "DEBUG cm_machine %s current time - time_stamp %d, update %d \n",
                     m->name().c_str(), i64toi32(now - last), update);
            // The comparison is strict: with an update of 300, a report 300 seconds old still
            // passes and one 301 seconds old does not.
            if (now - last > update) suspect = true;
        }
        // The flag word is atomic and only this pass sets or clears the due
        // bit under a shared hold, so the pacing needs no exclusive lock.
        if (m->flagIsSet(cmMachine::VERIFY_JOBS_DUE)) {
            dprintfx(dbg::PARAMS, "Queueing VerifyJobsOutboundTransaction to Startd %s\n",
                     m->name().c_str());
            m->queueStartd(new VerifyJobsOutboundTransaction());
            // Clearing the bit makes the next pass look at INITIATORS_UNACCOUNTED again, so a
            // lasting mismatch alternates between a pass that sets the bit and a pass that sends.
            // The order goes out on the due bit alone, even if the mismatch has ended since.
            m->clearFlag(cmMachine::VERIFY_JOBS_DUE);
        } else if (m->flagIsSet(cmMachine::INITIATORS_UNACCOUNTED)) {
            m->setFlag(cmMachine::VERIFY_JOBS_DUE);
        }
        // A time of 0 means that no report ever came. Such a machine may have neither flag set, so
        // the age test above would not catch it.
        if (last == 0 && hasSteps(*m)) {
            dprintfx(dbg::ALWAYS,
                     "cm_machine %s is never up, but jobs are running in that machine\n",
                     m->name().c_str());
            suspect = true;
        }
        unlockShared(*m);
        if (suspect) {
            // Taken inside the forEach callback, while the machine is still sure to exist; the
            // matching release is the last statement of the pass.
            m->get_ref(kPassLabel);
            suspects.push_back(m);
        }
    });

    if (suspects.empty() && machine_down_list.empty()) return;

    lockQueues("monitor_machines");

    // 2a: the suspects, tested again with fresh flags.
    std::vector<cmMachine*> candidates;
    for (cmMachine* m : suspects) {
        lockExclusive(*m);
        const int64_t last = m->lastUpdateTime();
        if (daemonConnected(*m) && now - last > update) {
            // Decided before machine_down() is called, on the flags and steps the machine had
            // while it still counted as up.
            if (m->flagIsSet(cmMachine::STARTD_UP) && hasSteps(*m)) {
                candidates.push_back(m);
                dprintfx(dbg::PARAMS, "cm_machine %s added to machine-down-candidate list\n",
                         m->name().c_str());
            }
            dprintfx(dbg::ALWAYS, "cm_machine %s down\n", m->name().c_str());
            m->machine_down();
        } else if (last == 0 && hasSteps(*m)) {
            // This machine is listed without machine_down(). While it stays unreported and keeps
            // steps, every pass makes it a candidate again, so its steps are announced again from
            // the second pass on.
            candidates.push_back(m);
            dprintfx(dbg::PARAMS,
                     "cm_machine %s added tomachine-down-candidate list because there is "
                     "nostartd update\n",
                     m->name().c_str());
        }
        unlockExclusive(*m);
    }

    // 2b: the machines listed by the previous pass. Every listed machine is
    // visited and leaves the list: one whose startd came back silently, the
    // others after their steps were gathered for the schedds.
    std::vector<cmStep*> toBeAdded;  // each once, with a reference of the pass
    while (cmMachine* m = machine_down_list.delete_first()) {
        lockExclusive(*m);
        if (!m->flagIsSet(cmMachine::STARTD_UP)) {
            m->down_checks += 1;
            dprintfx(dbg::PARAMS, "cm_machine %s down count is now %d\n", m->name().c_str(),
                     m->down_checks);
            BT_Path::NodePath p(0, 5);
            for (cmStep* s = m->machine_steps.locate_first(p); s;
                 s = m->machine_steps.locate_next(p)) {
                dprintfx(dbg::PARAMS, "cm_step %s added to to_be_added_steps, mode %d\n",
                         s->id().c_str(), static_cast<int>(s->state()));
                s->downMachines.insert(m->name());
                // The startd verifies its jobs when it reports again.
                if (s->scheddMachine && s->scheddMachine->flagIsSet(cmMachine::SCHEDD_UP))
                    m->setFlag(cmMachine::VERIFY_STARTD);
                // The size tells whether the step is new to this pass. For a step on two down
                // machines the first insert gives 1 and queues the step, the second gives 2 and
                // only adds the name.
                if (s->downMachines.size() == 1) {
                    s->get_ref(kPassLabel);
                    toBeAdded.push_back(s);
                }
            }
        }
        unlockExclusive(*m);
        // Released after the unlock, because this may be the last reference and the lock belongs
        // to the machine.
        m->rel_ref(kListLabel);
    }

    // 2c: the candidates join the list; the next pass announces their steps.
    for (cmMachine* m : candidates) {
        bool found = listed(machine_down_list, m);
        dprintfx(dbg::PARAMS, "cm_machine %s is to be added to machine_down_list, found %d\n",
                 m->name().c_str(), found ? 1 : 0);
        if (!found) {
            // The list needs a reference of its own, since the one in suspects ends with this
            // pass.
            m->get_ref(kListLabel);
            machine_down_list.insert_last(m);
        }
    }

    // 2d: one order per step, naming every machine of the step found down.
    for (cmStep* s : toBeAdded) {
        cmMachine* schedd = s->scheddMachine;
        if (schedd && schedd->flagIsSet(cmMachine::SCHEDD_UP)) {
            schedd->queueSchedd(new MachineDownCommand(s, s->downMachines));
            dprintfx(dbg::PARAMS, "Queued command MachineMayBeDown for step %s to %s\n",
                     s->id().c_str(), schedd->name().c_str());
        }
        // Cleared even when no order could be queued: a name left behind would make the next pass
        // start at size 2 and skip the step.
        s->downMachines.clear();
        s->rel_ref(kPassLabel);
    }

    unlockQueues("monitor_machines");

    // The candidates are borrowed from suspects without a reference of their own, so this release
    // has to stay behind 2c.
    for (cmMachine* m : suspects) m->rel_ref(kPassLabel);
}
