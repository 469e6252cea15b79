// The recurring schedule's arithmetic (occurrence starts by number and
// number by time, the windows the timeline asks about, schedules that do not
// read) and the reservation's element form, read back whole.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "model/RecurringSchedule.h"
#include "model/Reservation.h"
#include "model/support/LocalTimes.h"
#include "peers/RawRecord.h"
#include "util/Element.h"

namespace {

using modeltest::mondayMidnight;

RecurringSchedule schedule(const char* text, int64_t first) {
    RecurringSchedule s;
    // EXPECT rather than ASSERT, because gtest's fatal assertions cannot be used in a function
    // that returns a value.
    EXPECT_TRUE(s.set(string(text), first)) << text;
    return s;
}

TEST(RecurringSchedule, OccurrencesAreNumberedFromTheFirstTime) {
    const int64_t m = mondayMidnight();
    // The first time is midnight, so occurrence 0 falls at 09:30 on that same day.
    RecurringSchedule s = schedule("30 9 * * *", m);
    EXPECT_EQ(s.timeAtIndex(0), m + 9 * 3600 + 1800);
    EXPECT_EQ(s.timeAtIndex(2), s.timeAtIndex(0) + 2 * 86400);
    // -1 answers both a number below 0 and, in the next check, a time before occurrence 0 starts.
    EXPECT_EQ(s.timeAtIndex(-1), -1);
    EXPECT_EQ(s.indexAtTime(m), -1);
    EXPECT_EQ(s.indexAtTime(s.timeAtIndex(2)), 2);
    // The number depends on starts alone: an hour later it is still 2, since no duration is
    // involved.
    EXPECT_EQ(s.indexAtTime(s.timeAtIndex(2) + 3600), 2);
    // The search includes the given time itself: one second past start 1 gives start 2, while
    // start 1 exactly gives start 1.
    EXPECT_EQ(s.nextOccurrence(s.timeAtIndex(1) + 1), s.timeAtIndex(2));
    EXPECT_EQ(s.nextOccurrence(s.timeAtIndex(1)), s.timeAtIndex(1));
}

struct DayCase {
    const char* text;
    int firstWeekday;     // tm_wday of occurrence 0
    int secondDayOffset;  // days from occurrence 0 to occurrence 1
};

class RecurringDays : public ::testing::TestWithParam<DayCase> {};

TEST_P(RecurringDays, FallOnTheNamedDays) {
    const DayCase& c = GetParam();
    RecurringSchedule s = schedule(c.text, mondayMidnight());
    const time_t t0 = static_cast<time_t>(s.timeAtIndex(0));
    std::tm tm{};
    localtime_r(&t0, &tm);
    EXPECT_EQ(tm.tm_wday, c.firstWeekday);
    // The extra hour absorbs a clock change before the division cuts down. A 23-hour day gives
    // (82800 + 3600) / 86400 = 1, and a 25-hour day also gives 1.
    EXPECT_EQ((s.timeAtIndex(1) - s.timeAtIndex(0) + 3600) / 86400, c.secondDayOffset);
}

// Each case searches from a Monday. With both a day of the month and a weekday named, either one
// matches: the last case expects Monday and then the next day, so that Tuesday has to be the 5th.
INSTANTIATE_TEST_SUITE_P(Days, RecurringDays,
                         ::testing::Values(DayCase{"0 8 * * 1-5", 1, 1},  // weekdays
                                           DayCase{"0 8 * * 6,7", 6, 1},  // Saturday, Sunday (7)
                                           DayCase{"0 8 * * */3", 3,
                                                   3},  // Sunday, Wednesday, Saturday
                                           DayCase{"0 8 5 * 1", 1, 1}));  // the 5th or a Monday

TEST(RecurringSchedule, WindowsOfTheTimelineCountRunningAndHeldOccurrences) {
    const int64_t m = mondayMidnight();
    RecurringSchedule s = schedule("0 * * * *", m);  // hourly from midnight
    // At 01:30 with 45-minute occurrences, occurrence 1 still runs.
    EXPECT_EQ(s.getFirstIncludeInterruptID(m + 5400, -1, 2700), 1);
    // With 20 minutes it has ended: the next is the first.
    EXPECT_EQ(s.getFirstIncludeInterruptID(m + 5400, -1, 1200), 2);
    // Held 10 minutes before each start, up to 03:55: occurrence 4 is.
    EXPECT_EQ(s.getLastInterruptID(m + 3 * 3600 + 3300, -1, 600), 4);
    // At 03:50 the hold of occurrence 4 (04:00 less 600 seconds) is just beginning, and a hold
    // that begins exactly at the end of the window does not count, so the answer is 3.
    EXPECT_EQ(s.getLastInterruptID(m + 3 * 3600 + 3000, -1, 600), 3);
    // Nothing after the expiration.
    EXPECT_EQ(s.getLastInterruptID(m + 10 * 3600, m + 2 * 3600, 0), 2);
    // At 05:00 the 60-second run from 02:00 is long over, and later starts lie past the
    // expiration, so nothing is left to return.
    EXPECT_EQ(s.getFirstIncludeInterruptID(m + 5 * 3600, m + 2 * 3600, 60), -1);
}

TEST(RecurringSchedule, SchedulesThatDoNotReadAreRefusedAndChangeNothing) {
    RecurringSchedule s = schedule("0 8 * * *", 0);
    // Among these are a missing field, values just outside their range, a reversed range, a step
    // of 0 and a letter. Weekday 8 is refused although 7 is accepted as Sunday.
    for (const char* bad : {"", "0 8 * *", "60 8 * * *", "0 8 0 * *", "0 8 * 13 *", "0 8 * * 8",
                            "0 8-6 * * *", "*/0 8 * * *", "a 8 * * *"}) {
        // Declared inside the loop so that each refusal has to write its own reason; text left
        // from an earlier case cannot satisfy the check.
        string why;
        EXPECT_FALSE(s.set(string(bad), 100, &why)) << bad;
        EXPECT_FALSE(why.empty()) << bad;
    }
    EXPECT_EQ(s.text().str(), "0 8 * * *");
    // A day that never comes ends the search.
    RecurringSchedule never = schedule("0 8 30 2 *", mondayMidnight());
    // Each field of "0 8 30 2 *" is in range, so set() accepts it. February has no 30th, and the
    // search must give up with -1 instead of running on.
    EXPECT_EQ(never.timeAtIndex(0), -1);
    EXPECT_EQ(RecurringSchedule().nextOccurrence(0), -1);
}

// ---------------------------------------------------------------- the wire

TEST(ReservationWire, EveryFieldAndTheFirstOccurrenceReadBack) {
    Reservation::registerFactory();
    auto* r = new Reservation(string("h.7.r"));
    // This reference is held to the end of the test, because r is compared with the decoded copy
    // after the record has been written.
    r->get_ref("test");
    r->reserved_nodes = {string("n1"), string("n2")};
    r->schedd_host = "h";
    r->owner = "alice";
    r->group = "chem";
    // 5000000000 is above 4294967295, so a time cut to 32 bits on the wire would not read back
    // equal.
    r->start_time = 5000000000LL;
    r->setup_time = 4999999000LL;
    r->duration = 3600;
    r->mode = Reservation::SHARED | Reservation::BIND_FIRM;
    r->state = Reservation::ACTIVE;
    r->update_count = 4;
    r->reservation_type = Reservation::RECURRING;
    ASSERT_TRUE(r->schedule.set(string("0 8 * * 1-5"), 5000000000LL));
    r->setup_lead = 600;
    r->expiration = 6000000000LL;
    r->canceled_occurrences = {2, 5};
    r->HistoryPendingOccurrences = {1};
    r->bound_steps = {{string("h.1.0"), -1}, {string("h.2.0"), 3}};
    r->addAlternate(5100000000LL, {}, nullptr);
    auto* o = new Reservation(string("h.7.r.3"));
    o->occurrence_record = true;
    o->occurrence_id = 3;
    o->state = Reservation::ACTIVE;
    // The test takes no reference of its own on o and does not release it; from here on it is
    // reached through r.
    r->setFirstOccurrence(o);

    qwpeers::MemoryReader in(qwpeers::elementRecord(r));
    // The stream must be set to decoding before route_decode reads from it.
    in.stream().decode();
    Element* got = nullptr;
    ASSERT_TRUE(Element::route_decode(in.stream(), got));
    auto* back = dynamic_cast<Reservation*>(got);
    // Fatal, since the lines below dereference back; it also proves that the decoded element has
    // the right type.
    ASSERT_NE(back, nullptr);
    back->get_ref("test");
    EXPECT_EQ(back->id().str(), "h.7.r");
    EXPECT_EQ(back->reserved_nodes.size(), 2u);
    EXPECT_EQ(back->owner.str(), "alice");
    EXPECT_EQ(back->start_time, 5000000000LL);
    EXPECT_EQ(back->mode, r->mode);
    EXPECT_EQ(back->state, Reservation::ACTIVE);
    EXPECT_EQ(back->schedule, r->schedule);
    EXPECT_EQ(back->expiration, 6000000000LL);
    EXPECT_EQ(back->canceled_occurrences, r->canceled_occurrences);
    EXPECT_EQ(back->HistoryPendingOccurrences, r->HistoryPendingOccurrences);
    // The size check is fatal because the next lines index entry 1.
    ASSERT_EQ(back->bound_steps.size(), 2u);
    EXPECT_EQ(back->bound_steps[1].first.str(), "h.2.0");
    EXPECT_EQ(back->bound_steps[1].second, 3);
    ASSERT_EQ(back->alternates().size(), 1u);
    EXPECT_EQ(back->alternates()[0].time, 5100000000LL);
    ASSERT_NE(back->firstOccurrence(), nullptr);
    EXPECT_EQ(back->firstOccurrence()->id().str(), "h.7.r.3");
    EXPECT_EQ(back->firstOccurrence()->occurrence_id, 3);
    EXPECT_TRUE(back->firstOccurrence()->occurrence_record);
    back->rel_ref("test");
    r->rel_ref("test");
}

TEST(ReservationWire, ARecordWithoutAnIdOrWithABadScheduleIsRefused) {
    Reservation::registerFactory();
    for (bool badSchedule : {false, true}) {
        Reservation sent(string(badSchedule ? "h.8.r" : ""));
        // A peer may send a schedule that does not read: the record is
        // written with one that does, and its text changed on the wire.
        if (badSchedule) {
            // set() refuses unreadable text, so the bad schedule cannot be planted through the
            // object itself.
            ASSERT_TRUE(sent.schedule.set(string("0 9 * * *"), 0));
        }
        std::string bytes = qwpeers::elementRecord(&sent);
        if (badSchedule) {
            const size_t at = bytes.find("0 9 * * *");
            // Stops here if the text is not found, since replace() with npos would throw.
            ASSERT_NE(at, std::string::npos);
            // The replacement is nine characters long like the original, so the bytes around it
            // keep their places; the text itself now has four fields and an hour that does not
            // read.
            bytes.replace(at, 9, "0 99* * *");
        }
        qwpeers::MemoryReader in(bytes);
        in.stream().decode();
        Element* got = nullptr;
        EXPECT_FALSE(Element::route_decode(in.stream(), got)) << badSchedule;
        // A refused record must leave the caller's pointer null, with no half-read element to
        // release.
        EXPECT_EQ(got, nullptr);
    }
}

}  // namespace
