// Reservations on the backfill timeline (members of Hard): an active
// reservation holds its machines in real terms; a waiting one, and each
// future occurrence of a recurring one, is a ReservationAllocation that owns
// a virtual space at the time its machines begin to be held and is charged
// until its end; the steps bound to an active reservation are dispatched
// inside it, which also applies its modes SHARED and REMOVE_ON_IDLE.
#include <algorithm>
#include <vector>

#include "cm/queues/QueueState.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/reservation/ReservationEntry.h"
#include "cm/reservation/ReservationOrders.h"
#include "cm/reservation/ReservationState.h"
#include "cm/reservation/ReservationSteps.h"
#include "cm/reservation/cmReservation.h"
#include "cm/sched/Hard.h"
#include "cm/timeline/ClusterAvailabilityVSpace.h"
#include "cm/timeline/PreemptResourcesTracker.h"
#include "cm/timeline/ReservationHolder.h"
#include "cm/timeline/TimelineState.h"
#include "cm/timeline/VirtualTimeline.h"
#include "config/QwCluster.h"
#include "config/QwConfig.h"
#include "log/Fatal.h"
#include "log/Log.h"
#include "model/VirtualSpaces.h"
#include "stream/QwStream.h"
#include "thread/Clock.h"
#include "thread/NamedLock.h"

namespace {

using PRT = PreemptResourcesTracker;

// These masks choose which trace classes a dprintfx line belongs to. kResCycle is a union:
// 0x100100000 contains the kBackfill bit 0x100000, so a cycle message also belongs to the backfill
// class.
constexpr uint64_t kRes = dbg::RESERVATION;
constexpr uint64_t kIndex = 0x104000000ULL;
constexpr uint64_t kResCycle = 0x100100000ULL;
constexpr uint64_t kEntry = 0x40000000000ULL;
constexpr uint64_t kBackfill = 0x100000;

SimpleVector<ResourceAllocation*>& allocations() {
    return TimelineState::the().resource_allocations;
}

bool contains(const std::vector<int32_t>& v, int n) {
    return std::find(v.begin(), v.end(), n) != v.end();
}

// What the timeline reads of a reservation, under its read lock.
struct Snapshot {
    // Copied rather than referenced, so that the values stay usable after the read lock is
    // released and belong to one moment. Code that waits or dispatches in between must take a
    // fresh snapshot.
    string id;
    int state = 0;
    int mode = 0;
    int type = 0;
    int64_t start = 0;
    int64_t setup = 0;
    int64_t duration = 0;
    // Seconds before start at which the machines begin to be held. With start 1000 and setupLead
    // 100 the hold runs from 900.
    int64_t setupLead = 0;
    // The -1 here and in occurrence stands for none; the callers below test occurrence against -1
    // before they use it as an index.
    int64_t expiration = -1;
    int occurrence = -1;
    bool occurrenceRecord = false;
    RecurringSchedule schedule;
    std::vector<int32_t> canceled;
    std::vector<int32_t> history;
    Context* partition = nullptr;    // not held
    cmReservation* first = nullptr;  // with a reference when set
};

// Reads all fields under one read lock of r, so the caller must not hold r's write lock. With
// withFirst set, the first occurrence gets its reference before the lock is dropped, so it cannot
// go away in between. The caller must then call rel_ref on s.first on each way out, when it is not
// null.
Snapshot snapshot(cmReservation* r, const char* fn, bool withFirst = false) {
    Snapshot s;
    r->readLock(fn);
    s.id = r->id();
    s.state = r->state;
    s.mode = r->mode;
    s.type = r->reservation_type;
    s.start = r->start_time;
    s.setup = r->setup_time;
    s.duration = r->duration;
    s.setupLead = r->setup_lead;
    s.expiration = r->expiration;
    s.occurrence = r->occurrence_id;
    s.occurrenceRecord = r->occurrence_record;
    s.schedule = r->schedule;
    s.canceled = r->canceled_occurrences;
    s.history = r->HistoryPendingOccurrences;
    s.partition = r->ksPartition();
    if (withFirst) {
        s.first = dynamic_cast<cmReservation*>(r->firstOccurrence());
        if (s.first) s.first->get_ref(fn);
    }
    r->unlock(fn);
    return s;
}

// The reservation's known machines in index order (not held).
SimpleVector<cmMachine*> machinesOf(cmReservation* r) {
    SimpleVector<cmMachine*> out(0, 5);
    r->resnodespath.scan([&out](cmMachine* m, void*, void*) { out.insert(m); });
    return out;
}

// A new allocation for the occurrence of r that starts at start: r, its
// partition or its machines, each held by the allocation.
ReservationAllocation* newAllocation(cmReservation* r, const Snapshot& s, int64_t start) {
    SimpleVector<cmMachine*> machines(0, 5);
    if (!s.partition) machines = machinesOf(r);
    auto* a = new ReservationAllocation(r, s.id, start, s.setupLead, static_cast<int>(s.duration),
                                        machines);
    a->setPartition(s.partition);
    return a;
}

// Takes a from the allocation list, the last entry taking its place.
void takeOutOfList(ResourceAllocation* a) {
    SimpleVector<ResourceAllocation*>& list = allocations();
    for (int i = 0; i < list.size(); ++i) {
        if (list[i] != a) continue;
        list[i] = list[list.size() - 1];
        list.remove(list.size() - 1);
        return;
    }
}

// Restores the range a caller of the virtual spaces moved.
class SavedRange {
  public:
    // Remembers current and last on entry and puts them back on any way out of the scope, early
    // returns included. It cannot be copied, since a copy would restore the same range a second
    // time, perhaps over a newer one.
    SavedRange() : current_(virtual_spaces().current()), last_(virtual_spaces().last()) {}
    ~SavedRange() { virtual_spaces().setCurrentAndRangeEnd(current_, last_); }
    SavedRange(const SavedRange&) = delete;
    SavedRange& operator=(const SavedRange&) = delete;

