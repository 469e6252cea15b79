// Binding steps to reservations as the step queues file them: a granted
// request (the default method, the occurrence asked for, the schedd told),
// the step filed by state in its reservation, the refusals that leave it in
// orphanpath with a message, the messages of a step whose reservation is not
// active yet, a soft-bound step, other schedulers, unbinding one step and
// every step of a removed reservation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/daemon/cm.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
#include "cm/reservation/ReservationEntry.h"
#include "cm/reservation/ReservationSteps.h"
#include "cm/reservation/cmReservation.h"
#include "cm/support/QueueWorld.h"
#include "thread/Clock.h"

namespace {

using queuetest::QueueWorld;

// A whole hour, to suit the hourly schedule used below. 1800000000 is exactly 500000 hours, so the
// subtraction takes off 0; it matters only if the number is changed.
constexpr int64_t kBase = 1800000000LL - 1800000000LL % 3600;

class ReservationBinding : public ::testing::Test {
  protected:
    explicit ReservationBinding(int schedulerType = 1) : world(schedulerType) {}
    void SetUp() override {
        ASSERT_TRUE(world.ok()) << world.error();
        // The clock takes milliseconds while reservation times are in seconds. It is fixed before
        // anything is entered, so "not active yet" does not depend on when the test runs.
        Clock::setManual(kBase * 1000);
    }
    void TearDown() override {
        // The references taken in entered() are held until here, so a test may keep using its raw
        // pointers even after a reservation has left the queues.
        for (cmReservation* r : held_) r->rel_ref("test");
        Clock::setReal();
    }

