/*
 * Turns times, byte counts and limits into display text. format_time and AbbreviatedByteFormat3 do
 * the basic formatting. The helpers timeLimit, byteLimit and unitLimit first pick out the values
 * shown as words and pass the rest on to be formatted. The public Format functions wrap these
 * helpers, for one value or for a hard and soft pair, and return the out they were given so that
 * calls can be chained.
 */
#include "api/TextFormats.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>

string format_time(double seconds) {
    // NaN and the infinities have no integer value, so they must be caught before the cast below.
    if (!std::isfinite(seconds)) return string("0:00:00");
    bool negative = seconds < 0;
    // The sign is kept apart and the size rounded down, so -1.5 becomes "-0:00:01" and not two
    // seconds.
    double whole = std::floor(std::fabs(seconds));
    // Beyond this the day count no longer fits the text's purpose; keep it bounded.
    if (whole > 9.2e15) whole = 9.2e15;
    int64_t total = static_cast<int64_t>(whole);
    int64_t days = total / 86400;
    int64_t hours = (total / 3600) % 24;
    int64_t minutes = (total / 60) % 60;
    int64_t secs = total % 60;
    char text[64];
    // 93784 seconds is 1 day, 2 hours, 3 minutes and 4 seconds, giving "1+02:03:04"; hours are
    // padded to two digits only behind a day count.
    if (days > 0) {
        snprintf(text, sizeof text, "%s%" PRId64 "+%02" PRId64 ":%02" PRId64 ":%02" PRId64,
                 negative ? "-" : "", days, hours, minutes, secs);
    } else {
        snprintf(text, sizeof text, "%s%" PRId64 ":%02" PRId64 ":%02" PRId64, negative ? "-" : "",
                 hours, minutes, secs);
    }
    return string(text);
}

string& AbbreviatedByteFormat3(string& out, int64_t bytes) {
    static const char* const kUnits[] = {"b", "kb", "mb", "gb", "tb", "pb", "eb"};
    char text[64];
    if (bytes < 1024 && bytes > -1024) {
        snprintf(text, sizeof text, "%" PRId64 " b", bytes);
    } else {
        double value = static_cast<double>(bytes);
        int unit = 0;
        // Stops at the last entry of kUnits. 5242880 is divided twice, to 5.0 at unit 2, and gives
        // "5.000 mb".
        while (unit < 6 && std::fabs(value) >= 1024.0) {
            value /= 1024.0;
            ++unit;
        }
        snprintf(text, sizeof text, "%.3f %s", value, kUnits[unit]);
    }
    out = text;
    return out;
}

string& AbbreviatedTimeFormat(string& out, int64_t seconds) {
    out = format_time(static_cast<double>(seconds));
    return out;
}

namespace {

string timeLimit(int64_t v) {
    if (v < 0) return string("undefined");
    // 2147483646 itself is still written as a time, "24855+03:14:06"; one second more reads
    // "unlimited".
    if (v > 2147483646) return string("unlimited");
    return format_time(static_cast<double>(v));
}

string byteLimit(int64_t v) {
    if (v < 0) return string("undefined");
    if (v == INT64_MAX) return string("unlimited");
    string out;
    return AbbreviatedByteFormat3(out, v);
}

string unitLimit(int64_t v) {
    if (v < 0) return string("undefined");
    if (v == INT64_MAX) return string("unlimited");
    char text[32];
    snprintf(text, sizeof text, "%" PRId64, v);
    return string(text);
}

// out is overwritten before soft is read, so soft must not be the same object as out. The callers
// here pass temporaries.
string& pair(string& out, const string& hard, const string& soft) {
    out = hard;
    out += ", ";
    out += soft;
    return out;
}

}  // namespace

string& FormatTimeLimits(string& out, int64_t hard, int64_t soft) {
    return pair(out, timeLimit(hard), timeLimit(soft));
}

string& FormatByteLimits(string& out, int64_t hard, int64_t soft) {
    return pair(out, byteLimit(hard), byteLimit(soft));
}

string& FormatUnitLimits(string& out, int64_t hard, int64_t soft) {
    return pair(out, unitLimit(hard), unitLimit(soft));
}

string& FormatTimeLimit(string& out, int64_t value) {
    out = timeLimit(value);
    return out;
}

string& FormatByteLimit(string& out, int64_t value) {
    out = byteLimit(value);
    return out;
}

string& FormatUnitLimit(string& out, int64_t value) {
    out = unitLimit(value);
    return out;
}
