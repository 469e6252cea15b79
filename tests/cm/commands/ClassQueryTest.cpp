// The class query: one machine's share of a class (maximum, free and the
// constraint bits) case by case, and the whole answer of the handler over a
// socket pair for machines in different states, with the class limits, the
// class filter and the ending integer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/CmdParms.h"
#include "cm/commands/ClassSlots.h"
#include "cm/daemon/cm.h"
#include "cm/records/ClassRec.h"
#include "cm/records/cmMachine.h"
#include "cm/support/CollectorWorld.h"
#include "model/QwRunclass.h"
#include "model/QwRunpolicy.h"
#include "peers/RawRecord.h"
#include "stream/QwStream.h"
#include "trans/AllCommands.h"
#include "util/Element.h"

namespace {

using class_slots::MachineClass;
using class_slots::Share;

// One row of the table: what names the case in a failure message, in is the machine's side of the
// class, out the share expected from it.
struct ShareCase {
    const char* what;
    MachineClass in;
    Share out;
};

class MachineShare : public ::testing::TestWithParam<ShareCase> {};

// In these rows the maximum is the smaller of slots and starter limit, with -1 for no limit. Free
// is the smaller of slots minus running and limit minus in use, never below 0, and 0 when drained
// or unavailable. Bit 1 marks free starters as the tighter bound, bit 2 a limit below the slots.
// For 4 slots, none running, limit 2 and one in use: maximum 2, free min(4, 1) = 1, constraint 1 +
// 2 = 3.
TEST_P(MachineShare, GivesMaximumFreeAndConstraint) {
    const ShareCase& c = GetParam();
    Share s = class_slots::machineShare(c.in);
    EXPECT_EQ(s.maximum, c.out.maximum) << c.what;
    EXPECT_EQ(s.free, c.out.free) << c.what;
    EXPECT_EQ(s.constraint, c.out.constraint) << c.what;
}

// slots, running, limit, inUse, drained, unavailable -> maximum, free, constraint
INSTANTIATE_TEST_SUITE_P(
    Table, MachineShare,
    ::testing::Values(
        ShareCase{"starter limit below the slots, one starter of another class in use",
                  {4, 0, 2, 1, false, false}, {2, 1, 3}},
        ShareCase{"no limit, nothing in use", {4, 0, -1, 0, false, false}, {4, 4, 0}},
        ShareCase{"no limit, steps of the class running", {4, 3, -1, 3, false, false}, {4, 1, 0}},
        ShareCase{"more running than slots", {2, 3, -1, 3, false, false}, {2, 0, 0}},
        ShareCase{"limit equal to the slots, partly used", {4, 1, 4, 2, false, false}, {4, 2, 1}},
        ShareCase{"machine full", {4, 2, 4, 4, false, false}, {4, 0, 1}},
        ShareCase{"machine over full", {4, 0, 2, 5, false, false}, {2, 0, 3}},
        ShareCase{"limit 0", {3, 0, 0, 0, false, false}, {0, 0, 3}},
        ShareCase{"drained class", {4, 0, 8, 0, true, false}, {4, 0, 0}},
        ShareCase{"draining machine", {4, 0, 8, 0, false, true}, {4, 0, 0}},
        ShareCase{"draining machine that is also full", {4, 0, 2, 2, false, true}, {2, 0, 3}},
        ShareCase{"no slots", {0, 0, 8, 0, false, false}, {0, 0, 0}}));

// A negative maximum means no limit, while 0 is reached with nothing running. Running above the
// maximum, 3 against 2, still counts as reached.
TEST(ClassLimit, ReachedAtZeroOrAtAPositiveLimit) {
    struct Case {
        int max, running;
        bool reached;
    } cases[] = {{-1, 100, false}, {0, 0, true}, {2, 1, false}, {2, 2, true}, {2, 3, true}};
    for (const Case& c : cases)
        EXPECT_EQ(class_slots::classLimitReached(c.max, c.running), c.reached)
            << c.max << " " << c.running;
}

// The lists run in parallel and one index addresses a class in each of them. Adding a second share
// for "small" sums maximum (2 + 4 = 6) and free (1 + 0 = 1), and the constraint then holds the
// bits of both, 3 and 4, as 7.
TEST(ClassSlotLists, AddsSharesOfAClassAndKeepsTheFirstOrder) {
    ClassSlotLists l;
    bool isNew = false;
    int small = l.indexOf("small", &isNew);
    EXPECT_TRUE(isNew);
    l.add(small, Share{2, 1, 3});
    int large = l.indexOf("large", &isNew);
    l.add(large, Share{4, 4, 0});
    EXPECT_EQ(l.indexOf("small", &isNew), small);
    EXPECT_FALSE(isNew);
    l.add(small, Share{4, 0, 4});
    ASSERT_EQ(l.names.size(), 2);
    EXPECT_EQ(l.names[0], "small");
    EXPECT_EQ(l.maximum[0], 6);
    EXPECT_EQ(l.free[0], 1);
    EXPECT_EQ(l.constraints[0], 7);
    EXPECT_EQ(l.maximum[1], 4);
}

// ---------------------------------------------------------------- 119

struct ClassAnswer {
    // The decoded reply in plain containers; position i in each vector belongs to the same class.
    // The flag read stays false until the whole reply has been decoded, so an incomplete answer
    // can be told from an empty one.
    std::vector<std::string> names;
    std::vector<int> maximum, free, constraints;
    int ending = -1;
    bool read = false;

