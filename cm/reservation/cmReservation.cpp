#include "cm/reservation/cmReservation.h"

#include <algorithm>

#include "base/CString.h"
#include "cm/queues/Queues.h"
#include "cm/records/cmMachine.h"
#include "cm/timeline/ReservationHolder.h"
#include "log/Log.h"
#include "thread/NamedLock.h"

cmReservation::~cmReservation() {
    for (cmMachine* m : reserved_machines) m->rel_ref("cmReservation::~cmReservation");
}

bool cmReservation::namesMachine(const string& machine) {
    ReadGuard g(recordLock(), "cmReservation", __PRETTY_FUNCTION__);
    return std::find(machine_list.begin(), machine_list.end(), machine) != machine_list.end();
}

void cmReservation::addMachine(cmMachine* machine) {
    if (!machine) return;
    WriteGuard g(recordLock(), "cmReservation", __PRETTY_FUNCTION__);
    if (std::find(reserved_nodes.begin(), reserved_nodes.end(), machine->name()) ==
        reserved_nodes.end())
        reserved_nodes.push_back(machine->name());
    if (std::find(reserved_machines.begin(), reserved_machines.end(), machine) !=
        reserved_machines.end())
        return;
    machine->get_ref("void cmReservation::addMachine(cmMachine*)");
    reserved_machines.push_back(machine);
    dprintfx(dbg::RESERVATION,
             "RES: cmReservation::addMachine: %s has been added to reserved_nodes of reservation "
             "%s.\n",
             machine->name().c_str(), id().c_str());
}

ReservationAllocation* cmReservation::activeAllocation() {
    SimpleVector<cmMachine*> machines(0, 5);
    int64_t start = 0;
    {
        ReadGuard g(recordLock(), "cmReservation", __PRETTY_FUNCTION__);
        if (!includeFirstOccurrence || (state != SETUP && state != ACTIVE)) return nullptr;
        for (cmMachine* m : reserved_machines) machines.insert(m);
        start = startTime;
    }
    return new ReservationAllocation(this, id(), start, setupLead, duration, machines);
}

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

bool ResourceUpdatingCMReservationContainer::holdsOccurrenceOf(cmReservation* r) const {
    return r && holdsOccurrence(r->id(), r->startTime);
}
