// What the schedd exchange keeps of a received recurring reservation's
// alternate occurrences: each one still to come holds its machines on the
// timeline as a kept allocation, one whose setup has begun does not; and two
// recurring reservations whose hours never meet do not collide.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cm/daemon/cm.h"
#include "cm/reservation/ReservationState.h"
#include "cm/reservation/ReservationSync.h"
#include "cm/reservation/cmReservation.h"
#include "cm/support/AdmissionWorld.h"
#include "cm/timeline/ReservationHolder.h"
#include "cm/timeline/TimelineState.h"
#include "thread/Clock.h"

namespace {

constexpr int64_t kHour = 3600;
constexpr int64_t kNow = 1800000000LL - 1800000000LL % kHour;

class SyncAlternates : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(world_.ok()) << world_.error();
        // The clock is held at kNow, so whether a setup time has passed depends on the test's
        // numbers and not on how long it runs.
        clock_ = std::make_unique<Clock::ManualScope>();
        Clock::setMillis(kNow * 1000);
        world_.schedd();
        world_.machine("m1");
    }
    void TearDown() override {
        // The allocation list belongs to the shared timeline state and holds plain pointers, so
        // the test deletes what the merge left and empties the list before the next test sees it.
        SimpleVector<ResourceAllocation*>& list = TimelineState::the().resource_allocations;
        for (int i = 0; i < list.size(); ++i) delete list[i];
        list.clear();
        clock_.reset();
    }
    // A recurring reservation of the schedd at the minute of start every
    // hour, its first occurrence (number 0) waiting.
    cmReservation* received(const char* name, const char* schedule, int64_t start) {
        auto* r = new cmReservation(string((world_.name("schedd") + name).c_str()));
        r->schedd_host = string(world_.name("schedd").c_str());
        r->owner = "alice";
        r->group = "chem";
        r->reservation_type = Reservation::RECURRING;
        r->start_time = start;
        r->setup_lead = 60;
        r->setup_time = start - 60;
        r->duration = 600;
        r->creation_time = kNow - 100;
        EXPECT_TRUE(r->schedule.set(string(schedule), start));
        // The occurrence is a reservation record of its own, with the id of its parent and the
        // number after it, such as .1.r.0, and repeats the parent's times.
        auto* o = new cmReservation(string((r->id().str() + ".0").c_str()));
        o->occurrence_record = true;
        o->occurrence_id = 0;
        o->start_time = start;
        o->setup_time = start - 60;
        o->duration = 600;
        r->setFirstOccurrence(o);
        return r;
    }
    std::vector<std::string> merge(std::vector<cmReservation*> list) {
        std::vector<Reservation*> in(list.begin(), list.end());
        for (Reservation* r : in) r->get_ref("int syncReservations(QwStream&, String&)");
        process_reservations(in, string(world_.name("schedd").c_str()));
        std::vector<std::string> back;
        // The merge rewrites the list, taking out what is not to go back and adding what the
        // schedd did not send, so the references released are those of the list as it is now.
        for (Reservation* r : in) {
            back.push_back(r->id().str());
            r->rel_ref("int syncReservations(QwStream&, String&)");
        }
        return back;
    }
    bool entered(cmReservation* r) {
        string key = r->id();
        cmReservation* found = ReservationState::the().global_reservation_path.find_r(&key);
        // The lookup hands back a referenced record, so a hit must be released.
        if (found) found->rel_ref("test");
        return found != nullptr;
    }

    admtest::AdmissionWorld world_{1};
    std::unique_ptr<Clock::ManualScope> clock_;
};

TEST_F(SyncAlternates, AlternatesStillToComeHoldTheirMachinesOnTheTimeline) {
    cmReservation* r = received(".1.r", "30 * * * *", kNow + 1800);
    r->get_ref("test");
    const string m1(world_.name("m1").c_str());
    // Occurrence 1 still to come; one whose setup began a minute ago.
    r->addAlternate(kNow + 1800 + kHour, {m1}, nullptr);
    // Its setup time is its start less the lead of 60 s: kNow + 30 - 60 is kNow - 30, already
    // past. For the one above it is kNow + 5340, still ahead.
    r->addAlternate(kNow + 30, {m1}, nullptr);
    merge({r});
    ASSERT_TRUE(entered(r));
    SimpleVector<ResourceAllocation*>& list = TimelineState::the().resource_allocations;
    // An allocation is looked up by reservation id and start time, so the two alternates are told
    // apart although they share the id.
    ReservationAllocation* a = findReservationAllocation(list, r->id(), kNow + 1800 + kHour);
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(a->keep);
    ASSERT_EQ(a->machines().size(), 1);
    EXPECT_EQ(a->machines()[0]->name(), m1);
    EXPECT_EQ(findReservationAllocation(list, r->id(), kNow + 30), nullptr);
    r->rel_ref("test");
}

TEST_F(SyncAlternates, RecurringReservationsWhoseHoursNeverMeetDoNotCollide) {
    const string m1(world_.name("m1").c_str());
    // Both on m1, at 03:00 and at 15:00 every day.
    cmReservation* early = received(".2.r", "0 3 * * *", kNow + 3 * kHour);
    early->reserved_nodes = {m1};
    early->get_ref("test");
    merge({early});
    ASSERT_TRUE(entered(early));
    cmReservation* late = received(".3.r", "0 15 * * *", kNow + 15 * kHour);
    late->reserved_nodes = {m1};
    // Made 90 s after early, so late would be the one to lose if the two were taken to collide.
    late->creation_time = kNow - 10;
    late->get_ref("test");
    merge({late});
    EXPECT_TRUE(entered(late));
    EXPECT_TRUE(entered(early));
    early->rel_ref("test");
    late->rel_ref("test");
}

}  // namespace
