/*
 * Keeps the central manager's record of a reservation: the machines it holds, the schedd, owner
 * and group it belongs to, and the allocations it puts on the timeline. A machine is held by name
 * in reserved_nodes and, once known, also as an object in resnodespath with its bit in
 * reservation_bitmap. The cluster, owner and group totals hang on the counted_ flag, which lets
 * the links change without a record being counted twice. The methods that change machines take the
 * record's own lock and give it up before they call into a machine's reservation list.
 */
#include "cm/reservation/cmReservation.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "cm/records/GroupRec.h"
#include "cm/records/RecordState.h"
#include "cm/records/UserRec.h"
#include "cm/reservation/ReservationState.h"
#include "cm/timeline/ReservationHolder.h"
#include "log/DumpFile.h"
#include "log/Log.h"
#include "thread/NamedLock.h"
#include "trans/Machine.h"

namespace {

// Machines entering and leaving the reservation's index.
constexpr uint64_t kIndex = 0x104000000ULL;
// The reservations' debug dump.
constexpr uint64_t kDump = 0x400000;

bool names(const std::vector<string>& list, const string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

// The known machine of a name, with a reference for the caller, or null.
cmMachine* knownMachine(const string& name) {
    Machine* m = Machine::find_machine(name.c_str(), 1);
    if (!m) return nullptr;
    if (auto* cm = dynamic_cast<cmMachine*>(m)) return cm;
    // The caller gets null for a machine of another type, so the reference from the lookup has to
    // be returned here.
    m->rel_ref("cmReservation");
    return nullptr;
}

}  // namespace

// Raised by initializeCM and lowered by setData. It is atomic because records change it while
// holding only their own lock.
std::atomic<uint32_t> cmReservation::cur_total_reservations{0};

namespace {
Context* createCmReservation() {
    return new cmReservation;
}
}  // namespace

// After this call the context factory builds cmReservation objects for the reservation type.
void cmReservation::registerFactory() {
    ContextFactory::add_context_allocator(Reservation::kType, createCmReservation);
}

// ---------------------------------------------------------------- life

void cmReservation::created() {
    dprintfx(dbg::RESERVATION, "RES: A new cmReservation object has been created.\n");
}

cmReservation::cmReservation() {
    created();
}

cmReservation::cmReservation(const string& id) : Reservation(id) {
    created();
}

// Takes over only the Reservation part. The machine index, the links to schedd, owner and group
// and the count are not filled from it, so initializeCM and addMachines must follow, as in
// fileReceived.
cmReservation::cmReservation(const Reservation& received) : Reservation(received) {
    created();
}

cmReservation::~cmReservation() {
    dprintfx(dbg::RESERVATION, "RES: cmReservation destructor entered for %s.\n", id().c_str());
    // What the indexes still hold would otherwise never be given back.
    resnodespath.clear();
    reswaitpath.clear();
    resrunningstepspath.clear();
    // Returns the reference that initializeCM got from Machine::get_machine.
    if (schedd_machine) schedd_machine->rel_ref("virtual cmReservation::~cmReservation()");
    schedd_machine = nullptr;
}

// Null and the record itself are ignored. Afterwards the record is uncounted and has no owner or
// group record until initializeCM runs again.
void cmReservation::setData(Reservation* other) {
    const char* const fn = "void cmReservation::setData(Reservation*)";
    if (!other || other == this) return;
    Reservation::setData(*other);
    writeLock(fn);
    // The records it was counted in are forgotten: the count goes with them,
    // so that initializeCM counts it once again.
    if (counted_) {
        if (owner_rec) --owner_rec->cur_total_reservations;
        if (group_rec) --group_rec->cur_total_reservations;
        --cur_total_reservations;
        counted_ = false;
    }
    owner_rec = nullptr;
    group_rec = nullptr;
    // While this is off, activeAllocation reports nothing as held.
    include_first_occurrence = true;
    unlock(fn);
    dprintfx(dbg::RESERVATION, "RES: set cmReservation date from %s\n", other->id().c_str());
}

void cmReservation::initializeCM(UserRec* user, GroupRec* groupRec) {
    const char* const fn = "void cmReservation::initializeCM(UserRec*, GroupRec*)";
    // The names are copied first so that the lookups of machine, user and group run without this
    // record's lock.
    readLock(fn);
    const string host = schedd_host;
    const string ownerName = owner;
    const string groupName = group;
    unlock(fn);

    Machine* schedd = host.empty() ? nullptr : Machine::get_machine(host.c_str());
    if (!user && !ownerName.empty())
        user = RecordState::do_get_user(const_cast<char*>(ownerName.c_str()));
    if (!groupRec && !groupName.empty())
        groupRec = RecordState::do_get_group(const_cast<char*>(groupName.c_str()));

    writeLock(fn);
    // The record owns the reference to the new schedd machine. The old one is released after the
    // unlock, which also works out when both are the same machine.
    Machine* oldSchedd = std::exchange(schedd_machine, schedd);
    // Counted once however often it runs.
    if (counted_) {
        // With the owner's total at 3, a second run takes it to 2 and back to 3. If the owner has
        // changed, the old one goes down by one and the new one up by one.
        if (owner_rec) --owner_rec->cur_total_reservations;
        if (group_rec) --group_rec->cur_total_reservations;
        --cur_total_reservations;
    }
    owner_rec = user;
    group_rec = groupRec;
    if (owner_rec) ++owner_rec->cur_total_reservations;
    if (group_rec) ++group_rec->cur_total_reservations;
    const uint32_t total = ++cur_total_reservations;
    counted_ = true;
    dprintfx(dbg::RESERVATION,
             "RES: Adding reservation %s: schedd=%s; cur_total_reservations = %d for cluster, %d "
             "for User %s, %d for Group %s\n",
             id().c_str(), schedd ? schedd->name().c_str() : "", static_cast<int>(total),
             owner_rec ? owner_rec->cur_total_reservations : 0,
             owner_rec ? owner_rec->name : "", group_rec ? group_rec->cur_total_reservations : 0,
             group_rec ? group_rec->name : "");
    unlock(fn);
    if (oldSchedd) oldSchedd->rel_ref(fn);
}

// Owner and group change independently: an empty name leaves that half alone, whatever record is
// passed with it. A null record with a new name is allowed; the name changes and no total goes up
// for it.
void cmReservation::changeReservationOwnerGroup(const string& newOwner, UserRec* user,
                                                const string& newGroup, GroupRec* groupRec) {
    const char* const fn =
        "void cmReservation::changeReservationOwnerGroup(string, UserRec*, string, GroupRec*)";
    writeLock(fn);
    if (!newOwner.empty()) {
        // A record not yet counted only changes its links; initializeCM counts it later.
        if (counted_) {
            if (owner_rec) --owner_rec->cur_total_reservations;
            if (user) ++user->cur_total_reservations;
        }
        owner_rec = user;
        dprintfx(dbg::RESERVATION,
                 "RES: cmReservation::changeReservationOwnerGroup: The owner of reservation %s "
                 "has been changed from %s to %s.\n",
                 id().c_str(), owner.c_str(), newOwner.c_str());
        owner = newOwner;
    }
    if (!newGroup.empty()) {
        if (counted_) {
            if (group_rec) --group_rec->cur_total_reservations;
            if (groupRec) ++groupRec->cur_total_reservations;
        }
        group_rec = groupRec;
        dprintfx(dbg::RESERVATION,
                 "RES: cmReservation::changeReservationOwnerGroup: The group owner of "
                 "reservation %s has been changed from %s to %s.\n",
                 id().c_str(), group.c_str(), newGroup.c_str());
        group = newGroup;
    }
    unlock(fn);
}

// ---------------------------------------------------------------- machines

bool cmReservation::namesMachine(const string& machine) {
    // Goes by the name list, so it is also true for a machine that is reserved by name but not
    // known yet.
    const char* const fn = "bool cmReservation::namesMachine(const string&)";
    readLock(fn);
    const bool found = names(reserved_nodes, machine);
    unlock(fn);
    return found;
}

// Can be called again for the same machine: a listed name is not repeated, and an indexed machine
// ends the call early. If only the name was listed, because the machine was unknown at the time,
// this call completes the entry.
void cmReservation::addMachine(cmMachine* m) {
    const char* const fn = "void cmReservation::addMachine(cmMachine*)";
    if (!m) {
        dprintfx(dbg::RESERVATION, "RES: cmReservation::addMachine: reservation %s: cm_machine==NULL\n",
                 id().c_str());
        return;
    }
    writeLock(fn);
    if (!names(reserved_nodes, m->name())) {
        reserved_nodes.push_back(m->name());
        dprintfx(dbg::RESERVATION,
                 "RES: cmReservation::addMachine: %s has been added to reserved_nodes of "
                 "reservation %s.\n",
                 m->name().c_str(), id().c_str());
    }
    if (cmMachine* there = resnodespath.find_r(m)) {
        dprintfx(kIndex,
                 "RES: cmReservation::addMachine: %s (index %d)  was already enqueued to "
                 "resnodespath of reservation %s.\n",
                 m->name().c_str(), m->machine_number, id().c_str());
        // The lookup returned a reference, which must go back before the early return.
        there->rel_ref(fn);
        unlock(fn);
        return;
    }
    const int ok = resnodespath.enqueue(m, m);
    // The bit is set only if the index took the machine, so that the two agree.
    if (ok) reservation_bitmap.set(m->machine_number);
    dprintfx(kIndex,
             "RES: cmReservation::addMachine: %s (index %d)  has been enqueued to resnodespath "
             "of reservation %s(%s).\n",
             m->name().c_str(), m->machine_number, id().c_str(), ok ? "OK" : "FAILED");
    // Read under the lock and used after it, so that the machine's code runs without this record's
    // lock held. An occurrence record is not entered with the machine; its recurring reservation
    // is.
    const bool occurrence = occurrence_record;
    unlock(fn);
    if (!occurrence) m->addReservation(this);
}

// The list must not be this record's own reserved_nodes, which the calls may extend while the loop
// runs over it.
void cmReservation::addMachines(const std::vector<string>& list) {
    const char* const fn = "void cmReservation::addMachines(Vector<string>&)";
    for (const string& name : list) {
        if (cmMachine* m = knownMachine(name)) {
            addMachine(m);
            m->rel_ref(fn);
            continue;
        }
        // Kept for the machine's first report; listed once, so that taking
        // the machine off later leaves no name behind.
        writeLock(fn);
        if (!names(reserved_nodes, name)) reserved_nodes.push_back(name);
        unlock(fn);
    }
}

// A null list is ignored; a null entry is logged and passed over by addMachine.
void cmReservation::addMachines(SimpleVector<cmMachine*>* machines) {
    if (!machines) return;
    for (int i = 0; i < machines->size(); ++i) addMachine((*machines)[i]);
}

// Removing the machines keeps their names, so the names are cleared in a separate step. A null
// list leaves the reservation with no machines at all. The lock is given up between the steps, so
// other threads can see the reservation empty for a moment.
void cmReservation::replaceMachines(SimpleVector<cmMachine*>* machines) {
    const char* const fn = "void cmReservation::replaceMachines(SimpleVector<cmMachine*>*)";
    removeAllMachines();
    writeLock(fn);
    reserved_nodes.clear();
    unlock(fn);
    addMachines(machines);
}

// With keep_name other than 0 the machine leaves the index and the bitmap while its name stays in
// reserved_nodes. The name is also the entry condition: a machine whose name is not listed is left
// alone.
void cmReservation::removeMachine(cmMachine* m, int keep_name) {
    const char* const fn = "void cmReservation::removeMachine(cmMachine*, int)";
    if (!m) {
        dprintfx(dbg::RESERVATION,
                 "RES: cmReservation::removeMachine: reservation %s: cm_machine==NULL\n",
                 id().c_str());
        return;
    }
    writeLock(fn);
    auto at = std::find(reserved_nodes.begin(), reserved_nodes.end(), m->name());
    if (at == reserved_nodes.end()) {
        dprintfx(dbg::RESERVATION,
                 "RES: cmReservation::removeMachine: %s is not found in reserved_nodes of "
                 "reservation %s.\n",
                 m->name().c_str(), id().c_str());
        unlock(fn);
        return;
    }
    if (keep_name == 0) {
        reserved_nodes.erase(at);
        dprintfx(dbg::RESERVATION,
                 "RES: cmReservation::removeMachine: %s has been removed from reserved_nodes of "
                 "reservation %s.\n",
                 m->name().c_str(), id().c_str());
    }
    // The reference from this lookup keeps the machine alive after it has left the index, until it
    // has let go of the reservation below.
    cmMachine* there = resnodespath.find_r(m);
    // Only the name was known, so there is no index entry, bit or machine list to undo.
    if (!there) {
        unlock(fn);
        return;
    }
    reservation_bitmap.clear(m->machine_number);
    const int ok = resnodespath.dequeue(m);
    dprintfx(kIndex,
             "RES: cmReservation::removeMachine: %s (index %d)  has been dequeued from "
             "resnodespath of reservation %s(%s).\n",
             m->name().c_str(), m->machine_number, id().c_str(), ok ? "OK" : "FAILED");
    const bool occurrence = occurrence_record;
    unlock(fn);
    // The caller's reference keeps this record while the machine lets go.
    if (!occurrence) there->removeReservation(this);
    there->rel_ref(fn);
}

void cmReservation::removeMachines(SimpleVector<cmMachine*>* machines) {
    if (!machines) return;
    // The 0 takes the name off the list together with the machine.
    for (int i = 0; i < machines->size(); ++i) removeMachine((*machines)[i], 0);
}

void cmReservation::removeAllMachines() {
    const char* const fn = "void cmReservation::removeAllMachines()";
    readLock(fn);
    // Works on a copy, since removeMachine takes the write lock itself and the list may change
    // between the calls.
    const std::vector<string> list = reserved_nodes;
    unlock(fn);
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        if (cmMachine* m = knownMachine(*it)) {
            // The 1 keeps the name, so the reservation still tells which machines it was made for.
            removeMachine(m, 1);
            m->rel_ref(fn);
        }
    }
    // A machine that left the machine index since it was added is no
    // longer found by its name, but still reserved here.
    std::vector<cmMachine*> left;
    // The machines are collected with references and removed only after the scan, because
    // removeMachine takes entries out of the very index being scanned.
    resnodespath.scan([&](cmMachine* m, void*, void*) {
        m->get_ref(fn);
        left.push_back(m);
    });
    for (cmMachine* m : left) {
        removeMachine(m, 1);
        m->rel_ref(fn);
    }
}

