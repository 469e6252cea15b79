// The wall-clock limit changes of the modify command: WCLIMIT_ADD_MIN adds
// minutes to both limits, WALL_CLOCK_LIMIT sets larger ones. A running step
// is extended in place and moves within the wall-clock timed queues that end
// it; an idle step is extended and filed again, so that the scheduler sees
// the longer run.
#include <algorithm>

#include "cm/commands/ModifyJobInboundTransaction.h"
#include "cm/queues/QueueState.h"
#include "cm/records/SchedulerType.h"
#include "cm/records/cmStep.h"
#include "cm/reservation/ReservationSteps.h"
#include "log/Log.h"
#include "model/StepVars.h"

namespace {

constexpr uint64_t kModify = 0x20000;
// Two values are special. A limit of 2147483647, the largest signed 32-bit number, or more counts
// as unlimited and is left alone, while -1 means that the step has no such limit. Neither may be
// added to as if it were a count of seconds.
constexpr int64_t kUnlimited = 2147483647;

// The %lld conversions need a long long, which int64_t is not on platforms that define it as long.
long long ll(int64_t v) {
    return static_cast<long long>(v);
}

}  // namespace

// Adds without wrapping: a sum that overflows 64 bits or passes kUnlimited becomes kUnlimited.
// 3600 and 600 give 4200; 2147483600 and 60 would make 2147483660, so 2147483647 is returned.
// Negative seconds end at the cap too, because the sum is then below the limit, so callers must
// pass zero or more.
int64_t ModifyJobInboundTransaction::extend_wall_clock_limit(int64_t limit, int64_t seconds) {
    // Callers sort out unlimited values first, since the -1 returned here would read as a limit
    // that is not set.
    if (limit > kUnlimited) return -1;
    int64_t sum = 0;
    if (__builtin_add_overflow(limit, seconds, &sum) || sum > kUnlimited || sum < limit)
        return kUnlimited;
    return sum;
}

