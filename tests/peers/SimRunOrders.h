// The run orders the simulated schedd sends a startd that is not in its own
// process (kRunStart, kRunEnd), for the schedd's own startd and the startds
// of the clusters it runs pieces across.
#pragma once

#include <string>

#include "peers/SimStartd.h"

namespace qwpeers {

// Sends the order for the machine's run of use (its start, or its end) to
// the startd at host:port, from the address source when one is given, as
// sender speaking version: true once the startd acknowledged it with 1.
bool sendRunOrder(const std::string& sender, int version, const std::string& source,
                  const std::string& host, int port, const std::string& machine,
                  const SimRunUse& use, bool start);

}  // namespace qwpeers
