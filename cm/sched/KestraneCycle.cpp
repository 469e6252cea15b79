// The Kestrane machine at the start of a dispatch cycle (and of a
// reservation request's resource space): the machine, its partitions and the
// control system's jobs are read again, the Kestrane steps the daemon
// believes running are attached to their partitions, and the use counters
// are rebuilt for now: the partitions in use, those being freed for steps
// about to start, the starting steps' partitions and the reservations'
// partitions. The reusable partitions are released in the virtual spaces so
// that placement may hand them on. Each failure is logged and the cycle goes
// on with what could be loaded.
#include <vector>

#include "cm/ks/KsLog.h"
#include "cm/ks/KsManager.h"
#include "cm/ks/KsPlacement.h"
#include "cm/ks/KsState.h"
#include "cm/ks/cmKsMachine.h"
#include "cm/ks/cmKsManager.h"
#include "cm/ks/cmKsPartition.h"
#include "cm/ks/cmKsPartitionManager.h"
#include "cm/queues/QueueState.h"
#include "cm/records/FairShareRecord.h"
#include "cm/records/RecordState.h"
#include "cm/records/cmStep.h"
#include "cm/reservation/ReservationState.h"
#include "cm/reservation/cmReservation.h"
#include "cm/sched/Hard.h"
#include "cm/timeline/JobStartPreemptCollection.h"
#include "cm/timeline/PreemptResourcesTracker.h"
#include "cm/timeline/StepContainers.h"
#include "model/FairShare.h"
#include "thread/NamedLock.h"
#include "util/BTreeManager.h"

