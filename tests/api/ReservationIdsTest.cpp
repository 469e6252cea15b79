// Reservation ids as users write them and their full forms, and the times
// of the reservation commands.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "api/ApiProcess.h"
#include "api/ReservationApi.h"

namespace {

namespace kind = reservation_id_kind;

// The environment is set before the process object is destroyed, so that the next one made starts
// under the machine name tester, the host put before short ids. tzset makes the C library take up
// UTC, which lets local times be compared with timegm. Destroying the object again at the end
// keeps it from later tests.
class ReservationIds : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("QW_MACHINE_NAME", "tester", 1);
        setenv("TZ", "UTC", 1);
        tzset();
        ApiProcess::destroy();
    }
    void TearDown() override { ApiProcess::destroy(); }
};

// oid is the occurrence number that formFullRid must report, or -1 when the id names none.
struct IdCase {
    const char* text;
    int kind;
    const char* full;  // "" when it cannot be completed
    int oid;
};

TEST_F(ReservationIds, AreClassifiedAndCompleted) {
    // The host may itself contain dots: in hostA.x.y.12 only the last part is the number, and .r
    // is added. Leading zeros go, so 012.r becomes tester.12.r. The number 0 is refused as a
    // reservation but accepted as an occurrence, as in 12.r.0. 99999999999 is too large for a
    // 32-bit int.
    const IdCase cases[] = {
        {"12", kind::PLAIN, "tester.12.r", -1},
        {"12.r", kind::MARKED, "tester.12.r", -1},
        {"hostA.12.r", kind::MARKED, "hostA.12.r", -1},
        {"hostA.x.y.12", kind::PLAIN, "hostA.x.y.12.r", -1},
        {"hostA.12.r.5", kind::OCCURRENCE, "hostA.12.r.5", 5},
        {"12.r.0", kind::OCCURRENCE, "tester.12.r.0", 0},
        {"012.r", kind::MARKED, "tester.12.r", -1},
        {"", kind::INVALID, "", -1},
        {"r", kind::INVALID, "", -1},
        {"hostA", kind::INVALID, "", -1},
        {"hostA.12.x", kind::INVALID, "", -1},
        {"12.r.x", kind::INVALID, "", -1},
        {"0.r", kind::INVALID, "", -1},
        {"hostA..12", kind::INVALID, "", -1},
        {"12.", kind::INVALID, "", -1},
        {"12 .r", kind::INVALID, "", -1},
        {"99999999999.r", kind::INVALID, "", -1},
    };
    for (const IdCase& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseReservationIdType(c.text), c.kind);
        string id = c.text;
        // Starts at 7, which no case expects, so that the -1 of an id without an occurrence must
        // really have been written.
        int oid = 7;
        const int rc = formFullRid(id, oid);
        if (*c.full) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(std::string(id.c_str()), c.full);
            EXPECT_EQ(oid, c.oid);
        } else {
            EXPECT_LT(rc, 0);
            // On failure the id is left just as the user wrote it.
            EXPECT_EQ(std::string(id.c_str()), c.text);
        }
        // The form without an occurrence refuses an id that has one.
        string plain = c.text;
        EXPECT_EQ(formFullRid(plain) == 0, *c.full && c.oid < 0);
    }
    EXPECT_EQ(parseReservationIdType(nullptr), kind::INVALID);
}

// tm counts years from 1900 and months from 0, so December 2030 is stored as 130 and 11. timegm
// reads the fields as UTC whatever the time zone is set to.
int64_t utc(int y, int mo, int d, int h, int mi) {
    tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    return static_cast<int64_t>(timegm(&t));
}

TEST_F(ReservationIds, TimesAreReadInTheirThreeFormsAndNothingElse) {
    const time_t now = time(nullptr);
    tm today{};
    gmtime_r(&now, &today);
    const int year = today.tm_year + 1900;
    // A time alone takes today's date, and a month and day take the current year. Two-digit years
    // fall in either century: 30 is 2030, 99 is 1999. 02/29 is accepted for 2032, a leap year, and
    // refused for 2031 instead of rolling over into March. 24:00 and 10:60 lie just past the
    // allowed ranges.
    struct Case {
        const char* text;
        int64_t at;
    } cases[] = {
        {"10:30", utc(year, today.tm_mon + 1, today.tm_mday, 10, 30)},
        {"  07/04 9:05 ", utc(year, 7, 4, 9, 5)},
        {"12/31/30 23:59", utc(2030, 12, 31, 23, 59)},
        {"01/02/99 00:00", utc(1999, 1, 2, 0, 0)},
        {"02/29/2032 12:00", utc(2032, 2, 29, 12, 0)},
        {"02/29/2031 12:00", -1},
        {"04/31/2031 12:00", -1},
        {"13/01/2031 12:00", -1},
        {"24:00", -1},
        {"10:60", -1},
        {"1000", -1},
        {"10:", -1},
        {"10:30:15", -1},
        {"07/04", -1},
        {"07-04 10:30", -1},
        {"07/04/123 10:30", -1},
        {"tomorrow 10:30", -1},
        {"", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(cvt_dateTime_to_utc(c.text, "test"), c.at);
    }
    EXPECT_EQ(cvt_dateTime_to_utc(nullptr, "test"), -1);
}

TEST_F(ReservationIds, AnswerCodesHaveTheirNames) {
    EXPECT_STREQ(reservation_rc(0), "RESERVATION_OK");
    EXPECT_STREQ(reservation_rc(-19), "RESERVATION_NO_PERMISSION");
    EXPECT_STREQ(reservation_rc(-5), "RESERVATION_API_CANT_CONNECT");
    EXPECT_STREQ(reservation_rc(-4), "RESERVATION_UNKNOWN_ERROR");
}

}  // namespace
