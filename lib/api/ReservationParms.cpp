/*
 * Carries the make, change, remove and bind requests between their members and the form in which
 * they travel. For each class, encode() writes the members to a stream under specification
 * numbers, do_insert() stores an element arriving under such a number into its member, and fetch()
 * gives a member back as an element. The three must agree on number, member and width, so a new
 * field needs an entry in each of them, and a name in the registrar's table. Numbers that a class
 * does not know go on to CmdParms.
 */
#include "api/ReservationParms.h"

#include "model/ModelRoute.h"
#include "util/ElementValue.h"

namespace {

// The static object declared with this type runs the constructor during static initialization, so
// no explicit call registers the requests. The factory and the name table are therefore used
// before main's own code.
struct Registrar {
    Registrar() {
        // The number given here has to be the one the class returns from sub_type(): it is what
        // ties a type number to the class to allocate. A new request class needs its own pair
        // here.
        ContextFactory::add_context_allocator(api_type::MAKE_RESERVATION_PARMS,
                                              allocate_context<QwMakeReservationParms>);
        ContextFactory::add_context_allocator(api_type::CHANGE_RESERVATION_PARMS,
                                              allocate_context<QwChangeReservationParms>);
        ContextFactory::add_context_allocator(api_type::BIND_PARMS, allocate_context<QwBindParms>);
        ContextFactory::add_context_allocator(api_type::REMOVE_RESERVATION_PARMS,
                                              allocate_context<QwRemoveReservationParms>);
        using namespace reservation_spec;
        // Names belong to the specification number, not to a class. ID therefore appears once
        // although the change and the bind request both use it, and the numbers shared by make and
        // change are listed once as well.
        const struct {
            QW_Specification spec;
            const char* name;
        } names[] = {
            {START_TIME, "reservation start time"},
            {DURATION, "reservation duration"},
            {REQUEST_TYPE, "reservation request type"},
            {NODES, "reservation number of nodes"},
            {KS_CNODES, "reservation number of Kestrane compute nodes"},
            {HOSTS, "reservation host list"},
            {JOB_STEP, "reservation job step"},
            {MODE, "reservation mode"},
            {USERS, "reservation users"},
            {GROUPS, "reservation groups"},
            {GROUP, "reservation group"},
            {OWNER, "reservation owner"},
            {ADMINISTRATOR, "reservation requester is administrator"},
            {SCHEDD_HOST, "reservation schedd host"},
            {SUBMIT_HOST, "reservation submit host"},
            {NUMBER, "reservation number"},
            {EXPIRATION, "reservation expiration"},
            {SCHEDULE, "reservation schedule"},
            {PROVISIONING, "reservation provisioning"},
            {MACHINE_TYPE, "reservation machine type"},
            {ID, "reservation id"},
            {OWNER_MARK, "reservation owner changed"},
            {GROUP_MARK, "reservation group changed"},
            {DURATION_MARK, "reservation duration changed"},
            {FIRST_OCCURRENCE, "reservation first occurrence"},
            {START_CHANGE, "reservation start changed"},
            {START_VALUE, "reservation start value"},
            {SHARED_CHANGE, "reservation shared mode changed"},
            {REMOVE_ON_IDLE_CHANGE, "reservation remove-on-idle mode changed"},
            {USERS_CHANGE, "reservation users changed"},
            {GROUPS_CHANGE, "reservation groups changed"},
            {BINDING_CHANGE, "reservation binding method changed"},
            {REMOVE_IDS, "reservations to remove"},
            {REMOVE_USERS, "reservations to remove by user"},
            {REMOVE_HOSTS, "reservations to remove by host"},
            {REMOVE_GROUPS, "reservations to remove by group"},
            {REMOVE_BPS, "reservations to remove by base partition"},
            {REMOVE_BEGIN, "reservation occurrences to remove from"},
            {REMOVE_END, "reservation occurrences to remove to"},
            {BIND_JOBS, "bind jobs"},
            {BIND_STEPS, "bind steps"},
            {UNBIND, "unbind"},
            {BINDING_METHOD, "binding method"},
        };
        // The names are string literals, so the pointers handed over stay valid after this local
        // table is gone.
        for (const auto& n : names) Element::add_specification_name(n.spec, n.name);
    }
} registrar;

}  // namespace

