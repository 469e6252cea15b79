// The make and change requests of the public interface: the command's
// records turned into the request the schedd numbers and passes on to the
// central manager, or the change request the central manager applies
// (docs/wire.md, "Reservation requests"), and the start-time words of the
// reservation commands.
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/ApiProcess.h"
#include "api/ApiRequest.h"
#include "api/ApiTargets.h"
#include "api/ApiTransaction.h"
#include "api/JobManagement.h"
#include "api/QwApi.h"
#include "api/QwError.h"
#include "api/ReservationApi.h"
#include "api/ReservationParms.h"
#include "log/Log.h"
#include "model/Job.h"
#include "model/RecurringSchedule.h"
#include "stream/QwStream.h"

namespace {

using api_request::kSet;

// Splits at white space, so runs of blanks yield no empty words. A null text gives an empty list.
std::vector<std::string> fields(const char* text) {
    std::vector<std::string> out;
    std::istringstream in(text ? text : "");
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// Its result is false in every case, which lets a check report and fail with "return bad(...)".
bool bad(QwError** error, const char* what, const std::string& value) {
    qw_error_add(error, QwError::ERROR, kSet, 84, "%1$s: The %2$s \"%3$s\" cannot be used.\n",
                 qw_program_name(), what, value.c_str());
    return false;
}

// A host file's names: one a line, blank lines and "#" lines aside.
bool hostFile(const char* name, Vector<string>& hosts, QwError** error) {
    // A null name is turned into an empty one, since the stream's constructor must not be given a
    // null pointer.
    std::ifstream in(name ? name : "");
    if (!in) return bad(error, "host file", name ? name : "");
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> w = fields(line.c_str());
        // The first character can be read without a length check because fields never gives an
        // empty word. "#" starts a comment only as the first non-blank character: "c1 # spare" has
        // three words and is refused below.
        if (w.empty() || w[0][0] == '#') continue;
        if (w.size() != 1) return bad(error, "host file line", line);
        hosts.insert(string(w[0].c_str()));
    }
    // Names are added to whatever the list already holds, so this test means "no host in the file"
    // only if the list came in empty.
    if (hosts.size() == 0) return bad(error, "host file (no host in it)", name);
    return true;
}

// The job of a job command file, submitted so that its first step tells
// what to reserve and all its steps run in the reservation.
struct SubmittedJob {
    std::string id;  // "host.number"
    int steps = 0;
    // Builds the id as nameJob does: for "c1.12", step(0) is "c1.12.0".
    std::string step(int i) const { return id + "." + std::to_string(i); }
};

// Submits the file with an empty request, so no monitor program and no cluster list. A job without
// steps counts as a failure, since its first step is needed for the reservation. On failure this
// message comes in addition to the one submit added.
bool submitJob(const char* file, SubmittedJob* out, QwError** error) {
    JobManagement jm;
    const int rc = jm.submit(file, SubmitRequest{}, error);
    if (rc != 0 || !jm.job() || jm.job()->stepCount() < 1) {
        qw_error_add(error, QwError::ERROR, kSet, 85,
                     "%1$s: The job command file \"%2$s\" has not been submitted.\n",
                     qw_program_name(), file ? file : "");
        return false;
    }
    // The id and step count are copied out because jm owns the job and deletes it on return.
    out->id = std::string(jm.job()->scheddHost().c_str()) + "." +
              std::to_string(jm.job()->number());
    out->steps = jm.job()->stepCount();
    qw_error_add(error, QwError::INFO, kSet, 88, "%1$s: The job \"%2$s\" has been submitted.\n",
                 qw_program_name(), out->id.c_str());
    return true;
}

// The schedd hands a new job to the central manager after it answered the
// submission: until the job has arrived the central manager knows no such
// step. Asks again for a while on that answer alone.
int askForJobStep(const std::function<int()>& ask, bool byJobStep) {
    // Without byJobStep this asks exactly once. Otherwise the answer -15 is retried up to 50
    // times, 200 ms apart, which makes at most 51 requests and about 10 seconds of sleep. The ask
    // function must therefore be able to send the same request again.
    int rc = ask();
    for (int i = 0; byJobStep && rc == -15 && i < 50; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        rc = ask();
    }
    return rc;
}

// Binds the job's steps after its first (the central manager bound that one
// with the reservation), or tells that none of them is bound.
void bindJob(const SubmittedJob& job, const std::string& rid, int rc, QwError** error) {
    // The rc passed in is the result of the reservation request; if that failed, binding is
    // skipped and only the message below is added. A job "c1.12" of three steps has "c1.12.1" and
    // "c1.12.2" bound here.
    if (rc == 0 && job.steps > 1) {
        std::vector<std::string> words;
        for (int i = 1; i < job.steps; ++i) words.push_back(job.step(i));
        // The pointers are taken only after words is complete, because adding to it could move its
        // strings. The list ends with a null entry, and both vectors outlive the call.
        std::vector<char*> list;
        for (std::string& w : words) list.push_back(w.data());
        list.push_back(nullptr);
        std::string id = rid;
        QW_BIND_PARAM b{list.data(), id.data(), 0, 0};
        // Overwrites only the local rc, so a failed binding gives the message below but does not
        // change what the calling function returns for the reservation.
        rc = qw_bind(410, error, &b);
    }
    if (rc != 0)
        qw_error_add(error, QwError::ERROR, kSet, 89,
                     "%1$s: The job \"%2$s\" is not bound to the reservation; it stays queued "
                     "as it was submitted.\n",
                     qw_program_name(), job.id.c_str());
}

// What the machines are chosen by.
bool method(const QW_RESERVATION_PARAM& r, QwMakeReservationParms& p, QwError** error) {
    // data_type also tells what data points to: an int for 4 and 21, a null-terminated list of
    // strings for 6, a single string for 9, 10 and 22. A caller that mismatches the two has its
    // memory read as the wrong type.
    switch (r.data_type) {
        case 4:
        case 21: {
            // Missing data counts as 0 and is refused with the other values below 1.
            const int n = r.data ? *static_cast<int*>(r.data) : 0;
            if (n <= 0) return bad(error, "number", std::to_string(n));
            if (r.data_type == 4) {
                p.request_type = QwMakeReservationParms::BY_NODES;
                p.number_of_nodes = n;
            } else {
                p.request_type = QwMakeReservationParms::BY_KS_CNODES;
                p.number_of_ks_cnodes = n;
            }
            return true;
        }
        case 6:
            p.request_type = QwMakeReservationParms::BY_HOSTLIST;
            api_request::addWords(p.host_list, static_cast<char**>(r.data));
            if (p.host_list.size() == 0) return bad(error, "host list", "");
            return true;
        case 22:
            // The file is read on this side and only the names in it are sent, so the request
            // looks the same as one with a host list.
            p.request_type = QwMakeReservationParms::BY_HOSTLIST;
            return hostFile(static_cast<const char*>(r.data), p.host_list, error);
        case 9: {
            std::string id;
            bool isStep = false;
            const char* word = static_cast<const char*>(r.data);
            if (!api_request::jobWord(word, &id, &isStep) || !isStep)
                return bad(error, "job step", word ? word : "");
            p.request_type = QwMakeReservationParms::BY_JOBSTEP;
            p.job_step = string(id.c_str());
            return true;
        }
        case 10:
            // Submitted once every other value has been checked.
            if (!r.data || !*static_cast<const char*>(r.data))
                return bad(error, "job command file", "");
            // job_step stays unset here; qw_make_reservation fills it in once the job has been
            // submitted and has an id.
            p.request_type = QwMakeReservationParms::BY_JOBSTEP;
            return true;
        default:
            return bad(error, "reservation method", std::to_string(r.data_type));
    }
}

// Start, schedule and expiration.
bool times(const QW_RESERVATION_PARAM& r, QwMakeReservationParms& p, QwError** error) {
    const char* prog = qw_program_name();
    if (r.schedule && *r.schedule) {
        // Without a start time the search for the first occurrence begins now. A negative value
        // can then come only from converting a given time.
        const int64_t first = r.start_time ? cvt_dateTime_to_utc(r.start_time, prog)
                                           : static_cast<int64_t>(time(nullptr));
        if (first < 0) return bad(error, "start time", r.start_time);
        RecurringSchedule s;
        if (!s.set(string(r.schedule), first)) return bad(error, "schedule", r.schedule);
        // A start that was given must itself be an occurrence. With a schedule that next occurs at
        // 10:00, a start of 10:00 passes and one of 09:30 is refused; with no start given, the
        // next occurrence is simply taken.
        if (r.start_time && s.nextOccurrence(first) != first)
            return bad(error, "first occurrence (not a time of the schedule)", r.start_time);
        p.schedule = r.schedule;
        p.start_time = s.nextOccurrence(first);
        if (p.start_time < 0) return bad(error, "schedule (it never occurs)", r.schedule);
        // None asked (0): the central manager's limits decide, or it never
        // expires; -1 would be read as an expiration before any occurrence.
        p.expiration = 0;
        if (r.expiration) {
            p.expiration = cvt_dateTime_to_utc(r.expiration, prog);
            if (p.expiration < 0) return bad(error, "expiration", r.expiration);
        }
    } else {
        p.start_time = cvt_dateTime_to_utc(r.start_time, prog);
        if (p.start_time < 0) return bad(error, "start time", r.start_time ? r.start_time : "");
    }
    // The limit is tested before multiplying: INT32_MAX / 60 is 35791394 minutes, which gives
    // 2147483640 seconds and still fits, while one minute more would overflow.
    if (r.duration <= 0 || r.duration > INT32_MAX / 60)
        return bad(error, "duration in minutes", std::to_string(r.duration));
    p.duration = r.duration * 60;
    return true;
}

// The schedd's answer: its code, then the reservation's id when made.
int ask(QwMakeReservationParms& p, QwError** error, std::string* id) {
    // Returns the answered code, or -5 when no schedd was found or the conversation failed. The
    // message for -5 is already added here, so the caller must not add another.
    ApiProcess* process = ApiProcess::create(1);
    ApiTarget target;
    std::string why;
    if (!ApiTargets::schedd(ApiProcess::theConfig, process->machineName(), {}, &target, &why)) {
        qw_error_add(error, QwError::ERROR, kSet, 86, "%1$s: No schedd takes the request: %2$s.\n",
                     qw_program_name(), why.c_str());
        return -5;
    }
    ApiTransaction t(AllCommands::MakeReservation);
    int rc = 0;
    std::string made;
    if (t.open(target.endpoint) && t.sendRecord(p)) {
        QwStream& s = t.stream();
        s.decode();
        // The id is read only after code 0, because a refusal carries none; expecting one would
        // turn a refusal into a missing answer.
        if (s.route(rc) && (rc != 0 || s.route(made))) {
            s.skiprecord();
            *id = made;
            return rc;
        }
    }
    // Reached when opening, sending or reading failed; the transaction's error text tells which.
    qw_error_add(error, QwError::ERROR, kSet, 87,
                 "%1$s: The schedd %2$s did not answer the request: %3$s.\n", qw_program_name(),
                 target.endpoint.text().c_str(), t.error().c_str());
    return -5;
}

}  // namespace

