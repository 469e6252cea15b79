// The central manager's job record: the counts of live and active steps,
// the inactive queue and the job index, the coscheduled walk, the encoded
// map of a job, and the jobs a schedd may not hand over.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cm/daemon/cm.h"
#include "cm/records/TaskAllocation.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
#include "cm/support/StepWorld.h"
#include "peers/RawRecord.h"
#include "trans/AllCommands.h"
#include "util/ContextList.h"

using qwpeers::SimJob;
using qwpeers::SimStep;
using steptest::Lines;
using steptest::StepWorld;

namespace {

// Simulated jobs of three steps are put through a StepWorld to follow two separate countdowns:
// completions lower activeSteps and at 0 put the job in the inactive queue, terminations lower
// liveSteps and at 0 remove it from the job index. The remaining tests turn jobs or task
// allocations into bytes and read them back, whole, cut short or malformed. Encoded buffers are
// copied into a std::string and then freed by the test, and decoded elements belong to the test
// too.
SimJob threeSteps(const char* schedd, int number) {
    SimJob job;
    job.scheddHost = schedd;
    job.number = number;
    job.steps = {SimStep{}, SimStep{}, SimStep{}};
    return job;
}

TEST(CmJobRecord, ActiveStepsAndTheInactiveQueue) {
    StepWorld world;
    ASSERT_TRUE(world.ok()) << world.error();
    // The daemon's own delay, not the world's 0: a due job would be taken out
    // by the queue's thread while the test looks for it.
    TimeDelayQueue& inactive = world.daemon().inactive_queue;
    // The queue's own thread uses the delay, so it is changed under the queue lock.
    inactive.queue_lock().p();
    inactive.set_delay(300);
    inactive.queue_lock().v();
    cmJob* job = world.admitted({threeSteps("job-sd", 1)})[0];
    EXPECT_EQ(job->liveSteps, 3);
    EXPECT_EQ(job->activeSteps, 3);
    EXPECT_FALSE(world.daemon().inactive_queue.contains(job));
    // The return value is the number of steps still active, 2, 1 and then 0. Only the 0 queues the
    // job.
    EXPECT_EQ(job->job_completed(), 2);
    EXPECT_EQ(job->job_completed(), 1);
    EXPECT_FALSE(world.daemon().inactive_queue.contains(job));
    EXPECT_EQ(job->job_completed(), 0);
    EXPECT_TRUE(world.daemon().inactive_queue.contains(job));
    // A step admitted later takes the job out again.
    job->job_new();
    EXPECT_FALSE(world.daemon().inactive_queue.contains(job));
    // The count went from 0 to 1, not back to 3, so a single completion makes the job inactive
    // once more.
    EXPECT_EQ(job->activeSteps, 1);
    EXPECT_EQ(job->job_completed(), 0);
}

// The threadsafe style runs the test afresh in a child process, which matters because a world has
// threads. It is built inside the dying statement, so the parent has none. Three completions use
// up the three steps and the fourth gives -1.
TEST(CmJobRecordDeathTest, OneCompletionTooManyIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    steptest::DyingWorldsDir dying;
    EXPECT_DEATH(
        {
            StepWorld world;
            cmJob* job = world.admitted({threeSteps("death-sd", 1)})[0];
            for (int i = 0; i < 4; ++i) job->job_completed();
        },
        "Invalid active job count of -1 for Job death-sd.1.");
}

TEST(CmJobRecord, LastTerminatedStepTakesTheJobOutOfTheIndex) {
    StepWorld world;
    ASSERT_TRUE(world.ok()) << world.error();
    cmJob* job = world.admitted({threeSteps("term-sd", 1)})[0];
    // The key is kept apart from the job because it is needed for a lookup after the last
    // termination.
    string key = job->name();
    Lines log(0x20000);
    for (int i = 0; i < 2; ++i) {
        job->job_terminated();
        cmJob* found = world.daemon().jobpath.find(&key);
        ASSERT_EQ(found, job);
        // A successful find hands out a reference, which has to be given back, or the job would be
        // kept alive beyond its last termination.
        found->rel_ref("test");
    }
    EXPECT_EQ(log.count("Job term-sd.1 terminated"), 0);
    job->job_terminated();
    EXPECT_EQ(job->liveSteps, 0);
    // A failed find gives null and so leaves no reference to release.
    EXPECT_EQ(world.daemon().jobpath.find(&key), nullptr);
    EXPECT_EQ(log.count("Job term-sd.1 terminated"), 1);
}

TEST(CmJobRecord, ReferenceTracesNameTheJobAndItsAddress) {
    Lines log(0x200000000ULL);
    auto* job = new cmJob;
    job->setName("ref.1");
    job->get_ref("holder");
    // A null label is allowed and shows as NULL in the trace.
    job->rel_ref(nullptr);
    std::string who = string::format("ref.1(%p)", static_cast<void*>(job)).str();
    EXPECT_EQ(log.count("+REF(JOB): " + who + ": count incremented to 1, label holder."), 1);
    EXPECT_EQ(log.count("-REF(JOB): " + who + ": count decremented to 0, label NULL."), 1);
}

TEST(CmJobRecord, MapOfAJobReadsBackAsTheJob) {
    StepWorld world;
    ASSERT_TRUE(world.ok()) << world.error();
    cmJob* job = world.admitted({threeSteps("map-sd", 4)})[0];
    datum* map = job->prepareMap(QwStream::makeRouteFlag(number_of(AllCommands::DistributeJob)));
    ASSERT_NE(map, nullptr);
    std::string bytes(map->data, static_cast<size_t>(map->size));
    // The caller owns both parts of the map: the bytes go back with free, the datum itself with
    // delete.
    free(map->data);
    delete map;

    qwpeers::MemoryReader reader(bytes);
    reader.stream().decode();
    Element* e = nullptr;
    ASSERT_TRUE(Element::route_decode(reader.stream(), e));
    auto* copy = dynamic_cast<cmJob*>(e);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->name(), "map-sd.4");
    EXPECT_EQ(copy->stepCount(), 3);
    // The steps must come back as the central manager's own kind, not just as plain steps.
    EXPECT_NE(dynamic_cast<cmStep*>(copy->firstStep()), nullptr);
    delete copy;
}

