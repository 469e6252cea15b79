// The flat records qwq lists a job through: one QWQ_JOB per job, one
// QWQ_STEP per step, with the step's machines, nodes, tasks, task instances,
// CPU usages and adapter requirements below it. Every listing reads a job
// only through them.
//
// Each record is one block, zero-filled when made (new T{}); a text is a
// private NUL-terminated copy (strdup), absent (null) when the library gives
// none; a list of children is a count and an array of count + 1 pointers
// whose last slot is null. A record's release routine frees what it owns
// and clears it, never the record's own block: its owner deletes that.
#pragma once

#include <cstdint>

#include "base/String.h"

class AdapterReq;
class Job;
class Node;
class QwMachine;
class Step;
class StepVars;
class Task;

// The resource usage of a process in the order of the operating system's
// report: user and system time (seconds, microseconds), then the counters.
struct rusage64 {
    int64_t utime_sec;
    int64_t utime_usec;
    int64_t stime_sec;
    int64_t stime_usec;
    int64_t maxrss;
    int64_t ixrss;
    int64_t idrss;
    int64_t isrss;
    int64_t minflt;
    int64_t majflt;
    int64_t nswap;
    int64_t inblock;
    int64_t oublock;
    int64_t msgsnd;
    int64_t msgrcv;
    int64_t nsignals;
    int64_t nvcsw;
    int64_t nivcsw;
};

// Bits of QWQ_STEP::flags, derived from the library step when its record is made.
namespace qwq_flag {
constexpr uint32_t USER_HOLD = 0x4;
constexpr uint32_t SYSTEM_HOLD = 0x8;
constexpr uint32_t CKPT_NO = 0x80;
constexpr uint32_t CKPT_YES = 0x100;
constexpr uint32_t CKPT_INTERVAL = 0x200;
constexpr uint32_t SERIAL = 0x400;
constexpr uint32_t PARALLEL = 0x800;
constexpr uint32_t PVM = 0x1000;
constexpr uint32_t KESTRANE = 0x4000;
constexpr uint32_t BATCH = 0x8000;
constexpr uint32_t INTERACTIVE = 0x10000;
constexpr uint32_t USAGE_SHARED = 0x20000;
constexpr uint32_t USAGE_1 = 0x40000;
constexpr uint32_t USAGE_2 = 0x80000;
constexpr uint32_t USAGE_NOT_SHARED = 0x100000;
constexpr uint32_t NOT_RESTARTABLE = 0x200000;
constexpr uint32_t RESTARTABLE = 0x400000;
constexpr uint32_t CHECKPOINTING = 0x800000;
constexpr uint32_t USAGE_SLICE_NOT_SHARED = 0x4000000;
constexpr uint32_t MOVE_JOB_HOLD = 0x8000000;
constexpr uint32_t FAVORED = 0x10000000;
constexpr uint32_t DSTG_A = 0x20000000;
constexpr uint32_t DSTG_B = 0x40000000;
// A system hold: the hold bit, or the hold while the job is moved.
constexpr uint32_t ANY_SYSTEM_HOLD = SYSTEM_HOLD | MOVE_JOB_HOLD;
}  // namespace qwq_flag

// A set of CPUs in its text form.
struct QWQ_TASK_CPU {
    char* cpu;
};

// A machine of a step: its name, its state in the step (none for a machine
// listed without its step) and its CPUs in a node.
struct QWQ_MACH {
    char* name;
    char* vip;
    char* state;
    int cpu_count;
    QWQ_TASK_CPU** cpus;
};

struct QWQ_TASK;

struct QWQ_TASK_INST {
    int number;
    char* state;
    QWQ_MACH* machine;
    int cpu_count;
    QWQ_TASK_CPU** cpus;
    QWQ_TASK* task;
};

struct QWQ_ADAPTER_REQ {
    char* name;
    char* protocol;
    int usage_mode;
    int instances;
    int values[3];
    AdapterReq* library_req;  // not owned
};

struct QWQ_NODE;
struct QWQ_STEP;

struct QWQ_TASK {
    char* name;
    int task_kind;  // 1: the step's master task
    char* executable;
    char* exec_args;
    char* resources;
    int instance_count;
    QWQ_TASK_INST** instances;
    QWQ_NODE* node;     // not owned
    Task* library_task;  // not owned
};

struct QWQ_NODE {
    char* name;
    int node_min;
    int node_max;
    char* requirements;
    char* preferences;
    int machine_count;
    QWQ_MACH** machines;
    int task_count;
    QWQ_TASK** tasks;
    QWQ_STEP* step;      // not owned
    Node* library_node;  // not owned
    char* resources;
};

// The running host of a step and the usage of its starter and of the step.
struct QWQ_USAGE {
    char* host;
    double machine_speed;
    rusage64 starter_rusage;
    rusage64 step_rusage;
};

// The step's limits as (hard, soft) pairs, in this order.
struct QWQ_LIMITS {
    int64_t cpu_hard, cpu_soft;
    int64_t data_hard, data_soft;
    int64_t core_hard, core_soft;
    int64_t file_hard, file_soft;
    int64_t rss_hard, rss_soft;
    int64_t stack_hard, stack_soft;
    int64_t step_cpu_hard, step_cpu_soft;
    int64_t wall_clock_hard, wall_clock_soft;
    int32_t ckpt_hard, ckpt_soft;
    int64_t as_hard, as_soft;
    int64_t nproc_hard, nproc_soft;
    int64_t memlock_hard, memlock_soft;
    int64_t locks_hard, locks_soft;
    int64_t nofile_hard, nofile_soft;
};

