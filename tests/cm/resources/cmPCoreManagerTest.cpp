// The processor-core manager: the refusals of a core request, the
// combinations of cores tried for each task (cores taken drop out, larger
// combinations when CPUs are spread over cores, the iteration cap), the
// fallback to plain CPUs, the per-core masks, the sibling count, and the
// running and exclusive task counts as tasks start and end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/resources/cmCpuManager.h"
#include "cm/resources/cmPCoreManager.h"
#include "cm/support/MachineTestSupport.h"
#include "cm/support/ProcessorWorld.h"
#include "log/Log.h"
#include "model/CpuUsage.h"
#include "model/QwMachine.h"
#include "model/RSetReq.h"
#include "model/StepScheduleResult.h"
#include "model/VirtualSpaces.h"

namespace {

using proctest::bits;
using proctest::numbers;
using proctest::ProcessorMachine;
using proctest::Shape;
using proctest::take;
using Sets = std::vector<std::vector<int>>;

// In the cases below mode 1 asks for count cores per task, and mode 2 for count CPUs spread over
// cores. With cpusPerCore at 0 a core is taken whole; otherwise that many of its CPUs are used. A
// nonzero fallback lets the request be met with plain CPUs when cores do not suffice.
PCoreReq coreReq(int mode, int count, int cpusPerCore = 0, int fallback = 0, int threads = 0) {
    PCoreReq r;
    r.setCoreMode(mode);
    r.setCountPerTask(count);
    r.setCpusPerCore(cpusPerCore);
    r.setFallback(fallback);
    r.setParallelThreads(threads);
    return r;
}

// One test narrows the range of virtual spaces to space 1, while others count in the present, so
// the shared spaces are reset around each test.
class PCoreManagerTest : public ::testing::Test {
  protected:
    void SetUp() override { virtual_spaces().reset(); }
    void TearDown() override { virtual_spaces().reset(); }
};

struct Refusal {
    const char* name;
    Shape shape;
    PCoreReq req;
    bool emptyMask;
    int msg;
    const char* text;
};

// Every row asks for two tasks, which is why the expected texts speak of 0 of 2. A refusal hands
// out nothing and leaves its message number and text in the machine's result.
TEST_F(PCoreManagerTest, RequestsTheMachineCannotMeetAreRefusedWithTheirResults) {
    const char* a =
        "The \" %s \"  requirement of this job step cannot be satisfied on this machine because of "
        " the following reason : \" %s \".  The resource requirement can be satisfied for only 0 "
        "of the 2 tasks requested.\n";
    // Each replacement takes the first "%s" still in the text, so the requirement has to be filled
    // in before the reason.
    auto textA = [&](const char* what, const char* why) {
        std::string t(a);
        t.replace(t.find("%s"), 2, what);
        t.replace(t.find("%s"), 2, why);
        return t;
    };
    std::string b = textA("processor core affinity", "SMT is not enabled on this machine");
    // This text has one space before its last sentence where the others have two. The position
    // found is the first of the two spaces, and both are replaced by one.
    b.replace(b.find("  The resource"), 2, " ");
    // The last shape field is the SMT state: 2 where it is not supported, 0 where it is off, 1
    // where it is on. Cores here have two CPUs, so four CPUs per core cannot be met, nor can three
    // threads on one core. Without SMT a core counts as one CPU for threads, so even two threads
    // on one core are refused. Thread refusals carry 791 rather than 796.
    const std::vector<std::pair<Refusal, std::string>> cases = {
        {{"SMT not supported", {8, 2, 0, true, 2}, coreReq(1, 1), false, 796, nullptr},
         textA("processor core affinity", "SMT is not support on this machine")},
        {{"a mask with no CPU", {8, 2, 0, true, 1}, coreReq(1, 1), true, 815, nullptr},
         "This machine cannot meet the \" processor core affinity \" request of this step. The "
         "number of tasks meeting the requirement = 0, needed = 2 .\n"},
        {{"CPUs per core without SMT", {8, 2, 0, true, 0}, coreReq(1, 1, 2), false, 796, nullptr},
         b},
        {{"more CPUs per core than a core has", {8, 2, 0, true, 1}, coreReq(1, 1, 4), false, 796,
          nullptr},
         textA("processor core affinity", "The number of cpus per core requested cannot be met")},
        {{"more parallel threads than the cores' CPUs", {8, 2, 0, true, 1}, coreReq(1, 1, 0, 0, 3),
          false, 791, nullptr},
         textA("Parallel Threads",
               "The number of cpus from requested Cores are not enough to bind requested Parallel "
               "Threads")},
        {{"more parallel threads than cores without SMT", {8, 2, 0, true, 0},
          coreReq(1, 1, 0, 0, 2), false, 791, nullptr},
         textA("Parallel Threads",
               "The number of cpus from requested Cores are not enough to bind requested Parallel "
               "Threads")},
    };
    for (const auto& [c, text] : cases) {
        SCOPED_TRACE(c.name);
        ProcessorMachine m(c.shape);
        StepScheduleResult result;
        StepScheduleResult::Scope scope(result);
        StepScheduleResult::setupMachineScheduleResult("m1");
        std::vector<CpuUsage*> out;
        BitArray none;
        int found = -7;
        // The return value is the number of tasks placed, unlike the module manager's check, where
        // 0 means success. A null mask sets no limit on the CPUs, while a mask without any CPU
        // refuses the request.
        EXPECT_EQ(m.cores().check_usage(c.req, 2, 2, out, c.emptyMask ? &none : nullptr, 0, found),
                  0);
        EXPECT_TRUE(out.empty());
        const StepScheduleResult::MachineResult* r = result.machineResult("m1");
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->msg, c.msg);
        // The whole text is compared, so its double spaces and final newline count too.
        EXPECT_EQ(std::string(r->text.c_str()), text);
    }
}