TEST(CmJobRecord, StatesNoNewStepIsTakenInAreFaults) {
    struct Case {
        int state;
        bool fault;
    };
    const Case cases[] = {
        {0, false}, {1, false}, {3, false},  {4, false},  {6, false},
        {9, true},  {11, true}, {14, false}, {15, false}, {16, true},
        {17, true}, {18, true}, {19, true},  {20, false}, {22, false},
    };
    StepWorld world;
    ASSERT_TRUE(world.ok()) << world.error();
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        // A new number each time gives every job its own name, so no case meets the job of an
        // earlier one.
        SimJob spec = threeSteps("adm-sd", ++number);
        // Only the middle step gets the state under test. One such step is enough to fault the
        // whole job, and the reason has to name that step and not the first.
        spec.steps[1].state = c.state;
        cmJob* job = world.receive({spec})[0];
        string why = job->admissionFault();
        EXPECT_EQ(!why.empty(), c.fault) << why.c_str();
        if (c.fault) {
            EXPECT_TRUE(why.contains(spec.stepId(1).c_str())) << why.c_str();
        }
    }
}

// A payload whose second job is malformed yields the first job and refuses
// the second whole, with nothing of it left behind.
TEST(CmJobRecord, MalformedJobOfAPayloadIsRefused) {
    StepWorld world;
    ASSERT_TRUE(world.ok()) << world.error();
    Job* good = qwpeers::buildJob(threeSteps("bad-sd", 1));
    Job* bad = qwpeers::buildJob(threeSteps("bad-sd", 2));
    // Only this state value sets the second job apart from the first, so the refusal can be put
    // down to it.
    bad->firstStep()->assignState(static_cast<Step::state_code>(40));
    std::string bytes = qwpeers::jobNewBytes(std::vector<Job*>{good, bad});
    delete good;
    delete bad;

    qwpeers::MemoryReader reader(bytes);
    QwStream& s = reader.stream();
    s.decode();
    Element* first = nullptr;
    ASSERT_TRUE(Element::route_decode(s, first));
    auto* job = dynamic_cast<cmJob*>(first);
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(job->name(), "bad-sd.1");
    Element* second = nullptr;
    EXPECT_FALSE(Element::route_decode(s, second));
    // The pointer stays null after the refusal, so the caller has nothing to delete for the second
    // job.
    EXPECT_EQ(second, nullptr);
    delete job;
}

