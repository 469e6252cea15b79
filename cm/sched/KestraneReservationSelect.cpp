// The Kestrane resources a reservation would hold: the ordinary placement
// run for reservations (whatfor 1) over the window the caller prepared, for
// a real step or for a made-up one asking for a number of compute nodes, or
// for the existing reservation's own partition over a changed window.
#include "cm/sched/KestraneReservationSelect.h"

#include <cstdint>

#include "cm/ks/KsState.h"
#include "cm/ks/cmKsComponents.h"
#include "cm/ks/cmKsMachine.h"
#include "cm/ks/cmKsPartition.h"
#include "cm/ks/cmKsPartitionManager.h"
#include "cm/records/Accumulator.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
#include "cm/reservation/KestraneReservations.h"
#include "cm/reservation/cmReservation.h"
#include "cm/sched/Hard.h"
#include "log/Log.h"
#include "model/StepVars.h"
#include "thread/NamedLock.h"

namespace {

// The mask is bit 32, so it needs the 64-bit type.
constexpr uint64_t kRes = 0x100000000ULL;
constexpr uint64_t kDispatch = 0x100000;
// The locks and references here share this one tag, so a reference taken in the FakeStep
// constructor and dropped in its destructor carries the same name at both ends.
const char* const kFn =
    "KsPartition* selectKestraneResourcesForReservation(cmStep*, int, int, cmReservation*, "
    "RESPrio)";
const char* const kFakeName = "fake_res_step";

// The partition-manager entry of the existing reservation's partition under
// the reservation's name, made while its step is placed: null when none is
// needed, and false when it could not be made.
bool enterReservedPartition(cmStep* step, cmReservation* existing, bool& entered) {
    // Cleared first, so that each early return tells byStep there is no entry to take out.
    entered = false;
    // An entry is needed only when the step asks for a partition by the reservation's own id,
    // which byComputeNodes arranges when cnodes is 0 or less. Any other step passes with true and
    // entered still false.
    if (!existing || step->stepVars().partition() != existing->id()) return true;
    KsState* ks = KsState::installed();
    auto* reserved = dynamic_cast<KsPartition*>(existing->ksPartition());
    if (!ks || !ks->ks_machine || !ks->ks_partition_manager || !reserved) return false;
    WriteGuard g(ks->ks_machine->recordLock(), "ks_machine.lock", kFn);
    WriteGuard p(ks->ks_partition_manager->lock, kFn);
    cmKsPartition* entry = ks->ks_partition_manager->getPartition(existing->id());
    if (!entry->initializeFromKsPartition(reserved)) {
        dprintfx(kRes,
                 "RES: selectKestraneResourcesForReservation: unable to initialize partition "
                 "from existing reservation\n");
        // The entry is taken out here because entered is still false, and byStep calls
        // leaveReservedPartition only when it is true.
        ks->ks_partition_manager->removePartition(existing->id());
        return false;
    }
    entered = true;
    return true;
}

// Takes both locks anew, in the same order as enterReservedPartition. The guards there end with
// that function, so they are not held across the placement in between.
void leaveReservedPartition(cmReservation* existing) {
    KsState* ks = KsState::installed();
    if (!ks || !ks->ks_machine || !ks->ks_partition_manager) return;
    WriteGuard g(ks->ks_machine->recordLock(), "ks_machine.lock", kFn);
    WriteGuard p(ks->ks_partition_manager->lock, kFn);
    ks->ks_partition_manager->removePartition(existing->id());
}

void logNames(const char* title, const std::vector<string>& names) {
    dprintfx(kRes, "RES: %s = %d\n", title, static_cast<int>(names.size()));
    for (const string& n : names) dprintfx(kRes, "RES: %s\n", n.c_str());
}

void logAnswer(cmKsPartition* p) {
    dprintfx(kRes, "RES: selectKestraneResourcesForReservation: size = %d  shape = %dx%dx%d\n",
             p->cnodeCount, p->shape.x, p->shape.y, p->shape.z);
    dprintfx(kRes,
             "RES: selectKestraneResourcesForReservation: %d KS c-nodes have been selected - "
             "partition ID:%s.\n",
             p->cnodeCount, p->name.c_str());
    logNames("BPCount", p->bpIds);
    logNames("wireCount", p->wireIds);
    logNames("nodeCardCount", p->nodeCardIds);
    logNames("ionodeCount", p->ioNodeNames);
    dprintfx(kRes, "RES: switchCount = %d\n", p->switches.count());
}

// The placement itself, the step locked for write by the caller.
cmKsPartition* place(cmStep* step, int64_t begin, int64_t end, cmReservation* existing) {
    dprintfx(kDispatch, "Computing resources for reservation.\n");
    StepVars& v = step->stepVars();
    const int64_t hard = v.hardWallClockLimit();
    const int64_t soft = v.softWallClockLimit();
    const string binding = step->reservationId();
    // The hard limit becomes the window's length: begin 1000 and end 4600 give 3600 seconds. The
    // soft limit is passed through as it was.
    v.setWallClockLimits(end - begin, soft);
    // Without an existing reservation the step keeps its own binding, which for a FakeStep is its
    // made-up name.
    if (existing) step->setReservationId(existing->id());
    auto* result = new Accumulator(1);
    result->get_ref(kFn);
    cmKsPartition* answer = nullptr;
    if (Hard::schedule_kestrane(step, result, 1) != 0) {
        dprintfx(kRes,
                 "RES: selectKestraneResourcesForReservation: step %s can not be scheduled - "
                 "not enough kestrane resources.\n",
                 step->id().c_str());
    } else if ((answer = result->ksPartition()) != nullptr) {
        // Taken before result lets go of the partition below, so the answer outlives the
        // Accumulator.
        answer->get_ref(kFn);
        // A partition inside one node card is known by its I/O nodes.
        if (!answer->name.empty() && answer->cnodeCount <= 31 && !answer->ioNodes.empty() &&
            !answer->ioNodeNames.empty())
            answer->ioNodeNames[0] = answer->ioNodes.front()->id;
        result->ksPartition(nullptr);
    }
    // Restored while byStep still holds the step's write lock, so no other holder of that lock
    // sees the window's limit or the borrowed binding.
    v.setWallClockLimits(hard, soft);
    step->setReservationId(binding);
    result->rel_ref(kFn);
    return answer;
}

// The made-up step stands for no class: it may use every base partition
// (a step without a class may use none, which would leave a reservation by
// compute nodes nothing to hold).
class ReservationStep : public cmStep {
  public:
    bool canUse(const string&) const override { return true; }
};

}  // namespace

