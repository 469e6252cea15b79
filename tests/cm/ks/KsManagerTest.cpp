// The Kestrane manager's own work: the drain file, the control system's
// jobs and the step counts.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>

#include "cm/ks/support/KsWorld.h"
#include "cm/support/CmTestSupport.h"
#include "model/Step.h"
#include "peers/ChildProcess.h"

namespace {

using kstest::KsWorld;
using kstest::machineText;

// QW_BP_DRAIN_FILE set for a scope (unset when the value is null).
class DrainVariable {
  public:
    explicit DrainVariable(const char* value) {
        const char* old = getenv("QW_BP_DRAIN_FILE");
        had_ = old != nullptr;
        // The value is copied into a string because a later setenv or unsetenv may overwrite or
        // free the storage that getenv points into.
        if (had_) old_ = old;
        if (value)
            setenv("QW_BP_DRAIN_FILE", value, 1);
        else
            unsetenv("QW_BP_DRAIN_FILE");
    }
    // had_ tells a variable that was unset from one that was set to an empty value, so each is put
    // back as it was found. Scopes that nest must end in reverse order, which block scope gives.
    ~DrainVariable() {
        if (had_)
            setenv("QW_BP_DRAIN_FILE", old_.c_str(), 1);
        else
            unsetenv("QW_BP_DRAIN_FILE");
    }

