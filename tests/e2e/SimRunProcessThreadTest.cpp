// The simulated schedd and startd playing a started step over loopback, with
// a listening fixture in the central manager's place: the schedd answers the
// job-start order as scripted, hands each machine's part of the step to the
// startd, reports StartingJob, JobStarted and JobCompleted with the order's
// dispatch time, and the startd holds what runs on each machine, shows it in
// its reports, frees it at the end and records every overcommit. Both in one
// process and as the two programs of their own.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/support/NegotiatorFixture.h"
#include "model/Job.h"
#include "model/Step.h"
#include "peers/ChildProcess.h"
#include "peers/PeerConversation.h"
#include "peers/RawRecord.h"
#include "peers/SimJobs.h"
#include "peers/SimMaster.h"
#include "peers/SimSchedd.h"
#include "peers/SimStartd.h"
#include "stream/Datum.h"
#include "stream/FileDesc.h"
#include "util/Element.h"

using qwpeers::PeerConversation;
using AC = AllCommands;
using qwpeers::ReceivedConversation;
using qwpeers::SimJob;
using qwpeers::SimMaster;
using qwpeers::SimNode;
using qwpeers::SimSchedd;
using qwpeers::SimStartd;
using qwpeers::SimStep;

namespace {

constexpr int64_t kWait = 30000;

bool eventually(const std::function<bool()>& what, int64_t ms = kWait) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!what()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A step of the schedd "sd" placed on the machines with the tasks given (as
// instances of a one-task node), each task taking the resources.
SimJob placedJob(int number, const std::vector<std::pair<std::string, int>>& on,
                 std::vector<std::pair<std::string, int64_t>> perTask = {}, int runMs = 0) {
    SimJob j;
    j.scheddHost = "sd";
    j.number = number;
    SimStep s;
    s.className = "small";
    s.runMs = runMs;
    SimNode n;
    n.minInstances = n.maxInstances = static_cast<int>(on.size());
    n.resources = std::move(perTask);
    n.machines = on;
    s.nodes = {n};
    j.steps = {s};
    return j;
}

// The record of a JobStart (3) for the job's first step, as the central
// manager sends it: the step id, then the step record.
std::string jobStartRecord(const SimJob& spec, int64_t dispatchTime) {
    Job* job = qwpeers::buildJob(spec);
    Step* step = job->firstStep();
    step->setDispatchTime(dispatchTime);
    datum buffer;
    int ok = 0;
    {
        QwStream s(&buffer, XDR_ENCODE);
        string id = step->id();
        Element* e = step;
        ok = s.route(id) && s.route(e) && s.endofrecord(1);
    }
    std::string bytes;
    if (ok && buffer.data) bytes.assign(buffer.data, static_cast<size_t>(buffer.size));
    free(buffer.data);
    delete job;
    return bytes;
}

// Sends the order as the central manager's queue does; the ack, or -1.
int sendJobStart(int port, const std::string& target, const std::string& record) {
    auto c = PeerConversation::connectTcp("127.0.0.1", port);
    if (!c || !c->sendHeader(AllCommands::JobStart, "cm", target, 212, 2, 3) || !c->sendRaw(record))
        return -1;
    std::optional<int> ack = c->readAck();
    return ack ? *ack : -1;
}

// The central manager's place: every report answered 1 and recorded.
struct FakeCentralManager {
    SimMaster listener;
    FakeCentralManager() { EXPECT_TRUE(listener.listenTcp(0)); }
    int port() const { return listener.port(); }
    // The numbers of the run reports about one step, in the order they came.
    std::vector<AllCommands> numbersFor(const std::string& step) const {
        std::vector<AllCommands> out;
        for (const ReceivedConversation& c : listener.conversations()) {
            const AllCommands n = c.number();
            if ((n == AC::StartingJob || n == AC::JobStarted || n == AC::JobCompleted) &&
                !c.records.empty() && c.records[0].rfind(qwpeers::xdrString(step), 0) == 0)
                out.push_back(n);
        }
        return out;
    }
    // The payload of the step's report of that number (empty when none came).
    std::string payload(AllCommands number, const std::string& step) const {
        for (const ReceivedConversation& c : listener.conversations())
            if (c.number() == number && !c.records.empty() &&
                c.records[0].rfind(qwpeers::xdrString(step), 0) == 0)
                return c.records[0];
        return {};
    }
};

class SimRun : public ::testing::Test {
  protected:
    void SetUp() override {
        startd.setCentralManager("127.0.0.1", cm.port());
        ASSERT_TRUE(startd.addMachines(
            "n1 cpus=4 classes=small:2 resources=ConsumableCpus:4,ConsumableMemory:1000\n"
            "n2 cpus=4 classes=small:2 resources=ConsumableCpus:4,ConsumableMemory:1000\n"));
        schedd.setCentralManager("127.0.0.1", cm.port());
        schedd.setStartd(&startd);
        ASSERT_TRUE(schedd.listen(0));
    }
    void TearDown() override {
        schedd.stop();
        startd.stop();
        cm.listener.stop();
    }

    FakeCentralManager cm;
    SimStartd startd;
    SimSchedd schedd{"sd"};
};

TEST_F(SimRun, AStartedStepRunsOnItsMachinesAndIsReportedToItsEnd) {
    SimJob job = placedJob(1, {{"n1", 2}, {"n2", 1}}, {{"ConsumableCpus", 1}}, 30);
    schedd.jobNew({job});  // tells the schedd the step's run time; the listener acks it
    ASSERT_EQ(sendJobStart(schedd.port(), "sd", jobStartRecord(job, 1700000500)), 1);
    ASSERT_TRUE(schedd.waitRunsDone(1, kWait));

    std::vector<qwpeers::SimRun> runs = schedd.runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].order.step, "sd.1.0");
    EXPECT_EQ(runs[0].order.dispatchTime, 1700000500);
    EXPECT_EQ(runs[0].startingAck, 1);
    EXPECT_EQ(runs[0].startedAck, 1);
    EXPECT_EQ(runs[0].completedAck, 1);
    // The reports in order, with the order's dispatch time (the listener
    // records a conversation once the schedd has closed it).
    EXPECT_TRUE(eventually([&] { return cm.numbersFor("sd.1.0").size() == 3; }));
    EXPECT_EQ(cm.numbersFor("sd.1.0"),
              (std::vector<AllCommands>{AC::StartingJob, AC::JobStarted, AC::JobCompleted}));
    EXPECT_EQ(cm.payload(AC::JobStarted, "sd.1.0"),
              qwpeers::xdrString("sd.1.0") + qwpeers::xdrInt(1700000500));
    EXPECT_EQ(cm.payload(AC::JobCompleted, "sd.1.0"),
              qwpeers::xdrString("sd.1.0") + qwpeers::xdrInt(1700000500) + qwpeers::xdrInt(0));

