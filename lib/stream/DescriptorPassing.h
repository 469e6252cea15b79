// Passing an open descriptor to another process over a connected Unix-domain
// stream socket: one message of two zero bytes that carries the descriptor
// as SCM_RIGHTS ancillary data. The receiver takes exactly one descriptor
// from a well-formed message and closes whatever else arrived with it, so a
// sender cannot leave descriptors behind in the receiving process.
#pragma once

#include <string>

class DescriptorPassing {
  public:
    // The data bytes of the message (both 0).
    static constexpr int kDataBytes = 2;
    // The reason receive gives for data other than the two zero bytes.
    static constexpr const char* kBadData = "Check data is invalid";

    // Sends fd over socket; true when the whole message went.
    static bool send(int socket, int fd, std::string* why);
    // Waits at most timeoutMs (0: no limit) for the message and answers the
    // descriptor it carried (close-on-exec), or -1, saying why: no message,
    // data other than the two zero bytes, a truncated control part, no
    // descriptor, or more than one.
    static int receive(int socket, int timeoutMs, std::string* why);
};
