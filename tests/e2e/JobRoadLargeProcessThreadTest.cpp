// The job road at size over loopback: a hundred jobs of mixed shapes (steps,
// machines, tasks, classes and consumable resources) from several owners run
// to their end on sixteen machines a simulated startd plays, with no machine
// ever holding more than it has; long one- and two-task steps crowding two
// machines, which never pass what those have either; and a step that no
// machine can run stays Idle with the reason its decision gives, while the
// others pass it. A daemon asked to end while it starts a thousand steps
// ends in order.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>

#include <algorithm>
#include <chrono>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/support/RoadCluster.h"

using e2e::machineName;
using e2e::quoted;
using e2e::RoadCluster;
using qwpeers::SimJob;
using qwpeers::SimStep;

namespace {

constexpr int64_t kWait = e2e::NegotiatorFixture::kWaitMs;
constexpr int kMachines = 16;

// A cluster of its own: the schedd node01 played by a SimSchedd, the
// machines node02 on (sixteen unless told) by one SimStartd, each with four cpus and
// starters, three initiators of No_Class and two of "small", and 1000 units
// of ConsumableMemory and 4 of ConsumableCpus; the limits of users and
// classes out of the way of a hundred jobs.
class LargeRoad : public RoadCluster {
  public:
    explicit LargeRoad(const std::string& scheduler, int machines = kMachines)
        : RoadCluster(scheduler,
                      RoadCluster::machines(machines,
                                            "cpus=4 max_starters=4 classes=No_Class:3,small:2"
                                            " resources=ConsumableMemory:1000,ConsumableCpus:4"),
                      RoadCluster::adminFor(machines)) {}

    // Steps of mixed shapes: one or two steps a job, one to three machines,
    // one or two tasks an instance, the class No_Class or "small", with or
    // without consumable memory and cpus per task, from five owners.
    static std::vector<SimJob> mixedJobs(int count) {
        std::vector<SimJob> out;
        for (int i = 0; i < count; ++i) {
            SimJob j;
            j.scheddHost = "node01";
            j.number = i + 1;
            j.owner = "user" + std::to_string(i % 5);
            j.steps.clear();
            const int steps = i % 4 == 3 ? 2 : 1;
            for (int k = 0; k < steps; ++k) {
                SimStep s;
                s.wallHard = s.wallSoft = 3600;
                s.runMs = 20 + 10 * ((i + k) % 5);
                if (i % 3 == 1) s.className = "small";
                const int instances = 1 + (i + k) % 3;
                s.nodes[0].minInstances = s.nodes[0].maxInstances = instances;
                if (i % 7 == 2) s.nodes[0].initiators = s.nodes[0].tasks = 2;
                if (i % 2 == 0) s.nodes[0].resources = {{"ConsumableMemory", 150 + 50 * (i % 6)}};
                if (i % 5 == 1) s.nodes[0].resources.push_back({"ConsumableCpus", 1 + (i % 2)});
                j.steps.push_back(s);
            }
            out.push_back(j);
        }
        return out;
    }

};

class JobRoadLarge : public ::testing::TestWithParam<const char*> {};

TEST_P(JobRoadLarge, AHundredMixedJobsRunToCompletionWithoutOvercommit) {
    LargeRoad r(GetParam());
    ASSERT_TRUE(r.start()) << r.log();
    const std::vector<SimJob> jobs = LargeRoad::mixedJobs(100);
    size_t steps = 0;
    for (const SimJob& j : jobs) steps += j.steps.size();
    ASSERT_EQ(r.schedd().jobNew(jobs).ack(), 1) << r.log();
    ASSERT_TRUE(r.schedd().waitRunsDone(steps, 6 * kWait))
        << r.schedd().runs().size() << " of " << steps << " runs\n"
        << r.log();
    // The daemon logs the completions in the order it applies the reports,
    // not in the order of the jobs: wait for every one of them.
    auto allDone = [&](const std::set<std::string>& done) {
        for (const SimJob& j : jobs)
            for (size_t k = 0; k < j.steps.size(); ++k)
                if (!done.count(j.stepId(static_cast<int>(k)))) return false;
        return true;
    };
    std::set<std::string> done = r.completed();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWait);
    while (!allDone(done) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        done = r.completed();
    }
    for (const SimJob& j : jobs)
        for (size_t k = 0; k < j.steps.size(); ++k)
            EXPECT_TRUE(done.count(j.stepId(static_cast<int>(k)))) << j.stepId(static_cast<int>(k));
    const std::vector<std::string> over = r.startd().overcommits();
    EXPECT_TRUE(over.empty()) << over.size() << " overcommits, the first: " << over.front();
    // Every step ran once, acknowledged at each report, and the cluster was
    // in fact shared: some machine ran more than one step at a time.
    std::set<std::string> ran;
    for (const qwpeers::SimRun& run : r.schedd().runs()) {
        EXPECT_TRUE(ran.insert(run.order.step).second) << run.order.step << " ran twice";
        EXPECT_EQ(run.startedAck, 1) << run.order.step;
        EXPECT_EQ(run.completedAck, 1) << run.order.step;
    }
    EXPECT_EQ(ran.size(), steps);
    int busiest = 0;
    for (int i = 2; i < 2 + kMachines; ++i) {
        qwpeers::SimOccupancy o = r.startd().occupancy(machineName(i));
        EXPECT_EQ(o.tasks, 0) << machineName(i);
        EXPECT_LE(o.peakInitiators, 4) << machineName(i);
        busiest = std::max(busiest, o.peakTasks);
    }
    EXPECT_GT(busiest, 1);
}

