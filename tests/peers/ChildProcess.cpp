/*
 * Starts programs in private directories, follows their logs and ends them. start() prepares the
 * child's files and leaves the argument list, environment and signal state to spawnProgram(). The
 * waiting methods poll every 10 ms until their deadline. The exit status is stored once the child
 * is reaped, and from then on the pid is no longer signalled or waited for. Orphaned descendants
 * come to this process and are killed when it exits.
 */
#include "peers/ChildProcess.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "peers/PrivateMunge.h"
#include "stream/Socket.h"

extern char** environ;

namespace qwpeers {

namespace {
using Steady = std::chrono::steady_clock;

// The interval between two looks while waiting for a child.
constexpr auto kPoll = std::chrono::milliseconds(10);

// The processes whose parent is this one.
std::vector<pid_t> children() {
    std::vector<pid_t> out;
    const pid_t self = ::getpid();
    DIR* proc = ::opendir("/proc");
    if (!proc) return out;
    while (dirent* e = ::readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        // Entries that are not processes, such as "self", convert to 0 and are skipped.
        if (pid <= 0) continue;
        // A process may end between the listing and this read. The line is then empty, no
        // parenthesis is found, and the entry is passed over.
        std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
        std::string stat;
        std::getline(in, stat);
        // "pid (name) state ppid ...": the name may hold anything but the last ')'.
        const size_t close = stat.rfind(')');
        int parent = 0;
        if (close != std::string::npos &&
            std::sscanf(stat.c_str() + close + 1, " %*c %d", &parent) == 1 && parent == self)
            out.push_back(pid);
    }
    ::closedir(proc);
    return out;
}

// At the end of the test process: what its children left running (a killed
// master's daemons, which came to this process), killed round by round, each
// parent before what it started, so that no master starts a daemon again.
void endDescendants() {
    // Killing a parent hands its children to this process, so the next round finds them. The bound
    // of 20 keeps the exit from looping for ever.
    for (int round = 0; round < 20; ++round) {
        std::vector<pid_t> left = children();
        if (left.empty()) return;
        for (pid_t pid : left) ::kill(pid, SIGKILL);
        // Reaping matters here: an unreaped child stays in /proc with this process as its parent
        // and would be found again in the next round.
        for (pid_t pid : left) ::waitpid(pid, nullptr, 0);
    }
}

// From the first child on, this process takes in the orphans of its
// descendants instead of the system's first process, and ends them when it
// ends (also when a test failed before its tear-down ended them).
void adoptOrphans() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0) std::atexit(endDescendants);
    });
}
}  // namespace

PrivateDir::PrivateDir(const std::string& prefix) {
    const char* tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + ".XXXXXX";
    // mkdtemp replaces the X letters in place, so it needs a writable, null-terminated copy. If it
    // fails, the path stays empty, and start() refuses to run.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data())) path_ = buf.data();
}

// Kills the process only if its environment holds exactly this entry, so a pid that now belongs to
// some other program is left alone. The whole entry must match: A=1 does not match A=10.
bool killIfItRunsWith(pid_t pid, const std::string& entry) {
    // To kill, 0 and negative numbers mean process groups or every process, so they must not get
    // through.
    if (pid <= 0) return false;
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    bool found = false;
    for (std::string e; !found && std::getline(in, e, '\0');) found = e == entry;
    return found && ::kill(pid, SIGKILL) == 0;
}

PrivateDir::~PrivateDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

ChildProcess::ChildProcess() : dir_("qwchild") {}

// This body runs before the members are destroyed, so the child is dead and reaped before its
// directory is removed.
ChildProcess::~ChildProcess() {
    if (running()) {
        ::kill(pid_, SIGKILL);
        int st = 0;
        ::waitpid(pid_, &st, 0);
    }
}

int spawnProgram(const std::string& program, const std::vector<std::string>& args,
                 const std::vector<std::string>& env, const posix_spawn_file_actions_t* actions,
                 pid_t* pid) {
    std::vector<std::string> argvText{program};
    // All strings are in place before their addresses are taken below. Adding one later could move
    // them and leave argv with dangling pointers.
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);

    // The programs a test starts use the test's own credential service.
    std::vector<std::string> with = env;
    // A socket given by the caller wins over the test's own.
    const bool given = std::any_of(env.begin(), env.end(), [](const std::string& e) {
        return e.rfind("QW_MUNGE_SOCKET=", 0) == 0;
    });
    if (std::string munge = PrivateMunge::socketForChildren(); !munge.empty() && !given)
        with.push_back("QW_MUNGE_SOCKET=" + munge);
    std::vector<std::string> envText;
    for (char** e = environ; e && *e; ++e) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        // An inherited variable is dropped when the new entries set the same name, so the child
        // sees one value for it. With PATH=/x given, the inherited PATH goes, while PATHS stays.
        for (auto& n : with)
            if (n.substr(0, n.find('=')) == name) replaced = true;
        if (!replaced) envText.push_back(entry);
    }
    envText.insert(envText.end(), with.begin(), with.end());
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);

    // The child starts with no signal blocked and every signal at its default,
    // whatever the test's threads block.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // This comes before the spawn, so that even a child that ends at once leaves its orphans to
    // this process.
    adoptOrphans();
    int rc = posix_spawn(pid, program.c_str(), actions, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    return rc;
}