    // Each machine held its part while the step ran, and holds nothing now.
    for (auto [m, tasks] : {std::pair<std::string, int>{"n1", 2}, {"n2", 1}}) {
        qwpeers::SimOccupancy o = startd.occupancy(m);
        EXPECT_EQ(o.peakTasks, tasks) << m;
        EXPECT_EQ(o.runsStarted, 1) << m;
        EXPECT_EQ(o.tasks, 0) << m;
        EXPECT_TRUE(o.resources.empty()) << m;
    }
    EXPECT_TRUE(startd.overcommits().empty());
}

TEST_F(SimRun, WhatRunsShowsInTheMachinesReports) {
    SimJob job = placedJob(2, {{"n1", 2}}, {{"ConsumableMemory", 300}}, 600000);
    schedd.jobNew({job});
    ASSERT_EQ(sendJobStart(schedd.port(), "sd", jobStartRecord(job, 1700000600)), 1);
    ASSERT_TRUE(eventually([&] { return startd.occupancy("n1").tasks == 2; }));
    qwpeers::SimOccupancy o = startd.occupancy("n1");
    EXPECT_EQ(o.initiators, 2);
    EXPECT_EQ(o.resources["ConsumableMemory"], 600);
    qwpeers::SimMachineSpec reported = startd.reportedSpec("n1");
    EXPECT_DOUBLE_EQ(reported.load, startd.spec("n1").load + 2);
    EXPECT_EQ(reported.running, 2);
    EXPECT_EQ(reported.classes.at(0).inuse, 2);
    EXPECT_EQ(reported.state, "Running");
    // The report that goes out is built from it.
    EXPECT_EQ(SimStartd::startdInfoBuffer(reported),
              SimStartd::startdInfoBuffer(startd.reportedSpec("n1")));
    EXPECT_NE(SimStartd::startdInfoBuffer(reported),
              SimStartd::startdInfoBuffer(startd.spec("n1")));
    EXPECT_TRUE(startd.overcommits().empty());
}

