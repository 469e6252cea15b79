// A scale-across job on its road across real central managers (the main
// alpha, the local clusters beta and gamma, each with its simulated schedd
// and startd): the main cluster's schedd keeps a copy of the job for each
// local cluster and tells the cluster's central manager, which takes its
// copy and confirms the arrival; each dispatch cycle of the main
// synchronises the locals, asks those that hold the step and answered for
// offers, distributes the step's nodes and orders each chosen cluster to
// assign and start its part at the main's dispatch time; the schedd plays
// the parts on the clusters' machines. A step that cannot start now becomes
// a top dog at the earliest start the locals' release times allow; a local
// that does not answer is left out; a cancel on the main ends every part.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <numeric>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/support/MultiCluster.h"
#include "e2e/support/PeerSetup.h"
#include "peers/HeldPort.h"
#include "peers/RunProgram.h"

using e2e::ClusterMember;
using e2e::MultiCluster;
using e2e::quoted;

namespace {

constexpr int64_t kWait = e2e::NegotiatorFixture::kWaitMs;

std::string stateLine(const std::string& step, const std::string& cluster, const char* from,
                      const char* to) {
    return quoted("SA: ScaleAcrossStepCluster::state(" + step + ", " + cluster + ") " + from +
                  "->" + to);
}

std::string stateChange(const std::string& step, const std::string& to) {
    return quoted("QW: Step " + step + ": state change ") + ".*->" + to;
}

// A scale-across job of the main's schedd: one step of `nodes` nodes, one
// task each.
qwpeers::SimJob acrossJob(ClusterMember& main, int number, int nodes, int runMs) {
    qwpeers::SimJob j = main.job(number, true);
    j.steps[0].nodes[0].minInstances = j.steps[0].nodes[0].maxInstances = nodes;
    j.steps[0].runMs = runMs;
    return j;
}

// A command of the cluster, as a user on the cluster's central manager's
// machine runs it.
qwpeers::ProgramResult command(ClusterMember& m, const std::string& program,
                               const std::vector<std::string>& args) {
    qwpeers::ProgramRun::Options o;
    o.program = std::string(QW_BIN_DIR) + "/" + program;
    o.args = args;
    o.env = {"QW_CONFIG=" + m.n().configPath(), "QW_MACHINE_NAME=" + m.address(), "TZ=UTC",
             "QW_MUNGE_SOCKET=" + m.n().mungeSocket(),
             "QW_CATALOG=" QW_BUILD_DIR "/share/quern.cat"};
    return qwpeers::runProgram(o);
}

// The schedd's record of the step's start, once it has started everywhere
// it was ordered (empty step id: not yet).
qwpeers::SimSchedd::AcrossRun acrossRun(ClusterMember& main, const std::string& step) {
    for (const auto& r : main.schedd().acrossRuns())
        if (r.step == step) return r;
    return {};
}

// The set, started, and ready once each local cluster's first contact has
// reset the main's view of it and it is up again (as in the links' tests).
class ScaleAcrossSet : public ::testing::Test {
  protected:
    explicit ScaleAcrossSet(int gammaMachines)
        : set_({{"alpha", true, false, 1},
                {"beta", false, true, 2},
                {"gamma", false, true, gammaMachines}}) {}
    void SetUp() override {
        ASSERT_TRUE(set_.startAll()) << set_[0].log();
        for (const std::string local : {"beta", "gamma"})
            ASSERT_TRUE(e2e::pollFor(
                [&] {
                    const std::string log = main().log();
                    const size_t reset =
                        log.find("SA: Starting thread to reset cluster " + local + " state.");
                    return reset != std::string::npos &&
                           log.find("Cluster " + local + " is marked UP", reset) !=
                               std::string::npos;
                },
                kWait))
                << main().log();
    }
    ClusterMember& main() { return set_[0]; }
    ClusterMember& beta() { return set_[1]; }
    ClusterMember& gamma() { return set_[2]; }

    // Sends the job from the main's schedd and waits until the locals named
    // confirmed its arrival.
    void submitAndConfirm(const qwpeers::SimJob& job, std::vector<ClusterMember*> locals = {}) {
        if (locals.empty()) locals = {&beta(), &gamma()};
        ASSERT_EQ(main().schedd().jobNew({job}).ack(), 1) << main().log();
        confirmed(job.stepId(0), locals);
    }
    void confirmed(const std::string& step, const std::vector<ClusterMember*>& locals) {
        for (ClusterMember* local : locals) {
            ASSERT_TRUE(local->n().waitLine(quoted("SA: Step " + step + " arrived")))
                << local->log();
            ASSERT_TRUE(main().n().waitLine(stateLine(step, local->name(), "SENT", "RECEIVED")))
                << main().log();
        }
    }