  private:
    bool had_ = false;
    std::string old_;
};

// Lists the ids of the drained base partitions in the order of m.BPs. On the way it checks that
// the three records of a drain agree for each one: the drained field, drainedMark and the
// machine's drainedBPTable. A change that updates only one of them fails here in every test that
// uses this helper.
std::vector<std::string> drained(cmKsMachine& m) {
    std::vector<std::string> out;
    for (KsBP* b : m.BPs) {
        auto* bp = static_cast<cmKsBP*>(b);
        EXPECT_EQ(bp->drained != 0, bp->drainedMark);
        EXPECT_EQ(bp->drainedMark, m.drainedBPTable.contains(bp->id));
        if (bp->drainedMark) out.push_back(bp->id.str());
    }
    return out;
}

TEST(KsDrainFile, PatternsOfTheFile) {
    KsWorld w(machineText(4, 1, 1));
    ASSERT_EQ(w.load(1), 0);
    cmKsMachine& m = w.machine();
    qwpeers::PrivateDir dir("qwks");
    const std::string file = dir.file("drain");
    // A pattern need not cover the whole id: R1 drains R100. Blanks around a pattern are dropped,
    // blank lines drain nothing, and text after a # is not cut off, or R0 would drain R000. The
    // two long lines stand on either side of a limit: after 254 characters the next line is still
    // read and R200 is drained, while 255 characters end the reading, so R1 before them counts and
    // R2 after them does not.
    struct Case {
        std::string text;
        std::vector<std::string> drained;
    } cases[] = {
        {"  R1..  \n", {"R100"}},
        {"R[23]\n\n   \n", {"R200", "R300"}},
        {"R0 # not this one\nR3\n", {"R300"}},
        {"R1\n" + std::string(255, 'x') + "\nR2\n", {"R100"}},
        {std::string(254, 'y') + "\nR2\n", {"R200"}},
        {"(\nR0\n", {"R000"}},  // a line that is no expression is left out
        {"", {}},
    };
    DrainVariable var(file.c_str());
    // All cases run on one machine, so each exact list also shows that the marks of the case
    // before were cleared. The empty file comes last and must clear R000.
    for (const Case& c : cases) {
        // The stream is a temporary that truncates the file and is closed at the end of this
        // statement, so the text is on disk before the manager reads it.
        std::ofstream(file) << c.text;
        EXPECT_EQ(w.manager().readBPDrainFile(&m), 0) << c.text.substr(0, 20);
        EXPECT_EQ(drained(m), c.drained) << c.text.substr(0, 20);
    }
}

TEST(KsDrainFile, UnsetEmptyOrUnreadableUndrainsEverything) {
    KsWorld w(machineText(2, 1, 1));
    ASSERT_EQ(w.load(1), 0);
    cmKsMachine& m = w.machine();
    qwpeers::PrivateDir dir("qwks");
    const std::string file = dir.file("drain");
    std::ofstream(file) << "R\n";
    cmtest::LogCapture log(0x20000);
    for (const char* value : {static_cast<const char*>(nullptr), "", "/no/such/drain/file"}) {
        {
            // Both base partitions are drained first, so that the failing read below has marks to
            // clear. The block ends this setting before the next one begins.
            DrainVariable var(file.c_str());
            ASSERT_EQ(w.manager().readBPDrainFile(&m), 0);
            ASSERT_EQ(drained(m).size(), 2u);
        }
        DrainVariable var(value);
        EXPECT_EQ(w.manager().readBPDrainFile(&m), -1);
        EXPECT_TRUE(drained(m).empty());
    }
    // The null and the empty value both count as not set, hence two messages. The path that does
    // not exist gets the other message, with errno 2, which is ENOENT.
    EXPECT_EQ(log.count("Environment variable, QW_BP_DRAIN_FILE, is not set"), 2);
    EXPECT_EQ(log.count("Cannot open drain bp file, /no/such/drain/file. errno=2"), 1);
}

TEST(KsJobs, TheMapsOfTheControlSystemsJobs) {
    KsWorld w(
        machineText(1, 1, 1,
                    "job s.1.0 partition = P1\njob s.1.0 state = 2\njob s.1.0 number = 11\n"
                    "job s.2.0 partition = P2\njob s.2.0 state = 3\njob s.2.0 number = 12\n"
                    "job s.3.0 state = 1\njob s.3.0 number = 13\n"
                    "job s.4.0 partition = P4\njob s.4.0 state = 5\njob s.4.0 number = 14\n"));
    ASSERT_TRUE(w.ok()) << w.error();
    std::vector<string> steps{string("s.2.0"), string("s.9.0"), string("s.1.0")};
    // The answers are matched to steps by position. The control system has no job s.9.0, so its
    // slots keep the -1 and 0 given here, while s.2.0 and s.1.0 get 12 and 11 although the jobs
    // are listed in the other order.
    std::vector<int> numbers(3, -1), states(3, 0);
    {
        WriteGuard g(w.manager().lock, "test");
        ASSERT_EQ(w.manager().loadJobs(steps, numbers, states), 0);
    }
    EXPECT_EQ(numbers, (std::vector<int>{12, -1, 11}));
    EXPECT_EQ(states, (std::vector<int>{3, 0, 2}));
    ASSERT_NE(w.manager().partitionToJob(string("P1")), nullptr);
    EXPECT_EQ(*w.manager().partitionToJob(string("P1")), "s.1.0");
    EXPECT_EQ(w.manager().partitionToJob(string("P2")), nullptr);  // state 3 does not occupy it
    EXPECT_EQ(w.manager().partitionToJob(string("P4")), nullptr);
    ASSERT_NE(w.manager().jobToDbJob(string("s.3.0")), nullptr);
    EXPECT_EQ(*w.manager().jobToDbJob(string("s.3.0")), 13);
    // A list that cannot be read keeps the maps.
    w.sim().failNext("rm_get_jobs", -1);
    EXPECT_EQ(w.manager().loadJobs(steps, numbers, states), 1);
    EXPECT_NE(w.manager().partitionToJob(string("P1")), nullptr);
    // A later job of one name replaces the earlier one's number.
    w.sim().change([](kssim::Machine& m) { m.jobs.push_back(kssim::Job{"s.1.0", "", 99, 1}); });
    ASSERT_EQ(w.manager().loadJobs(steps, numbers, states), 0);
    EXPECT_EQ(*w.manager().jobToDbJob(string("s.1.0")), 99);
}

TEST(KsStepCounts, FollowTheQueuesAndNeverGoBelowZero) {
    cmKsManager m;
    int total = -1, running = -1;
    m.incrementKsJobCounts(Step::STATE_IDLE);
    m.incrementKsJobCounts(Step::RUNNING);
    // A step waiting to vacate still counts as running, so with the idle one the counts are 3 in
    // total and 2 running.
    m.incrementKsJobCounts(Step::VACATE_PENDING);
    m.incrementKsJobCounts(Step::TERMINATED);  // not counted
    m.getKsJobCounts(total, running);
    EXPECT_EQ(total, 3);
    EXPECT_EQ(running, 2);
    m.decrementKsJobCounts(Step::RUNNING);
    m.decrementKsJobCounts(Step::STATE_IDLE);
    m.getKsJobCounts(total, running);
    EXPECT_EQ(total, 1);
    EXPECT_EQ(running, 1);
    cmtest::LogCapture log(0x20000);
    for (int i = 0; i < 3; ++i) m.decrementKsJobCounts(Step::RUNNING);
    m.getKsJobCounts(total, running);
    EXPECT_EQ(total, 0);
    EXPECT_EQ(running, 0);
    // One running step is left when the loop starts. The first decrement takes both counts from 1
    // to 0, and the other two find both at 0 and log once for each count: 2 · 2 = 4 messages.
    EXPECT_EQ(log.count("left its queue without being counted"), 4);
}

}  // namespace
