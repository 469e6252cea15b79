/*
 * Keeps one counted record per partition name in a table, rebuilds that table from the bridge's
 * partition list, and answers the scheduler's questions from it. A single name is looked up
 * through findPartition, and a walk over the table goes through a copy made by records(). The
 * terminating-and-available list holds bare names, resolved against the table when the list is
 * revised, so a rebuilt table leaves no stale pointers in it. The table methods take no lock
 * themselves. The leftover cleaner works the other way round: it walks the bridge's list and asks
 * the table which entries to spare.
 */
#include "cm/ks/cmKsPartitionManager.h"

#include <algorithm>

#include "cm/ks/BridgeApi.h"
#include "cm/ks/KsLog.h"
#include "cm/ks/KsState.h"
#include "cm/ks/cmKsMachine.h"
#include "cm/ks/cmKsPartition.h"
#include "thread/Thread.h"

namespace {

constexpr const char* kLoadFn = "KsManager::return_codes cmKsPartitionManager::loadPartitions()";
constexpr const char* kQueryFn =
    "KsManager::return_codes cmKsPartitionManager::loadPartitions(KsMachine*, Vector<string>&) "
    "const";
constexpr const char* kCollectFn = "void cmKsPartitionManager::garbageCollector()";

// Owns the bridge's list for a scope, so that early returns free it too. It is passed by
// reference: a copy would free the same handle a second time.
struct PartitionList {
    rm_handle h = nullptr;
    ~PartitionList() {
        if (h) ksb::api().rm_free_partition_list(h);
    }
};

// The bridge's list of the partitions of mask: false (logged) when it gives
// none.
bool readPartitionList(int mask, PartitionList& list) {
    int rc = ksb::api().rm_get_partitions(mask, &list.h);
    if (rc == 0) return true;
    // The destructor frees a handle that is not null, so whatever the failed call left here must
    // not stay.
    list.h = nullptr;
    dprintfx(ksdbg::ALWAYS,
             "KS: ERROR - failed to read partition list (rm_get_partitions) from bridge (rc=%d)\n",
             rc);
    return false;
}

// Each partition handle of the bridge's list, in order; false when the
// list ends early (a handle the bridge does not give).
template <class Fn>
bool forEachListedPartition(const PartitionList& list, Fn fn) {
    int count = 0;
    ksb::getInt(list.h, ks_spec::PARTITION_LIST_NUM, count);
    for (int i = 0; i < count; ++i) {
        rm_handle h = nullptr;
        // The list is read as a cursor: a count of 3 asks for FIRST, NEXT, NEXT. The handles can
        // therefore be fetched in order only, and a failed step ends the walk.
        if (ksb::getHandle(list.h, i == 0 ? ks_spec::FIRST_PARTITION : ks_spec::NEXT_PARTITION,
                           h) != 0 ||
            !h)
            return false;
        fn(h);
    }
    return true;
}

}  // namespace

// Also decides in reinitTerminatingAndAvailablePartitions when a ready partition leaves that list,
// so a change here shifts both answers together.
bool cmKsPartitionManager::isReusable(const cmKsPartition* p) {
    return p->state == KS_PARTITION_READY && p->runningJob.empty() && p->createdHere &&
           !p->runningStep && p->usable && p->partitionType == KS_HPC;
}

cmKsPartitionManager::cmKsPartitionManager(cmKsMachine* machine) : machine_(machine) {
    if (machine_) machine_->partitionManager = this;
}

cmKsPartitionManager::~cmKsPartitionManager() {
    // Another manager may have registered with the machine since; its pointer must survive this
    // one's end.
    if (machine_ && machine_->partitionManager == this) machine_->partitionManager = nullptr;
    clearTable();
}

void cmKsPartitionManager::clearTable() {
    // The records are copied out and the table emptied before the first release, because a release
    // may delete its record and no entry may still point to it.
    std::vector<cmKsPartition*> held = records();
    partitions_.clear();
    for (cmKsPartition* p : held) p->rel_ref(nullptr);
}

std::vector<cmKsPartition*> cmKsPartitionManager::records() const {
    std::vector<cmKsPartition*> out;
    for (auto it = partitions_.begin(); it != partitions_.end(); ++it) out.push_back(it.value());
    return out;
}

cmKsPartition* cmKsPartitionManager::findPartition(const string& name) const {
    // The table stores pointers, so a hit is a pointer to a pointer. No reference is taken for the
    // caller: the record is certain to live only as long as the table, or another holder, keeps
    // its own.
    cmKsPartition* const* p = partitions_.lookup(name);
    return p ? *p : nullptr;
}

cmKsPartition* cmKsPartitionManager::getPartition(const string& name) {
    if (cmKsPartition* p = findPartition(name)) return p;
    auto* p = new cmKsPartition(machine_);
    p->setName(name);
    // The table's own reference, given back by removePartition or clearTable. The new record has
    // nothing but its name; filling it is up to the caller.
    p->get_ref(nullptr);
    partitions_.insert(name, p);
    return p;
}

