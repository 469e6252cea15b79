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
