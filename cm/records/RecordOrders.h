// The orders of the central manager's indexes and timed queues over its
// records. Each order takes two record pointers, or a record and a key, and
// answers below 0, 0 or above 0 (the B-tree's comparison of a stored record
// with a sought key). Times are 64-bit seconds, compared as such.
//
// Where they live: the id orders of steps and jobs with the step and job
// records (cmStep.cpp, cmJob.cpp), the name orders with the class, user and
// group records, the machine order with the machine record
// (cmMachineServerPath.cpp); the orders by date, by dispatch priority and
// the reservation machine index's order in RecordOrders.cpp. The orders of
// reservations are in cm/queues/Queues.h.
#pragma once

// Machines: larger MACHPRIO first, ties by name.
int machine_prio_compare(void* a, void* b);
int RESmachine_prio_compare(void* a, void* b);

// Steps.
int step_compare(void* a, void* b);     // two steps, by step id
int step_id_compare(void* a, void* b);  // a step and a step-id string
// Two pointers to step pointers, by step id (for qsort).
int step_compare_qsort(const void* a, const void* b);
// The dispatch order: favored steps, then steps of favored users, then the
// higher current system priority, the earlier queue time, the lower sequence
// number (unsigned); equal keys (never for two admitted steps) by step id.
int step_prio_compare(void* a, void* b);
// A user's own order of its steps of one class: favored steps, the higher
// owner-given priority, the higher computed system priority, the job
// submitted first, then the step id.
int step_uprio_compare(void* a, void* b);
int step_date_compare(void* a, void* b);                 // deferred start time, then step id
int step_assigned_date_compare(void* a, void* b);        // assigned due time, then step id
int step_wallclock_hard_date_compare(void* a, void* b);  // hard-limit expiry, then step id
int step_wallclock_soft_date_compare(void* a, void* b);  // soft-limit expiry, then step id
// Two RejectedStepMach records: due time, then the steps' ids, then the
// machines' names.
int step_rejected_date_compare(void* a, void* b);

// Jobs.
int job_compare(void* a, void* b);       // two jobs, by job id
int job_id_compare(void* a, void* b);    // a job and a job-id string
int job_date_compare(void* a, void* b);  // inactive due time, then job id

// Classes, users and groups against a name.
int class_name_compare(void* a, void* b);
int user_name_compare(void* a, void* b);  // the raw strcmp difference
int group_name_compare(void* a, void* b);
