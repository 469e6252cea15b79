// What the reservations ask of the machines: their level for a requested
// period, their readiness at a reservation's set-up, the steps bound to a
// reservation that run there, which reservation holds a machine at a point
// of the backfill timeline; and the selection of a reservation's machines
// (MachineSelection.h).
#include "cm/reservation/MachineSelection.h"

#include <algorithm>

#include "cm/records/MachineIndex.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "config/QwCluster.h"
#include "config/QwConfig.h"
#include "log/Log.h"
#include "util/BTreeManager.h"
#include "cm/reservation/ReservationState.h"
#include "cm/reservation/cmReservation.h"
#include "cm/timeline/ReservationHolder.h"
#include "cm/timeline/TimelineState.h"
#include "model/VirtualSpaces.h"

namespace {

constexpr uint64_t kRes = 0x100000000ULL;

// Logs before and after the wait, so a request with no matching "Acquired" line shows where a
// thread is blocked.
void lockTraced(cmMachine* m, const char* fn) {
    dprintfx(dbg::LOCKING, "%s: Requesting lock for machine %s.\n", fn, m->name().c_str());
    m->lockMachine(fn);
    dprintfx(dbg::LOCKING, "%s: Acquired lock for machine %s.\n", fn, m->name().c_str());
}

void unlockTraced(cmMachine* m, const char* fn) {
    m->unlockMachine(fn);
    dprintfx(dbg::LOCKING, "%s: Released lock for machine %s.\n", fn, m->name().c_str());
}

// The reservation id without its occurrence number.
string baseOf(const string& id) {
    return cut_occurrence_id(id).first;
}

// Compares ids without their occurrence numbers, so a step bound to one occurrence matches every
// occurrence of that reservation. A step with no reservation id matches nothing.
bool boundTo(cmStep* s, const string& base) {
    return !s->reservationId().empty() && baseOf(s->reservationId()) == base;
}

// Ignores case, so "High" and "HIGH" match too. The size test comes first because std::equal reads
// as many characters from "high" as v holds; the cast keeps std::tolower defined for negative char
// values.
bool isHigh(const std::string& v) {
    return v.size() == 4 && std::equal(v.begin(), v.end(), "high", [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == b;
           });
}

}  // namespace

// Space 0 is answered from the active reservations, a higher space from the allocations on the
// backfill timeline. A negative space, one past the last, or one that no reservation owns gives an
// empty string.
string cmMachine::getOverlapReservationID(int v) {
    if (v < 0) return string("");
    if (v == 0) {
        string id;
        // The callback cannot end the scan, so the id.empty() test is what keeps the first match
        // when several active reservations name this machine.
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
        // An allocation of another kind in the same space does not end the search; a later entry
        // may still be the reservation.
        if (auto* r = dynamic_cast<ReservationAllocation*>(a)) return r->reservationId();
    }
    return string("");
}

