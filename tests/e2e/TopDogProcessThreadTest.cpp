// Backfill around a top dog across real processes: a real Quern_negotiator,
// its schedd played by a SimSchedd and four machines by a SimStartd. Three
// steps run with wall-clock limits of 300, 600 and 900 s; a step that needs
// all four machines becomes a top dog at the end the last of them is
// expected at; a short step is backfilled onto the free machine, a long one
// is not started in front of the top dog; when the blocking steps end, the
// wide step starts. Under a stream of 200 small steps that keep arriving, a
// step that needs the whole cluster starts no later than the instant its
// top dog named.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/support/NegotiatorFixture.h"
#include "e2e/support/RoadCluster.h"

using e2e::NegotiatorFixture;
using e2e::quoted;
using e2e::RoadCluster;
using qwpeers::SimJob;
using qwpeers::SimStep;

namespace {

constexpr int64_t kWait = NegotiatorFixture::kWaitMs;

// The position of the first JobStart of the step among the schedd's
// orders, or -1.
int startOrderOf(RoadCluster& r, const std::string& step) {
    int i = 0;
    for (const qwpeers::SimRun& run : r.schedd().runs()) {
        if (run.order.step == step) return i;
        ++i;
    }
    return -1;
}

// Sends the jobs and waits until each step is Running.
bool runAll(RoadCluster& r, const std::vector<SimJob>& jobs) {
    if (r.schedd().jobNew(jobs).ack() != 1) return false;
    for (const SimJob& j : jobs)
        if (!r.n().waitLine(quoted("QW: Step " + j.stepId(0) + ": state change ") + ".*->Running"))
            return false;
    return true;
}

TEST(TopDogRoad, AWideStepWaitsAsATopDogWhileOnlyStepsEndingBeforeItAreBackfilled) {
    RoadCluster r("backfill", RoadCluster::machines(4, "cpus=1 classes=No_Class:1"), {},
                  {{"MAX_TOP_DOGS", "1"}});
    ASSERT_TRUE(r.start()) << r.log();

    // The blockers run until the test ends them: the top dog and the
    // backfill are looked at while they hold their machines, however slow
    // the daemon is.
    const int64_t walls[] = {300, 600, 900};
    std::vector<SimJob> blockers = RoadCluster::jobs(3, [&](int i, SimStep& s) {
        s.wallHard = s.wallSoft = walls[i];
        s.runMs = 3600 * 1000;
    });
    ASSERT_TRUE(runAll(r, blockers)) << r.log();

    // Job 4 needs every machine; 5 ends before the blockers, 6 after them.
    std::vector<SimJob> more = RoadCluster::jobs(3, [](int i, SimStep& s) {
        s.runMs = 50;
        if (i == 0) {
            s.nodes[0].minInstances = s.nodes[0].maxInstances = 4;
            s.wallHard = s.wallSoft = 600;
        } else {
            s.wallHard = s.wallSoft = i == 1 ? 60 : 2000;
        }
    });
    for (size_t i = 0; i < more.size(); ++i) {
        more[i].number = 4 + static_cast<int>(i);
        more[i].queueDate = more[i].submitStamp = 900 + static_cast<int64_t>(i);
    }
    const std::string wide = more[0].stepId(0), shortStep = more[1].stepId(0),
                      longStep = more[2].stepId(0);
    ASSERT_EQ(r.schedd().jobNew(more).ack(), 1) << r.log();

    // The top dog starts where the last blocker is expected to end: its
    // dispatch, shortly before the search, plus 900 s and 5.
    ASSERT_TRUE(r.n().waitLine(quoted("BF PR: TopDog = " + wide + ", now = ") + "[0-9]+, future")) << r.log();
    const std::string log = r.log();
    std::smatch m;
    const std::regex re(quoted("BF PR: TopDog = " + wide + ", now = ") +
                        "([0-9]+), future = ([0-9]+)");
    ASSERT_TRUE(std::regex_search(log, m, re)) << log;
    const int64_t gap = std::stoll(m[2]) - std::stoll(m[1]);
    EXPECT_GE(gap, 880) << m[0];
    EXPECT_LE(gap, 905) << m[0];
    // The short step is backfilled onto the free machine; then the blockers end.
    ASSERT_TRUE(
        r.n().waitLine(quoted("QW: Step " + shortStep + ": state change ") + ".*->Completed"))
        << r.log();
    for (const SimJob& j : blockers) EXPECT_TRUE(r.schedd().endRunNow(j.stepId(0))) << j.stepId(0);

    // Everything runs to its end, the wide step once the blockers are gone.
    std::vector<SimJob> all = blockers;
    all.insert(all.end(), more.begin(), more.end());
    ASSERT_TRUE(r.schedd().waitRunsDone(all.size(), 4 * kWait)) << r.log();
    r.expectRunsInShape(all);
    const int wideAt = startOrderOf(r, wide);
    const int shortAt = startOrderOf(r, shortStep);
    const int longAt = startOrderOf(r, longStep);
    ASSERT_GE(wideAt, 0);
    // The short step was backfilled in front of the top dog, the long one
    // only came after it.
    EXPECT_LT(shortAt, wideAt);
    EXPECT_GT(longAt, wideAt);
}

// The first start instant the wide step was given as a top dog, or -1.
int64_t firstTopDogStart(RoadCluster& r, const std::string& step) {
    const std::string log = r.log();
    std::smatch m;
    const std::regex re(quoted("BF PR: TopDog = " + step + ", now = ") +
                        "[0-9]+, future = ([0-9]+)");
    if (!std::regex_search(log, m, re)) return -1;
    return std::stoll(m[1]);
}

// The run of the step the schedd was ordered to start, if any.
const qwpeers::SimRun* runOf(const std::vector<qwpeers::SimRun>& runs, const std::string& step) {
    for (const qwpeers::SimRun& run : runs)
        if (run.order.step == step) return &run;
    return nullptr;
}

// Three blockers hold three of four machines; a step that needs all four
// becomes a top dog at their expected end. 200 small steps of lower priority
// arrive meanwhile, nine a second; each runs nearly as long as its limit, so
// that a small step started where it would outlast the top dog's instant
// would hold a machine past it, and the stream would keep the wide step off
// the cluster for as long as it lasts.
TEST(TopDogRoad, AWideStepStartsNoLaterThanItsTopDogInstantUnderAStreamOfSmallSteps) {
    RoadCluster r("backfill", RoadCluster::machines(4, "cpus=1 classes=No_Class:1"), {},
                  {{"MAX_TOP_DOGS", "1"}});
    ASSERT_TRUE(r.start()) << r.log();
    constexpr int64_t kBlockerWall = 20, kSmallWall = 4;

    std::vector<SimJob> blockers = RoadCluster::jobs(3, [&](int, SimStep& s) {
        s.wallHard = s.wallSoft = kBlockerWall;
        s.runMs = 14000;
    });
    ASSERT_TRUE(runAll(r, blockers)) << r.log();

    std::vector<SimJob> wideJob = RoadCluster::jobs(1, [](int, SimStep& s) {
        s.nodes[0].minInstances = s.nodes[0].maxInstances = 4;
        s.wallHard = s.wallSoft = 60;
        s.runMs = 200;
    });
    wideJob[0].number = 4;
    wideJob[0].queueDate = wideJob[0].submitStamp = 1500;
    const std::string wide = wideJob[0].stepId(0);
    ASSERT_EQ(r.schedd().jobNew(wideJob).ack(), 1) << r.log();

    std::vector<SimJob> smalls = RoadCluster::jobs(200, [&](int, SimStep& s) {
        s.wallHard = s.wallSoft = kSmallWall;
        s.runMs = 3000;
    });
    for (size_t i = 0; i < smalls.size(); ++i) {
        smalls[i].number = 5 + static_cast<int>(i);
        smalls[i].queueDate = smalls[i].submitStamp = 2000 + static_cast<int64_t>(i);
    }

    // The stream goes on until the wide step is ordered to start.
    using steady = std::chrono::steady_clock;
    const steady::time_point begin = steady::now();
    const steady::time_point deadline = begin + std::chrono::milliseconds(4 * kWait);
    size_t sent = 0;
    int batches = 0;
    const qwpeers::SimRun* wideRun = nullptr;
    std::vector<qwpeers::SimRun> runs;
    while (steady::now() < deadline) {
        runs = r.schedd().runs();
        if ((wideRun = runOf(runs, wide))) break;
        if (sent < smalls.size() && steady::now() >= begin + std::chrono::seconds(batches)) {
            const size_t n = std::min<size_t>(9, smalls.size() - sent);
            std::vector<SimJob> batch(smalls.begin() + static_cast<long>(sent),
                                      smalls.begin() + static_cast<long>(sent + n));
            ASSERT_EQ(r.schedd().jobNew(batch).ack(), 1) << r.log();
            sent += n;
            ++batches;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_NE(wideRun, nullptr) << r.log();
    const int64_t named = firstTopDogStart(r, wide);
    ASSERT_GT(named, 0) << r.log();
    EXPECT_LE(wideRun->order.dispatchTime, named) << r.log();
    // The stream was still coming when the wide step started.
    EXPECT_GT(sent, 50u);

    // The small steps started before it were backfilled where they end
    // before the named instant.
    int backfilled = 0;
    for (const qwpeers::SimRun& run : runs) {
        if (&run == wideRun) break;
        bool small = true;
        for (const SimJob& j : blockers) small = small && run.order.step != j.stepId(0);
        if (!small) continue;
        ++backfilled;
        EXPECT_LE(run.order.dispatchTime + kSmallWall, named) << run.order.step;
    }
    EXPECT_GT(backfilled, 0) << r.log();
}

}  // namespace
