// The reservation part of the public interface: reservation ids as users
// write them, the times of the reservation commands, the names of the
// requests' answer codes, and the requests that bind steps to a reservation
// and remove reservations.
//
// A reservation id is written "[host.]rid[.r[.oid]]": the schedd machine the
// reservation was submitted to (the local machine when omitted), its
// number, the letter r, and the number of one occurrence of a recurring
// reservation. Its full form, the one the central manager knows, is
// "host.rid.r" (with ".oid" when it names an occurrence).
#pragma once

#include <cstdint>

#include <string>

#include "base/String.h"

class QwError;

// ---- ids
namespace reservation_id_kind {
constexpr int PLAIN = 0;       // "[host.]rid"
constexpr int MARKED = 1;      // "[host.]rid.r"
constexpr int OCCURRENCE = 3;  // "[host.]rid.r.oid"
constexpr int INVALID = 4;
}  // namespace reservation_id_kind

// The kind of the text (reservation_id_kind); INVALID for null.
int parseReservationIdType(const char* id);
// Completes an id without occurrence number into its full form, in place:
// 0, or -1 for a text that is no such id (left alone).
int formFullRid(string& id);
// The same for an id of any valid kind, the occurrence number kept in the
// text; oid is the occurrence number, -1 when the id has none.
int formFullRid(string& id, int& oid);

// ---- times
// "[mm/dd[/[cc]yy] ]HH:MM" in local time as seconds since the epoch: today
// when no date is given, this year when no year is (a two-digit year is
// 20yy below 70, else 19yy). -1 for a text of another form or a date or
// time that does not exist (02/30, 24:00).
int64_t cvt_dateTime_to_utc(const char* text, const char* command);

// The first word of a start-time option: 1 a schedule in crontab form
// ("minute hour day_of_month month day_of_week", optionally followed by the
// first occurrence's start time), 0 a one-time start time (a time, or a date
// and a time), -1 neither.
int isRecurringReservation(const char* text);
// Splits a recurring start-time word into its schedule (the five fields,
// joined by one blank) and the start time after them ("" when none). 0, or
// -1 when the text has fewer than five fields.
int parseCmdTimeInput(std::string& schedule, std::string& start, const char* text);
// 0 when the schedule reads and the start time (null: now) is a time at
// which it occurs, or with a null start when the schedule reads; -1 when the
// schedule or the start does not read, 1 when the start is no time of it.
int compareFirstOccurrence(const char* start, const char* schedule);

// ---- answers
// The name of a reservation request's answer code ("RESERVATION_NO_PERMISSION",
// ...); "RESERVATION_UNKNOWN_ERROR" for a code without one.
const char* reservation_rc(int rc);

// ---- requests
// Binds the job steps (words "[host.]jobid[.stepid]"; a job alone stands for
// all its steps) to the reservation ID (any valid kind; with an occurrence
// number, to that occurrence), or with unbind 1 unbinds them from theirs
// (ID unused). binding_method 4 firm, 8 soft, 0 the reservation's own.
struct QW_BIND_PARAM {
    char** jobsteplist;  // null-terminated
    char* ID;
    int unbind;
    int binding_method;
};
// 0 when the central manager took the request; its refusal (-14 not the
// backfill scheduler, -17 no such reservation or occurrence, -19 not
// allowed, -21 cancelled or complete), -18 for a step word or an id that is
// no id, -5 when the central manager cannot be reached or did not answer
// (the request may have been granted), -2 for a version other than 410.
// The reason is in the error object.
int qw_bind(int version, QwError** error, QW_BIND_PARAM* record);

// Reservations to remove: by id (the one word "all" for every reservation
// the user may remove), or by owners, owning groups, reserved machines or
// Kestrane base partitions ("all" passed on); begin and end ("[mm/dd[/[cc]yy]
// ]HH:MM") narrow a recurring reservation to the occurrences active in the
// window. Every member may be null.
struct QW_REMOVE_RESERVATION_PARAM {
    char** ID;
    char** user_list;
    char** group_list;
    char** host_list;
    char** bp_list;
    char* begin;
    char* end;
};
// Clears the record: 0, or -2 for a version other than 410.
int qw_init_remove_reservation_param(int version, QW_REMOVE_RESERVATION_PARAM* record);
// 0 when the central manager took the request (it removes what the user may
// remove of the selection; what it refuses it logs); its refusal (-14, -19),
// -18 for an id or a time that cannot be read, -5 when it cannot be reached
// or did not answer, -2 for a version other than 410.
int qw_remove_reservation_xtnd(int version, QwError** error,
                               QW_REMOVE_RESERVATION_PARAM* record);