// Finds the latest expected end among the steps that count, and leaves it in latest_end_time as
// well as returning it. An idle machine gives 0, which any begin time from 0 up satisfies. The
// walk keeps its position inside running_steps, so the machine must stay locked meanwhile, as
// availableForReservation does. With a preemptable step ending at 2000 and another ending at 900,
// subset 0 gives 2000 and subset 1 gives 900.
int64_t cmMachine::runningStepsEndtime(int subset, cmReservation* existing) {
    latest_end_time = 0;
    if (running_steps.count() == 0) {
        dprintfx(kRes,
                 "RES: cmMachine::runningStepsEndtime: machine %s: There are no running steps on "
                 "this machine.\n",
                 name().c_str());
        return 0;
    }
    string base;
    if (existing) {
        base = baseOf(existing->id());
        dprintfx(kRes,
                 "RES: cmMachine::runningStepsEndtime: skip checking steps already bound to "
                 "reservation %s\n",
                 existing->id().c_str());
    }
    for (cmStep* s = running_steps.locate_first(); s; s = running_steps.locate_next()) {
        // Steps of the reservation being changed run inside it, so they must not count as being in
        // its way.
        if (existing && boundTo(s, base)) {
            dprintfx(kRes,
                     "RES: cmMachine::runningStepsEndtime: skip checking step %s which is bound "
                     "to this reservation %s.\n",
                     s->id().c_str(), existing->id().c_str());
            continue;
        }
        // Subset 1 ignores preemptable steps, but not when the reservation being changed has a
        // nonzero state: then they count as in subset 0.
        if (subset == 1 && s->preemptable() && !(existing && existing->state != 0)) {
            dprintfx(kRes,
                     "RES: cmMachine::runningStepsEndtime: skip checking step %s which is "
                     "preemptable.\n",
                     s->id().c_str());
            continue;
        }
        latest_end_time = std::max(latest_end_time, s->expected_end_time);
    }
    // The end time is capped only for the %d in the log; the 64-bit value is what gets returned.
    dprintfx(kRes,
             "RES: cmMachine::runningStepsEndtime: machine %s: subset = %d latest_end_time = %d\n",
             name().c_str(), subset, static_cast<int>(std::min<int64_t>(latest_end_time, INT32_MAX)));
    return latest_end_time;
}

// Rates the machine for the window and keeps the answer in RESprio. The tests run from the firmest
// refusal to the weakest: permission, overlap with another reservation, then running steps.
// Callers compare the result with need by "<", so the numeric order of the MachineSelection levels
// matters. The whole rating is done under the machine lock, which is taken here and must not be
// assumed held by the caller's index lock.
int cmMachine::availableForReservation(int64_t begin, int64_t end, cmReservation* existing,
                                       int need) {
    const char* const fn =
        "RESPrio cmMachine::availableForReservation(int, int, cmReservation*, RESPrio)";
    (void)end;  // the prepared virtual spaces stand for the period's end
    if (existing)
        dprintfx(kRes, "RES: cmMachine::availableForReservation: existing_res=%s\n",
                 existing->id().c_str());
    lockTraced(this, fn);
    RESprio = MachineSelection::NOT_PERMITTED;
    int level = MachineSelection::NOT_PERMITTED;
    if (!reservationPermitted()) {
        dprintfx(kRes,
                 "RES: cmMachine::availableForReservation: machine %s: "
                 "reservation_permitted=False\n",
                 name().c_str());
    } else {
        // This only ever sets the mark; gatherMachinesAvailableForReservation clears it before
        // asking, so a machine left unmarked there really is outside the existing reservation.
        if (existing && existing->reservation_bitmap.test(machine_number)) {
            dprintfx(kRes, "RES: %s: machine %s is already reserved by reservation %s.\n", fn,
                     name().c_str(), existing->id().c_str());
            already_reserved = 1;
        }
        // The overlap is read from the virtual usage prepared beforehand, not worked out from
        // begin and end, which only appear in the log here. The timeline must therefore be set up
        // for this same window before the call.
        if (reservation_usage.testVirtual(1, 1) == 0) {
            dprintfx(kRes, "RES: cmMachine::availableForReservation: machine %s: Resource status: %s\n",
                     name().c_str(), string(reservation_usage).c_str());
            dprintfx(kRes,
                     "RES: cmMachine::availableForReservation: machine %s has overlap reservation "
                     "in begin_time=%d end_time=%d\n",
                     name().c_str(), static_cast<int>(begin), static_cast<int>(end));
            level = MachineSelection::RESERVED;
        } else if (begin >= runningStepsEndtime(0, existing)) {
            level = MachineSelection::USER;
        } else {
            QwCluster* c = QwConfig::this_cluster;
            // Reached only when some step outlasts begin. The second pass drops preemptable steps:
            // with begin 1000, a preemptable step ending at 2000 and another ending at 900, the
            // first pass fails (1000 < 2000) and this one succeeds (1000 >= 900), giving ADMIN. It
            // also overwrites latest_end_time, so the later index log shows 900, not 2000.
            if (need == MachineSelection::ADMIN && c && isHigh(c->reservation_priority()) &&
                begin >= runningStepsEndtime(1, existing)) {
                dprintfx(kRes,
                         "RES: cmMachine::availableForReservation: machine %s: machine can be "
                         "reserved by QW admin only.\n",
                         name().c_str());
                level = MachineSelection::ADMIN;
            } else {
                dprintfx(kRes,
                         "RES: cmMachine::availableForReservation: machine %s: the time period "
                         "overlaps with running steps.\n",
                         name().c_str());
                level = MachineSelection::STEPS_OVERLAP;
            }
        }
    }
    // Every branch comes through here, so the level is stored before the lock is released and no
    // path leaves the machine locked.
    RESprio = level;
    unlockTraced(this, fn);
    return level;
}

