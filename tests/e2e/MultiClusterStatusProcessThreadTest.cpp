// qwstatus -C across real processes: the command asks a schedd of the
// target cluster (the simulated schedds of the multi-cluster bed, each
// answering with the cluster stanzas of its cluster's configuration) and
// shows every cluster of the set with its ports, hosts and scale-across
// settings; with -X it asks the named cluster's gateway and shows its
// version; a schedd that does not answer is reported and the next one is
// asked. A small set of its own shows the answers that name another
// cluster, none, or no schedd to ask.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "config/QwConfig.h"
#include "e2e/support/MultiCluster.h"
#include "peers/ChildProcess.h"
#include "peers/PrivateMunge.h"
#include "peers/RunProgram.h"
#include "peers/SimSchedd.h"

using e2e::ClusterMember;
using e2e::MultiCluster;

namespace {

qwpeers::ProgramResult qwstatus(const std::string& config, const std::string& machine,
                                const std::vector<std::string>& args) {
    qwpeers::ProgramRun::Options o;
    o.program = std::string(QW_BIN_DIR) + "/qwstatus";
    o.args = args;
    o.env = {"QW_CONFIG=" + config, "QW_MACHINE_NAME=" + machine, "TZ=UTC",
             "QW_CATALOG=" QW_BUILD_DIR "/share/quern.cat"};
    return qwpeers::runProgram(o);
}

qwpeers::ProgramResult qwstatus(ClusterMember& m, const std::vector<std::string>& args) {
    return qwstatus(m.n().configPath(), m.address(), args);
}

std::string asking(const std::string& schedd, const std::string& cluster) {
    return "qwstatus: Sending request to Schedd \"" + schedd + "\" in cluster \"" + cluster +
           "\"\n\n";
}

// One cluster's block as a cluster's configuration gives it to its schedd.
std::string block(ClusterMember& c, bool local) {
    const char* truth[] = {"False", "True"};
    std::string out = c.name() + ": type = cluster\n";
    out += std::string("\tLocal = ") + truth[local] + "\n";
    out += "\tinbound_schedd_port = " + std::to_string(c.schedd().port()) + "\n";
    out += "\tinbound_hosts = " + c.address() + "\n";
    out += "\toutbound_hosts = " + c.address() + " " + c.name() + "-out\n";
    out += std::string("\tmain_scale_across_cluster  = ") + truth[c.plan().main] + "\n";
    out += std::string("\tallow_scale_across_jobs = ") + truth[c.plan().scaleAcrossJobs] + "\n\n";
    return out;
}

TEST(MultiClusterStatus, EveryClusterOfTheMainAsItsScheddAndTheNamedClustersGatewayTellIt) {
    MultiCluster set(
        {{"alpha", true, false, 1}, {"beta", false, true, 2}, {"gamma", false, true, 2}});
    ClusterMember& alpha = set[0];
    ClusterMember& beta = set[1];
    ClusterMember& gamma = set[2];

    // The local cluster: its outbound schedds in turn, the first that
    // answers (the main's own gateway) tells every cluster of the set.
    qwpeers::ProgramResult r = qwstatus(alpha, {"-C"});
    ASSERT_TRUE(r.ended);
    EXPECT_EQ(r.out, asking("127.0.0.2", "alpha") + block(alpha, true) + block(beta, false) +
                         block(gamma, false));
    EXPECT_EQ(r.status, 0);

    // Another cluster: its gateway schedd, from that cluster's own
    // configuration, with the gateway's version.
    r = qwstatus(alpha, {"-X", "beta", "-C"});
    ASSERT_TRUE(r.ended);
    EXPECT_EQ(r.out, "=================== Cluster beta ====================================\n\n" +
                         asking("127.0.0.3", "beta") + block(alpha, false) + block(beta, true) +
                         block(gamma, false) +
                         "\nbeta schedd gateway Version:\n127.0.0.3:   " + QW_RELEASE + "\n");
    EXPECT_EQ(r.status, 0);

    // Named schedds are each asked: one that does not listen at beta's
    // inbound port is reported (status 1), the next still answers.
    r = qwstatus(alpha, {"-X", "beta", "-C", "127.0.0.2", "127.0.0.3"});
    ASSERT_TRUE(r.ended);
    const std::string refused =
        "qwstatus: 7430-302 Unable to retrieve multicluster information from Schedd "
        "\"127.0.0.2\" in cluster \"beta\".\n";
    // The asking on the output, the refusal on standard error.
    const size_t at = r.out.find(asking("127.0.0.2", "beta"));
    EXPECT_NE(at, std::string::npos) << r.out;
    EXPECT_NE(r.err.find(refused), std::string::npos) << r.err;
    EXPECT_NE(r.out.find(asking("127.0.0.3", "beta") + block(alpha, false), at), std::string::npos)
        << r.out;
    EXPECT_EQ(r.status, 1);

    // Without the main's schedd, every schedd of the list is tried and
    // reported: the gateway, then the outbound host no schedd runs on.
    alpha.schedd().stop();
    r = qwstatus(alpha, {"-C"});
    ASSERT_TRUE(r.ended);
    const size_t first = r.out.find(asking("127.0.0.2", "alpha"));
    EXPECT_NE(first, std::string::npos) << r.out;
    EXPECT_NE(r.out.find(asking("alpha-out", "alpha"), first), std::string::npos) << r.out;
    const size_t firstError = r.err.find(
        "qwstatus: 7430-302 Unable to retrieve multicluster information from Schedd "
        "\"127.0.0.2\" in cluster \"alpha\".\n");
    EXPECT_NE(firstError, std::string::npos) << r.err;
    EXPECT_NE(r.err.find("qwstatus: 7430-302 Unable to retrieve multicluster information from "
                         "Schedd \"alpha-out\" in cluster \"alpha\".\n",
                         firstError),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out.find("type = cluster"), std::string::npos) << r.out;
    EXPECT_EQ(r.status, 1);
}

// One cluster c1 (this one, the main) whose schedd also stands as the
// gateway of c2, and a c3 with no inbound schedd.
class MultiClusterStatusOwnSet : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(schedd_.listen(0, "127.0.0.1"));
        const std::string port = std::to_string(schedd_.port());
        std::ofstream(dir_.file("quern.cfg"))
            << "ADMIN_FILE = " << dir_.file("admin.cfg") << "\nLOG = " << dir_.path()
            << "\nCM_PORT = 1\nSCHEDD_STREAM_PORT = " << port
            << "\nMUNGE_SOCKET = " << qwpeers::PrivateMunge::socketForChildren() << "\n";
        std::ofstream(dir_.file("admin.cfg"))
            << "cm1: type = machine\n    central_manager = true\n    run_schedd = true\n"
            << "    address = 127.0.0.1\n    schedd_port = " << port << "\n"
            << "c1: type = cluster\n    local = true\n    main_scale_across_cluster = true\n"
            << "    inbound_hosts = cm1\n    outbound_hosts = cm1\n    inbound_schedd_port = "
            << port << "\n"
            << "c2: type = cluster\n    allow_scale_across_jobs = true\n"
            << "    inbound_hosts = 127.0.0.1\n    inbound_schedd_port = " << port << "\n"
            << "c3: type = cluster\n    allow_scale_across_jobs = true\n";
        QwConfig config;
        ASSERT_TRUE(config.readFiles(dir_.file("quern.cfg"))) << config.lastError().text();
        schedd_.setMultiClusterConfiguration(config);
        schedd_.setGatewayVersion("gateway 2.0");
    }
    qwpeers::ProgramResult run(const std::vector<std::string>& args) {
        return qwstatus(dir_.file("quern.cfg"), "cm1", args);
    }

    qwpeers::PrivateDir dir_{"mcstatus"};
    qwpeers::SimSchedd schedd_{"cm1"};
};

