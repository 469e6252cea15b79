// A resource limit starts unset and is labelled by its kind.
#include <gtest/gtest.h>

#include "model/QwLimit.h"

TEST(QwLimitRecord, NewLimitsAreUnsetAndLabelledByKind) {
    struct Case {
        QwLimit::resource kind;
        const char* keyword;
        const char* shortName;
    };
    // The last row casts a number that is no listed kind. It must get the fallback labels, while
    // kind() still answers the 77 it was made with.
    const Case cases[] = {
        {QwLimit::LIMIT_CPU, "cpu_limit", "CPU"},
        {QwLimit::LIMIT_DATA, "data_limit", "DATA"},
        {QwLimit::LIMIT_JOB_CPU, "job_cpu_limit", "JOB_CPU"},
        {QwLimit::LIMIT_WALL_CLOCK, "wall_clock_limit", "WALL_CLOCK"},
        {QwLimit::LIMIT_CKPT_TIME, "ckpt_time_limit", "CKPT_TIME"},
        {static_cast<QwLimit::resource>(77), "unknown_limit", "UNKNOWN"},
    };
    for (const Case& c : cases) {
        QwLimit limit(c.kind);
        EXPECT_EQ(limit.kind(), c.kind);
        // -1 stands for unset, so 0 remains usable as a real limit.
        EXPECT_EQ(limit.hard(), -1);
        EXPECT_EQ(limit.soft(), -1);
        EXPECT_EQ(limit.keywordLabel(), c.keyword);
        EXPECT_EQ(limit.shortLabel(), c.shortName);
        // A new limit holds no reference until someone takes one.
        EXPECT_EQ(limit.display_ref(), 0);
    }
}
