// qwq's long listing and its schedd queries against a real Quern_negotiator
// on loopback, with the simulated schedd's jobs on two machines: a parallel
// step that runs on one of them, a parallel step that asks for more machines
// than there are and waits, a serial step that ran and completed and its
// job's next step, held. With -l each step's block shows its state's lines:
// its times, completion, type, host and, for the parallel ones, its node with
// the hosts and task instances. With -x the schedd that holds the jobs is
// asked and answers with their full records; with -x -d it shows a job's
// command file.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/support/Commands.h"
#include "e2e/support/NegotiatorFixture.h"
#include "e2e/support/RoadCluster.h"
#include "model/Step.h"
#include "peers/RunProgram.h"
#include "peers/SimMaster.h"
#include "trans/AllCommands.h"
#include "thread/Clock.h"

using e2e::NegotiatorFixture;
using e2e::RoadCluster;
using qwpeers::SimJob;
using qwpeers::SimStep;

namespace {

constexpr int64_t kWait = NegotiatorFixture::kWaitMs;

qwpeers::ProgramResult qwq(RoadCluster& r, const std::vector<std::string>& args) {
    return e2e::runCommand(r.n().configPath(), "qwq", args);
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// The blocks of a long listing by step id.
std::map<std::string, std::vector<std::string>> blocks(const std::string& out) {
    std::map<std::string, std::vector<std::string>> by;
    static const std::regex head("===== Job Step ([^ ]+) =====");
    std::string id;
    static const std::regex summary(R"(\d+ job step\(s\) in .*)");
    for (const std::string& l : lines(out)) {
        std::smatch m;
        if (std::regex_match(l, summary)) {
            // The summary follows an empty line of its own.
            if (!id.empty() && !by[id].empty() && by[id].back().empty()) by[id].pop_back();
            break;
        }
        if (std::regex_match(l, m, head)) id = m[1];
        if (!id.empty()) by[id].push_back(l);
    }
    return by;
}

// The value of a labelled line ("label: value"), or "<none>" when the block
// has no such line.
std::string value(const std::vector<std::string>& block, const std::string& label) {
    for (const std::string& l : block) {
        size_t colon = l.find(':');
        if (colon == std::string::npos) continue;
        size_t start = l.find_first_not_of(' ');
        if (l.substr(start, colon - start) == label)
            return colon + 2 <= l.size() ? l.substr(colon + 2) : "";
    }
    return "<none>";
}

bool has(const std::vector<std::string>& block, const std::string& line) {
    for (const std::string& l : block)
        if (l == line) return true;
    return false;
}

const std::regex kDate(R"([A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d \d{4})");

class QwqListings : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(r_.start()) << r_.log();
        // 1: parallel, runs on one machine for the test's length.
        // 2: parallel, three machines of the two: waits.
        // 3: a serial step that completes, then one held.
        jobs_ = RoadCluster::jobs(3, [](int i, SimStep& s) {
            if (i < 2) s.jobType = Step::JOB_PARALLEL;
            if (i == 0) s.runMs = 600000;
            if (i == 1) s.nodes[0].minInstances = s.nodes[0].maxInstances = 3;
            s.executable = "/bin/sleep";
            s.arguments = "5";
        });
        SimStep held = jobs_[2].steps[0];
        held.name = "after";
        held.flags = Step::USER_HOLD;
        jobs_[2].steps.push_back(held);
        jobs_[2].commandFile = "# @ job_name = two\n# @ queue\n# @ hold = user\n# @ queue\n";
        ASSERT_EQ(r_.schedd().jobNew(jobs_).ack(), 1) << r_.log();
    }

    // The listing once its steps are in the four states.
    std::string listed() {
        const int64_t deadline = Clock::nowMillis() + kWait;
        for (;;) {
            qwpeers::ProgramResult out = qwq(r_, {"-l"});
            EXPECT_TRUE(out.ended);
            const bool ready = out.out.find("Status: Running") != std::string::npos &&
                               out.out.find("Status: Completed") != std::string::npos;
            if (ready || Clock::nowMillis() > deadline) {
                EXPECT_EQ(out.status, 0) << out.out << out.err << r_.log();
                return out.out;
            }
            Clock::sleepFor(100);
        }
    }