// ---------------------------------------------------------------- the timeline

ReservationAllocation* cmReservation::activeAllocation() {
    const char* const fn = "ReservationAllocation* cmReservation::activeAllocation()";
    readLock(fn);
    // Comes before the choice of kind, so a one-time reservation reports nothing either while the
    // flag is off.
    if (!include_first_occurrence) {
        unlock(fn);
        return nullptr;
    }
    if (reservation_type != RECURRING) {
        ReservationAllocation* a = allocationWhileHeld();
        unlock(fn);
        return a;
    }
    // A recurring reservation holds its machines through the occurrence now
    // waiting, set up or active; none, nothing is held.
    auto* current = dynamic_cast<cmReservation*>(firstOccurrence());
    // Referenced under this record's lock, so that the occurrence outlives the gap before its own
    // lock is taken; the two locks are not held together.
    if (current) current->get_ref(fn);
    unlock(fn);
    if (!current) return nullptr;
    current->readLock(fn);
    // The allocation is made by the occurrence's record and carries the occurrence's id, start
    // time and machines, not those of the recurring reservation.
    ReservationAllocation* a = current->allocationWhileHeld();
    current->unlock(fn);
    current->rel_ref(fn);
    return a;
}

// Builds an allocation for a start still to come from the names given, not from the machine index.
// Null hosts leave its machine list empty, as for an alternate that brings a partition. Names that
// are not found are left out.
ReservationAllocation* cmReservation::keptAllocation(int64_t start,
                                                     const std::vector<string>* hosts,
                                                     Context* partition) {
    const char* const fn = "ReservationAllocation* cmReservation::keptAllocation(time_t)";
    readLock(fn);
    const int64_t lead = setup_lead;
    const int length = duration;
    const string name = id();
    unlock(fn);
    SimpleVector<cmMachine*> machines(0, 5);
    std::vector<Machine*> found;
    if (hosts)
        for (const string& host : *hosts)
            if (Machine* m = Machine::find_machine(host.c_str(), 1)) {
                // Each machine found is noted before the cast, because its reference must be
                // returned even if it is not a cmMachine. The references last until the allocation
                // has been built.
                found.push_back(m);
                if (auto* cm = dynamic_cast<cmMachine*>(m)) machines.insert(cm);
            }
    auto* a = new ReservationAllocation(this, name, start, lead, length, machines);
    for (Machine* m : found) m->rel_ref(fn);
    a->setPartition(partition);
    // Marks the allocation as one that stays on the timeline from cycle to cycle; activeAllocation
    // does not set this on the ones it returns.
    a->keep = 1;
    return a;
}

