// qwconfig over a SQLite data source on a private host: -i loads the files
// and creates or edits /etc/Quern.cfg, putting it back when the data source
// cannot be reached or the user declines; -d shows and -c changes keywords;
// end of input at a prompt is "no"; too many files and unsafe data source
// names are refused.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "config/ConfigDatabase.h"
#include "configurator/support/PrivateHost.h"

using namespace cfgtest;

namespace {

const char* const kDriver = "/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so";

#define SKIP_UNLESS_SQLITE_HOST()                                                      \
    do {                                                                               \
        SKIP_UNLESS_PRIVATE_HOST();                                                    \
        if (::access(kDriver, R_OK) != 0)                                              \
            GTEST_SKIP() << "the SQLite ODBC driver (libsqliteodbc) is not installed"; \
    } while (0)

// A data source "qwtest" on a database file of dir, for programs run with env().
struct DataSource {
    std::string dir;
    explicit DataSource(const std::string& d) : dir(d) {
        writeFile(dir + "/odbc/odbcinst.ini", "");
        writeFile(dir + "/odbc/odbc.ini", std::string("[qwtest]\nDriver = ") + kDriver +
                                              "\nDatabase = " + dir + "/odbc/quern.db\n");
    }
    // The SQLite driver keeps memory of every connection in a module it
    // unloads, so that no suppression can name it: the programs that load
    // it run without the leak check of the sanitized builds.
    std::vector<std::string> env() const {
        return {"ODBCSYSINI=" + dir + "/odbc", "ODBCINI=" + dir + "/odbc/odbc.ini",
                "LSAN_OPTIONS=detect_leaks=0"};
    }
};

ProgramRun qwconfig(const DataSource& ds, const std::vector<std::string>& args, const std::string& input = "") {
    std::vector<std::string> env = ds.env();
    if (input.empty()) return runProgram(builtProgram("qwconfig"), args, -1, env);
    // The answers come from a file on standard input.
    std::string answers = ds.dir + "/answers";
    writeFile(answers, input);
    std::string cmd = builtProgram("qwconfig");
    for (const std::string& a : args) cmd += " '" + a + "'";
    return runProgram("/bin/sh", {"-c", cmd + " < " + answers}, -1, env);
}

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The configurator installed on the host, and the data source in this
// process's environment for the programs run without env().
bool installOnDataSource(std::vector<std::string>& f, const DataSource& ds) {
    if (!installConfigurator(f)) return false;
    for (const std::string& e : ds.env()) ::putenv(strdup(e.c_str()));
    return true;
}

// No master file yet; qwconfig -i is to make one naming the data source qwtest.
void freshMasterFile() {
    ::unlink("/etc/Quern.cfg");
    writeFile("/etc/Quern.cfgloc", "DSN = qwtest\n");
}

// Writes the example cluster (its quern.cfg given the lines extra besides)
// and loads its quern.cfg and the arguments more into a fresh master file's
// data source with qwconfig -q -i; a load that fails is a fault of f.
void loadCluster(std::vector<std::string>& f, const DataSource& ds, const std::string& extra = "",
                 const std::vector<std::string>& more = {}) {
    writeCluster(ds.dir);
    const std::string cfg = ds.dir + "/cluster/quern.cfg";
    if (!extra.empty()) writeFile(cfg, readFile(cfg) + extra);
    freshMasterFile();
    std::vector<std::string> args = {"-q", "-i", "-f", cfg};
    args.insert(args.end(), more.begin(), more.end());
    ProgramRun r = qwconfig(ds, args);
    CFG_CHECK(f, r.status == 0 && has(r.out, "The database initialization has completed."),
              "-i: status " + std::to_string(r.status) + ": " + r.out);
}

// A statement on the data source qwtest of the environment, in a child (the
// driver manager stays out of the test's process).
bool onDataSource(const std::string& sql, const std::string& name) {
    return inChild([&] {
               std::string why;
               DBConnection db;
               if (!DBLibrary::init(&why) || !db.open("qwtest", &why)) return why;
               if (!db.execute(sql, {name}, &why) || !db.commit(&why)) return why;
               return std::string("done");
           }) == "done";
}
bool insertHost(const std::string& name) {
    return onDataSource("INSERT INTO qw_host (name) VALUES (?)", name);
}
bool deleteHost(const std::string& name) {
    return onDataSource("DELETE FROM qw_host WHERE name = ?", name);
}

}  // namespace