// Here expected is the number of tasks returned, which may lie below max as long as it reaches
// min.
struct FitCase {
    const char* name;
    Shape shape;
    std::vector<int> used;
    PCoreReq req;
    int min, max;
    int expected;
    Sets handedOut;
};

TEST_F(PCoreManagerTest, CombinationsOfCoresGiveEachTaskItsCpus) {
    // Cores of two hold CPUs 0-1, 2-3, 4-5 and 6-7. In the second case busy CPU 2 rules out core
    // 1, so the task takes cores 0 and 2; core 3 is left alone and makes no second task. In the
    // fourth case 0, 2, 4, 6 and 7 are free. A pair of cores yields at most three CPUs, so the
    // search moves on to triples, and cores 0, 1 and 3 give 0, 2, 6 and 7. In the last case a
    // count of one CPU takes both CPUs of a core.
    const std::vector<FitCase> cases = {
        {"whole cores: a task on cores 1 and 2, the next on 3 and 4", {8, 2, 0, true, 1}, {},
         coreReq(1, 2), 2, 2, 2, {{0, 1, 2, 3}, {4, 5, 6, 7}}},
        {"a core with a busy CPU is not whole", {8, 2, 0, true, 1}, {2}, coreReq(1, 2), 1, 2, 1,
         {{0, 1, 4, 5}}},
        {"CPUs per core: the first free ones of each core", {8, 4, 0, true, 1}, {0},
         coreReq(1, 1, 2), 2, 2, 2, {{1, 2}, {4, 5}}},
        {"CPUs spread over cores: pairs fail, then triples", {8, 2, 0, true, 1}, {1, 3, 5},
         coreReq(2, 4), 1, 1, 1, {{0, 2, 6, 7}}},
        {"CPUs of a core request on a machine without SMT count as whole cores",
         {8, 2, 0, true, 0}, {}, coreReq(2, 1), 1, 4, 4, {{0, 1}, {2, 3}, {4, 5}, {6, 7}}},
    };
    for (const FitCase& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessorMachine m(c.shape);
        for (int cpu : c.used) m.use({cpu});
        std::vector<CpuUsage*> out;
        int found = 0;
        EXPECT_EQ(m.cores().check_usage(c.req, c.min, c.max, out, nullptr, 0, found), c.expected);
        EXPECT_EQ(take(out), c.handedOut);
    }
}

