// qw_fake_daemon: a daemon for the master's tests. It takes the command line
// the master gives its daemons (-f, -d, -c DIR, -C DIR) and, when given -C
// DIR, reads what to do from DIR/behaviour, lines of KEY=VALUE:
//   log=PATH        append "started" and a few numbered lines to PATH
//   lines=N         how many numbered lines (default 5)
//   exit=N          end with status N right after that
//   exit_first=N    the same, but only on the first start (DIR/starts empty)
//   wait_for=P,...  before the log and the exit, wait (up to 30 s) until each
//                   file P is there and not empty: the other daemons' starts,
//                   so that a shutdown the exit brings finds them recording
//   ignore_term=1   take no notice of SIGTERM
//   listen=ADDR:PORT take orders there (a simulated peer daemon's listener)
//                   and append each to DIR/orders as "NUMBER TARGET BODY",
//                   the body's bytes with every unprintable one as '.'
//   announce=N,ADDR:PORT,NAME  once started, send its master at ADDR:PORT
//                   the empty notice N (a manager daemon announcing itself:
//                   67, 193 or 189) as machine NAME, with a credential of the
//                   MUNGE service of QW_MUNGE_SOCKET
// Each start is appended to DIR/starts as "PID ARG0 ARG1 ...", each SIGHUP
// and SIGTERM to DIR/signals as "hup PID" or "term PID". Without -C it only
// waits for SIGTERM. It ends by itself once the master that started it is
// gone: a killed master tells its daemons nothing, and nobody else would;
// and, as the central manager does (QW_MASTER_WATCH=PID:MS), once that
// master has been stopped for MS milliseconds on end.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "peers/DaemonCommandLine.h"
#include "peers/PeerConversation.h"
#include "peers/PrivateMunge.h"
#include "peers/SimMaster.h"

namespace {

std::atomic<int> g_hup{0};
std::atomic<int> g_term{0};

void onHup(int) {
    g_hup.fetch_add(1);
}

void onTerm(int) {
    g_term.fetch_add(1);
}

void appendLine(const std::string& path, const std::string& line) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::string l = line + "\n";
    ssize_t ignored = ::write(fd, l.data(), l.size());
    (void)ignored;
    ::close(fd);
}

// Whether pid is stopped (SIGSTOP, a debugger).
bool stopped(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() &&
           (stat[close + 2] == 'T' || stat[close + 2] == 't');
}

// "N,ADDR:PORT,NAME": the empty notice N to the master there.
bool announce(const std::string& how) {
    const size_t c1 = how.find(','), c2 = how.find(',', c1 + 1);
    if (c1 == std::string::npos || c2 == std::string::npos) return false;
    const int number = std::atoi(how.c_str());
    const std::string where = how.substr(c1 + 1, c2 - c1 - 1), name = how.substr(c2 + 1);
    const size_t colon = where.rfind(':');
    if (colon == std::string::npos) return false;
    std::string why;
    if (!qwpeers::authenticateProgram(qwpeers::mungeSocketFromEnvironment(), &why)) return false;
    auto c = qwpeers::PeerConversation::connectTcp(where.substr(0, colon),
                                                   std::atoi(where.c_str() + colon + 1));
    return c && c->sendHeader(transaction_of(static_cast<RouteFlag_t>(number)), name) &&
           c->sendRecord("") && c->waitClosed(10000);
}

}  // namespace