  private:
    int current_;
    int last_;
};

// Marks or frees one machine for the reservation id (status 1 reserve, 0
// free), under the machine's write lock.
void markMachine(cmMachine* m, const string& id, int status, const char* fn) {
    m->lockMachine(fn);
    if (status == 0 && m->reservation_overlap) {
        m->reservation_overlap = 0;
    } else if (status == 1 && m->reservation_usage.getReal() >= 1 &&
               m->reserving_reservation != id) {
        // Another reservation holds it: its claim stays, the overlap is noted.
        m->reservation_overlap = 1;
        m->reserving_reservation = id;
    } else {
        m->reserving_reservation = status == 1 ? id : string();
        m->reservation_usage.setReal(status);
    }
    // Noted before the unlock, so that the change and its mark become visible together.
    m->noteChange();
    m->unlockMachine(fn);
}

// The reservation's new state, through the life cycle when it has set its
// hook; else the state itself and what the timeline makes of it (a shared
// reservation frees its machines, a cancelled one its claims).
void setState(Hard& hard, cmReservation* r, int state) {
    if (ReservationEntryHooks::setReservationStatus) {
        ReservationEntryHooks::setReservationStatus(r, state);
        return;
    }
    r->writeLock("void cmReservation::setReservationStatus(int)");
    r->state = state;
    r->unlock("void cmReservation::setReservationStatus(int)");
    if (state == Reservation::ACTIVE_SHARED) hard.change_reserved_machine_status(r, 0);
    if (state == Reservation::CANCEL) hard.cancel_reservation(r);
}

}  // namespace

// ---------------------------------------------------------------- lookups

ReservationAllocation* Hard::reservation_in_resource_list(cmReservation* r) {
    // Matches on the id alone. Occurrences of a recurring reservation share that id, so for them
    // this returns whichever is listed first; use the overload with a start time to find a
    // particular one.
    if (!r) return nullptr;
    SimpleVector<ResourceAllocation*>& list = allocations();
    for (int i = 0; i < list.size(); ++i) {
        auto* a = dynamic_cast<ReservationAllocation*>(list[i]);
        if (!a || a->reservationId() != r->id()) continue;
        dprintfx(kRes, "%s: VS already in list, vs(%d), reservation id:%s.\n",
                 "ReservationAllocation* Hard::reservation_in_resource_list(cmReservation*)",
                 a->virtualSpace, r->id().c_str());
        return a;
    }
    return nullptr;
}

// The id and the start time together identify one occurrence. insert_reservation_virtual_space
// relies on this to avoid charging the same occurrence twice, so the start must be the exact value
// the allocation was made with, not the setup time.
ReservationAllocation* Hard::reservation_in_resource_list(cmReservation* r, int64_t start) {
    if (!r) return nullptr;
    SimpleVector<ResourceAllocation*>& list = allocations();
    for (int i = 0; i < list.size(); ++i) {
        auto* a = dynamic_cast<ReservationAllocation*>(list[i]);
        if (!a || a->reservationId() != r->id() || a->startTime != start) continue;
        dprintfx(kRes, "%s: VS already in list, start time:%d, vs(%d), reservation id:%s.\n",
                 "ReservationAllocation* Hard::reservation_in_resource_list(cmReservation*, "
                 "time_t)",
                 i64toi32(start), a->virtualSpace, r->id().c_str());
        return a;
    }
    return nullptr;
}

// Looks among the allocations that recover_alt_resource_reservation_occurrence set aside, which
// are not on the timeline and have no virtual space.
ReservationAllocation* Hard::reservation_in_change_resource_list(cmReservation* r,
                                                                 int64_t start) {
    if (!r) return nullptr;
    return findReservationAllocation(TimelineState::the().change_resource_list, r->id(), start);
}

// Rebuilds the reservation entries at the start of another pass. Allocations without keep are
// deleted, kept ones get a new virtual space, and kept ones of the reservation named by id are
// moved to change_resource_list instead. With a null id no allocation is set aside.
void Hard::recover_alt_resource_reservation_occurrence(string* id) {
    dprintfx(kEntry, "recover_alt_resource_reservation_occurence: Entered\n");
    TimelineState& timeline = TimelineState::the();
    SimpleVector<ResourceAllocation*>& list = timeline.resource_allocations;
    SimpleVector<ResourceAllocation*> kept(0, 5);
    // Occurrence numbers are cut from both sides of the comparison, so an id that names one
    // occurrence sets aside the kept allocations of the whole recurring reservation.
    const string base = id ? cut_occurrence_id(*id).first : string();
    for (int i = list.size() - 1; i >= 0; --i) {
        auto* a = dynamic_cast<ReservationAllocation*>(list[i]);
        if (!a) continue;
        // The allocation leaves the list whether it is kept or not, since
        // addReservationVirtualSpace lists the kept ones again. Entries of other types stay,
        // though their order can change.
        list[i] = list[list.size() - 1];
        list.remove(list.size() - 1);
        if (!a->keep) {
            // Only kept allocations live from one pass to the next.
            delete a;
            continue;
        }
        // The old position must not be used again; addReservationVirtualSpace assigns the new one.
        a->virtualSpace = -1;
        if (id && cut_occurrence_id(a->reservationId()).first == base)
            timeline.change_resource_list.insert(a);
        else
            kept.insert(a);
    }
    // Back in the order they were listed.
    SimpleVector<ResourceAllocation*> ordered(0, 5);
    // The scan ran from the end, so kept is reversed; this second reversal restores the order.
    for (int i = kept.size() - 1; i >= 0; --i) ordered.insert(kept[i]);
    addReservationVirtualSpace(ordered, false);
    dprintfx(kEntry, "recover_alt_resource_reservation_occurence: Exiting(%d)\n", ordered.size());
}

// ---------------------------------------------------------------- entering occurrences

