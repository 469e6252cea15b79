// The system priority of a step: the SYSPRIO expression evaluated with the
// step's variables (its user's and group's counts, the fair-share values,
// its queue date), and the fields the step record answers itself.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/daemon/cm.h"
#include "cm/records/FairShareRecord.h"
#include "cm/records/FairShareTable.h"
#include "cm/records/GroupRec.h"
#include "cm/records/ScaleAcrossStepData.h"
#include "cm/records/UserRec.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
#include "cm/support/StepWorld.h"
#include "model/FairShare.h"
#include "model/FairShareData.h"
#include "model/ModelSpecs.h"
#include "peers/RawRecord.h"
#include "thread/Clock.h"
#include "util/ElementValue.h"

using qwpeers::SimJob;
using qwpeers::SimStep;
using steptest::Lines;
using steptest::StepWorld;

namespace {

// Fair share as the test sets it, put back afterwards.
class FairShareSetting {
  public:
    // The initializers read the three globals before the body overwrites them, so the values put
    // back later are those that stood before this object. Both rates and the switch are
    // process-wide: without the restore a case would hand its setting to the next one.
    FairShareSetting(int on, double cpuPerShare, double cnodePerShare)
        : on_(FairShare::isOn.load()),
          cpu_(cmFairShare::cpu_per_share),
          cnode_(cmFairShare::cnode_seconds_per_share) {
        FairShare::isOn = on;
        cmFairShare::cpu_per_share = cpuPerShare;
        cmFairShare::cnode_seconds_per_share = cnodePerShare;
    }
    // Runs at the end of each loop pass, and also when a failed ASSERT returns from the test body,
    // so even a broken case leaves the globals as it found them.
    ~FairShareSetting() {
        FairShare::isOn = on_;
        cmFairShare::cpu_per_share = cpu_;
        cmFairShare::cnode_seconds_per_share = cnode_;
    }

