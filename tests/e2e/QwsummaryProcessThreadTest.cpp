// qwsummary over the history the simulated schedd wrote for a day of jobs
// that ran under a real Quern_negotiator on loopback (and one queued the
// day before): the CPU usage per user and per day, the jobs its selections
// keep (user, job, queue and completion dates, allocated host), the long
// form, and the refusal of words it does not know.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/support/NegotiatorFixture.h"
#include "e2e/support/RoadCluster.h"
#include "api/AccountingHistory.h"
#include "peers/RunProgram.h"

using e2e::NegotiatorFixture;
using e2e::RoadCluster;
using qwpeers::SimJob;
using qwpeers::SimStep;

namespace {

constexpr int64_t kDay = 1796083200;  // 12/01/2026 00:00 UTC
constexpr int64_t kEnded = kDay + 23 * 3600;

qwpeers::ProgramResult qwsummary(const std::vector<std::string>& args) {
    qwpeers::ProgramRun::Options o;
    o.program = std::string(QW_BIN_DIR) + "/qwsummary";
    o.args = args;
    o.env = {"TZ=UTC", "QW_CATALOG=" QW_BUILD_DIR "/share/quern.cat"};
    return qwpeers::runProgram(o);
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// A table's row as the report prints it.
std::string row(const std::string& name, int jobs, int steps, const std::string& cpu,
                const std::string& starter) {
    char buf[256];
    snprintf(buf, sizeof buf, "%-20s %6d %8d %15s %15s", name.c_str(), jobs, steps, cpu.c_str(),
             starter.c_str());
    return buf;
}

std::string heading(const std::string& label) {
    return row(label, 0, 0, "", "").substr(0, 20) + "   Jobs    Steps         Job Cpu     Starter Cpu";
}

// The table under the heading of that label: its rows up to the empty line.
std::vector<std::string> table(const std::string& out, const std::string& label) {
    std::vector<std::string> l = lines(out), rows;
    for (size_t i = 0; i < l.size(); ++i) {
        if (l[i] != heading(label)) continue;
        for (size_t j = i + 1; j < l.size() && !l[j].empty(); ++j) rows.push_back(l[j]);
        break;
    }
    return rows;
}

class Qwsummary : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(r_.start()) << r_.log();
        history_ = r_.n().localDir() + "/history";
        r_.schedd().setHistoryFile(history_);
        r_.schedd().setHistoryClock([] { return kEnded; });
        // alice's three jobs of 1, 2 and 3 s, bob's two of 4 and 5 s on the
        // day, and carol's of 6 s queued the day before.
        const char* owners[] = {"alice", "alice", "alice", "bob", "bob", "carol"};
        std::vector<SimJob> jobs = RoadCluster::jobs(6, [](int i, SimStep& s) {
            s.cpuMs = 1000 * (i + 1);
        });
        for (int i = 0; i < 6; ++i) {
            jobs[i].owner = owners[i];
            jobs[i].queueDate = i < 5 ? kDay + 3600 * (i + 1) : kDay - 3600;
        }
        ASSERT_EQ(r_.schedd().jobNew(jobs).ack(), 1) << r_.log();
        ASSERT_TRUE(r_.schedd().waitRunsDone(6, NegotiatorFixture::kWaitMs)) << r_.log();
    }

    RoadCluster r_{"backfill", RoadCluster::machines(2, "cpus=1 classes=No_Class:1")};
    std::string history_;
};

