/*
 * Runs one thread that polls a UDP socket, reads one datagram at a time and passes it, with both
 * addresses, to the handler. open() must come first, since start() refuses to run without a
 * socket; the handler is stored before the thread exists and is then called on it without a lock.
 * A stop flag ends the loop, while running_ and thread_, both under m_, tell stop() whether there
 * is a thread to wait for and whether it is the caller.
 */
#include "trans/DatagramListener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "log/Log.h"
#include "stream/Socket.h"
#include "thread/Thread.h"
#include "trans/RefusalLog.h"

namespace {

// The largest payload of a UDP datagram.
constexpr size_t kMaxDatagram = 65507;
// How often the thread looks at its stop flag while nothing arrives.
constexpr int kPollMillis = 200;

std::string ipv4Text(const in_addr& a) {
    char text[INET_ADDRSTRLEN] = {};
    return ::inet_ntop(AF_INET, &a, text, sizeof text) ? text : "";
}

}  // namespace

DatagramListener::~DatagramListener() {
    stop();
}

bool DatagramListener::open(const std::string& host, int port) {
    socket_ = Socket::bindUdp(host.c_str(), port, &port_);
    return socket_ != nullptr;
}

bool DatagramListener::start(Handler handler) {
    if (!socket_) return false;
    handler_ = std::move(handler);
    {
        // Set before the thread exists, so a stop() that comes before run() has begun still waits
        // for it.
        std::lock_guard<std::mutex> g(m_);
        running_ = true;
    }
    int rc = Thread::start(Thread::default_attrs, &DatagramListener::threadMain, this, 0,
                           "DatagramListener");
    if (rc < 0) {
        dprintfx(dbg::ALWAYS, "DatagramListener: cannot start the listener thread, rc = %d.\n", rc);
        std::lock_guard<std::mutex> g(m_);
        running_ = false;
        return false;
    }
    return true;
}

void DatagramListener::stop() {
    stop_.store(true);
    std::unique_lock<std::mutex> lk(m_);
    // A handler that ends the process stops the listener from its own thread.
    if (running_ && thread_ == std::this_thread::get_id()) return;
    // The socket is closed only after the thread is gone, since run() uses it without a lock;
    // before any start() the wait ends at once.
    cv_.wait(lk, [&] { return !running_; });
    lk.unlock();
    socket_.reset();
}

void DatagramListener::threadMain(void* self) {
    auto* l = static_cast<DatagramListener*>(self);
    l->run();
    std::lock_guard<std::mutex> g(l->m_);
    // Cleared and notified under m_, so the waiter, which may destroy the listener next, cannot
    // return before this thread has finished with cv_.
    l->running_ = false;
    l->cv_.notify_all();
}

void DatagramListener::run() {
    {
        std::lock_guard<std::mutex> g(m_);
        thread_ = std::this_thread::get_id();
    }
    std::string bytes, peer, local;
    while (!stop_.load()) {
        int ready;
        {
            // Waiting holds neither control nor the Configuration lock.
            BlockingSection blocked("void DatagramListener::run()");
            pollfd p{socket_->fd(), POLLIN, 0};
            ready = ::poll(&p, 1, kPollMillis);
        }
        if (refusals_) refusals_->roll();
        // A time-out gives 0 and an error -1; both go round again, so an idle thread reads the
        // stop flag about every 200 ms.
        if (ready <= 0 || stop_.load()) continue;
        if (receiveOne(bytes, peer, local)) handler_(bytes, peer, local);
    }
}

bool DatagramListener::receiveOne(std::string& bytes, std::string& peer, std::string& local) {
    // One byte more than the limit, so a read of 65508 bytes would show as too long even without
    // MSG_TRUNC.
    std::vector<char> buffer(kMaxDatagram + 1);
    sockaddr_in from{};
    char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    iovec iov{buffer.data(), buffer.size()};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // poll() can report a datagram that is then discarded, for a bad checksum for instance; a
    // blocking read would then wait outside the BlockingSection, where the stop flag is not looked
    // at.
    ssize_t n = ::recvmsg(socket_->fd(), &msg, MSG_DONTWAIT);
    if (n < 0) return false;
    if ((msg.msg_flags & MSG_TRUNC) != 0 || static_cast<size_t>(n) > kMaxDatagram) {
        const std::string sender = ipv4Text(from.sin_addr);
        const std::string line = qw_format(
            "DatagramListener: a datagram from %s longer than %zu bytes dropped.\n",
            sender.c_str(), kMaxDatagram);
        if (refusals_)
            refusals_->note(sender, line);
        else
            dprintfx(dbg::ALWAYS, "%s", line.c_str());
        return false;
    }
    // The address it was sent to; without one (no IP_PKTINFO) the socket's own.
    std::string to;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO &&
            c->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            to = ipv4Text(info.ipi_addr);
        }
    }
    if (to.empty()) {
        sockaddr_in own{};
        socklen_t len = sizeof own;
        if (::getsockname(socket_->fd(), reinterpret_cast<sockaddr*>(&own), &len) == 0)
            to = ipv4Text(own.sin_addr);
    }
    bytes.assign(buffer.data(), static_cast<size_t>(n));
    peer = ipv4Text(from.sin_addr);
    local = to + ":" + std::to_string(port_);
    return true;
}
