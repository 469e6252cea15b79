// The reasons KsReasons listed in the test's last placement, as the tests
// read them.
#pragma once

#include <string>

#include "cm/ks/KsReasons.h"

namespace kstest {

// Whether a listed reason is the text, letter for letter.
inline bool listed(const std::string& text) {
    for (const string& r : KsReasons::listed())
        if (r.str() == text) return true;
    return false;
}

// Every listed reason, run together, for a failure's message.
inline std::string reasons() {
    std::string out;
    for (const string& r : KsReasons::listed()) out += r.str();
    return out;
}

}  // namespace kstest
