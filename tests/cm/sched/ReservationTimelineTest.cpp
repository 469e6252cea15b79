// Reservations on the backfill timeline: a waiting reservation keeps steps
// that would still run when it begins off its machines; an active one holds
// them, and a step bound firm is placed on them only while it is decided
// inside the reservation; the top-dog search splits at an occurrence; a
// recurring reservation's occurrences each hold a space, cancelled ones
// none; the walk of the active reservations shares a SHARED one and
// cancels an idle REMOVE_ON_IDLE one; a machine claimed by two reservations.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cm/records/Accumulator.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/reservation/ReservationEntry.h"
#include "cm/reservation/ReservationState.h"
#include "cm/reservation/ReservationSteps.h"
#include "cm/reservation/cmReservation.h"
#include "cm/support/PlaceWorld.h"
#include "cm/support/ReservationQueuesSupport.h"
#include "cm/timeline/ReservationHolder.h"
#include "cm/timeline/TopDogSearch.h"
#include "model/StepVars.h"
#include "model/VirtualSpaces.h"
#include "thread/Clock.h"

namespace {

using placetest::NodeShape;
using placetest::PlaceWorld;

// Every Node's machines, Node by Node, each with its tasks.
std::vector<std::pair<std::string, int>> allMachinesOf(Accumulator* a) {
    std::vector<std::pair<std::string, int>> out;
    for (int n = 0; a && n < a->max_nodes; ++n) {
        UiLink<Machine_Allocation>* cur = nullptr;
        while (Machine_Allocation* m = a->runlist[n]->next(cur))
            out.emplace_back(m->machine->name().c_str(), m->num_tasks);
    }
    return out;
}

std::vector<std::string> machinesOf(Accumulator* a) {
    std::vector<std::string> out;
    if (!a) return out;
    UiLink<Machine_Allocation>* cur = nullptr;
    while (Machine_Allocation* m = a->runlist[0]->next(cur))
        out.push_back(m->machine->name().c_str());
    return out;
}

class ReservationTimeline : public ::testing::Test {
  protected:
    void SetUp() override {
        // m1 and m2 first in the server list, so that only a reservation
        // keeps a step off them.
        for (int i = 1; i <= 4; ++i)
            machines.push_back(w.indexedMachine(prefix + std::to_string(i), 4));
        for (int i = 0; i < 4; ++i) machines[i]->machprio = static_cast<float>(40 - 10 * i);
        // Time stands still in these tests: the occurrences are worked out
        // from now, and a second passing between two readings moved them.
        Clock::setManual(Clock::nowMillis());
        now = Clock::now();
        virtual_spaces().reset(now);
    }
    void TearDown() override {
        // A reservation whose time came goes on through the queues' timers.
        EXPECT_TRUE(restest::settleReservationQueues());
        w.hard.clearReservationVirtualSpace();
        w.daemon.scheduler = nullptr;
        for (cmReservation* r : held) r->rel_ref("test");
        virtual_spaces().reset(Clock::now());
        Clock::setReal();
    }

