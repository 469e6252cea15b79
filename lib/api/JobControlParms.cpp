/*
 * Holds the parameter records of the job-control requests: how they are filled, written to a
 * stream and read back field by field. A static object registers an allocator for each record type
 * and a name for each field specification. On the sending side a setter checks its type code and
 * fills the lists, and encode writes the base class's fields before its own. The fetch and
 * do_insert methods give and take one field by its specification, and a class passes a
 * specification it doesn't know up to its base, ending at CmdParms.
 */
#include "api/JobControlParms.h"

#include "util/ElementValue.h"

namespace {

// Its constructor does the work, so defining the one object below runs every registration during
// static initialization. The language fixes no order against static objects of other source files,
// so their constructors can't count on these types being registered yet.
struct Registrar {
    Registrar() {
        ContextFactory::add_context_allocator(api_type::HOLD_PARMS, allocate_context<QwHoldParms>);
        ContextFactory::add_context_allocator(api_type::PRIO_PARMS, allocate_context<QwPrioParms>);
        ContextFactory::add_context_allocator(api_type::CANCEL_PARMS,
                                              allocate_context<QwCancelParms>);
        ContextFactory::add_context_allocator(api_type::FAVORJOB_PARMS,
                                              allocate_context<QwFavorjobParms>);
        ContextFactory::add_context_allocator(api_type::FAVORUSER_PARMS,
                                              allocate_context<QwFavoruserParms>);
        ContextFactory::add_context_allocator(api_type::PREEMPT_PARMS,
                                              allocate_context<QwPreemptParms>);
        ContextFactory::add_context_allocator(api_type::MOVEJOB_PARMS,
                                              allocate_context<QwMoveJobParms>);
        ContextFactory::add_context_allocator(api_type::START_PARMS, allocate_context<StartParms>);
        using namespace jobcontrol_spec;
        // One row for each field specification used by the records below. A new field needs a row
        // here as well as its place in encode, fetch and do_insert.
        const struct {
            QW_Specification spec;
            const char* name;
        } names[] = {
            {USERS, "users"},
            {HOSTS, "hosts"},
            {STEPS, "steps"},
            {JOBS, "jobs"},
            {HOLD_TYPE, "hold type"},
            {PRIO_TYPE, "priority type"},
            {PRIO_VALUE, "priority value"},
            {MESSAGE, "message"},
            {FAVOR_FLAG, "favor flag"},
            {PREEMPT_STEP, "preempt step"},
            {PREEMPT_SINGLE, "preempt single-step count"},
            {PREEMPT_TYPE, "preempt type"},
            {PREEMPT_METHOD, "preempt method"},
            {MOVE_JOB, "move job"},
            {MOVE_CLUSTER, "move target cluster"},
            {MOVE_ORIGIN, "move origin cluster"},
            {START_STEP, "start step"},
            {START_MACHINES, "start machines"},
            {START_PROTOCOLS, "start protocols"},
            {START_SUBSYSTEMS, "start subsystems"},
            {START_DEVICES, "start devices"},
            {START_NETWORK_IDS, "start network ids"},
            {START_NETWORK_TYPES, "start network types"},
            {START_WINDOWS, "start windows per instance"},
            {START_INSTANCES, "start instances per task"},
            {START_EXCLUSIVE, "start exclusive"},
        };
        for (const auto& n : names) Element::add_specification_name(n.spec, n.name);
    }
} registrar;

// The type must be the one that do_insert later asks for under the same specification, since
// toNumbers refuses an array of another element type.
template <class V>
int numbersField(QwStream& s, QW_Specification spec, QW_Type type, V& list) {
    return model_route::field(s, spec, Element::allocate_array(type, list));
}

// The values of a received array of the given element type; 0 for any
// other element (the list is left alone).
template <class V>
int toNumbers(Element* e, QW_Type type, V& out) {
    // The cast gives null for a null element as well as for one that is not an array, so both are
    // refused here. The element type must be exactly the one asked for: a QW_INTEGER array offered
    // for a QW_INT64 list is refused, not widened.
    auto* a = dynamic_cast<ArrayElement*>(e);
    if (!a || a->elementType() != type) return 0;
    // Cleared only after the checks have passed, so a refused element costs no data, while an
    // accepted one replaces the earlier values instead of adding to them.
    out.clear();
    return a->to_vector(out);
}

}  // namespace

