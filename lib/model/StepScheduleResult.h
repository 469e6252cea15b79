// Why the machines examined for a step refused it, as the checks record
// them: per machine the message number and the text of the last refusal.
//
// A check records into the result the calling thread has set up (Scope) for
// the machine named last (setupMachineScheduleResult); with none set up,
// storeMachineResult records nothing, so a check may always call it.
#pragma once

#include <map>

#include "base/String.h"

class StepScheduleResult {
  public:
    struct MachineResult {
        int msg = 0;
        string text;
        // The tasks the machine was found to have room for (-1: not told).
        int tasksMet = -1;
    };

    // Makes a result the calling thread's for its lifetime (the one before
    // it comes back after).
    class Scope {
      public:
        explicit Scope(StepScheduleResult& r);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

      private:
        StepScheduleResult* previous_;
        string previousMachine_;
    };

    static StepScheduleResult* current();
    // Which pass of the dispatch the step's results come from: 0 a fresh
    // decision, 1 its placement now, 3 and 4 the preemption decision in the
    // first or a later virtual space.
    static int currentSchedulePhase();
    static void setCurrentSchedulePhase(int phase);
    // Names the machine the next results are for.
    static void setupMachineScheduleResult(const string& machine);
    static void storeMachineResult(int msg, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    // Records the tasks the machine named last can take.
    static void storeMachineTasksMet(int tasks);

    // The machine's last result, or null.
    const MachineResult* machineResult(const string& machine) const;
    int machineCount() const { return static_cast<int>(results_.size()); }
    void clear() { results_.clear(); }

  private:
    std::map<string, MachineResult> results_;
};
