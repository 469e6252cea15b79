// Runs a program as a child process for end-to-end tests: in a private
// temporary directory of its own, with its standard output and error
// captured to a log file there, started by an argument vector (never a
// shell). Waits poll with a deadline.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qwpeers {

// Starts program with the arguments and our environment, the entries of env
// (NAME=value) added or replacing ours (and the test's credential service,
// unless env names one), the file actions given, no signal blocked and every
// signal at its default. posix_spawn's result. From the first call on, the
// calling process adopts its descendants' orphans and kills whatever of them
// is left when it exits.
int spawnProgram(const std::string& program, const std::vector<std::string>& args,
                 const std::vector<std::string>& env, const posix_spawn_file_actions_t* actions,
                 pid_t* pid);

// Sends SIGKILL to pid only while that process runs with the environment
// entry (NAME=value): a pid read from a log may since have been given to
// another process, another test's daemon among them. Whether it was sent.
bool killIfItRunsWith(pid_t pid, const std::string& entry);

// A new directory under TMPDIR (or /tmp), removed with all it holds.
class PrivateDir {
  public:
    explicit PrivateDir(const std::string& prefix = "qwtest");
    ~PrivateDir();
    PrivateDir(const PrivateDir&) = delete;
    PrivateDir& operator=(const PrivateDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// Reads a growing log a line at a time, each call only what came since the
// last: a test that polls a busy daemon's log does not read and search the
// whole of it again at every look. A log that became shorter (its program
// was started again on it) is read from its start again.
class LogLines {
  public:
    explicit LogLines(std::string path) : path_(std::move(path)) {}
    // Calls fn for each whole line that came since the last call.
    void readNew(const std::function<void(const std::string&)>& fn);
    // Whether the log was started afresh since the last call of readNew.
    bool restarted() const { return restarted_; }
    // The text after the last line end (a line still being written).
    const std::string& partial() const { return partial_; }

  private:
    std::string path_;
    uint64_t offset_ = 0;
    std::string partial_;
    bool restarted_ = false;
};

class ChildProcess {
  public:
    struct Options {
        std::string program;
        std::vector<std::string> args;  // after the program name
        std::vector<std::string> env;   // NAME=value, added to (or replacing in) ours
    };

    ChildProcess();
    // A child still running is killed (SIGKILL) and reaped.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts the program with the private directory as its working directory
    // (again once the last child has ended and waitExit reaped it).
    bool start(const Options& options);
    pid_t pid() const { return pid_; }
    const std::string& dir() const { return dir_.path(); }
    std::string logPath() const { return dir_.file("output.log"); }
    // What the child has written so far.
    std::string log() const;

    // Waits until a line of the log matches the regular expression; answers
    // the match's groups (group 0 the whole match) or nothing on time-out.
    std::optional<std::vector<std::string>> waitForLine(const std::string& regex,
                                                        int64_t timeoutMs) const;
    // Waits until a TCP connection to 127.0.0.1:port succeeds.
    bool waitForTcpPort(int port, int64_t timeoutMs) const;

    bool signal(int sig) const;
    // Waits for the child to end; its wait status, or nothing on time-out.
    std::optional<int> waitExit(int64_t timeoutMs);
    bool running() const { return pid_ > 0 && !status_; }

  private:
    PrivateDir dir_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

}  // namespace qwpeers
