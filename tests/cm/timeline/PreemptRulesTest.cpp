// Preemption rules: the entry of a class's rules that applies to a candidate
// (first match, "allclasses", never the own class, unresolved names), the
// strongest rule over the pairs of coscheduled sets, whether a step may
// preempt or be preempted, and the cycle's marks of the waiting steps that a
// later step may preempt.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cm/preempt/PreemptRules.h"
#include "cm/preempt/StepPreemptDependencies.h"
#include "cm/records/ClassRec.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
#include "cm/support/TimelineWorld.h"
#include "model/StepVars.h"
#include "util/BTreeManager.h"

using timelinetest::Placement;
using timelinetest::TimelineWorld;
using namespace preempt;

namespace {

// One rule as Rules::give passes it on. Position in the vector becomes the rule's order. Both
// "allclasses" and an unknown name resolve to a null class, so only the text tells them apart.
struct Entry {
    const char* name;  // a class of the world, "allclasses", or an unknown name
    int type;
    int method;
};

// The world's classes "short" (0) and "long" (1), and "third" (2) made here.
struct Rules {
    // Owned here and not by the world, so cls() has to choose between the two sources.
    Rules() : third(new ClassRec("third")) {}
    // The body runs before any member is destroyed, so the jobs let go of their steps while the
    // world still exists. The rel_ref answers the get_ref in cosched().
    ~Rules() {
        for (auto& [job, steps] : jobs) {
            for (cmStep* s : steps) job->removeStep(s);
            job->rel_ref("prulestest");
        }
    }
    ClassRec* cls(int i) { return i < 2 ? w.cls(i) : third.get(); }
    ClassRec* named(const char* n) {
        for (int i = 0; i < 3; ++i)
            if (std::strcmp(cls(i)->name, n) == 0) return cls(i);
        return nullptr;
    }
    // Gives class i the rules, in order (none: no record).
    void give(int i, const std::vector<Entry>& entries) {
        // A second give() for the same class replaces the first record. With an empty list the
        // pointer stays null, which is how a test takes a class's rules away again.
        delete cls(i)->preempt_class;
        cls(i)->preempt_class = nullptr;
        if (entries.empty()) return;
        auto* rec = new PreemptClassRec;
        int at = 0;
        for (const Entry& e : entries)
            rec->add(string(e.name), named(e.name), e.type, e.method, at++);
        cls(i)->preempt_class = rec;
    }
    // The world is asked only for classes 0 and 1. A step of class 2 is therefore built as class 0
    // and has its classRec pointer replaced afterwards.
    cmStep* step(const std::string& id, int c) {
        cmStep* s = w.step(id, 0, c < 2 ? c : 0, {Placement{1, {{0, 1}}}});
        s->classRec = cls(c);
        return s;
    }
    // The steps become one coscheduled job.
    void cosched(const std::vector<cmStep*>& steps) {
        auto* job = new cmJob;
        job->get_ref("prulestest");
        for (cmStep* s : steps) {
            // Added to the flags already there, so a step keeps its other flags when it joins a
            // job.
            s->stepVars().setFlags(s->stepVars().flags() | StepVars::COSCHEDULED);
            job->addStep(s);
        }
        jobs.emplace_back(job, steps);
    }

