// The backfill cycle's decision for one step: skip it, start it now on the
// machines found at the current instant, or leave it waiting with the query
// message that tells why. Preempting other steps and making the step a top
// dog are not built yet: both answer "not now" and the message says so as
// the top-dog outcome.
//
// This is the work of Hard::do_dispatching_schedule_step, which hands it
// here; the caller holds "serverpath" and "Queues" for write, the
// job-start coordination's lock for read and the step's promotable read
// lock. The message operations release the step's lock while they change
// the other members of a coscheduled set, one write lock at a time, and
// take the promotable read lock back.
#pragma once

#include <climits>
#include <cstdint>

#include "base/String.h"

class Hard;
class cmReservation;
class cmStep;

class StepDecision {
  public:
    // How a decision ended (for the traces and the tests).
    enum Outcome {
        SKIPPED = 0,      // passed over without a message
        REFUSED = 1,      // not considered, with a message
        STARTED = 2,      // handed to the job-start coordination
        WAITING = 3,      // no placement now; the message says why
        INTERRUPTED = 4,  // a fast-path step arrived
    };

    // The cluster settings the decision reads: SYSPRIO_THRESHOLD_TO_IGNORE_STEP
    // (INT_MIN: none) and MAX_TOP_DOGS, from the cluster configuration when
    // it names them.
    struct Settings {
        int sysprioThreshold = INT_MIN;
        int maxTopDogs = 1;
    };
    static Settings settings();
    // Tests set the values here; unset, settings() reads the configuration.
    static Settings* override_;

    static Outcome decide(Hard& hard, cmStep* step, int& position, int64_t& deadline,
                          cmReservation* reservation);

    // The decision of a step that decide() would refuse at the cluster's
    // limits (no machine with a free initiator, no room for another top
    // dog) with nothing before that check passing it over, made at once:
    // the same marks cleared, the same message and considered time, the
    // same count of steps skipped. Answers false, having changed nothing,
    // for any other step (coscheduled ones too), which decide() then
    // takes. A full cluster refuses thousands of steps so in each cycle;
    // this needs neither the job-start collection's lock nor the step's
    // promotions: the caller holds the step's write lock alone (the
    // collection is not touched).
    static bool refusedAtLimits(Hard& hard, cmStep* step);
    // On unless a test turns it off (decide() then makes every decision).
    static bool refusalAtOnce();
    static void setRefusalAtOnce(bool on);

    // The message operations for a step and, when it is coscheduled, every
    // member of its set.
    static void setQueryMessage(cmStep* step, const string& text, bool clear);
    static void setConsideredAt(cmStep* step, int64_t t);

    // While one lives, the query messages the calling thread sets for its
    // step are gathered and set whole when it goes: a decision that waits
    // for other clusters lets the job query read the step meanwhile, which
    // then shows the last whole message, never one half made.
    class StagedMessage {
      public:
        explicit StagedMessage(cmStep* step);
        ~StagedMessage();
        StagedMessage(const StagedMessage&) = delete;
        StagedMessage& operator=(const StagedMessage&) = delete;
    };
};