TEST_F(SimRun, AStartPastWhatAMachineHasIsRecorded) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, int64_t>> perTask;
        int tasks;
        const char* recorded;
    };
    const Case cases[] = {
        {"initiators of the class", {}, 3, "n1: step sd.10.0 takes initiators to 3 of 2"},
        {"a consumable resource",
         {{"ConsumableMemory", 600}},
         2,
         "n1: step sd.11.0 takes ConsumableMemory to 1200 of 1000"},
        {"a resource the machine lacks", {{"Gpus", 1}}, 1, "n1: step sd.12.0 takes Gpus to 1 of 0"},
    };
    int number = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SimJob job = placedJob(number++, {{"n1", c.tasks}}, c.perTask, 600000);
        schedd.jobNew({job});
        ASSERT_EQ(sendJobStart(schedd.port(), "sd", jobStartRecord(job, 1700000700)), 1);
        ASSERT_TRUE(eventually([&] {
            for (auto& line : startd.overcommits())
                if (line == c.recorded) return true;
            return false;
        })) << (startd.overcommits().empty() ? "" : startd.overcommits().back());
        // The run is ended by hand before the next case.
        startd.endRun("n1", job.stepId(0));
    }
}

TEST_F(SimRun, AJobStartNotAcceptedIsNotPlayed) {
    struct Case {
        const char* what;
        SimMaster::Answer answer;
        int ack;
    };
    SimMaster::Answer zero;
    zero.ack = 0;
    SimMaster::Answer dropped;
    dropped.close = true;
    const Case cases[] = {{"ack 0", zero, 0}, {"dropped", dropped, -1}};
    int number = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        schedd.setScript([&](const ReceivedConversation&) { return c.answer; });
        SimJob job = placedJob(number++, {{"n2", 1}});
        EXPECT_EQ(sendJobStart(schedd.port(), "sd", jobStartRecord(job, 1700000800)), c.ack);
        ASSERT_TRUE(schedd.waitForOrders(static_cast<size_t>(number - 20), kWait));
        EXPECT_TRUE(schedd.runs().empty());
        EXPECT_TRUE(cm.numbersFor(job.stepId(0)).empty());
        EXPECT_EQ(startd.occupancy("n2").runsStarted, 0);
    }
}

// A SendAllJobs order (25) as the central manager sends it, answered with
// what the schedd holds; the answer's bytes, empty without one.
std::string sendAllJobs(int port, const std::string& target) {
    auto c = PeerConversation::connectTcp("127.0.0.1", port);
    if (!c || !c->sendHeader(AC::SendAllJobs, "cm", target, 212, 2, 0) || !c->sendRecord(""))
        return {};
    std::string bytes;
    FileDesc* fd = c->stream().fileDesc();
    if (!fd) return {};
    fd->setTimeout(10000);
    // The schedd's proof first, then its answer, read raw.
    if (!c->stream().beginAnswer() || qwpeers::readRecord(*fd, bytes) != 1) return {};
    return qwpeers::frame(bytes);
}

