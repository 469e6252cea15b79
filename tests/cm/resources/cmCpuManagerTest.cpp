// The CPU manager: the real, per-space and required CPU sets as tasks start
// and end and placements are charged, the clash test of the preemption
// code, and check_usage's count and hand-out of CPUs (free CPUs first when
// CPUs are shared, the CPUs busy now first at a future space, the caps).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/resources/cmCpuManager.h"
#include "cm/support/ProcessorWorld.h"
#include "model/CpuUsage.h"
#include "model/StepScheduleResult.h"
#include "model/VirtualSpaces.h"

namespace {

using proctest::bits;
using proctest::numbers;
using proctest::ProcessorMachine;
using proctest::Shape;
using proctest::take;
using Sets = std::vector<std::vector<int>>;

// The virtual spaces are one set shared by the whole process, so the fixture resets them before
// and after every test; a span left by one test would otherwise change which sets the next one
// reads and charges.
class CpuManagerTest : public ::testing::Test {
  protected:
    void SetUp() override { virtual_spaces().reset(); }
    void TearDown() override { virtual_spaces().reset(); }
    // Spaces V0..V(n-1), the range current..last.
    static void spaces(int n, int current, int last) {
        // V0 is there after a reset, so the loop starts at 1: spaces(3, 1, 2) adds V1 at 100 and
        // V2 at 200, then sets the range to 1..2.
        for (int i = 1; i < n; ++i) virtual_spaces().insertSpace(i, 100 * i);
        virtual_spaces().setRange(current, last);
    }
    // The usage comes back holding one reference under the tag "test"; the caller must drop it
    // with rel_ref under the same tag.
    static CpuUsage* usage(std::initializer_list<int> cpus) {
        CpuUsage* u = new CpuUsage(bits(cpus));
        u->get_ref("test");
        return u;
    }
};

// One call of check_usage on a fresh machine. p is the CPUs per task, q the fewest tasks that will
// do, r the most wanted; mode 1 leaves the CPUs in use out of account. The result is the number of
// tasks that fit, or 0 when that is below q.
struct FitCase {
    const char* name;
    Shape shape;
    std::vector<int> usedNow;
    int lastReleased;
    int p, q, r, mode;
    int expected;
    Sets handedOut;
};

TEST_F(CpuManagerTest, CheckUsageCountsAndHandsOutCpusAtNow) {
    const std::vector<FitCase> cases = {
        {"service mode 1 counts the machine as empty", {8, 0, 0, true, 1}, {0, 1, 2, 3}, -1, 3, 1, 4,
         1, 2, {{0, 1, 2}, {3, 4, 5}}},
        {"consumable CPUs take only free CPUs", {8, 0, 0, true, 1}, {1}, -1, 2, 1, 2, 0, 2,
         {{0, 2}, {3, 4}}},
        {"consumable CPUs cap the count by the free ones", {8, 0, 0, true, 1}, {0, 1, 2}, -1, 2, 1,
         4, 0, 2, {{3, 4}, {5, 6}}},
        {"shared CPUs: too few beside the free ones, every CPU is handed out", {4, 0, 0, false, 1},
         {1}, 1, 1, 4, 4, 0, 4, {{0}, {1}, {2}, {3}}},
        {"shared CPUs: the busy ones after the last released join the free ones",
         {4, 0, 0, false, 1}, {0, 1}, 0, 1, 3, 3, 0, 3, {{1}, {2}, {3}}},
        {"no CPU per task: every usage holds the whole set, used CPUs too (mode 0)",
         {4, 0, 0, true, 1}, {0}, -1, 0, 1, 2, 0, 2, {{0, 1, 2, 3}, {0, 1, 2, 3}}},
        {"no CPU per task: every usage holds the whole set (mode 1)", {4, 0, 0, true, 1}, {0}, -1,
         0, 1, 2, 1, 2, {{0, 1, 2, 3}, {0, 1, 2, 3}}},
        {"fewer than the minimum fit: none", {4, 0, 0, true, 1}, {0, 1, 2}, -1, 2, 1, 2, 0, 0, {}},
    };
    for (const FitCase& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessorMachine m(c.shape);
        for (int cpu : c.usedNow) m.use({cpu});
        // Set directly, after the uses, since no CPU is really released in these cases.
        m.cpu().setLastReleasedCpu(c.lastReleased);
        std::vector<CpuUsage*> out;
        EXPECT_EQ(m.cpu().check_usage(c.p, c.q, c.r, out, nullptr, c.mode), c.expected);
        EXPECT_EQ(take(out), c.handedOut);
    }
}

// At a future space a task takes first the CPUs busy now and free by then.
TEST_F(CpuManagerTest, AFutureSpaceHandsOutTheCpusBusyNowFirst) {
    {
        ProcessorMachine m({4, 0, 0, true, 1});
        m.use({0, 1});
        // With the range starting at V1, the check asks what is free there and no longer what is
        // free now.
        spaces(2, 1, 1);
        m.cpu().usedCpus().space(1).clearAll();  // free again by V1
        std::vector<CpuUsage*> out;
        EXPECT_EQ(m.cpu().check_usage(2, 1, 2, out, nullptr, 0), 2);
        EXPECT_EQ(take(out), (Sets{{0, 1}, {2, 3}}));
    }
    // The second block inserts V1 again, so the first one's spaces must go before it.
    virtual_spaces().reset();
    {
        // The rest of the busy CPUs is filled from the lowest deferred ones.
        ProcessorMachine m({4, 0, 0, true, 1});
        // One busy CPU cannot fill a task of 2, so CPU 0 has to be joined by a CPU that is free
        // now.
        m.use({0});
        spaces(2, 1, 1);
        m.cpu().usedCpus().space(1).clearAll();
        std::vector<CpuUsage*> out;
        EXPECT_EQ(m.cpu().check_usage(2, 1, 2, out, nullptr, 0), 2);
        EXPECT_EQ(take(out), (Sets{{0, 3}, {1, 2}}));
    }
}

TEST_F(CpuManagerTest, AnEmptyWorkSetOrAShortfallWithAMaskStoresNoResult) {
    ProcessorMachine m({4, 0, 0, true, 1});
    StepScheduleResult result;
    StepScheduleResult::Scope scope(result);
    StepScheduleResult::setupMachineScheduleResult("m1");
    std::vector<CpuUsage*> out;
    // The machine has CPUs 0 to 3, so a mask of CPU 9 leaves nothing to work with. The next mask
    // leaves one CPU for a task that needs two. Naming the machine beforehand creates no record by
    // itself, hence the count of 0.
    BitArray outside = bits({9});
    EXPECT_EQ(m.cpu().check_usage(1, 1, 1, out, &outside, 0), 0);
    BitArray one = bits({2});
    EXPECT_EQ(m.cpu().check_usage(2, 1, 1, out, &one, 0), 0);
    EXPECT_EQ(result.machineCount(), 0);
    EXPECT_TRUE(out.empty());

    // Without a mask the shortfall is recorded: 4 CPUs at 3 per task hold 1 task, and 2 are
    // needed.
    EXPECT_EQ(m.cpu().check_usage(3, 2, 2, out, nullptr, 0), 0);
    const StepScheduleResult::MachineResult* r = result.machineResult("m1");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->msg, 815);
    EXPECT_EQ(std::string(r->text.c_str()),
              "This machine cannot not meet the RSet/CPU request of this step. The number of tasks "
              "meeting the requirement = 1, needed = 2.");
}

