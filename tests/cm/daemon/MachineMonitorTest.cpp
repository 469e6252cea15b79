// Machine monitoring: a machine whose daemons fall silent for longer than the
// machine update interval is declared down; when its startd was up and it
// still had steps it waits one pass on the machine-down list (holding a
// reference), and then the schedd of each of its steps gets one MachineDown
// order naming every machine of the step found down; a startd that reports
// in between takes its machine off the list silently. The same pass paces
// VerifyJobs for machines whose busy starters do not add up.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/daemon/MachineMonitor.h"
#include "cm/daemon/cm.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/support/MonitorSupport.h"
#include "peers/RawRecord.h"
#include "thread/Clock.h"
#include "trans/Machine.h"

using montest::machineStanza;
using montest::MonitorWorld;
using montest::uniquePrefix;

namespace {

constexpr int kUp = cmMachine::CONNECTED | cmMachine::STARTD_UP;
constexpr int kInterval = 60;

// A cluster of machines a, b, c and a schedd machine sd under a fresh prefix,
// the timer stopped so that only the test runs passes.
struct Cluster {
    explicit Cluster(const char* base, const std::string& globals = "")
        : p(uniquePrefix(base)),
          world("MACHINE_UPDATE_INTERVAL = 0\nMAX_CM_CYCLE_DELAY = 0\n" + globals + "\n" +
                machineStanza(p + "a") + machineStanza(p + "b") + machineStanza(p + "c") +
                machineStanza(p + "sd", "run_schedd = true")) {
        if (!world.ok()) return;
        a = world.machine(p + "a");
        b = world.machine(p + "b");
        c = world.machine(p + "c");
        sd = world.machine(p + "sd");
        sd->setFlag(cmMachine::SCHEDD_UP | cmMachine::CONNECTED);
        sd->setLastUpdateTime(world.now());
    }
    void pass() { world.daemon().monitor_machines_pass(kInterval); }
    bool listed(cmMachine* m) {
        UiList<cmMachine>::cursor_t cur = nullptr;
        while (cmMachine* e = world.daemon().machine_down_list.next(cur))
            if (e == m) return true;
        return false;
    }
    std::string line(const char* text, cmMachine* m) {
        return text + std::string(m->name().c_str());
    }

    std::string p;
    MonitorWorld world;
    cmMachine* a = nullptr;
    cmMachine* b = nullptr;
    cmMachine* c = nullptr;
    cmMachine* sd = nullptr;
};

TEST(MachineMonitorPass, SilenceLongerThanTheIntervalDeclaresAMachineDown) {
    struct Case {
        const char* what;
        int flags;
        int64_t age;  // seconds since the last report
        bool down;
    } cases[] = {
        {"exactly one interval old", kUp, kInterval, false},
        {"one second older", kUp, kInterval + 1, true},
        {"only the schedd connected", cmMachine::CONNECTED, kInterval + 1, true},
        {"only the startd up", cmMachine::STARTD_UP, kInterval + 1, true},
        {"neither daemon up, reported long ago", 0, 10 * kInterval, false},
        {"fresh report", kUp, 0, false},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.what);
        Cluster k("mmdown");
        ASSERT_TRUE(k.world.ok());
        k.world.reporting(k.a, t.age, t.flags);
        k.pass();
        EXPECT_EQ(k.world.log().count(k.line("cm_machine ", k.a) + " down"), t.down ? 1 : 0);
        if (t.down) {
            EXPECT_FALSE(k.a->flagIsSet(cmMachine::CONNECTED));
            EXPECT_FALSE(k.a->flagIsSet(cmMachine::STARTD_UP));
        } else {
            EXPECT_EQ(k.a->state_flags() & kUp, t.flags & kUp);
        }
        // Without steps no machine waits on the list.
        EXPECT_FALSE(k.listed(k.a));
        // A machine declared down is not declared down again by the next pass.
        k.pass();
        EXPECT_EQ(k.world.log().count(k.line("cm_machine ", k.a) + " down"), t.down ? 1 : 0);
        EXPECT_TRUE(k.world.sent(AllCommands::MachineDown).empty());
    }
}

