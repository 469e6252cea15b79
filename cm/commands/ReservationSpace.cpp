// What the make and change requests share: the four locks of their
// sequence, the virtual timeline prepared for a reservation's window (the
// reservations that will be waiting in it as virtual spaces, a new space at
// its setup start; for a recurring request the existing reservations its
// occurrences meet charged in that space), the walk over a recurring
// reservation's later occurrences that finds each its own resources when no
// set is free for all, and the binding of the steps that asked for the new
// reservation.
#include <algorithm>

#include "cm/commands/CommandServices.h"
#include "cm/commands/ReservationRequests.h"
#include "cm/queues/PendingWork.h"
#include "cm/records/Accumulator.h"
#include "cm/records/MachineIndex.h"
#include "cm/records/RecordState.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/reservation/KestraneReservations.h"
#include "cm/reservation/MachineSelection.h"
#include "cm/reservation/ReservationOrders.h"
#include "cm/reservation/ReservationState.h"
#include "cm/reservation/ReservationSteps.h"
#include "cm/reservation/cmReservation.h"
#include "cm/sched/DispatchState.h"
#include "cm/sched/Hard.h"
#include "cm/timeline/JobStartPreemptCollection.h"
#include "cm/timeline/PreemptResourcesTracker.h"
#include "cm/timeline/ReservationHolder.h"
#include "cm/timeline/TimelineState.h"
#include "cm/timeline/VirtualTimeline.h"
#include "log/Log.h"
#include "model/VirtualSpaces.h"
#include "stream/QwStream.h"
#include "thread/Clock.h"
#include "thread/NamedLock.h"
#include "trans/Machine.h"

namespace {

constexpr uint64_t kRes = dbg::RESERVATION;
// The search window of two recurring series: 366 days.
constexpr int64_t kYearWindow = 31622400;

// A linear search is enough for the short list of canceled occurrence numbers it is used on; an
// empty list gives false.
bool contains(const std::vector<int32_t>& v, int n) {
    return std::find(v.begin(), v.end(), n) != v.end();
}

// Reads the alternates of r without locking, so the caller holds r's read lock, as both calls in
// openRecurringSpace do.
bool isAlternateTime(const cmReservation* r, int64_t t) {
    for (const Reservation::Alternate& a : r->alternates())
        if (a.time == t) return true;
    return false;
}

// next(t) of the Parts: the first occurrence from a minute after t on.
int64_t nextAfter(const RecurringSchedule& s, int64_t t) {
    // The extra 60 seconds move the search past t itself, so a walk that stands on an occurrence
    // advances: from t = 36000 it looks from 36060 on. A negative result means the schedule has no
    // further occurrence, and the walks below end on it.
    return s.nextOccurrence(t + 60);
}

}  // namespace

// ---------------------------------------------------------------- the object

ReservationRequest::ReservationRequest(QwStream* stream, Machine* machine)
    : UserCommand(stream, machine) {}

// Gives back what the request still holds: the machine list is owned, while the partitions and the
// step are held by reference under this object's name. Code that hands one of them on or drops it
// earlier must null the member, as dropSelection does, or it is released twice. The negotiator
// thread is tapped last, once those references are gone.
ReservationRequest::~ReservationRequest() {
    const char* const fn = "ReservationRequest::~ReservationRequest";
    delete selected_machines;
    if (ks_partition) ks_partition->rel_ref(fn);
    if (step) step->rel_ref(fn);
    for (Context* p : alternate_partitions)
        if (p) p->rel_ref(fn);
    if (CommandServices* s = CommandServices::installed()) s->tapNegotiatorThread();
}

// Each step runs if all before it returned 0, so applyRequest is reached with the limits checked
// and a selection made. The first nonzero code ends the chain but not the method: the virtual
// spaces laid out for the reservation are cleared on failure as on success, so none stays in the
// timeline for later work.
void ReservationRequest::runRequestSteps() {
    int rc = checkRequest();
    if (rc == 0) rc = checkLimits();
    if (rc == 0) rc = prepareResourceSpaceForSelectResources();
    if (rc == 0) rc = selectMachines();
    if (rc == 0) rc = selectKestraneResources();
    if (rc == 0) applyRequest();
    hard()->clearReservationVirtualSpace();
}

