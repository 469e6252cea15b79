// Fixtures of the tests of the class, user, group and fair-share records: a
// private directory, a capture of the printer's lines, and a configuration
// read from text and installed for the life of the object.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class QwConfig;

namespace cutest {

class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    // Writes a file of the directory and answers its path.
    std::string write(const std::string& name, const std::string& text) const;

  private:
    std::string path_;
};

// Lines the default printer writes while it lives, under the given debug
// flags (nothing reaches the terminal).
class LogCapture {
  public:
    explicit LogCapture(uint64_t flags = 0);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    std::vector<std::string> lines() const;
    int count(const std::string& text) const;
    bool contains(const std::string& text) const { return count(text) > 0; }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    uint64_t saved_;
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
