// Backfill around a top dog across real processes: a real Quern_negotiator,
// its schedd played by a SimSchedd and four machines by a SimStartd. Three
// steps run with wall-clock limits of 300, 600 and 900 s; a step that needs
// all four machines becomes a top dog at the end the last of them is
// expected at; a short step is backfilled onto the free machine, a long one
// is not started in front of the top dog; when the blocking steps end, the
// wide step starts.
#include <gtest/gtest.h>

#include <regex>
#include <string>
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

TEST(TopDogRoad, AWideStepWaitsAsATopDogWhileOnlyStepsEndingBeforeItAreBackfilled) {
    RoadCluster r("backfill", RoadCluster::machines(4, "cpus=1 classes=No_Class:1"), {},
                  {{"MAX_TOP_DOGS", "1"}});
    ASSERT_TRUE(r.start()) << r.log();

    const int64_t walls[] = {300, 600, 900};
    std::vector<SimJob> blockers = RoadCluster::jobs(3, [&](int i, SimStep& s) {
        s.wallHard = s.wallSoft = walls[i];
        s.runMs = 4000;
    });
    ASSERT_EQ(r.schedd().jobNew(blockers).ack(), 1) << r.log();
    for (const SimJob& j : blockers)
        ASSERT_TRUE(r.n().waitLine(quoted("QW: Step " + j.stepId(0) + ": state change ") +
                                   ".*->Running"))
            << r.log();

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

}  // namespace
