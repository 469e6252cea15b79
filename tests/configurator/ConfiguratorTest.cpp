// The configurator on a private host (private IPC and mount namespaces): it
// publishes the configuration files in the segment, a second program reads
// its configuration from there, rejected keys lead to generated ones, -d
// removes only this system's segments, -u signals only the real master, and
// only root or the daemons' user may remove or signal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "api/ApiProcess.h"
#include "config/ConfigReader.h"
#include "config/ConfigTypes.h"
#include "config/QwConfig.h"
#include "config/QwMasterConfig.h"
#include "config/QwShmConfig.h"
#include "config/RawConfigReader.h"
#include "configurator/support/PrivateHost.h"

using namespace cfgtest;

namespace {

const std::string kConfigurator = "/usr/bin/Quern_configurator";
constexpr uid_t kNobody = 65534;

struct Published {
    bool there = false;
    int mode = -1;
    uint64_t generation = 0;
    std::vector<int> kinds;
};

Published published(int key) {
    Published p;
    QwShmConfig seg(key, QwShmConfig::READ);
    std::string why;
    if (!seg.attachShm(&why)) return p;
    p.there = true;
    p.mode = seg.getShmPerm();
    p.generation = seg.generation();
    QwShmConfig::Copy copy;
    if (seg.read(copy, &why))
        for (auto& b : copy.buffers) p.kinds.push_back(b.first);
    return p;
}

int foreignSegment(int key) {
    int id = ::shmget(key, 4096, IPC_CREAT | IPC_EXCL | 0600);
    if (id < 0) return -1;
    void* m = ::shmat(id, nullptr, 0);
    strcpy(static_cast<char*>(m), "somebody else's segment");
    ::shmdt(m);
    return id;
}

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

bool segmentExists(int id) {
    shmid_ds ds{};
    return ::shmctl(id, IPC_STAT, &ds) == 0;
}

}  // namespace

TEST(Configurator, PublishesTheFilesAndACommandReadsTheSegment) {
    SKIP_UNLESS_PRIVATE_HOST();
    PrivateHost host;
    std::string report = host.run([&](std::vector<std::string>& f) {
        if (!installWithCluster(f, host.dir())) return;
        ProgramRun r = runProgram(kConfigurator, {});
        CFG_CHECK(f, r.status == 0, "the refresh ended " + std::to_string(r.status) + ": " + r.out);
        int key = QwShmConfig::generateShmKey(1);
        Published p = published(key);
        CFG_CHECK(f, p.there && p.mode == 0744, "no published segment, mode " + std::to_string(p.mode));
        std::vector<int> firstSix(p.kinds.begin(), p.kinds.begin() + std::min<size_t>(6, p.kinds.size()));
        CFG_CHECK(f, (firstSix == std::vector<int>{2, 9, 5, 117, 176, 3}),
                  "the buffers are not classes, users, groups, multi-clusters, machine groups, clusters");
        std::string reading = commandReading();
        CFG_CHECK(f, reading == "segment node02=19902 small=50 extra=-", "the command read " + reading);

        // A changed file makes the segment stale: the command has it published anew.
        std::string cfg = host.dir() + "/cluster/quern_admin.cfg";
        writeFile(cfg, readFile(cfg) + "\nextra: type = class\n    priority = 7\n");
        reading = commandReading();
        CFG_CHECK(f, reading == "segment node02=19902 small=50 extra=7", "after the change the command read " + reading);

        // A current segment is left as it is.
        uint64_t before = published(key).generation;
        r = runProgram(kConfigurator, {});
        CFG_CHECK(f, r.status == 0 && before != 0 && published(key).generation == before,
                  "a current segment was written again");
        // -p processes it all the same.
        r = runProgram(kConfigurator, {"-p"});
        CFG_CHECK(f, r.status == 0 && published(key).generation > before,
                  "-p did not publish the configuration again");
    });
    EXPECT_EQ(report, "");
}