// Decides by the number of words alone, without checking them: five or more mean a schedule, one
// or two a single start time. None, three or four give -1.
int isRecurringReservation(const char* text) {
    const size_t n = fields(text).size();
    return n >= 5 ? 1 : n == 1 || n == 2 ? 0 : -1;
}

// The first five words become the schedule and the rest the start, joined by single blanks: "a b c
// d e f g" gives "a b c d e" and "f g". With exactly five words start is empty. Fewer than five
// return -1 and leave both outputs unchanged.
int parseCmdTimeInput(std::string& schedule, std::string& start, const char* text) {
    std::vector<std::string> w = fields(text);
    if (w.size() < 5) return -1;
    schedule.clear();
    start.clear();
    for (size_t i = 0; i < w.size(); ++i) {
        std::string& to = i < 5 ? schedule : start;
        to += (to.empty() ? "" : " ") + w[i];
    }
    return 0;
}

// Returns 0 when the start is an occurrence of the schedule, 1 when it is not, and -1 when either
// cannot be read. A null start reduces this to a check that the schedule can be read.
int compareFirstOccurrence(const char* start, const char* schedule) {
    const int64_t at = start ? cvt_dateTime_to_utc(start, "") : static_cast<int64_t>(time(nullptr));
    RecurringSchedule s;
    if (at < 0 || !s.set(string(schedule ? schedule : ""), at)) return -1;
    return !start || s.nextOccurrence(at) == at ? 0 : 1;
}

