// Fixtures of the machine monitoring and reconfiguration tests: a central
// manager read from a configuration of its own (with machine stanzas whose
// names no other test uses, since machine records live as long as the
// process), the manual clock, the capture of the machine queues, steps
// placed on machines, and the user, group and class records the daemon
// makes on first use, all taken away again at the end.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cm/support/CmTestSupport.h"
#include "thread/Clock.h"
#include "trans/QueueCapture.h"

class AuxClassRec;
class ClassRec;
class cmMachine;
class cmStep;

namespace montest {

// "base<n>-" with n counting the calls: machine names unique in the process.
std::string uniquePrefix(const char* base);

// Machine stanzas, one per name, each with the extra keyword lines given
// for it (indented under its label).
std::string machineStanza(const std::string& name, const std::string& keywords = "");

class MonitorWorld {
  public:
    // Shown debug categories: parameters, dispatching, locks off.
    static constexpr uint64_t kFlags = 0x20000 | 0x100000 | 0x20000000000ULL;

    // configText: global keyword lines and stanzas (see machineStanza).
    explicit MonitorWorld(const std::string& configText, uint64_t flags = kFlags);
    ~MonitorWorld();
    MonitorWorld(const MonitorWorld&) = delete;
    MonitorWorld& operator=(const MonitorWorld&) = delete;

    bool ok() const { return ok_; }
    cm& daemon() { return shell_->daemon(); }
    cmtest::ShellFixture& shell() { return *shell_; }
    cmtest::LogCapture& log() { return shell_->log(); }
    QueueCapture& capture() { return *capture_; }
    int64_t now() const { return Clock::now(); }

    // The daemon's record of a machine (held by the world until the end).
    cmMachine* machine(const std::string& name);
    // A machine reporting: the flags set and its last report age seconds ago.
    void reporting(cmMachine* m, int64_t age, int flags);

    // A step with that id placed on the machines (running on the first, in
    // the steps of each), owned by the schedd machine, in the given state.
    cmStep* stepOn(const std::string& id, const std::vector<cmMachine*>& machines,
                   cmMachine* schedd, int state = 3);

    // The user, group and class records as admission binds them to a step;
    // the class made when missing.
    ClassRec* classOf(const char* name);
    void bindRecords(cmStep* step, const char* user, const char* group, const char* cls);

    // Waits until every queue of the world's machines is idle; then the
    // orders the capture saw of that transaction number, in order.
    std::vector<CapturedTransaction> sent(AllCommands number);

  private:
    void releaseSteps();
    void releaseRecords();

    Clock::ManualScope clock_;
    std::unique_ptr<cmtest::ShellFixture> shell_;
    std::shared_ptr<QueueCapture> capture_;
    bool ok_ = false;
    std::vector<cmMachine*> machines_;
    std::vector<cmStep*> steps_;
};

// The bytes of a MachineDown order as a schedd reads them: the step id as
// a string element, then the names as an array element of strings.
std::string machineDownBytes(const std::string& stepId, const std::vector<std::string>& names);

}  // namespace montest