TEST(Configurator, HandsTheRawBuffersToItsParentAndPublishesAsWell) {
    SKIP_UNLESS_PRIVATE_HOST();
    PrivateHost host;
    std::string report = host.run([&](std::vector<std::string>& f) {
        if (!installWithCluster(f, host.dir())) return;
        // The parent reads the eight buffers off the configurator's standard
        // output and builds the configuration the files make.
        std::vector<ConfigDocument> docs;
        std::vector<std::string> files;
        std::string why;
        CFG_CHECK(f, RawConfigReader(kConfigurator).read(docs, files, &why), "-r: " + why);
        CFG_CHECK(f, files.size() == 2 && files[0] == host.dir() + "/cluster/quern.cfg",
                  "the files the buffers name");
        QwConfig fromBuffers;
        ConfigError err;
        if (!files.empty())
            CFG_CHECK(f, ConfigReader::readDocuments(docs, files[0], files.size() > 1 ? files[1] : "",
                                                     fromBuffers, &err),
                      "the buffers' configuration: " + err.text());
        ConfigStanza* small = fromBuffers.stanza("small", config_type::CLASS);
        CFG_CHECK(f, small && small->getInt("priority") == 50, "the class small of the buffers");
        if (small) small->rel_ref("test");
        // The segment was published on the way.
        Published p = published(QwShmConfig::generateShmKey(1));
        CFG_CHECK(f, p.there && p.mode == 0744, "-r published no segment");
        // With the segment current the buffers still come, and it stays.
        const uint64_t before = p.generation;
        CFG_CHECK(f, RawConfigReader(kConfigurator).read(docs, files, &why), "-r again: " + why);
        CFG_CHECK(f, published(QwShmConfig::generateShmKey(1)).generation == before,
                  "a current segment was written again by -r");
        // A parent that reads nothing of them sees the configurator fail.
        ProgramRun r = runProgram("/bin/sh", {"-c", kConfigurator + " -r >&-"});
        CFG_CHECK(f, r.status == 8, "-r to a closed output ended " + std::to_string(r.status) + ": " + r.out);
    });
    EXPECT_EQ(report, "");
}

TEST(Configurator, ACommandReadsTheFilesWhenNoConfiguratorPublishes) {
    SKIP_UNLESS_PRIVATE_HOST();
    PrivateHost host;
    std::string report = host.run([&](std::vector<std::string>& f) {
        ::unlink(kConfigurator.c_str());
        writeCluster(host.dir());
        std::string reading = commandReading();
        CFG_CHECK(f, reading == "files node02=19902 small=50 extra=-", "the command read " + reading);
    });
    EXPECT_EQ(report, "");
}

TEST(Configurator, ARejectedKeyLeadsToAGeneratedKeyWrittenIntoTheMasterFile) {
    SKIP_UNLESS_PRIVATE_HOST();
    PrivateHost host;
    std::string report = host.run([&](std::vector<std::string>& f) {
        if (!installConfigurator(f)) return;
        const int configured = 0x12340001;
        writeCluster(host.dir(), "QuernConfigShmKey = " + std::to_string(configured) +
                                     "\n# kept: a comment after the key\n");
        // Taken by somebody else, and the first generated key too.
        int foreign = foreignSegment(configured);
        int foreign2 = foreignSegment(QwShmConfig::generateShmKey(2));
        CFG_CHECK(f, foreign >= 0 && foreign2 >= 0, "the foreign segments were not made");
        ::link("/etc/Quern.cfg", "/etc/Quern.cfg.before");
        std::string old = readFile("/etc/Quern.cfg");

        ProgramRun r = runProgram(kConfigurator, {});
        CFG_CHECK(f, r.status == 0, "the refresh ended " + std::to_string(r.status) + ": " + r.out);
        int key = QwShmConfig::generateShmKey(3);
        std::string text = readFile("/etc/Quern.cfg");
        std::string last = "QuernConfigShmKey = " + std::to_string(key) + "\n";
        CFG_CHECK(f, text.size() > last.size() && text.substr(text.size() - last.size()) == last,
                  "the master file does not end with the new key:\n" + text);
        CFG_CHECK(f, text.find(std::to_string(configured)) == std::string::npos,
                  "the old key line is still there:\n" + text);
        CFG_CHECK(f, text.find("# kept: a comment after the key\n") != std::string::npos,
                  "the other lines were not kept:\n" + text);
        // Replaced whole by a new file, not written in place.
        CFG_CHECK(f, readFile("/etc/Quern.cfg.before") == old, "the old file was written in place");
        CFG_CHECK(f, published(key).mode == 0744, "the generated key has no published segment");
        CFG_CHECK(f, segmentExists(foreign) && segmentExists(foreign2), "a foreign segment was removed");
        std::string reading = commandReading();
        CFG_CHECK(f, reading.rfind("segment", 0) == 0, "the command read " + reading);
    });
    EXPECT_EQ(report, "");
}

