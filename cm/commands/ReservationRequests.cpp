/*
 * Reads and checks requests to make or change a reservation, and holds the helpers they share. For
 * a new reservation, receiveRequestfromSchedd copies the decoded record into members, checkRequest
 * judges the data and the timing, and checkLimits then applies the cluster, user and group limits.
 * That order matters, because checkLimits relies on the schedule parsed and the duration verified
 * by checkRequest. A change is read by receiveRequestfromAPI and has a checkLimits of its own,
 * which tests only what the change touches. The checks stop at the first failure, log it and leave
 * its code in return_code, with 0 for a pass.
 */
#include "cm/commands/ReservationRequests.h"

#include <grp.h>

#include <algorithm>
#include <climits>
#include <ctime>

#include "cm/records/GroupRec.h"
#include "cm/records/MachineIndex.h"
#include "cm/records/RecordState.h"
#include "cm/records/SchedulerType.h"
#include "cm/records/UserRec.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/reservation/ReservationState.h"
#include "cm/reservation/cmReservation.h"
#include "config/QwCluster.h"
#include "config/QwConfig.h"
#include "log/Log.h"
#include "model/ReservationCodes.h"
#include "model/StepVars.h"
#include "security/UserDirectory.h"
#include "stream/QwStream.h"
#include "thread/Clock.h"
#include "thread/Thread.h"
#include "trans/Machine.h"

namespace {

constexpr uint64_t kRes = dbg::RESERVATION;
// 86400; used only to show expiration limits in days in the log.
constexpr int64_t kSecondsPerDay = 60 * 1440;
// How many occurrences the self-overlap check of a recurring request walks.
constexpr int kOccurrencesChecked = 60;

// A user's or group's limits (a negative limit: none).
template <class R>
bool countReached(const R& rec) {
    // Asked before the new reservation is counted, hence >=: with a limit of 3 and 3 existing, a
    // fourth is refused. A limit of 0 refuses every one.
    return rec.max_reservations >= 0 && rec.cur_total_reservations >= rec.max_reservations;
}
template <class R>
bool durationBeyond(const R& rec, int32_t duration) {
    // A duration equal to the limit passes: 3600 against 3600 is allowed, 3601 is not.
    return rec.max_reservation_duration >= 0 && rec.max_reservation_duration < duration;
}

// The refusals of a count and of a duration, named as the log names them
// (kind "USER" with "UserRec", or "GROUP" with "GroupRec"; who "user" or
// "group").
template <class R>
void logCountReached(const char* fn, const char* kind, const char* record, const string& name,
                     const R& rec) {
    dprintfx(dbg::ALWAYS,
             "RES: %s: RESERVATION_%s_LIMIT_EXCEEDED: %s %s, max_reservations = %d, "
             "cur_total_reservations = %d\n",
             fn, kind, record, name.c_str(), rec.max_reservations, rec.cur_total_reservations);
}
template <class R>
void logTooLong(const char* fn, int32_t duration, const R& rec, const char* who,
                const string& name) {
    dprintfx(dbg::ALWAYS,
             "RES: %s: RESERVATION_TOO_LONG: The requested duration (%d seconds) exceeds the "
             "max_reservation_duration (%d seconds) allowed for %s %s\n",
             fn, duration, rec.max_reservation_duration, who, name.c_str());
}

// The smaller of two expiration limits (seconds), as a signed 32-bit value.
int32_t smallerLimit(int64_t a, int64_t b) {
    return static_cast<int32_t>(a < b ? a : b);
}

}  // namespace

const char* reservation_rc::name(int code) {
    return reservation_code_name(code);
}

// ================================================================ shared

namespace {

// The cluster's scheduler by name, for the refusal under another one.
const char* schedulerName() {
    // With no cluster configured the value falls to 0 and the default name is given.
    QwCluster* c = QwConfig::this_cluster;
    switch (c ? c->scheduler_type() : 0) {
        case 1: return "BACKFILL";
        case 2: return "API";
        default: return "HOLD_AND_DEFER";
    }
}

}  // namespace

// On false the refusal has already been sent, so the caller must return without a second reply.
bool ReservationRequest::backfillOrRefuse(const char* cmd) {
    if (schedulerIs(scheduler_type::BACKFILL) && hard()) return true;
    dprintfx(dbg::ALWAYS, "RES: %s: %s: Advance Reservation does not support the %s scheduler.\n",
             cmd, reservation_rc::name(reservation_rc::NOT_BACKFILL), schedulerName());
    reply(reservation_rc::NOT_BACKFILL);
    return false;
}

