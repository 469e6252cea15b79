#include "trans/NetProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <deque>
#include <thread>
#include <unordered_map>

#include "log/Log.h"
#include "stream/NetRecordStream.h"
#include "stream/PortHolder.h"
#include "stream/Socket.h"
#include "thread/Clock.h"
#include "thread/SemaphoreConfig.h"
#include "thread/Thread.h"
#include "thread/ThreadControl.h"
#include "trans/AllCommands.h"
#include "trans/ConversationBudget.h"
#include "trans/ConversationSecurity.h"
#include "trans/ConversationShares.h"
#include "trans/ConversationStream.h"
#include "trans/DatagramListener.h"
#include "trans/Machine.h"
#include "trans/MachineQueue.h"

NetProcess* NetProcess::theNetProcess = nullptr;

namespace {
// The signals the signal thread takes.
const int kFrameworkSignals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM,
                                 SIGUSR1, SIGUSR2, SIGTSTP, SIGCONT};
// Sent to the signal thread to make it look at its stop flag.
const int kWakeSignal = SIGUSR2;

sigset_t frameworkSet() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kFrameworkSignals) sigaddset(&set, sig);
    return set;
}

// Gives up what the framework's thread start took before a thread says it has
// ended: whoever waits for that may end the process, and the locks with it.
void releaseThreadHolds(const char* caller) {
    ThreadControl::lose();
    SemaphoreConfig::process().releaseAll(caller);
}

// The process object whose conversation the calling thread serves.
thread_local NetProcess* t_conversationOf = nullptr;

// Who a connection still sending its header is counted as, for the share of
// the listener's room: its address on TCP, its user on a Unix-domain socket
// (the kernel says who it is).
std::string arrivalFrom(int fd, const sockaddr_storage& addr, socklen_t len) {
    char host[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET && len >= sizeof(sockaddr_in)) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&addr)->sin_addr, host,
                  sizeof host);
        return host;
    }
    if (addr.ss_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_addr, host,
                  sizeof host);
        return host;
    }
    ucred cred{};
    socklen_t credLen = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &credLen) == 0)
        return "uid " + std::to_string(cred.uid);
    return "a local process";
}

std::string peerText(const sockaddr_storage& addr, socklen_t len) {
    char host[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET && len >= sizeof(sockaddr_in)) {
        auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
        inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
        return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
    }
    if (addr.ss_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
        auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
        inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
        return std::string("[") + host + "]:" + std::to_string(ntohs(a->sin6_port));
    }
    return "a local process";
}
}  // namespace

// A connection accepted by a listener whose header has not fully arrived:
// its bytes so far and when the header is due. It costs a descriptor and
// these bytes, no thread.
struct NetProcess::Arrival {
    int fd = -1;
    std::string peer;
    std::string from;  // whose share of the listener's room it takes
    int64_t accepted = 0;  // steady milliseconds
    int64_t due = 0;
    std::string bytes;
    bool ended = false;  // the peer closed its side
    bool read = false;   // its descriptor has been polled at least once
};

namespace {
int64_t steadyNow() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Log lines about connections a listener closes or refuses before serving
// them: the first few of each second one by one, the rest counted.
class CloseLog {
  public:
    explicit CloseLog(std::string listener) : listener_(std::move(listener)) {}
    void note(const std::string& line) {
        std::lock_guard<std::mutex> g(m_);
        rollLocked();
        if (++inSecond_ <= kPerSecond)
            dprintfx(dbg::ALWAYS, "%s", line.c_str());
        else
            ++untold_;
    }
    void roll() {
        std::lock_guard<std::mutex> g(m_);
        rollLocked();
    }

  private:
    void rollLocked() {
        int64_t now = steadyNow();
        if (now - secondStart_ < 1000) return;
        if (untold_ > 0)
            dprintfx(dbg::ALWAYS,
                     "NetProcess: %s: %lld more connections closed before they were served.\n",
                     listener_.c_str(), static_cast<long long>(untold_));
        untold_ = 0;
        inSecond_ = 0;
        secondStart_ = now;
    }

    static constexpr int kPerSecond = 10;
    std::mutex m_;
    const std::string listener_;
    int64_t secondStart_ = 0;
    int inSecond_ = 0;
    long long untold_ = 0;
};
}  // namespace

// What a listener and the conversations it started share: how many of them
// are being served and who holds them, and the listener's wake-up, so that
// a conversation that ends lets a listener at its bound accept again.
struct NetProcess::ListenerSlots {
    explicit ListenerSlots(const std::string& listener) : name(listener) {}
    const std::string name;
    ConversationShares shares;
    std::mutex m;
    int served = 0;
    int wakeFd = -1;  // closed by the listener when it ends
    void ended() {
        std::lock_guard<std::mutex> g(m);
        --served;
        if (wakeFd >= 0) {
            uint64_t one = 1;
            ssize_t n = ::write(wakeFd, &one, sizeof one);
            (void)n;
        }
    }
};

struct NetProcess::Conversation {
    std::unique_ptr<FileDesc> fd;
    std::string peer;
    std::string received;  // the header record and whatever came after it
    std::shared_ptr<ListenerSlots> slots;
    std::string place;  // the share it holds among its listener's; empty: none
};

