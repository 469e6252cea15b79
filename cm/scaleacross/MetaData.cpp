/*
 * Reads and writes the scale-across messages, and fills the tables that turn a type number into an
 * object and a field number into a name for the logs. registerFactories has to run before any
 * wrapper is decoded, because CarriedMessage::route creates the carried message through the
 * context factory. Each message routes its base's body and then its own fields, in the same order
 * for both directions, and stops at the first failure. Clusters, carried messages and allocations
 * are held by counted references, which the setters swap and the destructors release through those
 * same setters.
 */
#include "cm/scaleacross/MetaData.h"

#include "cm/records/TaskAllocation.h"
#include "cm/scaleacross/MetaRouting.h"
#include "log/Log.h"
#include "model/QwMCluster.h"
#include "stream/QwStream.h"
#include "thread/Thread.h"

using meta_route::logged;

namespace {

// Ties a type number to the function that makes an empty object of that type, ready for its body
// to be read.
struct Registration {
    QW_Type type;
    Context* (*create)();
};

// Each class has to declare its own kType and createNew. One that left out createNew would inherit
// its base's, so its number would yield a plain MetaOrder or MetaResponse that reads the step id
// and leaves the other fields in the stream.
constexpr Registration kMessages[] = {
    {MetaResourceAllocation::kType, &MetaResourceAllocation::createNew},
    {MetaData::kType, &MetaData::createNew},
    {MetaOrder::kType, &MetaOrder::createNew},
    {MetaOrderForScheduling::kType, &MetaOrderForScheduling::createNew},
    {MetaOrderUnassignResources::kType, &MetaOrderUnassignResources::createNew},
    {MetaOrderAssignResources::kType, &MetaOrderAssignResources::createNew},
    {MetaOrderStartStep::kType, &MetaOrderStartStep::createNew},
    {MetaOrderScheduleMaxSubStep::kType, &MetaOrderScheduleMaxSubStep::createNew},
    {MetaOrderSynchronize::kType, &MetaOrderSynchronize::createNew},
    {MetaOrderUnSynchronize::kType, &MetaOrderUnSynchronize::createNew},
    {MetaOrderSchedulingAid::kType, &MetaOrderSchedulingAid::createNew},
    {MetaResponse::kType, &MetaResponse::createNew},
    {MetaResponseForScheduling::kType, &MetaResponseForScheduling::createNew},
    {MetaResponseStepArrived::kType, &MetaResponseStepArrived::createNew},
    {MetaResponseMaxSubStep::kType, &MetaResponseMaxSubStep::createNew},
    {MetaResponseSchedulingAid::kType, &MetaResponseSchedulingAid::createNew},
    {MetaResponseSynchronize::kType, &MetaResponseSynchronize::createNew},
};

// Only for the logs: the name shown for a field number. Nothing here goes on the wire.
struct FieldName {
    QW_Specification spec;
    const char* name;
};

// The two wrappers use different numbers for their carried message, 124001 for orders and 125001
// for responses, under one name.
constexpr FieldName kFieldNames[] = {
    {MetaResourceAllocation::kTaskAllocations, "_task_allocations"},
    {MetaResourceAllocation::kStartTimeDelta, "_start_time_delta"},
    {MetaResourceAllocation::kIndexStartTimeDelta, "_index_start_time_delta"},
    {MetaData::kStepId, "_step_id"},
    {MetaOrderForScheduling::kMetaData, "(*_meta_data)"},
    {MetaResponseForScheduling::kMetaData, "(*_meta_data)"},
    {MetaOrderAssignResources::kAllocation, "(*_meta_resource_allocation)"},
    {MetaOrderStartStep::kDispatchTime, "_dispatch_time"},
    {MetaOrderScheduleMaxSubStep::kProposed, "_proposed_start_time_deltas"},
    {MetaOrderSchedulingAid::kDelta, "_time_delta_to_prior_T_NOW"},
    {MetaResponseMaxSubStep::kMaxSubSteps, "_max_sub_steps"},
    {MetaResponseSchedulingAid::kConsume, "_resource_consume_time_deltas"},
    {MetaResponseSchedulingAid::kRelease, "_resource_release_time_deltas"},
    {MetaResponseSchedulingAid::kFlags, "_flags"},
};

// A vector of deltas, emptied before it is read.
int routeDeltas(QwStream& s, Vector<int>& v) {
    // Only a decode empties the vector; doing so while encoding would send an empty list.
    if (s.decoding()) v.clear();
    return v.route(s);
}

}  // namespace

