// The remove request through the daemon's command table: a reservation
// removed by its owner and by an administrator, refused for anyone else; a
// recurring one removed whole, by one later occurrence (the series waits
// on), by its current occurrence (the next one takes its place) and by a
// range; the schedd ordered to remove each. The request is answered 0 once
// read, whatever it then finds.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "cm/commands/ReservationWorld.h"

namespace {

using restest::kHour;
using restest::kNow;
using restest::ReservationWorld;

class ReservationRemove : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(t.w.ok()) << t.w.error();
        t.machine("n1");
        t.machine("n2");
    }
    int remove(std::vector<std::string> ids, const std::string& user, int64_t begin = 0,
               int64_t end = 0) {
        auto* p = new QwRemoveReservationParms;
        for (const std::string& id : ids) p->ids.insert(string(id.c_str()));
        p->begin = begin;
        p->end = end;
        return t.send(AllCommands::RemoveReservation, p, user);
    }
    // A daily reservation of n1 numbered number.
    cmReservation* daily(int number) {
        QwMakeReservationParms* p = t.hostRequest({"n1"}, number);
        p->schedule = "0 10 * * *";
        p->start_time = kNow + kHour;
        p->expiration = kNow + 10 * 86400;
        EXPECT_EQ(t.make(p), 0);
        return t.find(t.id(number));
    }
    static cmReservation* current(cmReservation* r) {
        return dynamic_cast<cmReservation*>(r->firstOccurrence());
    }
    static bool canceled(cmReservation* r, int n) {
        return std::find(r->canceled_occurrences.begin(), r->canceled_occurrences.end(), n) !=
               r->canceled_occurrences.end();
    }

    ReservationWorld t;
};

TEST_F(ReservationRemove, ByItsOwnerOrAnAdministratorAndNobodyElse) {
    ASSERT_EQ(t.make(t.hostRequest({"n1"}, 1)), 0);
    QwMakeReservationParms* p = t.hostRequest({"n2"}, 2);
    ASSERT_EQ(t.make(p), 0);
    // Held: the schedd's removal order lets the last other reference go.
    auto held = [](cmReservation* r) {
        if (r) r->get_ref("test");
        return std::unique_ptr<cmReservation, void (*)(cmReservation*)>(
            r, [](cmReservation* x) { x->rel_ref("test"); });
    };
    const auto ha = held(t.find(t.id(1)));
    const auto hb = held(t.find(t.id(2)));
    ASSERT_NE(ha, nullptr);
    ASSERT_NE(hb, nullptr);
    cmReservation* a = ha.get();
    cmReservation* b = hb.get();
    // Another user: refused, nothing changes.
    EXPECT_EQ(remove({t.id(1)}, "daemon"), -19);
    EXPECT_EQ(a->state, Reservation::WAITING);
    EXPECT_EQ(remove({t.id(1)}, "bin"), 0);
    EXPECT_EQ(a->state, Reservation::CANCEL);
    // "all" from an administrator.
    EXPECT_EQ(remove({"all"}, "root"), 0);
    EXPECT_EQ(b->state, Reservation::CANCEL);
    // The schedd is told of each (after their making).
    EXPECT_EQ(t.waitOrders(AllCommands::RemoveReservation, 2), 2u);
    // Nothing of that name.
    EXPECT_EQ(remove({t.id(9)}, "bin"), -17);
}

TEST_F(ReservationRemove, ALaterOccurrenceGoesAndTheSeriesWaitsOn) {
    cmReservation* r = daily(5);
    ASSERT_NE(r, nullptr);
    const uint32_t count = cmReservation::cur_total_reservations.load();
    EXPECT_EQ(remove({t.id(5) + ".2"}, "bin"), 0);
    EXPECT_EQ(r->state, Reservation::WAITING);
    EXPECT_TRUE(canceled(r, 2));
    ASSERT_NE(current(r), nullptr);
    EXPECT_EQ(current(r)->occurrence_id, 0);
    // The series still counts.
    EXPECT_EQ(cmReservation::cur_total_reservations.load(), count);
    // Another user's request changes none of its occurrences; beside a name
    // that exists nowhere it is refused all the same, and one of its own
    // among them is enough for the owner.
    EXPECT_EQ(remove({t.id(5) + ".3"}, "daemon"), -19);
    EXPECT_EQ(remove({t.id(9), t.id(5) + ".3"}, "daemon"), -19);
    EXPECT_FALSE(canceled(r, 3));
    EXPECT_EQ(remove({t.id(9), t.id(5) + ".3"}, "bin"), 0);
    EXPECT_TRUE(canceled(r, 3));
}

TEST_F(ReservationRemove, TheCurrentOccurrenceGoesAndTheNextTakesItsPlace) {
    cmReservation* r = daily(6);
    ASSERT_NE(r, nullptr);
    cmReservation* first = current(r);
    ASSERT_NE(first, nullptr);
    first->get_ref("test");
    EXPECT_EQ(remove({t.id(6) + ".0"}, "bin"), 0);
    EXPECT_EQ(first->state, Reservation::CANCEL);
    ASSERT_NE(current(r), nullptr);
    EXPECT_EQ(current(r)->occurrence_id, 1);
    EXPECT_EQ(r->state, Reservation::WAITING);
    first->rel_ref("test");
    // Naming it again, once cancelled: nothing more.
    EXPECT_EQ(remove({t.id(6) + ".0"}, "bin"), 0);
    EXPECT_EQ(current(r)->occurrence_id, 1);
}

TEST_F(ReservationRemove, TheWholeSeriesGoesWhenNamedWholeOnceAndByOccurrenceOnce) {
    cmReservation* r = daily(7);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(remove({t.id(7) + ".3", t.id(7)}, "bin"), 0);
    EXPECT_EQ(r->state, Reservation::CANCEL);
}

TEST_F(ReservationRemove, ARangeCancelsTheOccurrencesItMeets) {
    cmReservation* r = daily(8);
    ASSERT_NE(r, nullptr);
    RecurringSchedule s = r->schedule;
    // From the second occurrence's start to the third's.
    EXPECT_EQ(remove({t.id(8)}, "bin", s.timeAtIndex(1), s.timeAtIndex(2) + 60), 0);
    EXPECT_EQ(r->state, Reservation::WAITING);
    EXPECT_TRUE(canceled(r, 1));
    EXPECT_TRUE(canceled(r, 2));
    EXPECT_FALSE(canceled(r, 3));
    EXPECT_FALSE(canceled(r, 0));
    // A begin alone cancels nothing.
    EXPECT_EQ(remove({t.id(8)}, "bin", s.timeAtIndex(4)), 0);
    EXPECT_FALSE(canceled(r, 4));
}

}  // namespace
