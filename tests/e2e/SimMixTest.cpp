// The workload generator of the simulated peers: the same seed gives the same
// mix, the mix keeps to its bounds and its shares, and the ideal makespans it
// works out (work over slots, the longest job, the greedy list schedule)
// are those of small mixes worked by hand.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "peers/SimMix.h"

using qwpeers::SimMixJob;
using qwpeers::SimMixOptions;

namespace {

std::vector<std::string> texts(const std::vector<SimMixJob>& mix) {
    std::vector<std::string> out;
    for (const SimMixJob& m : mix) out.push_back(qwpeers::simJobText(m));
    return out;
}

TEST(SimMix, TheSameSeedGivesTheSameMix) {
    SimMixOptions o;
    o.jobs = 300;
    o.seed = 11;
    const auto a = qwpeers::makeSimMix(o), b = qwpeers::makeSimMix(o);
    EXPECT_EQ(texts(a), texts(b));
    o.seed = 12;
    EXPECT_NE(texts(a), texts(qwpeers::makeSimMix(o)));
}

TEST(SimMix, JobsKeepToTheirBoundsAndShares) {
    SimMixOptions o;
    o.jobs = 5000;
    o.seed = 3;
    o.waves = 4;
    o.waveSpacingMs = 2500;
    const auto mix = qwpeers::makeSimMix(o);
    ASSERT_EQ(mix.size(), 5000u);
    std::set<std::string> users;
    std::map<std::string, std::set<std::string>> groupsOf;
    std::map<int, int> perWave;
    int narrow = 0, shortRuns = 0, longRuns = 0;
    for (size_t i = 0; i < mix.size(); ++i) {
        const SimMixJob& m = mix[i];
        const auto& s = m.job.steps.at(0);
        EXPECT_EQ(m.job.number, static_cast<int>(i) + 1);
        EXPECT_GE(m.runMs, o.minRunMs);
        EXPECT_LE(m.runMs, o.maxRunMs);
        EXPECT_GE(m.tasks, 1);
        EXPECT_LE(m.tasks, 64);
        // The tasks are instances of whole tasks per machine.
        EXPECT_EQ(s.nodes[0].maxInstances * s.nodes[0].initiators, m.tasks);
        EXPECT_LE(s.nodes[0].initiators, 4);
        // One to three times the run, in whole seconds.
        EXPECT_GE(s.wallHard * 1000, m.runMs);
        EXPECT_LE(s.wallHard * 1000, 3 * m.runMs + 1000);
        EXPECT_EQ(s.runMs, m.runMs);
        EXPECT_EQ(m.releaseMs, static_cast<int64_t>(m.wave) * o.waveSpacingMs);
        users.insert(m.job.owner);
        groupsOf[s.group].insert(m.job.owner);
        ++perWave[m.wave];
        narrow += m.tasks <= 3;
        shortRuns += m.runMs < 1000;
        longRuns += m.runMs > 60000;
    }
    EXPECT_EQ(users.size(), 25u);
    ASSERT_EQ(groupsOf.size(), 2u);
    // Each user in one group only.
    EXPECT_EQ(groupsOf["g1"].size() + groupsOf["g2"].size(), 25u);
    EXPECT_EQ(perWave, (std::map<int, int>{{0, 1250}, {1, 1250}, {2, 1250}, {3, 1250}}));
    // Heavy-tailed: most runs are short, a few last minutes; most jobs narrow.
    EXPECT_GT(shortRuns, 2500);
    EXPECT_GT(longRuns, 50);
    EXPECT_GT(narrow, 2500);
}

TEST(SimMix, IdealMakespansOfSmallMixes) {
    struct Piece {
        int tasks;
        int runMs;
        int64_t releaseMs;
    };
    struct Case {
        const char* what;
        int slots;
        std::vector<Piece> jobs;
        double bound;  // the larger of work over slots and the longest job
        double greedy;
    };
    const Case cases[] = {
        {"two full jobs one after the other", 4, {{4, 10000, 0}, {4, 10000, 0}}, 20, 20},
        {"two halves side by side", 4, {{2, 10000, 0}, {2, 10000, 0}}, 10, 10},
        {"a job that does not fit waits", 4, {{3, 10000, 0}, {2, 5000, 0}}, 10, 15},
        {"a later narrow job fills the gap", 4, {{3, 10000, 0}, {4, 5000, 0}, {1, 5000, 0}},
         13.75, 15},
        {"a job released later starts at its release", 4, {{1, 1000, 0}, {1, 2000, 7000}}, 9, 9},
        {"one long job bounds the rest", 8, {{1, 30000, 0}, {8, 1000, 0}}, 30, 31},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<SimMixJob> mix;
        for (const Piece& p : c.jobs) {
            SimMixJob m;
            m.tasks = p.tasks;
            m.runMs = p.runMs;
            m.releaseMs = p.releaseMs;
            mix.push_back(m);
        }
        const qwpeers::SimMixIdeal ideal = qwpeers::idealMakespan(mix, c.slots);
        EXPECT_DOUBLE_EQ(ideal.lowerBoundSeconds, c.bound);
        EXPECT_DOUBLE_EQ(ideal.greedySeconds, c.greedy);
        EXPECT_GE(ideal.greedySeconds, ideal.lowerBoundSeconds);
    }
}

}  // namespace
