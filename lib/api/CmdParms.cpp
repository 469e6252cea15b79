/*
 * Encodes and decodes the base record of a request and the query record built on it. Each record
 * writes its members in a fixed order through encode, and gives out or takes in single members by
 * specification number through fetch and do_insert. A query record handles its own numbers and
 * leaves the rest to CmdParms, whose fetch ends the search with null and whose do_insert passes on
 * to Context. The selection lists are also reachable by flag, through listFor.
 */
#include "api/CmdParms.h"

#include "util/ElementValue.h"

namespace {
Context* createCmdParms() {
    return new CmdParms;
}
Context* createQueryParms() {
    return new QueryParms;
}
// Runs during static initialization: the allocators let the factory create both records from their
// type numbers, and the names label specification numbers. The query's lists, its options and its
// wanted-field numbers get no name here.
struct Registrar {
    Registrar() {
        ContextFactory::add_context_allocator(api_type::CMD_PARMS, createCmdParms);
        ContextFactory::add_context_allocator(api_type::QUERY_PARMS, createQueryParms);
        Element::add_specification_name(cmdparms_spec::VERSION, "CmdParms version");
        Element::add_specification_name(cmdparms_spec::COMMAND_TYPE, "CmdParms command type");
        Element::add_specification_name(cmdparms_spec::ORIGIN, "CmdParms origin");
        Element::add_specification_name(cmdparms_spec::REQUESTER, "CmdParms requester");
        Element::add_specification_name(queryparms_spec::QUERY_TYPE, "QueryParms query type");
        Element::add_specification_name(queryparms_spec::FLAGS, "QueryParms flags");
    }
} registrar;

// Wraps a string list in an array element, so that a whole list travels as one field under one
// specification number.
int listField(QwStream& s, QW_Specification spec, Vector<string>& list) {
    return model_route::field(s, spec, Element::allocate_array(QW_STRING, list));
}
}  // namespace

// commandType_ has no initializer in the class, so this constructor is what gives it a defined
// value; without an argument it is 0.
CmdParms::CmdParms(int commandType) : commandType_(commandType) {}

CmdParms::~CmdParms() = default;

int CmdParms::encode(QwStream& s) {
    using namespace model_route;
    // The base fields lead in every record that calls this first, with the interface version ahead
    // of all others. A field that fails ends the chain and makes the result 0, which derived
    // encoders test before they write their own fields.
    return intField(s, cmdparms_spec::VERSION, version_) &&
           intField(s, cmdparms_spec::COMMAND_TYPE, commandType_) &&
           intField(s, cmdparms_spec::ORIGIN, origin_) &&
           stringField(s, cmdparms_spec::REQUESTER, requester_);
}

Element* CmdParms::fetch(QW_Specification spec) {
    switch (spec) {
        case cmdparms_spec::VERSION:
            return Element::allocate_int(version_);
        case cmdparms_spec::COMMAND_TYPE:
            return Element::allocate_int(commandType_);
        case cmdparms_spec::ORIGIN:
            return Element::allocate_int(origin_);
        case cmdparms_spec::REQUESTER:
            return Element::allocate_string(requester_);
        default:
            // Derived records end up here with numbers that none of their classes know, so a
            // caller of fetch has to be ready for null.
            return nullptr;
    }
}

int CmdParms::do_insert(QW_Specification spec, Element* e) {
    using namespace model_route;
    switch (spec) {
        case cmdparms_spec::VERSION:
            return toInt(e, version_);
        case cmdparms_spec::COMMAND_TYPE:
            return toInt(e, commandType_);
        case cmdparms_spec::ORIGIN:
            return toInt(e, origin_);
        case cmdparms_spec::REQUESTER:
            return toString(e, requester_);
        default:
            return Context::do_insert(spec, e);
    }
}

// The base command type stays 0 for a query; what is asked is held apart in queryType_ and travels
// as its own field.
QueryParms::QueryParms(int queryType) : CmdParms(0), queryType_(queryType) {}

QueryParms::~QueryParms() = default;

