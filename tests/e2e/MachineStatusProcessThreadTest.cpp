// qwstatus against a real Quern_negotiator on loopback, with a simulated
// startd playing five machines: one idle with consumable resources, one
// whose startd is down, one draining with tasks left, one busy with many
// tasks, and one with a name of 40 characters. The standard listing (cut
// and with -W), the long, consumable-resource, MCM and adapter listings
// are compared line by line. Then a machine running steps that the
// simulated schedd sent, and -X with one cluster out of reach.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/support/Commands.h"
#include "e2e/support/NegotiatorFixture.h"
#include "e2e/support/PeerSetup.h"
#include "e2e/support/RoadCluster.h"
#include "model/Step.h"
#include "peers/RunProgram.h"
#include "thread/Clock.h"

using e2e::NegotiatorFixture;
using e2e::RoadCluster;

namespace {

constexpr const char* kLongName = "longnamednode-abcdefghijklmnopqrstuvwxyz";

qwpeers::ProgramResult run(RoadCluster& r, const std::string& program,
                           const std::vector<std::string>& args) {
    return e2e::runCommand(r.n().configPath(), program, args);
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// The lines of a listing, up to the empty line before its summary.
std::vector<std::string> listing(const std::string& text) {
    std::vector<std::string> all = lines(text);
    auto end = std::find(all.begin(), all.end(), std::string());
    return std::vector<std::string>(all.begin(), end);
}

// The summary after the listing's empty line.
std::vector<std::string> summary(const std::string& text) {
    std::vector<std::string> all = lines(text);
    auto end = std::find(all.begin(), all.end(), std::string());
    return end == all.end() ? std::vector<std::string>() : std::vector<std::string>(end + 1, all.end());
}

std::string machines() {
    return std::string(
               "node02 cpus=4 memory=8192 load=0.25 keyboard_idle=12 classes=small:4 "
               "resources=ConsumableCpus:4,ConsumableMemory:8192 adapters=eth0 features=linux\n"
               "node03 cpus=4 state=Down classes=small:4\n"
               "node04 cpus=4 state=Drain load=3.14159 classes=small:4:4:2,large:1:4:0 "
               "adapters=eth0,sw0/switch/5/16\n"
               "node05 cpus=16 state=Busy load=150.456 classes=small:16:0:16 max_starters=16 "
               "resources=ConsumableCpus:16\n") +
           kLongName + " cpus=2 load=1234.5 classes=small:2\n";
}

// The example's administration file with a stanza for the long-named machine.
std::string admin(const std::string& example, int scheddPort, int startdPort) {
    return e2e::withPeerPorts(example, scheddPort, startdPort, true) + "\n" + kLongName +
           ": type = machine\n";
}

class MachineStatus : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(r_.start()) << r_.log();
        // Every machine has reported once the listing shows all five.
        int64_t deadline = Clock::nowMillis() + NegotiatorFixture::kWaitMs;
        for (;;) {
            qwpeers::ProgramResult out = run(r_, "qwstatus", {});
            if (listing(out.out).size() >= 7 || Clock::nowMillis() > deadline) break;
            Clock::sleepFor(100);
        }
    }
    qwpeers::ProgramResult qwstatus(const std::vector<std::string>& args) {
        return run(r_, "qwstatus", args);
    }

    RoadCluster r_{"backfill", machines(), admin};
};

TEST_F(MachineStatus, TheStandardListingCutsLongNamesUnlessWide) {
    qwpeers::ProgramResult out = qwstatus({});
    ASSERT_TRUE(out.ended);
    EXPECT_EQ(out.status, 0) << out.out;
    // node01, the schedd's machine, has no startd of its own; the simulated
    // startd's machines run no schedd.
    std::vector<std::string> expected = {
        "Name                      Schedd InQ  Act Startd Run LdAvg Idle Arch      OpSys    ",
        "longnamednode-abcdefghijk Down      0   0 Idle     0 1234     0 x86_64    Linux    ",
        "node01                    Avail     0   0 Down     0 0.00     0                    ",
        "node02                    Down      0   0 Idle     0 0.25    12 x86_64    Linux    ",
        "node03                    Down      0   0 Down     0 0.00     0 x86_64    Linux    ",
        "node04                    Down      0   0 Drning   2 3.14     0 x86_64    Linux    ",
        "node05                    Down      0   0 Busy    16 150.5    0 x86_64    Linux    ",
    };
    EXPECT_EQ(listing(out.out), expected) << out.out;
    // The summary: node01 reports no architecture; the machines of the
    // administration file that never reported are absent, and the long-named
    // machine has a stanza of its own.
    const std::vector<std::string> expectedSummary = {
        "Unknown Arch                1 machines      0  jobs      0  running tasks",
        "x86_64/Linux                5 machines      0  jobs     18  running tasks",
        "Total Machines              6 machines      0  jobs     18  running tasks",
        "",
        "The Central Manager is defined on node01",
        "",
        "The BACKFILL scheduler is in use",
        "",
        "The following 3 machines are marked absent",
        "node06",
        "node07",
        "node08",
        "",
    };
    EXPECT_EQ(summary(out.out), expectedSummary) << out.out;

    out = qwstatus({"-W"});
    std::vector<std::string> l = listing(out.out);
    ASSERT_EQ(l.size(), 7u) << out.out;
    EXPECT_EQ(l[0].substr(0, 47), "Name                                     Schedd");
    EXPECT_EQ(l[1].substr(0, 41), std::string(kLongName) + " ");

    // The named hosts only.
    out = qwstatus({"-h", "node02", "node05"});
    l = lines(out.out);
    ASSERT_EQ(l.size(), 3u) << out.out;
    EXPECT_EQ(l[1].substr(0, 6), "node02");
    EXPECT_EQ(l[2].substr(0, 6), "node05");
    out = qwstatus({"nosuchhost"});
    EXPECT_EQ(out.out, "qwstatus: There is currently no machine status to report.\n");
    EXPECT_EQ(out.status, 0);
}