    // The entry of a class as "maximum/free/constraint", or "-" when absent.
    std::string of(const std::string& name) const {
        for (size_t i = 0; i < names.size(); ++i)
            if (names[i] == name)
                return std::to_string(maximum[i]) + "/" + std::to_string(free[i]) + "/" +
                       std::to_string(constraints[i]);
        return "-";
    }
};

// Decodes in the order of the wire: names, maximum, free, constraints, then the ending integer as
// an element. A failure at any part returns at once with read still false.
ClassAnswer readAnswer(const std::string& bytes) {
    ClassAnswer a;
    qwpeers::MemoryReader r(bytes);
    QwStream& s = r.stream();
    Vector<string> names;
    Vector<int> maximum, free, constraints;
    if (!names.route(s) || !maximum.route(s) || !free.route(s) || !constraints.route(s)) return a;
    Element* e = nullptr;
    if (!Element::route_decode(s, e) || !e || e->type() != QW_INTEGER) return a;
    e->to_int(a.ending);
    // route_decode hands over an element that the reader has to release once its value is copied
    // out.
    e->deallocate();
    // The names set the number of entries, so the other three vectors must be at least as long.
    for (int i = 0; i < names.size(); ++i) {
        a.names.push_back(names[i].str());
        a.maximum.push_back(maximum[i]);
        a.free.push_back(free[i]);
        a.constraints.push_back(constraints[i]);
    }
    a.read = true;
    return a;
}

std::string request(int flags, const std::vector<std::string>& classes = {}) {
    QueryParms p(0);
    p.setFlags(flags);
    for (const std::string& c : classes) p.classes().insert(string(c.c_str()));
    // On the stack: a record outlives elementRecord's deallocate.
    return qwpeers::elementRecord(&p);
}

// A machine of the configuration (node01..node04), reported, with a run
// policy of the classes given as name -> slots.
cmMachine* configured(const std::string& name, const char* state, int maxStarters,
                      std::vector<std::pair<std::string, int>> classes, bool reported = true) {
    // Returns null when the name is unknown or the record is not a cmMachine. The lookup's
    // reference is given back before the cast is checked, so that both outcomes release it.
    Machine* found = Machine::get_machine(name.c_str());
    auto* m = dynamic_cast<cmMachine*>(found);
    if (found) found->rel_ref("test");
    if (!m) return nullptr;
    auto* policy = new QwRunpolicy;
    policy->set_max_starters(maxStarters);
    for (auto& [cls, slots] : classes) policy->classes().append(new QwRunclass(cls.c_str(), slots));
    // Replaces the policy set before, which is how a test overrides the empty one from SetUp.
    m->setRunpolicy(policy);
    m->set_startd_state(state);
    m->initiator_usage.setReal(0);
    if (reported)
        m->setFlag(cmMachine::HEARD_FROM);
    else
        m->clearFlag(cmMachine::HEARD_FROM);
    return m;
}

// Each test gets its own world, as gtest builds a new fixture per test. SetUp strips the
// configured machines of classes and marks them as not reported, so an answer contains only what
// the test itself configures.
class ClassQuery : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(w.admission().ok()) << w.admission().error();
        // Every machine of the configuration starts without classes.
        for (const char* n : {"node01", "node02", "node03", "node04", "schedd1"})
            ASSERT_NE(configured(n, "Idle", 8, {}, false), nullptr);
    }
    // Runs the class query handler on the payload and decodes its reply. An unreadable reply does
    // not fail here; it comes back with read false and the caller has to check it.
    ClassAnswer ask(const std::string& payload) {
        colltest::HandlerRun r = w.run(nullptr, AllCommands::QueryClasses, payload);
        return readAnswer(r.reply);
    }
    colltest::CollectorWorld w;
};

