// How many instances of a step's Node a machine's switch adapters can take:
// a table of machines, requirements and windows in use, in both service
// modes, and the readiness of the adapter a requirement names.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "cm/records/Accumulator.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/support/PlaceWorld.h"
#include "model/AdapterReq.h"
#include "model/Node.h"
#include "model/QwAdapter.h"

namespace {

using placetest::NodeShape;
using placetest::PlaceWorld;

struct Req {
    const char* network;
    int mode;  // 0 IP, 1 user space
    int instances;
};

struct AdapterCase {
    const char* what;
    std::vector<std::string> adapters;  // name/network id/windows, or a plain name
    std::vector<Req> reqs;
    int tasksPerInstance;
    int windowsInUse;  // on every switch adapter
    int mode;          // service mode
    int expected;
};

class AdapterChecks : public ::testing::Test {
  protected:
    // The allocation is reference counted: the reference taken here keeps it alive through the
    // call, and it is let go once the count is in n.
    int check(cmMachine* m, cmStep* s, int mode) {
        auto* a = new Machine_Allocation;
        a->get_ref("test");
        a->machine = m;
        const int n = w.hard.check_adapter_usage(s, s->node(0), a, mode, 2);
        a->rel_ref("test");
        return n;
    }
    PlaceWorld w;
};

// Makes one adapter for each spec. In "sw0/1/16" the slashes are at 3 and 5, which gives the name
// sw0, network id 1 and 16 windows, inUse of them then taken. A spec has either no slash or two;
// with none it becomes a plain adapter without windows, and inUse does not apply.
void addAdapters(cmMachine* m, const std::vector<std::string>& specs, int inUse) {
    for (const std::string& spec : specs) {
        const size_t a = spec.find('/');
        if (a == std::string::npos) {
            m->adapters().append(new QwAdapter(string(spec.c_str())));
            continue;
        }
        const size_t b = spec.find('/', a + 1);
        auto* sw = new QwSwitchAdapter(string(spec.substr(0, a).c_str()),
                                       std::stoull(spec.substr(a + 1, b - a - 1)),
                                       std::stoi(spec.substr(b + 1)));
        sw->windowIds().allocate(inUse);
        m->adapters().append(sw);
    }
}

TEST_F(AdapterChecks, InstancesFollowTheFreeWindowsOfEveryAdapterUsed) {
    // The expected count is the free windows divided by what one instance needs (tasks times the
    // requirement's instances, summed over the requirements), rounded down, and the least over the
    // adapters. With 10 of 16 windows in use and 4 per instance, 6 / 4 gives 1; adapters of 16 and
    // 8 windows at 2 per instance give 8 and 4, so 4. Mode 1 ignores the windows in use. INT_MAX
    // means that the adapters set no limit.
    const std::vector<AdapterCase> cases = {
        {"no requirement, no adapter", {}, {}, 1, 0, 0, INT_MAX},
        {"a requirement, no adapter", {}, {{"sn_all", 1, 1}}, 1, 0, 0, 0},
        {"16 windows, 4 per instance", {"sw0/1/16"}, {{"sn_all", 1, 1}}, 4, 0, 0, 4},
        {"two instances per task", {"sw0/1/16"}, {{"sn_all", 1, 2}}, 4, 0, 0, 2},
        {"the smaller adapter decides", {"sw0/1/16", "sw1/2/8"}, {{"sn_all", 1, 1}}, 2, 0, 0, 4},
        {"windows in use count now", {"sw0/1/16"}, {{"sn_all", 1, 1}}, 4, 10, 0, 1},
        {"all in use", {"sw0/1/16"}, {{"sn_all", 1, 1}}, 4, 16, 0, 0},
        {"an empty machine in mode 1", {"sw0/1/16"}, {{"sn_all", 1, 1}}, 4, 16, 1, 4},
        {"two usages share an adapter",
         {"sw0/1/16"},
         {{"sn_all", 1, 1}, {"sn_all", 1, 1}},
         4,
         0,
         0,
         2},
        {"IP takes no windows", {"sw0/1/16"}, {{"sn_all", 0, 1}}, 4, 16, 0, INT_MAX},
        {"ethernet over a plain adapter", {"eth0"}, {{"ethernet", 1, 1}}, 4, 0, 0, INT_MAX},
        {"no multilink adapter", {"eth0"}, {{"multilink", 1, 1}}, 4, 0, 0, 0},
    };
    for (const AdapterCase& c : cases) {
        SCOPED_TRACE(c.what);
        cmMachine* m = w.machine("a1");
        addAdapters(m, c.adapters, c.windowsInUse);
        cmStep* s = w.step("a.1.0", {NodeShape(1, 1, c.tasksPerInstance)});
        for (const Req& r : c.reqs) {
            auto* a = new AdapterReq;
            a->setName(r.network);
            a->setCommMode(r.mode);
            a->setInstances(r.instances);
            s->addAdapterReq(a);
        }
        SchedulingReasons::clear();
        EXPECT_EQ(check(m, s, c.mode), c.expected);
        // One world serves the whole table, so this machine leaves the path before the next case
        // makes another a1 with its own adapters.
        w.daemon.serverpath.dequeue(m);
    }
}

TEST_F(AdapterChecks, AStepHoldingItsWindowsPassesAndANotReadyAdapterRefuses) {
    cmMachine* m = w.machine("a2");
    addAdapters(m, {"sw0/1/4"}, 4);
    cmStep* s = w.step("b.1.0");
    auto* req = new AdapterReq;
    req->setName("sn_all");
    req->setCommMode(AdapterReq::USER_SPACE);
    s->addAdapterReq(req);
    SchedulingReasons::clear();
    EXPECT_EQ(check(m, s, 0), 0);
    // All 4 windows are taken, which gave 0 above; once the step counts as holding windows, the
    // adapter no longer limits it at all.
    s->windowsHeld = 1;
    EXPECT_EQ(check(m, s, 0), INT_MAX);
    s->windowsHeld = 0;

    // The cast holds because addAdapters makes a QwSwitchAdapter of a spec with slashes.
    static_cast<QwSwitchAdapter*>(m->find_adapter("sw0"))->setReady(0);
    // The report is compared whole, so reasons left by the checks above have to go first.
    SchedulingReasons::clear();
    EXPECT_EQ(w.hard.check_machine(s, m, false), -1);
    string out;
    SchedulingReasons::getReport(out);
    EXPECT_EQ(std::string(out.c_str()), "Machine a2 cannot be used: adapter sw0 is not ready\n");
}

}  // namespace
