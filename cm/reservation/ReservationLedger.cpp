// The ledger's operations on a reservation record: its known machines, in
// the order of its machine index (cm/timeline/ReservationLedger.cpp does
// the charging).
#include "cm/reservation/cmReservation.h"
#include "cm/timeline/PreemptResourcesTracker.h"

namespace {

// The reservation's known machines in index order, with a reference each
// that the caller gives back (releaseAll).
SimpleVector<cmMachine*> machinesOf(cmReservation* r) {
    SimpleVector<cmMachine*> out(0, 5);
    r->resnodespath.scan([&out](cmMachine* m, void*, void*) {
        m->get_ref("ReservationLedger");
        out.insert(m);
    });
    return out;
}

void releaseAll(SimpleVector<cmMachine*>& machines) {
    for (int i = 0; i < machines.size(); ++i) machines[i]->rel_ref("ReservationLedger");
}

}  // namespace

void PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy(cmReservation* r) {
    if (!r) return;
    SimpleVector<cmMachine*> machines = machinesOf(r);
    virtualByReservation(machines, r->ksPartition(), r->id(), false);
    releaseAll(machines);
}

void PreemptResourcesTracker::increaseRealResourcesWithLockingBy(cmReservation* r) {
    if (!r) return;
    SimpleVector<cmMachine*> machines = machinesOf(r);
    realByReservation(machines, r->ksPartition(), r->id(), true);
    releaseAll(machines);
}

void PreemptResourcesTracker::decreaseRealResourcesWithLockingBy(cmReservation* r) {
    if (!r) return;
    SimpleVector<cmMachine*> machines = machinesOf(r);
    realByReservation(machines, r->ksPartition(), r->id(), false);
    releaseAll(machines);
}
