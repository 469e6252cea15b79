// The query helper's own parts: the refresh period it reads from
// QRYHELPER_INTERVAL, and the replacement of its copy of the jobs (the first
// of two jobs of one id wins; an empty answer empties the copy; the old
// records go once nothing holds them).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/daemon/cm.h"
#include "cm/qryhelper/JobCopy.h"
#include "cm/qryhelper/QryHelper.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
#include "cm/support/StepWorld.h"
#include "peers/RawRecord.h"
#include "peers/SimCommandClient.h"
#include "peers/SimJobs.h"

namespace {

TEST(QryHelperPeriod, TheIntervalIsAWholePositiveNumberOfSeconds) {
    struct Case {
        const char* text;
        int period;
    } cases[] = {
        {nullptr, 5}, {"", 5},     {"10", 10},  {"1", 1},   {"0", 5},
        {"-3", 5},    {"7s", 5},   {" 7", 7},   {"x", 5},   {"99999999999", 5},
    };
    for (const Case& c : cases)
        EXPECT_EQ(QryHelper::refreshPeriod(c.text), c.period) << (c.text ? c.text : "unset");
}

// The jobs as the central manager's answer carries them, each on the list
// with one reference.
void answerOf(const std::vector<qwpeers::SimJob>& jobs, UiList<Job>& list) {
    qwpeers::MemoryReader reader(qwpeers::jobNewBytes(jobs));
    QwStream& s = reader.stream();
    s.decode();
    qwpeers::readAnswer(s, [&list](Element* e) {
        auto* job = dynamic_cast<Job*>(e);
        if (!job) {
            Element::discard(e);
            return false;
        }
        job->get_ref("answerOf");
        list.insert_last(job);
        return true;
    });
}

qwpeers::SimJob job(int number, int steps) {
    qwpeers::SimJob j;
    j.scheddHost = "node01";
    j.number = number;
    j.owner = "alice";
    j.steps.assign(steps, qwpeers::SimStep{});
    return j;
}

TEST(QryHelperCopy, ARefreshReplacesTheCopyWholeAndTheFirstOfAnIdWins) {
    steptest::StepWorld w;
    ASSERT_TRUE(w.ok()) << w.error();
    RecordState& state = w.daemon();

    UiList<Job> first;
    answerOf({job(1, 2), job(2, 1), job(1, 1)}, first);
    EXPECT_EQ(JobCopy::replace(state, first), 2);
    EXPECT_EQ(first.count(), 0);
    EXPECT_EQ(state.jobpath.count(), 2);
    EXPECT_EQ(state.global_steppath.count(), 3);
    string id("node01.1");
    cmJob* kept = state.jobpath.find(&id);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->steps().count(), 2);  // the first job node01.1, not the second
    string stepId("node01.1.1");
    cmStep* step = state.global_steppath.find(&stepId);
    ASSERT_TRUE(step);
    EXPECT_EQ(step->job(), kept);
    EXPECT_EQ(step->jobRec, kept);
    step->rel_ref("test");
    kept->rel_ref("test");

    UiList<Job> next;
    answerOf({job(3, 1)}, next);
    EXPECT_EQ(JobCopy::replace(state, next), 1);
    EXPECT_EQ(state.jobpath.count(), 1);
    EXPECT_EQ(state.global_steppath.count(), 1);
    EXPECT_FALSE(state.jobpath.find(&id));

    UiList<Job> empty;
    EXPECT_EQ(JobCopy::replace(state, empty), 0);
    EXPECT_EQ(state.jobpath.count(), 0);
    EXPECT_EQ(state.global_steppath.count(), 0);
}

TEST(QryHelperCopy, ADiscardedAnswerGivesItsJobsBack) {
    steptest::StepWorld w;
    ASSERT_TRUE(w.ok()) << w.error();
    UiList<Job> list;
    answerOf({job(1, 1), job(2, 3)}, list);
    ASSERT_EQ(list.count(), 2);
    JobCopy::discard(list);
    EXPECT_EQ(list.count(), 0);
    EXPECT_EQ(w.daemon().jobpath.count(), 0);
}

}  // namespace