TEST(Configurator, RemovesOnlyTheConfigurationSegments) {
    SKIP_UNLESS_PRIVATE_HOST();
    PrivateHost host;
    std::string report = host.run([&](std::vector<std::string>& f) {
        if (!installWithCluster(f, host.dir())) return;
        int foreign = foreignSegment(0x0badf00d);
        ProgramRun r = runProgram(kConfigurator, {});
        CFG_CHECK(f, r.status == 0, "the refresh ended " + std::to_string(r.status) + ": " + r.out);
        r = runProgram(kConfigurator, {"-d"});
        CFG_CHECK(f, r.status == 0, "-d ended " + std::to_string(r.status) + ": " + r.out);
        CFG_CHECK(f, r.out.find("1 Quernwright configuration semaphores and 1 Quernwright shared memory segments have been removed") != std::string::npos,
                  "-d said: " + r.out);
        CFG_CHECK(f, !published(QwShmConfig::generateShmKey(1)).there, "the segment is still there");
        CFG_CHECK(f, segmentExists(foreign), "the foreign segment was removed");
    });
    EXPECT_EQ(report, "");
}

TEST(Configurator, QwctlRmshmRemovesTheSegmentThroughTheConfigurator) {
    SKIP_UNLESS_PRIVATE_HOST();
    PrivateHost host;
    std::string report = host.run([&](std::vector<std::string>& f) {
        if (!installWithCluster(f, host.dir())) return;
        ProgramRun r = runProgram(kConfigurator, {});
        CFG_CHECK(f, r.status == 0 && published(QwShmConfig::generateShmKey(1)).there, "the refresh: " + r.out);
        r = runProgram(builtProgram("qwctl"), {"rmshm"});
        CFG_CHECK(f, r.status == 0 && has(r.out, "1 Quernwright shared memory segments have been removed"),
                  "qwctl rmshm: " + r.out);
        CFG_CHECK(f, !published(QwShmConfig::generateShmKey(1)).there, "the segment is still there");
    });
    EXPECT_EQ(report, "");
}

TEST(Configurator, OnlyRootOrTheDaemonsUserMayRemoveOrSignal) {
    SKIP_UNLESS_PRIVATE_HOST();
    struct Case {
        const char* daemonsUser;
        std::vector<std::string> args;
        int status;
        bool segmentLeft;
    };
    const Case cases[] = {
        {"root", {"-d"}, 1, true},
        {"root", {"-u", "stop"}, 1, true},
        {"root", {"-u", "recycle"}, 1, true},
        {"nobody", {"-d"}, 0, false},
        // No master runs: a permitted update removes the segments.
        {"nobody", {"-u", "recycle"}, 0, false},
    };
    for (const Case& c : cases) {
        PrivateHost host;
        std::string report = host.run([&](std::vector<std::string>& f) {
            if (!installConfigurator(f)) return;
            writeCluster(host.dir(), "");
            std::string cfg = readFile("/etc/Quern.cfg");
            size_t at = cfg.find("QuernUserid = root");
            cfg.replace(at, strlen("QuernUserid = root"), std::string("QuernUserid = ") + c.daemonsUser);
            writeFile("/etc/Quern.cfg", cfg);
            ::chmod((host.dir() + "/cluster").c_str(), 0755);
            ::chmod(host.dir().c_str(), 0755);
            ProgramRun r = runProgram(kConfigurator, {});
            CFG_CHECK(f, r.status == 0, "the refresh ended " + std::to_string(r.status));
            // A set-user-id copy on a file system that honours the bit.
            std::string bin = host.dir() + "/suid";
            std::filesystem::create_directories(bin);
            ::mount("tmpfs", bin.c_str(), "tmpfs", 0, "mode=0755");
            std::filesystem::copy_file(kConfigurator, bin + "/Quern_configurator");
            ::chmod((bin + "/Quern_configurator").c_str(), 04755);
            r = runProgram(bin + "/Quern_configurator", c.args, kNobody);
            CFG_CHECK(f, r.status == c.status,
                      std::string(c.daemonsUser) + " " + c.args[0] + ": status " +
                          std::to_string(r.status) + ": " + r.out);
            CFG_CHECK(f, published(QwShmConfig::generateShmKey(1)).there == c.segmentLeft,
                      std::string("the segment after ") + c.args[0] + " as nobody");
        });
        EXPECT_EQ(report, "") << c.daemonsUser << " " << c.args[0];
    }
}