TEST(Qwconfig, InitialisesCreatingTheMasterFileThenShowsAndChanges) {
    SKIP_UNLESS_SQLITE_HOST();
    PrivateHost host;
    std::string report = host.run([&](std::vector<std::string>& f) {
        DataSource ds(host.dir());
        loadCluster(f, ds);
        ProgramRun r;
        CFG_CHECK(f, readFile("/etc/Quern.cfg") == "QuernUserid = quern\nQuernGroupid = quern\nQuernDB = qwtest\n",
                  "the new master file: " + readFile("/etc/Quern.cfg"));

        struct Show {
            std::vector<std::string> args;
            std::vector<std::string> lines;
        } shows[] = {
            {{"-d", "master_port", "-h", "node02"}, {"node02:master_port = 19902"}},
            {{"-d", "address", "-h", "node02"},
             {"No configured value has been set for address on node02.", "The configured default value: 127.0.0.1 is used."}},
            {{"-d", "master_port"}, {"No configured default value has been set for master_port."}},
            {{"-d", "address"}, {"address = 127.0.0.1"}},
        };
        for (const Show& s : shows) {
            r = qwconfig(ds, s.args);
            CFG_CHECK(f, r.status == 0, s.args[1] + ": status " + std::to_string(r.status) + ": " + r.out);
            for (const std::string& l : s.lines) CFG_CHECK(f, has(r.out, l + "\n"), s.args[1] + " said: " + r.out);
        }

        r = qwconfig(ds, {"-c", "master_port", "=", "19999", "-h", "node02", "node03"});
        CFG_CHECK(f, r.status == 0, "-c: " + r.out);
        r = qwconfig(ds, {"-d", "master_port", "-h", "node02", "node03"});
        CFG_CHECK(f, has(r.out, "node02:master_port = 19999\n") && has(r.out, "node03:master_port = 19999\n"),
                  "after -c: " + r.out);
        // A value the configuration refuses changes nothing.
        r = qwconfig(ds, {"-c", "master_port=abc", "-h", "node02"});
        CFG_CHECK(f, r.status != 0 && has(r.out, "7452-013"), "-c abc: " + r.out);
        r = qwconfig(ds, {"-d", "master_port", "-h", "node02"});
        CFG_CHECK(f, has(r.out, "node02:master_port = 19999\n"), "after the refused -c: " + r.out);
        // An unknown host is no machine of the configuration.
        r = qwconfig(ds, {"-d", "master_port", "-h", "nosuchnode"});
        CFG_CHECK(f, r.status != 0, "an unknown host: " + r.out);
    });
    EXPECT_EQ(report, "");
}

