// The orders of the central manager's indexes and timed queues. Each takes two
// record pointers, or a record and a key, and answers below 0, 0 or above 0
// (the B-tree's comparison of a stored record with a sought key).
//
// The definitions in Queues.cpp are stand-ins until the records they compare
// exist: the orders of a record against itself compare addresses, which keeps
// an index consistent for a record filed under itself, and the orders against
// a key end the program. They are weak, so the real definition, wherever it is
// written, replaces them.
#pragma once

// Machines: larger MACHPRIO first, ties by name.
int machine_prio_compare(void* a, void* b);
int RESmachine_prio_compare(void* a, void* b);

// Steps.
int step_compare(void* a, void* b);     // two steps, by step id
int step_id_compare(void* a, void* b);  // a step and a step-id string
int step_prio_compare(void* a, void* b);
int step_uprio_compare(void* a, void* b);
int step_date_compare(void* a, void* b);
int step_assigned_date_compare(void* a, void* b);
int step_wallclock_hard_date_compare(void* a, void* b);
int step_wallclock_soft_date_compare(void* a, void* b);
int step_rejected_date_compare(void* a, void* b);  // two RejectedStepMach records

// Jobs.
int job_compare(void* a, void* b);     // two jobs, by job id
int job_id_compare(void* a, void* b);  // a job and a job-id string
int job_date_compare(void* a, void* b);

// Classes, users and groups against a name.
int class_name_compare(void* a, void* b);
int user_name_compare(void* a, void* b);
int group_name_compare(void* a, void* b);

// Reservations.
int reservation_id_compare(void* a, void* b);  // a reservation and an id string
int reservation_start_time_compare(void* a, void* b);
int reservation_end_time_compare(void* a, void* b);
