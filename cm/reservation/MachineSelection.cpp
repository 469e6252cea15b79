// What the reservations ask of the machines: which reservation holds a
// machine at a point of the backfill timeline.
#include "cm/records/cmMachine.h"
#include "cm/reservation/ReservationState.h"
#include "cm/reservation/cmReservation.h"
#include "cm/timeline/ReservationHolder.h"
#include "cm/timeline/TimelineState.h"
#include "model/VirtualSpaces.h"

string cmMachine::getOverlapReservationID(int v) {
    if (v < 0) return string("");
    if (v == 0) {
        string id;
        ReservationState::the().active_reservation_path.scan([&](cmReservation* r, void*, void*) {
            if (id.empty() && r->namesMachine(name())) id = r->id();
        });
        return id;
    }
    if (v >= virtual_spaces().count()) return string("");
    // The allocation that owns the space names the reservation; its
    // machines are not asked (the caller found this machine's amount full).
    SimpleVector<ResourceAllocation*>& list = TimelineState::the().resource_allocations;
    for (int i = 0; i < list.size(); ++i) {
        ResourceAllocation* a = list[i];
        if (!a || a->virtualSpace != v) continue;
        if (auto* r = dynamic_cast<ReservationAllocation*>(a)) return r->reservationId();
    }
    return string("");
}