  private:
    int on_;
    double cpu_;
    double cnode_;
};

// Files one usage record under the table's write lock, which updateOneRecord is called with here.
// The test's own reference keeps the record alive across that call and is given up afterwards. The
// record is stamped with Clock::now(), so the caller holds the clock still.
void addUsage(cmFairShareHashtable& table, const char* name, int type, double cpu, double ksu) {
    auto* d = new FairShareData(string(name), cpu, Clock::now(), type, 0, ksu);
    d->get_ref("test");
    table.writeLock("test");
    table.updateOneRecord("sd1", d, "test");
    table.unlock("test");
    d->rel_ref("test");
}

struct SysprioCase {
    const char* expression;
    int fairShare;  // FairShare::isOn
    double rate;    // both share rates
    // -1001 is a second marker of the same sort: -1000 stands for the answer on USER_prio-user and
    // -1001 for the one on GROUP_prio-group. Neither is compared as a priority itself.
    int expected;   // -1000: the value the fair-share table answers
    // When true the call must answer 0 and log one "Cannot evaluate" line, and the line that tells
    // the priority is not looked for.
    bool cannotEvaluate;
};

// Each case sets the counts by hand after the admission and then asks calculate_sysprio, so the
// expected number follows from the constants below: user 4 queued, 3 running, 5 total; group 6
// queued, 2 running, 9 total. Nearly every count differs from the others, so a variable filled
// from the wrong one shows in the sum.
TEST(StepSysprio, ExpressionsGiveTheirPriorities) {
    Clock::ManualScope clock;
    // Worked from those counts: 100 - 4 = 96, and 4 * 10 + 2 + 9 = 51 with the names in odd case.
    // Total shares are 0 while fair share is off or the rate is 0, else 20 * 1000 + 30 = 20030. 10
    // / (4 - 4) divides by zero, so it fails as the unknown variable and the text value do.
    const SysprioCase cases[] = {
        {"SYSPRIO = 0", 0, 0, 0, false},
        {"SYSPRIO = 100 - UserQueuedJobs", 0, 0, 96, false},
        {"SYSPRIO = userqueuedjobs * 10 + GROUPRUNNINGJOBS + grouptotaljobs", 0, 0, 40 + 2 + 9,
         false},
        {"SYSPRIO = UserTotalJobs + GroupQueuedJobs", 0, 0, 5 + 6, false},
        {"SYSPRIO = UserRunningJobs", 0, 0, 3, false},
        {"SYSPRIO = QDate", 0, 0, -30, false},
        {"SYSPRIO = JobIsKestrane", 0, 0, 0, false},
        {"SYSPRIO = UserHoldTime", 0, 0, 77, false},
        {"SYSPRIO = UserPrio + ClassPrio * 100", 0, 0, 50 + 1100, false},
        {"SYSPRIO = UserTotalShares + GroupTotalShares", 0, 0, 0, false},
        {"SYSPRIO = UserTotalShares + GroupTotalShares", 1, 0, 0, false},
        {"SYSPRIO = UserTotalShares * 1000 + GroupTotalShares", 1, 10, 20 * 1000 + 30, false},
        {"SYSPRIO = UserUsedShares", 0, 10, 0, false},
        {"SYSPRIO = UserUsedShares", 1, 0, 0, false},
        {"SYSPRIO = UserUsedShares * 1000 + UserUsedKsShares", 1, 10, -1000, false},
        {"SYSPRIO = GroupUsedShares * 1000 + GroupUsedKsShares", 1, 10, -1001, false},
        {"SYSPRIO = NoSuchVariable + 1", 0, 0, 0, true},
        {"SYSPRIO = 10 / (UserQueuedJobs - 4)", 0, 0, 0, true},
        {"SYSPRIO = \"text\"", 0, 0, 0, true},
    };
    for (const SysprioCase& c : cases) {
        SCOPED_TRACE(c.expression);
        // Declared before the world, so it is destroyed after it: the world is built, used and
        // taken down under the case's fair-share values.
        FairShareSetting fs(c.fairShare, c.rate, c.rate);
        // The expression is given when the world is built, hence a new world for each case. The
        // two added stanzas supply the 20 and 30 shares that the share cases expect.
        StepWorld world(c.expression, steptest::standardStanzas() +
                                          "prio-user: type = user\nfair_shares = 20\n"
                                          "prio-group: type = group\nfair_shares = 30\n");
        ASSERT_TRUE(world.ok()) << world.error();
        cmFairShareHashtable table("test table");
        addUsage(table, "prio-user", FairShare::USER, 250, 40);
        addUsage(table, "prio-group", FairShare::GROUP, 1000, 90);
        cmFairShareHashtable* own = world.daemon().fair_share_table;
        // The daemon reads the local table from here on. It must get its own table back before the
        // pass ends, as the local one is destroyed before the world and the daemon would be left
        // with a dangling pointer.
        world.daemon().fair_share_table = &table;

        SimJob spec;
        spec.scheddHost = "prio-sd";
        spec.owner = "prio-user";
        // QDate counts from the daemon's start time, so a job queued 30 seconds before it gives
        // -30.
        spec.queueDate = world.daemon().start_time - 30;
        SimStep s;
        s.className = "short";
        s.group = "prio-group";
        spec.steps = {s};
        std::vector<cmJob*> jobs = world.admitted({spec});
        cmStep* step = StepWorld::step(jobs[0], 0);
        UserRec* user = step->userRec;
        GroupRec* group = step->groupRec;
        // Set after the admission, which does its own counting and evaluation. calculate_sysprio
        // refreshes the step's variables from these records, so the new amounts reach the
        // expression without touching the step.
        user->steps_queued = 4;
        user->total_steps = 5;
        // The user and group records live as long as the daemon's indexes:
        // their amounts are set, not added to.
        user->steps_running.decreaseReal(user->steps_running.getReal());
        user->steps_running.increaseReal(3);
        group->steps_queued = 6;
        group->steps_running.decreaseReal(group->steps_running.getReal());
        group->steps_running.increaseReal(2);
        group->total_steps = 9;
        step->setUserHoldTime(77);

        int expected = c.expected;
        int ks = 0;
        // The table gives the used shares as its result and the second amount through ks. Both are
        // joined as the expression joins them, shares * 1000 + ks, so the case checks that the
        // step asks under the right key and not how the table reckons. The manual clock keeps both
        // questions at one moment.
        if (expected == -1000) {
            expected = table.get_used_shares("USER_prio-user", ks) * 1000;
            expected += ks;
        } else if (expected == -1001) {
            expected = table.get_used_shares("GROUP_prio-group", ks) * 1000;
            expected += ks;
        }
        // Opened only now because the admission evaluates the expression too, and its lines would
        // spoil the counts of exactly one and zero.
        Lines log(0x20000 | 0x2000000000ULL);
        EXPECT_EQ(step->calculate_sysprio(), expected);
        EXPECT_EQ(log.count("Cannot evaluate \"SYSPRIO\" for step prio-sd.1.0"),
                  c.cannotEvaluate ? 1 : 0);
        if (!c.cannotEvaluate) {
            // With fair share on the line carries a prefix, so the wanted text is built from the
            // case: "FAIRSHARE: SYSPRIO for step prio-sd.1.0 is 20030" against plain "SYSPRIO for
            // step prio-sd.1.0 is 96".
            std::string line = std::string(c.fairShare ? "FAIRSHARE: " : "") +
                               "SYSPRIO for step "
                               "prio-sd.1.0 is " +
                               std::to_string(expected);
            EXPECT_EQ(log.count(line), 1) << line;
        }
        world.daemon().fair_share_table = own;
    }
}

TEST(StepSysprio, KestraneJobAndFixedPriority) {
    StepWorld world("SYSPRIO = 10 + JobIsKestrane");
    ASSERT_TRUE(world.ok()) << world.error();
    SimJob spec;
    spec.scheddHost = "ks-sd";
    SimStep s;
    s.jobType = Step::JOB_KESTRANE;
    spec.steps = {s};
    cmStep* step = StepWorld::step(world.admitted({spec})[0], 0);
    EXPECT_EQ(step->JobIsKestrane, 1);
    // The admission has already evaluated and applied the expression: 10 + 1 = 11 is both the
    // priority and the queue priority, and the previous queue priority is still 0.
    EXPECT_EQ(step->sysprio(), 11);
    EXPECT_EQ(step->q_sysprio(), 11);
    EXPECT_EQ(step->prev_q_sysprio(), 0);

    // A fixed priority survives every evaluation.
    step->setFlag(Step::SYSPRIO_FIXED);
    // With the flag set calculate_sysprio answers the queue priority, 500, as it stands. Evaluated
    // for the serial job, the expression would have given 10 + 0 = 10.
    step->setQSysprio(500);
    step->setJobType(Step::JOB_SERIAL);
    step->JobIsKestrane = 0;
    EXPECT_EQ(step->calculate_sysprio(), 500);
    EXPECT_EQ(step->JobIsKestrane, 0);  // no variable was refreshed
}

TEST(StepSysprio, EvaluationFailureGivesZeroNotTheOldValue) {
    StepWorld world("SYSPRIO = 1000 / UserQueuedJobs");
    ASSERT_TRUE(world.ok()) << world.error();
    SimJob spec;
    spec.scheddHost = "fail-sd";
    spec.steps = {SimStep{}};
    cmStep* step = StepWorld::step(world.admitted({spec})[0], 0);
    EXPECT_EQ(step->sysprio(), 0);  // no queued steps yet: a division by zero
    step->userRec->steps_queued = 10;
    // Two steps: calculate_sysprio only answers a value, and applySysprio stores it and moves the
    // old queue priority to the previous one. 1000 / 10 gives 100 with 0 before it; the failed
    // division then gives 0 with 100 before it.
    step->applySysprio(step->calculate_sysprio());
    EXPECT_EQ(step->q_sysprio(), 100);
    EXPECT_EQ(step->prev_q_sysprio(), 0);
    step->userRec->steps_queued = 0;
    step->applySysprio(step->calculate_sysprio());
    EXPECT_EQ(step->q_sysprio(), 0);
    EXPECT_EQ(step->prev_q_sysprio(), 100);
}

TEST(StepFetch, VariablesByNameWhateverTheCase) {
    StepWorld world;
    ASSERT_TRUE(world.ok()) << world.error();
    SimJob spec;
    spec.scheddHost = "fetch-sd";
    spec.queueDate = world.daemon().start_time + 12;
    SimStep s;
    s.name = "first";
    spec.steps = {s};
    cmStep* step = StepWorld::step(world.admitted({spec})[0], 0);
    // Written straight to the step's fields, not to its user and group records: a fetch by name
    // answers the field as it stands, without the refresh that an evaluation makes.
    step->UserQueuedJobs = 3;
    step->GroupUsedKsShares = 9;
    struct Case {
        const char* name;
        const char* text;
    };
    const Case cases[] = {
        {"QDate", "12"},
        {"qdate", "12"},
        {"QDATE", "12"},
        {"userqueuedjobs", "3"},
        {"GroupUsedKsShares", "9"},
        {"UserHoldTime", "0"},
        {"StepName", "first"},
        {"Class", "No_Class"},
        {"NoSuchName", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Element* e = step->fetch(c.name);
        // A null text marks a name that must answer null. An element that does come back belongs
        // to the caller, who deallocates it.
        ASSERT_EQ(e != nullptr, c.text != nullptr);
        if (!e) continue;
        string text;
        EXPECT_EQ(e->to_string(text), c.text);
        e->deallocate();
    }
}

TEST(StepFetch, FieldsTheRecordAnswersItself) {
    StepWorld world;
    ASSERT_TRUE(world.ok()) << world.error();
    SimJob spec;
    spec.scheddHost = "spec-sd";
    spec.steps = {SimStep{}};
    cmStep* step = StepWorld::step(world.admitted({spec})[0], 0);
    // Two different times, so the answer tells its source: the record answers 4242 from
    // lastDispatchTime and not the 9 kept by the core library.
    step->lastDispatchTime = 4242;
    step->setDispatchTime(9);
    step->preemptWaitList.insert("a.1.0");
    step->preemptWaitList.insert("b.2.0");

    Element* e = step->fetch(step_spec::DISPATCH_TIME);
    ASSERT_NE(e, nullptr);
    int64_t t = 0;
    EXPECT_TRUE(e->to_int64(t));
    EXPECT_EQ(t, 4242);
    e->deallocate();

    e = step->fetch(step_spec::PREEMPT_WAIT_LIST);
    auto* a = dynamic_cast<ArrayElement*>(e);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->elementType(), QW_STRING);
    string text;
    EXPECT_EQ(a->to_string(text), "a.1.0 b.2.0");
    e->deallocate();

    Lines log(0x20082);
    // An unknown field answers null and is reported in the log, unlike an unknown name above,
    // where only the null is checked.
    EXPECT_EQ(step->fetch(99999), nullptr);
    EXPECT_EQ(log.count("does not recognize field"), 1);
    EXPECT_EQ(log.count("7446-568"), 1);
}

TEST(StepFetch, InsertKeepsTheLastDispatchTimeAndTheScaleAcrossTotals) {
    StepWorld world;
    ASSERT_TRUE(world.ok()) << world.error();
    SimJob spec;
    spec.scheddHost = "insert-sd";
    spec.steps = {SimStep{}};
    cmStep* step = StepWorld::step(world.admitted({spec})[0], 0);

    // The element is handed over to insert, so the test does not deallocate it.
    EXPECT_EQ(step->insert(step_spec::DISPATCH_TIME, Element::allocate_int64(700)), 1);
    EXPECT_EQ(step->lastDispatchTime, 700);
    EXPECT_EQ(step->dispatchTime(), 700);
    EXPECT_EQ(step->insert(step_spec::DISPATCH_TIME, Element::allocate_int64(0)), 1);
    EXPECT_EQ(step->lastDispatchTime, 700);  // 0 does not replace it
    EXPECT_EQ(step->dispatchTime(), 0);      // but the core library takes it

    // The scale-across data does not exist until the first total arrives. The second total must go
    // into the same data: had it been made anew, the 6 nodes would be lost.
    EXPECT_EQ(step->scaleAcrossData, nullptr);
    EXPECT_EQ(step->insert(step_spec::SA_TOTAL_NODES, Element::allocate_int(6)), 1);
    EXPECT_EQ(step->insert(step_spec::SA_TOTAL_TASKS, Element::allocate_int(48)), 1);
    ASSERT_NE(step->scaleAcrossData, nullptr);
    EXPECT_EQ(step->scaleAcrossData->totalNodes, 6);
    EXPECT_EQ(step->scaleAcrossData->totalTasks, 48);

    // A field nobody knows is answered 1 and its record freed (the sanitizers
    // see a leak otherwise).
    EXPECT_EQ(step->insert(98765, new Node), 1);
}

// A record counting how many of it are alive.
class LiveRecord : public Context {
  public:
    static constexpr QW_Type kType = 9902;
    // Raised by each construction and lowered by the virtual destructor, so it returns to 0 only
    // if decode frees the record through its base type.
    static inline int live = 0;
    LiveRecord() { ++live; }
    ~LiveRecord() override { --live; }
    QW_Type sub_type() const override { return kType; }
    static Context* make() { return new LiveRecord; }
};

TEST(StepFetch, ARecordSentInAFieldTheStepKeepsAsAValueIsFreed) {
    StepWorld world;
    ASSERT_TRUE(world.ok()) << world.error();
    SimJob spec;
    spec.scheddHost = "record-field-sd";
    spec.steps = {SimStep{}};
    cmStep* step = StepWorld::step(world.admitted({spec})[0], 0);
    // Registers the type number with the factory, so that decode can build a LiveRecord from the
    // number it reads in the stream.
    ContextFactory::add_context_allocator(LiveRecord::kType, &LiveRecord::make);
    // Three fields that the step keeps as plain values and one it does not know. In none can a
    // record be kept, so decode has to consume it, answer 1 and free it.
    for (int field : {step_spec::DISPATCH_TIME, step_spec::PREEMPT_WAIT_LIST,
                      step_spec::SA_TOTAL_NODES, 98765}) {
        SCOPED_TRACE(field);
        qwpeers::MemoryReader reader(qwpeers::frame(qwpeers::xdrInt(17) +
                                                    qwpeers::xdrInt(LiveRecord::kType) +
                                                    qwpeers::xdrInt(4001)));
        EXPECT_EQ(step->decode(field, reader.stream()), 1);
        EXPECT_EQ(LiveRecord::live, 0);
        // Reset so that a record leaked by one field fails that case alone and not the ones after
        // it.
        LiveRecord::live = 0;
    }
}

}  // namespace
