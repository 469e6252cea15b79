// A master object of machine "n1" read from a configuration in a private
// directory, without main(): what the master's tests share.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "master/Master.h"

class QwConfig;

namespace mastertest {

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644);

class MasterConfigTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    // Reads a configuration of the given global lines and stanzas into a new
    // master (with -n: it starts no daemon by itself).
    bool configure(const std::string& globals, const std::string& stanzas);
    std::vector<int> runs();

    std::string dir_;
    QwConfig* saved_ = nullptr;
    std::unique_ptr<Master> master_;
};

}  // namespace mastertest