void Hard::insert_reservation_virtual_space(int64_t start, int64_t end, string* name,
                                            int occurrence, int include) {
    const char* const fn =
        "void Hard::insert_reservation_virtual_space(time_t, time_t, string*, int, int)";
    dprintfx(kRes, "%s: start_time:%d, end_time:%d\n", fn, i64toi32(start), i64toi32(end));
    dprintfx(kEntry, "insert_reservation_virtual_space: Entered\n");
    ReservationState& state = ReservationState::the();
    bool delayed = false;
    SimpleVector<ResourceAllocation*> made(0, 5);
    {
        // The read lock keeps the tree and its nodes stable during the walk. Each reservation's
        // own lock is taken inside it, through snapshot, so code that holds a reservation's lock
        // should not go on to ask for this one.
        ReadGuard g(state.global_reservation_path.lock(), "global_reservation_path.lock", fn);
        BT_Path::NodePath p(0, 5);
        BTreePath<cmReservation, string>& path = state.global_reservation_path.path();
        for (cmReservation* r = path.locate_first(p); r; r = path.locate_next(p)) {
            if (name && occurrence == -1 && r->id() == *name) continue;
            // This takes a reference on the first occurrence if there is one, so each continue
            // below must release it first.
            Snapshot s = snapshot(r, fn, true);
            if (s.type != Reservation::RECURRING) {
                dprintfx(kRes,
                         "%s: One time reservation status:%s, reservation:%s, start time:%d, end "
                         "time:%d\n",
                         fn, reservation_state(s.state), s.id.c_str(), i64toi32(s.setup),
                         i64toi32(s.start + s.duration));
                if (s.first) s.first->rel_ref(fn);
                // An active one-time reservation already holds its machines in real terms;
                // entering it here too would charge them twice.
                if (s.state != Reservation::WAITING) continue;
                // Both ends are open to touching. A reservation with setup 900, start 1000 and
                // duration 600 covers 900 to 1600: a window that starts at 1600 misses it, since
                // 1600 > 1600 is false, and so does one that ends at 900.
                if (!(s.setup < end && s.start + s.duration > start)) continue;
                if (s.setup < start) {
                    dprintfx(kRes,
                             "%s: reservation:%s setp up delay start time:%d, current "
                             "dispatching time:%d\n",
                             fn, s.id.c_str(), i64toi32(s.setup), i64toi32(start));
                    delayed = true;
                }
                // An allocation kept from an earlier pass may already be listed for this start.
                if (reservation_in_resource_list(r, s.start)) continue;
                made.insert(newAllocation(r, s, s.start));
                dprintfx(kRes,
                         "%s: insert new ReservationAllocation for one time reservation:%s, "
                         "start time:%d\n",
                         fn, s.id.c_str(), i64toi32(s.setup));
                continue;
            }
            dprintfx(kRes, "%s: Recurring reservation:%s\n", fn, s.id.c_str());
            if (s.state == Reservation::CANCEL || s.state == Reservation::COMPLETE) {
                if (s.first) s.first->rel_ref(fn);
                continue;
            }
            // These defaults describe a recurring reservation without a first occurrence. With
            // firstEnd at 0, the test start < firstEnd below fails for a start of 0 or more, so
            // the range is not stepped back to an occurrence that does not exist.
            int c = -1;
            int firstState = Reservation::WAITING;
            int64_t firstSetup = 0;
            int64_t firstEnd = 0;
            if (s.first) {
                Snapshot f = snapshot(s.first, fn);
                c = f.occurrence;
                firstState = f.state;
                // Worked out from start and lead, so it is the moment the hold is due to begin,
                // and with firstEnd it bounds the whole hold, setup included.
                firstSetup = f.start - f.setupLead;
                firstEnd = f.start + f.duration;
                s.first->rel_ref(fn);
            }
            int first = s.schedule.getFirstIncludeInterruptID(start, s.expiration, s.duration);
            // The current occurrence c needs care at the front of the range. Once it has left
            // WAITING it is not a future one, so it is skipped. While it still waits but the
            // schedule has moved past it, it is taken back in: with c 4, first 5, firstEnd 2000
            // and start 1900, first becomes 4.
            if (include != 0) {
                if (first == c && firstState != Reservation::WAITING)
                    ++first;
                else if (first - 1 == c && firstState == Reservation::WAITING && start < firstEnd)
                    --first;
            } else {
                // Without include, a current occurrence that has left WAITING is skipped in the
                // same way, but the range is never stepped back to one the schedule has already
                // passed.
                dprintfx(kRes, "%s: startid:%d, current_id:%d\n", fn, first, c);
                if (first == c && c != -1) {
                    if (firstState != Reservation::WAITING)
                        ++first;
                    else if (firstSetup <= start && firstEnd > start)
                        delayed = true;
                }
            }
            const int last = s.schedule.getLastInterruptID(end, s.expiration, s.setupLead);
            dprintfx(kRes, "%s: recurring reservation:%s overlap startid:%d, endid:%d\n", fn,
                     s.id.c_str(), first, last);
            // An index of -1 means the schedule has no occurrence on that side. First can also
            // exceed last, for instance when the one occurrence in the window was the current one
            // and ++first skipped it.
            if (first == -1 || last == -1 || first > last) continue;
            for (int n = first; n <= last; ++n) {
                // Occurrences before the named one stay on the timeline: with occurrence 5 and a
                // range of 3 to 7, only 3 and 4 are entered.
                if (name && r->id() == *name && n >= occurrence) continue;
                if (contains(s.canceled, n)) continue;
                const int64_t t = s.schedule.timeAtIndex(n);
                // A negative time means the schedule has no such occurrence, and the walk ends. A
                // canceled one is merely stepped over, as later ones may still take place.
                if (t < 0) break;
                dprintfx(kRes, "%s: current Id:%d\n", fn, n);
                if (reservation_in_resource_list(r, t)) continue;
                made.insert(newAllocation(r, s, t));
                dprintfx(kRes,
                         "%s: insert new ReservationAllocation for recurring reservation:%s.%d, "
                         "start time:%d\n",
                         fn, s.id.c_str(), n, i64toi32(t));
            }
        }
    }
    addReservationVirtualSpace(made, delayed);
    dprintfx(kEntry, "insert_reservation_virtual_space: Exiting(%d)\n", made.size());
}