TEST_F(SimRun, SendAllJobsIsAnsweredWithTheJobsHeldInTheirStates) {
    // The running step's JobCompleted is left unanswered (the schedd sends
    // it again) until its Running copy has been asked for: a slow look would
    // otherwise find its run over and the job gone.
    auto holdCompletion = std::make_shared<std::atomic<bool>>(true);
    schedd.setRetryDelays(5, 20);
    cm.listener.setScript([holdCompletion](const ReceivedConversation& c) {
        SimMaster::Answer a;
        a.close = c.number() == AC::JobCompleted && holdCompletion->load();
        return a;
    });
    SimJob running = placedJob(30, {{"n1", 1}}, {}, 400);
    SimJob idle = placedJob(31, {{"n2", 1}});
    idle.steps[0].nodes[0].machines.clear();
    schedd.jobNew({running, idle});
    // The schedd stamped each job as it sent it, the second after the first.
    idle.submitStamp = SimJob::kDefaultStamp + 1;
    EXPECT_EQ(sendAllJobs(schedd.port(), "sd"), qwpeers::jobNewBytes({running, idle}));

    ASSERT_EQ(sendJobStart(schedd.port(), "sd", jobStartRecord(running, 1700001000)), 1);
    ASSERT_TRUE(eventually([&] { return schedd.heldState("sd.30.0") == Step::RUNNING; }));
    // Running: with its dispatch time and where it runs, as a schedd re-sends it.
    SimJob asRunning = running;
    asRunning.steps[0].state = Step::RUNNING;
    asRunning.steps[0].dispatchTime = 1700001000;
    EXPECT_EQ(sendAllJobs(schedd.port(), "sd"), qwpeers::jobNewBytes({asRunning, idle}));

    // Completed: no longer held.
    holdCompletion->store(false);
    ASSERT_TRUE(schedd.waitRunsDone(1, kWait));
    EXPECT_EQ(schedd.heldState("sd.30.0"), -1);
    EXPECT_EQ(sendAllJobs(schedd.port(), "sd"), qwpeers::jobNewBytes({idle}));
}

// Sends an order about one step as the central manager's schedd queue
// does: the ack, or -1.
int sendOrder(int port, AllCommands number, const std::string& payload) {
    auto c = PeerConversation::connectTcp("127.0.0.1", port);
    if (!c || !c->sendHeader(number, "cm", "sd", 212) || !c->sendRaw(qwpeers::frame(payload)))
        return -1;
    std::optional<int> ack = c->readAck();
    return ack ? *ack : -1;
}

std::string terminateOrder(const std::string& step, int type) {
    return qwpeers::xdrString(step) + qwpeers::xdrString("alice") + qwpeers::xdrInt(type);
}

TEST_F(SimRun, TheScheddPlaysItsSideOfEachOrder) {
    using qwpeers::xdrInt;
    using qwpeers::xdrString;
    // A JobTerminate ends a running step: its machines are given back and
    // the end is reported with the run's dispatch time, removed or vacated
    // (with the hold-and-vacate mark for a vacate and user hold).
    struct Case {
        const char* what;
        int type;
        AllCommands report;
        std::string tail;  // what the report carries after the step id
        int heldState;     // the schedd's copy afterwards (-1: the job has gone)
    };
    const Case cases[] = {
        {"a removal", 0, AC::JobRemoved, xdrInt(1700002000), -1},
        {"a vacate", 1, AC::JobVacated, xdrInt(1700002000) + xdrInt(0), Step::STATE_IDLE},
        {"a vacate and user hold", 2, AC::JobVacated, xdrInt(1700002000) + xdrInt(1),
         Step::STATE_IDLE},
    };
    int number = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SimJob job = placedJob(number++, {{"n1", 2}}, {}, 600000);
        const std::string step = job.stepId(0);
        schedd.jobNew({job});
        ASSERT_EQ(sendJobStart(schedd.port(), "sd", jobStartRecord(job, 1700002000)), 1);
        ASSERT_TRUE(eventually([&] { return startd.occupancy("n1").tasks == 2; }));
        ASSERT_TRUE(eventually([&] { return schedd.heldState(step) == Step::RUNNING; }));
        EXPECT_EQ(sendOrder(schedd.port(), AC::JobTerminate, terminateOrder(step, c.type)), 1);
        EXPECT_TRUE(eventually([&] { return !cm.payload(c.report, step).empty(); }));
        EXPECT_EQ(cm.payload(c.report, step), xdrString(step) + c.tail);
        EXPECT_TRUE(eventually([&] { return startd.occupancy("n1").tasks == 0; }));
        EXPECT_TRUE(eventually([&] { return schedd.heldState(step) == c.heldState; }));
        // Ended: no JobCompleted follows.
        EXPECT_TRUE(cm.payload(AC::JobCompleted, step).empty());
    }

    // A step not started is only removed, with no dispatch time.
    SimJob idle = placedJob(50, {{"n2", 1}});
    idle.steps[0].nodes[0].machines.clear();
    schedd.jobNew({idle});
    EXPECT_EQ(sendOrder(schedd.port(), AC::JobTerminate, terminateOrder("sd.50.0", 0)), 1);
    EXPECT_TRUE(eventually([&] { return schedd.idleRemovals() == 1; }));
    EXPECT_TRUE(eventually([&] { return !cm.payload(AC::JobRemoved, "sd.50.0").empty(); }));
    EXPECT_EQ(cm.payload(AC::JobRemoved, "sd.50.0"), xdrString("sd.50.0") + xdrInt(0));
    EXPECT_EQ(schedd.heldState("sd.50.0"), -1);

    // The flags, the priority and the Not Run of a step change the copy
    // that SendAllJobs sends.
    SimJob waiting = placedJob(51, {{"n2", 1}});
    waiting.steps[0].nodes[0].machines.clear();
    schedd.jobNew({waiting});
    EXPECT_EQ(sendOrder(schedd.port(), AC::JobFlags, xdrString("sd.51.0") + xdrInt(0x10) +
                                                          xdrInt(0) + xdrInt(0) + xdrInt(0)),
              1);
    EXPECT_EQ(sendOrder(schedd.port(), AC::JobPrio, xdrString("sd.51.0") + xdrInt(70)), 1);
    auto held = [&](int number) {
        for (const SimJob& j : schedd.heldJobs())
            if (j.number == number) return j;
        return SimJob{};
    };
    EXPECT_EQ(held(51).steps.at(0).flags, 0x10u);
    EXPECT_EQ(held(51).steps.at(0).prio, 70);
    // A vacated step waits again, with no dispatch and no machines.
    EXPECT_EQ(held(41).steps.at(0).dispatchTime, 0);
    EXPECT_TRUE(held(41).steps.at(0).nodes.at(0).machines.empty());
    SimJob asChanged = waiting;
    asChanged.submitStamp = held(51).submitStamp;  // as the schedd stamped it
    asChanged.steps[0].flags = 0x10;
    asChanged.steps[0].prio = 70;
    EXPECT_EQ(sendAllJobs(schedd.port(), "sd"),
              qwpeers::jobNewBytes({held(41), held(42), asChanged}));
    EXPECT_EQ(sendOrder(schedd.port(), AC::JobNotRun, xdrString("sd.51.0") + xdrString("why")), 1);
    EXPECT_EQ(schedd.heldState("sd.51.0"), -1);
    EXPECT_TRUE(startd.overcommits().empty());
}

