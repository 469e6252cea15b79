// Fixtures of the central manager's unit tests: a private directory with a
// configuration file, a central manager object initialised from it, and a
// capture of what the printer writes.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cm/daemon/cm.h"
#include "peers/ChildProcess.h"
#include "support/LogCapture.h"

namespace cmtest {

// argv[0] for initialize(): the process keeps the program name it is given.
char* programName();

// Lines the default printer writes while it lives (shown categories: flags);
// the printer goes on writing to the terminal, and to stderr afterwards.
class LogCapture : public qwtest::LogCapture {
  public:
    explicit LogCapture(uint64_t flags)
        : qwtest::LogCapture(flags, {.quiet = false, .toStderr = true}) {}
};

// A central manager object read from a configuration of its own: the given
// keyword lines below LOCAL_DIR (in the private directory) and CM_DEBUG (the
// categories the capture shows).
class ShellFixture {
  public:
    explicit ShellFixture(const std::string& keywordLines, uint64_t flags = kFlags);
    ~ShellFixture();

    // Writes the configuration file again with other keyword lines.
    void rewrite(const std::string& keywordLines);
    // initialize() of the object with -f and -l (the log in the directory);
    // its result.
    int initialize(std::vector<std::string> extraArgs = {});

    cm& daemon() { return *daemon_; }
    LogCapture& log() { return *log_; }
    const std::string& dir() const { return dir_.path(); }
    std::string configPath() const { return dir_.file("quern.cfg"); }

    static constexpr uint64_t kFlags = 0x20000 | 0x100000;  // parameters, dispatching

  private:
    std::string text(const std::string& keywordLines) const;
    qwpeers::PrivateDir dir_;
    uint64_t flags_;
    std::unique_ptr<cm> daemon_;
    std::unique_ptr<LogCapture> log_;
};

}  // namespace cmtest