// Puts each allocation on the timeline: it gets a virtual space, its charge is taken from there
// on, and it is listed and handed to the cluster's availability. The entries must be
// ReservationAllocations not yet listed, since nothing here looks for duplicates. The argument
// fake_start affects only the trace; the start itself is decided by comparing with V0.
void Hard::addReservationVirtualSpace(const SimpleVector<ResourceAllocation*>& list,
                                      bool fake_start) {
    const char* const fn =
        "void Hard::addReservationVirtualSpace(const SimpleVector<ResourceAllocation*>&, bool)";
    dprintfx(kEntry, "addReservationVirtualSpace: Entered\n");
    VirtualSpaces& vs = virtual_spaces();
    TimelineState& timeline = TimelineState::the();
    for (int i = 0; i < list.size(); ++i) {
        auto* a = dynamic_cast<ReservationAllocation*>(list[i]);
        if (!a) QW_FATAL("No ReservationAllocation in res_alloc_list[%d].", i);
        const int64_t holderStart = a->getStartTime();
        const int64_t t0 = vs.instant(0);
        // An allocation whose machines are held from before V0 counts from
        // V0: a virtual space before V0 does not exist.
        if (holderStart < t0) {
            a->virtualSpace = VirtualTimeline::addVirtualSpace(t0);
            dprintfx(kRes,
                     "%s: Add new VirtualSpace vs(%d) with fake start time, orig start time:%d, "
                     "insert start time:%d, reservation id:%s\n",
                     fn, a->virtualSpace, i64toi32(holderStart), i64toi32(t0),
                     a->reservationId().c_str());
        } else {
            a->virtualSpace = VirtualTimeline::addVirtualSpace(holderStart);
            if (fake_start)
                dprintfx(kRes, "%s: Add new VirtualSpace vs(%d) start time:%d, reservation id:%s\n",
                         fn, a->virtualSpace, i64toi32(holderStart), a->reservationId().c_str());
        }
        dprintfx(kRes, "%s: Add new VS vs(%d) for reservation %s start time:%d\n", fn,
                 a->virtualSpace, a->reservationId().c_str(), i64toi32(a->startTime));
        // The space is made (and gathered) before the allocation is listed,
        // so that it is not gathered and added both.
        ClusterAvailabilityVSpace* space = timeline.getClusterAvailabilityVSpace();
        ResourceUpdatingContainer* holder = a->createResourceUpdatingContainer();
        {
            // Charging may move the current range, so the caller's range is restored before the
            // loop goes on.
            SavedRange saved;
            holder->decreaseVirtualResources();
        }
        allocations().insert(a);
        space->addResourceContainer(holder);
    }
    dprintfx(kEntry, "addReservationVirtualSpace: Exiting(%d)\n", list.size());
}

// ---------------------------------------------------------------- taking them off

void Hard::removeReservationAllocation(ResourceAllocation* allocation) {
    if (!allocation) return;
    auto* a = dynamic_cast<ReservationAllocation*>(allocation);
    if (!a) QW_FATAL("No ReservationAllocation in resource_alloc.");
    dprintfx(kEntry, "removeReservationAllocation: Entered\n");
    VirtualSpaces& vs = virtual_spaces();
    const int position = a->virtualSpace;
    if (position > 0) {
        // The charge is given back over the spaces from the allocation's own up to the last one
        // that its end reaches. This must come before removeVirtualSpace, while position still
        // names that space.
        vs.setCurrentAndRangeEnd(position,
                                 vs.computeLastInterferingVirtualSpace(a->expectedEndTime()));
        PRT::increaseVirtualResourcesWithLockingBy(a);
    }
    takeOutOfList(a);
    // Asks for an existing availability space only. If there is none, there is no container to
    // take out, and building one just for that would be wasted work.
    if (ClusterAvailabilityVSpace* space =
            TimelineState::the().existingClusterAvailabilityVSpace()) {
        const int at = space->findCMReservationContainer(a);
        if (at >= 0) {
            space->removeResourceContainer(at);
            dprintfx(kRes, "BF PR: %s (s) removed from CAS\n", a->reservationId().c_str());
        } else {
            dprintfx(dbg::ALWAYS, "ERROR: removeReservationAllocation() did not find %s in CAS.\n",
                     a->reservationId().c_str());
        }
    }
    // V0 and a position no space has are never removed.
    if (position > 0) VirtualTimeline::removeVirtualSpace(position);
    // Shows that the allocation is off the timeline, so a second removal would give no resources
    // back and remove no space.
    a->virtualSpace = -1;
    dprintfx(kEntry, "removeReservationAllocation: Exiting(%d)\n", position);
}

// Removes and deletes the allocations of r. For a recurring reservation HistoryPendingOccurrences
// narrows this: with {3} the allocation whose start maps to index 3 goes and that of index 4
// stays, while an empty list means all of them.
void Hard::removeReservationAllocationfromResourcesAllocationList(cmReservation* r) {
    const char* const fn =
        "void Hard::removeReservationAllocationfromResourcesAllocationList(cmReservation*)";
    if (!r) return;
    const Snapshot s = snapshot(r, fn);
    SimpleVector<ResourceAllocation*>& list = allocations();
    for (int i = list.size() - 1; i >= 0; --i) {
        auto* a = dynamic_cast<ReservationAllocation*>(list[i]);
        if (!a || a->reservationId() != s.id) continue;
        if (s.type == Reservation::RECURRING && !s.history.empty() &&
            !contains(s.history, s.schedule.indexAtTime(a->startTime)))
            continue;
        dprintfx(kRes,
                 "Hard::cancel_reservation: Reservation %s has been canceled from VS and Resource "
                 "list.\n",
                 s.id.c_str());
        // Taken off the timeline before the delete, because the removal still reads its end time
        // and looks up its container by pointer.
        removeReservationAllocation(a);
        delete a;
        if (i > list.size()) i = list.size();
    }
}