TEST_F(SimRun, ReportsThatGetNoAnswerAreSentAgainInTheirOrder) {
    schedd.setRetryDelays(5, 20);
    // The central manager drops the first two StartingJob and the first
    // JobCompleted of the step unanswered.
    std::mutex m;
    std::map<AllCommands, int> drops = {{AC::StartingJob, 2}, {AC::JobCompleted, 1}};
    cm.listener.setScript([&](const ReceivedConversation& c) {
        SimMaster::Answer a;
        std::lock_guard<std::mutex> g(m);
        if (drops[c.number()] > 0) {
            --drops[c.number()];
            a.close = true;
        }
        return a;
    });
    SimJob job = placedJob(32, {{"n1", 1}}, {}, 20);
    schedd.jobNew({job});
    ASSERT_EQ(sendJobStart(schedd.port(), "sd", jobStartRecord(job, 1700001100)), 1);
    ASSERT_TRUE(schedd.waitRunsDone(1, kWait));
    std::vector<qwpeers::SimRun> runs = schedd.runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].resends, 3);
    // Sending a report again hands the machines over no second time.
    EXPECT_EQ(startd.occupancy("n1").runsStarted, 1);
    EXPECT_EQ(startd.occupancy("n1").tasks, 0);
    EXPECT_EQ(runs[0].startingAck, 1);
    EXPECT_EQ(runs[0].completedAck, 1);
    // Every report came until answered, none passed another.
    EXPECT_TRUE(eventually([&] { return cm.numbersFor("sd.32.0").size() == 6; }));
    EXPECT_EQ(cm.numbersFor("sd.32.0"),
              (std::vector<AllCommands>{AC::StartingJob, AC::StartingJob, AC::StartingJob,
                                        AC::JobStarted, AC::JobCompleted, AC::JobCompleted}));
    EXPECT_EQ(schedd.resetsOnReturn(), 0);  // the central manager was there all along
}