TEST(TaskAllocationRecords, FastPathAndListBehaviour) {
    TaskNodeAllocation a;
    a._node_count = 4;
    a._tasks_per_node = 8;
    a._node_set_id = 2;
    datum buffer;
    {
        QwStream out(&buffer, XDR_ENCODE);
        ASSERT_EQ(a.routeFastPath(out), 1);
        // Ending the record completes the frame, so the bytes are compared only after this.
        out.endofrecord(1);
    }
    std::string bytes(buffer.data, static_cast<size_t>(buffer.size));
    free(buffer.data);
    // The wire order is node count, tasks per node, set id: three XDR integers of four bytes each
    // in one frame.
    EXPECT_EQ(bytes, qwpeers::frame(qwpeers::xdrInt(4) + qwpeers::xdrInt(8) + qwpeers::xdrInt(2)));

    // A stream that ends after the node count: 118002 fails, the set id stays.
    {
        // The frame holds one integer. The 9 is stored before the next read fails, so a failed
        // decode leaves the record partly changed: fields already read are new, later ones keep
        // their values.
        qwpeers::MemoryReader reader(qwpeers::frame(qwpeers::xdrInt(9)));
        reader.stream().decode();
        TaskNodeAllocation b;
        b._node_set_id = 77;
        Lines log(0x83);
        EXPECT_EQ(b.routeFastPath(reader.stream()), 0);
        EXPECT_EQ(b._node_count, 9);
        EXPECT_EQ(b._node_set_id, 77);
        EXPECT_EQ(log.count("Failed to route _tasks_per_node (118002)"), 1);
    }

    TaskAllocation plain;
    Element* key = plain.key();
    int k = -1;
    EXPECT_TRUE(key->to_int(k));
    EXPECT_EQ(k, 0);
    // The key of 0 doesn't match even the record it came from, so a key can't be used to look up
    // an allocation.
    EXPECT_EQ(plain.matches(key), 0);
    EXPECT_EQ(a.matches(key), 0);
    // The key was made for the caller, who has to give it back.
    key->deallocate();
    datum sink;
    QwStream out(&sink, XDR_ENCODE);
    // Encoding reports 0 for both kinds, while the fast path returns 1: these records travel by
    // the fast path only.
    EXPECT_EQ(plain.encode(out), 0);
    EXPECT_EQ(a.encode(out), 0);
    EXPECT_EQ(plain.routeFastPath(out), 1);
}

// Two allocations never match each other: a list read twice in mode 1 ends
// with both copies appended.
TEST(TaskAllocationRecords, DecodedListsAlwaysAppend) {
    TaskAllocation::registerFactories();
    ContextList<TaskAllocation> sent;
    sent.setRefcount(true);
    auto* a = new TaskNodeAllocation;
    a->_node_count = 1;
    auto* b = new TaskNodeAllocation;
    b->_node_count = 2;
    UiLink<TaskAllocation>* cur = nullptr;
    sent.insert_last(a, cur);
    sent.insert_last(b, cur);
    datum buffer;
    {
        QwStream out(&buffer, XDR_ENCODE);
        // The list is written twice into one record and read twice below, so the second read meets
        // a list that already holds both elements.
        ASSERT_TRUE(sent.routeFastPath(out));
        ASSERT_TRUE(sent.routeFastPath(out));
        out.endofrecord(1);
    }
    std::string bytes(buffer.data, static_cast<size_t>(buffer.size));
    free(buffer.data);
    ContextList<TaskAllocation> got;
    qwpeers::MemoryReader reader(bytes);
    reader.stream().decode();
    ASSERT_TRUE(got.routeFastPath(reader.stream()));
    ASSERT_TRUE(got.routeFastPath(reader.stream()));
    // Were elements matched against those present, the second read would update them and the count
    // would stay at 2.
    EXPECT_EQ(got.count(), 4);
    std::vector<int> counts;
    for (UiLink<TaskAllocation>* l = got.list.first(); l; l = l->next)
        counts.push_back(static_cast<TaskNodeAllocation*>(l->element)->_node_count);
    EXPECT_EQ(counts, (std::vector<int>{1, 2, 1, 2}));
}

}  // namespace