// Cancels in two parts: the allocations of waiting occurrences are taken off the timeline, then,
// if an occurrence holds machines at this moment, they are freed. For a recurring reservation
// those machines belong to its first occurrence, not to r itself.
void Hard::cancel_reservation(cmReservation* r) {
    const char* const fn = "void Hard::cancel_reservation(cmReservation*)";
    if (!r) return;
    const Snapshot s = snapshot(r, fn, true);
    const int64_t now = Clock::now();
    // Both removeReservationAllocation and the range set below move the current range; the caller
    // gets its own back.
    SavedRange saved;
    dprintfx(kEntry, "cancel_reservation: Entered\n");
    removeReservationAllocationfromResourcesAllocationList(r);
    cmReservation* o = r;
    if (s.type == Reservation::RECURRING && !s.occurrenceRecord) {
        if (!s.first) QW_FATAL("Reservation %s no first occurrence.", s.id.c_str());
        o = s.first;
    }
    const Snapshot os = o == r ? s : snapshot(o, fn);
    // Keeps the running occurrence's machines when the cancel is meant for others: with history
    // {5} and current occurrence 3, told is false and nothing is freed. An empty history covers
    // them all.
    const bool told = s.history.empty() || contains(s.history, os.occurrence);
    // The hold includes its first second and excludes its end. With start 1000, lead 100 and
    // duration 600, machines are freed for a now of 900 to 1599, but not at 1600.
    if (told && now >= os.start - os.setupLead && now < os.start + os.duration) {
        VirtualSpaces& vs = virtual_spaces();
        vs.setCurrentAndRangeEnd(0, vs.computeLastInterferingVirtualSpace(os.start + os.duration));
        dprintfx(kRes,
                 "Hard::cancel_reservation: Reservation %s has been canceled from active status.\n",
                 os.id.c_str());
        // A Kestrane partition is the Kestrane machine's, which is not there.
        if (!os.partition) {
            SimpleVector<cmMachine*> machines = machinesOf(o);
            for (int i = 0; i < machines.size(); ++i) {
                cmMachine* m = machines[i];
                dprintfx(kRes, "Hard::cancel_reservation: Change machine:%s status to free.\n",
                         m->name().c_str());
                m->lockMachine(fn);
                m->reservation_usage.setReal(0);
                m->noteChange();
                m->unlockMachine(fn);
            }
        }
    }
    if (s.first) s.first->rel_ref(fn);
    dprintfx(kEntry, "cancel_reservation: Exiting(%d)\n", 0);
}

// Ends a pass: allocations without keep are taken off and deleted. Kept ones remain listed, and
// recover_alt_resource_reservation_occurrence gives them new spaces later. The availability space
// goes last, because the removals still take their containers out of it.
void Hard::clearReservationVirtualSpace() {
    dprintfx(kEntry, "clearReservationVirtualSpace: Entered\n");
    SimpleVector<ResourceAllocation*>& list = allocations();
    for (int i = list.size() - 1; i >= 0; --i) {
        auto* a = dynamic_cast<ReservationAllocation*>(list[i]);
        if (!a || a->keep) continue;
        removeReservationAllocation(a);
        delete a;
        if (i > list.size()) i = list.size();
    }
    TimelineState::the().deleteClusterAvailabilityVSpace();
    dprintfx(kEntry, "clearReservationVirtualSpace: Exiting(%d)\n", 0);
}

// Lifts a reservation's claims, from the given occurrence on, so that a step can be tried against
// the machines it holds. The allocations go into removed undeleted, and an occurrence that holds
// machines now is returned in holding with a reference. The caller must pass both to
// reservation_post_schedule_step, or the claims stay lifted and the reference is not released.
void Hard::removeReservationVirtualSpace(cmReservation* r, int occurrence,
                                         SimpleVector<ResourceAllocation*>& removed,
                                         cmReservation*& holding) {
    const char* const fn =
        "void Hard::removeReservationVirtualSpace(cmReservation*, int, "
        "SimpleVector<ResourceAllocation*>&, cmReservation*&)";
    holding = nullptr;
    if (!r) return;
    dprintfx(kEntry, "removeReservationVirtualSpace: Entered\n");
    SavedRange saved;
    const Snapshot s = snapshot(r, fn, true);
    // With from at 0 no allocation is too early, so a one-time reservation, or occurrence -1, has
    // all its claims lifted.
    int64_t from = 0;
    bool later = false;
    if (s.type == Reservation::RECURRING && occurrence != -1) {
        cmReservation* rec = s.occurrenceRecord ? r : s.first;
        const Snapshot os = rec ? (rec == r ? s : snapshot(rec, fn)) : Snapshot{};
        const int c = rec ? os.occurrence : -1;
        // The current occurrence is matched by the start in its own record; the others have just
        // the schedule to go by. A result of -1 means there is no such occurrence, and the method
        // returns with nothing lifted.
        from = occurrence == c && rec ? os.start : s.schedule.timeAtIndex(occurrence);
        if (from == -1) {
            if (s.first) s.first->rel_ref(fn);
            dprintfx(kEntry, "removeReservationVirtualSpace: Exiting(%d)\n", 1);
            return;
        }
        // True when the wanted occurrence comes after the current one. With current 3 and wanted
        // 5, from is the start of 5, the claims of 3 and 4 stay, and holding stays null.
        later = c < occurrence;
    }
    if (!later) {
        cmReservation* candidate =
            s.type == Reservation::RECURRING && !s.occurrenceRecord ? s.first : r;
        if (candidate) {
            const int st = candidate == r ? s.state : snapshot(candidate, fn).state;
            // These are the states in which machines are held for the reservation alone. One in
            // ACTIVE_SHARED has no exclusive claim to lift.
            if (st == Reservation::SETUP || st == Reservation::ACTIVE) {
                holding = candidate;
                holding->get_ref(fn);
            }
        }
    }
    SimpleVector<ResourceAllocation*>& list = allocations();
    for (int i = list.size() - 1; i >= 0; --i) {
        auto* a = dynamic_cast<ReservationAllocation*>(list[i]);
        if (!a || cut_occurrence_id(a->reservationId()).first != s.id || a->startTime < from)
            continue;
        removeReservationAllocation(a);
        // Ownership passes to removed; its virtual space is already gone and its position is -1.
        removed.insert(a);
        if (i > list.size()) i = list.size();
    }
    if (holding) {
        const Snapshot hs = snapshot(holding, fn);
        VirtualSpaces& vs = virtual_spaces();
        // A current hold starts at V0, not at a space of its own, so its claim is lifted from
        // position 0 up to the last space its end reaches. The same range is used when it is put
        // back, so that both sides balance.
        vs.setCurrentAndRangeEnd(0, vs.computeLastInterferingVirtualSpace(hs.start + hs.duration));
        PRT::increaseRealResourcesWithLockingBy(holding);
        if (ClusterAvailabilityVSpace* space =
                TimelineState::the().existingClusterAvailabilityVSpace()) {
            const int at = space->findCMReservationContainer(holding);
            if (at >= 0) {
                space->removeResourceContainer(at);
                dprintfx(kRes, "BF PR: %s (s) removed from CAS.\n", hs.id.c_str());
            } else {
                dprintfx(dbg::ALWAYS,
                         "ERROR: removeReservationVirtualSpace() did not find %s in CAS.\n",
                         hs.id.c_str());
            }
        }
        // While its claim is lifted, the current occurrence is not to be counted as included;
        // reservation_post_schedule_step sets the flag again.
        setIncludeFirstOccurrence(s.id, false);
    }
    if (s.first) s.first->rel_ref(fn);
    dprintfx(kEntry, "removeReservationVirtualSpace: Exiting(%d)\n", 0);
}

