/*
 * Holds the label table for resource limits and answers a limit's keyword and short name from its
 * kind. The table is turned into string objects once, on first use, and both label methods return
 * references into that shared set, using the kind as the index.
 */
#include "model/QwLimit.h"

#include <vector>

namespace {

struct LimitLabels {
    const char* keyword;
    const char* shortName;
};

// Position is the key: entry k must describe the resource whose enum value is k, for example entry
// 3 for LIMIT_STACK. A new kind needs its row at the matching place, or the labels after it shift.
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

QwLimit::QwLimit(resource kind) : kind_(kind), hard_(-1), soft_(-1) {}

QwLimit::~QwLimit() = default;

namespace {

// The labels of every kind, made once; the last pair is the unknown kind's.
struct Labels {
    std::vector<string> keyword, shortName;
    Labels() {
        for (const LimitLabels& l : kLabels) {
            keyword.emplace_back(l.keyword);
            shortName.emplace_back(l.shortName);
        }
        keyword.emplace_back("unknown_limit");
        shortName.emplace_back("UNKNOWN");
    }
    // A function-local static is built on the first call, with later or concurrent callers waiting
    // for it, and is never changed afterwards. That is what lets the label methods hand out
    // references without a lock.
    static const Labels& all() {
        static const Labels labels;
        return labels;
    }
    static size_t of(QwLimit::resource kind) {
        const int k = static_cast<int>(kind);
        const int n = static_cast<int>(sizeof(kLabels) / sizeof(kLabels[0]));
        // Kind 18 gives index 18, wall_clock_limit; -1 or 20 gives n, which is 20, the extra pair
        // the constructor appends after the table.
        return static_cast<size_t>(k >= 0 && k < n ? k : n);
    }
};

}  // namespace

const string& QwLimit::keywordLabel() const {
    return Labels::all().keyword[Labels::of(kind_)];
}

const string& QwLimit::shortLabel() const {
    return Labels::all().shortName[Labels::of(kind_)];
}
