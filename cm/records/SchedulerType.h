// The scheduler types, the values of the cluster setting SCHEDULER_TYPE, and
// the one question that code outside the scheduler family asks about the
// daemon's scheduler: which type it is. The records and the rooms below the
// scheduler ask it here without reaching the scheduler; what only one type
// of scheduler does is a virtual function of the scheduler family
// (cm/sched/Scheduler.h) instead, where it is small.
#pragma once

namespace scheduler_type {
enum Type : int { HOLD_AND_DEFER = 0, BACKFILL = 1, API = 2 };
}

// Whether the daemon schedules with the scheduler of that type: its
// scheduler's type once it has made one (a reconfiguration never replaces
// it), before that the type its configuration names (an unknown one counts
// as hold-and-defer). Without a daemon no type holds.
bool schedulerIs(scheduler_type::Type type);
