/*
 * Keeps the offers and the scheduling aid received for a step, grouped by cluster, with one
 * counted reference for each place that points at a record. An offer filed both in offers and in
 * offersByReleaseTime thus has two references, and the destructor gives back both. The table comes
 * from ScaleAcrossClusterResources::of and a cluster's record from do_get or find; nothing here
 * takes a lock, so that is left to the caller.
 */
#include "cm/scaleacross/ScaleAcrossClusterResources.h"

#include <utility>

#include "cm/records/ScaleAcrossStepData.h"
#include "cm/scaleacross/MetaData.h"
#include "log/Log.h"
#include "model/QwMCluster.h"

namespace {
const char* const kLabel = "ClusterMetaResourceAllocations";
}  // namespace

ClusterMetaResourceAllocations::ClusterMetaResourceAllocations(QwMCluster* c) : cluster(c) {
    if (cluster) cluster->get_ref(kLabel);
}

ClusterMetaResourceAllocations::~ClusterMetaResourceAllocations() {
    for (MetaResourceAllocation* o : offers)
        if (o) o->rel_ref(kLabel);
    for (MetaResourceAllocation* o : offersByReleaseTime)
        if (o) o->rel_ref(kLabel);
    if (schedulingAid) schedulingAid->rel_ref(kLabel);
    if (cluster) cluster->rel_ref(kLabel);
}

void ClusterMetaResourceAllocations::addOffer(MetaResourceAllocation* offer) {
    if (!offer) return;
    offer->get_ref(kLabel);
    offers.push_back(offer);
}

void ClusterMetaResourceAllocations::saveOffer(MetaResourceAllocation* offer) {
    if (!offer) return;
    for (MetaResourceAllocation*& o : offers) {
        if (!o || o->_start_time_delta != offer->_start_time_delta) continue;
        dprintfx(dbg::PARAMS,
                 "SA: saveMetaResourceAllocation(): replace mra at start_time_delta = %d\n",
                 offer->_start_time_delta);
        // The new reference is taken before the old one is released, so saving the very offer
        // already stored cannot drop its last reference.
        offer->get_ref(kLabel);
        o->rel_ref(kLabel);
        o = offer;
        return;
    }
    offer->get_ref(kLabel);
    offers.push_back(offer);
    // Moves the new offer forward from the end: with deltas 0, 300 and 900 stored, 600 passes 900
    // and stops behind 300. This relies on the list being in ascending order already, which
    // addOffer does not see to.
    for (size_t i = offers.size() - 1;
         i > 0 && offers[i]->_start_time_delta < offers[i - 1]->_start_time_delta; --i)
        std::swap(offers[i], offers[i - 1]);
}

void ClusterMetaResourceAllocations::setOfferAt(size_t i, MetaResourceAllocation* offer) {
    if (i >= offersByReleaseTime.size()) return;
    if (offer) offer->get_ref(kLabel);
    if (offersByReleaseTime[i]) offersByReleaseTime[i]->rel_ref(kLabel);
    offersByReleaseTime[i] = offer;
}

void ClusterMetaResourceAllocations::resetOffersByReleaseTime(size_t n) {
    for (MetaResourceAllocation* o : offersByReleaseTime)
        if (o) o->rel_ref(kLabel);
    offersByReleaseTime.assign(n, nullptr);
}

void ClusterMetaResourceAllocations::setSchedulingAid(MetaResponseSchedulingAid* aid) {
    if (aid == schedulingAid) return;
    if (aid) aid->get_ref(kLabel);
    if (schedulingAid) schedulingAid->rel_ref(kLabel);
    schedulingAid = aid;
}

ClusterMetaResourceAllocations* ScaleAcrossClusterResources::find(QwMCluster* cluster) const {
    for (const auto& r : records_)
        if (r->cluster == cluster) return r.get();
    return nullptr;
}

ClusterMetaResourceAllocations* ScaleAcrossClusterResources::do_get(QwMCluster* cluster) {
    if (ClusterMetaResourceAllocations* r = find(cluster)) return r;
    // Records are held by pointer, so one handed out earlier stays valid when the vector grows;
    // clear ends its life.
    records_.push_back(std::make_unique<ClusterMetaResourceAllocations>(cluster));
    return records_.back().get();
}

ScaleAcrossClusterResources& ScaleAcrossClusterResources::of(ScaleAcrossStepData& data) {
    if (!data.offers) data.offers = std::make_shared<ScaleAcrossClusterResources>();
    // The cast is unchecked, so nothing but a ScaleAcrossClusterResources may be stored in
    // data.offers.
    return *std::static_pointer_cast<ScaleAcrossClusterResources>(data.offers);
}