TEST_F(SimRun, AScheddThatFoundNoCentralManagerResetsOnceItIsBack) {
    schedd.setRetryDelays(5, 20);
    // Nothing listens where the schedd looks first: a port this process
    // holds, below the range a listener of another test could be given.
    const int deadPort = e2e::freePort();
    ASSERT_GT(deadPort, 0);
    schedd.setCentralManager("127.0.0.1", deadPort);
    SimJob job = placedJob(33, {{"n1", 1}}, {}, 20);
    schedd.jobNew({job});
    ASSERT_EQ(sendJobStart(schedd.port(), "sd", jobStartRecord(job, 1700001200)), 1);
    ASSERT_TRUE(eventually([&] {
        auto runs = schedd.runs();
        return !runs.empty() && runs[0].resends >= 2;
    }));
    const size_t before = cm.listener.count();
    schedd.setCentralManager("127.0.0.1", cm.port());
    ASSERT_TRUE(schedd.waitRunsDone(1, kWait));
    EXPECT_EQ(schedd.resetsOnReturn(), 1);
    // ScheddReset first, as at a schedd's start, then the reports held back.
    std::vector<AllCommands> numbers;
    ASSERT_TRUE(eventually([&] { return cm.listener.count() >= before + 4; }));
    const auto all = cm.listener.conversations();
    for (size_t i = before; i < all.size(); ++i) numbers.push_back(all[i].number());
    EXPECT_EQ(numbers, (std::vector<AllCommands>{AC::ScheddReset, AC::StartingJob, AC::JobStarted,
                                                 AC::JobCompleted}));
}

TEST_F(SimRun, ScheddInfoTellsTheScheddsStateAndNoneOfTheStartdsFields) {
    schedd.startScheddInfo(30);
    ASSERT_TRUE(eventually([&] { return cm.listener.countOf(AC::ScheddInfoCmd) >= 2; }));
    schedd.startScheddInfo(0);
    for (const ReceivedConversation& c : cm.listener.conversations()) {
        if (c.number() != AC::ScheddInfoCmd) continue;
        EXPECT_EQ(c.header.sender, "sd");
        ASSERT_EQ(c.records.size(), 1u);
        const std::string& r = c.records[0];
        // The record's fields by number: name, schedd state, schedd runs here.
        for (int field : {25001, 25015, 25073})
            EXPECT_NE(r.find(qwpeers::xdrInt(field)), std::string::npos) << field;
        for (int field : {25002, 25003, 25012, 25090})  // cpus, memory, resources, startd state
            EXPECT_EQ(r.find(qwpeers::xdrInt(field)), std::string::npos) << field;
    }
}