TEST_F(MultiClusterStatusOwnSet, AnAnswerOfAnotherClusterNoneAndNoScheddToAskAreSaid) {
    const std::string c1 =
        "c1: type = cluster\n\tLocal = True\n\tinbound_schedd_port = " +
        std::to_string(schedd_.port()) +
        "\n\tinbound_hosts = cm1\n\toutbound_hosts = cm1\n\tmain_scale_across_cluster  = True\n"
        "\tallow_scale_across_jobs = False\n\n";
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    const std::vector<Case> cases = {
        // The gateway named for c2 answers as c1's schedd: nothing of it is shown.
        {{"-X", "c2", "-C"},
         "=================== Cluster c2 ====================================\n\n" +
             asking("127.0.0.1", "c2") +
             "qwstatus: The requested schedd \"127.0.0.1\" is in cluster \"c1\" not in cluster "
             "\"c2\".\n\n"},
        {{"-X", "c3", "-C"},
         "=================== Cluster c3 ====================================\n\n"
         "qwstatus: No Schedd host found for cluster \"c3\"\n\n"},
        {{"-X", "c1", "-C"},
         "=================== Cluster c1 ====================================\n\n" +
             asking("cm1", "c1") + c1 + "c2: type = cluster\n" +
             "\tLocal = False\n\tinbound_schedd_port = " + std::to_string(schedd_.port()) +
             "\n\tinbound_hosts = 127.0.0.1\n\tmain_scale_across_cluster  = False\n"
             "\tallow_scale_across_jobs = True\n\n"
             "c3: type = cluster\n\tLocal = False\n\tinbound_schedd_port = " +
             std::to_string(schedd_.port()) +
             "\n\tmain_scale_across_cluster  = False\n\tallow_scale_across_jobs = True\n\n"
             "\nc1 schedd gateway Version:\ncm1:   gateway 2.0\n"},
    };
    for (const Case& c : cases) {
        qwpeers::ProgramResult r = run(c.args);
        const std::string what = testing::PrintToString(c.args);
        ASSERT_TRUE(r.ended) << what;
        EXPECT_EQ(r.out, c.out) << what;
        EXPECT_EQ(r.status, 0) << what;
    }

    // A schedd whose configuration names no cluster.
    schedd_.setMultiClusterConfiguration(QwConfig());
    qwpeers::ProgramResult r = run({"-C"});
    ASSERT_TRUE(r.ended);
    EXPECT_EQ(r.out, asking("cm1", "c1") + "qwstatus: No multicluster environment found.\n");
    EXPECT_EQ(r.status, 0);
}

}  // namespace