// Matches one whole flag value, not the bits of a mask: BY_USERS alone (0x8) finds users_, but
// BY_USERS | BY_HOSTS (0x48) gives null, so a caller with several flags has to ask for them one by
// one. ALL, ANALYSIS, KESTRANE_ONLY and TOP_DOGS have no list either. The pointer refers into this
// record: changes through it alter what encode sends, and it must not outlive the record.
Vector<string>* QueryParms::listFor(int flag) {
    switch (flag) {
        case BY_STEPS:
            return &steps_;
        case BY_JOBS:
            return &jobs_;
        case BY_USERS:
            return &users_;
        case BY_GROUPS:
            return &groups_;
        case BY_CLASSES:
            return &classes_;
        case BY_HOSTS:
            return &hosts_;
        case BY_RESERVATIONS:
            return &reservations_;
        default:
            return nullptr;
    }
}

int QueryParms::encode(QwStream& s) {
    using namespace model_route;
    // The fields go out in ascending order of their specification numbers, 91001 to 91011, after
    // the base fields. Lists are written even when empty, whatever the flags say.
    return CmdParms::encode(s) && intField(s, queryparms_spec::QUERY_TYPE, queryType_) &&
           intField(s, queryparms_spec::FLAGS, flags_) &&
           listField(s, queryparms_spec::USERS, users_) &&
           listField(s, queryparms_spec::HOSTS, hosts_) &&
           listField(s, queryparms_spec::STEPS, steps_) &&
           listField(s, queryparms_spec::JOBS, jobs_) &&
           listField(s, queryparms_spec::CLASSES, classes_) &&
           listField(s, queryparms_spec::GROUPS, groups_) &&
           listField(s, queryparms_spec::RESERVATIONS, reservations_) &&
           intField(s, queryparms_spec::OPTIONS, options_) &&
           field(s, queryparms_spec::SPECIFICATIONS,
                 Element::allocate_array(QW_INTEGER, specifications_));
}

Element* QueryParms::fetch(QW_Specification spec) {
    switch (spec) {
        case queryparms_spec::QUERY_TYPE:
            return Element::allocate_int(queryType_);
        case queryparms_spec::FLAGS:
            return Element::allocate_int(flags_);
        case queryparms_spec::OPTIONS:
            return Element::allocate_int(options_);
        case queryparms_spec::SPECIFICATIONS:
            return Element::allocate_array(QW_INTEGER, specifications_);
        case queryparms_spec::USERS:
            return Element::allocate_array(QW_STRING, users_);
        case queryparms_spec::HOSTS:
            return Element::allocate_array(QW_STRING, hosts_);
        case queryparms_spec::STEPS:
            return Element::allocate_array(QW_STRING, steps_);
        case queryparms_spec::JOBS:
            return Element::allocate_array(QW_STRING, jobs_);
        case queryparms_spec::CLASSES:
            return Element::allocate_array(QW_STRING, classes_);
        case queryparms_spec::GROUPS:
            return Element::allocate_array(QW_STRING, groups_);
        case queryparms_spec::RESERVATIONS:
            return Element::allocate_array(QW_STRING, reservations_);
        default:
            return CmdParms::fetch(spec);
    }
}

int QueryParms::do_insert(QW_Specification spec, Element* e) {
    using namespace model_route;
    switch (spec) {
        case queryparms_spec::QUERY_TYPE:
            return toInt(e, queryType_);
        case queryparms_spec::FLAGS:
            return toInt(e, flags_);
        case queryparms_spec::OPTIONS:
            return toInt(e, options_);
        case queryparms_spec::SPECIFICATIONS: {
            // The cast gives null for a null element as well as for one that isn't an array, so
            // one test rejects both. The element type is checked too, since a string array can't
            // fill a list of integers.
            auto* a = dynamic_cast<ArrayElement*>(e);
            if (!a || a->elementType() != QW_INTEGER) return 0;
            // Cleared only after the checks, so a rejected element leaves the former list in
            // place. Clearing before the copy keeps numbers of an earlier list from mixing with
            // the new ones.
            specifications_.clear();
            return a->to_vector(specifications_);
        }
        case queryparms_spec::USERS:
            return toStrings(e, users_);
        case queryparms_spec::HOSTS:
            return toStrings(e, hosts_);
        case queryparms_spec::STEPS:
            return toStrings(e, steps_);
        case queryparms_spec::JOBS:
            return toStrings(e, jobs_);
        case queryparms_spec::CLASSES:
            return toStrings(e, classes_);
        case queryparms_spec::GROUPS:
            return toStrings(e, groups_);
        case queryparms_spec::RESERVATIONS:
            return toStrings(e, reservations_);
        default:
            // Must stay the fallback: version, command type, origin and requester of a query are
            // stored only by way of this call.
            return CmdParms::do_insert(spec, e);
    }
}
