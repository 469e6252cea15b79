/*
 * Carries a state number, a list of messages and two usage blocks to and from a stream in two
 * forms. The tagged form uses encode, fetch and do_insert, which name each field by a
 * specification. routeFastPath is positional: it sends no specifications, so both ends must route
 * the same fields in the same order.
 */
#include "model/Status.h"

#include "model/ModelSpecs.h"

namespace {
Context* createStatus() {
    return new Status;
}
struct Registrar {
    // Registration happens during static initialisation, so no explicit call is needed.
    Registrar() { ContextFactory::add_context_allocator(model_type::STATUS, createStatus); }
} registrar;

// Indexed by the state number, so the order is fixed: 0 is IDLE, 3 RUNNING, 8 PREEMPTED.
const char* const kNames[] = {"IDLE",      "PENDING",  "STARTING", "RUNNING",  "COMPLETED",
                              "REJECTED",  "REMOVED",  "VACATED",  "PREEMPTED"};

Element* usageElement(const int64_t* values) {
    SimpleVector<int64_t> v(Status::RUSAGE_FIELDS, 0);
    for (int i = 0; i < Status::RUSAGE_FIELDS; ++i) v[i] = values[i];
    return Element::allocate_array(QW_INT64, v);
}

// A received usage block of another length leaves the block as it was.
int usageFrom(Element* e, int64_t* values) {
    SimpleVector<int64_t> v;
    if (!model_route::toInt64s(e, v) || v.size() != Status::RUSAGE_FIELDS) return 0;
    for (int i = 0; i < Status::RUSAGE_FIELDS; ++i) values[i] = v[i];
    return 1;
}
}  // namespace

Status::Status() {
    register_model_spec_names();
}

Status::~Status() = default;

QW_Type Status::sub_type() const {
    return model_type::STATUS;
}

const char* Status::stateName() const {
    // do_insert and routeFastPath store a received state without a range check, so numbers such as
    // -1 or 9 can get here and must not index the table.
    if (state_ < 0 || state_ >= static_cast<int>(sizeof kNames / sizeof kNames[0]))
        return "UNKNOWN";
    return kNames[state_];
}

int Status::encode(QwStream& s) {
    using namespace model_route;
    return intField(s, status_spec::STATE, state_) &&
           field(s, status_spec::MESSAGES, Element::allocate_array(QW_STRING, messages_)) &&
           field(s, status_spec::STARTER_RUSAGE, usageElement(starter_)) &&
           field(s, status_spec::STEP_RUSAGE, usageElement(step_));
}

Element* Status::fetch(QW_Specification spec) {
    switch (spec) {
        case status_spec::STATE:
            return Element::allocate_int(state_);
        case status_spec::MESSAGES:
            return Element::allocate_array(QW_STRING, messages_);
        case status_spec::STARTER_RUSAGE:
            return usageElement(starter_);
        case status_spec::STEP_RUSAGE:
            return usageElement(step_);
        default:
            // Unknown specifications end here with null; they are not passed to Context.
            return nullptr;
    }
}

int Status::do_insert(QW_Specification spec, Element* e) {
    using namespace model_route;
    switch (spec) {
        case status_spec::STATE:
            return toInt(e, state_);
        case status_spec::MESSAGES:
            return toStrings(e, messages_);
        case status_spec::STARTER_RUSAGE:
            return usageFrom(e, starter_);
        case status_spec::STEP_RUSAGE:
            return usageFrom(e, step_);
        default:
            return 0;
    }
}

int Status::routeFastPath(QwStream& s) {
    if (!s.route(state_)) return 0;
    // Holds the number to send when encoding; when decoding, routeCount replaces it with the
    // received one.
    int count = messages_.size();
    if (!s.routeCount(count)) return 0;
    if (s.decoding()) {
        // Texts collect in a separate vector, so a failure part way leaves the old messages in
        // place.
        Vector<string> fresh(count, 5);
        for (int i = 0; i < count; ++i) {
            string text;
            if (!s.route(text)) return 0;
            fresh[i] = text;
        }
        messages_ = fresh;
    } else {
        for (int i = 0; i < count; ++i)
            if (!s.route(messages_[i])) return 0;
    }
    // No length travels with either usage block, so both ends must agree on the array sizes.
    for (int64_t& v : starter_)
        if (!s.route(v)) return 0;
    for (int64_t& v : step_)
        if (!s.route(v)) return 0;
    return 1;
}
