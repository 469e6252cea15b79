// Reusable partitions: a partition this daemon booted stays booted after its
// step when reuse is on, and a later step whose request it matches exactly
// runs on it without a boot. At a cycle's start the waiting steps claim the
// reusable partitions they could use, so that new partitions built during
// the cycle avoid their components; the reuse attempt comes before a new
// partition is built.
#include <algorithm>

#include "cm/ks/KsLog.h"
#include "cm/ks/KsPlacement.h"
#include "cm/ks/KsStep.h"
#include "cm/ks/cmKsMachine.h"
#include "cm/ks/cmKsPartition.h"
#include "cm/ks/cmKsPartitionManager.h"
#include "thread/NamedLock.h"

namespace {

const char* const kCheck = "check_kestrane_reusable_partition";
const char* const kReuse = "schedule_kestrane_by_reusable_partition";

}  // namespace

// Tests the request against the partition as it stands, cheapest refusals first, and changes
// neither. A size is looked at before a shape; a request with neither is refused. Whether the
// components are free is not asked here but by the caller's schedule test.
int KsPlacement::check_kestrane_reusable_partition(KsStep* step, cmKsPartition* P) {
    const char* const name = P->name.c_str();
    const string id = step->ksStepId();
    if (!cmKsPartitionManager::isReusable(P)) {
        dprintfx(ksdbg::LOADING, "KS: %s: partition \"%s\" is not reusable\n", kCheck, name);
        return -1;
    }
    const KsRequest req = step->ksRequest();
    // A step that merely prefers a torus takes either connection; any other request must match the
    // partition's connection exactly.
    if (req.connection != KS_PREFER_TORUS && req.connection != P->connection) {
        dprintfx(ksdbg::LOADING, "KS: %s: partition \"%s\" conn %s different from req conn %s\n",
                 kCheck, name, connectionName(P->connection), connectionName(req.connection));
        return -1;
    }
    if (P->isOnDrain(step)) return -1;
    if (req.size > 0) {
        const int B = bpCnodes();
        if (B <= 0) return -1;  // no inventory: nothing can be sized
        const int A = allowedSize(requestedSize(req.size));
        // The number of whole base partitions. It is 0 for a size below one base partition, and
        // then the allowed size itself is compared.
        const int n = A / B;
        if (n > m_.bpCount()) {
            dprintfx(ksdbg::LOADING,
                     "KS: %s: step %s requests more c-nodes than this machine physically contains "
                     "(step req %d, ks has %d)\n",
                     kCheck, id.c_str(), A, B * m_.bpCount());
            return -1;
        }
        int actual = A;
        // The partition built for this size may be larger than asked, because sizes without a box
        // shape borrow the shapes of the next larger one. On a 2x2x2 machine with 512 nodes per
        // base partition, 2560 nodes give n = 5, whose entry holds 2x2x2, so actual is 4096. The
        // first shape is enough, as all shapes of an entry have the same volume.
        if (n > 0 && static_cast<size_t>(n) < m_.sizeToShapes.size() &&
            !m_.sizeToShapes[static_cast<size_t>(n)].empty())
            actual = m_.sizeToShapes[static_cast<size_t>(n)].front().volume() * B;
        dprintfx(ksdbg::DECISIONS, "KS: %s: req_size=%d; actual_size=%d c-nodes\n", kCheck,
                 req.size, actual);
        // Equality is required: a larger partition is refused as well as a smaller one.
        if (actual != P->cnodeCount) {
            dprintfx(ksdbg::DECISIONS, "KS: %s: need %d; \"%s\" has %d c-nodes; can't use it.\n",
                     kCheck, actual, name, P->cnodeCount);
            return -1;
        }
    } else if (req.shape.x > 0) {
        std::vector<Size3D> shapes;
        // With rotation allowed, only the orders that fit the machine are compared. Without it the
        // shape must match side by side, so 1x2x4 does not match a partition of 2x1x4.
        if (req.rotate)
            m_.addValidRotationsOf(req.shape, shapes);
        else
            shapes.push_back(req.shape);
        dprintfx(ksdbg::DECISIONS,
                 "KS: %s: req_shape=%dx%dx%d BPs, rotate=%s; \"%s\" shape=%dx%dx%d\n", kCheck,
                 req.shape.x, req.shape.y, req.shape.z, req.rotate ? "T" : "F", name, P->shape.x,
                 P->shape.y, P->shape.z);
        bool fits = false;
        for (const Size3D& s : shapes) {
            if (s == P->shape) {
                fits = true;
                break;
            }
            dprintfx(ksdbg::DECISIONS,
                     "KS: %s: req_shape %dx%dx%d doesn't fit partition shape %dx%dx%d\n", kCheck,
                     s.x, s.y, s.z, P->shape.x, P->shape.y, P->shape.z);
        }
        if (!fits) {
            dprintfx(ksdbg::DECISIONS, "KS: %s: no shape fits partition shape.\n", kCheck);
            return -1;
        }
    } else {
        if (!req.partition.empty())
            dprintfx(ksdbg::DECISIONS,
                     "KS: %s: can't use reusable: step requests partition \"%s\" explicitly\n",
                     kCheck, req.partition.c_str());
        else
            dprintfx(ksdbg::ALWAYS,
                     "KS: ERROR in %s: step %s does not request to be scheduled by "
                     "partition/size/shape\n",
                     kCheck, id.c_str());
        return -1;
    }
    dprintfx(ksdbg::LOADING, "KS: %s: step %s can use partition %s.\n", kCheck, id.c_str(), name);
    return 0;
}