// The record starts zeroed, so pointers the caller does not fill in are null and read as not
// given. It is to be released with qw_free_reservation_param.
int qw_init_reservation_param(int version, QwError** error, QW_RESERVATION_PARAM** record) {
    if (!api_request::versionOk(version, error)) return -2;
    if (!record) return -18;
    *record = static_cast<QW_RESERVATION_PARAM*>(calloc(1, sizeof(QW_RESERVATION_PARAM)));
    if (!*record) return -18;
    (*record)->mode = 4;  // firm binding
    return 0;
}

// Frees the record and its ID list only. The strings and lists the caller hung on the other fields
// remain the caller's.
void qw_free_reservation_param(QW_RESERVATION_PARAM* record) {
    if (!record) return;
    free_strings(record->ID);
    free(record);
}

// Checks the values first, then submits the job file if there is one, then asks the schedd. On
// success the new id is left in the record's ID. Bad values, a missing record and a failed
// submission all return -18.
int qw_make_reservation(int version, QwError** error, QW_RESERVATION_PARAM** record) {
    if (!api_request::versionOk(version, error)) return -2;
    if (!record || !*record) return -18;
    QW_RESERVATION_PARAM& r = **record;
    QwMakeReservationParms p;
    p.get_ref("qw_make_reservation");
    if (!times(r, p, error) || !method(r, p, error)) return -18;
    ApiProcess* process = ApiProcess::create(1);
    p.mode = r.mode;
    api_request::addWords(p.users, r.users);
    api_request::addWords(p.groups, r.groups);
    p.group = r.group && *r.group ? r.group : "No_Group";
    p.owner = process->getProcessUidName();
    p.submit_host = string(process->machineName().c_str());
    p.provisioning = r.provisioning;
    if (r.machine_type) p.machine_type = r.machine_type;
    std::string id;
    SubmittedJob job;
    // Submitting cannot be taken back here: if the reservation is refused afterwards, the job
    // stays queued. That is why it waits until times and method have accepted the values.
    if (r.data_type == 10) {
        if (!submitJob(static_cast<const char*>(r.data), &job, error)) return -18;
        p.job_step = string(job.step(0).c_str());
    }
    const int rc = askForJobStep([&] { return ask(p, error, &id); }, r.data_type == 10);
    // Called for a refused reservation too, so that the user learns the submitted job is not
    // bound.
    if (r.data_type == 10) bindJob(job, id, rc, error);
    if (rc == 0) {
        // The list of an earlier call is released before the new one is set. It has two entries,
        // the id and the null that calloc leaves as the end mark.
        free_strings(r.ID);
        r.ID = static_cast<char**>(calloc(2, sizeof(char*)));
        if (r.ID) r.ID[0] = strdup(id.c_str());
    } else if (rc != -5) {
        qw_error_add(error, QwError::ERROR, kSet, 83,
                     "%1$s: The central manager refused the request for %2$s: %3$s (%4$s).\n",
                     qw_program_name(), "the reservation", api_request::refusalText(rc),
                     reservation_rc(rc));
    }
    return rc;
}

