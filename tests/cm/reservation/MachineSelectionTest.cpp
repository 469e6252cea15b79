// The machines of a reservation: each machine's level for the requested
// period (free, held by its running steps, by its preemptable steps only,
// by another reservation, not permitted), the index the selection gathers
// them into and its order, and the selection by host list and by count.
// A machine the changed reservation holds ranks first in that selection
// only, not in the next.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cm/daemon/cm.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/reservation/MachineSelection.h"
#include "cm/reservation/cmReservation.h"
#include "cm/support/QueueWorld.h"
#include "peers/SimJobs.h"
#include "thread/Clock.h"

using queuetest::QueueWorld;
using qwpeers::SimStep;
using MS = MachineSelection;

namespace {

// The period asked for throughout is one hour, in epoch seconds. Step ends are given relative to
// it: a step ending at kBegin is out of the way, one ending at kBegin + 1 already overlaps by a
// second.
constexpr int64_t kBegin = 1700003600;
constexpr int64_t kEnd = kBegin + 3600;

// Bundles a queue world with a tree of candidate machines. Calls that touch the queues or the tree
// go through withQueues; the list selections by count run without it, because they read what the
// last gather left behind.
class Selection {
  public:
    explicit Selection(const std::string& globals = "") : w(1, globals) {}
    cmMachine* machine(float machprio = 0) {
        cmMachine* m = w.machine(queuetest::uniqueName("rsv"));
        // The priority is assigned before the machine goes into candidates. That tree is ordered
        // by machine_prio_compare, so changing a value the comparison reads after the enqueue
        // would leave the tree out of order.
        m->machprio = machprio;
        w.withQueues([&] { candidates.enqueue(m, m); });
        return m;
    }
    // A step running on m until end.
    cmStep* running(cmMachine* m, int64_t end, bool preemptable = false) {
        SimStep st;
        cmJob* job = w.admit({w.job({st})}, false)[0];
        cmStep* s = QueueWorld::step(job, 0);
        w.place(s, {m});
        s->assignState(Step::RUNNING);
        s->setPreemptable(preemptable ? 1 : 0);
        w.file(s);
        // Set after filing, so that nothing done by place or file can replace the end the test
        // asked for.
        s->expected_end_time = end;
        return s;
    }
    // Asks one machine directly, bypassing candidates and the gathered index. Passing existing
    // makes the answer that of a change to that reservation instead of a new request.
    int level(cmMachine* m, int need, cmReservation* existing = nullptr) {
        int v = -1;
        w.withQueues([&] { v = m->availableForReservation(kBegin, kEnd, existing, need); });
        return v;
    }
    // Returns only the number of machines found. The machines themselves stay in the index kept by
    // MachineSelection, so a gather has to come before the selections by count, and a later gather
    // replaces what they see.
    int gather(int need, cmReservation* existing = nullptr) {
        int n = 0;
        w.withQueues([&] {
            n = MS::gatherMachinesAvailableForReservation(kBegin, kEnd, existing, need,
                                                          &candidates, string(""));
        });
        return n;
    }
    // Takes ownership of the list and deletes it, so a caller must not use its pointer afterwards.
    // A null list gives an empty vector, which makes null and empty look alike; tests that care
    // about the difference compare the pointer first.
    std::vector<std::string> names(SimpleVector<cmMachine*>* list) {
        std::vector<std::string> out;
        for (int i = 0; list && i < list->size(); ++i) out.emplace_back((*list)[i]->name().c_str());
        delete list;
        return out;
    }

