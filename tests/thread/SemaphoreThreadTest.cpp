// Read/write semantics of the semaphore and the Configuration lock across threads.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "thread/Event.h"
#include "thread/NamedLock.h"
#include "thread/Semaphore.h"
#include "thread/SemaphoreConfig.h"
#include "thread/Thread.h"
#include "thread/support/ThreadTestSupport.h"

namespace {

// Starts a thread running fn and answers it; the test joins.
template <class F>
std::thread spawn(F fn) {
    return std::thread(std::move(fn));
}

TEST(SemaphoreThreads, WriterExcludesReadersAndWriters) {
    Semaphore s;
    s.p();
    std::atomic<int> got{0};
    std::thread reader = spawn([&] {
        s.pr();
        got.fetch_add(1);
        s.v();
    });
    std::thread writer = spawn([&] {
        s.p();
        got.fetch_add(1);
        s.v();
    });
    ASSERT_TRUE(pollUntil([&] { return s.value() == -2; }));  // both queued
    EXPECT_EQ(got.load(), 0);
    s.v();
    reader.join();
    writer.join();
    EXPECT_EQ(got.load(), 2);
    EXPECT_FALSE(s.is_locked());
}

TEST(SemaphoreThreads, ReadersShareAndWriterWaitsForAll) {
    Semaphore s;
    s.pr();
    std::thread second = spawn([&] { s.pr(); });  // does not wait
    second.join();
    EXPECT_EQ(s.reader_count(), 2);
    std::atomic<bool> wrote{false};
    std::thread writer = spawn([&] {
        s.p();
        wrote = true;
        s.v();
    });
    ASSERT_TRUE(pollUntil([&] { return s.value() == -1; }));
    // A writer waits: new readers queue behind it rather than starve it.
    std::atomic<bool> lateRead{false};
    std::thread late = spawn([&] {
        s.pr();
        lateRead = true;
        s.v();
    });
    ASSERT_TRUE(pollUntil([&] { return s.value() == -2; }));
    s.v();
    EXPECT_FALSE(wrote.load());
    s.v();  // the last reader leaves: the writer goes first, then the late reader
    writer.join();
    late.join();
    EXPECT_TRUE(wrote.load());
    EXPECT_TRUE(lateRead.load());
}

// A writer that takes the lock back to back (the dispatch cycle) cannot keep
// out the readers that waited through its hold: they go in before the next
// writer, which then waits for them.
TEST(SemaphoreThreads, ReadersThatWaitedThroughAWriteGoBeforeTheNextWriter) {
    Semaphore s;
    s.p();
    std::atomic<bool> read{false}, wrote{false};
    Gate leave;
    std::thread reader = spawn([&] {
        s.pr();
        read = true;
        leave.wait();
        s.v();
    });
    ASSERT_TRUE(pollUntil([&] { return s.value() == -1; }));
    std::thread writer = spawn([&] {
        s.p();
        wrote = true;
        s.v();
    });
    ASSERT_TRUE(pollUntil([&] { return s.value() == -2; }));
    s.v();
    ASSERT_TRUE(pollUntil([&] { return read.load(); }));
    EXPECT_FALSE(wrote.load());
    EXPECT_EQ(s.value(), -1);  // the writer waits for the reader
    // A reader that comes now queues behind the waiting writer.
    std::atomic<bool> lateRead{false};
    std::thread late = spawn([&] {
        s.pr();
        lateRead = true;
        s.v();
    });
    ASSERT_TRUE(pollUntil([&] { return s.value() == -2; }));
    EXPECT_FALSE(lateRead.load());
    leave.open();
    reader.join();
    writer.join();
    late.join();
    EXPECT_TRUE(wrote.load());
    EXPECT_TRUE(lateRead.load());
    EXPECT_FALSE(s.is_locked());
}

// Every kind of waiter is woken when it can go in, however the holds are
// handed on: nothing overlaps a write and nobody is left waiting.
TEST(SemaphoreThreads, ManyReadersWritersAndUpgradersAllGetThrough) {
    Semaphore s;
    std::atomic<int> readers{0}, writers{0}, faults{0}, done{0};
    auto checkWrite = [&] {
        if (writers.fetch_add(1) != 0 || readers.load() != 0) ++faults;
        writers.fetch_sub(1);
    };
    auto checkRead = [&] {
        readers.fetch_add(1);
        if (writers.load() != 0) ++faults;
        readers.fetch_sub(1);
    };
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; ++i)
        ts.push_back(spawn([&, i] {
            for (int k = 0; k < 300; ++k) {
                switch ((i + k) % 4) {
                    case 0:
                        s.p();
                        checkWrite();
                        s.v();
                        break;
                    case 1:
                    case 2:
                        s.pr();
                        checkRead();
                        s.v();
                        break;
                    default:
                        s.pr_promote();
                        checkRead();
                        s.promote();
                        checkWrite();
                        s.demote();
                        checkRead();
                        s.v();
                }
            }
            ++done;
        }));
    for (auto& t : ts) t.join();
    EXPECT_EQ(done.load(), 8);
    EXPECT_EQ(faults.load(), 0);
    EXPECT_FALSE(s.is_locked());
    EXPECT_EQ(s.value(), 1);
}

