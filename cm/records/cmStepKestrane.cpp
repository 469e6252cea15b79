// What the Kestrane room reads and writes of a step: its request, its
// reservation, its class's use of base partitions, its requirements over a
// base partition, and whether the partitions it waits for are free.
#include <cstdint>

#include "cm/ks/KsLog.h"
#include "cm/ks/KsState.h"
#include "cm/ks/cmKsComponents.h"
#include "cm/ks/cmKsPartition.h"
#include "cm/ks/cmKsPartitionManager.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
#include "config/Expression.h"
#include "model/StepVars.h"
#include "thread/NamedLock.h"

namespace {

// The variables of a base partition in a step's Kestrane requirements.
class BPVariables : public ExprVariables {
  public:
    // The partition is borrowed, not owned, so these variables must not outlive it;
    // ksRequirementsSatisfied keeps them on its stack for one evaluation.
    explicit BPVariables(cmKsBP* bp) : bp_(bp) {}
    bool lookup(std::string_view name, ExprValue& out) override {
        if (expr_names_equal(name, "Memory")) {
            out = ExprValue::integer(bp_->get_real_memory());
        } else if (expr_names_equal(name, "Name")) {
            out = ExprValue::string(bp_->id.str());
        } else if (expr_names_equal(name, "IONodes")) {
            out = ExprValue::integer(bp_->ioNodeTotal());
        } else {
            // Any other name stays unresolved and leaves out untouched.
            return false;
        }
        return true;
    }

  private:
    cmKsBP* bp_;
};

}  // namespace

string cmStep::ksStepId() const {
    return id();
}

string cmStep::ksOwner() const {
    cmJob* j = job();
    // A step without a job has an empty owner rather than a failure.
    return j ? j->owner() : string();
}

string cmStep::ksReservationId() const {
    return reservationId();
}

KsRequest cmStep::ksRequest() const {
    // stepVars() is not callable on a const step, hence the cast; the variables are only read
    // here, and the request gets its own list of users.
    StepVars& v = const_cast<cmStep*>(this)->stepVars();
    KsRequest r;
    r.partition = v.partition();
    r.size = v.ksNodeCount();
    r.shape = v.shape();
    r.connection = v.connectivity();
    r.rotate = v.rotate() != 0;
    r.requirements = v.ksRequirements();
    r.partitionType = v.ksPartitionType();
    Vector<string>& users = v.ksUserList();
    for (int i = 0; i < users.size(); ++i) r.users.push_back(users[i]);
    return r;
}

// The argument plays no part in the answer: a step can use a partition as soon as its class record
// is attached.
bool cmStep::canUse(const string&) const {
    return classRec != nullptr;
}

bool cmStep::ksRequirementsSatisfied(cmKsBP* bp) {
    const string& req = const_cast<cmStep*>(this)->stepVars().ksRequirements();
    if (req.empty()) return true;
    // The requirement is parsed as an assignment, so "Memory > 512" becomes "ks_requirements =
    // Memory > 512". An empty requirement never gets here, since it holds for every partition.
    const std::string text = std::string("ks_requirements = ") + req.c_str();
    ExprPtr expr = scan_expr(text);
    dprintfx(ksdbg::LOADING, "%s \n", text.c_str());
    dprintfx(ksdbg::LOADING, "%s C-node memory = %lld mb\n", bp->id.c_str(),
             static_cast<long long>(bp->get_real_memory()));
    BPVariables vars(bp);
    int value = 0;
    // A text that does not parse and one that cannot be evaluated are treated alike: the partition
    // is refused. The null test comes first so that expr.get() is never evaluated for a failed
    // parse.
    if (!expr || evaluate_bool(expr.get(), &value, &vars) < 0) {
        dprintfx(ksdbg::LOADING, "\tks_requirements cannot yet be determined for step %s\n",
                 id().c_str());
        return false;
    }
    return value == 1;
}

// True when no named partition is known to be in use. An empty list, an absent state or manager,
// and a name the manager does not find all count as free. The read lock is held over the whole
// loop, so the states are compared under one lock and each partition found stays protected while
// its state is read.
bool cmStep::interferingPartitionsAreFree() const {
    if (interferingPartitions.empty()) return true;
    KsState* ks = KsState::installed();
    cmKsPartitionManager* pm = ks ? ks->ks_partition_manager : nullptr;
    if (!pm) return true;
    ReadGuard g(pm->lock, "bool cmStep::interferingPartitionsAreFree()");
    for (const string& name : interferingPartitions)
        if (cmKsPartition* p = pm->findPartition(name); p && p->state != KS_PARTITION_FREE)
            return false;
    return true;
}
