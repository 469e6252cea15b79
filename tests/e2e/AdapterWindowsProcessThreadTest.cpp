// Switch windows across a real central manager on loopback: a step asking
// for a user-space adapter runs on the one machine whose startd reports
// switch adapters, holds its windows there while it runs and gives them
// back when it ends; a central manager restarted against the same
// simulated schedd and startd rebuilds exactly the window books it had;
// and a step that suspends another to start there uses the windows its
// victim gave up, which go back to the victim when it ends.
#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "api/CmdParms.h"
#include "e2e/support/RoadCluster.h"
#include "model/Step.h"
#include "peers/SimCommandClient.h"
#include "trans/AllCommands.h"

namespace {

using e2e::RoadCluster;
using qwpeers::SimCommandClient;
using qwpeers::SimRequester;

constexpr int64_t kWaitMs = e2e::NegotiatorFixture::kWaitMs;

// node02 has two switch adapters of 64 windows, node03 none.
std::string machines() {
    return "node02 cpus=4 classes=No_Class:4 adapters=eth0,sw0/switch/1/64,sw1/switch/2/64\n"
           "node03 cpus=4 classes=No_Class:4 adapters=eth0\n";
}

// One adapter's books as the inventory report writes them.
struct Books {
    int total = -1, inUse = -1, freePreempted = -1;
    std::string records;
    bool operator==(const Books& o) const {
        return std::tie(total, inUse, freePreempted, records) ==
               std::tie(o.total, o.inUse, o.freePreempted, o.records);
    }
};

// The last report's books per adapter, with the machine the report was of.
std::map<std::string, Books> books(const std::string& log) {
    static const std::regex machine(
        R"(BF PR: inventory, cmMachine::name \(SCHEDD/EXEC\)\s+= \[(\S+)\])");
    static const std::regex windows(
        R"(::adapter->windows\(total,in use,free preempted\), name = (\S+) \[(-?\d+),(-?\d+),(-?\d+)\](.*))");
    std::map<std::string, Books> out;
    std::istringstream in(log);
    std::string line, current;
    while (std::getline(in, line)) {
        std::smatch m;
        if (std::regex_search(line, m, machine)) current = m[1];
        if (!std::regex_search(line, m, windows)) continue;
        Books& b = out[current + "/" + m[1].str()];
        b.total = std::stoi(m[2]);
        b.inUse = std::stoi(m[3]);
        b.freePreempted = std::stoi(m[4]);
        b.records = m[5];
    }
    return out;
}

class AdapterWindows : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(SimRequester::lookup(::getpwuid(::geteuid())->pw_name, self));
        ASSERT_TRUE(r.start());
    }

    // Asks for the daemon information and waits until its report is written.
    std::map<std::string, Books> report() {
        const int before = r.n().countLines("BF PR: inventory, virtual space = ");
        QueryParms p(0);
        p.setFlags(0x80);
        SimCommandClient("127.0.0.1", r.n().cmPort(), "node02")
            .send(self, AllCommands::DaemonInfo, p, 5);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while (r.n().countLines("BF PR: inventory, virtual space = ") <= before &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return books(r.log());
    }

    // Polls the report until node02's sw0 shows that many windows in use.
    std::map<std::string, Books> reportWhen(int inUse) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        std::map<std::string, Books> b;
        do {
            b = report();
            if (b["node02/sw0"].inUse == inUse) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } while (std::chrono::steady_clock::now() < deadline);
        return b;
    }

    static std::vector<qwpeers::SimJob> windowJobs(int first, int runMs) {
        std::vector<qwpeers::SimJob> jobs = RoadCluster::jobs(1, [&](int, qwpeers::SimStep& s) {
            s.jobType = 1;  // parallel
            s.nodes[0].initiators = 4;
            s.adapters = {qwpeers::SimAdapter{}};  // sn_all, user space, one instance
            s.runMs = runMs;
        });
        jobs[0].number = first;
        return jobs;
    }

    RoadCluster r{"backfill", machines(), RoadCluster::adminFor(2)};
    SimRequester self;
};

TEST_F(AdapterWindows, AStepRunsWhereItsWindowsAreAndGivesThemBack) {
    std::vector<qwpeers::SimJob> jobs = windowJobs(1, 300);
    ASSERT_EQ(r.schedd().jobNew(jobs).ack(), 1) << r.log();
    ASSERT_TRUE(r.schedd().waitRunsDone(1, kWaitMs)) << r.log();
    const std::vector<qwpeers::SimRun> runs = r.schedd().runs();
    ASSERT_EQ(runs.size(), 1u);
    ASSERT_EQ(runs[0].order.machines.size(), 1u);
    EXPECT_EQ(runs[0].order.machines[0].first, "node02");
    EXPECT_TRUE(r.n().waitLine("state change .*->Completed", kWaitMs));
    std::map<std::string, Books> after = reportWhen(0);
    EXPECT_EQ(after["node02/sw0"], (Books{64, 0, 0, ""}));
    EXPECT_EQ(after["node02/sw1"], (Books{64, 0, 0, ""}));
}

