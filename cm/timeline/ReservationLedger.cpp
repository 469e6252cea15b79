// The reservations' unit of each machine's reservation use in the ledger.
#include "cm/ks/cmKsMachine.h"
#include "cm/records/cmMachine.h"
#include "cm/timeline/KestraneLedger.h"
#include "cm/timeline/PreemptResourcesTracker.h"
#include "cm/timeline/ReservationHolder.h"
#include "log/Log.h"
#include "model/VirtualSpaces.h"

namespace {

constexpr uint64_t kBackfill = 0x100000;

// One unit wanted of the machine's reservation use, whatever an earlier use
// left in its requirement.
void wantOne(cmMachine* m) {
    // The amount is topped up only when the reset leaves it below 1, so repeated calls do not pile
    // up units.
    m->reservation_usage.resetRequirement();
    if (m->reservation_usage.getAmountRequirement() < 1)
        m->reservation_usage.increaseRequirement(1);
}

}  // namespace

// Takes no locks itself: virtualByReservation locks the machines before coming here. The charge
// covers the current range of the virtual spaces, which the caller has set.
void PreemptResourcesTracker::decreaseVirtualResourcesBy(SimpleVector<cmMachine*>& machines) {
    VirtualSpaces& vs = virtual_spaces();
    // A range whose end lies before its start is empty and charges nothing, for example current 3
    // with last 2.
    if (vs.last() < vs.current()) return;
    for (int i = 0; i < machines.size(); ++i) {
        wantOne(machines[i]);
        machines[i]->decreaseVirtualResourcesByRequirements(cmMachine::MACHINE_RESERVATION);
        // What the cycle learnt of the machine is renewed.
        machines[i]->noteChange();
    }
}

void PreemptResourcesTracker::increaseVirtualResourcesBy(SimpleVector<cmMachine*>& machines) {
    VirtualSpaces& vs = virtual_spaces();
    // Same empty range test as in the decrease, so a pair of calls over one range either both act
    // or both do nothing.
    if (vs.last() < vs.current()) return;
    for (int i = 0; i < machines.size(); ++i) {
        wantOne(machines[i]);
        machines[i]->increaseVirtualResourcesByRequirements(cmMachine::MACHINE_RESERVATION);
        machines[i]->noteChange();
    }
}

// Charges one of two things: without a partition, one reservation unit on each machine; with one,
// the partition on the Kestrane machine, and the listed machines are then locked but not charged
// themselves.
void PreemptResourcesTracker::virtualByReservation(SimpleVector<cmMachine*>& machines,
                                                   Context* partition, const string& id,
                                                   bool increase) {
    VirtualSpaces& vs = virtual_spaces();
    // Traced before the range is tested, so a line in the log does not prove that anything was
    // charged.
    dprintfx(kBackfill, increase ? "BF PR: VR +V%d..%d(%s)\n" : "BF PR: VR -V%d..%d(%s)\n",
             vs.current(), vs.last(), id.c_str());
    lockMachinesOf(machines);
    if (!partition) {
        if (increase)
            increaseVirtualResourcesBy(machines);
        else
            decreaseVirtualResourcesBy(machines);
    } else if (auto* rp = dynamic_cast<KsPartition*>(partition)) {
        // A Kestrane partition is the Kestrane machine's to count.
        ks_ledger::LockedMachine ks("void PreemptResourcesTracker::virtualByReservation()");
        // The Kestrane machine may be absent, and then nothing is counted. Its guard lives only
        // inside this branch, so it ends before the machines' locks are released.
        if (cmKsMachine* m = ks.get()) {
            if (increase)
                m->increaseVirtualResourcesByReservedPartition(rp);
            else
                m->decreaseVirtualResourcesByReservedPartition(rp);
        }
    }
    unlockMachinesOf(machines);
}

// Counterpart of virtualByReservation for the real resources. It takes the same locks in the same
// order and makes the same choice between machines and partition.
void PreemptResourcesTracker::realByReservation(SimpleVector<cmMachine*>& machines,
                                                Context* partition, const string& id,
                                                bool increase) {
    VirtualSpaces& vs = virtual_spaces();
    // With a last virtual space below zero it returns before tracing or locking.
    if (vs.last() < 0) return;
    dprintfx(kBackfill, increase ? "BF PR: VR +R..V%d(%s)\n" : "BF PR: VR -R..V%d(%s)\n", vs.last(),
             id.c_str());
    lockMachinesOf(machines);
    if (!partition) {
        for (int i = 0; i < machines.size(); ++i) {
            cmMachine* m = machines[i];
            // The real operations work from the requirement held in reservation_usage, so the one
            // unit must be set before either of them runs.
            wantOne(m);
            if (increase)
                m->reservation_usage.increaseRealResourcesByRequirements();
            else
                m->reservation_usage.decreaseRealResourcesByRequirements();
            m->noteChange();
        }
    } else if (auto* rp = dynamic_cast<KsPartition*>(partition)) {
        ks_ledger::LockedMachine ks("void PreemptResourcesTracker::realByReservation()");
        if (cmKsMachine* m = ks.get()) {
            if (increase)
                m->increaseRealResourcesByReservedPartition(rp);
            else
                m->decreaseRealResourcesByReservedPartition(rp);
        }
    }
    unlockMachinesOf(machines);
}

// A null allocation is ignored. The machines' locks are taken further down, so the caller must not
// already hold them, and it must have set the range to be charged.
void PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy(ReservationAllocation* a) {
    if (!a) return;
    virtualByReservation(a->machines(), a->partition(), a->reservationId(), false);
}

void PreemptResourcesTracker::increaseVirtualResourcesWithLockingBy(ReservationAllocation* a) {
    if (!a) return;
    virtualByReservation(a->machines(), a->partition(), a->reservationId(), true);
}
