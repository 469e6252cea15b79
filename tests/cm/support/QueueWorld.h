// A daemon for the tests of the step state queues: the step and job records
// of a StepWorld, filed as the admission of new jobs files them (step index,
// schedd index, add_to_user, enqueue_step), machines to place steps on, a
// capture of the machine queues (the orders the queues send), and a report
// of the queues a step sits in. At the end every step still known is
// terminated through the queues, so that no index keeps a step that is gone.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cm/support/StepWorld.h"
#include "model/Step.h"
#include "peers/SimJobs.h"
#include "trans/QueueCapture.h"

class cm;
class cmJob;
class cmMachine;
class cmStep;

namespace queuetest {

// A name no other test of the process uses (machine records outlive tests).
std::string uniqueName(const std::string& base);

class QueueWorld {
  public:
    // schedulerType: 0 hold-and-defer, 1 backfill, 2 API.
    explicit QueueWorld(int schedulerType = 0, const std::string& globals = "",
                        const std::string& stanzas = steptest::standardStanzas());
    ~QueueWorld();
    QueueWorld(const QueueWorld&) = delete;
    QueueWorld& operator=(const QueueWorld&) = delete;

    bool ok() const { return steps_.ok(); }
    const std::string& error() const { return steps_.error(); }
    cm& daemon() { return steps_.daemon(); }

    // A job of this world's schedd (unique name) with the given steps.
    qwpeers::SimJob job(std::vector<qwpeers::SimStep> steps, const std::string& owner = "user1");
    // Decodes the jobs, files them in the job index, initialises their steps
    // and, with file, files every step as the admission does.
    std::vector<cmJob*> admit(const std::vector<qwpeers::SimJob>& jobs, bool file = true);
    static cmStep* step(cmJob* job, int i);

    // With the Queues lock (and the step's write lock).
    void withQueues(const std::function<void()>& fn);
    void locked(cmStep* s, const std::function<void()>& fn);
    // The step into the step index and its schedd's, then add_to_user and
    // enqueue_step.
    void file(cmStep* s);
    // dequeue_step, the new state, enqueue_step.
    void move(cmStep* s, Step::state_code to);
    // Terminates the step through the queues.
    void terminate(cmStep* s);

    // A machine of that name, held until the end.
    cmMachine* machine(const std::string& name);
    // The step placed on the machines, one instance each on its first node,
    // and its array of assigned machines filled (as a placement does).
    void place(cmStep* s, const std::vector<cmMachine*>& machines);

    // The queues the step sits in, comma separated in a fixed order:
    // global, schedd, hold, completed, minimum, globalwait, fastpath,
    // syspreempted, userpreempted, orphan, deferred, assigned, wallhard,
    // wallsoft, class, class-nq, user, user-nq, group, group-nq, pending,
    // running (the last two on any machine of this world). Takes the Queues
    // lock.
    std::string where(cmStep* s);

    std::shared_ptr<QueueCapture> capture;
    // Orders sent so far of that transaction number, after the machine
    // queues of this world went idle.
    std::vector<CapturedTransaction> sent(AllCommands number);
    // Waits until the queues of this world's machines are idle.
    void settle();

    const std::string& scheddName() const { return schedd_; }

  private:
    steptest::StepWorld steps_;
    std::string schedd_;
    int jobs_ = 0;
    std::vector<cmMachine*> machines_;
};

}  // namespace queuetest
