// The file-system monitor without a master: the thresholds' hysteresis, what
// their actions say and do, the sharing of monitors by file system (through
// a statfs stand-in), and the timer's checks as the clock moves.
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "master/FileSystemIntervalTimer.h"
#include "master/FileSystemMonitor.h"
#include "master/Threshhold.h"
#include "thread/Clock.h"

namespace {

// Writes down what the thresholds ask of the master (from the timer's
// thread too).
class RecordingActions : public ThreshholdActions {
  public:
    std::vector<std::string> snapshot() {
        std::lock_guard<std::mutex> g(m_);
        return calls;
    }
    // Whether n calls were written down within ms (real time).
    bool waitCalls(size_t n, int ms) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            if (snapshot().size() >= n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return snapshot().size() >= n;
    }
    struct Mail {
        std::string subject, body;
    };
    void mailAdministrators(const std::string& subject, const std::string& body) override {
        std::lock_guard<std::mutex> g(m_);
        mails.push_back({subject, body});
        calls.push_back("mail " + subject);
    }
    void sendDrainCommand(int target) override { add("drain " + std::to_string(target)); }
    void sendResumeCommand(int target) override { add("resume " + std::to_string(target)); }
    int enableLogs(int on) override {
        add("logs " + std::to_string(on));
        int was = logs;
        logs = on;
        return was;
    }
    void enableSavelogs(int on) override { add("savelogs " + std::to_string(on)); }
    void enableAccounting(int on) override { add("accounting " + std::to_string(on)); }
    void enableReservationAccounting(int on) override {
        add("resaccounting " + std::to_string(on));
    }
    void shutdown() override { add("shutdown"); }

    std::vector<Mail> mails;
    std::vector<std::string> calls;
    int logs = 1;

  private:
    void add(const std::string& call) {
        std::lock_guard<std::mutex> g(m_);
        calls.push_back(call);
    }
    std::mutex m_;
};

// statfs by directory, from a table the test fills.
class FakeStats : public FileSystemStats {
  public:
    int stat(const std::string& dir, FileSystemStat& out) override {
        auto it = table.find(dir);
        if (it == table.end()) {
            errno = ENOENT;
            return -1;
        }
        out = it->second;
        return 0;
    }
    static FileSystemStat fs(uint32_t a, uint32_t b, uint64_t freeBytes, uint64_t freeInodes,
                             int64_t type = 0x01021994) {
        FileSystemStat s;
        s.id[0] = a;
        s.id[1] = b;
        s.type = type;
        s.blockSize = 1;
        s.freeBlocks = freeBytes;
        s.freeInodes = freeInodes;
        return s;
    }
    std::map<std::string, FileSystemStat> table;
};

}  // namespace

// One threshold of limits 100 and 200 fed a sequence: each crossing fires
// once, values between the limits fire nothing, and a first value below the
// lower limit fires at once.
TEST(ThreshholdTest, EachCrossingFiresOnceAndTheBandBetweenTheLimitsFiresNothing) {
    struct Case {
        const char* name;
        std::vector<int64_t> values;
        std::vector<std::string> calls;
    } cases[] = {
        {"above, then below", {500, 99}, {"mail File System Size Low"}},
        {"below at the first check", {50}, {"mail File System Size Low"}},
        {"above the upper limit first: nothing", {250, 300}, {}},
        {"staying below mails nothing more", {99, 50, 10, 99}, {"mail File System Size Low"}},
        {"between the limits after low: nothing", {99, 150, 200, 120},
         {"mail File System Size Low"}},
        {"recovery once above the upper limit", {99, 150, 201, 300},
         {"mail File System Size Low", "mail Filesystem Space recovered"}},
        {"the lower limit itself is not below", {100, 100}, {}},
        {"down and up twice", {99, 201, 99, 201},
         {"mail File System Size Low", "mail Filesystem Space recovered",
          "mail File System Size Low", "mail Filesystem Space recovered"}},
        {"values past 2^32 at full width", {int64_t{1} << 33, (int64_t{1} << 32) + 99}, {}},
    };
    for (const Case& c : cases) {
        RecordingActions a;
        NotifyThreshhold t("File System Size", "B", 100, 200, &a);
        for (int64_t v : c.values) t.check(v, "fs");
        EXPECT_EQ(a.calls, c.calls) << c.name;
    }
    // Limits past 2^32.
    RecordingActions a;
    const int64_t g = int64_t{1} << 32;
    NotifyThreshhold big("File System Size", "B", 5 * g, 6 * g, &a);
    big.check(5 * g - 1, "fs");
    big.check(6 * g + 1, "fs");
    EXPECT_EQ(a.calls, (std::vector<std::string>{"mail File System Size Low",
                                                 "mail Filesystem Space recovered"}));
    // Without a master nothing is mailed and nothing called.
    NotifyThreshhold alone("File System Size", "B", 100, 200, nullptr);
    alone.check(50, "fs");
    EXPECT_EQ(alone.state(), 0);
}

