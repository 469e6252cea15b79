/*
 * Ends a listener through a state word, a descriptor that wakes its thread and a condition
 * variable that tells when the thread is gone; close() goes through the three in that order before
 * it releases the descriptors. The two derived classes add how to bind and how to name themselves.
 */
#include "trans/ListenInfo.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "stream/Socket.h"

ListenInfo::ListenInfo() = default;

ListenInfo::~ListenInfo() {
    close();
}

string ListenInfo::identity() {
    return identity_;
}

bool ListenInfo::stop() {
    int expected = LISTENING;
    // A listener still CREATED, or STOPPED by an earlier call, fails the exchange and is not
    // woken.
    if (!state.compare_exchange_strong(expected, STOPPED)) return false;
    std::lock_guard<std::mutex> g(m_);
    if (wakeFd_ >= 0) {
        uint64_t one = 1;
        ssize_t n = ::write(wakeFd_, &one, sizeof one);
        (void)n;
    }
    return true;
}

void ListenInfo::waitStopped() {
    std::unique_lock<std::mutex> lk(m_);
    cv_.wait(lk, [&] { return !threadRunning_; });
}

void ListenInfo::close() {
    stop();
    waitStopped();
    std::lock_guard<std::mutex> g(m_);
    if (socket_) socket_.reset();
    if (wakeFd_ >= 0) {
        ::close(wakeFd_);
        wakeFd_ = -1;
    }
}

InetListenInfo::InetListenInfo(int p, const char* s) : port(p), service(s) {}

InetListenInfo::~InetListenInfo() {
    // Called here as well as in the base, so the thread ends while port, host and the overrides
    // still exist.
    close();
}

string InetListenInfo::identity() {
    if (!identity_.empty()) return identity_;
    string id("port ");
    id += string(port.load());
    return id;
}

std::unique_ptr<FileDesc> InetListenInfo::open() {
    int bound = -1;
    auto fd = Socket::listenTcp(host.empty() ? nullptr : host.c_str(), port.load(), &bound,
                                kBacklog);
    // Port 0 is thus replaced by the port the system chose, which identity() and where() then
    // show.
    if (fd) port.store(bound);
    return fd;
}

string InetListenInfo::where() const {
    string w("TCP port ");
    w += string(port.load());
    return w;
}

UnixListenInfo::UnixListenInfo(const char* p) : path(p) {}

UnixListenInfo::~UnixListenInfo() {
    close();
}

string UnixListenInfo::identity() {
    return identity_.empty() ? path : identity_;
}

std::unique_ptr<FileDesc> UnixListenInfo::open() {
    return Socket::listenUnix(path.c_str(), kBacklog, mode);
}

string UnixListenInfo::where() const {
    string w("Unix socket ");
    w += path;
    return w;
}