// Long steps crowding two machines, so that every machine is offered steps
// while others still run there: two-task instances whose tasks take 300
// units of memory each (a second one, or one after a 450-unit step, would
// pass 1000), two-task steps of "small", and one-task steps of either
// class. The starters (4), the class initiators (3 and 2) and the memory of
// a machine are never passed, and every step still runs.
TEST_P(JobRoadLarge, MultiTaskStepsCrowdingTwoMachinesNeverOvercommit) {
    LargeRoad r(GetParam(), 2);
    ASSERT_TRUE(r.start()) << r.log();
    std::vector<SimJob> jobs;
    for (int i = 0; i < 16; ++i) {
        SimJob j;
        j.scheddHost = "node01";
        j.number = i + 1;
        j.owner = "user" + std::to_string(i % 3);
        SimStep s;
        s.wallHard = s.wallSoft = 3600;
        s.runMs = 250;
        switch (i % 4) {
            case 0:  // two tasks of No_Class, 600 units an instance
                s.nodes[0].initiators = s.nodes[0].tasks = 2;
                s.nodes[0].resources = {{"ConsumableMemory", 300}};
                break;
            case 1:  // one task of "small", 450 units
                s.className = "small";
                s.nodes[0].resources = {{"ConsumableMemory", 450}};
                break;
            case 2:  // two tasks of "small"
                s.className = "small";
                s.nodes[0].initiators = s.nodes[0].tasks = 2;
                break;
            default:  // one task of No_Class
                break;
        }
        j.steps = {s};
        jobs.push_back(j);
    }
    ASSERT_EQ(r.schedd().jobNew(jobs).ack(), 1) << r.log();
    ASSERT_TRUE(r.schedd().waitRunsDone(jobs.size(), 6 * kWait))
        << r.schedd().runs().size() << " of " << jobs.size() << " runs\n"
        << r.log();
    const std::vector<std::string> over = r.startd().overcommits();
    EXPECT_TRUE(over.empty()) << over.size() << " overcommits, the first: " << over.front();
    int busiest = 0;
    for (int i = 2; i < 4; ++i) {
        qwpeers::SimOccupancy o = r.startd().occupancy(machineName(i));
        EXPECT_EQ(o.tasks, 0) << machineName(i);
        busiest = std::max(busiest, o.peakTasks);
    }
    // The machines were shared: more than one instance's tasks at a time.
    EXPECT_GT(busiest, 2);
}