// The hand-out looks at 10,002 CPU positions at the most, even when shared
// CPUs would let it go round the machine again and again.
TEST_F(CpuManagerTest, TheHandOutStopsAfterItsPositionCap) {
    ProcessorMachine m({5000, 0, 0, false, 1});
    std::vector<CpuUsage*> out;
    // At one CPU per task each position yields one usage, so the list ends at the cap while the
    // returned count is still 20000. The count can therefore be larger than the list.
    EXPECT_EQ(m.cpu().check_usage(1, 1, 20000, out, nullptr, 0), 20000);
    EXPECT_EQ(static_cast<int>(out.size()), cmCpuManager::kMaxPositions);
    take(out);
    // A task wider than the machine never completes: the walk still ends.
    ProcessorMachine small({2, 0, 0, false, 1});
    EXPECT_EQ(small.cpu().check_usage(3, 1, 1, out, nullptr, 0), 1);
    EXPECT_TRUE(out.empty());
}

TEST_F(CpuManagerTest, RealChargesReachNowAndEverySpaceAndReleasesRememberTheHighestCpu) {
    spaces(3, 1, 2);
    ProcessorMachine m({8, 0, 0, true, 1});
    cmCpuManager& cpu = m.cpu();
    CpuUsage* a = usage({2, 5});
    cpu.decreaseRealResources(a);
    EXPECT_EQ(numbers(cpu.usedCpus().real()), (std::vector<int>{2, 5}));
    // V0 lies before the range 1..2 and is charged all the same: a real charge goes to every
    // space, not just to the span.
    for (int s = 0; s < 3; ++s) EXPECT_EQ(numbers(cpu.usedCpus().space(s)), (std::vector<int>{2, 5}));
    cpu.increaseRealResources(a);
    EXPECT_TRUE(cpu.usedCpus().real().isEmpty());
    EXPECT_TRUE(cpu.usedCpus().space(2).isEmpty());
    EXPECT_EQ(cpu.lastReleasedCpu(), 5);
    // Releasing an empty usage must leave the remembered CPU at 5, as it has no highest CPU to
    // offer.
    CpuUsage* none = usage({});
    cpu.increaseRealResources(none);
    EXPECT_EQ(cpu.lastReleasedCpu(), 5);
    // A usage numbered past the machine's arrays grows them.
    CpuUsage* far = usage({70});
    cpu.decreaseRealResources(far);
    EXPECT_TRUE(cpu.usedCpus().real().test(70));
    EXPECT_GE(cpu.usedCpus().space(0).size(), 71);
    for (CpuUsage* u : {a, none, far}) u->rel_ref("test");
}

