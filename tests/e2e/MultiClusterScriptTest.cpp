// The README's try of scale-across, as a new user runs it: scripts/
// multicluster.sh start, submit and stop. The submitted step, four nodes
// where each local cluster has two machines, runs on machines of beta and
// gamma; a submit that names a cluster the set does not have is refused.
//
// The script's clusters take the fixed loopback addresses 127.0.0.2 to .4;
// this run takes a directory of its own and a set of ports no other
// listener holds (QW_MULTI_DIR, QW_MULTI_PORT_BASE), so that it runs beside
// the other tests' clusters (which take free ports) and another run.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/support/NegotiatorFixture.h"
#include "peers/ChildProcess.h"
#include "peers/RunProgram.h"

namespace {

constexpr int64_t kWait = 60000;

// Whether nobody holds the port on the address (a bind succeeds).
bool portFree(const std::string& address, int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return free;
}

// A port base below the ephemeral range whose ports (cluster i: base +
// 100 i + 12 to 19, three clusters) are free on their addresses; where the
// search starts depends on the process, so that runs side by side look in
// different places.
int freePortBase() {
    const int kinds = 30;
    for (int k = 0; k < kinds; ++k) {
        const int base = 22000 + 300 * ((getpid() + k) % kinds);
        bool free = true;
        for (int i = 0; i < 3 && free; ++i)
            for (int off : {12, 14, 16, 18, 19})
                free = free && portFree("127.0.0." + std::to_string(2 + i), base + 100 * i + off);
        if (free) return base;
    }
    return -1;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class MultiClusterScript : public ::testing::Test {
  protected:
    qwpeers::ProgramResult run(const std::vector<std::string>& args) {
        qwpeers::ProgramRun::Options o;
        o.program = std::string(QW_SOURCE_DIR) + "/scripts/multicluster.sh";
        o.args = args;
        o.env = {"QW_MULTI_DIR=" + dir_.path(), "QW_MULTI_PORT_BASE=" + std::to_string(base_),
                 "QW_MULTI_RUN_SECONDS=2", "QW_BIN_DIR=" QW_BIN_DIR};
        return qwpeers::runProgram(o, 120000);
    }
    std::string cmLog(const std::string& cluster) {
        return slurp(dir_.path() + "/" + cluster + "/log/CMLog");
    }
    void TearDown() override {
        // Whatever happened, nothing of the set outlives the test.
        if (started_) run({"stop"});
    }

    qwpeers::PrivateDir dir_{"multicluster"};
    int base_ = freePortBase();
    bool started_ = false;
};

TEST_F(MultiClusterScript, TheReadmesTryRunsAStepOnMachinesOfBetaAndGamma) {
    ASSERT_GT(base_, 0);
    qwpeers::ProgramResult started = run({"start"});
    started_ = true;
    ASSERT_EQ(started.status, 0) << started.out << started.err;

    // A cluster the set does not configure, or its main, takes no job.
    qwpeers::ProgramResult refused = run({"submit", "nosuch"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("nosuch is not a cluster of this set"), std::string::npos)
        << refused.err;
    refused = run({"submit", "beta:alpha"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("alpha is the main cluster"), std::string::npos) << refused.err;

    qwpeers::ProgramResult submitted = run({"submit"});
    ASSERT_EQ(submitted.status, 0) << submitted.out << submitted.err;
    EXPECT_NE(submitted.out.find("step 127.0.0.2.1.0"), std::string::npos) << submitted.out;
    const std::string step = "127.0.0.2.1.0";
    const std::string running = "QW: Step " + step + ": state change ";
    for (const std::string cluster : {"alpha", "beta", "gamma"})
        ASSERT_TRUE(e2e::pollFor(
            [&] {
                const std::string log = cmLog(cluster);
                return log.find(running) != std::string::npos &&
                       log.find("->Running(new)") != std::string::npos;
            },
            kWait))
            << cluster << "\n" << cmLog(cluster);

    // Each local cluster ran its part on its own machines, as the status
    // shows every cluster's part.
    for (const std::string cluster : {"beta", "gamma"})
        EXPECT_NE(cmLog(cluster).find("SA: MetaOrderStartStep(" + step + ")"), std::string::npos)
            << cmLog(cluster);
    qwpeers::ProgramResult status = run({"status"});
    EXPECT_EQ(status.status, 0) << status.err;
    // The main's gateway schedd tells the set's clusters (qwstatus -C).
    for (const std::string cluster : {"alpha", "beta", "gamma"})
        EXPECT_NE(status.out.find("  " + cluster + ": type = cluster\n"), std::string::npos)
            << status.out;
    EXPECT_NE(status.out.find("  alpha: type = cluster\n  \tLocal = True\n"), std::string::npos)
        << status.out;
    for (const std::string cluster : {"alpha", "beta", "gamma"}) {
        const size_t at = status.out.find("== " + cluster);
        ASSERT_NE(at, std::string::npos) << status.out;
        const std::string part = status.out.substr(at, status.out.find("== ", at + 3) - at);
        std::istringstream lines(part);
        bool listed = false;
        for (std::string l; std::getline(lines, l);)
            if (l.find(step) != std::string::npos)
                listed = cluster == "alpha" || l.find(cluster + "n") != std::string::npos;
        EXPECT_TRUE(listed) << part;
    }
    // Its two seconds over, the step completes everywhere.
    for (const std::string cluster : {"alpha", "beta", "gamma"})
        EXPECT_TRUE(e2e::pollFor(
            [&] { return cmLog(cluster).find("->Completed(new)") != std::string::npos; }, kWait))
            << cluster << "\n" << cmLog(cluster);

    qwpeers::ProgramResult stopped = run({"stop"});
    started_ = false;
    EXPECT_EQ(stopped.status, 0) << stopped.out << stopped.err;
    EXPECT_NE(stopped.out.find("the set has ended"), std::string::npos) << stopped.out;
}

}  // namespace
