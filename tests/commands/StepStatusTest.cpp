// The state texts of the listings: long names and short codes, the hold and
// checkpoint variants, and which states count as active or idle.
#include <gtest/gtest.h>

#include <iterator>
#include <string>

#include "commands/lib/frame/ListingRecords.h"
#include "commands/lib/frame/StepStatus.h"

namespace {

TEST(StepStatus, NamesCodesAndClassesByStateAndFlags) {
    using namespace qwq_flag;
    struct Case {
        int state;
        uint32_t flags;
        const char* preempt;
        const char* name;
        const char* code;
        int active;
        int idle;
    } cases[] = {
        {0, 0, "", "Idle", "I", 0, 1},
        {15, 0, "", "Idle", "I", 0, 1},
        {1, 0, "", "Pending", "P", 1, 0},
        {2, 0, "", "Starting", "ST", 1, 0},
        {3, 0, "", "Running", "R", 1, 0},
        {3, CHECKPOINTING, "", "Checkpointing", "CK", 1, 0},
        {4, 0, "", "Complete Pending", "CP", 0, 0},
        {5, 0, "", "Reject Pending", "XP", 0, 0},
        {6, 0, "", "Remove Pending", "RP", 0, 0},
        {7, 0, "", "Vacate Pending", "VP", 0, 0},
        {8, 0, "", "Completed", "C", 0, 0},
        {9, 0, "", "Rejected", "X", 0, 0},
        {10, 0, "", "Removed", "RM", 0, 0},
        {11, 0, "", "Vacated", "V", 0, 0},
        {12, 0, "", "Canceled", "CA", 0, 0},
        {13, 0, "", "Not Run", "NR", 0, 0},
        {14, 0, "", "Terminated", "TX", 0, 0},
        {16, 0, "", "Submission Error", "SX", 0, 0},
        {17, 0, "", "User Hold", "H", 0, 0},
        {18, 0, "", "Deferred", "D", 0, 0},
        {19, 0, "", "Not Queued", "NQ", 0, 0},
        {20, 0, "", "Preempted (user-initiated)", "E", 0, 0},
        {20, 0, "su", "Preempted (system-initiated-su)", "E", 0, 0},
        {21, 0, "", "Preempt Pending (user-initiated)", "EP", 0, 0},
        {21, 0, "vc", "Preempt Pending (system-initiated)", "EP", 0, 0},
        {22, 0, "", "Resume Pending", "MP", 0, 0},
        {23, 0, "", "Unknown", "?", 0, 0},
        {-1, 0, "", "Unknown", "?", 0, 0},
        // Holds decide states 0, 15 and 17; the held forms of 0 and 15 stay idle.
        {0, USER_HOLD, "", "User Hold", "H", 0, 1},
        {0, SYSTEM_HOLD, "", "System Hold", "S", 0, 1},
        {0, MOVE_JOB_HOLD, "", "System Hold (MoveJob)", "S", 0, 1},
        {15, USER_HOLD | SYSTEM_HOLD, "", "User & System Hold", "HS", 0, 1},
        {0, USER_HOLD | MOVE_JOB_HOLD, "", "User & System Hold (Move Job)", "HS", 0, 1},
        {17, SYSTEM_HOLD, "", "System Hold", "S", 0, 0},
        {17, USER_HOLD | SYSTEM_HOLD, "", "User & System Hold", "HS", 0, 0},
        // Hold bits mean nothing to the other states.
        {3, USER_HOLD, "", "Running", "R", 1, 0},
    };
    for (const Case& c : cases) {
        for (int form : {1, 0, 2, 4, 8}) {
            int active = -1, idle = -1;
            std::string text = GetStepStatus(c.state, static_cast<int>(c.flags), form, &active,
                                             &idle, string(c.preempt));
            EXPECT_EQ(text, form == 1 ? c.name : c.code)
                << "state " << c.state << " flags " << c.flags << " form " << form;
            EXPECT_EQ(active, c.active) << "state " << c.state;
            EXPECT_EQ(idle, c.idle) << "state " << c.state;
        }
    }
}

TEST(StepStatus, ALongPreemptionTextIsShownWhole) {
    // The state's text once lived in 64 bytes; a long preemption text overran them.
    std::string method(300, 'm');
    int active, idle;
    std::string text = GetStepStatus(20, 0, 1, &active, &idle, string(method));
    EXPECT_EQ(text, "Preempted (system-initiated-" + method + ")");
    EXPECT_STREQ(GetStepStatus(20, 0, 1, &active, &idle, string("")),
                 "Preempted (user-initiated)");
}


// The summary's class of each state: a hold bit makes a waiting step held
// (a Not Queued step waits, it is not held); a step that has ended is
// listed but counts in no class nor in the total, which is the sum of the
// five classes the summary names.
TEST(StepCounts, EachListedStepCountsInItsClassAndTheTotal) {
    using namespace qwq_flag;
    enum Class { WAITING, PENDING, RUNNING, HELD, PREEMPTED, ENDED };
    struct Case {
        int state;
        uint32_t flags;
        Class counted;
    } cases[] = {
        {0, 0, WAITING},           {15, 0, WAITING},          {0, USER_HOLD, HELD},
        {0, SYSTEM_HOLD, HELD},    {15, USER_HOLD, HELD},     {0, FAVORED, WAITING},
        {1, 0, PENDING},           {2, 0, PENDING},           {21, 0, PENDING},
        {22, 0, PENDING},          {3, 0, RUNNING},           {3, USER_HOLD, RUNNING},
        {17, 0, HELD},             {18, 0, HELD},             {19, 0, WAITING},
        {20, 0, PREEMPTED},        {4, 0, ENDED},             {6, 0, ENDED},
        {8, 0, ENDED},             {10, 0, ENDED},            {12, 0, ENDED},
        {13, 0, ENDED},            {14, 0, ENDED},            {16, 0, ENDED},
    };
    StepCounts all;
    for (const Case& c : cases) {
        SCOPED_TRACE("state " + std::to_string(c.state) + " flags " + std::to_string(c.flags));
        StepCounts one;
        ASSERT_TRUE(one.add(c.state, c.flags));
        ASSERT_TRUE(all.add(c.state, c.flags));
        EXPECT_EQ(one.total, c.counted == ENDED ? 0 : 1);
        const int classes[] = {one.waiting, one.pending, one.running, one.held, one.preempted,
                               one.ended};
        for (int k = WAITING; k <= ENDED; ++k) EXPECT_EQ(classes[k], k == c.counted ? 1 : 0) << k;
    }
    const int n = static_cast<int>(std::size(cases));
    EXPECT_EQ(all.waiting + all.pending + all.running + all.held + all.preempted + all.ended, n);
    EXPECT_EQ(all.total, all.waiting + all.pending + all.running + all.held + all.preempted);
    EXPECT_EQ(all.ended, 8);
    // A state outside the table is not listed, nor counted.
    StepCounts none;
    EXPECT_FALSE(none.add(23, 0));
    EXPECT_FALSE(none.add(-1, 0));
    EXPECT_EQ(none.total, 0);
}

}  // namespace
