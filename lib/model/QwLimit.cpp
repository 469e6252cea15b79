#include "model/QwLimit.h"

namespace {

struct LimitLabels {
    const char* keyword;
    const char* shortName;
};

constexpr LimitLabels kLabels[] = {
    {"cpu_limit", "CPU"},
    {"file_limit", "FILE"},
    {"data_limit", "DATA"},
    {"stack_limit", "STACK"},
    {"core_limit", "CORE"},
    {"rss_limit", "RSS"},
    {"nproc_limit", "NPROC"},
    {"nofile_limit", "NOFILE"},
    {"memlock_limit", "MEMLOCK"},
    {"as_limit", "AS"},
    {"locks_limit", "LOCKS"},
    {"sigpending_limit", "SIGPENDING"},
    {"msgqueue_limit", "MSGQUEUE"},
    {"nice_limit", "NICE"},
    {"rtprio_limit", "RTPRIO"},
    {"rttime_limit", "RTTIME"},
    {"task_cpu_limit", "TASK_CPU"},
    {"job_cpu_limit", "JOB_CPU"},
    {"wall_clock_limit", "WALL_CLOCK"},
    {"ckpt_time_limit", "CKPT_TIME"},
};

}  // namespace

QwLimit::QwLimit(resource kind) : kind_(kind), hard_(-1), soft_(-1) {
    setLabels();
}

QwLimit::~QwLimit() = default;

void QwLimit::setLabels() {
    int k = static_cast<int>(kind_);
    if (k >= 0 && k < static_cast<int>(sizeof(kLabels) / sizeof(kLabels[0]))) {
        keyword_ = kLabels[k].keyword;
        shortName_ = kLabels[k].shortName;
    } else {
        keyword_ = "unknown_limit";
        shortName_ = "UNKNOWN";
    }
}