// Returns 0 when the machine is ready, otherwise a code for the first obstacle: no startd
// configured (2), then the startd's state (2, 4, 5 or 6), then a running step in the way (3). It
// takes no lock itself, although it walks running_steps.
int cmMachine::prepareForReservationUse() {
    const char* const fn = "RESAvailability cmMachine::prepareForReservationUse()";
    const string& state = get_startd_state();
    if (get_startd_runs_here() == 0) {
        dprintfx(kRes, "RES: %s: Startd is not configured to run on machine %s.\n", fn,
                 name().c_str());
        return 2;
    }
    struct StateCode {
        const char* state;
        int code;
        const char* text;
    };
    static const StateCode codes[] = {
        {"Down", 2, "RES: %s: Startd is down on machine %s.\n"},
        {"Suspend", 6, "RES: %s: Startd is in suspend state on machine %s.\n"},
        {"Flush", 4, "RES: %s: Startd is flushed on machine %s.\n"},
        {"Drain", 5, "RES: %s: Startd is draining or drained on machine %s.\n"},
    };
    // A state in the table settles the answer before any step is looked at; a state not listed
    // goes on to the step check.
    for (const StateCode& c : codes) {
        if (state == c.state) {
            dprintfx(kRes, c.text, fn, name().c_str());
            return c.code;
        }
    }
    int result = 0;
    for (cmStep* s = running_steps.locate_first(); s; s = running_steps.locate_next()) {
        // A step bound to any reservation is passed over, not just one bound to the reservation
        // being set up.
        if (!s->reservationId().empty() || s->preemptable()) continue;
        dprintfx(kRes, "RES: %s: Machine %s is running nonpreemptable step %s.\n", fn,
                 name().c_str(), s->id().c_str());
        // The loop goes on after the first hit, so the log names each step that stands in the way.
        result = 3;
    }
    if (result == 0)
        dprintfx(kRes, "RES: %s: Machine %s is available for use by a reservation.\n", fn,
                 name().c_str());
    return result;
}

// Takes the machine lock itself and tells whether a step bound to any occurrence of the
// reservation runs here. It stops at the first such step, so the log names one at most.
bool cmMachine::runningBoundSteps(const string& id) {
    const char* const fn = "bool cmMachine::runningBoundSteps(string)";
    lockTraced(this, fn);
    bool found = false;
    if (running_steps.count() == 0) {
        dprintfx(kRes,
                 "RES: cmMachine::runningBoundSteps: machine %s: There are no running steps on "
                 "this machine.\n",
                 name().c_str());
    } else {
        const string base = baseOf(id);
        for (cmStep* s = running_steps.locate_first(); s && !found; s = running_steps.locate_next()) {
            if (!boundTo(s, base)) continue;
            dprintfx(kRes, "RES: cmMachine::runningBoundSteps: Step %s bound to %s is running on machine %s.\n",
                     s->id().c_str(), id.c_str(), name().c_str());
            found = true;
        }
        if (!found)
            dprintfx(kRes,
                     "RES: cmMachine::runningBoundSteps: No steps bound to %s is running on machine "
                     "%s.\n",
                     id.c_str(), name().c_str());
    }
    unlockTraced(this, fn);
    return found;
}

