// The fixture of the tests that run a whole cluster under the real
// Quern_master, as root: a private directory (dir_) with the master's
// configuration, its daemons' directories and their logs; the central
// manager is the real one, the schedd and the startd the simulated peers
// the master starts. Each test writes its cluster's files from the pieces
// here and its own; at the end the master and whatever it started are
// killed.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "peers/ChildProcess.h"
#include "peers/RunProgram.h"

namespace e2e {

class MasterClusterTest : public ::testing::Test {
  protected:
    // The ports of the cluster, each free when taken.
    struct Ports {
        int cm = -1, collector = -1, schedd = -1, startd = -1, master = -1;
        static Ports fresh();
    };

    // Skips where this run is not root; makes the directories and has the
    // test write its cluster's files.
    void SetUp() override;
    virtual void writeCluster() = 0;
    // Kills the master, then the daemons it said it started.
    void TearDown() override;

    // The keywords every such cluster has (the daemons, their directories
    // and ports, a cycle at least every second); restartsPerHour: how many
    // deaths of a daemon the master takes in an hour.
    std::map<std::string, std::string> keywords(const Ports& p, int restartsPerHour) const;
    // quern.cfg of the keywords, and the Quern.cfg that runs the daemons as root.
    void writeConfig(const std::map<std::string, std::string>& keywords) const;
    // The administration file's first stanzas: every machine on 127.0.0.1
    // runs a startd, node01 is the central manager and runs the schedd.
    static std::string adminHead(const Ports& p);
    // The stanzas that take the limits of classes and users out of the way.
    static std::string adminNoLimits();
    // The simulated schedd's options file: node01, reporting every second,
    // its log at scheddLog, then rest.
    void writeScheddOptions(const Ports& p, const std::string& scheddLog,
                            const std::string& rest) const;
    // The simulated startd's options file: the machines of machines.sim,
    // reporting every intervalMs, its log at startdLog, then rest.
    void writeStartdOptions(const Ports& p, int intervalMs, const std::string& startdLog,
                            const std::string& rest = "") const;

    // What the master and the commands run with.
    std::vector<std::string> env() const;
    bool startMaster();
    // A command program of the build, run as root on node01.
    qwpeers::ProgramResult run(const std::string& program, std::vector<std::string> args) const;

    std::string masterLog() const;
    // Every pid the master said it started.
    std::vector<int> daemonPids() const;

    qwpeers::ChildProcess master_;
    std::string dir_;
};

}  // namespace e2e