// Also registers the task allocations, which travel inside the allocation bodies.
void MetaData::registerFactories() {
    TaskAllocation::registerFactories();
    for (const Registration& r : kMessages) ContextFactory::add_context_allocator(r.type, r.create);
    for (const FieldName& f : kFieldNames) Element::add_specification_name(f.spec, f.name);
}

MetaData::~MetaData() {
    setSourceCluster(nullptr);
}

const char* MetaData::type_name() const {
    // Goes through the virtual sub_type, so a subclass gets its own name without overriding this
    // method.
    return Element::type_to_string(sub_type());
}

Element* MetaData::key() const {
    return Element::allocate_int(0);
}

void MetaData::setSourceCluster(QwMCluster* cluster) {
    if (cluster == source_) return;
    // The new reference is taken before the old one is dropped, so a cluster kept alive only
    // through the old one is not lost in between.
    if (cluster) cluster->get_ref("void MetaData::setSourceCluster(QwMCluster*)");
    if (source_) source_->rel_ref("void MetaData::setSourceCluster(QwMCluster*)");
    source_ = cluster;
}

// The whole body of the messages that add no field, such as MetaOrderSynchronize and
// MetaResponseStepArrived, and the opening part of all the others.
int MetaData::routeFastPath(QwStream& s) {
    return logged(s.route(_step_id), "_step_id", kStepId,
                  "virtual int MetaData::routeFastPath(QwStream&)");
}

// ---------------------------------------------------------------- carried messages

CarriedMessage::~CarriedMessage() {
    set(nullptr);
}

void CarriedMessage::set(MetaData* m) {
    // Setting the message already held changes no count. Without this test a repeated set would
    // still balance, but would touch the counter twice for nothing.
    if (m == carried_) return;
    if (m) m->get_ref("void setMetaData(MetaData*)");
    if (carried_) carried_->rel_ref("void setMetaData(MetaData*)");
    carried_ = m;
}

// Sends or reads a type number and then the body it calls for. A carried start order goes out as
// 165, its step id and its 32-bit dispatch time; the receiver reads 165, creates a
// MetaOrderStartStep and lets that read the rest. The step id thus travels twice, once in the
// wrapper and once in the carried message.
int CarriedMessage::route(QwStream& s, QW_Specification spec, const char* where) {
    if (!s.decoding()) {
        int type = carried_ ? static_cast<int>(carried_->sub_type()) : 0;
        int ok = s.route(type);
        // Nothing carried means the 0 is the whole field, and a type number that failed to go out
        // is not followed by a body.
        if (ok && carried_) ok = carried_->routeFastPath(s);
        return logged(ok, "(*_meta_data)", spec, where);
    }
    int type = 0;
    // When the number cannot be read, the message held before is dropped too, so a failed read
    // does not leave an old message looking like a new one.
    if (!s.route(type)) {
        set(nullptr);
        return logged(0, "(*_meta_data)", spec, where);
    }
    // Zero is a valid answer and the read succeeds. Users of metaData() must therefore expect
    // null.
    if (type == 0) {
        set(nullptr);
        return logged(1, "(*_meta_data)", spec, where);
    }
    // What a wrapper carries is one plain message; anything else (an unknown
    // type, another record, a wrapper inside a wrapper) cannot be read past,
    // so the whole list fails.
    Context* made = Context::allocate_context(type);
    auto* m = dynamic_cast<MetaData*>(made);
    // The factory also knows types that are not messages, hence the cast. Refusing wrappers keeps
    // the nesting at one level: a carried 162 or 171 ends here, so a peer cannot make this method
    // call itself again and again.
    if (!m || m->isWrapper()) {
        dprintfx(dbg::ERROR, "%s: a scale-across message cannot carry a record of type %s (%d).\n",
                 qw_program_name(), Element::type_to_string(type), type);
        // The object has not been passed to set and so has no reference to release; it is
        // discarded directly.
        Element::discard(made);
        set(nullptr);
        return logged(0, "(*_meta_data)", spec, where);
    }
    set(m);
    // The message is already held when its body is read, so on a failure the wrapper still owns it
    // and releases it later.
    return logged(m->routeFastPath(s), "(*_meta_data)", spec, where);
}

