// The refusals a full cluster gives its waiting steps are shared: a
// machine's text is formatted once per machine state, and within a dispatch
// cycle the next step of one key is given the last walk's refusals while no
// machine changed. Whatever changes between two steps, the second step's
// placement and reasons must equal those a scheduler without the cycle's
// sharing gives a twin of it at the same moment.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/BitVector.h"
#include "cm/records/Accumulator.h"
#include "cm/placement/MachineExamCache.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/sched/Hard.h"
#include "cm/support/PlaceWorld.h"
#include "model/Node.h"

namespace {

using placetest::NodeShape;
using placetest::PlaceWorld;

// What one placement gave: the machines chosen and the reasons, with the
// step's own id taken out so that twins compare equal.
struct Outcome {
    std::vector<std::string> chosen;
    std::string reasons;
    // A placed step's marks per machine number: checked, reusable, unusable.
    std::string marks;
    bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    os << "chosen";
    for (const std::string& c : o.chosen) os << ' ' << c;
    return os << "\nmarks " << o.marks << "\n" << o.reasons;
}

Outcome place(Hard& hard, cmStep* s) {
    hard.do_create_vector_map(s);
    SchedulingReasons::clear();
    Accumulator* acc = hard.schedule_step(s, 0);
    Outcome o;
    if (acc) {
        UiLink<Machine_Allocation>* cur = nullptr;
        while (Machine_Allocation* a = acc->runlist[0]->next(cur))
            o.chosen.push_back(a->machine->name().c_str());
        auto mark = [](const BitVector* v, int i) { return v && v->test(i) ? 'X' : '-'; };
        for (int i = 0; i < 16; ++i) {
            o.marks += mark(acc->checkHistory.empty() ? nullptr : acc->checkHistory[0], i);
            o.marks += mark(acc->reusable.empty() ? nullptr : acc->reusable[0], i);
            o.marks += mark(acc->unusable, i);
            o.marks += ' ';
        }
        acc->rel_ref("test");
    }
    string out;
    SchedulingReasons::getReport(out);
    o.reasons = out.c_str();
    const std::string id = s->id().c_str();
    for (size_t at = o.reasons.find(id); at != std::string::npos; at = o.reasons.find(id))
        o.reasons.replace(at, id.size(), "<step>");
    return o;
}

class RefusalSharing : public ::testing::Test {
  protected:
    // Four machines with every starter in use.
    void SetUp() override {
        for (int i = 0; i < 4; ++i) {
            cmMachine* m = w.machine("rf" + std::to_string(i), 4, static_cast<float>(40 - i));
            m->initiator_usage.increaseReal(4);
            ms.push_back(m);
        }
    }
    cmStep* step(const NodeShape& shape = NodeShape{}) {
        cmStep* s = w.step("rs." + std::to_string(++made) + ".0", {shape});
        if (usage) s->stepVars().setNodeUsage(usage);
        return s;
    }
    // The outcome a scheduler without the cycle's sharing gives a twin now.
    Outcome twin(const NodeShape& shape = NodeShape{}) { return place(plain, step(shape)); }