TEST(MachineMonitorPass, StepsOfADownMachineAreAnnouncedOnePassLaterOncePerStep) {
    Cluster k("mmshared");
    ASSERT_TRUE(k.world.ok());
    // s1 runs on a and b, s2 on a alone, s3 on c whose startd stays up.
    cmStep* s1 = k.world.stepOn(k.p + "sd.1.0", {k.a, k.b}, k.sd);
    cmStep* s2 = k.world.stepOn(k.p + "sd.2.0", {k.a}, k.sd);
    k.world.stepOn(k.p + "sd.3.0", {k.c}, k.sd);
    k.world.reporting(k.a, kInterval + 5, kUp);
    k.world.reporting(k.b, kInterval + 1, kUp);
    k.world.reporting(k.c, 0, kUp);
    const int refsA = k.a->display_ref();

    k.pass();
    // Both down and listed, each with a reference of the list; nothing sent yet.
    EXPECT_EQ(
        k.world.log().count(k.line("cm_machine ", k.a) + " added to machine-down-candidate list"),
        1);
    EXPECT_TRUE(k.listed(k.a));
    EXPECT_TRUE(k.listed(k.b));
    EXPECT_FALSE(k.listed(k.c));
    EXPECT_EQ(k.world.daemon().machine_down_list.count(), 2);
    EXPECT_EQ(k.a->display_ref(), refsA + 1);
    EXPECT_TRUE(k.world.sent(AllCommands::MachineDown).empty());

    k.pass();
    std::vector<CapturedTransaction> orders = k.world.sent(AllCommands::MachineDown);
    ASSERT_EQ(orders.size(), 2u);
    // One order per step, each naming all its machines found down.
    EXPECT_EQ(orders[0].target, std::string(k.sd->name().c_str()));
    EXPECT_EQ(orders[0].kind, QueueKind::Schedd);
    std::vector<std::string> bytes = {orders[0].bytes, orders[1].bytes};
    std::string both = montest::machineDownBytes(k.p + "sd.1.0", {k.p + "a", k.p + "b"});
    std::string alone = montest::machineDownBytes(k.p + "sd.2.0", {k.p + "a"});
    EXPECT_TRUE((bytes[0] == both && bytes[1] == alone) || (bytes[0] == alone && bytes[1] == both));
    EXPECT_EQ(k.world.log().count("Queued command MachineMayBeDown for step " + k.p + "sd.1.0 to " +
                                  k.p + "sd"),
              1);
    // The lists are emptied, the machines left the down list, their startds
    // will be asked to verify their jobs, and the list gave its references back.
    EXPECT_EQ(s1->downMachines.size(), 0);
    EXPECT_EQ(s2->downMachines.size(), 0);
    EXPECT_TRUE(k.world.daemon().machine_down_list.empty());
    EXPECT_TRUE(k.a->flagIsSet(cmMachine::VERIFY_STARTD));
    EXPECT_TRUE(k.b->flagIsSet(cmMachine::VERIFY_STARTD));
    EXPECT_FALSE(k.c->flagIsSet(cmMachine::VERIFY_STARTD));
    EXPECT_EQ(k.a->down_checks, 1);
    EXPECT_EQ(k.a->display_ref(), refsA);

    // Later passes announce nothing more.
    k.pass();
    EXPECT_EQ(k.world.sent(AllCommands::MachineDown).size(), 2u);
}

TEST(MachineMonitorPass, AStartdThatReportsInBetweenLeavesTheListSilently) {
    Cluster k("mmback");
    ASSERT_TRUE(k.world.ok());
    k.world.stepOn(k.p + "sd.1.0", {k.a}, k.sd);
    k.world.reporting(k.a, kInterval + 1, kUp);
    const int refs = k.a->display_ref();
    k.pass();
    ASSERT_TRUE(k.listed(k.a));

    // The startd's report comes before the next pass.
    k.world.reporting(k.a, 0, cmMachine::STARTD_UP);
    k.pass();
    EXPECT_TRUE(k.world.daemon().machine_down_list.empty());
    EXPECT_TRUE(k.world.sent(AllCommands::MachineDown).empty());
    EXPECT_EQ(k.a->down_checks, 0);
    EXPECT_FALSE(k.a->flagIsSet(cmMachine::VERIFY_STARTD));
    EXPECT_EQ(k.a->display_ref(), refs);
}

TEST(MachineMonitorPass, OnlyADownStartdWithStepsWaitsOnTheList) {
    struct Case {
        const char* what;
        int flags;
        bool withStep;
        bool listed;
    } cases[] = {
        {"startd up with a step", kUp, true, true},
        {"startd up without steps", kUp, false, false},
        {"only the schedd connected, with a step", cmMachine::CONNECTED, true, false},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.what);
        Cluster k("mmlist");
        ASSERT_TRUE(k.world.ok());
        if (t.withStep) k.world.stepOn(k.p + "sd.1.0", {k.a}, k.sd);
        k.world.reporting(k.a, kInterval + 1, t.flags);
        k.pass();
        EXPECT_EQ(k.listed(k.a), t.listed);
        k.pass();
        EXPECT_EQ(k.world.sent(AllCommands::MachineDown).size(), t.listed ? 1u : 0u);
    }
}

