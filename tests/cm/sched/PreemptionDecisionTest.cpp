// The preemption decision inside a real backfill cycle: a step of class
// "high" that cannot start now, on machines where steps of class "low" run.
// The decision releases the shortest prefix of its ordered victims that lets
// the step in, spares every victim of that prefix the step does not need
// (an ENOUGH rule's, or an ALL rule's on a machine the step does not use),
// and hands the step to the job-start coordination with the rest. The
// victims' order is fixed by their preemption counts (every sorter of the
// heuristic agrees then, so the random merge cannot change it).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "cm/daemon/cm.h"
#include "cm/protocol/NegotiatorCmd.h"
#include "cm/records/ClassRec.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/reservation/ReservationEntry.h"
#include "cm/reservation/ReservationSteps.h"
#include "cm/reservation/cmReservation.h"
#include "cm/sched/Hard.h"
#include "cm/support/DispatchSupport.h"
#include "cm/support/QueueWorld.h"
#include "cm/support/ReservationQueuesSupport.h"
#include "cm/timeline/JobStartPreemptCollection.h"
#include "cm/timeline/StepContainers.h"
#include "model/QwRunpolicy.h"
#include "model/StepVars.h"
#include "peers/SimJobs.h"
#include "thread/Clock.h"
#include "thread/NamedLock.h"
#include "trans/MachineQueue.h"
#include "trans/QueueCapture.h"

using queuetest::QueueWorld;
using qwpeers::SimStep;
using Ids = std::vector<std::string>;

namespace {

constexpr uint64_t kLines = 0x20000 | 0x100000;

std::string stanzas(const std::string& rule) {
    return steptest::standardStanzas() + "low: type = class\n" +
           "high: type = class\npreempt_class = low(" + rule + ", vacate)\n";
}

std::string id(cmStep* s) {
    return s->id().c_str();
}

std::string id_of_preemptor(cmStep* s) {
    return s->preemptingStepId().c_str();
}

// A backfill daemon with preemption on, whose schedd takes every order; the
// clock stands still.
class Cluster {
  public:
    explicit Cluster(const std::string& rule, const std::string& keywords = "",
                     const std::string& classes = "")
        : w(1, "PREEMPTION_SUPPORT = 2\n" + keywords, classes.empty() ? stanzas(rule) : classes) {
        queuetest::takeEveryOrderAtOnce(w);
    }
    ~Cluster() {
        w.settle();
        forgetCollection();
        queuetest::usualRetries();
    }
    bool ok() const { return w.ok(); }
    Hard& hard() { return *static_cast<Hard*>(w.daemon().scheduler); }

    // Unfiled steps of one job each, of the class given, over that many
    // machines (that many tasks on each).
    std::vector<cmStep*> steps(int n, const std::string& cls, int machines = 1, int tasks = 1) {
        std::vector<cmStep*> out;
        for (int i = 0; i < n; ++i) {
            SimStep st;
            st.className = cls;
            st.wallHard = st.wallSoft = 3600;  // the backfill scheduler needs one
            st.nodes[0].minInstances = st.nodes[0].maxInstances = machines;
            st.nodes[0].initiators = st.nodes[0].tasks = tasks;
            if (machines > 1) st.jobType = Step::JOB_PARALLEL;
            cmJob* job = w.admit({w.job({st})}, false)[0];
            cmStep* s = QueueWorld::step(job, 0);
            if (s->scheddMachine) s->scheddMachine->max_jobs_scheduled = 100;
            out.push_back(s);
        }
        return out;
    }
    // A machine with that many starters and, per class, that many
    // initiators (a class not named does not run there); a lower MACHPRIO
    // puts it later in the server list.
    cmMachine* machine(int starters, const std::map<ClassRec*, int>& classes, float prio = 0) {
        cmMachine* m = w.machine(queuetest::uniqueName("pd"));
        m->machprio = prio;
        m->ensureRunpolicy();
        m->max_starters = starters;
        m->max_dstg_starters = starters;
        m->set_swap_space(1 << 20);
        m->setFlag(cmMachine::STARTD_SEEN);
        w.withQueues([&] {
            w.daemon().serverpath.enqueue(m, m);
            m->setFlag(cmMachine::ON_SERVERPATH);
        });
        for (auto [c, n] : classes) m->get_runclass(c)->max = n;
        return m;
    }
    // One cycle, then the orders it sent are answered.
    void cycle() {
        hard().do_dispatching();
        w.settle();
    }
    // Files the steps, starts them and reports them running. The first
    // cycle of a daemon only numbers its machines.
    void run(const std::vector<cmStep*>& steps) {
        for (cmStep* s : steps) w.file(s);
        for (int i = 0; i < 3; ++i) {
            cycle();
            if (std::all_of(steps.begin(), steps.end(),
                            [](cmStep* s) { return s->state() != Step::STATE_IDLE; }))
                break;
        }
        JobStartPreemptCollection* jsc = JobStartPreemptCollection::theInstance();
        for (cmStep* s : steps) {
            w.withQueues([&] {
                WriteGuard g(jsc->lock(), jsc->lock().name(), "test");
                JobStartedCommand::do_work(s);
            });
            w.settle();
            ASSERT_EQ(s->state(), Step::RUNNING) << id(s);
        }
    }
    static cmMachine* machineOf(cmStep* s) {
        return s->runMachCount > 0 ? dynamic_cast<cmMachine*>(s->run_mach[0]) : nullptr;
    }

