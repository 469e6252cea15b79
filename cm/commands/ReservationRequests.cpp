#include "cm/commands/ReservationRequests.h"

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
#include "cm/timeline/JobStartPreemptCollection.h"
#include "config/QwCluster.h"
#include "config/QwConfig.h"
#include "log/Log.h"
#include "model/StepVars.h"
#include "stream/QwStream.h"
#include "thread/Clock.h"
#include "thread/Thread.h"
#include "thread/NamedLock.h"
#include "trans/Machine.h"

namespace {

constexpr uint64_t kRes = dbg::RESERVATION;
constexpr int64_t kSecondsPerDay = 60 * 1440;

std::string ctimeText(int64_t t) {
    char buf[64] = {0};
    time_t tt = static_cast<time_t>(t);
    if (!ctime_r(&tt, buf)) return "\n";
    return buf;
}

const char* schedulerName() {
    QwCluster* c = QwConfig::this_cluster;
    switch (c ? c->scheduler_type() : 0) {
        case 1: return "BACKFILL";
        case 2: return "API";
        default: return "HOLD_AND_DEFER";
    }
}

// The locks the checks (and what follows them) run under, in the daemon's
// order, given back in reverse.
class RequestLocks {
  public:
    explicit RequestLocks(const char* who)
        : who_(who),
          cloud_(MachineIndex::the().cloudserverpath.lock(), who),
          server_(MachineIndex::the().serverpath.lock(), who) {
        RecordState::the().lockQueues(who_);
        collection_ = JobStartPreemptCollection::theInstance();
        collection_->lock().write(who_);
    }
    ~RequestLocks() {
        collection_->lock().release(who_);
        RecordState::the().unlockQueues(who_);
    }
    RequestLocks(const RequestLocks&) = delete;
    RequestLocks& operator=(const RequestLocks&) = delete;

  private:
    const char* who_;
    ReadGuard cloud_;
    ReadGuard server_;
    JobStartPreemptCollection* collection_ = nullptr;
};

UserRec* userRecord(const string& name) {
    string n = name;
    return RecordState::do_get_user(const_cast<char*>(n.c_str()));
}

GroupRec* groupRecord(const string& name) {
    string n = name;
    return RecordState::do_get_group(const_cast<char*>(n.c_str()));
}

// A user's or group's limits (a negative limit: none).
template <class R>
bool countReached(const R& rec) {
    return rec.max_reservations >= 0 && rec.cur_total_reservations >= rec.max_reservations;
}
template <class R>
bool durationBeyond(const R& rec, int32_t duration) {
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
    switch (code) {
        case LIMIT_EXCEEDED: return "RESERVATION_LIMIT_EXCEEDED";
        case TOO_CLOSE: return "RESERVATION_TOO_CLOSE";
        case GROUP_LIMIT_EXCEEDED: return "RESERVATION_GROUP_LIMIT_EXCEEDED";
        case USER_LIMIT_EXCEEDED: return "RESERVATION_USER_LIMIT_EXCEEDED";
        case NOT_BACKFILL: return "RESERVATION_WRONG_SCHEDULER";
        case NO_SUCH_RESERVATION: return "RESERVATION_NOT_EXIST";
        case REQUEST_DATA_NOT_VALID: return "RESERVATION_REQUEST_DATA_NOT_VALID";
        case NO_PERMISSION: return "RESERVATION_NO_PERMISSION";
        case TOO_LONG: return "RESERVATION_TOO_LONG";
        case CANCELED_OR_COMPLETE: return "RESERVATION_WRONG_STATE";
        case EXPIRE_TOO_LONG: return "RESERVATION_EXPIRE_TOO_LONG";
        case OCCURRENCE_OVERLAP: return "RESERVATION_OCCURRENCE_OVERLAP";
        case REQUEST_NOT_RECEIVED: return "RESERVATION_API_CANT_CONNECT";
        default: return "";
    }
}

// ================================================================ make

MakeReservationInboundTransaction::MakeReservationInboundTransaction(QwStream* stream,
                                                                     Machine* machine)
    : UserCommand(stream, machine) {}

MakeReservationInboundTransaction::~MakeReservationInboundTransaction() = default;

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
    request_type = p.request_type;
    number_of_nodes = p.number_of_nodes;
    number_of_ks_cnodes = p.number_of_ks_cnodes;
    node_list = p.host_list;
    job_step = p.job_step;
    mode = p.mode;
    users = p.users;
    groups = p.groups;
    qw_group = p.group;
    owner = p.owner;
    administrator = p.administrator;
    schedd_host = p.schedd_host;
    submit_host = p.submit_host;
    reservation_number = p.reservation_number;
    provisioning = p.provisioning;
    machine_type = p.machine_type;
    // A recurring request's start time is the first time of its schedule,
    // which the request carries as its start time.
    if (!p.schedule.empty()) {
        expiration = p.expiration;
        schedule = p.schedule;
    }
    reservation_id = qw_format("%s.%d.r", schedd_host.c_str(), reservation_number);
    dprintfx(kRes,
             "RES: MakeReservationCmd: MakeReservationInboundTransaction::receiveRequestfromSchedd: "
             "Received request to make reservation %s\n",
             reservation_id.c_str());
    return 0;
}

