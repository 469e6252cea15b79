#include "thread/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>

#include "thread/Event.h"

namespace {

// The reaper's wake-up pipe, for the SIGCHLD handler.
std::atomic<int> g_wakeFd{-1};

void onSigchld(int) {
    int saved = errno;
    int fd = g_wakeFd.load(std::memory_order_relaxed);
    if (fd >= 0) {
        char c = 1;
        ssize_t ignored = ::write(fd, &c, 1);
        (void)ignored;
    }
    errno = saved;
}

// Closes every descriptor from first up; async-signal-safe.
void closeFrom(int first) {
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, 0) == 0) return;
#endif
    long max = ::sysconf(_SC_OPEN_MAX);
    if (max < 0 || max > 65536) max = 65536;
    for (int fd = first; fd < max; ++fd) ::close(fd);
}

// What the child does between fork and exec. Only async-signal-safe calls.
[[noreturn]] void childSide(Process* p, int nfds, const int* fds, const char* path,
                            char* const argv[]) {
    // The daemon framework blocks the signals it takes and ignores SIGPIPE;
    // a program started from it must see the usual defaults.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    ::sigaction(SIGCHLD, &dfl, nullptr);

    if (nfds > 0 && fds != nullptr) {
        // Move the given descriptors out of the way first, so that one that
        // is already 0, 1 or 2 is not closed by an earlier dup2.
        int moved[16];
        int n = nfds > 16 ? 16 : nfds;
        for (int i = 0; i < n; ++i) {
            if (fds[i] < 0) {
                moved[i] = ::open("/dev/null", O_RDWR);
            } else {
                moved[i] = ::fcntl(fds[i], F_DUPFD, 16 + n);
            }
        }
        for (int i = 0; i < n; ++i) {
            if (moved[i] >= 0) ::dup2(moved[i], i);
        }
        closeFrom(n);
    } else {
        closeFrom(3);
    }

    if (p->initialize() != 0) {
        p->init_failure();
        ::_exit(126);
    }
    if (char* const* env = p->childEnvironment())
        ::execve(path, argv, env);
    else
        ::execv(path, argv);
    p->exec_failure();
    ::_exit(127);
}

std::vector<char*> argvOf(const std::vector<std::string>& args) {
    std::vector<char*> v;
    v.reserve(args.size() + 1);
    for (const std::string& a : args) v.push_back(const_cast<char*>(a.c_str()));
    v.push_back(nullptr);
    return v;
}

}  // namespace

// ---------------------------------------------------------------- Process

Process::Process() = default;

Process::~Process() {
    ProcessMgr::instance().forget(this);
}

int Process::spawnv(Event* endEvent, int nfds, const int* fds, const char* path,
                    char* const argv[]) {
    if (path == nullptr || argv == nullptr || argv[0] == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (running_.load()) {
        errno = EBUSY;
        return -1;
    }
    ProcessMgr& mgr = ProcessMgr::instance();
    // The child must be registered before the reaper may look for it: hold the
    // manager's lock across the fork so that the reaper cannot reap the child
    // before it is known (it would then drop the status).
    std::unique_lock<std::mutex> lock(mgr.m_);
    pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) childSide(this, nfds, fds, path, argv);
    pid_.store(pid);
    running_.store(true);
    mgr.children_[pid] = ProcessMgr::Child{this, endEvent};
    lock.unlock();
    // A child that ended at once may have signalled before it was registered.
    mgr.wake();
    return pid;
}

int Process::spawnl(Event* endEvent, int nfds, const int* fds, const char* path, const char* arg0,
                    ...) {
    std::vector<char*> args;
    if (arg0 != nullptr) {
        args.push_back(const_cast<char*>(arg0));
        va_list ap;
        va_start(ap, arg0);
        while (const char* a = va_arg(ap, const char*)) args.push_back(const_cast<char*>(a));
        va_end(ap);
    }
    args.push_back(nullptr);
    return spawnv(endEvent, nfds, fds, path, args.data());
}

int Process::spawnv(Event* endEvent, int nfds, const int* fds, const std::string& path,
                    const std::vector<std::string>& argv) {
    std::vector<char*> v = argvOf(argv);
    return spawnv(endEvent, nfds, fds, path.c_str(), v.data());
}

int Process::open(Event* endEvent, int pipes[3], const std::string& path,
                  const std::vector<std::string>& argv) {
    int child[3] = {0, 1, 2};
    int mine[3] = {-1, -1, -1};
    auto closeAll = [&]() {
        for (int i = 0; i < 3; ++i) {
            if (mine[i] >= 0) ::close(mine[i]);
            if (child[i] > 2) ::close(child[i]);
        }
    };
    for (int i = 0; i < 3; ++i) {
        if (pipes[i] == -2) continue;
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) {
            int e = errno;
            closeAll();
            errno = e;
            return -1;
        }
        // pipes[0] writes into the child's input; the others read its output.
        if (i == 0) {
            child[i] = p[0];
            mine[i] = p[1];
        } else {
            child[i] = p[1];
            mine[i] = p[0];
        }
    }
    int rc = spawnv(endEvent, 3, child, path, argv);
    int e = errno;
    for (int i = 0; i < 3; ++i)
        if (child[i] > 2) ::close(child[i]);
    if (rc < 0) {
        for (int i = 0; i < 3; ++i)
            if (mine[i] >= 0) ::close(mine[i]);
        errno = e;
        return -1;
    }
    for (int i = 0; i < 3; ++i) pipes[i] = pipes[i] == -2 ? -2 : mine[i];
    return rc;
}

