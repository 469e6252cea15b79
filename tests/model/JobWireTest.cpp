// Jobs and steps on the wire: what a schedd writes decodes into the same
// records, and a malformed job is refused without leaving anything behind.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "log/Log.h"
#include "model/CpuUsage.h"
#include "model/Job.h"
#include "model/ModelRoute.h"
#include "model/ModelSpecs.h"
#include "model/NodeMachineUsage.h"
#include "model/RSetReq.h"
#include "peers/RawRecord.h"
#include "peers/SimJobs.h"
#include "trans/Machine.h"
#include "util/ElementValue.h"

using qwpeers::SimJob;
using qwpeers::SimNode;
using qwpeers::SimStep;

namespace {

// Reads a JobNew payload: the jobs up to the end marker. Answers false when
// an element cannot be read or is neither a job nor the marker.
bool readJobNew(const std::string& bytes, std::vector<Job*>& jobs, int* marker = nullptr) {
    qwpeers::MemoryReader reader(bytes);
    QwStream& s = reader.stream();
    // The stream is put into decode mode before the first element, since the same routing calls
    // serve both directions.
    s.decode();
    for (;;) {
        Element* e = nullptr;
        // Jobs read before a failure stay in the caller's vector, so the caller has to free them
        // on a false answer too.
        if (!Element::route_decode(s, e)) return false;
        // The integer ends the list whatever its value. It is only handed back through marker, so
        // a caller that cares for -1 has to compare it itself.
        if (e->type() == QW_INTEGER) {
            if (marker) e->to_int(*marker);
            e->deallocate();
            return true;
        }
        // route_decode makes whatever record the bytes name, so the class is checked before the
        // element counts as a job. An element of another class is discarded here because it never
        // reaches the caller's vector.
        auto* job = dynamic_cast<Job*>(e);
        if (!job) {
            Element::discard(e);
            return false;
        }
        jobs.push_back(job);
    }
}

// Clearing after the deletes leaves no dangling pointers, so a second call on the same vector does
// nothing.
void freeJobs(std::vector<Job*>& jobs) {
    for (Job* j : jobs) delete j;
    jobs.clear();
}

// Each step sets a different group of fields: the first its class, limits and a resource, the
// second flags, affinity and what to run, the third a placement on machines. What one step leaves
// unset shows the default beside a step that sets it.
SimJob threeStepJob() {
    SimJob job;
    job.scheddHost = "sd1";
    job.number = 42;
    job.owner = "alice";
    job.queueDate = 123456789012LL;
    job.submitStamp = 99;
    job.steps.clear();

    SimStep first;
    first.name = "prep";
    first.className = "short";
    first.group = "chem";
    first.wallHard = 3600;
    first.wallSoft = 3000;
    // The numbers arrive as 1 minimum and 2 maximum instances, 4 initiators and 8 tasks. The first
    // list holds resources, the second the machines the node is placed on.
    first.nodes = {SimNode{1, 2, 4, 8, {{"ConsumableMemory", 512}}, {}}};
    job.steps.push_back(first);

    SimStep second;
    second.name = "main";
    second.dependency = "prep == 0";
    second.taskGeometry = "{(0,1) (2)}";
    second.jobType = 1;
    second.flags = 0x10;
    // Both bits together are 0x210. The other two steps leave varFlags alone and are expected to
    // arrive with 16.
    second.varFlags = 16 | 0x200;
    second.nodes = {SimNode{2, 2, 2, 4, {}, {}}, SimNode{1, 1, 1, 1, {}, {}}};

    second.hostList = {"hostA", "hostB"};
    // The job has no step sd1.42.9, and the payload still has to decode: this text is carried as
    // it stands and not matched against the job's steps.
    second.dstgDependency = "sd1.42.0 sd1.42.9";
    second.dstgNode = 2;
    second.rsetType = 0;
    second.cpusPerTask = 2;
    second.parallelThreads = 2;
    second.memoryAffinity = 1;
    second.adapterAffinity = 4;
    second.coreMode = 2;
    second.coresPerTask = 3;
    second.executable = "/usr/bin/mpirun";
    second.arguments = "-n 4 ./a.out";
    job.steps.push_back(second);

    SimStep third;
    third.name = "post";
    third.state = 3;
    third.dispatchTime = 5000;
    third.jobKey = 7;
    // Each placement is a machine name and its task count, so this node arrives with two machine
    // usages, nodeA with 2 tasks and nodeB with 1.
    third.nodes = {SimNode{1, 1, 1, 1, {}, {{"nodeA", 2}, {"nodeB", 1}}}};
    job.steps.push_back(third);
    return job;
}

TEST(JobWire, ScheddPayloadDecodesIntoTheSameRecords) {
    SimJob spec = threeStepJob();
    std::vector<Job*> jobs;
    int marker = 0;
    ASSERT_TRUE(readJobNew(qwpeers::jobNewBytes({spec}), jobs, &marker));
    EXPECT_EQ(marker, -1);
    // Asserted, not expected, because the next line indexes the vector.
    ASSERT_EQ(jobs.size(), 1u);
    Job* job = jobs[0];
    EXPECT_EQ(job->name(), "sd1.42");
    EXPECT_EQ(job->scheddHost(), "sd1");
    EXPECT_EQ(job->owner(), "alice");
    EXPECT_EQ(job->queueDate(), 123456789012LL);
    EXPECT_EQ(job->submitStamp(), 99);
    ASSERT_EQ(job->stepCount(), 3);

    struct Expected {
        const char* id;
        const char* name;
        const char* cls;
        int state;
        int nodes;
        int jobType;
        uint32_t flags;
        uint32_t varFlags;
        int64_t hard;
        int64_t soft;
        const char* dependency;
        const char* geometry;
        int64_t dispatch;
        uint32_t key;
    };
    // One row per step, in the order the steps were added. Unset values show their defaults: class
    // No_Class, limits of -1, a job key with all 32 bits set and variable flags of 16.
    const Expected expected[] = {
        {"sd1.42.0", "prep", "short", 0, 1, 0, 0, 16, 3600, 3000, "", "", 0, 0xffffffffu},
        {"sd1.42.1", "main", "No_Class", 0, 2, 1, 0x10, 16 | 0x200, -1, -1, "prep == 0",
         "{(0,1) (2)}", 0, 0xffffffffu},
        {"sd1.42.2", "post", "No_Class", 3, 1, 0, 0, 16, -1, -1, "", "", 5000, 7},
    };
    int i = 0;
    // The walk has no bound of its own. The step count asserted above keeps i inside the three
    // rows.
    for (UiLink<Step>* l = job->steps().first(); l; l = l->next, ++i) {
        Step* s = l->element;
        const Expected& e = expected[i];
        SCOPED_TRACE(e.id);
        EXPECT_EQ(s->id(), e.id);
        EXPECT_EQ(s->name(), e.name);
        EXPECT_EQ(s->number(), i);
        // Compared by address: each step has to point back to the decoded job that holds it.
        EXPECT_EQ(s->job(), job);
        EXPECT_EQ(s->stepVars().className(), e.cls);
        EXPECT_EQ(s->state(), e.state);
        EXPECT_EQ(s->nodeCount(), e.nodes);
        EXPECT_EQ(s->jobType(), e.jobType);
        EXPECT_EQ(s->flags(), e.flags);
        EXPECT_EQ(s->stepVars().flags(), e.varFlags);
        EXPECT_EQ(s->stepVars().hardWallClockLimit(), e.hard);
        EXPECT_EQ(s->stepVars().softWallClockLimit(), e.soft);
        EXPECT_EQ(s->dependency(), e.dependency);
        EXPECT_EQ(s->taskGeometry(), e.geometry);
        EXPECT_EQ(s->dispatchTime(), e.dispatch);
        EXPECT_EQ(s->jobKey(), e.key);
    }

    Step* prep = job->firstStep();
    EXPECT_EQ(prep->stepVars().groupName(), "chem");
    Node* n = prep->node(0);
    EXPECT_EQ(n->minInstances(), 1);
    EXPECT_EQ(n->maxInstances(), 2);
    EXPECT_EQ(n->initiatorCount(), 4);
    EXPECT_EQ(n->taskCount(), 8);
    ASSERT_EQ(n->tasksCount(), 1);
    // The resource was sent as ConsumableMemory and is asked for in lower case, so the lookup has
    // to ignore case.
    QwResourceReq* mem = n->task(0)->getResourceReq("consumablememory", 0);
    ASSERT_NE(mem, nullptr);
    EXPECT_EQ(mem->amount(), 512);

    // The data-staging fields travel where they are set, and only there.
    Step* main = job->findStep("sd1.42.1");
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(main->stepVars().dstgDependency(), "sd1.42.0 sd1.42.9");
    EXPECT_EQ(main->masterTask()->dstgNode(), 2);
    EXPECT_EQ(prep->stepVars().dstgDependency(), "");
    EXPECT_EQ(prep->masterTask()->dstgNode(), 0);
    // What the master task runs travels with it, the executable's base and
    // path made from it; a task that names nothing gets no variables.
    ASSERT_TRUE(main->masterTask()->hasTaskVars());
    const TaskVars& run = main->masterTask()->taskVars();
    EXPECT_EQ(run.executable, "/usr/bin/mpirun");
    EXPECT_EQ(run.execArgs, "-n 4 ./a.out");
    EXPECT_EQ(run.execBase, "mpirun");
    EXPECT_EQ(run.execPath, "/usr/bin");
    EXPECT_EQ(run.execSize, 0);
    EXPECT_FALSE(prep->masterTask()->hasTaskVars());
    // So does a host list.
    const Vector<string>& hosts = main->stepVars().hostList();
    ASSERT_EQ(hosts.size(), 2);
    EXPECT_EQ(hosts[0], "hostA");
    EXPECT_EQ(hosts[1], "hostB");
    EXPECT_EQ(prep->stepVars().hostList().size(), 0);
    // And the processor affinity a step asks for.
    const RSetReq& rset = main->stepVars().rsetReq();
    EXPECT_EQ(rset.rsetType(), 0);
    EXPECT_EQ(rset.cpusPerTask(), 2);
    EXPECT_EQ(rset.parallelThreads(), 2);
    EXPECT_EQ(rset.mcmReq().memoryAffinity(), 1);
    EXPECT_EQ(rset.mcmReq().adapterAffinity(), 4);
    EXPECT_EQ(rset.pcoreReq().coreMode(), 2);
    EXPECT_EQ(rset.pcoreReq().countPerTask(), 3);
    // A step that asks for no affinity still answers with a request record. Use requested() to
    // tell the two apart, as a type of 0 is also what the main step sets on purpose.
    EXPECT_FALSE(prep->stepVars().rsetReq().requested());

    Step* post = job->findStep("sd1.42.2");
    ASSERT_NE(post, nullptr);
    Node* placed = post->node(0);
    ASSERT_EQ(placed->machineCount(), 2);
    EXPECT_EQ(placed->usage(0)->machineName(), "nodeA");
    EXPECT_EQ(placed->usage(0)->tasks(), 2);
    EXPECT_EQ(placed->usage(1)->machineName(), "nodeB");
    freeJobs(jobs);
}

// The CPUs a node's tasks are bound to on a machine travel with its usage
// of the machine, task by task.
TEST(JobWire, TheCpusOfATasksMachineUsageTravel) {
    SimJob spec = threeStepJob();
    Job* sent = qwpeers::buildJob(spec);
    Step* post = sent->findStep("sd1.42.2");
    ASSERT_NE(post, nullptr);
    // Set a holds bits 0 and 1 and prints as the range [0-1]; set b holds bit 6 alone and prints
    // as [6]. Different sets show that the order of the tasks is kept.
    BitArray a, b;
    a.set(0);
    a.set(1);
    b.set(6);
    std::vector<CpuUsage*> cpus = {new CpuUsage(a), new CpuUsage(b)};
    // The two usages are handed over here, and nothing in the test frees them afterwards.
    post->node(0)->usage(0)->assignAffinityUsages(cpus);
    std::vector<Job*> jobs;
    ASSERT_TRUE(readJobNew(qwpeers::jobNewBytes(std::vector<Job*>{sent}), jobs));
    // The sent job is gone before anything is compared, so the checks below can rest only on what
    // came out of the bytes.
    delete sent;
    ASSERT_EQ(jobs.size(), 1u);
    Node* placed = jobs[0]->findStep("sd1.42.2")->node(0);
    const std::vector<CpuUsage*>& back = placed->usage(0)->cpuUsages();
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0]->cpuBArray().to_string(), "[0-1]");
    EXPECT_EQ(back[1]->cpuBArray().to_string(), "[6]");
    // nodeB was given no CPUs; nodeA's must not turn up on it.
    EXPECT_TRUE(placed->usage(1)->cpuUsages().empty());
    freeJobs(jobs);
}