    // A reservation of m1 and m2 (or of the machines numbered), entered:
    // held from start - 300.
    cmReservation* reservation(const std::string& name, int state, int64_t start, int duration,
                               int mode = 0, std::vector<int> of = {0, 1}) {
        auto* r = new cmReservation(string(prefix + "." + name + ".r"));
        r->get_ref("test");
        held.push_back(r);
        r->state = state;
        r->mode = mode;
        r->start_time = start;
        r->setup_lead = 300;
        r->setup_time = start - 300;
        r->duration = duration;
        r->owner = "user1";
        std::vector<string> names;
        for (int i : of) names.push_back(machines[i]->name());
        r->addMachines(names);
        enqueue_reservation(r, false);
        return r;
    }
    cmStep* step(const std::string& name, int wallClock, int machinesWanted = 1) {
        cmStep* s =
            w.step(prefix + "." + name + ".0", {NodeShape{machinesWanted, machinesWanted, 1}});
        s->stepVars().setWallClockLimits(wallClock, wallClock);
        w.hard.do_create_vector_map(s);
        return s;
    }
    std::vector<std::string> placed(cmStep* s) {
        SchedulingReasons::clear();
        virtual_spaces().setCurrentAndRangeEnd(0, 0);
        Accumulator* a = w.hard.schedule_step(s, 0);
        std::vector<std::string> out = machinesOf(a);
        if (a) a->rel_ref("test");
        return out;
    }
    // The Queues lock for the life of the object, as a dispatch cycle holds
    // it: the reservation queues' timers wait meanwhile.
    class Cycle {
      public:
        explicit Cycle(cm& d) : d_(d) { d_.lockQueues("test"); }
        ~Cycle() { d_.unlockQueues("test"); }
        Cycle(const Cycle&) = delete;
        Cycle& operator=(const Cycle&) = delete;

      private:
        cm& d_;
    };
    std::string name(int i) const { return machines[i]->name().c_str(); }
    static std::string report() {
        string out;
        SchedulingReasons::getReport(out);
        return out.c_str();
    }

