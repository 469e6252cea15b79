// The rate bound on refusal lines, by the clock seam: each sender's first
// lines of a window are logged, the rest counted and said once the window
// has passed; senders do not share their bound, and past the number of
// senders kept apart the others share one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "thread/Clock.h"
#include "trans/RefusalLog.h"

namespace {

class RefusalLogTest : public ::testing::Test {
  protected:
    RefusalLog make(RefusalLog::Limits limits) {
        return RefusalLog(limits, [this](const std::string& l) { lines_.push_back(l); });
    }
    int count(const std::string& what) const {
        int n = 0;
        for (const std::string& l : lines_) n += l.find(what) != std::string::npos;
        return n;
    }
    Clock::ManualScope clock_;
    std::vector<std::string> lines_;
};

TEST_F(RefusalLogTest, AFloodFromOneSenderIsLoggedUpToTheBoundAndCountedOnceTheWindowEnds) {
    RefusalLog log = make({3, 60000, 16});
    for (int i = 0; i < 200000; ++i) log.note("10.0.0.9", "refused " + std::to_string(i) + "\n");
    ASSERT_EQ(lines_, (std::vector<std::string>{"refused 0\n", "refused 1\n", "refused 2\n"}));
    EXPECT_EQ(log.nextDue(), Clock::nowMillis() + 60000);

    Clock::advance(59999);
    log.roll();
    EXPECT_EQ(lines_.size(), 3u) << "the window has not ended";
    Clock::advance(1);
    log.roll();
    ASSERT_EQ(lines_.size(), 4u);
    EXPECT_EQ(lines_[3],
              "NetProcess: 199997 more refusals from 10.0.0.9 were not logged in the last 60 "
              "seconds.\n");
    EXPECT_EQ(log.nextDue(), Clock::FOREVER);
    log.roll();
    EXPECT_EQ(lines_.size(), 4u) << "a count is said once";

    // A new window: its first lines are logged again.
    log.note("10.0.0.9", "again\n");
    EXPECT_EQ(lines_.back(), "again\n");
}

TEST_F(RefusalLogTest, AWindowWithoutDropsEndsWithoutACountAndSendersKeepTheirOwnBounds) {
    RefusalLog log = make({2, 1000, 16});
    log.note("a", "a1\n");
    log.note("b", "b1\n");
    log.note("a", "a2\n");
    log.note("a", "a3\n");  // counted
    log.note("b", "b2\n");
    EXPECT_EQ(lines_, (std::vector<std::string>{"a1\n", "b1\n", "a2\n", "b2\n"}));
    Clock::advance(1000);
    // The next refusal says the counts that fell due before its own line.
    log.note("c", "c1\n");
    ASSERT_EQ(lines_.size(), 6u);
    EXPECT_EQ(lines_[4], "NetProcess: 1 more refusals from a were not logged in the last 1 seconds.\n");
    EXPECT_EQ(lines_[5], "c1\n");
    EXPECT_EQ(count("from b"), 0) << "b lost nothing";
}

TEST_F(RefusalLogTest, PastTheSendersKeptApartTheOthersShareOneBound) {
    RefusalLog log = make({1, 1000, 2});
    for (const char* s : {"s1", "s2", "s3", "s4", "s5", "s1"}) log.note(s, std::string(s) + "\n");
    EXPECT_EQ(lines_, (std::vector<std::string>{"s1\n", "s2\n", "s3\n"}));
    Clock::advance(1000);
    log.roll();
    EXPECT_EQ(count("2 more refusals from other senders"), 1);
    EXPECT_EQ(count("1 more refusals from s1"), 1);
}

TEST_F(RefusalLogTest, TheSenderOfAPeerIsItsAddressWithoutThePort) {
    struct Case {
        const char* peer;
        const char* sender;
    } cases[] = {
        {"127.0.0.1:40123", "127.0.0.1"},
        {"[::1]:40123", "::1"},
        {"10.1.2.3", "10.1.2.3"},
        {"a local process", "a local process"},
        {"fe80::1", "fe80::1"},
    };
    for (const Case& c : cases) EXPECT_EQ(RefusalLog::senderOf(c.peer), c.sender) << c.peer;
}

}  // namespace
