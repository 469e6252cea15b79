/*
 * Parses a five-field schedule (minute, hour, day of month, month, weekday) into bit sets and
 * finds its occurrences in local time. nextOccurrence does the searching, and the numbering and
 * interval methods are built on it, stepping with at + 60 because it may return the very time it
 * is given. Occurrences are numbered from 0 at the first one not before first_, so moving first_
 * renumbers them all. Numbers are found by walking from first_, which costs more the further the
 * schedule has run. A time or number of -1 means there is none.
 */
#include "model/RecurringSchedule.h"

#include <climits>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

namespace {

// How far ahead an occurrence is looked for: a schedule that names a day
// that never comes (the 30th of February) must end the search.
constexpr int64_t kHorizon = 8LL * 366 * 24 * 3600;
// Occurrence numbers are 32-bit on the wire.
constexpr int kMaxIndex = 1 << 30;

// Takes one to four digits and no sign or blank, so atoi cannot overflow. On failure out is left
// as it was.
bool number(const std::string& s, int& out) {
    if (s.empty() || s.size() > 4) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    out = std::atoi(s.c_str());
    return true;
}

// One field into bits lo..hi; false when it does not read.
template <size_t N>
bool parseField(const std::string& field, int lo, int hi, std::bitset<N>& bits, bool& any,
                std::string& why) {
    bits.reset();
    any = field == "*";
    std::stringstream items(field);
    std::string item;
    while (std::getline(items, item, ',')) {
        int step = 1;
        const size_t slash = item.find('/');
        if (slash != std::string::npos) {
            // A step of 0 would keep the loop that sets the bits from ever ending.
            if (!number(item.substr(slash + 1), step) || step <= 0) {
                why = "bad step in \"" + field + "\"";
                return false;
            }
            item = item.substr(0, slash);
        }
        int a = lo;
        int b = hi;
        if (item != "*") {
            const size_t dash = item.find('-');
            if (dash == std::string::npos) {
                if (!number(item, a)) {
                    why = "bad value in \"" + field + "\"";
                    return false;
                }
                // A single value with a step runs to the top of the field: "5/20" in the minutes
                // gives 5, 25 and 45, while "5" gives just 5.
                b = slash == std::string::npos ? a : hi;
            } else if (!number(item.substr(0, dash), a) || !number(item.substr(dash + 1), b)) {
                why = "bad range in \"" + field + "\"";
                return false;
            }
        }
        // Checked before any bit is set, as bitset::set throws on a position past its size. A
        // range that wraps, such as "22-2", is refused too.
        if (a < lo || b > hi || a > b) {
            why = "value out of range in \"" + field + "\"";
            return false;
        }
        for (int v = a; v <= b; v += step) bits.set(static_cast<size_t>(v));
    }
    if (bits.none()) {
        why = "empty field \"" + field + "\"";
        return false;
    }
    return true;
}

int64_t makeTime(std::tm& t) {
    // Lets mktime decide whether daylight saving applies. mktime also normalizes fields out of
    // range, so callers may pass month 12 or day 32 and get the following January or the next
    // month.
    t.tm_isdst = -1;
    return static_cast<int64_t>(std::mktime(&t));
}

}  // namespace

bool RecurringSchedule::set(const string& text, int64_t first, string* why) {
    std::stringstream in(text.str());
    std::vector<std::string> fields;
    for (std::string f; in >> f;) fields.push_back(f);
    std::string reason;
    // Everything is parsed into a separate object, so a text that fails leaves this schedule as it
    // was.
    RecurringSchedule s;
    bool ok = fields.size() == 5;
    if (!ok) reason = "a schedule has five fields";
    bool any = false;
    ok = ok && parseField(fields[0], 0, 59, s.minutes_, any, reason) &&
         parseField(fields[1], 0, 23, s.hours_, any, reason) &&
         parseField(fields[2], 1, 31, s.mdays_, s.mdayAny_, reason) &&
         parseField(fields[3], 1, 12, s.months_, any, reason);
    // Eight bits, because both 0 and 7 stand for Sunday. The loop below folds 7 into 0: "5-7" ends
    // as days 5, 6 and 0.
    std::bitset<8> wdays;
    ok = ok && parseField(fields[4], 0, 7, wdays, s.wdayAny_, reason);
    if (!ok) {
        if (why) *why = string(reason);
        return false;
    }
    for (int d = 0; d < 7; ++d) s.wdays_[d] = wdays[d] || (d == 0 && wdays[7]);
    s.text_ = text;
    s.first_ = first;
    *this = s;
    return true;
}