int MakeReservationInboundTransaction::checkRequest() {
    const char* const fn = "MakeReservationInboundTransaction::checkRequest";
    answer = reservation_rc::REQUEST_DATA_NOT_VALID;
    ReservationState& reservations = ReservationState::the();
    string id = reservation_id;
    if (cmReservation* existing = reservations.global_reservation_path.find_r(&id)) {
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
        duplicate = true;
        return answer;
    }
    if ((!recurring() && start_time <= 0) || duration <= 0) {
        dprintfx(dbg::ALWAYS,
                 "RES: %s: RESERVATION_REQUEST_DATA_NOT_VALID: start_time = %d, duration = %d\n", fn,
                 static_cast<int>(start_time), duration);
        return answer;
    }
    if (recurring() && expiration < 0) {
        dprintfx(dbg::ALWAYS, "RES: %s: RESERVATION_REQUEST_DATA_NOT_VALID: expiration = %d\n", fn,
                 static_cast<int>(expiration));
        return answer;
    }
    // A negative mode sets bits beyond the four known ones as surely as one
    // above 15 does.
    if (static_cast<uint32_t>(mode) > 15) {
        dprintfx(dbg::ALWAYS, "RES: %s: RESERVATION_REQUEST_DATA_NOT_VALID: mode = %d\n", fn, mode);
        return answer;
    }
    if (owner.empty() || qw_group.empty() || schedd_host.empty() || submit_host.empty()) {
        dprintfx(dbg::ALWAYS,
                 "RES: %s: RESERVATION_REQUEST_DATA_NOT_VALID: owner:%s qw_group:%s schedd_host:%s "
                 "submit_host:%s\n",
                 fn, owner.c_str(), qw_group.c_str(), schedd_host.c_str(), submit_host.c_str());
        return answer;
    }
    switch (request_type) {
        case QwMakeReservationParms::BY_HOSTLIST:
            if (node_list.size() == 0) {
                dprintfx(dbg::ALWAYS,
                         "RES: %s: RESERVATION_REQUEST_DATA_NOT_VALID: node_list.size() = %d\n", fn,
                         node_list.size());
                return answer;
            }
            if (provisioning) {
                for (int i = 0; i < node_list.size(); ++i) {
                    auto* m = dynamic_cast<cmMachine*>(
                        Machine::find_machine(node_list[i].c_str(), 1));
                    const bool none = m && m->get_provision_node() == 0;
                    if (m) m->rel_ref(fn);
                    if (none) {
                        dprintfx(dbg::ALWAYS,
                                 "RES: %s: RESERVATION_REQUEST_DATA_NOT_VALID: Machines that have "
                                 "provision_node = NONE are not allowed when option -P is "
                                 "specified.\n",
                                 fn);
                        return answer;
                    }
                }
            }
            break;
        case QwMakeReservationParms::BY_NODES:
            if (number_of_nodes <= 0) {
                dprintfx(dbg::ALWAYS,
                         "RES: %s: RESERVATION_REQUEST_DATA_NOT_VALID: number_of_nodes = %d\n", fn,
                         number_of_nodes);
                return answer;
            }
            break;
        case QwMakeReservationParms::BY_JOBSTEP: {
            if (job_step.empty()) {
                dprintfx(dbg::ALWAYS,
                         "RES: %s: RESERVATION_REQUEST_DATA_NOT_VALID: job_step.length() = %d\n", fn,
                         static_cast<int>(job_step.length()));
                return answer;
            }
            string sid = job_step;
            cmStep* step = RecordState::the().global_steppath.find_r(&sid);
            if (!step) {
                answer = reservation_rc::NO_SUCH_STEP;
                return answer;
            }
            cmStep::writeLock(step, fn, __LINE__);
            Job* job = step->job();
            int rc = 0;
            if (!administrator && !(job && job->owner() == owner))
                rc = reservation_rc::NO_PERMISSION;
            else if (step->stepVars().flag(StepVars::COSCHEDULED))
                rc = reservation_rc::COSCHEDULED_STEP;
            else if (step->scaleAcross())
                rc = reservation_rc::SCALE_ACROSS_STEP;
            else if (step->recurring() && (mode & 8))
                rc = reservation_rc::SOFT_BINDING_RECURRING;
            else if (step->jobType() == Step::JOB_KESTRANE) {
                dprintfx(kRes, "RES: %s: %s is a kestrane job step.\n", fn, job_step.c_str());
                kestrane = true;
            }
            cmStep::unlock(step, fn, __LINE__);
            step->rel_ref(fn);
            if (rc != 0) {
                answer = rc;
                return answer;
            }
            break;
        }
        case QwMakeReservationParms::BY_KS_CNODES:
            if (number_of_ks_cnodes <= 0) {
                dprintfx(dbg::ALWAYS,
                         "RES: %s: RESERVATION_REQUEST_DATA_NOT_VALID: number_of_ks_cnodes = %d\n",
                         fn, number_of_ks_cnodes);
                return answer;
            }
            kestrane = true;
            break;
        default:
            break;
    }
    QwCluster* cluster = QwConfig::this_cluster;
    if (kestrane && !(cluster && cluster->kestrane_support())) {
        dprintfx(dbg::ALWAYS,
                 "RES: %s: Kestrane is absent for a Kestrane reservation request.\n", fn);
        answer = reservation_rc::NO_KESTRANE;
        return answer;
    }
    const int64_t advanceMinutes = cluster ? cluster->reservation_min_advance_time() : 0;
    const int64_t advance = advanceMinutes * 60;
    const int64_t setup = cluster ? cluster->reservation_setup_time() : 0;
    const int64_t now = Clock::now();
    if (now + advance > INT32_MAX) {
        dprintfx(dbg::ALWAYS,
                 "RES: %s: RESERVATION_REQUEST_DATA_NOT_VALID: RESERVATION_MIN_ADVANCE_TIME = %d, "
                 "current_time = %d, start_time = %d\n",
                 fn, static_cast<int>(advanceMinutes), static_cast<int>(now),
                 static_cast<int>(start_time));
        return answer;
    }
    if (start_time < now + advance || start_time - setup < now) {
        answer = reservation_rc::TOO_CLOSE;
        dprintfx(dbg::ALWAYS,
                 "RES: %s: RESERVATION_TOO_CLOSE: RESERVATION_MIN_ADVANCE_TIME = %d, "
                 "RESERVATION_SETUP_TIME = %d, current_time = %d, start_time = %d\n",
                 fn, static_cast<int>(advanceMinutes), static_cast<int>(setup),
                 static_cast<int>(now), static_cast<int>(start_time));
        return answer;
    }
    answer = 0;
    return answer;
}