namespace {
// The longest header record a listener reads before it serves a
// conversation; a header is far shorter (names of 255 bytes, a credential
// of 16 KiB).
constexpr size_t kMaxHeaderBytes = 65536;

// 1 when bytes begin with a whole record (every fragment up to the last one
// present), 0 while it is incomplete.
int headerRecordComplete(const std::string& bytes) {
    size_t at = 0;
    while (at + 4 <= bytes.size()) {
        const auto* b = reinterpret_cast<const unsigned char*>(bytes.data() + at);
        uint32_t mark = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
        size_t length = mark & 0x7fffffffu;
        if (bytes.size() - at - 4 < length) return 0;
        at += 4 + length;
        if (mark & 0x80000000u) return 1;
    }
    return 0;
}

int descriptorLimit() {
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return INT32_MAX;
    return r.rlim_cur > static_cast<rlim_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(r.rlim_cur);
}
}  // namespace

NetProcess::NetProcess() {
    streamListener_.setIdentity("stream listener");
    unixListener_.setIdentity("Unix listener");
}

NetProcess::~NetProcess() {
    // Only when main() never ran to its end: nothing may outlive the object.
    streamListener_.close();
    unixListener_.close();
    stopDgramListener();
    waitConversations(Clock::nowMillis(), true);
    stopWorkers();
    stopSignalThread();
    if (theNetProcess == this) theNetProcess = nullptr;
}

int NetProcess::main(int argc, char** argv) {
    theNetProcess = this;
    sigset_t set = frameworkSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);

    const char* failed = nullptr;
    if (initialize(argc, argv) < 0)
        failed = "initialize";
    else if (config() < 0)
        failed = "config";
    if (!failed) {
        set_sigs();
        int rc =
            Thread::start(Thread::default_attrs, &NetProcess::signalMain, this, 0, "SignalThread");
        if (rc < 0) {
            failed = "the signal thread";
        } else {
            std::lock_guard<std::mutex> g(sigMutex_);
            sigStarted_ = true;
        }
    }
    if (!failed && startThreads() < 0) failed = "startThreads";

    int status = 0;
    if (failed) {
        dprintfx(dbg::ALWAYS, "NetProcess: start-up failed in %s.\n", failed);
        status = 1;
        shutdown();
    }
    {
        BlockingSection blocked("virtual int NetProcess::main(int, char**)");
        std::unique_lock<std::mutex> lk(lifeMutex_);
        lifeCv_.wait(lk, [&] { return ended_; });
        lk.unlock();
        // A conversation that called shutdown() itself is still on its way out.
        std::unique_lock<std::mutex> conv(convMutex_);
        convCv_.wait(conv, [&] { return conversations_ == 0; });
    }
    stopSignalThread();
    return status;
}

int NetProcess::initialize(int, char**) {
    return 0;
}

int NetProcess::config() {
    return 0;
}

void NetProcess::set_sigs() {
    registerSignal(SIGINT);
    registerSignal(SIGTERM);
}

int NetProcess::startThreads() {
    int rc = 0;
    if (netprocessStreamPort() >= 0 && startStreamConnectionThread() < 0) rc = -1;
    const char* path = netprocessUnixPath();
    if (rc == 0 && path && *path && startUnixConnectionThread() < 0) rc = -1;
    return rc;
}

int NetProcess::netprocessStreamPort() {
    return -1;
}

const char* NetProcess::netprocessUnixPath() {
    return nullptr;
}

bool NetProcess::admitConversation(const ConversationHeader&, NetRecordStream&, std::string*) {
    return true;
}

Machine* NetProcess::conversationMachine(const ConversationHeader& header) {
    return Machine::get_machine(header.sender.c_str());
}

void NetProcess::setShutdownLimits(int64_t conversationMillis, int64_t drainMillis) {
    conversationLimit_.store(conversationMillis < 0 ? 0 : conversationMillis);
    drainLimit_.store(drainMillis < 0 ? 0 : drainMillis);
}

bool NetProcess::inDescriptorReserve(int fd) const {
    const int reserve = descriptorReserve_.load();
    return reserve > 0 && fd >= descriptorLimit() - reserve;
}

int NetProcess::activeConversations() const {
    std::lock_guard<std::mutex> g(convMutex_);
    return conversations_;
}

int NetProcess::conversationWorkers() const {
    std::lock_guard<std::mutex> g(convMutex_);
    return workers_;
}

int NetProcess::idleConversationWorkers() const {
    std::lock_guard<std::mutex> g(convMutex_);
    return static_cast<int>(idleWorkers_.size());
}

// ---------------------------------------------------------------- signals

void NetProcess::registerSignal(int sig) {
    if (sig > 0 && sig < 64) registered_.fetch_or(uint64_t{1} << sig);
}

void NetProcess::handleSigint() {
    shutdown();
}
void NetProcess::handleSigterm() {
    shutdown();
}
void NetProcess::handleSighup() {}
void NetProcess::handleSigquit() {}
void NetProcess::handleSigtstp() {}
void NetProcess::handleSigusr1() {}
void NetProcess::handleSigusr2() {}
void NetProcess::handleSigcont() {}
void NetProcess::handleSigpipe() {}
void NetProcess::signalArrived(int) {}

void NetProcess::signalMain(void* process) {
    static_cast<NetProcess*>(process)->signalLoop();
}

void NetProcess::signalLoop() {
    {
        std::lock_guard<std::mutex> g(sigMutex_);
        sigHandle_ = pthread_self();
        sigRunning_ = true;
    }
    sigset_t set = frameworkSet();
    while (!sigStop_.load()) {
        int sig = 0;
        int rc;
        {
            BlockingSection blocked("void NetProcess::signalLoop()");
            rc = sigwait(&set, &sig);
            if (rc == 0 && !sigStop_.load() && (registered_.load() & (uint64_t{1} << sig)))
                signalArrived(sig);
        }
        if (sigStop_.load()) break;
        if (rc == 0) dispatchSignal(sig);
    }
    releaseThreadHolds("void NetProcess::signalLoop()");
    std::lock_guard<std::mutex> g(sigMutex_);
    sigRunning_ = false;
    sigEnded_ = true;
    sigCv_.notify_all();
}