std::vector<string> ReservationRequest::names(const Vector<string>& v) {
    std::vector<string> out;
    for (int i = 0; i < v.size(); ++i) out.push_back(v[i]);
    return out;
}

// ctime_r ends its text with a newline, so log formats that finish with this text carry none
// themselves. The failure value is a bare newline to keep such log lines ended. The buffer exceeds
// the 26 bytes ctime_r needs.
std::string ReservationRequest::ctimeText(int64_t t) {
    char buf[64] = {0};
    time_t tt = static_cast<time_t>(t);
    if (!ctime_r(&tt, buf)) return "\n";
    return buf;
}

UserRec* ReservationRequest::userRecord(const string& name) {
    // The lookup takes a non-const char*, so it is given a private copy instead of the caller's
    // string. The result can be null, which checkLimits handles.
    string n = name;
    return RecordState::do_get_user(const_cast<char*>(n.c_str()));
}

GroupRec* ReservationRequest::groupRecord(const string& name) {
    string n = name;
    return RecordState::do_get_group(const_cast<char*>(n.c_str()));
}

// The limit itself is still accepted; only a longer list is refused. The caller sets or sends the
// return code.
bool ReservationRequest::boundedList(const char* fn, const char* what, int size) {
    if (size <= kMaxListEntries) return true;
    dprintfx(dbg::ALWAYS,
             "RES: %s: RESERVATION_REQUEST_DATA_NOT_VALID: the %s names %d entries, more than "
             "%d.\n",
             fn, what, size, kMaxListEntries);
    return false;
}

// True as soon as one host has provision_node 0. Names that match no machine are passed over here
// and do not make the request fail.
bool ReservationRequest::provisionNodeNone(const Vector<string>& hosts) {
    const char* const fn = "ReservationRequest::provisionNodeNone";
    for (int i = 0; i < hosts.size(); ++i) {
        auto* m = dynamic_cast<cmMachine*>(Machine::find_machine(hosts[i].c_str(), 1));
        const bool none = m && m->get_provision_node() == 0;
        // Released before the result is acted on, so the early return leaves no reference behind.
        if (m) m->rel_ref(fn);
        if (none) return true;
    }
    return false;
}

// ================================================================ make

bool MakeReservationInboundTransaction::receiveRelayedRequester() {
    // Establishes for whom the schedd is asking. It sets relayed_user, relayed_groups and
    // isQWadmin from this machine's own user data, and returns false with those members untouched
    // if the requester does not read or does not match.
    const char* const fn = "MakeReservationInboundTransaction::receiveRelayedRequester";
    if (!stream_) return false;
    stream_->decode();
    unsigned uid = 0;
    unsigned gid = 0;
    std::string name;
    // The order is fixed by the stream: uid, gid, name. The gid is not used afterwards but has to
    // be read to reach the name.
    if (!stream_->route(uid) || !stream_->route(gid) || !stream_->route(name)) {
        dprintfx(dbg::ALWAYS, "RES: %s: the relayed requester does not read.\n", fn);
        return false;
    }
    // The schedd's word is the user's id; the name and the rights are those
    // this daemon knows for it.
    user_directory::User u;
    // Both must agree: a uid that exists here under a different name is refused, as is a uid this
    // machine does not know.
    if (!user_directory::lookup(static_cast<uid_t>(uid), u) || u.name != name) {
        dprintfx(dbg::ALWAYS,
                 "RES: %s: the relayed requester %s (uid %u) is not that user of this machine.\n",
                 fn, name.c_str(), uid);
        return false;
    }
    relayed_user = string(u.name.c_str());
    relayed_groups.clear();
    for (gid_t g : u.groups) {
        std::vector<char> buf(16384);
        struct group gr {};
        struct group* found = nullptr;
        // A group id that cannot be resolved to a name is left out of the list and does not refuse
        // the request.
        if (getgrgid_r(g, &gr, buf.data(), buf.size(), &found) == 0 && found)
            relayed_groups.emplace_back(found->gr_name);
    }
    QwCluster* cluster = QwConfig::this_cluster;
    // Reset first, so a value from before cannot survive, and without a cluster nobody is an
    // administrator.
    isQWadmin = 0;
    if (cluster)
        for (const std::string& a : cluster->administrators())
            if (a == u.name) isQWadmin = 1;
    dprintfx(kRes, "RES: MakeReservationCmd: requestor=%s, isQWadmin=%d, relayed by %s\n",
             relayed_user.c_str(), isQWadmin, stream_->getIdentity().c_str());
    return true;
}