// The first bytes of the payload are the job element's head and its id
// field; the last are the end marker.
TEST(JobWire, PayloadStartsWithTheJobAndEndsWithTheMarker) {
    SimJob spec;
    spec.scheddHost = "s";
    spec.number = 1;
    std::string bytes = qwpeers::jobNewBytes({spec});
    // The check comes before the cutting below: substr(4) throws on a string shorter than that,
    // and the tail's offset is an unsigned subtraction.
    ASSERT_GT(bytes.size(), 32u);
    // The first four bytes are the record mark of the framing, not part of the job element.
    std::string body = bytes.substr(4);
    // The id is built from schedd host and number: "s" and 1 give "s.1". Four integers of 4 bytes,
    // then the string's length and its 3 bytes padded to 4, make a head of 24 bytes.
    std::string head = qwpeers::xdrInt(17) + qwpeers::xdrInt(30) + qwpeers::xdrInt(30001) +
                       qwpeers::xdrInt(55) + qwpeers::xdrString("s.1");
    EXPECT_EQ(body.substr(0, head.size()), head);
    std::string tail = qwpeers::xdrInt(4001) + qwpeers::xdrInt(29) + qwpeers::xdrInt(-1);
    EXPECT_EQ(body.substr(body.size() - tail.size()), tail);
}