void NetProcess::dispatchSignal(int sig) {
    if (!(registered_.load() & (uint64_t{1} << sig))) {
        // Nobody asked for it: what the system would have done.
        if (sig == SIGCONT) return;
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        sigaction(sig, &dfl, nullptr);
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, sig);
        pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
        raise(sig);
        pthread_sigmask(SIG_BLOCK, &one, nullptr);
        return;
    }
    switch (sig) {
        case SIGINT:
            handleSigint();
            break;
        case SIGTERM:
            handleSigterm();
            break;
        case SIGHUP:
            handleSighup();
            break;
        case SIGQUIT:
            handleSigquit();
            break;
        case SIGTSTP:
            handleSigtstp();
            break;
        case SIGUSR1:
            handleSigusr1();
            break;
        case SIGUSR2:
            handleSigusr2();
            break;
        case SIGCONT:
            handleSigcont();
            break;
        default:
            break;
    }
}

void NetProcess::stopSignalThread() {
    std::unique_lock<std::mutex> lk(sigMutex_);
    if (!sigStarted_ || sigEnded_) return;
    sigStop_.store(true);
    if (sigRunning_) {
        // From a handler: the loop ends when the handler returns.
        if (pthread_equal(pthread_self(), sigHandle_)) return;
        // The thread holds sigMutex_ to say it ended, so its handle is valid here.
        pthread_kill(sigHandle_, kWakeSignal);
    }
    // Not yet running: it sees the flag before it waits.
    lk.unlock();
    BlockingSection blocked("void NetProcess::stopSignalThread()");
    lk.lock();
    sigCv_.wait(lk, [&] { return sigEnded_; });
}

// ---------------------------------------------------------------- listeners

int NetProcess::startStreamConnectionThread() {
    streamListener_.port.store(netprocessStreamPort());
    return startListenerThread(streamListener_);
}

int NetProcess::startDgramConnectionThread(int port, const std::string& host) {
    if (shuttingDown_.load()) return -1;
    auto listener = std::make_unique<DatagramListener>();
    listener->setRefusals(&refusals_);
    if (!listener->open(host, port)) {
        const int err = errno;
        const std::string holder = err == EADDRINUSE ? port_holder::describe(port, false) : "";
        dprintfx(dbg::ALWAYS, "NetProcess: cannot listen for datagrams on UDP port %d%s%s: %s%s%s.\n",
                 port, host.empty() ? "" : " of ", host.c_str(), strerror(err),
                 holder.empty() ? "" : "; the port is held by ", holder.c_str());
        return -1;
    }
    const int bound = listener->port();
    if (!listener->start([this](const std::string& bytes, const std::string& peer,
                                const std::string& local) { serveDatagram(bytes, peer, local); }))
        return -1;
    {
        std::lock_guard<std::mutex> g(dgramMutex_);
        dgramListener_ = std::move(listener);
    }
    dprintfx(dbg::ALWAYS, "NetProcess: listening for datagrams on UDP port %d.\n", bound);
    // A shutdown that began meanwhile may have missed it.
    if (shuttingDown_.load()) stopDgramListener();
    return 0;
}

int NetProcess::dgramPort() const {
    std::lock_guard<std::mutex> g(dgramMutex_);
    return dgramListener_ ? dgramListener_->port() : -1;
}

void NetProcess::stopDgramListener() {
    std::unique_ptr<DatagramListener> l;
    {
        std::lock_guard<std::mutex> g(dgramMutex_);
        l = std::move(dgramListener_);
    }
    if (l) l->stop();
}

void NetProcess::serveDatagram(const std::string& bytes, const std::string& peer,
                               const std::string& local) {
    const char* const label = "void NetProcess::serveDatagram(...)";
    if (shuttingDown_.load() || bytes.empty()) return;
    // The datagram is read as a memory stream of its records.
    std::string copy = bytes;
    datum d;
    d.data = copy.data();
    d.size = static_cast<int>(copy.size());
    QwStream s(&d, XDR_DECODE);
    ConversationHeader h;
    std::string why;
    if (!h.decode(s, &why)) {
        refusals_.note(peer, qw_format("NetProcess: bad datagram header from %s (%s); dropped.\n",
                                       peer.c_str(), why.c_str()));
        return;
    }
    const int number = h.number();
    const CommandTable::Entry& entry = commandTable_.entry(number);
    if (!entry.run) {
        refusals_.note(peer, qw_format("NetProcess: no handler for datagram transaction %d from %s "
                                       "at %s; dropped.\n",
                                       number, h.sender.c_str(), peer.c_str()));
        return;
    }
    // The records after the header are the request its credential covers.
    const size_t head = ConversationHeader::firstRecordLength(bytes);
    const std::string request = head > 0 ? bytes.substr(head) : std::string();
    auto security = ConversationSecurity::installed();
    if (security && !security->verifyDatagram(h, s, peer, local, request, &why)) {
        refusals_.note(peer, qw_format("NetProcess: %s (%d) datagram from %s at %s refused: %s.\n",
                                       entry.name.c_str(), number, h.sender.c_str(), peer.c_str(),
                                       why.c_str()));
        return;
    }
    if (!admitConversation(h, s, &why)) {
        refusals_.note(peer, qw_format("NetProcess: %s (%d) datagram from %s at %s refused: %s; the "
                                       "speaker is %s.\n",
                                       entry.name.c_str(), number, h.sender.c_str(), peer.c_str(),
                                       why.c_str(), s.getIdentity().c_str()));
        return;
    }
    s.setPeerVersion(h.version);
    s.setRouteFlag(h.routeFlag);
    ThreadContext& ctx = Thread::running()->context();
    ctx.setPeerVersion(h.version);
    ctx.setRouteFlag(h.routeFlag);
    Machine* machine = conversationMachine(h);
    if (!machine) {
        refusals_.note(peer, qw_format("NetProcess: no machine record for %s (datagram %s (%d) from "
                                       "%s); dropped.\n",
                                       h.sender.c_str(), entry.name.c_str(), number, peer.c_str()));
        ctx.clear();
        return;
    }
    machine->setLastKnownVersion(h.version);
    dprintfx(dbg::PARAMS, "NetProcess: %s (%d) datagram from %s at %s: %s.\n", entry.name.c_str(),
             number, h.sender.c_str(), peer.c_str(), s.getIdentity().c_str());
    entry.run(s, machine, &h);
    ThreadControl::lose();
    machine->rel_ref(label);
    ctx.clear();
}