int cmKsPartitionManager::removePartition(const string& name) {
    cmKsPartition* p = findPartition(name);
    if (!p) return 0;
    // The entry goes before the reference: the release may delete the record, and with it the text
    // that name refers to if the caller passed the record's own name.
    partitions_.erase(name);
    p->rel_ref(nullptr);
    return 1;
}

int cmKsPartitionManager::loadPartitions() {
    dprintfx(ksdbg::LOADING, "KS: %s begin\n", kLoadFn);
    PartitionList list;
    if (!readPartitionList(ks_mask::CYCLE_PARTITIONS, list)) return 1;
    // Emptied only once the new list is in hand. Records that others still hold live on, but the
    // table will have new ones under their names.
    clearTable();
    const bool whole = forEachListedPartition(list, [&](rm_handle h) {
        auto* p = new cmKsPartition(machine_);
        if (p->initResources(h) != 0) {
            dprintfx(
                ksdbg::ALWAYS,
                "KS: ERROR in %s: Failed to initialize partition. Skipping current partition.\n",
                kLoadFn);
            // Deleted directly, since no reference has been taken yet; that happens only after
            // both checks have passed.
            delete p;
            return;
        }
        // A second record of one name would leave the first one unreachable.
        if (findPartition(p->name)) {
            dprintfx(ksdbg::ALWAYS, "KS: ERROR in %s: partition %s is listed twice. Skipping it.\n",
                     kLoadFn, p->name.c_str());
            delete p;
            return;
        }
        p->get_ref(nullptr);
        partitions_.insert(p->name, p);
    });
    // A list that ends early is logged but does not fail the load: the records read up to there
    // stay in the table and the answer is 0.
    if (!whole)
        dprintfx(ksdbg::ALWAYS, "KS: ERROR in %s: Failed to get the next partition from DB\n",
                 kLoadFn);
    dprintfx(ksdbg::LOADING, "KS: %s end successfully\n", kLoadFn);
    return 0;
}

int cmKsPartitionManager::loadPartitions(KsMachine* target,
                                         const std::vector<string>& names) const {
    // Only the first name is tested, ignoring case, so "ALL" works as well. An empty list of names
    // asks for nothing and answers 0.
    const bool all = !names.empty() && names.front().compareNoCase("all") == 0;
    if (!all) {
        for (const string& n : names) {
            auto* p = new cmKsPartition(machine_);
            p->setName(n);
            // A name that cannot be loaded is dropped, and the others are still tried; the caller
            // sees the failure only by the record's absence from the target.
            if (p->loadResources() == 0)
                target->Partitions.add(p);
            else
                delete p;
        }
        return 0;
    }
    PartitionList list;
    // Asks with the mask for all partitions, where the table's own load uses the narrower cycle
    // mask.
    int rc = ksb::api().rm_get_partitions(ks_mask::ALL_PARTITIONS, &list.h);
    if (rc != 0) {
        list.h = nullptr;
        dprintfx(ksdbg::ALWAYS,
                 "KS: ERROR in %s: failed to read partition list (rm_get_partitions) from bridge "
                 "(rc=%d)\n",
                 kQueryFn, rc);
        return 1;
    }
    forEachListedPartition(list, [&](rm_handle h) {
        auto* p = new cmKsPartition(machine_);
        if (p->initResources(h) != 0) {
            dprintfx(ksdbg::ALWAYS, "KS: ERROR - Failed to initialize partition\n");
            delete p;
            return;
        }
        target->Partitions.add(p);
    });
    return 0;
}

// ---------------------------------------------------------------- terminating and available

bool cmKsPartitionManager::isOnTerminatingAndAvailablePartitions(const string& name) const {
    return std::find(terminatingAndAvailable_.begin(), terminatingAndAvailable_.end(), name) !=
           terminatingAndAvailable_.end();
}

// Keeps the list free of empty and repeated names. Whether the table knows the name is not asked
// here; reinitTerminatingAndAvailablePartitions later drops those it does not.
void cmKsPartitionManager::addTerminatingAndAvailablePartition(const string& name) {
    if (name.empty()) {
        dprintfx(
            ksdbg::DECISIONS,
            "KS: partition w/empty id \"\" not added to terminatingAndAvailablePartitions list\n");
        return;
    }
    if (isOnTerminatingAndAvailablePartitions(name)) {
        dprintfx(ksdbg::DECISIONS,
                 "KS: partition \"%s\" is already on terminatingAndAvailablePartitions list\n",
                 name.c_str());
        return;
    }
    terminatingAndAvailable_.push_back(name);
    dprintfx(ksdbg::DECISIONS,
             "KS: partition \"%s\" added to terminatingAndAvailablePartitions list\n",
             name.c_str());
}

void cmKsPartitionManager::reinitTerminatingAndAvailablePartitions() {
    std::vector<string> kept;
    for (const string& name : terminatingAndAvailable_) {
        // A name stays while its partition is on its way between states, or is ready but not yet
        // reusable, for example with a job still noted on it. It goes when the partition is free,
        // reusable or no longer in the table.
        const cmKsPartition* p = findPartition(name);
        bool stays = false;
        if (p) {
            if (p->state != KS_PARTITION_FREE && p->state != KS_PARTITION_READY) stays = true;
            if (p->state == KS_PARTITION_READY && !isReusable(p)) stays = true;
        }
        if (stays)
            kept.push_back(name);
        else
            dprintfx(ksdbg::DECISIONS,
                     "KS: partition \"%s\" removed from terminatingAndAvailablePartitions list\n",
                     name.c_str());
    }
    terminatingAndAvailable_.swap(kept);
}

