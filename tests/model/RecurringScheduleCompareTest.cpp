// What the reservation requests ask of two schedules: whether they can ever
// share an hour, whether a year's walk settles that they never meet, an
// interval against a schedule's occurrences, and the first time moved back
// so that a start gets a given number.
#include <gtest/gtest.h>

#include <ctime>

#include "model/RecurringSchedule.h"
#include "model/support/LocalTimes.h"

namespace {

using modeltest::mondayMidnight;

RecurringSchedule schedule(const char* text, int64_t first = 0) {
    RecurringSchedule s;
    EXPECT_TRUE(s.set(string(text), first ? first : mondayMidnight())) << text;
    return s;
}

constexpr int64_t kHour = 3600;

struct HourCase {
    const char* a;
    int64_t leadA, durationA;
    const char* b;
    int64_t leadB, durationB;
    bool meet;
};

class HourOverlap : public ::testing::TestWithParam<HourCase> {};

TEST_P(HourOverlap, IsFalseOnlyForHoursThatNeverMeet) {
    const HourCase& c = GetParam();
    EXPECT_EQ(RecurringSchedule::checkHourOverlap(schedule(c.a), c.leadA, c.durationA,
                                                  schedule(c.b), c.leadB, c.durationB),
              c.meet)
        << c.a << " / " << c.b;
    // The answer does not depend on which one asks.
    EXPECT_EQ(RecurringSchedule::checkHourOverlap(schedule(c.b), c.leadB, c.durationB,
                                                  schedule(c.a), c.leadA, c.durationA),
              c.meet);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HourOverlap,
    ::testing::Values(
        // Morning and evening hours, an hour each, far apart.
        HourCase{"0 8 * * *", 0, kHour, "0 20 * * *", 0, kHour, false},
        // Two hours apart: the margin for a clock change makes them meet.
        HourCase{"0 8 * * *", 0, kHour, "0 10 * * *", 0, kHour, true},
        // A long setup reaches back into the other's hours.
        HourCase{"0 20 * * *", 11 * kHour, kHour, "0 8 * * *", 0, kHour, true},
        // A run over midnight meets the early morning.
        HourCase{"0 23 * * *", 0, 3 * kHour, "30 3 * * *", 0, kHour, true},
        // A day long: every hour.
        HourCase{"0 3 * * 1", 0, 23 * kHour, "0 15 * * 4", 0, 60, true},
        HourCase{"0 2 * * *", 0, kHour, "0 14 * * *", 0, kHour, false}));

TEST(RecurringMismatch, OnlyDaysThatComeRoundTogetherLaterCount) {
    EXPECT_FALSE(RecurringSchedule::checkMismatch(schedule("0 8 * * *"), schedule("0 9 * * *")));
    EXPECT_FALSE(RecurringSchedule::checkMismatch(schedule("0 8 * * 1"), schedule("0 9 * * 3")));
    EXPECT_FALSE(RecurringSchedule::checkMismatch(schedule("0 8 1 * *"), schedule("0 9 15 3 *")));
    // Mondays against the first of a month: a year may not bring them
    // together.
    EXPECT_TRUE(RecurringSchedule::checkMismatch(schedule("0 8 * * 1"), schedule("0 9 1 * *")));
    EXPECT_TRUE(RecurringSchedule::checkMismatch(schedule("0 8 * 3 *"), schedule("0 9 * * 5")));
    EXPECT_TRUE(RecurringSchedule::checkMismatch(schedule("0 8 29 2 *"), schedule("0 9 * * *")));
}

TEST(RecurringInterrupt, AnIntervalMeetsAnOccurrenceHeldFromItsSetUp) {
    const int64_t m = mondayMidnight();
    RecurringSchedule s = schedule("0 10 * * *", m);
    const int64_t ten = m + 10 * kHour;
    const int64_t lead = 1800;
    // Before the setup of the first, and up to it: no.
    EXPECT_EQ(s.isInterruptRecurringReservation(ten - 3 * kHour, ten - lead, -1, kHour, lead), 0);
    // One second into the setup: yes.
    EXPECT_EQ(s.isInterruptRecurringReservation(ten - 3 * kHour, ten - lead + 1, -1, kHour, lead),
              1);
    // After the end of the first, before the next one's setup: no.
    EXPECT_EQ(s.isInterruptRecurringReservation(ten + kHour, ten + 5 * kHour, -1, kHour, lead), 0);
    // Inside the first: yes.
    EXPECT_EQ(s.isInterruptRecurringReservation(ten + 600, ten + 900, -1, kHour, lead), 1);
    // The next one starts after the expiration: no.
    EXPECT_EQ(s.isInterruptRecurringReservation(ten + 23 * kHour, ten + 25 * kHour, ten + kHour,
                                                kHour, lead),
              0);
}

TEST(RecurringBackOff, TheFirstTimeMovesBackSoThatAStartGetsItsNumber) {
    const int64_t m = mondayMidnight();
    RecurringSchedule s = schedule("0 10 * * *", m + 5 * 86400);
    const int64_t t = m + 5 * 86400 + 10 * kHour;
    EXPECT_EQ(s.previousOccurrence(t), t - 86400);
    ASSERT_TRUE(s.backOffFirst(t, 3));
    EXPECT_EQ(s.indexAtTime(t), 3);
    EXPECT_EQ(s.timeAtIndex(3), t);
    EXPECT_EQ(s.timeAtIndex(0), t - 3 * 86400);
    ASSERT_TRUE(s.backOffFirst(t, 0));
    EXPECT_EQ(s.timeAtIndex(0), t);
    // A weekly schedule: the previous start a week before.
    RecurringSchedule w = schedule("0 10 * * 1", m);
    EXPECT_EQ(w.previousOccurrence(m + 7 * 86400 + 10 * kHour), m + 10 * kHour);
}

}  // namespace
