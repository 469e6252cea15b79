// qwclass against a real Quern_negotiator on loopback: the example
// cluster's classes with slots on two simulated machines, one of which a
// starter limit holds down, and classes of the administration file added
// for a comment in quotes, a name longer than the column and the data
// staging class. The standard listing with its notes, the class selection
// and the long listing are compared line by line.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "e2e/support/Commands.h"
#include "e2e/support/NegotiatorFixture.h"
#include "e2e/support/PeerSetup.h"
#include "e2e/support/RoadCluster.h"
#include "peers/RunProgram.h"
#include "thread/Clock.h"

using e2e::NegotiatorFixture;
using e2e::RoadCluster;

namespace {

qwpeers::ProgramResult run(RoadCluster& r, const std::vector<std::string>& args) {
    return e2e::runCommand(r.n().configPath(), "qwclass", args);
}

std::string admin(const std::string& example, int scheddPort, int startdPort) {
    return e2e::withPeerPorts(example, scheddPort, startdPort, true) +
           "\ndata_stage: type = class\n    class_comment = \"Data staging\"\n"
           "verylongclassnm16: type = class\n    class_comment = Sixteen letters\n";
}

class ClassStatus : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(r_.start()) << r_.log();
        int64_t deadline = Clock::nowMillis() + NegotiatorFixture::kWaitMs;
        for (;;) {
            qwpeers::ProgramResult out = run(r_, {});
            if (out.out.find("verylong") != std::string::npos || Clock::nowMillis() > deadline) break;
            Clock::sleepFor(100);
        }
    }
    RoadCluster r_{"backfill",
                   "node02 cpus=4 max_starters=2 classes=small:4:0:1,large:1\n"
                   "node03 cpus=4 classes=small:2,data_stage:1,verylongclassnm16:12000\n",
                   admin};
};

const std::string kHeading =
    "Name                 MaxJobCPU     MaxProcCPU  Free   Max Description          \n"
    "                    d+hh:mm:ss     d+hh:mm:ss Slots Slots                      \n"
    "--------------- -------------- -------------- ----- ----- ---------------------\n";
const std::string kDashes = std::string(80, '-') + "\n";

TEST_F(ClassStatus, TheStandardListingWithItsNotes) {
    qwpeers::ProgramResult out = run(r_, {});
    ASSERT_TRUE(out.ended);
    EXPECT_EQ(out.status, 0);
    // The classes in the order the machines name them; a comment loses its
    // quotes; a name of 16 letters is cut and a count above 9999 shown as
    // 9999+; the data-staging class is marked. The starter limit of node02
    // holds small down, and data_stage has no data-staging starter.
    EXPECT_EQ(out.out,
              kHeading +
                  "small                unlimited      unlimited     4     4                       \n"
                  "large                unlimited      unlimited     1     1                       \n"
                  "*data_stage          unlimited      unlimited     0     0 Data staging          \n"
                  "verylongclassn-      unlimited      unlimited 9999+ 9999+ Sixteen letters       \n" +
                  kDashes +
                  "\"Maximum Slots\" values of the classes \"small\", \"data_stage\" are "
                  "constrained by the MAX_STARTERS limit(s).\n"
                  "\"Free Slots\" values of the classes \"small\", \"data_stage\" are "
                  "constrained by the MAX_STARTERS limit(s).\n");

    // -W widens Name to the longest and shows the whole count.
    out = run(r_, {"-W", "verylongclassnm16"});
    EXPECT_EQ(out.out,
              "Name                   MaxJobCPU     MaxProcCPU  Free   Max Description          \n"
              "                      d+hh:mm:ss     d+hh:mm:ss Slots Slots                      \n"
              "----------------- -------------- -------------- ----- ----- ---------------------\n"
              "verylongclassnm16      unlimited      unlimited 12000 12000 Sixteen letters       \n");
}

