// Processor affinity across real processes: a real Quern_negotiator whose
// machines, played by a SimStartd, report their processors, its schedd a
// SimSchedd. Steps that ask for CPUs per task get CPUs of their own on each
// machine (the job-start order carries them, qwq -l lists them), a step
// that needs more CPUs than are free waits with the affinity reason, and the
// CPUs come back at a step's end and when it is suspended; the startd
// records any task bound to a CPU another holds. Under hold-and-defer a
// step waiting for its other machines keeps the CPUs it was given. Under
// the external scheduler, a start for a step with adapter requirements is
// placed on the network its devices name, or on one the cluster has.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "api/JobControlParms.h"
#include "e2e/support/Commands.h"
#include "e2e/support/CommandCluster.h"
#include "e2e/support/NegotiatorFixture.h"
#include "e2e/support/RoadCluster.h"
#include "model/RSetReq.h"
#include "model/Step.h"
#include "peers/RunProgram.h"
#include "peers/SimCommandClient.h"
#include "thread/Clock.h"

using e2e::ADMIN;
using e2e::CommandCluster;
using e2e::NegotiatorFixture;
using e2e::quoted;
using e2e::RoadCluster;
using e2e::stepOf;
using qwpeers::SimJob;
using qwpeers::SimStep;

namespace {

constexpr int64_t kWait = NegotiatorFixture::kWaitMs;
using Cpus = std::vector<std::vector<int>>;

// A parallel step of one machine's worth of tasks, each bound to
// cpusPerTask CPUs.
void bound(SimStep& s, int tasks, int cpusPerTask) {
    s.jobType = Step::JOB_PARALLEL;
    s.nodes[0].initiators = s.nodes[0].tasks = tasks;
    s.rsetType = RSetReq::RSET_CPUS;
    s.cpusPerTask = cpusPerTask;
}

// The CPUs the schedd was told each task of the step runs on, machine by
// machine.
std::map<std::string, Cpus> cpusOf(qwpeers::SimSchedd& schedd, const std::string& step) {
    std::map<std::string, Cpus> out;
    for (const qwpeers::SimRun& run : schedd.runs())
        if (run.order.step == step)
            for (const auto& [machine, use] : run.order.machines) out[machine] = use.cpus;
    return out;
}

bool started(qwpeers::SimSchedd& schedd, const std::string& step) {
    for (const qwpeers::SimRun& run : schedd.runs())
        if (run.order.step == step) return true;
    return false;
}

qwpeers::ProgramResult qwq(RoadCluster& r, const std::vector<std::string>& args) {
    return e2e::runCommand(r.n().configPath(), "qwq", args);
}

// The lines of the step's block of qwq -l.
std::vector<std::string> blockOf(const std::string& listing, const std::string& step) {
    std::vector<std::string> out;
    std::istringstream in(listing);
    bool inside = false;
    for (std::string l; std::getline(in, l);) {
        if (l.find("===== Job Step ") != std::string::npos)
            inside = l.find("===== Job Step " + step + " =====") != std::string::npos;
        if (inside) out.push_back(l);
    }
    return out;
}

// Where in the log the step first reached the state (npos: never).
size_t reachedAt(const std::string& log, const std::string& step, const char* state) {
    std::smatch m;
    const std::regex change(quoted("QW: Step " + step + ": state change ") + ".*->" + state +
                            "\\(new\\)");
    return std::regex_search(log, m, change) ? static_cast<size_t>(m.position(0))
                                             : std::string::npos;
}

bool hasLine(const std::vector<std::string>& block, const std::string& line) {
    for (const std::string& l : block)
        if (l == line) return true;
    return false;
}

// One machine of eight CPUs: two steps of two tasks of two CPUs each get
// four CPUs apiece, none shared, as qwq -l lists; a step of two tasks of
// four CPUs waits with the affinity reason while they run, and runs on all
// eight once they end.
TEST(AffinityRoad, TasksRunOnCpusOfTheirOwnAndGiveThemBackAtTheirEnd) {
    RoadCluster r("backfill",
                  RoadCluster::machines(1, "cpus=8 classes=No_Class:8 rset=1 consumable_cpus=1 "
                                           "threads=2"));
    ASSERT_TRUE(r.start()) << r.log();
    ASSERT_TRUE(r.n().waitLine(quoted("# of idle machines available (R, V0): (1, 1)"))) << r.log();

    std::vector<SimJob> jobs = RoadCluster::jobs(3, [](int i, SimStep& s) {
        s.runMs = 600000;
        if (i < 2)
            bound(s, 2, 2);
        else
            bound(s, 2, 4);
    });
    const std::string a = jobs[0].stepId(0), b = jobs[1].stepId(0), c = jobs[2].stepId(0);
    ASSERT_EQ(r.schedd().jobNew({jobs[0], jobs[1]}).ack(), 1) << r.log();
    ASSERT_TRUE(e2e::pollFor([&] { return started(r.schedd(), a) && started(r.schedd(), b); },
                             kWait))
        << r.log();
    Cpus ofA = cpusOf(r.schedd(), a)["node02"];
    Cpus ofB = cpusOf(r.schedd(), b)["node02"];
    ASSERT_EQ(ofA.size(), 2u);
    ASSERT_EQ(ofB.size(), 2u);
    std::set<int> all;
    for (const Cpus* step : {&ofA, &ofB})
        for (const std::vector<int>& task : *step) {
            EXPECT_EQ(task.size(), 2u);
            for (int cpu : task) EXPECT_TRUE(all.insert(cpu).second) << "CPU " << cpu << " twice";
        }
    EXPECT_EQ(all.size(), 8u);

    // The third waits: no CPUs are left for it.
    ASSERT_EQ(r.schedd().jobNew({jobs[2]}).ack(), 1) << r.log();
    ASSERT_TRUE(r.n().waitLine(quoted("AFNT : RSET check fails on machine node02 for step " + c)))
        << r.log();
    EXPECT_FALSE(started(r.schedd(), c));

    // qwq -l lists each task's CPUs on its host.
    auto text = [](const std::vector<int>& cpus) {
        return "[" + std::to_string(cpus.front()) + "-" + std::to_string(cpus.back()) + "]";
    };
    qwpeers::ProgramResult listing;
    ASSERT_TRUE(e2e::pollFor(
        [&] {
            listing = qwq(r, {"-l"});
            return listing.out.find("Status: Running") != std::string::npos;
        },
        kWait))
        << listing.out << listing.err;
    const std::vector<std::string> blockA = blockOf(listing.out, a);
    EXPECT_TRUE(hasLine(blockA, "   Allocated Hosts : node02::," + text(ofA[0]) + "," +
                                    text(ofA[1])))
        << listing.out;
    EXPECT_TRUE(hasLine(blockA, "      Task Instance: node02:0:," + text(ofA[0]))) << listing.out;
    EXPECT_TRUE(hasLine(blockA, "               RSet: RSET_CONSUMABLE_CPUS")) << listing.out;
    EXPECT_TRUE(hasLine(blockA, "      Task Affinity: CPU(2)")) << listing.out;
    // qwq -s says why the third waits.
    qwpeers::ProgramResult why;
    EXPECT_TRUE(e2e::pollFor(
        [&] {
            why = qwq(r, {"-s", c});
            return why.out.find("Machine node02 cannot be used: cannot meet the affinity "
                                "requirement.") != std::string::npos;
        },
        kWait))
        << why.out << why.err;

    // Their end gives the CPUs back: the third runs on all eight.
    ASSERT_TRUE(r.schedd().endRunNow(a));
    ASSERT_TRUE(r.schedd().endRunNow(b));
    ASSERT_TRUE(e2e::pollFor([&] { return started(r.schedd(), c); }, 2 * kWait)) << r.log();
    std::set<int> ofC;
    const std::map<std::string, Cpus> whereC = cpusOf(r.schedd(), c);
    ASSERT_EQ(whereC.count("node02"), 1u);
    for (const std::vector<int>& task : whereC.at("node02"))
        for (int cpu : task) ofC.insert(cpu);
    EXPECT_EQ(ofC.size(), 8u);
    EXPECT_TRUE(r.startd().overcommits().empty()) << r.startd().overcommits().front();
    ASSERT_TRUE(r.schedd().endRunNow(c));
}

// Under hold-and-defer, on two machines of four CPUs: a step of one
// machine's four CPUs runs on one of them; a step of two machines of two
// CPUs each is given the other and waits in the parallel hold, its CPUs
// there held; a step of two CPUs given that machine meanwhile is bound to
// the two others. Once the first ends, the held step has both machines and
// runs on the CPUs it was given, none shared.
TEST(AffinityRoad, UnderHoldAndDeferAHeldStepKeepsItsCpusWhileItWaits) {
    RoadCluster r("hold_and_defer",
                  RoadCluster::machines(2, "cpus=4 classes=No_Class:4 rset=1 consumable_cpus=1 "
                                           "threads=2"),
                  {}, {{"CM_PARALLEL_HOLD_INTERVAL", "3600"}});
    ASSERT_TRUE(r.start()) << r.log();
    ASSERT_TRUE(r.n().waitLine("The Hold_and_Defer scheduler will be used", 1)) << r.log();
    std::vector<SimJob> jobs = RoadCluster::jobs(3, [](int i, SimStep& s) {
        s.runMs = 600000;
        if (i == 0) bound(s, 2, 2);
        if (i == 1) {
            bound(s, 1, 2);
            s.nodes[0].minInstances = s.nodes[0].maxInstances = 2;
        }
        if (i == 2) bound(s, 1, 2);
    });
    const std::string whole = jobs[0].stepId(0), held = jobs[1].stepId(0),
                      later = jobs[2].stepId(0);
    ASSERT_EQ(r.schedd().jobNew({jobs[0]}).ack(), 1) << r.log();
    ASSERT_TRUE(e2e::pollFor([&] { return started(r.schedd(), whole); }, kWait)) << r.log();
    const std::map<std::string, Cpus> whereWhole = cpusOf(r.schedd(), whole);
    ASSERT_EQ(whereWhole.size(), 1u);
    const std::string full = whereWhole.begin()->first;
    const std::string other = full == "node02" ? "node03" : "node02";

    ASSERT_EQ(r.schedd().jobNew({jobs[1]}).ack(), 1) << r.log();
    ASSERT_TRUE(r.n().waitLine(quoted("Machine " + other + " assigned to step " + held +
                                      " as processor 1.")))
        << r.log();
    ASSERT_EQ(r.schedd().jobNew({jobs[2]}).ack(), 1) << r.log();
    ASSERT_TRUE(e2e::pollFor([&] { return started(r.schedd(), later); }, kWait)) << r.log();
    EXPECT_FALSE(started(r.schedd(), held));
    const Cpus ofLater = cpusOf(r.schedd(), later)[other];
    ASSERT_EQ(ofLater.size(), 1u);

    ASSERT_TRUE(r.schedd().endRunNow(whole));
    ASSERT_TRUE(e2e::pollFor([&] { return started(r.schedd(), held); }, 2 * kWait)) << r.log();
    const std::map<std::string, Cpus> whereHeld = cpusOf(r.schedd(), held);
    ASSERT_EQ(whereHeld.count(other), 1u);
    ASSERT_EQ(whereHeld.count(full), 1u);
    std::set<int> onOther;
    for (const Cpus* cpus : {&ofLater, &whereHeld.at(other)})
        for (const std::vector<int>& task : *cpus)
            for (int cpu : task)
                EXPECT_TRUE(onOther.insert(cpu).second) << "CPU " << cpu << " of " << other
                                                        << " twice";
    EXPECT_EQ(onOther.size(), 4u);
    EXPECT_TRUE(r.startd().overcommits().empty()) << r.startd().overcommits().front();
    ASSERT_TRUE(r.schedd().endRunNow(held));
    ASSERT_TRUE(r.schedd().endRunNow(later));
}

// Four machines of four CPUs, each held whole by a step of two tasks of two
// CPUs: a step of one such task waits. The administrator suspends one of
// them: its CPUs come back and the waiting step runs there on two of them;
// given back, the suspended step resumes only after that step has ended,
// on the CPUs it had.
TEST(AffinityRoad, ASuspendedStepGivesItsCpusBackAndResumesOnThemOnceFree) {
    if (!e2e::runningAsRoot()) GTEST_SKIP() << "the administrator's credentials need root";
    CommandCluster cl("backfill", {}, "",
                      "cpus=4 classes=No_Class:4 rset=1 consumable_cpus=1 threads=2");
    cl.road().schedd().setPlaySuspend(true);
    std::vector<SimJob> full;
    for (int j = 1; j <= 4; ++j) {
        full.push_back(e2e::commandJob(j, e2e::RUNS_LONG));
        bound(full.back().steps[0], 2, 2);
    }
    ASSERT_TRUE(cl.start(full)) << cl.road().log();
    const std::string a = stepOf(1), w = stepOf(5);
    const std::map<std::string, Cpus> whereA = cpusOf(cl.road().schedd(), a);
    ASSERT_EQ(whereA.size(), 1u);
    const std::string machine = whereA.begin()->first;

    SimJob waiting = e2e::commandJob(5, e2e::RUNS_SHORT);
    bound(waiting.steps[0], 1, 2);
    waiting.steps[0].runMs = 1500;
    ASSERT_EQ(cl.road().schedd().jobNew({waiting}).ack(), 1) << cl.road().log();
    ASSERT_TRUE(cl.road().n().waitLine(quoted("AFNT : RSET check fails on machine " + machine +
                                              " for step " + w)))
        << cl.road().log();

    QwPreemptParms suspend;
    suspend.steps().insert(a);
    qwpeers::SimCommandReply reply = cl.send(ADMIN, AllCommands::PreemptJob, suspend);
    ASSERT_TRUE(reply.answered) << reply.error << cl.road().log();
    ASSERT_EQ(reply.value, 0);
    ASSERT_TRUE(cl.road().n().waitLine(quoted("QW: Step " + w + ": state change ") +
                                       ".*->Running"))
        << cl.road().log();
    const std::map<std::string, Cpus> whereW = cpusOf(cl.road().schedd(), w);
    ASSERT_EQ(whereW.size(), 1u);
    EXPECT_EQ(whereW.begin()->first, machine);

    QwPreemptParms giveBack;
    giveBack.setPreemptType(QwPreemptParms::RESUME);
    giveBack.steps().insert(a);
    reply = cl.send(ADMIN, AllCommands::PreemptJob, giveBack);
    ASSERT_TRUE(reply.answered) << reply.error;
    ASSERT_EQ(reply.value, 0);
    ASSERT_TRUE(cl.road().n().waitLine(quoted("QW: Step " + w + ": state change ") +
                                       ".*->Completed"))
        << cl.road().log();
    ASSERT_TRUE(cl.road().n().waitLine(quoted("QW: Step " + a + ": state change ") +
                                       ".*->Resume Pending"))
        << cl.road().log();
    const std::string log = cl.road().log();
    EXPECT_LT(reachedAt(log, w, "Completed"), reachedAt(log, a, "Resume Pending")) << log;
    EXPECT_EQ(cpusOf(cl.road().schedd(), a), whereA);
    EXPECT_TRUE(cl.road().startd().overcommits().empty())
        << ::testing::PrintToString(cl.road().startd().overcommits());
}

// Under the external scheduler a step that asks for a switch network is
// started where the request says, on the network of the devices it names,
// and a request naming a network the cluster lacks is refused. A request
// that names no adapter usage has the step placed on the first of the
// cluster's networks whose adapters can take it (network 5 has no window).
TEST(ExternalStartRoad, AStepWithAdapterRequirementsIsPlacedOnItsDevicesNetwork) {
    if (!e2e::runningAsRoot()) GTEST_SKIP() << "the administrator's credentials need root";
    CommandCluster cl("api", {}, "",
                      "cpus=2 classes=No_Class:2 adapters=eth0,sw1/switch/5/0,sw0/switch/7/4");
    ASSERT_TRUE(cl.start({})) << cl.road().log();
    // Every machine reported (a start names a machine the startd of which
    // must have reported), and with it its switch network.
    for (int i = 2; i <= 5; ++i)
        ASSERT_TRUE(
            cl.road().n().waitLine("Adding machine " + e2e::machineName(i) + " to server list"))
            << cl.road().log();
    std::vector<SimJob> jobs;
    for (int j = 1; j <= 3; ++j) {
        SimJob job = e2e::commandJob(j, e2e::RUNS_LONG);
        qwpeers::SimAdapter adapter;
        adapter.name = "sn_single";
        adapter.commMode = 1;
        job.steps[0].adapters = {adapter};
        jobs.push_back(job);
    }
    ASSERT_EQ(cl.road().schedd().jobNew(jobs).ack(), 1) << cl.road().log();
    // The jobs are taken in on the dispatch thread: until then a start finds
    // no step (-5).
    auto start = [&](StartParms& p) {
        qwpeers::SimCommandReply reply;
        e2e::pollFor([&] {
            reply = cl.send(ADMIN, AllCommands::Start, p);
            return !reply.answered || reply.value != -5;
        });
        return reply;
    };

    StartParms byDevice;
    byDevice.setStepId(stepOf(1));
    byDevice.machines().insert("node02");
    byDevice.devices().insert("sw0");
    byDevice.protocols().insert("MPI");
    byDevice.subsystems().insert("US");
    qwpeers::SimCommandReply reply = start(byDevice);
    ASSERT_TRUE(reply.answered) << reply.error << cl.road().log();
    EXPECT_EQ(reply.value, 0) << cl.road().log();
    // Its network's line is in the log before the next start is asked.
    ASSERT_TRUE(cl.road().n().waitLine(quoted("network 7 could satisfy."))) << cl.road().log();

    auto explicitUsage = [&](int64_t network) {
        StartParms p;
        p.setStepId(stepOf(2));
        p.machines().insert("node03");
        p.networkIds().insert(network);
        p.networkTypes().insert("switch");
        p.protocols().insert("MPI");
        p.subsystems().insert("US");
        p.windowsPerInstance().insert(1);
        p.instancesPerTask().insert(1);
        p.exclusive().insert(0);
        return start(p);
    };
    reply = explicitUsage(9);
    ASSERT_TRUE(reply.answered) << reply.error;
    EXPECT_EQ(reply.value, -47);
    reply = explicitUsage(7);
    ASSERT_TRUE(reply.answered) << reply.error;
    EXPECT_EQ(reply.value, 0) << cl.road().log();

    // No device, no explicit usage: the cluster's networks in turn.
    StartParms anyNetwork;
    anyNetwork.setStepId(stepOf(3));
    anyNetwork.machines().insert("node04");
    const size_t before = cl.road().log().size();
    reply = start(anyNetwork);
    ASSERT_TRUE(reply.answered) << reply.error;
    EXPECT_EQ(reply.value, 0) << cl.road().log();
    std::string chosen;
    EXPECT_TRUE(e2e::pollFor(
        [&] {
            const std::string log = cl.road().log();
            const size_t at = log.find("could satisfy.", before);
            if (at == std::string::npos) return false;
            chosen = log.substr(log.rfind("network ", at), at - log.rfind("network ", at));
            return true;
        },
        kWait))
        << cl.road().log();
    EXPECT_EQ(chosen, "network 7 ");
    for (int j = 1; j <= 3; ++j)
        EXPECT_TRUE(cl.road().n().waitLine(quoted("QW: Step " + stepOf(j) + ": state change ") +
                                           ".*->Running"))
            << cl.road().log();
    EXPECT_TRUE(cl.road().startd().overcommits().empty())
        << ::testing::PrintToString(cl.road().startd().overcommits());
}

}  // namespace
