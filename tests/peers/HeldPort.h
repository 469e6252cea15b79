// A loopback TCP port that refuses connections for as long as the object
// lives: bound and never listened on, so that no other process of the
// machine can take it meanwhile (a port freed at once, after a bind to port
// 0, could be taken by a test running beside).
#pragma once

namespace qwpeers {

class HeldPort {
  public:
    HeldPort();
    ~HeldPort();
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;

    // The port; -1 when none could be bound.
    int port() const { return port_; }

  private:
    int fd_ = -1;
    int port_ = -1;
};

}  // namespace qwpeers