// ---------------------------------------------------------------- selection lists

namespace {
// The words end at a null pointer, as in argv: {"host1", "host2", nullptr} adds two words. A null
// array adds none, which is how a setter leaves out a list its request doesn't take. Nothing is
// cleared first, so the words join those already in the list.
void addWords(Vector<string>& list, char** words) {
    for (char** w = words; w && *w; ++w) list.insert(string(*w));
}
}  // namespace

// Shared by the setters of the hold, priority, cancel and favor records. They call it last, after
// their type checks, so that a refused call leaves the lists as they were.
void StepSelectionParms::fillLists(char** users, char** hosts, char** steps, char** jobs) {
    addWords(users_, users);
    addWords(hosts_, hosts);
    addWords(steps_, steps);
    addWords(jobs_, jobs);
}

// Returns 0 when the record is filled and -1, with nothing changed, when the type is out of range.
// The test is a range and not a list of codes, so it depends on the order of the hold codes: any
// code placed between USER_HOLD and RELEASE is accepted too.
int QwHoldParms::setQwHoldParms(int type, char** users, char** hosts, char** steps,
                                char** jobs) {
    // The move hold is the daemon's own; no user releases it.
    if (type < USER_HOLD || type > RELEASE) return -1;
    holdType_ = type;
    fillLists(users, hosts, steps, jobs);
    return 0;
}

// Only the type is checked; the value is stored as given, whether it is to be taken as absolute or
// relative. Returns -1 with the record unchanged for any other type.
int QwPrioParms::setQwPrioParms(int type, int value, char** steps, char** jobs) {
    if (type != ABSOLUTE && type != RELATIVE) return -1;
    prioType_ = type;
    prioValue_ = value;
    // A priority request selects by step and job only, so the user and host lists get nothing.
    fillLists(nullptr, nullptr, steps, jobs);
    return 0;
}

// There is no type code to check, so this can only return 0. The message is not touched here, yet
// encode sends whatever it holds.
int QwCancelParms::setQwCancelParms(char** users, char** hosts, char** steps, char** jobs) {
    fillLists(users, hosts, steps, jobs);
    return 0;
}

int QwFavorjobParms::setQwFavorjobParms(int type, char** steps, char** jobs) {
    if (type != FAVOR && type != UNFAVOR) return -1;
    // The flag lives in the base shared with the favor-user record, so both requests use the same
    // field and the same two codes.
    setFlag(type);
    fillLists(nullptr, nullptr, steps, jobs);
    return 0;
}

int QwFavoruserParms::setQwFavoruserParms(int type, char** users) {
    if (type != FAVOR && type != UNFAVOR) return -1;
    setFlag(type);
    // Only users are named in this request; the other three lists get nothing.
    fillLists(users, nullptr, nullptr, nullptr);
    return 0;
}

int StepSelectionParms::encode(QwStream& s) {
    using namespace jobcontrol_spec;
    using model_route::stringsField;
    // The chain stops at the first field that fails, and what was written before it stays in the
    // stream. A result of 0 therefore means the record is incomplete. All four lists are passed on
    // even when empty, so derived records always follow the same leading fields.
    return CmdParms::encode(s) && stringsField(s, USERS, users_) &&
           stringsField(s, HOSTS, hosts_) && stringsField(s, STEPS, steps_) &&
           stringsField(s, JOBS, jobs_);
}

