// A local user against the configuration segment and the set-user-id
// configurator, on a private host (private IPC and mount namespaces): the
// user's environment decides nothing the configurator does as root; the
// user's semaphore sets and segments on the keys are passed over without a
// wait and never removed; a command that finds no segment it can trust
// reads the configuration by the other road and says so once; a removal
// takes only the segments this system made.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "api/ApiProcess.h"
#include "config/ConfigDatabase.h"
#include "config/QwConfig.h"
#include "config/QwShmConfig.h"
#include "configurator/support/PrivateHost.h"

using namespace cfgtest;

namespace {

const std::string kConfigurator = "/usr/bin/Quern_configurator";
const char* const kDriver = "/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so";
constexpr uid_t kNobody = 65534;

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Runs f in a child as nobody; "" when it answered "".
std::string asNobody(const std::function<std::string()>& f) {
    return inChild([&] {
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) return std::string("no setuid");
        return f();
    });
}

// What nobody leaves on a key: a semaphore set (held at 1 when held), a
// segment with text in it. "" when made.
std::string squat(int key, bool semaphore, bool held, bool segment) {
    return asNobody([=] {
        if (semaphore) {
            int id = ::semget(key, 1, IPC_CREAT | IPC_EXCL | 0666);
            if (id < 0) return std::string("semget: ") + strerror(errno);
            if (held) {
                sembuf up{0, 1, 0};
                if (::semop(id, &up, 1) != 0) return std::string("semop: ") + strerror(errno);
            }
        }
        if (segment) {
            int id = ::shmget(key, 4096, IPC_CREAT | IPC_EXCL | 0644);
            if (id < 0) return std::string("shmget: ") + strerror(errno);
            void* m = ::shmat(id, nullptr, 0);
            strcpy(static_cast<char*>(m), "nobody's segment");
            ::shmdt(m);
        }
        return std::string();
    });
}

bool published(int key) {
    QwShmConfig seg(key, QwShmConfig::READ);
    std::string why;
    QwShmConfig::Copy copy;
    return seg.attachShm(&why) && seg.read(copy, &why);
}

// A set-user-id copy of the installed configurator, on a file system that
// honours the bit.
std::string setUserIdConfigurator(const std::string& dir) {
    std::string bin = dir + "/suid";
    std::filesystem::create_directories(bin);
    ::mount("tmpfs", bin.c_str(), "tmpfs", 0, "mode=0755");
    std::filesystem::copy_file(kConfigurator, bin + "/Quern_configurator");
    ::chmod((bin + "/Quern_configurator").c_str(), 04755);
    ::chmod(dir.c_str(), 0755);
    return bin + "/Quern_configurator";
}

// What a command reads (as commandReading() says) and what it wrote on its
// standard error, as root or, with uid, as that user.
struct Reading {
    std::string line;
    std::string said;
};
Reading commandReadingWithMessages(uid_t uid = static_cast<uid_t>(-1)) {
    char tmpl[] = "/tmp/qwreading.XXXXXX";
    int fd = ::mkstemp(tmpl);
    Reading r;
    if (fd < 0) return r;
    ::fchmod(fd, 0666);
    r.line = inChild([&] {
        if (uid != static_cast<uid_t>(-1) && (::setgid(uid) != 0 || ::setuid(uid) != 0))
            return std::string("no setuid");
        ::dup2(fd, 2);
        return commandReading();
    });
    ::close(fd);
    r.said = readFile(tmpl);
    ::unlink(tmpl);
    return r;
}

// A SQLite data source "quern" in the system's ODBC files of the private
// host, loaded with the test's cluster by qwconfig; "" when done.
std::string systemDataSource(const std::string& dir) {
    writeFile("/etc/odbcinst.ini", "");
    writeFile("/etc/odbc.ini", std::string("[quern]\nDriver = ") + kDriver + "\nDatabase = " +
                                   dir + "/system.db\n");
    writeCluster(dir);
    ::unlink("/etc/Quern.cfg");
    writeFile("/etc/Quern.cfgloc", "DSN = quern\n");
    ProgramRun r = runProgram(builtProgram("qwconfig"), {"-q", "-i", "-f", dir + "/cluster/quern.cfg"},
                              -1, {"ODBCSYSINI=/etc", "ODBCINI=/etc/odbc.ini", "LSAN_OPTIONS=detect_leaks=0"});
    if (r.status != 0) return "qwconfig -i: " + r.out;
    // The database is all there is now.
    std::filesystem::remove_all(dir + "/cluster");
    return "";
}

std::vector<std::string> registeredHosts() {
    std::string text = inChild([] {
        std::string why;
        DBConnection db;
        if (!DBLibrary::init(&why) || !db.open("quern", &why)) return "error: " + why;
        std::vector<std::string> names;
        if (!ConfigDatabase(db).registeredHosts(names, &why)) return "error: " + why;
        std::string out;
        for (const std::string& n : names) out += n + "\n";
        return out;
    });
    std::vector<std::string> names;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) names.push_back(line);
    return names;
}

}  // namespace

