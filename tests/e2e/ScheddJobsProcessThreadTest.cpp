// A simulated schedd and Quern_negotiator as a real process over loopback:
// JobNew with several jobs answered and admitted, payloads that cannot be
// read or that report states no queue takes, a user's queued limit holding
// a step back until another leaves, the job reports acting on the steps or,
// when stale or unknown, on nothing, and the daemon serving throughout.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "e2e/support/NegotiatorFixture.h"
#include "e2e/support/PeerSetup.h"
#include "peers/ChildProcess.h"
#include "peers/RawRecord.h"
#include "peers/SimSchedd.h"

using e2e::NegotiatorFixture;
using e2e::quoted;
using qwpeers::SimJob;
using qwpeers::SimSchedd;
using qwpeers::SimStep;

namespace {

constexpr int64_t kWait = NegotiatorFixture::kWaitMs;

// The daemon of the example cluster, whose schedd machine node01 is played
// by a simulated schedd listening on a port of its own. Cycles run on
// request (MAX_CM_CYCLE_DELAY = 0), so each report is applied by the
// conversation that brought it.
class ScheddCluster {
  public:
    explicit ScheddCluster(const std::string& extraStanzas = "",
                           std::map<std::string, std::string> keywords = {})
        : schedd_("node01") {
        EXPECT_TRUE(schedd_.listen(0));
        schedd_.setScript(e2e::answerReset());
        keywords["MAX_CM_CYCLE_DELAY"] = "0";
        keywords["MIN_CM_CYCLE_DELAY"] = "0";
        n_.writeConfig(keywords);
        const std::string text =
            e2e::withPeerPorts(e2e::slurp(n_.adminPath()), schedd_.port(), -1, true);
        e2e::spill(n_.adminPath(), text + "\n" + extraStanzas);
    }

    bool start() {
        if (!n_.start()) return false;
        if (!n_.waitListening()) return false;
        schedd_.setCentralManager("127.0.0.1", n_.cmPort());
        // The schedd comes up, as a schedd that starts does.
        return schedd_.scheddReset() && n_.waitLine("Schedd on machine node01 is up", kWait);
    }

    SimJob job(int number, int steps = 1, const std::string& owner = "alice") {
        SimJob j;
        j.scheddHost = "node01";
        j.number = number;
        j.owner = owner;
        SimStep s;
        s.wallHard = 3600;
        s.wallSoft = 3600;
        j.steps.assign(static_cast<size_t>(steps), s);
        return j;
    }

    NegotiatorFixture& n() { return n_; }
    SimSchedd& schedd() { return schedd_; }
    bool line(const std::string& regex) { return n_.waitLine(regex, kWait); }
    std::string log() { return n_.child().log(); }