    PlaceWorld w;
    Hard plain;
    std::vector<cmMachine*> ms;
    int made = 0;
    int usage = 0;  // the steps' node usage when set
};

TEST_F(RefusalSharing, TheNextStepOfAKeySeesWhatChangedOnAMachine) {
    struct Change {
        const char* what;
        std::function<void(cmMachine*)> apply;
    };
    const std::vector<Change> table = {
        {"nothing changes", [](cmMachine*) {}},
        {"a step ends and gives a starter back",
         [](cmMachine* m) {
             m->initiator_usage.decreaseReal(1);
             m->noteChange();
         }},
        {"another task starts there",
         [](cmMachine* m) {
             m->initiator_usage.increaseReal(1);
             m->noteChange();
         }},
        {"a task is reserved there for a later space",
         [](cmMachine* m) {
             m->initiator_usage.increaseVirtual(1);
             m->noteChange();
         }},
        {"a report lowers its starters",
         [](cmMachine* m) {
             m->max_starters = 3;
             m->noteChange();
         }},
        {"a report raises its starters",
         [](cmMachine* m) {
             m->max_starters = 6;
             m->noteChange();
         }},
    };
    for (const Change& c : table) {
        SCOPED_TRACE(c.what);
        w.hard.beginExamCycle();
        const Outcome first = place(w.hard, step());
        EXPECT_TRUE(first.chosen.empty()) << first;
        ASSERT_TRUE(w.hard.examCycle()->placementWalk().valid);
        c.apply(ms[2]);
        const Outcome second = place(w.hard, step());
        EXPECT_EQ(second, twin());
        // A third step repeats what the second found.
        EXPECT_EQ(place(w.hard, step()), twin());
        w.hard.endExamCycle();
        // Full again for the next row.
        ms[2]->initiator_usage.setReal(4);
        ms[2]->max_starters = 4;
        ms[2]->noteChange();
    }
}

// While steps of a key get placed their walks are not kept; once the
// cluster is full the walks of the key are kept again and repeated.
TEST_F(RefusalSharing, AKeyWhoseStepsArePlacedIsKeptAgainOnceTheClusterIsFull) {
    struct Row {
        const char* what;
        bool placed;
        bool kept;  // a kept walk after the step
    };
    const std::vector<Row> rows = {
        {"a starter is free: placed", true, false},
        {"another starter is free: placed", true, false},
        {"full: the walk after placing walks is not recorded", false, false},
        {"full again: recorded", false, true},
        {"full again: repeated", false, true},
        {"a starter is free again: placed", true, false},
        {"full: not recorded", false, false},
        {"full: recorded", false, true},
    };
    w.hard.beginExamCycle();
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        if (r.placed) {
            ms[1]->initiator_usage.decreaseReal(1);
            ms[1]->noteChange();
        }
        const Outcome got = place(w.hard, step());
        EXPECT_EQ(got.chosen.empty(), !r.placed) << got;
        EXPECT_EQ(got, twin());
        EXPECT_EQ(w.hard.examCycle()->placementWalk().valid, r.kept);
        if (r.placed) {
            // The step starts there and takes the starter.
            ms[1]->initiator_usage.increaseReal(1);
            ms[1]->noteChange();
        }
    }
    w.hard.endExamCycle();
}

// Steps placed by blocking and by packing share the slot checks' refusals
// and repeat a scan no machine could serve, as placement by nodes does:
// whatever changes between two steps, each gets what a twin placed without
// the cycle's sharing gets.
TEST_F(RefusalSharing, StepsPlacedByTheirTasksMeetWhatChangedAsTheirTwinsDo) {
    struct Change {
        const char* what;
        std::function<void(cmMachine*)> apply;
    };
    const std::vector<Change> table = {
        {"nothing changes", [](cmMachine*) {}},
        {"two steps end and give starters back",
         [](cmMachine* m) {
             m->initiator_usage.decreaseReal(2);
             m->noteChange();
         }},
        {"a report raises its starters",
         [](cmMachine* m) {
             m->max_starters = 8;
             m->noteChange();
         }},
        {"a task is reserved there for a later space",
         [](cmMachine* m) {
             m->initiator_usage.increaseVirtual(1);
             m->noteChange();
         }},
    };
    for (int blocking : {2, 1}) {
        auto tasksStep = [&] {
            cmStep* s = step(NodeShape{2, 2, 1});
            s->setBlocking(blocking);
            return s;
        };
        auto twinOf = [&] { return place(plain, tasksStep()); };
        for (const Change& c : table) {
            SCOPED_TRACE(std::string(c.what) + (blocking == 1 ? ", packed" : ", blocks of 2"));
            w.hard.beginExamCycle();
            const Outcome first = place(w.hard, tasksStep());
            EXPECT_TRUE(first.chosen.empty()) << first;
            EXPECT_EQ(first, twinOf());
            EXPECT_TRUE(w.hard.examCycle()->placementWalk().valid);
            c.apply(ms[2]);
            EXPECT_EQ(place(w.hard, tasksStep()), twinOf());
            EXPECT_EQ(place(w.hard, tasksStep()), twinOf());
            w.hard.endExamCycle();
            ms[2]->initiator_usage.setReal(4);
            ms[2]->max_starters = 4;
            ms[2]->noteChange();
        }
    }
}