// Turns the administrator flag into the argument by which the selection tells whose rules apply.
int ReservationRequest::who_can_reserve() const {
    return isQWadmin ? MachineSelection::ADMIN : MachineSelection::USER;
}

// Null when no dispatch state is installed, when it has no scheduler, or when the scheduler is of
// another type; the dynamic_cast covers the last two. Methods that can run in these cases test the
// result before they touch the timeline.
Hard* ReservationRequest::hard() {
    DispatchState* d = DispatchState::installed();
    return d ? dynamic_cast<Hard*>(d->scheduler) : nullptr;
}

// Takes the locks in one fixed order, machine paths first, then the queues, then the preemption
// collection; code that takes several of them in another order could deadlock with this. The cloud
// machine path is locked for reading, the machine path and the collection for writing. The
// scheduler found is kept in hard_, so the destructor resets the flag on the same object.
ReservationRequest::SequenceLocks::SequenceLocks(const char* who) : who_(who) {
    MachineIndex& index = MachineIndex::the();
    index.cloudserverpath.lock().read(who_);
    index.serverpath.lock().write(who_);
    RecordState::the().lockQueues(who_);
    JobStartPreemptCollection::theInstance()->lock().write(who_);
    // The selections' top-dog work is not cut short by fast-path arrivals.
    if ((hard_ = ReservationRequest::hard())) hard_->dispatch_interruptible = false;
}

// Undoes the constructor in reverse: the flag first, while the locks are still held, then the
// locks from last to first. The flag is set to true and not to a remembered value, so these
// objects are not meant to be nested.
ReservationRequest::SequenceLocks::~SequenceLocks() {
    if (hard_) hard_->dispatch_interruptible = true;
    JobStartPreemptCollection::theInstance()->lock().release(who_);
    RecordState::the().unlockQueues(who_);
    MachineIndex& index = MachineIndex::the();
    index.serverpath.lock().release(who_);
    index.cloudserverpath.lock().release(who_);
}

// Returns with the promotable lock on s still held; releasing it is up to the caller. The two log
// lines show the lock value before and after, which helps to find who blocks a request that hangs
// here.
void ReservationRequest::lockPromotable(cmStep* s, const char* fn) {
    dprintfx(dbg::LOCKING, "%s-%d: Attempting to lock Step %s for read_to_promote, value = %d\n",
             fn, __LINE__, s->id().c_str(), s->recordLock().value());
    s->recordLock().pr_promote();
    dprintfx(dbg::LOCKING, "%s: Got promotable Step read lock, value = %d\n", fn,
             s->recordLock().value());
}

// Finds machines for a step by letting the scheduler place it as for dispatch and then reducing
// that placement to a list of distinct machines. Kestrane steps get null, since they are served by
// a partition and not by a machine list. Null also stands for no placement, so the caller has one
// test for failure.
SimpleVector<cmMachine*>* ReservationRequest::selectMachinesForStep(cmStep* s) {
    Hard* h = hard();
    if (!s || !h || s->jobType() == Step::JOB_KESTRANE) return nullptr;
    // The step's eligibility map is made as the cycle makes it, when it is
    // older than the machines it covers.
    if (s->map_machine_count < MachineIndex::the().machine_count || s->vectorMapStale > 0 ||
        s->vectorMapTime <= h->domain_changed_time.load())
        h->create_vector_map(s);
    // The placement comes with a reference, given back below once the machine pointers have been
    // copied out of it.
    Accumulator* placement = h->schedule_step(s, 1);
    if (!placement) return nullptr;
    std::vector<cmMachine*> found;
    for (Accumulator* p = placement; p; p = p->nextInChain())
        for (int n = 0; n < p->max_nodes; ++n) {
            // The cursor starts at null for each run list, so every list is read from its head. A
            // machine that carries several allocations is collected several times here.
            UiLink<Machine_Allocation>* cur = nullptr;
            while (Machine_Allocation* a = p->runlist[n]->next(cur))
                if (a->machine) found.push_back(a->machine);
        }
    // One release on the head of the chain ends the use of the whole placement; nothing below may
    // read the run lists again.
    placement->rel_ref("ReservationRequest::selectMachinesForStep");
    // std::unique drops just neighbouring duplicates, so equal machines must first stand side by
    // side. Machines numbered 3, 1, 3 become 1, 3, 3 and then 1, 3. This counts on different
    // machines having different numbers.
    std::sort(found.begin(), found.end(), [](cmMachine* a, cmMachine* b) {
        return a->machine_number < b->machine_number;
    });
    found.erase(std::unique(found.begin(), found.end()), found.end());
    if (found.empty()) return nullptr;
    // The list is allocated for the caller, who deletes it; no reference is taken here on the
    // machines in it.
    auto* out = new SimpleVector<cmMachine*>(0, 5);
    for (cmMachine* m : found) out->insert(m);
    return out;
}