int main(int argc, char** argv) {
    // A master's version listing asks each daemon program for its line.
    if (argc == 2 && std::string(argv[1]) == "-v") {
        std::fputs(qwpeers::versionLine("qw_fake_daemon").c_str(), stdout);
        return 0;
    }
    const pid_t master = ::getppid();
    std::string dir;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if ((a == "-c" || a == "-C") && i + 1 < argc) {
            if (a == "-C") dir = argv[i + 1];
            ++i;
        } else if (a != "-f" && a != "-d") {
            std::fprintf(stderr, "qw_fake_daemon: unknown argument \"%s\"\n", a.c_str());
            return 2;
        }
    }
    std::map<std::string, std::string> b;
    bool first = true;
    if (!dir.empty()) {
        std::ifstream earlier(dir + "/starts");
        std::string any;
        first = !std::getline(earlier, any);
        std::ifstream in(dir + "/behaviour");
        std::string line;
        while (std::getline(in, line)) {
            size_t eq = line.find('=');
            if (eq != std::string::npos) b[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = onHup;
    ::sigaction(SIGHUP, &sa, nullptr);
    sa.sa_handler = b.count("ignore_term") && b["ignore_term"] == "1" ? SIG_IGN : onTerm;
    ::sigaction(SIGTERM, &sa, nullptr);
    std::unique_ptr<qwpeers::SimMaster> orders;
    if (b.count("listen") && !dir.empty()) {
        const std::string& where = b["listen"];
        size_t colon = where.rfind(':');
        orders = std::make_unique<qwpeers::SimMaster>();
        const std::string file = dir + "/orders";
        orders->setRecording(false);
        orders->setEndObserver([file](const qwpeers::ReceivedConversation& c) {
            std::string body;
            for (const std::string& r : c.records)
                for (char ch : r) body += ch >= 0x20 && ch < 0x7f ? ch : '.';
            appendLine(file, std::to_string(number_of(c.number())) + " " + c.header.target + " " +
                                 body);
        });
        if (colon == std::string::npos ||
            !orders->listenTcp(std::atoi(where.c_str() + colon + 1), where.substr(0, colon))) {
            std::fprintf(stderr, "qw_fake_daemon: cannot listen on %s\n", where.c_str());
            return 2;
        }
    }

    // The start is told only once the signals are taken and the orders'
    // listener is open: a test that signals the daemon or sends it orders
    // as soon as it sees the start must find it recording them.
    if (!dir.empty()) {
        std::string start = std::to_string(::getpid());
        for (int i = 0; i < argc; ++i) start += std::string(" ") + argv[i];
        appendLine(dir + "/starts", start);
    }

    if (b.count("wait_for")) {
        std::string list = b["wait_for"] + ",";
        for (size_t at = 0, comma; (comma = list.find(',', at)) != std::string::npos;
             at = comma + 1) {
            const std::string path = list.substr(at, comma - at);
            for (int i = 0; !path.empty() && i < 1500 && g_term.load() == 0; ++i) {
                struct stat st;
                if (::stat(path.c_str(), &st) == 0 && st.st_size > 0) break;
                ::usleep(20000);
            }
        }
    }
    if (b.count("log")) {
        int lines = b.count("lines") ? std::atoi(b["lines"].c_str()) : 5;
        appendLine(b["log"], "qw_fake_daemon " + std::to_string(::getpid()) + " started");
        for (int i = 1; i <= lines; ++i)
            appendLine(b["log"], "qw_fake_daemon " + std::to_string(::getpid()) + " line " +
                                     std::to_string(i));
    }
    if (b.count("announce") && !announce(b["announce"]))
        std::fprintf(stderr, "qw_fake_daemon: cannot announce itself (%s)\n", b["announce"].c_str());
    if (b.count("exit")) return std::atoi(b["exit"].c_str());
    if (first && b.count("exit_first")) return std::atoi(b["exit_first"].c_str());
    int64_t stopLimitMs = 0;
    if (const char* w = getenv("QW_MASTER_WATCH"); w && std::strchr(w, ':'))
        stopLimitMs = std::atoll(std::strchr(w, ':') + 1);
    int64_t stoppedFor = 0;
    int hups = 0;
    for (;;) {
        ::usleep(20000);
        while (hups < g_hup.load()) {
            ++hups;
            if (!dir.empty()) appendLine(dir + "/signals", "hup " + std::to_string(::getpid()));
        }
        if (g_term.load() > 0) {
            if (!dir.empty()) appendLine(dir + "/signals", "term " + std::to_string(::getpid()));
            return 0;
        }
        if (::getppid() != master) return 0;
        stoppedFor = stopped(master) ? stoppedFor + 20 : 0;
        if (stopLimitMs > 0 && stoppedFor >= stopLimitMs) return 0;
    }
}
