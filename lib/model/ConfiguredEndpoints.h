// Where a machine's daemons listen, as the installed configuration says: the
// address and ports the record was given win, each on its own; else the
// machine's stanza (address, schedd_port, startd_port, master_port) and the
// cluster's ports. The daemons install it as their machine queues' resolver.
#pragma once

#include "trans/MachineQueue.h"

namespace configured_endpoints {

bool resolve(Machine& machine, QueueKind kind, QueueEndpoint& where);
// Makes resolve the resolver of every machine queue.
void install();

}  // namespace configured_endpoints
