// The placement of one step at one virtual space, as a placement method finds
// it: per step Node the machines chosen to run it (runlist) and those that fit
// but do not satisfy the step's preferences (non_pref_list), each a counted
// Machine_Allocation with the number of Node instances (or tasks) placed there.
// A coscheduled set is a chain of placements through next.
//
// Ownership: both types are counted with labelled get_ref/rel_ref; the release
// that takes the count to 0 destroys the object and a release below 0 aborts.
// A placement holds one reference on every allocation in its lists, owns its
// slot lists and its bit vectors, and holds one reference on the placement
// after it in the chain: a chain member that someone else also references
// (a coscheduled member's job-start placement) outlives the head.
//
// Threads: placement runs on the dispatch thread; only the counts are guarded,
// each by its object's own lock.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/BitVector.h"
#include "thread/Semaphore.h"
#include "util/UiList.h"
#include "util/Vector.h"

class Context;
class CpuUsage;
class cmMachine;
class cmKsPartition;

class Machine_Allocation {
  public:
    Machine_Allocation();
    Machine_Allocation(const Machine_Allocation&) = delete;

    virtual int get_ref(const char* label);
    virtual int rel_ref(const char* label);
    virtual int display_ref() const;

    // Copies the machine, the task count, the affinity task count, the
    // preference level and the CPU usages (its own are released, one
    // reference taken on each of the source's); free_machine_slots stays.
    Machine_Allocation& operator=(const Machine_Allocation& other);

    // Takes a reference on each usage of [first, last) and puts them at the
    // front of the CPU usages (in their order); keeps the affinity task
    // count and the preference level.
    void addUsages(std::vector<CpuUsage*>::const_iterator first,
                   std::vector<CpuUsage*>::const_iterator last, int affinityTasks, int prefLevel);
    // Releases CPU usages from the back until at most num_tasks remain.
    void scrubUsages();
    // The CPU sets chosen for the tasks, the most recently added first.
    const std::vector<CpuUsage*>& cpuUsages() const { return cpu_usages_; }
    // Releases every CPU usage.
    void clearUsages();

    cmMachine* machine = nullptr;  // not owned
    uint32_t free_machine_slots = 0;
    int num_tasks = 1;
    int pref_level = 0;
    int affinity_tasks = 0;

  protected:
    virtual ~Machine_Allocation();

  private:
    Semaphore lock_{1, 0};
    int refs_ = 0;
    std::vector<CpuUsage*> cpu_usages_;  // one reference each
};

// A candidate slot of a task-geometry placement, in a list sorted by key.
struct Slot {
    unsigned machine_index = 0;
    cmMachine* machine = nullptr;
    int64_t key = 0;
    unsigned preferred = 0;
    Machine_Allocation* allocation = nullptr;  // holds a reference
    Slot* next = nullptr;

    // Before the first element with a larger key; equal keys keep their order.
    void order_insert(Slot** head);
    // Keeps the first max(n, 1) slots and frees the rest: how many were freed.
    static int within_bound(Slot** head, int n);
    // Frees this slot and all after it, releasing their allocations.
    void delete_list();
};

// A machine with its free task slots, in a list sorted by descending key.
struct Machine_Tasks {
    int key = 0;
    Machine_Allocation* allocation = nullptr;  // holds a reference unless taken out
    Machine_Tasks* next = nullptr;

    void order_insert(Machine_Tasks** head);
    void delete_list();
};

class Accumulator {
  public:
    using AllocationList = UiList<Machine_Allocation>;

    explicit Accumulator(int max_nodes);
    Accumulator(const Accumulator&) = delete;
    Accumulator& operator=(const Accumulator&) = delete;

    virtual int get_ref(const char* label);
    virtual int rel_ref(const char* label);
    virtual int display_ref() const;

    int taskCount() const { return task_count; }
    void setTaskCount(int n) { task_count = n; }
    void incrementTaskCount(int n) { task_count += n; }

    // The partition chosen for a Kestrane step; the old one's reference is
    // released and one is taken on the new one.
    void ksPartition(cmKsPartition* p);
    cmKsPartition* ksPartition() const { return partition_; }

    // The scale-across record the placement stands for on a local cluster:
    // the offer made from it, or the assignment it was trimmed from (a
    // MetaResourceAllocation). The one held is released and a reference is
    // taken on the new one.
    void setMetaResourceAllocation(Context* record);
    Context* metaResourceAllocation() const { return metaAllocation_; }

    // Applies fn to every allocation of every Node's runlist, then of its
    // non_pref_list, Node by Node. Answers 0.
    template <class Fn>
    int traverseMachineAllocations(Fn fn) {
        for (int n = 0; n < max_nodes; ++n) {
            for (AllocationList* list : {runlist[n].get(), non_pref_list[n].get()}) {
                UiLink<Machine_Allocation>* cur = nullptr;
                while (Machine_Allocation* a = list->next(cur)) fn(*a);
            }
        }
        return 0;
    }

    // Appends p to the end of the chain, which takes a reference on it.
    void appendToChain(Accumulator* p);
    Accumulator* nextInChain() const { return next; }

    // ==== fields
    std::vector<std::unique_ptr<AllocationList>> runlist;
    std::vector<std::unique_ptr<AllocationList>> non_pref_list;
    std::vector<Slot*> slots;
    std::vector<int> num_slot;
    Vector<int> non_pref_row;
    int master = 0;
    int workers = 0;
    int top_row = 0;
    uint64_t fabric = 0;
    // Made by the scheduling of one step and carried from one fabric attempt
    // to the next; owned.
    std::vector<BitVector*> checkHistory;
    std::vector<BitVector*> reusable;
    BitVector* unusable = nullptr;
    int task_count = 0;
    const int max_nodes;

  protected:
    virtual ~Accumulator();

  private:
    Accumulator* next = nullptr;          // holds a reference
    cmKsPartition* partition_ = nullptr;  // holds a reference
    Context* metaAllocation_ = nullptr;   // holds a reference
    Semaphore lock_{1, 0};
    int refs_ = 0;
};

// Releases every allocation of a list (each with the label) and empties it.
void releaseAllocations(Accumulator::AllocationList& list, const char* label);
// Takes a out of the list (its first entry of the same machine) and releases
// it: true when one was there.
bool removeMachineAllocation(Accumulator::AllocationList& list, cmMachine* machine,
                             const char* label);
// A new allocation of the machine holding one reference with the label; no
// storage for it ends the program.
Machine_Allocation* newMachineAllocation(cmMachine* machine, const char* label);
