#include "peers/SimMaster.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "peers/PrivateMunge.h"
#include "peers/RawRecord.h"
#include "security/ConnectionAuthenticator.h"
#include "stream/Socket.h"
#include "trans/ConversationSecurity.h"

namespace qwpeers {

SimMaster::SimMaster() = default;

SimMaster::~SimMaster() {
    stop();
}

namespace {
// A central manager that sends orders without waiting for an answer (the
// JobEligible order) opens connections faster than one acceptor takes them;
// a short backlog would drop its connection requests, and each dropped one
// costs the sender a second before the system sends it again.
constexpr int kBacklog = SOMAXCONN;
}  // namespace

bool SimMaster::listenTcp(int port) {
    return listenTcp(port, "127.0.0.1");
}

bool SimMaster::listenTcp(int port, const std::string& address) {
    int bound = -1;
    auto fd = Socket::listenTcp(address.c_str(), port, &bound, kBacklog);
    if (!fd) return false;
    port_ = bound;
    return start(std::move(fd));
}

bool SimMaster::listenUnix(const std::string& path) {
    auto fd = Socket::listenUnix(path.c_str(), kBacklog);
    if (!fd) return false;
    unixPath_ = path;
    return start(std::move(fd));
}

bool SimMaster::start(std::unique_ptr<FileDesc> listener) {
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) return false;
    listener_ = std::move(listener);
    acceptor_ = std::thread([this] { acceptLoop(); });
    return true;
}

void SimMaster::setScript(Script script) {
    std::lock_guard<std::mutex> g(m_);
    script_ = std::move(script);
}

void SimMaster::setRecording(bool on) {
    std::lock_guard<std::mutex> g(m_);
    recording_ = on;
    if (!on) done_.clear();
}

void SimMaster::setEndObserver(EndObserver observer) {
    std::lock_guard<std::mutex> g(m_);
    endObserver_ = std::move(observer);
}

std::vector<ReceivedConversation> SimMaster::conversations() const {
    std::lock_guard<std::mutex> g(m_);
    return done_;
}

size_t SimMaster::count() const {
    std::lock_guard<std::mutex> g(m_);
    return ended_;
}

size_t SimMaster::countOf(AllCommands number) const {
    std::lock_guard<std::mutex> g(m_);
    auto it = endedByNumber_.find(number);
    return it == endedByNumber_.end() ? 0 : it->second;
}

int SimMaster::openConnections() const {
    std::lock_guard<std::mutex> g(m_);
    return open_;
}

int SimMaster::accepted() const {
    std::lock_guard<std::mutex> g(m_);
    return accepted_;
}

std::map<AllCommands, size_t> SimMaster::countsByNumber() const {
    std::lock_guard<std::mutex> g(m_);
    return endedByNumber_;
}

bool SimMaster::waitFor(size_t n, int64_t timeoutMs) const {
    std::unique_lock<std::mutex> lk(m_);
    return cv_.wait_for(lk, std::chrono::milliseconds(timeoutMs),
                        [&] { return ended_ >= n; });
}

