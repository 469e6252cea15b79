// How reservations enter the central manager and how a recurring one moves
// from occurrence to occurrence: the queue each state is filed on, the modes
// a reservation received after a restart loses, the refusal of a second
// record of one id, the steps that waited in orphanpath, the next
// occurrence past cancelled numbers, and the end after the expiration.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/daemon/cm.h"
#include "cm/records/cmStep.h"
#include "cm/reservation/ReservationEntry.h"
#include "cm/reservation/cmReservation.h"
#include "cm/support/CmTestSupport.h"
#include "cm/support/QueueWorld.h"
#include "cm/support/ReservationQueuesSupport.h"
#include "log/Log.h"
#include "thread/Clock.h"

namespace {

using queuetest::QueueWorld;

// An hour boundary, so that hourly occurrences fall on it.
constexpr int64_t kBase = 1800000000LL - 1800000000LL % 3600;

// Holds a world with a manual clock and the references to the reservations a test makes.
// Reservations are built first, changed as the test needs and then entered, because entering reads
// their state, mode and times.
class ReservationEntry : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(world.ok()) << world.error();
        Clock::setManual(kBase * 1000);
    }
    void TearDown() override {
        // A reservation whose time came goes on through the queues' timers.
        EXPECT_TRUE(restest::settleReservationQueues());
        // The hooks are global and the tests' lambdas capture local variables by reference. Left
        // set, they would be called in a later test with a frame that no longer exists.
        ReservationEntryHooks::preemptInvadingSteps = nullptr;
        ReservationEntryHooks::modeResetMail = nullptr;
        for (cmReservation* r : held_) r->rel_ref("test");
        Clock::setReal();
    }

    cmReservation* reservation(const std::string& id, int state = Reservation::WAITING,
                               int mode = 0) {
        auto* r = new cmReservation(string(id));
        r->get_ref("test");
        held_.push_back(r);
        r->state = state;
        r->mode = mode;
        r->start_time = kBase + 7200;
        r->setup_lead = 3600;
        // The start less the lead: kBase + 7200 - 3600. The clock stands at kBase, so setup is an
        // hour away and nothing comes due unless a test moves this time.
        r->setup_time = kBase + 3600;
        r->duration = 1800;
        r->schedd_host = "schedd1";
        r->owner = "user1";
        r->reserved_nodes = {string("n1"), string("n2")};
        return r;
    }
    // A recurring reservation, hourly from its start.
    cmReservation* recurring(const std::string& id) {
        cmReservation* r = reservation(id);
        r->reservation_type = Reservation::RECURRING;
        // The schedule counts from the start time, so occurrence 0 is at kBase + 7200 and
        // occurrence n is n hours later.
        EXPECT_TRUE(r->schedule.set(string("0 * * * *"), r->start_time));
        return r;
    }
    bool entered(const std::string& id) {
        string key(id);
        cmReservation* r = d().global_reservation_path.find_r(&key);
        // find_r adds a reference, which must be given back or the reservation would outlive its
        // removal.
        if (r) r->rel_ref("test");
        return r != nullptr;
    }
    static cmReservation* first(cmReservation* r) {
        // A one-time reservation has no occurrence, and the cast of its null pointer stays null.
        return dynamic_cast<cmReservation*>(r->firstOccurrence());
    }
    // The result says whether modes were reset, not whether the reservation was entered: a normal
    // entry and a refused second record both return false. Use entered() or the queues to tell
    // them apart.
    bool enter(cmReservation* r, bool fromSchedd) {
        bool result = false;
        world.withQueues([&] { result = enqueue_reservation(r, fromSchedd); });
        return result;
    }
    cm& d() { return world.daemon(); }

    QueueWorld world{1};
    std::vector<cmReservation*> held_;
};

TEST_F(ReservationEntry, AOneTimeReservationIsItsOwnQueuedRecord) {
    cmReservation* r = reservation("h1.1.r");
    EXPECT_FALSE(enter(r, false));
    EXPECT_TRUE(entered("h1.1.r"));
    EXPECT_TRUE(d().reservation_setup_queue.contains(r));
    EXPECT_EQ(r->firstOccurrence(), nullptr);
}

