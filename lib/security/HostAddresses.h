// The addresses of a host as the resolver gives them, to compare the peer of
// a connection with the address of the machine it says it is. Answers are
// kept a minute, so that a busy listener does not ask the resolver for every
// conversation.
#pragma once

#include <string>
#include <vector>

namespace host_addresses {

// The addresses of host (a name or a numeric address) in the text form of
// peer_credentials::peerAddress; empty when it resolves to none.
std::vector<std::string> of(const std::string& host);
// Whether address (as peer_credentials::peerAddress writes it) is one of host's.
bool matches(const std::string& host, const std::string& address);
// Whether one of host's addresses is this machine's: a loopback address or
// the address of one of its interfaces.
bool isThisMachine(const std::string& host);
// Forgets what was kept (after the configuration or the resolver changed).
void clear();

}  // namespace host_addresses
