// The timeline's resource holders and the top dog's holder and end.
#include "cm/timeline/ResourceUpdatingContainer.h"

#include "cm/records/StepNeighbours.h"
#include "cm/records/cmStep.h"
#include "cm/timeline/PreemptResourcesTracker.h"
#include "cm/timeline/SchedWindow.h"
#include "cm/timeline/StepCharge.h"
#include "cm/timeline/StepContainers.h"
#include "log/Log.h"
#include "model/VirtualSpaces.h"
#include "stream/QwStream.h"

namespace {

constexpr uint64_t kBackfill = 0x100000;

// Runs the ledger with the virtual spaces' range set to first..last and
// puts the range back.
template <class Fn>
void overRange(int first, int last, Fn fn) {
    // The range is state shared by all users of the virtual spaces, so it is saved and put back.
    // With 0..7 current and a call for 2..5, the ledger sees 2..5 and the caller finds 0..7 again.
    VirtualSpaces& vs = virtual_spaces();
    const int cur = vs.current();
    const int end = vs.last();
    vs.setCurrentAndRangeEnd(first, last);
    fn();
    vs.setCurrentAndRangeEnd(cur, end);
}

}  // namespace

int allocationFirstSpace(ResourceAllocation* allocation) {
    // A null allocation and a negative space both give 0: an allocation marked -1 starts at V0,
    // one in space 3 starts at 3.
    const int v = allocation ? allocation->virtualSpace : 0;
    return v > 0 ? v : 0;
}

// ---------------------------------------------------------------- base

void ResourceUpdatingContainer::increaseVirtualResources() {
    // Goes on to the ranged form, which tests enabled and sets the range. The end of the range is
    // worked out from the expected end at each call, so an increase matches an earlier decrease
    // only if neither the end nor the spaces changed in between.
    increaseVirtualResources(defaultFirst(),
                             virtual_spaces().computeLastInterferingVirtualSpace(getExpectedEndTime()));
}

void ResourceUpdatingContainer::decreaseVirtualResources() {
    decreaseVirtualResources(defaultFirst(),
                             virtual_spaces().computeLastInterferingVirtualSpace(getExpectedEndTime()));
}

void ResourceUpdatingContainer::increaseVirtualResources(int first, int last) {
    // Disabling a holder between a decrease and its increase leaves the charge in place, since
    // both directions are skipped.
    if (!enabled) return;
    overRange(first, last, [&] { ledger(true); });
}

void ResourceUpdatingContainer::decreaseVirtualResources(int first, int last) {
    if (!enabled) return;
    overRange(first, last, [&] { ledger(false); });
}

// ---------------------------------------------------------------- list

ResourceUpdatingContainerList::~ResourceUpdatingContainerList() {
    // Members are owned, so a holder put in the list must not be deleted elsewhere.
    for (ResourceUpdatingContainer* m : members) delete m;
}

void ResourceUpdatingContainerList::increaseVirtualResources() {
    if (!enabled) return;
    // Each member uses its own default range; the list's own start and end play no part. The list
    // overrides all four operations, so its empty ledger is not what moves the members.
    for (ResourceUpdatingContainer* m : members) m->increaseVirtualResources();
}

void ResourceUpdatingContainerList::decreaseVirtualResources() {
    if (!enabled) return;
    for (ResourceUpdatingContainer* m : members) m->decreaseVirtualResources();
}

void ResourceUpdatingContainerList::increaseVirtualResources(int first, int last) {
    if (!enabled) return;
    // All members get the same range, but each still tests its own enabled flag, so one can be
    // switched off without the rest.
    for (ResourceUpdatingContainer* m : members) m->increaseVirtualResources(first, last);
}

void ResourceUpdatingContainerList::decreaseVirtualResources(int first, int last) {
    if (!enabled) return;
    for (ResourceUpdatingContainer* m : members) m->decreaseVirtualResources(first, last);
}

void ResourceUpdatingContainerList::dprintfMe() {
    for (ResourceUpdatingContainer* m : members) m->dprintfMe();
}

// ---------------------------------------------------------------- running step

ResourceUpdatingCMStepContainer::ResourceUpdatingCMStepContainer(cmStep* step, int64_t start,
                                                                 int64_t end, int method)
    : preemptMethod(method), step_(step), end_(end), start_(start) {
    // The reference keeps the step alive as long as the holder, which reads its id and charges
    // through it at any time.
    if (step_) step_->get_ref("ResourceUpdatingCMStepContainer");
}

ResourceUpdatingCMStepContainer::~ResourceUpdatingCMStepContainer() {
    if (step_) step_->rel_ref("ResourceUpdatingCMStepContainer");
}

string ResourceUpdatingCMStepContainer::name() {
    return step_ ? step_->id() : string();
}

void ResourceUpdatingCMStepContainer::dprintfMe() {
    dprintfx(kBackfill, "BF PR: end time of %s (r) is at %d\n", name().c_str(), i64toi32(end_));
}

// Returns a pointer into charge_, so a caller should not keep it past the next call: a new epoch
// or method can replace the charge. Null sends ledger to the tracker instead.
const StepCharge* ResourceUpdatingCMStepContainer::charge() {
    if (!StepCharge::enabled()) return nullptr;
    const uint64_t epoch = virtual_spaces().epoch();
    // Three things force a new lookup: no charge yet, a new epoch, or a changed preemptMethod,
    // which is a public field and may be set after construction. A lookup that gave null is tried
    // again at the next call.
    if (!charge_ || chargeEpoch_ != epoch || charge_->method != preemptMethod) {
        charge_ = StepCharge::kept(step_, preemptMethod);
        chargeEpoch_ = epoch;
    }
    return charge_.get();
}