// The two programs of their own: the schedd hands the machines to the
// startd's order port with the fixtures' run messages.
TEST(SimRunPrograms, TheSimulatedProgramsPlayAStartedStep) {
    FakeCentralManager cm;
    qwpeers::ChildProcess startd;
    qwpeers::ChildProcess::Options so;
    so.program = std::string(QW_BIN_DIR) + "/qw_sim_startd";
    so.args = {"--cm",      "127.0.0.1:" + std::to_string(cm.port()),
               "--machine", "n1 cpus=2 classes=small:1",
               "--listen",  "0"};
    ASSERT_TRUE(startd.start(so));
    auto port = startd.waitForLine(R"(listening on port (\d+))", kWait);
    ASSERT_TRUE(port) << startd.log();

    qwpeers::ChildProcess schedd;
    qwpeers::ChildProcess::Options o;
    o.program = std::string(QW_BIN_DIR) + "/qw_sim_schedd";
    o.args = {"--cm",     "127.0.0.1:" + std::to_string(cm.port()),
              "--name",   "sd",
              "--listen", "0",
              "--startd", "127.0.0.1:" + (*port)[1],
              "--run-ms", "20",
              "waitruns", "2",
              "20"};
    ASSERT_TRUE(schedd.start(o));
    auto listening = schedd.waitForLine(R"(listening (\d+))", kWait);
    ASSERT_TRUE(listening) << schedd.log();
    const int sp = std::stoi((*listening)[1]);
    // One after the other on the machine's one initiator, then a second
    // start while the first is still held would be an overcommit; none here.
    ASSERT_EQ(sendJobStart(sp, "sd", jobStartRecord(placedJob(1, {{"n1", 1}}), 1700000900)), 1);
    ASSERT_TRUE(eventually([&] { return cm.numbersFor("sd.1.0").size() == 3; })) << schedd.log();
    ASSERT_EQ(sendJobStart(sp, "sd", jobStartRecord(placedJob(2, {{"n1", 1}}), 1700000901)), 1);
    auto status = schedd.waitExit(kWait);
    ASSERT_TRUE(status) << schedd.log();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << schedd.log();
    EXPECT_TRUE(schedd.waitForLine(R"(run sd\.1\.0 dispatched 1700000900 on n1 acks 1 1 1)", 1))
        << schedd.log();
    EXPECT_TRUE(schedd.waitForLine(R"(run sd\.2\.0 dispatched 1700000901 on n1 acks 1 1 1)", 1))
        << schedd.log();
    EXPECT_TRUE(eventually([&] { return cm.numbersFor("sd.2.0").size() == 3; }));
    EXPECT_EQ(cm.numbersFor("sd.2.0"),
              (std::vector<AllCommands>{AC::StartingJob, AC::JobStarted, AC::JobCompleted}));
    EXPECT_TRUE(startd.waitForLine("received 9001 for n1 from sd", kWait)) << startd.log();
    EXPECT_TRUE(startd.waitForLine("received 9002 for n1 from sd", kWait)) << startd.log();

    startd.signal(SIGTERM);
    ASSERT_TRUE(startd.waitExit(kWait));
    EXPECT_TRUE(startd.waitForLine("overcommits 0", 1)) << startd.log();
    EXPECT_EQ(startd.log().find("overcommit n1"), std::string::npos) << startd.log();
}

// Submission over time: a job file in JobNew conversations of --batch jobs,
// and a generated mix in waves; a job file with a bad line is refused whole.
TEST(SimRunPrograms, TheScheddSubmitsJobFilesAndMixesInWaves) {
    FakeCentralManager cm;
    qwpeers::PrivateDir dir;
    {
        std::ofstream jobs(dir.file("jobs.txt"));
        jobs << "# 450 jobs\n";
        for (int i = 1; i <= 450; ++i) jobs << i << ",owner=u" << i % 7 << ",run=5\n";
        std::ofstream bad(dir.file("bad.txt"));
        bad << "1,owner=a\n2,owner=b\n3,owner\n";
    }
    struct Case {
        const char* what;
        std::vector<std::string> commands;
        int status;
        std::vector<std::string> lines;
        size_t jobNews;  // JobNew conversations the central manager got
    };
    const Case cases[] = {
        {"a job file in batches", {"jobfile", dir.file("jobs.txt")}, 0, {"reply jobfile 450"}, 3},
        {"a mix in waves",
         {"mix", "30", "7", "3", "200"},
         0,
         {"mix 30 jobs", "wave 1 of 3: 10 jobs", "wave 3 of 3: 10 jobs", "reply mix 30"},
         3},
        {"a bad line", {"jobfile", dir.file("bad.txt")}, 2, {"bad.txt:3: bad job \"3,owner\""}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t before = cm.listener.countOf(AC::JobNew);
        qwpeers::ChildProcess schedd;
        qwpeers::ChildProcess::Options o;
        o.program = std::string(QW_BIN_DIR) + "/qw_sim_schedd";
        o.args = {"--cm",
                  "127.0.0.1:" + std::to_string(cm.port()),
                  "--name",
                  "sd",
                  "--info-interval",
                  "0",
                  "--batch",
                  "200"};
        o.args.insert(o.args.end(), c.commands.begin(), c.commands.end());
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_TRUE(schedd.start(o));
        auto status = schedd.waitExit(kWait);
        ASSERT_TRUE(status) << schedd.log();
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == c.status) << schedd.log();
        for (const std::string& l : c.lines)
            EXPECT_NE(schedd.log().find(l), std::string::npos) << l << "\n" << schedd.log();
        EXPECT_TRUE(
            eventually([&] { return cm.listener.countOf(AC::JobNew) == before + c.jobNews; }));
        if (std::string(c.what) == "a mix in waves") {
            // The third wave left no earlier than two spacings after the first.
            EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(400));
        }
    }
}

}  // namespace
