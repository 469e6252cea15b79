/*
 * Makes an adapter requirement a record that can be created by type number, sent over a stream and
 * read or set field by field. A static object registers the allocator at start-up. encode(),
 * fetch() and do_insert() cover the same five fields under the same specification numbers, so a
 * new field has to be added to all three. verify_content() then judges the values as a whole.
 */
#include "model/AdapterReq.h"

#include "log/Log.h"
#include "model/ModelSpecs.h"

namespace {
Context* createAdapterReq() {
    return new AdapterReq;
}
struct Registrar {
    // Runs during static initialization, so the type is registered without any explicit call.
    Registrar() {
        ContextFactory::add_context_allocator(model_type::ADAPTER_REQ, createAdapterReq);
    }
} registrar;
}  // namespace

AdapterReq::AdapterReq() {
    register_model_spec_names();
}

AdapterReq::~AdapterReq() = default;

QW_Type AdapterReq::sub_type() const {
    return model_type::ADAPTER_REQ;
}

string& AdapterReq::format(string& out) const {
    out = "(";
    out += name_;
    // Any mode other than 1 is shown as shared. Name "net0", mode 1 and 2 instances give
    // "(net0,dedicated,2)"; protocol and communication mode are not shown.
    out += usageMode_ == 1 ? ",dedicated," : ",shared,";
    out += string(instances_);
    out += ")";
    return out;
}

int AdapterReq::encode(QwStream& s) {
    using namespace model_route;
    // The chain stops at the first field that fails, so later fields are not written and the
    // result is 0.
    return stringField(s, adapterreq_spec::NAME, name_) &&
           intField(s, adapterreq_spec::USAGE_MODE, usageMode_) &&
           intField(s, adapterreq_spec::INSTANCES, instances_) &&
           stringField(s, adapterreq_spec::PROTOCOL, protocol_) &&
           intField(s, adapterreq_spec::COMM_MODE, commMode_);
}

Element* AdapterReq::fetch(QW_Specification spec) {
    switch (spec) {
        case adapterreq_spec::NAME:
            return Element::allocate_string(name_);
        case adapterreq_spec::USAGE_MODE:
            return Element::allocate_int(usageMode_);
        case adapterreq_spec::INSTANCES:
            return Element::allocate_int(instances_);
        case adapterreq_spec::PROTOCOL:
            return Element::allocate_string(protocol_);
        case adapterreq_spec::COMM_MODE:
            return Element::allocate_int(commMode_);
        default:
            return nullptr;
    }
}

int AdapterReq::do_insert(QW_Specification spec, Element* e) {
    using namespace model_route;
    switch (spec) {
        case adapterreq_spec::NAME:
            return toString(e, name_);
        case adapterreq_spec::USAGE_MODE:
            return toInt(e, usageMode_);
        case adapterreq_spec::INSTANCES:
            return toInt(e, instances_);
        case adapterreq_spec::PROTOCOL:
            return toString(e, protocol_);
        case adapterreq_spec::COMM_MODE:
            return toInt(e, commMode_);
        default:
            // Numbers that are not fields of this record are left to the base class, whereas
            // fetch() answers null for them.
            return Context::do_insert(spec, e);
    }
}

// Answers 1 to accept and 0 to refuse, logging only the first problem found. Zero instances
// passes; only a negative count is refused.
int AdapterReq::verify_content() {
    if (instances_ < 0) {
        dprintfx(dbg::ERROR, "AdapterReq: a requirement of %d instances is refused.\n", instances_);
        return 0;
    }
    if (commMode_ != IP && commMode_ != USER_SPACE) {
        dprintfx(dbg::ERROR, "AdapterReq: a requirement of mode %d is refused.\n", commMode_);
        return 0;
    }
    return 1;
}