int MakeReservationInboundTransaction::checkLimits() {
    const char* const fn = "MakeReservationInboundTransaction::checkLimits";
    QwCluster* cluster = QwConfig::this_cluster;
    const int maxReservations = cluster ? cluster->max_reservations() : -1;
    const uint32_t total = cmReservation::cur_total_reservations.load();
    if (maxReservations >= 0 && total >= static_cast<uint32_t>(maxReservations)) {
        dprintfx(dbg::ALWAYS,
                 "RES: %s: RESERVATION_LIMIT_EXCEEDED: MAX_RESERVATIONS = %d, "
                 "cur_total_reservations = %d\n",
                 fn, maxReservations, static_cast<int>(total));
        answer = reservation_rc::LIMIT_EXCEEDED;
        return answer;
    }
    user_rec = userRecord(owner);
    group_rec = groupRecord(qw_group);
    if (!user_rec || !group_rec) {
        // The records are made on first use: none means the names could not
        // be taken in at all.
        answer = reservation_rc::NO_PERMISSION;
        return answer;
    }
    UserRec& u = *user_rec;
    GroupRec& g = *group_rec;
    if (countReached(u)) {
        logCountReached(fn, "USER", "UserRec", owner, u);
        return answer = reservation_rc::USER_LIMIT_EXCEEDED;
    }
    if (countReached(g)) {
        logCountReached(fn, "GROUP", "GroupRec", qw_group, g);
        return answer = reservation_rc::GROUP_LIMIT_EXCEEDED;
    }
    if (durationBeyond(u, duration)) {
        logTooLong(fn, duration, u, "user", owner);
        return answer = reservation_rc::TOO_LONG;
    }
    if (durationBeyond(g, duration)) {
        logTooLong(fn, duration, g, "group", qw_group);
        return answer = reservation_rc::TOO_LONG;
    }
    if (recurring()) {
        if (expiration != 0) {
            const int64_t span = expiration - start_time;
            if (u.max_reservation_expiration >= 0 && u.max_reservation_expiration < span) {
                dprintfx(dbg::ALWAYS,
                         "RES: %s: RESERVATION_EXPIRE_TOO_LONG: The requested expiration exceeds "
                         "the max_reservation_expiration (%d days) allowed for user %s\n",
                         fn, static_cast<int>(u.max_reservation_expiration / kSecondsPerDay),
                         owner.c_str());
                answer = reservation_rc::EXPIRE_TOO_LONG;
                return answer;
            }
            if (g.max_reservation_expiration >= 0 && g.max_reservation_expiration < span) {
                dprintfx(dbg::ALWAYS,
                         "RES: %s: RESERVATION_EXPIRE_TOO_LONG: The requested expiration exceeds "
                         "the max_reservation_expiration (%d days) allowed for group %s\n",
                         fn, static_cast<int>(g.max_reservation_expiration / kSecondsPerDay),
                         qw_group.c_str());
                answer = reservation_rc::EXPIRE_TOO_LONG;
                return answer;
            }
        } else {
            const int32_t limit =
                smallerLimit(u.max_reservation_expiration, g.max_reservation_expiration);
            expiration = limit == -1 ? -1 : start_time + limit;
        }
        if (int rc = checkOccurrences(); rc != 0) {
            answer = rc;
            return answer;
        }
    }
    if (u.max_reservations < 0 && g.max_reservations < 0) {
        dprintfx(dbg::ALWAYS,
                 "RES: %s: RESERVATION_NO_PERMISSION: UserRec %s, max_reservations = %d; GroupRec "
                 "%s, max_reservations = %d\n",
                 fn, owner.c_str(), u.max_reservations, qw_group.c_str(), g.max_reservations);
        answer = reservation_rc::NO_PERMISSION;
        return answer;
    }
    if (request_type == QwMakeReservationParms::BY_JOBSTEP && provisioning) {
        dprintfx(dbg::ALWAYS,
                 "RES: %s RESERVATION_REQUEST_DATA_NOT_VALID. The reservation with provision_flag "
                 "set cannot reserve nodes by JCF or jobstep.\n",
                 fn);
        answer = reservation_rc::REQUEST_DATA_NOT_VALID;
        return answer;
    }
    answer = 0;
    return answer;
}