TEST_F(Qwsummary, TheSelectionsKeepTheirJobs) {
    const std::string all = row("TOTAL", 6, 6, "0:00:21", "0:00:00");
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> users;  // the User table
    } cases[] = {
        {{}, {row("alice", 3, 3, "0:00:06", "0:00:00"), row("bob", 2, 2, "0:00:09", "0:00:00"),
              row("carol", 1, 1, "0:00:06", "0:00:00"), all}},
        {{"-u", "bob"}, {row("bob", 2, 2, "0:00:09", "0:00:00"), row("TOTAL", 2, 2, "0:00:09", "0:00:00")}},
        {{"-j", "node01.2"},
         {row("alice", 1, 1, "0:00:02", "0:00:00"), row("TOTAL", 1, 1, "0:00:02", "0:00:00")}},
        // From the day on; the day before alone; to the day's first hours.
        {{"-s", "12/01/2026"},
         {row("alice", 3, 3, "0:00:06", "0:00:00"), row("bob", 2, 2, "0:00:09", "0:00:00"),
          row("TOTAL", 5, 5, "0:00:15", "0:00:00")}},
        {{"-s", "11/30/26", "to", "11/30/2026"},
         {row("carol", 1, 1, "0:00:06", "0:00:00"), row("TOTAL", 1, 1, "0:00:06", "0:00:00")}},
        {{"-s", "all", "to", std::to_string(kDay + 2 * 3600)},
         {row("alice", 2, 2, "0:00:03", "0:00:00"), row("carol", 1, 1, "0:00:06", "0:00:00"),
          row("TOTAL", 3, 3, "0:00:09", "0:00:00")}},
        // Every step ended on the day: none ended before it.
        {{"-e", "12/01/2026", "to", "all"},
         {row("alice", 3, 3, "0:00:06", "0:00:00"), row("bob", 2, 2, "0:00:09", "0:00:00"),
          row("carol", 1, 1, "0:00:06", "0:00:00"), all}},
        {{"-e", "all", "to", "11/30/2026"}, {row("TOTAL", 0, 0, "0:00:00", "0:00:00")}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back(history_);
        qwpeers::ProgramResult out = qwsummary(args);
        ASSERT_TRUE(out.ended);
        EXPECT_EQ(out.status, 0) << out.out << out.err;
        EXPECT_EQ(table(out.out, "User"), c.users) << testing::PrintToString(c.args) << "\n" << out.out;
        // The default sections follow, each with the same total: a section
        // left out fails here rather than ending the test program.
        for (const char* label : {"Group", "Class", "Account"}) {
            const std::vector<std::string> rows = table(out.out, label);
            ASSERT_FALSE(rows.empty()) << label << " section missing\n" << out.out;
            EXPECT_EQ(rows.back(), c.users.back()) << label << "\n" << out.out;
        }
    }
}

TEST_F(Qwsummary, SectionsAndReportsAreAskedByName) {
    qwpeers::ProgramResult out =
        qwsummary({"-d", "DAY", "-d", "allocated", "-r", "numeric", history_});
    ASSERT_TRUE(out.ended);
    EXPECT_EQ(out.status, 0) << out.out << out.err;
    EXPECT_EQ(table(out.out, "Day"),
              (std::vector<std::string>{row("11/30/2026", 1, 1, "6.00", "0.00"),
                                        row("12/01/2026", 5, 5, "15.00", "0.00"),
                                        row("TOTAL", 6, 6, "21.00", "0.00")}))
        << out.out;
    // Each step on one of the two machines.
    std::vector<std::string> hosts = table(out.out, "Allocated");
    ASSERT_GE(hosts.size(), 2u) << out.out;
    int steps = 0;
    for (size_t i = 0; i + 1 < hosts.size(); ++i) {
        EXPECT_TRUE(hosts[i].rfind("node02 ", 0) == 0 || hosts[i].rfind("node03 ", 0) == 0) << hosts[i];
        steps += std::stoi(hosts[i].substr(28, 8));
    }
    EXPECT_EQ(steps, 6);
    EXPECT_EQ(table(out.out, "User"), std::vector<std::string>());

    // The throughput of the steps that ran: one row per user and the total.
    out = qwsummary({"-r", "avgthroughput", "-d", "user", history_});
    EXPECT_EQ(out.status, 0);
    char head[256];
    snprintf(head, sizeof head, "%-20s %6s %8s %15s %15s %15s\n", "User", "Jobs", "Steps",
             "AvgQueueTime", "AvgRealTime", "AvgCPUTime");
    EXPECT_NE(out.out.find(head), std::string::npos) << out.out;
}

TEST_F(Qwsummary, TheLongFormListsEachRecord) {
    qwpeers::ProgramResult out = qwsummary({"-l", "-x", "-u", "carol", history_});
    ASSERT_TRUE(out.ended);
    EXPECT_EQ(out.status, 0) << out.out << out.err;
    const std::vector<std::string> l = lines(out.out);
    ASSERT_GE(l.size(), 17u) << out.out;
    EXPECT_EQ(l[0], "=============== Job Step node01.6.0 ===============");
    std::map<std::string, std::string> v;
    for (const std::string& s : l) {
        size_t colon = s.find(": ");
        if (colon != std::string::npos) v[s.substr(s.find_first_not_of(' '), colon - s.find_first_not_of(' '))] = s.substr(colon + 2);
    }
    EXPECT_EQ(v["Owner"], "carol");
    EXPECT_EQ(v["Class"], "No_Class");
    EXPECT_EQ(v["Status"], "Completed");
    EXPECT_EQ(v["Queue Date"], "Mon Nov 30 23:00:00 2026");
    EXPECT_EQ(v["Completion Date"], "Tue Dec  1 23:00:00 2026");
    EXPECT_EQ(v["Job Cpu"], "0:00:06");
    EXPECT_EQ(v["Step User Time"], "0:00:06");
    // The long form prints no tables.
    EXPECT_EQ(out.out.find("TOTAL"), std::string::npos);
}

