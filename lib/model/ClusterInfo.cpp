/*
 * Gives a job's multi-cluster record its tagged form. registerFactory ties type 159 to createNew
 * and names the seven fields. encode routes them in a fixed order, while fetch and do_insert
 * translate between field numbers and the public members: strings and lists of strings. A new
 * field has to be added in each of these four places to be named, sent and read back.
 */
#include "model/ClusterInfo.h"

#include "model/ModelFields.h"
#include "stream/QwStream.h"

ClusterInfo::ClusterInfo() = default;
ClusterInfo::~ClusterInfo() = default;

// The allocator is registered under the record type, 159, while the names go under the field
// numbers, 122001 to 122007; neither number is derived from the other.
void ClusterInfo::registerFactory() {
    ContextFactory::add_context_allocator(kType, &ClusterInfo::createNew);
    Element::add_specification_name(kSubmittingUser, "ClusterInfoSubmittingUser");
    Element::add_specification_name(kSchedulingCluster, "ClusterInfoSchedulingCluster");
    Element::add_specification_name(kSubmittingCluster, "ClusterInfoSubmittingCluster");
    Element::add_specification_name(kSubmittingHost, "ClusterInfoSubmittingHost");
    Element::add_specification_name(kScheddHosts, "ClusterInfoScheddHosts");
    Element::add_specification_name(kReceivedThrough, "ClusterInfoReceivedThrough");
    Element::add_specification_name(kRequestedClusters, "ClusterInfoRequestedClusters");
}

int ClusterInfo::encode(QwStream& s) {
    for (QW_Specification spec :
         {kSubmittingUser, kSchedulingCluster, kSubmittingCluster, kSubmittingHost, kScheddHosts,
          kReceivedThrough, kRequestedClusters})
        if (!route_variable(s, spec)) return 0;
    return 1;
}

Element* ClusterInfo::fetch(QW_Specification spec) {
    switch (spec) {
        case kSubmittingUser:
            return Element::allocate_string(submittingUser);
        case kSchedulingCluster:
            return Element::allocate_string(schedulingCluster);
        case kSubmittingCluster:
            return Element::allocate_string(submittingCluster);
        case kSubmittingHost:
            return Element::allocate_string(submittingHost);
        case kScheddHosts:
            return model_fields::element(scheddHosts);
        case kReceivedThrough:
            return model_fields::element(receivedThrough);
        case kRequestedClusters:
            return model_fields::element(requestedClusters);
        // Field numbers this class does not know go to the base class, here and in do_insert.
        default:
            return Context::fetch(spec);
    }
}

// The lists read here also decide two answers of the record: any entry in receivedThrough makes
// isRemote true, and requestedClusters makes anyCluster true when it is empty or holds just "any".
// With "any" and a second name, anyCluster is false.
int ClusterInfo::do_insert(QW_Specification spec, Element* e) {
    switch (spec) {
        case kSubmittingUser:
            return model_fields::read(e, submittingUser);
        case kSchedulingCluster:
            return model_fields::read(e, schedulingCluster);
        case kSubmittingCluster:
            return model_fields::read(e, submittingCluster);
        case kSubmittingHost:
            return model_fields::read(e, submittingHost);
        case kScheddHosts:
            return model_fields::read(e, scheddHosts);
        case kReceivedThrough:
            return model_fields::read(e, receivedThrough);
        case kRequestedClusters:
            return model_fields::read(e, requestedClusters);
        default:
            return Context::do_insert(spec, e);
    }
}
