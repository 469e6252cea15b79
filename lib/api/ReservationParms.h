// The records of the reservation requests: making a reservation (the record
// a schedd forwards to the central manager once it numbered the request,
// MakeReservation 123), changing one (ChangeReservation 124, from the
// command), removing some (RemoveReservation 125, from the command), and
// binding steps to one or unbinding them (JobBind 126). Each is
// a CmdParms with the fields of its request, read by the daemon with the
// same class; the byte forms are in docs/wire.md ("Reservation requests").
//
// A recurring reservation's schedule travels as its text (the five fields
// "minute hour day-of-month month day-of-week"); an empty text is a one-time
// reservation.
#pragma once

#include <cstdint>

#include "api/CmdParms.h"
#include "base/String.h"
#include "util/Vector.h"

namespace api_type {
constexpr QW_Type MAKE_RESERVATION_PARMS = 240;
constexpr QW_Type CHANGE_RESERVATION_PARMS = 241;
constexpr QW_Type BIND_PARMS = 242;
constexpr QW_Type REMOVE_RESERVATION_PARMS = 243;
}  // namespace api_type

namespace reservation_spec {
constexpr QW_Specification START_TIME = 93001;  // 64-bit
constexpr QW_Specification DURATION = 93002;
constexpr QW_Specification REQUEST_TYPE = 93003;
constexpr QW_Specification NODES = 93004;
constexpr QW_Specification KS_CNODES = 93005;
constexpr QW_Specification HOSTS = 93006;
constexpr QW_Specification JOB_STEP = 93007;
constexpr QW_Specification MODE = 93008;
constexpr QW_Specification USERS = 93009;
constexpr QW_Specification GROUPS = 93010;
constexpr QW_Specification GROUP = 93011;
constexpr QW_Specification OWNER = 93012;
constexpr QW_Specification ADMINISTRATOR = 93013;
constexpr QW_Specification SCHEDD_HOST = 93014;
constexpr QW_Specification SUBMIT_HOST = 93015;
constexpr QW_Specification NUMBER = 93016;
constexpr QW_Specification EXPIRATION = 93017;  // 64-bit
constexpr QW_Specification SCHEDULE = 93018;
constexpr QW_Specification PROVISIONING = 93019;
constexpr QW_Specification MACHINE_TYPE = 93020;
// The change request's own fields.
constexpr QW_Specification ID = 93031;
constexpr QW_Specification OWNER_MARK = 93032;
constexpr QW_Specification GROUP_MARK = 93033;
constexpr QW_Specification DURATION_MARK = 93034;
constexpr QW_Specification FIRST_OCCURRENCE = 93035;
constexpr QW_Specification START_CHANGE = 93036;
constexpr QW_Specification START_VALUE = 93037;  // 64-bit
constexpr QW_Specification SHARED_CHANGE = 93038;
constexpr QW_Specification REMOVE_ON_IDLE_CHANGE = 93039;
constexpr QW_Specification USERS_CHANGE = 93045;
constexpr QW_Specification GROUPS_CHANGE = 93046;
constexpr QW_Specification BINDING_CHANGE = 93047;
// The bind request's own fields.
constexpr QW_Specification BIND_JOBS = 93041;
constexpr QW_Specification BIND_STEPS = 93042;
constexpr QW_Specification UNBIND = 93043;
constexpr QW_Specification BINDING_METHOD = 93044;
// The remove request's own fields.
constexpr QW_Specification REMOVE_IDS = 93051;
constexpr QW_Specification REMOVE_USERS = 93052;
constexpr QW_Specification REMOVE_HOSTS = 93053;
constexpr QW_Specification REMOVE_GROUPS = 93054;
constexpr QW_Specification REMOVE_BPS = 93055;
constexpr QW_Specification REMOVE_BEGIN = 93056;  // 64-bit
constexpr QW_Specification REMOVE_END = 93057;    // 64-bit
}  // namespace reservation_spec

class QwMakeReservationParms : public CmdParms {
  public:
    // What a request reserves (requestType).
    enum RequestType { BY_NODES = 4, BY_HOSTLIST = 6, BY_JOBSTEP = 9, BY_KS_CNODES = 21 };

    QwMakeReservationParms() = default;
    QW_Type sub_type() const override { return api_type::MAKE_RESERVATION_PARMS; }
    const char* type_name() const override { return "QwMakeReservationParms"; }

    int64_t start_time = 0;
    int32_t duration = 0;
    int32_t request_type = 0;
    int32_t number_of_nodes = 0;
    int32_t number_of_ks_cnodes = 0;
    Vector<string> host_list;
    string job_step;
    int32_t mode = 0;
    Vector<string> users;
    Vector<string> groups;
    string group;
    string owner;
    int32_t administrator = 0;
    string schedd_host;
    string submit_host;
    int32_t reservation_number = 0;
    int64_t expiration = 0;  // of a recurring reservation; 0 none asked, -1 never
    string schedule;         // empty: a one-time reservation
    int32_t provisioning = 0;
    string machine_type;