// A null step or one of another job type is turned away before an entry is made or a lock taken.
// The value of who reaches the log only and does not steer the selection.
Context* KestraneReservationSelect::byStep(cmStep* step, int64_t begin, int64_t end,
                                           cmReservation* existing, int who) {
    if (!step) {
        dprintfx(kRes, "RES: selectKestraneResourcesForReservation: Invalid input: cm_step == NULL\n");
        return nullptr;
    }
    if (step->jobType() != Step::JOB_KESTRANE) {
        dprintfx(kRes,
                 "RES: selectKestraneResourcesForReservation: Invalid input: %s is not a "
                 "kestrane step.\n",
                 step->id().c_str());
        return nullptr;
    }
    dprintfx(kRes, "RES: selectKestraneResourcesForReservation: Look for resources to run %s\n",
             step->id().c_str());
    dprintfx(kRes,
             "RES: selectKestraneResourcesForReservation: who_can_reserve = %d, begin_time = %d, "
             "end_time = %d\n",
             who, static_cast<int>(begin), static_cast<int>(end));
    if (existing)
        dprintfx(kRes,
                 "RES: selectKestraneResourcesForReservation: existing_res->reservation_id = %s\n",
                 existing->id().c_str());
    bool entered = false;
    if (!enterReservedPartition(step, existing, entered)) return nullptr;
    cmStep::writeLock(step, kFn, __LINE__);
    cmKsPartition* answer = place(step, begin, end, existing);
    // The entry goes whether or not a partition was found. The answer is still valid for logAnswer
    // because place took a reference on it.
    if (entered) leaveReservedPartition(existing);
    if (answer) logAnswer(answer);
    cmStep::unlock(step, kFn, __LINE__);
    return answer;
}