TEST(SemaphoreThreads, ReleasedByAnotherThreadAsOneShotSignal) {
    Semaphore done(0, 0, 0);  // created taken
    std::thread releaser = spawn([&] { done.v(); });
    done.p();  // waits for the other thread's release
    releaser.join();
    EXPECT_TRUE(done.is_locked());
    // A shared hold can be released elsewhere as well.
    Semaphore s;
    s.pr();
    std::thread other = spawn([&] { s.v(); });
    other.join();
    EXPECT_FALSE(s.is_locked());
}

TEST(SemaphoreThreads, PromoteWaitsForOtherReadersAndBlocksNewcomers) {
    Semaphore s;
    s.pr();  // a plain reader on this thread
    std::atomic<bool> promoted{false};
    Gate release;
    std::thread upgrader = spawn([&] {
        s.pr_promote();
        s.promote();
        promoted = true;
        release.wait();
        s.demote();
        s.v();
    });
    ASSERT_TRUE(pollUntil([&] { return s.value() == -1; }));  // promoting, waiting for us
    EXPECT_STREQ(s.state_text(), "Locked Shared, promoting");
    EXPECT_FALSE(promoted.load());
    s.v();
    ASSERT_TRUE(pollUntil([&] { return promoted.load(); }));
    EXPECT_STREQ(s.state_text(), "Locked Exclusive");
    std::atomic<bool> read{false};
    std::thread reader = spawn([&] {
        s.pr();
        read = true;
        s.v();
    });
    ASSERT_TRUE(pollUntil([&] { return s.value() == -1; }));
    release.open();  // demote lets the reader in
    reader.join();
    upgrader.join();
    EXPECT_TRUE(read.load());
    EXPECT_FALSE(s.is_locked());
}

TEST(SemaphoreThreads, OnlyOneUpgradeRightAtATime) {
    Semaphore s;
    s.pr_promote();
    std::atomic<bool> second{false};
    std::thread other = spawn([&] {
        s.pr_promote();
        second = true;
        s.v();
    });
    ASSERT_TRUE(pollUntil([&] { return s.value() == -1; }));
    std::thread plain = spawn([&] { s.pr(); });  // plain readers still come in
    plain.join();
    EXPECT_EQ(s.reader_count(), 2);
    EXPECT_FALSE(second.load());
    s.v();  // the right goes with this thread's release
    other.join();
    EXPECT_TRUE(second.load());
    s.v();  // the plain reader's hold
    EXPECT_FALSE(s.is_locked());
}

// A holder of the right that promotes for a change and demotes keeping the
// right: plain readers come in again, a second upgrader still waits.
TEST(SemaphoreThreads, ADemoteToUpgradeKeepsTheRight) {
    Semaphore s;
    EXPECT_FALSE(s.upgradeHeld());
    s.pr_promote();
    EXPECT_TRUE(s.upgradeHeld());
    s.promote();
    EXPECT_FALSE(s.upgradeHeld());
    s.demoteToUpgrade();
    EXPECT_TRUE(s.upgradeHeld());
    EXPECT_STREQ(s.state_text(), "Locked Shared, promotable");
    std::atomic<bool> second{false}, elsewhere{true};
    std::thread other = spawn([&] {
        elsewhere = s.upgradeHeld();  // the right is the other thread's
        s.pr_promote();
        second = true;
        s.v();
    });
    ASSERT_TRUE(pollUntil([&] { return s.value() == -1; }));
    std::thread plain = spawn([&] { s.pr(); });
    plain.join();
    EXPECT_EQ(s.reader_count(), 2);
    EXPECT_FALSE(second.load());
    s.v();
    other.join();
    EXPECT_FALSE(elsewhere.load());
    EXPECT_TRUE(second.load());
    s.v();  // the plain reader's hold
    EXPECT_FALSE(s.is_locked());
    // A demote of what is not held exclusively changes nothing.
    s.pr();
    s.demoteToUpgrade();
    EXPECT_FALSE(s.upgradeHeld());
    s.v();
    EXPECT_FALSE(s.is_locked());
}

