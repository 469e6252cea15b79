// The date words of qwsummary's ranges: the two forms of a day, at its
// start or its last second, a count of seconds, and words that are no date.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "commands/lib/submit/Qwsummary.h"

namespace {

TEST(QwsummaryDate, WordsAndTheTimesTheyGive) {
    setenv("TZ", "UTC", 1);
    tzset();
    constexpr int64_t kDay = 1796083200;  // 12/01/2026 00:00 UTC
    struct Case {
        const char* word;
        bool endOfDay;
        int64_t when;
    } cases[] = {
        {"12/01/2026", false, kDay},
        {"12/01/2026", true, kDay + 86399},
        {"12/01/26", false, kDay},
        {"1/5/70", false, 4 * 86400},
        {"02/28/1999", false, 920160000},
        {"1796083200", true, kDay},  // seconds are taken as they are
        {"0", false, 0},
        {"02/31/2026", false, -1},  // no such day
        {"13/01/2026", false, -1},
        {"12/01/226", false, -1},
        {"12-01-2026", false, -1},
        {"12/01", false, -1},
        {"", false, -1},
        {"-5", false, -1},
        {"1234567890123456789", false, -1},
    };
    for (const Case& c : cases) EXPECT_EQ(summary_date(c.word, c.endOfDay), c.when) << c.word;
}

}  // namespace