namespace {

// The change's type must be one whose data is an int, since the pointer is cast unchecked. Missing
// data reads as 0.
int intOf(const QW_RES_CHANGE_PARAM& c) {
    return c.data ? *static_cast<int*>(c.data) : 0;
}

const char* textOf(const QW_RES_CHANGE_PARAM& c) {
    return c.data ? static_cast<const char*>(c.data) : "";
}

// Minutes as the seconds the central manager reads.
bool seconds(int minutes, int32_t* out, QwError** error) {
    // Both ends are tested because relative changes may be negative. The range is -35791394 to
    // 35791394 minutes, so the multiplication cannot overflow.
    if (minutes > INT32_MAX / 60 || minutes < INT32_MIN / 60)
        return bad(error, "number of minutes", std::to_string(minutes));
    *out = minutes * 60;
    return true;
}

// The resources the change asks for; false (the reason in the error object)
// for a value that cannot be used.
bool resourceChange(const QW_RES_CHANGE_PARAM& c, QwChangeReservationParms& p, QwError** error) {
    // Each case sets request_type, so of several resource changes in one call the last decides the
    // kind of request.
    switch (c.type) {
        case 4:
        case 21:
            if (intOf(c) <= 0) return bad(error, "number", std::to_string(intOf(c)));
            p.request_type = c.type == 4 ? QwMakeReservationParms::BY_NODES
                                         : QwMakeReservationParms::BY_KS_CNODES;
            (c.type == 4 ? p.number_of_nodes : p.number_of_ks_cnodes) = intOf(c);
            return true;
        case 5:
            // The amount is passed on without a check of its sign, unlike the absolute counts
            // above.
            p.request_type = QwChangeReservationParms::ADD_NUM_NODES;
            p.number_of_nodes = intOf(c);
            return true;
        case 6:
        case 7:
        case 8:
            // The constants come from two classes, and the int conversions give the conditional
            // one common type.
            p.request_type = c.type == 6   ? int{QwMakeReservationParms::BY_HOSTLIST}
                             : c.type == 7 ? int{QwChangeReservationParms::ADD_HOSTS}
                                           : int{QwChangeReservationParms::DELETE_HOSTS};
            // Clearing first makes a later host change replace an earlier one, and lets the size
            // test below see only this change's hosts.
            p.host_list.clear();
            api_request::addWords(p.host_list, static_cast<char**>(c.data));
            if (p.host_list.size() == 0) return bad(error, "host list", "");
            return true;
        case 22:
            p.request_type = QwMakeReservationParms::BY_HOSTLIST;
            p.host_list.clear();
            return hostFile(textOf(c), p.host_list, error);
        case 9: {
            std::string id;
            bool isStep = false;
            if (!api_request::jobWord(textOf(c), &id, &isStep) || !isStep)
                return bad(error, "job step", textOf(c));
            p.request_type = QwMakeReservationParms::BY_JOBSTEP;
            p.job_step = string(id.c_str());
            return true;
        }
        case 10:
            // Submitted once every change has been checked.
            if (!*textOf(c)) return bad(error, "job command file", "");
            // The step's id is not known yet; qw_change_reservation sets job_step after the
            // submission.
            p.request_type = QwMakeReservationParms::BY_JOBSTEP;
            return true;
        default:
            return bad(error, "kind of change", std::to_string(c.type));
    }
}

bool change(const QW_RES_CHANGE_PARAM& c, QwChangeReservationParms& p, QwError** error,
            bool* afterSchedule) {
    const char* prog = qw_program_name();
    // The flag is read before it is cleared, so it holds only for the change directly after a
    // schedule. In the order 25, 0 the start is checked against the new schedule; in the order 25,
    // 2, 0 it is not.
    const bool startOfSchedule = *afterSchedule;
    *afterSchedule = false;
    switch (c.type) {
        case 0: {
            const int64_t at = cvt_dateTime_to_utc(textOf(c), prog);
            if (at < 0) return bad(error, "start time", textOf(c));
            if (startOfSchedule) {
                if (compareFirstOccurrence(textOf(c), p.schedule.c_str()) != 0)
                    return bad(error, "first occurrence (not a time of the schedule)", textOf(c));
            }
            p.start_change = QwChangeReservationParms::START_ABSOLUTE;
            p.start_value = at;
            return true;
        }
        case 1:
            p.start_change = QwChangeReservationParms::START_RELATIVE;
            // Widened to 64 bits before multiplying, so no number of minutes overflows and no
            // range check is needed.
            p.start_value = static_cast<int64_t>(intOf(c)) * 60;
            return true;
        case 2:
        case 3:
            // An absolute duration must be positive, while a relative one may be zero or negative
            // to shorten the reservation.
            if (c.type == 2 && intOf(c) <= 0) return bad(error, "duration", std::to_string(intOf(c)));
            p.duration_mark = c.type == 2 ? QwChangeReservationParms::DURATION_ABSOLUTE
                                          : QwChangeReservationParms::DURATION_RELATIVE;
            return seconds(intOf(c), &p.duration, error);
        case 11: case 12: case 13:
        case 14: case 15: case 16: {
            // Types 11 to 13 are about users and 14 to 16 about groups, each mapped to 1 to 3:
            // type 12 gives 12 - 11 + 1 = 2, and type 15 gives 15 - 14 + 1 = 2. The list is
            // cleared, so the last change of a kind replaces earlier names.
            const bool users = c.type <= 13;
            Vector<string>& list = users ? p.users : p.groups;
            list.clear();
            api_request::addWords(list, static_cast<char**>(c.data));
            (users ? p.users_change : p.groups_change) = (c.type - (users ? 11 : 14)) + 1;
            return true;
        }
        case 17:
        case 18:
            (c.type == 17 ? p.shared_change : p.remove_on_idle_change) = intOf(c) ? 1 : 0;
            return true;
        case 19:
        case 20:
            if (!*textOf(c)) return bad(error, c.type == 19 ? "owner" : "group", "");
            (c.type == 19 ? p.owner : p.group) = textOf(c);
            (c.type == 19 ? p.owner_mark : p.group_mark) = 1;
            return true;
        case 23:
            // No other binding values are passed on; 4 is the firm binding that
            // qw_init_reservation_param sets by default.
            if (intOf(c) != 4 && intOf(c) != 8)
                return bad(error, "binding method", std::to_string(intOf(c)));
            p.binding_change = intOf(c);
            return true;
        case 24:
            p.expiration = cvt_dateTime_to_utc(textOf(c), prog);
            if (p.expiration < 0) return bad(error, "expiration", textOf(c));
            return true;
        case 25:
            // No start is given, so this tests only that the schedule can be read. Storing it in p
            // lets a start change that follows be checked against it.
            if (compareFirstOccurrence(nullptr, textOf(c)) != 0)
                return bad(error, "schedule", textOf(c));
            p.schedule = textOf(c);
            *afterSchedule = true;
            return true;
        case 26:
            p.first_occurrence = intOf(c) ? 1 : 0;
            return true;
        case 4: case 5: case 6: case 7: case 8: case 9: case 10: case 21: case 22:
            return resourceChange(c, p, error);
        default:
            return bad(error, "kind of change", std::to_string(c.type));
    }
}

}  // namespace