// Turns either form of the command into seconds to add to each limit, then takes one of two paths.
// A running step goes through the two extend methods, an idle one is changed here between
// leaveQueues and enterQueues. Refusals come before any limit is written, and UNCHANGED means that
// neither limit could be extended.
ModifyJobInboundTransaction::Outcome ModifyJobInboundTransaction::changeWallClock(cmStep* step) {
    StepVars& v = step->stepVars();
    const char* const id = stepId_.c_str();
    int64_t hardAdd = 0, softAdd = 0;
    bool hardWanted = false, softWanted = false;
    if (modifyType == QwModifyParms::WCLIMIT_ADD_MIN) {
        dprintfx(kModify, "Command type is WCLIMIT_ADD_MIN.\n");
        int minutes = 0;
        if (!intValue(0, minutes)) return Outcome::REFUSED;
        // A negative count would take a limit below what it is, which the
        // saturation of the sum turns into no limit at all.
        if (minutes < 0) {
            dprintfx(dbg::ALWAYS, "%d minutes do not extend the wall clock limits of step %s.\n",
                     minutes, id);
            return refuse(LIMIT_NOT_RAISED);
        }
        // The count is widened before the multiplication, so a large one cannot overflow an int.
        // 30 minutes become 1800 seconds for both limits.
        hardAdd = softAdd = static_cast<int64_t>(minutes) * 60;
        hardWanted = softWanted = true;
    } else {
        int64_t newHard = 0, newSoft = 0;
        // Value 0 is the hard limit and value 1 the soft one. Both must be readable even if the
        // step has only one of the two limits.
        if (!int64Value(0, newHard) || !int64Value(1, newSoft)) return Outcome::REFUSED;
        dprintfx(kModify, "Command type is WALL_CLOCK_LIMIT.\n");
        dprintfx(kModify, "The new wall_clock_limit is (hard:%lld, soft:%lld)\n", ll(newHard),
                 ll(newSoft));
        const int64_t hard = v.hardWallClockLimit(), soft = v.softWallClockLimit();
        if (hard != -1) {
            dprintfx(kModify, "The original hard wall_clock_limit is %lld\n", ll(hard));
            // The request gives a new total, while the rest of the method works with increments:
            // going from 3600 to 5400 makes hardAdd 1800. An equal or smaller total refuses the
            // whole request, even if the soft limit would grow. A limit of -1 skips this block and
            // keeps its increment at 0.
            if (newHard <= hard) return refuse(LIMIT_NOT_RAISED);
            hardAdd = newHard - hard;
            hardWanted = true;
        }
        if (soft != -1) {
            dprintfx(kModify, "The original soft wall_clock_limit is %lld\n", ll(soft));
            if (newSoft <= soft) return refuse(LIMIT_NOT_RAISED);
            softAdd = newSoft - soft;
            softWanted = true;
        }
    }
    dprintfx(kModify, "Increase Wall Clock Limits by %lld seconds (hard) and %lld seconds (soft).\n",
             ll(hardAdd), ll(softAdd));
    SimpleVector<int>& types = parms_->types();

    if (!step->isIdleLike()) {
        dprintfx(kModify, "The step %s is Running-like.\n", id);
        // One test with the larger increment covers both limits, and it comes before either moves:
        // 1800 hard and 600 soft are tested as 1800.
        if (overlapWithReservation(step, std::max(hardAdd, softAdd))) {
            dprintfx(dbg::ALWAYS,
                     "RES: ModifyJobInboundTransaction::do_command: Request denied: step %s would "
                     "overlap with a reservation if its wall clock limit is extended.\n",
                     id);
            return refuse(OVERLAPS_RESERVATION);
        }
        int noQueue = 0;
        // Under the API scheduler the limits and end times still change, but the step is neither
        // taken out of the timed queues nor put into them.
        if (schedulerIs(scheduler_type::API)) {
            types[0] |= EXTERNAL_SCHEDULER_EXTENDED;
            noQueue = 1;
        }
        const int hardDone = extend_hard_wall_clock_limit(step, hardAdd, noQueue);
        if (hardDone) types[0] |= HARD_LIMIT_EXTENDED;
        const int softDone = extend_soft_wall_clock_limit(step, softAdd, noQueue);
        if (softDone) types[0] |= SOFT_LIMIT_EXTENDED;
        // One side may be left alone, such as a soft limit that has already passed; the request
        // still counts as a change if the other side was extended.
        return hardDone || softDone ? Outcome::CHANGED : Outcome::UNCHANGED;
    }

    dprintfx(kModify, "The step %s is Idle-like.\n", id);
    int64_t hard = v.hardWallClockLimit(), origHard = v.originalHardWallClockLimit();
    int64_t soft = v.softWallClockLimit(), origSoft = v.originalSoftWallClockLimit();
    bool hardDone = false, softDone = false;
    if (hardWanted && hard != -1) {
        // The current and the original limit are raised together, so both must be below the
        // unlimited mark. The results stay in local variables for now, so that a request without
        // effect returns before the queues are disturbed.
        if (hard < kUnlimited && origHard < kUnlimited) {
            dprintfx(kModify, "Current Hard Wall Clock Limit: old: %lld sec, orig: %lld sec.\n",
                     ll(hard), ll(origHard));
            hard = extend_wall_clock_limit(hard, hardAdd);
            origHard = extend_wall_clock_limit(origHard, hardAdd);
            dprintfx(kModify, "New Hard Wall Clock Limit: current: %lld sec, orig: %lld sec.\n",
                     ll(hard), ll(origHard));
            hardDone = true;
        } else {
            dprintfx(kModify, "Hard Wall Clock Limit is unlimited for step %s.\n", id);
        }
    }
    if (softWanted && soft != -1) {
        if (soft > kUnlimited - 1 || origSoft > kUnlimited - 1) {
            dprintfx(kModify, "Soft Wall Clock Limit is unlimited for step %s.\n", id);
        } else {
            dprintfx(kModify, "Current Soft Wall Clock Limit: old: %lld sec, orig: %lld sec.\n",
                     ll(soft), ll(origSoft));
            soft = extend_wall_clock_limit(soft, softAdd);
            origSoft = extend_wall_clock_limit(origSoft, softAdd);
            dprintfx(kModify, "New Soft Wall Clock Limit: current: %lld sec, orig: %lld sec.\n",
                     ll(soft), ll(origSoft));
            softDone = true;
        }
    }
    if (!hardDone && !softDone) {
        dprintfx(kModify, "Hard and Soft Wall Clock Limit are not specified for the step %s.\n",
                 id);
        return Outcome::UNCHANGED;
    }
    // The step is out of its queues while the limits are written and comes back through
    // enterQueues. A return between the two calls would leave it in no queue.
    leaveQueues(step);
    if (hardDone) {
        types[0] |= HARD_LIMIT_EXTENDED;
    } else {
        dprintfx(kModify, "Hard Wall Clock Limit is not specified for step %s.\n", id);
        // The setters take hard and soft as a pair, so the side that was not extended is filled
        // with the step's present values.
        hard = v.hardWallClockLimit();
        origHard = v.originalHardWallClockLimit();
    }
    if (softDone) {
        if (modifyType == QwModifyParms::WCLIMIT_ADD_MIN) {
            types[0] |= SOFT_LIMIT_EXTENDED;
        } else {
            while (types.size() < 2) types.insert(0);
            // The two-value form reports the soft limit at index 1, the place of its own value,
            // and the loop before this pads the list until that entry exists. The minutes form has
            // one value for both limits and sets both bits in entry 0.
            types[1] |= SOFT_LIMIT_EXTENDED;
        }
    } else {
        dprintfx(kModify, "Soft Wall Clock Limit is not specified for step %s.\n", id);
        soft = v.softWallClockLimit();
        origSoft = v.originalSoftWallClockLimit();
    }
    v.setWallClockLimits(hard, soft);
    v.setOriginalWallClockLimits(origHard, origSoft);
    enterQueues(step);
    step->vectorMapStale = 1;
    return Outcome::CHANGED;
}