// A job whose encoding a test can spoil: after the job's own fields it
// writes whatever extra() writes.
class SpoiledJob : public Job {
  public:
    std::function<int(QwStream&)> extra;
    // The extra part is written only if the job itself was. An unset function has to be tested for
    // first, since calling an empty std::function throws.
    int encode(QwStream& s) override { return Job::encode(s) && (!extra || extra(s)); }
};

// A case goes wrong in one of two ways: spoil changes the job before it is encoded, extra appends
// a field while it is written. The one not used is null.
struct RefusalCase {
    const char* what;
    std::function<void(Job&)> spoil;
    std::function<int(QwStream&)> extra;
};

class JobWireRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(JobWireRefusal, MalformedJobIsRefused) {
    const RefusalCase& c = GetParam();
    // The built job only supplies the parts. Its steps are moved, not copied: delete_first takes
    // each one off the old list before it joins the new job, so deleting the old job leaves them
    // alone.
    Job* built = qwpeers::buildJob(threeStepJob());
    SpoiledJob job;
    job.setName(built->name());
    job.setScheddHost(built->scheddHost());
    job.setOwner(built->owner());
    while (Step* s = built->steps().delete_first()) job.addStep(s);
    delete built;
    // Spoiling has to wait until the steps have moved, because the cases reach them through this
    // job.
    if (c.spoil) c.spoil(job);
    job.extra = c.extra;