// With 512 c-nodes and no reservation, the made-up step asks for 512. With 0 and a reservation, it
// asks for that reservation's partition. With both, the count decides what is asked for and the
// reservation only supplies the binding.
Context* KestraneReservationSelect::byComputeNodes(int cnodes, int64_t begin, int64_t end,
                                                   cmReservation* existing, int who) {
    if (!existing && cnodes <= 0) {
        dprintfx(kRes,
                 "RES: selectKestraneResourcesForReservation: Invalid input: number_of_cnodes = "
                 "%d and existing_res == NULL\n",
                 cnodes);
        return nullptr;
    }
    // This holds for a positive count too: an existing reservation that has no partition is
    // refused.
    if (existing && !existing->ksPartition()) {
        dprintfx(kRes,
                 "RES: selectKestraneResourcesForReservation: Invalid input: "
                 "existing_res->getReservationKsPartition() == NULL\n");
        return nullptr;
    }
    if (cnodes > 0)
        dprintfx(kRes,
                 "RES: selectKestraneResourcesForReservation: Look to reserve at least %d "
                 "c-nodes.\n",
                 cnodes);
    dprintfx(kRes,
             "RES: selectKestraneResourcesForReservation: who_can_reserve = %d, begin_time = %d, "
             "end_time = %d\n",
             who, static_cast<int>(begin), static_cast<int>(end));
    // A local object, so the made-up job and step last until byStep has returned and are gone when
    // this function ends. The answer has its own reference and does not depend on them.
    FakeStep fake(kFakeName, end - begin);
    cmStep* step = fake.step();
    if (existing) step->setReservationId(existing->id());
    // existing cannot be null in this branch, since a count of 0 or less without a reservation was
    // refused above. Its id as partition name is what enterReservedPartition compares against.
    if (cnodes <= 0)
        step->stepVars().setPartition(existing->id());
    else
        step->stepVars().setKsNodeCount(cnodes);
    return byStep(step, begin, end, existing, who);
}

// For the name fake_res_step the job is called fake_res_step.0 and the step fake_res_step.0.0. The
// object holds one reference on each, apart from the link addStep makes between them.
KestraneReservationSelect::FakeStep::FakeStep(const char* name, int64_t duration) {
    job_ = new cmJob;
    job_->get_ref(kFn);
    job_->setName(string::format("%s.%d", name, 0));
    step_ = new ReservationStep;
    step_->get_ref(kFn);
    step_->setId(string::format("%s.%d.0", name, 0));
    step_->setJobType(Step::JOB_KESTRANE);
    step_->setReservationId(string(name));
    step_->stepVars().setWallClockLimits(duration, duration);
    job_->addStep(step_);
}

KestraneReservationSelect::FakeStep::~FakeStep() {
    // The step leaves the job while both references are still held; releasing first could destroy
    // one of the two before the link between them is undone.
    job_->removeStep(step_);
    job_->rel_ref(kFn);
    step_->rel_ref(kFn);
}

// Only static functions are stored, so no KestraneReservationSelect object has to exist, and
// calling this again changes nothing.
void KestraneReservationSelect::install() {
    KestraneReservations::byStep = &KestraneReservationSelect::byStep;
    KestraneReservations::byComputeNodes = &KestraneReservationSelect::byComputeNodes;
}