TEST(ThreshholdTest, WhatEachActionSaysAndDoes) {
    const std::string d = "Filesystem ID = 1 2\nDirectory(ies) =/var/log, /var/spool";
    {
        RecordingActions a;
        NotifyThreshhold t("Available Inodes", "", 1000, 1500, &a);
        t.check(999, d);
        ASSERT_EQ(a.mails.size(), 1u);
        EXPECT_EQ(a.mails[0].subject, "Available Inodes Low");
        EXPECT_EQ(a.mails[0].body, d + "\nAvailable Inodes has fallen below the specified lower "
                                       "Notify threshhold of 1.000 K\nit is currently at 999");
    }
    {
        RecordingActions a;
        SuspendThreshhold t("File System Size", "B", 2048, 4096, &a);
        t.setLogs(1);
        t.setSchedd(1);
        t.setStartd(1);
        t.setHistory(1);
        t.check(1024, d);
        t.check(8192, d);
        EXPECT_EQ(a.calls, (std::vector<std::string>{
                               "drain 1", "drain 4", "mail Quernwright suspended", "logs 0",
                               "accounting 0", "resume 1", "resume 4", "mail Quernwright resumed",
                               "logs 1", "accounting 1"}));
        ASSERT_EQ(a.mails.size(), 2u);
        EXPECT_EQ(a.mails[0].body,
                  d + "\nFile System Size has fallen below the specified lower Suspend threshhold "
                      "of 2.000 KB\nit is currently at 1.000 KB\nQuernwright logs are being "
                      "stopped\nSchedd is being drained\nStartd is being drained\nAccounting is "
                      "being turned off");
        EXPECT_EQ(a.mails[1].body,
                  d + "\nFile System Size has risen above the upper Suspend threshhold of 4.000 "
                      "KB\nit is currently at 8.000 KB\nQuernwright logs are being resumed\nSchedd "
                      "is being resumed\nStartd is being resumed\nAccounting is being turned on");
    }
    {
        // Terminate: the reason reaches the log with the logs on, then the
        // logs are as they were, the mail goes and the master ends.
        RecordingActions a;
        a.logs = 0;
        TerminateThreshhold t("File System Size", "B", 100, 200, &a);
        t.check(10, d);
        t.check(500, d);
        EXPECT_EQ(a.calls, (std::vector<std::string>{"logs 1", "logs 0",
                                                     "mail Quernwright terminated", "shutdown"}));
        EXPECT_EQ(a.mails[0].body,
                  "Quernwright is being terminated because " + d +
                      "\nFile System Size has fallen below the specified lower Terminate "
                      "threshhold of 100 B\nit is currently at 10 B");
    }
}

