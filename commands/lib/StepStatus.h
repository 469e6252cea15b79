// A step's state as the listings show it: a long name (long listing, the
// why-not-running report) or a short code of one or two letters (the table
// listings), with whether the step counts as active or idle.
#pragma once

#include "base/String.h"

// Form 1 asks for the long name, any other form for the short code. Both
// flags are set: active for Pending, Starting and Running, idle for states
// 0 and 15 (whatever their holds). flags is the listing record's flag word
// (qwq_flag); preempt_method names what preempted the step ("" a user).
// The text stays valid until the next call; it grows with the preemption
// text rather than being cut.
const char* GetStepStatus(int state, int flags, int form, int* active, int* idle,
                          string preempt_method);