// Each state differs in what it adds: the machine that is down gives nothing, the draining one its
// maximum but no free slots, and one that has not reported is left out although it is idle.
TEST_F(ClassQuery, SumsTheMachinesByTheirStates) {
    cmMachine* busy = configured("node01", "Running", 2, {{"small", 4}, {"large", 2}});
    // One of node01's two starters is taken, and the one left shows as free under both small and
    // large. Free slots of different classes may thus be the same starter and cannot be added up.
    busy->initiator_usage.setReal(1);
    configured("node02", "Idle", 8, {{"small", 4}});
    configured("node03", "Down", 8, {{"small", 4}, {"downonly", 1}});
    configured("node04", "Drain", 8, {{"small", 2}, {"large", 2}});
    configured("schedd1", "Idle", 8, {{"unheard", 3}}, /*reported=*/false);
    // A machine not in the configuration is not asked.
    cmMachine* stranger = w.machine("stranger");
    // The stranger gets a class and the reported flag, so that neither lack explains its absence
    // from the answer.
    stranger->setRunpolicy(new QwRunpolicy);
    stranger->runpolicy()->classes().append(new QwRunclass("strange", 5));
    stranger->setFlag(cmMachine::HEARD_FROM);

    ClassAnswer a = ask(request(QueryParms::ALL));
    ASSERT_TRUE(a.read);
    // small: node01 2/1/3, node02 4/4/0, node04 2/0/0
    EXPECT_EQ(a.of("small"), "8/5/3");
    // large: node01 2/1/1 (one starter of two in use), node04 2/0/0
    EXPECT_EQ(a.of("large"), "4/1/1");
    EXPECT_EQ(a.of("downonly"), "-");
    EXPECT_EQ(a.of("unheard"), "-");
    EXPECT_EQ(a.of("strange"), "-");
    EXPECT_EQ(a.ending, 0);  // the requester is no verified administrator
}

// A limit of 0 steps is reached with nothing running. Both machines still count in the maximum, 4
// + 4 = 8, while free falls to 0 and the constraint shows bit 4. Class large has no such limit and
// keeps its 2 free.
TEST_F(ClassQuery, AClassAtItsStepLimitHasNothingFree) {
    configured("node01", "Idle", 8, {{"small", 4}, {"large", 2}});
    configured("node02", "Idle", 8, {{"small", 4}});
    {
        BTreeManager<ClassRec, char>& idx = w.daemon().classpath;
        // The guard ends with this block, so the handler does not run while the test holds the
        // write lock.
        WriteGuard g(idx.lock(), "test");
        ClassRec* small = idx.do_get(idx.path().node_path(), const_cast<char*>("small"));
        ASSERT_NE(small, nullptr);
        small->maxjobs = 0;
    }
    ClassAnswer a = ask(request(QueryParms::ALL));
    EXPECT_EQ(a.of("small"), "8/0/4");
    EXPECT_EQ(a.of("large"), "2/2/0");
}

// A requested class that no machine has is left out of the answer and does not make the request
// fail; "other" is left out because it was not asked for.
TEST_F(ClassQuery, NamesOnlyTheClassesAskedFor) {
    configured("node01", "Idle", 8, {{"small", 4}, {"large", 2}, {"other", 1}});
    ClassAnswer a = ask(request(QueryParms::BY_CLASSES, {"large", "nosuch"}));
    ASSERT_TRUE(a.read);
    EXPECT_EQ(a.names, std::vector<std::string>{"large"});
    EXPECT_EQ(a.of("large"), "2/2/0");
}

// The payload is a well-formed frame holding a bare integer in place of a parameter record. The
// handler still answers, with no class filter applied.
TEST_F(ClassQuery, AnswersWhatItHasWhenTheRequestDoesNotRead) {
    configured("node01", "Idle", 8, {{"small", 4}});
    ClassAnswer a = ask(qwpeers::frame(qwpeers::xdrInt(12345)));
    ASSERT_TRUE(a.read);
    EXPECT_EQ(a.of("small"), "4/4/0");
}

}  // namespace