// ---------------------------------------------------------------- the timeline

void ReservationRequest::rebuildResources(const string* id, const char* fn) {
    JobStartPreemptCollection* collection = JobStartPreemptCollection::theInstance();
    // The caller must hold the collection's write lock under the same name. It is given up for the
    // length of the rebuild and taken again before returning, so anything read from the collection
    // before the call may be out of date afterwards.
    collection->lock().release(fn);
    if (Hard* h = hard()) {
        int64_t now = Clock::now();
        // These totals are filled by the call and not used here; what counts is the rebuilt
        // resource state.
        int free = 0;
        int freeDstg = 0;
        int domains = 0;
        string copy = id ? *id : string();
        h->initializeResources(now, free, freeDstg, domains, true, id ? &copy : nullptr);
    }
    collection->lock().write(fn);
}

// Gives the index of the last space that begins before end, relying on the spaces being in order
// of time. With spaces at 100, 200 and 300, an end of 250 gives 1 and an end of 200 gives 0,
// because a space that starts just as the window closes does not interfere. An end at or before
// the first space gives 0, one after all spaces the last index, and an empty timeline -1.
int ReservationRequest::lastInterferingSpace(int64_t end) {
    VirtualSpaces& vs = virtual_spaces();
    for (int i = 0; i < vs.count(); ++i)
        if (vs.instant(i) >= end) return i == 0 ? 0 : i - 1;
    return vs.count() - 1;
}

// The other reservations' spaces go in before the request's own, because newVS is an index and a
// space inserted ahead of it later would shift it. The range is worked out last, on the complete
// timeline. Without a Hard scheduler nothing changes and newVS keeps its value.
void ReservationRequest::openOneTimeSpace(int64_t begin, int64_t end, const string* id) {
    Hard* h = hard();
    if (!h) return;
    string copy = id ? *id : string();
    h->insert_reservation_virtual_space(begin, end, id ? &copy : nullptr, -1, 1);
    newVS = VirtualTimeline::addVirtualSpace(begin);
    virtual_spaces().setCurrentAndRangeEnd(newVS, lastInterferingSpace(end));
}