    std::vector<Job*> jobs;
    // Expected, not asserted, so that a job wrongly accepted is still freed below.
    EXPECT_FALSE(readJobNew(qwpeers::jobNewBytes(std::vector<Job*>{&job}), jobs)) << c.what;
    EXPECT_TRUE(jobs.empty());
    freeJobs(jobs);
}

// Counts from 0 and answers null past the end. The cases use the result unchecked, so they may
// only ask for steps 0 to 2.
Step* stepAt(Job& job, int i) {
    UiLink<Step>* l = job.steps().first();
    while (i-- > 0 && l) l = l->next;
    return l ? l->element : nullptr;
}

// Each case breaks one rule of an otherwise good job. For ids, sd1.420 starts with the job's
// sd1.42 but lacks the dot after it, so comparing the bare prefix would let it in; sd1.42.0 on the
// third step repeats the first one's id. For instances, a minimum of 3 stands against a maximum of
// 2.
INSTANTIATE_TEST_SUITE_P(
    JobWire, JobWireRefusal,
    ::testing::Values(
        RefusalCase{"state above the last",
                    [](Job& j) { stepAt(j, 1)->assignState(static_cast<Step::state_code>(23)); },
                    nullptr},
        RefusalCase{"negative state",
                    [](Job& j) { stepAt(j, 0)->assignState(static_cast<Step::state_code>(-1)); },
                    nullptr},
        RefusalCase{"query state that is none",
                    [](Job& j) { stepAt(j, 2)->setQueryState(static_cast<Step::state_code>(99)); },
                    nullptr},
        RefusalCase{"step without id", [](Job& j) { stepAt(j, 1)->setId(""); }, nullptr},
        RefusalCase{"job without id", [](Job& j) { j.setName(""); }, nullptr},
        RefusalCase{"job without schedd", [](Job& j) { j.setScheddHost(""); }, nullptr},
        RefusalCase{"job without owner", [](Job& j) { j.setOwner(""); }, nullptr},
        RefusalCase{"job without steps",
                    [](Job& j) {
                        while (Step* s = j.steps().delete_first()) delete s;
                    },
                    nullptr},
        RefusalCase{"step of another job", [](Job& j) { stepAt(j, 2)->setId("sd1.43.2"); },
                    nullptr},
        RefusalCase{"step id that only starts like the job's",
                    [](Job& j) { stepAt(j, 2)->setId("sd1.420"); }, nullptr},
        RefusalCase{"the same step twice", [](Job& j) { stepAt(j, 2)->setId("sd1.42.0"); },
                    nullptr},
        RefusalCase{"node of more minimum than maximum instances",
                    [](Job& j) { stepAt(j, 0)->node(0)->setInstances(3, 2); }, nullptr},
        RefusalCase{"node of negative initiators",
                    [](Job& j) { stepAt(j, 1)->node(1)->setInitiatorCount(-4); }, nullptr},
        RefusalCase{"task of negative instances",
                    [](Job& j) { stepAt(j, 0)->node(0)->task(0)->setInstances(-1); }, nullptr},
        RefusalCase{
            "negative resource amount",
            [](Job& j) { stepAt(j, 0)->node(0)->task(0)->resourceReq(0)->setAmount(0, -5); },
            nullptr},
        RefusalCase{"a data-staging node mode that is none",
                    [](Job& j) { stepAt(j, 1)->masterTask()->setDstgNode(3); }, nullptr},
        RefusalCase{"machine usage without a machine",
                    [](Job& j) { stepAt(j, 2)->node(0)->usage(1)->setMachineName(""); }, nullptr},
        RefusalCase{"a node where a step belongs", nullptr,
                    [](QwStream& s) {
                        // The node is a sound record of its own. Only its place under the step's
                        // field number is wrong, so the decoder has to check the class of what it
                        // gets.
                        Node n;
                        return model_route::recordField(s, job_spec::STEP, n);
                    }},
        RefusalCase{"a value where a step belongs", nullptr,
                    [](QwStream& s) { return model_route::intField(s, job_spec::STEP, 5); }}));