// The same for steps placed by task geometry: a set of two tasks and a set
// of one, each on a machine of its own; the changes reach two machines, so
// that both sets may find room.
TEST_F(RefusalSharing, StepsPlacedByTaskGeometryMeetWhatChangedAsTheirTwinsDo) {
    struct Change {
        const char* what;
        std::function<void(cmMachine*)> apply;
    };
    const std::vector<Change> table = {
        {"nothing changes", [](cmMachine*) {}},
        {"one step ends on each and gives a starter back",
         [](cmMachine* m) {
             m->initiator_usage.decreaseReal(1);
             m->noteChange();
         }},
        {"two steps end on each",
         [](cmMachine* m) {
             m->initiator_usage.decreaseReal(2);
             m->noteChange();
         }},
        {"reports raise their starters",
         [](cmMachine* m) {
             m->max_starters = 8;
             m->noteChange();
         }},
    };
    auto geometryStep = [&] {
        cmStep* s = w.step("rs." + std::to_string(++made) + ".0",
                           {NodeShape{1, 1, 2}, NodeShape{1, 1, 1}});
        s->setTaskGeometry("{(0,1) (2)}");
        s->tgOrdering.insert(0);
        s->tgOrdering.insert(1);
        return s;
    };
    auto twinOf = [&] { return place(plain, geometryStep()); };
    for (const Change& c : table) {
        SCOPED_TRACE(c.what);
        w.hard.beginExamCycle();
        const Outcome first = place(w.hard, geometryStep());
        EXPECT_TRUE(first.chosen.empty()) << first;
        EXPECT_EQ(first, twinOf());
        EXPECT_TRUE(w.hard.examCycle()->placementWalk().valid);
        c.apply(ms[1]);
        c.apply(ms[2]);
        EXPECT_EQ(place(w.hard, geometryStep()), twinOf());
        EXPECT_EQ(place(w.hard, geometryStep()), twinOf());
        w.hard.endExamCycle();
        for (cmMachine* m : {ms[1], ms[2]}) {
            m->initiator_usage.setReal(4);
            m->max_starters = 4;
            m->noteChange();
        }
    }
}

TEST_F(RefusalSharing, StepsOfAnotherKeyGetTheirOwnTexts) {
    w.hard.beginExamCycle();
    const Outcome one = place(w.hard, step());
    const NodeShape two{1, 1, 2};
    const Outcome other = place(w.hard, step(two));
    EXPECT_NE(other.reasons, one.reasons);
    EXPECT_NE(other.reasons.find("2 is needed"), std::string::npos) << other;
    EXPECT_EQ(other, twin(two));
    EXPECT_EQ(place(w.hard, step()), one);
    w.hard.endExamCycle();
}

TEST_F(RefusalSharing, AMachineTextFollowsItsFiguresOutsideACycle) {
    const Outcome before = place(plain, step());
    EXPECT_NE(before.reasons.find("rf1 cannot be used: MAX_STARTERS = 4, 4 is in use"),
              std::string::npos)
        << before;
    // No change is noted: the text is made again from the figures alone.
    ms[1]->initiator_usage.increaseReal(1);
    const Outcome after = place(plain, step());
    EXPECT_NE(
        after.reasons.find("rf1 cannot be used: MAX_STARTERS = 4, 5 is in use, 5 is reserved"),
        std::string::npos)
        << after;
    EXPECT_EQ(after.reasons.find("rf1 cannot be used: MAX_STARTERS = 4, 4 is in use"),
              std::string::npos)
        << after;
}