TEST_F(ReservationEntry, ARecurringReservationQueuesOccurrenceZeroWithItsMachineNames) {
    cmReservation* r = recurring("h1.2.r");
    EXPECT_FALSE(enter(r, false));
    cmReservation* o = first(r);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->id().str(), "h1.2.r.0");
    EXPECT_EQ(o->occurrence_id, 0);
    EXPECT_TRUE(o->occurrence_record);
    // Occurrence 0 takes over the reservation's own start and setup time; later occurrences
    // compute theirs from the schedule.
    EXPECT_EQ(o->start_time, kBase + 7200);
    EXPECT_EQ(o->setup_time, kBase + 3600);
    EXPECT_EQ(o->state, Reservation::WAITING);
    EXPECT_EQ(r->state, Reservation::WAITING);
    ASSERT_EQ(o->reserved_nodes.size(), 2u);
    EXPECT_EQ(o->reserved_nodes[0].str(), "n1");
    // The occurrence is queued, the reservation only indexed.
    EXPECT_TRUE(d().reservation_setup_queue.contains(o));
    EXPECT_FALSE(d().reservation_setup_queue.contains(r));
    EXPECT_TRUE(entered("h1.2.r"));
}

// A reservation received from a schedd after a restart: the modes that no
// longer fit its state are cleared, the result says so and the mail is
// asked for with the mode it had.
struct ModeCase {
    const char* name;
    int state;
    int mode;
    bool setupPassed;
    bool reset;
    int modeAfter;
};

// Adds the parameter to the fixture, so each case gets its own world and clean hooks.
class ReservationModes : public ReservationEntry, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ReservationModes, AreResetAsTheStateRequires) {
    const ModeCase& c = GetParam();
    cmReservation* r = reservation("h1.3.r", c.state, c.mode);
    // One second before the manual clock, which is enough for the setup to count as passed.
    if (c.setupPassed) r->setup_time = kBase - 1;
    // Stays -1 if no mail is asked for; none of the modes is negative, so the two cannot be
    // confused. The hook receives the mode from before the reset, as r->mode already holds the new
    // one.
    int mailed = -1;
    ReservationEntryHooks::modeResetMail = [&](cmReservation*, int old) { mailed = old; };
    int preempted = 0;
    ReservationEntryHooks::preemptInvadingSteps = [&](cmReservation*) { ++preempted; };
    // Looked at as the caller that entered it sees it: one whose setup time
    // has passed is set up once the Queues lock is given up.
    world.withQueues([&] {
        EXPECT_EQ(enqueue_reservation(r, true), c.reset);
        EXPECT_EQ(r->mode, c.modeAfter);
        EXPECT_EQ(mailed, c.reset ? c.mode : -1);
        const bool active =
            c.state == Reservation::ACTIVE || c.state == Reservation::ACTIVE_SHARED;
        // Steps are preempted only for a reservation that arrives already active, and once, since
        // its machines should be its own by then.
        EXPECT_EQ(preempted, active ? 1 : 0);
        EXPECT_EQ(d().reservation_setup_queue.contains(r), c.state == Reservation::WAITING);
        EXPECT_EQ(d().reservation_start_queue.contains(r), c.state == Reservation::SETUP);
        EXPECT_EQ(d().reservation_end_queue.contains(r), active);
    });
    // The hooks count into this frame.
    EXPECT_TRUE(restest::settleReservationQueues());
}

constexpr int S = Reservation::SHARED;
constexpr int RI = Reservation::REMOVE_ON_IDLE;