    int encode(QwStream& s) override;
    Element* fetch(QW_Specification spec) override;
    Element* fetch(const char* name) override { return CmdParms::fetch(name); }
    int do_insert(QW_Specification spec, Element* e) override;
};

class QwChangeReservationParms : public CmdParms {
  public:
    // What a change does to the reserved resources (request_type), besides
    // the make request's kinds (QwMakeReservationParms::RequestType).
    enum ResourceChange { ADD_NUM_NODES = 5, ADD_HOSTS = 7, DELETE_HOSTS = 8 };
    // How a start or a duration changes.
    enum TimeChange { START_ABSOLUTE = 0, START_RELATIVE = 1, DURATION_ABSOLUTE = 2,
                      DURATION_RELATIVE = 3 };

    QwChangeReservationParms() = default;
    QW_Type sub_type() const override { return api_type::CHANGE_RESERVATION_PARMS; }
    const char* type_name() const override { return "QwChangeReservationParms"; }

    string id;
    // What the reserved resources become: below 0 unchanged, else a
    // RequestType or a ResourceChange.
    int32_t request_type = -1;
    string job_step;
    Vector<string> host_list;
    // For BY_NODES the new count, for ADD_NUM_NODES the signed change.
    int32_t number_of_nodes = 0;
    int32_t number_of_ks_cnodes = 0;
    // A kind of change below is -1 (or 0 for the lists and the binding)
    // when the request leaves that item alone. users_change and
    // groups_change: 1 a new list, 2 names added, 3 names taken out.
    Vector<string> users;
    int32_t users_change = 0;
    Vector<string> groups;
    int32_t groups_change = 0;
    // Positive when the owner (the group) changes.
    string owner;
    int32_t owner_mark = -1;
    string group;
    int32_t group_mark = -1;
    // START_ABSOLUTE (start_value the new start) or START_RELATIVE (the
    // signed shift in seconds).
    int32_t start_change = -1;
    int64_t start_value = 0;
    // DURATION_ABSOLUTE or DURATION_RELATIVE (duration signed seconds).
    int32_t duration_mark = -1;
    int32_t duration = 0;
    // 0 off, 1 on.
    int32_t shared_change = -1;
    int32_t remove_on_idle_change = -1;
    // 4 firm, 8 soft.
    int32_t binding_change = 0;
    int64_t expiration = 0;  // 0: unchanged
    string schedule;
    int32_t first_occurrence = 0;  // non-zero: the change is aimed at the current occurrence

    int encode(QwStream& s) override;
    Element* fetch(QW_Specification spec) override;
    Element* fetch(const char* name) override { return CmdParms::fetch(name); }
    int do_insert(QW_Specification spec, Element* e) override;
};

// Reservations named by id (an id may name one occurrence, "host.n.r.k",
// and "all" alone names every reservation), or chosen by the four selection
// lists; begin and end (0 or less: not given) choose a range of a recurring
// reservation's occurrences.
class QwRemoveReservationParms : public CmdParms {
  public:
    QwRemoveReservationParms() = default;
    QW_Type sub_type() const override { return api_type::REMOVE_RESERVATION_PARMS; }
    const char* type_name() const override { return "QwRemoveReservationParms"; }

    Vector<string> ids;
    Vector<string> users;
    Vector<string> hosts;
    Vector<string> groups;
    Vector<string> base_partitions;
    int64_t begin = 0;
    int64_t end = 0;

    int encode(QwStream& s) override;
    Element* fetch(QW_Specification spec) override;
    Element* fetch(const char* name) override { return CmdParms::fetch(name); }
    int do_insert(QW_Specification spec, Element* e) override;
};

class QwBindParms : public CmdParms {
  public:
    // Binding methods.
    static constexpr int UNSET = 0;
    static constexpr int FIRM = 4;
    static constexpr int SOFT = 8;

    QwBindParms() = default;
    QW_Type sub_type() const override { return api_type::BIND_PARMS; }
    const char* type_name() const override { return "QwBindParms"; }

    Vector<string> jobs;
    Vector<string> steps;
    string reservation_id;  // may end in ".n", an occurrence number
    int32_t unbind = 0;
    int32_t binding_method = UNSET;

    int encode(QwStream& s) override;
    Element* fetch(QW_Specification spec) override;
    Element* fetch(const char* name) override { return CmdParms::fetch(name); }
    int do_insert(QW_Specification spec, Element* e) override;
};
