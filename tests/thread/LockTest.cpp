// Single-thread behaviour of the locks and their traces.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "thread/NamedLock.h"
#include "thread/Semaphore.h"
#include "thread/SemaphoreConfig.h"
#include "thread/Thread.h"
#include "thread/ThreadControl.h"
#include "thread/support/ThreadTestSupport.h"

namespace {

// Checks from a single thread how the locks count their holders, name their state and write their
// traces. The semaphore is driven directly, then through the lock helpers and the scope guards,
// while LogCapture collects the lines for comparison word for word. The Configuration lock and
// thread control are shared by the whole process, so a test must leave them free for the next one.
// No other thread is there to release anything: a call that had to wait would hang the test.
TEST(Semaphore, StatesAndCounts) {
    Semaphore s(1, 0, 0);
    EXPECT_STREQ(s.state_text(), "Unlocked");
    EXPECT_EQ(s.value(), 1);
    s.pr();
    s.pr();
    EXPECT_STREQ(s.state_text(), "Locked Shared");
    EXPECT_EQ(s.reader_count(), 2);
    // The value does not count readers: with two of them it is 0, the same as for a single holder.
    EXPECT_EQ(s.value(), 0);
    s.v();
    s.v();
    EXPECT_FALSE(s.is_locked());
    s.p();
    EXPECT_STREQ(s.state_text(), "Locked Exclusive");
    EXPECT_EQ(s.reader_count(), 0);
    s.post_ready();  // the semaphore's own release
    EXPECT_FALSE(s.is_locked());
    s.v();  // releasing a free semaphore leaves it free
    EXPECT_EQ(s.value(), 1);
}

TEST(Semaphore, InitialZeroIsTaken) {
    // A first argument of 0 makes a semaphore that is taken from the start; a v() with no p()
    // before it sets it free.
    Semaphore s(0, 0, 0);
    EXPECT_TRUE(s.is_locked());
    EXPECT_STREQ(s.state_text(), "Locked Exclusive");
    s.v();
    EXPECT_FALSE(s.is_locked());
}

TEST(Semaphore, PromoteAndDemoteAlone) {
    Semaphore s;
    s.pr_promote();
    EXPECT_STREQ(s.state_text(), "Locked Shared, promotable");
    s.promote();
    EXPECT_STREQ(s.state_text(), "Locked Exclusive");
    s.demote();
    // Demoting leaves one plain shared hold. The state no longer says promotable, so the upgrade
    // right is not handed back.
    EXPECT_STREQ(s.state_text(), "Locked Shared");
    EXPECT_EQ(s.reader_count(), 1);
    // A plain reader alone may upgrade too.
    s.promote();
    EXPECT_STREQ(s.state_text(), "Locked Exclusive");
    s.v();
    // The upgrade right goes with the release: another holder may take it.
    s.pr_promote();
    s.v();
    s.pr_promote();
    EXPECT_STREQ(s.state_text(), "Locked Shared, promotable");
    s.v();
    EXPECT_FALSE(s.is_locked());
}

TEST(Semaphore, TracesNameCallerAndState) {
    LogCapture cap(dbg::LOCKING);
    Semaphore s;
    lock_write(s, "Update Queues lock", "void f()");
    lock_release(s, "Update Queues lock", "void f()");
    lock_read(s, "MachineSync", "void g()");
    lock_release(s, "MachineSync", "void g()");
    // Attempt and release lines give the state before the step, so a release still reads as
    // locked; the line for a lock obtained gives the state after it.
    std::vector<std::string> want = {
        "LOCK: (void f()) Attempting to lock Update Queues lock for write.  Current state is "
        "Unlocked, 0 shared locks\n",
        "void f() : Got Update Queues lock write lock.  state = Locked Exclusive, 0 shared locks\n",
        "LOCK: (void f()) Releasing lock on Update Queues lock.  state = Locked Exclusive, 0 "
        "shared locks\n",
        "LOCK: (void g()) Attempting to lock MachineSync for read.  Current state is Unlocked, 0 "
        "shared locks\n",
        "void g() : Got MachineSync read lock.  state = Locked Shared, 1 shared locks\n",
        "LOCK: (void g()) Releasing lock on MachineSync.  state = Locked Shared, 1 shared locks\n",
    };
    EXPECT_EQ(cap.lines(), want);
}

TEST(Semaphore, NoTracesWithLockCategoryOff) {
    LogCapture cap(0);
    NamedLock lock("serverpath");
    {
        WriteGuard g(lock, "void h()");
        // Switching the category off silences the traces but not the locking.
        EXPECT_TRUE(lock.is_locked());
    }
    EXPECT_FALSE(lock.is_locked());
    EXPECT_TRUE(cap.lines().empty());
}

TEST(Semaphore, GuardsReleaseOnceAndAtScopeEnd) {
    LogCapture cap(dbg::LOCKING);
    NamedLock lock("new_jobs_list");
    {
        ReadGuard g(lock, "int cm::count()");
        EXPECT_EQ(lock.reader_count(), 1);
        // After an early release the guard's destructor must do nothing. A second release could
        // free a lock that another holder has taken in between, and it would show as a second
        // trace below.
        g.release();
        EXPECT_FALSE(lock.is_locked());
    }
    EXPECT_EQ(cap.matching("Releasing lock on new_jobs_list").size(), 1u);
}

// The Configuration lock, held by one thread.
class ConfigLockTest : public ::testing::Test {
  protected:
    // Runs even when a fatal assertion has cut the test short, so a leftover hold does not reach
    // the next test through the shared lock.
    void TearDown() override {
        cfg.releaseAll();
        EXPECT_FALSE(cfg.state().shared > 0 || std::string(cfg.state().text) != "Unlocked");
    }
    SemaphoreConfig& cfg = SemaphoreConfig::process();
};

TEST_F(ConfigLockTest, TracesOwnTexts) {
    LogCapture cap(dbg::LOCKING);
    cfg.pr("thread body");
    cfg.v("thread body");
    cfg.p("virtual void cm::config()");
    cfg.v("virtual void cm::config()");
    // Unlike the semaphore's traces, the release line here gives the state after the step:
    // Unlocked, with 0 shared locks remaining.
    std::vector<std::string> want = {
        "LOCK: thread body: Attempting to lock Configuration for read, (Current state is "
        "Unlocked)\n",
        "thread body: Got Configuration read lock, (Current state is Locked Shared, shared locks "
        "= 1)\n",
        "LOCK: thread body: Unlocked Configuration, (Current state is Unlocked, remaining shared "
        "locks = 0)\n",
        "LOCK: virtual void cm::config(): Attempting to lock Configuration for write, (Current "
        "state is Unlocked)\n",
        "virtual void cm::config(): Got Configuration write lock, (Current state is Locked "
        "Exclusive)\n",
        "LOCK: virtual void cm::config(): Unlocked Configuration, (Current state is Unlocked, "
        "remaining shared locks = 0)\n",
    };
    EXPECT_EQ(cap.lines(), want);
}

TEST_F(ConfigLockTest, ReleaseWithoutHoldDoesNothing) {
    LogCapture cap(dbg::LOCKING);
    cfg.v("x");
    // The call returns without even a trace, and the count of holds stays at 0 rather than going
    // negative.
    EXPECT_TRUE(cap.lines().empty());
    EXPECT_EQ(cfg.holds(), 0);
}

TEST_F(ConfigLockTest, NestedSharedHoldsCountOnce) {
    cfg.pr();
    cfg.pr();
    // holds() counts the nested calls, here 2, while the lock's own state counts this thread once.
    // The share is given back when the last nested hold ends.
    EXPECT_EQ(cfg.holds(), 2);
    EXPECT_EQ(cfg.state().shared, 1);
    cfg.v();
    EXPECT_TRUE(cfg.heldShared());
    EXPECT_EQ(cfg.state().shared, 1);
    cfg.v();
    EXPECT_FALSE(cfg.heldShared());
    EXPECT_STREQ(cfg.state().text, "Unlocked");
}

TEST_F(ConfigLockTest, SharedHolderAskingForWriteTradesAndGetsShareBack) {
    cfg.pr();
    cfg.p();  // would wait for itself if it kept the shared hold
    EXPECT_TRUE(cfg.heldExclusive());
    EXPECT_STREQ(cfg.state().text, "Locked Exclusive");
    cfg.p();   // nested exclusive
    cfg.pr();  // reading within the write hold
    // These two releases undo the nested pr() and p(). The third ends the first p() and brings
    // back the share taken at the start, and the fourth frees the lock.
    cfg.v();
    cfg.v();
    EXPECT_TRUE(cfg.heldExclusive());
    cfg.v();
    EXPECT_TRUE(cfg.heldShared());
    EXPECT_EQ(cfg.state().shared, 1);
    cfg.v();
    EXPECT_STREQ(cfg.state().text, "Unlocked");
}

TEST_F(ConfigLockTest, SuspendSetsSharedHoldAsideButKeepsExclusive) {
    cfg.pr();
    cfg.pr();
    {
        SemaphoreConfig::Suspend s("int Event::wait()");
        EXPECT_TRUE(s.suspended());
        // Both nested holds are set aside together, and the end of the scope restores the same
        // depth of 2.
        EXPECT_EQ(cfg.holds(), 0);
        EXPECT_STREQ(cfg.state().text, "Unlocked");
    }
    EXPECT_EQ(cfg.holds(), 2);
    EXPECT_EQ(cfg.state().shared, 1);
    cfg.releaseAll();
    cfg.p();
    {
        SemaphoreConfig::Suspend s("w");
        // An exclusive hold stays in place, so suspended() is false and the end of the scope has
        // nothing to give back.
        EXPECT_FALSE(s.suspended());
        EXPECT_TRUE(cfg.heldExclusive());
    }
    cfg.v();
}

TEST(ThreadControl, GainAndLoseAreIdempotent) {
    EXPECT_FALSE(Thread::hasControl());
    Thread::loseControl();  // not held: nothing
    Thread::gainControl();
    Thread::gainControl();  // held: nothing (would wait for itself otherwise)
    EXPECT_TRUE(Thread::hasControl());
    Thread::loseControl();
    EXPECT_FALSE(Thread::hasControl());
    Thread::loseControl();
    // If an extra release had counted, the lock could be taken twice; if a release had been lost,
    // this call would hang.
    Thread::gainControl();  // still free after the extra releases
    EXPECT_TRUE(ThreadControl::held());
    Thread::loseControl();
}

TEST(ThreadControl, BlockingSectionSetsHoldsAsideAndTakesThemBack) {
    SemaphoreConfig& cfg = SemaphoreConfig::process();
    cfg.pr();
    Thread::gainControl();
    {
        // Sets aside both kinds of hold for the length of the scope, so that a wait inside it does
        // not keep other threads from control or from the Configuration lock.
        BlockingSection b("test");
        EXPECT_FALSE(Thread::hasControl());
        EXPECT_EQ(cfg.holds(), 0);
    }
    EXPECT_TRUE(Thread::hasControl());
    EXPECT_TRUE(cfg.heldShared());
    Thread::loseControl();
    cfg.v();
}

}  // namespace