int MetaOrderForScheduling::routeFastPath(QwStream& s) {
    const char* const fn = "virtual int MetaOrderForScheduling::routeFastPath(QwStream&)";
    return routeWithCarried(s, kMetaData, fn);
}

int MetaResponseForScheduling::routeFastPath(QwStream& s) {
    const char* const fn = "virtual int MetaResponseForScheduling::routeFastPath(QwStream&)";
    return routeWithCarried(s, kMetaData, fn);
}

// ---------------------------------------------------------------- orders

MetaOrderAssignResources::~MetaOrderAssignResources() {
    setAllocation(nullptr);
}

// The allocation is shared, not copied: a change made to it after this call shows in what is sent.
void MetaOrderAssignResources::setAllocation(MetaResourceAllocation* a) {
    if (a == allocation_) return;
    if (a) a->get_ref("void MetaOrderAssignResources::setAllocation(MetaResourceAllocation*)");
    if (allocation_)
        allocation_->rel_ref(
            "void MetaOrderAssignResources::setAllocation(MetaResourceAllocation*)");
    allocation_ = a;
}

int MetaOrderAssignResources::routeFastPath(QwStream& s) {
    const char* const fn = "virtual int MetaOrderAssignResources::routeFastPath(QwStream&)";
    if (!MetaOrder::routeFastPath(s)) return 0;
    // The receiver always gets an allocation body, and keeps only what it read.
    if (s.decoding() || !allocation_) setAllocation(new MetaResourceAllocation);
    // No type number stands before this body, unlike a carried message, so the receiver cannot
    // tell that one is absent; hence the empty allocation made above. Reading into a new object
    // also leaves alone an allocation that others may still refer to.
    return logged(allocation_->routeFastPath(s), "(*_meta_resource_allocation)", kAllocation, fn);
}

// The member is 64 bits wide but the field is 32, so times up to 2147483647 come back unchanged.
int MetaOrderStartStep::routeFastPath(QwStream& s) {
    const char* const fn = "virtual int MetaOrderStartStep::routeFastPath(QwStream&)";
    return MetaOrder::routeFastPath(s) &&
           logged(s.route32(_dispatch_time), "_dispatch_time", kDispatchTime, fn);
}

int MetaOrderScheduleMaxSubStep::routeFastPath(QwStream& s) {
    const char* const fn = "virtual int MetaOrderScheduleMaxSubStep::routeFastPath(QwStream&)";
    return MetaOrder::routeFastPath(s) && logged(routeDeltas(s, _proposed_start_time_deltas),
                                                 "_proposed_start_time_deltas", kProposed, fn);
}

int MetaOrderSchedulingAid::routeFastPath(QwStream& s) {
    const char* const fn = "virtual int MetaOrderSchedulingAid::routeFastPath(QwStream&)";
    return MetaOrder::routeFastPath(s) &&
           logged(s.route(_time_delta_to_prior_T_NOW), "_time_delta_to_prior_T_NOW", kDelta, fn);
}

// ---------------------------------------------------------------- responses

int MetaResponseMaxSubStep::routeFastPath(QwStream& s) {
    // The offers are records with bodies of their own, so they go through the list helper and not
    // through routeDeltas.
    const char* const fn = "virtual int MetaResponseMaxSubStep::routeFastPath(QwStream&)";
    return MetaResponse::routeFastPath(s) &&
           logged(meta_route::routeList(_max_sub_steps, s), "_max_sub_steps", kMaxSubSteps, fn);
}

// The fields have no marks between them on the wire, so both sides must keep this order: consume
// deltas, release deltas, flags.
int MetaResponseSchedulingAid::routeFastPath(QwStream& s) {
    const char* const fn = "virtual int MetaResponseSchedulingAid::routeFastPath(QwStream&)";
    if (!MetaResponse::routeFastPath(s)) return 0;
    if (!logged(routeDeltas(s, _resource_consume_time_deltas), "_resource_consume_time_deltas",
                kConsume, fn))
        return 0;
    if (!logged(routeDeltas(s, _resource_release_time_deltas), "_resource_release_time_deltas",
                kRelease, fn))
        return 0;
    // Older peers neither send nor read the flags: the receiver keeps 0.
    if (Thread::peerVersionOr212() < kFlagsVersion) return 1;
    // Reached from protocol version 181 on; with a peer at 180 the method has already returned
    // success. Both ends must make the same choice, or the reader would take the next bytes in the
    // stream for the flags.
    return logged(s.route(_flags), "_flags", kFlags, fn);
}
