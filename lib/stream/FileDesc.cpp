/*
 * Owns one descriptor and does its input and output under an optional time-out. The calls that may
 * block take one deadline at their start, wait for readiness with waitFor, then try the system
 * call and go round again when it was interrupted or found nothing ready. Because the deadline is
 * fixed once, retries do not lengthen the total wait. Failures come back as -1 or a null pointer
 * with errno set, and new descriptors are made close-on-exec.
 */
#include "stream/FileDesc.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <ctime>

namespace {

// Steady time, so a change of the system clock does not move a deadline.
long long nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// write() on a pipe whose reader is gone raises SIGPIPE; block it for the
// call and swallow the one this write raised, so the process lives on.
ssize_t writeNoSigpipe(int fd, const void* buffer, size_t length) {
    sigset_t pipeSet, oldSet, pending;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    sigpending(&pending);
    // A SIGPIPE that was pending before the write belongs to someone else and must not be
    // swallowed. Pending signals of this kind do not queue, so the two could not be told apart
    // afterwards.
    bool wasPending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipeSet, &oldSet);
    ssize_t n = ::write(fd, buffer, length);
    int saved = errno;
    if (n < 0 && saved == EPIPE && !wasPending) {
        const timespec zero = {0, 0};
        // The zero time-out takes a pending signal without waiting for one.
        while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    // The old mask returns only after the signal was taken; sooner, it would be delivered and
    // could end the process.
    pthread_sigmask(SIG_SETMASK, &oldSet, nullptr);
    // The calls since the write may have changed errno, which the caller reads.
    errno = saved;
    return n;
}

}  // namespace

FileDesc::FileDesc(int fd) noexcept : fd_(fd) {}

FileDesc::~FileDesc() {
    close();
}

int FileDesc::close() {
    if (fd_ < 0) return 0;
    int fd = fd_;
    // Forgotten before the system call, so a second close or the destructor cannot close a number
    // that has since been reused.
    fd_ = -1;
    // A close interrupted by a signal has still released the descriptor on Linux.
    if (::close(fd) < 0 && errno != EINTR) return -1;
    return 0;
}

// Ownership passes to the caller; the destructor then has nothing to close.
int FileDesc::release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

bool FileDesc::isSocket() const {
    // A negative isSocket_ means not asked yet; the answer is kept so that reads and writes do not
    // call fstat each time.
    if (isSocket_ < 0) {
        struct stat st;
        isSocket_ = (fd_ >= 0 && fstat(fd_, &st) == 0 && S_ISSOCK(st.st_mode)) ? 1 : 0;
    }
    return isSocket_ == 1;
}

long long FileDesc::deadline() const {
    // -1 stands for no deadline, which is what a time-out of 0 or less gives.
    return timeoutMs_ > 0 ? nowMs() + timeoutMs_ : -1;
}

// Answers 1 when ready, 0 with ETIMEDOUT when the deadline passed, and -1 when poll failed. A
// negative deadline waits without limit.
int FileDesc::waitFor(short events, long long deadlineMs) {
    for (;;) {
        int wait = -1;
        if (deadlineMs >= 0) {
            // Worked out anew each round: with 5000 ms allowed and a signal after 2000, the next
            // poll gets 3000.
            long long left = deadlineMs - nowMs();
            if (left <= 0) {
                errno = ETIMEDOUT;
                return 0;
            }
            // poll takes an int, so a longer wait is split; when a part runs out, the loop
            // computes what is left.
            wait = left > INT_MAX ? INT_MAX : static_cast<int>(left);
        }
        pollfd p = {fd_, events, 0};
        int r = ::poll(&p, 1, wait);
        if (r > 0) return 1;  // readiness, hang-up or error: the next call tells which
        if (r < 0 && errno != EINTR) return -1;
    }
}

// Answers as soon as some bytes came, perhaps fewer than length; 0 is the end of the stream.
int FileDesc::read(void* buffer, int length) {
    if (fd_ < 0 || length < 0) {
        errno = EBADF;
        return -1;
    }
    long long until = deadline();
    for (;;) {
        if (until >= 0 && waitFor(POLLIN, until) < 1) return -1;
        // Readiness can be gone by the time of the call, so under a deadline a socket is read
        // without blocking and the loop waits again.
        ssize_t n = isSocket() ? ::recv(fd_, buffer, static_cast<size_t>(length),
                                        until >= 0 ? MSG_DONTWAIT : 0)
                               : ::read(fd_, buffer, static_cast<size_t>(length));
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // Reached without a time-out when the descriptor itself is non-blocking: waiting here
            // keeps the loop from spinning.
            if (until < 0 && waitFor(POLLIN, -1) < 0) return -1;
            continue;
        }
        return -1;
    }
}