TEST(SemaphoreThreads, PromoteWithoutTheRightDoesNotDeadlock) {
    Semaphore s;
    s.pr_promote();  // this thread has the right
    std::atomic<bool> done{false};
    std::thread plain = spawn([&] {
        s.pr();
        s.promote();  // cannot upgrade in place: gives up its read and queues
        done = true;
        s.v();
    });
    ASSERT_TRUE(pollUntil([&] { return s.value() == -1; }));
    s.promote();  // ours is atomic
    EXPECT_STREQ(s.state_text(), "Locked Exclusive");
    s.v();
    plain.join();
    EXPECT_TRUE(done.load());
}

TEST(SemaphoreThreads, WaitingForALockGivesControlUp) {
    Semaphore s;
    s.p();
    std::atomic<bool> waiterHasLock{false};
    std::thread waiter = spawn([&] {
        Thread::gainControl();
        s.p();  // blocks; must not keep control while it does
        waiterHasLock = true;
        EXPECT_TRUE(Thread::hasControl());  // taken back afterwards
        s.v();
        Thread::loseControl();
    });
    ASSERT_TRUE(pollUntil([&] { return s.value() == -1; }));
    std::atomic<bool> gained{false};
    std::thread other = spawn([&] {
        Thread::gainControl();
        gained = true;
        s.v();  // the holder of control releases what the waiter waits for
        Thread::loseControl();
    });
    EXPECT_TRUE(pollUntil([&] { return gained.load(); }));
    other.join();
    waiter.join();
    EXPECT_TRUE(waiterHasLock.load());
}

TEST(SemaphoreThreads, TracedTakesFromManyThreadsStayConsistent) {
    LogCapture cap(dbg::LOCKING);
    NamedLock lock("Update Queues lock");
    int counter = 0;
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i)
        ts.push_back(spawn([&] {
            for (int k = 0; k < 200; ++k) {
                WriteGuard g(lock, "void worker()");
                ++counter;
            }
        }));
    for (auto& t : ts) t.join();
    EXPECT_EQ(counter, 800);
    EXPECT_EQ(cap.matching("Got Update Queues lock write lock.  state = Locked Exclusive").size(),
              800u);
}

// The Configuration lock: a reconfiguration must not wait for threads that hold
// it shared while they block for something else.
TEST(ConfigLockThreads, WriterGetsInWhileReaderWaitsOnEvent) {
    SemaphoreConfig& cfg = SemaphoreConfig::process();
    Event ev;
    std::atomic<bool> readerIn{false};
    std::atomic<bool> readerBack{false};
    std::atomic<int> code{0};
    std::thread reader = spawn([&] {
        cfg.pr("reader");
        readerIn = true;
        code = ev.wait();  // sets the hold aside while it waits
        readerBack = cfg.heldShared();
        cfg.v("reader");
    });
    ASSERT_TRUE(pollUntil([&] { return readerIn.load(); }));
    std::atomic<bool> wrote{false};
    std::thread writer = spawn([&] {
        cfg.p("void cm::reconfig()");  // would wait for ever if the reader kept its hold
        wrote = true;
        cfg.v("void cm::reconfig()");
    });
    EXPECT_TRUE(pollUntil([&] { return wrote.load(); }));
    ev.do_post(1);
    reader.join();
    writer.join();
    EXPECT_EQ(code.load(), 1);
    EXPECT_TRUE(readerBack.load());
}

TEST(ConfigLockThreads, NestedReadDoesNotQueueBehindWaitingWriter) {
    SemaphoreConfig& cfg = SemaphoreConfig::process();
    cfg.pr();
    std::thread writer = spawn([&] {
        cfg.p();
        cfg.v();
    });
    ASSERT_TRUE(pollUntil([&] { return cfg.value() == -1; }));
    cfg.pr();  // already held: no wait behind the writer
    cfg.v();
    cfg.v();
    writer.join();
    EXPECT_STREQ(cfg.state().text, "Unlocked");
}

}  // namespace