namespace {

// One of the two limits of a running step, with the texts and the timed
// queue that belong to it.
struct LimitSide {
    // Selects the limit fields, the end time and the timed queue to work on; the other members
    // only feed the log lines.
    bool hard;
    const char* title;  // "Hard", "Soft"
    const char* fn;     // the extension's name in the queue lines
    const char* queue;  // the timed queue's name in them
};

const LimitSide kHard{true, "Hard", "extend_hard_wall_clock_limit", "wallclockhardqueue"};
const LimitSide kSoft{false, "Soft", "extend_soft_wall_clock_limit", "wallclocksoftqueue"};

// Extends one limit of a running step and returns 1, or returns 0 before touching anything if that
// limit is passed, not set or unlimited. The caller sets the report bit for the side from this
// result.
int extendRunning(cmStep* step, int64_t seconds, int no_queue, const LimitSide& side) {
    const char* const id = step->id().c_str();
    StepVars& v = step->stepVars();
    if (!side.hard && step->softLimitPassed) {
        dprintfx(kModify, "Soft Wall Clock Limit is already expired for step %s.\n", id);
        return 0;
    }
    const int64_t current = side.hard ? v.hardWallClockLimit() : v.softWallClockLimit();
    const int64_t orig =
        side.hard ? v.originalHardWallClockLimit() : v.originalSoftWallClockLimit();
    if (current == -1) {
        dprintfx(kModify, "%s Wall Clock Limit is not specified for step %s.\n", side.title, id);
        return 0;
    }
    if (orig > kUnlimited - 1 || current > kUnlimited - 1) {
        dprintfx(kModify, "%s Wall Clock Limit is unlimited for step %s.\n", side.title, id);
        return 0;
    }
    QueueState& queues = QueueState::the();
    cmTimedQueue& queue = side.hard ? static_cast<cmTimedQueue&>(queues.wallclock_hard_queue)
                                    : static_cast<cmTimedQueue&>(queues.wallclock_soft_queue);
    // Remembers whether the step really was in the timed queue, so that a step that was absent, or
    // that no_queue kept out of this, is not added at the end.
    bool queued = false;
    if (!no_queue) {
        // The queue orders its steps by end time: out before the time moves.
        queued = queue.dequeue(step);
        if (queued)
            dprintfx(kModify, "ModifyJobInboundTransaction::%s: removed Step %s from %s\n",
                     side.fn, id, side.queue);
        else
            dprintfx(kModify, "Step %s is not in %s Wall Clock Limit queue.\n", id, side.title);
    }
    // Both values grow by the same seconds, each with its own cap: with 600, a current limit of
    // 3600 becomes 4200 and an original one of 7200 becomes 7800.
    const int64_t newCurrent = ModifyJobInboundTransaction::extend_wall_clock_limit(current, seconds);
    const int64_t newOrig = ModifyJobInboundTransaction::extend_wall_clock_limit(orig, seconds);
    if (side.hard) {
        v.setWallClockLimits(newCurrent, v.softWallClockLimit());
        v.setOriginalWallClockLimits(newOrig, v.originalSoftWallClockLimit());
    } else {
        v.setWallClockLimits(v.hardWallClockLimit(), newCurrent);
        v.setOriginalWallClockLimits(v.originalHardWallClockLimit(), newOrig);
    }
    dprintfx(kModify, "Current %s Wall Clock Limit: old:  %lld sec. new: %lld sec.\n", side.title,
             ll(current), ll(newCurrent));
    dprintfx(kModify, "Original %s Wall Clock Limit: old:  %lld sec. new: %lld sec.\n", side.title,
             ll(orig), ll(newOrig));
    // The end time has to move before the enqueue that follows, or the step would be filed under
    // its old end.
    if (side.hard)
        step->adj_expected_end_time(seconds);
    else
        step->adj_soft_limit_end_time(seconds);
    if (queued) {
        queue.enqueue(step);
        dprintfx(kModify,
                 "ModifyJobInboundTransaction::%s: added Step %s with end_time of %lld to %s\n",
                 side.fn, id,
                 ll(side.hard ? step->expected_end_time : step->soft_limit_end_time), side.queue);
    }
    return 1;
}

}  // namespace

int ModifyJobInboundTransaction::extend_hard_wall_clock_limit(cmStep* step, int64_t seconds,
                                                              int no_queue) {
    return extendRunning(step, seconds, no_queue, kHard);
}

int ModifyJobInboundTransaction::extend_soft_wall_clock_limit(cmStep* step, int64_t seconds,
                                                              int no_queue) {
    return extendRunning(step, seconds, no_queue, kSoft);
}