TEST_F(PCoreManagerTest, CoresOfAPlacedTaskCountItAndLeaveTheCandidates) {
    ProcessorMachine m({8, 2, 0, true, 1});
    std::vector<CpuUsage*> out;
    int found = 0;
    EXPECT_EQ(m.cores().check_usage(coreReq(1, 2), 1, 1, out, nullptr, 0, found), 1);
    // The one task placed spans two cores and is counted on both; core 2, which was not needed,
    // stays at 0.
    const auto& cores = m.cores().cores();
    EXPECT_EQ(cores[0]->fitTaskCount(), 1);
    EXPECT_EQ(cores[1]->fitTaskCount(), 1);
    EXPECT_EQ(cores[2]->fitTaskCount(), 0);
    take(out);
}

TEST_F(PCoreManagerTest, TooFewCoresFallBackToCpusOrFailWithTheTasksFound) {
    {
        // Two cores make one task of two whole cores; the fallback counts
        // two tasks of two CPUs.
        ProcessorMachine m({4, 2, 0, true, 2});
        std::vector<CpuUsage*> out;
        int found = 0;
        // Without the fallback argument, a machine in this SMT state is refused in the test of
        // refusals above. With it, the count of two is read as two CPUs per task, so four CPUs
        // serve both tasks.
        EXPECT_EQ(m.cores().check_usage(coreReq(1, 2, 0, 1), 2, 2, out, nullptr, 0, found), 2);
        EXPECT_EQ(take(out), (Sets{{0, 1}, {2, 3}}));
    }
    {
        ProcessorMachine m({4, 2, 0, true, 1});
        StepScheduleResult result;
        StepScheduleResult::Scope scope(result);
        StepScheduleResult::setupMachineScheduleResult("m1");
        std::vector<CpuUsage*> out;
        int found = -1;
        EXPECT_EQ(m.cores().check_usage(coreReq(1, 2), 2, 2, out, nullptr, 0, found), 0);
        EXPECT_TRUE(out.empty());
        // The return value and the empty list say that the minimum was missed, while found still
        // tells that one task would have fitted. The message quotes the same number.
        EXPECT_EQ(found, 1);
        const StepScheduleResult::MachineResult* r = result.machineResult("m1");
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->msg, 796);
        EXPECT_NE(std::string(r->text.c_str()).find("not enough processor cores available on this "
                                                    "machine \".  The resource requirement can be "
                                                    "satisfied for only 1 of the 2"),
                  std::string::npos);
    }
}

// Combinations of four among thirty cores, each holding a busy CPU: the
// search gives up after its cap instead of trying all 27,405.
TEST_F(PCoreManagerTest, TheSearchEndsAtItsCombinationCap) {
    ProcessorMachine m({60, 2, 0, true, 1});
    // The step of two takes the first CPU of each core, so no core is whole and no combination can
    // succeed before the cap is reached.
    for (int c = 0; c < 60; c += 2) m.use({c});
    // The capture has to exist before the check, as the message is written during the search.
    machtest::Capture log(dbg::PARAMS);
    std::vector<CpuUsage*> out;
    int found = -1;
    EXPECT_EQ(m.cores().check_usage(coreReq(1, 4), 1, 1, out, nullptr, 0, found), 0);
    EXPECT_EQ(found, 0);
    EXPECT_TRUE(log.has("AFNT:#cmPCoreManager# The maximium iterations over processor core "
                        "combinations reached. Could not find enough processor cores.\n"));
}

TEST_F(PCoreManagerTest, AFutureSpaceTriesTheCoresBusyNowFirst) {
    ProcessorMachine m({8, 2, 0, true, 1});
    m.use({4, 5});
    virtual_spaces().insertSpace(1, 100);
    virtual_spaces().setRange(1, 1);
    m.cpu().usedCpus().space(1).clearAll();  // free again by V1
    std::vector<CpuUsage*> out;
    int found = 0;
    EXPECT_EQ(m.cores().check_usage(coreReq(1, 1), 1, 1, out, nullptr, 0, found), 1);
    // On an empty machine the first core, CPUs 0 and 1, would be taken. Core 2 is chosen because
    // it is busy now and free in space 1, so cores that are free now stay available.
    EXPECT_EQ(take(out), (Sets{{4, 5}}));
}