int MakeReservationInboundTransaction::checkOccurrences() { return 0; }

void MakeReservationInboundTransaction::do_command() {
    const char* const fn = "virtual void MakeReservationInboundTransaction::do_command()";
    dprintfx(dbg::ALWAYS, "RES: Got MakeReservationCmd from Schedd\n");
    dprintfx(dbg::TIMER, "@@@ MakeReservation\n");
    if (!schedulerIs(scheduler_type::BACKFILL)) {
        dprintfx(dbg::ALWAYS,
                 "RES: MakeReservationCmd: %s: Advance Reservation does not support the %s "
                 "scheduler.\n",
                 reservation_rc::name(reservation_rc::NOT_BACKFILL), schedulerName());
        reply(reservation_rc::NOT_BACKFILL);
        return;
    }
    if (receiveRequestfromSchedd() != 0) {
        dprintfx(dbg::ALWAYS, "RES: MakeReservationCmd: receiveRequestfromSchedd failed.\n");
        reply(reservation_rc::REQUEST_NOT_RECEIVED);
        return;
    }
    int rc = 0;
    {
        RequestLocks locks(fn);
        rc = checkRequest();
        if (rc == 0) rc = checkLimits();
    }
    if (duplicate) {
        dprintfx(dbg::ALWAYS, "RES: MakeReservationCmd: reservation %s is already created.\n",
                 reservation_id.c_str());
        reply(0);
        return;
    }
    if (rc != 0)
        dprintfx(dbg::ALWAYS,
                 "RES: MakeReservationCmd: failed to create reservation %s: reason code = %d(%s).\n",
                 reservation_id.c_str(), rc, reservation_rc::name(rc));
    reply(rc);
}