// In the waiting state SHARED is lost only when the setup time has passed. ACTIVE loses both
// SHARED and REMOVE_ON_IDLE, while ACTIVE_SHARED loses only REMOVE_ON_IDLE, so S | RI becomes S.
// COMPLETE keeps its mode and goes on none of the three queues checked.
INSTANTIATE_TEST_SUITE_P(
    FromSchedd, ReservationModes,
    ::testing::Values(
        ModeCase{"WaitingSharedSetupPassed", Reservation::WAITING, S, true, true, 0},
        ModeCase{"WaitingSharedSetupToCome", Reservation::WAITING, S, false, false, S},
        ModeCase{"SetupRemoveOnIdle", Reservation::SETUP, RI, false, true, 0},
        ModeCase{"ActiveShared", Reservation::ACTIVE, S | RI, false, true, 0},
        ModeCase{"ActiveSharedKeepsShared", Reservation::ACTIVE_SHARED, S | RI, false, true, S},
        ModeCase{"Complete", Reservation::COMPLETE, S, false, false, S}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReservationEntry, ASecondRecordOfOneIdIsRefusedAndQueuedNowhere) {
    cmReservation* r = reservation("h1.4.r");
    // The second record is in SETUP, a state that would put it on the start queue, so its absence
    // there shows that the refusal comes before any queueing.
    cmReservation* again = reservation("h1.4.r", Reservation::SETUP);
    cmtest::LogCapture log(dbg::ALWAYS);
    EXPECT_FALSE(enter(r, false));
    EXPECT_FALSE(enter(again, false));
    EXPECT_GE(log.find("Reservation h1.4.r is already on global_reservation_path."), 0);
    EXPECT_FALSE(d().reservation_start_queue.contains(again));
    string key("h1.4.r");
    cmReservation* found = d().global_reservation_path.find_r(&key);
    // The index still returns the first record; the refused one has not replaced it.
    EXPECT_EQ(found, r);
    if (found) found->rel_ref("test");
}

TEST_F(ReservationEntry, AStepWaitingInOrphanpathIsFiledWhenItsReservationEnters) {
    std::vector<cmJob*> jobs = world.admit({world.job({qwpeers::SimStep{}})}, false);
    cmStep* s = QueueWorld::step(jobs.at(0), 0);
    // The step asks before the reservation is known, so filing it leaves it in orphanpath.
    // Entering the reservation is what looks at such steps again, and the test makes no further
    // call for the step.
    s->setRequestedReservationId(string("h1.12.r.3"));
    world.file(s);
    EXPECT_NE(world.where(s).find("orphan"), std::string::npos) << world.where(s);
    cmReservation* r = recurring("h1.12.r");
    enter(r, false);
    EXPECT_EQ(world.where(s).find("orphan"), std::string::npos) << world.where(s);
    EXPECT_EQ(s->reservationId().str(), "h1.12.r.3");
}

TEST_F(ReservationEntry, AReceivedRecurringReservationWithoutItsOccurrenceIsNotEntered) {
    cmReservation* r = recurring("h1.5.r");
    cmtest::LogCapture log(dbg::ALWAYS);
    // Received from a schedd, a recurring reservation has to bring its current occurrence along,
    // and none was created here. Entered with false instead, it would have been given occurrence
    // 0.
    EXPECT_FALSE(enter(r, true));
    EXPECT_FALSE(entered("h1.5.r"));
    EXPECT_GE(log.find("Error in create Reservation h1.5.r first occurrence."), 0);
}

TEST_F(ReservationEntry, AReceivedRecurringReservationSkipsItsCancelledOccurrences) {
    cmReservation* r = recurring("h1.6.r");
    r->createFirstOccurrence(2);
    // Occurrence 2 arrives as the current one but is cancelled, and so is 3, so the entry moves on
    // to 4. Its start is kBase + 7200 + 4 * 3600 = kBase + 21600 and its setup an hour earlier.
    r->canceled_occurrences = {2, 3};
    EXPECT_FALSE(enter(r, true));
    cmReservation* o = first(r);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->id().str(), "h1.6.r.4");
    EXPECT_EQ(o->start_time, r->schedule.timeAtIndex(4));
    EXPECT_EQ(o->setup_time, r->schedule.timeAtIndex(4) - 3600);
    EXPECT_TRUE(d().reservation_setup_queue.contains(o));
}

// ---------------------------------------------------------------- next occurrence

