// The machine transactions from many conversations at once, as listener
// threads run them: startd reports, heartbeats, startd shutdowns and a
// schedd's resets and shutdowns on the same machines, with their local
// transactions and orders running meanwhile. Nothing may be lost or
// corrupted, and the machines end in the state the last report of each
// kind left.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "cm/daemon/cm.h"
#include "cm/records/cmMachine.h"
#include "cm/support/CollectorWorld.h"
#include "peers/RawRecord.h"
#include "peers/SimMachines.h"
#include "peers/SimStartd.h"

namespace {

using colltest::CollectorWorld;
using qwpeers::SimStartd;

std::string bufferPayload(const std::string& buffer) {
    return qwpeers::frame(qwpeers::xdrString(buffer));
}

qwpeers::SimMachineSpec spec(const std::string& name, int heartbeat, double load) {
    qwpeers::SimMachineSpec s;
    s.name = name;
    s.cpus = 4;
    s.heartbeat = heartbeat;
    s.load = load;
    s.classes.push_back({"small", 2});
    return s;
}

TEST(CollectorCmdConcurrency, ReportsOfManyConversationsOnTheSameMachinesStayConsistent) {
    CollectorWorld w;
    constexpr int kRounds = 30;
    std::vector<cmMachine*> nodes = {w.machine("node02"), w.machine("node03"), w.machine("node04")};
    cmMachine* rm = w.machine("node01");
    cmMachine* schedd = w.schedd();
    std::atomic<int> failures{0};

    std::vector<std::thread> threads;
    // Startd reports of every node.
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i)
            for (cmMachine* m : nodes) {
                auto r = w.run(m, AllCommands::StartdInfo,
                               bufferPayload(SimStartd::startdInfoBuffer(
                                   spec(m->name().str(), 1, (i % 4) * 0.5))));
                if (r.result != 1) ++failures;
            }
    });
    // Heartbeats of a regional manager that see the nodes come and go.
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            std::vector<qwpeers::SimMachineSpec> specs;
            for (cmMachine* m : nodes) specs.push_back(spec(m->name().str(), 1 + i % 2, 1.0));
            auto r = w.run(rm, AllCommands::SendHeartbeatStatus,
                           bufferPayload(SimStartd::heartbeatBuffer(specs)));
            if (r.reply != qwpeers::frame(qwpeers::xdrInt(1))) ++failures;
        }
    });
    // One node's startd goes down again and again.
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) w.run(nodes[1], AllCommands::StartdShutdown, "");
    });
    // The schedd resets and goes down.
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            w.run(schedd, AllCommands::ScheddReset, "");
            w.run(schedd, AllCommands::ScheddShutdown, "");
        }
    });
    for (auto& t : threads) t.join();
    for (cmMachine* m : nodes) ASSERT_TRUE(w.waitLocal(m));
    ASSERT_TRUE(w.waitLocal(rm));
    EXPECT_EQ(failures.load(), 0);

    // The schedd's last word was its shutdown.
    EXPECT_FALSE(schedd->flagIsSet(cmMachine::SCHEDD_UP));
    EXPECT_FALSE(schedd->flagIsSet(cmMachine::CONNECTED));
    EXPECT_EQ(schedd->get_schedd_state(), 7);
    // Every report reached its machine: they were heard from.
    for (cmMachine* m : nodes) EXPECT_TRUE(m->flagIsSet(cmMachine::HEARD_FROM));

    // A last report of each node after the storm brings it up.
    for (cmMachine* m : nodes)
        w.run(m, AllCommands::StartdInfo,
              bufferPayload(SimStartd::startdInfoBuffer(spec(m->name().str(), 1, 0.5))));
    for (cmMachine* m : nodes) {
        ASSERT_TRUE(w.waitLocal(m));
        EXPECT_TRUE(m->flagIsSet(cmMachine::STARTD_UP)) << m->name().c_str();
        EXPECT_EQ(m->get_cpus(), 4);
    }
}

}  // namespace