namespace {

// Passed as the owner name to the locks and references and printed in the log by the helpers
// below, so their entries all appear under initializeKestraneResources.
// preschedule_kestrane_reusable_partitions uses its own label.
const char* const kFn = "void Hard::initializeKestraneResources(string*)";

// Borrowed pointers to the installed state; nothing here owns or frees them. All three stay null
// when no KsState is installed.
struct KsObjects {
    cmKsManager* manager = nullptr;
    cmKsMachine* machine = nullptr;
    cmKsPartitionManager* partitions = nullptr;
};

// The result may be partly filled, so each caller tests what it needs: initializeKestraneResources
// wants all three pointers, preschedule_kestrane_reusable_partitions only the machine and the
// partitions.
KsObjects objects() {
    KsObjects o;
    if (KsState* ks = KsState::installed()) {
        o.manager = ks->ks_manager;
        o.machine = ks->ks_machine;
        o.partitions = ks->ks_partition_manager;
    }
    return o;
}

// Every Kestrane step of the step index, each with a reference.
std::vector<cmStep*> kestraneSteps() {
    std::vector<cmStep*> out;
    RecordState& records = RecordState::the();
    ReadGuard g(records.global_steppath.lock(), "global_steppath", kFn);
    BT_Path::NodePath p(0, 5);
    for (cmStep* s = records.global_steppath.path().locate_first(p); s;
         s = records.global_steppath.path().locate_next(p)) {
        if (s->jobType() != Step::JOB_KESTRANE) continue;
        // The reference is taken while the path is still read-locked, because the returned
        // pointers are used after that lock is gone. The caller owes one rel_ref for each entry.
        s->get_ref(kFn);
        out.push_back(s);
    }
    return out;
}

// The step is attached again to the partition the reload made for it.
void reattach(cmStep* step, cmKsPartitionManager& pm, int jobId, int jobState) {
    // The step is locked before the partition manager, and the two are let go in reverse order at
    // the end. Callers come in holding neither.
    cmStep::writeLock(step, kFn, __LINE__);
    WriteGuard g(pm.lock, kFn);
    // Only a partition marked inDatabase is detached here. One without the mark stays attached,
    // and the test below then skips the lookup, so the step keeps it along with its job id and
    // state.
    if (cmKsPartition* old = step->ksPartition(); old && old->inDatabase)
        step->ksPartition(nullptr);
    const string& id = step->ksAssignedPartitionId;
    // Three things must hold before a lookup: no partition attached, an assigned id, and resources
    // still held. A step that has given up its resources is thus not tied to its old partition
    // again.
    if (!step->ksPartition() && !id.empty() && step->ksHoldsResources) {
        cmKsPartition* P = pm.findPartition(id);
        dprintfx(ksdbg::DECISIONS,
                 "KS: step's assigned partition id = %s; it is %sin the cmKsPartitionManager\n",
                 id.c_str(), P ? "" : "not ");
        if (!P) {
            P = pm.getPartition(id);
            if (P->loadResources() != 0) {
                dprintfx(ksdbg::DECISIONS,
                         "KS: ERROR in %s: cannot load step's %s partition %s. Maybe it is not in "
                         "database.\n",
                         kFn, step->id().c_str(), id.c_str());
                dprintfx(ksdbg::DECISIONS, "KS: partition %s was not found in database.\n",
                         id.c_str());
                // No empty entry is left in the table for a partition that is not there.
                pm.removePartition(id);
                // With P null the attach block is skipped, and the step leaves this function
                // without a partition.
                P = nullptr;
            }
        }
        if (P) {
            step->ksPartitionState = P->state;
            step->ksPartition(P);
            P->runningStep = step;
            // The caller presets every job id to -1, so -1 here means loadJobs stored no id for
            // this step. The step is still attached to its partition, but keeps the job id and
            // state it had.
            if (jobId != -1) {
                step->ksJobId = jobId;
                step->ksJobState = rm_to_KsJobState_t(jobState);
            }
            dprintfx(ksdbg::DECISIONS, "KS: step %s assigned to partition %s\n", step->id().c_str(),
                     P->name.c_str());
        }
    }
    g.release();
    cmStep::unlock(step, kFn, __LINE__);
}

// The partitions of reservations set up or active (not the one being
// changed), each once.
std::vector<KsPartition*> reservedPartitions(const string* changing) {
    std::vector<KsPartition*> out;
    ReservationState& state = ReservationState::the();
    ReadGuard g(state.global_reservation_path.lock(), "global_reservation_path.lock", kFn);
    BT_Path::NodePath p(0, 5);
    auto& path = state.global_reservation_path.path();
    for (cmReservation* r = path.locate_first(p); r; r = path.locate_next(p)) {
        // A null or empty id excludes nothing; otherwise the reservation being changed does not
        // count its own partition against itself.
        if (changing && !changing->empty() && r->id() == *changing) continue;
        const bool recurring = r->reservation_type == Reservation::RECURRING;
        dprintfx(ksdbg::RESERVATION, "%s: %s reservation: %s\n", kFn,
                 recurring ? "Recurring" : "One time", r->id().c_str());
        Reservation* rec = r;
        // For a recurring reservation that is not itself an occurrence record, state and partition
        // are read from its first occurrence. If there is none, the reservation contributes
        // nothing. The log lines still show the id of r, not of the occurrence.
        if (recurring && !r->occurrence_record) {
            rec = r->firstOccurrence();
            if (!rec) continue;
            if (!dynamic_cast<cmReservation*>(rec)) {
                dprintfx(ksdbg::RESERVATION, "%s: dynamic_cast to NULL\n", kFn);
                continue;
            }
        }
        if (rec->state != Reservation::SETUP && rec->state != Reservation::ACTIVE) continue;
        auto* kp = dynamic_cast<KsPartition*>(rec->ksPartition());
        if (!kp) continue;
        // Two reservations may share a partition. The caller subtracts resources once per entry,
        // so a duplicate would be subtracted twice.
        if (std::find(out.begin(), out.end(), kp) == out.end()) {
            out.push_back(kp);
            dprintfx(ksdbg::DECISIONS, "KS: reservation %s assigned to partition %s\n",
                     r->id().c_str(), kp->name.c_str());
        }
    }
    return out;
}

// A partition to be freed: destroyed in the control system and listed as
// terminating and available.
void destroyForReuse(cmKsPartitionManager& pm, cmKsPartition* p) {
    // The destroy call is made before pm.lock is taken; the write lock covers only the listing of
    // the name. Callers therefore drop their own read lock on pm before coming here.
    p->destroyPartition();
    WriteGuard g(pm.lock, kFn);
    pm.addTerminatingAndAvailablePartition(p->name);
}

// The release list is filled from two sources that overlap: an interfering partition destroyed for
// a starting step is also on the terminating list. A second entry would count its resources as
// freed twice.
void insertUnique(cmKsPartition* p, std::vector<cmKsPartition*>& v) {
    if (std::find(v.begin(), v.end(), p) == v.end()) v.push_back(p);
}

// Without a machine the previous figures stay. The per-share value is recomputed only when the
// node count differs from the stored one and fair share is on; the count itself is stored even
// when fair share is off.
void fairShareComputeNodes(const cmKsMachine* m) {
    if (!m) return;
    const Size3D& b = m->bpSize;
    const Size3D& s = m->machineSize;
    // The product of both boxes: a bpSize of 8 x 8 x 8 and a machineSize of 2 x 1 x 1 give 512 * 2
    // = 1024.
    const int cnodes = b.x * b.y * b.z * s.x * s.y * s.z;
    const int before = cmFairShare::number_of_KS_cnodes.load();
    if (cnodes == before) return;
    cmFairShare::number_of_KS_cnodes = cnodes;
    if (!FairShare::isOn.load()) return;
    dprintfx(0x2000000000ULL,
             "FAIRSHARE: %s: number_of_KS_cnodes has been changed from %d to %d.\n", kFn, before,
             cnodes);
    const double old = cmFairShare::cnode_seconds_per_share.load();
    // Used only in the log line below; the stored value comes from perShare. With 1024 nodes and
    // an interval of 10 it is 1024 * 10 * 1200 = 12288000, and it is 0 when there are no shares.
    const double total = FairShare::fair_share_total_shares.load() > 0
                             ? static_cast<double>(cnodes) * FairShare::fair_share_interval * 1200.0
                             : 0.0;
    const double now = cmFairShare::perShare(cnodes);
    cmFairShare::cnode_seconds_per_share = now;
    if (now != old)
        dprintfx(0x2000000000ULL,
                 "FAIRSHARE: %s: cnode_seconds_per_share has changed from %.9g seconds to %.9g "
                 "seconds; total_effective_cnode_seconds = %.9g seconds.\n",
                 kFn, old, now, total);
}

}  // namespace

