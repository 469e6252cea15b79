// The master's watch of its file systems, as an operator runs it: a real
// Quern_master whose log, spool and execute directories lie on a small tmpfs
// the test mounts, and the test filling that file system. Each SIGHUP builds
// the monitors again and checks them at once, so that the test needs not wait
// for the monitor's interval (the timer's later checks are the unit tests').
// Skipped where tmpfs cannot be mounted (not root, or no right to mount).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/support/MasterKeywords.h"
#include "e2e/support/NegotiatorFixture.h"
#include "peers/ChildProcess.h"
#include "peers/PrivateMunge.h"
#include "peers/SimMaster.h"

namespace {

using e2e::freePort;
using e2e::linesOf;
using e2e::pollFor;
using e2e::slurp;

constexpr int64_t kMiB = 1024 * 1024;

class MasterFileSystemTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "Quern_master runs only as root; this run is not root";
        dir_ = master_.dir() + "/local";
        fs_ = dir_ + "/fs";
        for (const char* d : {"", "/comm", "/cm", "/sd", "/st", "/fs"}) ::mkdir((dir_ + d).c_str(), 0755);
        ::chmod((dir_ + "/comm").c_str(), 01777);
        if (::mount("tmpfs", fs_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=8m,mode=0755") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs at " << fs_ << " (" << strerror(errno)
                         << "): the file-system monitor's process test needs the right to mount";
        mounted_ = true;
        for (const char* d : {"/log", "/spool", "/execute"}) ::mkdir((fs_ + d).c_str(), 0755);
        e2e::spill(dir_ + "/Quern.cfg", "QuernUserid = root\n");

        scheddPort_ = freePort();
        startdPort_ = freePort();
        cmPort_ = freePort();
        masterPort_ = freePort();
        e2e::MasterKeywordChoices choices;
        choices.daemonLogs = false;
        choices.extra = {
            {"LOG", fs_ + "/log"},
            {"SPOOL", fs_ + "/spool"},
            {"EXECUTE", fs_ + "/execute"},
            {"MUNGE_SOCKET", qwpeers::PrivateMunge::socket()},
            {"FS_INTERVAL", "1"},
            {"FS_NOTIFY_LOWER", std::to_string(6 * kMiB)},
            {"FS_NOTIFY_UPPER", std::to_string(7 * kMiB)},
            {"FS_SUSPEND_LOWER", std::to_string(4 * kMiB)},
            {"FS_SUSPEND_UPPER", std::to_string(5 * kMiB)},
            {"FS_TERMINATE_LOWER", std::to_string(2 * kMiB)},
            {"FS_TERMINATE_UPPER", std::to_string(3 * kMiB)},
            // Free inodes never fall below 0: the inode thresholds stay quiet.
            {"INODE_NOTIFY_LOWER", "0"},
            {"INODE_SUSPEND_LOWER", "0"},
            {"INODE_TERMINATE_LOWER", "0"},
        };
        const e2e::MasterPorts ports{cmPort_,    freePort(),  masterPort_,
                                     freePort(), scheddPort_, startdPort_};
        std::string text = e2e::keywordLines(e2e::masterKeywords(dir_, ports, choices));
        text += "n1: type = machine\n central_manager = true\n run_schedd = true\n address = 127.0.0.1\n";
        e2e::spill(dir_ + "/quern.cfg", text);
    }
    void TearDown() override {
        schedd_.stop();
        startd_.stop();
        cm_.stop();
        if (master_.running()) {
            master_.signal(SIGKILL);
            master_.waitExit(10000);
        }
        for (const char* d : {"/cm/starts", "/sd/starts", "/st/starts"})
            for (const std::string& l : linesOf(slurp(dir_ + d)))
                qwpeers::killIfItRunsWith(std::atoi(l.c_str()), "QW_CONFIG=" + dir_ + "/quern.cfg");
        if (mounted_) ::umount2(fs_.c_str(), MNT_DETACH);
    }

    bool start() {
        qwpeers::ChildProcess::Options o;
        o.program = std::string(QW_BIN_DIR) + "/Quern_master";
        o.args = {"-f"};
        o.env = {"QW_CONFIG=" + dir_ + "/quern.cfg", "QW_QUERN_CFG=" + dir_ + "/Quern.cfg",
                 "QW_MACHINE_NAME=n1"};
        if (!master_.start(o)) return false;
        if (!pollFor([&] {
                return slurp(fs_ + "/log/MasterLog").find("listening on TCP port " +
                                                          std::to_string(masterPort_)) !=
                       std::string::npos;
            }))
            return false;
        // Only now: the master's start-up refuses daemon ports in use.
        if (!schedd_.listenTcp(scheddPort_) || !startd_.listenTcp(startdPort_) ||
            !cm_.listenTcp(cmPort_))
            return false;
        // The test's SIGHUPs go to a master whose daemons have all started and
        // taken their signals: one told before would end at it.
        return pollFor([&] {
            for (const char* d : {"/cm/starts", "/sd/starts", "/st/starts"})
                if (linesOf(slurp(dir_ + d)).empty()) return false;
            return true;
        });
    }
    int64_t freeBytes() const {
        struct statfs s;
        return ::statfs(fs_.c_str(), &s) == 0 ? static_cast<int64_t>(s.f_bsize) * s.f_bfree : -1;
    }
    // Writes a file that leaves about `left` bytes free.
    void fillTo(int64_t left) {
        int64_t want = freeBytes() - left;
        ASSERT_GT(want, 0);
        std::string path = fs_ + "/spool/fill" + std::to_string(++fills_);
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        std::string block(64 * 1024, 'x');
        for (int64_t done = 0; done < want;) {
            ssize_t n = ::write(fd, block.data(), std::min<int64_t>(block.size(), want - done));
            ASSERT_GT(n, 0) << strerror(errno);
            done += n;
        }
        ::close(fd);
    }
    std::vector<std::string> mails() const { return e2e::slurpFiles(dir_ + "/mail"); }
    int mailsAbout(const std::string& subject) const {
        auto m = mails();
        return static_cast<int>(std::count_if(m.begin(), m.end(), [&](const std::string& t) {
            return t.find("Subject: " + subject + "\n") != std::string::npos;
        }));
    }
    std::string mailAbout(const std::string& subject) const {
        for (const std::string& t : mails())
            if (t.find("Subject: " + subject + "\n") != std::string::npos) return t;
        return "";
    }

    qwpeers::ChildProcess master_;
    // The daemons' ports, which take the orders (the suspend's logs-off goes to
    // the central manager too).
    qwpeers::SimMaster schedd_, startd_, cm_;
    std::string dir_, fs_;
    bool mounted_ = false;
    int masterPort_ = 0, scheddPort_ = 0, startdPort_ = 0, cmPort_ = 0;
    int fills_ = 0;
};

}  // namespace

