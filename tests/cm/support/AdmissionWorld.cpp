/*
 * Drives the daemon's command handlers inside the test process and lets a test inspect and move
 * the jobs that result. A payload goes through a socket pair to the handler that the command table
 * names, and the integers of its answer come back. Jobs that wait in new_jobs reach the scheduler
 * when admit() is called, in place of the dispatch thread. Transactions queued for machines go to
 * a capture that is installed for the life of the world. Code that changes steps takes the
 * daemon's queue locks first and the step's own lock second.
 */
#include "cm/support/AdmissionWorld.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "cm/daemon/CmCommandTable.h"
#include "cm/daemon/cm.h"
#include "cm/protocol/NegotiatorCmd.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/sched/Scheduler.h"
#include "peers/RawRecord.h"
#include "stream/Socket.h"
#include "trans/Machine.h"
#include "trans/MachineQueue.h"

namespace admtest {

namespace {
// Counts the worlds of this process. Machine records outlive their world in a process-wide index,
// so each world needs names of its own: the third world of process 41 gets the prefix "adm41w3".
std::atomic<int> g_worlds{0};
constexpr const char* kLabel = "AdmissionWorld";
}  // namespace

// The prefix has to be set before world_ is built, because the schedd's machine stanza added to
// the configuration already uses a name made by name().
AdmissionWorld::AdmissionWorld(int scheduler, const std::string& globals,
                               const std::string& stanzas)
    : prefix_("adm" + std::to_string(getpid()) + "w" + std::to_string(++g_worlds)),
      world_(globals, stanzas + "\n" + name("schedd") + ": type = machine\n"),
      capture_(std::make_shared<QueueCapture>()) {
    // The capture belongs to MachineQueue as a whole and the destructor resets it to null, so two
    // worlds alive at the same time would take it from each other.
    MachineQueue::setCapture(capture_);
    daemon().scheduler = Scheduler::create(scheduler);
    daemon().api_scheduler = scheduler == Scheduler::API ? 1 : 0;
    // As a configuration sets them: finished jobs and rejections are kept
    // for the life of a test unless it says otherwise.
    for (cmTimedQueue* q : {static_cast<cmTimedQueue*>(&daemon().inactive_queue),
                            static_cast<cmTimedQueue*>(&daemon().reject_queue)}) {
        q->queue_lock().p();
        q->set_delay(3600);
        q->queue_lock().v();
    }
}

// The order matters: ending the steps can queue more transactions, so the queues are drained after
// that, and the capture is removed last.
AdmissionWorld::~AdmissionWorld() {
    terminateAll();
    // What the admission and the reports queued is delivered to the capture
    // before it goes.
    std::vector<std::string> mine;
    // Names are collected and not pointers, since the scan hands out no reference. The lookup
    // below takes one for each machine and holds it during the wait, which can block.
    Machine::forEach([&](Machine& m) {
        if (m.name().str().rfind(prefix_ + "-", 0) == 0) mine.push_back(m.name().str());
    });
    for (const std::string& n : mine) {
        Machine* m = Machine::find_machine(n.c_str(), 1);
        if (!m) continue;
        for (QueueKind k : {QueueKind::Schedd, QueueKind::Startd}) m->queue(k).waitIdle(10000);
        m->rel_ref(kLabel);
    }
    MachineQueue::setCapture(nullptr);
}

// Ends every step in the step path and then empties the list of jobs not yet admitted, so that
// nothing of this world is left in the daemon's queues.
void AdmissionWorld::terminateAll() {
    cm& d = daemon();
    std::vector<string> ids;
    // The ids are copied first because a step that becomes Terminated leaves the indexes, which
    // must not change while they are scanned. A step that has gone by the time it is looked up is
    // skipped.
    d.global_steppath.scan([&](cmStep* s, void*, void*) { ids.push_back(s->id()); });
    d.lockQueues(kLabel);
    for (string& id : ids) {
        cmStep* s = d.global_steppath.find_r(&id);
        if (!s) continue;
        cmStep::writeLock(s, kLabel, __LINE__);
        // The step is taken out under its old state and filed again under the new one. The
        // reference from find_r keeps it alive through this, so it is given back only after the
        // unlock.
        if (s->state() != Step::TERMINATED) {
            d.dequeue_step(s);
            s->state(Step::TERMINATED);
            d.enqueue_step(s);
        }
        cmStep::unlock(s, kLabel, __LINE__);
        s->rel_ref(kLabel);
    }
    // Jobs still waiting for the dispatch thread.
    lock_write(d.new_jobs_lock, d.new_jobs_lock.name(), kLabel);
    // The steps lose their job key while the job is still held. Releasing the list's reference may
    // free the job, so the pointers are not used again before clear() drops them.
    for (int i = 0; i < d.new_jobs.size(); ++i) {
        for (UiLink<Step>* l = d.new_jobs[i]->steps().first(); l && l->element; l = l->next)
            l->element->setJobKey(Step::NO_JOB_KEY);
        d.new_jobs[i]->rel_ref(kLabel);
    }
    d.new_jobs.clear();
    lock_release(d.new_jobs_lock, d.new_jobs_lock.name(), kLabel);
    d.unlockQueues(kLabel);
}

// Returns a borrowed pointer, or null if the record is not a cmMachine; the reference is given
// back in that case too.
cmMachine* AdmissionWorld::machine(const std::string& n) {
    Machine* m = Machine::get_machine(name(n).c_str());
    auto* cmm = dynamic_cast<cmMachine*>(m);
    // The record stays in the process's machine index; this world's
    // reference is not needed to keep it.
    if (m) m->rel_ref(kLabel);
    return cmm;
}

// Can be called repeatedly, as job() and jobNew() do, since it only sets the same flags again.
cmMachine* AdmissionWorld::schedd(const std::string& n) {
    cmMachine* m = machine(n);
    if (m) m->setFlag(cmMachine::SCHEDD_UP | cmMachine::CONNECTED);
    return m;
}

qwpeers::SimJob AdmissionWorld::job(int number, std::vector<qwpeers::SimStep> steps,
                                    const std::string& owner) {
    schedd();
    qwpeers::SimJob j;
    j.scheddHost = name("schedd");
    j.number = number;
    j.owner = owner;
    j.queueDate = daemon().start_time;
    j.steps = std::move(steps);
    return j;
}

std::optional<std::vector<int>> AdmissionWorld::run(AllCommands number, const std::string& payload,
                                                    int answerInts, int version,
                                                    const std::string& from) {
    return runWith(nullptr, number, payload, answerInts, version, from);
}

std::optional<std::vector<int>> AdmissionWorld::runAs(const ConnectionIdentity& as,
                                                      AllCommands number,
                                                      const std::string& payload, int answerInts) {
    return runWith(&as, number, payload, answerInts, 212, "client");
}

// Returns nothing if the command is unknown, the socket pair fails, no complete record comes back,
// or the record holds fewer integers than asked for. With answerInts 0 a record is still required,
// and the result is then an empty vector.
std::optional<std::vector<int>> AdmissionWorld::runWith(const ConnectionIdentity* as,
                                                        AllCommands number,
                                                        const std::string& payload, int answerInts,
                                                        int version, const std::string& from) {
    const CmCommand* command = findCmCommand(number);
    if (!command) return std::nullopt;
    std::unique_ptr<FileDesc> mine, theirs;
    if (!Socket::pair(mine, theirs)) return std::nullopt;
    // Limits the waiting on the test's end, so a handler that never answers makes the call fail
    // and not hang.
    theirs->setTimeout(10000);
    // The schedd's side writes while the handler reads, so that a payload
    // larger than the socket's buffer goes through too.
    std::thread writer([&] {
        // Closing only the sending half gives the handler an end of input after the payload, while
        // the answer can still come back on the same socket.
        theirs->write(payload.data(), static_cast<int>(payload.size()));
        ::shutdown(theirs->fd(), SHUT_WR);
    });
    Machine* peer = Machine::get_machine(name(from).c_str());
    {
        // The stream takes over the handler's end and is destroyed with this block, before the
        // join. A writer still blocked on a payload that the handler stopped reading would
        // otherwise hold up the join.
        QwStream s(std::move(mine), XDR_DECODE);
        s.setRouteFlag(QwStream::makeRouteFlag(number_of(number)));
        s.setPeerVersion(version);
        if (as) s.setIdentity(*as);
        command->run(s, peer, nullptr);
    }
    writer.join();
    if (peer) peer->rel_ref(kLabel);
    std::string body;
    if (qwpeers::readRecord(*theirs, body) != 1) return std::nullopt;
    // readRecord has taken the record framing off, and the stream expects it, so the body is
    // framed again before it is decoded.
    qwpeers::MemoryReader reader(qwpeers::frame(body));
    QwStream& in = reader.stream();
    in.decode();
    std::vector<int> values;
    for (int i = 0; i < answerInts; ++i) {
        int v = 0;
        if (!in.route(v)) return std::nullopt;
        values.push_back(v);
    }
    return values;
}

std::optional<std::vector<int>> AdmissionWorld::jobNew(const std::vector<qwpeers::SimJob>& jobs) {
    schedd();
    return run(AllCommands::JobNew, qwpeers::jobNewBytes(jobs));
}

// Does the dispatch thread's part on the calling thread, so a test decides when new jobs are
// admitted. Without a scheduler it does nothing.
void AdmissionWorld::admit() {
    daemon().lockQueues(kLabel);
    if (daemon().scheduler) daemon().scheduler->processNewJobs(nullptr);
    daemon().unlockQueues(kLabel);
}

// The pointer is borrowed from the index and holds only while the step stays there; moving the
// step to Terminated can end that.
cmStep* AdmissionWorld::step(const std::string& id) {
    string key(id.c_str());
    cmStep* s = daemon().global_steppath.find_r(&key);
    if (s) s->rel_ref(kLabel);  // the index keeps it
    return s;
}

cmJob* AdmissionWorld::findJob(const std::string& id) {
    string key(id.c_str());
    cmJob* j = daemon().jobpath.find_r(&key);
    if (j) j->rel_ref(kLabel);
    return j;
}

// Answers -1 for an id that is not in the index, so a test can tell a step that is gone from one
// in a given state.
int AdmissionWorld::state(const std::string& id) {
    cmStep* s = step(id);
    if (!s) return -1;
    cmStep::readLock(s, kLabel, __LINE__);
    int st = s->state();
    cmStep::unlock(s, kLabel, __LINE__);
    return st;
}

// Puts a step into a state directly, without the scheduler. A null machine leaves its placement as
// it is, and a time of 0 leaves its dispatch time.
void AdmissionWorld::move(cmStep* s, int state, cmMachine* m, int64_t t) {
    cm& d = daemon();
    // A step moved to Terminated leaves every index: this reference keeps it
    // until its lock is given back.
    s->get_ref(kLabel);
    d.lockQueues(kLabel);
    cmStep::writeLock(s, kLabel, __LINE__);
    d.dequeue_step(s);
    if (m) {
        // As a placement leaves the step: the machine on its first node and
        // in its machine array.
        if (Node* n = s->node(0); n && n->machineCount() == 0) n->addMachine(m, 1);
        // Only the first slot is filled and the count becomes 1, whatever the step asked for. The
        // node above gets the machine only if it has none, so a second move does not add it twice.
        if (s->run_mach && s->runMachCapacity > 0) {
            s->run_mach[0] = m;
            s->runMachCount = 1;
        }
        s->primaryMachine = m;
    }
    if (t != 0) s->dispatched(t);
    s->state(static_cast<Step::state_code>(state));
    d.enqueue_step(s);
    cmStep::unlock(s, kLabel, __LINE__);
    d.unlockQueues(kLabel);
    s->rel_ref(kLabel);
}

}  // namespace admtest
