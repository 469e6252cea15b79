// What the step state queues, the queued limits and the completion handlers
// share: the tests on a step's machines, the running-job amounts, the rescan
// mark and the fatal-error report of the queues. Used only by the files of
// the step queues (StepQueues.cpp, StepLimits.cpp, StepCompletion.cpp,
// ThreadQueues.cpp); everything here runs under the Queues lock.
#pragma once

#include <cstdint>

#include "log/Fatal.h"
#include "log/Log.h"

class cm;
class cmStep;

namespace stepq {

// Lines of the queue filings and the limit tests.
constexpr uint64_t kQueueDump = 0x4000000;
// The rescan and return-code lines.
constexpr uint64_t kDispatch = 0x100000;

// An inconsistency of the daemon's own queues: ends the process naming the
// source file of the queues.
#define QW_QUEUE_FATAL(...) qwexcept(qw_format(__VA_ARGS__).c_str(), "cm/Queues", __LINE__, 1)

// Whether the step's first node has machines assigned, whether any node has,
// and whether the array of assigned machines is empty (no array, no valid
// entry, or an empty first entry).
bool firstNodeHasMachines(cmStep* step);
bool anyNodeHasMachines(cmStep* step);
bool machineArrayEmpty(cmStep* step);

// Whether an idle queued step takes part in the dispatch cycle's queues: it
// asks for no reservation and is bound to none, or its binding is settled.
bool takesDispatchQueues(cmStep* step);

// The running-job amounts: the real amount of scheduled_jobs of the step's
// schedd machine (under the machine's lock) and of steps_running of its
// user, group and class, each changed by one. A decrease that takes the
// schedd, the user or the group below its running limit is remembered for
// the next check_maxrunning; an increase that reaches the limit again
// forgets it.
void increaseRunning(cmStep* step);
void decreaseRunning(cmStep* step);
// Which of the three (1 schedd, 2 user, 4 group) fell below their running
// limit since their last check, for this step's records; the marks are
// taken.
int takeRunningLimitMarks(cmStep* step);

// The step's class is asked to look at its idle steps again, and the step
// is stamped with the time of asking.
void markRescan(cmStep* step);

// One less in steps_queued and dependent_steps_queued of the step's user,
// group and class-user record (a dependent step whose dependency is not yet
// known no longer counts). With settle, the step's dependency bit is cleared
// too: a finished step is never uncounted twice.
void uncountDependent(cmStep* step, bool settle);
// Whether the step is counted that way: not queued, dependency bit set, no
// held-back bits.
bool countedAsDependent(cmStep* step);

}  // namespace stepq