// ---------------------------------------------------------------- make

int QwMakeReservationParms::encode(QwStream& s) {
    using namespace reservation_spec;
    using namespace model_route;
    // The base class's fields go first, then these in a fixed order. The chain stops at the first
    // call that returns 0 and the whole result is then 0, with the earlier fields already passed
    // to the stream; it is 1 when all succeed. START_TIME and EXPIRATION must stay with
    // int64Field, as their members are 64 bits wide.
    return CmdParms::encode(s) && int64Field(s, START_TIME, start_time) &&
           intField(s, DURATION, duration) && intField(s, REQUEST_TYPE, request_type) &&
           intField(s, NODES, number_of_nodes) && intField(s, KS_CNODES, number_of_ks_cnodes) &&
           stringsField(s, HOSTS, host_list) && stringField(s, JOB_STEP, job_step) &&
           intField(s, MODE, mode) && stringsField(s, USERS, users) &&
           stringsField(s, GROUPS, groups) && stringField(s, GROUP, group) &&
           stringField(s, OWNER, owner) && intField(s, ADMINISTRATOR, administrator) &&
           stringField(s, SCHEDD_HOST, schedd_host) && stringField(s, SUBMIT_HOST, submit_host) &&
           intField(s, NUMBER, reservation_number) && int64Field(s, EXPIRATION, expiration) &&
           stringField(s, SCHEDULE, schedule) && intField(s, PROVISIONING, provisioning) &&
           stringField(s, MACHINE_TYPE, machine_type);
}

// Reads the members as they stand, defaults included: a schedule never set comes back as an empty
// text, not as null.
Element* QwMakeReservationParms::fetch(QW_Specification spec) {
    using namespace reservation_spec;
    switch (spec) {
        // Times need the 64-bit element; seconds since the epoch pass the range of a 32-bit int in
        // 2038.
        case START_TIME: return Element::allocate_int64(start_time);
        case DURATION: return Element::allocate_int(duration);
        case REQUEST_TYPE: return Element::allocate_int(request_type);
        case NODES: return Element::allocate_int(number_of_nodes);
        case KS_CNODES: return Element::allocate_int(number_of_ks_cnodes);
        // The list's entries are texts, which the array element has to be told, as a plain array
        // carries other types too.
        case HOSTS: return Element::allocate_array(QW_STRING, host_list);
        case JOB_STEP: return Element::allocate_string(job_step);
        case MODE: return Element::allocate_int(mode);
        case USERS: return Element::allocate_array(QW_STRING, users);
        case GROUPS: return Element::allocate_array(QW_STRING, groups);
        case GROUP: return Element::allocate_string(group);
        case OWNER: return Element::allocate_string(owner);
        case ADMINISTRATOR: return Element::allocate_int(administrator);
        case SCHEDD_HOST: return Element::allocate_string(schedd_host);
        case SUBMIT_HOST: return Element::allocate_string(submit_host);
        case NUMBER: return Element::allocate_int(reservation_number);
        case EXPIRATION: return Element::allocate_int64(expiration);
        case SCHEDULE: return Element::allocate_string(schedule);
        case PROVISIONING: return Element::allocate_int(provisioning);
        case MACHINE_TYPE: return Element::allocate_string(machine_type);
        // Not an error yet: the number may be one of the fields that CmdParms encodes ahead of
        // these.
        default: return CmdParms::fetch(spec);
    }
}

