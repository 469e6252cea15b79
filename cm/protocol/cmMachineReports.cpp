// What the machine record does with its startd's reports: the machine group
// instance that opens a report, the machine record itself, whether the
// change matters to the scheduler, the startd's availability, the
// initiators and the load estimate, the first report after the daemon
// started (reservations naming the machine, steps found running there, the
// fair-share processor count) and the consumable amounts the report bounds.
#include <algorithm>
#include <cfloat>
#include <climits>
#include <cstdint>
#include <mutex>
#include <vector>

#include "base/CString.h"
#include "cm/protocol/MonitorOrders.h"
#include "cm/records/ClassRec.h"
#include "cm/records/FairShareRecord.h"
#include "cm/records/MachineIndex.h"
#include "cm/records/RecordChanges.h"
#include "cm/records/ServerPathBatch.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmMachineGroup.h"
#include "cm/records/cmStep.h"
#include "cm/reservation/cmReservation.h"
#include "cm/resources/MachineResources.h"
#include "config/QwCluster.h"
#include "config/QwConfig.h"
#include "log/Log.h"
#include "model/FairShare.h"
#include "model/Node.h"
#include "model/NodeMachineUsage.h"
#include "model/QwMachineGroup.h"
#include "model/RSetReq.h"
#include "model/StepVars.h"
#include "stream/QwStream.h"
#include "thread/Clock.h"
#include "thread/NamedLock.h"

namespace {

constexpr uint64_t kReportLog = dbg::DISPATCH;
constexpr uint64_t kHeartbeatLog = 0x2000000;
constexpr uint64_t kRxqLog = dbg::ALWAYS;

// Reports of different machines run side by side; the fair-share processor
// count they add to is the daemon's alone.
std::mutex g_processor_count_mutex;

// a grew by at least step since b (values a peer reported: no overflow).
bool grewBy(int64_t a, int64_t b, int64_t step) {
    // Testing the order first keeps the unsigned subtraction from wrapping, and it can hold a span
    // as wide as -1 to INT64_MAX. Growth of exactly step counts: from 10000 with step 5121, 15121
    // is true and 15120 is false. step must not be negative, or the cast makes it a huge
    // threshold.
    if (a <= b) return false;
    return static_cast<uint64_t>(a) - static_cast<uint64_t>(b) >= static_cast<uint64_t>(step);
}

// An amount a peer reported, as a resource amount (never below 0).
uint64_t amount(int64_t v) {
    // Cast directly, a reported -1 would become 18446744073709551615 and, used as a limit, would
    // bound nothing.
    return v > 0 ? static_cast<uint64_t>(v) : 0;
}

// A switch adapter as it was before the report.
struct AdapterSnapshot {
    QwSwitchAdapter* adapter;  // with a reference
    int windows;
    float connectivity;
};

// Must run before the report is decoded, while the adapters still carry their old values. Each
// entry holds a reference, so the snapshot has to end in freeSnapshot.
std::vector<AdapterSnapshot> snapshotSwitchAdapters(cmMachine& m) {
    std::vector<AdapterSnapshot> out;
    for (QwAdapter* a : m.adapters().records()) {
        if (!a->isType(adapter_kind::SWITCH)) continue;
        auto* swa = dynamic_cast<QwSwitchAdapter*>(a);
        if (!swa) continue;
        swa->get_ref("cmMachine::startdInfo snapshot");
        out.push_back({swa, swa->windowCount(), swa->windowConnectivity()});
    }
    return out;
}

void freeSnapshot(std::vector<AdapterSnapshot>& snapshot) {
    for (AdapterSnapshot& s : snapshot) s.adapter->rel_ref("cmMachine::startdInfo snapshot");
    snapshot.clear();
}

// A report of the same configuration: a switch adapter whose window count
// or connectivity changed changes the machine.
void compareAdapterWindows(cmMachine& m, const std::vector<AdapterSnapshot>& snapshot) {
    // The first difference ends the search, since one machineChanged covers the whole machine.
    // Adapters that came with the report have no entry and are not compared. Connectivity is
    // compared exactly, so even the smallest difference counts.
    const char* const cmp = "void cmMachine::compareAdapterWindows()";
    for (const AdapterSnapshot& snap : snapshot) {
        QwSwitchAdapter* a = snap.adapter;
        if (a->windowCount() != snap.windows) {
            dprintfx(kReportLog,
                     "%s: Adapter window count of %s on %s has changed from %d to %d\n",
                     cmp, a->adapterName().c_str(), m.name().c_str(), snap.windows,
                     a->windowCount());
            RecordChanges::tell().machineChanged(&m);
            return;
        }
        if (a->windowConnectivity() != snap.connectivity) {
            dprintfx(kReportLog,
                     "%s: Adapter window connectivity of %s on %s has changed from "
                     "%f to %f\n",
                     cmp, a->adapterName().c_str(), m.name().c_str(),
                     static_cast<double>(snap.connectivity),
                     static_cast<double>(a->windowConnectivity()));
            RecordChanges::tell().machineChanged(&m);
            return;
        }
    }
}

}  // namespace