    MultiCluster set_;
};

// Two machines in each local cluster.
class ScaleAcrossScheduling : public ScaleAcrossSet {
  protected:
    ScaleAcrossScheduling() : ScaleAcrossSet(2) {}
};

// gamma has one machine only: a step of two nodes fits beta alone.
class ScaleAcrossSilentLocal : public ScaleAcrossSet {
  protected:
    ScaleAcrossSilentLocal() : ScaleAcrossSet(1) {}
};

// Three nodes, and each local cluster has two machines: only both together
// serve the step. Each starts its part at the main's dispatch time, the
// main holds its own machine as the step's main node, the listings show
// every cluster's part, nothing starts twice, and a cancel on the main ends
// every part.
TEST_F(ScaleAcrossScheduling, AStepThatFitsOnlyAcrossBothLocalsStartsOnEachAndACancelEndsEveryPart) {
    qwpeers::SimJob job = acrossJob(main(), 1, 3, 600000);
    const std::string step = job.stepId(0);
    submitAndConfirm(job);

    ASSERT_TRUE(main().n().waitLine(quoted("SA: Solution found for step " + step))) << beta().log();
    for (ClusterMember* m : {&main(), &beta(), &gamma()})
        ASSERT_TRUE(m->n().waitLine(stateChange(step, "Running"))) << m->log();
    qwpeers::SimSchedd::AcrossRun run;
    ASSERT_TRUE(e2e::pollFor([&] {
        run = acrossRun(main(), step);
        return run.mainStarted && run.parts.count("beta") && run.parts.count("gamma");
    })) << main().log();

    // The main's part is its own machine; the locals' parts are theirs,
    // three nodes in all, each started once at the main's dispatch time.
    EXPECT_EQ(run.parts["alpha"], std::vector<std::string>{main().address()});
    EXPECT_EQ(run.parts["beta"].size() + run.parts["gamma"].size(), 3u);
    for (const std::string c : {"beta", "gamma"}) {
        EXPECT_FALSE(run.parts[c].empty()) << c;
        for (const std::string& machine : run.parts[c]) EXPECT_EQ(machine.rfind(c + "n", 0), 0u);
        EXPECT_EQ(run.dispatched[c], run.dispatchTime) << c;
    }
    std::vector<std::string> runClusters = run.runClusters;
    std::sort(runClusters.begin(), runClusters.end());
    EXPECT_EQ(runClusters, (std::vector<std::string>{"beta", "gamma"}));
    for (const auto& [cluster, n] : run.starts) EXPECT_EQ(n, 1) << cluster;
    for (ClusterMember* m : {&main(), &beta(), &gamma()}) {
        EXPECT_TRUE(m->n().waitLine(quoted("dispatch time is " + std::to_string(run.dispatchTime))))
            << m->log();
        EXPECT_EQ(m->n().countMatching(stateChange(step, "Pending\\(new\\)")), 1) << m->log();
    }

    // qwq -l on the main names the clusters the step runs on; on each local
    // the step's part there, on its own machines.
    qwpeers::ProgramResult listed = command(main(), "qwq", {"-l", "-j", step});
    std::smatch clusters;
    const std::string out = listed.out;
    ASSERT_TRUE(std::regex_search(out, clusters, std::regex("Cluster List: ([^\n]*)")))
        << out << listed.err;
    EXPECT_NE(clusters[1].str().find("beta"), std::string::npos) << out;
    EXPECT_NE(clusters[1].str().find("gamma"), std::string::npos) << out;
    for (ClusterMember* local : {&beta(), &gamma()}) {
        qwpeers::ProgramResult l = command(*local, "qwq", {"-l", "-j", step});
        std::smatch host;
        ASSERT_TRUE(std::regex_search(l.out, host, std::regex("Allocated Host: ([^\n]*)")))
            << l.out << l.err;
        const std::vector<std::string>& part = run.parts[local->name()];
        EXPECT_NE(std::find(part.begin(), part.end(), host[1].str()), part.end()) << l.out;
        EXPECT_NE(l.out.find("Status: Running"), std::string::npos) << l.out << l.err;
    }

    // The cancel on the main ends every part.
    qwpeers::ProgramResult cancelled = command(main(), "qwcancel", {step});
    EXPECT_EQ(cancelled.status, 0) << cancelled.out << cancelled.err;
    for (ClusterMember* m : {&main(), &beta(), &gamma()})
        EXPECT_TRUE(m->n().waitLine(stateChange(step, "Removed"))) << m->log();
    run = acrossRun(main(), step);
    EXPECT_TRUE(run.ended && run.removed);
    for (const auto& [cluster, n] : run.starts) EXPECT_EQ(n, 1) << cluster;
}

// With every machine of both locals taken by a step that holds it for ten
// minutes, the step cannot start now: the locals report when their
// machines are released, and the step becomes the main's top dog at that
// time, its parts assigned on the locals for it.
TEST_F(ScaleAcrossScheduling, WithTheLocalsBusyTheStepBecomesATopDogThatWillStartAtTheirRelease) {
    for (ClusterMember* local : {&beta(), &gamma()}) {
        qwpeers::SimJob busy = local->job(1, false);
        busy.steps[0].nodes[0].minInstances = busy.steps[0].nodes[0].maxInstances = 2;
        busy.steps[0].nodes[0].initiators = busy.steps[0].nodes[0].tasks = 4;
        busy.steps[0].wallHard = busy.steps[0].wallSoft = 600;
        busy.steps[0].runMs = 600000;
        ASSERT_EQ(local->schedd().jobNew({busy}).ack(), 1) << local->log();
        ASSERT_TRUE(local->n().waitLine(stateChange(busy.stepId(0), "Running"))) << local->log();
    }
    qwpeers::SimJob job = acrossJob(main(), 1, 3, 1000);
    const std::string step = job.stepId(0);
    submitAndConfirm(job);

    ASSERT_TRUE(main().n().waitLine(
        quoted("SA: schedule_scale_across_top_dog_main(" + step + "): Solution found for top-dog.")))
        << main().log();
    // The top dog's start is logged after the solution, and the log may not
    // hold it yet when the solution's line is read.
    ASSERT_TRUE(main().n().waitLine(quoted("SA: TD step " + step + " is a scale-across top dog, start ")))
        << main().log();
    std::smatch at;
    const std::string log = main().log();
    ASSERT_TRUE(std::regex_search(
        log, at, std::regex("SA: TD step " + step + " is a scale-across top dog, start ([0-9]+) "
                            "\\(T_NOW \\+ ([0-9]+)\\)")))
        << log;
    // The start is the locals' release, the busy steps' expected end: their
    // ten minutes from their start.
    const std::string delta = at[2].str();
    EXPECT_GE(std::stol(delta), 500);
    EXPECT_LE(std::stol(delta), 620);
    EXPECT_GE(main().n().countLines("SA:     release time delta = " + delta), 1) << log;
    for (ClusterMember* local : {&beta(), &gamma()})
        EXPECT_TRUE(local->n().waitLine(
            quoted("SA: MetaOrderAssignResources(" + step + ") SCALE_ACROSS_TOP_DOG in V")))
            << local->log();

    // Its query message says so.
    // (A cycle whose synchronisation a slow local misses decides the step
    // anew; the step is the top dog again at the next.)
    qwpeers::ProgramResult why;
    EXPECT_TRUE(e2e::pollFor([&] {
        why = command(main(), "qwq", {"-s", step});
        return why.out.find("This step is top-dog.") != std::string::npos;
    }, kWait)) << why.out << why.err;
    EXPECT_NE(why.out.find("Will start by: "), std::string::npos) << why.out;
    // Nothing started.
    for (ClusterMember* m : {&main(), &beta(), &gamma()})
        EXPECT_EQ(m->n().countMatching(stateChange(step, "Pending\\(new\\)")), 0) << m->log();
}

// A port that takes connections and never answers: who connects waits.
class SilentPort {
  public:
    SilentPort() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            listen(fd_, 8) == 0 && getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port_ = ntohs(a.sin_port);
    }
    ~SilentPort() {
        if (fd_ >= 0) close(fd_);
    }
    SilentPort(const SilentPort&) = delete;
    SilentPort& operator=(const SilentPort&) = delete;
    int port() const { return port_; }