// Run as nobody through its set-user-id bit, the configurator takes neither
// the caller's ODBC files (whose driver is code root would load), nor the
// caller's machine name into root's host table, nor the caller's key.
TEST(ConfiguratorHostile, ASetUserIdConfiguratorTakesNothingFromItsCallersEnvironment) {
    SKIP_UNLESS_PRIVATE_HOST();
    if (::access(kDriver, R_OK) != 0) GTEST_SKIP() << "the SQLite ODBC driver is not installed";
    PrivateHost host;
    std::string report = host.run([&](std::vector<std::string>& f) {
        if (!installConfigurator(f)) return;
        std::string setUp = systemDataSource(host.dir());
        CFG_CHECK(f, setUp.empty(), setUp);
        if (!setUp.empty()) return;
        writeFile("/etc/Quern.cfg", readFile("/etc/Quern.cfg") + "QuernConfigShmKey = 0\n");
        // The user's own ODBC files name the same data source on a database
        // of the user's; root opening it would make the file.
        std::string mine = host.dir() + "/nobody";
        std::filesystem::create_directories(mine);
        ::chown(mine.c_str(), kNobody, kNobody);
        writeFile(mine + "/odbcinst.ini", "");
        writeFile(mine + "/odbc.ini", std::string("[quern]\nDriver = ") + kDriver + "\nDatabase = " +
                                          mine + "/made-by-root.db\n");
        const int callersKey = 0x0c0ffee0;
        std::string suid = setUserIdConfigurator(host.dir());
        ProgramRun r = runProgram(suid, {"-s", "-p"}, kNobody,
                                  {"ODBCSYSINI=" + mine, "ODBCINI=" + mine + "/odbc.ini",
                                   "QW_MACHINE_NAME=node99;rm -rf /",
                                   "QUERN_SHM_KEY=" + std::to_string(callersKey),
                                   "LSAN_OPTIONS=detect_leaks=0"});
        CFG_CHECK(f, r.status == 0, "the refresh as nobody ended " + std::to_string(r.status) + ": " + r.out);
        CFG_CHECK(f, !std::filesystem::exists(mine + "/made-by-root.db"),
                  "root opened the database of the caller's ODBC files");
        CFG_CHECK(f, published(QwShmConfig::generateShmKey(1)), "the system's key has no published segment");
        CFG_CHECK(f, !published(callersKey), "the segment went to the caller's key");
        ::setenv("ODBCSYSINI", "/etc", 1);
        ::setenv("ODBCINI", "/etc/odbc.ini", 1);
        ::setenv("LSAN_OPTIONS", "detect_leaks=0", 1);
        for (const std::string& name : registeredHosts())
            CFG_CHECK(f, name.find(';') == std::string::npos && name.find("error") != 0,
                      "registered: " + name);

        // Root's own run takes root's environment, but no name that is no
        // machine name.
        r = runProgram(kConfigurator, {"-s", "-p"}, -1, {"QW_MACHINE_NAME=node99;rm -rf /"});
        CFG_CHECK(f, r.status == 8 && has(r.out, "is no machine name"), "root's run with a bad name: " + r.out);
        for (const std::string& name : registeredHosts())
            CFG_CHECK(f, name.find(';') == std::string::npos, "registered: " + name);
    });
    EXPECT_EQ(report, "");
}

// A semaphore set that nobody made on the first key is passed over at once
// (never locked, never waited on): the configuration goes to the next key,
// which the master configuration file then names.
TEST(ConfiguratorHostile, ASemaphoreSetOfAnotherUserIsPassedOver) {
    SKIP_UNLESS_PRIVATE_HOST();
    PrivateHost host;
    std::string report = host.run([&](std::vector<std::string>& f) {
        if (!installWithCluster(f, host.dir())) return;
        const int first = QwShmConfig::generateShmKey(1), second = QwShmConfig::generateShmKey(2);
        std::string made = squat(first, true, false, false);
        CFG_CHECK(f, made.empty(), made);
        ProgramRun r = runProgram(kConfigurator, {});
        CFG_CHECK(f, r.status == 0, "the refresh ended " + std::to_string(r.status) + ": " + r.out);
        CFG_CHECK(f, has(r.out, "not by root or the daemons' user"), "the refresh said: " + r.out);
        CFG_CHECK(f, !published(first), "the configuration went to the key of nobody's semaphore set");
        CFG_CHECK(f, published(second), "the second key has no published segment");
        CFG_CHECK(f, has(readFile("/etc/Quern.cfg"), "QuernConfigShmKey = " + std::to_string(second)),
                  "the master file: " + readFile("/etc/Quern.cfg"));
        Reading reading = commandReadingWithMessages();
        CFG_CHECK(f, reading.line == "segment node02=19902 small=50 extra=-", "the command read " + reading.line);

        // Nobody puts a held set on the published key (its own was taken
        // away): a reader does not wait on it, and reads the files instead,
        // saying why once.
        ::semctl(::semget(second, 1, 0), 0, IPC_RMID);
        made = squat(second, true, true, false);
        CFG_CHECK(f, made.empty(), made);
        reading = commandReadingWithMessages(kNobody);
        CFG_CHECK(f, reading.line == "files node02=19902 small=50 extra=-", "the command read " + reading.line);
        CFG_CHECK(f, count(reading.said, "the configuration segment is not used") == 1 &&
                         has(reading.said, "made by uid 65534") && has(reading.said, "read from the files"),
                  "the command said: " + reading.said);
    });
    EXPECT_EQ(report, "");
}