// Stores one field per call, so members whose number never arrives keep the defaults of the class.
// The converter's result is returned as it is, which lets the caller see that an element did not
// fit.
int QwMakeReservationParms::do_insert(QW_Specification spec, Element* e) {
    using namespace reservation_spec;
    using namespace model_route;
    switch (spec) {
        // Must be the 64-bit converter, matching the int64Field of encode() and the member's type.
        case START_TIME: return toInt64(e, start_time);
        case DURATION: return toInt(e, duration);
        case REQUEST_TYPE: return toInt(e, request_type);
        case NODES: return toInt(e, number_of_nodes);
        case KS_CNODES: return toInt(e, number_of_ks_cnodes);
        case HOSTS: return toStrings(e, host_list);
        case JOB_STEP: return toString(e, job_step);
        case MODE: return toInt(e, mode);
        case USERS: return toStrings(e, users);
        case GROUPS: return toStrings(e, groups);
        case GROUP: return toString(e, group);
        case OWNER: return toString(e, owner);
        case ADMINISTRATOR: return toInt(e, administrator);
        case SCHEDD_HOST: return toString(e, schedd_host);
        case SUBMIT_HOST: return toString(e, submit_host);
        case NUMBER: return toInt(e, reservation_number);
        case EXPIRATION: return toInt64(e, expiration);
        case SCHEDULE: return toString(e, schedule);
        case PROVISIONING: return toInt(e, provisioning);
        case MACHINE_TYPE: return toString(e, machine_type);
        // Lets the base class store its own fields; without this the part written by
        // CmdParms::encode() would have no taker here.
        default: return CmdParms::do_insert(spec, e);
    }
}

// ---------------------------------------------------------------- change

int QwChangeReservationParms::encode(QwStream& s) {
    using namespace reservation_spec;
    using namespace model_route;
    // Items left alone are written too, so the marks and change kinds must travel with their
    // values: an empty owner with owner_mark -1 means no change, not an owner without a name.
    // Moving the start one hour later is start_change 1 with start_value 3600; making the
    // reservation 30 minutes shorter is duration_mark 3 with duration -1800. Fields that make also
    // has keep the same numbers, and the order here does not follow the numbers.
    return CmdParms::encode(s) && stringField(s, ID, id) &&
           intField(s, REQUEST_TYPE, request_type) && stringField(s, JOB_STEP, job_step) &&
           stringsField(s, HOSTS, host_list) && intField(s, NODES, number_of_nodes) &&
           intField(s, KS_CNODES, number_of_ks_cnodes) && stringsField(s, USERS, users) &&
           intField(s, USERS_CHANGE, users_change) && stringsField(s, GROUPS, groups) &&
           intField(s, GROUPS_CHANGE, groups_change) && stringField(s, OWNER, owner) &&
           intField(s, OWNER_MARK, owner_mark) && stringField(s, GROUP, group) &&
           intField(s, GROUP_MARK, group_mark) && intField(s, START_CHANGE, start_change) &&
           int64Field(s, START_VALUE, start_value) && intField(s, DURATION_MARK, duration_mark) &&
           intField(s, DURATION, duration) && intField(s, SHARED_CHANGE, shared_change) &&
           intField(s, REMOVE_ON_IDLE_CHANGE, remove_on_idle_change) &&
           intField(s, BINDING_CHANGE, binding_change) && int64Field(s, EXPIRATION, expiration) &&
           stringField(s, SCHEDULE, schedule) && intField(s, FIRST_OCCURRENCE, first_occurrence);
}