// Gathers the whole list of changes into one request for the central manager. A bad id, a bad
// change or a failed submission returns -18 before that request is sent.
int qw_change_reservation(int version, QwError** error, char** id,
                          QW_RES_CHANGE_PARAM** changes) {
    if (!api_request::versionOk(version, error)) return -2;
    string rid = id && *id ? *id : "";
    if (formFullRid(rid) != 0) {
        qw_error_add(error, QwError::ERROR, kSet, 80,
                     "%1$s: \"%2$s\" is not a reservation id [host.]rid[.r[.oid]].\n",
                     qw_program_name(), id && *id ? *id : "");
        return -18;
    }
    QwChangeReservationParms p;
    p.get_ref("qw_change_reservation");
    p.id = rid;
    bool afterSchedule = false;
    const char* jobFile = nullptr;
    // The loop finishes before anything is submitted, so a bad change late in the list leaves no
    // job behind. The file name is only remembered, and the last one given counts.
    for (QW_RES_CHANGE_PARAM** c = changes; c && *c; ++c) {
        if (!change(**c, p, error, &afterSchedule)) return -18;
        if ((*c)->type == 10) jobFile = textOf(**c);
    }
    SubmittedJob job;
    if (jobFile) {
        if (!submitJob(jobFile, &job, error)) return -18;
        p.job_step = string(job.step(0).c_str());
    }
    const int rc = askForJobStep(
        [&] {
            // Folds the two results into one: -5 when the conversation failed, otherwise the
            // central manager's code. askForJobStep can then recognise -15 and ask again.
            int code = 0;
            return api_request::askCentralManager(AllCommands::ChangeReservation, p, error, &code)
                       ? code
                       : -5;
        },
        jobFile != nullptr);
    if (jobFile) bindJob(job, rid.c_str(), rc, error);
    // No code came back from the central manager in this case, so there is no refusal to explain.
    if (rc == -5) return -5;
    if (rc != 0)
        qw_error_add(error, QwError::ERROR, kSet, 83,
                     "%1$s: The central manager refused the request for %2$s: %3$s (%4$s).\n",
                     qw_program_name(), ("reservation " + std::string(rid.c_str())).c_str(),
                     api_request::refusalText(rc), reservation_rc(rc));
    return rc;
}
