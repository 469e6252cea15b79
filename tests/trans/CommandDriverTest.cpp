/*
 * Runs small handler classes through CommandDriver and checks what the driver answers, what it
 * counts on the machine, who holds thread control afterwards and when the handler is deleted. The
 * handlers leave their traces in one global record, because the driver creates and releases them
 * itself and the test normally has no pointer to them. The fixture offers a stream with a
 * descriptor and one on a memory buffer, since the answer depends on that difference. The last
 * test leaves the driver's behaviour aside and checks how drivers are registered and found by
 * command number.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "stream/QwStream.h"
#include "stream/Socket.h"
#include "thread/ThreadControl.h"
#include "trans/CommandDriver.h"
#include "trans/CommandTable.h"
#include "trans/InboundTransAction.h"
#include "trans/Machine.h"
#include "trans/support/TransSupport.h"

namespace {

// What the handlers of these tests saw.
struct Seen {
    int runs = 0;
    int deleted = 0;
    bool hadControl = false;
    void* data = nullptr;
    InboundTransAction* kept = nullptr;
};
Seen g_seen;

// Each behaviour is one handler class, as the command table expects.
template <int Kind>
class Probe : public InboundTransAction {
  public:
    Probe(QwStream* s, Machine* m) : InboundTransAction(s, m) {}
    ~Probe() override { ++g_seen.deleted; }
    int commandFilter() override { return Kind == 1 ? 1 : 0; }
    void do_command() override {
        ++g_seen.runs;
        g_seen.hadControl = ThreadControl::held();
        g_seen.data = data();
        if (Kind == 2) status_ = 0;
        if (Kind == 3) {
            // A second reference on top of the driver's, so the driver's release does not delete
            // the handler. The test then has to release it through g_seen.kept.
            get_ref("kept by the test");
            g_seen.kept = this;
        }
    }
};
using OkRequest = Probe<0>;
using FilteredRequest = Probe<1>;
using FailingRequest = Probe<2>;
using KeptRequest = Probe<3>;

class CommandDriverRun : public ::testing::Test {
  protected:
    void SetUp() override {
        // The record is global and the destructor counts into it, so it must start from zero for
        // each test.
        g_seen = Seen{};
        // The counters belong to the machine and the tests expect exact totals, so each test asks
        // for a machine under a name of its own.
        machine_ = Machine::get_machine(uniqueName("driver").c_str());
        ASSERT_NE(nullptr, machine_);
        ASSERT_TRUE(Socket::pair(mine_, theirs_));
        connected_ = std::make_unique<QwStream>(std::move(mine_), XDR_DECODE);
        memory_ = std::make_unique<QwStream>(&buf_, XDR_DECODE);
    }
    void TearDown() override {
        // The filter test ends while still holding control; giving it up here keeps that from
        // reaching the next test.
        ThreadControl::lose();
        // The stream was built on buf_, so it goes before the buffer's data is freed.
        memory_.reset();
        free(buf_.data);
        machine_->rel_ref("test");
    }
    int inbound() { return machine_->transactionCounter().getData(TransActionCounter::INBOUND); }
    int failed() {
        return machine_->transactionCounter().getData(TransActionCounter::FAILED_INBOUND);
    }

    Machine* machine_ = nullptr;
    std::unique_ptr<FileDesc> mine_, theirs_;
    std::unique_ptr<QwStream> connected_;
    datum buf_;
    std::unique_ptr<QwStream> memory_;
};

TEST_F(CommandDriverRun, SuccessOnAConnectionAnswers1) {
    int marker = 0;
    EXPECT_EQ(1, CommandDriver<OkRequest>::run(*connected_, machine_, &marker));
    EXPECT_EQ(1, g_seen.runs);
    EXPECT_EQ(&marker, g_seen.data);
    EXPECT_TRUE(g_seen.hadControl) << "the base set_thread_control takes control";
    EXPECT_FALSE(ThreadControl::held()) << "the driver gives control up after the attempt";
    EXPECT_EQ(1, g_seen.deleted);
    EXPECT_EQ(1, inbound());
    EXPECT_EQ(0, failed());
}

TEST_F(CommandDriverRun, FilteredRequestIsCountedNotRunAndLeavesControlAlone) {
    TransLogCapture log(0x8);
    // Control is taken beforehand so that a driver that gave it up on the filtered path would be
    // noticed. After a handler that ran, the driver does give it up.
    ThreadControl::gain();
    EXPECT_EQ(1, CommandDriver<FilteredRequest>::run(*connected_, machine_, nullptr));
    EXPECT_TRUE(ThreadControl::held());
    EXPECT_EQ(0, g_seen.runs);
    EXPECT_EQ(1, g_seen.deleted);
    EXPECT_EQ(1, inbound());
    EXPECT_EQ(0, failed());
    EXPECT_TRUE(log.contains("Filter prevented transaction from executing."));
}

TEST_F(CommandDriverRun, StatusZeroOnAConnectionCountsAFailure) {
    EXPECT_EQ(0, CommandDriver<FailingRequest>::run(*connected_, machine_, nullptr));
    EXPECT_EQ(1, inbound());
    EXPECT_EQ(1, failed());
    EXPECT_EQ(1, g_seen.deleted);
}

TEST_F(CommandDriverRun, SuccessWithoutADescriptorAnswers0WithoutAFailure) {
    // The answer is 0 as for a failed request, but failed() stays 0. The return value alone
    // therefore does not tell a failure from a stream without a descriptor.
    EXPECT_EQ(0, CommandDriver<OkRequest>::run(*memory_, machine_, nullptr));
    EXPECT_EQ(1, g_seen.runs);
    EXPECT_EQ(0, failed());
    // A handler that passed its descriptor on (a hand-off) counts the same way.
    auto released = connected_->releaseFileDesc();
    EXPECT_EQ(0, CommandDriver<OkRequest>::run(*connected_, machine_, nullptr));
    EXPECT_EQ(0, failed());
}

TEST_F(CommandDriverRun, AnotherHolderKeepsTheHandlerAlive) {
    TransLogCapture log(dbg::REFCOUNT);
    EXPECT_EQ(1, CommandDriver<KeptRequest>::run(*connected_, machine_, nullptr));
    ASSERT_NE(nullptr, g_seen.kept);
    EXPECT_EQ(0, g_seen.deleted);
    // The count goes 0 to 1 for the driver, 2 for the handler's own get_ref, and back to 1 when
    // the driver lets go. The rel_ref below brings it to 0 and deletes the handler, so kept must
    // not be used after that.
    EXPECT_EQ(1, g_seen.kept->display_ref());
    EXPECT_EQ(0, g_seen.kept->rel_ref("kept by the test"));
    EXPECT_EQ(1, g_seen.deleted);
    EXPECT_TRUE(log.contains("[with CMD = {anonymous}::Probe<3>]: Transaction["));
    EXPECT_TRUE(log.contains("reference count incremented to 1"));
    EXPECT_TRUE(log.contains("reference count decremented to 1"));
}

TEST_F(CommandDriverRun, NoMachineIsNotCounted) {
    // The handler still runs to an answer of 1 without a machine. The fixture's own machine is
    // read afterwards to show that nothing was counted there.
    EXPECT_EQ(1, CommandDriver<OkRequest>::run(*connected_, nullptr, nullptr));
    EXPECT_EQ(0, inbound());
}

TEST(CommandTableEntries, RegistrationAndLookup) {
    CommandTable t;
    EXPECT_EQ(0, t.count());
    EXPECT_TRUE(t.registerCommand(21, "CleanMachCmd", CommandDriver<OkRequest>::run));
    EXPECT_TRUE(t.registerCommand(31, "QueryJobs", CommandDriver<FailingRequest>::run));
    EXPECT_TRUE(t.registerCommand(147, "QueryJobSchedd", CommandDriver<FailingRequest>::run));
    // The same number again is accepted but adds no entry, so the count below is 3 after four
    // calls.
    EXPECT_TRUE(t.registerCommand(21, "CleanMachCmd", CommandDriver<OkRequest>::run));
    EXPECT_EQ(3, t.count());
    EXPECT_STREQ("CleanMachCmd", t.entry(21).name.c_str());
    EXPECT_EQ(&CommandDriver<OkRequest>::run, t.entry(21).run);
    // Two numbers may share one driver; each entry still keeps its own name.
    EXPECT_EQ(t.entry(31).run, t.entry(147).run);
    EXPECT_STREQ("QueryJobSchedd", t.entry(147).name.c_str());

    // Registered again under another name and driver: both are overwritten.
    EXPECT_TRUE(t.registerCommand(31, "Other", CommandDriver<OkRequest>::run));
    EXPECT_STREQ("Other", t.entry(31).name.c_str());
    EXPECT_EQ(&CommandDriver<OkRequest>::run, t.entry(31).run);

    // Covers the neighbours of registered numbers and values outside the range. An unknown number
    // yields an entry with an empty name and a null run, so callers must check before calling run.
    // kMaxNumber belongs here only because it is registered further down.
    for (int unknown : {0, 22, 146, 148, 5000, CommandTable::kMaxNumber, -1, 1 << 24}) {
        EXPECT_FALSE(t.has(unknown)) << unknown;
        EXPECT_TRUE(t.entry(unknown).name.empty()) << unknown;
        EXPECT_EQ(nullptr, t.entry(unknown).run) << unknown;
    }
    EXPECT_FALSE(t.registerCommand(-1, "x", CommandDriver<OkRequest>::run));
    EXPECT_FALSE(t.registerCommand(1 << 24, "x", CommandDriver<OkRequest>::run));
    // The upper limit is inclusive: kMaxNumber itself can be registered, while 1 << 24 was
    // refused.
    EXPECT_TRUE(t.registerCommand(CommandTable::kMaxNumber, "Top", CommandDriver<OkRequest>::run));
    EXPECT_TRUE(t.has(CommandTable::kMaxNumber));
}

}  // namespace