TEST(Qwconfig, EditsTheMasterFileAndPutsItBackWhenTheDataSourceFails) {
    SKIP_UNLESS_SQLITE_HOST();
    PrivateHost host;
    std::string report = host.run([&](std::vector<std::string>& f) {
        DataSource ds(host.dir());
        writeCluster(host.dir());
        std::string cfg = host.dir() + "/cluster/quern.cfg";
        const std::string before = "QuernUserid = root\nQuernDB = olddb\nQuernConfig = " + cfg +
                                   "\nQuernConfigShmKey = 4711\n";
        struct Case {
            std::string dsn;
            std::string input;  // answers; "" with -q
            int status;
            bool restored;
            std::string said;
        } cases[] = {
            {"nosuchdsn", "", 255, true, "7452-001 Cannot connect to the database defined by the DSN stanza nosuchdsn."},
            // A name that would change the connection string is no name at all.
            {"qwtest;Driver=/tmp/evil.so", "", 255, true, "7452-001"},
            // Declined, and end of input at the prompt.
            {"qwtest", "n\n", 0, true, "The database was not initialized."},
            {"qwtest", "maybe\n", 0, true, "Enter y or n: "},
            {"qwtest", "y\n", 0, false, "The database initialization has completed."},
        };
        for (const Case& c : cases) {
            writeFile("/etc/Quern.cfg", before, 0640);
            writeFile("/etc/Quern.cfgloc", "DSN = " + c.dsn + "\n");
            std::vector<std::string> args = {"-i"};
            if (c.input.empty()) args.insert(args.begin(), "-q");
            ProgramRun r = qwconfig(ds, args, c.input);
            std::string name = c.dsn + "/" + c.input;
            CFG_CHECK(f, r.status == c.status, name + ": status " + std::to_string(r.status) + ": " + r.out);
            CFG_CHECK(f, has(r.out, c.said), name + " said: " + r.out);
            std::string after = readFile("/etc/Quern.cfg");
            if (c.restored) {
                CFG_CHECK(f, after == before, name + ": not put back: " + after);
                CFG_CHECK(f, has(r.out, "The database was not initialized."), name + " said: " + r.out);
            } else {
                // The old lines commented out, the new one last but for the key,
                // which stays as it was.
                CFG_CHECK(f, after == "QuernUserid = root\n#QuernDB = olddb\n#QuernConfig = " + cfg +
                                          "\nQuernConfigShmKey = 4711\nQuernDB = qwtest\n",
                          name + ": edited to " + after);
            }
            struct stat sb;
            CFG_CHECK(f, ::stat("/etc/Quern.cfg", &sb) == 0 && (sb.st_mode & 0777) == 0640, name + ": mode changed");
        }
    });
    EXPECT_EQ(report, "");
}

TEST(Qwconfig, RefusesTooManyFilesBeforeTouchingAnything) {
    SKIP_UNLESS_SQLITE_HOST();
    PrivateHost host;
    std::string report = host.run([&](std::vector<std::string>& f) {
        DataSource ds(host.dir());
        freshMasterFile();
        std::vector<std::string> args = {"-q", "-i", "-f"};
        for (int i = 0; i < 129; ++i) args.push_back(host.dir() + "/f" + std::to_string(i));
        ProgramRun r = qwconfig(ds, args);
        CFG_CHECK(f, r.status == 255 && has(r.out, "129 configuration files are given; at most 128"), r.out);
        CFG_CHECK(f, ::access("/etc/Quern.cfg", F_OK) != 0, "the master file was made");
    });
    EXPECT_EQ(report, "");
}

// A load that does not happen leaves the machine as it was: a master file
// that qwconfig made for it is taken away again, so that no command reads
// one naming a database with no configuration. The driver's reason for a
// database it cannot open is named; no file to load is a failure.
TEST(Qwconfig, AFailedLoadLeavesNoMasterFileItMade) {
    SKIP_UNLESS_SQLITE_HOST();
    PrivateHost host;
    std::string report = host.run([&](std::vector<std::string>& f) {
        DataSource ds(host.dir());
        writeCluster(host.dir());
        const std::string cfg = host.dir() + "/cluster/quern.cfg";
        // A data source whose database's directory does not exist.
        writeFile(host.dir() + "/odbc/odbc.ini",
                  std::string("[qwtest]\nDriver = ") + kDriver + "\nDatabase = " + host.dir() +
                      "/nosuchdir/quern.db\n[qwgood]\nDriver = " + kDriver + "\nDatabase = " +
                      host.dir() + "/odbc/quern.db\n");
        struct Case {
            std::string what;
            std::string dsn;
            std::vector<std::string> args;
            std::string input;
            int status;
            std::string said;
        } cases[] = {
            {"a database whose directory does not exist", "qwtest", {"-q", "-i", "-f", cfg}, "",
             255, "qwconfig: the directory " + host.dir() + "/nosuchdir of the database file " +
                      host.dir() + "/nosuchdir/quern.db does not exist"},
            {"a data source the driver manager does not know", "nosuchdsn", {"-q", "-i", "-f", cfg},
             "", 255, "qwconfig: the data source nosuchdsn: "},
            {"declined", "qwgood", {"-i", "-f", cfg}, "n\n", 0, "The database was not initialized."},
            {"no file to load", "qwgood", {"-q", "-i"}, "", 1,
             "7452-012 No configuration files are found for initializing the database."},
        };
        for (const Case& c : cases) {
            ::unlink("/etc/Quern.cfg");
            writeFile("/etc/Quern.cfgloc", "DSN = " + c.dsn + "\n");
            ProgramRun r = qwconfig(ds, c.args, c.input);
            CFG_CHECK(f, r.status == c.status,
                      c.what + ": status " + std::to_string(r.status) + ": " + r.out);
            CFG_CHECK(f, has(r.out, c.said), c.what + " said: " + r.out);
            CFG_CHECK(f, has(r.out, "The database was not initialized."), c.what + " said: " + r.out);
            CFG_CHECK(f, ::access("/etc/Quern.cfg", F_OK) != 0,
                      c.what + ": the master file it made stays: " + readFile("/etc/Quern.cfg"));
        }
    });
    EXPECT_EQ(report, "");
}

