// A loopback TCP port that refuses connections for as long as the object
// lives: bound and never listened on, so that no other process of the
// machine can take it meanwhile (a port freed at once, after a bind to port
// 0, could be taken by a test running beside). A port of one's own is held
// the same way from when its listener closes until it is released.
#pragma once

namespace qwpeers {

class HeldPort {
  public:
    HeldPort();
    // Holds the given port (one this process just stopped listening on).
    explicit HeldPort(int port);
    ~HeldPort();
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;

    // The port; -1 when none could be bound.
    int port() const { return port_; }
    // Lets the port go, for a listener of this process to take again.
    void release();

  private:
    int fd_ = -1;
    int port_ = -1;
};

}  // namespace qwpeers