// A report whose leading run of kept texts is handed out as one shared text:
// the two parts always read as the whole report, and a run that differs in
// any text is a text of its own.
TEST(SharedReport, TheLeadAndTheRestReadAsTheWholeReport) {
    std::vector<ReasonText> kept;
    for (int i = 0; i < 10; ++i)
        kept.push_back(ReasonText::kept(string(("kept " + std::to_string(i) + "\n").c_str())));
    struct Case {
        const char* what;
        int run;              // kept texts first
        bool swapOne;         // the run's fifth text replaced by an equal-looking other
        bool sharedExpected;  // a lead comes back
    };
    const std::vector<Case> cases = {
        {"a long run", 10, false, true},
        {"the same run again", 10, false, true},
        {"a run that differs in one text", 10, true, true},
        {"a short run", 3, false, false},
    };
    std::shared_ptr<const string> previous;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SchedulingReasons::clear();
        std::string whole;
        for (int i = 0; i < c.run; ++i) {
            if (c.swapOne && i == 4) {
                SchedulingReasons::addReason(ReasonText::kept(string("other 4\n")));
                whole += "other 4\n";
            } else {
                SchedulingReasons::addReason(kept[i]);
                whole += kept[i].text().c_str();
            }
        }
        SchedulingReasons::addReason(string("Not enough machines for this one\n"));
        whole += "Not enough machines for this one\n";
        string rest("before\n");
        std::shared_ptr<const string> lead = SchedulingReasons::getSharedReport(rest);
        EXPECT_EQ(lead != nullptr, c.sharedExpected);
        const std::string got = std::string(lead ? lead->c_str() : "") + (rest.c_str() + 7);
        EXPECT_EQ(got, whole);
        EXPECT_EQ(SchedulingReasons::count(), 0);
        if (std::string(c.what) == "the same run again") {
            EXPECT_EQ(lead, previous);
        }
        if (c.swapOne) {
            EXPECT_NE(lead, previous);
        }
        previous = lead;
    }
}

// A kept walk's refusals offered again as one run: whatever else the list
// is given before or after, and however it is asked or reported, it answers
// as the list given the run's texts one by one.
class RunOffered : public ::testing::Test {
  protected:
    struct Op {
        enum Kind { TEXT, SHARED, RUN, OTHER_RUN, CLEAR } kind;
        std::string text;  // TEXT: a plain text; SHARED: a kept text of its own
    };
    struct Seen {
        std::vector<int> counts;
        std::vector<std::vector<bool>> listed;
        bool lead = false;
        std::string report;
        bool operator==(const Seen&) const = default;
    };

    static ReasonText keptText(const std::string& t) { return ReasonText::kept(string(t.c_str())); }
    static std::vector<ReasonText> offered(const std::vector<std::string>& texts) {
        std::vector<ReasonText> v;
        for (const std::string& t : texts) v.push_back(keptText(t));
        return v;
    }
    void SetUp() override {
        // Ten kept texts with the walk's duplicates: one object offered twice
        // and another object of an equal text.
        walk = offered(
            {"k0\n", "k1\n", "k2\n", "k3\n", "k4\n", "k5\n", "k6\n", "k7\n", "k8\n", "k9\n"});
        walk.insert(walk.begin() + 3, walk[1]);
        walk.insert(walk.begin() + 6, keptText("k2\n"));
        other = offered({"k8\n", "o1\n", "o2\n", "o3\n", "o4\n", "o5\n", "o6\n", "o7\n", "o8\n"});
    }

    // Applies the script; with asRun the walks are offered as runs, else
    // text by text.
    Seen apply(const std::vector<Op>& script, const std::vector<ReasonText>& runWalk, bool asRun,
               bool shared) {
        const auto run = ReasonRun::make(runWalk);
        const auto otherRun = ReasonRun::make(other);
        const std::vector<std::string> probes = {"k0\n",    "k2\n", "k9\n", "n\n",
                                                 "after\n", "o1\n", "x\n"};
        SchedulingReasons::clear();
        Seen seen;
        auto offer = [&](const std::vector<ReasonText>& texts,
                         const std::shared_ptr<const ReasonRun>& r) {
            if (asRun) {
                SchedulingReasons::addRun(r);
            } else {
                for (const ReasonText& t : texts) SchedulingReasons::addReason(t);
            }
        };
        for (const Op& op : script) {
            switch (op.kind) {
                case Op::TEXT:
                    SchedulingReasons::addReason(string(op.text.c_str()));
                    break;
                case Op::SHARED:
                    SchedulingReasons::addReason(keptText(op.text));
                    break;
                case Op::RUN:
                    offer(runWalk, run);
                    break;
                case Op::OTHER_RUN:
                    offer(other, otherRun);
                    break;
                case Op::CLEAR:
                    SchedulingReasons::clear();
                    break;
            }
            seen.counts.push_back(SchedulingReasons::count());
            std::vector<bool> listed;
            for (const std::string& p : probes)
                listed.push_back(SchedulingReasons::contains(string(p.c_str())));
            seen.listed.push_back(listed);
        }
        string out("S:");
        if (shared) {
            std::shared_ptr<const string> lead = SchedulingReasons::getSharedReport(out);
            seen.lead = lead != nullptr;
            seen.report = std::string(lead ? lead->c_str() : "") + "|" + out.c_str();
        } else {
            SchedulingReasons::getReport(out);
            seen.report = out.c_str();
        }
        EXPECT_EQ(SchedulingReasons::count(), 0);
        return seen;
    }