void cmKsPartitionManager::getReusablePartitions(std::vector<cmKsPartition*>& out) const {
    for (cmKsPartition* p : records())
        if (isReusable(p)) out.push_back(p);
    // TORUS first, by exchanging from both ends.
    if (out.empty()) return;
    // The empty case has returned above, as size() - 1 would wrap. With M1 T2 M3 T4 (M for mesh, T
    // for torus), M1 and T4 are exchanged, then both ends meet at M3: T4 T2 M3 M1. The order
    // within each group is not kept, and entries the caller already had in out are sorted along
    // with the new ones.
    size_t i = 0, j = out.size() - 1;
    while (i < j) {
        while (i < j && out[i]->connection == KS_TORUS) ++i;
        while (j > i && out[j]->connection != KS_TORUS) --j;
        if (i >= j) break;
        std::swap(out[i], out[j]);
        ++i;
        --j;
    }
}

void cmKsPartitionManager::setReusablePartitionTopDogInterference(
    const std::vector<string>& interfering) {
    // The marks of an earlier call are cleared first, so that those left at the end are exactly
    // the named records. Names without a record are passed over.
    for (cmKsPartition* p : records()) p->topDogInterference = false;
    for (const string& name : interfering)
        if (cmKsPartition* p = findPartition(name)) p->topDogInterference = true;
}

// ---------------------------------------------------------------- the cleaner

int cmKsPartitionManager::collectLeftovers() {
    dprintfx(ksdbg::DECISIONS, "KS: Starting kestrane partition cleanup\n");
    // The bridge calls that follow can take long.
    Thread::loseControl();
    PartitionList list;
    if (!readPartitionList(ks_mask::ALL_PARTITIONS, list)) return -1;
    int count = 0, removed = 0;
    ksb::getInt(list.h, ks_spec::PARTITION_LIST_NUM, count);
    for (int i = 0; i < count; ++i) {
        rm_handle h = nullptr;
        string id, desc;
        int st = 0;
        if (ksb::getHandle(list.h, i == 0 ? ks_spec::FIRST_PARTITION : ks_spec::NEXT_PARTITION,
                           h) != 0 ||
            !h)
            break;
        if (ksb::getText(h, ks_spec::PARTITION_ID, id) +
                ksb::getInt(h, ks_spec::PARTITION_STATE, st) +
                ksb::getText(h, ks_spec::PARTITION_DESCRIPTION, desc) !=
            0)
            continue;
        // The description tells this daemon's partitions from those defined by others, which are
        // left alone whatever their state.
        if (desc != cmKsPartition::kOurDescription || (st != 5 && st != 0)) continue;
        bool known;
        {
            // The guard ends before the removal below, so a slow bridge call does not hold up
            // writers of the table. Only a bool leaves the scope, because the record itself may be
            // deleted once the lock is gone.
            ReadGuard g(lock, kCollectFn);
            known = findPartition(id) != nullptr;
        }
        // A partition a record of this daemon stands for is not left over, also
        // while it is being defined and booted and before the table knows it.
        if (known || KsPartitionClaims::claimed(id.str())) continue;
        const int rc = ksb::api().rm_remove_partition(id.c_str());
        if (rc != 0) {
            dprintfx(ksdbg::ALWAYS, "KS: ERROR - failed to remove partition %s (rc=%d)\n",
                     id.c_str(), rc);
            // A failed removal is not counted and does not stop the run; the remaining partitions
            // still get their turn.
            continue;
        }
        dprintfx(ksdbg::DECISIONS, "KS: partition %s removed\n", id.c_str());
        ++removed;
    }
    dprintfx(ksdbg::DECISIONS, "KS: Partition cleanup completed, %d partitions removed.\n",
             removed);
    return removed;
}

void cmKsPartitionManager::garbageCollector() {
    KsState* ks = KsState::installed();
    // Without an installed state or a partition manager the run does nothing.
    if (ks && ks->ks_partition_manager) ks->ks_partition_manager->collectLeftovers();
}

bool cmKsPartitionManager::firstUnknownRequest(const string& step, const string& partition) {
    // The set has its own mutex, so this needs neither read nor write access to the table's lock.
    std::lock_guard<std::mutex> g(unknownMutex_);
    // Ended steps leave their names here; a bound keeps the set small, at
    // the cost of one more line for a step still waiting when it is cleared.
    if (unknownReported_.size() >= 4096) unknownReported_.clear();
    // The newline keeps pairs apart that would otherwise join to the same text, such as "ab" with
    // "c" and "a" with "bc". The insertion's second member is true only when the pair was not
    // there before.
    return unknownReported_.insert(std::string(step.c_str()) + '\n' + partition.c_str()).second;
}