// Nobody holds every candidate key (a segment and a held semaphore set on
// each): the configurator gives up at once instead of waiting on each, and a
// command reads the configuration by the other road, saying so once: the
// files, or the configuration database.
TEST(ConfiguratorHostile, EveryKeySquattedACommandReadsTheOtherRoad) {
    SKIP_UNLESS_PRIVATE_HOST();
    for (bool database : {false, true}) {
        if (database && ::access(kDriver, R_OK) != 0) continue;
        PrivateHost host;
        std::string report = host.run([&](std::vector<std::string>& f) {
            if (!installConfigurator(f)) return;
            if (database) {
                std::string setUp = systemDataSource(host.dir());
                CFG_CHECK(f, setUp.empty(), setUp);
                if (!setUp.empty()) return;
                ::setenv("ODBCSYSINI", "/etc", 1);
                ::setenv("ODBCINI", "/etc/odbc.ini", 1);
                ::setenv("LSAN_OPTIONS", "detect_leaks=0", 1);
            } else {
                writeCluster(host.dir());
            }
            for (int counter = 1; counter <= 254; ++counter) {
                std::string made = squat(QwShmConfig::generateShmKey(counter), true, true, true);
                if (!made.empty()) {
                    CFG_CHECK(f, false, "key " + std::to_string(counter) + ": " + made);
                    return;
                }
            }
            ProgramRun r = runProgram(kConfigurator, {});
            CFG_CHECK(f, r.status == 8 && has(r.out, "Reach the max retry count"),
                      "the refresh ended " + std::to_string(r.status) + ": " + r.out.substr(0, 400));
            Reading reading = commandReadingWithMessages();
            CFG_CHECK(f, reading.line == "files node02=19902 small=50 extra=-",
                      std::string(database ? "database" : "files") + ": the command read " + reading.line);
            const std::string road = database ? "read from the database quern" : "read from the files";
            CFG_CHECK(f, count(reading.said, "the configuration segment is not used") == 1 && has(reading.said, road),
                      "the command said: " + reading.said);
        });
        EXPECT_EQ(report, "") << (database ? "database" : "files");
    }
}

// -d removes this system's segments and nothing else: not another root
// program's empty segment (zero-filled, 0700) nor its semaphore set, and not
// a segment with our header that nobody made.
TEST(ConfiguratorHostile, RemovalTakesOnlyTheSegmentsThisSystemMade) {
    SKIP_UNLESS_PRIVATE_HOST();
    PrivateHost host;
    std::string report = host.run([&](std::vector<std::string>& f) {
        if (!installWithCluster(f, host.dir())) return;
        ProgramRun r = runProgram(kConfigurator, {});
        CFG_CHECK(f, r.status == 0 && published(QwShmConfig::generateShmKey(1)), "the refresh: " + r.out);
        // Another root program's: an empty 0700 segment and a set of its key.
        const int otherKey = 0x00abcdef;
        int other = ::shmget(otherKey, 4096, IPC_CREAT | IPC_EXCL | 0700);
        int otherSem = ::semget(otherKey, 1, IPC_CREAT | IPC_EXCL | 0600);
        // Nobody's copy of our header, on a key of its own.
        const int copyKey = 0x00fedcba;
        std::string copied = asNobody([&] {
            QwShmConfig ours(QwShmConfig::generateShmKey(1), QwShmConfig::READ);
            std::string why;
            if (!ours.attachShm(&why)) return why;
            int id = ::shmget(copyKey, 4096, IPC_CREAT | IPC_EXCL | 0744);
            if (id < 0) return std::string(strerror(errno));
            void* m = ::shmat(id, nullptr, 0);
            void* o = ::shmat(ours.shmId(), nullptr, SHM_RDONLY);
            memcpy(m, o, 4096);
            ::shmdt(m);
            ::shmdt(o);
            return std::string();
        });
        CFG_CHECK(f, other >= 0 && otherSem >= 0 && copied.empty(), "the other objects were not made: " + copied);
        r = runProgram(kConfigurator, {"-d"});
        CFG_CHECK(f, r.status == 0 && has(r.out, "1 Quernwright configuration semaphores and 1 Quernwright shared memory segments have been removed"),
                  "-d said: " + r.out);
        shmid_ds ds{};
        semid_ds sds{};
        CFG_CHECK(f, ::shmctl(other, IPC_STAT, &ds) == 0, "another root program's segment was removed");
        CFG_CHECK(f, ::semctl(otherSem, 0, IPC_STAT, &sds) == 0, "another root program's semaphore set was removed");
        CFG_CHECK(f, ::shmget(copyKey, 0, 0) >= 0, "nobody's copy of a segment was removed");
        CFG_CHECK(f, !published(QwShmConfig::generateShmKey(1)), "this system's segment is still there");
    });
    EXPECT_EQ(report, "");
}