// ================================================================ change

ChangeReservationInboundTransaction::ChangeReservationInboundTransaction(QwStream* stream,
                                                                         Machine* machine)
    : UserCommand(stream, machine) {}

ChangeReservationInboundTransaction::~ChangeReservationInboundTransaction() {
    const char* const fn = "ChangeReservationInboundTransaction::~ChangeReservationInboundTransaction";
    if (target) target->rel_ref(fn);
    if (recurring_res) recurring_res->rel_ref(fn);
}

int ChangeReservationInboundTransaction::receiveRequestfromAPI() {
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
                BlockingSection pause(fn);
                Clock::sleepFor(kStepPauseMillis);
            }
            if (RecordState* r = RecordState::installed()) {
                if (cmStep* step = r->global_steppath.find_r(&sid)) {
                    dprintfx(kRes, "RES: %s: Step %s is found at count %d.\n", fn, sid.c_str(),
                             count);
                    step->rel_ref(fn);
                    step_found_at = count;
                    break;
                }
            }
        }
    }
    reservation_id = p.id;
    request_type = p.request_type;
    job_step = p.job_step;
    node_list = p.host_list;
    users = p.users;
    groups = p.groups;
    owner = p.owner;
    owner_mark = p.owner_mark;
    qw_group = p.group;
    group_mark = p.group_mark;
    duration_mark = p.duration_mark;
    duration = p.duration;
    expiration = p.expiration;
    schedule = p.schedule;
    first_occurrence = p.first_occurrence != 0;
    dprintfx(kRes,
             "RES: ChangeReservationCmd: ChangeReservationInboundTransaction::receiveRequestfromAPI: "
             "Received request to change reservation %s\n",
             reservation_id.c_str());
    return 0;
}

