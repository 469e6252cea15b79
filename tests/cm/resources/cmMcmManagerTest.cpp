// The MCM manager: its fit test (single modules, one task per module in
// turns, pairs and larger groups once a preference relaxes, the results of
// a preference and of a requirement that cannot be met), the count of
// capacity alone, the task counts per module as tasks start and end, and
// the machine's module summary that machine grouping compares.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/records/cmMachine.h"
#include "cm/resources/cmCpuManager.h"
#include "cm/resources/cmMcmManager.h"
#include "cm/support/MachineTestSupport.h"
#include "cm/support/ProcessorWorld.h"
#include "model/CpuUsage.h"
#include "model/QwAdapter.h"
#include "model/QwMachine.h"
#include "model/RSetReq.h"
#include "model/StepScheduleResult.h"
#include "model/VirtualSpaces.h"

namespace {

using proctest::bits;
using proctest::ProcessorMachine;
using proctest::Shape;
using proctest::take;
using Sets = std::vector<std::vector<int>>;

// For the memory argument, the cases below use 0 for a required affinity and 1 for a preferred
// one. The adapter's name is not set here, so a test that requires one calls setAdpReq on the
// result. Since mcmReq() is part of the returned RSetReq, that object has to live as long as the
// check that reads it.
RSetReq mcmRequest(int cpusPerTask, int memory, int adapter, int spreading = 0) {
    RSetReq r;
    r.setRSetType(RSetReq::RSET_MCM_AFFINITY);
    r.setCpusPerTask(cpusPerTask);
    r.mcmReq().setMemoryAffinity(memory);
    r.mcmReq().setAdapterAffinity(adapter);
    r.mcmReq().setTaskSpreading(spreading);
    return r;
}

// The virtual spaces are shared by the whole process. Resetting them on both sides of a test keeps
// a space inserted by one test, and the range narrowed to it, out of the next.
class McmManagerTest : public ::testing::Test {
  protected:
    void SetUp() override { virtual_spaces().reset(); }
    void TearDown() override { virtual_spaces().reset(); }
};

// The CPUs in used are taken before the check, and min and max bound the number of tasks asked
// for. The rest is what must come back: handedOut lists the CPUs per task, in the order the tasks
// were placed.
struct FitCase {
    const char* name;
    Shape shape;
    std::vector<int> used;
    RSetReq req;
    int min, max;
    int rc, met, level;
    Sets handedOut;
};

TEST_F(McmManagerTest, ModulesAreTriedAloneThenInGroupsAsPreferencesRelax) {
    // A shape of {8, 0, 4} gives module 0 CPUs 0-3 and module 1 CPUs 4-7. In the fourth case two
    // CPUs are free on each, so no module alone can hold a task of four and the pair gives 2, 3,
    // 6, 7. In the last case each module has three free: each serves one task of two, and the
    // leftovers 3 and 7 make the third task. Level 0 means that modules alone sufficed, and -1
    // that a group was needed.
    const std::vector<FitCase> cases = {
        {"required memory affinity: one task per module of four free CPUs", {8, 0, 4}, {},
         mcmRequest(4, 0, 5), 2, 2, 0, 2, 0, {{0, 1, 2, 3}, {4, 5, 6, 7}}},
        {"a module filled before the next", {8, 0, 4}, {}, mcmRequest(2, 0, 5), 3, 3, 0, 3, 0,
         {{0, 1}, {2, 3}, {4, 5}}},
        {"spreading: modules 1, 2, 3, then 1", {12, 0, 4}, {}, mcmRequest(2, 0, 5, 7), 4, 4, 0, 4,
         0, {{0, 1}, {4, 5}, {8, 9}, {2, 3}}},
        {"preferred memory affinity: a task spans two modules", {8, 0, 4}, {0, 1, 4, 5},
         mcmRequest(4, 1, 5), 1, 1, 0, 1, -1, {{2, 3, 6, 7}}},
        {"preferred: the modules first, the spanning task last", {8, 0, 4}, {0, 4},
         mcmRequest(2, 1, 5), 3, 3, 0, 3, -1, {{1, 2}, {5, 6}, {3, 7}}},
    };
    for (const FitCase& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessorMachine m(c.shape);
        for (int cpu : c.used) m.use({cpu});
        std::vector<RSetUsage*> out;
        // Both outputs start at values that no case expects, so a check that left them unwritten
        // would fail the test.
        int met = -1;
        int level = 7;
        EXPECT_EQ(m.mcm().check_usage(c.req.mcmReq(), c.min, c.max, out, nullptr, 0, met, level),
                  c.rc);
        EXPECT_EQ(met, c.met);
        EXPECT_EQ(level, c.level);
        EXPECT_EQ(take(out), c.handedOut);
    }
}

// A requirement that fails reports no task met, even if some would have fitted, while a preference
// returns 0 with the number that did fit.
TEST_F(McmManagerTest, AnUnmetRequirementFailsWithItsReasonAndAnUnmetPreferenceSucceeds) {
    struct Case {
        const char* name;
        std::vector<int> used;
        RSetReq req;
        int min;
        int rc, met, msg;
        const char* lacking;
    };
    // With CPUs 0 to 5 in use, 6 and 7 can hold one task of two, but the minimum is two. As a
    // requirement this gives -1 and met 0; as a preference it gives 0 and met 1, with message 814.
    // A machine with no free CPU at all gives -2 instead of -1.
    const std::vector<Case> cases = {
        {"required, some CPUs free but too few", {0, 1, 2, 3, 4, 5}, mcmRequest(2, 0, 5), 2, -1, 0,
         815, "memory/adapter affinity(cpu)"},
        {"required, every CPU in use", {0, 1, 2, 3, 4, 5, 6, 7}, mcmRequest(2, 0, 5), 1, -2, 0, 815,
         "memory/adapter affinity(cpu)"},
        {"required with an adapter no module has", {}, mcmRequest(2, 0, 3), 1, -1, 0, 815,
         "memory/adapter affinity(adp)"},
        {"preferred, fewer than the minimum", {0, 1, 2, 3, 4, 5}, mcmRequest(2, 1, 5), 2, 0, 1, 814,
         "memory/adapter affinity"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessorMachine m({8, 0, 4});
        for (int cpu : c.used) m.use({cpu});
        RSetReq req = c.req;
        // No module of this machine has an adapter, so naming sw0 makes the adapter the reason,
        // "(adp)", although all the CPUs are free.
        if (req.mcmReq().adapterAffinity() == McmReq::ADP_REQUIRED) req.mcmReq().setAdpReq("sw0", 1);
        StepScheduleResult result;
        // The static setup call below is not given the result object, so the scope over it has to
        // be open first and stay open through the check.
        StepScheduleResult::Scope scope(result);
        StepScheduleResult::setupMachineScheduleResult("m1");
        std::vector<RSetUsage*> out;
        int met = -1;
        int level = 0;
        EXPECT_EQ(m.mcm().check_usage(req.mcmReq(), c.min, 4, out, nullptr, 0, met, level), c.rc);
        EXPECT_EQ(met, c.met);
        const StepScheduleResult::MachineResult* r = result.machineResult("m1");
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->msg, c.msg);
        // The quotes and spaces around the reason are part of the search. Without them the plain
        // "memory/adapter affinity" of the preferred case would also match a text ending in
        // "(cpu)" or "(adp)".
        EXPECT_NE(std::string(r->text.c_str()).find(std::string("\" ") + c.lacking + " \""),
                  std::string::npos)
            << r->text.c_str();
        // A preference may still hand out the tasks it could place, so an empty list is demanded
        // just for the failed requirement.
        if (c.msg == 815) {
            EXPECT_TRUE(out.empty());
        }
        take(out);
    }
}

TEST_F(McmManagerTest, AnotherFabricIsAskedForWhenOnlyTheSingleAdapterFails) {
    ProcessorMachine m({8, 0, 4});
    RSetReq req = mcmRequest(2, 0, 3);
    req.mcmReq().setAdpReq("sn_single", 1);
    std::vector<RSetUsage*> out;
    int met = 0;
    int level = 0;
    // The CPUs are free and no module has the adapter, as in the sw0 case above that returns -1.
    // With sn_single named, the answer is 1, which callers can tell apart from a plain failure.
    EXPECT_EQ(m.mcm().check_usage(req.mcmReq(), 1, 1, out, nullptr, 0, met, level), 1);
}

// A module serves as many tasks near its adapter as the adapter has
// windows free: two windows on sw0 take both tasks onto module 1, one
// window leaves the second task without a module near it.
TEST_F(McmManagerTest, ModulesNearTheNamedAdapterServeAsManyTasksAsItsWindows) {
    for (int windows : {2, 1}) {
        SCOPED_TRACE(windows);
        ProcessorMachine m({8, 0, 4});
        m.machine().adapters().append(new QwSwitchAdapter("sw0", 7, windows));
        // This is a copy, so the adapter added to module 1 takes effect on the machine once the
        // topology is set again.
        ProcessorTopology t = m.machine().processorTopology();
        t.mcms[1].adapters = {"sw0"};
        m.machine().setProcessorTopology(t);
        RSetReq req = mcmRequest(2, 0, 3);
        req.mcmReq().setAdpReq("sw0", 1);
        std::vector<RSetUsage*> out;
        int met = 0;
        int level = 0;
        const int rc = m.mcm().check_usage(req.mcmReq(), 2, 2, out, nullptr, 0, met, level);
        if (windows == 2) {
            EXPECT_EQ(rc, 0);
            // Module 0 is just as free, yet both tasks go to CPUs 4 to 7, because the adapter is
            // on module 1.
            EXPECT_EQ(take(out), (Sets{{4, 5}, {6, 7}}));
        } else {
            EXPECT_NE(rc, 0);
            // One window could serve one task, but the minimum is two, so nothing is counted or
            // handed out.
            EXPECT_EQ(met, 0);
            EXPECT_TRUE(out.empty());
        }
        take(out);
    }
}

// Each module answers which of its adapters a device is; no module: -1.
TEST_F(McmManagerTest, ADeviceBelongsToTheModuleThatHasIt) {
    ProcessorMachine m({8, 0, 4});
    ProcessorTopology t = m.machine().processorTopology();
    t.mcms[1].adapters = {"sw0", "sw1"};
    m.machine().setProcessorTopology(t);
    // The device is second in the module's list, so the search has to go past the first adapter.
    EXPECT_EQ(m.mcm().getDeviceMcmId("sw1"), 1);
    EXPECT_EQ(m.mcm().getDeviceMcmId("eth0"), -1);
    EXPECT_EQ(m.mcm().getDeviceMcmId(nullptr), -1);
}

TEST_F(McmManagerTest, CapacityAloneCountsTheMachineAsEmpty) {
    ProcessorMachine m({8, 0, 4});
    m.use({0, 1, 2, 3, 4, 5, 6, 7});
    std::vector<RSetUsage*> out;
    int met = 0;
    int level = 0;
    RSetReq req = mcmRequest(3, 1, 5);
    // The argument 1 before met asks for capacity alone, so the eight busy CPUs do not matter.
    // Each module of four holds one task of three. The single CPUs left over, one per module,
    // cannot make a third task even as a group, so met is 2. No CPUs are handed out in this mode.
    EXPECT_EQ(m.mcm().check_usage(req.mcmReq(), 1, 4, out, nullptr, 1, met, level), 0);
    EXPECT_EQ(met, 2);
    EXPECT_TRUE(out.empty());
    // With the last shape field false the CPUs no longer limit the count: met reaches the maximum
    // of 4, though four tasks of three would need twelve CPUs.
    ProcessorMachine shared({8, 0, 4, false});
    EXPECT_EQ(shared.mcm().check_usage(req.mcmReq(), 1, 4, out, nullptr, 1, met, level), 0);
    EXPECT_EQ(met, 4);
}

TEST_F(McmManagerTest, AFutureSpaceTakesTheModulesBusyNowFirst) {
    ProcessorMachine m({8, 0, 4});
    m.use({4, 5});
    virtual_spaces().insertSpace(1, 100);
    virtual_spaces().setRange(1, 1);
    // CPUs 4 and 5 are now busy in the present but free in space 1, the one space the range
    // covers. The check therefore picks them ahead of 0 and 1, which leaves the CPUs that are free
    // now to others.
    m.cpu().usedCpus().space(1).clearAll();
    std::vector<RSetUsage*> out;
    int met = 0;
    int level = 0;
    EXPECT_EQ(m.mcm().check_usage(mcmRequest(2, 0, 5).mcmReq(), 1, 1, out, nullptr, 0, met, level),
              0);
    EXPECT_EQ(take(out), (Sets{{4, 5}}));
}

TEST_F(McmManagerTest, TasksCountOnTheModulesTheyTouch) {
    ProcessorMachine m({8, 0, 4});
    cmMcmManager& mcm = m.mcm();
    // CPU 3 is the last of module 0 and CPU 4 the first of module 1, so this one task counts once
    // on each. Decreasing resources raises the task count, and increasing them lowers it.
    CpuUsage* across = new CpuUsage(bits({3, 4}));
    across->get_ref("test");
    mcm.decreaseRealResources(across);
    EXPECT_EQ(mcm.getMCM(0)->taskCount().getReal(), 1);
    EXPECT_EQ(mcm.getMCM(1)->taskCount().getReal(), 1);
    // A null usage changes no count: the single increase that follows brings module 1 back to 0.
    mcm.decreaseRealResources(nullptr);
    mcm.increaseRealResources(across);
    EXPECT_EQ(mcm.getMCM(1)->taskCount().getReal(), 0);
    // Requirements are gathered first and then applied to the virtual counts in one step. The last
    // call takes the same requirements off again.
    mcm.initializeRequirementsOnResources();
    mcm.increaseRequirementsOnResources(across);
    mcm.decreaseVirtualResourcesByRequirements();
    EXPECT_EQ(mcm.getMCM(0)->taskCount().getVirtual(0), 1);
    mcm.increaseVirtualResourcesByRequirements();
    EXPECT_EQ(mcm.getMCM(0)->taskCount().getVirtual(0), 0);
    std::vector<int> ids;
    mcm.getMcmIds(across, ids);
    EXPECT_EQ(ids, (std::vector<int>{0, 1}));
    across->rel_ref("test");
}

TEST_F(McmManagerTest, CombinationsGoThroughPairsThenTheFirstThree) {
    ProcessorMachine m({16, 0, 4});
    const cmMcmManager& mcm = m.mcm();
    std::vector<int> ids{0, 1, 2, 3};
    // The combination is both input and output: each call replaces it with its successor, and 0
    // means there is none.
    std::vector<int> combo{2};
    EXPECT_EQ(mcm.getNextSingleMcmCombination(ids, combo), 1);
    EXPECT_EQ(combo, (std::vector<int>{3}));
    EXPECT_EQ(mcm.getNextSingleMcmCombination(ids, combo), 0);
    // The search for groups goes on from what the single search left in combo. Four modules give
    // six pairs and four triples; the size test ends the loop before the group of all four is
    // recorded.
    std::vector<std::vector<int>> seen;
    while (mcm.getNextMultiMcmCombination(ids, combo) && combo.size() < 4) seen.push_back(combo);
    EXPECT_EQ(seen, (std::vector<std::vector<int>>{{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3},
                                                   {0, 1, 2}, {0, 1, 3}, {0, 2, 3}, {1, 2, 3}}));
}

class McmSummaryTest : public machtest::MachineFixture {};

TEST_F(McmSummaryTest, ModulesSummariseTheirCpusAndPortsPerNetworkInOrder) {
    cmMachine* m = make("mcmsum");
    m->adapters().append(new QwSwitchAdapter("a", 7));
    m->adapters().append(new QwSwitchAdapter("b", 7));
    m->adapters().append(new QwSwitchAdapter("c", 9));
    m->adapters().append(new QwSwitchAdapter("d", 3));
    ProcessorTopology t;
    // Summaries are ordered by CPU count, then by ports, not by module number. Module 1 with two
    // CPUs comes first, then module 2, then module 0. Adapters a and b share network 7 and count
    // as two ports there. The name "gone" matches no adapter of the machine and adds no port.
    t.mcms = {{0, bits({0, 1, 2, 3}), {"a", "b", "c"}},
              {1, bits({4, 5}), {}},
              {2, bits({6, 7, 8, 9}), {"d", "gone"}}};
    m->setProcessorTopology(t);
    const McmMgrSummary_t& s = *m->getMcmMgrSummary();
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[0]->numCpus, 2);
    EXPECT_EQ(s[1]->numCpus, 4);
    EXPECT_EQ(s[1]->ports, (std::map<uint64_t, int>{{3, 1}}));  // network 3 before 7
    EXPECT_EQ(s[2]->ports, (std::map<uint64_t, int>{{7, 2}, {9, 1}}));
    EXPECT_EQ(m->getPCoreMgrSiblingCnt(), -1);
    // A topology without cores gave -1 above. Here the empty first core is passed over and the
    // second gives 2.
    t.cores = {bits({}), bits({0, 1})};
    m->setProcessorTopology(t);
    EXPECT_EQ(m->getPCoreMgrSiblingCnt(), 2);
}

}  // namespace
