// Class records: stanza values and the "default" fallback, a missing
// configuration reported and survived, reconfiguration, the preemption and
// start rules (classes that name each other among them), the class index's
// get-or-create, the scans, and the run-class records' share of a machine's
// starter changes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/records/ScanSteps.h"
#include "cm/records/ClassRec.h"
#include "cm/support/ClassRecFixture.h"
#include "log/Log.h"
#include "model/VirtualSpaces.h"
#include "thread/Clock.h"

namespace {

using cutest::LogCapture;
using cutest::RecordsTest;

// The tests build class records from stanza text and check what the record, its rules and its
// counters make of it. classOf() finds a record or makes it through the class index, while
// findClass() only looks. A configuration change takes two moves: reinstall() swaps the stanza
// text, then ClassRec::reconfig applies it, either to one record or to all of them through a scan
// of the index. The run-class tests at the end leave the stanzas aside and follow how a machine's
// free starters change the class's totals in each virtual space.
const char* kClasses =
    "default: type = class\n"
    "    maxjobs = 5\n"
    "    max_top_dogs = 2\n"
    "    max_total_tasks = 40\n"
    "big: type = class\n"
    "    maxjobs = 10\n"
    "    max_total_tasks = 400\n"
    "    master_node_requirement = true\n"
    "small: type = class\n"
    "    max_top_dogs = 0\n";

class ClassRecords : public RecordsTest {
  protected:
    std::string configText() const override { return kClasses; }
};

TEST_F(ClassRecords, StanzaValuesFallBackOnTheDefaultStanza) {
    // The big class sets its own maxjobs and task limit but takes max_top_dogs = 2 from the
    // default stanza. The small class sets max_top_dogs = 0, and 0 is a value of its own, not a
    // sign to fall back. The data staging class is known by its whole name in any case of letters,
    // so data_stager is an ordinary class.
    struct {
        const char* name;
        int maxjobs;
        int top_dogs;
        int tasks;
        uint32_t master;
        int data_stage;
    } cases[] = {
        {"big", 10, 2, 400, ClassRec::MASTER_NODE, 0},
        {"small", 5, 0, 40, 0, 0},
        {"nostanza", 5, 2, 40, 0, 0},
        {"data_stage", 5, 2, 40, 0, 1},
        {"Data_STAGE", 5, 2, 40, 0, 1},
        {"data_stager", 5, 2, 40, 0, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClassRec* r = classOf(c.name);
        ASSERT_NE(r, nullptr);
        EXPECT_STREQ(r->name, c.name);
        EXPECT_EQ(r->maxjobs, c.maxjobs);
        EXPECT_EQ(r->max_top_dogs, c.top_dogs);
        EXPECT_EQ(r->max_total_tasks, c.tasks);
        // Masked, so that other flags of the record don't disturb the comparison.
        EXPECT_EQ(r->flags & ClassRec::MASTER_NODE, c.master);
        EXPECT_EQ(r->is_data_stage, c.data_stage);
        EXPECT_EQ(r->top_dogs, 0);
        EXPECT_EQ(r->steps_running.getReal(), 0);
        EXPECT_EQ(r->num_init_avail.getAmountConnotation(), AMOUNT_AVAILABLE);
        // A class without a rule has a null pointer, not an empty rule, so code that uses a rule
        // has to test for it first.
        EXPECT_EQ(r->preempt_class, nullptr);
        EXPECT_EQ(r->start_class, nullptr);
    }
}

TEST_F(ClassRecords, TheIndexMakesAClassOnceAndHandsNoReferenceOut) {
    ClassRec* a = classOf("big");
    // One record, although the configuration has three stanzas: a stanza becomes a record only
    // when its class is asked for, and the default stanza merely supplies values.
    EXPECT_EQ(classCount(), 1);
    EXPECT_EQ(classOf("big"), a);
    EXPECT_EQ(classCount(), 1);
    // The index's own hold only: a find and its release leave the record alive.
    EXPECT_EQ(a->display_ref(), 1);
    EXPECT_EQ(findClass("big"), a);
    EXPECT_EQ(a->display_ref(), 1);
    EXPECT_EQ(findClass("unknown"), nullptr);
    // The print walk names each class.
    classOf("small");
    LogCapture log;
    // Without a callback the scan prints each class and returns how many it met. Two means big and
    // small: the failed lookup of the unknown class left no record behind.
    EXPECT_EQ(daemon->classpath.scan(nullptr), 2);
    EXPECT_TRUE(log.contains("\t\tClass big\n"));
    EXPECT_TRUE(log.contains("\t\tClass small\n"));
}

// ---- no configuration at all: reported, never the end of the daemon

class ClassRecordsUnconfigured : public RecordsTest {};

TEST_F(ClassRecordsUnconfigured, AClassWithoutAnyStanzaIsReportedAndKeepsNoLimits) {
    LogCapture log;
    ClassRec* r = classOf("lost");
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(log.contains("ClassRec: Class stanza is NULL."));
    // With no stanza to read, the record keeps its starting values: -1 for the two limits and one
    // top dog.
    EXPECT_EQ(r->maxjobs, -1);
    EXPECT_EQ(r->max_total_tasks, -1);
    EXPECT_EQ(r->max_top_dogs, 1);
}

TEST_F(ClassRecordsUnconfigured, AReconfigurationWithoutStanzasKeepsTheOldValues) {
    cutest::InstalledConfig cfg(
        "big: type = class\n    maxjobs = 10\n    master_node_requirement = true\n"
        "    preempt_class = small\n");
    ASSERT_TRUE(cfg.ok()) << cfg.error();
    ClassRec* r = classOf("big");
    ASSERT_EQ(r->maxjobs, 10);
    ASSERT_NE(r->preempt_class, nullptr);
    // Takes every stanza away while the record lives on, so the reconfiguration below finds
    // nothing to read. It has to report that and leave before it touches limits, flags or rules.
    cutest::uninstallConfig();

    LogCapture log;
    ClassRec::reconfig(r, nullptr, nullptr);
    EXPECT_TRUE(log.contains("ClassRec::reconfig: Class stanza is NULL."));
    EXPECT_EQ(r->maxjobs, 10);
    EXPECT_NE(r->flags & ClassRec::MASTER_NODE, 0u);
    ASSERT_NE(r->preempt_class, nullptr);  // the rules stay too
    EXPECT_EQ(r->preempt_class->entries(), 1);
}

// ---- reconfiguration

TEST_F(ClassRecords, ReconfigurationRefreshesTheStanzaValuesOnly) {
    ClassRec* r = classOf("small");
    // State gathered at run time, as opposed to the limits from the stanza. top_dogs is the
    // present count and max_top_dogs its limit; a reconfiguration may change only the latter.
    r->top_dogs = 3;
    r->steps_running.increaseReal(2);
    cmStep* s = newStep("h.1.0");
    ASSERT_EQ(r->waiting_queue.enqueue(s, s), 1);
    // The new text replaces the whole configuration, the default stanza included, so it gives all
    // three limits itself.
    ASSERT_TRUE(config->reinstall(
        "small: type = class\n    maxjobs = 7\n    max_top_dogs = 4\n    max_total_tasks = 9\n"));
    ClassRec::reconfig(r, nullptr, nullptr);
    EXPECT_EQ(r->maxjobs, 7);
    EXPECT_EQ(r->max_top_dogs, 4);
    EXPECT_EQ(r->max_total_tasks, 9);
    EXPECT_EQ(r->top_dogs, 3);
    EXPECT_EQ(r->steps_running.getReal(), 2);
    EXPECT_TRUE(r->waiting_queue.contains(s));
}

TEST_F(ClassRecords, TurningTheMasterNodeFlagOnOrOffRescansTheClass) {
    Clock::ManualScope clock(1700000000000LL);
    // In seconds, while the manual clock is in milliseconds. The daemon counts as started ten
    // seconds before the first reading.
    daemon->start_time = 1700000000 - 10;
    ClassRec* r = classOf("small");
    cmStep* s = newStep("h.1.0", 1);
    // A rescan also stamps the steps of the class, so one has to be waiting for the stamp to be
    // seen.
    r->waiting_queue.enqueue(s, s);
    struct {
        const char* master;
        bool flag;
        bool rescanned;
    } steps[] = {
        {"false", false, false},  // unchanged
        {"true", true, true},     // turned on
        {"true", true, false},    // unchanged
        {"false", false, true},   // turned off
    };
    int64_t ms = 1700000000000LL;
    for (auto& st : steps) {
        SCOPED_TRACE(st.master);
        // Every round gets a time of its own, so a stamp can be tied to its round. In the second
        // round 3000 ms have passed, so the stamp is (10 + 3) * 1e6 = 13000000 microseconds.
        ms += 1500;
        Clock::setMillis(ms);
        // The flag and the stamp are cleared each time; left over from an earlier round they would
        // hide a missing rescan or look like an unwanted one.
        r->flags &= ~ClassRec::RESCAN;
        s->rescanStamp = 0;
        ASSERT_TRUE(config->reinstall(std::string("small: type = class\n"
                                                  "    master_node_requirement = ") +
                                      st.master + "\n"));
        ClassRec::reconfig(r, nullptr, nullptr);
        EXPECT_EQ((r->flags & ClassRec::MASTER_NODE) != 0, st.flag);
        EXPECT_EQ((r->flags & ClassRec::RESCAN) != 0, st.rescanned);
        if (st.rescanned) {
            // Microseconds since the daemon started.
            EXPECT_DOUBLE_EQ(s->rescanStamp,
                             (ms / 1000 - daemon->start_time) * 1e6 + (ms % 1000) * 1000.0);
        } else {
            EXPECT_EQ(s->rescanStamp, 0);
        }
    }
}

TEST_F(ClassRecords, SetScanOffClearsTheRescanBit) {
    ClassRec* r = classOf("small");
    r->rescan_class();
    EXPECT_NE(r->flags & ClassRec::RESCAN, 0u);
    ClassRec::set_scan_off(r, nullptr, nullptr);
    EXPECT_EQ(r->flags & ClassRec::RESCAN, 0u);
}

TEST_F(ClassRecords, ScanCallbacksRefuseWrongArguments) {
    ClassRec* r = classOf("small");
    int dummy = 0;
    // EXPECT_DEATH runs the call in a child process, so the end of the daemon is observed without
    // ending the test and the record here is not changed.
    EXPECT_DEATH(ClassRec::reconfig(nullptr, nullptr, nullptr),
                 "Invalid entry to ClassRec::reconfig");
    EXPECT_DEATH(ClassRec::reconfig(r, &dummy, nullptr), "Invalid entry to ClassRec::reconfig");
    EXPECT_DEATH(ClassRec::set_scan_off(r, nullptr, &dummy),
                 "Invalid entry to ClassRec::set_scan_off");
    // A scan needs both a vector to fill and a check to ask. Without the check it must stop before
    // it uses the first argument, which isn't a vector here.
    EXPECT_DEATH(ClassRec::scan(r, &dummy, nullptr), "Invalid entry to ClassRec::scan");
}

// ---- the rules

class ClassRules : public RecordsTest {
  protected:
    // The classes small, large and batch are named in rules but have no stanza, so a record made
    // for one takes its values from the default stanza. The later stanzas build rings of one, two
    // and three classes.
    std::string configText() const override {
        return "default: type = class\n"
               "a: type = class\n"
               "    preempt_class = small(enough, suspend), large(all, vacate), data_stage, "
               "allclasses(all, remove)\n"
               "    start_class = small(4) ALLCLASSES(16) !data_stage !batch\n"
               "onlystage: type = class\n"
               "    preempt_class = data_stage(all, remove)\n"
               "ping: type = class\n    preempt_class = pong\n"
               "pong: type = class\n    preempt_class = ping\n"
               "x: type = class\n    preempt_class = y\n"
               "y: type = class\n    preempt_class = z\n"
               "z: type = class\n    preempt_class = x, z\n"
               "self: type = class\n    preempt_class = self\n";
    }
};

TEST_F(ClassRules, APreemptionRuleSkipsDataStagingAndMakesTheClassesItNames) {
    ClassRec* a = classOf("a");
    PreemptClassRec* rule = a->preempt_class;
    ASSERT_NE(rule, nullptr);
    // Four classes are named, but data_stage can't be preempted by a rule and is left out.
    ASSERT_EQ(rule->entries(), 3);
    // The type is 1 for "enough" and 0 for "all"; the method is 0 for suspend, 1 for vacate and 2
    // for remove. The position is the place in the text as written: allclasses is the third entry
    // kept but has position 3, because the skipped data_stage used up position 2. It stands for no
    // single class and so has no record.
    struct {
        const char* name;
        int type;
        int method;
        int position;
        bool hasRecord;
    } want[] = {
        {"small", 1, 0, 0, true},
        {"large", 0, 1, 1, true},
        {"allclasses", 0, 2, 3, false},
    };
    auto name = rule->first();
    auto cls = rule->classList.first();
    // Names, class records and the three arrays describe the same entries in the same order, so
    // they are walked in step. An entry without a record still takes a place in the class list, as
    // null.
    for (int i = 0; i < 3; ++i, name = name->next, cls = cls->next) {
        SCOPED_TRACE(want[i].name);
        EXPECT_EQ(*name->element, want[i].name);
        EXPECT_EQ(rule->ruleTypes[i], want[i].type);
        EXPECT_EQ(rule->preemptMethods[i], want[i].method);
        EXPECT_EQ(rule->ruleIndexes[i], want[i].position);
        if (want[i].hasRecord) {
            ASSERT_NE(cls->element, nullptr);
            EXPECT_EQ(cls->element, findClass(want[i].name));
        } else {
            EXPECT_EQ(cls->element, nullptr);
        }
    }
    // a, small and large are in the index now.
    EXPECT_EQ(classCount(), 3);
}

TEST_F(ClassRules, ARuleOfOnlyDataStagingLeavesNoRule) {
    // When nothing is left after the skipping, the rule itself is dropped and the pointer stays
    // null.
    EXPECT_EQ(classOf("onlystage")->preempt_class, nullptr);
}

// Making a class makes the classes its preemption rule names. A record therefore has to be in the
// index before its rule is worked out, or ping and pong would go on making each other without end.
TEST_F(ClassRules, ClassesWhoseRulesNameEachOtherAreEachBuiltOnce) {
    struct {
        const char* first;
        std::vector<const char*> cycle;  // each names the next, the last names the first
    } cases[] = {
        {"ping", {"ping", "pong"}},
        {"x", {"x", "y", "z"}},
        {"self", {"self"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.first);
        ClassRec* first = classOf(c.first);
        ASSERT_NE(first, nullptr);
        for (size_t i = 0; i < c.cycle.size(); ++i) {
            ClassRec* r = findClass(c.cycle[i]);
            ASSERT_NE(r, nullptr) << c.cycle[i];
            // The remainder closes the ring: for x, y, z the index after 2 is 3 % 3 = 0, so z is
            // followed by x. In the ring of one, the class is its own successor.
            ClassRec* next = findClass(c.cycle[(i + 1) % c.cycle.size()]);
            ASSERT_NE(r->preempt_class, nullptr);
            EXPECT_EQ(r->preempt_class->classList.firstElement(), next);
            // One reference, the index's own: rules point at classes without holding them. Classes
            // in a ring that held each other could never be freed.
            EXPECT_EQ(r->display_ref(), 1);
        }
    }
    // z names itself too: the same record.
    ClassRec* z = findClass("z");
    EXPECT_EQ(z->preempt_class->classList.lastElement(), z);
    // The three cases share one index: 2 + 3 + 1 = 6 records. A class made twice would show up
    // here or in the check of the tree.
    EXPECT_EQ(classCount(), 6);
    EXPECT_EQ(daemon->classpath.tree().verify(), 6);
}

TEST_F(ClassRules, AStartRuleFindsOnlyClassesAlreadyKnown) {
    ClassRec* a = classOf("a");  // its preemption rule made small and large
    StartClassRec* rule = a->start_class;
    ASSERT_NE(rule, nullptr);
    // Names with a leading exclamation mark go to the list of excluded classes and are not counted
    // as entries.
    ASSERT_EQ(rule->entries(), 2);
    EXPECT_EQ(*rule->classNames.firstElement(), "small");
    EXPECT_EQ(rule->classList.firstElement(), findClass("small"));
    EXPECT_EQ(*rule->classNames.lastElement(), "ALLCLASSES");
    EXPECT_EQ(rule->classList.lastElement(), nullptr);  // the all-classes entry in capitals
    // The counts stand in the order of the entries: 4 for small, 16 for all classes.
    EXPECT_EQ(rule->counts[0], 4);
    EXPECT_EQ(rule->counts[1], 16);
    ASSERT_EQ(rule->excludedClasses.count(), 2);
    // Unlike a preemption rule, which skips data staging, a start rule keeps it among its
    // exclusions. These are kept as names, so they need no record.
    EXPECT_EQ(*rule->excludedClasses.firstElement(), "data_stage");
    EXPECT_EQ(*rule->excludedClasses.lastElement(), "batch");
    EXPECT_EQ(findClass("batch"), nullptr);  // never made by a start rule
}

TEST_F(ClassRules, AStartRuleNamingAnUnknownClassKeepsItNull) {
    ASSERT_TRUE(
        config->reinstall("default: type = class\nq: type = class\n"
                          "    start_class = later(2)\n"));
    ClassRec* q = classOf("q");
    ASSERT_NE(q->start_class, nullptr);
    // The entry stays in the rule with its name and a null record, so a reader of the class list
    // has to expect null for an unknown class as well as for the all-classes entry.
    EXPECT_EQ(q->start_class->classList.firstElement(), nullptr);
    ClassRec* later = classOf("later");
    // The rule is worked out again and now finds the class. It is reached through q->start_class
    // once more, not through a pointer kept from before the reconfiguration.
    ClassRec::reconfig(q, nullptr, nullptr);
    EXPECT_EQ(q->start_class->classList.firstElement(), later);
}

TEST_F(ClassRules, TheReconfigurationWalkReachesEveryClassWhileRulesMakeNewOnes) {
    ASSERT_TRUE(config->reinstall("default: type = class\nb: type = class\nd: type = class\n"));
    classOf("b");
    classOf("d");
    classOf("f");
    // Now b's rule names a new class c (before d in the walk), d's names a (before b).
    ASSERT_TRUE(
        config->reinstall("default: type = class\n    maxjobs = 3\n"
                          "b: type = class\n    preempt_class = c\n"
                          "d: type = class\n    preempt_class = a\n"));
    // The callback adds records to the index while the scan is walking it. The new classes may or
    // may not be visited, depending on where they fall, so only the three old ones are certain and
    // the count is a lower bound.
    int visited = daemon->classpath.scan(ClassRec::reconfig);
    EXPECT_GE(visited, 3);
    // The new classes a and c read maxjobs = 3 when they are made, visited or not. The old b, d
    // and f were made when no maxjobs was given and can have 3 only if the walk reached them; f
    // has no stanza and gets it from the default one.
    for (const char* n : {"a", "b", "c", "d", "f"}) {
        ClassRec* r = findClass(n);
        ASSERT_NE(r, nullptr) << n;
        EXPECT_EQ(r->maxjobs, 3) << n;
    }
    EXPECT_EQ(findClass("b")->preempt_class->classList.firstElement(), findClass("c"));
    EXPECT_EQ(findClass("d")->preempt_class->classList.firstElement(), findClass("a"));
}

// ---- scans

class AcceptOdd : public ScanSteps {
  public:
    // Gives 1 to accept a step with an odd sequence and 0 to pass over an even one.
    int check_step(cmStep* s) override { return s->sequence % 2; }
};

TEST_F(ClassRecords, AScanCollectsTheAcceptedStepsOfBothQueuesWithAReference) {
    ClassRec* r = classOf("small");
    std::vector<cmStep*> all;
    // Steps 0 to 2 go to the waiting queue and 3 to 5 to the not-queued one. The odd ones are 1, 3
    // and 5, so the accepted steps come from both queues.
    for (uint32_t i = 0; i < 6; ++i) {
        cmStep* s = newStep(("h.1." + std::to_string(i)).c_str(), i);
        all.push_back(s);
        (i < 3 ? r->waiting_queue : r->not_queued_queue).enqueue(s, s);
    }
    Vector<cmStep*> got;
    AcceptOdd check;
    ClassRec::scan(r, &got, &check);
    ASSERT_EQ(got.size(), 3);
    for (int i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i]->sequence % 2, 1u);
        // The scan takes a reference on each step it hands out, on top of the one the step had.
        // Whoever receives the vector has to release each of them, as is done below.
        EXPECT_EQ(got[i]->display_ref(), 2);
        got[i]->rel_ref("test");
    }
}

// ---- run-class records

class RunClassRecords : public ClassRecords {
  protected:
    // The base has to be set up first. The spaces are then filled afresh, giving the tests spaces
    // 1 to 4 beside space 0.
    void SetUp() override {
        ClassRecords::SetUp();
        VirtualSpaces& vs = virtual_spaces();
        vs.reset();
        for (int i = 1; i <= 4; ++i) vs.insertSpace(i, i * 100);
    }
    void TearDown() override {
        // The table of spaces is shared by the whole process, so it is emptied again before the
        // base is torn down; otherwise the next test would find these spaces in it.
        virtual_spaces().reset();
        ClassRecords::TearDown();
    }
    static Vector<int> values(std::initializer_list<int> v) {
        Vector<int> out;
        for (int x : v) out.insert(x);
        return out;
    }
};

TEST_F(RunClassRecords, FreeingInitiatorsInOneSpaceRaisesTheClassThereOnly) {
    // The figures fit a simple rule: a machine offers the class the smaller of its own free
    // starters and the class's free initiators. In the third case that goes from min(1, 1) = 1 to
    // min(2, 2) = 2, one initiator more. The node count changes only when the offer starts from 0,
    // as in the first case; there the offer rises by 2.
    struct {
        const char* what;
        int used;  // initiators of the class in use before, of 2
        int machineBefore;
        int machineAfter;
        int nodes;  // change of num_node_avail in space 3
        int inits;  // change of num_init_avail in space 3
    } cases[] = {
        {"from 0 free to 2 free", 2, 0, 2, 1, 2},
        {"the machine stays without free starters", 2, 0, 0, 0, 0},
        {"from 1 free to 2 free", 1, 1, 2, 0, 1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        ClassRec* cls = classOf("small");
        // classOf() returns the same record in every round, so the totals are set back to keep one
        // case from adding to the next.
        cls->num_node_avail = ResourceAmount<int>(AMOUNT_AVAILABLE);
        cls->num_init_avail = ResourceAmount<int>(AMOUNT_AVAILABLE);
        RunClassRec run(cls);
        run.max = 2;
        run.count.increaseReal(c.used, 4);      // in use now and in every space
        run.count.increaseRequirement(c.used);  // the step that ends gives them all back
        // Work is limited to space 3, so the vectors of machine values hold a single number.
        virtual_spaces().setCurrent(3);
        run.increaseVirtualResourcesByRequirements(values({c.machineBefore}),
                                                   values({c.machineAfter}));
        // The requirement has given back all that was in use in this space; the class's real
        // totals must stay as they were.
        EXPECT_EQ(run.count.getVirtual(3), 0);
        for (int v = 0; v <= 4; ++v) {
            EXPECT_EQ(cls->num_node_avail.getVirtual(v), v == 3 ? c.nodes : 0) << v;
            EXPECT_EQ(cls->num_init_avail.getVirtual(v), v == 3 ? c.inits : 0) << v;
        }
        EXPECT_EQ(cls->num_node_avail.getReal(), 0);
    }
}

TEST_F(RunClassRecords, TakingTheLastFreeInitiatorsLowersTheClass) {
    ClassRec* cls = classOf("small");
    RunClassRec run(cls);
    run.max = 3;
    run.count.increaseRequirement(3);
    // The vectors now hold one number for each space of the range, the first for space 1 and the
    // second for space 2.
    virtual_spaces().setRange(1, 2);
    run.decreaseVirtualResourcesByRequirements(values({3, 3}), values({0, 3}));
    // Space 1: the machine went to 0: one node and 3 initiators fewer.
    EXPECT_EQ(cls->num_node_avail.getVirtual(1), -1);
    EXPECT_EQ(cls->num_init_avail.getVirtual(1), -3);
    // Space 2: the class went to 0 free, though the machine kept 3.
    EXPECT_EQ(cls->num_node_avail.getVirtual(2), -1);
    EXPECT_EQ(cls->num_init_avail.getVirtual(2), -3);
    // Spaces 0 and 3 lie just outside the range on either side and must not change.
    EXPECT_EQ(cls->num_init_avail.getVirtual(0), 0);
    EXPECT_EQ(cls->num_init_avail.getVirtual(3), 0);
}

TEST_F(RunClassRecords, TakingInitiatorsForRealLowersTheRealAmountAndEverySpaceToTheLast) {
    ClassRec* cls = classOf("small");
    RunClassRec run(cls);
    run.max = 2;
    run.count.increaseRequirement(1);
    // Three spaces but four numbers in each vector, because the real amount comes before them.
    virtual_spaces().setRange(0, 2);
    // Real first, then spaces 0, 1, 2: the machine keeps one free starter.
    run.decreaseRealResourcesByRequirements(values({2, 2, 2, 2}), values({1, 1, 1, 1}));
    // The run class itself now has one initiator in use for real, so one of its two is still free
    // and the class loses an initiator but no node.
    EXPECT_EQ(run.count.getReal(), 1);
    EXPECT_EQ(cls->num_init_avail.getReal(), -1);
    EXPECT_EQ(cls->num_node_avail.getReal(), 0);  // one is still free
    for (int v = 0; v <= 2; ++v) EXPECT_EQ(cls->num_init_avail.getVirtual(v), -1) << v;
    EXPECT_EQ(cls->num_init_avail.getVirtual(3), 0);
}

}  // namespace
