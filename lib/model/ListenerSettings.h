// The bounds of a daemon's listeners as the cluster's configuration sets
// them (MAX_CONVERSATIONS, DESCRIPTOR_RESERVE, CONVERSATIONS_PER_USER,
// RESERVED_CONVERSATIONS, FIRST_RECORD_TIMEOUT), applied to the process at
// every configuration, so that every daemon bounds its conversations alike.
#pragma once

class NetProcess;
class QwCluster;

namespace listener_settings {

// Sets the process's bounds from the cluster record and logs them (PARAMS).
void apply(NetProcess& process, const QwCluster& cluster);

}  // namespace listener_settings