    QueueWorld w;

  private:
    // The collection outlives the daemon: what this world left in it goes.
    void forgetCollection() {
        JobStartPreemptCollection* jsc = JobStartPreemptCollection::theInstance();
        w.withQueues([&] {
            WriteGuard g(jsc->lock(), jsc->lock().name(), "test");
            while (!jsc->startingList().empty())
                jsc->removeStartingCMStep(jsc->startingList().front(),
                                          jsc->startingList().begin());
            jsc->toBePreemptedList().clear();
            for (PreemptPendingCMStepContainer* v : jsc->preemptPendingSet()) delete v;
            jsc->preemptPendingSet().clear();
        });
    }
};

// The steps the decision preempted and spared, in the order it decided.
struct Choice {
    Ids preempted, spared;
};
Choice choiceIn(const steptest::Lines& log) {
    static const std::regex will("PMPT LOG: step (\\S+) will (not )?be preempted");
    Choice c;
    for (const std::string& line : log.all()) {
        std::smatch m;
        if (std::regex_search(line, m, will)) (m[2].matched ? c.spared : c.preempted).push_back(m[1]);
    }
    return c;
}

// The victims' order: lower preemption counts first.
void order(const std::vector<cmStep*>& victims) {
    for (size_t i = 0; i < victims.size(); ++i) victims[i]->preemptCount = static_cast<int>(i);
}

// Machines A (two starters, one "low" initiator), B (one starter) and C
// (one starter, no "high" initiator) each run one "low" step. The step
// needs two machines: only A and B can take it, so the shortest prefix of
// the order C, A, B is all three. Of those, C's step is never needed and
// A's not either, since A keeps a starter free; B's is.
struct RuleCase {
    const char* name;
    const char* rule;
    Ids preempted;  // machines whose steps go, in the order decided
    Ids spared;
    const char* summary;
};

class Minimisation : public ::testing::TestWithParam<RuleCase> {};

TEST_P(Minimisation, OnlyTheVictimsTheStepNeedsOrAnAllRuleSharesWithItArePreempted) {
    const RuleCase& c = GetParam();
    Clock::ManualScope clock;
    Cluster k(c.rule);
    ASSERT_TRUE(k.ok()) << k.w.error();
    std::vector<cmStep*> low = k.steps(3, "low");
    cmStep* p = k.steps(1, "high", 2)[0];
    ClassRec* lo = low[0]->classRec;
    ClassRec* hi = p->classRec;
    ASSERT_NE(lo, nullptr);
    ASSERT_NE(hi, nullptr);
    const std::map<std::string, cmMachine*> machines = {
        {"A", k.machine(2, {{lo, 1}, {hi, 2}})},
        {"B", k.machine(1, {{lo, 1}, {hi, 1}})},
        {"C", k.machine(1, {{lo, 1}})},
    };
    k.run(low);
    std::map<std::string, cmStep*> on;  // machine name -> its "low" step
    for (auto [name, m] : machines)
        for (cmStep* s : low)
            if (Cluster::machineOf(s) == m) on[name] = s;
    ASSERT_EQ(on.size(), 3u) << "one low step on each machine";
    order({on["C"], on["A"], on["B"]});
    auto ids = [&](const Ids& names) {
        Ids out;
        for (const std::string& n : names) out.push_back(id(on[n]));
        return out;
    };

    steptest::Lines log(kLines);
    k.w.file(p);
    k.cycle();
    const Choice got = choiceIn(log);
    EXPECT_EQ(got.preempted, ids(c.preempted));
    EXPECT_EQ(got.spared, ids(c.spared));
    EXPECT_EQ(log.count(c.summary), 1) << c.summary;
    EXPECT_EQ(p->startingMark, 1) << "in the job-start coordination";
    // The victims are vacated at once; the spared keep running.
    for (const std::string& n : c.preempted) EXPECT_EQ(on[n]->state(), Step::VACATE_PENDING) << n;
    for (const std::string& n : c.spared) EXPECT_EQ(on[n]->state(), Step::RUNNING) << n;
}

INSTANTIATE_TEST_SUITE_P(
    PreemptionDecision, Minimisation,
    ::testing::Values(
        RuleCase{"EnoughSparesWhatTheStepDoesNotNeed", "enough", {"B"}, {"C", "A"},
                 "BF PR: PREEMPT. |P_s|=3, preempt=1, binary search=3, minimization=2, "
                 "savings=2"},
        RuleCase{"AllPreemptsOnAMachineTheStepSharesAndSparesTheRest", "all", {"A", "B"}, {"C"},
                 "BF PR: PREEMPT. |P_s|=3, preempt=2, binary search=3, minimization=1, "
                 "savings=1"}),
    [](const ::testing::TestParamInfo<RuleCase>& i) { return std::string(i.param.name); });

// Machines of one starter each run one "low" step; the step needs some of
// them. The shortest prefix of the order is as long as the step needs
// machines: those steps go, the later ones keep running.
struct PrefixCase {
    const char* name;
    int victims;
    int needs;
    const char* summary;
};

class ShortestPrefix : public ::testing::TestWithParam<PrefixCase> {};

TEST_P(ShortestPrefix, TheLowestIndexWhoseReleaseLetsTheStepInIsPreempted) {
    const PrefixCase& c = GetParam();
    Clock::ManualScope clock;
    Cluster k("enough");
    ASSERT_TRUE(k.ok()) << k.w.error();
    std::vector<cmStep*> low = k.steps(c.victims, "low");
    cmStep* p = k.steps(1, "high", c.needs)[0];
    for (int i = 0; i < c.victims; ++i) k.machine(1, {{low[0]->classRec, 1}, {p->classRec, 1}});
    k.run(low);
    order(low);

    steptest::Lines log(kLines);
    k.w.file(p);
    k.cycle();
    const Choice got = choiceIn(log);
    Ids first;
    for (int i = 0; i < c.needs; ++i) first.push_back(id(low[i]));
    EXPECT_EQ(got.preempted, first);
    EXPECT_TRUE(got.spared.empty());
    EXPECT_EQ(log.count(c.summary), 1) << c.summary;
    EXPECT_EQ(p->startingMark, 1) << "in the job-start coordination";
    for (int i = 0; i < c.victims; ++i)
        EXPECT_EQ(low[i]->state(), i < c.needs ? Step::VACATE_PENDING : Step::RUNNING) << i;
}

INSTANTIATE_TEST_SUITE_P(
    PreemptionDecision, ShortestPrefix,
    ::testing::Values(
        PrefixCase{"OneHolderNoSearch", 1, 1,
                   "BF PR: PREEMPT. |P_s|=1, preempt=1, binary search=1, minimization=0, "
                   "savings=0"},
        // Two holders are searched like more.
        PrefixCase{"TheFirstOfTwo", 2, 1,
                   "BF PR: PREEMPT. |P_s|=2, preempt=1, binary search=1, minimization=0, "
                   "savings=1"},
        PrefixCase{"BothOfTwo", 2, 2,
                   "BF PR: PREEMPT. |P_s|=2, preempt=2, binary search=2, minimization=0, "
                   "savings=0"},
        PrefixCase{"TheFirstOfFive", 5, 1,
                   "BF PR: PREEMPT. |P_s|=5, preempt=1, binary search=1, minimization=0, "
                   "savings=4"},
        PrefixCase{"TwoOfFour", 4, 2,
                   "BF PR: PREEMPT. |P_s|=4, preempt=2, binary search=2, minimization=0, "
                   "savings=2"},
        PrefixCase{"FourOfFive", 5, 4,
                   "BF PR: PREEMPT. |P_s|=5, preempt=4, binary search=4, minimization=0, "
                   "savings=1"},
        PrefixCase{"AllThree", 3, 3,
                   "BF PR: PREEMPT. |P_s|=3, preempt=3, binary search=3, minimization=0, "
                   "savings=0"}),
    [](const ::testing::TestParamInfo<PrefixCase>& i) { return std::string(i.param.name); });

// The holders after the prefix are no victims and stay charged once: a
// "low" step runs on each machine of one starter that the step may use, and
// on machine X of three starters, where the step may not run (its holder
// comes last). The step takes the first machine; a later step of two tasks
// on one machine still finds X's other two starters free in the same cycle.
TEST(PreemptionDecision, TheHoldersAfterThePrefixStayChargedOnce) {
    Clock::ManualScope clock;
    Cluster k("enough", "MAX_TOP_DOGS = 0\n");
    ASSERT_TRUE(k.ok()) << k.w.error();
    std::vector<cmStep*> low = k.steps(3, "low");
    cmStep* p = k.steps(1, "high", 1)[0];
    cmStep* later = k.steps(1, "low", 1, 2)[0];
    ClassRec* lo = low[0]->classRec;
    ClassRec* hi = p->classRec;
    k.machine(1, {{lo, 1}, {hi, 1}});
    k.machine(1, {{lo, 1}, {hi, 1}});
    cmMachine* x = k.machine(3, {{lo, 3}}, -1);
    k.run(low);
    cmStep* onX = nullptr;
    std::vector<cmStep*> others;
    for (cmStep* s : low) {
        if (Cluster::machineOf(s) == x)
            onX = s;
        else
            others.push_back(s);
    }
    ASSERT_NE(onX, nullptr) << "one low step on X";
    ASSERT_EQ(others.size(), 2u);
    order({others[0], others[1], onX});

    steptest::Lines log(kLines);
    k.w.file(p);
    k.w.file(later);
    k.cycle();
    const Choice got = choiceIn(log);
    EXPECT_EQ(got.preempted, Ids{id(others[0])});
    EXPECT_EQ(p->startingMark, 1);
    EXPECT_EQ(onX->state(), Step::RUNNING);
    EXPECT_NE(later->state(), Step::STATE_IDLE) << "X's two free starters were free for it";
    EXPECT_EQ(Cluster::machineOf(later), x);
}

// A step bound to a reservation does not preempt: decided inside its active
// reservation, whose one machine a "low" step holds, the decision says so
// and leaves the step running there.
TEST(PreemptionDecision, AStepBoundToAReservationPreemptsNothing) {
    Clock::ManualScope clock;
    // The reservation's set-up does not preempt the step on its machine.
    Cluster k("enough", "MAX_TOP_DOGS = 0\nRESERVATION_PREEMPTION = false\n");
    ASSERT_TRUE(k.ok()) << k.w.error();
    std::vector<cmStep*> low = k.steps(1, "low");
    cmStep* p = k.steps(1, "high", 1)[0];
    cmMachine* m = k.machine(1, {{low[0]->classRec, 1}, {p->classRec, 1}});
    k.run(low);

    const int64_t now = Clock::now();
    auto* r = new cmReservation(string(queuetest::uniqueName("pd") + ".1.r"));
    r->get_ref("test");
    r->state = Reservation::ACTIVE;
    r->start_time = now - 60;
    r->setup_lead = 300;
    r->setup_time = r->start_time - 300;
    r->duration = 7200;
    r->owner = "user1";
    r->addMachines(std::vector<string>{m->name()});
    k.w.withQueues([&] {
        enqueue_reservation(r, false);
        k.hard().change_reserved_machine_status(r, 1);
    });
    // Filed bound: it waits in its reservation.
    p->setReservationId(r->id());
    p->setReservationBinding(reservation_binding::FIRM);
    k.w.file(p);

    steptest::Lines log(kLines);
    k.cycle();
    EXPECT_EQ(log.count("BF PR: PREEMPT. " + id(p) +
                        " is bound to reservation; preemption disabled for it."),
              1)
        << testing::PrintToString(log.all());
    EXPECT_TRUE(choiceIn(log).preempted.empty());
    EXPECT_EQ(low[0]->state(), Step::RUNNING);
    EXPECT_EQ(p->startingMark, 0);

    k.w.terminate(p);
    k.w.withQueues([&] {
        k.hard().change_reserved_machine_status(r, 0);
        removeReservationFromQueue(r);
    });
    EXPECT_TRUE(restest::settleReservationQueues());
    k.hard().clearReservationVirtualSpace();
    r->rel_ref("test");
}

// A step that waits in the job-start coordination for its victim to go,
// itself preempted before it could start: the "mid" step takes the machine
// a "low" step runs on and an idle one, which it holds while it waits; the
// "high" step needs only the idle one and preempts the waiting step for
// it. The waiting step hands its victim to the step that preempts it (the
// victim names that step as its preemptor from now on), keeps none itself
// and leaves the coordination; the other step starts at once.
TEST(PreemptionDecision, AStartingPreemptorGivenUpHandsItsVictimsToItsPreemptor) {
    Clock::ManualScope clock;
    const std::string stanzas = steptest::standardStanzas() + "low: type = class\n" +
                                "mid: type = class\npreempt_class = low(enough, vacate)\n" +
                                "high: type = class\npreempt_class = mid(enough, vacate), "
                                "low(enough, vacate)\n";
    Cluster k("enough", "MAX_TOP_DOGS = 0\n", stanzas);
    ASSERT_TRUE(k.ok()) << k.w.error();
    cmStep* victim = k.steps(1, "low")[0];
    cmStep* a = k.steps(1, "mid", 2)[0];
    cmStep* b = k.steps(1, "high", 1)[0];
    std::map<ClassRec*, int> classes = {{victim->classRec, 1}, {a->classRec, 1}, {b->classRec, 1}};
    k.machine(1, classes);
    k.machine(1, classes);
    k.run({victim});

    // a preempts the low step; the schedd takes the order but does not
    // report the step gone, so a waits.
    k.w.file(a);
    k.cycle();
    ASSERT_EQ(a->startingMark, 1);
    ASSERT_EQ(victim->state(), Step::VACATE_PENDING);
    ASSERT_EQ(id_of_preemptor(victim), id(a));
    EXPECT_EQ(a->preemptDependencyMark, 1) << "a preemptor";

    steptest::Lines log(kLines);
    k.w.file(b);
    k.cycle();
    EXPECT_EQ(log.count("PMPT LOG: PREEMPT. starting step " + id(a) + " preempted by " + id(b) +
                        "."),
              1)
        << testing::PrintToString(log.all());
    EXPECT_EQ(a->startingMark, 0) << "no longer waiting to start";
    EXPECT_EQ(a->preemptedSteps.size(), 0);
    EXPECT_EQ(a->preemptDependencyMark, 0);
    EXPECT_EQ(id_of_preemptor(victim), id(b));
    EXPECT_NE(b->state(), Step::STATE_IDLE) << "started";
}

// Releasing every candidate still leaves the step without room: nothing is
// preempted, and the ledger is as before for the rest of the cycle, so a
// step decided after it finds the machines still taken.
TEST(PreemptionDecision, WhenReleasingEverythingDoesNotHelpNothingIsPreemptedOrLeftReleased) {
    Clock::ManualScope clock;
    // No top dogs: only the ledger charged again keeps the later step out.
    Cluster k("enough", "MAX_TOP_DOGS = 0\n");
    ASSERT_TRUE(k.ok()) << k.w.error();
    std::vector<cmStep*> low = k.steps(2, "low");
    cmStep* p = k.steps(1, "high", 3)[0];
    cmStep* later = k.steps(1, "low")[0];
    for (int i = 0; i < 2; ++i) k.machine(1, {{low[0]->classRec, 1}, {p->classRec, 1}});
    k.run(low);

    steptest::Lines log(kLines);
    k.w.file(p);
    k.w.file(later);
    k.cycle();
    EXPECT_EQ(log.count("BF PR: PREEMPT. If P_s is preempted, still no solution."), 1);
    const Choice got = choiceIn(log);
    EXPECT_TRUE(got.preempted.empty());
    EXPECT_TRUE(got.spared.empty());
    EXPECT_EQ(p->startingMark, 0);
    for (cmStep* v : low) EXPECT_EQ(v->state(), Step::RUNNING) << id(v);
    EXPECT_EQ(later->state(), Step::STATE_IDLE) << "no machine was free for it";
}

}  // namespace
