// Who holds a local port: for the message of a daemon that cannot take its
// own, so that an operator learns which user (and, where this process may
// see it, which process) sits on it. Read from /proc.
#pragma once

#include <string>

namespace port_holder {

// "uid U (name), process P (program)" for the socket bound to the local
// port (a listening one for TCP, any for UDP), the process left out where it
// cannot be seen; "" when none is found.
std::string describe(int port, bool tcp);

}  // namespace port_holder