// ---------------------------------------------------------------- the group instance

QwMachineGroupInstance* cmMachine::getMachineGroupInstance() {
    // The caller gets a reference of its own and must release it; null comes without one. The
    // reference keeps the instance valid after the machine lock is given back.
    if (machine_group_instance_) machine_group_instance_->get_ref(__PRETTY_FUNCTION__);
    return machine_group_instance_;
}

QwMachineGroup* cmMachine::getConfiguredMachineGroup() {
    if (configured_group_) configured_group_->get_ref(__PRETTY_FUNCTION__);
    return configured_group_;
}

// The new group's reference is taken before the old one's is dropped, and setting the same group
// again does nothing, so the machine holds one reference on whatever group it points to.
void cmMachine::setConfiguredMachineGroup(QwMachineGroup* group) {
    if (group == configured_group_) return;
    if (group) group->get_ref(__PRETTY_FUNCTION__);
    if (configured_group_) configured_group_->rel_ref(__PRETTY_FUNCTION__);
    configured_group_ = group;
}

// Changes only the machine's pointer and its reference. The instance's own list of machines is
// kept by addMachine and removeMachine, which the caller has to call alongside.
void cmMachine::setMachineGroupInstance(QwMachineGroupInstance* instance) {
    if (instance == machine_group_instance_) return;
    if (instance) instance->get_ref(__PRETTY_FUNCTION__);
    if (machine_group_instance_) machine_group_instance_->rel_ref(__PRETTY_FUNCTION__);
    machine_group_instance_ = instance;
}