// Directories on one file system share a monitor of each kind; inodes are
// not watched on Reiser; a directory whose statfs fails is left out.
TEST(FileSystemMonitorTest, DirectoriesOfOneFileSystemShareItsMonitors) {
    FakeStats stats;
    stats.table["/log"] = FakeStats::fs(1, 2, 5000, 50);
    stats.table["/spool"] = FakeStats::fs(1, 2, 5000, 50);
    stats.table["/save"] = FakeStats::fs(7, 7, 9000, 0, FileSystemMonitor::REISER_TYPE);
    stats.table["/exec"] = FakeStats::fs(1, 3, 100, 10);
    FileSystemMonitorList sizes, inodes;
    const size_t before = FileSystemMonitor::monitorCount();
    for (const char* dir : {"/log", "/save", "/spool", "/exec", "/gone", "/spool"}) {
        FileSystemSizeMonitor::create(dir, sizes, stats);
        FileSystemInodeMonitor::create(dir, inodes, stats);
    }
    ASSERT_EQ(sizes.size(), 3u);
    EXPECT_EQ(sizes[0]->dirs(), (std::vector<std::string>{"/log", "/spool"}));
    EXPECT_EQ(sizes[1]->dirs(), (std::vector<std::string>{"/save"}));
    EXPECT_EQ(sizes[2]->dirs(), (std::vector<std::string>{"/exec"}));
    ASSERT_EQ(inodes.size(), 2u) << "no inode monitor for the Reiser file system";
    EXPECT_EQ(inodes[0]->dirs(), (std::vector<std::string>{"/log", "/spool"}));
    EXPECT_EQ(inodes[1]->dirs(), (std::vector<std::string>{"/exec"}));
    EXPECT_EQ(FileSystemMonitor::monitorCount(), before + 5);

    // A check measures free bytes at full width and describes the monitor.
    RecordingActions a;
    sizes[0]->addThreshhold(std::make_unique<NotifyThreshhold>("File System Size", "B",
                                                               int64_t{6} << 32, int64_t{7} << 32, &a));
    FileSystemStat big = FakeStats::fs(1, 2, 0, 50);
    big.blockSize = 4096;
    big.freeBlocks = (uint64_t{5} << 32) / 4096;  // 5 * 2^32 bytes: below 6 * 2^32
    stats.table["/log"] = big;
    sizes[0]->check();
    EXPECT_EQ(sizes[0]->description(), "Filesystem ID = 1 2\nDirectory(ies) =/log, /spool");
    ASSERT_EQ(a.mails.size(), 1u);
    EXPECT_EQ(a.mails[0].subject, "File System Size Low");
    // A failed statfs skips the check; the threshold keeps its state.
    stats.table.erase("/log");
    sizes[0]->check();
    EXPECT_EQ(sizes[0]->thresholds()[0]->state(), 0);
    sizes.clear();
    inodes.clear();
    EXPECT_EQ(FileSystemMonitor::monitorCount(), before);
}

// The timer checks once as it is made and then every interval by the clock:
// space that comes back resumes what the suspend stopped.
TEST(FileSystemIntervalTimerTest, ChecksAtOnceThenEveryIntervalAndResumesWhenSpaceComesBack) {
    Clock::ManualScope manual;
    FakeStats stats;
    stats.table["/log"] = FakeStats::fs(1, 2, 10, 1000);
    RecordingActions a;
    FileSystemMonitorList list;
    FileSystemMonitor* m = FileSystemSizeMonitor::create("/log", list, stats);
    m->addThreshhold(std::make_unique<SuspendThreshhold>("File System Size", "B", 100, 200, &a));
    m->setStartd(1);
    // The table changes only while the timer waits for the clock.
    auto timer = std::make_unique<FileSystemIntervalTimer>(std::move(list), 2);
    EXPECT_EQ(a.snapshot(), (std::vector<std::string>{"drain 4", "mail Quernwright suspended"}));
    stats.table["/log"] = FakeStats::fs(1, 2, 5000, 1000);

    Clock::advance(119000);
    EXPECT_FALSE(a.waitCalls(3, 200)) << "not before the interval";
    Clock::advance(1000);
    EXPECT_TRUE(a.waitCalls(4, 20000));
    timer.reset();
    EXPECT_EQ(a.snapshot(), (std::vector<std::string>{"drain 4", "mail Quernwright suspended",
                                                      "resume 4", "mail Quernwright resumed"}));
}
