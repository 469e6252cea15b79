// qwq's reports of single steps: the central manager's flag reasons as one
// sentence (the first row of the step's state that matches), the report of
// an idle or not-queued step (reasons, dependency, the steps it waits to see
// preempted), the report of a held or deferred step, the preemption history
// rows, and the host tree walked in the order the start fanned out.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "commands/lib/frame/CommandFrame.h"
#include "commands/lib/frame/ListingRecords.h"
#include "commands/lib/queue/QueueAnalysis.h"
#include "commands/lib/queue/QueueHistory.h"
#include "commands/lib/queue/QueueListing.h"
#include "commands/support/CapturedOutput.h"
#include "model/Job.h"
#include "model/Step.h"
#include "model/StepVars.h"

namespace {

// A job of one step owned by alice, group staff, class small.
struct OneStep {
    // The state goes into both the Step and the listing record, but the flags go only into the
    // Step. A test that needs flags on the record sets rec.flags itself, as the held step does.
    OneStep(int state, uint32_t flags) {
        job = Job::createNew();
        job->setName(string("c1n01.42"));
        job->setOwner(string("alice"));
        job->get_ref("test");
        step = Step::createNew();
        step->setId(string("c1n01.42.0"));
        step->assignState(static_cast<Step::state_code>(state));
        step->setFlags(flags);
        step->stepVars().setClassName(string("small"));
        step->stepVars().setGroupName(string("staff"));
        job->addStep(step);
        rec.schedd_host = const_cast<char*>("c1n01");
        rec.job_no = 42;
        rec.state = state;
        rec.library_step = step;
    }
    ~OneStep() { job->rel_ref("test"); }
    Job* job;
    Step* step;
    QWQ_STEP rec{};
};

using cmdtest::captured;

class QueueReports : public ::testing::Test {
  protected:
    void SetUp() override {
        // The deferred report prints a date whose expected text is right only in UTC; the 1
        // replaces a TZ already in the environment.
        setenv("TZ", "UTC", 1);
        frame_start("qwq", 0);
        init_default_disp_recs();
    }
};

// A flag counts only together with its state: 0x20 names the user's queue limit in state 19 but
// gives nothing in state 0. With two bits set, order decides: 0x80000000 is reported ahead of
// 0x4000000. Having no reason gives a lone newline, not an empty string.
TEST_F(QueueReports, TheFirstReasonOfTheStatesRowsIsTheSentence) {
    struct Case {
        int state;
        uint32_t flags;
        bool dstg;
        std::string sentence;
    } cases[] = {
        // Schedd down wins over a queue limit.
        {19, 0x2000000 | 0x20, false,
         "The Quern_schedd daemon of the machine that schedules this job step is down.\n"},
        {19, 0x40000000, false, "This job step has a dependency which is not yet resolved.\n"},
        {19, 0, true, "This job step has a data staging dependency which is not yet resolved.\n"},
        {19, 0x20, false,
         "User = alice has reached the maximum number of job steps allowed in the queue.\n"},
        {19, 0x40, false,
         "Group = staff has reached the maximum number of job steps allowed in the queue.\n"},
        {19, 0x80, false,
         "User = alice has reached the maximum number of job steps allowed in the queue for "
         "class small.\n"},
        {19, 0x20000000, false,
         "User = alice or Group = staff has reached the maximum number jobs allowed in the "
         "queue.\n"},
        {0, 0x80000000u | 0x4000000, false,
         "The scheduling machine associated with this job step is at the max_jobs_scheduled "
         "limit.\n"},
        {0, 0x4000000, false, "Class = small has reached the maximum number jobs allowed running.\n"},
        {0, 0x8000000, false, "User = alice has reached the maximum number jobs allowed running.\n"},
        {0, 0x10000000, false,
         "Group = staff has reached the maximum number jobs allowed running.\n"},
        {0, 0x2000, false,
         "User = alice has reached the maximum number of job steps allowed running in class "
         "small.\n"},
        {0, 0x400, false,
         "Class = small has reached the maximum number of total tasks allowed running.\n"},
        {0, 0x100, false,
         "User = alice has reached the maximum number of total tasks allowed running.\n"},
        {0, 0x200, false,
         "Group = staff has reached the maximum number of total tasks allowed running.\n"},
        {0, 0x800, false,
         "User = alice has reached the maximum number of total tasks allowed running in class "
         "small.\n"},
        // A reason of the other state's half, another state, no reason.
        {0, 0x20, false, "\n"},
        {19, 0x4000000, false, "\n"},
        {3, 0x4000000, false, "\n"},
        {0, 0, false, "\n"},
    };
    for (const Case& c : cases) {
        OneStep s(c.state, c.flags);
        // This row has no flag bits, so its sentence can come only from the step's vars.
        if (c.dstg) {
            s.step->stepVars().setFlags(s.step->stepVars().flags() | StepVars::DSTG_WAIT);
            s.step->stepVars().setDstgDependency(string("dstg_in == 0"));
        }
        EXPECT_EQ(GetNegotiatorMessage(s.step), c.sentence) << c.state << " " << std::hex << c.flags;
    }
    EXPECT_EQ(GetNegotiatorMessage(nullptr), "\n");
}

// The state line comes first in each case. Bit 0x4000000 in state 0 has a sentence of its own, yet
// with an empty wait list only the state is printed; one waited-for step brings the sentence out,
// and the list itself then stays unprinted. The list is shown when no flag gives a reason.
TEST_F(QueueReports, AWaitingStepShowsItsReasonOrTheStepsItWaitsToSeePreempted) {
    const std::string state = "Step state                       : ";
    struct Case {
        const char* what;
        int state;
        uint32_t flags;
        std::vector<std::string> waits;
        // 1 when a reason followed the state line, 0 when the state line stood alone; the null
        // record's -1 is checked after the loop.
        int result;
        std::string out;
    } cases[] = {
        {"an idle bit alone says nothing", 0, 0x4000000, {}, 0, state + "Idle\n"},
        {"the class sentence rather than the wait list", 0, 0x4000000, {"c1n02.7.0"}, 1,
         state + "Idle\nClass = small has reached the maximum number jobs allowed running.\n"},
        {"the wait list, one step a line", 0, 0, {"c1n02.7.0", "c1n02.8.0"}, 1,
         state +
             "Idle\nThis job step is scheduled to run but is waiting for the following job "
             "steps to be preempted:\n\tc1n02.7.0\n\tc1n02.8.0\n"},
        {"the dependency with its expression", 19, 0x40000000, {}, 1,
         state +
             "Not Queued\nThis job step has a dependency which is not yet resolved.\nThe "
             "following dependency expression is associated with this job step: (step0 == 0)\n"},
    };
    for (const Case& c : cases) {
        OneStep s(c.state, c.flags);
        s.step->setDependency(string("(step0 == 0)"));
        for (const std::string& w : c.waits) s.step->preemptWaitIds().insert(string(w));
        // A start value that no case expects, so a call that never stored its result would fail
        // the comparison.
        int result = -2;
        std::string out = captured([&] { result = NegotiatorFlagCheck(&s.rec); });
        EXPECT_EQ(result, c.result) << c.what;
        EXPECT_EQ(out, c.out) << c.what;
    }
    EXPECT_EQ(NegotiatorFlagCheck(nullptr), -1);
}

TEST_F(QueueReports, HeldAndDeferredStepsSayWhyNoReasonIsLookedFor) {
    OneStep held(17, 0);
    held.rec.flags = 0x8;  // system hold, with no consumables missing
    // The return value is checked inside the lambda, so one call gives both the result and the
    // captured text.
    EXPECT_EQ(captured([&] { EXPECT_EQ(PrintConsResModifyHold(&held.rec), 0); }), "");
    // This bit goes on the Step, while the hold above is on the record; with both set the result
    // turns from 0 to 1 and the explanation appears.
    held.step->setFlags(0x8000);
    std::string out = captured([&] { EXPECT_EQ(PrintConsResModifyHold(&held.rec), 1); });
    EXPECT_NE(out.find("The ENFORCE_RESOURCE_SUBMISSION keyword is true."), std::string::npos)
        << out;
    out = captured([&] { ShowNonWaitingDiag(&held.rec); });
    EXPECT_NE(out.find("Since job step status is not Idle, Not Queued, or Deferred"),
              std::string::npos)
        << out;

    OneStep deferred(18, 0);
    // A time that has passed cannot explain the state, so the report falls back to saying it has
    // no reason.
    deferred.rec.hold_until = 1000;  // long past
    out = captured([&] { ShowDeferredDiag(&deferred.rec); });
    EXPECT_EQ(out,
              "Step state                       : Deferred\nThe qwq command is unable to "
              "determine the reason why this job step is in this state.\n");
    // 47482 days of 86400 seconds after the epoch, so in UTC the printed time is exactly midnight;
    // another zone would shift the expected text.
    deferred.rec.hold_until = 4102444800;  // 2100-01-01
    out = captured([&] { ShowDeferredDiag(&deferred.rec); });
    EXPECT_EQ(out,
              "Step state                       : Deferred\nThe job is being held until Fri Jan  1 "
              "00:00:00 2100\n");
}

TEST_F(QueueReports, TheHistoryHasARowPerRecordUnderItsColumns) {
    QWQ_JOB job{};
    QWQ_STEP step{};
    step.job = &job;
    // Newlines separate the records and '#' the fields, which are cut or padded to columns of 5,
    // 11, 64, 14 and 2 characters: 01/02 03:04:05 loses its seconds at 11, and 70 letters x
    // without a '#' shrink to five. The empty line gives no row, the sixth field is dropped, and a
    // record with two fields has blanks in the other columns.
    step.preempt_history = string(
        "P#01/02 03:04:05#c1n01.7.0#01/02 04:00:00#RN#\n\nR#01/02 04:00:01#N/A#N/A#PM#extra\n"
        "P#01/03 05:00:00\n" +
        std::string(70, 'x'));
    std::string out = captured([&] {
        // 1 gives the column titles, 2 the dashes below them and 4 the rows with a closing empty
        // line. The first two need no step, so they take null.
        DisplayStepPmpt(1, nullptr, 256);
        DisplayStepPmpt(2, nullptr, 256);
        DisplayStepPmpt(4, &step, 256);
    });
    EXPECT_EQ(out,
              "Event Time        Preemptor" + std::string(64 - 9, ' ') + " Preemptor End  ST\n" +
                  "----- ----------- " + std::string(64, '-') + " -------------- --\n" +
                  "P     01/02 03:04 c1n01.7.0" + std::string(64 - 9, ' ') +
                  " 01/02 04:00:00 RN\n" + "R     01/02 04:00 N/A" + std::string(61, ' ') +
                  " N/A            PM\n" + "P     01/03 05:00 " + std::string(64, ' ') + " " +
                  std::string(14, ' ') + " " + std::string(2, ' ') + "\n" +
                  "xxxxx " + std::string(11, ' ') + " " + std::string(64, ' ') + " " +
                  std::string(14, ' ') + " " + std::string(2, ' ') + "\n\n");
    step.preempt_history = string();
    EXPECT_EQ(captured([&] { DisplayStepPmpt(4, &step, 256); }), "\n");
}

TEST_F(QueueReports, TheHostTreeIsWalkedInPreorderOfTheFanOut) {
    // step_all_machines keeps pointers into this vector, and each host's name points into names,
    // so neither may grow while the tree is printed.
    std::vector<QWQ_MACH> hosts(5);
    std::vector<std::string> names = {"h0", "h1", "h2", "h3", "h4"};
    for (size_t i = 0; i < hosts.size(); ++i) {
        hosts[i].name = const_cast<char*>(names[i].c_str());
        // h2's SOME_RUNNING is expected to print as RUNNING, like the others.
        hosts[i].state = const_cast<char*>(i == 2 ? "SOME_RUNNING" : "RUNNING");
        step_all_machines.insert(&hosts[i]);
    }
    // The expected order fits a start in rounds that double the hosts running: h0 starts h1, then
    // h0 starts h2 and h1 starts h3, then h0 starts h4. Preorder visits h1 with its child h3
    // before h2, giving h0, h1, h3, h2, h4.
    hic_fan_out = 2;
    std::string out = captured([] { DisplayStepHTreePreorder(0, 0, 1, nullptr); });
    EXPECT_EQ(out,
              "Job Step Status on Allocated Hosts \n----------------------------------\n\n"
              "    h0:RUNNING\n    h1:RUNNING\n    h3:RUNNING\n    h2:RUNNING\n    h4:RUNNING\n");
    // With 4, h0 starts h1, h2 and h3 in the first round, so preorder equals index order. The
    // cluster name also swaps the underlined heading for one that names it.
    hic_fan_out = 4;
    out = captured([] { DisplayStepHTreePreorder(0, 0, 1, "east"); });
    EXPECT_EQ(out,
              "\nJob Step Status on Allocated Hosts, from cluster east\n    h0:RUNNING\n"
              "    h1:RUNNING\n    h2:RUNNING\n    h3:RUNNING\n    h4:RUNNING\n");
    // Both globals outlive the test, and the set still points at the local hosts, which end with
    // this function.
    step_all_machines.clear();
    hic_fan_out = 0;
}

}  // namespace
