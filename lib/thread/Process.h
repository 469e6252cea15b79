// Child processes: a Process starts one program at a time as a child, by an
// argument vector (fork and exec, never a shell), and when the child ends the
// process manager reaps it, keeps its wait status and posts the end event the
// caller gave. The manager (ProcessMgr) takes SIGCHLD with a handler that only
// wakes its reaper thread; the reaper waits for the children it registered
// and for no other, so children that other code starts and reaps (tests,
// system()) are left alone.
//
// Between fork and exec the child runs only async-signal-safe code: it resets
// the signal mask and the dispositions the daemon framework changed, sets up
// its descriptors, runs the initialize() hook and execs. The hooks that run in
// the child (initialize, init_failure, exec_failure) must keep to that rule;
// childWrite and childWriteInt write to standard error within it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class Event;

class Process {
  public:
    Process();
    // Destroying a Process forgets its child: a child still running is no
    // longer reaped through it (the manager reaps it and drops the status).
    virtual ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Starts path with the argument vector argv (argv[0] included, ended by a
    // null pointer). endEvent, when given, is posted (code 0) once the child
    // has ended and its wait status is stored. nfds below 0 (or fds null)
    // lets the child inherit standard input, output and error; otherwise fds
    // holds nfds descriptors that become the child's 0, 1, 2 ... (a
    // descriptor of -1 is opened on /dev/null). Every other descriptor is
    // closed in the child. Answers the child's process id, or -1 with errno
    // set when the child cannot be made (a failed exec is seen only as the
    // child's end: exec_failure() runs in the child and it exits with 127).
    int spawnv(Event* endEvent, int nfds, const int* fds, const char* path, char* const argv[]);
    // The same with the arguments listed, ending with a null pointer.
    int spawnl(Event* endEvent, int nfds, const int* fds, const char* path, const char* arg0, ...)
        __attribute__((sentinel));
    int spawnv(Event* endEvent, int nfds, const int* fds, const std::string& path,
               const std::vector<std::string>& argv);
    // Starts path with argv and pipes to the child: pipes[0] is written to
    // reach its standard input, pipes[1] and pipes[2] read its standard output
    // and error. A pipes entry given as -2 on entry is not made: the child
    // inherits that descriptor instead. The caller closes what it got. Answers
    // as spawnv.
    int open(Event* endEvent, int pipes[3], const std::string& path,
             const std::vector<std::string>& argv);

    // Sends sig to the child while it runs; 0, or -1 (errno ESRCH when there
    // is no running child).
    int kill(int sig);

    // The running child's id; -1 before the first start. The id of a child
    // that has ended stays until the next start.
    pid_t getpid() const { return pid_.load(); }
    bool running() const { return running_.load(); }
    // The wait status of the last child that ended (the system's encoding).
    int wait_status() const { return status_.load(); }

    // Waits for the child to end by polling the manager (for callers without an
    // end event); false when it is still running after timeoutMs.
    bool waitEnded(int64_t timeoutMs) const;

    // ---- hooks
    // In the child before exec; answers 0 to go on, else the child runs
    // init_failure() and exits with 126.
    virtual int initialize() { return 0; }
    virtual void init_failure() {}
    // In the child after initialize(): the environment the program gets, or
    // null for the process's own. Made before the fork; the child may only
    // fill what is already allocated.
    virtual char* const* childEnvironment() { return nullptr; }
    // In the child when the exec failed (errno tells why).
    virtual void exec_failure() {}
    // In the parent, on the reaper thread, once the child has ended and
    // before the end event is posted. It must not start or wait for children.
    virtual void terminated() {}

    // Async-signal-safe writes to standard error, for the child's hooks.
    static void childWrite(const char* text);
    static void childWriteInt(long long value);

  private:
    friend class ProcessMgr;
    std::atomic<pid_t> pid_{-1};
    std::atomic<bool> running_{false};
    std::atomic<int> status_{0};
};

// The reaper of the processes' children: one per program, made on first use.
class ProcessMgr {
  public:
    static ProcessMgr& instance();

    // Children started through a Process that have not been reaped.
    int children() const;

  private:
    friend class Process;
    ProcessMgr();
    ~ProcessMgr();

    // p is going away: its child, if any, is reaped without it.
    void forget(Process* p);
    void wake();
    void reaperLoop();
    void reapAll();

    struct Child {
        Process* process;
        Event* endEvent;
    };
    mutable std::mutex m_;
    std::condition_variable endedCv_;
    std::map<pid_t, Child> children_;
    int wakeFds_[2] = {-1, -1};
    std::thread reaper_;
};
