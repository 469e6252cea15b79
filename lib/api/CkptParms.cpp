/*
 * Turns a checkpoint order into the record encoding and back, one numbered field at a time. encode
 * writes the base class's fields and then its own; fetch builds an element from the member a
 * specification number selects, and do_insert stores an element's value into that member. Numbers
 * that fetch or do_insert doesn't know go down to the base class, so a new field needs its place
 * in all three methods. User and group ids pass through one pair of helpers in both directions.
 */
#include "api/CkptParms.h"

#include "util/ElementValue.h"

namespace {

// The constructor of the one file-scope object enters both record types in the factory during
// static initialization, so no other code has to call a setup function.
struct Registrar {
    Registrar() {
        ContextFactory::add_context_allocator(api_type::CKPT_PARMS, allocate_context<CkptParms>);
        ContextFactory::add_context_allocator(api_type::CORVANE_CKPT_PARMS,
                                              allocate_context<CorvaneCkptParms>);
    }
} registrar;

// User and group numbers travel as 64-bit integers, so that every value of
// the system's 32-bit ids fits; -1 (not received) and anything outside
// them read as -1.
int64_t idOnWire(uint32_t id) {
    // The unset id is tested before widening: cast directly, it would go out as 4294967295 instead
    // of -1. Id 1000 goes out as 1000.
    return id == static_cast<uint32_t>(-1) ? -1 : static_cast<int64_t>(id);
}

// Returns 0 and leaves out untouched when the element gives no integer. Otherwise it returns 1,
// even when the number was out of range and became the unset id.
int idFromWire(Element* e, uint32_t& out) {
    int64_t v = -1;
    if (!model_route::toInt64(e, v)) return 0;
    // The upper bound is exclusive because UINT32_MAX is itself the bit pattern of the unset id.
    // So 4294967294 is the largest id kept, while -5 and 4294967295 both become unset.
    out = v < 0 || v >= static_cast<int64_t>(UINT32_MAX) ? static_cast<uint32_t>(-1)
                                                         : static_cast<uint32_t>(v);
    return 1;
}

}  // namespace

void CkptParms::setLimit(const string& name, int64_t soft, int64_t hard) {
    limitName_ = name;
    limitSoft_ = soft;
    limitHard_ = hard;
}

void CkptParms::setUser(const string& user, uid_t uid, const string& group, gid_t gid) {
    userName_ = user;
    userId_ = uid;
    groupName_ = group;
    groupId_ = gid;
}

int CkptParms::encode(QwStream& s) {
    using namespace ckptparms_spec;
    using namespace model_route;
    // The chain stops at the first field that fails, and the result is then 0; fields before it
    // have already been handed to the stream.
    return CmdParms::encode(s) && stringField(s, STEP_ID, stepId_) &&
           stringField(s, REQUESTING_MACHINE, machine_) && intField(s, ORDER_TYPE, orderType_) &&
           stringField(s, CKPT_DIRECTORY, directory_) &&
           intField(s, SOFT_LIMIT_FLAG, softLimit_) && stringField(s, LIMIT_NAME, limitName_) &&
           int64Field(s, LIMIT_SOFT, limitSoft_) && int64Field(s, LIMIT_HARD, limitHard_) &&
           stringField(s, USER_NAME, userName_) && int64Field(s, USER_ID, idOnWire(userId_)) &&
           stringField(s, GROUP_NAME, groupName_) && int64Field(s, GROUP_ID, idOnWire(groupId_));
}

Element* CkptParms::fetch(QW_Specification spec) {
    using namespace ckptparms_spec;
    switch (spec) {
        case STEP_ID:
            return Element::allocate_string(stepId_);
        case REQUESTING_MACHINE:
            return Element::allocate_string(machine_);
        case ORDER_TYPE:
            return Element::allocate_int(orderType_);
        case CKPT_DIRECTORY:
            return Element::allocate_string(directory_);
        case SOFT_LIMIT_FLAG:
            return Element::allocate_int(softLimit_);
        case LIMIT_NAME:
            return Element::allocate_string(limitName_);
        case LIMIT_SOFT:
            return Element::allocate_int64(limitSoft_);
        case LIMIT_HARD:
            return Element::allocate_int64(limitHard_);
        case USER_NAME:
            return Element::allocate_string(userName_);
        case USER_ID:
            return Element::allocate_int64(idOnWire(userId_));
        case GROUP_NAME:
            return Element::allocate_string(groupName_);
        case GROUP_ID:
            return Element::allocate_int64(idOnWire(groupId_));
        default:
            return CmdParms::fetch(spec);
    }
}

int CkptParms::do_insert(QW_Specification spec, Element* e) {
    using namespace ckptparms_spec;
    using namespace model_route;
    switch (spec) {
        case STEP_ID:
            return toString(e, stepId_);
        case REQUESTING_MACHINE:
            return toString(e, machine_);
        case ORDER_TYPE:
            return toInt(e, orderType_);
        case CKPT_DIRECTORY:
            return toString(e, directory_);
        case SOFT_LIMIT_FLAG: {
            // Converted through a local so that a failed conversion leaves the flag as it was. A
            // value such as 5 is stored as 1, as the setter does.
            int f = 0;
            if (!toInt(e, f)) return 0;
            softLimit_ = f ? 1 : 0;
            return 1;
        }
        case LIMIT_NAME:
            return toString(e, limitName_);
        case LIMIT_SOFT:
            return toInt64(e, limitSoft_);
        case LIMIT_HARD:
            return toInt64(e, limitHard_);
        case USER_NAME:
            return toString(e, userName_);
        case USER_ID:
            // The helper writes straight into the uid_t member through a uint32_t reference, which
            // needs uid_t to be an unsigned 32-bit type, as it is on Linux.
            return idFromWire(e, userId_);
        case GROUP_NAME:
            return toString(e, groupName_);
        case GROUP_ID:
            return idFromWire(e, groupId_);
        default:
            return CmdParms::do_insert(spec, e);
    }
}

int CorvaneCkptParms::encode(QwStream& s) {
    // The whole base record goes first, so the job id is the last field.
    return CkptParms::encode(s) &&
           model_route::stringField(s, ckptparms_spec::CORVANE_JOB_ID, jobId_);
}

Element* CorvaneCkptParms::fetch(QW_Specification spec) {
    if (spec == ckptparms_spec::CORVANE_JOB_ID) return Element::allocate_string(jobId_);
    return CkptParms::fetch(spec);
}

int CorvaneCkptParms::do_insert(QW_Specification spec, Element* e) {
    if (spec == ckptparms_spec::CORVANE_JOB_ID) return model_route::toString(e, jobId_);
    return CkptParms::do_insert(spec, e);
}