// ---------------------------------------------------------------- selection

namespace {

// This index is shared state: gatherMachinesAvailableForReservation refills it, and the selections
// by count draw on whatever the last gathering left. Gathering and selecting must therefore not be
// interleaved with another request's.
BTreeManager<cmMachine, cmMachine>& gathered() {
    return MachineIndex::the().reservation_machines;
}

// Copies the pointers out in index order, so callers can search the list repeatedly or clear the
// index without a tree walk in progress. The machines themselves are not copied.
std::vector<cmMachine*> inOrder() {
    std::vector<cmMachine*> out;
    gathered().scan([&](cmMachine* m, void*, void*) { out.push_back(m); });
    return out;
}

bool named(SimpleVector<string>& names, const string& n) {
    for (int i = 0; i < names.size(); ++i)
        if (names[i] == n) return true;
    return false;
}

void logTaken(cmMachine* m, int count) {
    dprintfx(kRes,
             "RES: selectMachinesForReservation: %s has been selected as one of the %d machines "
             "to reserve.\n",
             m->name().c_str(), count);
}

// Compares with the last gathering only, before any names are excluded: with 3 machines gathered,
// a count of 4 fails and a count of 3 passes.
bool enough(int count) {
    const int have = gathered().count();
    if (have >= count) return true;
    dprintfx(kRes,
             "RES: selectMachinesForReservation: %d machines are available for reservation but %d "
             "have been requested.\n",
             have, count);
    return false;
}

}  // namespace

// Rebuilds the shared index with the candidates that meet the type and reach the needed level, and
// returns how many there are. An empty type skips the type test; null candidates leave the index
// empty and give 0.
int MachineSelection::gatherMachinesAvailableForReservation(
    int64_t begin, int64_t end, cmReservation* existing, int need,
    BTreeManager<cmMachine, cmMachine>* candidates, const string& type) {
    dprintfx(kRes,
             "RES: gatherMachinesAvailableForReservation: who_can_reserve = %d, begin_time = %d, "
             "end_time = %d\n",
             need, static_cast<int>(begin), static_cast<int>(end));
    BTreeManager<cmMachine, cmMachine>& index = gathered();
    // The marks of an earlier selection do not carry over: only the
    // reservation being changed now may rank a machine first.
    for (cmMachine* m : inOrder()) m->already_reserved = 0;
    // Cleared only after the marks are reset, because inOrder() reads this very index; in the
    // other order the old machines could no longer be reached.
    index.clear();
    std::vector<cmMachine*> machines;
    // The callers hold the candidates' lock ("serverpath" or
    // "Cloudserverpath"): the index is walked without taking it again.
    if (candidates) {
        BT_Path::NodePath p(0, 5);
        BTreePath<cmMachine, cmMachine>& path = candidates->path();
        // All candidates are collected before the first one is rated, so the tree walk is over
        // before any machine lock is taken.
        for (cmMachine* m = path.locate_first(p); m; m = path.locate_next(p)) machines.push_back(m);
    }
    for (cmMachine* m : machines) {
        // Needed besides the reset above, since a candidate may not have been in the old index. It
        // must come before availableForReservation, which may set the mark again.
        m->already_reserved = 0;
        if (!type.empty() && m->checkMachineTypeRequirements(type) != 0) {
            dprintfx(kRes, "RES:%s: Machine %s can not meet the machine type requirement \"%s\".\n",
                     "gatherMachinesAvailableForReservation", m->name().c_str(), type.c_str());
            continue;
        }
        const int level = m->availableForReservation(begin, end, existing, need);
        // A level equal to need is enough.
        if (level < need) continue;
        // Enqueued only after the rating, so already_reserved and RESprio hold their values for
        // this request when the machine enters the index.
        index.enqueue(m, m);
        dprintfx(kRes,
                 "RES: gatherMachinesAvailableForReservation: Machine %s(index=%d) has been "
                 "enqueued to RESserverpath(count=%d). rc = %d.\n",
                 m->name().c_str(), m->machine_number, index.count(), level);
    }
    for (cmMachine* m : inOrder())
        dprintfx(kRes,
                 "RES: RESserverpath: Machine %s: index=%d, already_reserved=%d, RESprio=%d, "
                 "latest_end_time=%d, machprio=%d\n",
                 m->name().c_str(), m->machine_number, m->already_reserved, m->RESprio,
                 static_cast<int>(std::min<int64_t>(m->latest_end_time, INT32_MAX)),
                 static_cast<int>(m->machprio));
    dprintfx(kRes, "RES: gatherMachinesAvailableForReservation: RESserverpath.count() = %d\n",
             index.count());
    return index.count();
}