TEST_F(MasterFileSystemTest, NotifyMailsSuspendDrainsAndTerminateEndsTheMaster) {
    ASSERT_TRUE(start()) << master_.log() << slurp(fs_ + "/log/MasterLog");
    EXPECT_TRUE(mails().empty()) << "8 MiB free is above every limit";

    // Below notify: one mail, about the one file system of the three directories.
    fillTo(11 * kMiB / 2);
    ASSERT_TRUE(master_.signal(SIGHUP));
    ASSERT_TRUE(pollFor([&] { return mails().size() == 1; })) << slurp(fs_ + "/log/MasterLog");
    std::string notify = mailAbout("File System Size Low");
    EXPECT_NE(notify.find("\nDirectory(ies) =" + fs_ + "/log, " + fs_ + "/spool, " + fs_ +
                          "/execute\nFile System Size has fallen below the specified lower Notify "
                          "threshhold of 6.000 MB\nit is currently at "),
              std::string::npos)
        << notify;
    EXPECT_EQ(startd_.countOf(AllCommands::Drain), 0u);

    // Below suspend: the schedd and the startd are drained and the logs stopped.
    fillTo(7 * kMiB / 2);
    ASSERT_TRUE(master_.signal(SIGHUP));
    ASSERT_TRUE(pollFor([&] { return mailsAbout("Quernwright suspended") == 1; }))
        << slurp(fs_ + "/log/MasterLog");
    EXPECT_NE(mailAbout("Quernwright suspended")
                  .find("\nQuernwright logs are being stopped\nSchedd is being drained\nStartd is "
                        "being drained"),
              std::string::npos)
        << mailAbout("Quernwright suspended");
    EXPECT_TRUE(pollFor([&] {
        return startd_.countOf(AllCommands::Drain) == 1 && schedd_.countOf(AllCommands::Drain) == 1;
    })) << "startd " << startd_.countOf(AllCommands::Drain) << ", schedd "
        << schedd_.countOf(AllCommands::Drain) << "\n" << slurp(fs_ + "/log/MasterLog");
    EXPECT_TRUE(master_.running()) << master_.log();

    // Below terminate: the mail, then the orderly end with status 0.
    fillTo(3 * kMiB / 2);
    ASSERT_TRUE(master_.signal(SIGHUP));
    auto st = master_.waitExit(30000);
    ASSERT_TRUE(st && WIFEXITED(*st)) << slurp(fs_ + "/log/MasterLog");
    EXPECT_EQ(WEXITSTATUS(*st), 0);
    std::string terminated = mailAbout("Quernwright terminated");
    EXPECT_NE(terminated.find("Quernwright is being terminated because Filesystem ID = "),
              std::string::npos)
        << terminated;
    EXPECT_NE(terminated.find("has fallen below the specified lower Terminate threshhold of 2.000 MB"),
              std::string::npos)
        << terminated;
    for (const char* d : {"/sd", "/st"}) {
        auto starts = linesOf(slurp(dir_ + d + "/starts"));
        ASSERT_FALSE(starts.empty()) << d;
        // SIGHUP for each reconfiguration, then the end.
        std::vector<std::string> signals = linesOf(slurp(dir_ + d + "/signals"));
        ASSERT_FALSE(signals.empty()) << d;
        EXPECT_EQ(signals.back(), "term " + std::to_string(std::atoi(starts[0].c_str())))
            << d << ": the master ended its daemons";
    }
}
