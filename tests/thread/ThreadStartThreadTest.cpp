// Threads that start: what they run with, and what is logged.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "thread/SemaphoreConfig.h"
#include "thread/Thread.h"
#include "thread/support/ThreadTestSupport.h"

namespace {

struct Seen {
    std::atomic<bool> ran{false};
    std::atomic<bool> inControl{false};
    std::atomic<bool> configShared{false};
    std::atomic<int> version{0};
    std::string name;  // written by the thread before ran
    void* second = nullptr;
    Gate leave;
};

void body(void* p) {
    Seen* s = static_cast<Seen*>(p);
    s->name = Thread::running()->name();
    s->inControl = Thread::hasControl();
    s->configShared = SemaphoreConfig::process().heldShared();
    s->version = Thread::peerVersionOr212();
    Thread::running()->context().setPeerVersion(100);  // the thread's own context
    s->ran = true;
    s->leave.wait();
}

void bodyTwo(void* p, void* q) {
    static_cast<Seen*>(p)->second = q;
    body(p);
}

TEST(ThreadStartThreads, RunsDetachedWithNameAndCount) {
    LogCapture cap(dbg::THREAD);
    Seen s;
    int before = Thread::running_thread_count();
    int rc = Thread::start(Thread::default_attrs, body, &s, 0, "negotiateThread");
    ASSERT_GE(rc, 0);
    ASSERT_TRUE(pollUntil([&] { return s.ran.load(); }));
    EXPECT_EQ(s.name, "negotiateThread");
    EXPECT_EQ(Thread::running_thread_count(), before + 1);
    EXPECT_FALSE(s.inControl.load());
    EXPECT_TRUE(s.configShared.load());  // threads run holding the Configuration lock shared
    EXPECT_EQ(s.version.load(), 212);
    EXPECT_EQ(Thread::peerVersionOr212(), 212);  // not this thread's context
    EXPECT_EQ(cap.lines(),
              std::vector<std::string>{
                  "static int Thread::start(ThreadAttrs&, void (*)(void*), void*, int, char*): "
                  "Allocated new thread, running thread count = " +
                  std::to_string(before + 1) + "\n"});
    s.leave.open();
    ASSERT_TRUE(pollUntil([&] { return Thread::running_thread_count() == before; }));
    // The thread gave its Configuration hold back when it ended.
    ASSERT_TRUE(pollUntil([] { return SemaphoreConfig::process().state().shared == 0; }));
}

TEST(ThreadStartThreads, FlagOneRunsInControlAndTwoArgumentForm) {
    LogCapture cap(0);  // category 0x10 off: no line on success
    Seen s;
    ThreadAttrs attrs;
    attrs.stacksize = 256 * 1024;
    int marker = 0;
    int rc =
        Thread::start(attrs, bodyTwo, &s, &marker, Thread::RUN_IN_CONTROL, "cm::ksBridgeLogThread");
    ASSERT_GE(rc, 0);
    ASSERT_TRUE(pollUntil([&] { return s.ran.load(); }));
    EXPECT_TRUE(s.inControl.load());
    EXPECT_EQ(s.second, &marker);
    EXPECT_EQ(s.name, "cm::ksBridgeLogThread");
    EXPECT_TRUE(cap.lines().empty());
    s.leave.open();
    // Control is given back when the body ends, so this thread can take it.
    ASSERT_TRUE(pollUntil([] { return Thread::running_thread_count() == 0; }));
    Thread::gainControl();
    Thread::loseControl();
}

TEST(ThreadStartThreads, InjectedFailureSparesOtherNames) {
    Thread::failStarts("negotiateThread", Thread::START_FAILED);
    Seen s;
    EXPECT_EQ(Thread::start(Thread::default_attrs, body, &s, 0, "negotiateThread"),
              Thread::START_FAILED);
    EXPECT_GE(Thread::start(Thread::default_attrs, body, &s, 0, "cm::markClusterUpThread"), 0);
    Thread::clearStartFailures();
    ASSERT_TRUE(pollUntil([&] { return s.ran.load(); }));
    s.leave.open();
    ASSERT_TRUE(pollUntil([] { return Thread::running_thread_count() == 0; }));
}

}  // namespace