    QueueWorld w;
    // Declared after w and therefore destroyed before it, so the tree goes while the world it
    // refers into still exists.
    BTreeManager<cmMachine, cmMachine> candidates{machine_prio_compare, "candidates"};
};

struct LevelCase {
    const char* name;
    const char* globals;
    // The level asked for takes part in the result: the same preemptable step yields ADMIN or
    // STEPS_OVERLAP depending on it.
    int need;
    // What the machine runs or holds.
    std::function<void(Selection&, cmMachine*)> setUp;
    int level;
};

class Levels : public ::testing::TestWithParam<LevelCase> {};

TEST_P(Levels, AMachineRanksByWhatHoldsItDuringThePeriod) {
    const LevelCase& c = GetParam();
    Selection t(c.globals);
    ASSERT_TRUE(t.w.ok()) << t.w.error();
    cmMachine* m = t.machine();
    c.setUp(t, m);
    EXPECT_EQ(t.level(m, c.need), c.level);
    // The level is not only returned but also left on the machine in RESprio, so asking has a side
    // effect that the next question overwrites.
    EXPECT_EQ(m->RESprio, c.level);
}

// The cases come in near pairs that differ in one condition. A preemptable step lasting until kEnd
// gives ADMIN only when RESERVATION_PRIORITY is high and the need is ADMIN; dropping either one
// gives STEPS_OVERLAP. The setting is written "high" here and "HIGH" in the ordering test, and
// works in both spellings.
INSTANTIATE_TEST_SUITE_P(
    MachineSelection, Levels,
    ::testing::Values(
        LevelCase{"Free", "", MS::USER, [](Selection&, cmMachine*) {}, MS::USER},
        LevelCase{"StepsEndingBeforeTheStart", "", MS::USER,
                  [](Selection& t, cmMachine* m) { t.running(m, kBegin); }, MS::USER},
        LevelCase{"StepsRunningIntoThePeriod", "", MS::USER,
                  [](Selection& t, cmMachine* m) { t.running(m, kBegin + 1); },
                  MS::STEPS_OVERLAP},
        LevelCase{"OnlyPreemptableStepsForAnAdministrator", "RESERVATION_PRIORITY = high",
                  MS::ADMIN, [](Selection& t, cmMachine* m) { t.running(m, kEnd, true); },
                  MS::ADMIN},
        LevelCase{"OnlyPreemptableStepsWithoutTheSetting", "", MS::ADMIN,
                  [](Selection& t, cmMachine* m) { t.running(m, kEnd, true); },
                  MS::STEPS_OVERLAP},
        LevelCase{"OnlyPreemptableStepsForAUser", "RESERVATION_PRIORITY = HIGH", MS::USER,
                  [](Selection& t, cmMachine* m) { t.running(m, kEnd, true); },
                  MS::STEPS_OVERLAP},
        LevelCase{"AnotherReservation", "", MS::USER,
                  [](Selection&, cmMachine* m) { m->reservation_usage.increaseReal(1); },
                  MS::RESERVED},
        LevelCase{"NotPermitted", "", MS::ADMIN,
                  [](Selection&, cmMachine* m) { m->setReservationPermitted(false); },
                  MS::NOT_PERMITTED}),
    [](const ::testing::TestParamInfo<LevelCase>& i) { return std::string(i.param.name); });

// The steps bound to the reservation being changed do not hold its
// machines; its machines rank first while it is the one changed.
TEST(MachineSelection, TheChangedReservationsOwnMachinesAndStepsRankFirstForItOnly) {
    Selection t;
    ASSERT_TRUE(t.w.ok()) << t.w.error();
    cmMachine* low = t.machine(1);
    cmMachine* high = t.machine(9);
    auto* r = new cmReservation(string("rsv.1.r"));
    // The reservation is never entered in a queue, so this reference is what keeps it; the rel_ref
    // at the end of the test gives it back.
    r->get_ref("test");
    // Bits are indexed by machine number, so the map needs one more than the highest number set:
    // machine 4 needs 5 bits. Only low is marked, high is left out.
    r->reservation_bitmap.resize(low->machine_number + 1);
    r->reservation_bitmap.set(low->machine_number);
    cmStep* bound = t.running(low, kEnd);
    // The step's id carries an occurrence number, yet it still counts as a step of rsv.1.r. The
    // next two checks differ only in the reservation passed, and the level goes from STEPS_OVERLAP
    // to USER.
    bound->setReservationId(string("rsv.1.r.4"));
    EXPECT_EQ(t.level(low, MS::USER), MS::STEPS_OVERLAP);
    EXPECT_EQ(t.level(low, MS::USER, r), MS::USER);

    ASSERT_EQ(t.gather(MS::USER, r), 2);
    // low has priority 1 and high has 9, so by priority alone high would lead. low comes first
    // because the reservation being changed holds it.
    SimpleVector<cmMachine*>* first = MS::selectMachinesForReservation(2);
    EXPECT_EQ(t.names(first),
              (std::vector<std::string>{low->name().c_str(), high->name().c_str()}));
    // Another selection: the mark of the last one is gone.
    bound->setReservationId(string(""));
    // With its id cleared the step would block low again, so its end is moved to kBegin to free
    // the machine. Without this the next gather would find one machine, not two.
    bound->expected_end_time = kBegin;
    ASSERT_EQ(t.gather(MS::USER), 2);
    EXPECT_EQ(low->already_reserved, 0);
    EXPECT_EQ(t.names(MS::selectMachinesForReservation(2)),
              (std::vector<std::string>{high->name().c_str(), low->name().c_str()}));
    r->rel_ref("test");
}

// The index: higher level first, then the earlier end of the running
// steps, then MACHPRIO; the machines below the need stay out.
TEST(MachineSelection, TheGatheredMachinesAreOrderedByLevelEndAndPriority) {
    // The setting is needed for the two machines with preemptable steps to reach ADMIN; without it
    // they would rank as STEPS_OVERLAP and stay out.
    Selection t("RESERVATION_PRIORITY = HIGH");
    ASSERT_TRUE(t.w.ok()) << t.w.error();
    cmMachine* freeLow = t.machine(1);
    cmMachine* freeHigh = t.machine(5);
    cmMachine* preemptLate = t.machine(9);
    t.running(preemptLate, kEnd, true);
    t.running(preemptLate, kBegin - 60);
    // Both preemptable steps end at kEnd, so the ends that decide are those of the other steps:
    // kBegin - 120 here against kBegin - 60. This machine therefore goes before preemptLate
    // although its priority is 2 against 9.
    cmMachine* preemptEarly = t.machine(2);
    t.running(preemptEarly, kBegin - 120);
    t.running(preemptEarly, kEnd, true);
    cmMachine* busy = t.machine(8);
    t.running(busy, kEnd);

    // Four of the five machines qualify; busy runs a step that is not preemptable until kEnd and
    // falls below the need.
    ASSERT_EQ(t.gather(MS::ADMIN), 4);
    // Level 3 machines are ordered by the end their non-preemptable steps
    // gave.
    EXPECT_EQ(t.names(MS::selectMachinesForReservation(4)),
              (std::vector<std::string>{freeHigh->name().c_str(), freeLow->name().c_str(),
                                        preemptEarly->name().c_str(),
                                        preemptLate->name().c_str()}));
    // Asking for five when four were gathered gives nothing at all, not a partial list of four.
    EXPECT_EQ(t.names(MS::selectMachinesForReservation(5)), std::vector<std::string>{});
    SimpleVector<string> keep(0, 5);
    keep[0] = preemptLate->name();
    // With 1 as the last argument the names in keep are taken first and the index fills the rest:
    // preemptLate, last of the four by rank, leads and freeHigh follows. With 0 the names are
    // ignored.
    EXPECT_EQ(t.names(MS::selectMachinesForReservation(2, keep, 1)),
              (std::vector<std::string>{preemptLate->name().c_str(), freeHigh->name().c_str()}));
    EXPECT_EQ(t.names(MS::selectMachinesForReservation(2, keep, 0)),
              (std::vector<std::string>{freeHigh->name().c_str(), freeLow->name().c_str()}));
    keep[1] = busy->name();
    // The last argument is still 1 while keep holds two names, and the second one alone empties
    // the result, so it does not limit how many names are read.
    EXPECT_EQ(t.names(MS::selectMachinesForReservation(2, keep, 1)), std::vector<std::string>{})
        << "a kept name that was not gathered";
}

TEST(MachineSelection, AHostListSelectsTheNamedMachinesWithinTheUnavailableAllowed) {
    Selection t;
    ASSERT_TRUE(t.w.ok()) << t.w.error();
    cmMachine* a = t.machine();
    cmMachine* b = t.machine();
    cmMachine* busy = t.machine();
    t.running(busy, kEnd);
    // The list and the code are independent results: the first case returns two machines and still
    // reports NO_SUCH_MACHINE.
    struct Case {
        std::vector<std::string> hosts;
        int allowed;
        std::vector<std::string> selected;  // empty: no list
        int rc;
    };
    const std::string A = a->name().c_str(), B = b->name().c_str(), Busy = busy->name().c_str();
    // An unknown name does not end the walk, so B is still selected after it and the shortfall is
    // 1, within an allowance of 1 but not of 0. With Busy in the middle the shortfall is 2, so an
    // allowance of 1 gives no list and an allowance of 2 gives A alone. The word "free" stands for
    // the free machines, which leaves busy out.
    const std::vector<Case> cases = {
        {{A, "no-such-machine", B}, 1, {A, B}, MS::NO_SUCH_MACHINE},
        {{A, "no-such-machine", B}, 0, {}, MS::NO_SUCH_MACHINE},
        // The walk stops at an unavailable machine: the names after it
        // count as not available too.
        {{A, Busy, B}, 1, {}, MS::UNAVAILABLE_MACHINE},
        {{A, Busy, B}, 2, {A}, MS::UNAVAILABLE_MACHINE},
        {{"free"}, 0, {A, B}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hosts.size() > 1 ? c.hosts[1] : c.hosts[0]);
        SCOPED_TRACE(c.allowed);
        SimpleVector<string> hosts(0, 5);
        // Assigning at the index equal to the size lengthens the vector by one; it starts with
        // size 0.
        for (const std::string& h : c.hosts) hosts[hosts.size()] = string(h.c_str());
        // Starts at a value no case expects, so that an rc of 0 proves the call wrote it.
        int rc = 99;
        SimpleVector<cmMachine*>* out = nullptr;
        t.w.withQueues([&] {
            out = MS::selectMachinesForReservation(hosts, rc, kBegin, kEnd, nullptr, MS::USER,
                                                   c.allowed, &t.candidates, string(""));
        });
        EXPECT_EQ(rc, c.rc);
        // The pointer is compared directly because names() would turn a null list and an empty one
        // into the same vector.
        if (c.selected.empty())
            EXPECT_EQ(out, nullptr);
        else
            EXPECT_EQ(t.names(out), c.selected);
    }
}

TEST(MachineSelection, FreeMachinesWhenNoneIsFreeIsNoList) {
    Selection t;
    ASSERT_TRUE(t.w.ok()) << t.w.error();
    t.running(t.machine(), kEnd);
    SimpleVector<string> hosts(0, 5);
    hosts[0] = string("free");
    int rc = 99;
    SimpleVector<cmMachine*>* out = nullptr;
    t.w.withQueues([&] {
        out = MS::selectMachinesForReservation(hosts, rc, kBegin, kEnd, nullptr, MS::USER, 0,
                                               &t.candidates, string(""));
    });
    EXPECT_EQ(out, nullptr);
    // No free machine is not reported as an error: rc is 0, so a caller has to test the list for
    // null as well as the code.
    EXPECT_EQ(rc, 0);
}

}  // namespace