int NetProcess::startUnixConnectionThread() {
    const char* path = netprocessUnixPath();
    unixListener_.path = path ? path : "";
    return startListenerThread(unixListener_);
}

int NetProcess::startListenerThread(ListenInfo& li) {
    if (shuttingDown_.load()) return -1;
    errno = 0;
    std::unique_ptr<FileDesc> sock = li.open();
    if (!sock) {
        int err = errno;
        // A port somebody else holds is said with who holds it.
        std::string holder;
        if (auto* inet = dynamic_cast<InetListenInfo*>(&li); inet && err == EADDRINUSE)
            holder = port_holder::describe(inet->port.load(), true);
        dprintfx(dbg::ALWAYS, "NetProcess: %s: cannot listen on %s: %s%s%s.\n",
                 li.identity().c_str(), li.where().c_str(), strerror(err),
                 holder.empty() ? "" : "; the port is held by ", holder.c_str());
        return -1;
    }
    int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        dprintfx(dbg::ALWAYS, "NetProcess: %s: cannot make a wake-up descriptor: %s.\n",
                 li.identity().c_str(), strerror(errno));
        return -1;
    }
    {
        std::lock_guard<std::mutex> g(li.m_);
        li.socket_ = std::move(sock);
        if (li.wakeFd_ >= 0) ::close(li.wakeFd_);
        li.wakeFd_ = wake;
        li.threadRunning_ = true;
        li.state.store(ListenInfo::LISTENING);
    }
    {
        std::lock_guard<std::mutex> g(listenersMutex_);
        listeners_.push_back(&li);
    }
    dprintfx(dbg::ALWAYS, "NetProcess: %s: listening on %s.\n", li.identity().c_str(),
             li.where().c_str());
    int rc =
        Thread::start(Thread::default_attrs, &NetProcess::listenerMain, this, &li, 0, "Listener");
    if (rc < 0) {
        dprintfx(dbg::ALWAYS, "NetProcess: %s: cannot start the listener thread, rc = %d.\n",
                 li.identity().c_str(), rc);
        std::lock_guard<std::mutex> g(li.m_);
        li.state.store(ListenInfo::STOPPED);
        li.threadRunning_ = false;
        li.socket_.reset();
        li.cv_.notify_all();
        return -1;
    }
    // A shutdown that began meanwhile may have missed this listener.
    if (shuttingDown_.load()) li.stop();
    return 0;
}

void NetProcess::listenerMain(void* process, void* listener) {
    static_cast<NetProcess*>(process)->listen(*static_cast<ListenInfo*>(listener));
}

// One listener thread's state between its polls: the connections still
// sending their headers, and what it shares with the conversations it
// started.
struct NetProcess::ListenerRun {
    ListenerRun(NetProcess& p, int socket, bool isTcp, const std::string& name)
        : process(p), sock(socket), tcp(isTcp), who(name), closeLog(name),
          slots(std::make_shared<ListenerSlots>(name)) {}

    NetProcess& process;
    const int sock;
    const bool tcp;
    const std::string who;
    CloseLog closeLog;
    std::shared_ptr<ListenerSlots> slots;
    std::deque<Arrival> arrivals;  // oldest first
    int64_t acceptPausedUntil = 0;

    int served() {
        std::lock_guard<std::mutex> g(slots->m);
        return slots->served;
    }
    bool full() {
        return static_cast<int>(arrivals.size()) + served() >= process.maxConversations_.load();
    }
    void closeArrival(size_t i, const std::string& why) {
        Arrival& a = arrivals[i];
        process.refusals_.note(RefusalLog::senderOf(a.peer),
                               "NetProcess: bad conversation header from " + a.peer + " (" + why +
                                   "); connection closed.\n");
        Socket::resetOnClose(a.fd);
        ::close(a.fd);
        arrivals.erase(arrivals.begin() + static_cast<long>(i));
    }
    // Out of descriptors: an arrival goes, else the listener waits a moment.
    void makeRoom() {
        if (!arrivals.empty())
            closeArrival(0, "closed to free a descriptor");
        else
            acceptPausedUntil = steadyNow() + 100;
    }
    // Reads what came (polled: the arrivals' poll entries, in their order),
    // serves those whose header is whole, closes those that broke off, sent
    // too much or are overdue.
    void readArrivals(const pollfd* polled);
    // New connections, a bounded batch at a time so that the arrivals are
    // read in between.
    void acceptBatch();
};