// Works in two phases. Under the reservation path's lock it sorts the existing reservations:
// one-time ones that an occurrence would hit become virtual allocations, recurring ones go to
// overlap_reservations, to mismatch_reservations or to neither. After the lock is gone it opens
// the new space and charges both lists in it. On the way max_search_end_time grows to the latest
// time that searchAlternates will have to look at.
void ReservationRequest::openRecurringSpace(const RecurringSchedule& schedule, int64_t firstStart,
                                            int64_t lead, int64_t duration, int64_t expiration,
                                            int64_t spaceStart, const string* skipId, bool make) {
    const char* const fn = "ReservationRequest::prepareResourceSpaceForSelectResources";
    const char* const who = make ? "MakeReservationCmd: " : "ChangeReservationCmd:  ";
    ReservationState& state = ReservationState::the();
    SimpleVector<ResourceAllocation*> interrupted(0, 5);
    {
        ReadGuard g(state.global_reservation_path.lock(), "global_reservation_path.lock", fn);
        BT_Path::NodePath p(0, 5);
        BTreePath<cmReservation, string>& path = state.global_reservation_path.path();
        for (cmReservation* r = path.locate_first(p); r; r = path.locate_next(p)) {
            // A change request passes its own reservation here, which must not compete with itself
            // for the resources it already has.
            if (skipId && r->id() == *skipId) continue;
            // The fields are copied under one read lock, so the long comparison below works on
            // values that belong together without keeping the reservation locked.
            r->readLock(fn);
            const bool recurringOne = r->reservation_type == Reservation::RECURRING;
            const int rstate = r->state;
            const RecurringSchedule rs = r->schedule;
            const int64_t rlead = r->setup_lead;
            const int64_t rduration = r->duration;
            const int64_t rexpiration = r->expiration;
            const std::vector<int32_t> canceled = r->canceled_occurrences;
            // Without a current occurrence the reservation's own start time is used and the index
            // is -1, so that the index after it is 0, the first of the schedule.
            auto* current = dynamic_cast<cmReservation*>(r->firstOccurrence());
            int64_t x = current ? current->start_time : r->start_time;
            const int c = current ? current->occurrence_id : -1;
            const int64_t rsetup = r->setup_time;
            const int64_t rstart = r->start_time;
            r->unlock(fn);
            if (!recurringOne) {
                if (rstate != Reservation::WAITING) continue;
                // The span tested runs from the reservation's setup time to its end, and 0 means
                // that no occurrence of the new schedule falls into it.
                if (schedule.isInterruptRecurringReservation(rsetup, rstart + rduration, expiration,
                                                             duration, lead) == 0)
                    continue;
                r->readLock(fn);
                Context* partition = r->ksPartition();
                r->unlock(fn);
                // A reservation with a partition is described by that partition alone; the machine
                // list then stays empty.
                SimpleVector<cmMachine*> held(0, 5);
                if (!partition)
                    r->resnodespath.scan([&](cmMachine* m, void*, void*) { held.insert(m); });
                auto* a = new ReservationAllocation(r, r->id(), rstart, rlead,
                                                    static_cast<int>(rduration), held);
                a->setPartition(partition);
                interrupted.insert(a);
                max_search_end_time = std::max(max_search_end_time, rstart + rduration);
                continue;
            }
            // Schedules whose hours can never coincide are ruled out here, which spares them the
            // walk over their occurrences.
            if (!RecurringSchedule::checkHourOverlap(schedule, lead, duration, rs, rlead,
                                                     rduration)) {
                if (make)
                    dprintfx(kRes,
                             "RES: MakeReservationCmd: prepareResourceSpaceForSelectResources: "
                             "Skip recurring reservation %s, never overlap\n",
                             r->id().c_str());
                continue;
            }
            // Here n walks the new schedule's occurrences and x the existing one's, up to the
            // limit w. That limit is the later of the two starts plus 366 days, or an expiration
            // if one comes earlier. With n = 1000000 and x = 2000000 the cap is 33622400, and an
            // expiration of 5000000 lowers w to 5000000. bounded records that an expiration set
            // the limit, so that finding no meeting is then final.
            int64_t n = firstStart;
            const int64_t cap = std::max(x, n) + kYearWindow;
            int64_t w = cap;
            bool bounded = false;
            if (expiration != -1 && expiration < cap) {
                w = expiration;
                bounded = true;
            }
            if (rexpiration != -1 && rexpiration < w) {
                w = rexpiration;
                bounded = true;
            }
            r->readLock(fn);
            // An occurrence at an alternate time has a time that the schedule's own sequence is
            // not continued from; the walk starts instead at the schedule's next index, 5 when the
            // current occurrence is 4.
            if (isAlternateTime(r, x)) x = rs.timeAtIndex(c + 1);
            r->unlock(fn);
            if (make)
                dprintfx(kRes,
                         "RES: MakeReservationCmd: prepareResourceSpaceForSelectResources: "
                         "new_st:%d, every_search_end_time:%d\n",
                         i64toi32(n), i64toi32(w));
            bool met = false;
            // A negative n or x means that one schedule has run out. An occurrence starting
            // exactly at the limit is still looked at for a make request, but not for a change
            // request.
            while (n >= 0 && x >= 0 && (make ? n <= w : n < w)) {
                if (rexpiration != -1 && rexpiration < x) {
                    dprintfx(kRes,
                             "RES: %sprepareResourceSpaceForSelectResources: cur_st has expand "
                             "it's expiration time.\n",
                             who);
                    break;
                }
                r->readLock(fn);
                const bool alternate = isAlternateTime(r, x);
                r->unlock(fn);
                // Canceled occurrences use nothing, and those at alternate times have resources of
                // their own, so neither can meet the new reservation on the common set.
                if ((!canceled.empty() && contains(canceled, rs.indexAtTime(x))) || alternate) {
                    x = nextAfter(rs, x);
                    continue;
                }
                // The new window runs from n - lead to n + duration, the existing one from x -
                // rlead to x + rduration. With n = 10000, lead 600 and duration 3600 the new one
                // ends at 13600; an existing one whose setup starts at 13600 or later lies wholly
                // behind it, so n moves on. Windows that just touch do not conflict.
                if (x - rlead >= n + duration) {
                    if (x + rduration > n - lead)
                        n = nextAfter(schedule, n);
                    else
                        x = nextAfter(rs, x);
                    continue;
                }
                // The opposite case: the existing occurrence has ended by the time the new setup
                // starts, so x moves on. Advancing the earlier one each time finds a first meeting
                // without comparing all pairs.
                if (x + rduration <= n - lead) {
                    x = nextAfter(rs, x);
                    continue;
                }
                met = true;
                break;
            }
            if (met) {
                // A series met within the window is charged. One not met is dropped if an
                // expiration closed the search. Otherwise the year's window proves nothing about
                // later occurrences, and checkMismatch decides whether the series is charged as a
                // precaution.
                overlap_reservations.push_back(r);
            } else if (bounded) {
                continue;
            } else if (RecurringSchedule::checkMismatch(rs, schedule)) {
                mismatch_reservations.push_back(r);
            }
            // Also reached by a series that went into neither list; a bounded one without a
            // meeting has left the loop body before this.
            max_search_end_time = std::max(max_search_end_time, w);
        }
    }
    Hard* h = hard();
    if (!h) return;
    // The one-time reservations enter the timeline before the new space is added, so that newVS is
    // its final index.
    h->addReservationVirtualSpace(interrupted, false);
    newVS = VirtualTimeline::addVirtualSpace(spaceStart);
    if (make)
        dprintfx(kRes,
                 "RES: MakeReservationCmd: prepareResourceSpaceForSelectResources: Try to make "
                 "RECURRING reservation, newVS:%d\n",
                 newVS);
    VirtualSpaces& vs = virtual_spaces();
    // The current range is shared state that the tracker's charges apply to. It is narrowed to the
    // new space for the two loops and widened again after them; leaving it narrow would hide the
    // later spaces from the selection.
    vs.setCurrentAndRangeEnd(newVS, newVS);
    // Their machines count as busy in the new space.
    for (cmReservation* r : mismatch_reservations)
        PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy(r);
    for (cmReservation* r : overlap_reservations)
        PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy(r);
    // The selection that follows sees every space from the new one on.
    vs.setCurrentAndRangeEnd(newVS, vs.count() - 1);
}

