// A group of machines that are alike in everything the scheduler looks at,
// so that a step is weighed against the group instead of each member. The
// group keeps a copy of the attributes of the machine that founded it (and
// takes over that machine's summaries), knows its members by machine number
// and marks the members that changed and were not yet examined again
// (pending).
//
// Alike: the static attributes (hardware, memory, resources, features,
// pools, operating system, START), the dynamic ones (task limits, run
// classes, adapters) and, with workload-manager support on, the five
// enforcement settings compare equal; texts byte by byte, numbers exactly.
//
// Ownership: the group holds a reference on each member (addMachine to
// delMachine) and each member one on its group (cmMachine::machine_group);
// the daemon's table machine_groups holds its own. The group owns its
// summaries. The release that takes the count from 1 to 0 deletes the group.
//
// Locks: the operations lock nothing but the reference count. Callers hold
// the machine's lock while a machine is examined, and the group's lock() for
// writing around addMachine, delMachine, setPending and unsetPending (for
// reading when they read the members); order: machine lock, then
// "globalMachineGroup_lock", then one group's lock. The counts are atomic so
// that the log lines of the comparisons may read them without the lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "base/BitArray.h"
#include "base/String.h"
#include "cm/records/cmMachine.h"
#include "thread/Semaphore.h"
#include "thread/TracedHold.h"
#include "util/Hashtable.h"

class cmMachineGroup : private SummaryPointers {
  public:
    using MemberTable = Hashtable<int, cmMachine*>;
    using iterator = MemberTable::iterator;

    // An empty group: "UNKNOWN", number 0.
    cmMachineGroup();
    // Removes every member, frees the summaries.
    virtual ~cmMachineGroup();
    cmMachineGroup(const cmMachineGroup&) = delete;
    cmMachineGroup& operator=(const cmMachineGroup&) = delete;

    // Under the reference lock; with debug category 0x200000000 on,
    // "+REF(cmMachineGroup): ..." and "-REF(cmMachineGroup): ..." lines. The
    // release that brings the count from 1 to 0 deletes the group; a count
    // below 0 aborts the program. Both answer the new count.
    virtual int get_ref(const char* label);
    virtual int rel_ref(const char* label);
    virtual int display_ref() const { return ref_count_.load(std::memory_order_acquire); }

    // Makes m the founder of this empty group: a new number and name, m's
    // attributes copied and its summaries taken over. A group with members
    // is a program error. The founder is not added (addMachine follows).
    void init(cmMachine& m);
    // m (in no group) may join: dynamic, static and configured attributes
    // equal, tested in that order.
    bool canGroup(cmMachine* m);
    // m (in a group) is a member and still has the dynamic and static
    // attributes.
    bool isIn(cmMachine* m);
    bool isGroupable_static(cmMachine* m);
    bool isGroupable_dynamic(cmMachine* m);
    bool isGroupable_config(cmMachine* m);

    // Membership; nothing for a member (add) or a non-member (del). The
    // caller of delMachine holds a reference on the group.
    void addMachine(cmMachine* m);
    void delMachine(cmMachine* m);
    // The pending mark of a member (a non-member is a program error).
    void setPending(cmMachine* m);
    void unsetPending(cmMachine* m);
    bool isPending(cmMachine* m) const;
    bool isGrouped(cmMachine* m) const;
    // The members in table order; null after the last.
    cmMachine* getFirstMachine(iterator& it);
    cmMachine* getNextMachine(iterator& it);
    // The same members in the same order, as one array: walking a large
    // group's table bucket by bucket costs more than what is done per member.
    // Read under the group's lock, as the table is.
    const std::vector<cmMachine*>& memberList() const { return member_list_; }

    // Frees the summaries the group holds.
    void cleanAllSummary();
    // The founder's summaries; asking for one the group does not hold is a
    // program error.
    const ResourceListSummary_t& getResourceListSummary() const;
    const AdapterSummary_t& getAdapterSummary() const;
    const McmMgrSummary_t& getMcmMgrSummary() const;
    const FeatureListSummary_t& getFeatureListSummary() const;
    const PoolListSummary_t& getPoolListSummary() const;
    const RunclassSummary_t& getRunclassSummary() const;

    const string& name() const { return name_; }
    int number() const { return number_; }
    int countAll() const { return count_all_.load(std::memory_order_acquire); }
    int exclusiveCount() const { return exclusive_count_.load(std::memory_order_acquire); }
    // Taken by the callers around membership changes.
    Semaphore& lock() { return group_lock_; }
    // The traces of a hold of lock() for writing: "<caller>: Requesting lock
    // for machine group <address>." and its companions, for a TracedHold
    // given the caller's name and the group's address.
    static const LockTexts kLockTexts;
    // Groups initialised so far in this run (the last number given).
    static int lastNumber();
    // Empties a table of groups: each group loses its members and the
    // table's reference. For the end of the daemon: no other thread may use
    // the table, its groups or their machines meanwhile.
    static void dissolve(Hashtable<int, cmMachineGroup*>& table);

  protected:
    string name_;
    int number_ = 0;

  private:
    // 'E' for a machine whose run policy is exclusive, else 'S'.
    static char modeOf(cmMachine* m);
    // Takes m out without touching the group's own reference count (the
    // group is going).
    void dropMember(cmMachine* m);
    bool cmpSummary(bool equal, const char* item) const;

    Semaphore group_lock_;
    BitArray members_;
    BitArray pending_;
    // Members counted exclusive when they joined, so that leaving lowers
    // the count by what joining raised it.
    BitArray exclusive_members_;
    MemberTable member_table_;
    std::vector<cmMachine*> member_list_;  // member_table_ in its order
    void relist();
    std::atomic<int> count_all_{0};
    std::atomic<int> exclusive_count_{0};
    Semaphore ref_lock_;
    std::atomic<int> ref_count_{0};

    // The founder's attributes.
    int enforce_resources_ = 0;
    int enforce_cpu_ = 0;
    int enforce_memory_ = 0;
    int enforce_vmemory_ = 0;
    int enforce_large_page_memory_ = 0;
    int rset_support_type_ = 3;
    string architecture_;
    int cpus_ = 0;
    double machine_speed_ = 1.0;
    int master_node_exclusive_ = 0;
    string opsys_;
    int64_t real_memory_ = 0;
    int state_avail_ = 0;
    int64_t large_page_size_ = 0;
    int64_t large_page_count_ = 0;
    int64_t total_real_memory_ = 0;
    int smt_state_ = 2;
    string level_;
    string machine_mode_;
    int max_tasks_per_machine_ = 0;
    int dstg_max_tasks_per_machine_ = 0;
    int provision_node_ = 0;
    string start_expr_;
    int pcore_sibling_count_ = 0;
};