  private:
    SimSchedd schedd_;
    NegotiatorFixture n_;
};

// The bytes of a record, its fragment marks taken out.
std::string unframe(const std::string& framed) {
    std::string out;
    size_t at = 0;
    while (at + 4 <= framed.size()) {
        uint32_t mark = 0;
        for (int i = 0; i < 4; ++i) mark = mark << 8 | static_cast<unsigned char>(framed[at + i]);
        size_t n = mark & 0x7fffffffu;
        out += framed.substr(at + 4, n);
        at += 4 + n;
        if (mark & 0x80000000u) break;
    }
    return out;
}

TEST(ScheddJobs, JobNewWithSeveralJobsIsAnsweredAndItsJobsAdmitted) {
    ScheddCluster c;
    ASSERT_TRUE(c.start()) << c.log();
    std::vector<SimJob> jobs = {c.job(1, 2), c.job(2), c.job(3, 3, "bob")};
    auto reply = c.schedd().jobNew(jobs);
    ASSERT_TRUE(reply.answered()) << c.log();
    EXPECT_EQ(reply.ack(), 1);
    for (const SimJob& j : jobs) {
        EXPECT_TRUE(c.line(quoted("Job " + j.id() + " added to jobpath."))) << c.log();
        for (size_t i = 0; i < j.steps.size(); ++i)
            EXPECT_TRUE(c.line(
                quoted("Step " + j.stepId(static_cast<int>(i)) + " added to global_steppath.")));
    }
}

TEST(ScheddJobs, PayloadsThatCannotBeTakenLeaveTheDaemonServing) {
    ScheddCluster c;
    ASSERT_TRUE(c.start()) << c.log();
    SimJob stranger = c.job(2);
    stranger.scheddHost = "nosuchschedd";
    std::string body = unframe(qwpeers::jobNewBytes({c.job(1)}));
    body.resize(body.size() - 8);  // without the end marker
    struct Case {
        const char* name;
        std::string bytes;
        const char* line;
    };
    const Case cases[] = {
        {"a string element among the jobs",
         qwpeers::frame(body + qwpeers::xdrInt(55) + qwpeers::xdrString("x") + qwpeers::xdrInt(29) +
                        qwpeers::xdrInt(-1)),
         "Encountered unrecognized element type attempting to receive Job from schedd"},
        {"a payload cut short", qwpeers::frame(body), "Cannot receive Job from schedd"},
        {"a job whose schedd is no machine", qwpeers::jobNewBytes({stranger}),
         "because get_machine returned NULL for the job's schedd host, nosuchschedd"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto reply = c.schedd().send(AllCommands::JobNew, k.bytes);
        EXPECT_FALSE(reply.answered());
        EXPECT_TRUE(c.line(quoted(k.line))) << c.log();
    }
    EXPECT_EQ(c.n().countLines("Job node01.1 added to jobpath."), 0);

    // A schedd the configuration does not name sends its own job: refused
    // before anything is read, so its job never reaches the admission.
    SimSchedd intruder("intruder");
    intruder.setCentralManager("127.0.0.1", c.n().cmPort());
    SimJob foreign = c.job(5);
    foreign.scheddHost = "intruder";
    EXPECT_FALSE(intruder.jobNew({foreign}).answered());
    EXPECT_TRUE(c.line(quoted("JobNew (7) from intruder at 127.0.0.1:") + "[0-9]+" +
                       quoted(" refused: intruder is not a machine of the cluster; add a machine "
                              "stanza for it to the administration file ")))
        << c.log();
    EXPECT_EQ(c.n().countLines("Job intruder.5"), 0);

    // A job reporting a held step is refused whole, and the schedd told why.
    SimJob held = c.job(3, 2);
    held.steps[1].state = 17;
    auto reply = c.schedd().jobNew({held, c.job(4)});
    ASSERT_TRUE(reply.answered()) << c.log();
    EXPECT_EQ(reply.ack(), 1);
    EXPECT_TRUE(c.line(quoted("Job node01.4 added to jobpath."))) << c.log();
    auto notRun = [&] {
        int n = 0;
        for (const auto& o : c.schedd().orders()) n += o.number() == AllCommands::JobNotRun;
        return n;
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWait);
    while (notRun() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(notRun(), 2) << c.log();
    EXPECT_EQ(c.n().countLines("Job node01.3 added to jobpath."), 0);

    // And the daemon goes on.
    reply = c.schedd().jobNew({c.job(1)});
    EXPECT_EQ(reply.ack(), 1);
    EXPECT_TRUE(c.line(quoted("Job node01.1 added to jobpath."))) << c.log();
}

// The queued limit of the user, of the group or of the user in the class
// holds the second step back until its schedd removes the first.
TEST(ScheddJobs, AQueuedLimitHoldsAStepBackUntilAnotherLeaves) {
    struct Case {
        const char* name;
        const char* stanzas;
    };
    const Case cases[] = {
        {"the user's", "carol: type = user\n    maxqueued = 1\n"},
        {"the group's", "carol: type = user\nlab: type = group\n    maxqueued = 1\n"},
        {"the user's in the class", "tiny: type = class\n    user carol { maxqueued = 1 }\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ScheddCluster c(k.stanzas);
        ASSERT_TRUE(c.start()) << c.log();
        SimJob j = c.job(1, 2, "carol");
        for (SimStep& s : j.steps) {
            s.group = "lab";
            s.className = "tiny";
        }
        ASSERT_EQ(c.schedd().jobNew({j}).ack(), 1);
        ASSERT_TRUE(c.line(quoted("Step node01.1.1 added to global_steppath."))) << c.log();
        EXPECT_TRUE(c.line(R"(QW: Step node01\.1\.1: state change .*->Not Queued)")) << c.log();
        // The first step is removed by its schedd: the second takes its place.
        ASSERT_EQ(c.schedd().jobRemoved("node01.1.0", 0).ack(), 1);
        EXPECT_TRUE(c.line(R"(QW: Step node01\.1\.0: state change .*->Removed)")) << c.log();
        EXPECT_TRUE(
            c.line(R"(QW: Step node01\.1\.1: state change .*Not Queued\(cur\)->Idle\(new\))"))
            << c.log();
    }
}

// The bounds on the steps the daemon holds, per user and in all: a new job
// that would pass one is refused whole, never filed, and its schedd told
// why for each step; a step that ends makes room again.
TEST(ScheddJobs, TheBoundsOnHeldStepsRefuseANewJobWhole) {
    ScheddCluster c("", {{"MAX_QUEUED_STEPS_PER_USER", "3"}, {"MAX_QUEUED_STEPS", "3"}});
    ASSERT_TRUE(c.start()) << c.log();
    auto notRunWith = [&](const std::string& text) {
        int n = 0;
        for (const auto& o : c.schedd().orders())
            if (o.number() == AllCommands::JobNotRun)
                for (const std::string& r : o.records) n += r.find(text) != std::string::npos;
        return n;
    };
    auto waitNotRun = [&](const std::string& text, int count) {
        return e2e::pollFor([&] { return notRunWith(text) >= count; }, kWait);
    };
    struct Case {
        int number, steps;
        const char* owner;
        const char* bound;  // null: admitted
    } cases[] = {
        {1, 2, "alice", nullptr},
        {2, 2, "alice", "would pass the bound of 3 steps per user (MAX_QUEUED_STEPS_PER_USER)"},
        {3, 1, "bob", nullptr},
        {4, 1, "carol", "would pass its bound of 3 steps (MAX_QUEUED_STEPS)"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.number);
        ASSERT_EQ(c.schedd().jobNew({c.job(k.number, k.steps, k.owner)}).ack(), 1);
        const std::string job = "node01." + std::to_string(k.number);
        if (!k.bound) {
            EXPECT_TRUE(c.line(quoted("Job " + job + " added to jobpath."))) << c.log();
            continue;
        }
        EXPECT_TRUE(c.line(quoted("Job " + job + " from schedd node01 is refused:"))) << c.log();
        EXPECT_TRUE(c.line(quoted(k.bound))) << c.log();
        EXPECT_TRUE(waitNotRun(k.bound, k.steps)) << c.log();
        EXPECT_EQ(c.n().countLines("Job " + job + " added to jobpath."), 0);
    }
    // Bob's step ends: carol's job fits now.
    ASSERT_EQ(c.schedd().jobRemoved("node01.3.0", 0).ack(), 1);
    EXPECT_TRUE(c.line(R"(QW: Step node01\.3\.0: state change .*->Removed)")) << c.log();
    ASSERT_EQ(c.schedd().jobNew({c.job(5, 1, "carol")}).ack(), 1);
    EXPECT_TRUE(c.line(quoted("Job node01.5 added to jobpath."))) << c.log();
}

TEST(ScheddJobs, ReportsActOnTheirStepsAndStaleOrUnknownOnesOnNothing) {
    ScheddCluster c;
    ASSERT_TRUE(c.start()) << c.log();
    ASSERT_EQ(c.schedd().jobNew({c.job(1, 2)}).ack(), 1);
    ASSERT_TRUE(c.line(quoted("Step node01.1.1 added to global_steppath."))) << c.log();

    // An idle step is removed by its schedd.
    EXPECT_EQ(c.schedd().jobRemoved("node01.1.0", 0).ack(), 1);
    EXPECT_TRUE(c.line(R"(QW: Step node01\.1\.0: state change Idle.*->Removed)")) << c.log();

    // A start report naming a dispatch the step never had changes nothing.
    EXPECT_EQ(c.schedd().jobStarted("node01.1.1", 1700000000).ack(), 1);
    EXPECT_TRUE(c.line(
        R"(Step node01\.1\.1 dispatch time, UNKNOWN, differs from dispatch time in command)"))
        << c.log();
    // Reports that do not fit the step's state are answered and logged.
    EXPECT_EQ(c.schedd().startingJob("node01.1.1").ack(), 1);
    EXPECT_TRUE(c.line(quoted(
        "Step node01.1.1 not found in pending or resume pending state by JobStarting command.")))
        << c.log();
    EXPECT_EQ(c.n().countMatching(R"(QW: Step node01\.1\.1: state change)"), 0);

    // Unknown steps, in either form of a report.
    EXPECT_EQ(c.schedd().jobCompleted("node01.9.0", 0, 0).ack(), 1);
    EXPECT_TRUE(c.line(quoted("Step node01.9.0 not found by JobCompleted command."))) << c.log();
    EXPECT_EQ(c.schedd().jobRejected("node01.9.0", 0, "node02").ack(), 1);
    EXPECT_TRUE(c.line(quoted("Step node01.9.0 not found by JobRejected command."))) << c.log();
    // The main cluster's form from a schedd of this cluster is no report at all.
    SimSchedd::Options remote;
    remote.remote = true;
    EXPECT_FALSE(c.schedd().jobRejected("node01.1.1", 0, "node02", remote).answered());
    EXPECT_TRUE(c.line(quoted("RemoteJobRejected (174) from node01 at 127.0.0.1:") + "[0-9]+" +
                       quoted(" refused: node01 is not a host of another cluster")))
        << c.log();

    // A report cut short is not answered, and the daemon goes on.
    auto cut =
        c.schedd().send(AllCommands::JobStarted, qwpeers::frame(qwpeers::xdrString("node01.1.1")));
    EXPECT_FALSE(cut.answered());
    EXPECT_TRUE(
        c.line(quoted("Cannot receive dispatch_time for step node01.1.1 JobStarted command")))
        << c.log();
    SimSchedd::Options dropped;
    dropped.dropAfterHeader = true;
    EXPECT_FALSE(c.schedd().resumedJob("node01.1.1", dropped).answered());
    EXPECT_EQ(c.schedd().jobRemoved("node01.1.1", 0).ack(), 1);
    EXPECT_TRUE(c.line(R"(QW: Step node01\.1\.1: state change Idle.*->Removed)")) << c.log();
}

// The simulated schedd as a program of its own. Its reports come in a second
// run: the jobs are admitted after the JobNew is answered, by the end of the
// conversation, so a report sent at once could find no step yet.
TEST(ScheddJobs, TheSimulatedScheddProgramSendsJobsAndReports) {
    ScheddCluster c;
    ASSERT_TRUE(c.start()) << c.log();
    auto run = [&](std::vector<std::string> commands) {
        qwpeers::ChildProcess p;
        qwpeers::ChildProcess::Options o;
        o.program = std::string(QW_BIN_DIR) + "/qw_sim_schedd";
        o.args = {"--cm", "127.0.0.1:" + std::to_string(c.n().cmPort()), "--name", "node01"};
        o.args.insert(o.args.end(), commands.begin(), commands.end());
        EXPECT_TRUE(p.start(o));
        auto status = p.waitExit(kWait);
        EXPECT_TRUE(status);
        EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << p.log();
        return p.log();
    };
    std::string log = run({"jobnew", "5,steps=2,wall=600;6,owner=bob,wall=600"});
    EXPECT_NE(log.find("reply jobnew 1"), std::string::npos) << log;
    ASSERT_TRUE(c.line(quoted("Step node01.6.0 added to global_steppath."))) << c.log();
    EXPECT_TRUE(c.line(quoted("Job node01.5 added to jobpath."))) << c.log();

    log = run({"removed", "node01.5.0", "0", "started", "node01.6.0", "17"});
    EXPECT_NE(log.find("reply removed 1"), std::string::npos) << log;
    EXPECT_NE(log.find("reply started 1"), std::string::npos) << log;
    EXPECT_TRUE(c.line(R"(QW: Step node01\.5\.0: state change Idle.*->Removed)")) << c.log();
}

}  // namespace