void NetProcess::ListenerRun::readArrivals(const pollfd* polled) {
    const int64_t after = steadyNow();
    for (size_t i = arrivals.size(); i-- > 0;) {
        Arrival& a = arrivals[i];
        a.read = true;
        const short ev = polled[i].revents;
        if (ev & (POLLIN | POLLERR | POLLHUP)) {
            char buf[4096];
            ssize_t n = ::recv(a.fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                a.bytes.append(buf, static_cast<size_t>(n));
            } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                closeArrival(i, std::string("cannot read: ") + strerror(errno));
                continue;
            }
            if (n == 0 && a.bytes.empty()) {
                // Gone without a word (a port probe): nothing to tell.
                ::close(a.fd);
                arrivals.erase(arrivals.begin() + static_cast<long>(i));
                continue;
            }
            // At the end the header decoder says what is missing.
            if (n == 0) a.ended = true;
        }
        if (a.ended || headerRecordComplete(a.bytes)) {
            Arrival ready = std::move(a);
            arrivals.erase(arrivals.begin() + static_cast<long>(i));
            if (!process.startConversation(ready, slots)) ::close(ready.fd);
            continue;
        }
        if (a.bytes.size() > kMaxHeaderBytes) {
            closeArrival(i, "a header record longer than " + std::to_string(kMaxHeaderBytes) +
                                " bytes");
            continue;
        }
        if (after >= a.due) {
            closeArrival(i, "no whole header within " +
                                std::to_string(process.headerTimeout_.load()) + " seconds");
            continue;
        }
    }
}

void NetProcess::ListenerRun::acceptBatch() {
    for (int batch = 0; batch < 64; ++batch) {
        if (full()) {
            // The rest wait in the backlog. An arrival not read yet is never
            // closed for another: under a flood of connections it would go
            // before its header, however promptly it was sent.
            const ToClose victim = arrivalToClose(arrivals);
            if (victim.index == arrivals.size() || !arrivals[victim.index].read ||
                steadyNow() < victim.from)
                break;
            closeArrival(victim.index, "closed for a new connection: the listener holds " +
                                           std::to_string(process.maxConversations_.load()) +
                                           " connections");
        }
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        int fd =
            ::accept4(sock, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            int err = errno;
            if (err == EAGAIN || err == EWOULDBLOCK) break;
            if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
            closeLog.note("NetProcess: " + who + ": accept failed: " + strerror(err) + ".\n");
            makeRoom();
            break;
        }
        if (process.inDescriptorReserve(fd)) {
            Socket::resetOnClose(fd);
            ::close(fd);
            closeLog.note("NetProcess: " + who + ": connection closed: fewer than " +
                          std::to_string(process.descriptorReserve()) +
                          " descriptors are left for outbound connections.\n");
            makeRoom();
            break;
        }
        if (tcp) {
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
        Arrival a;
        a.fd = fd;
        a.peer = peerText(addr, len);
        a.from = arrivalFrom(fd, addr, len);
        a.accepted = steadyNow();
        a.due = a.accepted + static_cast<int64_t>(process.headerTimeout_.load()) * 1000;
        arrivals.push_back(std::move(a));
    }
}

void NetProcess::listen(ListenInfo& li) {
    int sock, wake;
    {
        std::lock_guard<std::mutex> g(li.m_);
        sock = li.socket_->fd();
        wake = li.wakeFd_;
    }
    int flags = fcntl(sock, F_GETFL);
    if (flags >= 0) fcntl(sock, F_SETFL, flags | O_NONBLOCK);
    ListenerRun run(*this, sock, dynamic_cast<InetListenInfo*>(&li) != nullptr,
                    li.identity().str());
    // Conversations ending wake the listener through a descriptor of its own.
    run.slots->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::vector<pollfd> p;

    while (li.state.load() == ListenInfo::LISTENING) {
        const int64_t now = steadyNow();
        // Room for one more, or an arrival that may make room (now, or at
        // the wake-up below).
        const int64_t closable = run.full() ? arrivalToClose(run.arrivals).from : 0;
        const bool mayAccept = now >= run.acceptPausedUntil && closable <= now;
        p.clear();
        p.push_back({wake, POLLIN, 0});
        p.push_back({run.slots->wakeFd, POLLIN, 0});
        p.push_back({mayAccept ? sock : -1, POLLIN, 0});
        int64_t wakeAt = run.acceptPausedUntil > now ? run.acceptPausedUntil : INT64_MAX;
        // The count of refusals not logged is said when its window ends.
        if (const int64_t due = refusals_.nextDue(); due != Clock::FOREVER)
            wakeAt = std::min(wakeAt, now + std::max<int64_t>(0, due - Clock::nowMillis()));
        if (closable > now) wakeAt = std::min(wakeAt, closable);
        for (const Arrival& a : run.arrivals) {
            p.push_back({a.fd, POLLIN, 0});
            wakeAt = std::min(wakeAt, a.due);
        }
        const int timeout =
            wakeAt == INT64_MAX
                ? -1
                : static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(wakeAt - now, 60000)));
        int rc;
        {
            BlockingSection blocked("void NetProcess::listen(ListenInfo&)");
            rc = ::poll(p.data(), p.size(), timeout);
        }
        if (li.state.load() != ListenInfo::LISTENING) break;
        if (rc < 0) {
            if (errno == EINTR) continue;
            dprintfx(dbg::ALWAYS, "NetProcess: %s: poll failed: %s.\n", run.who.c_str(),
                     strerror(errno));
            break;
        }
        if (p[1].revents & POLLIN) {
            uint64_t n;
            ssize_t got = ::read(run.slots->wakeFd, &n, sizeof n);
            (void)got;
        }
        run.closeLog.roll();
        refusals_.roll();
        run.readArrivals(p.data() + 3);
        if (p[2].fd >= 0 && (p[2].revents & (POLLIN | POLLERR | POLLHUP))) run.acceptBatch();
    }
    for (Arrival& a : run.arrivals) ::close(a.fd);
    run.arrivals.clear();
    {
        std::lock_guard<std::mutex> g(run.slots->m);
        ::close(run.slots->wakeFd);
        run.slots->wakeFd = -1;
    }
    releaseThreadHolds("void NetProcess::listen(ListenInfo&)");
    std::lock_guard<std::mutex> g(li.m_);
    li.socket_.reset();
    if (auto* u = dynamic_cast<UnixListenInfo*>(&li); u && !u->path.empty())
        ::unlink(u->path.c_str());
    li.threadRunning_ = false;
    li.cv_.notify_all();
}