// Each call makes a new element holding the field's value. Derived classes come here for any
// specification that is not their own.
Element* StepSelectionParms::fetch(QW_Specification spec) {
    using namespace jobcontrol_spec;
    switch (spec) {
        case USERS:
            return Element::allocate_array(QW_STRING, users_);
        case HOSTS:
            return Element::allocate_array(QW_STRING, hosts_);
        case STEPS:
            return Element::allocate_array(QW_STRING, steps_);
        case JOBS:
            return Element::allocate_array(QW_STRING, jobs_);
        default:
            return CmdParms::fetch(spec);
    }
}

// The result is that of the conversion, so the caller learns whether the element was accepted for
// the field. For a hold record, USERS passes through QwHoldParms::do_insert without a match and is
// stored here.
int StepSelectionParms::do_insert(QW_Specification spec, Element* e) {
    using namespace jobcontrol_spec;
    switch (spec) {
        case USERS:
            return model_route::toStrings(e, users_);
        case HOSTS:
            return model_route::toStrings(e, hosts_);
        case STEPS:
            return model_route::toStrings(e, steps_);
        case JOBS:
            return model_route::toStrings(e, jobs_);
        default:
            return CmdParms::do_insert(spec, e);
    }
}

// ---------------------------------------------------------------- hold

int QwHoldParms::encode(QwStream& s) {
    // The inherited lists go first and the hold type last. The base call must stay, or the
    // selection would be missing from the request.
    return StepSelectionParms::encode(s) &&
           model_route::intField(s, jobcontrol_spec::HOLD_TYPE, holdType_);
}

Element* QwHoldParms::fetch(QW_Specification spec) {
    if (spec == jobcontrol_spec::HOLD_TYPE) return Element::allocate_int(holdType_);
    return StepSelectionParms::fetch(spec);
}

int QwHoldParms::do_insert(QW_Specification spec, Element* e) {
    // The range test of setQwHoldParms is not repeated here: it guards records filled by the
    // setter, not values that come in through this path.
    if (spec == jobcontrol_spec::HOLD_TYPE) return model_route::toInt(e, holdType_);
    return StepSelectionParms::do_insert(spec, e);
}

// ---------------------------------------------------------------- priority

int QwPrioParms::encode(QwStream& s) {
    using namespace jobcontrol_spec;
    // The user and host lists are written by the base even though setQwPrioParms leaves them
    // alone. The type goes along with the value because the number can't be interpreted without
    // it.
    return StepSelectionParms::encode(s) && model_route::intField(s, PRIO_TYPE, prioType_) &&
           model_route::intField(s, PRIO_VALUE, prioValue_);
}

Element* QwPrioParms::fetch(QW_Specification spec) {
    if (spec == jobcontrol_spec::PRIO_TYPE) return Element::allocate_int(prioType_);
    if (spec == jobcontrol_spec::PRIO_VALUE) return Element::allocate_int(prioValue_);
    return StepSelectionParms::fetch(spec);
}

// Type and value arrive as separate fields, so either can be set without the other, and no check
// compares them.
int QwPrioParms::do_insert(QW_Specification spec, Element* e) {
    if (spec == jobcontrol_spec::PRIO_TYPE) return model_route::toInt(e, prioType_);
    if (spec == jobcontrol_spec::PRIO_VALUE) return model_route::toInt(e, prioValue_);
    return StepSelectionParms::do_insert(spec, e);
}

// ---------------------------------------------------------------- cancel

int QwCancelParms::encode(QwStream& s) {
    // The message is the one field a cancel request adds to the selection lists.
    return StepSelectionParms::encode(s) &&
           model_route::stringField(s, jobcontrol_spec::MESSAGE, message_);
}

Element* QwCancelParms::fetch(QW_Specification spec) {
    if (spec == jobcontrol_spec::MESSAGE) return Element::allocate_string(message_);
    return StepSelectionParms::fetch(spec);
}

int QwCancelParms::do_insert(QW_Specification spec, Element* e) {
    // Tested before the base is asked, because StepSelectionParms has no case for MESSAGE and
    // would pass it on to CmdParms.
    if (spec == jobcontrol_spec::MESSAGE) return model_route::toString(e, message_);
    return StepSelectionParms::do_insert(spec, e);
}

// ---------------------------------------------------------------- favor

