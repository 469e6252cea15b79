// The central manager's job query over a socket pair: selected steps of a
// job of three go with their job and alone; the top dogs of the last cycle
// (a coscheduled one with its set); the queue positions numbered before an
// answer that shows them and not for a schedd's query or a field list
// without them; the selection's marks: a stale preempt wait list made
// current, the class-limit flag when the options ask for it; and what only
// the daemon knows of a step (its wait list, its history) in the answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "api/CmdParms.h"
#include "cm/commands/QueryJobs.h"
#include "cm/daemon/cm.h"
#include "cm/records/ClassRec.h"
#include "cm/records/StepNeighbours.h"
#include "cm/records/cmStep.h"
#include "cm/support/CollectorWorld.h"
#include "cm/support/QueryAnswer.h"
#include "cm/timeline/TimelineState.h"
#include "model/Job.h"
#include "model/ModelSpecs.h"
#include "model/Step.h"
#include "peers/RawRecord.h"
#include "stream/QwStream.h"
#include "util/Element.h"

namespace {

struct AnsweredStep {
    std::string id;
    uint32_t flags = 0;
    int waitingQueue = 0;
    int position = 0;
    std::vector<std::string> waitsFor;
    std::string history;
};

struct JobAnswer {
    // Per job, in the answer's order: its id and its steps.
    std::vector<std::pair<std::string, std::vector<AnsweredStep>>> jobs;
    int ending = -1;
    bool read = false;
};

JobAnswer readAnswer(const std::string& bytes) {
    JobAnswer a;
    a.read = cmtest::readQueryAnswer(bytes, [&](Element* e) {
        if (auto* job = dynamic_cast<Job*>(e)) {
            std::vector<AnsweredStep> steps;
            UiLink<Step>* cursor = nullptr;
            for (Step* st = job->steps().next(cursor); st; st = job->steps().next(cursor)) {
                AnsweredStep as;
                as.id = st->id().str();
                as.flags = st->flags();
                as.waitingQueue = st->waitingQueueKind();
                as.position = st->waitingQueuePosition();
                for (int i = 0; i < st->preemptWaitIds().size(); ++i)
                    as.waitsFor.push_back(st->preemptWaitIds()[i].str());
                if (Element* h = st->fetch(step_spec::PREEMPT_HISTORY)) {
                    string text;
                    h->to_string(text);
                    as.history = text.str();
                    h->deallocate();
                }
                steps.push_back(as);
            }
            a.jobs.emplace_back(job->name().str(), steps);
        }
    }, &a.ending);
    return a;
}

ConnectionIdentity user(const std::string& name) {
    ConnectionIdentity id;
    id.source = ConnectionIdentity::Source::LocalPeer;
    id.userName = name;
    return id;
}

class JobQuery : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(w.admission().ok()) << w.admission().error();
        steps = w.scheddSteps({0, 0, 0});
        ASSERT_EQ(steps.size(), 3u);
    }
    void TearDown() override {
        if (TimelineState* t = TimelineState::installed()) {
            for (int i = 0; i < t->top_dogs.size(); ++i) delete t->top_dogs[i];
            t->top_dogs.clear();
        }
    }

    JobAnswer ask(QueryParms& p, AllCommands number = AllCommands::QueryJobs) {
        p.setRequester(string("user1"));
        return readAnswer(w.runAs(user("user1"), number, qwpeers::elementRecord(&p)).reply);
    }
    JobAnswer askSteps(const std::vector<cmStep*>& which, int options = 0,
                       AllCommands number = AllCommands::QueryJobs) {
        QueryParms p(0);
        p.setFlags(QueryParms::BY_STEPS);
        p.setOptions(options);
        for (cmStep* s : which) p.steps().insert(s->id());
        return ask(p, number);
    }
    std::vector<std::string> stepIds(const JobAnswer& a, size_t job = 0) {
        std::vector<std::string> ids;
        if (a.jobs.size() <= job) return ids;
        for (const AnsweredStep& s : a.jobs[job].second) ids.push_back(s.id);
        return ids;
    }

    colltest::CollectorWorld w;
    std::vector<cmStep*> steps;
};

TEST_F(JobQuery, SelectedStepsGoWithTheirJobOnceAndAlone) {
    JobAnswer a = askSteps({steps[2], steps[0]});
    ASSERT_TRUE(a.read);
    ASSERT_EQ(a.jobs.size(), 1u);
    EXPECT_EQ(stepIds(a), (std::vector<std::string>{steps[0]->id().str(), steps[2]->id().str()}));
    // The whole job when all jobs are asked for.
    QueryParms all(0);
    all.setFlags(QueryParms::ALL);
    a = ask(all);
    ASSERT_EQ(a.jobs.size(), 1u);
    EXPECT_EQ(stepIds(a).size(), 3u);
}