// Only copies the record into members; apart from decoding, nothing is verified until
// checkRequest. Returns -1 if the record does not read, else 0.
int MakeReservationInboundTransaction::receiveRequestfromSchedd() {
    Parms<QwMakeReservationParms> parms = decodeParms<QwMakeReservationParms>();
    if (!parms) {
        dprintfx(dbg::ALWAYS,
                 "RES: MakeReservationInboundTransaction::receiveRequestfromSchedd: Cannot receive "
                 "reservation request.\n");
        return -1;
    }
    QwMakeReservationParms& p = *parms;
    start_time = p.start_time;
    duration = p.duration;
    data_type = p.request_type;
    number_of_nodes = p.number_of_nodes;
    number_of_ks_cnodes = p.number_of_ks_cnodes;
    node_list = p.host_list;
    job_step = p.job_step;
    mode = p.mode;
    users = p.users;
    groups = p.groups;
    owner_group = p.group;
    owner = p.owner;
    // The record's administrator mark counts for nothing: the relayed
    // requester decides (receiveRelayedRequester).
    schedd_host = p.schedd_host;
    submit_host = p.submit_host;
    reservation_number = p.reservation_number;
    provision_flag = p.provisioning;
    machine_type = p.machine_type;
    // A recurring request's start time is the first time of its schedule,
    // which the request carries as its start time.
    if (!p.schedule.empty()) {
        // Copied only along with a schedule: an expiration sent with a one-time request is
        // ignored.
        expiration = p.expiration;
        schedule = p.schedule;
    }
    // The id is built here from its parts: host "nodeA" and number 12 give "nodeA.12.r".
    // checkRequest looks for duplicates under this id.
    reservation_id = qw_format("%s.%d.r", schedd_host.c_str(), reservation_number);
    dprintfx(kRes,
             "RES: MakeReservationCmd: MakeReservationInboundTransaction::receiveRequestfromSchedd: "
             "Received request to make reservation %s\n",
             reservation_id.c_str());
    return 0;
}

// A reservation for a job step: the step must exist, be the requester's
// (or the administrator's to ask), and be none of the kinds a reservation
// cannot take; false with the return code when refused.
bool MakeReservationInboundTransaction::checkRequestedStep(const char* fn) {
    // No code is set on this path: return_code still holds the REQUEST_DATA_NOT_VALID that
    // checkRequest put there before calling.
    if (job_step.empty()) {
        dprintfx(dbg::ALWAYS,
                 "RES: %s: RESERVATION_REQUEST_DATA_NOT_VALID: job_step.length() = %d\n", fn,
                 static_cast<int>(job_step.length()));
        return false;
    }
    string sid = job_step;
    // A step left from an earlier call is let go first, or its reference would be lost when the
    // member is overwritten.
    if (step) step->rel_ref(fn);
    // The reference found here stays with the member after the return, also when the step is
    // refused below.
    step = RecordState::the().global_steppath.find_r(&sid);
    if (!step) {
        return_code = reservation_rc::NO_SUCH_STEP;
        return false;
    }
    // The checks below collect their result in rc instead of returning, so that the single unlock
    // after them is always reached.
    cmStep::writeLock(step, fn, __LINE__);
    Job* job = step->job();
    int rc = 0;
    // The right to the step is tested first, so someone else's step is answered NO_PERMISSION
    // without revealing its kind. A step without a job passes only for an administrator.
    if (!isQWadmin && !(job && job->owner() == owner))
        rc = reservation_rc::NO_PERMISSION;
    else if (step->stepVars().flag(StepVars::COSCHEDULED))
        rc = reservation_rc::COSCHEDULED_STEP;
    else if (step->scaleAcross())
        rc = reservation_rc::SCALE_ACROSS_STEP;
    else if (step->recurring() && (mode & 8))
        rc = reservation_rc::SOFT_BINDING_RECURRING;
    else if (const int64_t wall = step->stepVars().hardWallClockLimit(); wall > 0 && duration <= wall) {
        // The step starts once the reservation is active and must end
        // inside it: a reservation as long as its limit, or shorter, would
        // hold it bound and never let it run.
        dprintfx(dbg::ALWAYS,
                 "RES: %s: RESERVATION_SHORTER_THAN_STEP: duration = %d seconds, the wall-clock "
                 "limit of step %s = %lld seconds\n",
                 fn, duration, job_step.c_str(), static_cast<long long>(wall));
        // With a limit of 3600 seconds a duration of 3600 is refused and 3601 passes. A limit of 0
        // or less skips this test.
        rc = reservation_rc::SHORTER_THAN_STEP;
    } else if (step->jobType() == Step::JOB_KESTRANE) {
        // Marks the request so that the Kestrane support check in checkRequest also covers
        // reservations made through a step.
        dprintfx(kRes, "RES: %s: %s is a kestrane job step.\n", fn, job_step.c_str());
        ks_request = true;
    }
    cmStep::unlock(step, fn, __LINE__);
    if (rc != 0) {
        return_code = rc;
        return false;
    }
    return true;
}