// The order matters: machine, partitions and jobs are reloaded first, then steps are attached to
// the reloaded partitions, and only then are the counters rebuilt from those attachments.
// reservationId names the reservation to leave out of the count, while reservationMode turns off
// every destroy call. Once Kestrane is supported, each way out also refreshes the fair share node
// count.
void Hard::initializeKestraneResources(string* reservationId, bool reservationMode) {
    if (!KsManager::ksSupported()) return;
    JobStartPreemptCollection* jsc = JobStartPreemptCollection::theInstance();
    const KsObjects ks = objects();
    if (!ks.manager || !ks.machine || !ks.partitions) {
        dprintfx(ksdbg::ALWAYS, "KS: ERROR - Kestrane is enabled but not configured properly.\n");
        fairShareComputeNodes(ks.machine);
        return;
    }
    cmKsMachine& m = *ks.machine;
    cmKsPartitionManager& pm = *ks.partitions;
    dprintfx(ksdbg::ENTRY, "initializeKestraneResources: Entered\n");

    // 2. The machine, its drain marks, and its counters cleaned.
    {
        WriteGuard g(m.recordLock(), "ks_machine.lock", kFn);
        const int rc = ks.manager->loadResources(&m, 1);
        if (rc != 0) {
            dprintfx(ksdbg::ALWAYS, "KS: ERROR on loading Kestrane resources (code=%d)\n", rc);
            // On a failed load the call ends here: steps keep their attachments and the counters
            // are not rebuilt. The guard is dropped first, so the node count is refreshed with no
            // machine lock held, as on the normal way out.
            g.release();
            fairShareComputeNodes(&m);
            return;
        }
    }
    {
        WriteGuard g(m.recordLock(), "ks_machine.lock", kFn);
        ks.manager->readBPDrainFile(&m);
        ks.manager->cleanPartitionData(&m);
    }
    // 3 to 6. The partitions and jobs, and the steps attached to them.
    std::vector<cmStep*> steps = kestraneSteps();
    std::vector<string> stepIds;
    for (cmStep* s : steps) stepIds.push_back(s->id());
    // These run parallel to steps and stepIds, so index i means the same step in all four. The -1
    // marks a step without a job until loadJobs fills it in.
    std::vector<int> jobIds(steps.size(), -1), jobStates(steps.size(), 0);
    {
        ReadGuard g(m.recordLock(), "ks_machine.lock", kFn);
        WriteGuard p(pm.lock, kFn);
        pm.loadPartitions();
    }
    {
        WriteGuard g(ks.manager->lock, kFn);
        ks.manager->loadJobs(stepIds, jobIds, jobStates);
    }
    // No manager or machine lock is held here, since reattach takes the step lock and then pm.lock
    // itself. The reference from kestraneSteps is given back right after, and steps is not used
    // again.
    for (size_t i = 0; i < steps.size(); ++i) {
        reattach(steps[i], pm, jobIds[i], jobStates[i]);
        steps[i]->rel_ref(kFn);
    }
    // 7, 8. What is in use now.
    const std::vector<KsPartition*> reserved = reservedPartitions(reservationId);
    {
        // Where several of these locks are held together, the order is machine, manager,
        // partitions.
        WriteGuard g(m.recordLock(), "ks_machine.lock", kFn);
        ReadGuard mg(ks.manager->lock, "cmKsManager.lock", kFn);
        ReadGuard pg(pm.lock, kFn);
        ks.manager->setupPartitionData(&pm, reservationId);
        // The list is reset before any destroyForReuse below adds a name to it; done later, it
        // would drop partitions that the release list must pick up.
        pm.reinitTerminatingAndAvailablePartitions();
    }
    const KsPlacement::Settings settings = KsPlacement::Settings::configured();
    // 9, 10. The control system is changed only by the dispatch cycle, never
    // by a reservation request preparing its resources.
    std::vector<cmKsPartition*> release;
    std::vector<StartingCMStepContainer*> starting;
    if (!reservationMode && settings.reuse == 0) {
        std::vector<cmKsPartition*> reusable;
        {
            ReadGuard g(pm.lock, kFn);
            pm.getReusablePartitions(reusable);
        }
        // The candidates were copied under the read lock, which is gone by now, because
        // destroyForReuse takes the same lock for writing.
        for (cmKsPartition* p : reusable) destroyForReuse(pm, p);
    }
    {
        // Held to the end of this block, because starting keeps plain pointers into the
        // collection's containers and they are used down to the last subtraction.
        ReadGuard jg(jsc->lock(), kFn);
        WriteGuard g(m.recordLock(), "ks_machine.lock", kFn);
        for (StartingCMStepContainer* c : jsc->startingList()) {
            cmStep* s = c->step;
            // Steps without a partition are left out here, which is why the loops below can use
            // the partition of each entry in starting without a null test.
            if (!s || s->jobType() != Step::JOB_KESTRANE || !s->ksPartition()) continue;
            starting.push_back(c);
            for (const string& name : s->interferingPartitions) {
                cmKsPartition* p = nullptr;
                {
                    ReadGuard pg(pm.lock, kFn);
                    p = pm.findPartition(name);
                }
                if (!p) continue;
                if (p->state == KS_PARTITION_READY && !reservationMode) destroyForReuse(pm, p);
                // The state is read again after the possible destroy. In reservation mode a ready
                // partition is not destroyed but still joins the list, so the counters treat it as
                // freed.
                if (p->state != KS_PARTITION_FREE) insertUnique(p, release);
            }
        }
        // 11 to 13.
        {
            ReadGuard pg(pm.lock, kFn);
            for (const string& name : pm.terminatingAndAvailable())
                if (cmKsPartition* p = pm.findPartition(name)) insertUnique(p, release);
        }
        std::vector<cmKsPartition*> freed;
        for (cmKsPartition* p : release) {
            p->reuseWeight = 1;
            p->update_reuse_weights();
            bool own = false;
            // A partition that a starting step will itself run on is not credited as freed. With A
            // and B on the release list and a step starting on B, only A is added to the virtual
            // resources, and B is subtracted below.
            for (StartingCMStepContainer* c : starting) own = own || c->step->ksPartition() == p;
            if (!own) freed.push_back(p);
        }
        m.initializeRequirementsOnResources(nullptr);
        for (cmKsPartition* p : freed) {
            m.increaseRequirementsOnResourcesBy(p);
            dprintfx(ksdbg::LOADING, "KS: +V0..0(ks_part=%s)\n", p->name.c_str());
        }
        m.increaseVirtualResourcesByRequirements(nullptr);
        // The same requirement sum serves both the credit and the debit, so it is cleared in
        // between; otherwise the freed partitions just added would be subtracted again.
        m.initializeRequirementsOnResources(nullptr);
        for (StartingCMStepContainer* c : starting) {
            m.increaseRequirementsOnResourcesBy(c->step->ksPartition());
            dprintfx(ksdbg::LOADING, "KS: -V0..0(step=%s,ks_part=%s)\n", c->step->id().c_str(),
                     c->step->ksPartition()->name.c_str());
            // What the container's direct dependencies hold is taken off the sum before it is
            // applied, so a starting step is not charged again for resources it takes over from
            // steps being preempted.
            for (PreemptPendingPosition v : c->directDependencies)
                PreemptResourcesTracker::decreaseRequirementsOnResourcesBy(
                    (*v)->step, (*v)->getPreemptMethod());
        }
        m.decreaseVirtualResourcesByRequirements(nullptr);
        // Reserved partitions are taken from the real resources, unlike the starting steps above,
        // which reduce the virtual ones.
        for (KsPartition* r : reserved) m.decreaseRealResourcesByReservedPartition(r);
    }
    // 14.
    preschedule_kestrane_reusable_partitions(QueueState::the().globalwaitpath);
    {
        // The locks are taken afresh because the prescheduling above runs with neither held by
        // this function; it locks the idle queue and then single steps.
        WriteGuard g(m.recordLock(), "ks_machine.lock", kFn);
        ReadGuard pg(pm.lock, kFn);
        pm.increaseVirtualByReusablePartitions();
    }
    if (dprintf_flag_is_set(ksdbg::LOADING)) PreemptResourcesTracker::printKestraneInventory();
    fairShareComputeNodes(&m);
    dprintfx(ksdbg::ENTRY, "initializeKestraneResources: Exiting(%d)\n", 0);
}

void Hard::preschedule_kestrane_reusable_partitions(StepQueue& idle) {
    const char* const fn =
        "void Hard::preschedule_kestrane_reusable_partitions(BTreeManager<cmStep, cmStep>&)";
    const KsObjects ks = objects();
    if (!ks.machine || !ks.partitions) return;
    KsPlacement placement(*ks.machine, *ks.partitions, KsPlacement::Settings::configured());
    // When this returns false no claim is made and prescheduleEnd is not called either; the three
    // calls belong together.
    if (!placement.prescheduleBegin()) return;
    {
        // The queue stays read-locked for the whole walk while steps are write-locked one at a
        // time. Claims are made in queue order, so earlier steps claim first.
        ReadGuard g(idle.lock(), "idle_queue.lock", fn);
        BT_Path::NodePath p(0, 5);
        for (cmStep* s = idle.path().locate_first(p); s; s = idle.path().locate_next(p)) {
            if (s->jobType() != Step::JOB_KESTRANE || s->startingMark) continue;
            cmStep::writeLock(s, fn, __LINE__);
            placement.prescheduleClaim(s);
            cmStep::unlock(s, fn, __LINE__);
        }
    }
    // Runs once after the last claim, with the queue lock already released.
    placement.prescheduleEnd();
}
