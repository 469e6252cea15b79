// A group of machines that are alike in everything the scheduler looks at,
// so that a step is weighed against the group instead of each member. Here
// is the group's least form: its name and number, its lock and its labelled
// reference count; membership and the comparisons come with the machine
// grouping.
#pragma once

#include <atomic>

#include "base/String.h"
#include "thread/Semaphore.h"

class cmMachineGroup {
  public:
    // An empty group: "UNKNOWN", number 0.
    cmMachineGroup();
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

    const string& name() const { return name_; }
    int number() const { return number_; }
    // Taken by the callers around membership changes.
    Semaphore& lock() { return group_lock_; }

  protected:
    string name_;
    int number_ = 0;

  private:
    Semaphore group_lock_;
    Semaphore ref_lock_;
    std::atomic<int> ref_count_{0};
};