// Judges the request's data without regard to limits. Besides the verdict it leaves first_start,
// recurring_schedule, ks_request and, for a step request, step filled for what follows.
int MakeReservationInboundTransaction::checkRequest() {
    const char* const fn = "MakeReservationInboundTransaction::checkRequest";
    // Preset so that the many data errors below can simply return it. Paths with a more exact
    // reason overwrite it, and only the last line clears it to 0.
    return_code = reservation_rc::REQUEST_DATA_NOT_VALID;
    ReservationState& reservations = ReservationState::the();
    string id = reservation_id;
    if (cmReservation* existing = reservations.global_reservation_path.find_r(&id)) {
        // The values to be logged are copied under the lock, and the reference is given back
        // before the log line is written.
        existing->readLock(fn);
        const string exId = existing->id();
        const string exOwner = existing->owner;
        const int64_t exStart = existing->start_time;
        existing->unlock(fn);
        existing->rel_ref(fn);
        dprintfx(dbg::ALWAYS,
                 "RES: %s: The requested reservation ID is duplicate of existing reservation %s: "
                 "owner=%s, start_time=%s",
                 fn, exId.c_str(), exOwner.c_str(), ctimeText(exStart).c_str());
        // The code returned is the same as for any other bad data; this flag is what tells a
        // duplicate id apart.
        duplicate = true;
        return return_code;
    }
    // A recurring request is let through this test with any start time, as its schedule is checked
    // further down. The duration must be positive for both kinds.
    if ((!recurring() && start_time <= 0) || duration <= 0) {
        dprintfx(dbg::ALWAYS,
                 "RES: %s: RESERVATION_REQUEST_DATA_NOT_VALID: start_time = %d, duration = %d\n", fn,
                 static_cast<int>(start_time), duration);
        return return_code;
    }
    // An expiration of 0 is accepted and means none was asked for; checkLimits then works one out.
    if (recurring() && expiration < 0) {
        dprintfx(dbg::ALWAYS, "RES: %s: RESERVATION_REQUEST_DATA_NOT_VALID: expiration = %d\n", fn,
                 static_cast<int>(expiration));
        return return_code;
    }
    // A negative mode sets bits beyond the four known ones as surely as one
    // above 15 does.
    if (static_cast<uint32_t>(mode) > 15) {
        dprintfx(dbg::ALWAYS, "RES: %s: RESERVATION_REQUEST_DATA_NOT_VALID: mode = %d\n", fn, mode);
        return return_code;
    }
    // Holds for a one-time reservation; a recurring one replaces it with the time of occurrence 0.
    first_start = start_time;
    if (!boundedList(fn, "host list", node_list.size()) || !boundedList(fn, "users", users.size()) ||
        !boundedList(fn, "groups", groups.size()))
        return return_code;
    if (recurring()) {
        string why;
        // Parses the text relative to start_time and keeps the result, which checkOccurrences
        // later walks.
        if (!recurring_schedule.set(schedule, start_time, &why)) {
            dprintfx(dbg::ALWAYS,
                     "RES: %s: RESERVATION_REQUEST_DATA_NOT_VALID: the schedule \"%s\" does not "
                     "read: %s\n",
                     fn, schedule.c_str(), why.c_str());
            return return_code;
        }
        // The reservation starts with the schedule's first occurrence.
        const int64_t first = recurring_schedule.timeAtIndex(0);
        // A schedule can read correctly and still yield no time at all, which is reported as a
        // negative value.
        if (first < 0) {
            dprintfx(dbg::ALWAYS,
                     "RES: %s: RESERVATION_REQUEST_DATA_NOT_VALID: the schedule \"%s\" has no "
                     "occurrence.\n",
                     fn, schedule.c_str());
            return return_code;
        }
        first_start = first;
    }
    if (owner.empty() || owner_group.empty() || schedd_host.empty() || submit_host.empty()) {
        dprintfx(dbg::ALWAYS,
                 "RES: %s: RESERVATION_REQUEST_DATA_NOT_VALID: owner:%s owner_group:%s schedd_host:%s "
                 "submit_host:%s\n",
                 fn, owner.c_str(), owner_group.c_str(), schedd_host.c_str(), submit_host.c_str());
        return return_code;
    }
    // Each kind of request needs its own resource field to be filled. A type not listed passes
    // without a resource check.
    switch (data_type) {
        case QwMakeReservationParms::BY_HOSTLIST:
            if (node_list.size() == 0) {
                dprintfx(dbg::ALWAYS,
                         "RES: %s: RESERVATION_REQUEST_DATA_NOT_VALID: node_list.size() = %d\n", fn,
                         node_list.size());
                return return_code;
            }
            if (provision_flag && provisionNodeNone(node_list)) {
                dprintfx(dbg::ALWAYS,
                         "RES: %s: RESERVATION_REQUEST_DATA_NOT_VALID: Machines that have "
                         "provision_node = NONE are not allowed when option -P is specified.\n",
                         fn);
                return return_code;
            }
            break;
        case QwMakeReservationParms::BY_NODES:
            if (number_of_nodes <= 0) {
                dprintfx(dbg::ALWAYS,
                         "RES: %s: RESERVATION_REQUEST_DATA_NOT_VALID: number_of_nodes = %d\n", fn,
                         number_of_nodes);
                return return_code;
            }
            break;
        case QwMakeReservationParms::BY_JOBSTEP:
            // checkRequestedStep has already put the exact reason in return_code.
            if (!checkRequestedStep(fn)) return return_code;
            break;
        case QwMakeReservationParms::BY_KS_CNODES:
            if (number_of_ks_cnodes <= 0) {
                dprintfx(dbg::ALWAYS,
                         "RES: %s: RESERVATION_REQUEST_DATA_NOT_VALID: number_of_ks_cnodes = %d\n",
                         fn, number_of_ks_cnodes);
                return return_code;
            }
            ks_request = true;
            break;
        default:
            break;
    }
    QwCluster* cluster = QwConfig::this_cluster;
    // Placed after the switch because two of its cases can set ks_request: a count of nodes of
    // that kind, or a step that turns out to be one.
    if (ks_request && !(cluster && cluster->kestrane_support())) {
        dprintfx(dbg::ALWAYS,
                 "RES: %s: Kestrane is absent for a Kestrane reservation request.\n", fn);
        return return_code = reservation_rc::NO_KESTRANE;
    }
    const int64_t advanceMinutes = cluster ? cluster->reservation_min_advance_time() : 0;
    // The configured time is in minutes, the clock in seconds: 20 becomes 1200. The setup time
    // below is used as seconds without conversion.
    const int64_t advance = advanceMinutes * 60;
    const int64_t setup = cluster ? cluster->reservation_setup_time() : 0;
    const int64_t now = Clock::now();
    // Added in 64 bits, so the sum can be compared with the 32-bit limit without wrapping.
    if (now + advance > INT32_MAX) {
        dprintfx(dbg::ALWAYS,
                 "RES: %s: RESERVATION_REQUEST_DATA_NOT_VALID: RESERVATION_MIN_ADVANCE_TIME = %d, "
                 "current_time = %d, start_time = %d\n",
                 fn, static_cast<int>(advanceMinutes), static_cast<int>(now),
                 static_cast<int>(start_time));
        return return_code;
    }
    // Two separate demands: the notice period and room for the setup. With now = 10000, advance =
    // 1200 and setup = 1800, a start of 11500 meets the first (11200) but its setup would begin at
    // 9700, in the past; 11800 is the earliest that passes.
    if (start_time < now + advance || start_time - setup < now) {
        return_code = reservation_rc::TOO_CLOSE;
        dprintfx(dbg::ALWAYS,
                 "RES: %s: RESERVATION_TOO_CLOSE: RESERVATION_MIN_ADVANCE_TIME = %d, "
                 "RESERVATION_SETUP_TIME = %d, current_time = %d, start_time = %d\n",
                 fn, static_cast<int>(advanceMinutes), static_cast<int>(setup),
                 static_cast<int>(now), static_cast<int>(start_time));
        return return_code;
    }
    return return_code = 0;
}

