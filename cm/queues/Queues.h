// The orders of the central manager's indexes and timed queues, the scan
// callbacks over them, and the step file of the debug dumps. Each order takes
// two record pointers, or a record and a key, and answers below 0, 0 or above
// 0 (the B-tree's comparison of a stored record with a sought key).
//
// Where they live: the id orders of steps and jobs with the step and job
// records (cmStep.cpp, cmJob.cpp), the name orders with the class, user and
// group records, the machine orders with the machine record, the
// reservation id order with the reservation; the orders by date and by
// dispatch priority in Queues.cpp. Times are 64-bit seconds, compared as
// such. The reservation orders are stand-ins in Queues.cpp until
// reservations carry their own times.
#pragma once

class Context;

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

// Reservations.
int reservation_id_compare(void* a, void* b);  // a reservation and an id string
int reservation_start_time_compare(void* a, void* b);
int reservation_end_time_compare(void* a, void* b);

// Scan callback: takes a reference on the record and appends it to vector
// (a Vector<Context*>); extra must be null. Anything else is a program error.
void insert_context(Context* record, void* vector, void* extra);

// Writes the steps of orphanpath and the text form of every step of the
// global step index into the dump file name of the daemon's dump directory
// (cm::openDumpFile), when debug category 0x400000 is on; else does nothing.
void print_cmStep(const char* name);
