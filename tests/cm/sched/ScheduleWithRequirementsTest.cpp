// A placed step tested against the ledger's limits without a machine search:
// each limit refuses the step, with its line, once its virtual value, the
// step's need and the pending requirement pass it; a negative limit never
// refuses. A preempted step waits while its preemptor runs past the current
// virtual space.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cm/daemon/cm.h"
#include "cm/records/ClassRec.h"
#include "cm/records/GroupRec.h"
#include "cm/records/UserRec.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/sched/Hard.h"
#include "cm/support/QueueWorld.h"
#include "cm/support/StepWorld.h"
#include "cm/timeline/PreemptResourcesTracker.h"
#include "model/QwAdapter.h"
#include "model/QwNetworkUsage.h"
#include "model/StepVars.h"
#include "model/VirtualSpaces.h"
#include "peers/SimJobs.h"
#include "thread/Clock.h"

using queuetest::QueueWorld;
using qwpeers::SimStep;
using PRT = PreemptResourcesTracker;

namespace {

constexpr uint64_t kLog = 0x100000;

class ScheduleWithRequirements : public ::testing::Test {
  public:
    void SetUp() override { ASSERT_TRUE(w.ok()) << w.error(); }
    void TearDown() override {
        // Every amount a case raised goes back, last first.
        for (auto it = undo.rbegin(); it != undo.rend(); ++it) (*it)();
        undo.clear();
    }
    Hard& hard() { return *static_cast<Hard*>(w.daemon().scheduler); }

    cmMachine* machine() {
        cmMachine* m = w.machine(queuetest::uniqueName("swr"));
        m->setFlag(cmMachine::STARTD_SEEN);
        m->max_starters = 4;
        w.withQueues([&] {
            w.daemon().serverpath.enqueue(m, m);
            m->setFlag(cmMachine::ON_SERVERPATH);
        });
        return m;
    }
    // A step of one task placed on m, in the state given.
    cmStep* placed(cmMachine* m, Step::state_code state = Step::STATE_IDLE) {
        SimStep st;
        st.className = "short";
        cmJob* job = w.admit({w.job({st})}, false)[0];
        cmStep* s = QueueWorld::step(job, 0);
        s->assignState(state);
        // An Idle step filed gives its machines back: it gets them after.
        if (state == Step::STATE_IDLE) {
            w.file(s);
            w.place(s, {m});
        } else {
            w.place(s, {m});
            w.file(s);
        }
        // The world's schedd has no limit of its own; the class's free
        // initiators are what a cycle's start would count.
        if (cmMachine* sm = s->scheddMachine) set(sm->max_jobs_scheduled, -1);
        if (ClassRec* c = s->classRec) raise(c->num_init_avail, 100);
        return s;
    }
    // Raises the amount's real value (and so its virtual ones) for the case.
    void raise(ResourceAmount<int>& a, int n) {
        a.increaseReal(n);
        undo.push_back([&a, n] { a.decreaseReal(n); });
    }
    void require(ResourceAmount<int>& a, int n) {
        a.increaseRequirement(n);
        undo.push_back([&a, n] { a.decreaseRequirement(n); });
    }
    template <class T>
    void set(T& field, T value) {
        T old = field;
        field = value;
        undo.push_back([&field, old] { field = old; });
    }
    bool test(cmStep* s, int method = PRT::TERMINATE) {
        bool fits = false;
        w.withQueues([&] {
            PRT::lockMachinesOf(s, nullptr, false);
            fits = hard().test_schedule_with_requirements(s, method);
            PRT::unlockMachinesOf(s);
        });
        return fits;
    }