    std::vector<ReasonText> walk, other;
};

TEST_F(RunOffered, AnswersAsTheTextsAddedOneByOne) {
    using O = Op;
    const O run{O::RUN, ""};
    struct Case {
        const char* what;
        std::vector<Op> script;
        bool plainInRun = false;  // the walk holds a text that is not kept
        int shortRun = 0;         // the walk cut to this many texts
    };
    const std::vector<Case> cases = {
        {"the run alone", {run}},
        {"the run, then the step's own text", {run, {O::TEXT, "n\n"}}},
        {"a text before the run", {{O::TEXT, "x\n"}, run, {O::TEXT, "n\n"}}},
        {"a kept text before the run", {{O::SHARED, "x\n"}, run}},
        {"a kept text before the run, equal to one inside it", {{O::SHARED, "k9\n"}, run}},
        {"a text after the run equal to one inside it",
         {run, {O::TEXT, "k2\n"}, {O::SHARED, "k9\n"}, {O::TEXT, "n\n"}}},
        {"a kept text after the run", {run, {O::SHARED, "after\n"}, {O::TEXT, "n\n"}}},
        {"the run offered twice", {run, run, {O::TEXT, "n\n"}}},
        {"the run offered twice with a text between", {run, {O::TEXT, "n\n"}, run}},
        {"another run after the run, sharing a text", {run, {O::OTHER_RUN, ""}}},
        {"cleared between steps",
         {run, {O::TEXT, "n\n"}, {O::CLEAR, ""}, {O::TEXT, "x\n"}, run, {O::CLEAR, ""}, run}},
        {"a run holding a text that is not kept", {run, {O::TEXT, "n\n"}}, true},
        {"a run too short to share", {run, {O::TEXT, "n\n"}}, false, 4},
        {"a short run, then kept texts", {run, {O::SHARED, "after\n"}}, false, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<ReasonText> texts = walk;
        if (c.plainInRun) texts.insert(texts.begin() + 10, ReasonText(string("plain\n")));
        if (c.shortRun) texts.erase(texts.begin() + c.shortRun, texts.end());
        for (bool shared : {false, true}) {
            const Seen byOne = apply(c.script, texts, false, shared);
            const Seen byRun = apply(c.script, texts, true, shared);
            EXPECT_EQ(byRun, byOne) << byRun.report << "\nvs\n" << byOne.report;
        }
    }
}

TEST_F(RunOffered, StepsOfOneRunShareOneLeadText) {
    const auto run = ReasonRun::make(walk);
    std::vector<std::shared_ptr<const string>> leads;
    for (int step = 0; step < 3; ++step) {
        SchedulingReasons::clear();
        if (step == 1) {
            // The same texts one by one lead to the same text as the run.
            for (const ReasonText& t : walk) SchedulingReasons::addReason(t);
        } else {
            SchedulingReasons::addRun(run);
        }
        SchedulingReasons::addReason(string("n\n"));
        string rest;
        leads.push_back(SchedulingReasons::getSharedReport(rest));
        ASSERT_TRUE(leads.back());
        EXPECT_STREQ(leads.back()->c_str(), "k0\nk1\nk2\nk3\nk4\nk5\nk6\nk7\nk8\nk9\n");
        EXPECT_STREQ(rest.c_str(), "n\n");
    }
    EXPECT_EQ(leads[0], leads[1]);
    EXPECT_EQ(leads[1], leads[2]);
}

// The steps that repeat a kept walk report, split as the dispatch cycle
// splits a report, what a scheduler without the sharing gives their twins.
TEST_F(RefusalSharing, RepeatedWalksReportAsTheirTwinsInTwoParts) {
    auto splitReport = [&](cmStep* s) {
        w.hard.do_create_vector_map(s);
        SchedulingReasons::clear();
        Accumulator* acc = w.hard.schedule_step(s, 0);
        EXPECT_EQ(acc, nullptr);
        if (acc) acc->rel_ref("test");
        string rest;
        std::shared_ptr<const string> lead = SchedulingReasons::getSharedReport(rest);
        std::string r = std::string(lead ? lead->c_str() : "") + rest.c_str();
        const std::string id = s->id().c_str();
        for (size_t at = r.find(id); at != std::string::npos; at = r.find(id))
            r.replace(at, id.size(), "<step>");
        return r;
    };
    w.hard.beginExamCycle();
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const std::string got = splitReport(step());
        EXPECT_EQ(got, twin().reasons);
        EXPECT_TRUE(w.hard.examCycle()->placementWalk().valid);
    }
    EXPECT_TRUE(w.hard.examCycle()->placementWalk().run);
    w.hard.endExamCycle();
}