// ---------------------------------------------------------------- alternates

void ReservationRequest::clearAlternates() {
    // Each time is stored together with either a host list or a partition, so the lists must be
    // emptied together to stay matched. The partitions also carry references that have to be given
    // back.
    alternate_times.clear();
    alternate_host_lists.clear();
    for (Context* p : alternate_partitions)
        if (p) p->rel_ref("ReservationRequest::clearAlternates");
    alternate_partitions.clear();
}

// A request holds a machine list or a partition, not both, hence the else. Nulling the members
// keeps the destructor from releasing them a second time.
void ReservationRequest::dropSelection() {
    if (selected_machines) {
        delete selected_machines;
        selected_machines = nullptr;
    } else if (ks_partition) {
        ks_partition->rel_ref("ReservationRequest::dropSelection");
        ks_partition = nullptr;
    }
}

// Picks the common selection for the first occurrence, then moves the request's virtual space from
// occurrence to occurrence and selects again where other reservations are in play. Occurrences
// that need something else are recorded as alternates. On success return_code is returned as it
// stood on entry; on failure it is set and both the selection and the alternates are dropped.
int ReservationRequest::searchAlternates(const RecurringSchedule& schedule, int64_t firstBegin,
                                         int64_t firstEnd, int64_t lead, int64_t duration,
                                         int64_t expiration, const string* excludeId,
                                         const char* who) {
    VirtualSpaces& vs = virtual_spaces();
    Hard* h = hard();
    // The first occurrence alone.
    vs.setCurrentAndRangeEnd(newVS, vs.computeLastInterferingVirtualSpace(firstEnd));
    Choice first = selectForWindow(firstBegin, firstEnd, true);
    if (ks_request) {
        ks_partition = first.partition;
    } else {
        selected_machines = first.machines;
    }
    if (!first.machines && !first.partition) return return_code = reservation_rc::NO_RESOURCES;
    // The later ones, while another reservation's space lies ahead.
    int64_t begin = firstBegin;
    int prev = newVS;
    for (;;) {
        // The search may stop early: with no space after the request's own, or past
        // max_search_end_time, nothing ahead can change the answer already found.
        if (!h || prev >= vs.count() - 1 || begin >= max_search_end_time) return return_code;
        // begin is the setup start, so begin + lead is the occurrence itself. With begin = 9400
        // and lead = 600 the search for the next one starts at 10060.
        const int64_t next = schedule.nextOccurrence(begin + lead + 60);
        if (next < 0 || (expiration != -1 && next > expiration)) return return_code;
        const int64_t end = next + duration;
        begin = next - lead;
        // The timeline holds one space for the request at a time. Removing it moves the spaces
        // behind it down by one, which is what makes the comparison with prev meaningful: at index
        // 2 with another space at 3, the next occurrence gets 2 again if it begins before that
        // space and 3 if it begins after it.
        VirtualTimeline::removeVirtualSpace(newVS);
        string copy = excludeId ? *excludeId : string();
        h->insert_reservation_virtual_space(begin, end, excludeId ? &copy : nullptr, -1, 1);
        newVS = VirtualTimeline::addVirtualSpace(begin);
        if (newVS < prev) {
            clearAlternates();
            dropSelection();
            return return_code = reservation_rc::NO_NEXT_OCCURRENCE;
        }
        const int last = lastInterferingSpace(end);
        vs.setCurrentAndRangeEnd(newVS, last);
        // The window has no other space in it and none was passed since the last occurrence looked
        // at, so the earlier answer still holds and no new selection is needed.
        if (last == newVS && prev == newVS) continue;
        Choice c = selectForWindow(begin, end, false);
        // One occurrence without resources fails the whole request; alternates found for earlier
        // ones are worth nothing alone.
        if (!c.machines && !c.partition) {
            dprintfx(dbg::ALWAYS,
                     "RES: %s: selectAltResourceForRecurringReservation: No enough resource for %d "
                     "occurrence.\n",
                     who, schedule.indexAtTime(begin + lead));
            clearAlternates();
            if (ks_request) {
                if (ks_partition) ks_partition->rel_ref(who);
                ks_partition = nullptr;
            } else {
                delete selected_machines;
                selected_machines = nullptr;
            }
            return return_code = reservation_rc::NO_RESOURCES;
        }
        if (c.partition) {
            // Every occurrence selected again holds its own partition.
            alternate_times.push_back(begin + lead);
            // The reference that came with the choice moves into the list; clearAlternates or the
            // destructor gives it back.
            alternate_partitions.push_back(c.partition);
        } else {
            // An alternate is needed if at least one chosen machine is outside the common
            // selection. With A, B, C in common, a choice of A, C records nothing, while A, D
            // records both names.
            bool other = false;
            std::vector<string> names;
            for (int i = 0; i < c.machines->size(); ++i) {
                cmMachine* m = (*c.machines)[i];
                names.push_back(m->name());
                bool known = false;
                for (int k = 0; selected_machines && k < selected_machines->size(); ++k)
                    known = known || (*selected_machines)[k] == m;
                other = other || !known;
            }
            if (other) {
                alternate_times.push_back(begin + lead);
                alternate_host_lists.push_back(std::move(names));
            }
            // The names have been copied where needed, so the list itself is finished with.
            delete c.machines;
        }
        prev = newVS;
    }
}

