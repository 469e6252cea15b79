// SIGHUP to a real Quern_negotiator process that holds a step: changed user,
// class and machine stanzas take effect, raised limits make it look at the
// step again, and a file that does not read keeps every old value and says
// why. With a dispatch interval the dispatch thread performs the
// reconfiguration; without one the signal thread does.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <map>
#include <string>

#include "e2e/support/NegotiatorFixture.h"
#include "e2e/support/PeerSetup.h"
#include "peers/SimJobs.h"
#include "peers/SimMaster.h"
#include "peers/SimSchedd.h"

using e2e::NegotiatorFixture;
using e2e::slurp;
using e2e::spill;

namespace {

constexpr int64_t kWait = NegotiatorFixture::kWaitMs;

// The limits the administration file gives alice, class small (and alice in
// it) and the schedd machine node01.
struct Stanzas {
    int aliceMaxjobs;
    int smallTasks;
    int aliceQueuedInSmall;
    int scheddLimit;
};

// text with its one occurrence of what replaced by with (nothing when it
// does not occur: the test then fails on the effects).
std::string replaced(std::string text, const std::string& what, const std::string& with) {
    size_t at = text.find(what);
    EXPECT_NE(at, std::string::npos) << what;
    if (at != std::string::npos) text.replace(at, what.size(), with);
    return text;
}

// The example's administration file (as writeConfig left it) with these limits.
std::string adminWith(const std::string& example, const Stanzas& s) {
    std::string text = example;
    text = replaced(text, "alice: type = user\n    maxjobs = 20",
                    "alice: type = user\n    maxjobs = " + std::to_string(s.aliceMaxjobs));
    text =
        replaced(text, "max_total_tasks = 64", "max_total_tasks = " + std::to_string(s.smallTasks));
    text = replaced(
        text, "user alice { maxjobs = 4 }",
        "user alice { maxjobs = 4; maxqueued = " + std::to_string(s.aliceQueuedInSmall) + " }");
    text = replaced(
        text, "node01: type = machine\n",
        "node01: type = machine\n    max_jobs_scheduled = " + std::to_string(s.scheddLimit) + "\n");
    return text;
}

TEST(NegotiatorReconfigProcess, SighupAppliesChangedStanzasAndKeepsThemWhenTheFileIsBroken) {
    for (const char* interval : {"30", "0"}) {
        SCOPED_TRACE(std::string("MAX_CM_CYCLE_DELAY = ") + interval);
        // The schedd machine node01 is played by a simulated schedd, which
        // answers the orders of its reset (an empty job list for send-all).
        qwpeers::SimSchedd schedd("node01");
        ASSERT_TRUE(schedd.listen(0));
        schedd.setScript(e2e::answerReset());
        NegotiatorFixture n;
        const std::map<std::string, std::string> keywords = {{"MAX_CM_CYCLE_DELAY", interval},
                                                             {"CM_DEBUG", "params dispatch"}};
        n.writeConfig(keywords);
        const std::string adminPath = n.adminPath();
        const std::string example = replaced(
            slurp(adminPath), "schedd_port = 19801",
            "schedd_port = " + std::to_string(schedd.port()) + "\n    address = 127.0.0.1");
        spill(adminPath, adminWith(example, {20, 64, 20, 2}));
        ASSERT_TRUE(n.start());
        ASSERT_TRUE(n.waitListening()) << n.child().log();

        // The schedd comes up, then hands over one idle step of alice in
        // class small.
        schedd.setCentralManager("127.0.0.1", n.cmPort());
        ASSERT_TRUE(schedd.scheddReset());
        ASSERT_TRUE(n.waitLine("Schedd on machine node01 is up")) << n.child().log();
        qwpeers::SimJob job;
        job.scheddHost = "node01";
        job.owner = "alice";
        qwpeers::SimStep step;
        step.className = "small";
        step.group = "physics";
        step.wallHard = step.wallSoft = 3600;  // the backfill scheduler asks for one
        job.steps = {step};
        ASSERT_EQ(schedd.jobNew({job}).ack(), 1) << n.child().log();
        ASSERT_TRUE(n.waitLine("Step node01\\.1\\.0 added to global_steppath")) << n.child().log();

        // Limits raised in the user, class and machine stanzas.
        n.writeConfig(keywords);
        spill(adminPath, adminWith(example, {30, 128, 9, 6}));
        ASSERT_TRUE(n.child().signal(SIGHUP));
        ASSERT_TRUE(n.waitLine("reconfig:: UserRec alice, .*max_steps_running=30"))
            << n.child().log();
        EXPECT_TRUE(n.waitLine("Classrec::reconfig small, max_total_tasks = 128"));
        EXPECT_TRUE(
            n.waitLine("reconfig:: AuxClassRec user alice class small, max_steps_queued=9"));
        EXPECT_TRUE(n.waitLine("Rescanning all steps for user alice"));
        EXPECT_TRUE(n.waitLine("Rescanning all steps for schedd node01"));
        EXPECT_TRUE(n.waitLine("Rescan needed for step node01\\.1\\.0")) << n.child().log();
        EXPECT_EQ(n.countLines("Reconfig is pending, perform the reconfig in the dispatch thread"),
                  std::string(interval) == "0" ? 0 : 1);

        // A broken file: nothing of it is applied and the reason is logged.
        n.writeConfig({{"MAX_CM_CYCLE_DELAY", interval},
                       {"CM_DEBUG", "params dispatch"},
                       {"CM_PORT", "70000"}});
        spill(adminPath, adminWith(example, {40, 256, 3, 1}));
        ASSERT_TRUE(n.child().signal(SIGHUP));
        ASSERT_TRUE(n.waitLine("the configuration was not re-read: .*CM_PORT")) << n.child().log();
        ASSERT_TRUE(n.waitLine("cm::reconfig: the old values stay in force."));
        EXPECT_EQ(n.countMatching("max_steps_running=40"), 0);
        EXPECT_EQ(n.countLines("max_total_tasks = 256"), 0);
        EXPECT_EQ(n.countLines("Rescanning all steps for user alice"), 1);

        ASSERT_TRUE(n.child().signal(SIGTERM));
        auto st = n.child().waitExit(kWait);
        ASSERT_TRUE(st.has_value());
        EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << *st;
    }
}

}  // namespace