// ---------------------------------------------------------------- one step's attempt

void Hard::reservation_prepare_schedule_step(cmStep* step, cmReservation* r,
                                             SimpleVector<ResourceAllocation*>& removed,
                                             cmReservation*& holding) {
    const char* const fn =
        "void Hard::reservation_prepare_schedule_step(cmStep*, cmReservation*, "
        "SimpleVector<ResourceAllocation*>&, cmReservation*&)";
    dprintfx(kEntry, "reservation_prepare_schedule_step: Entered\n");
    holding = nullptr;
    if (r) {
        r->readLock(fn);
        int occurrence = r->occurrence_id;
        r->unlock(fn);
        const int wanted = step ? cut_occurrence_id(step->reservationId()).second : -1;
        // An occurrence named in the step's reservation id goes before the one r stands at: with r
        // at 3 and a step bound to 5, claims are lifted from 5 on.
        if (wanted != -1) occurrence = wanted;
        removeReservationVirtualSpace(r, occurrence, removed, holding);
    } else if (step && step->reservationBinding() == reservation_binding::SOFT) {
        if (cmReservation* bound = getReservation(step)) {
            removeReservationVirtualSpace(bound, cut_occurrence_id(step->reservationId()).second,
                                          removed, holding);
            bound->rel_ref(fn);
        }
    }
    dprintfx(kEntry, "reservation_prepare_schedule_step: Exiting(%d)\n", removed.size());
}

// Puts back what reservation_prepare_schedule_step lifted: first the current hold, in real terms,
// then the waiting allocations with new virtual spaces. It must run once after each prepare,
// whether or not the step was started.
void Hard::reservation_post_schedule_step(SimpleVector<ResourceAllocation*>& removed,
                                          cmReservation*& holding) {
    const char* const fn =
        "void Hard::reservation_post_schedule_step(SimpleVector<ResourceAllocation*>&, "
        "cmReservation*&)";
    dprintfx(kEntry, "reservation_post_schedule_step: Entered\n");
    if (holding) {
        SavedRange saved;
        const Snapshot hs = snapshot(holding, fn);
        VirtualSpaces& vs = virtual_spaces();
        vs.setCurrentAndRangeEnd(0, vs.computeLastInterferingVirtualSpace(hs.start + hs.duration));
        PRT::decreaseRealResourcesWithLockingBy(holding);
        if (ClusterAvailabilityVSpace* space =
                TimelineState::the().existingClusterAvailabilityVSpace()) {
            // This allocation does not go into resource_allocations, since an active reservation
            // is not an entry there. It carries the machines and the end time into the container
            // that stands for the hold in the availability space.
            ReservationAllocation* a = newAllocation(holding, hs, hs.start);
            auto* holder =
                new ResourceUpdatingCMReservationContainer(a, a->expectedEndTime(), true);
            space->addResourceContainer(holder);
        }
        // The include flag is the recurring reservation's.
        setIncludeFirstOccurrence(cut_occurrence_id(hs.id).first, true);
        // Releases the reference that removeReservationVirtualSpace took, and clears the caller's
        // pointer so that a second call does not charge the hold again.
        holding->rel_ref(fn);
        holding = nullptr;
    }
    addReservationVirtualSpace(removed, false);
    // The allocations are listed again and belong to the timeline now. Left in removed, they would
    // be entered twice at the next attempt that reuses the list.
    removed.clear();
    dprintfx(kEntry, "reservation_post_schedule_step: Exiting(%d)\n", 0);
}

// ---------------------------------------------------------------- machines held now