TEST_F(JobQuery, TheTopDogsAreTheLastCyclesWithACoscheduledSetWhole) {
    TimelineState& t = TimelineState::the();
    auto* dog = new TopDog;
    dog->step = steps[1];
    t.top_dogs.insert(dog);
    QueryParms p(0);
    p.setFlags(QueryParms::TOP_DOGS);
    JobAnswer a = ask(p);
    ASSERT_TRUE(a.read);
    EXPECT_EQ(stepIds(a), std::vector<std::string>{steps[1]->id().str()});

    // Steps 0 and 1 start together: the top dog is the pair.
    for (int i : {0, 1}) {
        StepVars& v = steps[i]->stepVars();
        v.setFlags(v.flags() | StepVars::COSCHEDULED);
    }
    a = ask(p);
    EXPECT_EQ(stepIds(a), (std::vector<std::string>{steps[0]->id().str(), steps[1]->id().str()}));

    for (int i = 0; i < t.top_dogs.size(); ++i) delete t.top_dogs[i];
    t.top_dogs.clear();
    a = ask(p);
    ASSERT_TRUE(a.read);
    EXPECT_TRUE(a.jobs.empty());
}

TEST_F(JobQuery, QueuePositionsAreNumberedForAnAnswerThatShowsThem) {
    for (cmStep* s : steps) s->setWaitingQueue(0, 0);
    w.daemon().queue_dirty_flags |= 2;  // the global wait queue's order changed

    // A schedd's query and a field list without the positions leave them.
    askSteps(steps, 0, AllCommands::QueryJobSchedd);
    QueryParms named(0);
    named.setFlags(QueryParms::BY_STEPS);
    for (cmStep* s : steps) named.steps().insert(s->id());
    named.specifications().insert(step_spec::ID);
    ask(named);
    for (cmStep* s : steps) EXPECT_EQ(s->waitingQueuePosition(), 0) << s->id().c_str();

    JobAnswer a = askSteps(steps);
    ASSERT_EQ(a.jobs.size(), 1u);
    std::vector<int> positions;
    for (const AnsweredStep& s : a.jobs[0].second) {
        EXPECT_EQ(s.waitingQueue, 2) << s.id;
        positions.push_back(s.position);
    }
    std::sort(positions.begin(), positions.end());
    EXPECT_EQ(positions, (std::vector<int>{1, 2, 3}));
}

TEST_F(JobQuery, AStalePreemptWaitListIsMadeCurrentAndACurrentOneIsSent) {
    steps[0]->preemptWaitList.insert(string("other.1.0"));
    steps[0]->preemptWaitListDone = 1;
    steps[1]->preemptWaitList.insert(string("other.2.0"));
    steps[1]->preemptWaitListDone = 0;  // the step is no longer waiting to start
    steps[1]->setMessages(string("not enough machines"));
    steps[2]->preemptionHistory = string("P#01/02 03:04:05#other.3.0#N/A#RN#\n");

    JobAnswer a = askSteps(steps);
    ASSERT_EQ(a.jobs.size(), 1u);
    const std::vector<AnsweredStep>& got = a.jobs[0].second;
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].waitsFor, std::vector<std::string>{"other.1.0"});
    EXPECT_TRUE(got[1].waitsFor.empty());
    EXPECT_EQ(steps[1]->preemptWaitListDone, 1);
    // No victims found: the reasons of its last attempt stand.
    EXPECT_EQ(steps[1]->getMessages().str(), "not enough machines");
    EXPECT_EQ(got[2].history, "P#01/02 03:04:05#other.3.0#N/A#RN#\n");
}

TEST_F(JobQuery, TheClassLimitFlagSaysWhetherTheClassRunsAllItMayWhenAsked) {
    ClassRec* c = steps[0]->classRec;
    ASSERT_NE(c, nullptr);
    const int kept = c->maxjobs;
    const uint32_t mark = QueryJobs::CLASS_AT_RUNNING_LIMIT;

    c->maxjobs = 0;  // no step of the class may run: its limit is reached
    JobAnswer a = askSteps({steps[0]});
    ASSERT_EQ(a.jobs.size(), 1u);
    EXPECT_EQ(a.jobs[0].second[0].flags & mark, 0u) << "not asked for";
    a = askSteps({steps[0]}, QueryJobs::CLASS_LIMIT_MARK);
    EXPECT_EQ(a.jobs[0].second[0].flags & mark, mark);

    c->maxjobs = -1;  // no limit
    a = askSteps({steps[0]}, QueryJobs::CLASS_LIMIT_MARK);
    EXPECT_EQ(a.jobs[0].second[0].flags & mark, 0u);
    c->maxjobs = 5;
    a = askSteps({steps[0]}, QueryJobs::CLASS_LIMIT_MARK);
    EXPECT_EQ(a.jobs[0].second[0].flags & mark, 0u);
    c->maxjobs = kept;
}

}  // namespace