  private:
    int fd_ = -1;
    int port_ = -1;
};

// gamma holds the step but stops answering: the main's synchronisation of
// the cycle times it out (and takes it for down), and the step, which beta
// alone can hold, is scheduled over beta once beta holds it; gamma is never
// asked for offers again. Until then the step waits: gamma's one machine
// cannot hold its two nodes, and beta's central manager is out of the
// schedd's reach at first.
TEST_F(ScaleAcrossSilentLocal, ALocalThatDoesNotAnswerTheSynchronisationIsLeftOutAndTheStepRunsOnTheRest) {
    qwpeers::HeldPort closed;  // bound, nobody listens
    ASSERT_GT(closed.port(), 0);
    main().schedd().setClusterCentralManager("beta", "127.0.0.1", closed.port());
    qwpeers::SimJob job = acrossJob(main(), 1, 2, 600000);
    const std::string step = job.stepId(0);
    submitAndConfirm(job, {&gamma()});
    ASSERT_TRUE(main().n().waitLine(stateLine(step, "beta", "SENT", "NOT_SENT"))) << main().log();
    // gamma alone was asked and could not serve it.
    ASSERT_TRUE(main().n().waitLine(quoted("SA: NO SOLUTION after NOW and TOP-DOG for step " + step)))
        << main().log();

    // The next offer of the copy to beta holds the main's cycle at its start
    // (the schedd's announcement waits on a port that never answers): gamma
    // goes silent there, before the cycle's synchronisation.
    SilentPort silent;
    ASSERT_GT(silent.port(), 0);
    main().schedd().setClusterCentralManager("beta", "127.0.0.1", silent.port());
    const std::string offered = "SA: Distribute: job " + job.id() + " to clusters beta";
    const int offeredBefore = main().n().countLines(offered);
    ASSERT_TRUE(e2e::pollFor([&] { return main().n().countLines(offered) > offeredBefore; }, kWait))
        << main().log();
    ASSERT_TRUE(gamma().n().child().signal(SIGSTOP));
    const std::string sent = "SA: ScaleAcrossStepCluster::state(" + step + ", gamma) NOT_FOUND->SENT";
    const int sentBefore = main().n().countLines(sent);
    main().schedd().setClusterCentralManager("beta", beta().address(), beta().n().cmPort());

    EXPECT_TRUE(main().n().waitLine(stateLine("[dispatch cycle]", "gamma", "SENT", "TIMEOUT")))
        << main().log();
    EXPECT_TRUE(main().n().waitLine(quoted("Cluster gamma is marked DOWN"))) << main().log();
    confirmed(step, {&beta()});
    ASSERT_TRUE(main().n().waitLine(quoted("SA: Solution found for step " + step))) << main().log();
    EXPECT_TRUE(beta().n().waitLine(stateChange(step, "Running"))) << beta().log();
    EXPECT_TRUE(main().n().waitLine(stateChange(step, "Running"))) << main().log();
    qwpeers::SimSchedd::AcrossRun run;
    ASSERT_TRUE(e2e::pollFor([&] {
        run = acrossRun(main(), step);
        return run.mainStarted && run.parts.count("beta");
    }));
    EXPECT_EQ(run.runClusters, std::vector<std::string>{"beta"});
    EXPECT_EQ(run.parts.count("gamma"), 0u);
    EXPECT_EQ(run.parts["beta"].size(), 2u);
    // gamma was not ordered for the step once silent: no offers asked of
    // it, no wait for them.
    EXPECT_EQ(main().n().countLines(sent), sentBefore) << main().log();
    EXPECT_EQ(main().n().countLines("SA: timeout waiting on " + step), 0) << main().log();
    gamma().n().child().signal(SIGCONT);
}