    QueueWorld w{1};
    std::vector<std::function<void()>> undo;
};

struct LimitCase {
    const char* name;
    // Makes the limit bind for the step s on machine m.
    std::function<void(ScheduleWithRequirements&, cmStep*, cmMachine*)> bind;
    const char* line;  // nullptr: the step fits
};

class Limits : public ScheduleWithRequirements,
               public ::testing::WithParamInterface<LimitCase> {};

TEST_P(Limits, EachLimitRefusesWithItsLine) {
    const LimitCase& c = GetParam();
    cmMachine* m = machine();
    cmStep* s = placed(m);
    ASSERT_NE(s->userRec, nullptr);
    ASSERT_NE(s->groupRec, nullptr);
    ASSERT_NE(s->classRec, nullptr);
    c.bind(*this, s, m);
    steptest::Lines lines(kLog);
    const bool fits = test(s);
    if (!c.line) {
        EXPECT_TRUE(fits);
        EXPECT_EQ(lines.count("test_schedule_with_requirements(" + std::string(s->id().c_str()) +
                              ") - There is solution."),
                  1);
        return;
    }
    EXPECT_FALSE(fits);
    EXPECT_EQ(lines.count(c.line), 1) << c.line;
}

using S = ScheduleWithRequirements;
INSTANTIATE_TEST_SUITE_P(
    ScheduleWithRequirements, Limits,
    ::testing::Values(
        LimitCase{"NothingBinds", [](S&, cmStep*, cmMachine*) {}, nullptr},
        LimitCase{"NegativeLimitsNeverBind",
                  [](S& t, cmStep* s, cmMachine* m) {
                      t.set(s->userRec->max_steps_running, -1);
                      t.raise(s->userRec->steps_running, 1000);
                      t.set(m->max_jobs_scheduled, -1);
                  },
                  nullptr},
        LimitCase{"ScheddSteps",
                  [](S& t, cmStep* s, cmMachine*) {
                      t.set(s->scheddMachine->max_jobs_scheduled, 1);
                      t.raise(s->scheddMachine->scheduled_jobs, 1);
                  },
                  "cmMachine::steps_scheduled overbooked (step needs 1 req=0 virt=1 max=1)"},
        LimitCase{"UserSteps",
                  [](S& t, cmStep* s, cmMachine*) {
                      t.set(s->userRec->max_steps_running, 2);
                      t.raise(s->userRec->steps_running, 1);
                      t.require(s->userRec->steps_running, 1);
                  },
                  "UserRec::steps_running overbooked (step needs 1 req=1 virt=1 max=2)"},
        LimitCase{"GroupSteps",
                  [](S& t, cmStep* s, cmMachine*) {
                      t.set(s->groupRec->max_steps_running, 0);
                  },
                  "GroupRec::steps_running overbooked (step needs 1 req=0 virt=0 max=0)"},
        LimitCase{"ClassSteps",
                  [](S& t, cmStep* s, cmMachine*) {
                      t.set(s->classRec->maxjobs, 1);
                      t.raise(s->classRec->steps_running, 1);
                  },
                  "ClassRec::steps_running overbooked (step needs 1 req=0 virt=1 max=1)"},
        LimitCase{"UserTasks",
                  [](S& t, cmStep* s, cmMachine*) {
                      t.set(s->userRec->max_total_tasks, 3);
                      t.raise(s->userRec->cur_total_tasks, 3);
                  },
                  "UserRec::cur_total_steps overbooked (step needs 1 req=0 virt=3 max=3)"},
        LimitCase{"GroupTasks",
                  [](S& t, cmStep* s, cmMachine*) {
                      t.set(s->groupRec->max_total_tasks, 1);
                      t.require(s->groupRec->cur_total_tasks, 1);
                  },
                  "GroupRec::cur_total_steps overbooked (step needs 1 req=1 virt=0 max=1)"},
        LimitCase{"ClassTasks",
                  [](S& t, cmStep* s, cmMachine*) { t.set(s->classRec->max_total_tasks, 0); },
                  "ClassRec::cur_total_steps overbooked (step needs 1 req=0 virt=0 max=0)"},
        LimitCase{"ClassInitiators",
                  [](S& t, cmStep* s, cmMachine*) {
                      const int free = s->classRec->num_init_avail.getReal();
                      t.raise(s->classRec->num_init_avail, -free);
                  },
                  "ClassRec::num_init_avail overbooked (step needs 1 req=0 max=0)"},
        LimitCase{"MachineOffTheServerPath",
                  [](S& t, cmStep*, cmMachine* m) {
                      m->clearFlag(cmMachine::ON_SERVERPATH);
                      t.undo.push_back([m] { m->setFlag(cmMachine::ON_SERVERPATH); });
                  },
                  "is not on serverpath"},
        LimitCase{"MachineUsedExclusively",
                  [](S& t, cmStep*, cmMachine* m) { t.raise(m->exclusive_usage, 1); },
                  "machine::exclusive overbooked"},
        LimitCase{"MachineStepLimit",
                  [](S& t, cmStep*, cmMachine* m) {
                      t.set(t.w.daemon().max_steps_running_per_machine, 1);
                      const int e = m->enforcement();
                      m->setEnforcement(e | QwMachine::ENFORCE_RESOURCES);
                      t.undo.push_back([m, e] { m->setEnforcement(e); });
                      t.raise(m->steps_running, 1);
                  },
                  "machine::steps_running overbooked"},
        LimitCase{"MachineTasks",
                  [](S& t, cmStep*, cmMachine* m) { t.raise(m->initiator_usage, 4); },
                  "machine::tasks_running overbooked"},
        LimitCase{"Reservation",
                  [](S& t, cmStep*, cmMachine* m) { t.raise(m->reservation_usage, 1); },
                  "overlap with"}),
    [](const ::testing::TestParamInfo<LimitCase>& i) { return std::string(i.param.name); });

// A preempted step may not resume while its preemptor is expected to run
// past the current virtual space; one whose preemptor is in a state that
// does not end by itself waits without a line; a gone preemptor lets it.
TEST_F(ScheduleWithRequirements, APreemptedStepWaitsForItsRunningPreemptor) {
    Clock::ManualScope clock;
    // The cycle's V0 is now.
    w.withQueues([] { virtual_spaces().reset(Clock::now()); });
    cmMachine* m = machine();
    cmStep* preemptor = placed(machine(), Step::RUNNING);
    cmStep* s = placed(m, Step::PREEMPTED);
    s->setPreemptingStepId(preemptor->id());
    preemptor->preemptedSteps[preemptor->preemptedSteps.size()] = s->id();
    const std::string waits = "schedule preempted step to top dog, preemptor " +
                              std::string(preemptor->id().c_str());
    {
        set(preemptor->expected_end_time, Clock::now() + 600);
        steptest::Lines lines(kLog);
        EXPECT_FALSE(test(s, PRT::SUSPEND));
        EXPECT_EQ(lines.count(waits), 1);
    }
    {
        // Its expected end (with the 5 s allowance) has passed.
        set(preemptor->expected_end_time, Clock::now() - 10);
        EXPECT_TRUE(test(s, PRT::SUSPEND));
    }
    cmStep* idle = placed(machine(), Step::STATE_IDLE);
    s->setPreemptingStepId(idle->id());
    idle->preemptedSteps[idle->preemptedSteps.size()] = s->id();
    {
        steptest::Lines lines(kLog);
        EXPECT_FALSE(test(s, PRT::SUSPEND));
        EXPECT_EQ(lines.count("schedule preempted step to top dog"), 0);
    }
    // A preemptor that no longer lists the step lets it go.
    idle->preemptedSteps.clear();
    EXPECT_TRUE(test(s, PRT::SUSPEND));
}

// A step's switch windows: the adapter's free windows take it, and the
// windows suspended steps left free (the free-preempted count) only when the
// caller lets a resuming step count on them or the step's consider-window
// flag has the window list consider them during the test; a step trying
// preemption never counts them through the caller's flag.
TEST_F(ScheduleWithRequirements, PreemptedWindowsCountOnlyWhenTheStepMayTakeThem) {
    struct Case {
        const char* what;
        int freePreempted;
        bool adapterFlag;  // the caller's
        bool consider;     // the step's consider-window flag
        bool tryPreemption;
        bool fits;
    };
    const std::vector<Case> cases = {
        {"free windows only", 1, false, false, false, false},
        {"the caller lets it take preempted windows", 1, true, false, false, true},
        {"the window list considers them", 1, false, true, false, true},
        {"both count them once", 1, true, true, false, true},
        {"trying preemption drops the caller's flag", 1, true, false, true, false},
        {"none left free", 0, true, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cmMachine* m = machine();
        auto* sw = new QwSwitchAdapter("sw0", 7, 2);
        sw->setReady(1);
        sw->windowIds().allocate(2);
        sw->windowIds().setFreePreemptedCount(c.freePreempted);
        m->adapters().append(sw);
        cmStep* s = placed(m, Step::STATE_IDLE);
        QwNetworkUsage u;
        u.network_id = 7;
        u.windows_per_instance = 1;
        u.mode_value = 0;
        s->networkUsages.push_back(u);
        s->considerWindows = c.consider ? 1 : 0;
        s->tryPreemption = c.tryPreemption ? 1 : 0;
        bool fits = false;
        w.withQueues([&] {
            PRT::lockMachinesOf(s, nullptr, false);
            fits = hard().do_test_schedule_with_requirements(s, PRT::TERMINATE, c.adapterFlag);
            PRT::unlockMachinesOf(s);
        });
        EXPECT_EQ(fits, c.fits);
        // The list considers them only while the step is tested.
        EXPECT_FALSE(sw->windowIds().considerFlag());
        s->considerWindows = 0;
        s->tryPreemption = 0;
        s->networkUsages.clear();
    }
}

}  // namespace
