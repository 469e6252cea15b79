/*
 * Provides a MUNGE socket, either the one QW_MUNGE_SOCKET names or that of a service started on
 * first use, and uses it to install the authenticator or to make credentials as another user.
 * Callers reach the service through socket(), which takes a lock around a Started that is made
 * once per process. Its outcome stays for the life of the process, so a failed start is not tried
 * again and later calls get the same error.
 */
#include "peers/PrivateMunge.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "peers/ChildProcess.h"
#include "security/ConnectionAuthenticator.h"
#include "security/Munge.h"

namespace qwpeers {

namespace {

// The daemon's private directory holds the key, the socket and the log, so daemon must live as
// long as the socket is in use. With QW_MUNGE_SOCKET set, both pointers stay null.
struct Started {
    std::unique_ptr<ChildProcess> key;
    std::unique_ptr<ChildProcess> daemon;
    std::string socket;
    std::string error;
};

bool executable(const std::string& path) {
    return ::access(path.c_str(), X_OK) == 0;
}

// Starts the service in the directory of its own child process: a key, then
// the daemon in the foreground, ended by the kernel when this process goes.
void startOwn(Started& s) {
    const std::string keyProgram = PrivateMunge::program("mungekey");
    const std::string daemonProgram = PrivateMunge::program("munged");
    if (keyProgram.empty() || daemonProgram.empty()) {
        s.error = "the MUNGE programs (munged, mungekey) are not installed: run scripts/deps.sh";
        return;
    }
    // Made long before it is started, because its directory must exist for the key to be written
    // there.
    s.daemon = std::make_unique<ChildProcess>();
    const std::string dir = s.daemon->dir();
    // The service wants its socket's directory open to every user.
    if (dir.empty() || ::chmod(dir.c_str(), 0755) != 0) {
        s.error = "no private directory for MUNGE";
        return;
    }
    s.key = std::make_unique<ChildProcess>();
    const std::string key = dir + "/munge.key";
    if (!s.key->start({keyProgram, {"--create", "--keyfile=" + key, "--bits=1024"}, {}})) {
        s.error = "cannot run " + keyProgram;
        return;
    }
    // The key must be complete before the daemon reads it. A wait status of 0 means a normal exit
    // with code 0; an exit code of 1 or a death by signal gives another value.
    auto st = s.key->waitExit(30000);
    if (!st || *st != 0) {
        s.error = "no MUNGE key: " + s.key->log();
        return;
    }
    s.socket = dir + "/munge.socket";
    // --foreground keeps the daemon from detaching, so the child process is the service itself and
    // the SIGKILL of ChildProcess's destructor reaches it.
    std::vector<std::string> args = {"--foreground",
                                     "--socket=" + s.socket,
                                     "--key-file=" + key,
                                     "--log-file=" + dir + "/munged.log",
                                     "--pid-file=" + dir + "/munged.pid",
                                     "--seed-file=" + dir + "/munged.seed",
                                     "--num-threads=8"};
    ChildProcess::Options o;
    const std::string setpriv = "/usr/bin/setpriv";
    if (executable(setpriv)) {
        o.program = setpriv;
        // setpriv sets the parent-death signal and then replaces itself with the daemon, so the
        // child's pid is still the daemon's.
        o.args = {"--pdeathsig", "KILL", daemonProgram};
        o.args.insert(o.args.end(), args.begin(), args.end());
    } else {
        o.program = daemonProgram;
        o.args = args;
    }
    if (!s.daemon->start(o)) {
        s.error = "cannot run " + daemonProgram;
        return;
    }
    // A started process does not yet answer on its socket, so readiness is tested by making a real
    // credential, with a pause of 10 ms between tries.
    MungeService m(s.socket);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string why;
    for (;;) {
        std::string cred;
        if (m.encode("ready", cred, &why)) return;
        if (!s.daemon->running() || std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    s.error = "MUNGE did not start (" + why + "): " + s.daemon->log();
    // An empty socket is the mark of failure that socket() tests before it hands out the error.
    s.socket.clear();
}

// Set while this thread starts the service, whose own programs need none.
thread_local bool t_starting = false;

// Made once; at the process's normal end its destructor stops the service
// this process started and removes its directory (the kernel ends the
// service anyway when the process dies otherwise).
Started& service() {
    static Started s = [] {
        Started started;
        const char* env = std::getenv("QW_MUNGE_SOCKET");
        // An empty variable counts as unset. A socket named here is taken as given, without a
        // trial credential.
        if (env && *env) {
            started.socket = env;
        } else {
            t_starting = true;
            startOwn(started);
            t_starting = false;
        }
        return started;
    }();
    return s;
}

}  // namespace

std::string PrivateMunge::program(const std::string& name) {
    for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
        std::string p = std::string(dir) + name;
        if (executable(p)) return p;
    }
    return "";
}

std::string PrivateMunge::socketForChildren() {
    // A call from the thread that is starting the service must not go on to socket(): it would
    // take the same non-recursive mutex again and enter the unfinished static initialisation.
    // Other threads do not see the flag and wait on the lock until the start has ended.
    if (t_starting) return "";
    return socket();
}

std::string PrivateMunge::socket(std::string* why) {
    static std::mutex m;
    std::lock_guard<std::mutex> g(m);
    Started& s = service();
    // *why is written only on failure, so a caller's text is left alone when there is a socket.
    if (s.socket.empty() && why) *why = s.error;
    return s.socket;
}

bool PrivateMunge::authenticate(std::string* why) {
    const std::string path = socket(why);
    if (path.empty()) return false;
    ConnectionAuthenticator::Settings settings;
    settings.mungeSocket = path;
    return ConnectionAuthenticator::start(std::move(settings), why);
}

bool PrivateMunge::credentialAs(uid_t uid, gid_t gid, const std::string& payload,
                                std::string& out, int ttlSeconds, std::string* why) {
    const std::string path = socket(why);
    if (path.empty()) return false;
    const std::string client = program("munge");
    if (client.empty()) {
        if (why) *why = "the munge program is not installed";
        return false;
    }
    ChildProcess c;
    ChildProcess::Options o;
    o.program = "/usr/bin/setpriv";
    // setpriv changes the user and group and then runs munge, so the service sees the request come
    // from that uid; this process needs the privilege to switch.
    o.args = {"--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid),
              "--clear-groups", client, "--socket=" + path, "--string=" + payload,
              "--ttl=" + std::to_string(ttlSeconds)};
    if (!c.start(o)) {
        if (why) *why = "cannot run " + o.program;
        return false;
    }
    auto st = c.waitExit(30000);
    // munge prints the credential on its standard output, which the child's log captures, so the
    // log is read after the wait. On failure the same text explains the error; on success the line
    // end is trimmed, as it is not part of the credential.
    std::string text = c.log();
    if (!st || *st != 0) {
        if (why) *why = "munge as uid " + std::to_string(uid) + " failed: " + text;
        return false;
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    out = text;
    return true;
}

std::string mungeSocketFromEnvironment() {
    const char* env = std::getenv("QW_MUNGE_SOCKET");
    return env ? env : "";
}

// Unlike PrivateMunge::authenticate, this uses the socket it is given and does not start a
// service.
bool authenticateProgram(const std::string& socketPath, std::string* why) {
    ConnectionAuthenticator::Settings settings;
    settings.mungeSocket = socketPath;
    return ConnectionAuthenticator::start(std::move(settings), why);
}

}  // namespace qwpeers