NetProcess::ToClose NetProcess::arrivalToClose(const std::deque<Arrival>& arrivals) {
    // Every arrival counts for whoever holds it, read or not; of two that
    // hold as many, the one whose oldest may be closed sooner.
    std::unordered_map<std::string, std::pair<int, size_t>> held;  // count, oldest
    for (size_t i = 0; i < arrivals.size(); ++i) {
        auto [it, fresh] = held.try_emplace(arrivals[i].from, 0, i);
        ++it->second.first;
    }
    ToClose out{arrivals.size(), INT64_MAX};
    int most = 0;
    for (const auto& [from, entry] : held) {
        const int64_t at = arrivals[entry.second].accepted + kArrivalGraceMs;
        if (entry.first > most || (entry.first == most && at < out.from)) {
            most = entry.first;
            out = {entry.second, at};
        }
    }
    return out;
}

// ---------------------------------------------------------------- conversations

// An idle conversation worker waits on its own condition for the
// conversation it is handed.
struct NetProcess::Worker {
    std::condition_variable cv;
    Conversation* next = nullptr;
};

bool NetProcess::startConversation(Arrival& arrival,
                                   const std::shared_ptr<ListenerSlots>& slots) {
    // The stream waits in poll() for the peer: the descriptor blocks again.
    int fl = fcntl(arrival.fd, F_GETFL);
    if (fl >= 0) fcntl(arrival.fd, F_SETFL, fl & ~O_NONBLOCK);
    auto* c = new Conversation{std::make_unique<FileDesc>(arrival.fd), std::move(arrival.peer),
                               std::move(arrival.bytes), slots, {}};
    arrival.fd = -1;
    {
        std::lock_guard<std::mutex> g(slots->m);
        ++slots->served;
    }
    {
        std::lock_guard<std::mutex> g(convMutex_);
        ++conversations_;
        if (!idleWorkers_.empty()) {
            // The worker idle last takes it: the others may retire.
            Worker* w = idleWorkers_.back();
            idleWorkers_.pop_back();
            w->next = c;
            w->cv.notify_one();
            return true;
        }
        ++workers_;
    }
    int rc = Thread::start(Thread::default_attrs, &NetProcess::conversationMain, this, c, 0,
                           "TransAction");
    if (rc < 0) {
        dprintfx(dbg::CATALOG | dbg::ALWAYS, 28, 2,
                 "%1$s: 7446-481 Cannot start new TransAction thread. rc = %2$d\n",
                 qw_program_name(), rc);
        {
            std::lock_guard<std::mutex> g(slots->m);
            --slots->served;
        }
        // Refused, not lost: the peer sees a reset whatever it sent, and
        // sends it again.
        Socket::resetOnClose(c->fd->fd());
        delete c;
        std::lock_guard<std::mutex> g(convMutex_);
        --conversations_;
        --workers_;
        convCv_.notify_all();
    }
    return true;
}

void NetProcess::conversationMain(void* process, void* conversation) {
    const char* const label = "static void NetProcess::conversationMain(void*, void*)";
    auto* self = static_cast<NetProcess*>(process);
    Worker me;
    for (Conversation* c = static_cast<Conversation*>(conversation); c;) {
        self->serveOne(std::unique_ptr<Conversation>(c));
        c = self->nextConversation(me);
        // Every framework thread holds the Configuration lock shared while it runs.
        if (c) SemaphoreConfig::process().pr(label);
    }
}

void NetProcess::serveOne(std::unique_ptr<Conversation> c) {
    t_conversationOf = this;
    serve(*c);
    std::shared_ptr<ListenerSlots> slots = std::move(c->slots);
    const std::string place = std::move(c->place);
    c.reset();
    if (slots) {
        if (!place.empty()) slots->shares.give(place);
        slots->ended();
    }
    t_conversationOf = nullptr;
    releaseThreadHolds("void NetProcess::serveOne(std::unique_ptr<Conversation>)");
    std::lock_guard<std::mutex> g(convMutex_);
    --conversations_;
    convCv_.notify_all();
}

NetProcess::Conversation* NetProcess::nextConversation(Worker& self) {
    std::unique_lock<std::mutex> lk(convMutex_);
    if (!stopWorkers_) {
        idleWorkers_.push_back(&self);
        Clock::waitUntil(lk, self.cv, Clock::nowMillis() + kWorkerIdleMs,
                         [&] { return self.next != nullptr || stopWorkers_; });
        if (!self.next)
            idleWorkers_.erase(std::find(idleWorkers_.begin(), idleWorkers_.end(), &self));
    }
    Conversation* c = self.next;
    self.next = nullptr;
    if (!c) {
        --workers_;
        convCv_.notify_all();  // nothing of the object is touched after this
    }
    return c;
}