// A cluster that fills: the four full machines of RefusalSharing and six
// more (enough for the texts of the last ones a walk meets to follow a run of
// the others'), then rf4 with two starters free and rf5 with four.
class FillingCluster : public RefusalSharing {
  protected:
    void SetUp() override {
        RefusalSharing::SetUp();
        for (int i = 0; i < 6; ++i)
            ms.push_back(w.machine("rg" + std::to_string(i), 4, 36.0f - i));
        half = w.machine("rf4", 4, 30);
        free = w.machine("rf5", 4, 20);
        all = ms;
        all.push_back(half);
        all.push_back(free);
        reset();
    }
    void reset() {
        for (cmMachine* m : ms) m->initiator_usage.setReal(4);
        half->initiator_usage.setReal(2);
        free->initiator_usage.setReal(0);
        for (cmMachine* m : all) m->noteChange();
    }
    // The placed step starts and takes its starter.
    void startOn(const Outcome& o) {
        for (cmMachine* m : all) {
            for (const std::string& c : o.chosen) {
                if (c != m->name().c_str()) continue;
                m->initiator_usage.increaseReal(1);
                m->noteChange();
            }
        }
    }
    cmMachine* half = nullptr;
    cmMachine* free = nullptr;
    std::vector<cmMachine*> all;
};