// A field this release does not know is read past: a newer schedd's extra
// fields do not cost the job.
TEST(JobWire, UnknownFieldIsReadPast) {
    Job* built = qwpeers::buildJob(threeStepJob());
    SpoiledJob job;
    job.setName(built->name());
    job.setScheddHost(built->scheddHost());
    job.setOwner(built->owner());
    while (Step* s = built->steps().delete_first()) job.addStep(s);
    delete built;
    // The unknown field carries a string, which has to be consumed whole: if any of it were left,
    // the job's end and the marker after it would be read from the wrong place.
    job.extra = [](QwStream& s) { return model_route::stringField(s, 30999, "later"); };
    std::vector<Job*> jobs;
    ASSERT_TRUE(readJobNew(qwpeers::jobNewBytes(std::vector<Job*>{&job}), jobs));
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0]->stepCount(), 3);
    freeJobs(jobs);
}

// A payload cut short fails the read, whatever the place of the cut.
TEST(JobWire, TruncatedPayloadFails) {
    std::string bytes = qwpeers::jobNewBytes({threeStepJob()});
    // The record mark is taken off and frame() puts a fresh one on each cut piece. The frame thus
    // agrees with its content, and the failure has to come from the missing elements.
    std::string body = bytes.substr(4);
    // A cut at 8 keeps only the job's two head integers. A cut 12 bytes before the end keeps every
    // field but loses the job's end and the marker, so even that job must not be handed out.
    for (size_t cut : {size_t{8}, body.size() / 3, body.size() / 2, body.size() - 12}) {
        SCOPED_TRACE(cut);
        std::vector<Job*> jobs;
        EXPECT_FALSE(readJobNew(qwpeers::frame(body.substr(0, cut)), jobs));
        EXPECT_TRUE(jobs.empty());
        freeJobs(jobs);
    }
}

}  // namespace