void SimMaster::acceptLoop() {
    for (;;) {
        pollfd p[2] = {{listener_->fd(), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) continue;
        if (p[1].revents) return;
        if (!(p[0].revents & POLLIN)) continue;
        int fd = ::accept4(listener_->fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> g(m_);
        if (stopping_) {
            ::close(fd);
            return;
        }
        ++accepted_;
        ++open_;
        openFds_.push_back(fd);
        pending_.emplace_back(fd, ++conversationsBegun_);
        // A conversation may wait on its peer for long: each one that finds
        // no worker free gets a new one.
        if (pending_.size() > static_cast<size_t>(idle_))
            workers_.emplace_back([this] { work(); });
        else
            workCv_.notify_one();
    }
}

void SimMaster::work() {
    std::unique_lock<std::mutex> lk(m_);
    for (;;) {
        ++idle_;
        workCv_.wait(lk, [&] { return stopping_ || !pending_.empty(); });
        --idle_;
        if (pending_.empty()) return;  // stopping
        auto [fd, sequence] = pending_.front();
        pending_.pop_front();
        lk.unlock();
        serve(std::make_unique<FileDesc>(fd), sequence);
        lk.lock();
    }
}

namespace {
// What proves this fixture's answers: the process's security hook, else one
// on the test's MUNGE service (a test that speaks no conversation of its
// own installs none, but the programs it starts seal theirs).
std::shared_ptr<ConversationSecurity> prover() {
    if (auto installed = ConversationSecurity::installed()) return installed;
    static std::shared_ptr<ConversationSecurity> own = []() -> std::shared_ptr<ConversationSecurity> {
        std::string why;
        const std::string socket = PrivateMunge::socket(&why);
        if (socket.empty()) return nullptr;
        ConnectionAuthenticator::Settings settings;
        settings.mungeSocket = socket;
        settings.makeAhead = false;
        return std::make_shared<ConnectionAuthenticator>(std::move(settings));
    }();
    return own;
}

// The proof that goes before the first bytes answering a sealed request;
// empty for a request not sealed (or no MUNGE service to make one).
std::string proof(const ConversationHeader& header, int fd) {
    if (header.credential.empty()) return "";
    auto security = prover();
    std::string bytes, why;
    if (!security || !security->proveAnswer(header, fd, bytes, &why)) return "";
    return bytes;
}
}  // namespace

void SimMaster::serve(std::unique_ptr<FileDesc> fd, int sequence) {
    fd->setTimeout(10000);
    // One conversation after the other while the opening side follows on
    // (docs/wire.md, "Follow-on conversations"), as a daemon's listener
    // serves them.
    for (bool more = true, first = true; more; first = false) {
        more = false;
        bool proved = false;  // this conversation's bytes went, its proof first
        ReceivedConversation rc;
        rc.sequence = sequence;
        rc.followedOn = !first;
        std::string bytes;
        int got = readRecord(*fd, bytes, 1 << 20);
        if (got != 1 && !first) {
            // The opening side closed after a follow-on: the connection's
            // end, no conversation.
            std::lock_guard<std::mutex> g(m_);
            openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd->fd()), openFds_.end());
            --open_;
            return;
        }
        if (got == 1) {
            MemoryReader reader(frame(bytes));
            rc.headerOk = rc.header.decode(reader.stream(), &rc.headerError) != 0;
        } else {
            rc.headerError = "no header record";
        }
        if (rc.headerOk && readRecord(*fd, bytes) == 1) {
            rc.records.push_back(bytes);
            Script script;
            {
                std::lock_guard<std::mutex> g(m_);
                script = script_;
            }
            Answer a = script ? script(rc) : Answer{};
            if (a.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(a.delayMs));
            if (!a.close) {
                std::string out = !a.raw.empty() ? a.raw : a.ack ? frame(xdrInt(*a.ack)) : "";
                // As every daemon answers a sealed request: its proof first.
                if (!out.empty() && a.proved) out = proof(rc.header, fd->fd()) + out;
                if (!out.empty()) {
                    fd->write(out.data(), static_cast<int>(out.size()));
                    proved = true;
                }
                rc.answered = true;
                const std::string mark = xdrInt(ConversationHeader::kFollowOnMark);
                while (readRecord(*fd, bytes) == 1) {
                    if (rc.header.followOn && bytes == mark) {
                        more = true;
                        break;
                    }
                    rc.records.push_back(bytes);
                }
            }
        }
        if (!more) {
            std::lock_guard<std::mutex> g(m_);
            openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd->fd()), openFds_.end());
        }
        // The conversation has ended: closed, or followed on.
        if (!more) fd.reset();
        ended(std::move(rc));
        if (!more) {
            std::lock_guard<std::mutex> g(m_);
            --open_;
        }
        if (more && first) {
            // Only a connection's first mark is answered.
            // The first bytes sent in a conversation begin with its proof.
            const std::string ready = (proved ? std::string() : proof(rc.header, fd->fd())) +
                                      frame(xdrInt(ConversationHeader::kFollowOnReady));
            if (fd->write(ready.data(), static_cast<int>(ready.size())) !=
                static_cast<int>(ready.size())) {
                std::lock_guard<std::mutex> g(m_);
                openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd->fd()),
                               openFds_.end());
                --open_;
                return;
            }
        }
        if (more) {
            std::lock_guard<std::mutex> g(m_);
            sequence = ++conversationsBegun_;
        }
    }
}

void SimMaster::ended(ReceivedConversation rc) {
    EndObserver observer;
    {
        std::lock_guard<std::mutex> g(m_);
        observer = endObserver_;
    }
    if (observer) observer(rc);
    std::lock_guard<std::mutex> g(m_);
    ++ended_;
    if (rc.headerOk) ++endedByNumber_[rc.number()];
    if (recording_) {
        auto at =
            std::upper_bound(done_.begin(), done_.end(), rc.sequence,
                             [](int n, const ReceivedConversation& c) { return n < c.sequence; });
        done_.insert(at, std::move(rc));
    }
    cv_.notify_all();
}

void SimMaster::stop() {
    {
        std::lock_guard<std::mutex> g(m_);
        if (stopping_ && !acceptor_.joinable()) return;
        stopping_ = true;
        for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
    }
    if (wakeFd_ >= 0) {
        uint64_t one = 1;
        ssize_t n = ::write(wakeFd_, &one, sizeof one);
        (void)n;
    }
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> g(m_);
        workers.swap(workers_);
    }
    workCv_.notify_all();
    for (auto& t : workers) t.join();
    listener_.reset();
    if (wakeFd_ >= 0) {
        ::close(wakeFd_);
        wakeFd_ = -1;
    }
    if (!unixPath_.empty()) ::unlink(unixPath_.c_str());
    unixPath_.clear();
}

}  // namespace qwpeers
