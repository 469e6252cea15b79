// Reservation ids, times and answer codes of the public interface, and the
// bind and remove requests (the reservation requests' records are in
// api/ReservationParms.h).
#include "api/ReservationApi.h"

#include <cctype>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "api/ApiProcess.h"
#include "api/ApiRequest.h"
#include "api/QwError.h"
#include "api/ReservationParms.h"
#include "log/Log.h"
#include "model/ReservationCodes.h"

namespace {

using api_request::kSet;

// Takes 1 to 9 decimal digits. The upper bound keeps std::stoi in split() within a 32-bit int:
// 999999999 fits, while ten digits might not.
bool digits(const std::string& s) {
    if (s.empty() || s.size() > 9) return false;
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// An id's parts: host ("" for the local machine), rid, oid (-1 none).
struct IdParts {
    // Starts as INVALID, so each early return in split() refuses the id without setting anything.
    int kind = reservation_id_kind::INVALID;
    std::string host;
    std::string rid;
    int oid = -1;
};

// Cuts the text at its dots and recognizes the id from its last words; whatever stands before the
// rid is the host. "node1.site.12.r.3" gives host "node1.site", rid "12" and oid 3, while "12"
// gives an empty host and oid -1.
IdParts split(const char* text) {
    IdParts p;
    if (!text || !*text) return p;
    std::vector<std::string> words;
    std::string w;
    // The loop also visits the terminating null, so the last word is stored by the same branch as
    // the others. When it ends normally there is at least one word, which makes words[n - 1] below
    // valid.
    for (const char* c = text;; ++c) {
        if (*c == '.' || *c == '\0') {
            if (w.empty()) return p;  // "a..b", ".12", "12."
            words.push_back(w);
            w.clear();
            if (*c == '\0') break;
        } else if (std::isspace(static_cast<unsigned char>(*c))) {
            return p;
        } else {
            w += *c;
        }
    }
    const size_t n = words.size();
    size_t ridAt = 0;
    // The longest form has to be tried first. "12.r.3" also ends in digits, so the plain test
    // further down would read it as rid 3 on a host named "12.r".
    if (n >= 3 && digits(words[n - 1]) && words[n - 2] == "r" && digits(words[n - 3])) {
        p.kind = reservation_id_kind::OCCURRENCE;
        p.oid = std::stoi(words[n - 1]);
        ridAt = n - 3;
    } else if (n >= 2 && words[n - 1] == "r" && digits(words[n - 2])) {
        p.kind = reservation_id_kind::MARKED;
        ridAt = n - 2;
    } else if (digits(words[n - 1])) {
        p.kind = reservation_id_kind::PLAIN;
        ridAt = n - 1;
    } else {
        return p;
    }
    // A rid must be above 0, though an oid may be 0. For "0.r.3" the oid is already set when the
    // id is refused, so callers must look at kind before the other parts.
    if (std::stoi(words[ridAt]) <= 0) {
        p.kind = reservation_id_kind::INVALID;
        return p;
    }
    // The round trip through int drops leading zeros, so "007" and "7" give the same rid.
    p.rid = std::to_string(std::stoi(words[ridAt]));
    for (size_t i = 0; i < ridAt; ++i) p.host += (i ? "." : "") + words[i];
    return p;
}

// Rewrites id in its full form, host.rid.r with .oid appended for an occurrence. On a machine
// named hostA, "12" becomes "hostA.12.r" and "12.r.3" becomes "hostA.12.r.3". On -1 both id and
// *oid keep their old values.
int complete(string& id, int* oid, bool occurrenceAllowed) {
    IdParts p = split(id.c_str());
    if (p.kind == reservation_id_kind::INVALID ||
        (!occurrenceAllowed && p.kind == reservation_id_kind::OCCURRENCE))
        return -1;
    if (p.host.empty()) p.host = ApiProcess::create(0)->machineName();
    std::string full = p.host + "." + p.rid + ".r";
    if (p.oid >= 0) full += "." + std::to_string(p.oid);
    id = string(full.c_str());
    if (oid) *oid = p.oid;
    return 0;
}

// "n" of 1 to 2 digits (4 for a year) within [lo, hi].
bool number(const std::string& s, size_t maxDigits, int lo, int hi, int* out) {
    // The length limit also keeps std::stoi from overflowing. *out is written before the range
    // test, so it may hold an out-of-range value when the answer is false.
    if (s.empty() || s.size() > maxDigits) return false;
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    *out = std::stoi(s);
    return *out >= lo && *out <= hi;
}

// Keeps empty pieces, so the result has one more element than there are separators: "12:" gives
// "12" and "", and an empty string gives one empty piece. Callers rely on this to check the count,
// and number() then rejects the empty pieces.
std::vector<std::string> cut(const std::string& s, char sep) {
    std::vector<std::string> out(1);
    for (char c : s) {
        if (c == sep)
            out.emplace_back();
        else
            out.back() += c;
    }
    return out;
}

void badWord(QwError** error, int number, const char* text, const char* what) {
    qw_error_add(error, QwError::ERROR, kSet, number, text, qw_program_name(), what);
}

// Sends the request; a refusal is explained in the error object.
int send(AllCommands number, CmdParms& parms, QwError** error, const char* about) {
    int rc = 0;
    // Without an answer rc means nothing, so -5 is returned in its place and no refusal text is
    // added here.
    if (!api_request::askCentralManager(number, parms, error, &rc)) return -5;
    if (rc != 0)
        qw_error_add(error, QwError::ERROR, kSet, 83,
                     "%1$s: The central manager refused the request for %2$s: %3$s (%4$s).\n",
                     qw_program_name(), about, api_request::refusalText(rc), reservation_rc(rc));
    return rc;
}

}  // namespace

// Texts are string literals that the caller must not free. A code without a case gets the general
// sentence, and send() prints the code's name beside it.
const char* api_request::refusalText(int rc) {
    switch (rc) {
        case -1: return "the cluster holds as many reservations as it may";
        case -2:
            return "the start time is past, or sooner than RESERVATION_MIN_ADVANCE_TIME allows";
        case -6: return "the group holds as many reservations as it may";
        case -7: return "the user holds as many reservations as it may";
        case -11: return "a machine asked for is not in the cluster";
        case -12: return "a machine asked for cannot be reserved then";
        case -13: return "not enough machines are free for that time";
        case -14: return "the scheduler of this cluster is not the backfill scheduler";
        case -15: return "there is no such job step";
        case -16: return "the job step is not idle";
        case -17: return "there is no such reservation, or its occurrence has passed";
        case -18: return "the request holds a value that is not valid";
        case -19: return "the user is not allowed to do this";
        case -20: return "the reservation would last longer than allowed";
        case -21: return "the reservation is cancelled or complete";
        case -37: return "the expiration lies further ahead than allowed";
        case -38: return "the schedule has no occurrence before the expiration";
        case -39: return "the occurrences of the schedule would overlap";
        case -43:
            return "the duration is not longer than the job step's wall-clock limit: the step "
                   "could never run inside the reservation";
        case -42:
            return "no job step named would change: each is bound so already, not bound, not "
                   "idle, or ended";
        default: return "the request was not granted";
    }
}

int parseReservationIdType(const char* id) {
    return split(id).kind;
}

// Refuses an id that names an occurrence; the overload with oid accepts one and sets oid to -1
// when the id has none.
int formFullRid(string& id) {
    return complete(id, nullptr, false);
}

int formFullRid(string& id, int& oid) {
    return complete(id, &oid, true);
}

// Reads the text as local time and answers seconds since the epoch, or -1 when it does not parse.
int64_t cvt_dateTime_to_utc(const char* text, const char* /*command*/) {
    if (!text) return -1;
    std::string s = text;
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.erase(0, 1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    std::string date, clock = s;
    // Only a space parts date from clock. A tab between them stays inside a piece and fails the
    // digit test in number().
    if (const size_t blank = s.find(' '); blank != std::string::npos) {
        date = s.substr(0, blank);
        clock = s.substr(blank + 1);
        while (!clock.empty() && clock.front() == ' ') clock.erase(0, 1);
    }
    const std::vector<std::string> hm = cut(clock, ':');
    int hour = 0, minute = 0;
    if (hm.size() != 2 || !number(hm[0], 2, 0, 23, &hour) || !number(hm[1], 2, 0, 59, &minute))
        return -1;
    // The current local time supplies the parts the text leaves out: "14:30" means today, even if
    // that moment has passed, and "12/24 14:30" means this year.
    const time_t now = time(nullptr);
    tm t{};
    localtime_r(&now, &t);
    if (!date.empty()) {
        const std::vector<std::string> md = cut(date, '/');
        int month = 0, day = 0;
        if (md.size() < 2 || md.size() > 3 || !number(md[0], 2, 1, 12, &month) ||
            !number(md[1], 2, 1, 31, &day))
            return -1;
        // Two-digit years turn at 70: 69 becomes 2069 and 70 becomes 1970. A year of one or three
        // digits is refused.
        if (md.size() == 3) {
            int year = 0;
            if (md[2].size() == 2 && number(md[2], 2, 0, 99, &year))
                year += year < 70 ? 2000 : 1900;
            else if (md[2].size() != 4 || !number(md[2], 4, 1970, 9999, &year))
                return -1;
            t.tm_year = year - 1900;
        }
        t.tm_mon = month - 1;
        t.tm_mday = day;
    }
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = 0;
    // Lets mktime work out whether daylight saving applies on the requested date; the flag
    // localtime_r set belongs to today.
    t.tm_isdst = -1;
    // mktime normalizes its argument in place, so the copy keeps the requested day for comparison.
    // In a common year 2/30 comes back as 3/2 and is refused.
    tm asked = t;
    const time_t at = mktime(&t);
    // A day the month does not have comes back moved.
    if (at == static_cast<time_t>(-1) || t.tm_mday != asked.tm_mday || t.tm_mon != asked.tm_mon)
        return -1;
    return static_cast<int64_t>(at);
}

const char* reservation_rc(int rc) {
    if (rc == 0) return "RESERVATION_OK";
    // An empty name from the lookup marks an unknown code and is replaced by the general one.
    const char* name = reservation_code_name(rc);
    return *name ? name : "RESERVATION_UNKNOWN_ERROR";
}

int qw_bind(int version, QwError** error, QW_BIND_PARAM* record) {
    if (!api_request::versionOk(version, error)) return -2;
    if (!record) return -18;
    QwBindParms parms;
    parms.get_ref("qw_bind");
    // A null list adds no words. The first word that does not parse ends the call with -18 before
    // anything is sent.
    for (char** w = record->jobsteplist; w && *w; ++w) {
        std::string id;
        bool isStep = false;
        if (!api_request::jobWord(*w, &id, &isStep)) {
            badWord(error, 82, "%1$s: \"%2$s\" is not a job step [host.]jobid[.stepid].\n", *w);
            return -18;
        }
        (isStep ? parms.steps : parms.jobs).insert(string(id.c_str()));
    }
    parms.unbind = record->unbind ? 1 : 0;
    parms.binding_method = record->binding_method;
    std::string about = "the job steps";
    // Unbinding needs no reservation, so record->ID is not read then. When binding, a null ID
    // becomes an empty string, which formFullRid refuses, giving -18.
    if (!parms.unbind) {
        string rid = record->ID ? record->ID : "";
        int oid = -1;
        if (formFullRid(rid, oid) != 0) {
            badWord(error, 80, "%1$s: \"%2$s\" is not a reservation id [host.]rid[.r[.oid]].\n",
                    record->ID ? record->ID : "");
            return -18;
        }
        // The full id keeps its .oid suffix, so the occurrence travels inside the text; the
        // separate oid is not used further.
        parms.reservation_id = rid;
        about = std::string("reservation ") + rid.c_str();
    }
    return send(AllCommands::JobBind, parms, error, about.c_str());
}

int qw_init_remove_reservation_param(int version, QW_REMOVE_RESERVATION_PARAM* record) {
    // A null record gives -2 here, whereas the request functions answer -18 for one.
    if (version != 410 || !record) return -2;
    *record = QW_REMOVE_RESERVATION_PARAM{};
    return 0;
}

int qw_remove_reservation_xtnd(int version, QwError** error,
                               QW_REMOVE_RESERVATION_PARAM* record) {
    if (!api_request::versionOk(version, error)) return -2;
    if (!record) return -18;
    QwRemoveReservationParms parms;
    parms.get_ref("qw_remove_reservation_xtnd");
    for (char** w = record->ID; w && *w; ++w) {
        string id = *w;
        int oid = -1;
        // The exact word "all" skips the id check and is sent unchanged. Other words are completed
        // with host and ".r" before they go into the set.
        if (id != "all" && formFullRid(id, oid) != 0) {
            badWord(error, 80, "%1$s: \"%2$s\" is not a reservation id [host.]rid[.r[.oid]].\n",
                    *w);
            return -18;
        }
        parms.ids.insert(id);
    }
    api_request::addWords(parms.users, record->user_list);
    api_request::addWords(parms.groups, record->group_list);
    api_request::addWords(parms.hosts, record->host_list);
    api_request::addWords(parms.base_partitions, record->bp_list);
    // Handles both ends of the time range alike. A null text leaves that field of parms at its
    // initial value, and begin and end are not compared with each other here.
    for (auto [text, to] : {std::pair{record->begin, &parms.begin}, {record->end, &parms.end}}) {
        if (!text) continue;
        *to = cvt_dateTime_to_utc(text, qw_program_name());
        if (*to < 0) {
            badWord(error, 81, "%1$s: \"%2$s\" is not a time [mm/dd[/[cc]yy] ]HH:MM.\n", text);
            return -18;
        }
    }
    return send(AllCommands::RemoveReservation, parms, error, "the reservations");
}
