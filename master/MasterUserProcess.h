// Programs the master runs for a job's user (the checkpoint helper): a child
// that runs as the user and the user's groups, in a process group of its own,
// with the master's environment. The user's groups are looked up before the
// fork, since nothing but async-signal-safe calls may run in the child.
//
// The user process list holds the helpers while they run, so that an abort
// order can find one and the master's shutdown can end them all. It takes a
// reference on each process it holds.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <list>
#include <string>
#include <vector>

#include "thread/NamedLock.h"
#include "thread/Process.h"

// Who a user process runs as.
struct UserCredential {
    std::string userName;
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    // The supplementary groups of the user (the system's group database
    // with gid among them); filled by lookupGroups().
    std::vector<gid_t> groups;

    // Whether the identity is root's: uid 0 or gid 0.
    bool privileged() const { return uid == 0 || gid == 0; }
    // Fills groups for userName and gid; false, saying why, when the user
    // is not known to this machine.
    bool lookupGroups(std::string* why);
};

class MasterUserProcess : public Process {
  public:
    MasterUserProcess(const UserCredential& credential, const std::string& programName,
                      const std::string& stepId);
    ~MasterUserProcess() override;

    // 0 for a plain user process, 1 for the checkpoint helper.
    virtual int type() const { return 0; }
    const std::string& programName() const { return programName_; }
    const std::string& stepId() const { return stepId_; }

    // Count 0 at birth; the release that reaches 0 deletes, one below 0
    // aborts the master.
    int get_ref(const char* label);
    int rel_ref(const char* label);
    int display_ref() const { return refCount_.load(); }

    // Child side: own process group, the user's groups, group and user.
    // On a failed switch it writes why to standard error and exits with 1.
    int initialize() override;
    void exec_failure() override;
    char* const* childEnvironment() override;

    // Prepares the environment the child gets: the master's with one more
    // variable, whose value the child ends with its own process id (an empty
    // name gives the master's environment unchanged).
    void prepareEnvironment(const std::string& name, const std::string& valuePrefix);

  private:
    UserCredential credential_;
    std::string programName_;
    std::string stepId_;
    std::atomic<int> refCount_{0};
    // The child's environment: copies of the master's entries and the added
    // one, with room for the process id (filled in the child).
    std::vector<std::string> envText_;
    std::vector<char*> env_;
    std::string added_;
    size_t addedLength_ = 0;
};

class MasterUserCvrkCheckpointProcess : public MasterUserProcess {
  public:
    using MasterUserProcess::MasterUserProcess;
    int type() const override { return 1; }
    // Set by an abort order about an exceeded soft limit (under the list's lock).
    int softLimitFlag() const { return softLimit_; }
    void setSoftLimitFlag(int f) { softLimit_ = f; }

  private:
    int softLimit_ = 0;
};

class UserProcessList {
  public:
    UserProcessList() = default;
    ~UserProcessList();
    UserProcessList(const UserProcessList&) = delete;
    UserProcessList& operator=(const UserProcessList&) = delete;

    void add(MasterUserProcess* p);
    // Takes p out and releases the list's reference; the soft-limit flag of
    // a checkpoint helper as it was at the end.
    int remove(MasterUserProcess* p);
    // The first running checkpoint helper of the step: marks it when
    // softLimit is set and sends it SIGINT. False when there is none.
    bool abortCheckpoint(const std::string& stepId, int softLimit);
    // Sends SIGTERM to every process in the list (the master's end).
    void terminateAll();
    int count();

    NamedLock user_process_list_lock{"user_process_list_lock"};

  private:
    std::list<MasterUserProcess*> processes_;  // under user_process_list_lock
};
