/*
 * Hands an open descriptor from one process to another over a Unix-domain socket. send builds a
 * message of two zero bytes with the descriptor as control data; receive reads one message,
 * gathers all descriptors in it, and only then judges it. Whatever is refused after that point
 * goes through one closing step, so no descriptor stays open unnoticed.
 */
#include "stream/DescriptorPassing.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

// Room for more descriptors than the one expected, so that extra ones
// arrive here and are closed instead of being dropped unseen.
constexpr int kRoomFor = 8;

std::string failure(const char* what, int err) {
    return std::string(what) + ": " + std::strerror(err);
}

}  // namespace

// fd stays open here and remains the caller's: the receiver gets a descriptor of its own for the
// same open file.
bool DescriptorPassing::send(int socket, int fd, std::string* why) {
    char data[kDataBytes] = {0, 0};
    iovec iov{data, sizeof data};
    // The union gives the byte buffer the alignment that a cmsghdr needs.
    union {
        cmsghdr align;
        char buffer[CMSG_SPACE(sizeof(int))];
    } control;
    std::memset(&control, 0, sizeof control);
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.buffer;
    msg.msg_controllen = sizeof control.buffer;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
    for (;;) {
        ssize_t n = ::sendmsg(socket, &msg, MSG_NOSIGNAL);
        if (n == kDataBytes) return true;
        if (n < 0 && errno == EINTR) continue;
        if (why) *why = n < 0 ? failure("sendmsg", errno) : "only part of the message was sent";
        return false;
    }
}

int DescriptorPassing::receive(int socket, int timeoutMs, std::string* why) {
    // With no limit there is no poll, and recvmsg below does the waiting.
    if (timeoutMs > 0) {
        pollfd p{socket, POLLIN, 0};
        int rc;
        do {
            rc = ::poll(&p, 1, timeoutMs);
        } while (rc < 0 && errno == EINTR);
        if (rc == 0) {
            if (why) *why = "no descriptor came in time";
            return -1;
        }
        if (rc < 0) {
            if (why) *why = failure("poll", errno);
            return -1;
        }
    }
    // Larger than the two bytes expected, so that a longer message shows in n and is refused. The
    // fill is not zero, so a zero found later must have been received.
    char data[32];
    std::memset(data, 'a', sizeof data);
    iovec iov{data, sizeof data};
    union {
        cmsghdr align;
        char buffer[CMSG_SPACE(sizeof(int) * kRoomFor)];
    } control;
    std::memset(&control, 0, sizeof control);
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.buffer;
    msg.msg_controllen = sizeof control.buffer;
    ssize_t n;
    do {
        n = ::recvmsg(socket, &msg, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (why) *why = failure("recvmsg", errno);
        return -1;
    }

    // Every descriptor that arrived, whatever the message looks like.
    std::vector<int> fds;
    // A truncated control part means that something sent did not fit, so the message is refused
    // even if one descriptor came through.
    bool wellFormed = (msg.msg_flags & MSG_CTRUNC) == 0;
    int rightsMessages = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) {
            wellFormed = false;
            continue;
        }
        ++rightsMessages;
        // A length below the bare header would make the subtraction below wrap to a huge count.
        if (c->cmsg_len < CMSG_LEN(0)) {
            wellFormed = false;
            continue;
        }
        // With a 16-byte header and 4-byte ints, a length of 24 gives (24 - 16) / 4 = 2
        // descriptors.
        size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int fd;
            // Copied bytewise, since control data need not be aligned for an int.
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
            fds.push_back(fd);
        }
        if (c->cmsg_len != CMSG_LEN(sizeof(int))) wellFormed = false;
    }
    // Closes all that was gathered; every refusal from here on must go through it.
    auto refuse = [&](const char* reason) {
        for (int fd : fds) ::close(fd);
        if (why) *why = reason;
        return -1;
    };
    if (n == 0 && fds.empty()) return refuse("the connection ended before a descriptor came");
    // Data is judged before descriptors, so a message wrong in both gets kBadData.
    if (n != kDataBytes || data[0] != 0 || data[1] != 0)
        return refuse(kBadData);
    if (!wellFormed || rightsMessages != 1 || fds.size() != 1)
        return refuse(fds.empty() ? "the message carried no descriptor"
                                  : "the message did not carry exactly one descriptor");
    // The caller now owns the descriptor and must close it.
    return fds.front();
}