// Applies the limits from the widest to the narrowest: cluster, user count, group count,
// durations, then expiration and overlap for a recurring request. The records it finds stay in
// user_record and group_record. It may also set expiration, so it does more than check.
int MakeReservationInboundTransaction::checkLimits() {
    const char* const fn = "MakeReservationInboundTransaction::checkLimits";
    QwCluster* cluster = QwConfig::this_cluster;
    const int maxReservations = cluster ? cluster->max_reservations() : -1;
    const uint32_t total = cmReservation::cur_total_reservations.load();
    // The sign is tested before the cast: -1, meaning no limit, would otherwise turn into a huge
    // unsigned number. A maximum of 0 refuses every reservation.
    if (maxReservations >= 0 && total >= static_cast<uint32_t>(maxReservations)) {
        dprintfx(dbg::ALWAYS,
                 "RES: %s: RESERVATION_LIMIT_EXCEEDED: MAX_RESERVATIONS = %d, "
                 "cur_total_reservations = %d\n",
                 fn, maxReservations, static_cast<int>(total));
        return return_code = reservation_rc::LIMIT_EXCEEDED;
    }
    user_record = userRecord(owner);
    group_record = groupRecord(owner_group);
    if (!user_record || !group_record) {
        // The records are made on first use: none means the names could not
        // be taken in at all.
        return return_code = reservation_rc::NO_PERMISSION;
    }
    UserRec& u = *user_record;
    GroupRec& g = *group_record;
    if (countReached(u)) {
        logCountReached(fn, "USER", "UserRec", owner, u);
        return return_code = reservation_rc::USER_LIMIT_EXCEEDED;
    }
    if (countReached(g)) {
        logCountReached(fn, "GROUP", "GroupRec", owner_group, g);
        return return_code = reservation_rc::GROUP_LIMIT_EXCEEDED;
    }
    if (durationBeyond(u, duration)) {
        logTooLong(fn, duration, u, "user", owner);
        return return_code = reservation_rc::TOO_LONG;
    }
    if (durationBeyond(g, duration)) {
        logTooLong(fn, duration, g, "group", owner_group);
        return return_code = reservation_rc::TOO_LONG;
    }
    if (recurring()) {
        if (expiration != 0) {
            // The limit applies to the length of time from the start to the expiration, not to the
            // date itself: a start of 1000000 and a limit of 2592000 (30 days) allow up to
            // 3592000.
            const int64_t span = expiration - start_time;
            if (u.max_reservation_expiration >= 0 && u.max_reservation_expiration < span) {
                dprintfx(dbg::ALWAYS,
                         "RES: %s: RESERVATION_EXPIRE_TOO_LONG: The requested expiration exceeds "
                         "the max_reservation_expiration (%d days) allowed for user %s\n",
                         fn, static_cast<int>(u.max_reservation_expiration / kSecondsPerDay),
                         owner.c_str());
                return return_code = reservation_rc::EXPIRE_TOO_LONG;
            }
            if (g.max_reservation_expiration >= 0 && g.max_reservation_expiration < span) {
                dprintfx(dbg::ALWAYS,
                         "RES: %s: RESERVATION_EXPIRE_TOO_LONG: The requested expiration exceeds "
                         "the max_reservation_expiration (%d days) allowed for group %s\n",
                         fn, static_cast<int>(g.max_reservation_expiration / kSecondsPerDay),
                         owner_group.c_str());
                return return_code = reservation_rc::EXPIRE_TOO_LONG;
            }
        } else {
            const int32_t limit =
                smallerLimit(u.max_reservation_expiration, g.max_reservation_expiration);
            // No expiration was asked for, so the limit supplies it: with 2592000 the series ends
            // 30 days after its start. -1 means the series never expires.
            expiration = limit == -1 ? -1 : start_time + limit;
        }
        // Must follow the lines above, since the walk stops at the expiration they settle.
        if (int rc = checkOccurrences(); rc != 0) {
            return return_code = rc;
        }
    }
    // A single negative count means no limit in countReached, but negative for both user and group
    // means neither grants reservations. User -1 with group 5 passes; -1 with -1 is refused.
    if (u.max_reservations < 0 && g.max_reservations < 0) {
        dprintfx(dbg::ALWAYS,
                 "RES: %s: RESERVATION_NO_PERMISSION: UserRec %s, max_reservations = %d; GroupRec "
                 "%s, max_reservations = %d\n",
                 fn, owner.c_str(), u.max_reservations, owner_group.c_str(), g.max_reservations);
        return return_code = reservation_rc::NO_PERMISSION;
    }
    if (data_type == QwMakeReservationParms::BY_JOBSTEP && provision_flag) {
        dprintfx(dbg::ALWAYS,
                 "RES: %s RESERVATION_REQUEST_DATA_NOT_VALID. The reservation with provision_flag "
                 "set cannot reserve nodes by JCF or jobstep.\n",
                 fn);
        return return_code = reservation_rc::REQUEST_DATA_NOT_VALID;
    }
    return return_code = 0;
}

