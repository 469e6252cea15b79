// The central manager's table of the control system's partitions by name,
// the list of partitions being freed for steps about to start (the
// terminating-and-available list), the queries the scheduler makes over the
// table, and the leftover cleaner that removes from the control system the
// partitions this daemon defined and no longer stands for.
//
// Locks: callers hold the manager's lock "ks_part_manager.lock" around every
// use of the table and the list (write to change them, read to look), after
// "ks_machine.lock" when the machine model is touched. The cleaner takes it
// for reading only around each lookup and calls the bridge with no lock held.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/String.h"
#include "thread/NamedLock.h"
#include "util/Hashtable.h"

class KsMachine;
class cmKsManager;
class cmKsMachine;
class cmKsPartition;

class cmKsPartitionManager {
  public:
    explicit cmKsPartitionManager(cmKsMachine* machine);
    ~cmKsPartitionManager();
    cmKsPartitionManager(const cmKsPartitionManager&) = delete;
    cmKsPartitionManager& operator=(const cmKsPartitionManager&) = delete;

    cmKsPartition* findPartition(const string& name) const;
    // The record of that name; a new empty one (referenced by the table) when
    // there is none.
    cmKsPartition* getPartition(const string& name);
    // 1 when an entry was taken out (and its reference given back), else 0.
    int removePartition(const string& name);
    // Rebuilds the table from the control system's partitions that are not
    // free; 1 (the old table kept) when the list cannot be read.
    int loadPartitions();
    // The named partitions (or all of them when the first name is "all") as
    // new records in the target machine's partition list; the table is not
    // touched. The caller holds "ks_machine.lock" for reading.
    int loadPartitions(KsMachine* target, const std::vector<string>& names) const;

    bool isOnTerminatingAndAvailablePartitions(const string& name) const;
    void addTerminatingAndAvailablePartition(const string& name);
    void reinitTerminatingAndAvailablePartitions();
    // A booted partition of this daemon that nothing runs on: ready, no job
    // of the control system, no step, usable and of type HPC.
    static bool isReusable(const cmKsPartition* p);
    // Appends the reusable partitions, TORUS ones first.
    void getReusablePartitions(std::vector<cmKsPartition*>& out) const;
    // Marks the records named among a top dog's interfering partitions.
    void setReusablePartitionTopDogInterference(const std::vector<string>& interfering);

    // The reusable partitions' use in the virtual spaces current..range end
    // (one charging, one releasing it); one that a top dog will want changes
    // V0 only when the timeline has later spaces and the range starts at V0.
    // The caller holds "ks_machine.lock" (write) and this lock (read).
    void decreaseVirtualByReusablePartitions();
    void increaseVirtualByReusablePartitions();
    // Charges the partitions in use into the real amounts (stamping their
    // components) and notes the control system's job of each. While a
    // reservation's resources are chosen (its id given), the partitions its
    // own steps run on are not in use. The caller holds "ks_machine.lock"
    // (write), the manager's lock (read) and this lock (read).
    int setupPartitionData(cmKsManager* manager, const string* reservationId);

    // Removes the leftover partitions from the control system; answers how
    // many it removed (-1 when the list cannot be read).
    int collectLeftovers();
    // The cleaner's run over the daemon's partition manager.
    static void garbageCollector();

    int count() const { return static_cast<int>(partitions_.size()); }
    // The records in the table's order (for callers holding the lock).
    std::vector<cmKsPartition*> records() const;
    const std::vector<string>& terminatingAndAvailable() const { return terminatingAndAvailable_; }
    cmKsMachine* machine() const { return machine_; }

    NamedLock lock{"ks_part_manager.lock"};

    // True the first time this step is found to name this unknown
    // partition: the refusal is logged once, not at every attempt of every
    // cycle while the step waits.
    bool firstUnknownRequest(const string& step, const string& partition);

  private:
    void clearTable();

    cmKsMachine* machine_;
    Hashtable<string, cmKsPartition*> partitions_;
    std::vector<string> terminatingAndAvailable_;
    std::mutex unknownMutex_;
    std::set<std::string> unknownReported_;
};