    // A reservation of the job owner "user1", entered.
    cmReservation* entered(const std::string& id, int state = Reservation::WAITING, int mode = 0,
                           bool recurring = false) {
        auto* r = new cmReservation(string(id));
        r->get_ref("test");
        held_.push_back(r);
        r->state = state;
        r->mode = mode;
        r->owner = "user1";
        r->schedd_host = world.scheddName();
        r->start_time = kBase + 3600;
        r->duration = 3600;
        if (recurring) {
            r->reservation_type = Reservation::RECURRING;
            r->start_time = kBase;
            EXPECT_TRUE(r->schedule.set(string("0 * * * *"), kBase));
        }
        // Entered last, once the state, owner and times are in place, because the state decides
        // where the reservation is filed.
        world.withQueues([&] { enqueue_reservation(r, false); });
        return r;
    }
    // A step of user1 asking for the reservation id, filed.
    cmStep* requesting(const std::string& id, int method = 0, const std::string& owner = "user1") {
        cmJob* job = world.admit({world.job({qwpeers::SimStep{}}, owner)}, false).at(0);
        cmStep* s = QueueWorld::step(job, 0);
        // The request and the method have to be set before file(), since filing is what attempts
        // the binding. A granted request moves into reservationId and the requested id is emptied;
        // a refused one leaves reservationId empty and the step in orphanpath.
        s->setRequestedReservationId(string(id));
        s->setReservationBinding(method);
        world.file(s);
        return s;
    }
    bool orphaned(cmStep* s) { return world.where(s).find("orphan") != std::string::npos; }
    static bool bound(cmReservation* r, cmStep* s) {
        // Each entry pairs a step id with the occurrence it is bound to, or -1 for the reservation
        // as a whole.
        for (const auto& b : r->bound_steps)
            if (b.first == s->id()) return true;
        return false;
    }
    static bool waiting(cmReservation* r, cmStep* s) {
        cmStep* found = r->reswaitpath.find_r(s);
        // find_r returns the step with a reference added, which is given back at once. The
        // comparison afterwards uses only the address.
        if (found) found->rel_ref("test");
        return found == s;
    }
    static std::string message(cmStep* s) { return s->getMessages().c_str(); }
    QueueWorld world;
    std::vector<cmReservation*> held_;
};

TEST_F(ReservationBinding, AGrantedRequestBindsTheStepAndFilesItWhileItWaits) {
    cmReservation* r = entered("h1.20.r", Reservation::WAITING, Reservation::BIND_FIRM);
    cmStep* s = requesting("h1.20.r");
    EXPECT_FALSE(orphaned(s));
    EXPECT_EQ(s->reservationId().str(), "h1.20.r");
    EXPECT_TRUE(s->requestedReservationId().empty());
    // The request was made with method 0, which takes the reservation's own default: FIRM here
    // because its mode has BIND_FIRM, SOFT in the next test where the mode is 0.
    EXPECT_EQ(s->reservationBinding(), reservation_binding::FIRM);
    EXPECT_TRUE(bound(r, s));
    EXPECT_TRUE(waiting(r, s));
    EXPECT_EQ(message(s),
              "The reservation ID of this job step is h1.20.r. The job step can not start since "
              "the reservation is not active yet.\n");
    // Granting the request tells the schedd once; being filed as waiting adds no second message.
    EXPECT_EQ(world.sent(AllCommands::JobBind).size(), 1u);
    // Started, it moves to the running index.
    world.move(s, Step::RUNNING);
    EXPECT_FALSE(waiting(r, s));
    EXPECT_EQ(r->resrunningstepspath.count(), 1);
}

TEST_F(ReservationBinding, AnOccurrenceAskedForByNumberBindsTheStepToThatOccurrence) {
    cmReservation* r = entered("h1.21.r", Reservation::WAITING, 0, true);
    cmStep* s = requesting("h1.21.r.7");
    EXPECT_EQ(s->reservationId().str(), "h1.21.r.7");
    EXPECT_EQ(s->reservationBinding(), reservation_binding::SOFT);
    ASSERT_EQ(r->bound_steps.size(), 1u);
    // The 7 is taken from the end of the requested id. The occurrences are hourly, so the seventh
    // is still hours away and the message speaks of the occurrence, not of the reservation.
    EXPECT_EQ(r->bound_steps[0].second, 7);
    EXPECT_EQ(message(s),
              "The reservation ID of this job step is h1.21.r.7. The job step can not start "
              "since the occurrence has not arrived yet.\n");
    cmStep* whole = requesting("h1.21.r");
    // Without a number the step is bound to the recurring reservation itself, and its new entry at
    // the back of bound_steps carries -1.
    EXPECT_EQ(whole->reservationId().str(), "h1.21.r");
    EXPECT_EQ(r->bound_steps.back().second, -1);
}

TEST_F(ReservationBinding, RefusalsLeaveTheStepInOrphanpathWithTheReason) {
    entered("h1.22.r");
    cmStep* missing = requesting("h1.99.r");
    EXPECT_TRUE(orphaned(missing));
    EXPECT_EQ(message(missing), "Reservation h1.99.r does not exist.\n");
    // user2 is neither the owner nor in the users list of h1.22.r, and the reservation exists, so
    // only the permission can refuse this step.
    cmStep* stranger = requesting("h1.22.r", 0, "user2");
    EXPECT_TRUE(orphaned(stranger));
    EXPECT_EQ(message(stranger),
              "The step owner user2 has no permission to use reservation h1.22.r.\n");
    EXPECT_TRUE(stranger->reservationId().empty());
}

TEST_F(ReservationBinding, AListedUserMayUseTheReservation) {
    cmReservation* r = entered("h1.23.r");
    // The list is filled after the reservation was entered, so the permission is judged when the
    // step is filed, not when the reservation arrives.
    r->users = {string("user2")};
    cmStep* s = requesting("h1.23.r", 0, "user2");
    EXPECT_FALSE(orphaned(s));
    EXPECT_TRUE(bound(r, s));
}

TEST_F(ReservationBinding, AnActiveReservationGivesNoMessage) {
    entered("h1.24.r", Reservation::ACTIVE);
    cmStep* s = requesting("h1.24.r");
    EXPECT_EQ(message(s), "");
}

TEST_F(ReservationBinding, UnbindingWithdrawsTheBindingAndTheRemovalFreesEveryStep) {
    cmReservation* r = entered("h1.25.r", Reservation::WAITING, Reservation::BIND_FIRM);
    cmStep* a = requesting("h1.25.r");
    cmStep* b = requesting("h1.25.r");
    // The step is indexed through its binding, so it is dequeued while the binding still stands
    // and filed again once it is gone. Unbinding it in place would leave it in reswaitpath under a
    // reservation it no longer names.
    world.locked(a, [&] {
        world.daemon().dequeue_step(a);
        unbind_step(a);
        world.daemon().enqueue_step(a);
    });
    EXPECT_TRUE(a->reservationId().empty());
    EXPECT_FALSE(bound(r, a));
    EXPECT_FALSE(waiting(r, a));
    // Only b is still bound here. Unlike unbind_step, this call needs no dequeue by the caller: it
    // also takes the step out of reswaitpath and files it again among the ordinary waiting steps.
    world.withQueues([&] { r->unbind_all_steps(); });
    EXPECT_TRUE(b->reservationId().empty());
    EXPECT_TRUE(r->bound_steps.empty());
    EXPECT_EQ(r->reswaitpath.count(), 0);
    EXPECT_NE(world.where(b).find("globalwait"), std::string::npos);
    // b's schedd learns it is unbound: two binds, one unbind.
    EXPECT_EQ(world.sent(AllCommands::JobBind).size(), 3u);
}

// Runs the same fixture with scheduler type 0 instead of 1.
class ReservationBindingElsewhere : public ReservationBinding {
  protected:
    ReservationBindingElsewhere() : ReservationBinding(0) {}
};

TEST_F(ReservationBindingElsewhere, AnotherSchedulerErasesTheIds) {
    // No reservation h1.26.r is entered, which under type 1 would orphan the step. Here the
    // request is dropped before any lookup matters, so the step is filed like one that never
    // asked.
    cmStep* s = requesting("h1.26.r");
    EXPECT_TRUE(s->requestedReservationId().empty());
    EXPECT_TRUE(s->reservationId().empty());
    EXPECT_FALSE(orphaned(s));
}

}  // namespace