void ResourceUpdatingCMStepContainer::ledger(bool increase) {
    // With a kept charge the move is a batch of one, over the range that the ranged operation has
    // just made current. Otherwise the tracker walks the step under its own locks.
    if (charge()) {
        VirtualSpaces& vs = virtual_spaces();
        ChargeBatch batch(increase);
        batch.add(this, vs.current(), vs.last());
        batch.apply();
        return;
    }
    if (increase)
        PreemptResourcesTracker::increaseVirtualResourcesWithLockingBy(step_, preemptMethod);
    else
        PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy(step_, preemptMethod);
}

// ---------------------------------------------------------------- starting step

ResourceUpdatingStartingCMStepContainer::ResourceUpdatingStartingCMStepContainer(
    StartingCMStepContainer* record, int64_t start, int64_t end)
    : preemptMethod(record ? record->preemptMethod : PreemptResourcesTracker::TERMINATE),
      record_(record),
      start_(start),
      end_(end) {}

string ResourceUpdatingStartingCMStepContainer::name() {
    // Both the record and its step may be null, and the name is then empty.
    return record_ && record_->step ? record_->step->id() : string();
}

void ResourceUpdatingStartingCMStepContainer::dprintfMe() {
    dprintfx(kBackfill, "BF PR: end time of %s (s) is at %d\n", name().c_str(), i64toi32(end_));
}

// Uses the tracker's extra operations, which take the record and not just its step, because such a
// step is charged only for what its victims do not free.
void ResourceUpdatingStartingCMStepContainer::ledger(bool increase) {
    if (increase)
        PreemptResourcesTracker::increaseVirtualResourcesWithLockingByExtra(record_, preemptMethod,
                                                                           nullptr);
    else
        PreemptResourcesTracker::decreaseVirtualResourcesWithLockingByExtra(record_, preemptMethod,
                                                                           nullptr);
}

// ---------------------------------------------------------------- top dog

int64_t TopDog::expectedEndTime() {
    // Without a step the top dog has no length: a start of 500 gives an end of 500.
    return step ? step->expectedEndTime(startTime) : startTime;
}

ResourceUpdatingContainer* TopDog::createResourceUpdatingContainer() {
    // The holder only borrows the top dog, which must outlive it.
    return new ResourceUpdatingTopDogContainer(this, PreemptResourcesTracker::TERMINATE);
}

int64_t ResourceUpdatingTopDogContainer::getStartTime() {
    return dog_ ? dog_->getStartTime() : 0;
}

int64_t ResourceUpdatingTopDogContainer::getExpectedEndTime() {
    // Asked of the top dog each time, not stored as in the other holders, so a changed start shows
    // at once in the end and in the default range.
    return dog_ ? dog_->expectedEndTime() : 0;
}

// Answers for another step placed at this top dog's start, without changing the top dog. A null
// step gives the start itself.
int64_t ResourceUpdatingTopDogContainer::getExpectedEndTime(cmStep* step) {
    return step ? step->expectedEndTime(getStartTime()) : getStartTime();
}

string ResourceUpdatingTopDogContainer::name() {
    return dog_ && dog_->step ? dog_->step->id() : string();
}

void ResourceUpdatingTopDogContainer::dprintfMe() {
    dprintfx(kBackfill, "BF PR: end time of %s (td) is at %d; start time is at %d\n",
             name().c_str(), i64toi32(getExpectedEndTime()), i64toi32(getStartTime()));
}

int ResourceUpdatingTopDogContainer::defaultFirst() {
    return allocationFirstSpace(dog_);
}

void ResourceUpdatingTopDogContainer::ledger(bool increase) {
    // The step is read from the top dog at each move, so a decrease and its increase balance only
    // while the top dog keeps the same step.
    cmStep* step = dog_ ? dog_->step : nullptr;
    if (increase)
        PreemptResourcesTracker::increaseVirtualResourcesWithLockingBy(step, preemptMethod);
    else
        PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy(step, preemptMethod);
}

// ---------------------------------------------------------------- window

int64_t ResourceUpdatingSchedWindowAllocationContainer::getStartTime() {
    return allocation_ ? allocation_->windowStartTime() : 0;
}

string ResourceUpdatingSchedWindowAllocationContainer::name() {
    cmStep* s = allocation_ ? allocation_->windowStep() : nullptr;
    return s ? s->id() : string();
}

void ResourceUpdatingSchedWindowAllocationContainer::dprintfMe() {
    dprintfx(kBackfill, "BF PR: end time of %s (SW) is at %d; start time is at %d\n",
             name().c_str(), i64toi32(end_), i64toi32(getStartTime()));
}

int ResourceUpdatingSchedWindowAllocationContainer::defaultFirst() {
    return allocationFirstSpace(allocation_);
}

void ResourceUpdatingSchedWindowAllocationContainer::ledger(bool increase) {
    // Reached through the allocation and its window at each call, since a window can let go of its
    // step while the allocation still exists.
    cmStep* step = allocation_ ? allocation_->windowStep() : nullptr;
    if (increase)
        PreemptResourcesTracker::increaseVirtualResourcesWithLockingBy(step, preemptMethod);
    else
        PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy(step, preemptMethod);
}