// ---------------------------------------------------------------- the requesting steps

void ReservationRequest::dropAlternatesFailure(int rc, const char* cmd) {
    // The code is stored just long enough to be logged by name; a failure to find alternates is
    // then reset to 0, so it does not fail the request.
    return_code = rc;
    if (return_code == 0) return;
    dprintfx(dbg::ALWAYS, "RES: %s: selectKestraneResources: return code = %d(%s).\n", cmd,
             return_code, reservation_rc::name(return_code));
    return_code = 0;
}

// Sizes the search by the requesting step or by a number of compute nodes, depending on the
// request type; other types get null.
Context* ReservationRequest::kestraneChoice(int type, int cnodes, int64_t begin, int64_t end,
                                            cmReservation* exclude, int who) {
    if (type == QwMakeReservationParms::BY_JOBSTEP)
        return selectKestraneResourcesForReservation(step, begin, end, exclude, who);
    if (type == QwMakeReservationParms::BY_KS_CNODES)
        return selectKestraneResourcesForReservation(cnodes, begin, end, exclude, who);
    return nullptr;
}

// Without a partition the answer becomes NO_RESOURCES; with one, whatever code was already set is
// kept, logged and returned.
int ReservationRequest::kestraneSelectionAnswer(const char* cmd) {
    if (!ks_partition) return_code = reservation_rc::NO_RESOURCES;
    dprintfx(dbg::ALWAYS, "RES: %s: selectKestraneResources: return code = %d(%s).\n", cmd,
             return_code, reservation_rc::name(return_code));
    return return_code;
}

