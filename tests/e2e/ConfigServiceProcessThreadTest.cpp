// The configuration service across two machines of the namespace bed, each
// a private host (qw_private_host: its own /etc, /usr/bin and System V IPC):
// cfg1's master reads the configuration database (SQLite through ODBC, as
// qwconfig loaded it) and serves it; node2's master configuration file
// names cfg1 as its configuration host. node2's master starts from the raw
// buffers its configurator (-r) fetched from cfg1's master (RawCfgCmd),
// which registers node2 in the database; the statistics (ConfigStats) say
// whether the configuration is current; node2's configurator removing its
// segments (-d) deregisters node2 (DeregisterHostCmd), and it is gone from
// the database.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/QwConfigDb.h"
#include "config/QwMasterConfig.h"
#include "config/QwShmConfig.h"
#include "e2e/support/MasterKeywords.h"
#include "e2e/support/NamespaceBed.h"
#include "e2e/support/NegotiatorFixture.h"
#include "peers/ChildProcess.h"
#include "peers/PeerConversation.h"
#include "peers/PrivateMunge.h"
#include "peers/RunProgram.h"

namespace {

using e2e::freePort;
using e2e::linesOf;
using e2e::pollFor;
using e2e::slurp;
using e2e::spill;

const char* const kDriver = "/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so";
// Where each host keeps its directories: below its own /etc.
const char* const kLocal = "/etc/qwhost";

struct Host {
    std::string name;
    std::string address;
    std::string dir;  // the private host's layers
    qwpeers::ChildProcess master;
    // A file of the host's own /etc as the test sees it.
    std::string etc(const std::string& path) const { return dir + "/etc/upper" + path; }
    std::string local(const std::string& path) const { return etc(std::string("/qwhost") + path); }
};

class ConfigService : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "Quern_master runs only as root; this run is not root";
        if (::access(kDriver, R_OK) != 0)
            GTEST_SKIP() << "the SQLite ODBC driver (libsqliteodbc) is not installed";
        bed_ = std::make_unique<e2e::NamespaceBed>(2);
        if (!bed_->ok()) GTEST_SKIP() << "no namespace test bed: " << bed_->why();
        std::string why;
        ASSERT_TRUE(qwpeers::PrivateMunge::authenticate(&why)) << why;
        const char* names[] = {"cfg1", "node2"};
        for (int i = 0; i < 2; ++i) {
            Host& h = hosts_[i];
            h.name = names[i];
            h.address = bed_->address(i);
            h.dir = root_.path() + "/" + h.name;
            std::filesystem::create_directories(h.dir + "/usr-bin/upper");
            for (const char* d : {"", "/comm", "/cm", "/sd", "/st", "/log", "/mail", "/spool", "/execute"})
                std::filesystem::create_directories(h.local(d));
            ::chmod(h.local("/comm").c_str(), 01777);
            std::filesystem::copy_file(std::string(QW_BIN_DIR) + "/Quern_configurator",
                                       h.dir + "/usr-bin/upper/Quern_configurator");
            ::chmod((h.dir + "/usr-bin/upper/Quern_configurator").c_str(), 0755);
        }
        std::filesystem::create_directories(root_.path() + "/odbc");
        spill(root_.path() + "/odbc/odbcinst.ini", "");
        spill(root_.path() + "/odbc/odbc.ini", std::string("[qwtest]\nDriver = ") + kDriver +
                                                   "\nDatabase = " + root_.path() + "/odbc/quern.db\n");
        spill(hosts_[0].etc("/Quern.cfg"), "QuernUserid = root\nQuernGroupid = root\nQuernDB = qwtest\n");
        spill(hosts_[1].etc("/Quern.cfg"), "QuernUserid = root\nQuernGroupid = root\nQuernConfigServer = " +
                                               hosts_[0].address + "\n");
        // The cluster's one configuration, the same for both machines: each
        // finds its directories below its own /etc.
        e2e::MasterKeywordChoices choices;
        choices.extra = {{"BIN", QW_BIN_DIR}};
        masterPort_ = freePort();
        const e2e::MasterPorts ports{freePort(), freePort(), masterPort_,
                                     freePort(), freePort(), freePort()};
        std::string text = e2e::keywordLines(e2e::masterKeywords(kLocal, ports, choices));
        text += "cfg1: type = machine\n address = " + hosts_[0].address + "\n central_manager = true\n";
        text += "node2: type = machine\n address = " + hosts_[1].address + "\n";
        text += "default: type = class\n priority = 7\n";
        configFile_ = root_.path() + "/quern.cfg";
        spill(configFile_, text);
    }

    void TearDown() override {
        for (Host& h : hosts_)
            if (h.master.running()) {
                h.master.signal(SIGKILL);
                h.master.waitExit(10000);
            }
        for (Host& h : hosts_)
            for (const char* d : {"/cm", "/sd", "/st"})
                for (const std::string& l : linesOf(slurp(h.local(d) + "/starts"))) {
                    const int pid = std::atoi(l.c_str());
                    if (pid > 0 && slurp("/proc/" + std::to_string(pid) + "/environ")
                                           .find("QW_MACHINE_NAME=" + h.name) != std::string::npos)
                        ::kill(pid, SIGKILL);
                }
    }

    std::vector<std::string> env(const Host& h) const {
        return {"ODBCSYSINI=" + root_.path() + "/odbc", "ODBCINI=" + root_.path() + "/odbc/odbc.ini",
                "LSAN_OPTIONS=detect_leaks=0", "QW_MACHINE_NAME=" + h.name, "QW_CONFIG=", "LANG=C"};
    }
    // The program and arguments that run program on host i, as a machine of its own.
    std::vector<std::string> onHost(int i, const std::string& program,
                                    const std::vector<std::string>& args) const {
        std::vector<std::string> a = {hosts_[i].dir, program};
        a.insert(a.end(), args.begin(), args.end());
        return bed_->command(i, std::string(QW_BIN_DIR) + "/qw_private_host", a);
    }
    qwpeers::ProgramResult run(int i, const std::string& program, const std::vector<std::string>& args) {
        std::vector<std::string> c = onHost(i, program, args);
        qwpeers::ProgramRun::Options o;
        o.program = c.front();
        o.args.assign(c.begin() + 1, c.end());
        o.env = env(hosts_[i]);
        return qwpeers::runProgram(o, 120000);
    }
    void startMaster(int i) {
        std::vector<std::string> c = onHost(i, std::string(QW_BIN_DIR) + "/Quern_master", {"-f"});
        qwpeers::ChildProcess::Options o;
        o.program = c.front();
        o.args.assign(c.begin() + 1, c.end());
        o.env = env(hosts_[i]);
        ASSERT_TRUE(hosts_[i].master.start(o));
    }
    std::string log(int i) const { return slurp(hosts_[i].local("/log/MasterLog")); }
    bool logged(int i, const std::string& text) const { return log(i).find(text) != std::string::npos; }

    // The hosts registered in the database, read by a child process (the
    // ODBC driver keeps memory that no leak check may see).
    std::string registered() {
        int p[2];
        if (::pipe(p) != 0) return "pipe";
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(p[0]);
            for (const std::string& e : env(hosts_[0])) ::putenv(::strdup(e.c_str()));
            set_quern_cfg(hosts_[0].etc("/Quern.cfg"));
            std::vector<std::string> names;
            std::string why, out;
            if (qw_registered_hosts(names, &why) != 0) out = "error: " + why;
            for (const std::string& n : names) out += (out.empty() ? "" : " ") + n;
            if (::write(p[1], out.data(), out.size()) < 0) _exit(1);
            _exit(0);
        }
        ::close(p[1]);
        std::string out;
        char buf[512];
        for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
        ::close(p[0]);
        int st = 0;
        ::waitpid(pid, &st, 0);
        return out;
    }

    // From host from's namespace, the request number (its header, an empty
    // record) to the master of host to at port: its acknowledgement when it
    // sends one, and the byte buffer that follows an acknowledgement of 0
    // when one is asked for.
    std::optional<int> ask(int from, int to, int port, AllCommands number, std::string* bytes,
                           bool answered = true) {
        std::optional<int> ack;
        bed_->onHost(from, [&] {
            auto c = qwpeers::PeerConversation::connectTcp(hosts_[to].address, port);
            if (!c || !c->sendHeader(number, hosts_[from].name) || !c->sendRecord("")) return;
            if (!answered) {
                c->waitClosed(30000);
                ack = 0;
                return;
            }
            QwStream& s = c->stream();
            s.decode();
            int a = -9;
            if (!s.route(a)) return;
            ack = a;
            datum d;
            if (a == 0 && bytes && s.route(d)) {
                bytes->assign(d.data ? d.data : "", static_cast<size_t>(d.size));
                free(d.data);
            }
        });
        return ack;
    }
    std::optional<int> configStats(int from, std::string* stats) {
        return ask(from, 0, 9601, AllCommands::ConfigStats, stats);
    }
    size_t mails(int i) const {
        size_t n = 0;
        for (const auto& e : std::filesystem::directory_iterator(hosts_[i].local("/mail")))
            n += slurp(e.path()).find("7430-434") != std::string::npos ? 1 : 0;
        return n;
    }

    std::unique_ptr<e2e::NamespaceBed> bed_;
    qwpeers::PrivateDir root_{"config-service"};
    Host hosts_[2];
    std::string configFile_;
    int masterPort_ = 0;
};