// A copy whose cluster's central manager cannot be reached is reported as
// one that may be tried again: that cluster goes back to NOT_SENT, the
// other confirms its part.
TEST_F(ScaleAcrossScheduling, ACopyThatCannotBeAnnouncedIsReportedAndMayBeTriedAgain) {
    qwpeers::HeldPort closed;  // bound, nobody listens
    ASSERT_GT(closed.port(), 0);
    main().schedd().setClusterCentralManager("gamma", "127.0.0.1", closed.port());
    qwpeers::SimJob job = main().job(1, true);
    const std::string step = job.stepId(0);
    ASSERT_EQ(main().schedd().jobNew({job}).ack(), 1) << main().log();
    EXPECT_TRUE(main().n().waitLine(stateLine(step, "gamma", "SENT", "NOT_SENT"))) << main().log();
    EXPECT_TRUE(main().n().waitLine(stateLine(step, "beta", "SENT", "RECEIVED"))) << main().log();
    std::vector<qwpeers::SimSchedd::DistributeFailure> failed =
        main().schedd().distributeFailures();
    ASSERT_GE(failed.size(), 1u);
    EXPECT_EQ(failed[0].step, step);
    EXPECT_EQ(failed[0].reason, 1);
    EXPECT_EQ(failed[0].cluster, "gamma");
}

}  // namespace
