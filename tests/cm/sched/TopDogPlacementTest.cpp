// Where a top dog's reserved start is placed, in a real backfill cycle: of
// machines of the same MACHPRIO, those whose steps end by the start are
// taken before those idle now, so that backfill keeps the idle ones (the
// case of a replayed trace, small). Two machines run steps that end in ten
// minutes, two are idle; a wide step of three machines waits for the start
// as the top dog, and a long step of one machine is backfilled beside it
// and runs past that start. Nothing is over-committed: when the first
// steps end, the wide step starts at its reserved instant on the machines
// that freed and one idle machine, the backfilled step still running on the
// other.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "cm/daemon/cm.h"
#include "cm/protocol/NegotiatorCmd.h"
#include "cm/records/ClassRec.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/sched/Hard.h"
#include "cm/support/DispatchSupport.h"
#include "cm/support/QueueWorld.h"
#include "cm/timeline/JobStartPreemptCollection.h"
#include "peers/SimJobs.h"
#include "thread/Clock.h"
#include "thread/NamedLock.h"
#include "trans/MachineQueue.h"
#include "trans/QueueCapture.h"

using queuetest::QueueWorld;
using qwpeers::SimStep;

namespace {

constexpr int64_t kEnds = 600;  // the running steps' wall clock

// Every machine of the same MACHPRIO; "early" runs only on the machines that
// are busy when the wide step comes.
const char* const kKeywords = "MACHPRIO = 0\n";
std::string classes() {
    return steptest::standardStanzas() + "early: type = class\nlow: type = class\n";
}

class TopDogPlacement : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(w.ok()) << w.error();
        queuetest::takeEveryOrderAtOnce(w);
    }
    void TearDown() override {
        queuetest::settleWithUsualRetries(w);
    }
    Hard& hard() { return *static_cast<Hard*>(w.daemon().scheduler); }

    cmStep* step(const std::string& cls, int machines, int64_t wall) {
        SimStep st;
        st.className = cls;
        st.wallHard = st.wallSoft = wall;
        st.nodes[0].minInstances = st.nodes[0].maxInstances = machines;
        if (machines > 1) st.jobType = Step::JOB_PARALLEL;
        cmJob* job = w.admit({w.job({st})}, false)[0];
        cmStep* s = QueueWorld::step(job, 0);
        if (s->scheddMachine) s->scheddMachine->max_jobs_scheduled = 100;
        return s;
    }
    // A machine of one starter; the names order the server list among
    // equal MACHPRIO: "a" before "b".
    cmMachine* machine(const std::string& base) { return queuetest::serverMachine(w, base); }
    void allow(cmMachine* m, cmStep* ofClass) { m->get_runclass(ofClass->classRec)->max = 1; }
    void cycle() {
        hard().do_dispatching();
        w.settle();
    }
    // The steps started and reported running.
    void started(const std::vector<cmStep*>& steps) {
        JobStartPreemptCollection* jsc = JobStartPreemptCollection::theInstance();
        for (cmStep* s : steps) {
            ASSERT_EQ(s->state(), Step::PENDING) << s->id().c_str();
            w.withQueues([&] {
                WriteGuard g(jsc->lock(), jsc->lock().name(), "test");
                JobStartedCommand::do_work(s);
            });
            w.settle();
            ASSERT_EQ(s->state(), Step::RUNNING) << s->id().c_str();
        }
    }
    static std::set<cmMachine*> machinesOf(cmStep* s) {
        std::set<cmMachine*> out;
        for (int i = 0; i < s->runMachCount; ++i)
            if (auto* m = dynamic_cast<cmMachine*>(s->run_mach[i])) out.insert(m);
        return out;
    }

    Clock::ManualScope clock;
    QueueWorld w{1, kKeywords, classes()};
};

TEST_F(TopDogPlacement, TheReservedStartTakesTheMachinesThatFreeUpAndLeavesAnIdleOneToBackfill) {
    std::vector<cmStep*> busy = {step("early", 1, kEnds), step("early", 1, kEnds)};
    cmStep* wide = step("low", 3, 3600);
    cmStep* backfill = step("low", 1, 7200);
    cmMachine* a1 = machine("a-idle");
    cmMachine* a2 = machine("a-idle");
    cmMachine* b1 = machine("b-busy");
    cmMachine* b2 = machine("b-busy");
    for (cmMachine* m : {a1, a2, b1, b2}) allow(m, wide);
    for (cmMachine* m : {b1, b2}) allow(m, busy[0]);
    const std::set<cmMachine*> idle = {a1, a2};
    const std::set<cmMachine*> freeing = {b1, b2};

    // The first cycle numbers the machines.
    for (cmStep* s : busy) w.file(s);
    for (int i = 0; i < 3 && busy[1]->state() == Step::STATE_IDLE; ++i) cycle();
    started(busy);
    for (cmStep* s : busy) {
        const std::set<cmMachine*> on = machinesOf(s);
        ASSERT_EQ(on.size(), 1u);
        ASSERT_EQ(freeing.count(*on.begin()), 1u);
    }
    const int64_t now = Clock::now();

    steptest::Lines log(0x1 | 0x100000);
    w.file(wide);
    w.file(backfill);
    cycle();
    // The wide step waits for the two steps' end as the top dog.
    EXPECT_EQ(wide->state(), Step::STATE_IDLE);
    static const std::regex dog("BF PR: TopDog = (\\S+), now = (\\d+), future = (\\d+), VS = \\d+");
    int64_t future = 0;
    for (const std::string& line : log.all()) {
        std::smatch m;
        if (std::regex_search(line, m, dog) && m[1] == wide->id().c_str()) future = std::stoll(m[3]);
    }
    ASSERT_GT(future, now) << testing::PrintToString(log.all());
    EXPECT_LE(future, now + kEnds + 60) << "at the two steps' end";
    // The long step runs past that start: only on the idle machine the top
    // dog does not hold.
    ASSERT_EQ(backfill->state(), Step::PENDING) << "backfilled beside the top dog";
    const std::set<cmMachine*> onBackfill = machinesOf(backfill);
    ASSERT_EQ(onBackfill.size(), 1u);
    EXPECT_EQ(idle.count(*onBackfill.begin()), 1u);
    started({backfill});

    // The first steps end at their time: the wide step starts then, on the
    // two machines that freed and the other idle one.
    Clock::advance((future - now) * 1000);
    for (cmStep* s : busy) w.terminate(s);
    cycle();
    ASSERT_EQ(wide->state(), Step::PENDING);
    const std::set<cmMachine*> onWide = machinesOf(wide);
    EXPECT_EQ(onWide.size(), 3u);
    for (cmMachine* m : freeing) EXPECT_EQ(onWide.count(m), 1u) << m->name().c_str();
    EXPECT_EQ(onWide.count(*onBackfill.begin()), 0u) << "no machine runs two steps";
    EXPECT_EQ(backfill->state(), Step::RUNNING);
}

}  // namespace