    RoadCluster r_{"backfill", RoadCluster::machines(2, "cpus=1 classes=No_Class:1")};
    std::vector<SimJob> jobs_;
};

// The labels of a serial step's block, in their order: identity and
// scheduling, command and resources, limits, accounting and networking.
const char* const kSerialLabels[] = {
    "Job Step Id", "Job Name", "Step Name", "Structure Version", "Owner", "Queue Date", "Status",
    "Reservation ID", "Requested Res. ID", "Recurring", "Scheduling Cluster",
    "Submitting Cluster", "Sending Cluster", "Requested Cluster", "Schedd History",
    "Outbound Schedds", "Submitting User", "Eligibility Time", "Dispatch Time",
    "Completion Date", "Completion Code", "Favored Job", "User Priority", "user_sysprio",
    "class_sysprio", "group_sysprio", "System Priority", "q_sysprio", "Previous q_sysprio",
    "Notifications", "Virtual Image Size", "Large Page", "Coschedule", "SMT required",
    "Corvane Job", "Checkpointable", "Ckpt Start Time", "Good Ckpt Time/Date",
    "Ckpt Elapse Time", "Fail Ckpt Time/Date", "Ckpt Accum Time", "Checkpoint File",
    "Ckpt Execute Dir", "Restart From Ckpt", "Restart Same Nodes", "Restart", "Preemptable",
    "Preempt Wait Count", "Hold Job Until", "User Hold Time", "RSet", "Mcm Affinity Option",
    "Task Affinity", "Cpus Per Core", "Parallel Threads",
    "Cmd", "Args", "Env", "In", "Out", "Err", "Initial Working Dir", "Dependency",
    "Data Stg Dependency", "Resources", "Node Resources", "Requirements", "Preferences",
    "Step Type", "Min Processors", "Max Processors", "Allocated Host", "Node Usage",
    "Submitting Host", "Schedd Host", "Job Queue Key", "Notify User", "Shell",
    "Quernwright Group", "Class",
    "Ckpt Hard Limit", "Ckpt Soft Limit", "Cpu Hard Limit", "Cpu Soft Limit", "Data Hard Limit",
    "Data Soft Limit", "As Hard Limit", "As Soft Limit", "Nproc Hard Limit", "Nproc Soft Limit",
    "Memlock Hard Limit", "Memlock Soft Limit", "Locks Hard Limit", "Locks Soft Limit",
    "Nofile Hard Limit", "Nofile Soft Limit", "Core Hard Limit", "Core Soft Limit",
    "File Hard Limit", "File Soft Limit", "Stack Hard Limit", "Stack Soft Limit",
    "Rss Hard Limit", "Rss Soft Limit", "Step Cpu Hard Limit", "Step Cpu Soft Limit",
    "Wall Clk Hard Limit", "Wall Clk Soft Limit", "Comment", "Account", "Unix Group",
    "Negotiator Messages", "Bulk Transfer", "Adapter Requirement", "Step Cpus",
    "Step Virtual Memory", "Step Real Memory", "Step Large Page Mem", "Cluster Option",
    "Network Usages", "Stripe Min Networks"};

