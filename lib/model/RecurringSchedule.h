// When a recurring reservation's occurrences start: a schedule of five
// fields, "minute hour day-of-month month day-of-week" (0-59, 0-23, 1-31,
// 1-12, 0-7 with 0 and 7 Sunday), each "*", a number, a range "a-b", any of
// these with a step "/n", or a comma list of them. When both day fields are
// restricted a day matching either one counts. Times are the machine's
// local time, seconds since the epoch; occurrences are numbered from 0, the
// first one at or after the schedule's first time.
//
// A plain value: no lock, copied with the reservation that holds it.
#pragma once

#include <bitset>
#include <cstdint>

#include "base/String.h"

class RecurringSchedule {
  public:
    RecurringSchedule() = default;

    // Parses text; false (with the reason in *why) leaves the schedule as
    // it was.
    bool set(const string& text, int64_t first, string* why = nullptr);
    // No schedule: every question below answers -1.
    bool empty() const { return text_.empty(); }
    const string& text() const { return text_; }
    int64_t firstTime() const { return first_; }

    // The first occurrence start at or after t (never before the first
    // time); -1 when none comes within the search horizon.
    int64_t nextOccurrence(int64_t t) const;
    // The start of occurrence n; -1 for n < 0 or none.
    int64_t timeAtIndex(int n) const;
    // The number of the last occurrence that starts at or before t; -1 when
    // t lies before the first.
    int indexAtTime(int64_t t) const;
    // The first occurrence still running at t or starting after it (its
    // start + duration after t), not starting after expiration (-1: none);
    // -1 when there is none.
    int getFirstIncludeInterruptID(int64_t t, int64_t expiration, int64_t duration) const;
    // The last occurrence whose machines are held (start less setupLead)
    // before t, not starting after expiration; -1 when none.
    int getLastInterruptID(int64_t t, int64_t expiration, int64_t setupLead) const;
    // The last occurrence start before t (the first time is not a bound);
    // -1 when none lies within the search horizon.
    int64_t previousOccurrence(int64_t t) const;
    // Moves the first time back so that the occurrence starting at t has
    // the number index; false (the schedule unchanged) when fewer than index
    // occurrences lie before t within the search horizon.
    bool backOffFirst(int64_t t, int index);
    // Non-zero when the interval [setup, end) meets an occurrence held from
    // its start less setupLead to its start plus duration, starting no later
    // than expiration (-1: none).
    int isInterruptRecurringReservation(int64_t setup, int64_t end, int64_t expiration,
                                        int64_t duration, int64_t setupLead) const;

    // False when no occurrence of a (held from setupA before its start for
    // durationA) can ever share an hour of the day with one of b: the two
    // can never meet. Compared by the hours of the day the schedules start
    // in, an hour wider on each side for a clock change.
    static bool checkHourOverlap(const RecurringSchedule& a, int64_t setupA, int64_t durationA,
                                 const RecurringSchedule& b, int64_t setupB, int64_t durationB);
    // True when the days two schedules start on do not come round together
    // within a year, so that occurrences that did not meet in a year's walk
    // may still meet later: one names days of the week and either names
    // days of the month or months, or one starts on the 29th of February.
    static bool checkMismatch(const RecurringSchedule& a, const RecurringSchedule& b);

    bool operator==(const RecurringSchedule& o) const {
        return text_ == o.text_ && first_ == o.first_;
    }

  private:
    bool matchesDay(int mday, int wday) const;

    string text_;
    int64_t first_ = 0;
    std::bitset<60> minutes_;
    std::bitset<24> hours_;
    std::bitset<32> mdays_;
    std::bitset<13> months_;
    std::bitset<7> wdays_;
    bool mdayAny_ = true;
    bool wdayAny_ = true;
};
