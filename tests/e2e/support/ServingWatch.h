// Which hosts run a copy of a service (a manager daemon that may move
// between machines), sampled again and again, and whether two hosts' copies
// ever ran at once.
//
// A sample looks at the processes of each host one after the other, so two
// copies seen in one sample need not have run at the same moment: the first
// host's may have ended, and the second's started, between the two looks
// (on a busy machine the looks of one sample may be far apart). The watch
// therefore proves a double service instead of guessing it: a process seen
// running at two looks ran all the time between them (a process lives one
// stretch; a process id taken again is told apart by its start time), so two
// copies ran at once only when one was seen running between two looks that
// saw the other running. A copy whose threads are ending (its exit under
// way) runs no more code and serves no longer.
//
// Ids come round again within seconds on a busy machine (threads take them
// too): the id of a copy that ended may be a thread's, or a helper's of the
// same master, with the same environment, soon after. A copy is therefore a
// process (not a thread) of the service's program, asked about once it is
// past its exec.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace e2e {

// A process as the kernel knows it: its id and its start (clock ticks since
// boot), which a later process under the same id does not share.
struct ProcessSeen {
    int pid = 0;
    uint64_t start = 0;
    bool operator<(const ProcessSeen& o) const {
        return pid != o.pid ? pid < o.pid : start < o.start;
    }
};

// What pid is now: its start when it is a process that runs user code
// (neither gone, nor a zombie, nor ending, nor a thread's id), else nothing
// (start 0).
ProcessSeen runningProcess(int pid);

// The program pid runs (the file's path; "" when it is gone) and its
// arguments (none when it is gone or in its exec). A copy is told by its
// program as well as by its host's files: the master's helpers (the log
// excerpts of its mail, its mail) have the master's environment and name its
// files, and may run under a pid an earlier copy had.
std::string executable(int pid);
std::vector<std::string> commandLine(int pid);
// Whether path names the program (its last part).
bool isProgram(const std::string& path, const std::string& program);

class ServingWatch {
  public:
    // The processes that may be the service's copy on a host (by its
    // index), e.g. the pids its master logged it started; and whether a
    // running one is a copy of that host's (asked until it says yes: a
    // process in its exec cannot tell yet).
    using Candidates = std::function<std::vector<int>(int host)>;
    using Belongs = std::function<bool(int host, int pid)>;

    ServingWatch(std::vector<std::string> hosts, Candidates candidates, Belongs belongs);

    // Looks at every host once (in turn from the first and from the last,
    // sample by sample); answers the hosts whose copy ran at its look
    // ("cm2", "cm1,cm2", "").
    std::string sample();
    // The first proof that two hosts' copies ran at once ("" while none).
    const std::string& twice() const { return twice_; }
    // Samples so far, and those at which more than one host's copy was seen
    // (a look at one host and a later look at another: no proof).
    int samples() const { return samples_; }
    int seenTwice() const { return seenTwice_; }

    // The proof from looks alone, for a test of the watch itself: look
    // number seq at host saw process p running. Answers the proof found by
    // this look ("" for none).
    std::string saw(int host, const ProcessSeen& p, int64_t seq);

  private:
    struct Stretch {
        int host = 0;
        int64_t first = 0, last = 0;  // the looks that saw it running
    };

    std::vector<std::string> hosts_;
    Candidates candidates_;
    Belongs belongs_;
    std::set<ProcessSeen> belongsSeen_;  // the copies found so far
    std::map<ProcessSeen, Stretch> stretches_;
    int64_t seq_ = 0;
    int samples_ = 0;
    int seenTwice_ = 0;
    std::string twice_;
};

}  // namespace e2e