// Compares neighbouring occurrences to see whether one is over before the setup of the next
// begins. It ends at the last occurrence, at the expiration or after kOccurrencesChecked steps, so
// a series without end still finishes.
int MakeReservationInboundTransaction::checkOccurrences() {
    int64_t at = recurring_schedule.nextOccurrence(start_time);
    const int64_t lead = setupLead();
    for (int i = 0; i < kOccurrencesChecked && at >= 0; ++i) {
        // Searches from 60 seconds later so that the occurrence at hand is not found again, which
        // would give a gap of 0.
        const int64_t next = recurring_schedule.nextOccurrence(at + 60);
        if (next < 0 || (expiration != -1 && next > expiration)) break;
        // For daily occurrences the gap is 86400; with a lead of 1800 a duration of 84600 just
        // fits and 84601 overlaps.
        if (next - at - lead < duration) {
            dprintfx(dbg::ALWAYS,
                     "RES: MakeReservationInboundTransaction::checkLimits: "
                     "RESERVATION_OCCURRENCE_OVERLAP: The requested occurrence overlap with "
                     "itself.\n");
            return reservation_rc::OCCURRENCE_OVERLAP;
        }
        at = next;
    }
    return 0;
}

int64_t MakeReservationInboundTransaction::setupLead() {
    QwCluster* cluster = QwConfig::this_cluster;
    return cluster ? cluster->reservation_setup_time() : 0;
}