TEST(Configurator, NotSetUserIdAndNotRootIsRefused) {
    SKIP_UNLESS_PRIVATE_HOST();
    PrivateHost host;
    std::string report = host.run([&](std::vector<std::string>& f) {
        if (!installWithCluster(f, host.dir())) return;
        ProgramRun r = runProgram(kConfigurator, {}, kNobody);
        CFG_CHECK(f, r.status == 1, "status " + std::to_string(r.status));
        CFG_CHECK(f, r.out.find("must be owned by root and have its set-user-id bit set") != std::string::npos,
                  "said: " + r.out);
        CFG_CHECK(f, !published(QwShmConfig::generateShmKey(1)).there, "a segment was published");
    });
    EXPECT_EQ(report, "");
}

TEST(Configurator, SignalsTheMasterByItsProgramNotByItsName) {
    SKIP_UNLESS_PRIVATE_HOST();
    struct Case {
        const char* action;
        int signal;
    };
    for (Case c : {Case{"reconfig", SIGHUP}, Case{"stop", SIGTERM}, Case{"recycle", SIGINT}}) {
        PrivateHost host;
        std::string report = host.run([&](std::vector<std::string>& f) {
            if (!installConfigurator(f)) return;
            std::string master = host.dir() + "/bin/Quern_master";
            std::string decoy = host.dir() + "/decoy/Quern_master";
            for (const std::string& p : {master, decoy}) {
                std::filesystem::create_directories(std::filesystem::path(p).parent_path());
                std::filesystem::copy_file("/bin/sleep", p);
            }
            writeCluster(host.dir());
            std::string cfg = host.dir() + "/cluster/quern.cfg";
            writeFile(cfg, readFile(cfg) + "\nMASTER = " + master + "\n");
            auto start = [](const std::string& program) {
                pid_t pid = ::fork();
                if (pid == 0) {
                    execl(program.c_str(), program.c_str(), "300", static_cast<char*>(nullptr));
                    _exit(127);
                }
                return pid;
            };
            pid_t decoyPid = start(decoy);
            pid_t masterPid = start(master);
            // Both run their programs before the configurator looks.
            auto runs = [](pid_t pid, const std::string& program) {
                for (int i = 0; i < 3000; ++i) {
                    char exe[4096];
                    ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1);
                    if (n > 0 && std::string(exe, n) == program) return true;
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                return false;
            };
            CFG_CHECK(f, runs(decoyPid, decoy) && runs(masterPid, master), "the processes did not start");
            ProgramRun r = runProgram(kConfigurator, {"-u", c.action});
            CFG_CHECK(f, r.status == 0, std::string("-u ") + c.action + ": " + r.out);
            CFG_CHECK(f, endsBySignal(masterPid, c.signal),
                      std::string("the master did not get its signal for ") + c.action);
            int status = 0;
            CFG_CHECK(f, ::waitpid(decoyPid, &status, WNOHANG) == 0, "the decoy was signalled");
            ::kill(decoyPid, SIGKILL);
            ::waitpid(decoyPid, &status, 0);
        });
        EXPECT_EQ(report, "") << c.action;
    }
}
