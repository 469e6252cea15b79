// A Quern_negotiator child process for end-to-end tests: the example
// configuration rewritten for a private directory and free loopback ports,
// and a simulated master that the daemon's start-up notice reaches.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "peers/ChildProcess.h"
#include "peers/SimMaster.h"

namespace e2e {

// A TCP port of loopback that was free a moment ago.
int freePort();

// The whole file; empty when it cannot be read.
std::string slurp(const std::string& path);
// The files of a directory whole, those whose names begin with a dot aside.
std::vector<std::string> slurpFiles(const std::string& dir);
// Writes the file whole through a file beside it and a rename, so that a
// daemon reading it on a signal never sees half of it.
void spill(const std::string& path, const std::string& text);
// The lines of a text, without their line ends.
std::vector<std::string> linesOf(const std::string& text);
// Asks done every everyMs until it answers true or timeoutMs have passed;
// its last answer.
bool pollFor(const std::function<bool()>& done, int64_t timeoutMs = 30000, int64_t everyMs = 20);
// The text as a regular expression that matches it letter for letter, for
// waiting on a log line that holds step names and brackets.
std::string quoted(const std::string& text);
// Seconds since the epoch of a log line's "MM/DD hh:mm:ss.mmm" start (local
// time, this year); negative when the line has none.
double lineTime(const std::string& line);

class NegotiatorFixture {
  public:
    // address: the loopback address the daemon and its simulated master
    // listen on (one of several clusters takes one of its own).
    explicit NegotiatorFixture(const std::string& address = "127.0.0.1");
    ~NegotiatorFixture();

    // Writes the configuration: the example files with LOCAL_DIR, the ports and
    // the master ports set for this test, and the given keywords changed.
    void writeConfig(const std::map<std::string, std::string>& keywords = {});
    // Starts the daemon with -f, -b and its address, and -l - (the log goes
    // to the child's output) and the extra arguments.
    bool start(const std::vector<std::string>& extraArgs = {},
               const std::vector<std::string>& env = {});
    // Waits until the daemon listens on its three sockets.
    bool waitListening(int64_t timeoutMs = kWaitMs);
    // Waits for a line of the daemon's log; true when it came.
    bool waitLine(const std::string& regex, int64_t timeoutMs = kWaitMs);
    int countLines(const std::string& text) const;
    // Lines of the log that the regular expression matches.
    int countMatching(const std::string& regex) const;

    qwpeers::ChildProcess& child() { return child_; }
    qwpeers::SimMaster& master() { return master_; }
    const std::string& address() const { return address_; }
    int cmPort() const { return cmPort_; }
    int collectorPort() const { return collectorPort_; }
    // The credential service the daemon and the test's peers use.
    const std::string& mungeSocket() const { return mungeSocket_; }
    std::string configPath() const { return child_.dir() + "/quern.cfg"; }
    std::string adminPath() const { return child_.dir() + "/quern_admin.cfg"; }
    std::string localDir() const { return child_.dir() + "/local"; }
    std::string unixPath() const { return localDir() + "/comm/negotiator_stream"; }

    static constexpr int64_t kWaitMs = 30000;
    static std::string program();

  private:
    // The lines of the log so far for which matches holds; each key keeps its
    // own place in the log, so that a poll reads only what came since.
    int count(const std::string& key, const std::function<bool(const std::string&)>& matches) const;
    struct Count {
        qwpeers::LogLines lines;
        int whole;  // whole lines counted so far
    };
    mutable std::mutex countsMutex_;
    mutable std::map<std::string, Count> counts_;

    std::string address_;
    qwpeers::ChildProcess child_;
    qwpeers::SimMaster master_;
    int cmPort_;
    int collectorPort_;
    std::string mungeSocket_;
};

}  // namespace e2e
