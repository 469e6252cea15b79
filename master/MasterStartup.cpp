// The start-up report, the version listings, the listeners and the check of
// the communication directory.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "config/ConfigStanza.h"
#include "config/QwCluster.h"
#include "config/QwConfig.h"
#include "log/Log.h"
#include "master/ManagerFailover.h"
#include "master/Master.h"
#include "security/QwAccess.h"
#include "thread/Clock.h"
#include "thread/Process.h"
#include "thread/SemaphoreConfig.h"

namespace {

constexpr uint64_t kParams = dbg::PARAMS;
const char* const kResmgrVersionFile = "/opt/dezed/Quern/resmgr/vrmfFile";
const char* const kSchedulerVersionFile = "/opt/dezed/Quern/scheduler/vrmfFile";
const char* const kExtraBinDir = "/opt/dezed/Quern/resmgr/full/bin";
// How long a central manager left by an earlier master may take to end.
constexpr int kLeftManagerWaitMs = 10000;

// The first line of a file, or "" when it cannot be read.
std::string firstLine(const char* path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) return "";
    if (line.size() > 8191) line.resize(8191);
    return line;
}

// Runs path -v and waits for it; its status is not looked at.
void runVersion(const std::string& path) {
    Process p;
    if (p.spawnv(nullptr, -1, nullptr, path, {path, "-v"}) < 0) return;
    while (!p.waitEnded(1000)) {
    }
}

int stanzaPort(const std::string& machine, const char* keyword, int fallback) {
    int port = fallback;
    if (ConfigStanza* s = QwConfig::find_stanza(machine.c_str(), 6)) {
        if (s->getInt(keyword) > 0) port = s->getInt(keyword);
        s->rel_ref("stanzaPort");
    }
    return port;
}

}  // namespace

bool Master::daemon_running(int port, const std::string& address) {
    if (port <= 0 || port > 65535) return false;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (!address.empty()) ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    bool inUse = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == EADDRINUSE;
    ::close(fd);
    return inUse;
}

void Master::give_startup_errors(const char* name, int port) {
    if (!startupErrorsShown_) {
        startupErrorsShown_ = true;
        dprintfx(dbg::ALWAYS | dbg::CATALOG, 21, 5,
                 "Quernwright daemons are already running on this machine or the ports they "
                 "require are already in use.\n");
        dprintfx(dbg::ALWAYS | dbg::CATALOG, 21, 6,
                 "The following daemons must be killed, or the corresponding ports made "
                 "available, before startup can continue:\n");
    }
    if (strcmp(name, "final") == 0) {
        dprintfx(dbg::ALWAYS | dbg::CATALOG, 21, 7, "Quernwright not started.\n");
        exit(1);
    }
    dprintfx(dbg::ALWAYS, "\t%s, port %d\n", name, port);
}

void Master::init_printer() {
    write_to_stderr();
    if (options_.noLog == 0 && !masterLog_.empty()) {
        QwCluster* c = QwConfig::this_cluster;
        DaemonLogSettings log = c ? c->log_settings("MASTER") : DaemonLogSettings();
        Printer& p = Printer::defPrinter();
        size_t slash = masterLog_.rfind('/');
        if (slash != std::string::npos && slash > 0) ::mkdir(masterLog_.substr(0, slash).c_str(), 0755);
        if (p.openFile(masterLog_, log.truncateOnOpen)) {
            p.setTimestamps(true);
            p.setLimit(log.maxSize);
            p.setDebugFlags(log.debugFlags);
        } else {
            dprintfx(dbg::ALWAYS, "%s: cannot open the log %s: %s\n", masterName,
                     masterLog_.c_str(), strerror(errno));
        }
        if (QwConfig::global_config_count.load() == 1) {
            int fd = ::open("/dev/null", O_RDWR);
            if (fd >= 0 && fd != 2) {
                ::dup2(fd, 2);
                ::close(fd);
            }
        }
    }
}

// The -v listing: the version line of every program of the installation,
// then the end of the process.
void Master::listVersionsAndExit(QwCluster* c) {
    std::printf("***********************************************\n%s\n", ownMachine_.c_str());
    std::fflush(stdout);
    printVersionLine();
    std::string bin = c->bin_dir();
    runVersion(bin + "/Quern_region_mgr");
    for (const char* prefix : {"RESOURCE_MGR", "SCHEDD", "STARTD", "STARTER", "KBDD"}) {
        std::string p = c->daemon_program(prefix);
        if (!p.empty()) runVersion(p);
    }
    if (options_.listing == 1) {
        if (!c->negotiator_program().empty()) runVersion(c->negotiator_program());
        if (bin.empty()) {
            dprintfx(dbg::ALWAYS,
                     "BIN not specified in config file; version option cannot "
                     "complete.\n");
            exit(1);
        }
        static const char* const commands[] = {
            "qwacctmrg", "qwacctval",     "qwbind",   "qwcancel", "qwcheckpriv", "qwchres",
            "qwclass",   "qwclusterauth", "qwconfig", "qwctl",    "qwfavorjob",  "qwfavoruser",
            "qwfs",      "qwhold",        "qwmkres",  "qwmodify", "qwmovejob",   "qwmovespool",
            "qwpreempt", "qwprio",        "qwq",      "qwqres",   "qwrmres",     "qwrunscheduler",
            "qwspawn",   "qwspawn.stdio", "qwstatus", "qwsubmit", "qwsummary",   "qwuserproxy"};
        for (const char* name : commands) runVersion(bin + "/" + name);
    } else {
        struct stat st;
        if (::stat(kExtraBinDir, &st) != 0) {
            dprintfx(dbg::ALWAYS, "%s does not exist; version option cannot complete.\n",
                     kExtraBinDir);
            exit(1);
        }
        for (const char* name : {"qwracctmrg", "qwrclusterauth", "qwrconfig", "qwrctl",
                                 "qwrmovespool", "qwrq", "qwrstatus"})
            runVersion(std::string(kExtraBinDir) + "/" + name);
    }
    exit(0);
}

