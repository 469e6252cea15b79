#include "trans/NetProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

#include "log/Log.h"
#include "stream/NetRecordStream.h"
#include "thread/Clock.h"
#include "thread/SemaphoreConfig.h"
#include "thread/Thread.h"
#include "thread/ThreadControl.h"
#include "trans/ConversationStream.h"
#include "trans/Machine.h"
#include "trans/MachineQueue.h"
#include "trans/TransactionName.h"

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

struct NetProcess::Conversation {
    std::unique_ptr<FileDesc> fd;
    std::string peer;
};

NetProcess::NetProcess() {
    streamListener_.setIdentity("stream listener");
    unixListener_.setIdentity("Unix listener");
}

NetProcess::~NetProcess() {
    // Only when main() never ran to its end: nothing may outlive the object.
    streamListener_.close();
    unixListener_.close();
    waitConversations(Clock::nowMillis(), true);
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

Machine* NetProcess::conversationMachine(const ConversationHeader& header) {
    return Machine::get_machine(header.sender.c_str());
}

void NetProcess::setShutdownLimits(int64_t conversationMillis, int64_t drainMillis) {
    conversationLimit_.store(conversationMillis < 0 ? 0 : conversationMillis);
    drainLimit_.store(drainMillis < 0 ? 0 : drainMillis);
}

int NetProcess::activeConversations() const {
    std::lock_guard<std::mutex> g(convMutex_);
    return conversations_;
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
        dprintfx(dbg::ALWAYS, "NetProcess: %s: cannot listen on %s: %s.\n", li.identity().c_str(),
                 li.where().c_str(), strerror(err));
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

void NetProcess::listen(ListenInfo& li) {
    int sock, wake;
    {
        std::lock_guard<std::mutex> g(li.m_);
        sock = li.socket_->fd();
        wake = li.wakeFd_;
    }
    int flags = fcntl(sock, F_GETFL);
    if (flags >= 0) fcntl(sock, F_SETFL, flags | O_NONBLOCK);
    const bool tcp = dynamic_cast<InetListenInfo*>(&li) != nullptr;
    while (li.state.load() == ListenInfo::LISTENING) {
        pollfd p[2] = {{sock, POLLIN, 0}, {wake, POLLIN, 0}};
        int rc;
        {
            BlockingSection blocked("void NetProcess::listen(ListenInfo&)");
            rc = ::poll(p, 2, -1);
        }
        if (li.state.load() != ListenInfo::LISTENING) break;
        if (rc < 0) {
            if (errno == EINTR) continue;
            dprintfx(dbg::ALWAYS, "NetProcess: %s: poll failed: %s.\n", li.identity().c_str(),
                     strerror(errno));
            break;
        }
        if (!(p[0].revents & (POLLIN | POLLERR | POLLHUP))) continue;
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        int fd = ::accept4(sock, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
        if (fd < 0) {
            int err = errno;
            if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED ||
                err == EPROTO)
                continue;
            dprintfx(dbg::ALWAYS, "NetProcess: %s: accept failed: %s.\n", li.identity().c_str(),
                     strerror(err));
            // Out of descriptors or memory: give the conversations a moment to end.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        if (tcp) {
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
        startConversation(std::make_unique<FileDesc>(fd), peerText(addr, len));
    }
    releaseThreadHolds("void NetProcess::listen(ListenInfo&)");
    std::lock_guard<std::mutex> g(li.m_);
    li.socket_.reset();
    if (auto* u = dynamic_cast<UnixListenInfo*>(&li); u && !u->path.empty())
        ::unlink(u->path.c_str());
    li.threadRunning_ = false;
    li.cv_.notify_all();
}

// ---------------------------------------------------------------- conversations

void NetProcess::startConversation(std::unique_ptr<FileDesc> fd, std::string peer) {
    auto* c = new Conversation{std::move(fd), std::move(peer)};
    {
        std::lock_guard<std::mutex> g(convMutex_);
        ++conversations_;
    }
    int rc = Thread::start(Thread::default_attrs, &NetProcess::conversationMain, this, c, 0,
                           "TransAction");
    if (rc < 0) {
        dprintfx(dbg::CATALOG | dbg::ALWAYS, 28, 2,
                 "%1$s: 7446-481 Cannot start new TransAction thread. rc = %2$d\n",
                 qw_program_name(), rc);
        delete c;
        std::lock_guard<std::mutex> g(convMutex_);
        --conversations_;
        convCv_.notify_all();
    }
}

void NetProcess::conversationMain(void* process, void* conversation) {
    auto* self = static_cast<NetProcess*>(process);
    std::unique_ptr<Conversation> c(static_cast<Conversation*>(conversation));
    t_conversationOf = self;
    self->serve(*c);
    c.reset();
    t_conversationOf = nullptr;
    releaseThreadHolds("static void NetProcess::conversationMain(void*, void*)");
    std::lock_guard<std::mutex> g(self->convMutex_);
    --self->conversations_;
    self->convCv_.notify_all();  // nothing of the object is touched after this
}

void NetProcess::serve(Conversation& c) {
    const char* const label = "void NetProcess::serve(Conversation&)";
    ConversationStream s(std::move(c.fd), XDR_DECODE);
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
    if (!h.decode(s, &why)) {
        dprintfx(dbg::ALWAYS,
                 "NetProcess: bad conversation header from %s (%s); connection closed.\n",
                 c.peer.c_str(), why.c_str());
        return;
    }
    const int number = h.number();
    const CommandTable::Entry& entry = commandTable_.entry(number);
    if (!entry.run) {
        dprintfx(dbg::ALWAYS,
                 "NetProcess: no handler for transaction %d (route flag 0x%08x) from %s at %s; "
                 "connection closed.\n",
                 number, h.routeFlag, h.sender.c_str(), c.peer.c_str());
        return;
    }
    s.setPeerVersion(h.version);
    s.setRouteFlag(h.routeFlag);
    ThreadContext& ctx = Thread::running()->context();
    ctx.setPeerVersion(h.version);
    ctx.setRouteFlag(h.routeFlag);
    Machine* machine = conversationMachine(h);
    if (!machine) {
        dprintfx(dbg::ALWAYS,
                 "NetProcess: no machine record for %s (transaction %s (%d) from %s); connection "
                 "closed.\n",
                 h.sender.c_str(), entry.name.c_str(), number, c.peer.c_str());
        ctx.clear();
        return;
    }
    machine->setLastKnownVersion(h.version);
    s.setTimeout(NetRecordStream::timeout_interval.load());
    dprintfx(dbg::PARAMS, "NetProcess: %s (%d) from %s at %s, version %d.\n", entry.name.c_str(),
             number, h.sender.c_str(), c.peer.c_str(), h.version);
    int result = entry.run(s, machine, &h);
    ThreadControl::lose();
    dprintfx(dbg::PARAMS, "NetProcess: %s (%d) from %s ended, result %d.\n", entry.name.c_str(),
             number, h.sender.c_str(), result);
    machine->rel_ref(label);
    ctx.clear();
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
    waitConversations(Clock::nowMillis() + conversationLimit_.load(), true);
    if (!MachineQueue::drainAll(Clock::nowMillis() + drainLimit_.load()))
        dprintfx(dbg::ALWAYS, "NetProcess: some queued transactions were not delivered.\n");
    {
        std::lock_guard<std::mutex> g(lifeMutex_);
        ended_ = true;
    }
    lifeCv_.notify_all();
}