INSTANTIATE_TEST_SUITE_P(Schedulers, JobRoadLarge, ::testing::Values("backfill", "hold_and_defer"));

// A step asking for more machines than the cluster has is never started:
// it stays Idle, the decision's reason in the log, while a job sent after
// it runs to its end.
TEST(JobRoadUnrunnable, AStepNoMachineCanRunStaysIdleWithItsReason) {
    LargeRoad r("backfill");
    ASSERT_TRUE(r.start()) << r.log();
    std::vector<SimJob> jobs = LargeRoad::mixedJobs(2);
    jobs[0].steps.resize(1);
    jobs[0].steps[0].nodes[0].minInstances = jobs[0].steps[0].nodes[0].maxInstances = kMachines + 4;
    jobs[0].steps[0].nodes[0].resources.clear();
    ASSERT_EQ(r.schedd().jobNew(jobs).ack(), 1) << r.log();
    ASSERT_TRUE(r.schedd().waitRunsDone(jobs[1].steps.size(), kWait)) << r.log();
    const std::string big = jobs[0].stepId(0);
    // The reason as the decision logs it, once every machine has reported.
    EXPECT_TRUE(r.n().waitLine(
        quoted("Not enough machines to start step " + big +
               ", machines with available class initiators = " + std::to_string(kMachines) +
               ", needed = " + std::to_string(kMachines + 4)),
        kWait))
        << r.log();
    // Two more cycles pass it over, and it has not moved from Idle.
    const int considered = r.n().countLines("Looking at step " + big);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(3 * kWait);
    while (r.n().countLines("Looking at step " + big) < considered + 2 &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GE(r.n().countLines("Looking at step " + big), considered + 2) << r.log();
    EXPECT_EQ(r.n().countMatching(quoted("QW: Step " + big + ": state change ") +
                                  ".*->(Pending|Starting|Running)\\(new\\)"),
              0)
        << r.log();
    for (const qwpeers::SimRun& run : r.schedd().runs()) EXPECT_NE(run.order.step, big);
    EXPECT_TRUE(r.startd().overcommits().empty());
}

// SIGTERM in the middle of a burst (cycles running back to back, orders
// queued for the schedd, the peers still answering) ends the daemon with
// status 0 within seconds: the cycles stop, and the end waits neither for
// them nor for the orders still queued. The bound is generous; how
// fast it ends is the benchmark's figure.
TEST(JobRoadEnd, SigtermEndsADaemonBusyStartingSteps) {
    LargeRoad r("backfill", 64);
    ASSERT_TRUE(r.start()) << r.log();
    const size_t before = r.schedd().ordersReceived();
    std::vector<SimJob> jobs = RoadCluster::jobs(1000, [](int, SimStep& s) { s.runMs = 3600000; });
    ASSERT_EQ(r.schedd().submit(jobs, 250), jobs.size()) << r.log();
    // Busy: some of the starts have reached the schedd, most wait.
    ASSERT_TRUE(r.schedd().waitForOrders(before + 20, 6 * kWait)) << r.log();
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(r.n().child().signal(SIGTERM));
    auto st = r.n().child().waitExit(30000);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_TRUE(st.has_value()) << "still running 30 s after SIGTERM\n" << r.log();
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << *st;
    const std::string log = r.log();
    const size_t killed = log.find("Killed by SIGTERM");
    ASSERT_NE(killed, std::string::npos) << log;
    // No cycle begins once the end is asked for (one that had just passed
    // its check may still log its beginning).
    int begun = 0;
    for (size_t at = log.find("Enter Hard::do_dispatching()", killed); at != std::string::npos;
         at = log.find("Enter Hard::do_dispatching()", at + 1))
        ++begun;
    EXPECT_LE(begun, 1) << log.substr(killed);
    std::printf("the daemon ended %.2f s after SIGTERM\n", took);
}

}  // namespace