TEST(MachineMonitorPass, AStepWhoseScheddIsDownIsNotAnnouncedButItsListEmpties) {
    Cluster k("mmnoschedd");
    ASSERT_TRUE(k.world.ok());
    k.sd->clearFlag(cmMachine::SCHEDD_UP);
    cmStep* s = k.world.stepOn(k.p + "sd.1.0", {k.a}, k.sd);
    k.world.reporting(k.a, kInterval + 1, kUp);
    k.pass();
    k.pass();
    EXPECT_TRUE(k.world.sent(AllCommands::MachineDown).empty());
    EXPECT_EQ(s->downMachines.size(), 0);
    // Its startd is not asked to verify jobs for a schedd that is not there.
    EXPECT_FALSE(k.a->flagIsSet(cmMachine::VERIFY_STARTD));
    EXPECT_EQ(k.a->down_checks, 1);
}

TEST(MachineMonitorPass, AMachineThatNeverReportedButHasStepsIsAnnouncedInTheSecondPass) {
    Cluster k("mmnever");
    ASSERT_TRUE(k.world.ok());
    k.world.stepOn(k.p + "sd.1.0", {k.a}, k.sd);
    ASSERT_EQ(k.a->lastUpdateTime(), 0);
    k.pass();
    EXPECT_EQ(k.world.log().count(k.line("cm_machine ", k.a) +
                                  " is never up, but jobs are running in that machine"),
              1);
    EXPECT_EQ(k.world.log().count(k.line("cm_machine ", k.a) +
                                  " added tomachine-down-candidate list because there is nostartd "
                                  "update"),
              1);
    EXPECT_TRUE(k.listed(k.a));
    k.pass();
    std::vector<CapturedTransaction> orders = k.world.sent(AllCommands::MachineDown);
    ASSERT_EQ(orders.size(), 1u);
    EXPECT_EQ(orders[0].bytes, montest::machineDownBytes(k.p + "sd.1.0", {k.p + "a"}));
}

TEST(MachineMonitorPass, MachinesOutsideTheConfigurationAreNotWatched) {
    Cluster k("mmstray");
    ASSERT_TRUE(k.world.ok());
    // A record of a name the configuration does not write, silent for long.
    Machine* base = Machine::get_machine((k.p + "stranger").c_str());
    auto* stray = dynamic_cast<cmMachine*>(base);
    ASSERT_NE(stray, nullptr);
    ASSERT_FALSE(stray->isCurrent());
    ASSERT_TRUE(k.a->isCurrent());
    stray->setFlag(kUp);
    stray->setLastUpdateTime(k.world.now() - 10 * kInterval);
    k.pass();
    EXPECT_TRUE(stray->flagIsSet(cmMachine::STARTD_UP));
    EXPECT_EQ(k.world.log().count(k.line("cm_machine ", stray) + " down"), 0);
    stray->clearFlag(~0);
    stray->rel_ref("test");
}

TEST(MachineMonitorPass, VerifyJobsIsPacedEverySecondPassWhileStartersAreUnaccounted) {
    Cluster k("mmverify");
    ASSERT_TRUE(k.world.ok());
    k.world.reporting(k.a, 0, kUp);
    k.a->setFlag(cmMachine::INITIATORS_UNACCOUNTED);
    std::vector<int> sentAt;
    for (int pass = 1; pass <= 8; ++pass) {
        if (pass == 7) {
            // The initiator check finds the starters accounted for again.
            k.a->clearFlag(cmMachine::INITIATORS_UNACCOUNTED | cmMachine::VERIFY_JOBS_DUE);
        }
        size_t before = k.world.sent(AllCommands::VerifyJobs).size();
        k.world.reporting(k.a, 0, kUp);  // the machine keeps reporting
        k.pass();
        if (k.world.sent(AllCommands::VerifyJobs).size() > before) sentAt.push_back(pass);
    }
    EXPECT_EQ(sentAt, (std::vector<int>{2, 4, 6}));
    std::vector<CapturedTransaction> orders = k.world.sent(AllCommands::VerifyJobs);
    ASSERT_FALSE(orders.empty());
    EXPECT_EQ(orders[0].target, std::string(k.a->name().c_str()));
    EXPECT_EQ(orders[0].kind, QueueKind::Startd);
    EXPECT_EQ(orders[0].bytes, qwpeers::frame(""));  // an empty record
}

}  // namespace