// A reservation to make. The start time is "[mm/dd[/[cc]yy] ]HH:MM" (for a
// recurring reservation the first occurrence's, or null for the schedule's
// first time from now); the duration is in minutes. data_type names how its
// machines are chosen, data what it is:
//   4  (int*) a number of machines
//   6  (char**) a host list, or the one word "free"
//   9  (char*) a job step "[host.]jobid.stepid" whose needs are reserved
//   10 (char*) a job command file: the job is submitted, its first step's
//      needs are reserved and all its steps bound to the reservation (the
//      job's id an informational message of the error object)
//   21 (int*) a number of Kestrane compute nodes
//   22 (char*) a file of host names, one a line (blank lines and lines
//      starting with "#" aside)
// mode: 1 SHARED, 2 REMOVE_ON_IDLE, 4 firm binding, 8 soft binding.
struct QW_RESERVATION_PARAM {
    char** ID;  // out: the id of the reservation made (null-terminated)
    char* start_time;
    int duration;
    int data_type;
    void* data;
    int mode;
    char** users;
    char** groups;
    char* group;  // the owning group; "No_Group" when null
    int unused;
    char* expiration;  // of a recurring reservation, or null
    char* schedule;    // crontab form; null for a one-time reservation
    int provisioning;
    char* machine_type;
};
// A new record with its defaults in *record (0), for qw_free_reservation_param.
int qw_init_reservation_param(int version, QwError** error, QW_RESERVATION_PARAM** record);
// Frees the record the library made and its ID list (not what the caller set).
void qw_free_reservation_param(QW_RESERVATION_PARAM* record);
// Hands the request to the schedd of this machine (or the first that runs
// one), which numbers it and asks the central manager. 0 with the id in
// (*record)->ID; the central manager's refusal (reservation_rc), -18 for a
// value the library cannot read (named in the error object), -5 when the
// schedd cannot be reached or did not answer (the reservation may have been
// made), -2 for a version other than 410.
int qw_make_reservation(int version, QwError** error, QW_RESERVATION_PARAM** record);

// One change of a change request: its code and value (a pointer to an int,
// a text or a null-terminated list of texts, by the code):
//   0 start time (text), 1 start moved by minutes (int), 2 duration in
//   minutes (int), 3 duration changed by minutes (int), 4 number of machines
//   (int), 5 machines added or taken away (int), 6 a new host list, or
//   "free" (list), 7 hosts added (list), 8 hosts taken away (list), 9 a job
//   step whose needs decide the machines (text), 10 a job command file
//   (text; submitted and bound as with make), 11 a new user list, 12 users added,
//   13 users taken away (lists), 14 to 16 the same for groups, 17 SHARED
//   (int 0 or 1), 18 REMOVE_ON_IDLE (int), 19 a new owner (text), 20 a new
//   owning group (text), 21 Kestrane compute nodes (int), 22 a host file
//   (text), 23 binding method (int 4 firm, 8 soft), 24 expiration (text), 25
//   a new schedule in crontab form (text; a code 0 after it is the first
//   occurrence's start), 26 only the current or next occurrence (int 1).
struct QW_RES_CHANGE_PARAM {
    int type;
    void* data;
};
// Asks the central manager to apply the changes (a null-terminated array) to
// the reservation *id ("[host.]rid[.r]") at once. 0 when it did; its refusal
// (reservation_rc), -18 for a value the library cannot read (named in the
// error object), -5 when it cannot be reached or did not answer, -2 for a
// version other than 410.
int qw_change_reservation(int version, QwError** error, char** id, QW_RES_CHANGE_PARAM** changes);