TEST(Qwconfig, OptionsThatDoNotGoTogether) {
    SKIP_UNLESS_SQLITE_HOST();
    PrivateHost host;
    std::string report = host.run([&](std::vector<std::string>& f) {
        DataSource ds(host.dir());
        struct Case {
            std::vector<std::string> args;
            int status;
            std::string said;
        } cases[] = {
            {{"-i", "-c", "a=1"}, 1, "The -i option and the -c option are not compatible."},
            {{"-c", "a=1", "-d", "b"}, 1, "The -d option and the -c option are not compatible."},
            {{"-d", "b", "-i"}, 1, "The -i option and the -d option are not compatible."},
            {{"-f", "a"}, 255, "Usage: qwconfig"},
            {{"-h", "n1"}, 255, "Usage: qwconfig"},
            {{"-c", "b", "a=1"}, 255, "Usage: qwconfig"},
            {{"-q"}, 255, "Usage: qwconfig"},
        };
        for (const Case& c : cases) {
            ProgramRun r = qwconfig(ds, c.args);
            CFG_CHECK(f, r.status == c.status && has(r.out, c.said),
                      c.args[0] + " " + c.args[1 % c.args.size()] + ": status " + std::to_string(r.status) + ": " + r.out);
        }
    });
    EXPECT_EQ(report, "");
}

TEST(Qwconfig, TheConfiguratorPublishesTheDatabaseAndCommandsReadIt) {
    SKIP_UNLESS_SQLITE_HOST();
    PrivateHost host;
    std::string report = host.run([&](std::vector<std::string>& f) {
        DataSource ds(host.dir());
        if (!installOnDataSource(f, ds)) return;
        loadCluster(f, ds);
        // The files go: the configuration is the database's now.
        std::filesystem::remove_all(host.dir() + "/cluster");
        std::string reading = commandReading();
        CFG_CHECK(f, reading == "segment node02=19902 small=50 extra=-", "the command read " + reading);

        ProgramRun r = qwconfig(ds, {"-c", "master_port=19999", "-h", "node02"});
        CFG_CHECK(f, r.status == 0, "-c: " + r.out);
        // Published again once the configurator sees the database changed.
        r = runProgram("/usr/bin/Quern_configurator", {});
        CFG_CHECK(f, r.status == 0, "the refresh: " + r.out);
        reading = commandReading();
        CFG_CHECK(f, reading == "segment node02=19999 small=50 extra=-", "after -c the command read " + reading);

        // A data source that cannot be opened ends the refresh with 1.
        writeFile("/etc/Quern.cfg", "QuernUserid = root\nQuernDB = nosuchdsn\n");
        r = runProgram("/usr/bin/Quern_configurator", {});
        CFG_CHECK(f, r.status == 1 && has(r.out, "nosuchdsn"), "a missing data source: " + r.out);
    });
    EXPECT_EQ(report, "");
}

