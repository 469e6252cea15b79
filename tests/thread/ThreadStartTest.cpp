// Thread starts that fail, and the context of a thread without a conversation.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "thread/Thread.h"
#include "thread/support/ThreadTestSupport.h"

namespace {

void neverRuns(void*) {
    ADD_FAILURE() << "a refused thread ran";
}
void neverRunsTwo(void*, void*) {
    ADD_FAILURE() << "a refused thread ran";
}

// Injected failures outlive the call that set them. Clearing them in TearDown also covers a test
// that an ASSERT ends early, so later tests can start threads again.
class ThreadStartFailure : public ::testing::Test {
  protected:
    void TearDown() override { Thread::clearStartFailures(); }
};

TEST_F(ThreadStartFailure, InjectedResultsAndTheirLogLines) {
    const char* kOne = "static int Thread::start(ThreadAttrs&, void (*)(void*), void*, int, char*)";
    struct Case {
        // A refused start answers the injected value unchanged. The two negated errno values also
        // log one line each, while START_FAILED leaves the log empty.
        int rc;
        bool logged;
    } cases[] = {{-EAGAIN, true}, {-ENOMEM, true}, {Thread::START_FAILED, false}};
    for (const Case& c : cases) {
        LogCapture cap(dbg::THREAD);
        Thread::failStarts("negotiateThread", c.rc);
        // Taken before the start because it is used twice: the count must not move on a refusal,
        // and the log line must quote this same number.
        int before = Thread::running_thread_count();
        EXPECT_EQ(Thread::start(Thread::default_attrs, neverRuns, nullptr, 1, "negotiateThread"),
                  c.rc);
        EXPECT_EQ(Thread::running_thread_count(), before);
        std::vector<std::string> lines = cap.lines();
        if (c.logged) {
            // ASSERT rather than EXPECT, since lines[0] below must not be read from an empty
            // vector. The reason text needs the sign turned back: for -EAGAIN, strerror gets
            // EAGAIN.
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0],
                      std::string(kOne) + ": Unable to allocate thread, running thread count = " +
                          std::to_string(before) + ".  Reason is " + strerror(-c.rc) + "\n");
        } else {
            EXPECT_TRUE(lines.empty());
        }
    }
}

TEST_F(ThreadStartFailure, TwoArgumentFormNamesItsOwnSignature) {
    LogCapture cap;
    Thread::failStarts(nullptr, -EAGAIN);  // every thread
    EXPECT_EQ(Thread::start(Thread::default_attrs, neverRunsTwo, nullptr, nullptr, 0,
                            "cm::ksBridgeLogThread"),
              -EAGAIN);
    ASSERT_EQ(cap.lines().size(), 1u);
    // rfind with position 0 answers 0 only when the line begins with this text. The count and the
    // reason that follow are left unchecked here.
    EXPECT_EQ(cap.lines()[0].rfind("static int Thread::start(ThreadAttrs&, void (*)(void*, void*), "
                                   "void*, void*, int, char*): Unable to allocate thread",
                                   0),
              0u);
}

TEST_F(ThreadStartFailure, NonNegativeInjectionStillFailsAndNullBodyIsRefused) {
    // A result of 0 or more means a started thread to the caller, so an injected 0 must not be
    // handed back as it is; start answers START_FAILED instead.
    Thread::failStarts("x", 0);
    EXPECT_EQ(Thread::start(Thread::default_attrs, neverRuns, nullptr, 0, "x"),
              Thread::START_FAILED);
    // The name is the same "x" below, so the injection has to go first. Otherwise it would cause
    // the refusal and the null body would not be what is tested.
    Thread::clearStartFailures();
    void (*none)(void*) = nullptr;
    EXPECT_EQ(Thread::start(Thread::default_attrs, none, nullptr, 0, "x"), Thread::START_FAILED);
}

TEST(ThreadContext, VersionUnknownWithoutPeer) {
    // Read before this test asks for the thread object: with no peer set, the version falls back
    // to 212 and the route flag to 0.
    EXPECT_EQ(Thread::peerVersionOr212(), 212);
    EXPECT_EQ(Thread::currentRouteFlag(), 0u);
    Thread* me = Thread::running();  // the origin thread gets an object on first use
    ASSERT_NE(me, nullptr);
    EXPECT_EQ(Thread::running(), me);
    me->context().setPeerVersion(90);
    me->context().setRouteFlag(0x32000019);
    EXPECT_EQ(Thread::peerVersionOr212(), 90);
    EXPECT_EQ(Thread::currentRouteFlag(), 0x32000019u);
    me->context().clearPeer();
    EXPECT_EQ(Thread::peerVersionOr212(), 212);
    // The context belongs to the thread, not to the test, so what is set here would still be there
    // for later tests on this thread if it were not cleared.
    me->context().clear();
    EXPECT_EQ(Thread::currentRouteFlag(), 0u);
}

}  // namespace
