// The step selection scans: selection by the name lists a command gives
// (hosts, jobs, steps, users, groups, classes), the widening passes that keep
// a recurring job's or a coscheduled set's steps together, and the action
// pass with its references.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "cm/daemon/cm.h"
#include "cm/records/ScanSteps.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
#include "cm/support/DispatchSupport.h"
#include "cm/support/QueueWorld.h"
#include "log/Fatal.h"

using queuetest::QueueWorld;
using queuetest::simStep;
using qwpeers::SimStep;

namespace {

// A check over the steps' names, as the user commands select: a step is
// taken when the named field is in the list.
class NameCheck : public ScanSteps {
  public:
    using Field = std::function<std::string(cmStep*)>;
    NameCheck(Field f, std::vector<std::string> names) : field_(f), names_(std::move(names)) {}
    int check_step(cmStep* s) override {
        return std::find(names_.begin(), names_.end(), field_(s)) != names_.end() ? 1 : 0;
    }

  private:
    Field field_;
    std::vector<std::string> names_;
};

// A check that refuses the listed steps and records the steps it acts on.
class Recording : public ScanSteps {
  public:
    std::vector<cmStep*> refused;
    std::vector<std::string> processed;
    int check_step(cmStep* s) override {
        return std::find(refused.begin(), refused.end(), s) == refused.end() ? 1 : 0;
    }
    void process_step(cmStep* s) override { processed.push_back(s->id().c_str()); }
};

std::vector<std::string> ids(const Vector<cmStep*>& v) {
    std::vector<std::string> out;
    for (int i = 0; i < v.size(); ++i) out.push_back(v[i]->id().c_str());
    std::sort(out.begin(), out.end());
    return out;
}

void release(Vector<cmStep*>& v) {
    for (int i = 0; i < v.size(); ++i) v[i]->rel_ref(nullptr);
    v.clear();
}

struct ScanWorld {
    ScanWorld() : w(1) {
        j1 = w.admit({w.job({simStep("a", "short"), simStep("b", "", "chem")}, "alice")})[0];
        j2 = w.admit({w.job({simStep("c")}, "bob")})[0];
        // The admission tells the schedd each step's eligibility: the order
        // holds a reference to its step until its delivery thread is done
        // with it, which must not fall among the references a test counts.
        w.settle();
    }
    cmStep* s(int job, int i) { return QueueWorld::step(job == 1 ? j1 : j2, i); }
    std::string id(int job, int i) { return s(job, i)->id().c_str(); }
    QueueWorld w;
    cmJob* j1 = nullptr;
    cmJob* j2 = nullptr;
};

TEST(ScanSteps, SelectsByTheNameListsOfACommand) {
    ScanWorld sw;
    ASSERT_TRUE(sw.w.ok()) << sw.w.error();
    cm& d = sw.w.daemon();
    const std::string a = sw.id(1, 0), b = sw.id(1, 1), c = sw.id(2, 0);
    struct Case {
        const char* list;
        NameCheck::Field field;
        std::vector<std::string> names;
        std::vector<std::string> selected;
    };
    std::vector<std::string> abc{a, b, c};
    std::sort(abc.begin(), abc.end());
    const std::vector<Case> cases = {
        {"host",
         [](cmStep* s) { return std::string(s->job()->scheddHost().c_str()); },
         {sw.w.scheddName()},
         abc},
        {"host none",
         [](cmStep* s) { return std::string(s->job()->scheddHost().c_str()); },
         {"elsewhere"},
         {}},
        {"job",
         [](cmStep* s) { return std::string(s->job()->name().c_str()); },
         {sw.j2->name().c_str()},
         {c}},
        {"step", [](cmStep* s) { return std::string(s->id().c_str()); }, {b, "x.1.0"}, {b}},
        {"user",
         [](cmStep* s) { return std::string(s->job()->owner().c_str()); },
         {"alice"},
         {a, b}},
        {"group",
         [](cmStep* s) { return std::string(s->stepVars().groupName().c_str()); },
         {"chem"},
         {b}},
        {"class",
         [](cmStep* s) { return std::string(s->stepVars().className().c_str()); },
         {"short"},
         {a}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.list);
        NameCheck check(k.field, k.names);
        Vector<cmStep*> got(0, 5);
        d.scan_steps(&got, &check);
        EXPECT_EQ(ids(got), k.selected);
        release(got);
    }
}

TEST(ScanSteps, TheActionPassSkipsTerminatedStepsAndReleasesEveryEntry) {
    ScanWorld sw;
    ASSERT_TRUE(sw.w.ok()) << sw.w.error();
    Recording r;
    Vector<cmStep*> list(0, 5);
    for (cmStep* s : {sw.s(1, 0), sw.s(1, 1), sw.s(2, 0)})
        ScanSteps::update_step_list(s, &list, &r);
    const int before = sw.s(1, 1)->display_ref();
    r.refused = {sw.s(2, 0)};
    const Step::state_code was = sw.s(1, 1)->state();
    sw.s(1, 1)->assignState(Step::TERMINATED);
    r.process_step_list(&list);
    sw.s(1, 1)->assignState(was);
    EXPECT_EQ(r.processed, (std::vector<std::string>{sw.id(1, 0)}));
    EXPECT_EQ(list.size(), 3);
    EXPECT_EQ(sw.s(1, 1)->display_ref(), before - 1);
    list.clear();
}

TEST(ScanSteps, WideningKeepsTheStepsOfAJobTogether) {
    struct Case {
        const char* what;
        bool coschedule;                           // else recurring
        std::vector<std::pair<int, int>> marked;   // steps carrying the mark
        std::vector<std::pair<int, int>> listed;   // the selection before
        std::vector<std::pair<int, int>> refused;  // check_step answers 0
        std::vector<std::pair<int, int>> after;    // in this order
    };
    const std::vector<Case> cases = {
        {"no marks: unchanged", false, {}, {{1, 1}, {2, 0}}, {}, {{1, 1}, {2, 0}}},
        {"a recurring step brings its job at its place",
         false,
         {{1, 0}, {1, 1}},
         {{2, 0}, {1, 1}},
         {},
         {{2, 0}, {1, 0}, {1, 1}}},
        {"two listed steps of one job give it once",
         false,
         {{1, 0}, {1, 1}},
         {{1, 1}, {2, 0}, {1, 0}},
         {},
         {{1, 0}, {1, 1}, {2, 0}}},
        {"one refused step drops the whole job",
         false,
         {{1, 0}, {1, 1}},
         {{1, 0}, {2, 0}},
         {{1, 1}},
         {{2, 0}}},
        {"a coscheduled step brings its set",
         true,
         {{1, 0}, {1, 1}},
         {{1, 1}},
         {},
         {{1, 0}, {1, 1}}},
        {"an empty list stays empty", true, {}, {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScanWorld sw;
        ASSERT_TRUE(sw.w.ok()) << sw.w.error();
        for (auto [j, i] : c.marked) {
            if (c.coschedule) {
                {
                    StepVars& v = sw.s(j, i)->stepVars();
                    v.setFlags(v.flags() | StepVars::COSCHEDULED);
                }
            } else {
                sw.s(j, i)->setRecurring(1);
            }
        }
        Recording r;
        for (auto [j, i] : c.refused) r.refused.push_back(sw.s(j, i));
        Vector<cmStep*> list(0, 5);
        for (auto [j, i] : c.listed) {
            sw.s(j, i)->get_ref(nullptr);
            list.insert(sw.s(j, i));
        }
        const int refsBefore = sw.s(2, 0)->display_ref();
        if (c.coschedule) {
            r.check_for_coschedule_steps(&list);
        } else {
            r.check_for_recurring_steps(&list);
        }
        std::vector<std::string> got, want;
        for (int k = 0; k < list.size(); ++k) got.push_back(list[k]->id().c_str());
        for (auto [j, i] : c.after) want.push_back(sw.id(j, i));
        EXPECT_EQ(got, want);
        // A step listed before and after keeps exactly one reference of the list.
        EXPECT_EQ(sw.s(2, 0)->display_ref(), refsBefore);
        release(list);
        for (auto [j, i] : c.marked) {
            StepVars& v = sw.s(j, i)->stepVars();
            v.setFlags(v.flags() & ~StepVars::COSCHEDULED);
        }
    }
}

}  // namespace