int QwFavorParms::encode(QwStream& s) {
    // Serves both the job and the user request, which differ in the lists they fill and in the
    // type they are registered under, not in their fields.
    return StepSelectionParms::encode(s) &&
           model_route::intField(s, jobcontrol_spec::FAVOR_FLAG, flag_);
}

Element* QwFavorParms::fetch(QW_Specification spec) {
    if (spec == jobcontrol_spec::FAVOR_FLAG) return Element::allocate_int(flag_);
    return StepSelectionParms::fetch(spec);
}

int QwFavorParms::do_insert(QW_Specification spec, Element* e) {
    // Takes the flag without the FAVOR or UNFAVOR test, which is in the two setters alone.
    if (spec == jobcontrol_spec::FAVOR_FLAG) return model_route::toInt(e, flag_);
    return StepSelectionParms::do_insert(spec, e);
}

// ---------------------------------------------------------------- preempt

int QwPreemptParms::encode(QwStream& s) {
    using namespace jobcontrol_spec;
    using namespace model_route;
    // Its own step id is a single string, separate from the inherited list of steps, and both are
    // written. The count, type and method follow as plain integers.
    return StepSelectionParms::encode(s) && stringField(s, PREEMPT_STEP, stepId_) &&
           intField(s, PREEMPT_SINGLE, singleStep_) && intField(s, PREEMPT_TYPE, preemptType_) &&
           intField(s, PREEMPT_METHOD, method_);
}

Element* QwPreemptParms::fetch(QW_Specification spec) {
    using namespace jobcontrol_spec;
    switch (spec) {
        case PREEMPT_STEP:
            return Element::allocate_string(stepId_);
        case PREEMPT_SINGLE:
            return Element::allocate_int(singleStep_);
        case PREEMPT_TYPE:
            return Element::allocate_int(preemptType_);
        case PREEMPT_METHOD:
            return Element::allocate_int(method_);
        // The selection lists are inherited, so USERS, HOSTS, STEPS and JOBS are answered one
        // level up and only the rest reaches CmdParms.
        default:
            return StepSelectionParms::fetch(spec);
    }
}

// Each case must convert to the same kind of value that encode writes for that specification: a
// string for the step, integers for the other three.
int QwPreemptParms::do_insert(QW_Specification spec, Element* e) {
    using namespace jobcontrol_spec;
    switch (spec) {
        case PREEMPT_STEP:
            return model_route::toString(e, stepId_);
        case PREEMPT_SINGLE:
            return model_route::toInt(e, singleStep_);
        case PREEMPT_TYPE:
            return model_route::toInt(e, preemptType_);
        case PREEMPT_METHOD:
            return model_route::toInt(e, method_);
        default:
            return StepSelectionParms::do_insert(spec, e);
    }
}

// ---------------------------------------------------------------- move

int QwMoveJobParms::encode(QwStream& s) {
    using namespace jobcontrol_spec;
    using namespace model_route;
    // Builds on CmdParms directly, so no selection lists are written: a move names one job, the
    // cluster it goes to and the one it came from.
    return CmdParms::encode(s) && stringField(s, MOVE_JOB, jobId_) &&
           stringField(s, MOVE_CLUSTER, targetCluster_) &&
           stringField(s, MOVE_ORIGIN, originCluster_);
}

Element* QwMoveJobParms::fetch(QW_Specification spec) {
    using namespace jobcontrol_spec;
    switch (spec) {
        case MOVE_JOB:
            return Element::allocate_string(jobId_);
        case MOVE_CLUSTER:
            return Element::allocate_string(targetCluster_);
        case MOVE_ORIGIN:
            return Element::allocate_string(originCluster_);
        // Goes straight to CmdParms; a request for USERS or STEPS finds no list in this record.
        default:
            return CmdParms::fetch(spec);
    }
}