// Selects from named hosts, or from everything available when the list is just "all" or "free".
// Returns a new list that the caller owns, or null when too few machines can be had. Up to allowed
// names may be missing from the result. rc keeps the last reason noted for a named host.
SimpleVector<cmMachine*>* MachineSelection::selectMachinesForReservation(
    SimpleVector<string>& hosts, int& rc, int64_t begin, int64_t end, cmReservation* existing,
    int need, int allowed, BTreeManager<cmMachine, cmMachine>* candidates, const string& type) {
    rc = 0;
    dprintfx(kRes,
             "RES: selectMachinesForReservation: who_can_reserve = %d, begin_time = %d, end_time "
             "= %d\n",
             need, static_cast<int>(begin), static_cast<int>(end));
    if (existing)
        dprintfx(kRes, "RES: selectMachinesForReservation: existing_res->reservation_id = %s\n",
                 existing->id().c_str());
    // The two words are special only as the sole entry; in a longer list they are looked up as
    // machine names.
    if (hosts.size() == 1 && (hosts[0] == "all" || hosts[0] == "free")) {
        dprintfx(kRes,
                 "RES: selectMachinesForReservation: All free machines are requested: %d machines "
                 "are on the serverpath.\n",
                 MachineIndex::the().serverpath.count());
        const int n = gatherMachinesAvailableForReservation(begin, end, existing, need, candidates,
                                                            type);
        dprintfx(kRes, "RES: selectMachinesForReservation: %d machines are currently available.\n",
                 n);
        // With nothing available the result is null while rc stays 0, so the pointer, not rc,
        // shows the failure.
        if (n <= 0) return nullptr;
        auto* out = new SimpleVector<cmMachine*>(0, 5);
        // Writing to the element at size() is how a SimpleVector is extended here, so the list
        // keeps the index order.
        for (cmMachine* m : inOrder()) (*out)[out->size()] = m;
        return out;
    }
    dprintfx(kRes,
             "RES: selectMachinesForReservation: %d machine name(s) are in the specified "
             "hostlist.\n",
             hosts.size());
    auto* out = new SimpleVector<cmMachine*>(0, 5);
    for (int i = 0; i < hosts.size(); ++i) {
        Machine* found = Machine::find_machine(hosts[i].c_str(), 0);
        // A null from the lookup stays null through the cast, so one test covers both an unknown
        // name and a machine of another class.
        auto* m = dynamic_cast<cmMachine*>(found);
        if (!m) {
            rc = NO_SUCH_MACHINE;
            dprintfx(kRes,
                     "RES: selectMachinesForReservation: %s in the specified hostlist is not found "
                     "in the Quernwright cluster.\n",
                     hosts[i].c_str());
            // With no absences allowed the first unknown name already decides the outcome.
            // Otherwise the search goes on, and rc may hold NO_SUCH_MACHINE even though a list is
            // returned.
            if (allowed == 0) break;
            continue;
        }
        if (!type.empty() && m->checkMachineTypeRequirements(type) != 0) {
            dprintfx(kRes,
                     "RES: selectMachinesForReservation: Machine %s can not meet the machine type "
                     "requirement \"%s\".\n",
                     m->name().c_str(), type.c_str());
            break;
        }
        const int level = m->availableForReservation(begin, end, existing, need);
        if (level < need) {
            // Separates a machine that may not be reserved at all from one that is merely taken or
            // busy in this window.
            rc = level == NOT_PERMITTED ? NOT_PERMITTED_MACHINE : UNAVAILABLE_MACHINE;
            dprintfx(kRes,
                     "RES: selectMachinesForReservation: %s in the specified hostlist is not "
                     "available for reservation.\n",
                     hosts[i].c_str());
            break;
        }
        (*out)[out->size()] = m;
        dprintfx(kRes, "RES: selectMachinesForReservation: %s has been selected.\n",
                 m->name().c_str());
    }
    // Hosts not reached after a break count as missing too. With 5 hosts and 2 allowed, stopping
    // at the fourth leaves 3 selected and 2 missing, which passes; stopping at the third leaves 3
    // missing, which fails.
    const int missing = hosts.size() - out->size();
    if (missing <= allowed) {
        dprintfx(kRes,
                 "RES: selectMachinesForReservation: Enough machines are available: %d machine(s) "
                 "from the specified hostlist have been selected. %d not available (%d "
                 "allowed).\n",
                 out->size(), missing, allowed);
        return out;
    }
    dprintfx(dbg::ALWAYS,
             "RES: selectMachinesForReservation: Not enough machines are available: %d machines "
             "in the specified hostlist are not available (%d allowed).\n",
             missing, allowed);
    delete out;
    return nullptr;
}