TEST_F(ReservationEntry, TheEndOfAnOccurrenceMakesTheNextThatIsNotCancelled) {
    cmReservation* r = recurring("h1.7.r");
    enter(r, false);
    r->canceled_occurrences = {5, 6};
    // The number in the id decides where the search starts, not the occurrence the reservation
    // currently holds, which is still 0. From 4 it passes over 5 and 6 and stops at 7, starting at
    // kBase + 7200 + 7 * 3600 = kBase + 32400.
    world.withQueues([&] { processRecurringReservation(string("h1.7.r.4"), false); });
    cmReservation* o = first(r);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->id().str(), "h1.7.r.7");
    EXPECT_EQ(o->start_time, r->schedule.timeAtIndex(7));
    // Its machines are held from its own start less the lead, not from the
    // first occurrence's.
    EXPECT_EQ(o->setup_time, r->schedule.timeAtIndex(7) - 3600);
    EXPECT_EQ(o->state, Reservation::WAITING);
    EXPECT_TRUE(d().reservation_setup_queue.contains(o));
    // The same occurrence again when it is to be included.
    world.withQueues([&] { processRecurringReservation(string("h1.7.r.4"), true); });
    EXPECT_EQ(first(r)->id().str(), "h1.7.r.4");
}

TEST_F(ReservationEntry, ANextOccurrenceAfterTheExpirationCompletesTheReservation) {
    cmReservation* r = recurring("h1.8.r");
    enter(r, false);
    // Occurrence 2 begins 60 seconds before the expiration, so it still fits. Occurrence 3 would
    // begin 3540 seconds after it, so there is no next one and the reservation completes.
    r->expiration = r->schedule.timeAtIndex(2) + 60;
    r->HistoryPendingOccurrences = {2};
    world.withQueues([&] { processRecurringReservation(string("h1.8.r.2"), false); });
    EXPECT_EQ(r->state, Reservation::COMPLETE);
    EXPECT_TRUE(r->HistoryPendingOccurrences.empty());
    EXPECT_TRUE(d().reservation_remove_queue.contains(r));
    // No new record is made on completion; the reservation keeps the occurrence it had.
    EXPECT_EQ(first(r)->id().str(), "h1.8.r.0");
}

TEST_F(ReservationEntry, RemovalFromTheIndexWaitsForTheEndedOccurrencesToBeTold) {
    cmReservation* r = recurring("h1.9.r");
    enter(r, false);
    r->HistoryPendingOccurrences = {0};
    // The first removal finds an ended occurrence still pending, so it only empties that list and
    // leaves the reservation indexed. A caller has to ask again for the removal to take effect.
    world.withQueues([&] { removeReservationFromQueue(r); });
    EXPECT_TRUE(entered("h1.9.r"));
    EXPECT_TRUE(r->HistoryPendingOccurrences.empty());
    // Removing the occurrence record does not remove the reservation, which is indexed under its
    // own id without a number.
    world.withQueues([&] { removeReservationFromQueue(first(r)); });
    EXPECT_TRUE(entered("h1.9.r"));
    // With nothing pending any more, the same call as the first now takes the reservation out of
    // the index.
    world.withQueues([&] { removeReservationFromQueue(r); });
    EXPECT_FALSE(entered("h1.9.r"));
}

TEST_F(ReservationEntry, TheIncludeFlagIsSetByIdAndAnUnknownIdChangesNothing) {
    cmReservation* r = recurring("h1.10.r");
    enter(r, false);
    setIncludeFirstOccurrence(string("h1.10.r"), false);
    EXPECT_FALSE(r->include_first_occurrence);
    // An id with an occurrence number reaches the same reservation as the plain one, so the flag
    // belongs to the reservation and not to occurrence 3.
    setIncludeFirstOccurrence(string("h1.10.r.3"), true);
    EXPECT_TRUE(r->include_first_occurrence);
    // The flag is true before this call with false, so a change made for an unknown id would show.
    setIncludeFirstOccurrence(string("nobody.1.r"), false);
    EXPECT_TRUE(r->include_first_occurrence);
}

}  // namespace