// Each daemon's port that is in use here is a start-up error; with one
// the final report follows.
void Master::checkDaemonPorts(QwCluster* c) {
    struct Port {
        const char* name;
        int port;
    };
    const Port ports[] = {
        {"Quern_startd", stanzaPort(ownMachine_, "startd_port", c->startd_stream_port())},
        {"Quern_negotiator", c->cm_port()},
        {"Quern_negotiator_collector", c->collector_port()},
        {"Quern_schedd", stanzaPort(ownMachine_, "schedd_port", c->schedd_stream_port())},
        {"Quern_master", netprocessStreamPort()},
    };
    {
        std::lock_guard<std::mutex> g(portsMutex_);
        portsInUse_ = 0;
    }
    // A central manager left by this machine's earlier master ends by
    // itself once it sees its master gone (cm/daemon/MasterWatch.h): where
    // the role can move, its ports are given a few seconds to come free.
    const bool movable = c->central_managers().size() > 1;
    auto inUse = [&](const Port& p) {
        if (!daemon_running(p.port, ownAddress())) return false;
        if (!movable || (p.port != c->cm_port() && p.port != c->collector_port())) return true;
        dprintfx(dbg::ALWAYS,
                 "%s: port %d of the central manager is in use; waiting up to %d seconds for a "
                 "central manager of an earlier master to end.\n",
                 masterName, p.port, kLeftManagerWaitMs / 1000);
        for (int64_t until = Clock::nowMillis() + kLeftManagerWaitMs; Clock::nowMillis() < until;) {
            ::usleep(100000);
            if (!daemon_running(p.port, ownAddress())) return false;
        }
        return true;
    };
    for (const Port& p : ports) {
        if (inUse(p)) {
            {
                std::lock_guard<std::mutex> g(portsMutex_);
                portsInUse_ = 1;
            }
            give_startup_errors(p.name, p.port);
        }
    }
    if (startupErrorsShown_) give_startup_errors("final", 0);
}

void Master::write_to_stderr() {
    pid_t parent = ::getppid();
    if (options_.restarts != 0 && background.load() && parent != 1) ::kill(parent, SIGKILL);
    if (reconfigCount_.load() != 0 || options_.restarts != 0 || options_.noDaemons != 0) return;
    QwCluster* c = QwConfig::this_cluster;
    if (c == nullptr) return;

    std::string primary = c->central_manager();
    if (primary.empty()) {
        dprintfx(dbg::ALWAYS, "Cannot get name of Primary Central Manager. Cannot continue.\n");
        sigShutdown();
    }

    if (options_.listing != 0) listVersionsAndExit(c);

    std::string scheduler = firstLine(kSchedulerVersionFile);
    std::string resmgr = firstLine(kResmgrVersionFile);
    if (!scheduler.empty() && !resmgr.empty() && scheduler != resmgr) {
        dprintfx(dbg::ALWAYS | dbg::CATALOG, 1, 8,
                 "Quernwright cannot start because different versions of the scheduler and "
                 "resource manager are installed on this machine:\n\tScheduler version = "
                 "%1$s\tResource manager version = %2$s\n",
                 scheduler.c_str(), resmgr.c_str());
        sigShutdown();
        return;
    }

    std::vector<int> runs;
    int valid = validateRunnableDaemons(runs);
    if (valid < 0) {
        dprintfx(dbg::ALWAYS, "Quernwright will be terminated.\n");
        sigShutdown();
        return;
    }
    if (valid == 0) dprintfx(dbg::ALWAYS, "Quernwright will be not be terminated.\n");

    // Said here, while the terminal that started the master still hears it:
    // without the credential service no conversation of the cluster is taken.
    const std::string munge = mungeSocket();
    if (!munge.empty() && ::access(munge.c_str(), F_OK) != 0) {
        const int e = errno;
        dprintfx(dbg::ALWAYS,
                 "%s: no MUNGE service answers at %s (%s): no conversation can be "
                 "authenticated; the master ends.\n",
                 masterName, munge.c_str(), strerror(e));
        exit(1);
    }

    checkDaemonPorts(c);

    if (quietmode.load() != 1) {
        printVersionLine();
        std::printf("CentralManager = %s\n", primary.c_str());
        std::fflush(stdout);
    }
    std::fflush(nullptr);
    ::close(0);
    ::close(1);
    parent = ::getppid();
    if (background.load() && parent != 1) ::kill(parent, SIGKILL);
    if (::open("/dev/null", O_RDONLY) < 0)
        std::fprintf(stderr, "Unable to open /dev/null (errno = %d) to re-direct stdin. Continuing.\n",
                     errno);
    if (::open("/dev/null", O_RDWR) < 0)
        std::fprintf(stderr,
                     "Unable to open /dev/null (errno = %d) to re-direct stdout. Continuing.\n",
                     errno);
    if (!c->start_daemons()) {
        // The number this line has always logged.
        dprintfx(dbg::ALWAYS,
                 "ERROR LOG 0xAF2764D6 master/Master:%d: START_DAEMONS flag was set "
                 "to False. Exiting.\n",
                 270);
        dprintfx(dbg::ALWAYS, "START_DAEMONS flag was set to False.  Exiting.\n");
        exit(1);
    }
}