    TimelineWorld w;
    std::unique_ptr<ClassRec> third;
    std::vector<std::pair<cmJob*, std::vector<cmStep*>>> jobs;
};

TEST(PreemptRules, StrengthsOrderTypesAndMethods) {
    EXPECT_GT(ruleTypeStrength(ALL), ruleTypeStrength(ENOUGH));
    // Methods from strongest to weakest: 2, 1, 3, 4, 0.
    const int order[] = {REMOVE, VACATE, SYSTEM_HOLD, USER_HOLD, SUSPEND};
    // Checking neighbours is enough: if each method beats the next, the whole order holds.
    for (int i = 0; i + 1 < 5; ++i)
        EXPECT_GT(methodStrength(order[i]), methodStrength(order[i + 1])) << order[i];
    // A number outside the list ranks below even the weakest real method.
    EXPECT_LT(methodStrength(7), methodStrength(SUSPEND));

    Rule r;
    strengthen(r, Rule{ENOUGH, VACATE});
    strengthen(r, Rule{ENOUGH, SYSTEM_HOLD});  // weaker than vacate: kept
    EXPECT_EQ(r.type, ENOUGH);
    EXPECT_EQ(r.method, VACATE);
    // Type and method are strengthened separately. ENOUGH with VACATE, then ALL with SUSPEND,
    // gives ALL with VACATE, a pair that neither rule had.
    strengthen(r, Rule{ALL, SUSPEND});
    EXPECT_EQ(r.type, ALL);
    EXPECT_EQ(r.method, VACATE);
    EXPECT_STREQ(ruleTypeLetter(ALL), "A");
    EXPECT_STREQ(ruleTypeLetter(ENOUGH), "E");
}

// The found field is the expected return value. Where it is 0, type and method are -1, the values
// the test puts in its variables before the call.
struct LookupCase {
    const char* what;
    std::vector<Entry> rules;  // of "short", the preemptor's class
    int candidate;             // class index, -1 for a step without a class
    int found, type, method;
};

TEST(PreemptRules, TheFirstMatchingEntryOfThePreemptorsClassApplies) {
    const std::vector<LookupCase> cases = {
        {"a named class", {{"long", ALL, VACATE}}, 1, 1, ALL, VACATE},
        {"allclasses before the class wins",
         {{"allclasses", ENOUGH, SUSPEND}, {"long", ALL, REMOVE}},
         1,
         1,
         ENOUGH,
         SUSPEND},
        {"the class before allclasses wins",
         {{"long", ALL, REMOVE}, {"allclasses", ENOUGH, SUSPEND}},
         1,
         1,
         ALL,
         REMOVE},
        {"a class not named", {{"long", ALL, VACATE}}, 2, 0, -1, -1},
        {"allclasses matches any other class",
         {{"allclasses", ALL, USER_HOLD}},
         2,
         1,
         ALL,
         USER_HOLD},
        {"never the own class",
         {{"short", ALL, VACATE}, {"allclasses", ALL, REMOVE}},
         0,
         0,
         -1,
         -1},
        {"an unresolved name matches nothing, even a step without a class",
         {{"ghost", ALL, VACATE}},
         -1,
         0,
         -1,
         -1},
        {"no rules", {}, 1, 0, -1, -1},
    };
    for (const LookupCase& c : cases) {
        // A fresh world for each case, so no rule or step carries over.
        Rules t;
        t.give(0, c.rules);
        cmStep* p = t.step("p.0", 0);
        cmStep* v = t.step("v.0", c.candidate < 0 ? 1 : c.candidate);
        // The step is built with class "long" and then loses its class. A null class must not
        // match the null that an unresolved name such as "ghost" carries.
        if (c.candidate < 0) v->classRec = nullptr;
        // Preset to -1 so that a lookup without a match is seen to leave no rule behind.
        int type = -1, method = -1;
        EXPECT_EQ(p->getPreemptRuleForStep(v, type, method), c.found) << c.what;
        EXPECT_EQ(type, c.type) << c.what;
        EXPECT_EQ(method, c.method) << c.what;
        EXPECT_EQ(p->canPreemptStep(v), c.found) << c.what;
        // This asks only whether the class has rules at all, not whether one fits. The "ghost" and
        // own-class cases expect true here although their lookup finds nothing.
        EXPECT_EQ(p->canPreempt(), !c.rules.empty()) << c.what;
    }
}

TEST(PreemptRules, CoscheduledSetsTakeTheStrongestRuleOverEveryPair) {
    // Preemptor {p1 short, p2 third} against candidate {c1 long, c2 long}.
    Rules t;
    // Both candidates are "long", so the four pairs give two different rules: ENOUGH with SUSPEND
    // from p1, ALL with SYSTEM_HOLD from p2. The second is stronger in both parts and is the
    // expected result.
    t.give(0, {{"long", ENOUGH, SUSPEND}});
    t.give(2, {{"long", ALL, SYSTEM_HOLD}});
    cmStep* p1 = t.step("p.1", 0);
    cmStep* p2 = t.step("p.2", 2);
    cmStep* c1 = t.step("c.1", 1);
    cmStep* c2 = t.step("c.2", 1);
    t.cosched({p1, p2});
    t.cosched({c1, c2});
    int type = -1, method = -1;
    EXPECT_EQ(p1->getPreemptRuleForStep(c2, type, method), 1);
    EXPECT_EQ(type, ALL);
    EXPECT_EQ(method, SYSTEM_HOLD);
    EXPECT_TRUE(p1->canPreempt());

    // Methods 1 and 2 combine to 2.
    t.give(0, {{"long", ENOUGH, VACATE}});
    t.give(2, {{"long", ENOUGH, REMOVE}});
    // Asked through the other member of each set, as any pair stands for the whole sets. The
    // variables still hold ALL and SYSTEM_HOLD from the call above, so ENOUGH shows that the
    // result replaces old values and is not combined with them.
    EXPECT_EQ(p2->getPreemptRuleForStep(c1, type, method), 1);
    EXPECT_EQ(type, ENOUGH);
    EXPECT_EQ(method, REMOVE);

    // One pair without a rule: no rule, and the set cannot preempt.
    t.give(2, {});
    // The class of p1 still has its rule for "long"; it is p2, now without rules, that makes the
    // answer 0 for both.
    EXPECT_EQ(p1->getPreemptRuleForStep(c1, type, method), 0);
    EXPECT_FALSE(p1->canPreempt());
    EXPECT_FALSE(p2->canPreempt());
}

TEST(PreemptRules, ACoscheduledSetIsPreemptableOnlyWhenEveryStepIs) {
    Rules t;
    cmStep* a = t.step("a.0", 1);
    cmStep* b = t.step("b.0", 1);
    EXPECT_TRUE(a->isStepPreemptable());
    b->setPreemptable(0);
    EXPECT_FALSE(b->isStepPreemptable());
    // Until the two steps share a job, b's setting has no effect on a. The same question after
    // cosched() gives false.
    EXPECT_TRUE(a->isStepPreemptable());
    t.cosched({a, b});
    EXPECT_FALSE(a->isStepPreemptable());
}

// ---------------------------------------------------------------- the cycle's marks

int byId(void* record, void* key) {
    // Record and key are both steps, which is why the enqueue below passes the same step twice.
    return std::strcmp(static_cast<cmStep*>(record)->id().c_str(),
                       static_cast<cmStep*>(key)->id().c_str());
}

// The first letter of the id picks the queue, and the rest gives the place in it. The cases list
// their steps in that order, so each table row reads as the sequence the marking sees.
struct Queued {
    const char* id;  // the queues order by id: "s..." system-preempted, "w..." wait
    int cls;
    uint32_t flags = 0;
};

// Each rules element pairs a class index with that class's entries; marked holds the ids expected
// to keep their mark.
struct MarkCase {
    const char* what;
    std::vector<std::pair<int, std::vector<Entry>>> rules;
    std::vector<Queued> steps;
    std::set<std::string> marked;
};

TEST(PreemptRules, AWaitingStepIsMarkedWhenALaterStepsRulesNameItsClass) {
    const uint32_t dstg = StepVars::DSTG_INBOUND;
    const uint32_t across = StepVars::SCALE_ACROSS;
    // In the second case w3 is the only "short" step, and its rule names "long". So w1, which is
    // "long" and earlier, keeps its mark; w2 is of another class, w3 has no preemptor after it,
    // and w4 comes too late.
    const std::vector<MarkCase> cases = {
        {"empty queues", {{0, {{"long", ALL, SUSPEND}}}}, {}, {}},
        {"a later preemptor marks the earlier victims of its named class only",
         {{0, {{"long", ENOUGH, SUSPEND}}}},
         {{"w1", 1}, {"w2", 2}, {"w3", 0}, {"w4", 1}},
         {"w1"}},
        {"the system-preempted queue comes first",
         {{0, {{"long", ENOUGH, SUSPEND}}}},
         {{"s1", 1}, {"w1", 0}},
         {"s1"}},
        {"a preemptor queued before every victim marks none",
         {{0, {{"long", ENOUGH, SUSPEND}}}},
         {{"w1", 0}, {"w2", 1}, {"w3", 1}},
         {}},
        {"allclasses of the last step marks every earlier one, staging and scale-across too",
         {{2, {{"allclasses", ALL, VACATE}}}},
         {{"s1", 0, dstg}, {"w1", 1, across}, {"w2", 0}, {"w3", 2}},
         {"s1", "w1", "w2"}},
        {"a named class does not mark staging or scale-across steps",
         {{0, {{"long", ENOUGH, SUSPEND}}}},
         {{"w1", 1, dstg}, {"w2", 1, across}, {"w3", 1}, {"w4", 0}},
         {"w3"}},
        {"a class naming itself: marked only with another of its steps after it",
         {{1, {{"long", ENOUGH, SUSPEND}}}},
         {{"w1", 1}, {"w2", 1}},
         {"w1"}},
        {"an unresolved name marks nothing",
         {{0, {{"ghost", ENOUGH, SUSPEND}}}},
         {{"w1", 1}, {"w2", 0}},
         {}},
    };
    for (const MarkCase& c : cases) {
        Rules t;
        for (const auto& [cls, entries] : c.rules) t.give(cls, entries);
        // Earlier cycles' positions never count.
        for (int i = 0; i < 2; ++i) t.w.cls(i)->lastPreemptorPosition = 99;
        BTreeManager<cmStep, cmStep> sys(byId, "Sys preempted path lock");
        BTreeManager<cmStep, cmStep> wait(byId, "globalwaitpath");
        std::vector<cmStep*> steps;
        for (const Queued& q : c.steps) {
            cmStep* s = t.step(q.id, q.cls);
            s->stepVars().setFlags(q.flags);
            // Every step starts marked, so the expected set also proves that initialize() clears
            // the marks of steps that no later step may preempt.
            s->mayBePreemptedInCycle = true;
            (q.id[0] == 's' ? sys : wait).enqueue(s, s);
            steps.push_back(s);
        }
        StepPreemptDependencies(sys, wait).initialize();
        std::set<std::string> marked;
        for (cmStep* s : steps)
            if (s->mayBePreemptedInCycle) marked.insert(s->id().c_str());
        EXPECT_EQ(marked, c.marked) << c.what;
        // A lock value of 1 means unlocked, so every step lock taken during the marking has been
        // given back.
        for (cmStep* s : steps) EXPECT_EQ(s->recordLock().value(), 1) << c.what;
        EXPECT_EQ(sys.lock().value(), 1) << c.what;
        // The queues hold pointers to steps of this round's world, so they are emptied while those
        // steps still exist.
        sys.clear();
        wait.clear();
    }
}

}  // namespace