TEST_F(ClassStatus, ASelectionListsItsClassesAndOnlyTheirNotes) {
    // The -c list replaces the words before it.
    qwpeers::ProgramResult out = run(r_, {"large", "-c", "small", "large"});
    ASSERT_TRUE(out.ended);
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.out,
              kHeading +
                  "small                unlimited      unlimited     4     4                       \n"
                  "large                unlimited      unlimited     1     1                       \n" +
                  kDashes +
                  "\"Maximum Slots\" value of the class \"small\" is constrained by the "
                  "MAX_STARTERS limit(s).\n"
                  "\"Free Slots\" value of the class \"small\" is constrained by the "
                  "MAX_STARTERS limit(s).\n");
    // A class nobody has is named, and the command fails.
    out = run(r_, {"-c", "nosuchclass"});
    EXPECT_EQ(out.err, "qwclass: 7430-631 The central manager has no class named nosuchclass.\n");
    EXPECT_EQ(out.status, 1);
}

TEST_F(ClassStatus, TheLongListingOfAClass) {
    qwpeers::ProgramResult out = run(r_, {"-l", "small"});
    ASSERT_TRUE(out.ended);
    EXPECT_EQ(out.status, 0);
    // The configuration sets no limit of a class: each pair is unlimited. The
    // user's limits fall back on the class's default user substanza.
    EXPECT_EQ(out.out, R"(=============== Class small ===============
                    Name: small
                Priority: 50
           Exclude_Users: 
           Include_Users: 
          Exclude_Groups: 
          Include_Groups: 
              Exclude_Ks: 
              Include_Ks: 
                   Admin: 
                Max_node: -1
                 Maxjobs: -1
    Resource_requirement: 
       Node Resource Req: 
           Max Resources: 
      Max Node Resources: 
           Class_comment: 
          Class_ckpt_dir: 
              Ckpt_limit: unlimited, unlimited
        Wall_clock_limit: unlimited, unlimited
Default_wall_clock_limit: unlimited, unlimited
           Job_cpu_limit: unlimited, unlimited
               Cpu_limit: unlimited, unlimited
              Data_limit: unlimited, unlimited
                As_limit: unlimited, unlimited
             Nproc_limit: unlimited, unlimited
           Memlock_limit: unlimited, unlimited
             Locks_limit: unlimited, unlimited
            Nofile_limit: unlimited, unlimited
              Core_limit: unlimited, unlimited
              File_limit: unlimited, unlimited
             Stack_limit: unlimited, unlimited
               Rss_limit: unlimited, unlimited
                    Nice: 0
              Free_slots: 4
           Maximum_slots: 4
         Max_total_tasks: 64
     Max_proto_instances: -1
     Stripe_min_networks: False
       Provision_job: False
           Preempt_class: 
             Start_class: small(4) allclasses(16)
              User alice: maxidle(10) maxqueued(20) maxjobs(4) max_total_tasks(-1)
         Restart: 
)" + kDashes +
                           "\"Maximum Slots\" value of the class \"small\" is constrained by the "
                           "MAX_STARTERS limit(s).\n"
                           "\"Free Slots\" value of the class \"small\" is constrained by the "
                           "MAX_STARTERS limit(s).\n");
}

// With -X a cluster whose central manager cannot be reached is named and
// the next is still reported; the run's status says one failed.
TEST(ClassStatusClusters, AnUnreachableClusterIsNamedAndTheNextIsReported) {
    RoadCluster r{"backfill", "node02 cpus=2 classes=small:2\n", e2e::withUnreachableCluster};
    ASSERT_TRUE(r.start()) << r.log();
    qwpeers::ProgramResult out;
    int64_t deadline = Clock::nowMillis() + NegotiatorFixture::kWaitMs;
    do {
        out = run(r, {"-X", "c2", "c1"});
        if (out.out.find("\nsmall ") != std::string::npos) break;
        Clock::sleepFor(100);
    } while (Clock::nowMillis() < deadline);
    ASSERT_TRUE(out.ended);
    EXPECT_EQ(out.status, 1) << out.out;
    const std::string banner = "=================== Cluster ";
    const std::string tail = " ====================================\n\n";
    EXPECT_TRUE(out.out.starts_with(banner + "c2" + tail)) << out.out;
    EXPECT_NE(out.out.find("qwclass: Failed to connect to Quernwright in c2.\n\n\n" + banner + "c1" +
                           tail + "Name "),
              std::string::npos)
        << out.out;
    EXPECT_NE(out.out.find("\nsmall "), std::string::npos) << out.out;
}

}  // namespace