bool ChildProcess::start(const Options& o) {
    // A child that ended and was reaped may be started again, in the same
    // directory (a daemon restarted on its own files).
    if (dir_.path().empty() || (pid_ > 0 && !status_)) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    std::string log = logPath();
    // Truncating means that a restarted child begins with an empty log; LogLines takes a file
    // shorter than its offset as such a restart.
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND,
                                     0600);
    // The actions run in the order they are added, so descriptor 1 is already the log when
    // standard error is made a copy of it.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addchdir_np(&fa, dir_.path().c_str());

    pid_t pid = -1;
    int rc = spawnProgram(o.program, o.args, o.env, &fa, &pid);
    posix_spawn_file_actions_destroy(&fa);
    // A failed spawn leaves the pid and status of an earlier run as they were.
    if (rc != 0) return false;
    pid_ = pid;
    status_.reset();
    return true;
}

std::string ChildProcess::log() const {
    std::ifstream in(logPath(), std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Passes on the lines completed since the last call and keeps an unfinished end for the next. If
// the file holds "ab\ncd", fn gets "ab" and "cd" is kept; once "e\n" follows, fn gets "cde".
void LogLines::readNew(const std::function<void(const std::string&)>& fn) {
    restarted_ = false;
    std::ifstream in(path_, std::ios::binary);
    if (!in) return;
    in.seekg(0, std::ios::end);
    const auto size = static_cast<uint64_t>(in.tellg());
    if (size < offset_) {
        offset_ = 0;
        partial_.clear();
        restarted_ = true;
    }
    in.seekg(static_cast<std::streamoff>(offset_));
    std::string chunk(size - offset_, '\0');
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    // The read may return less than was asked for, so the offset moves only by the bytes received.
    chunk.resize(static_cast<size_t>(in.gcount()));
    offset_ += chunk.size();
    size_t from = 0;
    for (size_t nl; (nl = chunk.find('\n', from)) != std::string::npos; from = nl + 1) {
        partial_.append(chunk, from, nl - from);
        fn(partial_);
        partial_.clear();
    }
    partial_.append(chunk, from, std::string::npos);
}

// Reads the log from its start on each call, so a line written before the call is found too.
// Element 0 of the answer is the whole match, and the groups follow.
std::optional<std::vector<std::string>> ChildProcess::waitForLine(const std::string& regex,
                                                                  int64_t timeoutMs) const {
    std::regex re(regex);
    auto deadline = Steady::now() + std::chrono::milliseconds(timeoutMs);
    LogLines lines(logPath());
    std::optional<std::vector<std::string>> found;
    auto look = [&](const std::string& line) {
        std::smatch m;
        if (found || !std::regex_search(line, m, re)) return;
        std::vector<std::string> groups;
        for (auto& g : m) groups.push_back(g.str());
        found = groups;
    };
    for (;;) {
        lines.readNew(look);
        // The unfinished last line is searched as well, so text without a newline can match,
        // perhaps before the rest of its line is written.
        if (!found) look(lines.partial());
        if (found) return found;
        if (Steady::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(kPoll);
    }
}

// Any listener on the port counts, not only this child. The first try comes before the deadline
// check, so a timeout of 0 still tries once.
bool ChildProcess::waitForTcpPort(int port, int64_t timeoutMs) const {
    auto deadline = Steady::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (Socket::connectTcp("127.0.0.1", port, 1000)) return true;
        if (Steady::now() >= deadline) return false;
        std::this_thread::sleep_for(kPoll);
    }
}

// Once the child is reaped, its pid may be given to another process, so a stored status stops the
// signal.
bool ChildProcess::signal(int sig) const {
    return pid_ > 0 && !status_ && ::kill(pid_, sig) == 0;
}

// Answers the raw wait status, to be read with WIFEXITED and its like: on Linux, exit code 3 comes
// back as 768. It is stored because a child can be reaped only once, and later calls return the
// same value.
std::optional<int> ChildProcess::waitExit(int64_t timeoutMs) {
    if (status_) return status_;
    if (pid_ <= 0) return std::nullopt;
    auto deadline = Steady::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int st = 0;
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            status_ = st;
            return status_;
        }
        if (r < 0 || Steady::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(kPoll);
    }
}

}  // namespace qwpeers