TEST_F(QwqListings, EachStepShowsWhatItsStateHas) {
    const std::string out = listed();
    const auto by = blocks(out);
    ASSERT_EQ(by.size(), 4u) << out << r_.log();

    struct Case {
        std::string id;
        std::string status;
        std::string type;
        bool dispatched;     // a dispatch time is shown
        std::string code;    // Completion Code's value
        bool completedDate;  // a completion date is shown
        bool nodes;          // the block has the node section
    } cases[] = {
        {"node01.1.0", "Running", "General Parallel", true, "", false, true},
        {"node01.2.0", "Idle", "General Parallel", false, "", false, true},
        {"node01.3.0", "Completed", "Serial", true, "0", true, false},
        {"node01.3.1", "User Hold", "Serial", false, "", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        auto it = by.find(c.id);
        ASSERT_NE(it, by.end()) << out;
        const std::vector<std::string>& b = it->second;
        EXPECT_EQ(value(b, "Job Step Id"), c.id);
        EXPECT_EQ(value(b, "Owner"), "alice");
        EXPECT_EQ(value(b, "Status"), c.status);
        EXPECT_EQ(value(b, "Step Type"), c.type);
        EXPECT_EQ(value(b, "Class"), "No_Class");
        EXPECT_EQ(value(b, "Quernwright Group"), "No_Group");
        EXPECT_TRUE(std::regex_match(value(b, "Queue Date"), kDate)) << value(b, "Queue Date");
        EXPECT_EQ(std::regex_match(value(b, "Dispatch Time"), kDate), c.dispatched)
            << value(b, "Dispatch Time");
        EXPECT_EQ(std::regex_match(value(b, "Completion Date"), kDate), c.completedDate)
            << value(b, "Completion Date");
        if (!c.completedDate) {
            EXPECT_EQ(value(b, "Completion Date"), "");
        }
        EXPECT_EQ(value(b, "Completion Code"), c.code);
        EXPECT_EQ(value(b, "Wall Clk Hard Limit"), "1:00:00");
        EXPECT_EQ(value(b, "Wall Clk Soft Limit"), "1:00:00");
        // Without -x the central manager's priorities are shown.
        EXPECT_NE(value(b, "System Priority"), "");
        EXPECT_EQ(value(b, "Job Queue Key"), "");
        EXPECT_EQ(value(b, "Env"), "");
        // A serial step names its command and its one host; a parallel one
        // lists them under its node.
        EXPECT_EQ(value(b, "Cmd"), c.type == "Serial" ? "/bin/sleep" : "<none>");
        EXPECT_EQ(value(b, "Args"), c.type == "Serial" ? "5" : "<none>");
        EXPECT_EQ(has(b, "      Executable   : /bin/sleep"), c.type != "Serial");
        EXPECT_EQ(has(b, "      Exec Args    : 5"), c.type != "Serial");
        EXPECT_EQ(value(b, "Allocated Host") != "<none>", c.type == "Serial");
        EXPECT_EQ(has(b, "Node"), c.nodes);
        if (!c.nodes) {
            EXPECT_EQ(b.back().rfind("Stripe Min Networks: ", 0), 0u) << b.back();
        }
        // Up to the node section every label ends in column 20.
        for (const std::string& l : b) {
            if (l == std::string(80, '-')) break;
            if (l.rfind("=====", 0) == 0) continue;
            EXPECT_EQ(l.find(':'), 19u) << l;
        }
    }

    // The serial steps' lines in their order.
    for (const char* id : {"node01.3.0", "node01.3.1"}) {
        std::vector<std::string> labels;
        for (const std::string& l : by.at(id)) {
            size_t colon = l.find(':');
            if (colon == std::string::npos) continue;
            size_t start = l.find_first_not_of(' ');
            labels.push_back(l.substr(start, colon - start));
        }
        EXPECT_EQ(labels, std::vector<std::string>(std::begin(kSerialLabels), std::end(kSerialLabels)))
            << id;
    }

    // The running step's node: its machine (no state without -x) and the
    // instance of its task there; the waiting one's node has none.
    const std::vector<std::string>& running = by.at("node01.1.0");
    std::smatch m;
    std::string host;
    for (const std::string& l : running)
        if (std::regex_match(l, m, std::regex(R"(   Allocated Hosts : (node0[23])::)"))) host = m[1];
    ASSERT_FALSE(host.empty()) << out;
    EXPECT_TRUE(has(running, "   Node actual     : 1"));
    EXPECT_TRUE(has(running, "   Node minimum    : 1"));
    EXPECT_TRUE(has(running, "   Master Task"));
    EXPECT_TRUE(has(running, "      Num Task Inst: 1"));
    EXPECT_TRUE(has(running, "      Task Instance: " + host + ":0:")) << out;
    // Without -x there is no host tree.
    EXPECT_FALSE(has(running, "Job Step Status on Allocated Hosts "));
    EXPECT_EQ(running.back(), std::string(80, '-'));

    const std::vector<std::string>& waiting = by.at("node01.2.0");
    EXPECT_TRUE(has(waiting, "   Node minimum    : 3"));
    EXPECT_TRUE(has(waiting, "   Node maximum    : 3"));
    EXPECT_TRUE(has(waiting, "   Node actual     : 0"));
    EXPECT_TRUE(has(waiting, "   Allocated Hosts :"));
    EXPECT_TRUE(has(waiting, "      Num Task Inst: 0"));
    EXPECT_TRUE(has(waiting, "      Task Instance: "));

    EXPECT_NE(out.find("\n3 job step(s) in queue, 1 waiting, 0 pending, 1 running, 1 held, 0 "
                       "preempted\n"),
              std::string::npos)
        << out;
}

TEST_F(QwqListings, AStepOfAJobListIsListedAlone) {
    listed();
    qwpeers::ProgramResult out = qwq(r_, {"-l", "node01.3.1"});
    ASSERT_TRUE(out.ended);
    EXPECT_EQ(out.status, 0) << out.err;
    const auto by = blocks(out.out);
    ASSERT_EQ(by.size(), 1u) << out.out;
    EXPECT_EQ(value(by.begin()->second, "Step Name"), "after");
    EXPECT_NE(out.out.find("1 job step(s) in query"), std::string::npos) << out.out;
}

// With -s the long block of each step comes before its evaluation.
TEST_F(QwqListings, TheAnalysisShowsEachStepsBlockBeforeItsBanner) {
    listed();
    qwpeers::ProgramResult out = qwq(r_, {"-s", "-l", "node01.2.0", "node01.3.1"});
    ASSERT_TRUE(out.ended);
    EXPECT_EQ(out.status, 0) << out.out << out.err;
    const std::string& o = out.out;
    const size_t block2 = o.find("===== Job Step node01.2.0 =====\n");
    const size_t banner2 = o.find("===== EVALUATIONS FOR JOB STEP node01.2.0 =====");
    const size_t block3 = o.find("===== Job Step node01.3.1 =====\n");
    const size_t banner3 = o.find("===== EVALUATIONS FOR JOB STEP node01.3.1 =====");
    ASSERT_NE(block2, std::string::npos) << o;
    ASSERT_NE(banner3, std::string::npos) << o;
    EXPECT_LT(block2, banner2);
    EXPECT_LT(banner2, block3);
    EXPECT_LT(block3, banner3);
    // The waiting step's node is listed, then why it waits.
    const std::string between = o.substr(block2, banner2 - block2);
    EXPECT_NE(between.find("   Node actual     : 0\n"), std::string::npos) << between;
    EXPECT_NE(o.find("Step state                       : User Hold\n", banner3), std::string::npos)
        << o;
}

// -x: the schedd is asked, once, for what it holds; its steps are listed
// in the extended form and counted in one summary.
TEST_F(QwqListings, TheScheddsAnswerForTheirJobs) {
    listed();
    const size_t before = r_.schedd().ordersReceived();
    qwpeers::ProgramResult out = qwq(r_, {"-x"});
    ASSERT_TRUE(out.ended);
    EXPECT_EQ(out.status, 0) << out.out << out.err << r_.log();
    for (const char* id : {"node01.1.0", "node01.2.0", "node01.3.0", "node01.3.1"})
        EXPECT_NE(out.out.find(id), std::string::npos) << id << "\n" << out.out;
    EXPECT_NE(out.out.find("\n3 job step(s) in queue, 1 waiting, 0 pending, 1 running, 1 held, "
                           "0 preempted\n"),
              std::string::npos)
        << out.out;
    // The schedd records the conversation once it has seen its end.
    auto queries = [&] {
        int n = 0;
        for (const qwpeers::ReceivedConversation& c : r_.schedd().orders())
            if (c.sequence > static_cast<int>(before) && c.number() == AllCommands::QueryJobs) ++n;
        return n;
    };
    const int64_t deadline = Clock::nowMillis() + kWait;
    while (queries() < 1 && Clock::nowMillis() < deadline) Clock::sleepFor(50);
    EXPECT_EQ(queries(), 1);

    // The schedd of -h, asked for one user's steps.
    struct Case {
        std::vector<std::string> args;
        const char* summary;  // "" for none
    } cases[] = {
        {{"-x", "-h", "node01", "-u", "alice"}, "3 job step(s) in query"},
        {{"-x", "-u", "bob"}, ""},
        {{"-x", "-c", "No_Class"}, "3 job step(s) in query"},
    };
    for (const Case& c : cases) {
        out = qwq(r_, c.args);
        ASSERT_TRUE(out.ended);
        EXPECT_EQ(out.status, 0) << out.out << out.err;
        if (*c.summary) {
            EXPECT_NE(out.out.find(std::string("\n") + c.summary), std::string::npos)
                << testing::PrintToString(c.args) << "\n" << out.out;
        } else {
            EXPECT_EQ(out.out, "qwq: There is currently no job status to report.\n")
                << testing::PrintToString(c.args);
        }
    }

    // A job the central manager does not know is asked of no schedd.
    out = qwq(r_, {"-x", "node01.99"});
    EXPECT_EQ(out.out, "qwq: There is currently no job status to report.\n");
    EXPECT_EQ(out.status, 0);
}

TEST_F(QwqListings, TheLongListingOfTheScheddShowsItsDetail) {
    listed();
    // The schedd started the parallel step through a tree of fan-out 2.
    r_.schedd().setStartFanOut(2);
    qwpeers::ProgramResult out = qwq(r_, {"-x", "-l", "node01.1.0"});
    ASSERT_TRUE(out.ended);
    EXPECT_EQ(out.status, 0) << out.out << out.err << r_.log();
    const auto by = blocks(out.out);
    ASSERT_EQ(by.size(), 1u) << out.out;
    const std::vector<std::string>& b = by.begin()->second;
    // The central manager's priorities are not the schedd's to know.
    EXPECT_TRUE(has(b, "    System Priority:"));
    EXPECT_TRUE(has(b, "          q_sysprio: "));
    EXPECT_TRUE(std::regex_match(value(b, "Job Queue Key"), std::regex(R"(\d{6})")))
        << value(b, "Job Queue Key");
    EXPECT_TRUE(has(b, "--------------- Detail for node01.1.0 ---------------"));
    std::smatch m;
    std::string host;
    for (const std::string& l : b)
        if (std::regex_match(l, m, std::regex(R"(   Allocated Hosts : (node0[23]):RUNNING:)"))) host = m[1];
    ASSERT_FALSE(host.empty()) << out.out;
    EXPECT_EQ(value(b, "Running Host"), host);
    EXPECT_TRUE(has(b, "      Task Instance: " + host + ":0:")) << out.out;
    EXPECT_NE(out.out.find("\n1 job step(s) in query"), std::string::npos) << out.out;
    // The block ends with the step's state on each host of its tree.
    const std::vector<std::string> tree = {"Job Step Status on Allocated Hosts ",
                                           "----------------------------------", "",
                                           "    " + host + ":RUNNING"};
    ASSERT_GE(b.size(), tree.size()) << out.out;
    EXPECT_EQ(std::vector<std::string>(b.end() - static_cast<long>(tree.size()), b.end()), tree)
        << out.out;

    // Started otherwise, the step has no tree.
    r_.schedd().setStartFanOut(0);
    out = qwq(r_, {"-x", "-l", "node01.1.0"});
    EXPECT_EQ(out.out.find("Job Step Status on Allocated Hosts"), std::string::npos) << out.out;
}

TEST_F(QwqListings, TheCommandFileOfAJobIsShownAsWritten) {
    listed();
    qwpeers::ProgramResult out = qwq(r_, {"-x", "-d", "node01.3"});
    ASSERT_TRUE(out.ended);
    EXPECT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(out.out, "================== Job node01.3 ==================\n" + jobs_[2].commandFile);
    // A job whose file the schedd did not keep.
    out = qwq(r_, {"-x", "-d", "node01.1"});
    EXPECT_EQ(out.out, "qwq: There is currently no job status to report.\n");
    EXPECT_EQ(out.status, 0);
}

}  // namespace