int ChangeReservationInboundTransaction::checkLimits() {
    const char* const fn = "ChangeReservationInboundTransaction::checkLimits";
    cmReservation* held = target;
    // An occurrence record keeps no records of its own: its recurring
    // reservation's count it.
    if (held && held->occurrence_record && recurring_res) held = recurring_res;
    const bool ownerChanges = owner_mark > 0;
    const bool groupChanges = group_mark > 0;
    const bool durationChanges = duration_mark > 0;
    user_rec = ownerChanges ? userRecord(owner) : (held ? held->owner_rec : nullptr);
    if (ownerChanges && user_rec && countReached(*user_rec)) {
        logCountReached(fn, "USER", "UserRec", owner, *user_rec);
        return answer = reservation_rc::USER_LIMIT_EXCEEDED;
    }
    const string userName = ownerChanges ? owner : (held ? held->owner : string());
    if ((ownerChanges || durationChanges) && user_rec && durationBeyond(*user_rec, duration)) {
        logTooLong(fn, duration, *user_rec, "user", userName);
        return answer = reservation_rc::TOO_LONG;
    }
    group_rec = groupChanges ? groupRecord(qw_group) : (held ? held->group_rec : nullptr);
    if (groupChanges && group_rec && countReached(*group_rec)) {
        logCountReached(fn, "GROUP", "GroupRec", qw_group, *group_rec);
        return answer = reservation_rc::GROUP_LIMIT_EXCEEDED;
    }
    const string groupName = groupChanges ? qw_group : (held ? held->group : string());
    if ((groupChanges || durationChanges) && group_rec && durationBeyond(*group_rec, duration)) {
        logTooLong(fn, duration, *group_rec, "group", groupName);
        return answer = reservation_rc::TOO_LONG;
    }
    if ((ownerChanges || groupChanges) && user_rec && group_rec &&
        user_rec->max_reservations < 0 && group_rec->max_reservations < 0) {
        dprintfx(dbg::ALWAYS,
                 "RES: %s: RESERVATION_NO_PERMISSION: The new user/group combination can not own a "
                 "reservation: UserRec %s, max_reservations = %d; GroupRec %s, max_reservations = "
                 "%d\n",
                 fn, userName.c_str(), user_rec->max_reservations, groupName.c_str(),
                 group_rec->max_reservations);
        answer = reservation_rc::NO_PERMISSION;
        return answer;
    }
    cmReservation* recurringOne = recurring_res ? recurring_res : target;
    if (expiration > 0 && recurringOne &&
        recurringOne->reservation_type == Reservation::RECURRING && user_rec && group_rec) {
        const int32_t limit = smallerLimit(user_rec->max_reservation_expiration,
                                           group_rec->max_reservation_expiration);
        if (limit != -1 && limit < expiration - recurringOne->start_time) {
            dprintfx(dbg::ALWAYS,
                     "RES: %s: RESERVATION_EXPIRE_TOO_LONG: The requested expiration exceeds the "
                     "max_reservation_expiration (%d days) allowed\n",
                     fn, static_cast<int>(limit / kSecondsPerDay));
            answer = reservation_rc::EXPIRE_TOO_LONG;
            return answer;
        }
    }
    if (held && held->provisioning && request_type == QwMakeReservationParms::BY_JOBSTEP) {
        dprintfx(dbg::ALWAYS,
                 "RES: %s: RESERVATION_REQUEST_DATA_NOT_VALID. The reservation with provision_flag "
                 "set cannot reserve nodes by JCF or jobstep.\n",
                 fn);
        answer = reservation_rc::REQUEST_DATA_NOT_VALID;
        return answer;
    }
    answer = 0;
    return answer;
}

bool ChangeReservationInboundTransaction::findTarget() {
    const char* const fn = "ChangeReservationInboundTransaction::findTarget";
    string id = reservation_id;
    cmReservation* r = ReservationState::the().global_reservation_path.find_r(&id);
    if (!r) return false;
    if (!first_occurrence) {
        target = r;
        return true;
    }
    recurring_res = r;
    r->readLock(fn);
    auto* first = dynamic_cast<cmReservation*>(r->firstOccurrence());
    if (first) first->get_ref(fn);
    r->unlock(fn);
    target = first;
    return target != nullptr;
}

void ChangeReservationInboundTransaction::do_command() {
    const char* const fn = "virtual void ChangeReservationInboundTransaction::do_command()";
    dprintfx(dbg::ALWAYS, "RES: Got ChangeReservationCmd from API\n");
    dprintfx(dbg::TIMER, "@@@ ChangeReservation\n");
    if (!schedulerIs(scheduler_type::BACKFILL)) {
        dprintfx(dbg::ALWAYS,
                 "RES: ChangeReservationCmd: %s: Advance Reservation does not support the %s "
                 "scheduler.\n",
                 reservation_rc::name(reservation_rc::NOT_BACKFILL), schedulerName());
        reply(reservation_rc::NOT_BACKFILL);
        return;
    }
    if (receiveRequestfromAPI() != 0) {
        dprintfx(kRes, "RES: ChangeReservationCmd: receiveRequestfromAPI failed.\n");
        reply(reservation_rc::REQUEST_NOT_RECEIVED);
        return;
    }
    int rc = 0;
    {
        RequestLocks locks(fn);
        if (!findTarget()) rc = reservation_rc::NO_SUCH_RESERVATION;
        if (rc == 0) rc = checkLimits();
    }
    if (rc != 0)
        dprintfx(dbg::ALWAYS,
                 "RES: ChangeReservationCmd: Failed to change reservation %s: reason code = "
                 "%d(%s).\n",
                 reservation_id.c_str(), rc, reservation_rc::name(rc));
    reply(rc);
}
