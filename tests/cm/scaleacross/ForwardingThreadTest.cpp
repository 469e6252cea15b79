// A cancel or hold of a step another cluster distributed here runs the
// installation's command program against the main cluster, with its
// arguments as a vector (never through a shell), and says when it failed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "cm/scaleacross/ScaleAcrossState.h"
#include "support/ScaleAcrossWorld.h"

namespace {

using satest::Role;
using satest::ScaleAcrossWorld;

class Forwarding : public ::testing::Test {
  protected:
    Forwarding() {
        char tmpl[] = "/tmp/qw-forward.XXXXXX";
        dir = mkdtemp(tmpl);
        // A stand-in for the command: it writes its arguments one a line
        // and ends with the status it is given.
        program("qwcancel", 0);
        program("qwhold", 3);
        w = std::make_unique<ScaleAcrossWorld>(Role::Local1, "BIN = " + dir + "\n");
    }
    ~Forwarding() override {
        w.reset();
        for (const char* f : {"qwcancel", "qwhold", "args"}) unlink((dir + "/" + f).c_str());
        rmdir(dir.c_str());
    }
    void program(const std::string& name, int status) {
        const std::string path = dir + "/" + name;
        std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > " << dir << "/args\nexit "
                            << status << "\n";
        chmod(path.c_str(), 0755);
    }
    std::string args() {
        std::ifstream in(dir + "/args");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::string dir;
    std::unique_ptr<ScaleAcrossWorld> w;
};

TEST_F(Forwarding, TheCommandRunsAgainstTheMainClusterWithItsArgumentsAsTheyAre) {
    // A step id with a blank and a quote stays one argument.
    const std::string step = "odd host'; touch x.1.0";
    EXPECT_TRUE(ScaleAcrossState::forwardToMainCluster("qwcancel", step));
    EXPECT_EQ(args(), dir + "/qwcancel\n-X\n" + w->cluster(Role::Main) + "\n" + step + "\n");
}

TEST_F(Forwarding, ACommandThatFailsOrIsMissingIsReportedAsNotForwarded) {
    EXPECT_FALSE(ScaleAcrossState::forwardToMainCluster("qwhold", "h.1.0"));
    EXPECT_EQ(args(), dir + "/qwhold\n-X\n" + w->cluster(Role::Main) + "\nh.1.0\n");
    EXPECT_FALSE(ScaleAcrossState::forwardToMainCluster("qwnosuch", "h.1.0"));
}

}  // namespace