TEST_F(PCoreManagerTest, TheMaskTakesTheFirstFreeCpusOfCoresThatHaveEnough) {
    ProcessorMachine m({12, 4, 0, true, 1});
    m.use({0, 5, 6});
    // With 0, 5 and 6 in use, the cores of four have 1-3, 4 and 7, and 8-11 free, and the first
    // two of each make the mask. Asked for three, the middle core has too few and gives none at
    // all, not its two. With the second argument 1 the CPUs in use count as free. Zero CPUs per
    // core gives an empty mask.
    EXPECT_EQ(numbers(m.cores().getCpusPerPCoreMask(2, 0)), (std::vector<int>{1, 2, 4, 7, 8, 9}));
    EXPECT_EQ(numbers(m.cores().getCpusPerPCoreMask(3, 0)), (std::vector<int>{1, 2, 3, 8, 9, 10}));
    EXPECT_EQ(numbers(m.cores().getCpusPerPCoreMask(2, 1)), (std::vector<int>{0, 1, 4, 5, 8, 9}));
    EXPECT_TRUE(m.cores().getCpusPerPCoreMask(0, 0).isEmpty());
}

TEST_F(PCoreManagerTest, TheSiblingCountIsTheFirstNonEmptyCore) {
    ProcessorMachine m({8, 4, 0, true, 1});
    EXPECT_EQ(m.cores().getSiblingCnt(), 4);
    // A manager without cores answers 0, whereas a machine whose shape has no cores has no core
    // manager to ask.
    PCoreManager empty;
    EXPECT_EQ(empty.getSiblingCnt(), 0);
    ProcessorMachine none({8, 0, 0, true, 1});
    EXPECT_FALSE(none.machine().hasPCoreManager());
}

TEST_F(PCoreManagerTest, TasksCountOnTheCoresTheyTouchAndStrictOnesHoldThemExclusively) {
    ProcessorMachine m({8, 2, 0, true, 1});
    cmPCoreManager& cores = m.cores();
    // CPU 1 belongs to core 0 and CPU 2 to core 1, so the task is counted on both and core 2 stays
    // at 0. The reference is held to the end because the same usage is passed to several calls.
    CpuUsage* u = new CpuUsage(bits({1, 2}));
    u->get_ref("test");
    cores.decreaseRealResources(u, coreReq(1, 1));
    cores.decreaseRealResources(u, coreReq(1, 1, 0, 1));  // may fall back: not exclusive
    const auto& c = cores.cores();
    EXPECT_EQ(c[0]->runningTasks().getReal(), 2);
    EXPECT_EQ(c[1]->runningTasks().getReal(), 2);
    EXPECT_EQ(c[2]->runningTasks().getReal(), 0);
    EXPECT_EQ(c[0]->exclusiveTasks().getReal(), 1);
    // The request has to match the one the task started with, since it decides whether the
    // exclusive count drops too. Ending the strict task leaves the one with the fallback: running
    // 1, exclusive 0.
    cores.increaseRealResources(u, coreReq(1, 1));
    EXPECT_EQ(c[1]->runningTasks().getReal(), 1);
    EXPECT_EQ(c[1]->exclusiveTasks().getReal(), 0);
    cores.initializeRequirementsOnResources();
    cores.increaseRequirementsOnResources(u, coreReq(1, 1));
    cores.decreaseVirtualResourcesByRequirements();
    // The virtual count includes the task still running: 1 real and 1 required make 2. The
    // exclusive count is 0 real and 1 required. Taking the requirements off again leaves the
    // running task's 1.
    EXPECT_EQ(c[0]->runningTasks().getVirtual(0), 2);
    EXPECT_EQ(c[0]->exclusiveTasks().getVirtual(0), 1);
    cores.increaseVirtualResourcesByRequirements();
    EXPECT_EQ(c[0]->runningTasks().getVirtual(0), 1);
    u->rel_ref("test");
}

}  // namespace