void NetProcess::stopWorkers() {
    std::unique_lock<std::mutex> lk(convMutex_);
    stopWorkers_ = true;
    for (Worker* w : idleWorkers_) w->cv.notify_one();
    convCv_.wait(lk, [&] { return workers_ == 0; });
}

void NetProcess::serve(Conversation& c) {
    const char* const label = "void NetProcess::serve(Conversation&)";
    // The header record alone goes to the record layer; what came after it
    // is the request, which its credential covers and which is read (and
    // checked) whole before any handler reads it.
    std::string after;
    if (const size_t head = ConversationHeader::firstRecordLength(c.received);
        head > 0 && head < c.received.size()) {
        after = c.received.substr(head);
        c.received.resize(head);
    }
    ConversationStream s(std::move(c.fd), XDR_DECODE, std::move(c.received));
    s.countInBudget(c.peer);
    // Known to shutdown() while the stream's descriptor is open.
    struct Registration {
        NetProcess& p;
        int fd;
        Registration(NetProcess& process, int descriptor) : p(process), fd(descriptor) {
            std::lock_guard<std::mutex> g(p.convMutex_);
            p.convFds_.insert(fd);
        }
        ~Registration() {
            std::lock_guard<std::mutex> g(p.convMutex_);
            p.convFds_.erase(fd);
        }
    } registration(*this, s.get_fd());
    if (shuttingDown_.load()) return;

    s.setTimeout(headerTimeout_.load());
    ConversationHeader h;
    std::string why;
    // A conversation the process does not serve is refused, so that its
    // peer cannot take the end of it for success.
    auto refuse = [&s] { Socket::resetOnClose(s.get_fd()); };
    const std::string sender = RefusalLog::senderOf(c.peer);
    std::string firstSpeaker;
    for (int round = 0;; ++round) {
        if (round > 0) {
            // The opening side ended the conversation with the follow-on
            // mark: the next header comes on this connection, or the end.
            s.endSealedRequest();
            if (!followOn(s, round == 1)) return;
            // The last conversation's proof, when it answered nothing, is
            // not the next one's.
            s.setPreface(nullptr);
            h = ConversationHeader{};
            s.setTimeout(headerTimeout_.load());
        }
        if (!h.decode(s, &why)) {
            // After a follow-on, no byte of a next header (the peer closed,
            // or fell silent past the header time-out) is the connection's end.
            if (round > 0 && s.atRecordStart()) return;
            refusals_.note(sender, qw_format("NetProcess: bad conversation header from %s (%s); "
                                             "connection closed.\n",
                                             c.peer.c_str(), why.c_str()));
            refuse();
            return;
        }
        const int number = h.number();
        const CommandTable::Entry& entry = commandTable_.entry(number);
        if (!entry.run) {
            refusals_.note(sender,
                           qw_format("NetProcess: no handler for transaction %d (route flag "
                                     "0x%08x) from %s at %s; connection closed.\n",
                                     number, h.routeFlag, h.sender.c_str(), c.peer.c_str()));
            refuse();
            return;
        }
        // Who speaks, and whether they may send this, is settled before
        // anything acts on the conversation; a follow-on conversation's own
        // credential so, as a first one's.
        auto security = ConversationSecurity::installed();
        if (security && !security->verify(h, s, &why)) {
            refusals_.note(sender,
                           qw_format("NetProcess: %s (%d) from %s at %s refused: %s; connection "
                                     "closed.\n",
                                     entry.name.c_str(), number, h.sender.c_str(),
                                     c.peer.c_str(), why.c_str()));
            refuse();
            return;
        }
        // A connection holds one place: its later conversations are the
        // same speaker's (as verified, before admission adds the machine).
        if (round == 0) firstSpeaker = s.getIdentity();
        // The speaker was verified: the line says who it was, not only whom it
        // claimed to be.
        auto noteVerifiedRefusal = [&] {
            refusals_.note(sender, qw_format("NetProcess: %s (%d) from %s at %s refused: %s; the "
                                             "speaker is %s; connection closed.\n",
                                             entry.name.c_str(), number, h.sender.c_str(),
                                             c.peer.c_str(), why.c_str(),
                                             s.getIdentity().c_str()));
        };
        const bool otherSpeaker = round > 0 && s.getIdentity() != firstSpeaker;
        if (otherSpeaker) why = "another speaker on the connection";
        if (otherSpeaker || !admitConversation(h, s, &why)) {
            noteVerifiedRefusal();
            refuse();
            return;
        }
        if (round == 0) {
            if (!takePlace(c, s, entry.name.str() + " (" + std::to_string(number) + ")", h)) {
                refuse();
                return;
            }
            // What follows a conversation that may be followed on stays on
            // the connection until it is read: the next sealed request is
            // read off it whole.
            if (h.followOn) s.readRecordsExactly();
        } else {
            after = s.takeReceived();
        }
        setRecordDeadlines(s);
        if (s.identity().source == ConnectionIdentity::Source::Munge && h.requestLength >= 0) {
            // The request as its credential covers it (the authenticator's
            // verify refuses a credential without one), then the daemon's
            // proof before whatever it answers.
            std::string request;
            if (!s.readSealedRequest(std::move(after), static_cast<size_t>(h.requestLength),
                                     request, &why) ||
                !security->verifyRequest(h, s, request, &why)) {
                noteVerifiedRefusal();
                refuse();
                return;
            }
            s.keepFirst(std::move(request), true);
            const int fd = s.get_fd();
            s.setPreface([security, h, fd](std::string& bytes, std::string* why) {
                return security->proveAnswer(h, fd, bytes, why);
            });
        } else if (!after.empty()) {
            s.keepFirst(std::move(after), false);
        }
        after.clear();
        s.setPeerVersion(h.version);
        s.setRouteFlag(h.routeFlag);
        ThreadContext& ctx = Thread::running()->context();
        ctx.setPeerVersion(h.version);
        ctx.setRouteFlag(h.routeFlag);
        Machine* machine = conversationMachine(h);
        if (!machine) {
            refusals_.note(sender,
                           qw_format("NetProcess: no machine record for %s (transaction %s (%d) "
                                     "from %s); connection closed.\n",
                                     h.sender.c_str(), entry.name.c_str(), number,
                                     c.peer.c_str()));
            ctx.clear();
            refuse();
            return;
        }
        machine->setLastKnownVersion(h.version);
        if (Printer::defPrinter().shows(dbg::PARAMS))
            dprintfx(dbg::PARAMS, "NetProcess: %s (%d) from %s at %s, version %d: %s.\n",
                     entry.name.c_str(), number, h.sender.c_str(), c.peer.c_str(), h.version,
                     s.getIdentity().c_str());
        int result = entry.run(s, machine, &h);
        ThreadControl::lose();
        dprintfx(dbg::PARAMS, "NetProcess: %s (%d) from %s ended, result %d.\n",
                 entry.name.c_str(), number, h.sender.c_str(), result);
        machine->rel_ref(label);
        ctx.clear();
        // Served whole, the stream still open: a follow-on may come.
        if (!h.followOn || result != 1 || !s.hasFileDesc() || shuttingDown_.load()) return;
    }
}

