// One open descriptor (socket, pipe or file) with reads and writes that wait
// at most a settable time, so that a silent peer cannot hold a thread for ever.
#pragma once

#include <sys/socket.h>

#include <memory>

class FileDesc {
  public:
    // Takes over fd; the destructor closes it.
    explicit FileDesc(int fd) noexcept;
    ~FileDesc();
    FileDesc(const FileDesc&) = delete;
    FileDesc& operator=(const FileDesc&) = delete;

    int fd() const noexcept { return fd_; }
    bool isOpen() const noexcept { return fd_ >= 0; }
    // 0, or -1 with errno. Closing a closed descriptor answers 0.
    int close();
    // Gives the descriptor up without closing it.
    int release() noexcept;

    // Milliseconds one read, write, accept or connect may wait for the peer;
    // 0 waits without limit. A time-out fails the call with errno ETIMEDOUT.
    void setTimeout(int ms) noexcept { timeoutMs_ = ms < 0 ? 0 : ms; }
    int timeout() const noexcept { return timeoutMs_; }

    // Bytes read (at least 1), 0 at end of file, -1 on error or time-out.
    int read(void* buffer, int length);
    // Writes all length bytes: length, or -1. A closed peer gives EPIPE, never SIGPIPE.
    int write(const void* buffer, int length);
    // As write, with extra send flags on a socket (a non-socket is written).
    int send(const void* buffer, int length, int flags);
    // One datagram (or what a stream socket has): bytes, or -1. from may be null.
    int recvfrom(void* buffer, int length, int flags, sockaddr* from, socklen_t* fromLength);
    int sendto(const void* buffer, int length, int flags, const sockaddr* to, socklen_t toLength);

    int bind(const sockaddr* address, socklen_t length);
    int listen(int backlog);
    // The next connection (close-on-exec), waiting up to the time-out; null
    // with errno on failure.
    std::unique_ptr<FileDesc> accept(sockaddr* from = nullptr, socklen_t* fromLength = nullptr);
    // Connects within the time-out: 0, or -1 with errno.
    int connect(const sockaddr* address, socklen_t length);

    bool isSocket() const;

    // A new close-on-exec socket, or null with errno.
    static std::unique_ptr<FileDesc> socket(int domain, int type, int protocol);
    // A close-on-exec pipe: ends[0] reads, ends[1] writes. 0, or -1 with errno.
    static int pipe(std::unique_ptr<FileDesc> ends[2]);

  private:
    // 1 ready, 0 time-out (errno ETIMEDOUT), -1 error.
    int waitFor(short events, long long deadlineMs);
    long long deadline() const;
    int writeAll(const void* buffer, int length, int flags);

    int fd_;
    int timeoutMs_ = 0;
    mutable int isSocket_ = -1;  // -1 not yet known
};