// Takes the first count machines of the last gathering, so gatherMachinesAvailableForReservation
// must have run for the same window. The caller owns the list; a count of 0 gives an empty list,
// not null.
SimpleVector<cmMachine*>* MachineSelection::selectMachinesForReservation(int count) {
    if (!enough(count)) return nullptr;
    auto* out = new SimpleVector<cmMachine*>(0, 5);
    for (cmMachine* m : inOrder()) {
        if (out->size() >= count) break;
        (*out)[out->size()] = m;
        logTaken(m, count);
    }
    return out;
}

// Also draws on the last gathering, but names steers the choice: with keep above 0 they must all
// be included, otherwise they are all left out. With A, B, C, D gathered, a count of 3 and the
// name C, keep 1 gives C, A, B and keep 0 gives A, B, D.
SimpleVector<cmMachine*>* MachineSelection::selectMachinesForReservation(
    int count, SimpleVector<string>& names, int keep) {
    if (!enough(count)) return nullptr;
    const std::vector<cmMachine*> all = inOrder();
    std::vector<cmMachine*> taken;
    auto take = [&](cmMachine* m) {
        taken.push_back(m);
        logTaken(m, count);
    };
    if (keep > 0) {
        for (int i = 0; i < names.size(); ++i) {
            auto at = std::find_if(all.begin(), all.end(),
                                   [&](cmMachine* m) { return m->name() == names[i]; });
            // A name to keep that was not gathered fails the whole selection; it is not replaced
            // by another machine.
            if (at == all.end()) return nullptr;
            // A name listed twice is taken once, so it does not use up two places. This loop does
            // not stop at count.
            if (std::find(taken.begin(), taken.end(), *at) == taken.end()) take(*at);
        }
        for (cmMachine* m : all) {
            if (static_cast<int>(taken.size()) >= count) break;
            if (std::find(taken.begin(), taken.end(), m) == taken.end()) take(m);
        }
    } else {
        for (cmMachine* m : all) {
            if (static_cast<int>(taken.size()) >= count) break;
            if (!named(names, m->name())) take(m);
        }
    }
    // Catches both directions: more names kept than count, or too few machines left after
    // exclusion. With 4 gathered, a count of 3 and two of them excluded, enough() passes but only
    // 2 remain, so the result is null.
    if (static_cast<int>(taken.size()) != count) return nullptr;
    // Allocated only once the selection is known to succeed, so the earlier returns have nothing
    // to free.
    auto* out = new SimpleVector<cmMachine*>(0, 5);
    for (cmMachine* m : taken) (*out)[out->size()] = m;
    return out;
}
