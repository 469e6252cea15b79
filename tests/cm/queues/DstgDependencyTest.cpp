// The dependencies of a data-staging job's steps: which step is held out of
// the queues while what it names has not ended, and what the end of a step
// frees (its dependents queued afresh) or terminates (the dependents of an
// inbound step that did not complete). Ids are matched whole: the id of
// step 1 is no part of the id of step 10.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "cm/daemon/cm.h"
#include "cm/protocol/NegotiatorCmd.h"
#include "cm/queues/DstgSchedHelper.h"
#include "cm/records/UserRec.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
#include "cm/support/DispatchSupport.h"
#include "cm/support/QueueWorld.h"
#include "cm/timeline/JobStartPreemptCollection.h"
#include "config/QwConfig.h"
#include "model/StepVars.h"
#include "peers/ChildProcess.h"
#include "thread/NamedLock.h"
#include "trans/MachineQueue.h"

using queuetest::QueueWorld;
using qwpeers::SimJob;
using qwpeers::SimStep;

namespace {

const char* const kQueued = "global,schedd,globalwait,class,user,group";
const char* const kHeld = "global,schedd,class-nq,user-nq,group-nq";

class DstgDependency : public ::testing::Test {
  protected:
    explicit DstgDependency(const char* mode = "just_in_time")
        : w(1, std::string("DSTG_SCHEDULING = ") + mode + "\n") {}
    void SetUp() override {
        ASSERT_TRUE(w.ok()) << w.error();
        queuetest::quickRetries();
    }
    void TearDown() override {
        queuetest::settleWithUsualRetries(w);
    }

    // A step of the job being made: its staging flag and the names (step
    // numbers) it waits for.
    struct Spec {
        uint32_t flag = 0;
        std::vector<int> waitsFor;
    };
    // The job's steps, filed as admission files them.
    std::vector<cmStep*> job(const std::vector<Spec>& specs) {
        SimJob j = w.job({});
        j.steps.clear();
        for (const Spec& sp : specs) {
            SimStep s;
            s.name = "s" + std::to_string(j.steps.size());
            s.varFlags |= sp.flag;
            for (int n : sp.waitsFor)
                s.dstgDependency += (s.dstgDependency.empty() ? "" : " ") + j.stepId(n);
            j.steps.push_back(s);
        }
        cmJob* job = w.admit({j})[0];
        std::vector<cmStep*> out;
        for (int i = 0; cmStep* s = QueueWorld::step(job, i); ++i) out.push_back(s);
        return out;
    }
    // The step ends in state st, and the terminate handler hears of it.
    void ends(cmStep* s, Step::state_code st) {
        cm& d = w.daemon();
        w.locked(s, [&] {
            d.dequeue_step(s);
            s->state(st);
            DstgSchedHelper::theInstance()->checkDstgDependentSteps(s);
            d.enqueue_step(s);
        });
        w.settle();
    }
    // Its schedd reports the idle step removed.
    void removed(cmStep* s) {
        JobStartPreemptCollection* jsc = JobStartPreemptCollection::theInstance();
        w.withQueues([&] {
            WriteGuard g(jsc->lock(), jsc->lock().name(), "test");
            JobRemovedCommand::do_work(s);
        });
        w.settle();
    }
    static std::string text(cmStep* s) { return s->stepVars().dstgDependency().c_str(); }
    // The configuration read again with another staging mode.
    void switchTo(const char* mode) {
        std::string path = dir.file("quern.cfg");
        std::ofstream(path) << "LOCAL_DIR = " << dir.file("local") << "\nSYSPRIO = 0\n"
                            << "DSTG_SCHEDULING = " << mode << "\n"
                            << steptest::standardStanzas();
        auto* cfg = new QwConfig;
        ASSERT_TRUE(cfg->readFiles(path)) << cfg->lastError().text();
        if (QwConfig* old = QwConfig::install(cfg)) old->rel_ref("test");
    }

    qwpeers::PrivateDir dir{"qwdstg"};