// Reads the instance that opens a report and settles which one the machine belongs to: the current
// one if the new data is similar to it, else a similar one of the group, else the new one itself.
// Returns 0 only when the read fails. It takes the machine lock itself, so startdInfo calls it
// before locking the machine.
int cmMachine::receive_machine_group_instance(QwStream& s) {
    const char* const fn = "int cmMachine::receive_machine_group_instance(QwStream&)";
    // The lock covers just the fetching of the two pointers; the references taken with them let
    // the read from the stream go on without it.
    lockMachine(fn);
    QwMachineGroupInstance* cur = getMachineGroupInstance();
    QwMachineGroup* group = getConfiguredMachineGroup();
    unlockMachine(fn);

    // The new instance: a copy of the current one, read over from the stream.
    QwMachineGroupInstance* fresh = nullptr;
    // Reading into a copy leaves the current instance, which other machines may share, untouched
    // if the read fails. Its record lock is held only while copying.
    if (cur) {
        ReadGuard r(cur->recordLock(), "QwMachineGroupInstance", fn);
        fresh = new QwMachineGroupInstance(*cur);
    } else {
        fresh = new QwMachineGroupInstance;
    }
    fresh->get_ref(fn);
    s.decode();
    Element* target = fresh;
    if (!Element::route_decode(s, target)) {
        dprintfx(dbg::ALWAYS,
                 "Cannot receive QwMachineGroupInstance update info from startd at %s\n",
                 name().c_str());
        fresh->rel_ref(fn);
        if (cur) cur->rel_ref(fn);
        if (group) group->rel_ref(fn);
        return 0;
    }

    lockMachine(fn);
    // Swap space is kept on the machine, so it moves over and the instance's value becomes -1
    // before instances are compared. Zero or a negative value leaves the machine's figure alone. A
    // machine without a group gets its swap space too.
    if (fresh->swap() > 0) set_swap_space(fresh->swap());
    fresh->update_swap(-1);

    // A machine the configuration gives no group: the instance was read past
    // so that the report stays in step, and the machine keeps what it has.
    if (!group) {
        unlockMachine(fn);
        dprintfx(dbg::ALWAYS | dbg::ERROR, "Machine %s has a NULL machine group.\n",
                 name().c_str());
        fresh->rel_ref(fn);
        if (cur) cur->rel_ref(fn);
        return 1;
    }

    if (cur) {
        bool similar = false;
        {
            ReadGuard r(cur->recordLock(), "QwMachineGroupInstance", fn);
            similar = cur->isSimilar(*fresh);
        }
        if (similar) {
            unlockMachine(fn);
            fresh->rel_ref(fn);
            cur->rel_ref(fn);
            group->rel_ref(fn);
            return 1;
        }
    }

    // From here exactly one of fresh and similar is set, and the branches below rely on that. The
    // reference on similar is released at the end.
    QwMachineGroupInstance* similar = group->findSimilar(*fresh);
    if (similar) {
        fresh->rel_ref(fn);
        fresh = nullptr;
    }
    if (cur) {
        dprintfx(kReportLog, "%s: removing machine %s from cur_mgi %s.\n", fn, name().c_str(),
                 cur->name().c_str());
        // The machine lets go of the instance before the instance lets go of the machine. The
        // reference in cur keeps the instance usable for the member count and deleteInstance; it
        // is released after the unlock. An instance left with 0 members is deleted from the group.
        setMachineGroupInstance(nullptr);
        cur->removeMachine(this);
        int members = 0;
        {
            ReadGuard r(cur->memberMachinesLock(), "memberMachinesLock", fn);
            members = cur->memberCount();
        }
        if (members == 0) group->deleteInstance(cur);
    }
    if (fresh) {
        fresh->setName(group->generateInstanceName());
        dprintfx(kReportLog, "%s: adding machine %s to new_mgi %s.\n", fn, name().c_str(),
                 fresh->name().c_str());
        group->addInstance(fresh);
        setMachineGroupInstance(fresh);
        fresh->addMachine(this);
        // Only the local reference goes; the machine got its own in setMachineGroupInstance.
        fresh->rel_ref(fn);
    } else {
        dprintfx(kReportLog, "%s: adding machine %s to similar_mgi %s.\n", fn, name().c_str(),
                 similar->name().c_str());
        setMachineGroupInstance(similar);
        similar->addMachine(this);
    }
    unlockMachine(fn);
    if (cur) cur->rel_ref(fn);
    if (similar) similar->rel_ref(fn);
    group->rel_ref(fn);
    return 1;
}

// ---------------------------------------------------------------- state and load

