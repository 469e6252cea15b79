// A recurring reservation's alternate resources: when one set of machines is
// free for every occurrence the reservation holds it and records nothing;
// when none is, it holds what its first occurrence gets, and each later
// occurrence that needs other machines carries them, kept on the timeline.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/commands/ReservationWorld.h"
#include "cm/timeline/ReservationHolder.h"
#include "cm/timeline/TimelineState.h"
#include "model/RecurringSchedule.h"

namespace {

using restest::kHour;
using restest::kNow;
using restest::ReservationWorld;

class ReservationAlternates : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(t.w.ok()) << t.w.error();
        t.machine("n1");
        t.machine("n2");
        schedule.set(string("0 10 * * *"), kNow + kHour);
        for (int i = 0; i < 3; ++i) occurrence.push_back(schedule.timeAtIndex(i));
    }
    // A one-time reservation of host at the occurrence's start.
    void hold(const char* host, int64_t start, int number) {
        QwMakeReservationParms* p = t.hostRequest({host}, number);
        p->start_time = start;
        ASSERT_EQ(t.make(p), 0) << host;
    }
    // The daily reservation of one machine for ten days.
    int daily(int number) {
        QwMakeReservationParms* p = t.request(number);
        p->schedule = "0 10 * * *";
        p->start_time = kNow + kHour;
        p->expiration = kNow + 10 * 86400;
        return t.make(p);
    }

    ReservationWorld t;
    RecurringSchedule schedule;
    std::vector<int64_t> occurrence;
};

TEST_F(ReservationAlternates, AMachineFreeForEveryOccurrenceIsHeldWithoutAlternates) {
    hold("n1", occurrence[1], 31);
    ASSERT_EQ(daily(40), 0);
    cmReservation* r = t.find(t.id(40));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(t.hostsOf(t.id(40)), std::vector<std::string>{t.w.name("n2")});
    EXPECT_TRUE(r->alternates().empty());
}

TEST_F(ReservationAlternates, OccurrencesWhoseMachinesAreTakenGetOthers) {
    hold("n1", occurrence[1], 31);
    hold("n2", occurrence[2], 32);
    ASSERT_EQ(daily(40), 0);
    cmReservation* r = t.find(t.id(40));
    ASSERT_NE(r, nullptr);
    // The first occurrence's machine.
    EXPECT_EQ(t.hostsOf(t.id(40)), std::vector<std::string>{t.w.name("n1")});
    // The second needs n2; the third gets n1 again, which it holds anyway.
    ASSERT_EQ(r->alternates().size(), 1u);
    EXPECT_EQ(r->alternates()[0].time, occurrence[1]);
    EXPECT_EQ(r->alternates()[0].machines, std::vector<string>{string(t.w.name("n2").c_str())});
    ReservationAllocation* a = findReservationAllocation(
        TimelineState::the().resource_allocations, r->id(), occurrence[1]);
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(a->keep);
    ASSERT_EQ(a->machines().size(), 1);
    EXPECT_EQ(a->machines()[0], t.w.machine("n2"));
}

TEST_F(ReservationAlternates, AnOccurrenceThatGetsNoMachineFailsTheRequest) {
    hold("n1", occurrence[1], 31);
    QwMakeReservationParms* both = t.hostRequest({"n2"}, 33);
    both->start_time = occurrence[1];
    ASSERT_EQ(t.make(both), 0);
    EXPECT_EQ(daily(40), -13);
    EXPECT_EQ(t.find(t.id(40)), nullptr);
    EXPECT_EQ(findReservationAllocation(TimelineState::the().resource_allocations,
                                        string(t.id(40).c_str()), occurrence[1]),
              nullptr);
}

}  // namespace