// Answers length once everything is written, else -1, even if part of the data already went out. A
// length of 0 succeeds without a system call.
int FileDesc::writeAll(const void* buffer, int length, int flags) {
    if (fd_ < 0 || length < 0) {
        errno = EBADF;
        return -1;
    }
    const char* p = static_cast<const char*>(buffer);
    long long until = deadline();
    int done = 0;
    while (done < length) {
        if (until >= 0 && waitFor(POLLOUT, until) < 1) return -1;
        size_t left = static_cast<size_t>(length - done);
        // MSG_NOSIGNAL spares sockets the SIGPIPE; other descriptors have no such flag and need
        // writeNoSigpipe.
        ssize_t n = isSocket() ? ::send(fd_, p + done, left,
                                        flags | MSG_NOSIGNAL | (until >= 0 ? MSG_DONTWAIT : 0))
                               : writeNoSigpipe(fd_, p + done, left);
        if (n > 0) {
            done += static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (until < 0 && waitFor(POLLOUT, -1) < 0) return -1;
            continue;
        }
        return -1;
    }
    return done;
}

int FileDesc::write(const void* buffer, int length) {
    return writeAll(buffer, length, 0);
}

int FileDesc::send(const void* buffer, int length, int flags) {
    return writeAll(buffer, length, flags);
}

int FileDesc::recvfrom(void* buffer, int length, int flags, sockaddr* from, socklen_t* fromLength) {
    if (fd_ < 0 || length < 0) {
        errno = EBADF;
        return -1;
    }
    long long until = deadline();
    for (;;) {
        if (until >= 0 && waitFor(POLLIN, until) < 1) return -1;
        ssize_t n = ::recvfrom(fd_, buffer, static_cast<size_t>(length),
                               flags | (until >= 0 ? MSG_DONTWAIT : 0), from, fromLength);
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR) continue;
        // Unlike in read, without a time-out EAGAIN goes back to the caller, so a non-blocking
        // socket or MSG_DONTWAIT in flags keeps its usual meaning.
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && until >= 0) continue;
        return -1;
    }
}

int FileDesc::sendto(const void* buffer, int length, int flags, const sockaddr* to,
                     socklen_t toLength) {
    if (fd_ < 0 || length < 0) {
        errno = EBADF;
        return -1;
    }
    long long until = deadline();
    for (;;) {
        if (until >= 0 && waitFor(POLLOUT, until) < 1) return -1;
        ssize_t n = ::sendto(fd_, buffer, static_cast<size_t>(length),
                             flags | MSG_NOSIGNAL | (until >= 0 ? MSG_DONTWAIT : 0), to, toLength);
        // One call sends one datagram, so there is no loop over a remainder as in writeAll.
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR) continue;
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && until >= 0) continue;
        return -1;
    }
}

int FileDesc::bind(const sockaddr* address, socklen_t length) {
    return ::bind(fd_, address, length);
}

int FileDesc::listen(int backlog) {
    return ::listen(fd_, backlog);
}

std::unique_ptr<FileDesc> FileDesc::accept(sockaddr* from, socklen_t* fromLength) {
    long long until = deadline();
    for (;;) {
        if (until >= 0 && waitFor(POLLIN, until) < 1) return nullptr;
        int fd = ::accept4(fd_, from, fromLength, SOCK_CLOEXEC | (until >= 0 ? SOCK_NONBLOCK : 0));
        if (fd >= 0) {
            if (until >= 0) {
                // The new connection starts blocking; its own time-out governs it.
                int fl = fcntl(fd, F_GETFL);
                if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
            }
            return std::make_unique<FileDesc>(fd);
        }
        // ECONNABORTED concerns one client that left before it was accepted; the listener goes on
        // to the next.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && until >= 0) continue;
        return nullptr;
    }
}

int FileDesc::connect(const sockaddr* address, socklen_t length) {
    int flags = fcntl(fd_, F_GETFL);
    if (flags < 0) return -1;
    // Made non-blocking for the attempt, so that the time-out and not the system's own limit ends
    // the wait.
    if (fcntl(fd_, F_SETFL, flags | O_NONBLOCK) < 0) return -1;
    int rc = ::connect(fd_, address, length);
    int err = rc == 0 ? 0 : errno;
    // An interrupted connect goes on in the background, so it is waited for like one in progress;
    // calling connect again would fail with EALREADY.
    if (rc < 0 && (err == EINPROGRESS || err == EINTR)) {
        int w = waitFor(POLLOUT, deadline());
        if (w < 1) {
            err = w == 0 ? ETIMEDOUT : errno;
        } else {
            socklen_t len = sizeof(err);
            // Writable means only that the attempt ended. SO_ERROR tells how: 0 for success, or
            // for example ECONNREFUSED.
            if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) < 0) err = errno;
        }
    }
    // The descriptor gets its earlier flags back on success and failure alike; err holds the
    // result because this call may change errno.
    fcntl(fd_, F_SETFL, flags);
    if (err != 0) {
        errno = err;
        return -1;
    }
    return 0;
}

std::unique_ptr<FileDesc> FileDesc::socket(int domain, int type, int protocol) {
    int fd = ::socket(domain, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) return nullptr;
    return std::make_unique<FileDesc>(fd);
}

int FileDesc::pipe(std::unique_ptr<FileDesc> ends[2]) {
    int fds[2];
    // ends[0] is for reading and ends[1] for writing; on failure both stay untouched.
    if (::pipe2(fds, O_CLOEXEC) < 0) return -1;
    ends[0] = std::make_unique<FileDesc>(fds[0]);
    ends[1] = std::make_unique<FileDesc>(fds[1]);
    return 0;
}