// The custom and raw listings of what the daemon answered: the custom table
// with the summary of the whole cluster, and none for named hosts.
TEST_F(MachineStatus, TheCustomAndRawListings) {
    struct {
        std::vector<std::string> args;
        std::vector<std::string> listing;
        bool summarised;
    } cases[] = {
        {{"-f", "%n", "%sts", "%r", "%l", "%cpu"},
         {"Name                      Startd   Run     LdAvg       Cpus ",
          // One load above 999.99 widens the column and writes it so.
          "longnamednode-abcdefghijk Idle     0       1.23e+03    2    ",
          "node01                    Down     0       0.00        0    ",
          "node02                    Idle     0       0.25        4    ",
          "node03                    Down     0       0.00        4    ",
          "node04                    Drning   2       3.14        4    ",
          "node05                    Busy     16      150.46      16   "},
         true},
        {{"-f", "%n", "%sta", "-h", "node04"},
         {"Name                      StA ", "node04                    1   "},
         false},
        {{"-r", "%n", "%sts", "%l", "%o"},
         {std::string(kLongName) + "!Idle!1.23e+03!Linux", "node01!Down!0.00!",
          "node02!Idle!0.25!Linux", "node03!Down!0.00!Linux", "node04!Draining!3.14!Linux",
          "node05!Busy!150.46!Linux"},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        qwpeers::ProgramResult out = qwstatus(c.args);
        ASSERT_TRUE(out.ended);
        EXPECT_EQ(out.status, 0) << out.out;
        EXPECT_EQ(listing(out.out), c.listing) << out.out;
        EXPECT_EQ(!summary(out.out).empty(), c.summarised) << out.out;
    }
    qwpeers::ProgramResult out = qwstatus({"-f", "%n", "%n"});
    EXPECT_EQ(out.status, 1);
    EXPECT_EQ(out.err.rfind("qwstatus: 7430-293 A duplicate category", 0), 0u) << out.err;
}

TEST_F(MachineStatus, TheLongListingOfADrainingMachine) {
    qwpeers::ProgramResult out = qwstatus({"-l", "node04"});
    ASSERT_TRUE(out.ended);
    EXPECT_EQ(out.status, 0) << out.out;
    // The draining class with tasks left, the drained one without; the
    // switch adapter's network in the fabric connectivity.
    EXPECT_EQ(out.out, R"(===============================================================================
Name                = node04
Machine             = node04
Arch                = x86_64
OpSys               = Linux
SYSPRIO             = 0 - (QDate)
MACHPRIO            = 0 - (LoadAvg)
VirtualMemory       = 1048576 kb
Disk                = 1048576 kb
KeyboardIdle        = 0
Tmp                 = 1048576 kb
LoadAvg             = 3.141590
ConfiguredClasses   = small(4) large(1) 
AvailableClasses    = 
DrainingClasses     = small 
DrainedClasses      = large 
Pool                = 
FabricConnectivity  = 5:1
Adapter             = lo(ethernet,lo,127.0.0.1)
                      eth0(ethernet,,)
                      sw0(switch,,,5,READY)
Feature             = 
Max_Starters        = 5
Max_Dstg_Starters   = 0
Prestarted_Starters = 0
Total Memory        = 1024 mb
Memory              = 1024 mb
FreeRealMemory      = 512 mb
LargePageSize       = undefined
LargePageMemory     = 0 b
FreeLargePageMemory = 0 b
PagesFreed          = 0
PagesScanned        = 0
PagesPagedIn        = 0
PagesPagedOut       = 0
ConsumableResources = 
ConfigTimeStamp     = Thu Jan  1 00:00:01 1970
Cpus                = 4
RSetSupportType     = RSET_NONE
Speed               = 1.000000
Subnet              = 
MasterMachPriority  = 0.000000
CustomMetric        = 0
StartdAvail         = 1
State               = Draining
EnteredCurrentState = 
START               = TRUE
SUSPEND             = 
CONTINUE            = 
VACATE              = 
KILL                = 
Machine Mode        = general
Running Tasks       = 2
ScheddAvail         = 0
ScheddState         = Down
ScheddRunning       = 0
Pending             = 0
Starting            = 0
Idle                = 0
Unexpanded          = 0
Held                = 0
Removed             = 0
RemovedPending      = 0
Completed           = 0
TotalJobs           = 0
Running Steps       = 
ReservationPermitted= T
Reservations        = 
SMT                 = Not Supported
ProvisionNode       = NONE
TimeStamp           = 
)");
}

TEST_F(MachineStatus, TheResourceMcmAndAdapterListings) {
    qwpeers::ProgramResult out = qwstatus({"-R"});
    EXPECT_EQ(out.status, 0) << out.out;
    // A long name is cut to 29 characters and "-"; a down startd marks its machine.
    EXPECT_EQ(out.out, R"(Machine                        Consumable Resource(Available, Total)            
------------------------------ -------------------------------------------------
longnamednode-abcdefghijklmno-                                                  
node01#                                                                         
node02                         ConsumableCpus(4) ConsumableMemory(8.000 gb)     
node03#                                                                         
node04                                                                          
node05                         ConsumableCpus(16)                               

Quern_startd daemons of machines with "#" appended to their names are down.
)");
    out = qwstatus({"-M"});
    EXPECT_EQ(out.out,
              "qwstatus: No machine in the list of specified machine(s) is configured to use MCMs.\n");
    EXPECT_EQ(out.status, 0);
    // In the order of the query's answer.
    out = qwstatus({"-a", "node04", "node03"});
    EXPECT_EQ(out.out, R"(===============================================================================
node04
lo(ethernet,lo,127.0.0.1)
eth0(ethernet,,)
sw0(switch,,,5,READY)

===============================================================================
node03
lo(ethernet,lo,127.0.0.1)

)");
}

// Steps the simulated schedd sent and the startd plays: the machine that
// runs them shows its running tasks, its state and its free slots. (Its
// running steps are those its startd reports, and the simulated startd
// reports none.)
TEST(MachineStatusSteps, AMachineRunningStepsShowsItsTasksStateAndFreeSlots) {
    RoadCluster r{"backfill", RoadCluster::machines(1, "cpus=4 classes=No_Class:4")};
    ASSERT_TRUE(r.start()) << r.log();
    std::vector<qwpeers::SimJob> jobs =
        RoadCluster::jobs(3, [](int, qwpeers::SimStep& s) { s.runMs = 600000; });
    ASSERT_EQ(r.schedd().jobNew(jobs).ack(), 1) << r.log();
    qwpeers::ProgramResult out;
    int64_t deadline = Clock::nowMillis() + NegotiatorFixture::kWaitMs;
    do {
        out = run(r, "qwstatus", {"node02"});
        if (out.out.find(" Run      3 ") != std::string::npos) break;
        Clock::sleepFor(100);
    } while (Clock::nowMillis() < deadline);
    std::vector<std::string> l = lines(out.out);
    ASSERT_EQ(l.size(), 2u) << out.out;
    EXPECT_EQ(l[1], "node02                    Down      0   0 Run      3 3.00     0 x86_64    Linux    ");
    out = run(r, "qwstatus", {"-l", "node02"});
    EXPECT_NE(out.out.find("\nState               = Running\n"), std::string::npos) << out.out;
    EXPECT_NE(out.out.find("\nRunning Tasks       = 3\n"), std::string::npos) << out.out;
    EXPECT_NE(out.out.find("\nAvailableClasses    = No_Class(1) \n"), std::string::npos) << out.out;
    // The schedd's machine shows the schedd's steps: in its queue, and
    // dispatched; its startd's reports leave its schedd's state alone.
    // The schedd tells the daemon of a start after the startd has the run,
    // and the startd's report may come first.
    for (const qwpeers::SimJob& j : jobs)
        ASSERT_TRUE(r.n().waitLine(e2e::quoted("QW: Step " + j.stepId(0) + ": state change ") +
                                   ".*->Running"))
            << r.log();
    out = run(r, "qwstatus", {"node01"});
    l = lines(out.out);
    ASSERT_EQ(l.size(), 2u) << out.out;
    EXPECT_EQ(l[1].substr(0, 42), "node01                    Avail     3   3 ") << out.out;
    out = run(r, "qwstatus", {"-l", "node01"});
    for (const char* line : {"\nScheddAvail         = 1\n", "\nScheddState         = Avail\n",
                             "\nScheddRunning       = 3\n", "\nIdle                = 0\n",
                             "\nTotalJobs           = 3\n"})
        EXPECT_NE(out.out.find(line), std::string::npos) << line << out.out;
}

// The schedd's steps by state, as qwstatus shows them for its machine:
// waiting, held, and those the schedd was told to remove.
TEST(MachineStatusSteps, TheScheddsMachineCountsItsStepsByState) {
    RoadCluster r{"backfill", RoadCluster::machines(1, "cpus=1 classes=No_Class:1")};
    ASSERT_TRUE(r.start()) << r.log();
    r.schedd().setPlayTerminate(false);  // the removal stays pending
    std::vector<qwpeers::SimJob> jobs = RoadCluster::jobs(4, [](int i, qwpeers::SimStep& s) {
        s.runMs = 600000;
        if (i == 2) s.flags = Step::USER_HOLD;
    });
    ASSERT_EQ(r.schedd().jobNew(jobs).ack(), 1) << r.log();
    ASSERT_TRUE(r.n().waitLine(e2e::quoted("QW: Step node01.1.0: state change ") + ".*->Running"))
        << r.log();
    qwpeers::ProgramRun::Options o;
    o.program = std::string(QW_BIN_DIR) + "/qwcancel";
    o.args = {"-q", "node01.4.0"};
    o.env = {"QW_CONFIG=" + r.n().configPath(), "QW_MACHINE_NAME=node01"};
    ASSERT_EQ(qwpeers::runProgram(o).status, 0);
    qwpeers::ProgramResult out;
    int64_t deadline = Clock::nowMillis() + NegotiatorFixture::kWaitMs;
    do {
        out = run(r, "qwstatus", {"-l", "node01"});
        if (out.out.find("RemovedPending      = 1") != std::string::npos) break;
        Clock::sleepFor(100);
    } while (Clock::nowMillis() < deadline);
    // One running, one waiting, one held, one being removed.
    for (const char* line :
         {"\nScheddRunning       = 1\n", "\nPending             = 0\n", "\nIdle                = 1\n",
          "\nHeld                = 1\n", "\nRemovedPending      = 1\n", "\nTotalJobs           = 4\n"})
        EXPECT_NE(out.out.find(line), std::string::npos) << line << out.out;
    out = run(r, "qwstatus", {"node01"});
    std::vector<std::string> l = lines(out.out);
    ASSERT_EQ(l.size(), 2u) << out.out;
    EXPECT_EQ(l[1].substr(0, 42), "node01                    Avail     4   2 ") << out.out;
}

// With -X each named cluster has its turn under its banner: a cluster whose
// central manager cannot be reached is reported and the next one is still
// listed; the status says one failed.
TEST(MachineStatusClusters, AnUnreachableClusterIsReportedAndTheNextIsListed) {
    RoadCluster r{"backfill", "node02 cpus=2 classes=small:2\n", e2e::withUnreachableCluster};
    ASSERT_TRUE(r.start()) << r.log();
    qwpeers::ProgramResult out;
    int64_t deadline = Clock::nowMillis() + NegotiatorFixture::kWaitMs;
    do {
        out = run(r, "qwstatus", {"-X", "c2", "c1"});
        if (out.out.find("node02 ") != std::string::npos) break;
        Clock::sleepFor(100);
    } while (Clock::nowMillis() < deadline);
    ASSERT_TRUE(out.ended);
    EXPECT_EQ(out.status, 1) << out.out;
    std::vector<std::string> l = lines(out.out);
    const std::string banner = "=================== Cluster ";
    const std::string tail = " ====================================";
    ASSERT_GE(l.size(), 6u) << out.out;
    EXPECT_EQ(l[0], banner + "c2" + tail);
    EXPECT_EQ(l[1], "");
    // The error on standard error; the next cluster's banner follows the
    // first one's on the output.
    EXPECT_TRUE(out.err.ends_with("qwstatus: 7430-304 An error occurred while receiving data from "
                                  "the Quern_negotiator daemon in cluster c2.\n"))
        << out.err;
    EXPECT_NE(out.out.find(banner + "c1" + tail + "\n\nName "), std::string::npos) << out.out;
    EXPECT_NE(out.out.find("\nnode02 "), std::string::npos) << out.out;
}

}  // namespace
