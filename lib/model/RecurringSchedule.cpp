#include "model/RecurringSchedule.h"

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
                b = slash == std::string::npos ? a : hi;
            } else if (!number(item.substr(0, dash), a) || !number(item.substr(dash + 1), b)) {
                why = "bad range in \"" + field + "\"";
                return false;
            }
        }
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
    t.tm_isdst = -1;
    return static_cast<int64_t>(std::mktime(&t));
}

}  // namespace

bool RecurringSchedule::set(const string& text, int64_t first, string* why) {
    std::stringstream in(text.str());
    std::vector<std::string> fields;
    for (std::string f; in >> f;) fields.push_back(f);
    std::string reason;
    RecurringSchedule s;
    bool ok = fields.size() == 5;
    if (!ok) reason = "a schedule has five fields";
    bool any = false;
    ok = ok && parseField(fields[0], 0, 59, s.minutes_, any, reason) &&
         parseField(fields[1], 0, 23, s.hours_, any, reason) &&
         parseField(fields[2], 1, 31, s.mdays_, s.mdayAny_, reason) &&
         parseField(fields[3], 1, 12, s.months_, any, reason);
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
    if (!mdayAny_ && !wdayAny_) return m || w;
    if (!mdayAny_) return m;
    if (!wdayAny_) return w;
    return true;
}

int64_t RecurringSchedule::nextOccurrence(int64_t t) const {
    if (empty()) return -1;
    if (t < first_) t = first_;
    // The next whole minute at or after t.
    int64_t at = t % 60 == 0 ? t : t + (60 - ((t % 60) + 60) % 60);
    const int64_t limit = at + kHorizon;
    while (at <= limit) {
        const time_t now = static_cast<time_t>(at);
        std::tm tm{};
        localtime_r(&now, &tm);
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
    for (int i = 0; i < n && t >= 0; ++i) t = nextOccurrence(t + 60);
    return t;
}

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
        if (expiration != -1 && at > expiration) return -1;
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
        if (at - setupLead >= t) break;
        last = index;
    }
    return last;
}
