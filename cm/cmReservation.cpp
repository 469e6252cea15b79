#include "cm/cmReservation.h"

#include "base/CString.h"
#include "cm/Queues.h"

int reservation_compare(void* a, void* b) {
    auto* x = static_cast<cmReservation*>(a);
    auto* y = static_cast<cmReservation*>(b);
    return strcmpx(x->id().c_str(), y->id().c_str());
}

// A reservation against an identifier (the daemon's index of reservations).
int reservation_id_compare(void* a, void* b) {
    auto* r = static_cast<cmReservation*>(a);
    auto* id = static_cast<string*>(b);
    return strcmpx(r->id().c_str(), id->c_str());
}