// The three fields are independent strings, and whether the clusters exist or differ is not looked
// at here.
int QwMoveJobParms::do_insert(QW_Specification spec, Element* e) {
    using namespace jobcontrol_spec;
    switch (spec) {
        case MOVE_JOB:
            return model_route::toString(e, jobId_);
        case MOVE_CLUSTER:
            return model_route::toString(e, targetCluster_);
        case MOVE_ORIGIN:
            return model_route::toString(e, originCluster_);
        default:
            return CmdParms::do_insert(spec, e);
    }
}

// ---------------------------------------------------------------- start

int StartParms::encode(QwStream& s) {
    using namespace jobcontrol_spec;
    using model_route::stringsField;
    // Also without selection lists: one step id followed by nine lists. No lengths are compared,
    // so lists of different sizes are written as they are.
    return CmdParms::encode(s) && model_route::stringField(s, START_STEP, stepId_) &&
           stringsField(s, START_MACHINES, machines_) &&
           stringsField(s, START_PROTOCOLS, protocols_) &&
           stringsField(s, START_SUBSYSTEMS, subsystems_) &&
           stringsField(s, START_DEVICES, devices_) &&
           numbersField(s, START_NETWORK_IDS, QW_INT64, networkIds_) &&
           stringsField(s, START_NETWORK_TYPES, networkTypes_) &&
           numbersField(s, START_WINDOWS, QW_INTEGER, windows_) &&
           numbersField(s, START_INSTANCES, QW_INTEGER, instances_) &&
           numbersField(s, START_EXCLUSIVE, QW_INTEGER, exclusive_);
}

Element* StartParms::fetch(QW_Specification spec) {
    using namespace jobcontrol_spec;
    switch (spec) {
        case START_STEP:
            return Element::allocate_string(stepId_);
        case START_MACHINES:
            return Element::allocate_array(QW_STRING, machines_);
        case START_PROTOCOLS:
            return Element::allocate_array(QW_STRING, protocols_);
        case START_SUBSYSTEMS:
            return Element::allocate_array(QW_STRING, subsystems_);
        case START_DEVICES:
            return Element::allocate_array(QW_STRING, devices_);
        // The only 64-bit list in the record. Its element type has to agree here, in encode and in
        // do_insert; the other number lists use QW_INTEGER in all three.
        case START_NETWORK_IDS:
            return Element::allocate_array(QW_INT64, networkIds_);
        case START_NETWORK_TYPES:
            return Element::allocate_array(QW_STRING, networkTypes_);
        case START_WINDOWS:
            return Element::allocate_array(QW_INTEGER, windows_);
        case START_INSTANCES:
            return Element::allocate_array(QW_INTEGER, instances_);
        case START_EXCLUSIVE:
            return Element::allocate_array(QW_INTEGER, exclusive_);
        default:
            return CmdParms::fetch(spec);
    }
}

int StartParms::do_insert(QW_Specification spec, Element* e) {
    using namespace jobcontrol_spec;
    switch (spec) {
        case START_STEP:
            return model_route::toString(e, stepId_);
        case START_MACHINES:
            return model_route::toStrings(e, machines_);
        case START_PROTOCOLS:
            return model_route::toStrings(e, protocols_);
        case START_SUBSYSTEMS:
            return model_route::toStrings(e, subsystems_);
        case START_DEVICES:
            return model_route::toStrings(e, devices_);
        case START_NETWORK_IDS:
            // An array of QW_INTEGER, say 1 and 2, returns 0 here and leaves networkIds_ as it
            // was, while a QW_INT64 array replaces the whole list.
            return toNumbers(e, QW_INT64, networkIds_);
        case START_NETWORK_TYPES:
            return model_route::toStrings(e, networkTypes_);
        case START_WINDOWS:
            return toNumbers(e, QW_INTEGER, windows_);
        case START_INSTANCES:
            return toNumbers(e, QW_INTEGER, instances_);
        case START_EXCLUSIVE:
            // Travels as integers like the windows and instances, so an array of any other element
            // type is refused.
            return toNumbers(e, QW_INTEGER, exclusive_);
        default:
            return CmdParms::do_insert(spec, e);
    }
}
