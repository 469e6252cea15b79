// Texts of values the command programs show in their listings, in one fixed
// form wherever they appear.
#pragma once

#include <cstdint>

#include "base/String.h"

// An elapsed time of seconds as "h:mm:ss", with "d+" before it from one day
// on ("1+02:03:04"); fractions are dropped, a negative time keeps its sign.
string format_time(double seconds);

// A number of bytes in its largest unit of at least one: "512 b",
// "1.500 kb", "2.000 gb" (units of 1024); out is replaced.
string& AbbreviatedByteFormat3(string& out, int64_t bytes);

// An elapsed time of seconds as format_time writes it; out is replaced.
string& AbbreviatedTimeFormat(string& out, int64_t seconds);

// A limit pair as "hard, soft". A time limit is "undefined" below 0 and
// "unlimited" above 2147483646 seconds, else format_time's text; a byte limit
// is "undefined" below 0 and "unlimited" at INT64_MAX, else
// AbbreviatedByteFormat3's text; a unit limit the same with the plain number.
string& FormatTimeLimits(string& out, int64_t hard, int64_t soft);
string& FormatByteLimits(string& out, int64_t hard, int64_t soft);
string& FormatUnitLimits(string& out, int64_t hard, int64_t soft);
// One limit value in the same forms; out is replaced.
string& FormatTimeLimit(string& out, int64_t value);
string& FormatByteLimit(string& out, int64_t value);
string& FormatUnitLimit(string& out, int64_t value);
