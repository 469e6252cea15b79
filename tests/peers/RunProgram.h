// Runs a program to its end for tests of command programs: started by an
// argument vector (never a shell), in a private directory, with standard
// input from a text, standard output and standard error captured apart, and
// the environment given added to (or replacing in) ours.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "peers/ChildProcess.h"

namespace qwpeers {

struct ProgramResult {
    bool ended = false;  // false: killed after the time-out
    int status = -1;     // the exit status; 128 + the signal for a signalled end
    std::string out;
    std::string err;
};

class ProgramRun {
  public:
    struct Options {
        std::string program;
        std::vector<std::string> args;
        std::vector<std::string> env;  // NAME=value
        std::string input;             // standard input
    };

    ProgramRun();
    // A run still going is killed and reaped.
    ~ProgramRun();
    ProgramRun(const ProgramRun&) = delete;
    ProgramRun& operator=(const ProgramRun&) = delete;

    bool start(const Options& options);
    // Waits for the end (polling with a deadline); kills the program when
    // it has not ended within timeoutMs.
    ProgramResult wait(int64_t timeoutMs);
    // Whether it ended within timeoutMs (the result stays for wait()).
    bool ended(int64_t timeoutMs);
    pid_t pid() const { return pid_; }
    const std::string& dir() const { return dir_.path(); }

  private:
    PrivateDir dir_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// start() and wait() in one.
ProgramResult runProgram(const ProgramRun::Options& options, int64_t timeoutMs = 30000);

}  // namespace qwpeers
