// The change request's checks: the reservation and the requester's right to
// change it, each requested change against the reservation's state,
// recurrence and timing, and what the later steps need (the target, the new
// start and duration, the selection window, whether the time period and the
// reserved resources change, the hosts to add, delete and select, the job
// step, Kestrane or not). Nothing is changed here.
#include <algorithm>

#include "cm/commands/ReservationRequests.h"
#include "cm/records/RecordState.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
#include "cm/reservation/ReservationState.h"
#include "cm/reservation/cmReservation.h"
#include "config/QwCluster.h"
#include "config/QwConfig.h"
#include "log/Log.h"
#include "model/StepVars.h"
#include "stream/QwStream.h"
#include "thread/Clock.h"

namespace {

// The debug class of the progress lines below. Refusals use dbg::ALWAYS instead, so the reason for
// a refused request does not depend on this class being switched on.
constexpr uint64_t kRes = dbg::RESERVATION;
const char* const kCheck = "RES: ChangeReservationInboundTransaction::checkRequest: ";
// The messages with a single colon after the class name.
const char* const kCheck1 = "RES: ChangeReservationInboundTransaction:checkRequest: ";

bool isIn(const std::vector<string>& v, const string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

// What the checks read of the target, under its read lock.
struct Target {
    string id;
    int state = 0;
    string owner;
    string group;
    int64_t start = 0;
    int64_t setup = 0;
    int64_t duration = 0;
    // Stays in force as the setup lead when no machines are selected anew; otherwise checkTimes
    // takes the cluster's setup time in its place.
    int64_t lead = 0;
    // The position of this occurrence in its series. Adding 1 gives the index that timeAtIndex
    // needs for the following start.
    int occurrence = -1;
    bool recurring = false;
    bool provisioning = false;
    bool partition = false;
    std::vector<string> hosts;
};

// Copies the fields in one go under the read lock and gives the lock up before returning, so the
// checks can log, refuse and take other locks while holding none. The copy does not follow later
// changes, which is why each part reads again. The pointer must not be null.
Target read(cmReservation* r) {
    const char* const fn = "ChangeReservationInboundTransaction::checkRequest";
    Target t;
    r->readLock(fn);
    t.id = r->id();
    t.state = r->state;
    t.owner = r->owner;
    t.group = r->group;
    t.start = r->start_time;
    t.setup = r->setup_time;
    t.duration = r->duration;
    t.lead = r->setup_lead;
    t.occurrence = r->occurrence_id;
    t.recurring = r->reservation_type == Reservation::RECURRING;
    t.provisioning = r->provisioning;
    // Only the presence of a partition is kept, not the pointer, so nothing belonging to the
    // reservation is used after the unlock.
    t.partition = r->ksPartition() != nullptr;
    t.hosts = r->reserved_nodes;
    r->unlock(fn);
    return t;
}

// The two final states, in which every change is refused. A reservation in another state, even a
// running one, gets past this test and is then limited change by change.
bool over(int state) {
    return state == Reservation::CANCEL || state == Reservation::COMPLETE;
}

}  // namespace

// Runs the parts in a fixed order because each uses what the earlier ones set: findTarget sets
// target, checkOwnerAndGroup sets requester and isQWadmin for the window and job step checks, and
// checkTimes settles change_time_period before checkResources reads it. The first part to return
// nonzero ends the run.
int ChangeReservationInboundTransaction::checkRequest() {
    // Preset to the commonest refusal, so a plain "return return_code" in any part already refuses
    // the request. It must stay nonzero until all parts have passed; setting it to 0 earlier would
    // turn those refusals into success.
    return_code = reservation_rc::REQUEST_DATA_NOT_VALID;
    int count = 0;
    for (int (ChangeReservationInboundTransaction::*part)(int&) :
         {&ChangeReservationInboundTransaction::findTarget,
          &ChangeReservationInboundTransaction::checkOwnerAndGroup,
          &ChangeReservationInboundTransaction::checkModes,
          &ChangeReservationInboundTransaction::checkTimes,
          &ChangeReservationInboundTransaction::checkResources})
        if ((this->*part)(count) != 0) return return_code;
    const Target t = read(target);
    // Done after checkResources on purpose of the flag's other use: there ks_request means that
    // the new resources are Kestrane ones. Set earlier, it would let a change to plain nodes slip
    // past the refusal for a reservation that has a partition.
    if (change_time_period && t.partition) ks_request = true;
    // A request that changes nothing is logged but still succeeds, for example when the only
    // change named the owner the reservation already has.
    if (count == 0) dprintfx(dbg::ALWAYS, "%snumber_of_requested_changes == 0\n", kCheck);
    return_code = 0;
    return 0;
}

// Sets target for all later parts. With first_occurrence the named reservation moves to
// recurring_res and target becomes its first occurrence, so the later parts check the occurrence
// rather than the series.
int ChangeReservationInboundTransaction::findTarget(int&) {
    const char* const fn = "ChangeReservationInboundTransaction::findTarget";
    if (!boundedList(fn, "host list", host_list.size()) ||
        !boundedList(fn, "users", users.size()) || !boundedList(fn, "groups", groups.size()))
        return return_code;
    string id = reservation_id;
    cmReservation* x = ReservationState::the().global_reservation_path.find_r(&id);
    if (!x) {
        dprintfx(dbg::ALWAYS, "%sRESERVATION_NOT_EXIST: reservation %s doesn't exist.\n", kCheck,
                 reservation_id.c_str());
        return return_code = reservation_rc::NO_SUCH_RESERVATION;
    }
    target = x;
    // The snapshot of the reservation that was named. It stays apart from t below, which may
    // describe the first occurrence instead.
    const Target xs = read(x);
    if (over(xs.state)) {
        dprintfx(dbg::ALWAYS, "%s%s: Reservation %s is in the %s state. Reservation can't be "
                 "changed.\n",
                 kCheck1, reservation_rc::name(reservation_rc::CANCELED_OR_COMPLETE),
                 xs.id.c_str(), reservation_state(xs.state));
        return return_code = reservation_rc::CANCELED_OR_COMPLETE;
    }
    // The series itself has passed the state test by now; from here on the occurrence is what gets
    // changed.
    if (first_occurrence) {
        recurring_res = x;
        x->readLock(fn);
        auto* o = dynamic_cast<cmReservation*>(x->firstOccurrence());
        // The reference is taken while the series is still locked. After the unlock the series
        // could drop the occurrence, and the pointer would then have nothing to keep it valid.
        if (o) o->get_ref(fn);
        x->unlock(fn);
        target = o;
        if (!o) {
            dprintfx(dbg::ALWAYS,
                     "%sRESERVATION_NOT_EXIST: reservation %s first ocurrence doesn't exist.\n",
                     kCheck, reservation_id.c_str());
            return return_code = reservation_rc::NO_SUCH_RESERVATION;
        }
    }
    const Target t = read(target);
    // Only a switched target needs this second state test; without first_occurrence t describes
    // the reservation already tested above.
    if (first_occurrence && over(t.state)) {
        dprintfx(dbg::ALWAYS, "%s%s: Reservation %s is in the %s state. Reservation can't be "
                 "changed.\n",
                 kCheck1, reservation_rc::name(reservation_rc::CANCELED_OR_COMPLETE),
                 t.id.c_str(), reservation_state(t.state));
        return return_code = reservation_rc::CANCELED_OR_COMPLETE;
    }
    // Any start_change from 0 up counts as a request to move the start, and only a waiting
    // reservation can still be moved.
    if (t.state != Reservation::WAITING && start_change >= 0) {
        dprintfx(dbg::ALWAYS, "%s%s: Reservation %s is in the %s state. Can't change start_time.\n",
                 kCheck1, reservation_rc::name(reservation_rc::CANCELED_OR_COMPLETE),
                 t.id.c_str(), reservation_state(t.state));
        return return_code = reservation_rc::CANCELED_OR_COMPLETE;
    }
    // Tests xs, the named reservation. A fixed start time fits a single occurrence, so for a
    // series it is accepted only together with first_occurrence. The preset code is the one
    // returned.
    if (!first_occurrence && start_change == QwChangeReservationParms::START_ABSOLUTE &&
        xs.recurring) {
        dprintfx(dbg::ALWAYS,
                 "%s%s: Reservation %s is recurring reservation. Could not change time as one "
                 "time reservation.\n",
                 kCheck1, reservation_rc::name(reservation_rc::REQUEST_DATA_NOT_VALID),
                 xs.id.c_str());
        return return_code;
    }
    // Once the target has left the waiting state its nodes can be added to or reduced by name, or
    // raised by a count. So ADD_NUM_NODES with 2 passes here, while the same type with -2 is
    // refused, as is a replacement host list.
    if (t.state != Reservation::WAITING && resource_change_type > 0 &&
        !(resource_change_type == QwChangeReservationParms::ADD_HOSTS ||
          resource_change_type == QwChangeReservationParms::DELETE_HOSTS ||
          (resource_change_type == QwChangeReservationParms::ADD_NUM_NODES &&
           number_of_nodes > 0))) {
        dprintfx(dbg::ALWAYS,
                 "%s%s: Reservation %s is in the %s state. Can't change reserved nodes except to "
                 "add/delete specified nodes or to add a number of nodes.\n",
                 kCheck1, reservation_rc::name(reservation_rc::CANCELED_OR_COMPLETE),
                 t.id.c_str(), reservation_state(t.state));
        return return_code = reservation_rc::CANCELED_OR_COMPLETE;
    }
    dprintfx(kRes, "%sFound reservation %s: state=%s, owner=%s, start_time=%s", kCheck,
             t.id.c_str(), reservation_state(t.state), t.owner.c_str(), ctimeText(t.start).c_str());
    return 0;
}

// Settles who is asking, then checks owner and group changes. A mark above 0 means that the change
// was requested; a mark set to -1 here withdraws it.
int ChangeReservationInboundTransaction::checkOwnerAndGroup(int& count) {
    const Target t = read(target);
    requester = requesterName;
    // Kept as a member because later parts rely on it: administrators are exempt from the minimum
    // advance time and may use another user's job step.
    isQWadmin = requesterIsAdministrator() ? 1 : 0;
    dprintfx(kRes, "RES: ChangeReservationCmd: requestor=%s, isQWadmin=%d, securityId=%s\n",
             requester.c_str(), isQWadmin, stream_ ? stream_->getIdentity().c_str() : "");
    // The general right to change the reservation, needed for every kind of change. Later tests
    // can only narrow it further.
    if (!isQWadmin && requester != t.owner) {
        dprintfx(dbg::ALWAYS,
                 "%sRESERVATION_NO_PERMISSION: %s has no permission to change reservation %s.\n",
                 kCheck, requester.c_str(), reservation_id.c_str());
        return return_code = reservation_rc::NO_PERMISSION;
    }
    // The order of the tests matters: naming the present owner is dropped before the administrator
    // test, so an owner who repeats his own name is not refused.
    if (owner_mark > 0) {
        if (first_occurrence) {
            dprintfx(dbg::ALWAYS,
                     "%sCan not change recurring reservation's first occurrence owner.\n", kCheck);
            return return_code;
        }
        if (owner.empty()) {
            dprintfx(dbg::ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: new owner string is "
                     "empty.\n",
                     kCheck);
            return return_code;
        }
        if (owner == t.owner) {
            dprintfx(kRes,
                     "%snew owner is the same as the original owner. Owner will not be "
                     "changed.\n",
                     kCheck);
            owner_mark = -1;
        } else if (!isQWadmin) {
            dprintfx(dbg::ALWAYS,
                     "%sRESERVATION_NO_PERMISSION: %s has no permission to change owner of "
                     "reservation %s. Only a QW admin is allowed to do that.\n",
                     kCheck, requester.c_str(), reservation_id.c_str());
            return return_code = reservation_rc::NO_PERMISSION;
        } else {
            // No earlier part adds to count, so setting it to 1 is the same as adding one.
            count = 1;
        }
    }
    // Unlike a change of owner, a change of group needs no administrator: whoever passed the
    // permission test above may make it.
    if (group_mark > 0) {
        if (first_occurrence) {
            dprintfx(dbg::ALWAYS,
                     "%sCan not change recurring reservation's first occurrence group.\n", kCheck);
            return return_code;
        }
        if (qw_group.empty()) {
            dprintfx(dbg::ALWAYS,
                     "%sRESERVATION_REQUEST_DATA_NOT_VALID: new group owner string is empty.\n",
                     kCheck);
            return return_code;
        }
        if (qw_group == t.group) {
            dprintfx(kRes,
                     "%snew group owner is the same as the original group owner. Group owner will "
                     "not be changed.\n",
                     kCheck);
            group_mark = -1;
        } else {
            ++count;
        }
    }
    return 0;
}

int ChangeReservationInboundTransaction::checkModes(int& count) {
    const Target t = read(target);
    // 0 is a real request here, since only negative values mean that no change was asked for. The
    // refusal depends on the state alone, not on whether the requested mode differs from the
    // present one.
    if (shared_change >= 0) {
        if (t.state == Reservation::ACTIVE_SHARED) {
            dprintfx(dbg::ALWAYS, "%s%s: Reservation %s is in the %s state. Can't change shared "
                     "mode.\n",
                     kCheck1, reservation_rc::name(reservation_rc::CANCELED_OR_COMPLETE),
                     t.id.c_str(), reservation_state(t.state));
            return return_code = reservation_rc::CANCELED_OR_COMPLETE;
        }
        ++count;
    }
    if (remove_on_idle_change >= 0) ++count;
    // A requested change of the user list must bring at least one name, so the list cannot be
    // emptied this way. The group list below follows the same rule.
    if (users_change > 0) {
        if (users.size() == 0) {
            dprintfx(dbg::ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: user_list.size() = %d\n",
                     kCheck, users.size());
            return return_code;
        }
        ++count;
    }
    if (groups_change > 0) {
        if (groups.size() == 0) {
            dprintfx(dbg::ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: group_list.size() = %d\n",
                     kCheck, groups.size());
            return return_code;
        }
        ++count;
    }
    return 0;
}

// Works out the new start and duration, decides whether the time period and the machines change at
// all, and then hands over to the window check that fits. For a whole series the start computed
// here is provisional: checkRecurringWindow replaces it with one taken from the schedule.
int ChangeReservationInboundTransaction::checkTimes(int& count) {
    const Target t = read(target);
    // With first_occurrence the target is a single occurrence, so it goes through the one-time
    // rules even though it belongs to a series.
    const bool wholeRecurring = t.recurring && !first_occurrence;
    const bool startChanges = start_change == QwChangeReservationParms::START_ABSOLUTE ||
                              start_change == QwChangeReservationParms::START_RELATIVE;
    const bool durationChanges = duration_mark == QwChangeReservationParms::DURATION_ABSOLUTE ||
                                 duration_mark == QwChangeReservationParms::DURATION_RELATIVE;
    // A series gets its start times from its schedule, so there is no single start that an offset
    // could be applied to.
    if (start_change == QwChangeReservationParms::START_RELATIVE && wholeRecurring) {
        dprintfx(dbg::ALWAYS,
                 "%sRESERVATION_REQUEST_DATA_NOT_VALID: Can not use +/-%d to change Recurring "
                 "reservation start time.\n",
                 kCheck, static_cast<int>(start_value < 0 ? -start_value : start_value));
        return return_code;
    }
    if (first_occurrence && !schedule.empty()) {
        dprintfx(dbg::ALWAYS,
                 "%sCan NOT use crontab format to change recurring reservation's first "
                 "occurrence's start time.\n",
                 kCheck);
        return return_code;
    }
    // A relative value is signed and added to the present start: a start of 10000 with a value of
    // -600 gives 9400. Without a start change the present start is kept, so the tests below work
    // on a real time in every case.
    if (start_change == QwChangeReservationParms::START_ABSOLUTE)
        new_start_time = start_value;
    else if (start_change == QwChangeReservationParms::START_RELATIVE)
        new_start_time = t.start + start_value;
    else
        new_start_time = t.start;
    if (startChanges) ++count;
    // Computed in 64 bits, so that adding a relative change cannot wrap before the range is
    // tested.
    int64_t d = t.duration;
    if (duration_mark == QwChangeReservationParms::DURATION_ABSOLUTE)
        d = duration_value;
    else if (duration_mark == QwChangeReservationParms::DURATION_RELATIVE)
        d = t.duration + duration_value;
    if (durationChanges) ++count;
    // The member has 32 bits. Clamping gives the log line a defined value, while the test below
    // looks at the unclamped d: a sum of 3000000000 is stored as 2147483647 and still refused.
    duration = static_cast<int32_t>(std::clamp<int64_t>(d, INT32_MIN, INT32_MAX));
    // A relative change may not use up the whole duration: 3600 with a change of -3600 gives 0 and
    // is refused. An expiration of 0 passes and means that none was given.
    if (new_start_time <= 0 || d <= 0 || d > INT32_MAX || expiration < 0) {
        dprintfx(dbg::ALWAYS,
                 "%sRESERVATION_REQUEST_DATA_NOT_VALID: start_time = %d, duration = %d, expiration "
                 "= %d\n",
                 kCheck, static_cast<int>(new_start_time), duration, static_cast<int>(expiration));
        return return_code;
    }
    // Expiration and binding belong to the series, so neither can be changed through its first
    // occurrence.
    if (first_occurrence && expiration != 0) {
        dprintfx(dbg::ALWAYS,
                 "%sCan not change recurring reservation's first occurrence's expiration.\n",
                 kCheck);
        return return_code;
    }
    if (first_occurrence && binding_change > 0) {
        dprintfx(dbg::ALWAYS,
                 "%sCan not change recurring reservation's first occurrence's binding method.\n",
                 kCheck);
        return return_code;
    }
    // The flag is only ever cleared in these checks, never raised. A new schedule or expiration
    // counts as a change of time for a whole series only.
    if (!startChanges && !durationChanges && !(wholeRecurring && (!schedule.empty() || expiration)))
        change_time_period = 0;
    // With neither a new time period nor a resource change there is nothing to select machines
    // for. This must come before setup_lead, which depends on the outcome.
    if (!change_time_period && resource_change_type < 0) change_machine_resources = 0;
    dprintfx(kRes,
             "%schange_time_period=%d, change_machine_resources=%d, start_time = %d, duration = "
             "%d\n",
             kCheck, change_time_period, change_machine_resources,
             static_cast<int>(new_start_time), duration);
    QwCluster* cluster = QwConfig::this_cluster;
    // If machines are selected anew, they get the cluster's present setup time, or 0 without a
    // cluster. Otherwise the reservation keeps the lead it was made with, even if the cluster's
    // setting has changed since.
    setup_lead = change_machine_resources ? (cluster ? cluster->reservation_setup_time() : 0)
                                          : t.lead;
    return wholeRecurring ? checkRecurringWindow() : checkOneTimeWindow();
}

namespace {

int64_t advanceOf() {
    QwCluster* cluster = QwConfig::this_cluster;
    // Multiplies the cluster's setting by 60 to match the clock values it is added to, so 30
    // becomes 1800. The 64-bit factor keeps a large setting from overflowing.
    return (cluster ? cluster->reservation_min_advance_time() : 0) * 60LL;
}

// The refusals the two window checks share, each logged.
// A time change whose minimum advance time runs past the 32-bit clock.
bool advanceOverflows(int64_t now, int64_t adv, bool timeChanges, int64_t start) {
    // The narrowing makes a sum past 2147483647 come out negative. With now = 2147480000 and adv =
    // 7200 the sum 2147487200 turns into -2147480096, which is below 7200, so a time change is
    // refused. Without a time change the result does not matter and the request goes on.
    if (!(static_cast<int32_t>(now + adv) < adv && timeChanges)) return false;
    dprintfx(dbg::ALWAYS,
             "%sRESERVATION_REQUEST_DATA_NOT_VALID: RESERVATION_MIN_ADVANCE_TIME = %d, "
             "current_time = %d, start_time = %d\n",
             kCheck, static_cast<int>(adv), static_cast<int>(now), static_cast<int>(start));
    return true;
}

// This and the two helpers below only log and hand back the code. The caller has to assign it to
// return_code, since that member is what checkRequest returns.
int refuseStartInPast(int64_t now, int64_t begin) {
    dprintfx(dbg::ALWAYS,
             "%sRESERVATION_TOO_CLOSE: New reservation start_time can't be in the past: "
             "current_time = %d, begin_time = %d\n",
             kCheck, static_cast<int>(now), static_cast<int>(begin));
    return reservation_rc::TOO_CLOSE;
}

// A start within the minimum advance time (the requester is no administrator).
int refuseTooClose(int64_t now, int64_t adv, int64_t lead, int64_t start) {
    dprintfx(dbg::ALWAYS,
             "%sRESERVATION_TOO_CLOSE: RESERVATION_MIN_ADVANCE_TIME = %d, "
             "RESERVATION_SETUP_TIME = %d, current_time = %d, start_time = %d\n",
             kCheck, static_cast<int>(adv), static_cast<int>(lead), static_cast<int>(now),
             static_cast<int>(start));
    return reservation_rc::TOO_CLOSE;
}

int refuseOverlap() {
    dprintfx(dbg::ALWAYS,
             "%sRESERVATION_OCCURRENCE_OVERLAP: The request duration let recurring "
             "reservation occurrence overlap with itself.\n",
             kCheck);
    return reservation_rc::OCCURRENCE_OVERLAP;
}

}  // namespace

// Sets the window from begin_time to end_time for a one-time reservation or a single occurrence,
// then tests it against the clock and, for an occurrence, against the next one in its series.
int ChangeReservationInboundTransaction::checkOneTimeWindow() {
    const Target t = read(target);
    const bool startChanges = start_change == QwChangeReservationParms::START_ABSOLUTE ||
                              start_change == QwChangeReservationParms::START_RELATIVE;
    // A new start of 10000 with a lead of 600 puts the beginning at 9400. Without a start change
    // the setup time already in place is kept, because setup may have begun by then.
    begin_time = startChanges ? new_start_time - setup_lead : t.setup;
    end_time = new_start_time + duration;
    const int64_t now = Clock::now();
    const int64_t adv = advanceOf();
    if (advanceOverflows(now, adv, change_time_period, new_start_time)) return return_code;
    // Tested only for a new start, since a running reservation rightly began in the past. The lead
    // counts too: with now = 1000, a start of 1300 and a lead of 600, setup would begin at 700, so
    // the change is refused.
    if (startChanges && begin_time < now) return return_code = refuseStartInPast(now, begin_time);
    // Applies even when the start stays, which keeps a running reservation from being shortened so
    // far that it would already be over.
    if (end_time < now) {
        dprintfx(dbg::ALWAYS,
                 "%sRESERVATION_TOO_CLOSE: Reservation end_time can't be in the past: "
                 "current_time = %d, end_time = %d\n",
                 kCheck, static_cast<int>(now), static_cast<int>(end_time));
        return return_code = reservation_rc::TOO_CLOSE;
    }
    // An administrator is exempt from the minimum advance time only; the tests against the past
    // above hold for everyone. The rule is also skipped when no machines have to be selected.
    if (!isQWadmin && new_start_time < now + adv && change_machine_resources)
        return return_code = refuseTooClose(now, adv, setup_lead, new_start_time);
    if (first_occurrence && recurring_res) {
        recurring_res->readLock("ChangeReservationInboundTransaction::checkOneTimeWindow");
        // The schedule is copied under the lock of the series, which is a different object from
        // target, and evaluated after the unlock.
        const RecurringSchedule s = recurring_res->schedule;
        recurring_res->unlock("ChangeReservationInboundTransaction::checkOneTimeWindow");
        const int64_t next = s.timeAtIndex(t.occurrence + 1);
        // A negative next means that no further occurrence follows, so there is nothing to run
        // into. Ending exactly when the next one starts is allowed.
        if (next >= 0 && end_time > next) return return_code = refuseOverlap();
    }
    return 0;
}

// Finds the occurrence from which the change takes effect and sets the window for it. Then it
// tests the gap to the occurrence after it, so that the new duration or schedule does not make the
// series overlap itself. It leaves the schedule to use in recurring_schedule, whether new or
// unchanged.
int ChangeReservationInboundTransaction::checkRecurringWindow() {
    const char* const fn = "ChangeReservationInboundTransaction::checkRecurringWindow";
    const int64_t now = Clock::now();
    const int64_t adv = advanceOf();
    if (advanceOverflows(now, adv, change_time_period, new_start_time)) return return_code;
    target->readLock(fn);
    // Schedule, expiration and first occurrence are read under one lock, so they belong to the
    // same state of the series.
    const RecurringSchedule own = target->schedule;
    const int64_t ownExpiration = target->expiration;
    auto* o = dynamic_cast<cmReservation*>(target->firstOccurrence());
    if (o) o->get_ref(fn);
    target->unlock(fn);
    if (!o) {
        dprintfx(dbg::ALWAYS, "%sRESERVATION_NOT_EXIST: reservation %s first ocurrence doesn't "
                 "exist.\n",
                 kCheck, reservation_id.c_str());
        return return_code = reservation_rc::NO_SUCH_RESERVATION;
    }
    const Target os = read(o);
    // The copy in os is all that is needed from here on, so the reference is given back at once
    // and the many returns below need not release it.
    o->rel_ref(fn);
    const bool durationChanges = duration_mark == QwChangeReservationParms::DURATION_ABSOLUTE ||
                                 duration_mark == QwChangeReservationParms::DURATION_RELATIVE;
    // expiration_given tells an expiration from the request apart from the inherited one, because
    // the member holds a value in both cases afterwards.
    if (expiration > 0)
        expiration_given = true;
    else
        expiration = ownExpiration;
    // Also catches an inherited expiration that has already passed; such a series can only be
    // changed by giving it a later one.
    if (expiration > 0 && now >= expiration) {
        dprintfx(dbg::ALWAYS,
                 "%sRESERVATION_REQUEST_DATA_NOT_VALID: expiration = %d, current_time = %d\n",
                 kCheck, static_cast<int>(expiration), static_cast<int>(now));
        return return_code;
    }
    const int c = os.occurrence;
    // The start from which the final overlap test measures to the following start. A negative
    // value means that the schedule has no such start and skips that test.
    int64_t m = 0;
    const bool waiting = os.state == Reservation::WAITING;
    if (!waiting) {
        // The current occurrence has already left the waiting state, so the window is set for the
        // next one in the series.
        new_start_time = own.timeAtIndex(c + 1);
        m = new_start_time;
    } else {
        // The waiting occurrence is itself affected. Its own start is used rather than the
        // schedule's, because it may differ from the time at its index.
        new_start_time = os.start;
        const int64_t next = own.timeAtIndex(c + 1);
        // With a start of 36000 and the next at 122400, a duration of 90000 would end at 126000
        // and is refused; 86400 just fits. The gap after the next occurrence is left to the final
        // test, which is why m moves on to next.
        if (durationChanges && next >= 0 && new_start_time + duration > next)
            return return_code = refuseOverlap();
        m = next;
    }
    begin_time = new_start_time - setup_lead;
    // A new schedule overrides the start chosen above, and the beginning has to be worked out
    // again from it.
    if (!schedule.empty()) {
        string why;
        RecurringSchedule fresh;
        // Parsed into a local object, so text that does not read leaves recurring_schedule
        // untouched; why then holds the reason for the log.
        if (!fresh.set(schedule, now, &why)) {
            dprintfx(dbg::ALWAYS,
                     "%sRESERVATION_REQUEST_DATA_NOT_VALID: the schedule \"%s\" does not read: "
                     "%s\n",
                     kCheck, schedule.c_str(), why.c_str());
            return return_code;
        }
        // Searches from one second past the present, so the new series does not begin at this very
        // moment.
        new_start_time = fresh.nextOccurrence(now + 1);
        begin_time = new_start_time - setup_lead;
        new_schedule_accepted = true;
        // While the current occurrence is under way, the setup for the new schedule's first start
        // may not begin before that occurrence ends.
        if (!waiting && begin_time < os.start + os.duration) {
            dprintfx(dbg::ALWAYS,
                     "%sRESERVATION_OCCURRENCE_OVERLAP: The request duration let recurring "
                     "reservati      on occurrence overlap with pre-occurrence.\n",
                     kCheck);
            return return_code;
        }
        // The new schedule's first start keeps the number the series is at.
        if (new_start_time < 0 || !fresh.backOffFirst(new_start_time, waiting ? c : c + 1)) {
            dprintfx(dbg::ALWAYS,
                     "%sRESERVATION_REQUEST_DATA_NOT_VALID: the schedule \"%s\" has no occurrence "
                     "to go on from.\n",
                     kCheck, schedule.c_str());
            return return_code;
        }
        recurring_schedule = fresh;
        // The final test now measures from the first start of the new schedule, as the old
        // schedule's times no longer count.
        m = new_start_time;
    }
    end_time = new_start_time + duration;
    // An expiration before the next start would leave the series without any further occurrence.
    // The test has to wait until here because a new schedule may have moved that start.
    if (expiration > 0 && expiration < new_start_time) {
        dprintfx(dbg::ALWAYS,
                 "%sCan not modified in a way that would cause the reservation to immediately "
                 "expire.\n",
                 kCheck);
        return return_code;
    }
    if (begin_time < now) return return_code = refuseStartInPast(now, begin_time);
    if (!isQWadmin && new_start_time < now + adv && change_machine_resources)
        return return_code = refuseTooClose(now, adv, setup_lead, new_start_time);
    // Filled in even when the schedule stays the same, because the test below reads
    // recurring_schedule in both cases.
    if (schedule.empty()) recurring_schedule = own;
    if (change_time_period && m >= 0) {
        // The search begins a minute past m so that it finds the following start and not m itself.
        const int64_t n = recurring_schedule.nextOccurrence(m + 60);
        // The next occurrence's setup has to fit into the gap as well. With starts 86400 apart and
        // a lead of 600, a duration of 85800 passes and 85801 is refused. A following start past
        // the expiration will not take place and is ignored; -1 means that the series does not
        // expire.
        if (n >= 0 && !(expiration != -1 && n > expiration) && n - m - setup_lead < duration)
            return return_code = refuseOverlap();
    }
    return 0;
}

// A change by host list: the hosts to add must not be reserved yet, those to
// delete must be and leave at least one; false when the request is refused.
bool ChangeReservationInboundTransaction::checkHostList(const std::vector<string>& reservedHosts,
                                                        const string& id, bool provisioning,
                                                        bool wholeRecurring) {
    const int reserved = static_cast<int>(reservedHosts.size());
    if (host_list.size() == 0) {
        dprintfx(dbg::ALWAYS,
                 "%sRESERVATION_REQUEST_DATA_NOT_VALID: node_list_input.size() = %d\n",
                 kCheck, host_list.size());
        return false;
    }
    // Hosts that are only being deleted need no provisioning, so that case is left out of this
    // test.
    if (resource_change_type != QwChangeReservationParms::DELETE_HOSTS &&
        provisioning && provisionNodeNone(host_list)) {
        dprintfx(dbg::ALWAYS,
                 "%sRESERVATION_REQUEST_DATA_NOT_VALID: Machines that have provision_node "
                 "= NONE are not allowed when option -P is specified.\n",
                 kCheck);
        return false;
    }
    if (resource_change_type == QwChangeReservationParms::ADD_HOSTS) {
        // For a whole series, a host that appears in even one alternate counts as reserved
        // already.
        for (int i = 0; i < host_list.size(); ++i)
            if (isIn(reservedHosts, host_list[i]) ||
                (wholeRecurring && inAlternates(host_list[i], false))) {
                dprintfx(dbg::ALWAYS,
                         "%sRESERVATION_REQUEST_DATA_NOT_VALID: Nodes to be added can't be "
                         "a reserved node already.\n",
                         kCheck);
                return false;
            }
        // With a and b reserved and c to be added, the result holds three hosts and
        // hosts_input_count is 1.
        resulting_hosts = host_list;
        for (const string& h : reservedHosts) resulting_hosts.insert(h);
        hosts_input_count = host_list.size();
    } else if (resource_change_type == QwChangeReservationParms::DELETE_HOSTS) {
        // At least one host must remain: of three reserved hosts two can be deleted, but not all
        // three. Comparing the counts first also avoids searching for the names in vain.
        if (host_list.size() >= reserved) {
            dprintfx(dbg::ALWAYS,
                     "%sRESERVATION_REQUEST_DATA_NOT_VALID: node_list_input.size() = %d, "
                     "number of nodes to be deleted is not less than the total number of "
                     "reserved nodes(%d)\n",
                     kCheck, host_list.size(), reserved);
            return false;
        }
        // Each host found is taken out of this working copy, so a name that came up twice in the
        // list would not be found the second time and would be refused. For a whole series the
        // host must also be in every alternate.
        std::vector<string> left = reservedHosts;
        for (int i = 0; i < host_list.size(); ++i) {
            auto at = std::find(left.begin(), left.end(), host_list[i]);
            if (at == left.end() ||
                (wholeRecurring && !inAlternates(host_list[i], true))) {
                dprintfx(dbg::ALWAYS,
                         "%sRESERVATION_REQUEST_DATA_NOT_VALID: Node to be deleted(%s) "
                         "must be a reserved node of reservation %s already.\n",
                         kCheck, host_list[i].c_str(), id.c_str());
                return false;
            }
            *at = left.back();
            // The last entry has just been copied over the deleted one, so dropping the tail
            // removes the host without shifting the rest. The order of the list is lost, which
            // does not matter for the set of hosts built from it.
            left.pop_back();
        }
        resulting_hosts.clear();
        for (const string& h : left) resulting_hosts.insert(h);
        nodes_to_delete = host_list.size();
    } else {
        // A plain host list replaces the reserved hosts, so some of its hosts may be reserved
        // already and only the others count as added.
        resulting_hosts = host_list;
        for (int i = 0; i < host_list.size(); ++i) {
            if (isIn(reservedHosts, host_list[i])) continue;
            dprintfx(kRes,
                     "%sRESERVATION_BY_HOSTLIST: %s is not yet a reserved node of "
                     "reservation %s.\n",
                     kCheck, host_list[i].c_str(), id.c_str());
            // Counts upwards from the member's present value, so it has to be 0 when the check
            // begins.
            ++hosts_input_count;
        }
        // With a, b and c reserved and the list b, c, d, one host is new, and 3 + 1 - 3 = 1 has to
        // go, namely a.
        nodes_to_delete = reserved + hosts_input_count - host_list.size();
    }
    hosts_to_select = resulting_hosts.size();
    dprintfx(kRes, "%sChange reservation %s: %d to be added; %d to be deleted; %d to be "
             "selected.\n",
             kCheck, id.c_str(), hosts_input_count, nodes_to_delete, hosts_to_select);
    return true;
}

// Checks the requested resources by type, then makes sure that they are of the same kind, Kestrane
// or not, as those the reservation holds now.
int ChangeReservationInboundTransaction::checkResources(int& count) {
    if (resource_change_type <= 0) return 0;
    const Target t = read(target);
    const bool wholeRecurring = t.recurring && !first_occurrence;
    const int reserved = static_cast<int>(t.hosts.size());
    node_count = reserved;
    // The case labels come from two parameter classes but share one number range, so a new type in
    // either must not reuse a value of the other.
    switch (resource_change_type) {
        case QwMakeReservationParms::BY_NODES:
            node_count = number_of_nodes;
            if (node_count <= 0) {
                dprintfx(dbg::ALWAYS,
                         "%sRESERVATION_REQUEST_DATA_NOT_VALID: RESERVATION_BY_NODE: "
                         "number_of_nodes = %d\n",
                         kCheck, number_of_nodes);
                return return_code;
            }
            ++count;
            break;
        case QwChangeReservationParms::ADD_NUM_NODES:
            if (number_of_nodes == 0) {
                dprintfx(kRes,
                         "%snumber of nodes to add/delete is 0. Reserved nodes will not be "
                         "changed.\n",
                         kCheck);
                // Withdraws the change, so the test after the switch returns before the Kestrane
                // checks, which would otherwise refuse a reservation that has a partition.
                resource_change_type = -1;
                // checkTimes left this flag alone because a resource change was still requested at
                // that point, so it is cleared here instead.
                if (!change_time_period) change_machine_resources = 0;
                break;
            }
            // The number is signed. With 4 reserved nodes, -1 gives a node_count of 3 and 1 node
            // to delete; 2 gives 6 and a nodes_to_delete of -2, where the minus sign stands for
            // nodes to add. A change of -4 would leave none and is refused.
            node_count = reserved + number_of_nodes;
            nodes_to_delete = -number_of_nodes;
            if (node_count <= 0) {
                dprintfx(dbg::ALWAYS,
                         "%sRESERVATION_REQUEST_DATA_NOT_VALID: RESERVATION_ADD_NUM_NODE: "
                         "number_of_nodes = %d, number changed = %d\n",
                         kCheck, reserved, number_of_nodes);
                return return_code;
            }
            ++count;
            break;
        case QwMakeReservationParms::BY_HOSTLIST:
        case QwChangeReservationParms::ADD_HOSTS:
        case QwChangeReservationParms::DELETE_HOSTS:
            // checkHostList only reports true or false; the code returned for a refusal is the one
            // checkRequest preset.
            if (!checkHostList(t.hosts, t.id, t.provisioning, wholeRecurring)) return return_code;
            ++count;
            break;
        case QwMakeReservationParms::BY_JOBSTEP:
            // Must run before the Kestrane tests below, because the type of the job step can set
            // ks_request.
            if (int rc = checkJobStep(); rc != 0) return rc;
            ++count;
            break;
        case QwMakeReservationParms::BY_KS_CNODES:
            if (number_of_ks_cnodes <= 0) {
                dprintfx(dbg::ALWAYS,
                         "%sRESERVATION_REQUEST_DATA_NOT_VALID: RESERVATION_BY_KS_CNODE: "
                         "number_of_ks_cnodes = %d\n",
                         kCheck, number_of_ks_cnodes);
                return return_code;
            }
            ks_request = true;
            ++count;
            break;
        default:
            break;
    }
    if (resource_change_type <= 0) return 0;
    QwCluster* cluster = QwConfig::this_cluster;
    // Without a cluster object support counts as absent, so the request is refused rather than
    // passed on.
    if (ks_request && !(cluster && cluster->kestrane_support())) {
        dprintfx(dbg::ALWAYS, "%sKestrane is absent for a Kestrane reservation request.\n",
                 kCheck);
        return return_code = reservation_rc::NO_KESTRANE;
    }
    // Together with the next test this keeps a reservation to its kind: a change can replace its
    // resources but cannot move it between Kestrane and other nodes.
    if (ks_request && !t.partition) {
        dprintfx(dbg::ALWAYS,
                 "%sRESERVATION_REQUEST_DATA_NOT_VALID: A non-KS reservation cannot be changed to "
                 "reserve KS resources.\n",
                 kCheck);
        return return_code;
    }
    if (!ks_request && t.partition) {
        dprintfx(dbg::ALWAYS,
                 "%sRESERVATION_REQUEST_DATA_NOT_VALID: A KS reservation cannot be changed to "
                 "reserve non-KS resources.\n",
                 kCheck);
        return return_code;
    }
    return 0;
}

// Looks up the job step and checks that this requester may base the reservation on it. The step
// found stays in the member step after the check.
int ChangeReservationInboundTransaction::checkJobStep() {
    const char* const fn = "int ChangeReservationInboundTransaction::checkRequest()";
    if (job_step.empty()) {
        dprintfx(dbg::ALWAYS,
                 "%sRESERVATION_REQUEST_DATA_NOT_VALID: RESERVATION_BY_JOBSTEP: job_step.length() "
                 "= %d\n",
                 kCheck, static_cast<int>(job_step.length()));
        return return_code;
    }
    string sid = job_step;
    // Gives back the reference to a step from an earlier lookup before the pointer is overwritten;
    // otherwise that reference could no longer be released.
    if (step) step->rel_ref(fn);
    step = RecordState::the().global_steppath.find_r(&sid);
    if (!step) return return_code = reservation_rc::NO_SUCH_STEP;
    cmStep::writeLock(step, fn, __LINE__);
    // The result is collected in rc instead of being returned from inside the chain, so that every
    // outcome passes the one unlock below.
    int rc = 0;
    Job* job = step->job();
    // Permission comes first, so a requester without rights to the job learns nothing about the
    // kind of step. A step without a job has no owner to compare with and is open to
    // administrators only.
    if (!isQWadmin && !(job && job->owner() == requester))
        rc = reservation_rc::NO_PERMISSION;
    else if (step->stepVars().flag(StepVars::COSCHEDULED))
        rc = reservation_rc::COSCHEDULED_STEP;
    else if (step->scaleAcross())
        rc = reservation_rc::SCALE_ACROSS_STEP;
    else if (step->recurring() && (binding_change & 8))
        rc = reservation_rc::SOFT_BINDING_RECURRING;
    else if (step->jobType() == Step::JOB_KESTRANE) {
        // Reached only when no refusal applied. checkResources reads the flag after this method
        // returns and then requires Kestrane support and a partition.
        ks_request = true;
        dprintfx(kRes, "%s%s is a kestrane job step.\n", kCheck, job_step.c_str());
    }
    cmStep::unlock(step, fn, __LINE__);
    if (rc != 0) return return_code = rc;
    return 0;
}

// Answers whether the host is in every alternate of target or in at least one, depending on the
// second argument. It takes the read lock itself, and its callers hold none.
bool ChangeReservationInboundTransaction::inAlternates(const string& host, bool every) {
    const char* const fn = "ChangeReservationInboundTransaction::inAlternates";
    target->readLock(fn);
    bool any = false;
    bool all = true;
    for (const Reservation::Alternate& a : target->alternates()) {
        const bool in = isIn(a.machines, host);
        any = any || in;
        all = all && in;
    }
    target->unlock(fn);
    // With no alternates at all, "every" gives true and "any" gives false. Both answers let
    // checkHostList go on, so the reserved hosts alone decide then.
    return every ? all : any;
}
