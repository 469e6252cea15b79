// Kestrane steps on their road through a real central manager whose
// Kestrane machine is the simulated control system: submitted with qwsubmit
// to a simulated schedd, placed by size, by shape with rotation and by name,
// their partitions defined and booted, run on a simulated startd's front-end
// machine, then freed or kept booted for a next step that runs on them
// without a boot. A wide step becomes a top dog and smaller ones backfill
// around it without taking what it holds. A step held, bound to a Kestrane
// reservation and released runs inside it.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "api/ReservationParms.h"
#include "e2e/support/CommandCluster.h"
#include "e2e/support/NegotiatorFixture.h"
#include "e2e/support/RoadCluster.h"
#include "peers/RunProgram.h"
#include "peers/SimReservationRequests.h"
#include "peers/SimSubmissions.h"

using e2e::NegotiatorFixture;
using e2e::quoted;
using e2e::RoadCluster;

namespace {

constexpr int64_t kWait = NegotiatorFixture::kWaitMs;

// A line of four base partitions of 512 compute nodes, X rings folded.
const char* const kLine =
    "machine_id = KS-ROAD\n"
    "size = 4 1 1\n"
    "split_wires = true\n"
    "partition EXT bps = R300\n"
    "partition EXT owner = alice\n";

struct KsRoad {
    // extraAdmin: stanzas added to the administration file; extraKeywords:
    // configuration keywords besides the Kestrane ones.
    explicit KsRoad(const std::string& description, const std::string& reuse = "1",
                    int runMs = 50, const std::string& extraAdmin = "",
                    const std::map<std::string, std::string>& extraKeywords = {})
        : r("backfill", RoadCluster::machines(2, "cpus=8 max_starters=8 classes=small:8"),
            [extraAdmin](const std::string& example, int scheddPort, int startdPort) {
                return RoadCluster::adminFor(2)(example, scheddPort, startdPort) + extraAdmin;
            },
            keywords(reuse, extraKeywords)),
          subs(r.schedd()) {
        const std::string desc = r.n().child().dir() + "/machine.desc";
        e2e::spill(desc, description);
        std::string cfg = e2e::slurp(r.n().configPath());
        e2e::spill(r.n().configPath(), cfg + "KESTRANE_SIMULATOR = " + desc + "\n");
        r.schedd().setDefaultRunMs(runMs);
    }
    static std::map<std::string, std::string> keywords(
        const std::string& reuse, std::map<std::string, std::string> extra = {}) {
        extra["KESTRANE_SUPPORT"] = "true";
        extra["KESTRANE_PARTITION_REUSE"] = reuse;
        return extra;
    }
    // qwsubmit of a job command file written with the lines given; the job's id.
    std::string submit(const std::string& name, const std::string& lines,
                       const std::string& wall = "01:00:00") {
        const std::string file = r.n().child().dir() + "/" + name + ".jcf";
        e2e::spill(file, "job_type = kestrane\nexecutable = /bin/true\nclass = small\n"
                         "wall_clock_limit = " +
                             wall + "\n" + lines);
        qwpeers::ProgramRun::Options o;
        o.program = std::string(QW_BIN_DIR) + "/qwsubmit";
        o.args = {file};
        o.env = {"QW_CONFIG=" + r.n().configPath(), "QW_MACHINE_NAME=node01"};
        const size_t before = subs.submissions().size();
        qwpeers::ProgramResult out = qwpeers::runProgram(o);
        EXPECT_EQ(out.status, 0) << name << "\n" << out.err;
        if (!subs.waitForwarded(before + 1, kWait)) return "";
        return subs.submissions().back().jobId + ".0";
    }
    bool completed(const std::string& step) {
        return r.n().waitLine(quoted("QW: Step " + step + ": state change ") + ".*->Completed",
                              kWait);
    }
    // The partition the daemon assigned to the step.
    std::string partitionOf(const std::string& step) {
        const std::string key = "QW: KS: Step " + step + ": assigned partition ";
        for (const std::string& line : e2e::linesOf(r.log())) {
            const size_t at = line.find(key);
            if (at != std::string::npos) return line.substr(at + key.size());
        }
        return "";
    }
    // The place of the step among the runs the schedd was ordered to play; -1.
    int startOrderOf(const std::string& step) {
        int i = 0;
        for (const qwpeers::SimRun& run : r.schedd().runs()) {
            if (run.order.step == step) return i;
            ++i;
        }
        return -1;
    }
    RoadCluster r;
    qwpeers::SimSubmissions subs;
};

TEST(KestraneRoad, BySizeASmallPartitionThenTwoBasePartitions) {
    KsRoad k(kLine);
    ASSERT_TRUE(k.r.start()) << k.r.log();
    const std::string small = k.submit("small", "ks_size = 100\n");
    ASSERT_FALSE(small.empty()) << k.r.log();
    ASSERT_TRUE(k.completed(small)) << k.r.log();
    const std::string p = k.partitionOf(small);
    ASSERT_FALSE(p.empty()) << k.r.log();
    EXPECT_TRUE(k.r.n().waitLine(quoted("QW: KS: Step " + small + ": assign new partition " + p +
                                        " which uses R000 N00 N01 N02 N03 ")))
        << k.r.log();
    EXPECT_TRUE(k.r.n().waitLine("KS: BRIDGE: sim: partition " + p + " booted")) << k.r.log();

    const std::string wide = k.submit("wide", "ks_size = 600\n");
    ASSERT_FALSE(wide.empty());
    ASSERT_TRUE(k.completed(wide)) << k.r.log();
    const std::string q = k.partitionOf(wide);
    EXPECT_TRUE(k.r.n().waitLine(quoted("QW: KS: Step " + wide + ": assign new partition " + q +
                                        " which uses R")))
        << k.r.log();
}

TEST(KestraneRoad, ByShapeWithRotationAndByName) {
    KsRoad k(kLine, "0");
    ASSERT_TRUE(k.r.start()) << k.r.log();
    // A 1x2x1 shape lies along the machine's X line once rotated.
    const std::string turned = k.submit("turned", "ks_shape = 1x2x1\nks_rotate = yes\n");
    ASSERT_FALSE(turned.empty()) << k.r.log();
    ASSERT_TRUE(k.completed(turned)) << k.r.log();
    const std::string p = k.partitionOf(turned);
    EXPECT_TRUE(k.r.n().waitLine(quoted("QW: KS: Step " + turned + ": assign new partition " + p +
                                        " which uses R"),
                                 kWait))
        << k.r.log();
    EXPECT_EQ(k.r.n().countMatching(quoted("Step " + turned + ": assign new partition " + p +
                                           " which uses R") +
                                    "[0-9]{3} R[0-9]{3} $"),
              1)
        << k.r.log();

    // The partition the machine description defines, by its name.
    const std::string named = k.submit("named", "ks_partition = EXT\n");
    ASSERT_FALSE(named.empty());
    ASSERT_TRUE(k.completed(named)) << k.r.log();
    EXPECT_EQ(k.partitionOf(named), "EXT") << k.r.log();

    // A name the control system does not know is refused with its reason.
    const std::string unknown = k.submit("unknown", "ks_partition = NOSUCH\n");
    ASSERT_FALSE(unknown.empty());
    EXPECT_TRUE(k.r.n().waitLine(quoted("step " + unknown +
                                        " requests partition NOSUCH but it is not found."),
                                 kWait))
        << k.r.log();
    EXPECT_EQ(k.partitionOf(unknown), "");
}

// A partition the administrator defined is not freed when a step that ran
// on it ends, even with reuse off: the next step that names it runs on it
// as it is.
TEST(KestraneRoad, AnAdministratorsPartitionOutlivesTheStepsThatRunOnIt) {
    const passwd* pw = getpwuid(geteuid());
    ASSERT_NE(pw, nullptr);
    // Booted by its administrator for the user who submits here.
    KsRoad k(std::string(kLine) + "partition EXT state = ready\npartition EXT users = " +
                 pw->pw_name + "\n",
             "0");
    ASSERT_TRUE(k.r.start()) << k.r.log();
    const std::string first = k.submit("first", "ks_partition = EXT\n");
    ASSERT_FALSE(first.empty()) << k.r.log();
    ASSERT_TRUE(k.completed(first)) << k.r.log();
    EXPECT_EQ(k.partitionOf(first), "EXT") << k.r.log();
    const std::string second = k.submit("second", "ks_partition = EXT\n");
    ASSERT_FALSE(second.empty()) << k.r.log();
    ASSERT_TRUE(k.completed(second)) << k.r.log();
    EXPECT_EQ(k.r.n().countLines("KS: BRIDGE: sim: partition EXT freed"), 0) << k.r.log();
    EXPECT_EQ(k.r.n().countLines("KS: BRIDGE: sim: partition EXT removed"), 0) << k.r.log();
    EXPECT_EQ(k.r.n().countLines("Partition EXT has been destroyed"), 0) << k.r.log();
}

TEST(KestraneRoad, AFreedPartitionIsKeptBootedForTheNextStepThatFits) {
    KsRoad k(kLine, "1");
    ASSERT_TRUE(k.r.start()) << k.r.log();
    const std::string first = k.submit("first", "ks_size = 512\n");
    ASSERT_FALSE(first.empty()) << k.r.log();
    ASSERT_TRUE(k.completed(first)) << k.r.log();
    const std::string p = k.partitionOf(first);
    ASSERT_FALSE(p.empty()) << k.r.log();
    EXPECT_TRUE(k.r.n().waitLine("KS: BRIDGE: sim: partition " + p + " booted")) << k.r.log();

    const std::string next = k.submit("next", "ks_size = 500\n");
    ASSERT_FALSE(next.empty());
    ASSERT_TRUE(k.completed(next)) << k.r.log();
    EXPECT_EQ(k.partitionOf(next), p) << k.r.log();
    // Run on the kept partition: it was booted once.
    EXPECT_EQ(k.r.n().countMatching("sim: partition " + p + " booted"), 1) << k.r.log();
}

TEST(KestraneRoad, AWideStepWaitsAsATopDogWhileOnlyStepsEndingBeforeItAreBackfilled) {
    // The blocker holds its base partition while the others arrive, until
    // the test ends its run: a run of fixed length could end first on a
    // loaded machine. The run time is read as a run begins: the steps that
    // come after the blocker runs run briefly.
    KsRoad k(kLine, "0", 600000);
    ASSERT_TRUE(k.r.start()) << k.r.log();
    const std::string blocker = k.submit("blocker", "ks_size = 512\n", "00:10:00");
    ASSERT_FALSE(blocker.empty()) << k.r.log();
    ASSERT_TRUE(k.r.n().waitLine(quoted("QW: Step " + blocker + ": state change ") + ".*->Running",
                                 kWait))
        << k.r.log();
    k.r.schedd().setDefaultRunMs(50);

    // The whole machine waits for the blocker; a step ending before the
    // blocker's end is backfilled beside it, one ending after is not.
    const std::string wide = k.submit("wide", "ks_size = 2048\n", "00:10:00");
    ASSERT_FALSE(wide.empty());
    const std::string shortStep = k.submit("short", "ks_size = 512\n", "00:01:00");
    ASSERT_FALSE(shortStep.empty());
    const std::string longStep = k.submit("long", "ks_size = 512\n", "00:40:00");
    ASSERT_FALSE(longStep.empty());

    ASSERT_TRUE(k.r.n().waitLine(quoted("BF PR: TopDog = " + wide + ", now = "), kWait))
        << k.r.log();
    ASSERT_TRUE(k.completed(shortStep)) << k.r.log();
    ASSERT_TRUE(k.r.schedd().endRunNow(blocker)) << k.r.log();
    ASSERT_TRUE(k.completed(longStep)) << k.r.log();
    ASSERT_TRUE(k.completed(wide)) << k.r.log();
    const int wideAt = k.startOrderOf(wide);
    ASSERT_GE(wideAt, 0);
    EXPECT_LT(k.startOrderOf(shortStep), wideAt) << k.r.log();
    EXPECT_GT(k.startOrderOf(longStep), wideAt) << k.r.log();
    EXPECT_GT(wideAt, k.startOrderOf(blocker));
}

// A Kestrane step submitted on hold, bound to a Kestrane reservation and
// released once the reservation is active runs inside it while it is
// active.
TEST(KestraneRoad, AHeldStepBoundToAReservationRunsInItOnceReleased) {
    if (!e2e::runningAsRoot()) GTEST_SKIP() << "the schedd relays for root";
    KsRoad k(kLine, "1", 50, "root: type = user\n    max_reservations = 5\n",
             {{"RESERVATION_SETUP_TIME", "0"}, {"RESERVATION_MIN_ADVANCE_TIME", "0"}});
    ASSERT_TRUE(k.r.start()) << k.r.log();
    qwpeers::SimRequester root;
    ASSERT_TRUE(qwpeers::SimRequester::lookup("root", root));
    auto* p = new QwMakeReservationParms;
    p->start_time = ::time(nullptr) + 10;
    p->duration = 3600;
    p->request_type = QwMakeReservationParms::BY_KS_CNODES;
    p->number_of_ks_cnodes = 512;
    p->owner = "root";
    p->group = "No_Group";
    p->schedd_host = "node01";
    p->submit_host = "node01";
    p->reservation_number = 40;
    ASSERT_EQ(k.r.schedd()
                  .send(AllCommands::MakeReservation,
                        qwpeers::relayedMakeRequest(root.uid, root.gid, root.name, p))
                  .ack(),
              0)
        << k.r.log();
    const std::string step = k.submit("held", "ks_size = 100\nhold = user\n", "00:10:00");
    ASSERT_FALSE(step.empty()) << k.r.log();
    ASSERT_TRUE(k.r.n().waitLine(quoted("Step " + step + " added to global_steppath.")))
        << k.r.log();
    auto run = [&](const std::string& program, const std::vector<std::string>& args) {
        qwpeers::ProgramRun::Options o;
        o.program = std::string(QW_BIN_DIR) + "/" + program;
        o.args = args;
        o.env = {"QW_CONFIG=" + k.r.n().configPath(), "QW_MACHINE_NAME=node01", "TZ=UTC"};
        return qwpeers::runProgram(o);
    };
    qwpeers::ProgramResult r = run("qwbind", {"-R", "40", step});
    ASSERT_EQ(r.status, 0) << r.out << r.err << k.r.log();
    auto active = [&] {
        qwpeers::ProgramResult q = run("qwqres", {"-l", "-R", "40"});
        return q.out.find("           Status: ACTIVE\n") != std::string::npos;
    };
    ASSERT_TRUE(e2e::pollFor(active, kWait, 200)) << k.r.log();
    r = run("qwhold", {"-r", step});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(k.completed(step)) << k.r.log();
    EXPECT_TRUE(active());
}

}  // namespace
