// Fixtures of the machine record tests: a capture of the printer's lines and
// a daemon object for machine records to number themselves in.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cm/daemon/cm.h"

class Context;
class cmMachine;

namespace machtest {

// Lines the default printer writes while it lives, under the given flags.
class Capture {
  public:
    explicit Capture(uint64_t flags);
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    int count(const std::string& text) const;
    bool has(const std::string& text) const { return count(text) > 0; }

  private:
    uint64_t saved_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// The machine factories registered and a daemon object; records made with
// make() are held until the test ends.
class MachineFixture : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    cmMachine* make(const char* name);

    cm daemon;
    std::vector<Context*> held_;
};

}  // namespace machtest
