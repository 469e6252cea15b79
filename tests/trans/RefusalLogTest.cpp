// The rate bound on refusal lines, by the clock seam: each sender's first
// lines of a window are logged, the rest counted and said once the window
// has passed; senders do not share their bound, and past the number of
// senders kept apart the others share one; the lines past each sender's
// first few are bounded in all, and one host's loopback addresses are one
// sender.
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

TEST_F(RefusalLogTest, OneHostsLoopbackAddressesShareOneBoundAndANewSenderIsStillLogged) {
    RefusalLog log = make({});
    for (int i = 0; i < 300; ++i)
        for (int k = 0; k < 100; ++k)
            log.note("127.0." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1), "flood\n");
    EXPECT_EQ(lines_.size(), 50u);
    log.note("10.1.2.3", "a new sender\n");
    EXPECT_EQ(lines_.back(), "a new sender\n");
    Clock::advance(60000);
    log.roll();
    EXPECT_EQ(lines_.back(),
              "NetProcess: 29950 more refusals from 127.0.0.0/8 were not logged in the last 60 seconds.\n");
}

TEST_F(RefusalLogTest, AFloodFromManySendersWritesNoMoreThanTheTotalAndAFewCountLines) {
    RefusalLog log = make({});
    for (int i = 0; i < 300; ++i)
        for (int k = 0; k < 10; ++k)
            log.note("10.0." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1), "flood\n");
    // 256 senders kept apart with their first two lines each, the others'
    // shared two, and the total of the lines past the first ones.
    EXPECT_EQ(lines_.size(), 256u * 2 + 2 + 250);
    const size_t before = lines_.size();
    Clock::advance(60000);
    log.roll();
    ASSERT_EQ(lines_.size() - before, 17u) << "sixteen senders by name and one line for the rest";
    EXPECT_NE(lines_.back().find("more senders were not logged in the last 60 seconds."), std::string::npos)
        << lines_.back();
    // The next window begins afresh.
    log.note("10.0.0.1", "again\n");
    EXPECT_EQ(lines_.back(), "again\n");
}

TEST_F(RefusalLogTest, TheShareOfASenderIsItsHostsLoopbackOrItsNetworkOrItself) {
    struct Case {
        const char* sender;
        const char* share;
    } cases[] = {
        {"127.0.0.1", "127.0.0.0/8"},   {"127.44.3.9", "127.0.0.0/8"},
        {"::ffff:127.0.0.5", "127.0.0.0/8"}, {"::ffff:10.0.0.5", "10.0.0.5"},
        {"10.0.0.7", "10.0.0.7"},       {"::1", "::1"},
        {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"}, {"uid 1000", "uid 1000"},
        {"a local process", "a local process"},
    };
    for (const Case& c : cases) EXPECT_EQ(RefusalLog::shareOf(c.sender), c.share) << c.sender;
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
