/*
 * Carries a fair-share request's directory, file name and operation through the record encoding.
 * encode writes them after the base fields, and fetch and do_insert handle the same three numbers,
 * leaving others to CmdParms. The operation is stored as received, without a range check.
 */
#include "api/FairShareParms.h"

#include "util/ElementValue.h"

namespace {

Context* create() {
    return new QwFairShareParms;
}

// Registered during static initialization, so that the factory can create this record from its
// type number.
struct Registrar {
    Registrar() { ContextFactory::add_context_allocator(api_type::FAIR_SHARE_PARMS, create); }
} registrar;

}  // namespace

int QwFairShareParms::encode(QwStream& s) {
    using namespace fairshareparms_spec;
    using namespace model_route;
    // The base part has to succeed before the record's own fields are written; the first failure
    // ends the chain with 0.
    return CmdParms::encode(s) && stringField(s, SAVE_DIRECTORY, directory_) &&
           stringField(s, SAVE_FILE, file_) && intField(s, OPERATION, operation_);
}

Element* QwFairShareParms::fetch(QW_Specification spec) {
    using namespace fairshareparms_spec;
    switch (spec) {
        case SAVE_DIRECTORY:
            return Element::allocate_string(directory_);
        case SAVE_FILE:
            return Element::allocate_string(file_);
        case OPERATION:
            return Element::allocate_int(operation_);
        default:
            return CmdParms::fetch(spec);
    }
}

int QwFairShareParms::do_insert(QW_Specification spec, Element* e) {
    using namespace fairshareparms_spec;
    using namespace model_route;
    switch (spec) {
        case SAVE_DIRECTORY:
            return toString(e, directory_);
        case SAVE_FILE:
            return toString(e, file_);
        case OPERATION:
            return toInt(e, operation_);
        default:
            return CmdParms::do_insert(spec, e);
    }
}