StateChangeType_t cmMachine::evalMachineStatus() {
    // Brings STARTD_UP in line with the heartbeat status and returns STATE_STARTD_CHANGED only
    // when the flag really flips. An unknown or unexpected status is logged and leaves the flag as
    // it was.
    const char* const fn = "StateChangeType_t cmMachine::evalMachineStatus()";
    noteChange();  // every startd report comes through here
    StateChangeType_t result = STATE_NOT_CHANGED;
    HeartbeatStatus_t status = machineHeartbeatStatusValue();
    switch (status) {
        case HB_UP:
            if (!flagIsSet(STARTD_UP)) {
                dprintfx(kHeartbeatLog,
                         "HB: %s: %s startd machine status is set from \"%s\" to \"Idle\"\n", fn,
                         name().c_str(), get_startd_state().c_str());
                setFlag(STARTD_UP);
                result = STATE_STARTD_CHANGED;
            }
            break;
        case HB_DOWN:
            if (flagIsSet(STARTD_UP)) {
                dprintfx(kHeartbeatLog,
                         "HB: %s: %s startd machine status is set from \"%s\" to \"Down\"\n", fn,
                         name().c_str(), get_startd_state().c_str());
                clearFlag(STARTD_UP);
                result = STATE_STARTD_CHANGED;
            }
            break;
        case HB_UNKNOWN:
            dprintfx(kHeartbeatLog, "HB: %s: machineHeartbeatStatusValue was HB_UNKNOWN\n", fn);
            break;
        default:
            dprintfx(kHeartbeatLog, "HB: %s: machineHeartbeatStatusValue was UNDEFINED(%d)\n", fn,
                     static_cast<int>(status));
            break;
    }
    // An adapter change outranks the result so far: if the flag flipped in the same call, the flip
    // stands, but the caller sees STATE_ADAPTER_CHANGED. Resetting the mark keeps the next report
    // from telling the same change again.
    if (adapterStateChanged() == 1) {
        dprintfx(kReportLog, "%s: Adapter state changed. Reset of machine %s needed.\n", fn,
                 name().c_str());
        setAdapterStateChanged(0);
        return STATE_ADAPTER_CHANGED;
    }
    return result;
}

// Decides whether the report matters to the scheduler and returns 1 or 0. A nonzero changed forces
// 1; otherwise swap space or disk must have grown by at least 5121, or the load must have moved by
// more than the increment.
int cmMachine::update_from_context(int changed) {
    dprintfx(kReportLog, "Updating from context for %s\n", name().c_str());
    int result = changed ? 1 : 0;
    // Only growth counts: space that went away makes no step fit better.
    if (grewBy(get_swap_space(), last_swap_space, 5121) || grewBy(get_disk(), last_disk, 5121))
        result = 1;

    const float reported = static_cast<float>(get_load_average());
    const double increment = MachineIndex::the().loadavg_increment;
    const double adjusted = adjusted_loadavg;
    // A rise in load counts at once, a fall only when no adjustments are pending. With an
    // increment of 0.5 and an adjusted load of 2.0, a report of 2.75 counts either way, while 1.0
    // counts only if loadavg_adjustments is 0.
    const bool loadChanged = (adjusted - reported > increment && loadavg_adjustments == 0) ||
                             (reported - adjusted > increment);
    if (loadChanged) {
        dprintfx(kReportLog,
                 "Machine %s  loadavg = %5.2f, old loadavg = %5.2f, LoadAvgIncrement = %5.2f\n",
                 name().c_str(), static_cast<double>(reported), adjusted, increment);
        adjusted_loadavg = reported;
        result = 1;
    } else {
        dprintfx(kReportLog,
                 "Machine %s  loadavg = %5.2f, old loadavg = %5.2f, LoadAvgIncrement = %5.2f, "
                 "NOT CHANGED\n",
                 name().c_str(), static_cast<double>(reported), adjusted, increment);
    }
    // The baselines move only with a result of 1, so slow growth adds up: from a baseline of
    // 10000, a report of 13000 changes nothing, and a following 16000 counts as growth of 6000.
    // Moving them on each report would lose this.
    if (result == 1) {
        last_swap_space = get_swap_space();
        last_disk = get_disk();
        if (loadavg_adjustments == 0) adjusted_loadavg = reported;
    }
    // Counted down after the tests above: with 1 pending, a fall in load is still ignored in this
    // report and can count in the next.
    if (loadavg_adjustments > 0) loadavg_adjustments -= 1;
    return result;
}

// ---------------------------------------------------------------- the report