    QueueWorld w;
};

class DstgDependencyAtSubmit : public DstgDependency {
  protected:
    DstgDependencyAtSubmit() : DstgDependency("at_submit") {}
};

constexpr uint32_t IN = StepVars::DSTG_INBOUND;
constexpr uint32_t OUT = StepVars::DSTG_OUTBOUND;
constexpr uint32_t APP = StepVars::DSTG_WAIT;

TEST_F(DstgDependency, AStepWithoutStagingFlagsIsQueuedAndKeepsItsText) {
    std::vector<cmStep*> s = job({{}, {0, {0}}});
    EXPECT_EQ(w.where(s[1]), kQueued);
    ends(s[0], Step::COMPLETED);
    // Nothing of data staging reads it: the text stays as it came.
    EXPECT_EQ(text(s[1]), s[0]->id().c_str());
}

// The outbound step waits for the application step, however it ends.
TEST_F(DstgDependency, TheOutboundStepIsHeldUntilTheApplicationStepHasEnded) {
    for (Step::state_code end : {Step::COMPLETED, Step::REMOVED, Step::NOTRUN}) {
        SCOPED_TRACE(Step::stateName(end));
        std::vector<cmStep*> s = job({{}, {OUT, {0}}});
        EXPECT_EQ(w.where(s[1]), kHeld);
        EXPECT_EQ(s[1]->state(), Step::NOTQUEUED);
        ends(s[0], end);
        EXPECT_EQ(text(s[1]), "");
        EXPECT_EQ(w.where(s[1]), kQueued);
        EXPECT_EQ(s[1]->state(), Step::STATE_IDLE);
    }
}

// A step that is only vacated or preempted has not ended: what waits for
// it keeps waiting.
TEST_F(DstgDependency, AnApplicationStepThatWillRunAgainFreesNothing) {
    for (Step::state_code state : {Step::STATE_IDLE, Step::VACATED, Step::PREEMPTED}) {
        SCOPED_TRACE(Step::stateName(state));
        std::vector<cmStep*> s = job({{}, {OUT, {0}}});
        w.withQueues([&] {
            s[0]->assignState(state);
            DstgSchedHelper::theInstance()->checkDstgDependentSteps(s[0]);
            s[0]->assignState(Step::STATE_IDLE);
        });
        EXPECT_EQ(text(s[1]), s[0]->id().c_str());
        EXPECT_EQ(w.where(s[1]), kHeld);
    }
}

TEST_F(DstgDependency, ADependencyOnTwoStepsIsFreedOnlyWhenBothHaveEnded) {
    std::vector<cmStep*> s = job({{}, {}, {OUT, {0, 1}}});
    ends(s[0], Step::COMPLETED);
    EXPECT_EQ(text(s[2]), s[1]->id().c_str());
    EXPECT_EQ(w.where(s[2]), kHeld);
    ends(s[1], Step::COMPLETED);
    EXPECT_EQ(w.where(s[2]), kQueued);
}

// "x.1" is a prefix of "x.10": the end of step 1 must neither free nor
// spoil a text that names step 10, and the end of step 10 frees it.
TEST_F(DstgDependency, AnIdIsMatchedWholeNeverAsThePrefixOfAnother) {
    std::vector<Spec> specs(11);
    specs.push_back({OUT, {10}});
    std::vector<cmStep*> s = job(specs);
    const std::string ten = s[10]->id().c_str();
    ends(s[1], Step::COMPLETED);
    EXPECT_EQ(text(s[11]), ten);
    // A filing afresh drops the ended steps again, and still only whole ids.
    w.locked(s[11], [&] {
        w.daemon().dequeue_step(s[11]);
        s[11]->leave_usergroup_queues();
        w.daemon().add_to_user(s[11]);
        w.daemon().enqueue_step(s[11]);
    });
    EXPECT_EQ(text(s[11]), ten);
    EXPECT_EQ(w.where(s[11]), kHeld);
    ends(s[10], Step::COMPLETED);
    EXPECT_EQ(w.where(s[11]), kQueued);

    // Every occurrence goes, not the first alone.
    EXPECT_EQ(
        DstgSchedHelper::dropFromDependency(string("a.1.1 a.1.10 a.1.1"), string("a.1.1")).c_str(),
        std::string("a.1.10"));
}

TEST_F(DstgDependency, AnEndedDependentIsNotQueuedAgain) {
    for (Step::state_code st : {Step::REMOVED, Step::TERMINATED, Step::CANCELED}) {
        SCOPED_TRACE(Step::stateName(st));
        std::vector<cmStep*> s = job({{}, {OUT, {0}}});
        w.withQueues([&] { s[1]->assignState(st); });
        ends(s[0], Step::COMPLETED);
        EXPECT_EQ(text(s[1]), "");
        EXPECT_EQ(s[1]->state(), st);
        w.withQueues([&] { s[1]->assignState(Step::NOTQUEUED); });
    }
}

// The inbound step is removed: what names it is terminated in the owner's
// name; the outbound step that names only the application step is freed
// once the terminated application step's end is handled.
TEST_F(DstgDependency, TheRemovalOfTheInboundStepTerminatesWhatWaitsForIt) {
    std::vector<cmStep*> s = job({{IN, {}}, {APP, {0}}, {OUT, {1}}, {OUT, {0}}});
    const size_t before = w.sent(AllCommands::JobTerminate).size();
    removed(s[0]);
    EXPECT_EQ(s[0]->state(), Step::REMOVED);
    EXPECT_EQ(s[1]->state(), Step::REMOVE_PENDING);
    EXPECT_EQ(s[3]->state(), Step::REMOVE_PENDING);
    EXPECT_EQ(s[2]->state(), Step::NOTQUEUED);
    std::vector<CapturedTransaction> sent = w.sent(AllCommands::JobTerminate);
    ASSERT_EQ(sent.size(), before + 2);
    removed(s[1]);
    EXPECT_EQ(s[2]->state(), Step::STATE_IDLE);
    EXPECT_EQ(w.where(s[2]), kQueued);
}

// Only a removal ends an inbound step that did not complete; one that will
// run again (a vacated or preempted one) terminates nothing.
TEST_F(DstgDependency, AnInboundStepThatWillRunAgainTerminatesNothing) {
    std::vector<cmStep*> s = job({{IN, {}}, {APP, {0}}});
    for (Step::state_code state : {Step::VACATED, Step::PREEMPTED, Step::REJECTED}) {
        w.withQueues([&] {
            s[0]->assignState(state);
            DstgSchedHelper::theInstance()->checkDstgDependentSteps(s[0]);
            s[0]->assignState(Step::STATE_IDLE);
        });
        EXPECT_EQ(s[1]->state(), Step::STATE_IDLE) << Step::stateName(state);
    }
}

// Just in time, the application step numbered 1 is left to the windows;
// numbered 2 it is held like any dependent step. Completing the inbound
// step frees both.
TEST_F(DstgDependency, JustInTimeOnlyTheApplicationStepNumberedOneIsQueuedAtOnce) {
    std::vector<cmStep*> s = job({{IN, {}}, {APP, {0}}, {APP, {0}}});
    EXPECT_EQ(w.where(s[0]), kQueued);
    EXPECT_EQ(w.where(s[1]), kQueued);
    EXPECT_EQ(w.where(s[2]), kHeld);
    EXPECT_EQ(DstgSchedHelper::getDstgAppStep(s[0]), s[1]);
    ends(s[0], Step::COMPLETED);
    EXPECT_EQ(text(s[1]), "");
    EXPECT_EQ(w.where(s[1]), kQueued);
    EXPECT_EQ(w.where(s[2]), kQueued);
}

TEST_F(DstgDependencyAtSubmit, TheApplicationStepIsHeldUntilTheInboundStepCompletes) {
    std::vector<cmStep*> s = job({{IN, {}}, {APP, {0}}, {OUT, {1}}});
    EXPECT_EQ(w.where(s[0]), kQueued);
    EXPECT_EQ(w.where(s[1]), kHeld);
    EXPECT_EQ(w.where(s[2]), kHeld);
    ends(s[0], Step::COMPLETED);
    EXPECT_EQ(w.where(s[1]), kQueued);
    EXPECT_EQ(w.where(s[2]), kHeld);
}

// An application step queued under just-in-time staging is held once the
// staging is switched to at submit (before, filing it again under at-submit
// staging ended the daemon), and the user's queued count follows.
TEST_F(DstgDependency, AQueuedApplicationStepIsHeldAfterTheSwitchToAtSubmit) {
    std::vector<cmStep*> s = job({{IN, {}}, {APP, {0}}});
    ASSERT_EQ(w.where(s[1]), kQueued);
    const int queuedBefore = s[1]->userRec->steps_queued;
    switchTo("at_submit");
    w.withQueues([&] { DstgSchedHelper::theInstance()->reconfigured(0, 1); });
    EXPECT_EQ(w.where(s[1]), kHeld);
    EXPECT_EQ(s[1]->state(), Step::NOTQUEUED);
    EXPECT_FALSE(s[1]->cmFlags & cmStep::QUEUED_STEP);
    EXPECT_EQ(s[1]->userRec->steps_queued, queuedBefore - 1);
    EXPECT_EQ(w.where(s[0]), kQueued);
    ends(s[0], Step::COMPLETED);
    EXPECT_EQ(w.where(s[1]), kQueued);
    EXPECT_EQ(s[1]->userRec->steps_queued, queuedBefore - 1);
}

}  // namespace
