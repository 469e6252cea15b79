/*
 * Builds the allocation that ties a reservation record and its machines to the timeline, and the
 * holder that moves its charge in the ledger. The allocation keeps counted references for its
 * whole life, and the holder reads id, start and machines through it. The holder's ledger step
 * acts on whatever range of virtual spaces is current, so it is reached through the ranged
 * operations of the base class, which set that range first and restore it afterwards.
 */
#include "cm/timeline/ReservationHolder.h"

#include "cm/records/cmMachine.h"
#include "cm/timeline/PreemptResourcesTracker.h"
#include "log/Log.h"
#include "model/Reservation.h"
#include "stream/QwStream.h"
#include "util/Context.h"

namespace {

constexpr int64_t kEndOf32 = 2147483647;

}  // namespace

ReservationAllocation::ReservationAllocation(Context* reservation, const string& id,
                                             int64_t start, int64_t setupLead, int duration,
                                             const SimpleVector<cmMachine*>& machines)
    : reservation_(reservation), id_(id), setupLead_(setupLead), duration_(duration) {
    startTime = start;
    virtualSpace = 0;
    // Each reference taken here is paired with a release in the destructor. Null machines are
    // skipped, so machines_ holds no nulls and later loops use its entries untested.
    if (reservation_) reservation_->get_ref("ReservationAllocation");
    for (int i = 0; i < machines.size(); ++i) {
        cmMachine* m = machines[i];
        if (!m) continue;
        m->get_ref("ReservationAllocation");
        machines_.insert(m);
    }
}

ReservationAllocation::~ReservationAllocation() {
    for (int i = 0; i < machines_.size(); ++i) machines_[i]->rel_ref("ReservationAllocation");
    machines_.clear();
    if (partition_) partition_->rel_ref("ReservationAllocation");
    if (reservation_) reservation_->rel_ref("ReservationAllocation");
}

void ReservationAllocation::setPartition(Context* partition) {
    if (partition == partition_) return;
    // The new partition is referenced before the old one is released, and setting the same
    // partition again changes no count.
    if (partition) partition->get_ref("ReservationAllocation");
    if (partition_) partition_->rel_ref("ReservationAllocation");
    partition_ = partition;
}

ReservationAllocation* findReservationAllocation(SimpleVector<ResourceAllocation*>& list,
                                                 const string& id, int64_t start) {
    // Both ids are cut to their base, so any occurrence's id matches its reservation; the start
    // then picks the occurrence.
    const string base = cut_occurrence_id(id).first;
    for (int i = 0; i < list.size(); ++i) {
        auto* a = dynamic_cast<ReservationAllocation*>(list[i]);
        if (a && a->startTime == start && cut_occurrence_id(a->reservationId()).first == base)
            return a;
    }
    return nullptr;
}

int64_t ReservationAllocation::getStartTime() {
    return startTime - setupLead_;
}

int64_t ReservationAllocation::expectedEndTime() {
    int64_t end = 0;
    // A start of 2147483000 with a duration of 1000 gives 2147484000, which is past the limit, so
    // 2147483647 is returned.
    if (__builtin_add_overflow(startTime, static_cast<int64_t>(duration_), &end) || end > kEndOf32)
        return kEndOf32;
    return end;
}

ResourceUpdatingContainer* ReservationAllocation::createResourceUpdatingContainer() {
    // The holder made here does not own the allocation, so the allocation must outlive it.
    return new ResourceUpdatingCMReservationContainer(this, expectedEndTime(), false);
}

ResourceUpdatingCMReservationContainer::~ResourceUpdatingCMReservationContainer() {
    if (owns_allocation) delete allocation_;
}

int64_t ResourceUpdatingCMReservationContainer::getStartTime() {
    return allocation_ ? allocation_->getStartTime() : 0;
}

string ResourceUpdatingCMReservationContainer::name() {
    return allocation_ ? allocation_->reservationId() : string();
}

void ResourceUpdatingCMReservationContainer::dprintfMe() {
    dprintfx(0x100000, "BF PR: end time of %s (res) is at %d\n", name().c_str(), i64toi32(end_));
}

bool ResourceUpdatingCMReservationContainer::holdsOccurrence(const string& id,
                                                             int64_t start) const {
    // Ids are compared whole here, unlike in findReservationAllocation.
    return allocation_ && allocation_->reservationId() == id && allocation_->startTime == start;
}

int ResourceUpdatingCMReservationContainer::defaultFirst() {
    return allocationFirstSpace(allocation_);
}

void ResourceUpdatingCMReservationContainer::ledger(bool increase) {
    if (!allocation_) return;
    SimpleVector<cmMachine*>& ms = allocation_->machines();
    PreemptResourcesTracker::lockMachinesOf(ms);
    for (int i = 0; i < ms.size(); ++i) {
        cmMachine* m = ms[i];
        // The requirement is shared state of the machine: it is set to one unit for this move and
        // reset afterwards, all under the machine locks.
        m->reservation_usage.resetRequirement();
        m->reservation_usage.increaseRequirement(1);
        if (increase)
            m->increaseVirtualResourcesByRequirements(cmMachine::MACHINE_RESERVATION);
        else
            m->decreaseVirtualResourcesByRequirements(cmMachine::MACHINE_RESERVATION);
        m->reservation_usage.resetRequirement();
    }
    PreemptResourcesTracker::unlockMachinesOf(ms);
}