// A value is only meaningful together with its kind of change, so a reader should fetch both, for
// example USERS with USERS_CHANGE.
Element* QwChangeReservationParms::fetch(QW_Specification spec) {
    using namespace reservation_spec;
    switch (spec) {
        case ID: return Element::allocate_string(id);
        // Below 0 when the resources stay as they are; the host, node and job step fields then
        // hold nothing to apply.
        case REQUEST_TYPE: return Element::allocate_int(request_type);
        case JOB_STEP: return Element::allocate_string(job_step);
        case HOSTS: return Element::allocate_array(QW_STRING, host_list);
        // Signed: with request type 5 a value of -2 takes two machines away, while with type 4 the
        // value is the new count.
        case NODES: return Element::allocate_int(number_of_nodes);
        case KS_CNODES: return Element::allocate_int(number_of_ks_cnodes);
        case USERS: return Element::allocate_array(QW_STRING, users);
        case USERS_CHANGE: return Element::allocate_int(users_change);
        case GROUPS: return Element::allocate_array(QW_STRING, groups);
        case GROUPS_CHANGE: return Element::allocate_int(groups_change);
        case OWNER: return Element::allocate_string(owner);
        case OWNER_MARK: return Element::allocate_int(owner_mark);
        case GROUP: return Element::allocate_string(group);
        case GROUP_MARK: return Element::allocate_int(group_mark);
        case START_CHANGE: return Element::allocate_int(start_change);
        // Either a point in time or a signed shift in seconds, as START_CHANGE says; both use the
        // 64-bit element.
        case START_VALUE: return Element::allocate_int64(start_value);
        case DURATION_MARK: return Element::allocate_int(duration_mark);
        case DURATION: return Element::allocate_int(duration);
        case SHARED_CHANGE: return Element::allocate_int(shared_change);
        case REMOVE_ON_IDLE_CHANGE: return Element::allocate_int(remove_on_idle_change);
        case BINDING_CHANGE: return Element::allocate_int(binding_change);
        case EXPIRATION: return Element::allocate_int64(expiration);
        case SCHEDULE: return Element::allocate_string(schedule);
        case FIRST_OCCURRENCE: return Element::allocate_int(first_occurrence);
        // Also reached by numbers of the make request that a change does not carry, such as MODE
        // or NUMBER.
        default: return CmdParms::fetch(spec);
    }
}

// Fields are stored independently and in whatever order they arrive; nothing here checks a value
// against its kind of change. That check can only be made once the whole request has been read.
int QwChangeReservationParms::do_insert(QW_Specification spec, Element* e) {
    using namespace reservation_spec;
    using namespace model_route;
    switch (spec) {
        case ID: return toString(e, id);
        case REQUEST_TYPE: return toInt(e, request_type);
        case JOB_STEP: return toString(e, job_step);
        case HOSTS: return toStrings(e, host_list);
        case NODES: return toInt(e, number_of_nodes);
        case KS_CNODES: return toInt(e, number_of_ks_cnodes);
        case USERS: return toStrings(e, users);
        // 1 replaces the list, 2 adds the names and 3 takes them out. Left at 0, the names stored
        // by USERS are not to be applied.
        case USERS_CHANGE: return toInt(e, users_change);
        case GROUPS: return toStrings(e, groups);
        case GROUPS_CHANGE: return toInt(e, groups_change);
        case OWNER: return toString(e, owner);
        case OWNER_MARK: return toInt(e, owner_mark);
        case GROUP: return toString(e, group);
        case GROUP_MARK: return toInt(e, group_mark);
        case START_CHANGE: return toInt(e, start_change);
        // The second of the two 64-bit fields is EXPIRATION below; the remaining numbers of this
        // request are 32-bit.
        case START_VALUE: return toInt64(e, start_value);
        case DURATION_MARK: return toInt(e, duration_mark);
        case DURATION: return toInt(e, duration);
        case SHARED_CHANGE: return toInt(e, shared_change);
        case REMOVE_ON_IDLE_CHANGE: return toInt(e, remove_on_idle_change);
        case BINDING_CHANGE: return toInt(e, binding_change);
        case EXPIRATION: return toInt64(e, expiration);
        case SCHEDULE: return toString(e, schedule);
        case FIRST_OCCURRENCE: return toInt(e, first_occurrence);
        // The base class decides about a number that this request lacks, and its result becomes
        // the result here.
        default: return CmdParms::do_insert(spec, e);
    }
}

// ---------------------------------------------------------------- remove

int QwRemoveReservationParms::encode(QwStream& s) {
    using namespace reservation_spec;
    using namespace model_route;
    // All five lists are written even when empty, so the reader can tell the way of choosing only
    // from which lists have entries. The times go last as 64-bit values, and 0 stands for a bound
    // that was not given.
    return CmdParms::encode(s) && stringsField(s, REMOVE_IDS, ids) &&
           stringsField(s, REMOVE_USERS, users) && stringsField(s, REMOVE_HOSTS, hosts) &&
           stringsField(s, REMOVE_GROUPS, groups) && stringsField(s, REMOVE_BPS, base_partitions) &&
           int64Field(s, REMOVE_BEGIN, begin) && int64Field(s, REMOVE_END, end);
}