// While the cluster fills, each placing walk of a key passes the same full
// machines before it finds a free starter; the next walk takes the refusals
// of those it met first as they stand. Whatever changes on one of them, and
// wherever the steps go, each placement must equal its twin's.
TEST_F(FillingCluster, PlacingWalksMeetTheFullMachinesAheadAsTheyStandNow) {
    struct Change {
        const char* what;
        std::function<void(cmMachine*)> apply, undo;
    };
    const std::vector<Change> table = {
        {"nothing changes", [](cmMachine*) {}, [](cmMachine*) {}},
        {"a step ends and gives a starter back",
         [](cmMachine* m) { m->initiator_usage.decreaseReal(1); }, [](cmMachine*) {}},
        {"another task starts there", [](cmMachine* m) { m->initiator_usage.increaseReal(1); },
         [](cmMachine*) {}},
        {"a task is reserved there for a later space",
         [](cmMachine* m) { m->initiator_usage.increaseVirtual(1); },
         [](cmMachine* m) { m->initiator_usage.decreaseVirtual(1); }},
        {"a step takes it exclusively", [](cmMachine* m) { m->exclusive_usage.increaseReal(1); },
         [](cmMachine* m) { m->exclusive_usage.decreaseReal(1); }},
        {"a report raises its starters", [](cmMachine* m) { m->max_starters = 6; },
         [](cmMachine* m) { m->max_starters = 4; }},
    };
    // Machines of one group are checked as machines of no group are, but
    // where an idle one may stand for its group's sample: for a step that
    // asks for machines of its own.
    const struct {
        const char* what;
        bool grouped;
        int usage;
    } settings[] = {
        {"machines of no group", false, 0},
        {"machines of one group", true, 0},
        {"machines of one group, steps that share no machine", true, 3},
    };
    for (const auto& setting : settings) {
        SCOPED_TRACE(setting.what);
        if (setting.grouped)
            for (cmMachine* m : all) w.hard.groupMachine(m);
        usage = setting.usage;
        for (const Change& c : table) {
            for (cmMachine* changed : {ms[0], ms[2], ms[9], half}) {
                SCOPED_TRACE(std::string(c.what) + " on " + changed->name().c_str());
                w.hard.beginExamCycle();
                // rf4's two starters, then rf5's, then the change, then two more.
                for (int i = 0; i < 5; ++i) {
                    if (i == 3) {
                        c.apply(changed);
                        changed->noteChange();
                    }
                    const Outcome expected = twin();
                    const Outcome got = place(w.hard, step());
                    EXPECT_EQ(got, expected) << "step " << i;
                    if (setting.usage == 0) {
                        EXPECT_EQ(got.chosen.size(), 1u) << got;
                    }
                    startOn(got);
                }
                w.hard.endExamCycle();
                c.undo(changed);
                reset();
            }
        }
    }
}

// A step started within the cycle re-files its machines under their new
// MACHPRIO. A machine that moves ahead of, or in among, the full machines a
// key's walks met first must be met in its new place.
TEST_F(FillingCluster, AMachineThatMovesAheadOfTheFullMachinesIsMetInItsNewPlace) {
    const struct {
        const char* where;
        float machprio;
    } table[] = {
        {"ahead of them all", 50},
        {"in among them", 33.5f},
        {"behind them", 25},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.where);
        cmMachine* mover = w.machine(std::string("rm") + std::to_string(row.machprio), 4, 10);
        all.push_back(mover);
        w.hard.beginExamCycle();
        for (int i = 0; i < 4; ++i) {
            if (i == 3) {
                // Re-filed as a start re-files its machines (the cycle
                // holds the server list); a new MACHPRIO is a change.
                ASSERT_EQ(w.daemon.serverpath.do_dequeue(mover), 1);
                mover->machprio = row.machprio;
                mover->noteChange();
                ASSERT_EQ(w.daemon.serverpath.do_enqueue(mover, mover), 1);
            }
            const Outcome expected = twin();
            const Outcome got = place(w.hard, step());
            EXPECT_EQ(got, expected) << "step " << i;
            ASSERT_EQ(got.chosen.size(), 1u) << got;
            if (i == 3) {
                EXPECT_EQ(got.chosen[0], mover->name().c_str());
            }
            startOn(got);
        }
        w.hard.endExamCycle();
        // Full, out of the way of the next row.
        mover->initiator_usage.setReal(4);
        reset();
    }
}

TEST_F(RefusalSharing, AStepsMessagesReadWholeWithASharedPart) {
    cmStep* s = step();
    auto shared = std::make_shared<const string>("shared\n");
    s->setMessages(string("head\n"), shared, string("tail\n"));
    EXPECT_STREQ(s->getMessages().c_str(), "head\nshared\ntail\n");
    s->messages(string("more\n"));
    EXPECT_STREQ(s->getMessages().c_str(), "head\nshared\ntail\nmore\n");
    s->setMessages(string("plain\n"));
    EXPECT_STREQ(s->getMessages().c_str(), "plain\n");
    s->setMessages(string("no "), nullptr, string("share\n"));
    s->messages(string("after\n"));
    EXPECT_STREQ(s->getMessages().c_str(), "no share\nafter\n");
    s->setMessages(string("a"), shared, string("b"));
    s->clearMessages();
    EXPECT_STREQ(s->getMessages().c_str(), "");
}

}  // namespace
