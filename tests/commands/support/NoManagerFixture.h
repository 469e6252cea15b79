// The fixture of the command-line tests of a query command: a private
// directory holding a configuration whose central manager, cm1 on
// 127.0.0.1 port 1, is never there, so that what a run shows comes from
// the command line alone (or from the failed connection).
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "peers/ChildProcess.h"
#include "peers/RunProgram.h"

namespace cmdtest {

class NoManagerFixture : public ::testing::Test {
  protected:
    NoManagerFixture(const std::string& program, std::vector<std::string> env = {})
        : program_(program), env_(std::move(env)), dir_(program + "-cmdline") {}

    void SetUp() override {
        std::ofstream(dir_.file("quern.cfg")) << "ADMIN_FILE = admin.cfg\n"
                                              << "LOG = " << dir_.path() << "\n"
                                              << "CM_PORT = 1\n";
        std::ofstream(dir_.file("admin.cfg"))
            << "cm1: type = machine\n    central_manager = true\n    address = 127.0.0.1\n";
    }

    // The program run with args on machine "tester", with that
    // configuration or (withConfig false) one that does not exist.
    qwpeers::ProgramResult run(const std::vector<std::string>& args, bool withConfig = true) {
        qwpeers::ProgramRun::Options o;
        o.program = std::string(QW_BIN_DIR) + "/" + program_;
        o.args = args;
        o.env = {"QW_CONFIG=" + (withConfig ? dir_.file("quern.cfg") : "/nonexistent/quern.cfg"),
                 "QW_CATALOG=" QW_BUILD_DIR "/share/quern.cat", "QW_MACHINE_NAME=tester"};
        o.env.insert(o.env.end(), env_.begin(), env_.end());
        return qwpeers::runProgram(o);
    }

    const std::string program_;
    const std::vector<std::string> env_;
    qwpeers::PrivateDir dir_;
};

}  // namespace cmdtest
