// The external scheduler's start command, its checks one by one on a small
// cluster: a machine busy once the request's own tasks are counted, the
// network usages against the step's adapter requirements and the cluster's
// networks, the adapters of every instance's machine, and the preempted
// initiators a resumed step gives back.
#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <string>
#include <vector>

#include "api/JobControlParms.h"
#include "cm/commands/StartCommand.h"
#include "cm/records/ClassRec.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/support/PlaceWorld.h"
#include "model/AdapterReq.h"
#include "model/Node.h"
#include "model/QwAdapter.h"

namespace {

using placetest::NodeShape;
using placetest::PlaceWorld;

cmMachine* up(cmMachine* m) {
    m->setFlag(cmMachine::STARTD_UP);
    return m;
}

// A machine with starters starters, inUse of them in use: how many of the
// request's entries it takes before it is busy.
TEST(StartCommandChecks, AMachineIsBusyOnceTheRequestsOwnTasksFillItsStarters) {
    struct Case {
        const char* what;
        int starters;
        int inUse;
        int accepted;  // entries of the machine accepted, of three
    };
    const std::vector<Case> cases = {
        {"one starter free", 1, 0, 1},
        {"one starter, in use", 1, 1, 0},
        {"three starters, one in use", 3, 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PlaceWorld w;
        cmMachine* m = up(w.machine("m1", c.starters));
        m->initiator_usage.setReal(c.inUse);
        // The class has initiators to spare: the machine's starters decide.
        m->get_runclass(w.cls("short"))->max = 8;
        cmStep* s = w.step("s.1.0");
        StartCommand cmd(nullptr, nullptr);
        std::vector<cmMachine*> machines;
        int accepted = 0;
        int last = StartCommand::OK;
        for (int i = 0; i < 3 && last == StartCommand::OK; ++i) {
            last = cmd.check_mach(s, m, machines);
            if (last == StartCommand::OK) ++accepted;
        }
        EXPECT_EQ(accepted, c.accepted);
        EXPECT_EQ(last, StartCommand::MACHINE_UNUSABLE);
        EXPECT_EQ(static_cast<int>(machines.size()), c.accepted);
    }
}

cmStep* adapterStep(PlaceWorld& w, const std::string& id) {
    cmStep* s = w.step(id, {NodeShape{2, 2, 1}});
    auto* req = new AdapterReq;
    req->setName("sn_single");
    req->setCommMode(AdapterReq::USER_SPACE);
    s->addAdapterReq(req);
    return s;
}

cmMachine* withSwitch(PlaceWorld& w, const std::string& name, uint64_t network, int windows,
                      int inUse) {
    cmMachine* m = up(w.machine(name, 2));
    auto* sw = new QwSwitchAdapter("sw0", network, windows);
    sw->windowIds().allocate(inUse);
    m->adapters().append(sw);
    return m;
}

// The scheduler that answers the adapter checks is the world's.
struct SchedulerOf {
    explicit SchedulerOf(PlaceWorld& w) : world(w) { w.daemon.scheduler = &w.hard; }
    ~SchedulerOf() { world.daemon.scheduler = nullptr; }
    PlaceWorld& world;
};

// Without explicit usages, the network of an sn_single requirement is the
// switch network of the device the request names on its first machine, and
// every instance's machine must have the windows.
TEST(StartCommandUsages, AdapterRequirementsArePlacedOnTheNetworkTheDevicesName) {
    struct Case {
        const char* what;
        const char* device;
        int inUseOnSecond;
        int rc;
    };
    const std::vector<Case> cases = {
        {"windows free on both machines", "sw0", 0, StartCommand::OK},
        {"no windows left on the second", "sw0", 1, StartCommand::NODE_REQUIREMENTS},
        {"a device that is no switch adapter", "eth0", 0, StartCommand::NO_NETWORK_ID},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PlaceWorld w;
        SchedulerOf scheduler(w);
        cmMachine* m1 = withSwitch(w, "m1", 7, 1, 0);
        cmMachine* m2 = withSwitch(w, "m2", 7, 1, c.inUseOnSecond);
        m1->adapters().append(new QwAdapter(string("eth0")));
        cmStep* s = adapterStep(w, "s.1.0");
        StartParms parms;
        for (const char* name : {"m1", "m2"}) {
            parms.machines().insert(string(name));
            parms.devices().insert(string(c.device));
            parms.protocols().insert(string("mpi"));
            parms.subsystems().insert(string("US"));
        }
        StartCommand cmd(nullptr, nullptr);
        std::vector<QwNetworkUsage> usages;
        EXPECT_EQ(cmd.buildNetworkUsages(s, parms, {m1, m2}, {7}, usages), c.rc);
        if (c.rc == StartCommand::OK) {
            ASSERT_EQ(usages.size(), 1u);
            EXPECT_EQ(usages[0].network_id, 7u);
        }
    }
}

// Without adapter usages in the request, the network of an adapter
// requirement is the first of the cluster's whose adapters take the step on
// every instance's machine (only the first network for "sn_all", on which
// the usage spans every switch adapter).
TEST(StartCommandUsages, WithoutAdapterUsagesTheFirstNetworkThatServesIsChosen) {
    struct Case {
        const char* what;
        const char* requirement;
        std::set<uint64_t> networks;
        int windowsOn5;  // on each machine's adapter of network 5
        int windowsOn7;  // and of network 7
        int rc;
        uint64_t network;  // the usage's
    };
    const std::vector<Case> cases = {
        {"the first network serves", "sn_single", {5, 7}, 1, 1, StartCommand::OK, 5},
        {"the first has no window left", "sn_single", {5, 7}, 0, 1, StartCommand::OK, 7},
        {"no network serves", "sn_single", {5, 7}, 0, 0, StartCommand::NODE_REQUIREMENTS, 0},
        {"the cluster has no network", "sn_single", {}, 1, 1, StartCommand::NO_NETWORK_ID, 0},
        {"an ib network of its own", "ib_net", {5, 7}, 0, 1, StartCommand::OK, 7},
        {"sn_all on every switch adapter", "sn_all", {5, 7}, 1, 1, StartCommand::OK, 0},
        {"sn_all wants a window on each", "sn_all", {5, 7}, 1, 0,
         StartCommand::NODE_REQUIREMENTS, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PlaceWorld w;
        SchedulerOf scheduler(w);
        std::vector<cmMachine*> machines;
        for (const char* name : {"m1", "m2"}) {
            cmMachine* m = withSwitch(w, name, 5, c.windowsOn5, 0);
            m->adapters().append(new QwSwitchAdapter("sw1", 7, c.windowsOn7));
            machines.push_back(m);
        }
        cmStep* s = adapterStep(w, "s.1.0");
        s->adapterReq(0)->setName(c.requirement);
        StartParms parms;
        for (const char* name : {"m1", "m2"}) parms.machines().insert(string(name));
        StartCommand cmd(nullptr, nullptr);
        std::vector<QwNetworkUsage> usages;
        ASSERT_EQ(cmd.buildNetworkUsages(s, parms, machines, c.networks, usages), c.rc);
        if (c.rc != StartCommand::OK) continue;
        ASSERT_EQ(usages.size(), 1u);
        EXPECT_EQ(usages[0].network_id, c.network);
    }
}

// Explicit usages: one per requirement, each switch usage on a network the
// cluster has.
TEST(StartCommandUsages, ExplicitUsagesNameTheClustersNetworks) {
    struct Case {
        const char* what;
        std::vector<int64_t> ids;
        std::vector<const char*> types;
        const char* mode;
        int rc;
    };
    const std::vector<Case> cases = {
        {"a network of the cluster", {7}, {"switch"}, "us", StartCommand::OK},
        {"a network the cluster lacks", {9}, {"switch"}, "us", StartCommand::NO_SUCH_NETWORK},
        {"two usages for one requirement", {7, 7}, {"switch", "switch"}, "us",
         StartCommand::FEW_NETWORK_USAGES},
        {"an unknown type", {7}, {"token"}, "us", StartCommand::UNKNOWN_NETWORK_TYPE},
        {"an unknown mode", {7}, {"switch"}, "xx", StartCommand::UNKNOWN_MODE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PlaceWorld w;
        cmMachine* m = withSwitch(w, "m1", 7, 4, 0);
        cmStep* s = adapterStep(w, "s.1.0");
        StartParms parms;
        for (size_t i = 0; i < c.ids.size(); ++i) {
            parms.networkIds().insert(c.ids[i]);
            parms.networkTypes().insert(string(c.types[i]));
            parms.subsystems().insert(string(c.mode));
            parms.protocols().insert(string("mpi"));
            parms.windowsPerInstance().insert(1);
            parms.instancesPerTask().insert(1);
            parms.exclusive().insert(0);
        }
        StartCommand cmd(nullptr, nullptr);
        std::vector<QwNetworkUsage> usages;
        EXPECT_EQ(cmd.buildNetworkUsages(s, parms, {m, m}, {7}, usages), c.rc);
    }
}

// A resumed step's machines count its starters no longer as preempted
// ones, never below none.
TEST(StartCommandChecks, AResumedStepGivesBackItsPreemptedInitiators) {
    PlaceWorld w;
    cmMachine* m1 = w.machine("m1", 4);
    cmMachine* m2 = w.machine("m2", 4);
    m1->preempted_initiators = 5;
    m2->preempted_initiators = 1;
    cmStep* s = w.step("s.1.0", {NodeShape{2, 2, 2}});
    s->node(0)->addMachine(m1, 1);
    s->node(0)->addMachine(m2, 1);
    StartCommand cmd(nullptr, nullptr);
    cmd.decrement_preempted_initiators(s);
    EXPECT_EQ(m1->preempted_initiators, 3);
    EXPECT_EQ(m2->preempted_initiators, 0);
}

}  // namespace
