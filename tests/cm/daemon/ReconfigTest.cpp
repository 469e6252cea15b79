// Reconfiguration on SIGHUP (the dispatch interval 0, so on the caller's
// thread): changed user, group, class and machine stanzas take effect, a
// running limit that stops binding makes the steps it held back be looked at
// again, machines that left the configuration are marked down when the
// configuration asks for it, the cloud server path follows the machines'
// provisioning nodes, a broken file keeps every old value and says why, and
// a record whose stanza cannot be had keeps its values. Start-up gives each
// machine its schedd limit and master-node exclusiveness.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/daemon/cm.h"
#include "cm/records/ClassRec.h"
#include "cm/records/GroupRec.h"
#include "cm/records/UserRec.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/support/ClassRecFixture.h"
#include "cm/support/MonitorSupport.h"
#include "config/QwConfig.h"
#include "thread/Clock.h"

using montest::machineStanza;
using montest::MonitorWorld;
using montest::uniquePrefix;

namespace {

const char* kGlobals = "MAX_CM_CYCLE_DELAY = 0\nMACHINE_UPDATE_INTERVAL = 0\n";

// The limits a configuration gives: user alice, group chem, class short
// with alice's substanza, the schedd machine sd and a machine a.
struct Limits {
    int userRunning = 5;
    int userQueued = 20;
    int groupRunning = 5;
    int classRunning = 3;
    bool masterNode = false;
    int classUserQueued = 2;
    int scheddLimit = 5;
    bool exclusive = false;
    std::string extraGlobals;
    bool withMachineB = true;
};

std::string configOf(const std::string& p, const Limits& l) {
    std::string text = kGlobals + l.extraGlobals + "\n";
    text += "alice: type = user\n    maxjobs = " + std::to_string(l.userRunning) +
            "\n    maxqueued = " + std::to_string(l.userQueued) + "\n";
    text += "chem: type = group\n    maxjobs = " + std::to_string(l.groupRunning) + "\n";
    text += "short: type = class\n    maxjobs = " + std::to_string(l.classRunning) +
            "\n    master_node_requirement = " + (l.masterNode ? "true" : "false") +
            "\n    user alice { maxqueued = " + std::to_string(l.classUserQueued) + " }\n";
    text += machineStanza(
        p + "sd", "run_schedd = true\nmax_jobs_scheduled = " + std::to_string(l.scheddLimit) +
                      "\nmaster_node_exclusive = " + (l.exclusive ? "true" : "false"));
    text += machineStanza(p + "a");
    if (l.withMachineB) text += machineStanza(p + "b");
    return text;
}

// A world of one configuration with an idle step of alice, chem and short
// on a, owned by sd and filed in every queue a reconfiguration rescans.
struct Reconfig {
    explicit Reconfig(const char* base, const Limits& l = {})
        : p(uniquePrefix(base)), world(configOf(p, l)) {
        if (!world.ok()) return;
        sd = world.machine(p + "sd");
        a = world.machine(p + "a");
        step = world.stepOn(p + "sd.1.0", {a}, sd, Step::STATE_IDLE);
        world.bindRecords(step, "alice", "chem", "short");
        step->classUserRec->queued_queue.enqueue(step, step);
        step->classGroupRec->queued_queue.enqueue(step, step);
        sd->schedd_steppath.enqueue(step, step);
    }
    void sighup(const Limits& l) {
        world.shell().rewrite(configOf(p, l));
        world.daemon().handleSighup();
    }
    int lines(const std::string& text) { return world.log().count(text); }