// The caller holds this record's lock, since the state, the times and the index are read without
// taking it. In any state but SETUP and ACTIVE the result is null, and that includes
// ACTIVE_SHARED.
ReservationAllocation* cmReservation::allocationWhileHeld() {
    if (state != SETUP && state != ACTIVE) return nullptr;
    SimpleVector<cmMachine*> machines(0, 5);
    resnodespath.scan([&machines](cmMachine* m, void*, void*) { machines.insert(m); });
    // The allocation takes its references while the index still holds the
    // machines.
    return new ReservationAllocation(this, id(), start_time, setup_lead, duration, machines);
}

bool ResourceUpdatingCMReservationContainer::holdsOccurrenceOf(cmReservation* r) const {
    // The id and the start time must both match; a null reservation matches nothing.
    return r && holdsOccurrence(r->id(), r->start_time);
}

// ---------------------------------------------------------------- text

string& cmReservation::to_string(string& out) {
    // Takes no lock itself; print_cmReservation and fileReceived hold the record's read lock
    // around the call.
    Reservation::to_string(out);
    out += "\t RES: reservation_bitmap = ";
    reservation_bitmap.output_vector(out);
    out += "\n";
    out += string::format("\t RES: resnodespath.count() = %d\n", resnodespath.count());
    out += string::format("\t RES: reswaitpath.count() = %d\n", reswaitpath.count());
    out += string::format("\t RES: resrunningstepspath.count() = %d\n",
                          resrunningstepspath.count());
    return out;
}

void print_cmReservation(const char* path) {
    const char* const fn = "void cmReservation::print_cmReservation(char*)";
    // Without a path or with the debug flag off, no file is opened.
    if (!path || !*path || !dprintf_flag_is_set(kDump)) return;
    ReservationState* state = ReservationState::installed();
    if (!state) return;
    FILE* f = open_dump_file(path);
    if (!f) {
        dprintfx(dbg::ALWAYS, "%s: cannot write the reservation dump %s: %s\n", fn, path,
                 strerror(errno));
        return;
    }
    BTreeManager<cmReservation, string>& index = state->global_reservation_path;
    {
        // Held from the first step to the last, because the walk's position p is only good while
        // the tree does not change.
        ReadGuard g(index.lock(), "global_reservation_path.lock", fn);
        BT_Path::NodePath p(0, 5);
        for (cmReservation* r = index.path().locate_first(p); r; r = index.path().locate_next(p)) {
            // Commands and timers change reservations while the dump reads them.
            string text;
            r->readLock(fn);
            r->to_string(text);
            r->unlock(fn);
            // The text is written after the record's lock is given up, so a slow disk does not
            // hold up those who want to change the reservation.
            std::fprintf(f, "%s\n", text.c_str());
        }
    }
    std::fclose(f);
}