// The step's switch record; never made.
struct QWQ_SWITCH {
    int unused;
};

struct QWQ_JOB;

struct QWQ_STEP {
    int job_no;
    int step_no;
    char* schedd_host;  // the job id before its last "."
    char* step_name;
    int step_type;  // 0 serial, 1 parallel, 2 PVM, 4 Kestrane
    int mpich;
    int job_kind;  // 0 batch, 1 interactive
    int64_t dispatch_time;
    int64_t eligibility_time;
    int64_t completion_date;
    int completion_code;
    uint32_t flags;  // qwq_flag
    int state;
    int user_priority;
    int system_priority;
    int64_t user_hold_time;
    int class_sysprio;
    int group_sysprio;
    int user_sysprio;
    int q_sysprio;
    int prev_q_sysprio;
    int machine_count;
    QWQ_MACH** machines;  // names only
    int node_usage;
    char* dependency;
    char* dstg_dependency;
    char* task_geometry;
    QWQ_USAGE* usage;
    int bulk_transfer;
    int adapter_req_count;
    QWQ_ADAPTER_REQ** adapter_reqs;
    char* account;
    char* blocking;
    QWQ_LIMITS* limits;
    int checkpoint;
    char* class_name;
    char* group_name;
    char* comment;
    char* environment;
    char* in_file;
    char* out_file;
    char* err_file;
    char* shell;
    char* iwd;
    int image_size;
    int notification;
    char* notify_user;
    int restart;
    int64_t hold_until;
    int user_space_windows;
    QWQ_SWITCH* switch_info;
    int node_count;
    QWQ_NODE** nodes;
    QWQ_JOB* job;        // not owned
    Step* library_step;  // not counted: the job record's job keeps it
    int64_t ckpt_start_time;
    int64_t good_ckpt_time;
    int ckpt_elapse_time;
    int64_t fail_ckpt_time;
    int ckpt_accum_time;
    int restart_same_nodes;
    int restart_from_ckpt;
    char* ckpt_dir;
    char* ckpt_file;
    char* ckpt_execute_dir;
    char* reservation_id;
    char* requested_reservation_id;
    int large_page;
    int preemptable;
    int preempt_wait_count;
    char* rset;
    char* mcm_affinity;
    char* task_affinity;
    int cpus_per_core;
    int parallel_threads;
    string preempt_method;
    int coschedule;
    int smt_required;
    int corvane;
    int corvane_job_id;
    char* master_vip;
    int fan_out;
    char* recurring;
    char* stripe_min_networks;
    char* reservation_binding;
    char* cluster_option;
    string preempt_history;
};

struct QWQ_JOB {
    int version;  // always 10
    int job_no;
    char* job_name;
    char* schedd_host;
    char* submit_host;
    int64_t queue_date;
    int job_type;  // 1 serial, 2 parallel, 4 PVM
    char* owner;
    int owner_uid;
    char* unix_group;
    int owner_gid;
    char* dce_principal;
    int step_count;
    QWQ_STEP** steps;
    Job* library_job;  // counted
    char* scheduling_cluster;
    char* submitting_cluster;
    char* sending_cluster;
    char* requested_cluster;
    char* schedd_history;
    char* outbound_schedds;
    char* submitting_user;
    int queue_key;
};

// Making and releasing the records. The Create routines answer a new
// record (none for a null library object); the Free routines free what the
// record owns and leave its block to the caller (null is ignored).
QWQ_JOB* Create_QWQ_JOB(Job* job);
void Free_QWQ_JOB(QWQ_JOB* job);
QWQ_STEP* Create_QWQ_STEP(Step* step, QWQ_JOB* job);
void Free_QWQ_STEP(QWQ_STEP* step);
void Update_QWQ_STEP(QWQ_STEP* step);
QWQ_USAGE* Create_QWQ_USAGE(Step* step);
void Free_QWQ_USAGE(QWQ_USAGE* usage);
QWQ_LIMITS* Create_QWQ_LIMITS(StepVars* vars);
QWQ_SWITCH* Create_QWQ_SWITCH(Step* step);
void Free_QWQ_SWITCH(QWQ_SWITCH* sw);
QWQ_NODE* Create_QWQ_NODE(Node* node, QWQ_STEP* step, Step* library_step);
void Free_QWQ_NODE(QWQ_NODE* node);
QWQ_TASK* Create_QWQ_TASK(Task* task, QWQ_NODE* node);
void Free_QWQ_TASK(QWQ_TASK* task);
void Free_QWQ_TASK_INST(QWQ_TASK_INST* instance);
QWQ_MACH* Create_QWQ_MACH(QwMachine* machine, Step* step, Node* node);
void Free_QWQ_MACH(QWQ_MACH* machine);
QWQ_TASK_CPU* Create_QWQ_TASK_CPU(const char* cpu);
void Free_QWQ_TASK_CPU(QWQ_TASK_CPU* cpu);
QWQ_ADAPTER_REQ* Create_QWQ_ADAPTER_REQ(AdapterReq* req);
void Free_QWQ_ADAPTER_REQ(QWQ_ADAPTER_REQ* req);