TEST(Qwconfig, TheMasterReadsTheDatabaseAndRefusesOneItCannotOpen) {
    SKIP_UNLESS_SQLITE_HOST();
    PrivateHost host;
    std::string report = host.run([&](std::vector<std::string>& f) {
        DataSource ds(host.dir());
        loadCluster(f, ds);
        std::filesystem::remove_all(host.dir() + "/cluster");
        std::vector<std::string> env = ds.env();
        env.push_back("QW_CONFIG=");
        ProgramRun r = runProgram(builtProgram("Quern_master"), {"-c"}, -1, env);
        CFG_CHECK(f, r.status == 0 && has(r.out, "the configuration database qwtest reads without fault"),
                  "-c: status " + std::to_string(r.status) + ": " + r.out);
        writeFile("/etc/Quern.cfg", "QuernUserid = root\nQuernDB = nosuchdsn\n");
        r = runProgram(builtProgram("Quern_master"), {"-c"}, -1, env);
        CFG_CHECK(f, r.status == 1 && has(r.out, "nosuchdsn cannot be opened"),
                  "a missing data source: status " + std::to_string(r.status) + ": " + r.out);
    });
    EXPECT_EQ(report, "");
}

TEST(Qwconfig, QwctlSignalsTheRegisteredHostsThroughTheirConfigurators) {
    SKIP_UNLESS_SQLITE_HOST();
    PrivateHost host;
    std::string report = host.run([&](std::vector<std::string>& f) {
        DataSource ds(host.dir());
        if (!installOnDataSource(f, ds)) return;
        ::putenv(strdup("QW_MACHINE_NAME=node01"));
        std::string master = host.dir() + "/bin/Quern_master";
        std::filesystem::create_directories(host.dir() + "/bin");
        std::filesystem::copy_file("/bin/sleep", master);
        std::string rsh = host.dir() + "/rsh", rshLog = host.dir() + "/rsh.log";
        writeFile(rsh, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" + rshLog +
                           "'\necho --- >> '" + rshLog + "'\n", 0755);
        loadCluster(f, ds, "\nMASTER = " + master + "\nQW_RSH_COMMAND = " + rsh + "\n");
        // node01 (here) and node02 register.
        ProgramRun r = runProgram("/usr/bin/Quern_configurator", {"-s", "-p"});
        CFG_CHECK(f, r.status == 0, "-s on node01: " + r.out);
        r = runProgram("/usr/bin/Quern_configurator", {"-s", "-p"}, -1, {"QW_MACHINE_NAME=node02"});
        CFG_CHECK(f, r.status == 0, "-s on node02: " + r.out);
        // The configurator registers machine names only; a name in the
        // table that is no machine of the cluster (here one the remote shell
        // would take for an option, put there by hand) is never handed to it.
        r = runProgram("/usr/bin/Quern_configurator", {"-s", "-p"}, -1, {"QW_MACHINE_NAME=-oProxyCommand=x"});
        CFG_CHECK(f, r.status == 8 && has(r.out, "is no machine name"), "-s as -oProxyCommand=x: " + r.out);
        CFG_CHECK(f, insertHost("-oProxyCommand=x"), "the name could not be put into the table");

        pid_t pid = ::fork();
        if (pid == 0) {
            execl(master.c_str(), master.c_str(), "300", static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 3000; ++i) {
            char exe[4096];
            ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1);
            if (n > 0 && std::string(exe, n) == master) break;
            ::usleep(10000);
        }
        r = runProgram(builtProgram("qwctl"), {"-g", "reconfig"});
        CFG_CHECK(f, r.status == 1 && has(r.out, "Host name -oProxyCommand=x not in machine list."),
                  "qwctl -g reconfig: " + r.out);
        CFG_CHECK(f, endsBySignal(pid, SIGHUP), "the local master did not get SIGHUP");
        CFG_CHECK(f, readFile(rshLog) == "node02\n'/usr/bin/Quern_configurator' '-u' 'reconfig'\n---\n",
                  "the remote shell ran: " + readFile(rshLog));

        // node02 goes: removing its segments deregisters it.
        r = runProgram("/usr/bin/Quern_configurator", {"-d"}, -1, {"QW_MACHINE_NAME=node02"});
        CFG_CHECK(f, r.status == 0, "-d as node02: " + r.out);
        CFG_CHECK(f, deleteHost("-oProxyCommand=x"), "the name could not be taken out of the table");
        ::unlink(rshLog.c_str());
        r = runProgram(builtProgram("qwctl"), {"-g", "recycle"});
        CFG_CHECK(f, r.status == 0, "qwctl -g recycle: " + r.out);
        CFG_CHECK(f, readFile(rshLog).empty(), "a deregistered host was reached: " + readFile(rshLog));
    });
    EXPECT_EQ(report, "");
}