int Process::kill(int sig) {
    ProcessMgr& mgr = ProcessMgr::instance();
    // Under the manager's lock the child cannot be reaped meanwhile, so the id
    // never names a recycled process.
    std::lock_guard<std::mutex> g(mgr.m_);
    if (!running_.load() || pid_.load() <= 0) {
        errno = ESRCH;
        return -1;
    }
    return ::kill(pid_.load(), sig);
}

bool Process::waitEnded(int64_t timeoutMs) const {
    ProcessMgr& mgr = ProcessMgr::instance();
    std::unique_lock<std::mutex> lock(mgr.m_);
    return mgr.endedCv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                 [&] { return !running_.load(); });
}

void Process::childWrite(const char* text) {
    if (text == nullptr) return;
    size_t n = 0;
    while (text[n] != '\0') ++n;
    while (n > 0) {
        ssize_t w = ::write(2, text, n);
        if (w <= 0) {
            if (w < 0 && errno == EINTR) continue;
            return;
        }
        text += w;
        n -= static_cast<size_t>(w);
    }
}

void Process::childWriteInt(long long value) {
    char buf[24];
    char* end = buf + sizeof buf - 1;
    *end = '\0';
    char* p = end;
    bool negative = value < 0;
    unsigned long long v = negative ? 0ULL - static_cast<unsigned long long>(value)
                                    : static_cast<unsigned long long>(value);
    do {
        *--p = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    if (negative) *--p = '-';
    childWrite(p);
}

// ---------------------------------------------------------------- ProcessMgr

ProcessMgr& ProcessMgr::instance() {
    // Never destroyed: children may end while the program ends.
    static ProcessMgr* mgr = new ProcessMgr;
    return *mgr;
}

ProcessMgr::ProcessMgr() {
    if (::pipe2(wakeFds_, O_CLOEXEC | O_NONBLOCK) != 0) {
        wakeFds_[0] = wakeFds_[1] = -1;
    }
    g_wakeFd.store(wakeFds_[1]);
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = onSigchld;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    ::sigaction(SIGCHLD, &sa, nullptr);
    // The reaper takes no signal: the daemon framework's signal thread waits
    // for those, and SIGCHLD lands on whichever thread lets it through.
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &old);
    reaper_ = std::thread([this] { reaperLoop(); });
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    reaper_.detach();
}

ProcessMgr::~ProcessMgr() = default;

int ProcessMgr::children() const {
    std::lock_guard<std::mutex> g(m_);
    return static_cast<int>(children_.size());
}

void ProcessMgr::forget(Process* p) {
    std::lock_guard<std::mutex> g(m_);
    for (auto& [pid, c] : children_) {
        if (c.process == p) {
            c.process = nullptr;
            c.endEvent = nullptr;
        }
    }
}

void ProcessMgr::wake() {
    if (wakeFds_[1] >= 0) {
        char c = 1;
        ssize_t ignored = ::write(wakeFds_[1], &c, 1);
        (void)ignored;
    }
}

void ProcessMgr::reaperLoop() {
    for (;;) {
        pollfd p{wakeFds_[0], POLLIN, 0};
        // The time-out is a safety net for a SIGCHLD that went to a thread
        // that had it blocked; the pipe wakes the reaper at once otherwise.
        int ready = wakeFds_[0] >= 0 ? ::poll(&p, 1, 250) : (::usleep(50000), 0);
        if (ready > 0) {
            char buf[64];
            while (::read(wakeFds_[0], buf, sizeof buf) > 0) {
            }
        }
        reapAll();
    }
}

void ProcessMgr::reapAll() {
    std::lock_guard<std::mutex> g(m_);
    bool any = false;
    for (auto it = children_.begin(); it != children_.end();) {
        int status = 0;
        pid_t r = ::waitpid(it->first, &status, WNOHANG);
        if (r == 0 || (r < 0 && errno == EINTR)) {
            ++it;
            continue;
        }
        // Reaped (or not ours any more: ECHILD).
        Child c = it->second;
        it = children_.erase(it);
        any = true;
        if (c.process != nullptr) {
            c.process->status_.store(r < 0 ? 0 : status);
            c.process->running_.store(false);
            c.process->terminated();
        }
        if (c.endEvent != nullptr) c.endEvent->post_ready();
    }
    if (any) endedCv_.notify_all();
}