TEST_F(Qwsummary, WordsAndFilesItCannotTakeAreRefused) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"-d", "weekly", history_}, "qwsummary: 7430-318 weekly is not a valid option for the -d flag.\n"},
        {{"-r", "fast", history_}, "qwsummary: 7430-311 fast is not a valid option for the -r flag.\n"},
        {{"-s", "12/02/2026", "to", "12/01/2026", history_},
         "qwsummary: 7430-313 The date range specified is not valid.\n"},
        {{"-s", "13/45/2026", history_},
         "qwsummary: 7430-125 Unable to convert \"date = 13/45/2026\" to a valid date/time format.\n"},
        {{"-e", "12/01/2026", "to"}, "qwsummary: 7430-312 Missing date for -s or -e flag\n"},
        // A file that cannot be read ends the run before the next one.
        {{history_ + ".none", history_}, "qwsummary: Unable to open the history file " + history_ + ".none"},
    };
    for (const Case& c : cases) {
        qwpeers::ProgramResult out = qwsummary(c.args);
        ASSERT_TRUE(out.ended);
        EXPECT_EQ(out.status, 1) << testing::PrintToString(c.args);
        // The refusal on standard error.
        EXPECT_EQ(out.err.rfind(c.message, 0), 0u) << testing::PrintToString(c.args) << "\n" << out.err;
        EXPECT_EQ(out.out.find("TOTAL"), std::string::npos) << out.out;
    }
    // Two files are read into one summary.
    qwpeers::ProgramResult out = qwsummary({"-d", "user", history_, history_});
    EXPECT_EQ(out.status, 0);
    const std::vector<std::string> users = table(out.out, "User");
    ASSERT_FALSE(users.empty()) << out.out;
    EXPECT_EQ(users.back(), row("TOTAL", 6, 12, "0:00:42", "0:00:00")) << out.out;
}

// What a history file must be: a FIFO, a device or a directory named as one
// is refused at once (none is opened to wait on, none read without end), and
// a line longer than any record is passed over without being held, the
// records around it still read.
TEST(QwsummaryFiles, OnlyRegularFilesAreReadAndALongLineIsSkipped) {
    qwpeers::PrivateDir dir("qwsummary");
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {fifo, std::string("/dev/zero"), dir.path()}) {
        qwpeers::ProgramResult out = qwsummary({path});
        ASSERT_TRUE(out.ended) << path << " held the command";
        EXPECT_EQ(out.status, 1) << path;
        EXPECT_EQ(out.err.rfind("qwsummary: Unable to open the history file " + path +
                                    ": it is not a regular file.",
                                0),
                  0u)
            << path << ": " << out.err;
    }

    HistoryRecord r;
    r.job_id = "node01.1";
    r.step_id = "node01.1.0";
    r.job_name = "job";
    r.owner = "alice";
    r.unix_group = "users";
    r.group = "No_Group";
    r.class_name = "small";
    r.account = "none";
    r.queue_date = kDay;
    r.dispatch_time = kDay + 10;
    r.completion_date = kDay + 20;
    r.hosts = {"node01"};
    r.step_user_us = 3000000;
    const std::string history = dir.file("history");
    std::string text = format_history_record(r) + std::string(3 << 20, 'x') + "\n";
    r.job_id = "node01.2";
    r.step_id = "node01.2.0";
    text += format_history_record(r);
    FILE* f = fopen(history.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    qwpeers::ProgramResult out = qwsummary({"-d", "user", history});
    ASSERT_TRUE(out.ended);
    EXPECT_EQ(out.status, 0) << out.out;
    EXPECT_NE(out.out.find("qwsummary: Line 2 of " + history + " is longer than 1048576 bytes"),
              std::string::npos)
        << out.out.substr(0, 2000);
    EXPECT_EQ(table(out.out, "User").back(), row("TOTAL", 2, 2, "0:00:06", "0:00:00")) << out.out.substr(0, 2000);
}

}  // namespace