// The selection numbers are the request's own: REMOVE_USERS is not the USERS of make and change,
// so asking for USERS here ends in the base class.
Element* QwRemoveReservationParms::fetch(QW_Specification spec) {
    using namespace reservation_spec;
    switch (spec) {
        // The ids are given back as texts, unparsed; the word "all" is an ordinary entry at this
        // level.
        case REMOVE_IDS: return Element::allocate_array(QW_STRING, ids);
        case REMOVE_USERS: return Element::allocate_array(QW_STRING, users);
        case REMOVE_HOSTS: return Element::allocate_array(QW_STRING, hosts);
        case REMOVE_GROUPS: return Element::allocate_array(QW_STRING, groups);
        case REMOVE_BPS: return Element::allocate_array(QW_STRING, base_partitions);
        // A value of 0 or less is no time but the sign that this end of the window is open.
        case REMOVE_BEGIN: return Element::allocate_int64(begin);
        case REMOVE_END: return Element::allocate_int64(end);
        default: return CmdParms::fetch(spec);
    }
}

// No check is made that ids and selection lists exclude each other, or that begin lies before end;
// the members are stored as received.
int QwRemoveReservationParms::do_insert(QW_Specification spec, Element* e) {
    using namespace reservation_spec;
    using namespace model_route;
    switch (spec) {
        case REMOVE_IDS: return toStrings(e, ids);
        case REMOVE_USERS: return toStrings(e, users);
        case REMOVE_HOSTS: return toStrings(e, hosts);
        case REMOVE_GROUPS: return toStrings(e, groups);
        case REMOVE_BPS: return toStrings(e, base_partitions);
        // Stored unchanged, so the rule that 0 or less means "not given" has to be kept by whoever
        // reads the member.
        case REMOVE_BEGIN: return toInt64(e, begin);
        case REMOVE_END: return toInt64(e, end);
        default: return CmdParms::do_insert(spec, e);
    }
}

// ---------------------------------------------------------------- bind

int QwBindParms::encode(QwStream& s) {
    using namespace reservation_spec;
    using namespace model_route;
    // Whole jobs and single steps go as two separate lists, and either may be empty. The
    // reservation travels under the same ID number as in a change request, so the type of the
    // request decides which member it belongs to. The id is also written when unbinding, where it
    // may be empty.
    return CmdParms::encode(s) && stringsField(s, BIND_JOBS, jobs) &&
           stringsField(s, BIND_STEPS, steps) && stringField(s, ID, reservation_id) &&
           intField(s, UNBIND, unbind) && intField(s, BINDING_METHOD, binding_method);
}

// Answers from the members alone; a job in the first list is not expanded here into its steps.
Element* QwBindParms::fetch(QW_Specification spec) {
    using namespace reservation_spec;
    switch (spec) {
        case BIND_JOBS: return Element::allocate_array(QW_STRING, jobs);
        case BIND_STEPS: return Element::allocate_array(QW_STRING, steps);
        // The text may carry an occurrence number at its end, which is not split off here.
        case ID: return Element::allocate_string(reservation_id);
        case UNBIND: return Element::allocate_int(unbind);
        // 0 means that the request names no method, 4 is firm and 8 is soft.
        case BINDING_METHOD: return Element::allocate_int(binding_method);
        default: return CmdParms::fetch(spec);
    }
}

// Accepts any number for UNBIND and BINDING_METHOD that converts to an int; the ranges are not
// tested here.
int QwBindParms::do_insert(QW_Specification spec, Element* e) {
    using namespace reservation_spec;
    using namespace model_route;
    switch (spec) {
        case BIND_JOBS: return toStrings(e, jobs);
        case BIND_STEPS: return toStrings(e, steps);
        // Same number as the id of a change request, but another member name: renaming or
        // renumbering ID touches both classes.
        case ID: return toString(e, reservation_id);
        case UNBIND: return toInt(e, unbind);
        case BINDING_METHOD: return toInt(e, binding_method);
        // Keeps the fields common to the requests in one place, the base class, instead of
        // repeating their cases here.
        default: return CmdParms::do_insert(spec, e);
    }
}
