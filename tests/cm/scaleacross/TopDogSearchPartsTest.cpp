// The pure parts of the main cluster's scale-across decision: which clusters
// may take a part of a step (they hold it and answered this cycle's
// synchronisation), how the release times split into regions, which
// release times one offer stands for, and the n-ary search for the lowest
// feasible start.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/records/ScaleAcrossStepData.h"
#include "cm/scaleacross/ScaleAcrossScheduling.h"
#include "cm/scaleacross/ScaleAcrossTopDogSearchSpace.h"
#include "model/QwMCluster.h"
#include "thread/Event.h"
#include "thread/Semaphore.h"
#include "thread/Timer.h"
#include "util/NSearch.h"

namespace {

// Takes a reference on each cluster when it is built and gives it back under the same label at the
// end. A test declares it before the tables that are keyed by these pointers, so the clusters go
// last.
struct Clusters {
    Clusters() {
        for (const char* n : {"tdp-beta", "tdp-gamma", "tdp-delta"}) {
            auto* c = new QwMCluster(string(n));
            c->get_ref("test");
            all.push_back(c);
        }
    }
    ~Clusters() {
        for (QwMCluster* c : all) c->rel_ref("test");
    }
    std::vector<QwMCluster*> all;
};

std::vector<std::string> names(const std::vector<QwMCluster*>& cs) {
    std::vector<std::string> out;
    for (QwMCluster* c : cs) out.push_back(c->name().str());
    return out;
}

// Only a cluster that answered the synchronisation and holds the step
// counts: one ordered that never answered (SENT or TIMEOUT), one never
// ordered (NOT_SENT) and one that answered but lacks the step do not.
TEST(ScaleAcrossActiveClusters, OnlyClustersThatHoldTheStepAndAnsweredTheSynchronisation) {
    Clusters c;
    QwMCluster* beta = c.all[0];
    QwMCluster* gamma = c.all[1];
    QwMCluster* delta = c.all[2];
    struct Row {
        const char* what;
        int betaSync, gammaSync, deltaSync;
        int betaArrival, gammaArrival, deltaArrival;
        std::vector<std::string> active;
    };
    const int R = StepCluster::RECEIVED, T = StepCluster::TIMEOUT, S = StepCluster::SENT,
              N = StepCluster::NOT_SENT;
    // The three states after the text are the synchronisation answers of beta, gamma and delta,
    // the next three the arrival of the step at each. Most rows change one value against the first
    // row, so a wrong result points to one condition.
    const std::vector<Row> rows = {
        {"all answered and hold it", R, R, R, R, R, R, {"tdp-beta", "tdp-gamma", "tdp-delta"}},
        {"gamma timed out on the synchronisation", R, T, R, R, R, R, {"tdp-beta", "tdp-delta"}},
        {"gamma still awaited", R, S, R, R, R, R, {"tdp-beta", "tdp-delta"}},
        {"gamma never ordered", R, N, R, R, R, R, {"tdp-beta", "tdp-delta"}},
        {"delta answered but the step did not arrive there", R, R, R, R, R, T,
         {"tdp-beta", "tdp-gamma"}},
        {"nobody answered", T, T, S, R, R, R, {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // Both tables are built anew for each row, so no state of an earlier row can leak in.
        ScaleAcrossStepData step("tdp.1.0");
        step.arrivals.state(beta, r.betaArrival);
        step.arrivals.state(gamma, r.gammaArrival);
        step.arrivals.state(delta, r.deltaArrival);
        // Declared before the table that is built on them, so they are destroyed after it.
        Semaphore lock(1, 0);
        Event event;
        Timer timer;
        ScaleAcrossClusterStates sync(lock, event, timer, string("[dispatch cycle]"));
        sync.state(gamma, r.gammaSync);  // the table's order decides the result's
        sync.state(beta, r.betaSync);
        sync.state(delta, r.deltaSync);
        std::vector<std::string> want = r.active;
        // In the synchronisation table's order: gamma first.
        std::vector<std::string> got =
            names(sa_sched::getScaleAcrossActiveSynchronizedClusters(step.arrivals, sync));
        // The rows list their clusters with beta first, while the result follows the order in
        // which sync was filled. Thus beta, gamma, delta is expected as gamma, beta, delta.
        std::vector<std::string> ordered;
        for (const char* n : {"tdp-gamma", "tdp-beta", "tdp-delta"})
            for (const std::string& w : want)
                if (w == n) ordered.push_back(w);
        EXPECT_EQ(got, ordered);
    }
}

TEST(ScaleAcrossTopDogRegions, AConsumptionBetweenTwoStartsEndsARegion) {
    struct Row {
        const char* what;
        std::vector<int> R, C;
        long long b;
        std::vector<int> first, cons;
    };
    // R holds ascending start times, b the length of the step, and first and cons hold indices
    // into R and C. With starts 10, 20, 30 and b 100 the ends are 110, 120, 130; the consumption
    // at 115 lies between the first two, so a region begins at index 1. One at exactly 110 cuts
    // there as well. C may be unsorted: for 125, 112, 135 the cuts come in the order of time,
    // hence cons 1, 0, 2.
    const std::vector<Row> rows = {
        {"no consumption: one region", {10, 20, 30}, {}, 100, {0}, {}},
        {"a consumption every step started at 20 or later would run into", {10, 20, 30}, {115},
         100, {0, 1}, {0}},
        {"a consumption right at a step's end starts the region after it", {10, 20}, {110}, 100,
         {0, 1}, {0}},
        {"a consumption no step of R reaches ends nothing", {10, 20}, {500}, 100, {0}, {}},
        {"two consumptions, two cuts; the first fitting one is named", {10, 20, 30, 40},
         {125, 112, 135}, 100, {0, 1, 2, 3}, {1, 0, 2}},
        {"no release time: no region", {}, {5}, 10, {}, {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        sa_topdog::Regions g = sa_topdog::regions(r.R, r.C, r.b);
        EXPECT_EQ(g.first, r.first);
        EXPECT_EQ(g.cons, r.cons);
    }
}

TEST(ScaleAcrossTopDogProjection, AnOfferStandsForTheReleaseTimesOfItsIntervals) {
    const std::vector<int> R = {10, 20, 30, 40, 50};
    struct Row {
        const char* what;
        int X;
        std::vector<int> releases, consumes;
        long long b;
        std::vector<int> slots;
    };
    // The slots are indices into R, not times. For X 20 and releases 10 and 40, the times 10, 20
    // and 30 remain: the earlier release is included, the next one is not. With a consumption at
    // 36 and b 5, a start at 30 ends at 35 and stays, while 40 would end at 45 and drops out. In
    // the last row the releases leave 10, 20 and 30, and the consumption at 33 then removes 30,
    // whose end is 35.
    const std::vector<Row> rows = {
        {"without an aid: every release time", 20, {}, {}, 5, {0, 1, 2, 3, 4}},
        {"up to the cluster's next release", 20, {10, 40}, {}, 5, {0, 1, 2}},
        {"from its last release before X", 30, {20, 50}, {}, 5, {1, 2, 3}},
        {"the step's end stays before the cluster's next consumption", 20, {}, {36}, 5,
         {0, 1, 2}},
        {"both intervals", 20, {10, 40}, {8, 33}, 5, {0, 1}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(sa_topdog::projection(r.X, r.releases, r.consumes, R, r.b), r.slots);
    }
}

// A space feasible from a threshold on, counting its rounds.
class Threshold : public nSearchSpace {
  public:
    explicit Threshold(int t) : t_(t) {}
    // Answers the position within the candidates, not the index that stands there, and -1 if none
    // reaches the threshold. The first match is the lowest only when the candidates come in
    // ascending order.
    int lowestCandidate(const std::vector<int>& candidates) override {
        ++rounds;
        asked.insert(asked.end(), candidates.begin(), candidates.end());
        for (size_t i = 0; i < candidates.size(); ++i)
            if (candidates[i] >= t_) return static_cast<int>(i);
        return -1;
    }
    int rounds = 0;
    // Keeps the candidates of all rounds, so the test can check that the search never asks outside
    // its range.
    std::vector<int> asked;

  private:
    int t_;
};

TEST(NSearch, FindsTheLowestFeasibleIndexInFewRounds) {
    for (int begin : {0, 3}) {
        // The end belongs to the range: with end equal to begin there is still one index to find.
        for (int end : {begin, begin + 1, begin + 7, begin + 100}) {
            // Runs one past each side of the range. A threshold of begin - 1 makes the whole range
            // feasible and must give begin; end + 1 makes none feasible and must give -1.
            for (int t = begin - 1; t <= end + 1; ++t) {
                SCOPED_TRACE(std::to_string(begin) + ".." + std::to_string(end) + " from " +
                             std::to_string(t));
                Threshold space(t);
                const int want = t > end ? -1 : std::max(t, begin);
                EXPECT_EQ(n_search(begin, end, 4, space), want);
                // Each round narrows to a quarter: a hundred indices take a few.
                EXPECT_LE(space.rounds, 5);
                for (int k : space.asked) {
                    EXPECT_GE(k, begin);
                    EXPECT_LE(k, end);
                }
            }
        }
    }
    // A threshold of 0 would accept any index of this range, so the -1 can only come from the
    // range being empty, and the space must not be asked at all.
    Threshold none(0);
    EXPECT_EQ(n_search(5, 4, 4, none), -1);
    EXPECT_EQ(none.rounds, 0);
}

}  // namespace