bool NetProcess::followOn(ConversationStream& s, bool firstMark) {
    // What the handler left of the peer's records is read past, up to the
    // mark (a few at most: the mark follows the records the peer sent).
    s.decode();
    setRecordDeadlines(s);
    if (!s.atRecordStart() && !s.skiprecord()) return false;
    for (int records = 0; records < 16; ++records) {
        int mark = 0;
        const bool read = s.route(mark) != 0;
        if (!s.skiprecord()) return false;
        if (read && mark == ConversationHeader::kFollowOnMark) {
            // Only a connection's first mark is answered: the opening side
            // then knows, and sends the next header at once after later ones.
            if (!firstMark) return true;
            s.encode();
            int ready = ConversationHeader::kFollowOnReady;
            return s.route(ready) && s.endofrecord(1);
        }
    }
    return false;
}

bool NetProcess::takePlace(Conversation& c, const NetRecordStream& s, const std::string& what,
                           const ConversationHeader& h) {
    const ConnectionIdentity& id = s.identity();
    if (ConversationShares::privileged(id) || !c.slots) return true;
    ConversationShares::Limits limits;
    limits.bound = maxConversations_.load();
    limits.share = conversationShare_.load();
    limits.reserve = reservedConversations_.load();
    const std::string key = ConversationShares::keyOf(id, c.peer);
    const std::string who = id.verified() ? "user " + id.userName : "the peer at " + c.peer;
    std::string why;
    if (c.slots->shares.take(key, who, c.slots->name, limits, &why)) {
        c.place = key;
        return true;
    }
    refusals_.note(RefusalLog::senderOf(c.peer), "NetProcess: " + what + " from " + h.sender +
                                                     " at " + c.peer + " refused: " + why +
                                                     "; connection closed.\n");
    return false;
}

void NetProcess::setRecordDeadlines(ConversationStream& s) {
    s.setTimeout(NetRecordStream::timeout_interval.load());
    const int record = recordTimeout_.load() * 1000;
    s.setRecordTimeout(record);
    if (!s.identity().daemon) s.setFirstRecordTimeout(std::min(record, firstRecordTimeout_.load() * 1000));
}

void NetProcess::waitConversations(int64_t deadlineMillis, bool force) {
    std::unique_lock<std::mutex> lk(convMutex_);
    // A conversation that called shutdown() waits for the others, not for itself.
    const int own = t_conversationOf == this ? 1 : 0;
    auto done = [&] { return conversations_ <= own; };
    Clock::waitUntil(lk, convCv_, deadlineMillis, done);
    if (done() || !force) return;
    for (int fd : convFds_) ::shutdown(fd, SHUT_RDWR);
    convCv_.wait(lk, done);
}

// ---------------------------------------------------------------- shutdown

void NetProcess::shutdown() {
    if (shuttingDown_.exchange(true)) return;
    BlockingSection blocked("virtual void NetProcess::shutdown()");
    dprintfx(dbg::ALWAYS, "NetProcess: shutting down.\n");
    std::vector<ListenInfo*> listeners;
    {
        std::lock_guard<std::mutex> g(listenersMutex_);
        listeners = listeners_;
    }
    for (ListenInfo* li : listeners) li->stop();
    for (ListenInfo* li : listeners) li->waitStopped();
    stopDgramListener();
    waitConversations(Clock::nowMillis() + conversationLimit_.load(), true);
    if (!MachineQueue::drainAll(Clock::nowMillis() + drainLimit_.load()))
        dprintfx(dbg::ALWAYS, "NetProcess: some queued transactions were not delivered.\n");
    {
        std::lock_guard<std::mutex> g(lifeMutex_);
        ended_ = true;
    }
    lifeCv_.notify_all();
}
