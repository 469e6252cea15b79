// The queued, idle and running limits: steps held back by a user's, a
// group's or a class-user record's limits and let in again when a queued
// step leaves; a user's own order kept in the dispatch order by exchanging
// keys; the rescans when a running limit stops binding; the release of a
// job's dependent steps; the exit status and return code of a finished step
// and the end of a terminated one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/daemon/cm.h"
#include "cm/records/ClassRec.h"
#include "cm/records/GroupRec.h"
#include "cm/records/UserRec.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/sched/Scheduler.h"
#include "cm/support/QueueWorld.h"
#include "peers/RawRecord.h"
#include "thread/Clock.h"

using queuetest::QueueWorld;
using qwpeers::SimJob;
using qwpeers::SimStep;
using steptest::Lines;

namespace {

// The three bits tell which limit holds a step back: 0x20 the user's, 0x40 the group's, 0x80 the
// class-user record's. Together they make 0xe0, and a step held by user and group at once carries
// 0x60.
constexpr uint32_t kHeldBits = 0xe0;
constexpr uint64_t kDispatch = 0x100000;

// The flag on the step is not the same as being counted in steps_queued: a step waiting on an
// undetermined dependency is counted there while this flag is clear.
bool queued(cmStep* s) {
    return (s->cmFlags & cmStep::QUEUED_STEP) != 0;
}

// Steps that differ in name only. Tests set a dependency or a wall limit on single entries
// afterwards, by index in the order of the names.
std::vector<SimStep> named(std::initializer_list<const char*> names, const char* cls = "") {
    std::vector<SimStep> out;
    for (const char* n : names) {
        SimStep s;
        s.name = n;
        s.className = cls;
        out.push_back(s);
    }
    return out;
}

// ---------------------------------------------------------------- held back and let in

struct LimitCase {
    const char* name;
    const char* stanzas;
    const char* cls;      // class of the steps ("" the schedd's default)
    int steps;            // idle steps filed, in order
    int queuedSteps;      // how many count as queued afterwards
    uint32_t heldBits;    // the held-back bits of the first step held back
    uint32_t userFlags;   // the user's at-limit bit
    uint32_t groupFlags;  // the group's
    bool classUserAtMax;
};

// gtest prints the parameter of a failed case with this operator; without it the struct would be
// shown as raw bytes.
std::ostream& operator<<(std::ostream& os, const LimitCase& c) {
    return os << c.name;
}

class QueuedLimits : public ::testing::TestWithParam<LimitCase> {};

// Files the steps in order, checks which were queued and which held back, then ends one queued
// step and checks that the first held-back one takes its place. A case with nothing held back, or
// with nothing queued that could leave, stops early.
TEST_P(QueuedLimits, HeldBackStepsWaitAndComeInWhenAQueuedStepLeaves) {
    const LimitCase& c = GetParam();
    Clock::ManualScope clock;
    // The limits come from the stanzas of the case, added behind the standard ones, so they are in
    // force before the first step is filed.
    QueueWorld w(0, "", steptest::standardStanzas() + c.stanzas);
    ASSERT_TRUE(w.ok()) << w.error();
    std::vector<SimStep> specs;
    for (int i = 0; i < c.steps; ++i) {
        SimStep s;
        s.name = "s" + std::to_string(i);
        s.className = c.cls;
        specs.push_back(s);
    }
    cmJob* job = w.admit({w.job(specs, "carol")})[0];
    std::vector<cmStep*> steps;
    for (int i = 0; i < c.steps; ++i) steps.push_back(QueueWorld::step(job, i));

    int counted = 0;
    cmStep* firstHeld = nullptr;
    for (cmStep* s : steps) {
        if (queued(s)) {
            ++counted;
            EXPECT_EQ(s->state(), Step::STATE_IDLE);
            EXPECT_EQ(s->flags() & kHeldBits, 0u);
        } else {
            EXPECT_EQ(s->state(), Step::NOTQUEUED);
            // A held-back step is known globally and to its schedd but sits in the not-queued
            // paths of class, user and group. It must not appear in globalwait, where it could be
            // dispatched.
            EXPECT_EQ(w.where(s), "global,schedd,class-nq,user-nq,group-nq");
            if (!firstHeld) firstHeld = s;
        }
    }
    EXPECT_EQ(counted, c.queuedSteps);
    // All the steps have one owner, group and class, so the records reached through any one of
    // them carry the counts for the whole job.
    cmStep* any = steps[0];
    EXPECT_EQ(any->userRec->steps_queued, c.queuedSteps);
    EXPECT_EQ(any->groupRec->steps_queued, c.queuedSteps);
    EXPECT_EQ(any->classUserRec->steps_queued, c.queuedSteps);
    EXPECT_EQ(any->userRec->flags & UserRec::AT_MAX_QUEUED, c.userFlags);
    EXPECT_EQ(any->groupRec->flags & GroupRec::AT_MAX_QUEUED, c.groupFlags);
    EXPECT_EQ(any->classUserRec->at_max_queued != 0, c.classUserAtMax);
    // NoLimits ends here: with all three steps queued there is none to let in.
    if (!firstHeld) return;
    EXPECT_EQ(firstHeld->flags() & kHeldBits, c.heldBits);

    // A queued step ends: the first held-back one comes in, with its system
    // priority taken afresh from now.
    Clock::advance(60000);
    // Picks the first queued step in filing order; the loop keeps the first match and passes over
    // later ones.
    cmStep* leaving = nullptr;
    for (cmStep* s : steps)
        if (queued(s)) leaving = leaving ? leaving : s;
    if (!leaving) return;  // nothing is queued, so nothing leaves
    Lines log(0x4000000);
    w.terminate(leaving);
    EXPECT_TRUE(queued(firstHeld)) << firstHeld->id().c_str();
    EXPECT_EQ(firstHeld->state(), Step::STATE_IDLE);
    EXPECT_EQ(firstHeld->flags() & kHeldBits, 0u);
    EXPECT_EQ(w.where(firstHeld), "global,schedd,globalwait,class,user,group");
    // Both dates restart at admission to the queues. The clock was advanced after filing, so a
    // date kept from the filing would differ from now.
    EXPECT_EQ(firstHeld->queueDate, Clock::now());
    EXPECT_EQ(firstHeld->QDate, Clock::now() - w.daemon().start_time);
    EXPECT_EQ(log.count("Adding maxqueued step " + std::string(firstHeld->id().c_str()) +
                        " to system queues"),
              1);
    // The count is unchanged because one step left and one came in. In UsersMaxQueued it goes from
    // 2 to 1 and back to 2.
    EXPECT_EQ(any->userRec->steps_queued, c.queuedSteps);
}

// In UsersMaxQueued, s0 and s1 fill the limit of 2 and s2 is held with 0x20. In UserAndGroupBoth,
// s0 fills both limits of 1, so s1 carries 0x20 and 0x40, and both records show their at-limit
// bit. In UsersMaxIdleZero no step is ever queued, so only the first half of the test applies.
INSTANTIATE_TEST_SUITE_P(
    QueuedLimitTable, QueuedLimits,
    ::testing::Values(
        LimitCase{"NoLimits", "", "", 3, 3, 0, 0, 0, false},
        LimitCase{"UsersMaxQueued", "carol: type = user\nmaxqueued = 2\n", "", 3, 2, 0x20,
                  UserRec::AT_MAX_QUEUED, 0, false},
        // An idle limit of 0 holds every idle step, whatever the queued limit.
        LimitCase{"UsersMaxIdleZero", "carol: type = user\nmaxidle = 0\n", "", 2, 0, 0x20,
                  UserRec::AT_MAX_QUEUED, 0, false},
        LimitCase{"GroupsMaxQueued", "No_Group: type = group\nmaxqueued = 1\n", "", 3, 1, 0x40, 0,
                  GroupRec::AT_MAX_QUEUED, false},
        LimitCase{"ClassUsersMaxQueued", "batch: type = class\nuser carol { maxqueued = 1 }\n",
                  "batch", 2, 1, 0x80, 0, 0, true},
        LimitCase{"UserAndGroupBoth",
                  "carol: type = user\nmaxqueued = 1\nNo_Group: type = group\nmaxqueued = 1\n", "",
                  2, 1, 0x60, UserRec::AT_MAX_QUEUED, GroupRec::AT_MAX_QUEUED, false}),
    [](const ::testing::TestParamInfo<LimitCase>& i) { return std::string(i.param.name); });

TEST(QueuedLimitCounts, RunningStepsAreNotIdleForTheIdleLimit) {
    QueueWorld w(0, "", steptest::standardStanzas() + "carol: type = user\nmaxidle = 1\n");
    ASSERT_TRUE(w.ok()) << w.error();
    // The false leaves the steps unfiled, so the test can set the state of one before filing and
    // then choose the filing order itself.
    cmJob* job = w.admit({w.job(named({"run", "a", "b"}), "carol")}, false)[0];
    cmStep* run = QueueWorld::step(job, 0);
    w.place(run, {w.machine(queuetest::uniqueName("qidle"))});
    // The state is set before the filing, so the step is filed as a running one and goes into
    // running_steps as well as the queued count.
    run->assignState(Step::RUNNING);
    w.file(run);
    w.file(QueueWorld::step(job, 1));
    w.file(QueueWorld::step(job, 2));
    EXPECT_TRUE(queued(run));
    EXPECT_TRUE(queued(QueueWorld::step(job, 1)));  // idle: 2 queued - 1 running = 1
    // Letting this one in would give 3 queued less 1 running, 2 idle steps against a limit of 1.
    EXPECT_FALSE(queued(QueueWorld::step(job, 2)));
    EXPECT_EQ(run->userRec->running_steps, 1);
}

TEST(QueuedLimitCounts, AnUndeterminedDependentCountsButWaits) {
    QueueWorld w(0, "", steptest::standardStanzas() + "carol: type = user\nmaxqueued = 2\n");
    ASSERT_TRUE(w.ok()) << w.error();
    std::vector<SimStep> specs = named({"first", "second", "third"});
    // The second step depends on the exit status of the first, which has not run, so the condition
    // can be neither met nor ruled out yet.
    specs[1].dependency = "first == 0";
    cmJob* job = w.admit({w.job(specs, "carol")}, false)[0];
    cmStep* first = QueueWorld::step(job, 0);
    cmStep* second = QueueWorld::step(job, 1);
    cmStep* third = QueueWorld::step(job, 2);
    w.file(first);
    w.file(second);
    UserRec* u = first->userRec;
    EXPECT_TRUE(queued(first));
    EXPECT_FALSE(queued(second));
    EXPECT_TRUE(second->hasFlag(Step::HAS_DEPENDENCY));
    EXPECT_EQ(second->state(), Step::NOTQUEUED);
    // No held-back bit is set: the step waits for its dependency, not for a limit, even though it
    // is in the same NOTQUEUED state as a held-back step.
    EXPECT_EQ(second->flags() & kHeldBits, 0u);
    // Counted among the queued steps, and among the dependent ones.
    EXPECT_EQ(u->steps_queued, 2);
    EXPECT_EQ(u->dependent_steps_queued, 1);
    // For any other step only the steps less the dependents count: the
    // third is queued although steps_queued reached the limit.
    w.file(third);
    // Before this step was filed the comparison was 2 counted less 1 dependent, 1 against a limit
    // of 2, which leaves room for it.
    EXPECT_TRUE(queued(third));
    EXPECT_EQ(u->steps_queued, 3);
}

// ---------------------------------------------------------------- the user's order

struct OrderStep {
    const char* name;
    int prio;     // the owner's priority of the step
    int sysprio;  // its system priority when filed
    bool fixed;   // its system priority is fixed
};

// The dispatch list names the steps as the queues must give them, first to be dispatched first.
struct OrderCase {
    const char* name;
    std::vector<OrderStep> filed;  // in filing order
    std::vector<std::string> dispatch;
};

std::ostream& operator<<(std::ostream& os, const OrderCase& c) {
    return os << c.name;
}

class UserOrder : public ::testing::TestWithParam<OrderCase> {};

// Files the steps one at a time with given system priorities and then reads three queues. All
// three must show the same order, since an exchange of keys that refiled a step in only one of
// them would leave the others sorted by stale values.
TEST_P(UserOrder, TheDispatchOrderKeepsTheUsersOrder) {
    const OrderCase& c = GetParam();
    QueueWorld w;
    ASSERT_TRUE(w.ok()) << w.error();
    std::vector<SimStep> specs;
    for (const OrderStep& o : c.filed) {
        SimStep s;
        s.name = o.name;
        s.prio = o.prio;
        specs.push_back(s);
    }
    cmJob* job = w.admit({w.job(specs)}, false)[0];
    std::vector<int> before;
    for (size_t i = 0; i < c.filed.size(); ++i) {
        cmStep* s = QueueWorld::step(job, static_cast<int>(i));
        // The priority has to be in place before the step is filed, because filing sorts by it and
        // compares the step with the owner's others. The fixed flag must be set by then too, or
        // the exchange would already have happened.
        s->applySysprio(c.filed[i].sysprio);
        if (c.filed[i].fixed) s->setFlag(Step::SYSPRIO_FIXED);
        w.file(s);
    }
    std::vector<std::string> order;
    w.daemon().globalwaitpath.scan(
        [&](cmStep* s, void*, void*) { order.emplace_back(s->name().c_str()); });
    EXPECT_EQ(order, c.dispatch);
    // The class queue and the group's queue follow the same keys.
    std::vector<std::string> cls;
    // One step is enough to reach the class and class-group queues, as all the steps share one
    // owner and class.
    cmStep* any = QueueWorld::step(job, 0);
    BT_Path::NodePath p(0, 5);
    for (cmStep* s = any->classRec->waiting_queue.locate_first(p); s;
         s = any->classRec->waiting_queue.locate_next(p))
        cls.emplace_back(s->name().c_str());
    EXPECT_EQ(cls, c.dispatch);
    std::vector<std::string> grp;
    BT_Path::NodePath g(0, 5);
    for (cmStep* s = any->classGroupRec->queued_queue.locate_first(g); s;
         s = any->classGroupRec->queued_queue.locate_next(g))
        grp.emplace_back(s->name().c_str());
    EXPECT_EQ(grp, c.dispatch);
}

// In EarlierFirst, A is filed under 10 and B under 20. A higher key dispatches first, so the keys
// are exchanged: A ends with 20 and B with 10. In ThreeSteps the keys 10, 20 and 30 end up
// reversed among A, B and C. In the fixed cases the keys stay, and B's 20 beats A's 10.
INSTANTIATE_TEST_SUITE_P(
    UserOrderTable, UserOrder,
    ::testing::Values(
        // The user put A first (higher owner priority); B's higher system
        // priority would dispatch it first: the two exchange their keys.
        OrderCase{"EarlierFirst", {{"A", 60, 10, false}, {"B", 50, 20, false}}, {"A", "B"}},
        // Filed the other way round, the following step is exchanged.
        OrderCase{"LaterFirst", {{"B", 50, 20, false}, {"A", 60, 10, false}}, {"A", "B"}},
        OrderCase{"ThreeSteps",
                  {{"A", 70, 10, false}, {"B", 60, 20, false}, {"C", 50, 30, false}},
                  {"A", "B", "C"}},
        // A fixed system priority is never exchanged: B stays ahead.
        OrderCase{"FixedFirst", {{"A", 60, 10, true}, {"B", 50, 20, false}}, {"B", "A"}},
        OrderCase{"FixedSecond", {{"A", 60, 10, false}, {"B", 50, 20, true}}, {"B", "A"}},
        // Already in the user's order: nothing to exchange.
        OrderCase{"InOrder", {{"A", 60, 30, false}, {"B", 50, 20, false}}, {"A", "B"}},
        // Equal priorities and one job's stamp: the ids decide as text, so
        // the steps numbered 10 and 11 belong after 1 and each, filed last,
        // passes every later-numbered step on its way to its place.
        OrderCase{"IdsAsTextFiledInOrder",
                  {{"s0", 50, 10, false},
                   {"s1", 50, 10, false},
                   {"s2", 50, 10, false},
                   {"s3", 50, 10, false},
                   {"s4", 50, 10, false},
                   {"s5", 50, 10, false},
                   {"s6", 50, 10, false},
                   {"s7", 50, 10, false},
                   {"s8", 50, 10, false},
                   {"s9", 50, 10, false},
                   {"s10", 50, 10, false},
                   {"s11", 50, 10, false}},
                  {"s0", "s1", "s10", "s11", "s2", "s3", "s4", "s5", "s6", "s7", "s8", "s9"}}),
    [](const ::testing::TestParamInfo<OrderCase>& i) { return std::string(i.param.name); });

// Only the values the queues sort by change hands, with each step's old key kept as its previous
// one. The exchange works on bare steps, without a daemon or queues, so filing them again is left
// to the caller.
TEST(UserOrderKeys, ExchangingKeysSwapsPrioritiesTimesAndSequences) {
    cmStep a, b;
    a.setId("k.1.0");
    b.setId("k.1.1");
    a.setQSysprio(10);
    b.setQSysprio(20);
    a.setSysprio(7);
    b.setSysprio(8);
    a.queueTime = 100;
    b.queueTime = 200;
    a.sequence = 1;
    b.sequence = 2;
    // A trace for the first step: queue key 10 becomes 20 with 10 kept as the previous one, time
    // 100 becomes 200, and sequence 1 becomes 2.
    cm::swap_key(&a, &b);
    EXPECT_EQ(a.q_sysprio(), 20);
    EXPECT_EQ(b.q_sysprio(), 10);
    EXPECT_EQ(a.prev_q_sysprio(), 10);
    EXPECT_EQ(b.prev_q_sysprio(), 20);
    EXPECT_EQ(a.sysprio(), 7);  // the computed ones stay
    EXPECT_EQ(b.sysprio(), 8);
    EXPECT_EQ(a.queueTime, 200);
    EXPECT_EQ(b.queueTime, 100);
    EXPECT_EQ(a.sequence, 2u);
    EXPECT_EQ(b.sequence, 1u);
    b.setFlag(Step::SYSPRIO_FIXED);
    // One fixed step is enough to stop the exchange. A second swap would have restored 10 and 100,
    // so the values of the first exchange still standing show that nothing moved.
    cm::swap_key(&a, &b);
    EXPECT_EQ(a.q_sysprio(), 20);
    EXPECT_EQ(a.queueTime, 200);
}

// ---------------------------------------------------------------- running limits

struct RunningCase {
    // The stanzas set a running limit on the user or on the group, or none at all.
    const char* name;
    const char* stanzas;
    int running;         // steps running (the first one completes)
    bool leaveTogether;  // every running step leaves in one pass
    int rescans;         // "Rescan needed" lines for the idle step
};

std::ostream& operator<<(std::ostream& os, const RunningCase& c) {
    return os << c.name;
}

class RunningLimits : public ::testing::TestWithParam<RunningCase> {};

// Sets up the given number of running steps and one idle step, lets one or all of the running ones
// complete, and counts how often the idle step is marked for another look. A mark that is missed
// would leave the step waiting although the limit has room again.
TEST_P(RunningLimits, TheIdleStepsAreLookedAtAgainWhenTheLimitStopsBinding) {
    const RunningCase& c = GetParam();
    QueueWorld w(0, "", steptest::standardStanzas() + c.stanzas);
    ASSERT_TRUE(w.ok()) << w.error();
    std::vector<SimStep> specs;
    for (int i = 0; i < c.running; ++i) {
        SimStep s;
        s.name = "r" + std::to_string(i);
        specs.push_back(s);
    }
    SimStep idle;
    idle.name = "waiting";
    specs.push_back(idle);
    cmJob* job = w.admit({w.job(specs, "carol")}, false)[0];
    std::vector<cmStep*> runners;
    for (int i = 0; i < c.running; ++i) {
        cmStep* s = QueueWorld::step(job, i);
        // Each running step gets a machine of its own under a unique name, before it is put into
        // the running state and filed.
        w.place(s, {w.machine(queuetest::uniqueName("qrl"))});
        s->assignState(Step::RUNNING);
        w.file(s);
        runners.push_back(s);
    }
    cmStep* waiting = QueueWorld::step(job, c.running);
    w.file(waiting);
    ASSERT_TRUE(queued(waiting));
    // Filing the idle step may itself have asked for a rescan of the class. The flag is cleared so
    // that its value at the end tells only what the completions did.
    waiting->classRec->flags &= ~ClassRec::RESCAN;

    Lines log(kDispatch);
    cm& d = w.daemon();
    if (c.leaveTogether) {
        // Both runners are taken out before either is filed as completed, so the two departures
        // fall into one pass under the queue lock. Moving them one after the other would test two
        // separate departures instead.
        w.withQueues([&] {
            for (cmStep* s : runners) {
                cmStep::writeLock(s, "test", __LINE__);
                // The step leaves its queues while it still has its old state; only then does the
                // state change, and the second loop files it under the new one.
                d.dequeue_step(s);
                s->state(Step::COMPLETED);
                cmStep::unlock(s, "test", __LINE__);
            }
            for (cmStep* s : runners) {
                cmStep::writeLock(s, "test", __LINE__);
                d.enqueue_step(s);
                cmStep::unlock(s, "test", __LINE__);
            }
        });
    } else {
        // Only the first runner completes; any others keep running and keep counting against the
        // limit.
        w.move(runners[0], Step::COMPLETED);
    }
    // The number is exact: in TwoLeaveTogether two steps leave, yet the idle step is marked once,
    // not once for each departure.
    EXPECT_EQ(log.count("Rescan needed for step " + std::string(waiting->id().c_str())), c.rescans);
    EXPECT_EQ((waiting->classRec->flags & ClassRec::RESCAN) != 0, c.rescans > 0);
    // The completed steps are never marked themselves.
    EXPECT_EQ(log.count("Rescan needed for step " + std::string(runners[0]->id().c_str())), 0);
}

// UserAtTheLimit goes from 1 running to 0 under a limit of 1, and GroupAtTheLimit from 2 to 1
// under a limit of 2: both limits stop binding. UserBelowTheLimit had 1 of 3 and was never bound.
// StillAboveALoweredLimit goes from 3 to 2 with a limit of 1, so the idle step still could not
// start.
INSTANTIATE_TEST_SUITE_P(
    RunningLimitTable, RunningLimits,
    ::testing::Values(
        RunningCase{"UserAtTheLimit", "carol: type = user\nmaxjobs = 1\n", 1, false, 1},
        RunningCase{"UserBelowTheLimit", "carol: type = user\nmaxjobs = 3\n", 1, false, 0},
        RunningCase{"NoLimit", "", 2, false, 0},
        RunningCase{"GroupAtTheLimit", "No_Group: type = group\nmaxjobs = 2\n", 2, false, 1},
        // Two steps leave in one pass: the count passes the limit by two,
        // yet the limit stopped binding and the idle step is looked at.
        RunningCase{"TwoLeaveTogether", "carol: type = user\nmaxjobs = 2\n", 2, true, 1},
        // Lowered below what runs: leaving one step does not end the limit.
        RunningCase{"StillAboveALoweredLimit", "carol: type = user\nmaxjobs = 1\n", 3, false, 0}),
    [](const ::testing::TestParamInfo<RunningCase>& i) { return std::string(i.param.name); });

TEST(RunningLimitsSchedd, TheScheddsStepsAreLookedAtWhenItsLimitStopsBinding) {
    QueueWorld w;
    ASSERT_TRUE(w.ok()) << w.error();
    cmJob* job = w.admit({w.job(named({"run", "waiting"}))}, false)[0];
    cmStep* run = QueueWorld::step(job, 0);
    cmStep* waiting = QueueWorld::step(job, 1);
    // This limit is written straight into the schedd's machine record, not given in a stanza, and
    // it has to be there before the running step is filed and counted.
    run->scheddMachine->max_jobs_scheduled = 1;
    w.place(run, {w.machine(queuetest::uniqueName("qsl"))});
    run->assignState(Step::RUNNING);
    w.file(run);
    w.file(waiting);
    // One scheduled job against a limit of 1: the limit binds now, which is what makes the
    // completion below ask for a rescan.
    EXPECT_EQ(run->scheddMachine->scheduled_jobs.getReal(), 1);
    Lines log(kDispatch);
    w.move(run, Step::COMPLETED);
    EXPECT_EQ(log.count("Rescan needed for step " + std::string(waiting->id().c_str())), 1);
    EXPECT_EQ(run->scheddMachine->scheduled_jobs.getReal(), 0);
    // The limit of 1 is taken off the machine record again, so it does not outlast the test.
    run->scheddMachine->max_jobs_scheduled = -1;
}

// ---------------------------------------------------------------- dependencies

TEST(DependentSteps, AChainCompletesAndReleasesItsDependants) {
    QueueWorld w;
    ASSERT_TRUE(w.ok()) << w.error();
    std::vector<SimStep> specs = named({"first", "second", "third"});
    specs[1].dependency = "first == 0";
    specs[2].dependency = "second == 0";
    cmJob* job = w.admit({w.job(specs)})[0];
    cmStep* first = QueueWorld::step(job, 0);
    cmStep* second = QueueWorld::step(job, 1);
    cmStep* third = QueueWorld::step(job, 2);
    UserRec* u = first->userRec;
    GroupRec* g = first->groupRec;
    // All three steps count as queued although only the first really is; the other two are counted
    // a second time as dependents, so 3 less 2 gives the one that can run.
    EXPECT_EQ(u->steps_queued, 3);
    EXPECT_EQ(u->dependent_steps_queued, 2);
    EXPECT_EQ(g->dependent_steps_queued, 2);
    EXPECT_EQ(first->classUserRec->dependent_steps_queued, 2);
    EXPECT_EQ(second->state(), Step::NOTQUEUED);
    EXPECT_EQ(third->state(), Step::NOTQUEUED);

    // The first completes well: the second is queued, the third still waits.
    w.place(first, {w.machine(queuetest::uniqueName("qdep"))});
    w.move(first, Step::RUNNING);
    // The exit status must be set before the move to COMPLETED, since that move settles the
    // condition \"first == 0\" of the second step.
    first->setExitStatus(0);
    w.move(first, Step::COMPLETED);
    EXPECT_EQ(second->state(), Step::STATE_IDLE);
    EXPECT_TRUE(queued(second));
    EXPECT_FALSE(second->hasFlag(Step::HAS_DEPENDENCY));
    EXPECT_EQ(w.where(second), "global,schedd,globalwait,class,user,group");
    EXPECT_EQ(third->state(), Step::NOTQUEUED);
    EXPECT_TRUE(third->hasFlag(Step::HAS_DEPENDENCY));
    // The first step has left the count, 3 to 2, and the second stopped being a dependent, 2 to 1.
    // Only the third still waits on a condition.
    EXPECT_EQ(u->steps_queued, 2);
    EXPECT_EQ(u->dependent_steps_queued, 1);

    // The second ends with exit status 1: the third will never run.
    w.place(second, {w.machine(queuetest::uniqueName("qdep"))});
    w.move(second, Step::RUNNING);
    // A wait status carries the exit code in its high byte, so 256 is exit code 1 and \"second ==
    // 0\" can no longer come true.
    second->setExitStatus(256);
    // Drops what was sent for the earlier moves, so the single JobNotRun found below belongs to
    // this completion.
    w.capture->clear();
    w.move(second, Step::COMPLETED);
    EXPECT_EQ(third->state(), Step::NOTRUN);
    EXPECT_EQ(third->exitStatus(), 1002);
    // A step that never ran is filed like any other finished one, in the completed queue.
    EXPECT_EQ(w.where(third), "global,schedd,completed,user-nq,group-nq");
    std::string messages = third->getMessages().c_str();
    EXPECT_NE(messages.find("7452-869 Step " + std::string(third->id().c_str()) +
                            " was marked \"not runnable\" at "),
              std::string::npos)
        << messages;
    // Two steps leave the count in one move: the second because it completed, the third because it
    // was given up. The third has to leave the dependents' count as well, or the number that
    // counts against the limits would come out too low.
    EXPECT_EQ(u->steps_queued, 0);
    EXPECT_EQ(u->dependent_steps_queued, 0);
    EXPECT_EQ(g->steps_queued, 0);
    EXPECT_EQ(g->dependent_steps_queued, 0);
    std::vector<CapturedTransaction> notRun = w.sent(AllCommands::JobNotRun);
    ASSERT_EQ(notRun.size(), 1u);
    EXPECT_EQ(notRun[0].target, w.scheddName());
    // Every step finished: the job waits in the inactive queue.
    EXPECT_EQ(job->activeSteps, 0);
    EXPECT_TRUE(w.daemon().inactive_queue.contains(job));
}

TEST(DependentSteps, ARemovedDependentNoLongerCountsAsQueued) {
    QueueWorld w;
    ASSERT_TRUE(w.ok()) << w.error();
    std::vector<SimStep> specs = named({"first", "second"});
    specs[1].dependency = "first == 0";
    cmJob* job = w.admit({w.job(specs)})[0];
    cmStep* second = QueueWorld::step(job, 1);
    UserRec* u = second->userRec;
    ASSERT_EQ(u->steps_queued, 2);
    ASSERT_EQ(u->dependent_steps_queued, 1);
    // The step is removed straight from its wait, without ever having been queued or placed on a
    // machine.
    w.move(second, Step::REMOVED);
    EXPECT_EQ(second->exitStatus(), 1001);
    // The removed dependent is taken out of both counts, 2 to 1 and 1 to 0. The first step is the
    // one that remains.
    EXPECT_EQ(u->steps_queued, 1);
    EXPECT_EQ(u->dependent_steps_queued, 0);
    EXPECT_EQ(second->classUserRec->steps_queued, 1);
    // And again when it is canceled after being removed: counted once only,
    // and its job is not told twice.
    w.move(second, Step::CANCELED);
    // A second subtraction would show here as 0 queued and -1 dependents.
    EXPECT_EQ(u->steps_queued, 1);
    EXPECT_EQ(u->dependent_steps_queued, 0);
    // Only the first step is still active; subtracting the removed one twice would give 0 and make
    // the job look finished.
    EXPECT_EQ(job->activeSteps, 1);
}

// ---------------------------------------------------------------- completion

struct CompletionCase {
    // The rc is compared only where an attribute is expected; in the cases without one its value
    // has no effect.
    const char* name;
    const char* stepName;
    int state;
    int statusBefore;
    int statusAfter;
    bool attribute;
    int rc;
};

std::ostream& operator<<(std::ostream& os, const CompletionCase& c) {
    return os << c.name;
}

class Completion : public ::testing::TestWithParam<CompletionCase> {};

// Runs one step, gives it a wait status and moves it to the state of the case. The exit status,
// the job's attribute, the queues and the job's count of active steps must then agree with each
// other.
TEST_P(Completion, TheExitStatusAndReturnCodeOfAFinishedStep) {
    const CompletionCase& c = GetParam();
    Clock::ManualScope clock;
    QueueWorld w;
    ASSERT_TRUE(w.ok()) << w.error();
    SimStep spec;
    spec.name = c.stepName;
    cmJob* job = w.admit({w.job({spec})}, false)[0];
    cmStep* s = QueueWorld::step(job, 0);
    w.place(s, {w.machine(queuetest::uniqueName("qcomp"))});
    s->assignState(Step::RUNNING);
    w.file(s);
    // Set before the move, because the return code is worked out from it during the move. Removed,
    // canceled and not-run steps have it replaced by 1001 or 1002.
    s->setExitStatus(c.statusBefore);
    w.move(s, static_cast<Step::state_code>(c.state));
    EXPECT_EQ(s->exitStatus(), c.statusAfter);
    // The return code is kept on the job as an attribute under the step's own name, so the name
    // also decides whether there is one.
    Element* attr = job->attribute(c.stepName);
    EXPECT_EQ(attr != nullptr, c.attribute);
    if (attr) {
        string text;
        EXPECT_EQ(attr->to_string(text).str(), std::to_string(c.rc));
    }
    EXPECT_EQ(w.where(s), "global,schedd,completed,user-nq,group-nq");
    if (c.state == Step::REMOVE_PENDING) {
        // Still active in its job, on its machines, until the schedd reports
        // it removed.
        EXPECT_EQ(s->runMachCount, 1);
        EXPECT_EQ(job->activeSteps, 1);
        return;
    }
    // The step gave its machines back and left its job's active steps. The clock is manual and
    // stands still here, so the completion time can be compared exactly.
    EXPECT_EQ(s->runMachCount, 0);
    EXPECT_EQ(s->node(0)->machineCount(), 0);
    EXPECT_EQ(s->completionTime(), Clock::now());
    EXPECT_EQ(s->cmFlags & cmStep::ACTIVE_IN_JOB, 0u);
    EXPECT_EQ(job->activeSteps, 0);
}

// For a normal exit the return code is the high byte: 256 gives 1 and 0x300 gives 3. In 0x8b the
// low seven bits are not zero, so the status is passed on whole. The names turn on their first
// character: '9' is 57 and '@' is 64, which give no attribute, while 'A' is 65 and gives one.
INSTANTIATE_TEST_SUITE_P(
    CompletionTable, Completion,
    ::testing::Values(CompletionCase{"Success", "work", Step::COMPLETED, 0, 0, true, 0},
                      CompletionCase{"ExitOne", "work", Step::COMPLETED, 256, 256, true, 1},
                      CompletionCase{"ExitThree", "work", Step::COMPLETED, 0x300, 0x300, true, 3},
                      // Ended by a signal: the wait status itself.
                      CompletionCase{"Signalled", "work", Step::COMPLETED, 0x8b, 0x8b, true, 0x8b},
                      CompletionCase{"Removed", "work", Step::REMOVED, 0, 1001, true, 1001},
                      CompletionCase{"Canceled", "work", Step::CANCELED, 0, 1001, true, 1001},
                      CompletionCase{"NotRun", "work", Step::NOTRUN, 0, 1002, true, 1002},
                      CompletionCase{"RemovePending", "work", Step::REMOVE_PENDING, 0, 1001, false,
                                     0},
                      // Names that begin with a code of 64 or below give no return code.
                      CompletionCase{"DigitName", "9lives", Step::COMPLETED, 256, 256, false, 0},
                      CompletionCase{"AtSignName", "@step", Step::COMPLETED, 256, 256, false, 0},
                      CompletionCase{"CapitalName", "Alpha", Step::COMPLETED, 256, 256, true, 1}),
    [](const ::testing::TestParamInfo<CompletionCase>& i) { return std::string(i.param.name); });

// A finished step may be filed a second time. That must put it back into its queues without
// repeating the work of completion, above all the subtraction from the job's active steps.
TEST(CompletionAgain, ACompletedStepFiledAgainOnlyReturnsToTheCompletedQueue) {
    QueueWorld w;
    ASSERT_TRUE(w.ok()) << w.error();
    cmJob* job = w.admit({w.job(named({"work"}))})[0];
    cmStep* s = QueueWorld::step(job, 0);
    w.move(s, Step::COMPLETED);
    ASSERT_EQ(job->activeSteps, 0);
    Lines log(1);
    // Starts at a value the check below rejects, so the 1 can only come from the call.
    int rc = -1;
    w.locked(s, [&] {
        // The step is taken out first, because the call after it files the step again and it would
        // otherwise be in its queues already.
        w.daemon().dequeue_step(s);
        rc = w.daemon().enqueue_step_completed(s, 0);
    });
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(log.count("Step " + std::string(s->id().c_str()) + " already COMPLETED"), 1);
    EXPECT_EQ(w.where(s), "global,schedd,completed,user-nq,group-nq");
    // Still 0 and not -1: the step was not counted out of its job a second time.
    EXPECT_EQ(job->activeSteps, 0);
}

// Takes one step of each kind, waiting, running, completed and deferred, because each is filed in
// a different set of queues. Ending a step has to clear the whole set, or a queue would keep
// pointing to a step that is gone.
TEST(Termination, ATerminatedStepLeavesEveryIndex) {
    QueueWorld w;
    ASSERT_TRUE(w.ok()) << w.error();
    SimStep later;
    later.name = "later";
    // A start date that still lies ahead makes the step deferred when it is filed.
    later.startDate = 4102444800LL;
    std::vector<SimStep> specs = named({"idle", "running", "done"});
    specs[1].wallHard = 3600;
    specs[1].wallSoft = 1800;
    specs.push_back(later);
    cmJob* job = w.admit({w.job(specs)}, false)[0];
    cmStep* idle = QueueWorld::step(job, 0);
    cmStep* running = QueueWorld::step(job, 1);
    cmStep* done = QueueWorld::step(job, 2);
    cmStep* deferred = QueueWorld::step(job, 3);
    w.place(running, {w.machine(queuetest::uniqueName("qterm"))});
    running->assignState(Step::RUNNING);
    // The end time is set before the step is handed to the wall clock queues below.
    running->expected_end_time = 4102444800LL;
    done->assignState(Step::COMPLETED);
    for (cmStep* s : {idle, running, done, deferred}) w.file(s);
    // Filing alone does not enter the step in the wall clock queues here. This call does, under
    // the queue lock, and with both a hard and a soft limit the step lands in wallhard and
    // wallsoft.
    w.withQueues([&] { w.daemon().scheduler->manage_wallclockqueue(running); });
    EXPECT_EQ(w.where(running), "global,schedd,wallhard,wallsoft,user,group,running");
    EXPECT_EQ(w.where(deferred), "global,schedd,deferred,user-nq,group-nq");
    UserRec* u = idle->userRec;
    ASSERT_EQ(u->total_steps, 4);
    string key = job->name();
    for (cmStep* s : {idle, running, done, deferred}) {
        // The test holds its own reference across the end of the step, since the queues give
        // theirs up and the checks below still read the step. The last line of the test releases
        // it.
        s->get_ref("test");
        w.terminate(s);
        EXPECT_EQ(w.where(s), "") << s->name().c_str();
        EXPECT_EQ(s->state(), Step::TERMINATED);
    }
    // Every count on the user record returns to 0, whichever kind of step it was raised by; a
    // count left over would go on using up the user's limits.
    EXPECT_EQ(u->total_steps, 0);
    EXPECT_EQ(u->steps_queued, 0);
    EXPECT_EQ(u->running_steps, 0);
    EXPECT_EQ(u->steps_running.getReal(), 0);
    EXPECT_EQ(job->liveSteps, 0);
    // With its last live step ended the job itself has left the job index, so a search by its name
    // finds nothing.
    EXPECT_EQ(w.daemon().jobpath.find_r(&key), nullptr);
    for (cmStep* s : {idle, running, done, deferred}) s->rel_ref("test");
}

}  // namespace
