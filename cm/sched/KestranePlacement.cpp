// The backfill scheduler's side of the Kestrane placement: the partition of
// a Kestrane step whose machines were found (cm/ks/KsPlacement.h chooses it),
// its name when it is new, the reusable partitions charged back at the end of
// the cycle, and the components of the reservation a dispatch schedules
// inside.
#include "cm/ks/KsLog.h"
#include "cm/ks/KsManager.h"
#include "cm/ks/KsPlacement.h"
#include "cm/ks/KsReasons.h"
#include "cm/ks/KsState.h"
#include "cm/ks/cmKsComponents.h"
#include "cm/ks/cmKsMachine.h"
#include "cm/ks/cmKsPartition.h"
#include "cm/ks/cmKsPartitionManager.h"
#include "cm/records/Accumulator.h"
#include "cm/records/cmStep.h"
#include "cm/reservation/cmReservation.h"
#include "cm/sched/Hard.h"
#include "thread/NamedLock.h"

namespace {

// schedule_kestrane hands this to KsReasons::install. The text goes on exactly as it came, whereas
// refuse() adds the newline itself.
void toSchedulingReasons(const string& text) {
    SchedulingReasons::addReason(text);
}

// The step id goes into the log line only. The reason is the bare text, so the same refusal reads
// the same for different steps.
void refuse(cmStep* step, const char* why) {
    dprintfx(ksdbg::LOADING, "KS: schedule_kestrane(%s) - %s\n", step->id().c_str(), why);
    SchedulingReasons::addReason(string::format("%s\n", why));
}

// The step's lock promoted to write for the call, unless the caller holds it so.
template <class Fn>
int asWriter(cmStep* step, Fn fn) {
    Semaphore& lock = step->recordLock();
    // A held lock that counts no readers is taken as held for write. It is then neither promoted
    // nor demoted, so the caller leaves with the mode it came with.
    const bool exclusive = lock.is_locked() && lock.reader_count() == 0;
    if (!exclusive) lock.promote();
    // A return inside fn leaves only the lambda, so the early -1 in placeKestranePartition still
    // passes through the demotion below.
    const int rc = fn();
    if (!exclusive) lock.demote();
    return rc;
}

}  // namespace

// Returns 0 with the partition stored in placement, or -1 with placement untouched; any non-zero
// code of the chooser becomes -1. The step is not locked here: placeKestranePartition and the
// reservation selection both hold its write lock before they call.
int Hard::schedule_kestrane(cmStep* step, Accumulator* placement, int whatfor) {
    KsReasons::install(toSchedulingReasons);
    if (!KsManager::ksSupported()) {
        refuse(step, "No resource available. Kestrane is not configured.");
        return -1;
    }
    KsState* ks = KsState::installed();
    // The chooser is built on references to the machine and the partition manager, so both
    // pointers have to be tested before it is constructed.
    if (!KsManager::ksActive() || !ks || !ks->ks_machine || !ks->ks_partition_manager) {
        refuse(step, "No resource available. Kestrane is configured but not active.");
        return -1;
    }
    KsPlacement chooser(*ks->ks_machine, *ks->ks_partition_manager,
                        KsPlacement::Settings::configured());
    const int rc = chooser.schedule_kestrane(step, whatfor);
    if (rc != 0) return -1;
    cmKsPartition* p = chooser.takePartition();
    placement->ksPartition(p);
    // Released only once placement has been given the partition; in the other order the last
    // reference could go before placement has it.
    p->rel_ref(nullptr);
    return 0;
}

int Hard::placeKestranePartition(cmStep* step, Accumulator* placement, int whatfor) {
    return asWriter(step, [&] {
        if (schedule_kestrane(step, placement, whatfor) != 0) {
            dprintfx(ksdbg::LOADING, "KS: not enough kestrane resources for step %s\n",
                     step->id().c_str());
            return -1;
        }
        cmKsPartition* p = placement->ksPartition();
        // An empty name marks a new partition. One that already has a name keeps it, and no ID is
        // generated.
        if (p && p->name.empty()) {
            p->setName(string(generatePartitionID()));
            string uses;
            for (const string& bp : p->bpIds) uses += bp + " ";
            for (const string& nc : p->nodeCardIds) uses += nc + " ";
            for (const string& ion : p->ioNodeNames) uses += ion + " ";
            dprintfx(ksdbg::ALWAYS, "QW: KS: Step %s: assign new partition %s which uses %s\n",
                     step->id().c_str(), p->name.c_str(), uses.c_str());
        }
        return 0;
    });
}

// With reuse set to 0 this ends before a lock is taken.
void Hard::chargeReusableKestranePartitions() {
    const char* const fn = "void Hard::do_dispatching_post_process()";
    if (!KsManager::ksSupported() || !KsManager::ksActive()) return;
    if (KsPlacement::Settings::configured().reuse == 0) return;
    KsState* ks = KsState::installed();
    if (!ks || !ks->ks_machine || !ks->ks_partition_manager) return;
    // The machine lock comes before the partition manager's lock, the order the reservation
    // selection also uses. Reversing it in one place could deadlock the two.
    WriteGuard g(ks->ks_machine->recordLock(), "ks_machine.lock", fn);
    ReadGuard pg(ks->ks_partition_manager->lock, fn);
    ks->ks_partition_manager->decreaseVirtualByReusablePartitions();
}

// A null reservation, one without a Kestrane partition, or no installed machine leaves the include
// resources as they were.
void Hard::includeReservationKestraneResources(cmReservation* r) {
    const char* const fn =
        "void Hard::do_dispatching(BTreeManager<cmStep, cmStep>&, long&, cmReservation*)";
    auto* rp = r ? dynamic_cast<KsPartition*>(r->ksPartition()) : nullptr;
    KsState* ks = KsState::installed();
    if (!rp || !ks || !ks->ks_machine) return;
    WriteGuard g(ks->ks_machine->recordLock(), "ks_machine.lock", fn);
    // The reset and the addition share one write hold, so no other holder of the lock sees the
    // state between them.
    ks->ks_machine->initializeReservationIncludeResources();
    ks->ks_machine->addReservationToIncludeResources(rp, r->id());
}
