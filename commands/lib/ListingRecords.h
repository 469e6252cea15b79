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

class AdapterReq;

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

// A machine of a step: its name, its state in the step and its CPUs in a node.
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
