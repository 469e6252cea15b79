// The daemon information request: the ledger's reports it writes to the log
// (the counters' analysis going on past a mismatch, each step's place in the
// job-start collection, the machine list only at its category, the
// inventory), and the request itself: which requests write them, none
// answered.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/CmdParms.h"
#include "cm/commands/DaemonInfoInboundTransaction.h"
#include "cm/daemon/cm.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/support/CollectorWorld.h"
#include "cm/support/StepWorld.h"
#include "peers/RawRecord.h"
#include "trans/AllCommands.h"

namespace {

using steptest::Lines;

// One running step on one machine, with the machine's real counters set by hand to what that step
// accounts for. The reports then agree by default, and a test makes them disagree by changing a
// single counter.
class DaemonInfo : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(w.admission().ok()) << w.admission().error();
        running = w.scheddSteps({Step::RUNNING}).at(0);  // on "exec"
        exec = w.machine("exec");
        // The machine is put on the server path here and has to leave it again in TearDown.
        w.daemon().serverpath.enqueue(exec, exec);
        exec->steps_running.setReal(1);
        exec->initiator_usage.setReal(1);
        exec->dstg_initiator_usage.setReal(0);
    }
    void TearDown() override { w.daemon().serverpath.dequeue(exec); }

    std::string request(int flags) {
        QueryParms p(0);
        p.setFlags(flags);
        // On the stack: a record outlives elementRecord's deallocate.
    return qwpeers::elementRecord(&p);
    }

    colltest::CollectorWorld w{"", "", 1};
    cmStep* running = nullptr;
    cmMachine* exec = nullptr;
};

TEST_F(DaemonInfo, TheAnalysisFindsTheCountersTheStepsHold) {
    // The collector has to exist before the reports are written, since it counts the lines logged
    // from then on.
    Lines log(1);
    DaemonInfoInboundTransaction::writeReports();
    const std::string machine = "BF PR: Analysis for machine " + exec->name().str();
    EXPECT_EQ(log.count(machine), 1);
    EXPECT_EQ(log.count("BF PR:   steps_running  (computed, real) = (1, 1)"), 1);
    EXPECT_EQ(log.count("BF PR:   tasks_running  (computed, real) = (1, 1)"), 1);
    EXPECT_EQ(log.count("mismatch"), 0);
}

// The step still accounts for 1 while the real counter says 3. The error must appear once, and the
// lines that come after it, up to the inventory, show that the mismatch did not end the report.
TEST_F(DaemonInfo, AMismatchIsSaidAndTheAnalysisGoesOn) {
    exec->steps_running.setReal(3);
    Lines log(1);
    DaemonInfoInboundTransaction::writeReports();
    EXPECT_EQ(log.count("BF PR:   steps_running  (computed, real) = (1, 3)"), 1);
    EXPECT_EQ(log.count("BF PR: ERROR!!! steps_running mismatch!"), 1);
    EXPECT_EQ(log.count("BF PR:   tasks_running  (computed, real) = (1, 1)"), 1);
    EXPECT_EQ(log.count("BF PR:   virtuallyPreemptedStepCount     = (0)"), 1);
    EXPECT_EQ(log.count("BF PR: inventory, START"), 1);
}

TEST_F(DaemonInfo, TheStepPathMarksEachStepAndListsMachinesOnlyAtItsCategory) {
    const std::string line = "BF PR:   - " + running->id().str() + "(r) Running";
    {
        // The inner block ends this collector before the next one is made, so the lines of the two
        // runs are not counted together.
        Lines log(1);
        DaemonInfoInboundTransaction::writeReports();
        EXPECT_EQ(log.count(line), 1);
        EXPECT_EQ(log.count("BF PR: VR"), 0);
        EXPECT_EQ(log.count("BF PR: end of global_step_path"), 1);
    }
    // The added bit switches on the category of the machine list, which the run above had to leave
    // out.
    Lines log(1 | 0x100000);
    DaemonInfoInboundTransaction::writeReports();
    EXPECT_EQ(log.count("BF PR: VR Machine List for " + running->id().str()), 1);
    EXPECT_EQ(log.count("BF PR: VR    " + exec->name().str() + " has 1 tasks wind={}"), 1);
}

// The amounts are checked by their position after the machine's name, because a counter line alone
// does not say which machine it belongs to.
TEST_F(DaemonInfo, TheInventoryShowsTheMachineAmounts) {
    Lines log(1);
    DaemonInfoInboundTransaction::writeReports();
    const std::string name =
        "BF PR: inventory, cmMachine::name (SCHEDD/EXEC)        = [" + exec->name().str() + "]";
    std::vector<std::string> lines = log.all();
    size_t at = 0;
    while (at < lines.size() && lines[at].find(name) == std::string::npos) ++at;
    // Also fails when the name was not found, since at then equals the number of lines; without it
    // the accesses below could leave the vector.
    ASSERT_LT(at + 3, lines.size());
    // The real value and V0's: one virtual space outside a cycle.
    EXPECT_NE(lines[at + 2].find("::steps_running   (r,v0,v1) =  1,  1"), std::string::npos)
        << lines[at + 2];
    EXPECT_NE(lines[at + 3].find("::tasks_running   (r,v0,v1) =  1,  1"), std::string::npos)
        << lines[at + 3];
    // Compares two counts and not a fixed number, so it holds however many classes the
    // configuration defines: one num_init_avail line for each class.
    EXPECT_EQ(log.count("BF PR: inventory, ClassRec ::name"), log.count("::num_init_avail"));
    EXPECT_EQ(log.count("BF PR: inventory, virtual space = V"), 1);
}

// Three requests, told apart by the message they log: the scheduling state flag, a readable record
// with another flag, and a payload that is no parameter record. Only the first writes the reports.
TEST_F(DaemonInfo, OnlyARequestForTheSchedulingStateWritesTheReportsAndNoneIsAnswered) {
    struct Case {
        std::string payload;
        const char* said;
        bool reports;
    } cases[] = {
        {request(DaemonInfoInboundTransaction::SCHEDULING_STATE),
         "DAEMON_INFO: Got request for daemon info.", true},
        {request(QueryParms::ALL), "DAEMON_INFO: Request for unknown data type.", false},
        {qwpeers::frame(qwpeers::xdrInt(3)), "DAEMON_INFO: Cannot receive command parameters.",
         false},
    };
    for (const Case& c : cases) {
        // A new collector for each request, so the expected count of 1 covers that request alone.
        Lines log(1);
        colltest::HandlerRun r = w.run(nullptr, AllCommands::DaemonInfo, c.payload);
        // The requester gets no bytes back, whether the request was understood or not.
        EXPECT_EQ(r.reply, "") << c.said;
        EXPECT_EQ(log.count(c.said), 1) << c.said;
        // The inventory's first line stands for the reports as a whole.
        EXPECT_EQ(log.count("BF PR: inventory, START"), c.reports ? 1 : 0) << c.said;
    }
}

}  // namespace