    std::string p;
    MonitorWorld world;
    cmMachine* sd = nullptr;
    cmMachine* a = nullptr;
    cmStep* step = nullptr;
};

TEST(CmReconfigStanzas, ChangedUserGroupClassAndMachineStanzasTakeEffect) {
    Reconfig r("rcall");
    ASSERT_TRUE(r.world.ok());
    UserRec* u = r.step->userRec;
    GroupRec* g = r.step->groupRec;
    ClassRec* c = r.step->classRec;
    AuxClassRec* cu = r.step->classUserRec;
    ASSERT_EQ(u->max_steps_running, 5);
    ASSERT_EQ(cu->max_steps_queued, 2);
    u->running_steps = 5;
    g->running_steps = 5;
    r.sd->scheduled_jobs.setReal(5);

    Limits changed;
    changed.userRunning = 10;
    changed.groupRunning = -1;
    changed.classRunning = 6;
    changed.masterNode = true;
    changed.classUserQueued = 4;
    changed.scheddLimit = 10;
    changed.exclusive = true;
    Clock::advance(1500);  // the rescan stamp counts from the daemon's start
    r.sighup(changed);

    EXPECT_EQ(u->max_steps_running, 10);
    EXPECT_EQ(g->max_steps_running, -1);
    EXPECT_EQ(cu->max_steps_queued, 4);
    EXPECT_EQ(c->maxjobs, 6);
    EXPECT_TRUE(c->flags & ClassRec::MASTER_NODE);
    EXPECT_TRUE(c->flags & ClassRec::RESCAN);  // the master-node change rescans the class
    EXPECT_EQ(r.sd->max_jobs_scheduled, 10);
    EXPECT_TRUE(r.sd->flagIsSet(cmMachine::MASTER_NODE_EXCLUSIVE));
    EXPECT_EQ(r.lines("reconfig:: UserRec alice, max_steps_queued=20, max_steps_idle=-1, "
                      "max_steps_running=10"),
              1);
    EXPECT_EQ(r.lines("reconfig:: AuxClassRec user alice class short, max_steps_queued=4"), 1);
    EXPECT_EQ(r.lines("reconfig:: GroupRec chem"), 1);
    EXPECT_EQ(r.lines("Rescanning all steps for user alice"), 1);
    EXPECT_EQ(r.lines("Rescanning all steps for group chem"), 1);
    EXPECT_EQ(r.lines("Rescanning all steps for schedd " + r.p + "sd"), 1);
    EXPECT_GE(r.lines("Rescan needed for step " + r.p + "sd.1.0"), 3);
    EXPECT_EQ(r.step->rescanStamp, 1500000);
}

TEST(CmReconfigStanzas, RescanOnlyWhereARunningLimitStopsBinding) {
    struct Case {
        int before, after, running;
        bool rescan;
    } cases[] = {
        {5, 10, 5, true},    // raised above what runs
        {10, 4, 5, false},   // lowered
        {5, 10, 12, false},  // raised, still below what runs
        {5, -1, 12, true},   // no limit any more
        {-1, 10, 0, false},  // there was no limit
        {5, 5, 0, false},    // unchanged
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(std::to_string(t.before) + " -> " + std::to_string(t.after) + " with " +
                     std::to_string(t.running) + " running");
        Limits before;
        before.userRunning = before.groupRunning = before.scheddLimit = t.before;
        Reconfig r("rcrule", before);
        ASSERT_TRUE(r.world.ok());
        r.step->userRec->running_steps = t.running;
        r.step->groupRec->running_steps = t.running;
        r.sd->scheduled_jobs.setReal(t.running);
        Limits after = before;
        after.userRunning = after.groupRunning = after.scheddLimit = t.after;
        r.sighup(after);
        const int n = t.rescan ? 1 : 0;
        EXPECT_EQ(r.lines("Rescanning all steps for user alice"), n);
        EXPECT_EQ(r.lines("Rescanning all steps for group chem"), n);
        EXPECT_EQ(r.lines("Rescanning all steps for schedd " + r.p + "sd"), n);
        EXPECT_EQ(r.lines("Rescan needed for step " + r.p + "sd.1.0"), 3 * n);
    }
}

TEST(CmReconfigStanzas, ARaisedQueuedLimitLetsAHeldBackStepIn) {
    Limits tight;
    tight.userQueued = 1;
    Reconfig r("rcqueued", tight);
    ASSERT_TRUE(r.world.ok());
    UserRec* u = r.step->userRec;
    // The queued step counts; a second one is held back by the user's limit.
    u->steps_queued = 1;
    r.step->classUserRec->incrementStepsQueued();
    cmStep* held = r.world.stepOn(r.p + "sd.2.0", {r.a}, r.sd, Step::NOTQUEUED);
    r.world.bindRecords(held, "alice", "chem", "short");
    held->setFlag(0x20);
    held->classUserRec->not_queued_queue.enqueue(held, held);
    held->classGroupRec->not_queued_queue.enqueue(held, held);
    ASSERT_EQ(u->test_maxqueued(0), 0);
    ASSERT_TRUE(u->atMaxQueued());

    cutest::AdmitRecorder admitted;
    Limits roomy = tight;
    roomy.userQueued = 5;
    roomy.classUserQueued = 5;
    r.sighup(roomy);
    EXPECT_EQ(u->max_steps_queued, 5);
    EXPECT_EQ(admitted.admitted, (std::vector<cmStep*>{held}));
    EXPECT_FALSE(u->atMaxQueued());
}

TEST(CmReconfigMachines, AMachineThatLeftTheConfigurationIsMarkedDownWhenAsked) {
    for (bool mark : {true, false}) {
        SCOPED_TRACE(mark ? "MARK_REMOVED_MACHINES_DOWN" : "not asked");
        Limits l;
        l.extraGlobals = std::string("MARK_REMOVED_MACHINES_DOWN = ") + (mark ? "true" : "false");
        Reconfig r("rcgone", l);
        ASSERT_TRUE(r.world.ok());
        cmMachine* b = r.world.machine(r.p + "b");
        const int up = cmMachine::HEARD_FROM | cmMachine::CONNECTED | cmMachine::STARTD_UP;
        r.world.reporting(b, 0, up);
        r.world.reporting(r.a, 0, up);
        Limits without = l;
        without.withMachineB = false;
        r.sighup(without);
        EXPECT_FALSE(b->isCurrent());
        EXPECT_EQ(b->flagIsSet(cmMachine::HEARD_FROM), !mark);
        EXPECT_EQ(b->flagIsSet(cmMachine::STARTD_UP), !mark);
        // A machine still configured keeps its state.
        EXPECT_EQ(r.a->state_flags() & up, up);
    }
}

TEST(CmReconfigMachines, TheCloudServerPathFollowsTheProvisioningNodes) {
    Reconfig r("rccloud");
    ASSERT_TRUE(r.world.ok());
    BTreeManager<cmMachine, cmMachine>& cloud = r.world.daemon().cloudserverpath;
    auto listed = [&] {
        cmMachine* m = cloud.find(r.a);
        if (m) m->rel_ref("test");
        return m == r.a;
    };
    ASSERT_FALSE(listed());
    const std::string put = "Put Machine " + r.p + "a into cloud server list";

    // At start-up: put there, and a second configuration finds it there.
    r.a->set_provision_node(2);
    EXPECT_EQ(r.world.daemon().config(), 0);
    EXPECT_TRUE(listed());
    EXPECT_EQ(r.lines(put), 1);
    EXPECT_EQ(r.world.daemon().config(), 0);
    EXPECT_EQ(r.lines("Machine " + r.p + "a already in cloud server list."), 1);

    // Reconfiguration takes out a machine without one and puts back one with one.
    r.a->set_provision_node(0);
    r.sighup({});
    EXPECT_FALSE(listed());
    EXPECT_EQ(r.lines("Delete Machine " + r.p + "a from cloud server list"), 1);
    r.a->set_provision_node(1);
    r.sighup({});
    EXPECT_TRUE(listed());
    EXPECT_EQ(r.lines(put), 2);
    r.a->set_provision_node(0);
    r.sighup({});
    EXPECT_FALSE(listed());
}

TEST(CmReconfigMachines, StartUpGivesEachMachineItsScheddLimitAndExclusiveness) {
    Limits l;
    l.scheddLimit = 7;
    l.exclusive = true;
    Reconfig r("rcstart", l);
    ASSERT_TRUE(r.world.ok());
    EXPECT_EQ(r.sd->max_jobs_scheduled, 7);
    EXPECT_TRUE(r.sd->flagIsSet(cmMachine::MASTER_NODE_EXCLUSIVE));
    EXPECT_EQ(r.a->max_jobs_scheduled, -1);
    EXPECT_FALSE(r.a->flagIsSet(cmMachine::MASTER_NODE_EXCLUSIVE));
    EXPECT_TRUE(r.a->isCurrent());
    // Each configured machine was finished for the daemon.
    EXPECT_GE(r.lines("Machine Number index is " + std::to_string(r.a->machine_number)), 1);
}

TEST(CmReconfigFaults, ABrokenFileKeepsTheOldValuesAndSaysWhy) {
    Reconfig r("rcbroken");
    ASSERT_TRUE(r.world.ok());
    UserRec* u = r.step->userRec;
    Limits broken;
    broken.userRunning = 10;
    broken.scheddLimit = 10;
    broken.extraGlobals = "CM_PORT = 70000";
    r.sighup(broken);
    EXPECT_EQ(r.lines("the configuration was not re-read"), 1);
    EXPECT_EQ(r.lines("the configuration was not re-read: " + r.world.shell().configPath()), 1);
    bool named = false;  // the reason names the keyword
    for (const std::string& l : r.world.log().lines())
        named = named || (l.find("not re-read") != std::string::npos &&
                          l.find("CM_PORT") != std::string::npos);
    EXPECT_TRUE(named);
    EXPECT_EQ(r.lines("cm::reconfig: the old values stay in force."), 1);
    EXPECT_EQ(u->max_steps_running, 5);
    EXPECT_EQ(r.sd->max_jobs_scheduled, 5);
    EXPECT_EQ(r.lines("reconfig:: UserRec"), 0);
    EXPECT_EQ(r.lines("Rescanning all steps"), 0);

    // The file mended, the next SIGHUP applies it.
    broken.extraGlobals.clear();
    r.sighup(broken);
    EXPECT_EQ(u->max_steps_running, 10);
    EXPECT_EQ(r.sd->max_jobs_scheduled, 10);
}

TEST(CmReconfigFaults, RecordsWhoseStanzasCannotBeHadKeepTheirValues) {
    Reconfig r("rcnostanza");
    ASSERT_TRUE(r.world.ok());
    UserRec* u = r.step->userRec;
    GroupRec* g = r.step->groupRec;
    ClassRec* c = r.step->classRec;
    AuxClassRec* cu = r.step->classUserRec;
    // Without any configuration no stanza can be had, not even "default".
    QwConfig* saved = QwConfig::install(nullptr);
    ASSERT_NE(saved, nullptr);
    cm& d = r.world.daemon();
    d.lockQueues("test");
    d.reconfig_users();
    d.reconfig_groups();
    d.classpath.scan(&ClassRec::reconfig, nullptr, nullptr);
    d.unlockQueues("test");
    QwConfig* none = QwConfig::install(saved);
    EXPECT_EQ(none, nullptr);
    saved->rel_ref("test");  // the reference install(nullptr) handed back

    EXPECT_EQ(r.lines("cm::reconfig: User stanza is NULL."), 1);
    EXPECT_EQ(r.lines("cm::reconfig: user alice keeps its limits."), 1);
    EXPECT_EQ(r.lines("cm::reconfig: Group stanza is NULL."), 1);
    EXPECT_EQ(r.lines("cm::reconfig: group chem keeps its limits."), 1);
    EXPECT_EQ(r.lines("ClassRec::reconfig: Class stanza is NULL."), 1);
    EXPECT_EQ(u->max_steps_running, 5);
    EXPECT_EQ(u->max_steps_queued, 20);
    EXPECT_EQ(cu->max_steps_queued, 2);
    EXPECT_EQ(g->max_steps_running, 5);
    EXPECT_EQ(c->maxjobs, 3);
}

}  // namespace