bool RecurringSchedule::matchesDay(int mday, int wday) const {
    const bool m = mdays_[mday];
    const bool w = wdays_[wday];
    // When both day fields are restricted, either one is enough: "0 8 13 * 5" matches each 13th
    // and each Friday.
    if (!mdayAny_ && !wdayAny_) return m || w;
    if (!mdayAny_) return m;
    if (!wdayAny_) return w;
    return true;
}

int64_t RecurringSchedule::nextOccurrence(int64_t t) const {
    if (empty()) return -1;
    // Rounding up then turns 61 into 120 and leaves 120 alone; the double modulus keeps negative
    // times right, so -61 becomes -60.
    if (t < first_) t = first_;
    // The next whole minute at or after t.
    int64_t at = t % 60 == 0 ? t : t + (60 - ((t % 60) + 60) % 60);
    // Eight years also reach the next 29 February across a century year that has none, as from
    // 2096 to 2104.
    const int64_t limit = at + kHorizon;
    while (at <= limit) {
        const time_t now = static_cast<time_t>(at);
        std::tm tm{};
        localtime_r(&now, &tm);
        // Tests go from month down to minute, and each miss jumps to the start of the next unit,
        // so months and days that do not match are not walked minute by minute. tm_mon counts from
        // 0, the bits from 1.
        if (!months_[tm.tm_mon + 1]) {
            tm.tm_mon += 1;
            tm.tm_mday = 1;
            tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
            at = makeTime(tm);
            continue;
        }
        if (!matchesDay(tm.tm_mday, tm.tm_wday)) {
            tm.tm_mday += 1;
            tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
            at = makeTime(tm);
            continue;
        }
        if (!hours_[tm.tm_hour]) {
            tm.tm_hour += 1;
            tm.tm_min = tm.tm_sec = 0;
            const int64_t next = makeTime(tm);
            // A clock change may give back the same hour.
            at = next > at ? next : at + 3600;
            continue;
        }
        if (!minutes_[tm.tm_min]) {
            at += 60 - tm.tm_sec;
            continue;
        }
        return at;
    }
    return -1;
}

int64_t RecurringSchedule::timeAtIndex(int n) const {
    if (n < 0 || empty()) return -1;
    int64_t t = nextOccurrence(first_);
    // Stopping at a negative t matters: passing -1 + 60 on would be raised to first_ and start the
    // count over.
    for (int i = 0; i < n && t >= 0; ++i) t = nextOccurrence(t + 60);
    return t;
}

// Gives the number of the last occurrence starting at or before t, or -1 when t is before the
// first. For a daily 08:00 schedule, 09:00 on the third day gives 2.
int RecurringSchedule::indexAtTime(int64_t t) const {
    if (empty()) return -1;
    int index = -1;
    for (int64_t at = nextOccurrence(first_); at >= 0 && at <= t && index < kMaxIndex;
         at = nextOccurrence(at + 60))
        ++index;
    return index;
}

int RecurringSchedule::getFirstIncludeInterruptID(int64_t t, int64_t expiration,
                                                  int64_t duration) const {
    if (empty()) return -1;
    int index = 0;
    for (int64_t at = nextOccurrence(first_); at >= 0 && index < kMaxIndex;
         at = nextOccurrence(at + 60), ++index) {
        // An expiration of -1 means no end; an occurrence starting exactly at the expiration still
        // counts.
        if (expiration != -1 && at > expiration) return -1;
        // The first occurrence not yet over at t. One that starts at 08:00 and lasts 3600 seconds
        // is already past at 09:00.
        if (at + duration > t) return index;
    }
    return -1;
}

int RecurringSchedule::getLastInterruptID(int64_t t, int64_t expiration, int64_t setupLead) const {
    if (empty()) return -1;
    int last = -1;
    int index = 0;
    for (int64_t at = nextOccurrence(first_); at >= 0 && index < kMaxIndex;
         at = nextOccurrence(at + 60), ++index) {
        if (expiration != -1 && at > expiration) break;
        // An occurrence counts once its setup has begun before t. With a start at 08:00 and a lead
        // of 600, it counts at 07:51 but not at 07:50. Starts only rise, so the walk can end here.
        if (at - setupLead >= t) break;
        last = index;
    }
    return last;
}

