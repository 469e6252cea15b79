// qwconfig and the configurator over PostgreSQL, the site's option: a private
// server that the test starts on a Unix socket of its own directory (no TCP)
// and stops again. Skips where PostgreSQL or its ODBC driver is not installed
// or the server cannot start.
#include <gtest/gtest.h>
#include <glob.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "configurator/support/PrivateHost.h"

using namespace cfgtest;

namespace {

const char* const kPgDriver = "/usr/lib/x86_64-linux-gnu/odbc/psqlodbcw.so";

// The newest installed server's bin directory, "" when none.
std::string postgresBin() {
    glob_t g{};
    std::string best;
    if (::glob("/usr/lib/postgresql/*/bin/pg_ctl", 0, nullptr, &g) == 0)
        for (size_t i = 0; i < g.gl_pathc; ++i) best = std::filesystem::path(g.gl_pathv[i]).parent_path();
    ::globfree(&g);
    return best;
}

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

}  // namespace

TEST(QwconfigPostgres, LoadsShowsChangesAndPublishes) {
    std::string why = PrivateHost::unavailable();
    if (!why.empty()) GTEST_SKIP() << "no private host: " << why;
    std::string bin = postgresBin();
    if (bin.empty() || ::access(kPgDriver, R_OK) != 0)
        GTEST_SKIP() << "PostgreSQL (postgresql) or its ODBC driver (odbc-postgresql) is not installed";
    passwd* pw = ::getpwnam("postgres");
    if (!pw) pw = ::getpwnam("nobody");
    if (!pw) GTEST_SKIP() << "no user to run the server as";
    uid_t uid = pw->pw_uid;

    PrivateHost host;
    std::string report = host.run([&](std::vector<std::string>& f) {
        if (!installConfigurator(f)) return;
        std::string pg = host.dir() + "/pg";
        std::filesystem::create_directories(pg + "/socket");
        ::chown(pg.c_str(), uid, uid);
        ::chown((pg + "/socket").c_str(), uid, uid);
        ProgramRun r = runProgram(bin + "/initdb", {"-D", pg + "/data", "-A", "trust", "-U", "quern", "--no-sync"}, uid);
        if (r.status != 0) {
            f.push_back("SKIP: the server's files cannot be made: " + r.out);
            return;
        }
        r = runProgram(bin + "/pg_ctl", {"-D", pg + "/data", "-l", pg + "/log", "-w", "-t", "120", "-o",
                                         "-k " + pg + "/socket -c listen_addresses=", "start"},
                       uid);
        if (r.status != 0) {
            f.push_back("SKIP: the server cannot start: " + r.out);
            return;
        }
        struct Stop {
            std::string bin, data;
            uid_t uid;
            ~Stop() { runProgram(bin + "/pg_ctl", {"-D", data, "-m", "fast", "-w", "stop"}, uid); }
        } stop{bin, pg + "/data", uid};

        writeFile(host.dir() + "/odbc/odbcinst.ini", "");
        writeFile(host.dir() + "/odbc/odbc.ini", std::string("[qwpg]\nDriver = ") + kPgDriver +
                                                    "\nServername = " + pg + "/socket\nPort = 5432\n"
                                                    "Database = postgres\nUsername = quern\n");
        // The drivers keep memory they never free (see QwconfigTest.cpp).
        std::vector<std::string> env = {"ODBCSYSINI=" + host.dir() + "/odbc", "ODBCINI=" + host.dir() + "/odbc/odbc.ini",
                                        "LSAN_OPTIONS=detect_leaks=0"};
        for (const std::string& e : env) ::putenv(strdup(e.c_str()));
        writeCluster(host.dir());
        ::unlink("/etc/Quern.cfg");
        writeFile("/etc/Quern.cfgloc", "DSN = qwpg\n");
        std::string qwconfig = builtProgram("qwconfig");
        r = runProgram(qwconfig, {"-q", "-i", "-f", host.dir() + "/cluster/quern.cfg"});
        CFG_CHECK(f, r.status == 0 && has(r.out, "Quernwright tables are being created in the qwpg database."), "-i: " + r.out);
        // Loading again replaces what is there.
        r = runProgram(qwconfig, {"-q", "-i", "-f", host.dir() + "/cluster/quern.cfg"});
        CFG_CHECK(f, r.status == 0 && has(r.out, "already contains Quernwright configuration data"), "-i again: " + r.out);
        r = runProgram(qwconfig, {"-c", "master_port=19998", "-h", "node02"});
        CFG_CHECK(f, r.status == 0, "-c: " + r.out);
        r = runProgram(qwconfig, {"-d", "master_port", "address", "-h", "node02"});
        CFG_CHECK(f, has(r.out, "node02:master_port = 19998\n") &&
                         has(r.out, "The configured default value: 127.0.0.1 is used.\n"),
                  "-d: " + r.out);
        std::filesystem::remove_all(host.dir() + "/cluster");
        std::string reading = commandReading();
        CFG_CHECK(f, reading == "segment node02=19998 small=50 extra=-", "the command read " + reading);
    });
    if (report.rfind("SKIP: ", 0) == 0) GTEST_SKIP() << report.substr(6);
    EXPECT_EQ(report, "");
}
