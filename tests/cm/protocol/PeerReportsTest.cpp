// The reports of schedds and startds that act on neither a step's state nor a
// machine record, run as a listener runs them: a schedd's fair-share table
// (merged only whole, and only while fair share is on), a startd's step limit
// (answered and passed back to the startd of the step's first machine, never
// for a step that runs nowhere), a schedd's checkpoint updates (the step's
// wall-clock limits wait for the checkpoint and move by its length); the
// fair-share order's answer rule and the end-of-transmission record; and the
// senders each of these numbers is taken from.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <optional>
#include <string>
#include <vector>

#include "cm/daemon/cm.h"
#include "cm/protocol/PeerOrders.h"
#include "cm/protocol/PeerReports.h"
#include "cm/records/FairShareTable.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/sched/Scheduler.h"
#include "cm/support/CollectorWorld.h"
#include "cm/support/StepWorld.h"
#include "model/CkptUpdateData.h"
#include "model/FairShare.h"
#include "model/FairShareData.h"
#include "model/FairShareHashtable.h"
#include "peers/RawRecord.h"
#include "stream/Datum.h"
#include "stream/FileDesc.h"
#include "stream/Socket.h"

namespace {

using colltest::CollectorWorld;
using qwpeers::frame;
using qwpeers::xdrInt;
using qwpeers::xdrString;
using steptest::Lines;

constexpr uint64_t kShown = dbg::ALWAYS;

// The framed bytes that write produced on an encoding stream.
template <class Write>
std::string encoded(Write write) {
    datum buffer;
    {
        QwStream s(&buffer, XDR_ENCODE);
        write(s);
        s.endofrecord(1);
    }
    std::string out(buffer.data ? buffer.data : "", static_cast<size_t>(buffer.size));
    free(buffer.data);
    return out;
}

// The ints of the handler's answer record; none when it answered nothing.
std::vector<int> answerOf(const colltest::HandlerRun& r) {
    std::vector<int> out;
    if (r.reply.empty()) return out;
    qwpeers::MemoryReader in(r.reply);
    in.stream().decode();
    int v = 0;
    while (in.stream().route(v)) out.push_back(v);
    return out;
}

std::vector<CapturedTransaction> sent(CollectorWorld& w, AllCommands number) {
    std::vector<CapturedTransaction> out;
    for (auto& t : w.capture().records())
        if (t.number == number) out.push_back(t);
    return out;
}

// ---------------------------------------------------------------- 153

// A schedd's table: its name, then its records; cut short after `records`
// of the `count` it announces.
std::string fairShareTable(const std::string& name, int count, int records) {
    return encoded([&](QwStream& s) {
        string n(name.c_str());
        s.route(n);
        s.route(count);
        for (int i = 0; i < records; ++i) {
            FairShareData d(string(("u" + std::to_string(i)).c_str()), 10.0 * (i + 1), 1700000000,
                            FairShare::USER, -1, 0);
            d.routeFastPath(s);
        }
    });
}

struct FairShareCase {
    const char* name;
    bool on;
    std::string payload;
    int answer;
    int merged;  // records of the sender in the central manager's table afterwards
    const char* logged;
};

class FairShareData153 : public ::testing::TestWithParam<FairShareCase> {};

TEST_P(FairShareData153, IsAnsweredAndMergedOnlyWhole) {
    const FairShareCase& c = GetParam();
    CollectorWorld w;
    Lines log(kShown);
    if (c.on) FairShare::set(7, 100);
    cmMachine* schedd = w.schedd();
    auto r = w.run(schedd, AllCommands::sendFairShareData, c.payload);
    EXPECT_EQ(answerOf(r), std::vector<int>{c.answer});
    cmFairShareHashtable* table = w.daemon().fair_share_table;
    int merged = 0;
    for (int i = 0; i < 3; ++i)
        if (table->record(
                FairShare::formKey(string(("u" + std::to_string(i)).c_str()), FairShare::USER)))
            ++merged;
    EXPECT_EQ(merged, c.merged);
    EXPECT_EQ(table->contributionTime(schedd->name()) != nullptr, c.merged > 0);
    if (c.logged) {
        EXPECT_EQ(log.count(c.logged), 1);
    }
    FairShare::configure(nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FairShareData153,
    ::testing::Values(FairShareCase{"OnWhole", true, fairShareTable("s1", 2, 2), 7, 2, nullptr},
                      FairShareCase{"Off", false, fairShareTable("s1", 2, 2), 0, 0,
                                    "is rejected as Fair Share Scheduling is not on"},
                      FairShareCase{"BodyCutShort", true, fairShareTable("s1", 3, 2), -1, 0,
                                    "Failed to receive data in CM::s1 from"},
                      FairShareCase{"NoName", true, frame(""), -1, 0,
                                    "Failed to receive data in CM:: from"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- 90

struct StepLimitCase {
    const char* name;
    int state;   // of the step the startd names
    bool known;  // the id names a step of the daemon
    int type;    // the limit the startd reports
    int answer;
    int orderType;              // the order back to the startd; 0: none
    const char* from = "exec";  // the startd that reports
};

class StepLimit90 : public ::testing::TestWithParam<StepLimitCase> {};

TEST_P(StepLimit90, AnswersAndPassesTheLimitToTheFirstMachinesStartd) {
    const StepLimitCase& c = GetParam();
    CollectorWorld w;
    Lines log(kShown);
    cmStep* step = w.scheddSteps({c.state}).at(0);
    cmMachine* exec = w.machine("exec");
    const std::string id = c.known ? step->id().str() : std::string("nosuch.1.0");
    w.capture().clear();
    auto r =
        w.run(w.machine(c.from), AllCommands::StepLimitCmd, frame(xdrString(id) + xdrInt(c.type)));
    EXPECT_EQ(answerOf(r), std::vector<int>{c.answer});
    ASSERT_TRUE(exec->queue(QueueKind::Startd).waitIdle(10000));
    std::vector<CapturedTransaction> orders = sent(w, AllCommands::StepLimitCmd);
    if (c.orderType == 0) {
        EXPECT_TRUE(orders.empty());
    } else {
        ASSERT_EQ(orders.size(), 1u);
        EXPECT_EQ(orders[0].kind, QueueKind::Startd);
        EXPECT_EQ(orders[0].target, exec->name().str());
        EXPECT_EQ(orders[0].bytes, frame(xdrString(id) + xdrInt(c.orderType)));
        EXPECT_EQ(log.count("Step " + id + " exceeded the "), 1);
    }
    // The soft limit's mark, as the soft wall-clock queue sets it.
    EXPECT_EQ(step->stepLimitSent, c.orderType == 3 ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StepLimit90,
    ::testing::Values(StepLimitCase{"Hard", Step::RUNNING, true, 2, 1, 2},
                      StepLimitCase{"Soft", Step::RUNNING, true, 1, 1, 3},
                      StepLimitCase{"AnyOtherTypeIsSoft", Step::RUNNING, true, 7, 1, 3},
                      StepLimitCase{"UnknownStep", Step::RUNNING, false, 2, 0, 0},
                      // A step with no machine has no startd to tell.
                      StepLimitCase{"IdleStep", Step::STATE_IDLE, true, 2, 0, 0},
                      // Only a startd the step runs on speaks for its limits.
                      StepLimitCase{"AnotherMachinesStep", Step::RUNNING, true, 2, 0, 0, "node01"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StepLimit90, AReportThatCannotBeReadIsNotAnswered) {
    CollectorWorld w;
    cmStep* step = w.scheddSteps({Step::RUNNING}).at(0);
    for (const std::string& payload : {frame(""), frame(xdrString(step->id().str()))}) {
        auto r = w.run(w.machine("exec"), AllCommands::StepLimitCmd, payload);
        EXPECT_TRUE(r.reply.empty());
    }
    EXPECT_TRUE(sent(w, AllCommands::StepLimitCmd).empty());
}

// ---------------------------------------------------------------- 93

std::string ckptUpdate(int event, const std::string& id, int64_t start, int64_t end) {
    return encoded([&](QwStream& s) {
        CkptUpdateData d;
        d.setEvent(event);
        d.setStepId(string(id.c_str()));
        d.setStartTime(start);
        d.setEndTime(end);
        Element* e = &d;
        s.route(e);
    });
}

// A running step with wall-clock limits, filed in the limit queues.
cmStep* runningWithLimits(CollectorWorld& w) {
    qwpeers::SimStep spec;
    spec.wallHard = 3600;
    spec.wallSoft = 1800;
    qwpeers::SimJob job = w.admission().job(7, {spec});
    w.admission().jobNew({job});
    w.admission().admit();
    cmStep* step = w.admission().step(job.stepId(0));
    w.admission().move(step, Step::RUNNING, w.machine("exec"), 100);
    cm& d = w.daemon();
    d.lockQueues("runningWithLimits");
    cmStep::writeLock(step, "runningWithLimits", __LINE__);
    d.scheduler->manage_wallclockqueue(step);
    cmStep::unlock(step, "runningWithLimits", __LINE__);
    d.unlockQueues("runningWithLimits");
    return step;
}

TEST(CkptUpdate93, ACheckpointHoldsTheLimitsBackAndMovesThemByItsLength) {
    CollectorWorld w;
    cmStep* step = runningWithLimits(w);
    cm& d = w.daemon();
    ASSERT_TRUE(d.wallclock_hard_queue.contains(step));
    ASSERT_TRUE(d.wallclock_soft_queue.contains(step));
    const int64_t hardEnd = step->expected_end_time;
    const int64_t softEnd = step->soft_limit_end_time;
    const std::string id = step->id().str();

    auto r = w.run(w.schedd(), AllCommands::CkptUpdate,
                   ckptUpdate(CkptUpdateData::CKPT_START, id, 5000, 0));
    EXPECT_EQ(answerOf(r), std::vector<int>{1});
    EXPECT_FALSE(d.wallclock_hard_queue.contains(step));
    EXPECT_FALSE(d.wallclock_soft_queue.contains(step));

    r = w.run(w.schedd(), AllCommands::CkptUpdate,
              ckptUpdate(CkptUpdateData::CKPT_END, id, 5000, 5120));
    EXPECT_EQ(answerOf(r), std::vector<int>{1});
    EXPECT_EQ(step->expected_end_time, hardEnd + 120);
    EXPECT_EQ(step->soft_limit_end_time, softEnd + 120);
    EXPECT_TRUE(d.wallclock_hard_queue.contains(step));
    EXPECT_TRUE(d.wallclock_soft_queue.contains(step));

    // An end without a start: the step leaves the queues before its times
    // change, so each queue still finds it by its new time.
    r = w.run(w.schedd(), AllCommands::CkptUpdate,
              ckptUpdate(CkptUpdateData::CKPT_END, id, 6000, 6030));
    EXPECT_EQ(step->expected_end_time, hardEnd + 150);
    EXPECT_TRUE(d.wallclock_hard_queue.contains(step));
    d.lockQueues("test");
    EXPECT_TRUE(d.wallclock_hard_queue.dequeue(step));
    EXPECT_TRUE(d.wallclock_soft_queue.dequeue(step));
    d.unlockQueues("test");
}

TEST(CkptUpdate93, UnknownStepsAndUnreadableRecordsChangeNothing) {
    CollectorWorld w;
    Lines log(kShown);
    cmStep* step = runningWithLimits(w);
    const int64_t hardEnd = step->expected_end_time;
    struct Case {
        const char* name;
        std::string payload;
        bool answered;
        const char* from = "schedd";
    } cases[] = {
        {"unknown step", ckptUpdate(CkptUpdateData::CKPT_END, "nosuch.1.0", 0, 100), true},
        {"unknown event", ckptUpdate(9, step->id().str(), 0, 100), false},
        {"no record", frame(xdrInt(5)), false},
        // A schedd speaks only for its own jobs' steps.
        {"another schedd's step", ckptUpdate(CkptUpdateData::CKPT_END, step->id().str(), 0, 100),
         true, "schedd2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = w.run(w.machine(c.from), AllCommands::CkptUpdate, c.payload);
        EXPECT_EQ(!r.reply.empty(), c.answered);
        EXPECT_EQ(step->expected_end_time, hardEnd);
        EXPECT_TRUE(w.daemon().wallclock_hard_queue.contains(step));
    }
    EXPECT_EQ(log.count("Step nosuch.1.0 not found; the CKPT_END update is dropped."), 1);
    EXPECT_EQ(log.count("refused: the step is a job step of schedd"), 1);
    cm& d = w.daemon();
    d.lockQueues("test");
    d.wallclock_hard_queue.dequeue(step);
    d.wallclock_soft_queue.dequeue(step);
    d.unlockQueues("test");
}

// ---------------------------------------------------------------- 155, 0

TEST(FairShareOrder155, ARestoreIsMergedOnlyWhenTheScheddTakesIt) {
    for (int ack : {0, 1}) {
        SCOPED_TRACE(ack);
        CollectorWorld w;
        w.capture().setScript([ack](const CapturedTransaction&) {
            QueueCapture::Reply r;
            r.bytes = QueueCapture::ack(ack);
            return r;
        });
        auto* table = new FairShareHashtable(string("saved"));
        table->do_insert(FairShare::formKey(string("ab"), FairShare::USER),
                         new FairShareData(string("ab"), 1.5, 1700000000, FairShare::USER, -1, 0),
                         "test");
        cmMachine* schedd = w.schedd();
        schedd->queueSchedd(new FairShareOrderOutboundTransaction(
            FairShareOrderOutboundTransaction::RESTORE, table));
        ASSERT_TRUE(schedd->queue(QueueKind::Schedd).waitIdle(10000));
        cmFairShareHashtable* mine = w.daemon().fair_share_table;
        EXPECT_EQ(mine->record(FairShare::formKey(string("ab"), FairShare::USER)) != nullptr,
                  ack == 0);
        EXPECT_EQ(mine->contributionTime(schedd->name()) != nullptr, ack == 0);
        EXPECT_EQ(sent(w, AllCommands::FairShareOrder).size(), 1u);
    }
}

TEST(FairShareOrder155, ARestoreWithoutItsTableEndsItsRecordAndCountsAsFailed) {
    CollectorWorld w;
    Lines log(kShown);
    cmMachine* schedd = w.schedd();
    schedd->queueSchedd(
        new FairShareOrderOutboundTransaction(FairShareOrderOutboundTransaction::RESTORE, nullptr));
    ASSERT_TRUE(w.waitOrder(AllCommands::FairShareOrder, "schedd", 2));
    std::vector<CapturedTransaction> orders = sent(w, AllCommands::FairShareOrder);
    // The schedd gets a whole record: the order, then its end.
    EXPECT_EQ(orders[0].bytes, frame(xdrInt(1)));
    EXPECT_EQ(orders[0].status, 0);
    EXPECT_GE(log.count("Failed to send objects in  to Schedd " + schedd->name().str()), 1);
    schedd->queue(QueueKind::Schedd).drain(0);
}

TEST(EOTCmd0, IsAnEmptyRecordOnTheStreamItIsGiven) {
    std::unique_ptr<FileDesc> mine, peer;
    ASSERT_TRUE(Socket::pair(mine, peer));
    int status = 0;
    {
        QwStream s(std::move(mine), XDR_ENCODE);
        EOTCmd eot;
        eot.get_ref("test");
        status = eot.executeCommand(&s);
    }
    std::string body;
    EXPECT_EQ(status, 1);
    EXPECT_EQ(qwpeers::readRecord(*peer, body), 1);
    EXPECT_TRUE(body.empty());
}

}  // namespace
