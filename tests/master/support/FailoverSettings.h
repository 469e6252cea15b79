// The failover settings most tests of the manager failover start from.
#pragma once

#include <string>

#include "master/ManagerFailover.h"

namespace mftest {

// The candidates cm1, cm2 and cm3, this machine self, a heartbeat every 10
// and a timeout of 20 (seconds).
ManagerFailover::Settings threeCandidates(const std::string& self);

}  // namespace mftest
