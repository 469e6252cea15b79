// Fixtures of the configuration tests: private directories holding the
// files of a configuration, and a capture of what the printer writes.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace cfgtest {

// A private directory removed with everything in it.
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

// Lines the default printer writes while it lives (nothing reaches the terminal).
class LogCapture {
  public:
    explicit LogCapture(uint64_t flags = 0);
    ~LogCapture();
    std::vector<std::string> lines() const;
    int count(const std::string& text) const;

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace cfgtest
