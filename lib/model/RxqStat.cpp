/*
 * Moves one usage record between its plain fields and tagged elements. encode routes the seven
 * specifications in a fixed order, fetch wraps the field behind one specification in a new
 * element, and do_insert reads an element back into that field. The two switches must stay in step
 * with each other and with encode. Specifications they don't know go on to Context.
 */
#include "model/RxqStat.h"

#include "model/ModelFields.h"
#include "stream/QwStream.h"

namespace {
Context* createRecord() {
    return new RxqStat;
}
}  // namespace

RxqStat::RxqStat() = default;
RxqStat::~RxqStat() = default;

void RxqStat::registerFactory() {
    ContextFactory::add_context_allocator(kType, createRecord);
}

int RxqStat::encode(QwStream& s) {
    // The chain stops at the first variable that fails, so the later ones are not routed and the
    // result is 0.
    return route_variable(s, kSpecCpuTotal) && route_variable(s, kSpecCpuSnapshot) &&
           route_variable(s, kSpecRealMemorySnapshot) &&
           route_variable(s, kSpecRealMemoryHighWater) &&
           route_variable(s, kSpecVirtualMemorySnapshot) &&
           route_variable(s, kSpecVirtualMemoryHighWater) &&
           route_variable(s, kSpecLargePageSnapshot);
}

Element* RxqStat::fetch(QW_Specification spec) {
    switch (spec) {
        case kSpecCpuTotal:
            // The allocator follows the width of the field: a 64-bit count such as 3000000000
            // would not fit through allocate_int, whose largest value is 2147483647.
            return Element::allocate_int64(cpuTotal);
        case kSpecCpuSnapshot:
            return Element::allocate_int(cpuSnapshot);
        case kSpecRealMemorySnapshot:
            return Element::allocate_int(realMemorySnapshot);
        case kSpecRealMemoryHighWater:
            return Element::allocate_int64(realMemoryHighWater);
        case kSpecVirtualMemorySnapshot:
            return Element::allocate_int64(virtualMemorySnapshot);
        case kSpecVirtualMemoryHighWater:
            return Element::allocate_int64(virtualMemoryHighWater);
        case kSpecLargePageSnapshot:
            return Element::allocate_int(largePageSnapshot);
        default:
            return Context::fetch(spec);
    }
}

int RxqStat::do_insert(QW_Specification spec, Element* e) {
    switch (spec) {
        case kSpecCpuTotal:
            // The result of read is passed straight back, so the caller learns when an element was
            // not accepted.
            return model_fields::read(e, cpuTotal);
        case kSpecCpuSnapshot:
            return model_fields::read(e, cpuSnapshot);
        case kSpecRealMemorySnapshot:
            return model_fields::read(e, realMemorySnapshot);
        case kSpecRealMemoryHighWater:
            return model_fields::read(e, realMemoryHighWater);
        case kSpecVirtualMemorySnapshot:
            return model_fields::read(e, virtualMemorySnapshot);
        case kSpecVirtualMemoryHighWater:
            return model_fields::read(e, virtualMemoryHighWater);
        case kSpecLargePageSnapshot:
            return model_fields::read(e, largePageSnapshot);
        default:
            return Context::do_insert(spec, e);
    }
}