TEST_F(AdapterWindows, ARestartRebuildsTheBooksItHad) {
    std::vector<qwpeers::SimJob> jobs = windowJobs(1, 600000);
    ASSERT_EQ(r.schedd().jobNew(jobs).ack(), 1) << r.log();
    std::map<std::string, Books> before = reportWhen(4);
    ASSERT_EQ(before["node02/sw0"], (Books{64, 4, 0, ""})) << r.log();
    ASSERT_EQ(before["node02/sw1"], (Books{64, 4, 0, ""}));
    // The schedd re-sends the step as running once it took it for running.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (r.schedd().heldState(jobs[0].stepId(0)) != Step::RUNNING &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));

    ASSERT_TRUE(r.n().child().signal(SIGKILL));
    ASSERT_TRUE(r.n().child().waitExit(kWaitMs).has_value());
    ASSERT_EQ(r.schedd().heldState(jobs[0].stepId(0)), Step::RUNNING);
    // The schedd answers the new daemon's request for its jobs with what it
    // holds.
    r.schedd().setScript(nullptr);
    ASSERT_TRUE(r.start()) << r.log();
    std::map<std::string, Books> after = reportWhen(4);
    ASSERT_EQ(after.size(), before.size()) << r.log();
    for (const auto& [adapter, b] : before) {
        SCOPED_TRACE(adapter);
        EXPECT_EQ(after[adapter].total, b.total);
        EXPECT_EQ(after[adapter].inUse, b.inUse);
        EXPECT_EQ(after[adapter].freePreempted, b.freePreempted);
        EXPECT_EQ(after[adapter].records, b.records);
    }
}

// A step of a class that suspends the running one's class needs the one
// machine with switch adapters: its victim is suspended (giving its windows
// up), and the windows it uses are the victim's, on both adapters, while it
// runs. When it ends they are the victim's again, which resumes and holds
// them; nothing is left free for other preemptors.
TEST(AdapterWindowsPreemption, AStartByPreemptionUsesItsVictimsWindowsAndTheyGoBackAfter) {
    const std::string spec = "cpus=4 max_starters=4 classes=low:4,high:4 ";
    RoadCluster r("backfill",
                  "node02 " + spec + "adapters=eth0,sw0/switch/1/64,sw1/switch/2/64\n" + "node03 " +
                      spec + "adapters=eth0\n",
                  [](const std::string& example, int scheddPort, int startdPort) {
                      return RoadCluster::adminFor(2)(example, scheddPort, startdPort) +
                             "low: type = class\n"
                             "high: type = class\n    preempt_class = low(enough, suspend)\n";
                  },
                  {{"PREEMPTION_SUPPORT", "2"}});
    SimRequester self;
    ASSERT_TRUE(SimRequester::lookup(::getpwuid(::geteuid())->pw_name, self));
    ASSERT_TRUE(r.start()) << r.log();
    r.schedd().setPlaySuspend(true);
    auto job = [](int number, const char* cls) {
        std::vector<qwpeers::SimJob> jobs = RoadCluster::jobs(1, [&](int, qwpeers::SimStep& s) {
            s.jobType = 1;
            s.className = cls;
            s.nodes[0].initiators = 4;
            s.adapters = {qwpeers::SimAdapter{}};
            s.runMs = 600000;
        });
        jobs[0].number = number;
        return jobs;
    };
    // The books of node02's adapters once the report shows them as wanted.
    auto booksWhen = [&](const std::function<bool(const Books&)>& wanted) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        std::map<std::string, Books> b;
        do {
            const int before = r.n().countLines("BF PR: inventory, virtual space = ");
            QueryParms p(0);
            p.setFlags(0x80);
            SimCommandClient("127.0.0.1", r.n().cmPort(), "node02")
                .send(self, AllCommands::DaemonInfo, p, 5);
            while (r.n().countLines("BF PR: inventory, virtual space = ") <= before &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            b = books(r.log());
            if (wanted(b["node02/sw0"]) && wanted(b["node02/sw1"])) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } while (std::chrono::steady_clock::now() < deadline);
        return b;
    };

    std::vector<qwpeers::SimJob> low = job(1, "low");
    const std::string v = low[0].stepId(0);
    ASSERT_EQ(r.schedd().jobNew(low).ack(), 1) << r.log();
    ASSERT_TRUE(r.n().waitLine("QW: Step " + v + ": state change .*->Running", kWaitMs)) << r.log();
    std::vector<qwpeers::SimJob> high = job(2, "high");
    const std::string p = high[0].stepId(0);
    ASSERT_EQ(r.schedd().jobNew(high).ack(), 1) << r.log();
    ASSERT_TRUE(r.n().waitLine("QW: Step " + v + ": state change .*->Preempted\\(new\\)", kWaitMs))
        << r.log();
    ASSERT_TRUE(r.n().waitLine("QW: Step " + p + ": state change .*->Running", kWaitMs)) << r.log();

    const std::string uses = " " + p + ">" + v + ":4";
    std::map<std::string, Books> running =
        booksWhen([&](const Books& b) { return b.records == uses; });
    EXPECT_EQ(running["node02/sw0"], (Books{64, 4, 0, uses})) << r.log();
    EXPECT_EQ(running["node02/sw1"], (Books{64, 4, 0, uses}));

    ASSERT_TRUE(r.schedd().endRunNow(p));
    ASSERT_TRUE(r.n().waitLine("QW: Step " + v + ": state change .*->Resume Pending", kWaitMs))
        << r.log();
    std::map<std::string, Books> after =
        booksWhen([&](const Books& b) { return b.records.empty() && b.inUse == 4; });
    EXPECT_EQ(after["node02/sw0"], (Books{64, 4, 0, ""})) << r.log();
    EXPECT_EQ(after["node02/sw1"], (Books{64, 4, 0, ""}));
    EXPECT_TRUE(r.n().waitLine(
        "QW: Step " + v + ": state change .*Resume Pending\\(cur\\)->Running", kWaitMs))
        << r.log();
}

}  // namespace