int cmMachine::startdInfo(QwStream& s) {
    // Applies one report under the server path lock and then the machine lock, in that order.
    // Returns 1 only if both the group instance and the machine record were read. Work that has to
    // wait until the machine lock is released is collected in the two vectors below.
    const char* const fn = "int cmMachine::startdInfo(QwStream&)";
    MachineIndex& index = MachineIndex::the();
    RecordChanges& daemon = RecordChanges::tell();
    dprintfx(kReportLog, "STARTD update for \"%s\"\n", name().c_str());

    // 2. The server path stays as it is while the report is applied (a
    // report batch holds it already).
    const bool inBatch = ServerPathBatch::active();
    if (!inBatch) lock_read(index.serverpath.lock(), "serverpath", fn);

    int result = 0;
    std::vector<cmReservation*> reservationsFound;
    std::vector<cmStep*> windowRecovery;
    if (receive_machine_group_instance(s)) {
        // 4.
        lockMachine(fn);
        if (cmMachineGroup* g = machine_group) {
            TracedHold held(g->lock(), HoldMode::EXCLUSIVE, cmMachineGroup::kLockTexts, fn,
                            static_cast<void*>(g));
            g->setPending(this);
        }

        // 5. A startd back after being down confirms the jobs it runs.
        if (!flagIsSet(STARTD_UP) && flagIsSet(VERIFY_STARTD)) {
            // Clearing VERIFY_STARTD keeps the next report from queuing a second order, and
            // VERIFY_SENT sends this report through check_initiators further down. The test has to
            // stand here, before STARTD_UP is set for this report.
            queueStartd(new VerifyJobsOutboundTransaction);
            clearFlag(VERIFY_STARTD);
            setFlag(VERIFY_SENT);
        }

        // 6, 7.
        std::vector<AdapterSnapshot> snapshot = snapshotSwitchAdapters(*this);
        const int smt = get_smt_state();
        s.decode();
        Element* target = this;
        result = Element::route_decode(s, target) ? 1 : 0;

        // 8.
        if (result) {
            setLastUpdateTime(Clock::now());
            scrubAdapterList();
            if (evalMachineStatus() != STATE_NOT_CHANGED)
                RecordChanges::tell().machineChanged(this);

            bool wantCycle = false;
            int changed = 0;
            if (!flagIsSet(STARTD_UP)) {
                // For a startd still marked down here, the adjusted load starts at the reported
                // one with no adjustments pending. update_from_context then finds no load
                // difference, so the cycle is asked for directly.
                adjusted_loadavg = static_cast<float>(get_load_average());
                setFlag(STARTD_UP);
                down_checks = 0;
                loadavg_adjustments = 0;
                dprintfx(kReportLog, "Marking startd available in machine object for %s\n",
                         name().c_str());
                wantCycle = true;
            }

            // A configuration time of 0 makes the report count as a new configuration: the
            // remembered times become -1, and 0 differs from -1 in the next test. That test stores
            // the 0, but another report with 0 resets it again.
            if (get_startd_configtime() == 0) {
                startd_configtime_seen = -1;
                startd_microsec_seen = -1;
            }
            if (get_startd_configtime() != startd_configtime_seen ||
                get_startd_microsec_time() != startd_microsec_seen) {
                startd_configtime_seen = get_startd_configtime();
                startd_microsec_seen = get_startd_microsec_time();
                set_initiators();
                RecordChanges::tell().machineChanged(this);
                changed = 1;
            } else {
                compareAdapterWindows(*this, snapshot);
            }

            if (flagIsSet(NOT_VERIFIED) || flagIsSet(VERIFY_SENT)) check_initiators();

            if (update_from_context(changed)) {
                for (RunClassRec* rc = runclasses.locate_first(); rc;
                     rc = runclasses.locate_next()) {
                    rc->flags &= ~RunClassRec::RESCAN;
                    rc->run_stamp = 0;
                    rc->defer_stamp = 0;
                }
                wantCycle = true;
            }

            update_serverpath();

            // A machine that joins the path asks for the cycle from the
            // server-path thread, once it is filed.
            if (wantCycle && !flagIsSet(SERVERPATH_CHANGE)) {
                dprintfx(dbg::DISPATCH,
                         "StartdInfoInboundTx::do_command requests NEGOTIATOR CYCLE\n");
                daemon.wantCycle();
            }

            // STARTD_SEEN is set inside, so a failed read leaves this work to the next report that
            // succeeds.
            if (!flagIsSet(STARTD_SEEN)) first_report_work(reservationsFound, windowRecovery);
        } else {
            dprintfx(dbg::ALWAYS, "Cannot receive machine update info from startd at %s\n",
                     name().c_str());
        }

        // 9, 10.
        correct_consumables();

        // 11.
        if (smt != get_smt_state()) {
            dprintfx(kReportLog, "smt status was changed on %s\n", name().c_str());
            RecordChanges::tell().machineChanged(this);
        }

        // 12.
        freeSnapshot(snapshot);
        unlockMachine(fn);
    }

    // 13.
    if (!inBatch) lock_release(index.serverpath.lock(), "serverpath", fn);

    // The preempted-window books of the steps that waited for this report:
    // they lock each step before this machine, so only now.
    for (cmStep* step : windowRecovery) {
        // The reference released here is the one the preemption list held; first_report_work
        // passed it on together with the step.
        step->recoveryStepWindowResourcesOnMachine(this);
        step->rel_ref(fn);
    }

    // 14. Reservations hear of the machine once both locks are given back.
    for (cmReservation* r : reservationsFound) {
        r->addMachine(this);
        r->rel_ref(fn);
    }

    // 15. Also after a failed read.
    daemon.machineReported(this);
    return result;
}

