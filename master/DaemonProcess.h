// The master's record of one daemon it manages on its machine: the program,
// its log, its command-line settings and the state of its supervision. One
// subclass per kind; the kind is also the slot of the master's daemon list.
// A record is reference counted: the daemon list holds one reference, the
// supervising thread another while it runs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "thread/Event.h"
#include "thread/NamedLock.h"
#include "thread/Process.h"

class QwCluster;

// The result of one supervision.
enum DaemonTermRC {
    DAEMON_STOPPED = 0,        // the master stopped it (shouldRun became 0)
    DAEMON_SPAWN_FAILED = 1,   // it could not be started
    DAEMON_TOO_MANY_DEATHS = 2 // it died more often than the restart limit allows
};

class DaemonProcess : public Process {
  public:
    // The kinds, which are also the slots of the daemon list.
    enum Index {
        CM = 0,
        SCHEDD = 1,
        STARTD = 2,
        KBDD = 3,
        REGION_MGR = 4,
        RESOURCE_MGR = 5,
        QRYHELPER = 6,
        KINDS = 7
    };

    // A new record of the kind's class with reference count 0; null for an
    // index outside 0 to 6.
    static DaemonProcess* allocateDaemonProcess(int index);
    // The program name of a kind ("" outside 0 to 6).
    static const char* kindName(int index);

    ~DaemonProcess() override;

    // ---- settings
    // Fills the settings from the configuration in force and the master.
    virtual void configParms();
    // configParms(), then checks them: 1 when the daemon can be started, -1
    // when not (logged).
    virtual int validate();
    // The argument vector the daemon is started with.
    virtual std::vector<std::string> argumentVector() const;
    // Starts the program once (the end event is posted when it ends); the
    // child's id, or below 0. Called under daemonLock.
    virtual int spawn();

    // ---- references
    int get_ref(const char* label);
    int rel_ref(const char* label);
    int display_ref() const { return refCount_.load(); }

    // ---- supervision
    // Starts the supervising thread (nothing with the master's -n).
    void startDaemonThread();
    static void startDaemon(void* record);
    DaemonTermRC runDaemon();
    // What follows the end of supervision: a shutdown of the master for 1 and 2.
    virtual void endDaemon(DaemonTermRC rc);
    // Counts one death; true when it passes restartsPerHour.
    bool countDeath();
    // The pause before the start after the failures-th death in a row (the
    // first goes at once): 1 s, doubling up to kMaxRestartDelayMs, so that a
    // daemon that cannot start (its port held, say) does not spend the
    // hour's restarts in a moment. A daemon that ran kSteadyRunMs before it
    // died counts as a first death again.
    static int64_t restartDelayMs(int failures);
    static constexpr int64_t kMaxRestartDelayMs = 60000;
    static constexpr int64_t kSteadyRunMs = 120000;
    // One step of the restart window's decay.
    void decrementRestartCount();
    // Stop request: shouldRun 0 and SIGTERM to a running child. Answers
    // whether a signal was sent.
    bool terminateDaemon();
    // Reconfiguration: SIGHUP to a running child started before the master's
    // reconfiguration in progress began. One started since read the
    // configuration as it is, and may not have its handlers in place yet: a
    // SIGHUP then would end it.
    void reconfigDaemon();
    // SIGKILL to a child that outlived the stop wait.
    void killDaemon();

    // Posted (and left posted) while no child of this record runs.
    Event& endEvent() { return endEvent_; }
    int index() const { return index_; }

    // Settings (read and written under daemonLock by the master's code).
    std::string name;
    std::string path;
    std::string logFile;
    std::string cDirectory = "/tmp";
    std::string commDirectory;
    int restartsPerHour = 0;
    int shouldRun = 1;
    int restartCount = 0;
    NamedLock daemonLock;

    // The exec failure report, formed before the fork.
    void exec_failure() override;
    // The master's environment, and QW_MASTER_WATCH: the daemon may end
    // with the master (cm/daemon/MasterWatch.h). Formed before the fork.
    char* const* childEnvironment() override;

  protected:
    DaemonProcess(int index, const char* lockName);
    // The kind's program, log and -C directory from the configuration.
    void takeSettings(const QwCluster& cluster, const std::string& prefix);

  private:
    int index_;
    std::mutex refLock_;
    std::atomic<int> refCount_{0};
    Event endEvent_;
    std::string execFailureText_;
    std::vector<std::string> childEnv_;
    std::vector<char*> childEnvp_;
    int spawnedAt_ = 0;  // the master's reconfiguration count at the last start
    // The pause before a restart, which a stop request ends (by the clock seam).
    std::mutex backoffMutex_;
    std::condition_variable backoffCv_;
    bool stopAsked_ = false;  // under backoffMutex_
    int failuresInARow_ = 0;  // the supervising thread's own
    // Waits out the pause unless a stop comes; false when one came.
    bool waitBeforeRestart(int64_t delayMs);
};

class CMProcess : public DaemonProcess {
  public:
    CMProcess();
    void configParms() override;
};

class ScheddProcess : public DaemonProcess {
  public:
    ScheddProcess();
    void configParms() override;
};

class StartdProcess : public DaemonProcess {
  public:
    StartdProcess();
    void configParms() override;
    int validate() override;
    std::vector<std::string> argumentVector() const override;
    int debugFlag = 0;
};

class KbddProcess : public DaemonProcess {
  public:
    KbddProcess();
    void configParms() override;
};

class RegMgrProcess : public DaemonProcess {
  public:
    RegMgrProcess();
    void configParms() override;
};

class ResMgrProcess : public DaemonProcess {
  public:
    ResMgrProcess();
    void configParms() override;
};

class QryhelperProcess : public DaemonProcess {
  public:
    QryhelperProcess();
    void configParms() override;
};

// Made only for a moment, to check the starter program when the startd is checked.
class StarterProcess : public DaemonProcess {
  public:
    StarterProcess();
    void configParms() override;
};
