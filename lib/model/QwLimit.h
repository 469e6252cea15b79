// One resource limit of a job step (wall clock, CPU, data and the others): its
// kind, its hard and soft values (-1 while not set) and two labels naming it,
// the keyword that sets it and the short name listings show.
#pragma once

#include <cstdint>

#include "base/String.h"
#include "util/Context.h"

class QwLimit : public Context {
  public:
    // Kinds 0 to 15 are the per-process limits, numbered as the system's own
    // resource limits; 16 to 19 limit a whole job step.
    enum resource : int {
        LIMIT_CPU = 0,
        LIMIT_FILE_SIZE = 1,
        LIMIT_DATA = 2,
        LIMIT_STACK = 3,
        LIMIT_CORE = 4,
        LIMIT_RSS = 5,
        LIMIT_NPROC = 6,
        LIMIT_NOFILE = 7,
        LIMIT_MEMLOCK = 8,
        LIMIT_AS = 9,
        LIMIT_LOCKS = 10,
        LIMIT_SIGPENDING = 11,
        LIMIT_MSGQUEUE = 12,
        LIMIT_NICE = 13,
        LIMIT_RTPRIO = 14,
        LIMIT_RTTIME = 15,
        LIMIT_TASK_CPU = 16,
        LIMIT_JOB_CPU = 17,
        LIMIT_WALL_CLOCK = 18,
        LIMIT_CKPT_TIME = 19,
    };

    explicit QwLimit(resource kind);
    ~QwLimit() override;

    resource kind() const { return kind_; }
    int64_t hard() const { return hard_; }
    int64_t soft() const { return soft_; }
    void setHard(int64_t value) { hard_ = value; }
    void setSoft(int64_t value) { soft_ = value; }
    // The two labels of the limit's kind ("unknown_limit" and "UNKNOWN" for
    // a kind outside the list), shared by every limit of the kind: a step
    // holds fifteen limits, which need not each keep a copy.
    const string& keywordLabel() const;
    const string& shortLabel() const;

  private:
    resource kind_;
    int64_t hard_;
    int64_t soft_;
};