// Takes the first partition in the manager's order that passes; candidates are not weighed against
// each other. Returns -1 without adding a reason, so the caller can go on to build a new
// partition.
int KsPlacement::schedule_kestrane_by_reusable_partition(KsStep* step) {
    std::vector<cmKsPartition*> R;
    pm_.getReusablePartitions(R);
    dprintfx(ksdbg::DECISIONS, "KS: %s: found %d total reusable partitions\n", kReuse,
             static_cast<int>(R.size()));
    if (R.empty()) return -1;
    // The schedule test works with the requirements on the components, so those of an earlier
    // attempt are cleared first.
    m_.initializeRequirementsOnResources(nullptr);
    for (cmKsPartition* P : R) {
        // A virtual use other than 0 means that the partition is already taken in the spaces
        // looked at, even if it matches the request.
        if (const int used = P->exclusive.getVirtual(); used != 0) {
            dprintfx(ksdbg::DECISIONS,
                     "KS: %s: step %s can not use reusable partition \"%s\" (exclusiveVirt=%d)\n",
                     kReuse, step->ksStepId().c_str(), P->name.c_str(), used);
            continue;
        }
        if (check_kestrane_reusable_partition(step, P) != 0 ||
            m_.test_schedule_with_requirements(step, P, true, 0, false) != 0)
            continue;
        setPartition(P);
        dprintfx(ksdbg::LOADING, "KS: %s: step %s can use reusable partition \"%s\"\n", kReuse,
                 step->ksStepId().c_str(), P->name.c_str());
        return 0;
    }
    return -1;
}

bool KsPlacement::prescheduleBegin() {
    const char* const fn =
        "void Hard::preschedule_kestrane_reusable_partitions(BTreeManager<cmStep, cmStep>&)";
    reusable_.clear();
    {
        ReadGuard g(pm_.lock, fn);
        // The list is kept in the object until prescheduleEnd, so the claims run over the same
        // partitions in the same order.
        pm_.getReusablePartitions(reusable_);
    }
    dprintfx(ksdbg::DECISIONS, "KS: Reusable partition count = %d\n",
             static_cast<int>(reusable_.size()));
    // Weight 2 means reusable but unclaimed. Claims count up from there, so the first one gets 3
    // and no claim can be mistaken for an unclaimed partition.
    for (cmKsPartition* P : reusable_) P->reuseWeight = 2;
    claims_ = 2;
    return !reusable_.empty();
}

void KsPlacement::prescheduleClaim(KsStep* step) {
    dprintfx(ksdbg::LOADING, "KS: preschedule_kestrane_reusable_partitions: step = %s\n",
             step->ksStepId().c_str());
    for (cmKsPartition* P : reusable_) {
        // A weight other than 2 belongs to an earlier step in the queue. The return below limits
        // each call to one claim, which leaves the other partitions to later steps.
        if (P->reuseWeight != 2 || check_kestrane_reusable_partition(step, P) != 0) continue;
        P->reuseWeight = ++claims_;
        return;
    }
}

void KsPlacement::prescheduleEnd() {
    const char* const fn =
        "void Hard::preschedule_kestrane_reusable_partitions(BTreeManager<cmStep, cmStep>&)";
    // The weights go onto components of the machine that placements read, hence the write lock
    // around the whole loop.
    WriteGuard g(m_.recordLock(), "ks_machine.lock", fn);
    // The first claim in queue order weighs most.
    for (size_t i = 0; i < reusable_.size(); ++i) {
        cmKsPartition* P = reusable_[i];
        // Turns the order of the claims round within the range 3 to claims_. After three claims
        // claims_ is 5 and the weights 3, 4, 5 become 5, 4, 3; unclaimed partitions stay at 2.
        if (P->reuseWeight > 2) P->reuseWeight = claims_ - P->reuseWeight + 3;
        P->update_reuse_weights();
        dprintfx(ksdbg::DECISIONS, "KS: [%d] reuseWeight of partition %s is %d\n",
                 static_cast<int>(i), P->name.c_str(), P->reuseWeight);
    }
    reusable_.clear();
}
