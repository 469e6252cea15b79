// Job keys of dispatched steps, and what the central manager adds to the
// encoding of a step: nothing but for a job query on the scale-across main
// cluster, and a failed write of the step is a failed encoding.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cm/daemon/cm.h"
#include "cm/records/ScaleAcrossStepData.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
#include "cm/support/StepWorld.h"
#include "config/QwConfig.h"
#include "model/ModelSpecs.h"
#include "model/QwMCluster.h"
#include "peers/RawRecord.h"
#include "stream/Socket.h"

using qwpeers::SimJob;
using qwpeers::SimStep;
using steptest::Lines;
using steptest::StepWorld;

namespace {

// The default key 0xffffffff means no key: a step built with it arrives keyless and gets one only
// when it is dispatched. Pass a real number to test how the key of an arriving step is recorded.
// Each world needs distinct numbers per schedd, as the step id is made from both.
SimJob oneStep(const char* schedd, int number, uint32_t varFlags = 16, uint32_t key = 0xffffffffu) {
    SimJob job;
    job.scheddHost = schedd;
    job.number = number;
    SimStep s;
    s.varFlags = varFlags;
    s.jobKey = key;
    job.steps = {s};
    return job;
}

TEST(StepKeys, DispatchTakesAKeyAndGivesItBack) {
    StepWorld world;
    ASSERT_TRUE(world.ok()) << world.error();
    JobKeys& keys = world.daemon().job_keys;
    struct Case {
        uint32_t varFlags;
        bool getsKey;
        bool adjusted;
    };
    // FROM_OTHER_CLUSTER outranks SCALE_ACROSS: the last row carries both and still gets no key.
    // SCALE_ACROSS alone gets a key, but in shifted form.
    const Case cases[] = {
        {16, true, false},
        {16 | StepVars::SCALE_ACROSS, true, true},
        {16 | StepVars::FROM_OTHER_CLUSTER, false, false},
        {16 | StepVars::SCALE_ACROSS | StepVars::FROM_OTHER_CLUSTER, false, false},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.varFlags);
        cmStep* s =
            StepWorld::step(world.admitted({oneStep("key-sd", ++number, c.varFlags)})[0], 0);
        // A fresh capture for each case, so that the counts of 0 and 1 below are not raised by the
        // cases before it.
        Lines log(0x28000);
        s->dispatched(1000);
        EXPECT_EQ(s->dispatchTime(), 1000);
        EXPECT_EQ(s->lastDispatchTime, 1000);
        if (!c.getsKey) {
            EXPECT_EQ(s->jobKey(), Step::NO_JOB_KEY);
            EXPECT_EQ(s->acctKey(), 0u);
            continue;
        }
        // An adjusted key sits in the upper 16 bits of the step's key, while the daemon's table
        // knows the plain number. Key 11 is 0xb0000 on the step and 11 in the table, so it must be
        // shifted back before it is looked up.
        uint32_t key = c.adjusted ? s->jobKey() >> 16 : s->jobKey();
        // For an adjusted key this also proves that the lower 16 bits are zero.
        EXPECT_EQ(s->jobKey(), c.adjusted ? key << 16 : key);
        EXPECT_TRUE(keys.inUse(key));
        EXPECT_EQ(log.count("Adjusted Job Key"), c.adjusted ? 1 : 0);
        uint64_t acct = s->acctKey();
        EXPECT_NE(acct, 0u);

        // Time 0 takes the dispatch back: the key is returned and the dispatch time cleared, but
        // lastDispatchTime keeps 1000 as the record of when the step was last dispatched.
        s->dispatched(0);
        EXPECT_EQ(s->jobKey(), Step::NO_JOB_KEY);
        EXPECT_FALSE(keys.inUse(key));
        EXPECT_EQ(s->dispatchTime(), 0);
        EXPECT_EQ(s->lastDispatchTime, 1000);
        // The message names the plain table number in hex, not the shifted value the step held.
        EXPECT_EQ(log.count(string::format("Job Key %x is returned for re-use.", key).str()), 1);

        s->dispatched(2000);  // a new dispatch: a key again, the same accounting key
        EXPECT_EQ(s->acctKey(), acct);
        EXPECT_NE(s->jobKey(), Step::NO_JOB_KEY);
        s->dispatched(0);
    }

    // Without a key, dispatched(0) only clears the dispatch time.
    cmStep* idle = StepWorld::step(world.admitted({oneStep("key-sd", 50)})[0], 0);
    // Setting the time directly gives the step a dispatch time without a key, a state that
    // dispatched() would not produce for this step. No "Job Key" line may follow, since there is
    // nothing to return.
    idle->setDispatchTime(77);
    Lines log(0x28000);
    idle->dispatched(0);
    EXPECT_EQ(idle->dispatchTime(), 0);
    EXPECT_EQ(log.count("Job Key"), 0);
}

