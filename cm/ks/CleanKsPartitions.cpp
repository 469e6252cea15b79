/*
 * On each timer tick, runs the partition manager's garbage collection, but only with Kestrane
 * supported and active and an installed state that has a partition manager.
 */
#include "cm/ks/CleanKsPartitions.h"

#include "cm/ks/KsLog.h"
#include "cm/ks/KsManager.h"
#include "cm/ks/KsState.h"
#include "cm/ks/cmKsPartitionManager.h"

void CleanKsPartitions::IntervalAction() {
    dprintfx(ksdbg::TIMER, "CleanKsPartitions::IntervalAction: Entered\n");
    KsState* ks = KsState::installed();
    if (KsManager::ksSupported() && KsManager::ksActive() && ks && ks->ks_partition_manager)
        cmKsPartitionManager::garbageCollector();
    dprintfx(ksdbg::TIMER, "CleanKsPartitions::IntervalAction: Exiting\n");
}