void Hard::change_reserved_machine_status(cmReservation* r, int status) {
    const char* const fn = "void Hard::change_reserved_machine_status(cmReservation*, int)";
    if (!r || (status != 0 && status != 1)) return;
    const Snapshot s = snapshot(r, fn);
    // A recurring reservation has no machines in its own name. They are marked through the
    // occurrence record, which is passed here in its turn.
    if (s.type == Reservation::RECURRING && !s.occurrenceRecord) return;
    SavedRange saved;
    dprintfx(kEntry, "change_reserved_machine_status: Entered\n");
    VirtualSpaces& vs = virtual_spaces();
    // A recurring reservation's occurrence is on the timeline under the
    // recurring reservation's id.
    string owner = cut_occurrence_id(s.id).first;
    ReservationAllocation* a = findReservationAllocation(allocations(), owner, s.start);
    SimpleVector<cmMachine*> machines(0, 5);
    if (a) {
        // Copied before the allocation is deleted below. The allocation's own machines are used,
        // since they are the ones charged on the timeline. Without an allocation, the
        // reservation's current machine list serves, from V0 on.
        machines = a->machines();
        vs.setCurrentAndRangeEnd(a->virtualSpace > 0 ? a->virtualSpace : 0,
                                 vs.computeLastInterferingVirtualSpace(a->expectedEndTime()));
    } else {
        machines = machinesOf(r);
        vs.setCurrentAndRangeEnd(0, vs.computeLastInterferingVirtualSpace(s.start + s.duration));
    }
    // A Kestrane partition is the Kestrane machine's, which is not there.
    if (!s.partition)
        for (int i = 0; i < machines.size(); ++i) markMachine(machines[i], s.id, status, fn);
    if (a) {
        // The allocation's own space goes with it; V0 and a position it does
        // not own are never removed.
        const int position = a->virtualSpace;
        takeOutOfList(a);
        if (ClusterAvailabilityVSpace* space =
                TimelineState::the().existingClusterAvailabilityVSpace()) {
            const int at = space->findCMReservationContainer(a);
            if (at >= 0) space->removeResourceContainer(at);
        }
        if (position > 0) VirtualTimeline::removeVirtualSpace(position);
        delete a;
    }
    dprintfx(kEntry, "change_reserved_machine_status: Exiting(%d)\n", 0);
}

// ---------------------------------------------------------------- bound steps

bool Hard::stepWCLLessThanReservationDuration(cmStep* step, int skip) {
    const char* const fn = "bool Hard::stepWCLLessThanReservationDuration(cmStep*, int)";
    if (skip == 1 || !step) return true;
    cmReservation* r = getCurrentReservation(step);
    if (!r) return true;
    bool ok = true;
    QwCluster* cluster = QwConfig::this_cluster;
    // Without a cluster configuration the limit counts as strict.
    const bool exceedable = cluster && cluster->getBool("RESERVATION_CAN_BE_EXCEEDED");
    if (step->reservationBinding() == reservation_binding::FIRM && !exceedable) {
        r->readLock(fn);
        const int64_t end = r->endTime();
        r->unlock(fn);
        if (!step->willEndBy(end)) {
            const string reason("Step end time is beyond its reservation's end time.\n");
            dprintfx(kBackfill, "RES: Step %s: %s", step->id().c_str(), reason.c_str());
            // Recorded so that the step's failure to start can be explained; the trace alone
            // depends on the mask.
            SchedulingReasons::addReason(reason);
            ok = false;
        }
    }
    r->rel_ref(fn);
    return ok;
}

// Tells whether a step bound to a certain occurrence may be dispatched yet. The answer is true
// unless a later occurrence than the current one is wanted, and an unknown number on either side
// (-1) does not hold the step back.
bool Hard::arrivedOccurrenceDispatchingTime(cmStep* step, cmReservation* reservation) {
    const char* const fn = "bool Hard::arrivedOccurrenceDispatchingTime(cmStep*, cmReservation*)";
    dprintfx(kEntry, "arrivedOccurenceDispatchingTime: Entered\n");
    bool arrived = true;
    if (reservation && step) {
        const Snapshot s = snapshot(reservation, fn, true);
        cmReservation* occurrence = s.occurrenceRecord ? reservation : s.first;
        const int current = s.occurrenceRecord
                                ? s.occurrence
                                : (occurrence ? snapshot(occurrence, fn).occurrence : -1);
        const int wanted = cut_occurrence_id(step->reservationId()).second;
        const bool recurring = s.type == Reservation::RECURRING || s.occurrenceRecord;
        // With wanted 5 and current 3, a recurring step waits whatever its binding, and another
        // step waits only if it is FIRM. At current 5 or later both may go.
        if (recurring && current != -1 && wanted != -1 && wanted > current) {
            if (step->recurring()) {
                dprintfx(kBackfill,
                         "BF PR: do_dispatching does not arrival at correct occurrence(%s). "
                         "Expected %d and follow, but now is %d.\n",
                         s.id.c_str(), wanted, current);
                arrived = false;
            } else if (step->reservationBinding() == reservation_binding::FIRM) {
                dprintfx(kBackfill,
                         "BF PR: do_dispatching does not arrival at correct occurrence(%s). "
                         "Expected %d, but now is %d.\n",
                         s.id.c_str(), wanted, current);
                arrived = false;
            }
        }
        // Released after the trace and the comparison; occurrence may point to the same object and
        // must not be used past this line.
        if (s.first) s.first->rel_ref(fn);
    }
    dprintfx(kEntry, "arrivedOccurenceDispatchingTime: Exiting(%d)\n", arrived ? 1 : 0);
    return arrived;
}

// Gives the machines a FIRM step is confined to. When the reservation has a partition the result
// is false and machines is untouched, but reservationId is still filled in. The earlier returns
// change neither.
bool Hard::stepReservationMachines(cmStep* step, BitArray& machines, string& reservationId) {
    const char* const fn = "bool Hard::stepReservationMachines(cmStep*, BitArray&, string&)";
    if (!step || step->reservationId().empty() ||
        step->reservationBinding() != reservation_binding::FIRM)
        return false;
    cmReservation* r = getCurrentReservation(step);
    if (!r) return false;
    r->readLock(fn);
    const bool machinesHeld = r->ksPartition() == nullptr;
    // The bitmap is copied under the read lock, so the caller can use it after the reservation is
    // released.
    if (machinesHeld) machines = r->reservation_bitmap;
    reservationId = r->id();
    r->unlock(fn);
    r->rel_ref(fn);
    return machinesHeld;
}

