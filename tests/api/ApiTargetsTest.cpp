// Where a request for the local central manager goes: the one that serves
// as the machine's record Quern_CM names it, then the other candidates; a
// record that names no central manager of the configuration is not taken.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "api/ApiTargets.h"
#include "config/ManagerRecord.h"
#include "config/QwConfig.h"

namespace {

class ApiTargetsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qwtargets.XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(tmpl));
        dir_ = tmpl;
        std::ofstream(dir_ + "/quern.cfg")
            << "LOG = " << dir_ << "\nCM_PORT = 9714\n"
            << "cm1: type = machine\n address = 10.0.0.1\n central_manager = true\n"
            << "cm2: type = machine\n address = 10.0.0.2\n central_manager = alt\n"
            << "cm3: type = machine\n address = 10.0.0.3\n central_manager = alt\n"
            << "node9: type = machine\n address = 10.0.0.9\n";
        ASSERT_TRUE(config_.readFiles(dir_ + "/quern.cfg")) << config_.lastError().text();
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // The machines in the order a request tries them.
    std::vector<std::string> order(const char* host = nullptr) {
        std::vector<ApiTarget> targets;
        std::string why;
        EXPECT_TRUE(ApiTargets::centralManagers(&config_, host, &targets, &why)) << why;
        std::vector<std::string> out;
        for (const ApiTarget& t : targets) out.push_back(t.machine + "@" + t.endpoint.host);
        return out;
    }

    std::string dir_;
    QwConfig config_;
};

TEST_F(ApiTargetsTest, TheServingCentralManagerFirstThenTheOtherCandidates) {
    using V = std::vector<std::string>;
    // No record yet: the primary first.
    EXPECT_EQ((V{"cm1@10.0.0.1", "cm2@10.0.0.2", "cm3@10.0.0.3"}), order());
    std::string why;
    ASSERT_TRUE(write_manager_record(dir_, kCmRecord, "cm3", &why)) << why;
    EXPECT_EQ("cm3", ApiTargets::servingCentralManager(&config_));
    EXPECT_EQ((V{"cm3@10.0.0.3", "cm1@10.0.0.1", "cm2@10.0.0.2"}), order());
    // A host named asks that one alone.
    EXPECT_EQ((V{"cm2@10.0.0.2"}), order("cm2"));
    // A record naming a machine that is no central manager, or no host
    // name at all, is not followed.
    for (const char* text : {"node9\n", "elsewhere.example\n", "cm2 cm3\n", "\n"}) {
        SCOPED_TRACE(text);
        std::ofstream(dir_ + "/Quern_CM", std::ios::trunc) << text;
        EXPECT_EQ("cm1", ApiTargets::servingCentralManager(&config_));
        EXPECT_EQ("cm1@10.0.0.1", order().front());
    }
    // The line end and blanks an editor leaves are no part of the name.
    std::ofstream(dir_ + "/Quern_CM", std::ios::trunc) << "cm2  \r\n";
    EXPECT_EQ("cm2", ApiTargets::servingCentralManager(&config_));
}

}  // namespace