// ---------------------------------------------------------------- the first report

void cmMachine::first_report_work(std::vector<cmReservation*>& found,
                                  std::vector<cmStep*>& windowRecovery) {
    // Runs with the machine lock held by startdInfo. Both vectors go back with a reference on each
    // entry, which startdInfo uses and releases after it has given the machine lock back.
    const char* const fn = "void cmMachine::first_report_work()";

    // 1. The reservations that name the machine.
    RecordChanges::tell().reservationsNaming(name(), found, fn);

    // 2. Steps found running here when the daemon restarted.
    std::vector<cmStep*> recovering;
    {
        // The steps are copied out first because the loop over them deletes each from this same
        // list.
        UiLink<cmStep>* cur = nullptr;
        for (cmStep* st = unaccounted_recovery_steps.next(cur); st;
             st = unaccounted_recovery_steps.next(cur))
            recovering.push_back(st);
    }
    for (cmStep* step : recovering) {
        // The CPUs and windows the step's tasks hold here, skipped while the
        // startd had not reported.
        for (int i = 0; i < step->nodeCount(); ++i) {
            Node* node = step->node(i);
            for (int j = 0; node && j < node->machineCount(); ++j) {
                NodeMachineUsage* u = node->usage(j);
                if (u && u->machine() == this)
                    MachineResources::takeCpus(*this, *u, step->stepVars().rsetReq().pcoreReq());
            }
        }
        step->chargeRecoveredWindows(this);
        UiLink<cmStep>* cur = nullptr;
        if (preemption_recovery_steps.delete_elem(step, cur)) {
            dprintfx(kReportLog, "Removing step %s from preemption_recovery_steps_list.\n",
                     step->id().c_str());
            // The list's reference goes with the rebuild, after the lock.
            windowRecovery.push_back(step);
        }
        cur = nullptr;
        dprintfx(kReportLog, "Removing step %s from unaccounted_recovery_steps_list.\n",
                 step->id().c_str());
        // The list's reference is dropped once the step is off the list. A step that was also
        // waiting for its preempted-window books lives on through the other list's reference, now
        // in windowRecovery.
        unaccounted_recovery_steps.delete_elem(step, cur);
        step->rel_ref(fn);
    }
    // Steps waiting only for their preempted-window books.
    {
        while (cmStep* st = preemption_recovery_steps.delete_first()) windowRecovery.push_back(st);
    }

    // 3.
    setFlag(STARTD_SEEN);

    // 4. The machine's processors count for fair share.
    std::lock_guard<std::mutex> g(g_processor_count_mutex);
    // Summed in 64 bits and capped: 2147483640 plus 16 processors gives 2147483647 instead of
    // overflowing int. A negative processor count adds 0. The sum is stored even when fair share
    // is off; only the rate below depends on it being on.
    const int before = cmFairShare::number_of_processors;
    const int64_t sum = static_cast<int64_t>(before) + std::max(get_cpus(), 0);
    cmFairShare::number_of_processors = static_cast<int>(std::min<int64_t>(sum, INT_MAX));
    if (FairShare::isOn.load()) {
        dprintfx(dbg::FAIRSHARE,
                 "FAIRSHARE: %s: number_of_processors has been changed from %d to %d; Machine %s "
                 "has %d processors.\n",
                 fn, before, cmFairShare::number_of_processors.load(), name().c_str(), get_cpus());
        const double oldRate = cmFairShare::cpu_per_share;
        cmFairShare::cpu_per_share = cmFairShare::perShare(cmFairShare::number_of_processors);
        if (cmFairShare::cpu_per_share != oldRate) {
            // This total serves the log line only; the rate itself came from perShare.
            const double total = static_cast<double>(cmFairShare::number_of_processors) *
                                 FairShare::fair_share_interval.load() * 1200.0;
            dprintfx(dbg::FAIRSHARE,
                     "FAIRSHARE: %s: cpu_per_share has changed from %.9g seconds to %.9g "
                     "seconds; total_effective_cpu = %.9g seconds.\n",
                     fn, oldRate, cmFairShare::cpu_per_share.load(), total);
        }
    }
}

