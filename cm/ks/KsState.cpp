#include "cm/ks/KsState.h"

#include <vector>

#include "cm/ks/KsLog.h"
#include "cm/ks/cmKsMachine.h"
#include "cm/ks/cmKsManager.h"
#include "cm/ks/cmKsPartitionManager.h"
#include "thread/IntervalTimer.h"
#include "thread/NamedLock.h"

namespace {
constexpr const char* kCycleFn = "void KsState::prepareKestraneCycle()";
}

KsState::KsState() = default;

KsState::~KsState() {
    // The partition manager's records refer to the scheduling machine: it goes first.
    delete ks_partition_manager;
    delete ks_query_machine;
    delete ks_machine;
    delete ks_manager;
}

void KsState::configureKestrane(bool supported, IntervalTimer* cleaner) {
    if (!supported || ks_manager) return;
    ks_manager = new cmKsManager;
    ks_machine = new cmKsMachine;
    ks_query_machine = new cmKsMachine;
    ks_partition_manager = new cmKsPartitionManager(ks_machine);
    KsManager::initializeKs(ks_manager, ks_machine);
    ks_query_machine->machineId = ks_machine->machineId;
    if (cleaner) cleaner->update_interval(kCleanerPeriodMs);
    dprintfx(ksdbg::ALWAYS, "QW: KS: Kestrane support configured, machine \"%s\"\n",
             ks_machine->machineId.c_str());
}

void KsState::prepareKestraneCycle() {
    if (!KsManager::ksSupported()) return;
    if (!ks_manager || !ks_machine || !ks_partition_manager) {
        dprintfx(ksdbg::ALWAYS, "KS: ERROR - Kestrane is enabled but not configured properly.\n");
        return;
    }
    {
        WriteGuard machine(ks_machine->recordLock(), "ks_machine.lock", kCycleFn);
        const int rc = ks_manager->loadResources(ks_machine, 1);
        if (rc != 0) {
            dprintfx(ksdbg::ALWAYS, "KS: ERROR on loading Kestrane resources (code=%d)\n", rc);
            return;
        }
        ks_manager->readBPDrainFile(ks_machine);
    }
    {
        ReadGuard machine(ks_machine->recordLock(), "ks_machine.lock", kCycleFn);
        WriteGuard partitions(ks_partition_manager->lock, kCycleFn);
        ks_partition_manager->loadPartitions();
    }
    {
        // The steps' job numbers are taken up with the placement of Kestrane
        // steps; here the maps of partitions and jobs are rebuilt.
        std::vector<string> stepIds;
        std::vector<int> numbers, states;
        WriteGuard manager(ks_manager->lock, kCycleFn);
        ks_manager->loadJobs(stepIds, numbers, states);
    }
}

void KsState::kestraneStepEnters(int state) {
    if (ks_manager) ks_manager->incrementKsJobCounts(state);
}

void KsState::kestraneStepLeaves(int state) {
    if (ks_manager) ks_manager->decrementKsJobCounts(state);
}