const std::string& Master::commDirectory() {
    std::lock_guard<std::mutex> g(commMutex_);
    if (!commDirectory_.empty()) return commDirectory_;
    QwCluster* c = QwConfig::this_cluster;
    std::string path = c ? c->comm_dir() : "";
    for (int mode : {F_OK, R_OK, W_OK, X_OK}) {
        if (qw_accessx(path.c_str(), mode, QW_ACCESS_EVERYONE) == 0) continue;
        int e = errno;
        std::string subject = "Quernwright Problem";
        std::string l1 = qw_format("Access is not permitted for all users to the communication "
                                   "directory %s specified by the COMM configuration keyword. "
                                   "errno=%d [%s]",
                                   path.c_str(), e, strerror(e));
        std::string l2 = qw_format("Quernwright daemons cannot run on %s with this communication "
                                   "directory access problem.",
                                   ownMachine_.c_str());
        std::string l3 = qw_format("The \"COMM\" keyword in the configuration file must be "
                                   "changed on %s",
                                   ownMachine_.c_str());
        dprintfx(dbg::ALWAYS, "%s\n", l1.c_str());
        dprintfx(dbg::ALWAYS, "%s\n", l2.c_str());
        dprintfx(dbg::ALWAYS, "%s\n", l3.c_str());
        dprintfx(dbg::ALWAYS, "Reporting communication directory access problem to "
                              "administrators.\n");
        mail_to_admin(subject, l1 + "\n\n" + l2 + "\n\n" + l3, 0);
        exit(1);
    }
    commDirectory_ = path;
    return commDirectory_;
}

void Master::handleOpenReturn(int rc) {
    if (rc != 0) sigShutdown();
}

std::string Master::ownAddress() const {
    std::string address;
    if (ConfigStanza* s = QwConfig::find_stanza(ownMachine_.c_str(), 6)) {
        address = s->getString("address");
        s->rel_ref("Master::ownAddress");
    }
    return address;
}

int Master::startThreads() {
    // The origin thread holds no Configuration lock of its own, and the
    // signal thread may already reconfigure: the start-up reads the
    // configuration under a shared hold, so that a SIGHUP cannot replace it
    // meanwhile.
    const char* const fn = "virtual int Master::startThreads()";
    SemaphoreConfig& config = SemaphoreConfig::process();
    config.pr(fn);
    init_printer();
    std::string why;
    if (!startAuthentication(&why)) {
        dprintfx(dbg::ALWAYS, "%s: cannot authenticate conversations: %s; the master ends.\n",
                 masterName, why.c_str());
        // Also where the master was started from, not only in its log.
        std::fprintf(stderr, "%s: cannot authenticate conversations: %s; the master ends.\n",
                     masterName, why.c_str());
        exit(1);
    }
    installQueues();
    // A machine that names its address is listened for there alone, so that
    // masters of several machines may share one host.
    bindAddress_ = ownAddress();
    streamListener().host = bindAddress_.c_str();
    // Both listeners open before any daemon starts: the opens below answer
    // only once the socket is bound (or has failed).
    handleOpenReturn(startStreamConnectionThread() < 0 ? -1 : 0);

    // Datagram transactions (heartbeats) are served through the command table
    // as the stream's conversations are.
    QwCluster* c = QwConfig::this_cluster;
    const int port = c ? c->master_dgram_port() : DEFAULT_DGRAM_PORT;
    handleOpenReturn(startDgramConnectionThread(port, bindAddress_) < 0 ? -1 : 0);
    // A master that reads the configuration database serves it to the
    // configurators of other machines.
    if (databaseMode()) handleOpenReturn(startConfigConnectionThread() < 0 ? -1 : 0);
    // A primary that comes back while an alternate serves lets it hand back
    // first: the service starts here once that one has ended.
    awaitHandBacks();
    moveDaemons();
    config.v(fn);
    return 0;
}
