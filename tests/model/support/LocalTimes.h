// Fixed local times for the tests of schedules.
#pragma once

#include <cstdint>
#include <ctime>

namespace modeltest {

// Local midnight of a Monday (2027-01-04).
inline int64_t mondayMidnight() {
    std::tm t{};
    t.tm_year = 127;
    t.tm_mon = 0;
    t.tm_mday = 4;
    t.tm_isdst = -1;
    return static_cast<int64_t>(std::mktime(&t));
}

}  // namespace modeltest