// ================================================================ change

int ChangeReservationInboundTransaction::receiveRequestfromAPI() {
    // Copies a change request into members, first waiting for the step if the change names one. A
    // step that never turns up does not fail here: the request goes on and step_found_at keeps its
    // earlier value.
    const char* const fn = "ChangeReservationInboundTransaction::receiveRequestfromAPI";
    Parms<QwChangeReservationParms> parms = decodeParms<QwChangeReservationParms>();
    if (!parms) {
        dprintfx(dbg::ALWAYS,
                 "RES: ChangeReservationInboundTransaction::receiveRequestfromAPI: Cannot receive "
                 "reservation request.\n");
        return -1;
    }
    QwChangeReservationParms& p = *parms;
    if (p.request_type == QwMakeReservationParms::BY_JOBSTEP) {
        // The job the command submitted for the change may not have reached
        // us yet. The pauses give the thread-control lock up: the daemon
        // goes on meanwhile.
        string sid = p.job_step;
        for (int count = 1; count <= kStepTries; ++count) {
            {
                // The inner block ends the pause before the records are touched, so the
                // thread-control lock is held again for the lookup. The sleep comes before each
                // look, so even a step already present costs one pause.
                BlockingSection pause(fn);
                Clock::sleepFor(kStepPauseMillis);
            }
            if (RecordState* r = RecordState::installed()) {
                if (cmStep* s = r->global_steppath.find_r(&sid)) {
                    dprintfx(kRes, "RES: %s: Step %s is found at count %d.\n", fn, sid.c_str(),
                             count);
                    // Only the step's arrival is noted; the reference is not kept, and later use
                    // has to look the step up again by job_step.
                    s->rel_ref(fn);
                    step_found_at = count;
                    break;
                }
            }
        }
    }
    reservation_id = p.id;
    resource_change_type = p.request_type;
    job_step = p.job_step;
    host_list = p.host_list;
    number_of_nodes = p.number_of_nodes;
    number_of_ks_cnodes = p.number_of_ks_cnodes;
    users = p.users;
    users_change = p.users_change;
    groups = p.groups;
    groups_change = p.groups_change;
    owner = p.owner;
    // The marks travel with their values because a value alone does not say whether a change was
    // asked for; checkLimits acts on a mark above 0.
    owner_mark = p.owner_mark;
    qw_group = p.group;
    group_mark = p.group_mark;
    start_change = p.start_change;
    start_value = p.start_value;
    duration_mark = p.duration_mark;
    duration_value = p.duration;
    duration = p.duration;
    shared_change = p.shared_change;
    remove_on_idle_change = p.remove_on_idle_change;
    binding_change = p.binding_change;
    expiration = p.expiration;
    schedule = p.schedule;
    first_occurrence = p.first_occurrence != 0;
    dprintfx(kRes,
             "RES: ChangeReservationCmd: ChangeReservationInboundTransaction::receiveRequestfromAPI: "
             "Received request to change reservation %s\n",
             reservation_id.c_str());
    return 0;
}