    PlaceWorld w;
    std::string prefix = "rt" + std::to_string(reinterpret_cast<uintptr_t>(this) % 100000);
    std::vector<cmMachine*> machines;
    std::vector<cmReservation*> held;
    int64_t now = 0;
};

TEST_F(ReservationTimeline, AWaitingReservationKeepsStepsThatWouldStillRunOffItsMachines) {
    cmReservation* r = reservation("1", Reservation::WAITING, now + 3600, 3600);
    // Ends before the machines are held: may use them.
    EXPECT_EQ(placed(step("short", 600)), (std::vector<std::string>{name(0)}));
    // Would still run: goes past them.
    EXPECT_EQ(placed(step("long", 7200)), (std::vector<std::string>{name(2)}));
    EXPECT_EQ(placed(step("wide", 7200, 3)), std::vector<std::string>{}) << report();
    // The refusals name the reservation in the way.
    const std::string why = report();
    for (int i : {0, 1}) {
        const std::string line = "This step cannot run on machine " + name(i) +
                                 " because it would overlap with reservation " + r->id().c_str() +
                                 "\n";
        EXPECT_NE(why.find(line), std::string::npos) << line << why;
    }
    // One allocation only, at the reservation's start, its space at the
    // time the machines are held.
    SimpleVector<ResourceAllocation*>& list = TimelineState::the().resource_allocations;
    ASSERT_EQ(list.size(), 1);
    EXPECT_EQ(list[0]->startTime, now + 3600);
    EXPECT_EQ(virtual_spaces().instant(list[0]->virtualSpace), now + 3300);
}

TEST_F(ReservationTimeline, AnActiveReservationHoldsItsMachinesForTheStepsDecidedInsideIt) {
    cmReservation* r = reservation("2", Reservation::ACTIVE, now - 60, 7200);
    w.hard.change_reserved_machine_status(r, 1);
    EXPECT_EQ(machines[0]->reservation_usage.getReal(), 1);
    EXPECT_EQ(machines[0]->reserving_reservation, r->id());
    EXPECT_EQ(placed(step("other", 600)), (std::vector<std::string>{name(2)}));

    cmStep* bound = step("bound", 600);
    bound->setReservationId(r->id());
    bound->setReservationBinding(reservation_binding::FIRM);
    // Outside the reservation's own walk its machines stay held, and no
    // other machine is its.
    EXPECT_EQ(placed(bound), std::vector<std::string>{});
    EXPECT_NE(report().find("Machine " + name(2) + " is not in reservation " + r->id().str()),
              std::string::npos)
        << report();
    // Decided inside it, the claim is lifted for the attempt and put back.
    SimpleVector<ResourceAllocation*> lifted(0, 5);
    cmReservation* holding = nullptr;
    w.hard.reservation_prepare_schedule_step(bound, r, lifted, holding);
    EXPECT_EQ(holding, r);
    EXPECT_EQ(machines[0]->reservation_usage.getReal(), 0);
    Accumulator* placement = w.hard.schedule_step(bound, 0);
    std::vector<std::string> inside = machinesOf(placement);
    if (placement) placement->rel_ref("test");
    w.hard.reservation_post_schedule_step(lifted, holding);
    EXPECT_EQ(inside, (std::vector<std::string>{name(0)}));
    EXPECT_EQ(machines[0]->reservation_usage.getReal(), 1);
    EXPECT_EQ(holding, nullptr);
    // A step bound firm that would outlast the reservation is not started.
    bound->stepVars().setWallClockLimits(9000, 9000);
    EXPECT_FALSE(w.hard.stepWCLLessThanReservationDuration(bound, 0));
    EXPECT_TRUE(w.hard.stepWCLLessThanReservationDuration(bound, 1));
}

// Every method places a step bound firm on the machines of its reservation
// alone, here the last two of the server list, while it is decided inside
// it; one those machines cannot hold is not placed at all.
TEST_F(ReservationTimeline, EveryMethodPlacesAStepBoundFirmOnItsReservationsMachinesAlone) {
    cmReservation* r = reservation("9", Reservation::ACTIVE, now - 60, 7200, 0, {2, 3});
    w.hard.change_reserved_machine_status(r, 1);
    using Placed = std::vector<std::pair<std::string, int>>;
    struct Case {
        const char* what;
        std::vector<NodeShape> nodes;
        std::function<void(cmStep*)> shape;
        Placed placed;  // empty: not placed
        std::string reason;
    };
    const std::string m1 = name(0), m3 = name(2), m4 = name(3);
    auto blocking = [](int b) { return [b](cmStep* s) { s->setBlocking(b); }; };
    auto geometry = [](const char* text, int rows) {
        return [text, rows](cmStep* s) {
            s->setTaskGeometry(string(text));
            for (int n = 0; n < rows; ++n) s->tgOrdering.insert(n);
        };
    };
    const std::string outside = "Machine " + m1 + " is not in reservation " + r->id().str();
    const std::vector<Case> cases = {
        {"blocks of 2", {NodeShape{4, 4, 1}}, blocking(2), {{m3, 2}, {m4, 2}}, ""},
        {"packed", {NodeShape{6, 6, 1}}, blocking(1), {{m3, 4}, {m4, 2}}, ""},
        {"task geometry", {NodeShape{1, 1, 2}, NodeShape{1, 1, 2}}, geometry("{(0,1) (2,3)}", 2),
         {{m3, 1}, {m4, 1}}, ""},
        {"more blocks than the reservation holds", {NodeShape{10, 10, 1}}, blocking(2), {},
         outside},
        {"more packed tasks than it holds", {NodeShape{9, 9, 1}}, blocking(1), {}, outside},
        {"more task sets than its machines", {NodeShape{}, NodeShape{}, NodeShape{}},
         geometry("{(0) (1) (2)}", 3), {}, outside},
        {"a host outside it", {NodeShape{}, NodeShape{}},
         [&](cmStep* s) {
             s->stepVars().hostList().insert(string(m3.c_str()));
             s->stepVars().hostList().insert(string(m1.c_str()));
         },
         {}, "Machine " + m1 + " in hostlist is not in reservation " + r->id().str()},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cmStep* bound = w.step(prefix + ".b" + std::to_string(++number) + ".0", c.nodes);
        bound->stepVars().setWallClockLimits(600, 600);
        c.shape(bound);
        w.hard.do_create_vector_map(bound);
        bound->setReservationId(r->id());
        bound->setReservationBinding(reservation_binding::FIRM);
        SimpleVector<ResourceAllocation*> lifted(0, 5);
        cmReservation* holding = nullptr;
        w.hard.reservation_prepare_schedule_step(bound, r, lifted, holding);
        SchedulingReasons::clear();
        virtual_spaces().setCurrentAndRangeEnd(0, 0);
        Accumulator* placement = w.hard.schedule_step(bound, 0);
        const Placed got = allMachinesOf(placement);
        if (placement) placement->rel_ref("test");
        w.hard.reservation_post_schedule_step(lifted, holding);
        EXPECT_EQ(got, c.placed);
        if (!c.reason.empty()) {
            EXPECT_NE(report().find(c.reason), std::string::npos) << report();
        }
    }
}

TEST_F(ReservationTimeline, AMachineTwoReservationsClaimKeepsTheFirstsClaimAndIsMarked) {
    cmReservation* a = reservation("3", Reservation::ACTIVE, now - 60, 7200);
    cmReservation* b = reservation("4", Reservation::ACTIVE, now - 60, 7200);
    w.hard.change_reserved_machine_status(a, 1);
    w.hard.change_reserved_machine_status(b, 1);
    EXPECT_EQ(machines[0]->reservation_usage.getReal(), 1);
    EXPECT_EQ(machines[0]->reservation_overlap, 1);
    // Freeing clears only the mark; the machine stays held.
    w.hard.change_reserved_machine_status(b, 0);
    EXPECT_EQ(machines[0]->reservation_overlap, 0);
    EXPECT_EQ(machines[0]->reservation_usage.getReal(), 1);
    w.hard.change_reserved_machine_status(a, 0);
    EXPECT_EQ(machines[0]->reservation_usage.getReal(), 0);
}

TEST_F(ReservationTimeline, ARecurringReservationsOccurrencesEachHoldASpaceButTheCancelledOnes) {
    auto* r = new cmReservation(string(prefix + ".5.r"));
    r->get_ref("test");
    held.push_back(r);
    r->reservation_type = Reservation::RECURRING;
    r->start_time = now + 3600 - now % 3600;
    ASSERT_TRUE(r->schedule.set(string("0 * * * *"), r->start_time));
    r->duration = 600;
    r->setup_lead = 60;
    r->setup_time = r->start_time - r->setup_lead;
    r->canceled_occurrences = {1};
    r->addMachines({machines[0]->name()});
    enqueue_reservation(r, false);
    w.hard.insert_reservation_virtual_space(now, r->schedule.timeAtIndex(3) + 1, nullptr, -1, 1);
    std::vector<int64_t> starts;
    SimpleVector<ResourceAllocation*>& list = TimelineState::the().resource_allocations;
    for (int i = 0; i < list.size(); ++i) starts.push_back(list[i]->startTime);
    std::sort(starts.begin(), starts.end());
    EXPECT_EQ(starts, (std::vector<int64_t>{r->schedule.timeAtIndex(0), r->schedule.timeAtIndex(2),
                                            r->schedule.timeAtIndex(3)}));
    // Entering the window again adds nothing.
    w.hard.insert_reservation_virtual_space(now, r->schedule.timeAtIndex(3) + 1, nullptr, -1, 1);
    EXPECT_EQ(list.size(), 3);
}

TEST_F(ReservationTimeline, AReservationWhoseMachinesAreHeldBeforeNowCountsFromNow) {
    // Its setup time has passed; it is still waiting, as a cycle that holds
    // the Queues lock before the set-up queue takes it sees it.
    Cycle cycle(w.daemon);
    reservation("6", Reservation::WAITING, now + 60, 3600);
    w.hard.insert_reservation_virtual_space(now, now + 7200, nullptr, -1, 0);
    SimpleVector<ResourceAllocation*>& list = TimelineState::the().resource_allocations;
    ASSERT_EQ(list.size(), 1);
    EXPECT_GT(list[0]->virtualSpace, 0);
    EXPECT_EQ(virtual_spaces().instant(list[0]->virtualSpace), now);
    // Marking it set up removes its space, never V0.
    const int count = virtual_spaces().count();
    cmReservation* r = held.back();
    r->state = Reservation::SETUP;
    w.hard.change_reserved_machine_status(r, 1);
    EXPECT_EQ(virtual_spaces().count(), count - 1);
    EXPECT_EQ(virtual_spaces().instant(0), now);
    EXPECT_EQ(list.size(), 0);
}

TEST_F(ReservationTimeline, TheTopDogSearchSplitsAtAReservationsStart) {
    w.daemon.scheduler = &w.hard;
    // m1 and m2 are held by an active reservation for 1000 s; a waiting
    // one takes them again from now + 3000 (held from now + 2700).
    cmReservation* a = reservation("7", Reservation::ACTIVE, now - 60, 1060);
    w.hard.change_reserved_machine_status(a, 1);
    reservation("8", Reservation::WAITING, now + 3000, 1000);
    machines[2]->reservation_usage.setReal(0);
    // Four machines for 600 s fit once the first ends; for 2000 s the
    // second would cut them short: after its end.
    cmStep* fits = step("fits", 600 - 5, 4);
    cmStep* cut = step("cut", 2000 - 5, 4);
    // The search makes the top dogs; the test frees them, as a cycle does.
    std::vector<std::unique_ptr<TopDog, void (*)(TopDog*)>> dogs;
    auto found = [&dogs](cmStep* s) {
        TopDog* dog = TopDogSearch::computeTopDogStartTime(s, 0).dog;
        if (dog)
            dogs.emplace_back(dog, [](TopDog* d) {
                d->removeUsage();
                delete d;
            });
        return dog;
    };
    TopDog* d1 = found(fits);
    ASSERT_NE(d1, nullptr);
    EXPECT_EQ(d1->startTime, now + 1000);
    TopDog* d2 = found(cut);
    ASSERT_NE(d2, nullptr);
    EXPECT_EQ(d2->startTime, now + 4000);
}

TEST_F(ReservationTimeline, TheWalkSharesASharedReservationAndCancelsAnIdleRemoveOnIdleOne) {
    cmReservation* shared =
        reservation("9", Reservation::ACTIVE, now - 60, 7200, Reservation::SHARED);
    cmReservation* idle =
        reservation("10", Reservation::ACTIVE, now - 60, 7200, Reservation::REMOVE_ON_IDLE);
    w.hard.change_reserved_machine_status(shared, 1);
    ReservationState& state = ReservationState::the();
    // The removal queue would take the cancelled one at once.
    Cycle cycle(w.daemon);
    ASSERT_TRUE(state.active_reservation_path.find_r(shared));
    shared->rel_ref(nullptr);
    const int updates = shared->update_count;
    int64_t deadline = 0;
    EXPECT_TRUE(w.hard.do_dispatching_reservation(deadline));
    EXPECT_EQ(shared->state, Reservation::ACTIVE_SHARED);
    EXPECT_EQ(shared->update_count, updates + 1);
    EXPECT_EQ(machines[0]->reservation_usage.getReal(), 0);
    EXPECT_EQ(idle->state, Reservation::CANCEL);
    EXPECT_FALSE(state.reservation_end_queue.contains(idle));
    EXPECT_TRUE(state.reservation_remove_queue.contains(idle));
    cmReservation* still = state.active_reservation_path.find_r(idle);
    EXPECT_EQ(still, nullptr);
    if (still) still->rel_ref(nullptr);
    // Shared already, it is left alone.
    EXPECT_FALSE(w.hard.do_dispatching_reservation(deadline));
}

TEST_F(ReservationTimeline, TheWalkDecidesTheWaitingBoundStepsInsideTheirReservation) {
    cmReservation* r = reservation("11", Reservation::ACTIVE, now - 60, 7200,
                                   Reservation::SHARED | Reservation::REMOVE_ON_IDLE);
    cmStep* s = step("inside", 600);
    s->setReservationId(r->id());
    s->setReservationBinding(reservation_binding::FIRM);
    r->enqueue_step(s);
    std::vector<std::pair<std::string, cmReservation*>> decided;
    w.hard.decision_hook = [&](cmStep* d, int, cmReservation* in) {
        decided.emplace_back(d->id().c_str(), in);
    };
    int64_t deadline = 0;
    // A waiting step: neither shared nor removed.
    EXPECT_FALSE(w.hard.do_dispatching_reservation(deadline));
    ASSERT_EQ(decided.size(), 1u);
    EXPECT_EQ(decided[0].first, s->id().str());
    EXPECT_EQ(decided[0].second, r);
    EXPECT_EQ(r->state, Reservation::ACTIVE);
    w.hard.decision_hook = nullptr;
    r->reswaitpath.dequeue(s);
}

TEST_F(ReservationTimeline, AStepThatCameBoundLosesItsNewlyArrivedMarkOnceItsReservationIsActive) {
    cmReservation* active = reservation("12", Reservation::ACTIVE, now - 60, 7200);
    cmReservation* waiting = reservation("13", Reservation::WAITING, now + 7200, 3600);
    auto bound = [&](const std::string& name, cmReservation* r) {
        cmStep* s = step(name, 600);
        s->setReservationId(r->id());
        s->setReservationBinding(reservation_binding::FIRM);
        s->cmFlags |= cmStep::JUST_ARRIVED;
        r->enqueue_step(s);
        return s;
    };
    cmStep* inside = bound("inside", active);
    cmStep* later = bound("later", waiting);
    {
        Cycle cycle(w.daemon);
        w.hard.initializeStepJustArrived();
    }
    // Decided in this cycle inside its reservation; the other one's turn
    // comes with its reservation's.
    EXPECT_EQ(inside->cmFlags & cmStep::JUST_ARRIVED, 0u);
    EXPECT_EQ(later->cmFlags & cmStep::JUST_ARRIVED, cmStep::JUST_ARRIVED);
    active->reswaitpath.dequeue(inside);
    waiting->reswaitpath.dequeue(later);
}

// A recurring reservation is active through its occurrence record; its
// steps wait in the series' queue, which is found by the occurrence's id.
TEST_F(ReservationTimeline, AStepBoundToARecurringReservationLosesItsMarkWhileAnOccurrenceIsActive) {
    auto* series = new cmReservation(string(prefix + ".14.r"));
    series->get_ref("test");
    held.push_back(series);
    series->reservation_type = Reservation::RECURRING;
    series->start_time = now + 3600 - now % 3600;
    ASSERT_TRUE(series->schedule.set(string("0 * * * *"), series->start_time));
    series->duration = 600;
    series->owner = "user1";
    enqueue_reservation(series, false);
    auto* occurrence = new cmReservation(string(prefix + ".14.r.0"));
    occurrence->get_ref("test");
    held.push_back(occurrence);
    occurrence->occurrence_record = 1;
    occurrence->occurrence_id = 0;
    occurrence->reservation_type = Reservation::RECURRING;
    occurrence->state = Reservation::ACTIVE;
    occurrence->start_time = now - 60;
    occurrence->duration = 600;
    ReservationState& state = ReservationState::the();
    ASSERT_EQ(state.active_reservation_path.enqueue(occurrence, nullptr), 1);
    cmStep* s = step("series", 300);
    s->setReservationId(series->id());
    s->setReservationBinding(reservation_binding::FIRM);
    s->cmFlags |= cmStep::JUST_ARRIVED;
    series->enqueue_step(s);
    ASSERT_EQ(series->reswaitpath.count(), 1);
    {
        Cycle cycle(w.daemon);
        w.hard.initializeStepJustArrived();
    }
    EXPECT_EQ(s->cmFlags & cmStep::JUST_ARRIVED, 0u);
    series->reswaitpath.dequeue(s);
    state.active_reservation_path.dequeue(occurrence);
}

}  // namespace
