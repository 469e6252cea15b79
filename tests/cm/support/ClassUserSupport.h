// Fixtures of the tests of the class, user, group and fair-share records: a
// private directory, a capture of the printer's lines, and a configuration
// read from text and installed for the life of the object.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "support/LogCapture.h"
#include "support/TempDir.h"

class QwConfig;

namespace cutest {

class TempDir : public qwtest::TempDir {
  public:
    TempDir() : qwtest::TempDir("qwcutest.") {}
};

// Lines the default printer writes while it lives, under the given debug
// flags (nothing reaches the terminal); the flags of before come back.
class LogCapture : public qwtest::LogCapture {
  public:
    explicit LogCapture(uint64_t flags = 0) : qwtest::LogCapture(flags, {.restoreFlags = true}) {}
};

// The configuration of one text (the administration file's lines may stand
// in it too), installed until the object goes; then no configuration is
// installed.
class InstalledConfig {
  public:
    explicit InstalledConfig(const std::string& text);
    ~InstalledConfig();
    InstalledConfig(const InstalledConfig&) = delete;
    InstalledConfig& operator=(const InstalledConfig&) = delete;
    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }
    // Reads another text and installs it in place of the current one.
    bool reinstall(const std::string& text);

  private:
    TempDir dir_;
    bool ok_ = false;
    std::string error_;
};

// Takes away any installed configuration.
void uninstallConfig();

}  // namespace cutest