TEST(StepKeys, KeysOfArrivingStepsAreRecordedAndReturnedWithTheStep) {
    StepWorld world;
    ASSERT_TRUE(world.ok()) << world.error();
    JobKeys& keys = world.daemon().job_keys;
    // Three arrivals with keys of their own: 9 is recorded as it is, 0xb0000 on a scale-across
    // step is recorded as 0xb0000 >> 16 = 11, and 12 is not recorded because its step belongs to
    // another cluster.
    std::vector<cmJob*> jobs = world.admitted(
        {oneStep("rec-sd", 1, 16, 9), oneStep("rec-sd", 2, 16 | StepVars::SCALE_ACROSS, 0xb0000),
         oneStep("rec-sd", 3, 16 | StepVars::FROM_OTHER_CLUSTER, 12)});
    EXPECT_TRUE(keys.inUse(9));
    EXPECT_TRUE(keys.inUse(11));
    EXPECT_FALSE(keys.inUse(12));
    cmStep* s = StepWorld::step(jobs[0], 0);
    // This drops the last reference, so s must not be used afterwards.
    s->rel_ref("StepWorld");  // the step goes and its key with it
    EXPECT_FALSE(keys.inUse(9));
}

// Routes the step into memory under the given route flag and returns the raw bytes, so that two
// encodings can be compared exactly. An encoding that left no buffer gives an empty string.
std::string encoded(cmStep* s, RouteFlag_t flag) {
    datum buffer;
    {
        // The stream lives in its own block so that the record is ended and the stream gone before
        // the buffer is copied and freed.
        QwStream out(&buffer, XDR_ENCODE);
        out.setRouteFlag(flag);
        EXPECT_EQ(s->route(out), 1);
        out.endofrecord(1);
    }
    std::string bytes(buffer.data ? buffer.data : "", static_cast<size_t>(buffer.size));
    free(buffer.data);
    return bytes;
}

// Only c1 is both local and the main scale-across cluster, the role in which a job query adds
// cluster data. The other two exist to be listed as receivers.
const char* const kClusters =
    "c1: type = cluster\nlocal = true\nmain_scale_across_cluster = true\n"
    "c2: type = cluster\n"
    "c3: type = cluster\n";

TEST(StepEncode, JobQueryOnTheMainClusterAddsTheReceivingClusters) {
    StepWorld world("", steptest::standardStanzas() + kClusters);
    ASSERT_TRUE(world.ok()) << world.error();
    QwMCluster::registerFactory();
    QwMCluster::configure(*world.config());
    cmStep* s =
        StepWorld::step(world.admitted({oneStep("enc-sd", 1, 16 | StepVars::SCALE_ACROSS)})[0], 0);
    ASSERT_NE(s->scaleAcrossData, nullptr);
    QwMCluster* c2 = QwMCluster::locate("c2");
    QwMCluster* c3 = QwMCluster::locate("c3");
    ASSERT_NE(c2, nullptr);
    ASSERT_NE(c3, nullptr);
    // The SENT entry comes first and the RECEIVED one second, so an answer of just c2 shows that
    // entries are chosen by state and not by position.
    s->scaleAcrossData->clusters.push_back(new StepCluster(c3, StepCluster::SENT));
    s->scaleAcrossData->clusters.push_back(new StepCluster(c2, StepCluster::RECEIVED));
    c2->rel_ref(nullptr);
    c3->rel_ref(nullptr);

    // Flag 0 gives the baseline. Every other flag in the loop must yield the same bytes, so any
    // addition outside a job query would show up.
    std::string plain = encoded(s, 0);
    // The marker is the encoded id of the added field. Its absence from the plain bytes is checked
    // too, as otherwise finding it in the query would prove nothing.
    std::string marker = qwpeers::xdrInt(step_spec::SCALE_ACROSS_CLUSTERS);
    for (RouteFlag_t flag : {0u, 0x3100001eu, 0x0100001fu, 0x32000019u}) {
        SCOPED_TRACE(flag);
        EXPECT_EQ(encoded(s, flag), plain);
    }
    EXPECT_EQ(plain.find(marker), std::string::npos);

    std::string query = encoded(s, cmStep::ROUTE_JOB_QUERY);
    EXPECT_NE(query.find(marker), std::string::npos);
    EXPECT_GT(query.size(), plain.size());
    // Encoding for a job query also changes the step: it fills the step's own cluster list from
    // the RECEIVED entries.
    ASSERT_EQ(s->clusters().size(), 1);
    EXPECT_EQ(s->clusters()[0], "c2");

    // A reader of the query answer learns the clusters.
    qwpeers::MemoryReader reader(query);
    reader.stream().decode();
    // The reader uses a plain Step, not a cmStep, so what the central manager adds must be
    // readable by the base class.
    Step copy;
    Element* target = &copy;
    ASSERT_TRUE(Element::route_decode(reader.stream(), target));
    ASSERT_EQ(copy.clusters().size(), 1);
    EXPECT_EQ(copy.clusters()[0], "c2");

    // No received cluster: nothing is added.
    s->scaleAcrossData->clusters.back()->setState(StepCluster::TIMEOUT);
    // The last entry is c2, so only c3 in state SENT is left. The list from the earlier query is
    // emptied as well, which shows that it is rebuilt for each query and not appended to.
    EXPECT_EQ(encoded(s, cmStep::ROUTE_JOB_QUERY).find(marker), std::string::npos);
    EXPECT_EQ(s->clusters().size(), 0);
    // The clusters are reached through static functions rather than through the world, so they are
    // removed here before another test runs.
    QwMCluster::removeAll();
}

