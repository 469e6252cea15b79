// The bind request through the daemon's command table: the refusals of the
// request with their codes, a step bound and unbound by its owner, a step
// another user names left alone, and the schedd told of each binding.
#include <gtest/gtest.h>

#include <string>

#include "cm/commands/ReservationWorld.h"
#include "cm/reservation/ReservationSteps.h"

namespace {

using restest::kHour;
using restest::kNow;
using restest::ReservationWorld;

class JobBind : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(t.w.ok()) << t.w.error();
        t.machine("n1");
        ASSERT_EQ(t.make(t.hostRequest({"n1"}, 1)), 0);
        qwpeers::SimStep st;
        st.wallHard = st.wallSoft = 1800;
        ASSERT_TRUE(t.w.jobNew({t.w.job(1, {st}, "bin"), t.w.job(2, {st}, "daemon")}));
        t.w.admit();
        mine = t.w.name("schedd") + ".1.0";
        theirs = t.w.name("schedd") + ".2.0";
        ASSERT_NE(t.w.step(mine), nullptr);
    }
    int bind(const std::string& reservation, const std::string& step, const std::string& user,
             int unbind = 0, int method = 0) {
        auto* p = new QwBindParms;
        p->steps.insert(string(step.c_str()));
        p->reservation_id = reservation;
        p->unbind = unbind;
        p->binding_method = method;
        return t.send(AllCommands::JobBind, p, user);
    }

    ReservationWorld t;
    std::string mine;
    std::string theirs;
};

TEST_F(JobBind, TheRequestIsRefusedWithItsCode) {
    EXPECT_EQ(bind("", mine, "bin"), -17);
    EXPECT_EQ(bind(t.id(9), mine, "bin"), -17);
    // An occurrence of a reservation that does not recur.
    EXPECT_EQ(bind(t.id(1) + ".3", mine, "bin"), -17);
    // daemon may not use bin's reservation.
    EXPECT_EQ(bind(t.id(1), theirs, "daemon"), -19);
    t.w.daemon().lockQueues("test");
    t.find(t.id(1))->setReservationStatus(Reservation::CANCEL);
    t.w.daemon().unlockQueues("test");
    EXPECT_EQ(bind(t.id(1), mine, "bin"), -21);
}

TEST_F(JobBind, TheOwnersStepIsBoundAndUnboundAndAnotherUsersIsNot) {
    EXPECT_EQ(bind(t.id(1), mine, "bin"), 0);
    cmStep* s = t.w.step(mine);
    EXPECT_EQ(s->reservationId(), string(t.id(1).c_str()));
    // The reservation's default: firm.
    EXPECT_EQ(s->reservationBinding(), reservation_binding::FIRM);
    // Bound again the same way: nothing to do, and the requester is told.
    EXPECT_EQ(bind(t.id(1), mine, "bin"), -42);

    // root may bind anyone's step to bin's reservation; bin may not bind
    // daemon's, and is told so.
    EXPECT_EQ(bind(t.id(1), theirs, "bin"), -19);
    EXPECT_TRUE(t.w.step(theirs)->reservationId().empty());
    EXPECT_EQ(bind(t.id(1), theirs, "root"), 0);
    EXPECT_EQ(t.w.step(theirs)->reservationId(), string(t.id(1).c_str()));

    EXPECT_EQ(bind("", mine, "daemon", 1), -19);
    EXPECT_EQ(s->reservationId(), string(t.id(1).c_str()));
    EXPECT_EQ(bind("", mine, "bin", 1), 0);
    EXPECT_TRUE(s->reservationId().empty());
    // Unbound already: nothing to do, and the requester is told.
    EXPECT_EQ(bind("", mine, "bin", 1), -42);
    // Every binding's schedd was told.
    EXPECT_EQ(t.waitOrders(AllCommands::JobBind, 3), 3u);
}

}  // namespace
