// What the end-to-end tests tell the daemon and the simulated peers so that
// the example cluster's schedd and machines are played on loopback.
#pragma once

#include <string>

#include "peers/SimMaster.h"

namespace e2e {

// What a schedd answers the orders of its reset: an empty job list for
// send-all-jobs, 1 for the others.
qwpeers::SimMaster::Script answerReset();

// The administration file's text with its schedd_port and startd_port set to
// the given ports (a negative port leaves its keyword as it is); with
// scheddAddress the schedd machine is also reached at 127.0.0.1.
std::string withPeerPorts(const std::string& admin, int scheddPort, int startdPort,
                          bool scheddAddress);

// withPeerPorts (the schedd reached at 127.0.0.1) and two clusters: c1, this
// one, and c2, whose central manager (127.0.0.1, port 1) cannot be reached.
std::string withUnreachableCluster(const std::string& admin, int scheddPort, int startdPort);

}  // namespace e2e
