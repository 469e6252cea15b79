// The window books of one switch adapter: how many of its windows steps
// hold, how many windows of suspended steps are free for their preemptors
// (the free-preempted count), and which preemptor uses how many windows of
// which preempted step. The books are the central manager's own: they are
// never encoded, so a startd report that updates the adapter in place keeps
// them.
//
// Counts are kept in 64 bits and clamped to [0, INT32_MAX] when stored, so a
// long run of charges and releases can neither wrap nor go negative.
//
// Locks: the caller holds the machine's lock; the consider flag has a lock of
// its own ("Adapter Window List"), taken shared while it is written.
#pragma once

#include <cstdint>
#include <map>
#include <utility>

#include "base/String.h"
#include "thread/Semaphore.h"

class QwWindowIds {
  public:
    QwWindowIds() = default;
    QwWindowIds(const QwWindowIds&) = delete;
    QwWindowIds& operator=(const QwWindowIds&) = delete;

    // Windows held by steps.
    int inUse() const { return in_use_; }
    // Takes n windows (n > 0); the count never passes INT32_MAX.
    void allocate(int n);
    // Gives n windows back, never below 0.
    void release(int n);

    int freePreemptedCount() const { return free_preempted_; }
    void setFreePreemptedCount(int n) { free_preempted_ = clamp(n); }
    // Adds delta (which may be negative) to the free-preempted count.
    void addFreePreempted(int64_t delta);

    // Windows the step uses of preempted steps' windows (the sum of its
    // records as a preemptor).
    int getUsingPreemptedWindowCount(const string& step) const;
    // Windows the preemptor uses of the step's windows.
    int getPreemptingUsingPreemptedWindowCount(const string& preemptor, const string& step) const;
    // Records that the preemptor uses n windows of the step (n <= 0 drops
    // the record).
    void setPreemptingStepUsedPreemptedWindow(const string& preemptor, const string& step, int n);
    // The step ends and the preemptor takes over what it used: up to n of
    // the preemptor's use of the step moves onto the steps the step used
    // (in their order), and every record of the step goes.
    void transferPreemptingWindowList(const string& preemptor, const string& step, int n);
    // Drops the record of the preemptor's use of the step's windows.
    void removePreemptingWindowElement(const string& preemptor, const string& step);
    // Drops every record of the step as a user of preempted windows.
    void removePreemptingStep(const string& step);
    // A preempted step starts again: n windows leave the free-preempted count.
    void preemptedStepStart(int n);

    // Windows the preemptor being recorded still needs on this adapter:
    // raised by its demand, lowered by what its victims free (it may go
    // below 0, a surplus); 0 outside that recording.
    int demand() const { return demand_; }
    void addDemand(int64_t delta);
    void setDemand(int n) { demand_ = n; }

    // The books in one text: the counts, then one line per record.
    void printInfo(string& out) const;

    void setConsiderFlag(bool flag);
    bool considerFlag();

    // The records as (preemptor, step) -> windows, for reports and tests.
    using Records = std::map<std::pair<std::string, std::string>, int>;
    const Records& records() const { return records_; }

  private:
    static int clamp(int64_t v);

    int in_use_ = 0;
    int free_preempted_ = 0;
    int demand_ = 0;
    Records records_;
    bool consider_ = false;
    Semaphore lock_{1, 0};
};
