/*
 * Runs test bodies as root in a forked child that has its own IPC and mount namespaces, with
 * overlays on /etc and /usr/bin so that the machine's own files stay as they are. The child
 * reports back only through a pipe: the failures a body collects become text, and an empty report
 * means success. Inside that child, other helpers start programs, compute a value in a further
 * process, or write a copy of the example cluster. Helpers that write to /etc or /usr/bin belong
 * inside a body given to run(), since outside it they would change the real host.
 */
#include "configurator/support/PrivateHost.h"

#include "api/ApiProcess.h"
#include "config/ConfigTypes.h"
#include "config/QwConfig.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace cfgtest {

namespace {

std::string errnoText(const std::string& what) {
    return what + ": " + strerror(errno);
}

// Reads fd to its end, or until the deadline has passed.
std::string drain(int fd, std::chrono::steady_clock::time_point deadline) {
    std::string out;
    char buf[4096];
    for (;;) {
        // The time left is worked out anew on each round, so the deadline bounds the whole reading
        // and not each single wait. Text read before it passes is still returned.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// Gives the exit code, or 128 plus the signal number as a shell does: a child killed by SIGKILL
// (9) gives 137. -1 means that waitpid itself failed.
int waitFor(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// The target is both the lower layer and the mount point: its files stay visible, while every
// change lands in dir/upper. The work directory is overlayfs's own and has to be on the same
// filesystem as upper.
bool overlay(const std::string& target, const std::string& dir, std::string& why) {
    std::string upper = dir + "/upper", work = dir + "/work";
    std::filesystem::create_directories(upper);
    std::filesystem::create_directories(work);
    std::string opts = "lowerdir=" + target + ",upperdir=" + upper + ",workdir=" + work;
    if (::mount("overlay", target.c_str(), "overlay", 0, opts.c_str()) != 0) {
        why = errnoText("cannot lay an overlay on " + target);
        return false;
    }
    return true;
}

// Sets up the child's namespaces; "" when done.
std::string enterPrivateHost(const std::string& dir) {
    if (::unshare(CLONE_NEWIPC | CLONE_NEWNS) != 0) return errnoText("unshare");
    // This has to come before the overlays: where the mounts are shared, a mount made here would
    // otherwise spread to the host's namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return errnoText("cannot make the mounts private");
    std::string why;
    if (!overlay("/etc", dir + "/etc", why)) return why;
    if (!overlay("/usr/bin", dir + "/usr-bin", why)) return why;
    return "";
}

}  // namespace

PrivateHost::PrivateHost() {
    const char* tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/qwcfgtest.XXXXXX";
    // mkdtemp fills in the X's in place, so it needs a writable buffer ending in a null byte. If
    // it fails, dir_ stays empty, which run() and unavailable() check for.
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    if (::mkdtemp(name.data())) dir_ = name.data();
    // mkdtemp creates the directory with mode 0700; programs run under another uid must be able to
    // enter it.
    if (!dir_.empty()) ::chmod(dir_.c_str(), 0755);
}

PrivateHost::~PrivateHost() {
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

std::string PrivateHost::unavailable() {
    if (::geteuid() != 0) return "the configurator's tests run as root";
    // The probe runs once per process and its answer is kept. An empty string means that a private
    // host can be set up here.
    static std::string why = [] {
        PrivateHost probe;
        if (probe.dir().empty()) return std::string("no temporary directory");
        std::string r = probe.run([](std::vector<std::string>&) {});
        return r;
    }();
    return why;
}

// The body works on the child's copy of memory, so what it assigns to captured variables is lost
// to the caller; only the failures come back.
std::string PrivateHost::run(const std::function<void(std::vector<std::string>&)>& body) {
    if (dir_.empty()) return "no temporary directory";
    int pipefd[2];
    // Close-on-exec keeps a program started by the body from holding the write end open, which
    // would delay the end of file that drain() waits for.
    if (::pipe2(pipefd, O_CLOEXEC) != 0) return errnoText("pipe");
    pid_t pid = ::fork();
    if (pid < 0) return errnoText("fork");
    if (pid == 0) {
        ::close(pipefd[0]);
        std::string report = enterPrivateHost(dir_);
        if (report.empty()) {
            std::vector<std::string> failures;
            body(failures);
            for (const std::string& f : failures) report += f + "\n";
        }
        size_t done = 0;
        while (done < report.size()) {
            ssize_t n = ::write(pipefd[1], report.data() + done, report.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        _exit(0);
    }
    ::close(pipefd[1]);
    // Read first, then wait: a child whose report is larger than the pipe's buffer would block in
    // write and never exit. A body that crashes still yields a non-empty report through its
    // status, for example 139 for SIGSEGV.
    std::string report = drain(pipefd[0], std::chrono::steady_clock::now() + std::chrono::minutes(5));
    ::close(pipefd[0]);
    int rc = waitFor(pid);
    if (rc != 0) report += "the private host ended with status " + std::to_string(rc) + "\n";
    return report;
}

void writeFile(const std::string& path, const std::string& text, mode_t mode) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::trunc) << text;
    ::chmod(path.c_str(), mode);
}

// A file that cannot be opened reads as "", the same as an empty one.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

ProgramRun runProgram(const std::string& program, const std::vector<std::string>& args, uid_t uid,
               const std::vector<std::string>& env) {
    ProgramRun r;
    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) return r;
    pid_t pid = ::fork();
    if (pid < 0) return r;
    if (pid == 0) {
        ::dup2(pipefd[1], 1);
        ::dup2(pipefd[1], 2);
        // Standard input is empty, so a program that prompts meets end of input at once.
        int null = ::open("/dev/null", O_RDONLY);
        if (null >= 0) ::dup2(null, 0);
        // These entries add to or replace those of the inherited environment; the rest of it
        // stays.
        for (const std::string& e : env) ::putenv(strdup(e.c_str()));
        if (uid != static_cast<uid_t>(-1)) {
            // The group goes first, because after setuid to an ordinary user the process may no
            // longer change it.
            if (::setgid(uid) != 0 || ::setuid(uid) != 0) _exit(126);
        }
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        _exit(127);
    }
    ::close(pipefd[1]);
    r.out = drain(pipefd[0], std::chrono::steady_clock::now() + std::chrono::seconds(120));
    ::close(pipefd[0]);
    r.status = waitFor(pid);
    return r;
}

// Runs f in a child process and answers what it returned.
std::string inChild(const std::function<std::string()>& f) {
    int p[2];
    if (::pipe(p) != 0) return "pipe";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(p[0]);
        // Environment changes and library state that f leaves behind end with this process.
        std::string r = f();
        if (::write(p[1], r.data(), r.size()) < 0) _exit(1);
        _exit(0);
    }
    ::close(p[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(p[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return out;
}

// What a command reads as its configuration: where it came from and a few
// values of the files, as one line.
std::string commandReading() {
    return inChild([] {
        unsetenv("QW_CONFIG");
        ApiProcess* p = ApiProcess::create(1);
        QwConfig* cfg = ApiProcess::theConfig;
        if (!cfg) return std::string("no configuration: ") + p->configError();
        std::string out = cfg->readFromSegment() ? "segment" : "files";
        for (auto [name, type, keyword] :
             {std::tuple{"node02", config_type::MACHINE, "master_port"},
              std::tuple{"small", config_type::CLASS, "priority"},
              std::tuple{"extra", config_type::CLASS, "priority"}}) {
            ConfigStanza* st = QwConfig::find_stanza(name, type);
            // A stanza that is not found shows as "-", so a result may read "segment node02=19902
            // small=50 extra=-".
            out += std::string(" ") + name + "=" + (st ? std::to_string(st->getInt(keyword)) : "-");
            if (st) st->rel_ref("test");
        }
        return out;
    });
}

// pid must be a child of the caller. An ordinary exit or a different signal gives false; a process
// still running after 60 seconds is killed and reaped, so none is left behind.
bool endsBySignal(pid_t pid, int sig) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFSIGNALED(status) && WTERMSIG(status) == sig;
        if (r < 0 && errno != EINTR) return false;
        ::usleep(10000);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return false;
}

std::string builtProgram(const std::string& name) {
    return std::string(QW_BIN_DIR) + "/" + name;
}

bool installConfigurator(std::vector<std::string>& failures) {
    std::error_code ec;
    std::filesystem::copy_file(builtProgram("Quern_configurator"), "/usr/bin/Quern_configurator",
                               std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) {
        failures.push_back("cannot install the configurator: " + ec.message());
        return false;
    }
    ::chmod("/usr/bin/Quern_configurator", 0755);
    return true;
}

bool installWithCluster(std::vector<std::string>& failures, const std::string& dir) {
    if (!installConfigurator(failures)) return false;
    writeCluster(dir);
    return true;
}

void writeCluster(const std::string& dir, const std::string& masterExtra) {
    std::string src = std::string(QW_SOURCE_DIR) + "/examples/";
    // The example's own directory is where a local cluster of this machine
    // may run: a private one keeps its MASTER from naming that cluster's
    // master, which a stop or recycle here would then signal.
    std::string cfg = readFile(src + "quern.cfg");
    const std::string local = "LOCAL_DIR = /tmp/quern-example";
    // With dir /tmp/x the line becomes "LOCAL_DIR = /tmp/x/local"; an example without this exact
    // text is copied unchanged.
    if (size_t at = cfg.find(local); at != std::string::npos)
        cfg.replace(at, local.size(), "LOCAL_DIR = " + dir + "/local");
    writeFile(dir + "/cluster/quern.cfg", cfg);
    writeFile(dir + "/cluster/quern_admin.cfg", readFile(src + "quern_admin.cfg"));
    writeFile("/etc/Quern.cfg", "QuernUserid = root\nQuernGroupid = root\nQuernConfig = " + dir +
                                    "/cluster/quern.cfg\n" + masterExtra);
}

}  // namespace cfgtest