// Binds the requesting step alone, or the fitting steps of its whole job if it asked for MAKERES
// or is recurring. Without a step there is nothing to do. The reservation's lock is released
// before a step is locked, so the two are not held together here.
void ReservationRequest::bindRequestingSteps(cmReservation* r, const string& id, const char* cmd) {
    const char* const fn = "ReservationRequest::bindRequestingSteps";
    if (!step) return;
    r->readLock(fn);
    const int method =
        (r->mode & Reservation::BIND_FIRM) ? reservation_binding::FIRM : reservation_binding::SOFT;
    const bool ksReservation = r->ksPartition() != nullptr;
    r->unlock(fn);
    const bool whole = step->requestedReservationId() == "MAKERES" || step->recurring();
    if (!whole) {
        cmStep::writeLock(step, fn, __LINE__);
        dprintfx(kRes, "RES: %s: Bind step %s only to reservation %s\n", cmd, step->id().c_str(),
                 id.c_str());
        // The step leaves the queues before its binding changes and enters them after, so that
        // they never hold it half changed. The old binding goes before the new id is set, and the
        // bind message is sent once the new one is complete.
        leaveQueues(step);
        unbind_step(step);
        step->setReservationId(id);
        step->setReservationBinding(method);
        enterQueues(step);
        sendJobBindInfo(step);
        cmStep::unlock(step, fn, __LINE__);
        return;
    }
    std::vector<string> ids;
    if (cmJob* job = step->job()) ids = job->stepIds(fn);
    for (const string& sid : ids) {
        string key = sid;
        // The ids were copied first and each step is looked up afresh, so one that has disappeared
        // since is skipped. The lookup returns a reference, released at the end of the loop body
        // for bound and unbound steps alike.
        cmStep* t = RecordState::the().global_steppath.find_r(&key);
        if (!t) continue;
        if (t->requestedReservationId() != "MAKERES" && !t->recurring()) {
            dprintfx(kRes,
                     "RES: %s: Not binding step %s to reservation %s; requested_reservation_id is "
                     "not MAKERES\n",
                     cmd, t->id().c_str(), id.c_str());
        } else if ((t->jobType() == Step::JOB_KESTRANE) != ksReservation) {
            // The explanation goes to the step that stays unbound, with its
            // own requested id.
            const string text =
                t->jobType() == Step::JOB_KESTRANE
                    ? qw_format("The requested reservation ID of this job step is %s. This "
                                "Kestrane step cannot be bound to non-KS reservation %s.\n",
                                t->requestedReservationId().c_str(), id.c_str())
                    : qw_format("The requested reservation ID of this job step is %s. This "
                                "non-KS step cannot be bound to Kestrane reservation %s.\n",
                                t->requestedReservationId().c_str(), id.c_str());
            t->setMessages(text);
            t->consideredAt(Clock::now());
            dprintfx(kRes, "RES: %s: Step %s: %s\n", cmd, t->id().c_str(), text.c_str());
        } else {
            cmStep::writeLock(t, fn, __LINE__);
            dprintfx(kRes, "RES: %s: Bind step %s to reservation %s\n", cmd, t->id().c_str(),
                     id.c_str());
            leaveQueues(t);
            if (t->recurring()) unbind_step(t);
            t->setReservationId(id);
            // With the request for MAKERES cleared, a step that is not recurring is passed over if
            // the job's steps are gone through again.
            t->setRequestedReservationId(string());
            t->setReservationBinding(method);
            enterQueues(t);
            sendJobBindInfo(t);
            cmStep::unlock(t, fn, __LINE__);
        }
        t->rel_ref(fn);
    }
}
