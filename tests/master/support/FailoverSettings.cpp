/*
 * Builds a new Settings on every call, so a test may alter its copy freely.
 */
#include "master/support/FailoverSettings.h"

namespace mftest {

ManagerFailover::Settings threeCandidates(const std::string& self) {
    ManagerFailover::Settings s;
    s.candidates = {"cm1", "cm2", "cm3"};
    s.self = self;
    s.heartbeat = 10;
    s.timeout = 20;
    return s;
}

}  // namespace mftest
