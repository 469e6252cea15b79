// A step's state as the listings show it: a long name (long listing, the
// why-not-running report) or a short code of one or two letters (the table
// listings), with whether the step counts as active or idle.
#pragma once

#include <cstdint>

#include "base/String.h"

// Form 1 asks for the long name, any other form for the short code. Both
// flags are set: active for Pending, Starting and Running, idle for states
// 0 and 15 (whatever their holds). flags is the listing record's flag word
// (qwq_flag); preempt_method names what preempted the step ("" a user).
// The text stays valid until the next call; it grows with the preemption
// text rather than being cut.
const char* GetStepStatus(int state, int flags, int form, int* active, int* idle,
                          string preempt_method);

// How qwq's summary counts the steps it lists, by state and hold bits
// (qwq_flag): Idle and Unexpanded steps are waiting, or held when a hold
// bit is set; Pending, Starting, Preempt Pending and Resume Pending are
// pending; Running is running; Hold, Deferred and Not Queued are held;
// Preempted is preempted; every other listed state (the steps completed,
// removed, rejected, vacated, not run, or on their way there) is ended:
// such a step is listed but counts in no class and not in the total, which
// adds up the five classes the summary names.
struct StepCounts {
    int total = 0, waiting = 0, pending = 0, running = 0, held = 0, preempted = 0, ended = 0;
    // Counts the step; false for a state outside the table (the step is not
    // listed).
    bool add(int state, uint32_t flags);
};
