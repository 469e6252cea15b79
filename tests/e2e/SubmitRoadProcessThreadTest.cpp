// The user's road through the local cluster: qwsubmit hands the example
// job command files to the schedd node01 (a simulated one), which numbers
// each job and sends it to a real Quern_negotiator with JobNew; the daemon
// places the steps on the machines a simulated startd plays, in the order
// their dependencies allow, and every step ends Completed. A job submitted
// with -s makes qwsubmit wait until its steps have told it so, however they
// ended; the schedd answers qwq -x with the jobs submitted to it.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/support/NegotiatorFixture.h"
#include "e2e/support/RoadCluster.h"
#include "peers/RunProgram.h"
#include "peers/SimSubmissions.h"

using e2e::NegotiatorFixture;
using e2e::quoted;
using e2e::RoadCluster;

namespace {

constexpr int64_t kWait = NegotiatorFixture::kWaitMs;

qwpeers::ProgramRun::Options submit(RoadCluster& r, const std::vector<std::string>& args) {
    qwpeers::ProgramRun::Options o;
    o.program = std::string(QW_BIN_DIR) + "/qwsubmit";
    o.args = args;
    o.env = {"QW_CONFIG=" + r.n().configPath(), "QW_MACHINE_NAME=node01"};
    return o;
}

TEST(SubmitRoad, TheExampleJobsSubmittedByQwsubmitRunToCompletion) {
    RoadCluster r("backfill", e2e::slurp(std::string(QW_SOURCE_DIR) + "/examples/machines.sim"));
    {
        std::string cfg = e2e::slurp(r.n().configPath());
        e2e::spill(r.n().configPath(),
                   cfg + "STEP_NOTIFIER = " + std::string(QW_BIN_DIR) + "/qwstepnotify\n");
    }
    qwpeers::SimSubmissions subs(r.schedd());
    ASSERT_TRUE(r.start()) << r.log();

    // The example files, the pipeline with -s.
    const std::string jobs = std::string(QW_SOURCE_DIR) + "/examples/jobs/";
    int steps = 0;
    for (const char* name : {"serial.jcf", "parallel.jcf", "limits.jcf"}) {
        qwpeers::ProgramResult out = qwpeers::runProgram(submit(r, {jobs + name}));
        ASSERT_EQ(out.status, 0) << name << "\n" << out.err;
        EXPECT_NE(out.out.find("has been submitted."), std::string::npos) << out.out;
        ++steps;
    }
    qwpeers::ProgramRun waiting;
    ASSERT_TRUE(waiting.start(submit(r, {"-s", jobs + "pipeline.jcf"})));
    steps += 4;
    ASSERT_TRUE(subs.waitAccepted(4, kWait));
    ASSERT_TRUE(subs.waitForwarded(4, kWait)) << r.log();

    ASSERT_TRUE(r.schedd().waitRunsDone(static_cast<size_t>(steps), 4 * kWait)) << r.log();
    std::set<std::string> completed = r.completed();
    for (const qwpeers::SimSubmission& s : subs.submissions()) {
        for (int i = 0; i < s.steps; ++i) {
            std::string step = s.jobId + "." + std::to_string(i);
            EXPECT_TRUE(
                r.n().waitLine(quoted("QW: Step " + step + ": state change ") + ".*->Completed"))
                << step;
        }
    }
    EXPECT_TRUE(r.startd().overcommits().empty());

    // The pipeline's steps ran in the order of their dependencies.
    std::vector<std::string> order;
    for (const qwpeers::SimRun& run : r.schedd().runs()) order.push_back(run.order.step);
    const std::string pipeline = subs.submissions().back().jobId;
    auto at = [&](int i) {
        std::string id = pipeline + "." + std::to_string(i);
        for (size_t k = 0; k < order.size(); ++k)
            if (order[k] == id) return static_cast<int>(k);
        return -1;
    };
    ASSERT_GE(at(0), 0);
    EXPECT_LT(at(0), at(1));
    EXPECT_LT(at(0), at(2));
    EXPECT_LT(at(1), at(3));
    EXPECT_LT(at(2), at(3));

    qwpeers::ProgramResult waited = waiting.wait(kWait);
    ASSERT_TRUE(waited.ended);
    EXPECT_EQ(waited.status, 0) << waited.err;
    EXPECT_EQ(waited.out,
              "qwsubmit: The job \"" + pipeline + "\" with 4 job steps has been submitted.\n");
    EXPECT_TRUE(subs.waitNotifiers(4, kWait));
    EXPECT_EQ(subs.notifierStatuses(), (std::vector<int>{0, 0, 0, 0}));
}

// A job that can never run is refused at submission, with the reason on
// the user's terminal; one that the backfill scheduler will not run for want
// of a wall-clock limit is taken, and qwq shows it Not Run with the reason.
TEST(SubmitRoad, AJobThatCanNeverRunIsRefusedOrShownNotRunWithItsReason) {
    RoadCluster r("backfill", RoadCluster::machines(1, "cpus=1 classes=small:1"));
    qwpeers::SimSubmissions subs(r.schedd());
    subs.setClasses({"small", "large", "urgent"});
    ASSERT_TRUE(r.start()) << r.log();
    const std::string dir = r.n().localDir() + "/";
    auto jcf = [&](const std::string& name, const std::string& lines) {
        e2e::spill(dir + name, "executable = /bin/sleep\narguments = 1\n" + lines);
        return dir + name;
    };
    const std::string notSubmitted =
        "qwsubmit: 7430-051 This job has not been submitted to Quernwright.\n";
    struct Row {
        const char* what;
        std::string file;
        std::string err;
    } rows[] = {
        {"a class the cluster does not have",
         jcf("noclass.jcf", "class = nosuchclass\nwall_clock_limit = 00:10:00\n"),
         "qwsubmit: The schedd node01 refused the job: the class \"nosuchclass\" of step 0 is "
         "not a class of this cluster.\n" + notSubmitted},
        {"no time to run", jcf("zero.jcf", "class = small\nwall_clock_limit = 00:00:00\n"),
         "qwsubmit: The schedd node01 refused the job: the wall_clock_limit of step 0 is 0: the "
         "step would have no time to run.\n" + notSubmitted},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        qwpeers::ProgramResult out = qwpeers::runProgram(submit(r, {row.file}));
        ASSERT_TRUE(out.ended);
        EXPECT_NE(out.status, 0) << out.out;
        EXPECT_EQ(out.err, row.err) << out.out;
        EXPECT_EQ(out.out, "");
    }
    EXPECT_EQ(subs.accepted(), 0u);

    // No wall-clock limit: taken, then Not Run, and qwq says why.
    qwpeers::ProgramResult out =
        qwpeers::runProgram(submit(r, {jcf("nolimit.jcf", "class = small\n")}));
    ASSERT_EQ(out.status, 0) << out.err;
    ASSERT_TRUE(subs.waitForwarded(1, kWait)) << r.log();
    const std::string step = subs.submissions().at(0).jobId + ".0";
    ASSERT_TRUE(r.n().waitLine(quoted("QW: Step " + step + ": state change ") + ".*->Not Run"))
        << r.log();
    qwpeers::ProgramRun::Options q = submit(r, {});
    q.program = std::string(QW_BIN_DIR) + "/qwq";
    q.env.push_back("TZ=UTC");
    qwpeers::ProgramResult listed = qwpeers::runProgram(q);
    EXPECT_EQ(listed.status, 0) << listed.out;
    EXPECT_NE(listed.out.find("\n" + step + " was not run: Quern_negotiator: 7452-851 "
                                          "Wall_clock_limit not specified, but is required when "
                                          "using this scheduler.\n\n0 job step(s) in queue"),
              std::string::npos)
        << listed.out;
    // What the step runs came with the job from the command file.
    q.args = {"-l", step};
    listed = qwpeers::runProgram(q);
    EXPECT_EQ(listed.status, 0) << listed.out;
    EXPECT_NE(listed.out.find("\n                Cmd: /bin/sleep\n               Args: 1\n"),
              std::string::npos)
        << listed.out;
}

}  // namespace