// ---------------------------------------------------------------- consumables

void cmMachine::correct_consumables() {
    // 9. ConsumableCpus given as ALL: what the machine has.
    QwResource* cpus = resources().find("ConsumableCpus");
    // Sets the amount and config_consumable_cpus to the machine's processor count. This must come
    // before the bounds below, which read config_consumable_cpus: with 16 processors both become
    // 16, and the ConsumableCpus limit is then 16 as well.
    if (isConsumableCpusEnabled() && cpus && cpus->flagIsSet(QwResource::ALL)) {
        const int n = std::max(get_cpus(), 0);
        dprintfx(kRxqLog,
                 "RXQ(startdInfo): The ALL reserved word was specified. Setting initial resource "
                 "value for ConsumableCpus to %d.\n",
                 n);
        dprintfx(kRxqLog,
                 "RXQ(startdInfo): ConsumableCpus(ALL) initial value= %d , Startd Reported value "
                 "=%d \n",
                 static_cast<int>(cpus->initial()), get_cpus());
        // Compared before the new value is stored, so the scheduler hears only of a real
        // difference. CHANGED is set on each pass regardless.
        if (cpus->initial() != static_cast<uint64_t>(n)) RecordChanges::tell().machineChanged(this);
        cpus->initial(static_cast<uint64_t>(n));
        cpus->setFlag(QwResource::CHANGED);
        config_consumable_cpus = n;
    }

    // 10. Enforced consumables are bounded by what the startd reported.
    QwCluster* c = QwConfig::this_cluster;
    // The ALL handling above applies even without enforcement. The bounds below need a cluster
    // record, enforcement in the cluster and enforcement on this machine.
    if (!c || !c->enforce_resource_usage() || !enforceResources()) return;
    for (QwResource* r : resources().records()) {
        const string& rname = r->name();
        if (!c->resource_enforced(rname.str())) continue;
        // For the log lines only, capped to fit their signed format; the comparisons use the
        // unsigned r->initial().
        const long long initial =
            static_cast<long long>(std::min<uint64_t>(r->initial(), LLONG_MAX));
        if (rname == "ConsumableCpus") {
            // Unlike the memory limits below, this one also raises the amount. With 8 configured,
            // a report of 4 processors sets it to 4, and a later report of 16 brings it back to 8.
            // A negative count gives 0.
            const int limit = std::max(std::min(get_cpus(), config_consumable_cpus), 0);
            if (r->initial() != static_cast<uint64_t>(limit)) {
                dprintfx(kRxqLog,
                         "RXQ(startdInfo): ConsumableCpus current value %d is different with the "
                         "actual available value Startd reported. Resetting to %d.\n",
                         static_cast<int>(initial), limit);
                RecordChanges::tell().machineChanged(this);
                r->initial(static_cast<uint64_t>(limit));
                r->setFlag(QwResource::CHANGED);
            }
        } else if (rname == "ConsumableMemory") {
            const uint64_t limit =
                amount(c->consumable_memory_total() ? get_total_real_memory() : get_real_memory());
            // Only lowers: an amount of 4096 becomes 3000 when 3000 is reported, and a later
            // report of 4096 leaves it at 3000 here.
            if (limit < r->initial()) {
                dprintfx(kRxqLog,
                         "RXQ(startdInfo): ConsumableMemory initial value %lld is greater than "
                         "Startd reported value. Resetting to %lld.\n",
                         initial, static_cast<long long>(limit));
                r->initial(limit);
                r->setFlag(QwResource::CHANGED);
            }
        } else if (rname == "ConsumableVirtualMemory") {
            const uint64_t total = amount(get_total_real_memory());
            const int64_t swap = get_swap_space();
            uint64_t limit = total;
            // Swap space is divided by 1024 before it is added to the memory: a total of 8192 and
            // a swap of 2097152 give a limit of 8192 + 2048 = 10240. A swap below 1024 adds 0, and
            // a zero or negative one is left out.
            if (swap >= 1) {
                limit += static_cast<uint64_t>(swap / 1024);
                dprintfx(kRxqLog,
                         "RXQ(startdInfo): total real memory+large page(%lld) swap space(%lld) \n",
                         static_cast<long long>(total), static_cast<long long>(swap / 1024));
            } else {
                dprintfx(kRxqLog, "RXQ(startdInfo): total real memory+large page(%lld)\n",
                         static_cast<long long>(total));
            }
            dprintfx(kRxqLog,
                     "RXQ(startdInfo): ConsumableVirtualMemory initial_vmemory=%lld, max "
                     "consumable vmem=%lld \n",
                     initial, static_cast<long long>(limit));
            if (limit < r->initial()) {
                dprintfx(kRxqLog,
                         "RXQ(startdInfo): ConsumableVirtualMemory initial value %lld is greater "
                         "than Startd reported value.  Resetting to %lld.\n",
                         initial, static_cast<long long>(limit));
                r->initial(limit);
                r->setFlag(QwResource::CHANGED);
            }
        } else if (rname == "ConsumableLargePageMemory") {
            uint64_t bytes = 0;
            // The shift divides the product by 1048576: a page size of 16777216 and a count of 64
            // give 1073741824, hence a limit of 1024. A product too large for 64 bits is held at
            // UINT64_MAX, so it yields a very high limit and not a small wrapped one. A negative
            // size or count gives a limit of 0.
            if (__builtin_mul_overflow(amount(get_large_page_size()),
                                       amount(get_large_page_count()), &bytes))
                bytes = UINT64_MAX;
            const uint64_t limit = bytes >> 20;
            dprintfx(kRxqLog,
                     "RXQ(startdInfo): ConsumableLargePageMemory initial lpmemory=%lld, max "
                     "consumable lpmem=%lld \n",
                     initial, static_cast<long long>(limit));
            if (limit < r->initial()) {
                dprintfx(kRxqLog,
                         "RXQ(startdInfo): ConsumableLargePageMemory initial value %lld is "
                         "greater than Startd reported value.  Resetting to %lld.\n",
                         initial, static_cast<long long>(limit));
                r->initial(limit);
                r->setFlag(QwResource::CHANGED);
            }
        }
    }
}
