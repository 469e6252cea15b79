#include "model/QwClusterRecord.h"

#include "model/ModelFields.h"
#include "stream/QwStream.h"

namespace {
Context* createRecord() {
    return new QwClusterRecord;
}
}  // namespace

QwClusterRecord::QwClusterRecord() = default;
QwClusterRecord::~QwClusterRecord() = default;

void QwClusterRecord::registerFactory() {
    ContextFactory::add_context_allocator(kType, createRecord);
}

int QwClusterRecord::encode(QwStream& s) {
    return route_variable(s, kSpecName) && route_variable(s, kSpecCentralManagers) &&
           route_variable(s, kSpecServingCm) && route_variable(s, kSpecNegotiatorInterval) &&
           route_variable(s, kSpecSchedulerType) && route_variable(s, kSpecKestraneSupport) &&
           route_variable(s, kSpecKestranePresent) && route_variable(s, kSpecMachprio) &&
           route_variable(s, kSpecSysprio);
}

Element* QwClusterRecord::fetch(QW_Specification spec) {
    switch (spec) {
        case kSpecName:
            return Element::allocate_string(name);
        case kSpecCentralManagers:
            return model_fields::element(centralManagers);
        case kSpecServingCm:
            return Element::allocate_string(servingCm);
        case kSpecNegotiatorInterval:
            return Element::allocate_int(negotiatorInterval);
        case kSpecSchedulerType:
            return Element::allocate_int(schedulerType);
        case kSpecKestraneSupport:
            return Element::allocate_int(kestraneSupport);
        case kSpecKestranePresent:
            return Element::allocate_int(kestranePresent);
        case kSpecMachprio:
            return Element::allocate_string(machprio);
        case kSpecSysprio:
            return Element::allocate_string(sysprio);
        default:
            return Context::fetch(spec);
    }
}

int QwClusterRecord::do_insert(QW_Specification spec, Element* e) {
    switch (spec) {
        case kSpecName:
            return model_fields::read(e, name);
        case kSpecCentralManagers:
            return model_fields::read(e, centralManagers);
        case kSpecServingCm:
            return model_fields::read(e, servingCm);
        case kSpecNegotiatorInterval:
            return model_fields::read(e, negotiatorInterval);
        case kSpecSchedulerType:
            return model_fields::read(e, schedulerType);
        case kSpecKestraneSupport:
            return model_fields::read(e, kestraneSupport);
        case kSpecKestranePresent:
            return model_fields::read(e, kestranePresent);
        case kSpecMachprio:
            return model_fields::read(e, machprio);
        case kSpecSysprio:
            return model_fields::read(e, sysprio);
        default:
            return Context::do_insert(spec, e);
    }
}