namespace {

qwpeers::ProgramResult qwq(RoadCluster& r, const std::vector<std::string>& args) {
    qwpeers::ProgramRun::Options q = submit(r, args);
    q.program = std::string(QW_BIN_DIR) + "/qwq";
    q.env.push_back("TZ=UTC");
    return qwpeers::runProgram(q);
}

// The steps a standard listing shows, with their state codes.
std::set<std::string> rows(const std::string& listing) {
    static const std::regex row(R"(^(node01\.\d+\.\d+)\s+\S+\s+\S+\s+\S+\s+(\S+)\s)");
    std::set<std::string> out;
    std::istringstream in(listing);
    std::smatch m;
    for (std::string l; std::getline(in, l);)
        if (std::regex_search(l, m, row)) out.insert(m[1].str() + " " + m[2].str());
    return out;
}

}  // namespace

// The schedd holds the jobs submitted to it: it answers the job query
// (qwq -x) with their steps as it plays them, and a job whose step can never
// run (its dependency is false) ends for qwsubmit -s as soon as that step is
// Not Run: the schedd tells it of every step that ends, however it ended.
TEST(SubmitRoad, TheScheddHoldsSubmittedJobsAndQwsubmitSEndsWhenEveryStepHasEnded) {
    RoadCluster r("backfill", RoadCluster::machines(2, "cpus=1 classes=small:1"));
    {
        std::string cfg = e2e::slurp(r.n().configPath());
        e2e::spill(r.n().configPath(),
                   cfg + "STEP_NOTIFIER = " + std::string(QW_BIN_DIR) + "/qwstepnotify\n");
    }
    qwpeers::SimSubmissions subs(r.schedd());
    ASSERT_TRUE(r.start()) << r.log();
    const std::string dir = r.n().localDir() + "/";

    // Held: the schedd answers the query with it, and so does qwq -x.
    e2e::spill(dir + "held.jcf", "executable = /bin/sleep\nclass = small\n"
                                 "wall_clock_limit = 00:10:00\nhold = user\n");
    qwpeers::ProgramResult out = qwpeers::runProgram(submit(r, {dir + "held.jcf"}));
    ASSERT_EQ(out.status, 0) << out.err;
    ASSERT_TRUE(subs.waitForwarded(1, kWait)) << r.log();
    const std::string held = subs.submissions().at(0).jobId + ".0";
    std::set<std::string> fromCm, fromSchedd;
    ASSERT_TRUE(e2e::pollFor([&] { return (fromCm = rows(qwq(r, {}).out)).count(held + " H"); },
                             kWait))
        << qwq(r, {}).out;
    qwpeers::ProgramResult x = qwq(r, {"-x"});
    EXPECT_EQ(x.status, 0) << x.err;
    fromSchedd = rows(x.out);
    EXPECT_TRUE(fromSchedd.count(held + " I") || fromSchedd.count(held + " H")) << x.out;
    EXPECT_EQ(x.out.find("There is currently no job status"), std::string::npos) << x.out;
    EXPECT_EQ(r.schedd().heldRecordIds(), std::vector<std::string>{subs.submissions().at(0).jobId});

    // Two steps: the first runs and ends well, the second waits for it to
    // fail and so can never run.
    e2e::spill(dir + "never.jcf",
               "executable = /usr/bin/true\nclass = small\nwall_clock_limit = 00:05:00\n"
               "[step first]\n[step second]\ndependency = first != 0\n");
    qwpeers::ProgramRun waiting;
    ASSERT_TRUE(waiting.start(submit(r, {"-s", dir + "never.jcf"})));
    ASSERT_TRUE(subs.waitForwarded(2, kWait)) << r.log();
    const std::string job = subs.submissions().at(1).jobId;
    ASSERT_TRUE(r.n().waitLine(quoted("QW: Step " + job + ".1: state change ") + ".*->Not Run"))
        << r.log();
    const qwpeers::ProgramResult waited = waiting.wait(kWait);
    ASSERT_TRUE(waited.ended);
    EXPECT_EQ(waited.status, 0) << waited.out << waited.err;
    EXPECT_TRUE(subs.waitNotifiers(2, kWait));
    // The ended job leaves the schedd's queue; the held one stays.
    EXPECT_TRUE(e2e::pollFor([&] { return r.schedd().heldRecordIds().size() == 1; }, kWait));
}