int64_t RecurringSchedule::previousOccurrence(int64_t t) const {
    if (empty()) return -1;
    // Forward walks over windows that double, from a day back: the last
    // start before t of the first window that holds one.
    RecurringSchedule unbounded = *this;
    // Lowers the copy's start so that nextOccurrence does not raise the search time to first_, and
    // occurrences before the schedule's own start can be found.
    unbounded.first_ = INT64_MIN / 2;
    // A monthly schedule is found at the latest by the 32-day window. The widest window tried is
    // 2048 days, as the next doubling passes kHorizon.
    for (int64_t window = 86400; window <= kHorizon; window *= 2) {
        int64_t last = -1;
        for (int64_t at = unbounded.nextOccurrence(t - window); at >= 0 && at < t;
             at = unbounded.nextOccurrence(at + 60))
            last = at;
        if (last >= 0) return last;
    }
    return -1;
}

// Moves first_ back so that the first occurrence at or after t gets the number index. For a daily
// 08:00 schedule, t on the 10th at 08:00 and index 3 put first_ on the 7th. first_ is unchanged on
// failure.
bool RecurringSchedule::backOffFirst(int64_t t, int index) {
    if (empty() || index < 0) return false;
    int64_t first = t;
    for (int i = 0; i < index; ++i) {
        first = previousOccurrence(first);
        if (first < 0) return false;
    }
    first_ = first;
    return true;
}

int RecurringSchedule::isInterruptRecurringReservation(int64_t setup, int64_t end,
                                                       int64_t expiration, int64_t duration,
                                                       int64_t setupLead) const {
    if (empty()) return 0;
    // The first occurrence still held at setup is the one that can meet
    // the interval: a later one is held later still.
    const int64_t at = nextOccurrence(setup - duration + 1);
    if (at < 0) return 0;
    if (expiration != -1 && at > expiration) return 0;
    // Merely touching the end is no conflict: with end at 12:00 and a lead of 600, a start at
    // 12:10 gives 0 and one at 12:09 gives 1.
    return at - setupLead < end ? 1 : 0;
}

namespace {

// The hours of the day the occurrences of s touch, held from lead before a
// start to duration after it; every hour when that spans a day.
std::bitset<24> hoursTouched(const std::bitset<24>& hours, const std::bitset<60>& minutes,
                             int64_t lead, int64_t duration) {
    std::bitset<24> out;
    if (lead < 0) lead = 0;
    if (duration < 0) duration = 0;
    // The two extra hours are the margins added on each side below; once the span fills a day,
    // every hour is touched.
    if (lead + duration + 2 * 3600 >= 86400) return out.set();
    for (int h = 0; h < 24; ++h) {
        if (!hours[h]) continue;
        for (int m = 0; m < 60; ++m) {
            if (!minutes[m]) continue;
            const int64_t start = h * 3600 + m * 60;
            // An hour more on each side: a clock change moves local hours.
            const int64_t from = start - lead - 3600;
            const int64_t to = start + duration + 3600;
            // Rounds down to a whole hour, also below zero, and wraps around midnight: a start at
            // 00:30 lasting 1800 seconds with no lead touches hours 23, 0 and 1.
            for (int64_t x = from - (((from % 3600) + 3600) % 3600); x < to; x += 3600)
                out.set(static_cast<size_t>(((x / 3600) % 24 + 24) % 24));
        }
    }
    return out;
}

}  // namespace

bool RecurringSchedule::checkHourOverlap(const RecurringSchedule& a, int64_t setupA,
                                         int64_t durationA, const RecurringSchedule& b,
                                         int64_t setupB, int64_t durationB) {
    // Compares hours of the day and ignores dates, so true means the two may overlap, even when
    // their weekdays differ. An empty schedule also gives true.
    if (a.empty() || b.empty()) return true;
    const std::bitset<24> ha = hoursTouched(a.hours_, a.minutes_, setupA, durationA);
    const std::bitset<24> hb = hoursTouched(b.hours_, b.minutes_, setupB, durationB);
    return (ha & hb).any();
}

bool RecurringSchedule::checkMismatch(const RecurringSchedule& a, const RecurringSchedule& b) {
    if (a.empty() || b.empty()) return false;
    auto leapDay = [](const RecurringSchedule& s) {
        return s.months_[2] && !s.mdayAny_ && s.mdays_[29];
    };
    auto datesNamed = [](const RecurringSchedule& s) {
        return !s.mdayAny_ || s.months_.count() < 12;
    };
    // A schedule that can fall on 29 February is a mismatch whatever the other one says.
    if (leapDay(a) || leapDay(b)) return true;
    const bool weekdays = !a.wdayAny_ || !b.wdayAny_;
    // Weekdays and dates may come from different schedules: "0 8 * * 1" with "0 8 1 * *" gives
    // true, while "0 8 * * 1" with "0 8 * * 2" gives false.
    return weekdays && (datesNamed(a) || datesNamed(b));
}
