#include "api/ReservationParms.h"

#include "model/ModelRoute.h"
#include "util/ElementValue.h"

namespace {

template <class T>
Context* create() {
    return new T;
}

struct Registrar {
    Registrar() {
        ContextFactory::add_context_allocator(api_type::MAKE_RESERVATION_PARMS,
                                              create<QwMakeReservationParms>);
        ContextFactory::add_context_allocator(api_type::CHANGE_RESERVATION_PARMS,
                                              create<QwChangeReservationParms>);
        ContextFactory::add_context_allocator(api_type::BIND_PARMS, create<QwBindParms>);
        using namespace reservation_spec;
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
            {BIND_JOBS, "bind jobs"},
            {BIND_STEPS, "bind steps"},
            {UNBIND, "unbind"},
            {BINDING_METHOD, "binding method"},
        };
        for (const auto& n : names) Element::add_specification_name(n.spec, n.name);
    }
} registrar;

int stringsField(QwStream& s, QW_Specification spec, Vector<string>& list) {
    return model_route::field(s, spec, Element::allocate_array(QW_STRING, list));
}

}  // namespace

// ---------------------------------------------------------------- make

int QwMakeReservationParms::encode(QwStream& s) {
    using namespace reservation_spec;
    using namespace model_route;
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

Element* QwMakeReservationParms::fetch(QW_Specification spec) {
    using namespace reservation_spec;
    switch (spec) {
        case START_TIME: return Element::allocate_int64(start_time);
        case DURATION: return Element::allocate_int(duration);
        case REQUEST_TYPE: return Element::allocate_int(request_type);
        case NODES: return Element::allocate_int(number_of_nodes);
        case KS_CNODES: return Element::allocate_int(number_of_ks_cnodes);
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
        default: return CmdParms::fetch(spec);
    }
}

int QwMakeReservationParms::do_insert(QW_Specification spec, Element* e) {
    using namespace reservation_spec;
    using namespace model_route;
    switch (spec) {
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
        default: return CmdParms::do_insert(spec, e);
    }
}

// ---------------------------------------------------------------- change

int QwChangeReservationParms::encode(QwStream& s) {
    using namespace reservation_spec;
    using namespace model_route;
    return CmdParms::encode(s) && stringField(s, ID, id) &&
           intField(s, REQUEST_TYPE, request_type) && stringField(s, JOB_STEP, job_step) &&
           stringsField(s, HOSTS, host_list) && stringsField(s, USERS, users) &&
           stringsField(s, GROUPS, groups) && stringField(s, OWNER, owner) &&
           intField(s, OWNER_MARK, owner_mark) && stringField(s, GROUP, group) &&
           intField(s, GROUP_MARK, group_mark) && intField(s, DURATION_MARK, duration_mark) &&
           intField(s, DURATION, duration) && int64Field(s, EXPIRATION, expiration) &&
           stringField(s, SCHEDULE, schedule) && intField(s, FIRST_OCCURRENCE, first_occurrence);
}

Element* QwChangeReservationParms::fetch(QW_Specification spec) {
    using namespace reservation_spec;
    switch (spec) {
        case ID: return Element::allocate_string(id);
        case REQUEST_TYPE: return Element::allocate_int(request_type);
        case JOB_STEP: return Element::allocate_string(job_step);
        case HOSTS: return Element::allocate_array(QW_STRING, host_list);
        case USERS: return Element::allocate_array(QW_STRING, users);
        case GROUPS: return Element::allocate_array(QW_STRING, groups);
        case OWNER: return Element::allocate_string(owner);
        case OWNER_MARK: return Element::allocate_int(owner_mark);
        case GROUP: return Element::allocate_string(group);
        case GROUP_MARK: return Element::allocate_int(group_mark);
        case DURATION_MARK: return Element::allocate_int(duration_mark);
        case DURATION: return Element::allocate_int(duration);
        case EXPIRATION: return Element::allocate_int64(expiration);
        case SCHEDULE: return Element::allocate_string(schedule);
        case FIRST_OCCURRENCE: return Element::allocate_int(first_occurrence);
        default: return CmdParms::fetch(spec);
    }
}

int QwChangeReservationParms::do_insert(QW_Specification spec, Element* e) {
    using namespace reservation_spec;
    using namespace model_route;
    switch (spec) {
        case ID: return toString(e, id);
        case REQUEST_TYPE: return toInt(e, request_type);
        case JOB_STEP: return toString(e, job_step);
        case HOSTS: return toStrings(e, host_list);
        case USERS: return toStrings(e, users);
        case GROUPS: return toStrings(e, groups);
        case OWNER: return toString(e, owner);
        case OWNER_MARK: return toInt(e, owner_mark);
        case GROUP: return toString(e, group);
        case GROUP_MARK: return toInt(e, group_mark);
        case DURATION_MARK: return toInt(e, duration_mark);
        case DURATION: return toInt(e, duration);
        case EXPIRATION: return toInt64(e, expiration);
        case SCHEDULE: return toString(e, schedule);
        case FIRST_OCCURRENCE: return toInt(e, first_occurrence);
        default: return CmdParms::do_insert(spec, e);
    }
}

// ---------------------------------------------------------------- bind

int QwBindParms::encode(QwStream& s) {
    using namespace reservation_spec;
    using namespace model_route;
    return CmdParms::encode(s) && stringsField(s, BIND_JOBS, jobs) &&
           stringsField(s, BIND_STEPS, steps) && stringField(s, ID, reservation_id) &&
           intField(s, UNBIND, unbind) && intField(s, BINDING_METHOD, binding_method);
}

Element* QwBindParms::fetch(QW_Specification spec) {
    using namespace reservation_spec;
    switch (spec) {
        case BIND_JOBS: return Element::allocate_array(QW_STRING, jobs);
        case BIND_STEPS: return Element::allocate_array(QW_STRING, steps);
        case ID: return Element::allocate_string(reservation_id);
        case UNBIND: return Element::allocate_int(unbind);
        case BINDING_METHOD: return Element::allocate_int(binding_method);
        default: return CmdParms::fetch(spec);
    }
}

int QwBindParms::do_insert(QW_Specification spec, Element* e) {
    using namespace reservation_spec;
    using namespace model_route;
    switch (spec) {
        case BIND_JOBS: return toStrings(e, jobs);
        case BIND_STEPS: return toStrings(e, steps);
        case ID: return toString(e, reservation_id);
        case UNBIND: return toInt(e, unbind);
        case BINDING_METHOD: return toInt(e, binding_method);
        default: return CmdParms::do_insert(spec, e);
    }
}
