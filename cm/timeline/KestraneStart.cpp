// The job-start coordination's part for Kestrane steps: a starting step
// waits until the reusable partitions its partition overlaps are freed, its
// partition is defined, booted and given its users before the start order
// goes out, and a step that ends frees its partition unless it is kept for
// a next step.
#include <vector>

#include "cm/ks/KsLog.h"
#include "cm/ks/KsPlacement.h"
#include "cm/ks/KsState.h"
#include "cm/ks/cmKsMachine.h"
#include "cm/ks/cmKsPartition.h"
#include "cm/ks/cmKsPartitionManager.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
#include "cm/timeline/JobStartPreemptCollection.h"
#include "cm/timeline/KestraneLedger.h"
#include "cm/timeline/StepContainers.h"
#include "cm/timeline/TimelineServices.h"
#include "model/StepVars.h"
#include "thread/NamedLock.h"

namespace {

const char* const kStartFn =
    "void JobStartPreemptCollection::dispatchStartSingleCMStepTransaction(cmStep*)";

cmKsPartitionManager* partitionManager() {
    KsState* ks = KsState::installed();
    return ks && ks_ledger::machine() ? ks->ks_partition_manager : nullptr;
}

// The step's placement taken back after a refusal of the control system.
void undo(cmStep* step, const char* logText, const string& messageText) {
    dprintfx(ksdbg::ALWAYS, "%s", logText);
    step->messages(messageText);
    if (TimelineServices* s = TimelineServices::get()) s->virtualUnassignSingleStep(step);
}

// Boots the partition for the step: an HTC step's users (all it lists but
// "ALL", or its owner) and owner first; an HPC one's owner added after.
int bootFor(cmKsPartition* p, cmStep* step) {
    const string owner = step->ksOwner();
    Vector<string>& users = step->stepVars().ksUserList();
    if (users.size() == 0) {
        if (p->createPartition() != 0) return 1;
        return p->addUser(owner);
    }
    if (p->ClearUsers() != 0) return 1;
    for (int i = 0; i < users.size(); ++i) {
        if (users[i] == "ALL") continue;
        if (p->addUser(users[i]) != 0) return 1;
    }
    if (p->setOwner(owner) != 0) return 1;
    return p->createPartition();
}

}  // namespace

void JobStartPreemptCollection::freeInterferingPartitions(cmStep* step) {
    cmKsPartitionManager* pm = partitionManager();
    if (!pm || step->jobType() != Step::JOB_KESTRANE || !step->ksPartition() ||
        step->interferingPartitions.empty())
        return;
    string text("Step waiting on following partitions to become FREE:\n");
    for (const string& name : step->interferingPartitions) {
        cmKsPartition* p = nullptr;
        {
            ReadGuard g(pm->lock, "void JobStartPreemptCollection::addStartingCMStep()");
            p = pm->findPartition(name);
        }
        if (!p) continue;
        if (p->state == KS_PARTITION_READY && !p->destroyed) {
            p->reuseWeight = 1;
            p->update_reuse_weights();
            p->destroyPartition();
        }
        text += name + "\n";
    }
    step->messages(text);
}

bool JobStartPreemptCollection::startKestranePartition(cmStep* step) {
    cmKsPartitionManager* pm = partitionManager();
    if (!pm) return true;
    cmKsPartition* p = step->ksPartition();
    if (!p) {
        dprintfx(ksdbg::ALWAYS, "KS: ERROR in %s: kestrane step's partition is NULL!\n", kStartFn);
        if (TimelineServices* s = TimelineServices::get()) s->virtualUnassignSingleStep(step);
        return false;
    }
    {
        WriteGuard g(pm->lock, kStartFn);
        for (const string& name : step->interferingPartitions) {
            cmKsPartition* ip = pm->findPartition(name);
            if (ip && ip->createdHere) pm->removePartition(name);
        }
        step->interferingPartitions.clear();
        if (!p->inDatabase) {
            if (p->addPartition(step->id(), step->stepVars().ksPartitionType()) != 0) {
                g.release();
                undo(step, "KS: ERROR adding partition to DB. Step returned back to idle queue\n",
                     "Error adding partition to DB. Step returned to idle.\n");
                return false;
            }
            if (bootFor(p, step) != 0) {
                p->removePartition();
                g.release();
                undo(step,
                     "KS: ERROR booting partition or adding user. Step returned back to idle "
                     "queue\n",
                     string("Error booting partition or adding user") + p->name +
                         ". Step returned to idle.\n");
                return false;
            }
        } else if (p->createdHere && p->setUser(step->ksOwner()) != 0) {
            g.release();
            undo(step, "KS: ERROR adding user to partition. Step returned back to idle queue\n",
                 "Error adding user to partition. Step returned to idle.\n");
            return false;
        }
    }
    p->runningStep = step;
    step->ksAssignedPartitionId = p->name;
    step->ksPartitionState = p->state;
    if (p->state == KS_PARTITION_READY) {
        // A reusable partition counts as in use until the step's own charge
        // takes it over.
        ks_ledger::LockedMachine ks(kStartFn);
        if (cmKsMachine* m = ks.get()) {
            m->initializeRequirementsOnResources(p);
            m->increaseRequirementsOnResourcesBy(p);
            if (p->reuseWeight > 0) m->decreaseVirtualResourcesByRequirements(p);
            m->increaseRealResourcesByRequirements(p);
        }
    }
    return true;
}

void JobStartPreemptCollection::kestraneStepEnded(cmStep* step, bool victim) {
    cmKsPartitionManager* pm = partitionManager();
    if (!pm || step->jobType() != Step::JOB_KESTRANE) return;
    const char* const fn =
        "Position JobStartPreemptCollection::terminateSuccessEventHandler(cmStep*)";
    WriteGuard g(pm->lock, fn);
    for (const string& name : step->interferingPartitions)
        pm->addTerminatingAndAvailablePartition(name);
    cmKsPartition* p = step->ksPartition();
    if (!p) return;
    const bool reuse = KsPlacement::Settings::configured().reuse != 0;
    if (reuse && !victim && step->stepVars().ksUserList().size() == 0) {
        // Kept booted for a next step when nothing else holds it.
        if (p->runningStep == step) p->runningStep = nullptr;
        if (!cmKsPartitionManager::isReusable(p)) pm->addTerminatingAndAvailablePartition(p->name);
        return;
    }
    if (p->runningStep == step) p->runningStep = nullptr;
    // A partition an administrator defined is theirs to free: it stays as
    // it is, unless a step that preempted this one waits for its base
    // partitions.
    if (!p->createdHere && !victim) return;
    p->destroyPartition();
    pm->addTerminatingAndAvailablePartition(p->name);
    if (!victim) return;
    // The steps that preempted it wait until the partition is free.
    PreemptPendingPosition v = findPreemptPendingStep(step);
    if (v == preemptPending_.end()) return;
    auto waitFor = [&](cmStep* s) {
        if (s && s->jobType() == Step::JOB_KESTRANE && s->ksPartition())
            s->interferingPartitions.push_back(p->name);
    };
    if ((*v)->directPreemptor != starting_.end()) waitFor((*(*v)->directPreemptor)->step);
    for (StartingPosition sp : (*v)->indirectPreemptors) waitFor((*sp)->step);
}