TEST_F(ConfigService, AMasterStartsFromTheRawBuffersOfItsConfigurationHostAndLeavesIt) {
    qwpeers::ProgramResult r = run(0, std::string(QW_BIN_DIR) + "/qwconfig", {"-q", "-i", "-f", configFile_});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    startMaster(0);
    ASSERT_TRUE(pollFor([&] { return logged(0, "listening on TCP port 9601"); }, 60000))
        << log(0) << hosts_[0].master.log();

    // node2's master has no configuration of its own: it asks cfg1.
    startMaster(1);
    // Said before its log opens: on its standard error.
    ASSERT_TRUE(pollFor([&] {
        return hosts_[1].master.log().find("the configuration was read from the raw buffers") !=
               std::string::npos;
    }, 60000))
        << log(1) << hosts_[1].master.log();
    // It runs what that configuration gives node2: a startd.
    ASSERT_TRUE(pollFor([&] { return !slurp(hosts_[1].local("/st/starts")).empty(); }, 60000)) << log(1);
    ASSERT_TRUE(pollFor([&] { return registered() == "node2"; })) << registered() << "\n" << log(0);

    // The statistics of a current configuration; the database loaded again
    // makes cfg1's master read it before it answers.
    std::string stats;
    ASSERT_EQ(std::optional<int>(0), configStats(1, &stats)) << log(0);
    ConfigSourceData got;
    ASSERT_TRUE(got.decode(stats.data(), static_cast<int>(stats.size())));
    EXPECT_EQ(QwMasterConfig::FROM_DATABASE, got.source);
    const std::string before = got.databaseChange;
    r = run(0, std::string(QW_BIN_DIR) + "/qwconfig", {"-q", "-i", "-f", configFile_});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    ASSERT_EQ(std::optional<int>(0), configStats(1, &stats)) << log(0);
    ASSERT_TRUE(got.decode(stats.data(), static_cast<int>(stats.size())));
    // The statistics are those of the configuration the master holds: it
    // read the database again.
    EXPECT_NE(before, got.databaseChange);

    // A master outside database mode hands out no buffers.
    ASSERT_EQ(std::optional<int>(-1), ask(0, 1, masterPort_, AllCommands::RawCfgCmd, nullptr))
        << log(1);
    // A daemon that cannot save logs: the administrators hear of it once.
    for (int n = 0; n < 2; ++n)
        ASSERT_TRUE(ask(1, 0, 9601, AllCommands::DisableSavelog, nullptr, false).has_value());
    ASSERT_TRUE(pollFor([&] { return mails(0) == 1; })) << log(0);
    EXPECT_EQ(1u, mails(0));

    // node2 leaves: its configurator removes its segments and tells cfg1.
    r = run(1, "/usr/bin/Quern_configurator", {"-d"});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    ASSERT_TRUE(pollFor([&] { return registered().empty(); })) << registered() << "\n" << log(0);
}

}  // namespace