// ---------------------------------------------------------------- the reservations' walk

bool Hard::do_dispatching_reservation(int64_t& deadline) {
    const char* const fn = "bool Hard::do_dispatching_reservation(long&)";
    dprintfx(dbg::TIMER, "do_dispatching_reservation: Entered\n");
    ReservationState& state = ReservationState::the();
    bool changed = false;
    // The active reservations, each with a reference, so that the walk can
    // dispatch their steps without the index's lock.
    std::vector<cmReservation*> walked;
    {
        ReadGuard g(state.active_reservation_path.lock(), "active_reservation_path.lock", fn);
        BT_Path::NodePath p(0, 5);
        BTreePath<cmReservation, cmReservation>& path = state.active_reservation_path.path();
        for (cmReservation* a = path.locate_first(p); a; a = path.locate_next(p)) {
            a->get_ref(fn);
            walked.push_back(a);
        }
    }
    std::vector<cmReservation*> removal;
    for (cmReservation* a : walked) {
        // Stops the walk but not the method: references are still released for all of walked, and
        // the reservations already picked for removal are still removed.
        if (do_dispatching_time_is_up(deadline, "reservation steps")) break;
        const Snapshot as = snapshot(a, fn);
        // The steps are bound to the recurring reservation, not to its
        // occurrence record.
        cmReservation* r = a;
        if (as.occurrenceRecord) {
            string base = cut_occurrence_id(as.id).first;
            // Found by its base id, with a reference. The other branch takes one itself, so that
            // the single rel_ref at the end of the body fits both.
            r = state.global_reservation_path.find_r(&base);
            if (!r) continue;
        } else {
            r->get_ref(fn);
        }
        if (r->reswaitpath.count() > 0) {
            dprintfx(kResCycle, "RES: Calling do_dispatching for reservation %s with %d steps\n",
                     r->id().c_str(), r->reswaitpath.count());
            // The queue comes from r while a is passed as the reservation, so that the steps go to
            // the machines of the occurrence that is active now.
            do_dispatching(r->reswaitpath, deadline, a);
        }
        // Counted after the dispatching, so a step just started appears as running and keeps the
        // reservation from being idle.
        const bool idle = r->reswaitpath.count() == 0 && r->resrunningstepspath.count() == 0;
        // Taken again because dispatching can last a while and the state may have changed since
        // the first snapshot.
        const Snapshot now = snapshot(a, fn);
        if ((now.mode & Reservation::REMOVE_ON_IDLE) && idle) {
            dprintfx(dbg::ALWAYS,
                     "RES: Reservation %s with REMOVE_ON_IDLE mode set is now idle and will be "
                     "removed.\n",
                     r->id().c_str());
            // A second reference, for the removal loop: the one held through walked is released
            // before that loop runs.
            a->get_ref(fn);
            removal.push_back(a);
            // Recorded on the recurring reservation too, where insert_reservation_virtual_space
            // looks for canceled occurrences. The check keeps the number from being added twice.
            if (r != a && now.occurrence != -1) {
                r->writeLock(fn);
                if (!contains(r->canceled_occurrences, now.occurrence))
                    r->canceled_occurrences.push_back(now.occurrence);
                r->unlock(fn);
            }
            changed = true;
        } else if ((now.mode & Reservation::SHARED) && now.state == Reservation::ACTIVE &&
                   r->reswaitpath.count() == 0) {
            dprintfx(dbg::ALWAYS,
                     "RES: Reservation %s with SHARED mode set has no more schedulable steps and "
                     "will be shared.\n",
                     r->id().c_str());
            setState(*this, a, Reservation::ACTIVE_SHARED);
            a->incrementReservationUpdateCount();
            sendReservationData(a);
            changed = true;
        }
        r->rel_ref(fn);
    }
    for (cmReservation* a : walked) a->rel_ref(fn);

    for (cmReservation* x : removal) {
        // Off these two indexes before its state changes, so that it is not met there as an active
        // reservation while it is being cancelled.
        state.reservation_end_queue.dequeue(x);
        state.active_reservation_path.dequeue(x);
        dprintfx(kIndex,
                 "RES: REMOVE_ON_IDLE: Reservation %s has been removed from the "
                 "reservationendqueue and active_reservation_path.\n",
                 x->id().c_str());
        const Snapshot xs = snapshot(x, fn);
        const bool recurringOccurrence = xs.occurrenceRecord && xs.occurrence != -1;
        if (recurringOccurrence) {
            x->writeLock(fn);
            // Must be set before the change to CANCEL: cancel_reservation reads this list to tell
            // which occurrences are meant. With {3}, the later occurrences of the recurring
            // reservation are spared.
            x->HistoryPendingOccurrences = {xs.occurrence};
            if (!contains(x->canceled_occurrences, xs.occurrence))
                x->canceled_occurrences.push_back(xs.occurrence);
            x->unlock(fn);
        }
        setState(*this, x, Reservation::CANCEL);
        x->incrementReservationUpdateCount();
        dprintfx(kRes,
                 "RES: REMOVE_ON_IDLE: the state of Reservation %s has been changed to CANCEL.\n",
                 x->id().c_str());
        state.reservation_start_queue.dequeue(x);
        state.reservation_end_queue.dequeue(x);
        sendReservationRemoveOrder(x);
        state.reservation_remove_queue.enqueue(x);
        // Done last, once this occurrence is cancelled and queued for removal. It uses the id from
        // the snapshot, taken before those changes.
        if (recurringOccurrence) processRecurringReservation(xs.id, false);
        x->rel_ref(fn);
    }
    dprintfx(dbg::TIMER, "do_dispatching_reservation: Exiting(%d)\n", changed ? 1 : 0);
    return changed;
}
