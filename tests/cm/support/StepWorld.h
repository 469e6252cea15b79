// A small central manager for the step and job record tests: a private
// directory with a configuration (users, groups, classes and their
// "default" stanzas) installed for the life of the object, a cm object, and
// the jobs of a simulated schedd read and admitted as the admission of new
// jobs files them (job index, then initialize and recordJobKey per step).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "peers/ChildProcess.h"
#include "peers/SimJobs.h"

class cm;
class cmJob;
class cmStep;
class QwConfig;

namespace steptest {

// The stanzas the tests rely on: user alice (priority 7), group chem (3),
// class short (11), and the "default" user (1), group (2) and class (4).
std::string standardStanzas();

// A private directory that is TMPDIR while it lives: a world made in a death
// test's child dies without removing its own directory, so the test makes
// it under this one, which the test's own process removes.
class DyingWorldsDir {
  public:
    DyingWorldsDir();
    ~DyingWorldsDir();
    DyingWorldsDir(const DyingWorldsDir&) = delete;
    DyingWorldsDir& operator=(const DyingWorldsDir&) = delete;

  private:
    qwpeers::PrivateDir dir_;
    std::string saved_;
    bool hadTmp_ = false;
};

class StepWorld {
  public:
    // globals: global keyword lines (SYSPRIO = ..., SCHEDULER_TYPE = ...);
    // without a SYSPRIO line the expression is "SYSPRIO = 0", as the daemon
    // installs it.
    explicit StepWorld(const std::string& globals = "",
                       const std::string& stanzas = standardStanzas());
    ~StepWorld();
    StepWorld(const StepWorld&) = delete;
    StepWorld& operator=(const StepWorld&) = delete;

    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }
    cm& daemon() { return *daemon_; }
    QwConfig* config() const { return config_; }

    // Reads the JobNew payload of the jobs; answers the jobs decoded (each
    // held with one reference of this world's). Fails the test on a refusal.
    std::vector<cmJob*> receive(const std::vector<qwpeers::SimJob>& jobs);
    // Files the jobs in the job index and initialises their steps, holding
    // a reference on each as the step index would.
    void admit(const std::vector<cmJob*>& jobs);
    // Both.
    std::vector<cmJob*> admitted(const std::vector<qwpeers::SimJob>& jobs);
    static cmStep* step(cmJob* job, int i);

  private:
    void release(cmJob* job);

    qwpeers::PrivateDir dir_;
    QwConfig* config_ = nullptr;
    bool ok_ = false;
    std::string error_;
    std::unique_ptr<cm> daemon_;
    std::vector<cmJob*> held_;
};

// Lines the default printer writes while it lives.
class Lines {
  public:
    explicit Lines(uint64_t flags);
    ~Lines();
    Lines(const Lines&) = delete;
    Lines& operator=(const Lines&) = delete;
    int count(const std::string& text) const;
    std::vector<std::string> all() const;

  private:
    uint64_t saved_;
    mutable std::mutex m_;
    std::vector<std::string> lines_;
};

}  // namespace steptest
