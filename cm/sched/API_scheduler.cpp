/*
 * Defines the scheduler's destructor, the one member kept out of line.
 */
#include "cm/sched/API_scheduler.h"

API_scheduler::~API_scheduler() = default;