// The step's own fields cannot be written: the encoding answers failure
// instead of success.
TEST(StepEncode, FailedWriteOfTheStepIsAFailure) {
    StepWorld world;
    ASSERT_TRUE(world.ok()) << world.error();
    cmStep* s = StepWorld::step(world.admitted({oneStep("fail-enc-sd", 1)})[0], 0);
    // The messages are large so that encoding has to write to the socket. The bytes of a small
    // step could stay in the stream's buffer, and the failure would not show until later.
    s->setMessages(string(std::string(256 * 1024, 'm')));
    std::unique_ptr<FileDesc> mine;
    std::unique_ptr<FileDesc> theirs;
    ASSERT_TRUE(Socket::pair(mine, theirs));
    // With the other end closed, writes to this end fail.
    theirs.reset();
    QwStream out(std::move(mine), XDR_ENCODE);
    out.setRouteFlag(cmStep::ROUTE_JOB_QUERY);
    EXPECT_EQ(s->encode(out), 0);
    EXPECT_EQ(s->route(out), 0);
}

TEST(StepVerify, SendAllAnswerShowsTheStateToQueries) {
    StepWorld world;
    ASSERT_TRUE(world.ok()) << world.error();
    cmStep* s = StepWorld::step(world.admitted({oneStep("verify-sd", 1)})[0], 0);
    s->assignState(Step::RUNNING);
    s->setQueryState(Step::STATE_IDLE);
    // Without the send-all flag the step is verified but its query state stays Idle, although the
    // step is already Running.
    EXPECT_EQ(s->verify_content(), 1);
    EXPECT_EQ(s->queryState(), Step::STATE_IDLE);
    ThreadContext& ctx = Thread::running()->context();
    // verify_content takes no stream, so it learns the route flag from the context of the running
    // thread. The flag is set back to 0 below because that context outlives the step.
    ctx.setRouteFlag(cmStep::ROUTE_SEND_ALL_ANSWER);
    Lines log(1);
    EXPECT_EQ(s->verify_content(), 1);
    ctx.setRouteFlag(0);
    EXPECT_EQ(s->queryState(), Step::RUNNING);
    EXPECT_EQ(log.count("QW: Step verify-sd.1.0: Running from Schedd"), 1);
}

TEST(StepLocks, NoLockForTheUnlockedRouteFlag) {
    cmStep s;
    s.setId("lock.1.0");
    datum buffer;
    QwStream unlocked(&buffer, XDR_ENCODE);
    unlocked.setRouteFlag(cmStep::ROUTE_NO_LOCK);
    // Lock and unlock must see the same route flag. With ROUTE_NO_LOCK both do nothing, so the
    // unlock does not release a lock that was not taken.
    s.contextLock(&unlocked);
    EXPECT_FALSE(s.recordLock().is_locked());
    s.contextUnLock(&unlocked);
    QwStream locked(&buffer, XDR_ENCODE);
    Lines log(0x20);
    s.contextReadLock(&locked);
    EXPECT_TRUE(s.recordLock().is_locked());
    s.contextUnLock(&locked);
    EXPECT_FALSE(s.recordLock().is_locked());
    EXPECT_EQ(log.count("Attempting to lock Step lock.1.0 for read"), 1);
    EXPECT_EQ(log.count("Releasing lock on Step lock.1.0"), 1);
    Lines nulls(0x20);
    // A null step is tolerated: both calls log the caller's name and line and return.
    cmStep::writeLock(nullptr, "test", 7);
    cmStep::unlock(nullptr, "test", 8);
    EXPECT_EQ(nulls.count("test: Attempt to lock null Step exclusive at line 7"), 1);
    EXPECT_EQ(nulls.count("test: Attempt to release lock on null Step at line 8"), 1);
    free(buffer.data);
}

}  // namespace
