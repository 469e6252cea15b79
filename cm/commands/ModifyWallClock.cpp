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
constexpr int64_t kUnlimited = 2147483647;

long long ll(int64_t v) {
    return static_cast<long long>(v);
}

}  // namespace

int64_t ModifyJobInboundTransaction::extend_wall_clock_limit(int64_t limit, int64_t seconds) {
    if (limit > kUnlimited) return -1;
    int64_t sum = 0;
    if (__builtin_add_overflow(limit, seconds, &sum) || sum > kUnlimited || sum < limit)
        return kUnlimited;
    return sum;
}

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
        hardAdd = softAdd = static_cast<int64_t>(minutes) * 60;
        hardWanted = softWanted = true;
    } else {
        int64_t newHard = 0, newSoft = 0;
        if (!int64Value(0, newHard) || !int64Value(1, newSoft)) return Outcome::REFUSED;
        dprintfx(kModify, "Command type is WALL_CLOCK_LIMIT.\n");
        dprintfx(kModify, "The new wall_clock_limit is (hard:%lld, soft:%lld)\n", ll(newHard),
                 ll(newSoft));
        const int64_t hard = v.hardWallClockLimit(), soft = v.softWallClockLimit();
        if (hard != -1) {
            dprintfx(kModify, "The original hard wall_clock_limit is %lld\n", ll(hard));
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
    Vector<int>& types = parms_->types();

    if (!step->isIdleLike()) {
        dprintfx(kModify, "The step %s is Running-like.\n", id);
        if (overlapWithReservation(step, std::max(hardAdd, softAdd))) {
            dprintfx(dbg::ALWAYS,
                     "RES: ModifyJobInboundTransaction::do_command: Request denied: step %s would "
                     "overlap with a reservation if its wall clock limit is extended.\n",
                     id);
            return refuse(OVERLAPS_RESERVATION);
        }
        int noQueue = 0;
        if (schedulerIs(scheduler_type::API)) {
            types[0] |= EXTERNAL_SCHEDULER_EXTENDED;
            noQueue = 1;
        }
        const int hardDone = extend_hard_wall_clock_limit(step, hardAdd, noQueue);
        if (hardDone) types[0] |= HARD_LIMIT_EXTENDED;
        const int softDone = extend_soft_wall_clock_limit(step, softAdd, noQueue);
        if (softDone) types[0] |= SOFT_LIMIT_EXTENDED;
        return hardDone || softDone ? Outcome::CHANGED : Outcome::UNCHANGED;
    }

    dprintfx(kModify, "The step %s is Idle-like.\n", id);
    int64_t hard = v.hardWallClockLimit(), origHard = v.originalHardWallClockLimit();
    int64_t soft = v.softWallClockLimit(), origSoft = v.originalSoftWallClockLimit();
    bool hardDone = false, softDone = false;
    if (hardWanted && hard != -1) {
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
    leaveQueues(step);
    if (hardDone) {
        types[0] |= HARD_LIMIT_EXTENDED;
    } else {
        dprintfx(kModify, "Hard Wall Clock Limit is not specified for step %s.\n", id);
        hard = v.hardWallClockLimit();
        origHard = v.originalHardWallClockLimit();
    }
    if (softDone) {
        if (modifyType == QwModifyParms::WCLIMIT_ADD_MIN) {
            types[0] |= SOFT_LIMIT_EXTENDED;
        } else {
            while (types.size() < 2) types.insert(0);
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

int ModifyJobInboundTransaction::extend_hard_wall_clock_limit(cmStep* step, int64_t seconds,
                                                              int no_queue) {
    const char* const id = step->id().c_str();
    StepVars& v = step->stepVars();
    const int64_t hard = v.hardWallClockLimit(), orig = v.originalHardWallClockLimit();
    if (hard == -1) {
        dprintfx(kModify, "Hard Wall Clock Limit is not specified for step %s.\n", id);
        return 0;
    }
    if (orig > kUnlimited - 1 || hard > kUnlimited - 1) {
        dprintfx(kModify, "Hard Wall Clock Limit is unlimited for step %s.\n", id);
        return 0;
    }
    bool queued = false;
    if (!no_queue) {
        // The queue orders its steps by end time: out before the time moves.
        queued = QueueState::the().wallclock_hard_queue.dequeue(step);
        if (queued)
            dprintfx(kModify,
                     "ModifyJobInboundTransaction::extend_hard_wall_clock_limit: removed Step %s "
                     "from wallclockhardqueue\n",
                     id);
        else
            dprintfx(kModify, "Step %s is not in Hard Wall Clock Limit queue.\n", id);
    }
    const int64_t newHard = extend_wall_clock_limit(hard, seconds);
    const int64_t newOrig = extend_wall_clock_limit(orig, seconds);
    v.setWallClockLimits(newHard, v.softWallClockLimit());
    v.setOriginalWallClockLimits(newOrig, v.originalSoftWallClockLimit());
    dprintfx(kModify, "Current Hard Wall Clock Limit: old:  %lld sec. new: %lld sec.\n", ll(hard),
             ll(newHard));
    dprintfx(kModify, "Original Hard Wall Clock Limit: old:  %lld sec. new: %lld sec.\n", ll(orig),
             ll(newOrig));
    step->adj_expected_end_time(seconds);
    if (queued) {
        QueueState::the().wallclock_hard_queue.enqueue(step);
        dprintfx(kModify,
                 "ModifyJobInboundTransaction::extend_hard_wall_clock_limit: added Step %s with "
                 "end_time of %lld to wallclockhardqueue\n",
                 id, ll(step->expected_end_time));
    }
    return 1;
}

int ModifyJobInboundTransaction::extend_soft_wall_clock_limit(cmStep* step, int64_t seconds,
                                                              int no_queue) {
    const char* const id = step->id().c_str();
    StepVars& v = step->stepVars();
    if (step->softLimitPassed) {
        dprintfx(kModify, "Soft Wall Clock Limit is already expired for step %s.\n", id);
        return 0;
    }
    const int64_t soft = v.softWallClockLimit(), orig = v.originalSoftWallClockLimit();
    if (soft == -1) {
        dprintfx(kModify, "Soft Wall Clock Limit is not specified for step %s.\n", id);
        return 0;
    }
    if (orig > kUnlimited - 1 || soft > kUnlimited - 1) {
        dprintfx(kModify, "Soft Wall Clock Limit is unlimited for step %s.\n", id);
        return 0;
    }
    bool queued = false;
    if (!no_queue) {
        queued = QueueState::the().wallclock_soft_queue.dequeue(step);
        if (queued)
            dprintfx(kModify,
                     "ModifyJobInboundTransaction::extend_soft_wall_clock_limit: removed Step %s "
                     "from wallclocksoftqueue\n",
                     id);
        else
            dprintfx(kModify, "Step %s is not in Soft Wall Clock Limit queue.\n", id);
    }
    const int64_t newSoft = extend_wall_clock_limit(soft, seconds);
    const int64_t newOrig = extend_wall_clock_limit(orig, seconds);
    v.setWallClockLimits(v.hardWallClockLimit(), newSoft);
    v.setOriginalWallClockLimits(v.originalHardWallClockLimit(), newOrig);
    dprintfx(kModify, "Current Soft Wall Clock Limit: old:  %lld sec. new: %lld sec.\n", ll(soft),
             ll(newSoft));
    dprintfx(kModify, "Original Soft Wall Clock Limit: old:  %lld sec. new: %lld sec.\n", ll(orig),
             ll(newOrig));
    step->adj_soft_limit_end_time(seconds);
    if (queued) {
        QueueState::the().wallclock_soft_queue.enqueue(step);
        dprintfx(kModify,
                 "ModifyJobInboundTransaction::extend_soft_wall_clock_limit: added Step %s with "
                 "end_time of %lld to wallclocksoftqueue\n",
                 id, ll(step->soft_limit_end_time));
    }
    return 1;
}