// Tests the reservation as it would be after the change: a new owner, group or duration is
// combined with whatever the held reservation keeps. Limits on things left alone are not applied
// again.
int ChangeReservationInboundTransaction::checkLimits() {
    const char* const fn = "ChangeReservationInboundTransaction::checkLimits";
    cmReservation* held = target;
    // An occurrence record keeps no records of its own: its recurring
    // reservation's count it.
    if (held && held->occurrence_record && recurring_res) held = recurring_res;
    const bool ownerChanges = owner_mark > 0;
    const bool groupChanges = group_mark > 0;
    const bool durationChanges = duration_mark > 0;
    // An unchanged owner uses the record the reservation already holds. The record may be null, so
    // each test below asks for it first and is skipped without it.
    user_record = ownerChanges ? userRecord(owner) : (held ? held->owner_rec : nullptr);
    // Only a new owner is counted: the present one already has this reservation in its total and,
    // standing at its limit, would be refused any change.
    if (ownerChanges && user_record && countReached(*user_record)) {
        logCountReached(fn, "USER", "UserRec", owner, *user_record);
        return return_code = reservation_rc::USER_LIMIT_EXCEEDED;
    }
    const string userName = ownerChanges ? owner : (held ? held->owner : string());
    // A new owner is enough to test the duration again, even if it stays the same, as that owner's
    // limit may be lower.
    if ((ownerChanges || durationChanges) && user_record && durationBeyond(*user_record, duration)) {
        logTooLong(fn, duration, *user_record, "user", userName);
        return return_code = reservation_rc::TOO_LONG;
    }
    group_record = groupChanges ? groupRecord(qw_group) : (held ? held->group_rec : nullptr);
    if (groupChanges && group_record && countReached(*group_record)) {
        logCountReached(fn, "GROUP", "GroupRec", qw_group, *group_record);
        return return_code = reservation_rc::GROUP_LIMIT_EXCEEDED;
    }
    const string groupName = groupChanges ? qw_group : (held ? held->group : string());
    if ((groupChanges || durationChanges) && group_record && durationBeyond(*group_record, duration)) {
        logTooLong(fn, duration, *group_record, "group", groupName);
        return return_code = reservation_rc::TOO_LONG;
    }
    // Looks at the resulting pair, so a new owner is judged together with the group that stays,
    // and the other way round.
    if ((ownerChanges || groupChanges) && user_record && group_record &&
        user_record->max_reservations < 0 && group_record->max_reservations < 0) {
        dprintfx(dbg::ALWAYS,
                 "RES: %s: RESERVATION_NO_PERMISSION: The new user/group combination can not own a "
                 "reservation: UserRec %s, max_reservations = %d; GroupRec %s, max_reservations = "
                 "%d\n",
                 fn, userName.c_str(), user_record->max_reservations, groupName.c_str(),
                 group_record->max_reservations);
        return return_code = reservation_rc::NO_PERMISSION;
    }
    // The expiration belongs to the series, so when the target is one of its occurrences the
    // recurring reservation is used instead.
    cmReservation* recurringOne = recurring_res ? recurring_res : target;
    if (expiration > 0 && recurringOne &&
        recurringOne->reservation_type == Reservation::RECURRING && user_record && group_record) {
        const int32_t limit = smallerLimit(user_record->max_reservation_expiration,
                                           group_record->max_reservation_expiration);
        // Measured from the start of the series, not from now: with a limit of 2592000 and a start
        // of 1000000, 3592000 is accepted and 3592001 refused.
        if (limit != -1 && limit < expiration - recurringOne->start_time) {
            dprintfx(dbg::ALWAYS,
                     "RES: %s: RESERVATION_EXPIRE_TOO_LONG: The requested expiration exceeds the "
                     "max_reservation_expiration (%d days) allowed\n",
                     fn, static_cast<int>(limit / kSecondsPerDay));
            return return_code = reservation_rc::EXPIRE_TOO_LONG;
        }
    }
    // Tests the provisioning already set on the held reservation, since this concerns its existing
    // state and not a field of the request.
    if (held && held->provisioning && resource_change_type == QwMakeReservationParms::BY_JOBSTEP) {
        dprintfx(dbg::ALWAYS,
                 "RES: %s: RESERVATION_REQUEST_DATA_NOT_VALID. The reservation with provision_flag "
                 "set cannot reserve nodes by JCF or jobstep.\n",
                 fn);
        return return_code = reservation_rc::REQUEST_DATA_NOT_VALID;
    }
    return return_code = 0;
}