TEST(Qwconfig, LoadsATopologyFileThroughTemporaryFilesItRemoves) {
    SKIP_UNLESS_SQLITE_HOST();
    PrivateHost host;
    std::string report = host.run([&](std::vector<std::string>& f) {
        DataSource ds(host.dir());
        freshMasterFile();
        std::string topo = host.dir() + "/cluster.topology";
        writeFile(topo, "site: name = s1\nqw-config:\n    MAX_CM_CYCLE_DELAY = 40\nnode9: type = machine\n");
        ProgramRun r = qwconfig(ds, {"-q", "-i", "-t", topo});
        CFG_CHECK(f, r.status == 0 && has(r.out, topo + "\n"), "-t: " + r.out);
        r = qwconfig(ds, {"-d", "MAX_CM_CYCLE_DELAY"});
        CFG_CHECK(f, has(r.out, "MAX_CM_CYCLE_DELAY = 40\n"), "-d: " + r.out);
        // No temporary file of this run is left.
        for (const auto& e : std::filesystem::directory_iterator("/tmp")) {
            std::string name = e.path().filename();
            if (name.rfind("Quern_config.", 0) == 0 || name.rfind("Quern_admin.", 0) == 0)
                CFG_CHECK(f, !has(readFile(e.path()), topo), "left behind: " + e.path().string());
        }
    });
    EXPECT_EQ(report, "");
}

TEST(Qwconfig, LoadsConfigurationFilesAndATopologyFileTogether) {
    SKIP_UNLESS_SQLITE_HOST();
    PrivateHost host;
    std::string report = host.run([&](std::vector<std::string>& f) {
        DataSource ds(host.dir());
        std::string topo = host.dir() + "/cluster.topology";
        writeFile(topo, "qw-config:\n    MAX_CM_CYCLE_DELAY = 40\nnode9: type = machine\n");
        // The temporary file the topology becomes is one more file to load.
        loadCluster(f, ds, "", {"-t", topo});
        ProgramRun r = qwconfig(ds, {"-d", "MAX_CM_CYCLE_DELAY"});
        CFG_CHECK(f, has(r.out, "MAX_CM_CYCLE_DELAY = 40\n"), "the topology's keyword: " + r.out);
        r = qwconfig(ds, {"-d", "master_port", "-h", "node02"});
        CFG_CHECK(f, has(r.out, "node02:master_port = 19902\n"), "the file's machine: " + r.out);
    });
    EXPECT_EQ(report, "");
}

TEST(Qwconfig, AHexadecimalSegmentKeyReadsAndAFaultyMasterFileSaysWhere) {
    SKIP_UNLESS_SQLITE_HOST();
    PrivateHost host;
    std::string report = host.run([&](std::vector<std::string>& f) {
        DataSource ds(host.dir());
        loadCluster(f, ds);
        writeFile("/etc/Quern.cfg", readFile("/etc/Quern.cfg") + "QuernConfigShmKey = 0x1234\n");
        ProgramRun r = qwconfig(ds, {"-d", "master_port", "-h", "node02"});
        CFG_CHECK(f, r.status == 0 && has(r.out, "node02:master_port = 19902\n"),
                  "with a hexadecimal key: " + r.out);
        // A line that does not read is named, not taken for a missing QuernDB.
        writeFile("/etc/Quern.cfg", readFile("/etc/Quern.cfg") + "QuernConfigShmKey = 0xnokey\n");
        r = qwconfig(ds, {"-d", "master_port", "-h", "node02"});
        CFG_CHECK(f, r.status != 0 && has(r.out, "0xnokey") && !has(r.out, "7452-017"),
                  "with a faulty key: " + r.out);
    });
    EXPECT_EQ(report, "");
}