TEST_F(CpuManagerTest, RequirementsMoveIntoTheSpanOrTheRealSet) {
    spaces(3, 1, 2);
    ProcessorMachine m({8, 0, 0, true, 1});
    cmCpuManager& cpu = m.cpu();
    CpuUsage* a = usage({0, 1});
    CpuUsage* b = usage({1, 3});
    cpu.initializeRequirementsOnResources();
    cpu.increaseRequirementsOnResources(a);
    cpu.increaseRequirementsOnResources(b);
    // The required set keeps one bit per CPU and no count. Taking {0, 1} out of {0, 1, 3} clears
    // CPU 1 too, although b also asked for it, and leaves {3}.
    cpu.decreaseRequirementsOnResources(a);
    EXPECT_EQ(numbers(cpu.usedCpus().required()), (std::vector<int>{3}));
    cpu.increaseRequirementsOnResources(a);
    // Decreasing resources means marking CPUs as used. The virtual form marks the required ones in
    // V1 and V2 and leaves V0 alone; the real form further down reaches the real set and V0 as
    // well.
    cpu.decreaseVirtualResourcesByRequirements();
    EXPECT_TRUE(cpu.usedCpus().space(0).isEmpty());
    EXPECT_EQ(numbers(cpu.usedCpus().space(1)), (std::vector<int>{0, 1, 3}));
    EXPECT_EQ(numbers(cpu.usedCpus().space(2)), (std::vector<int>{0, 1, 3}));
    cpu.increaseVirtualResourcesByRequirements();
    EXPECT_TRUE(cpu.usedCpus().space(1).isEmpty());
    cpu.decreaseRealResourcesByRequirements();
    EXPECT_EQ(numbers(cpu.usedCpus().real()), (std::vector<int>{0, 1, 3}));
    EXPECT_EQ(numbers(cpu.usedCpus().space(0)), (std::vector<int>{0, 1, 3}));
    cpu.increaseRealResourcesByRequirements();
    EXPECT_TRUE(cpu.usedCpus().real().isEmpty());
    cpu.initializeRequirementsOnResources();
    EXPECT_TRUE(cpu.usedCpus().required().isEmpty());
    a->rel_ref("test");
    b->rel_ref("test");
}

TEST_F(CpuManagerTest, ANewSpaceCopiesTheOneBeforeIt) {
    spaces(3, 0, 2);
    ProcessorMachine m({8, 0, 0, true, 1});
    cmCpuManager& cpu = m.cpu();
    cpu.usedCpus().real() = bits({4});
    // Space 0 has none before it and is copied from the real set. Space 2 is copied from space 1,
    // and the differing CPUs 4 and 6 show which source was read.
    cpu.initializeVirtualResources(0);
    EXPECT_EQ(numbers(cpu.usedCpus().space(0)), (std::vector<int>{4}));
    cpu.usedCpus().space(1) = bits({6});
    cpu.initializeVirtualResources(2);
    EXPECT_EQ(numbers(cpu.usedCpus().space(2)), (std::vector<int>{6}));
}

// True means the usage can be placed. Each false below has a single cause, because the set that
// caused the one before is cleared or replaced first.
TEST_F(CpuManagerTest, AUsageClashesWithUseOverTheSpanOrWithTheRequiredSet) {
    spaces(3, 1, 2);
    ProcessorMachine m({8, 0, 0, true, 1});
    cmCpuManager& cpu = m.cpu();
    CpuUsage* a = usage({2});
    EXPECT_TRUE(cpu.test_schedule_with_requirements(a));
    cpu.usedCpus().space(0) = bits({2});  // before the span: no clash
    EXPECT_TRUE(cpu.test_schedule_with_requirements(a));
    cpu.usedCpus().space(2) = bits({2});
    EXPECT_FALSE(cpu.test_schedule_with_requirements(a));
    cpu.usedCpus().space(2).clearAll();
    cpu.usedCpus().required() = bits({2});  // required, used nowhere
    EXPECT_FALSE(cpu.test_schedule_with_requirements(a));
    // The usage wants CPU 2, which is now free of any clash. The answer is still false, because
    // the required set itself meets a CPU in use at V1.
    cpu.usedCpus().required() = bits({5});
    cpu.usedCpus().space(1) = bits({5});  // a required CPU used in the span
    EXPECT_FALSE(cpu.test_schedule_with_requirements(a));
    a->rel_ref("test");
}

}  // namespace
