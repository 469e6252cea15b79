/*
 * Plays a schedd towards a central manager: it submits jobs, answers the orders that come in,
 * plays the ordered runs and reports their progress. Orders arrive through orders_: onOrder
 * chooses the answer and notes what it sets off under the conversation's sequence number, and
 * onOrderEnded starts that work once the conversation has closed. A run is an entry of runs_ known
 * by its index, and advance takes it through numbered phases on the timed workers of work_. m_
 * guards the shared state and is released before hooks, observers or the network are called; work_
 * is created at first need and refused once stopping_ is set.
 */
#include "peers/SimSchedd.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <ctime>
#include <optional>
#include <thread>

#include "api/AccountingHistory.h"
#include "api/CmdParms.h"
#include "model/Job.h"
#include "model/MachineStatusList.h"
#include "model/CpuUsage.h"
#include "model/Node.h"
#include "model/NodeMachineUsage.h"
#include "model/QwMachine.h"
#include "model/Reservation.h"
#include "model/Step.h"
#include "peers/PeerConversation.h"
#include "peers/RawRecord.h"
#include "peers/SimRunOrders.h"
#include "stream/Datum.h"
#include "stream/Socket.h"
#include "util/Context.h"
#include "util/Element.h"
#include "util/Vector.h"

namespace qwpeers {

SimSchedd::SimSchedd(std::string name) : name_(std::move(name)) {
    // The reservations it is sent are read as plain ones where the process
    // has no class of its own for them (a central manager in process has).
    if (!ContextFactory::allocator(Reservation::kType)) Reservation::registerFactory();
    // Both callbacks hold this and run on the serving threads of orders_, so the schedd has to
    // stay in place until stop has ended them.
    orders_.setScript([this](const ReceivedConversation& c) { return onOrder(c); });
    orders_.setEndObserver([this](const ReceivedConversation& c) { onOrderEnded(c); });
}

SimSchedd::~SimSchedd() {
    // Stopping comes first, so that no serving thread or timed worker still uses the copies and
    // reservations released below.
    stop();
    for (auto& [cluster, jobs] : copies_)
        for (auto& [id, job] : jobs) Element::discard(job);
    for (auto& [id, r] : reservations_) r->rel_ref("SimSchedd spool");
}

// onOrder copies the script under the lock before calling it, so an order already being answered
// may still finish with the previous script.
void SimSchedd::setScript(SimMaster::Script script) {
    std::lock_guard<std::mutex> g(m_);
    script_ = std::move(script);
}

// Returns once no hook call is running, so the caller may then destroy what the old hook used.
// hookCalls_ counts order hooks and step-end hooks together, so this waits for both kinds; called
// from inside a hook it would wait for itself.
void SimSchedd::setOrderHook(OrderHook hook) {
    std::unique_lock<std::mutex> lk(m_);
    orderHook_ = std::move(hook);
    cv_.wait(lk, [&] { return hookCalls_ == 0; });
}

// Waits like setOrderHook. For a completed run the call is counted off in finishRun, so on return
// that run is marked done too.
void SimSchedd::setStepEndHook(StepEndHook hook) {
    std::unique_lock<std::mutex> lk(m_);
    stepEndHook_ = std::move(hook);
    cv_.wait(lk, [&] { return hookCalls_ == 0; });
}

void SimSchedd::setOrderObserver(SimMaster::EndObserver observer) {
    std::lock_guard<std::mutex> g(m_);
    orderObserver_ = std::move(observer);
}

void SimSchedd::setRunObserver(std::function<void(const SimRun&)> observer) {
    std::lock_guard<std::mutex> g(m_);
    runObserver_ = std::move(observer);
}

// Takes effect when work_ is created, at the first timed work; a pool that already exists keeps
// its size.
void SimSchedd::setPlayThreads(int threads) {
    std::lock_guard<std::mutex> g(m_);
    playThreads_ = std::max(1, threads);
}

// Keeps 1 <= first <= max: setRetryDelays(500, 100) gives 500 for both, and the pause then stays
// at 500 ms.
void SimSchedd::setRetryDelays(int firstMs, int maxMs) {
    std::lock_guard<std::mutex> g(m_);
    retryFirstMs_ = std::max(1, firstMs);
    retryMaxMs_ = std::max(retryFirstMs_, maxMs);
}

// The order matters: stopping_ first, so that nothing new is queued, then the listener, then the
// workers. Raising infoGeneration_ also makes a pending information tick give up.
void SimSchedd::stop() {
    std::unique_ptr<SimTimedWork> work;
    {
        std::lock_guard<std::mutex> g(m_);
        stopping_ = true;
        ++infoGeneration_;
    }
    cv_.notify_all();
    orders_.stop();
    {
        std::lock_guard<std::mutex> g(m_);
        // The pool is taken out under the lock but stopped without it, since the work it may still
        // be running takes m_ itself.
        work.swap(work_);
    }
    if (work) work->stop();
}

bool SimSchedd::stopped() const {
    std::lock_guard<std::mutex> g(m_);
    return stopping_;
}

void SimSchedd::setStartd(SimStartd* startd) {
    std::lock_guard<std::mutex> g(m_);
    startd_ = startd;
}

void SimSchedd::setStartdAddress(const std::string& host, int port) {
    std::lock_guard<std::mutex> g(m_);
    startdHost_ = host;
    startdPort_ = port;
}

std::vector<SimRun> SimSchedd::runs() const {
    std::lock_guard<std::mutex> g(m_);
    return runs_;
}

size_t SimSchedd::runsDone() const {
    std::lock_guard<std::mutex> g(m_);
    size_t n = 0;
    for (auto& r : runs_) n += r.done ? 1 : 0;
    return n;
}

// The done runs are counted again at each wake-up; finishRun notifies cv_ after marking one. With
// n = 0 it returns true at once, and it returns false when the time is up first.
bool SimSchedd::waitRunsDone(size_t n, int64_t timeoutMs) const {
    std::unique_lock<std::mutex> lk(m_);
    return cv_.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] {
        size_t done = 0;
        for (auto& r : runs_) done += r.done ? 1 : 0;
        return done >= n;
    });
}

// ---------------------------------------------------------------- held jobs

void SimSchedd::hold(const std::vector<SimJob>& jobs) {
    {
        std::lock_guard<std::mutex> g(m_);
        // The jobs are entered before they are sent, so an order that comes back before the JobNew
        // is answered already finds its job.
        for (const SimJob& j : jobs) {
            held_[j.id()] = j;
            // Until the central manager has answered the JobNew that
            // carries it, a send-all answer leaves it out: it would
            // arrive twice.
            ++inFlight_[j.id()];
            everHeld_.insert(j.id());
            // A step with no run time of its own gets no entry here, and advance then falls back
            // to defaultRunMs_.
            for (size_t i = 0; i < j.steps.size(); ++i)
                if (j.steps[i].runMs > 0)
                    runMs_[j.stepId(static_cast<int>(i))] = j.steps[i].runMs;
        }
    }
    saveSpool();
}

// The counterpart of hold, called after the send whether it was answered or not. inFlight_ counts
// rather than flags: a job sent twice at once stays out of the send-all answer until both sends
// are over.
void SimSchedd::landed(const std::vector<SimJob>& jobs) {
    std::lock_guard<std::mutex> g(m_);
    for (const SimJob& j : jobs) {
        auto it = inFlight_.find(j.id());
        if (it != inFlight_.end() && --it->second <= 0) inFlight_.erase(it);
    }
}

void SimSchedd::setRunMs(const std::string& step, int ms) {
    std::lock_guard<std::mutex> g(m_);
    runMs_[step] = ms;
}

// Ends the latest run of the step that is not done, ending or terminated, and returns whether
// there was one. A run already under way goes to phase 3 now; its own timer later finds ending set
// and does nothing.
bool SimSchedd::endRunNow(const std::string& step) {
    size_t index = 0;
    bool found = false, started = false;
    {
        std::lock_guard<std::mutex> g(m_);
        if (stopping_) return false;
        for (size_t i = 0; i < runs_.size(); ++i) {
            const SimRun& run = runs_[i];
            if (run.order.step != step || run.done || run.ending || run.terminated >= 0) continue;
            // No break here: a step that was vacated and started again has several runs, and the
            // last match is the current one.
            index = i;
            found = true;
            started = run.startedMs > 0;
        }
        // A run still starting takes its time when it has started.
        if (found && !started) runMs_[step] = 0;
    }
    // Queued after the lock is released, because later takes m_ itself.
    if (started) later(index, 3, 0);
    return found;
}

namespace {
// The job id and step number of "host.job.step"; false for another form.
bool splitStepId(const std::string& step, std::string* job, size_t* index) {
    // The last dot splits, since the host name may hold dots too: "node01.12.3" gives job
    // "node01.12" and step 3.
    const size_t dot = step.rfind('.');
    if (dot == std::string::npos || dot + 1 >= step.size()) return false;
    size_t n = 0;
    for (size_t i = dot + 1; i < step.size(); ++i) {
        // The bound is tested before the multiplication, so n stays at or below 1000009 and cannot
        // overflow; a longer number is refused.
        if (step[i] < '0' || step[i] > '9' || n > 100000) return false;
        n = n * 10 + static_cast<size_t>(step[i] - '0');
    }
    *job = step.substr(0, dot);
    *index = n;
    return true;
}

int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
}  // namespace

// Sets a step's state in the schedd's own copy, then does under no lock what follows from it:
// saving the spool, writing the history record, calling the step-end hook. An order is passed when
// the step's machines are to be kept with the state. An id that does not split into job and step
// is ignored.
void SimSchedd::setHeldState(const std::string& step, int state, const SimJobStart* order) {
    std::string id;
    size_t index = 0;
    if (!splitStepId(step, &id, &index)) return;
    HistoryRecord record;
    std::string history;
    StepEndHook ended;
    {
        std::lock_guard<std::mutex> g(m_);
        // Fills record and history under the lock; history stays empty when there is nothing to
        // write.
        keepHeldState(id, index, step, state, order, &record, &history);
        // A step that ends otherwise than by its run's completion (which
        // tells it at the end of its run) is told now: removed, or never
        // to run.
        if ((state == Step::REMOVED || state == Step::NOTRUN) && stepEndHook_) {
            ended = stepEndHook_;
            ++hookCalls_;
        }
    }
    saveSpool();
    // The record of an ended step, as a schedd appends it to its history.
    std::string why;
    if (!history.empty() && !append_history_record(history, record, &why))
        fprintf(stderr, "SimSchedd: the history record of %s was not written: %s\n", step.c_str(),
                why.c_str());
    if (ended) {
        // -1 tells the hook that the step ended without completing; completeRun passes 0. The call
        // was counted under the lock, so a setter that replaces the hook waits for it.
        ended(step, -1);
        {
            std::lock_guard<std::mutex> g(m_);
            --hookCalls_;
        }
        cv_.notify_all();
    }
}

// The part of setHeldState that needs m_, which the caller holds. It sets the state, keeps or
// clears the machines, fills the history record of an ended step and drops the job when its last
// step has ended.
void SimSchedd::keepHeldState(const std::string& id, size_t index, const std::string& step,
                              int state, const SimJobStart* order, HistoryRecord* record,
                              std::string* history) {
    auto it = held_.find(id);
    // Not a job submitted as a SimJob: the step may belong to a job sent as a ready record, which
    // is tracked apart and has its history noted by noteSentStep.
    if (it == held_.end() || index >= it->second.steps.size()) {
        keepRecordState(id, index, state, order);
        noteSentStep(step, state, order, record, history);
        return;
    }
    SimStep& s = it->second.steps[index];
    s.state = state;
    // Idle without an order means the earlier dispatch no longer holds, so a send-all answer must
    // not name the old machines.
    if (state == Step::STATE_IDLE && !order) {
        // Vacated: it waits to be dispatched again.
        s.dispatchTime = 0;
        for (SimNode& n : s.nodes) n.machines.clear();
    }
    if (order) {
        // As a schedd re-sends a running step: its dispatch time and where
        // each of its nodes runs.
        s.dispatchTime = order->dispatchTime;
        // Cleared before filling, so repeating the same order (first as Pending, later as Running)
        // does not list the machines twice.
        for (SimNode& n : s.nodes) n.machines.clear();
        for (const auto& [machine, use] : order->machines)
            if (use.node >= 0 && static_cast<size_t>(use.node) < s.nodes.size())
                s.nodes[static_cast<size_t>(use.node)].machines.emplace_back(machine,
                                                                             use.instances);
    }
    // A job leaves once every step of it has ended.
    auto ended = [](int st) {
        return st == Step::COMPLETED || st == Step::REMOVED || st == Step::NOTRUN;
    };
    if (!ended(state)) return;
    if (!historyFile_.empty()) {
        *history = historyFile_;
        const SimJob& job = it->second;
        record->job_id = id;
        record->step_id = step;
        record->job_name = id;
        record->owner = job.owner;
        record->group = s.group.empty() ? "No_Group" : s.group;
        record->class_name = s.className.empty() ? "No_Class" : s.className;
        record->account = s.account;
        record->queue_date = job.queueDate;
        record->dispatch_time = s.dispatchTime;
        // historyClock_ is called with m_ held, so it must not call back into the schedd.
        record->completion_date = historyClock_ ? historyClock_() : static_cast<int64_t>(time(nullptr));
        record->state = state;
        record->exit_code = 0;
        // A machine is listed once for each node placed on it, so a machine that two nodes share
        // appears twice.
        for (const SimNode& n : s.nodes)
            for (const auto& [machine, tasks] : n.machines) record->hosts.push_back(machine);
        // Milliseconds to microseconds: a cpuMs of 250 becomes 250000. A step that was not
        // dispatched has used no time.
        if (s.dispatchTime > 0) record->step_user_us = s.cpuMs * 1000;
    }
    for (const SimStep& other : it->second.steps)
        if (!ended(other.state)) return;
    // This ends the life of s and job, which refer into the erased entry, so it has to come last.
    // With steps Completed and Idle the loop above returns and the job stays.
    held_.erase(it);
}

// Builds a fresh record for each held job, those still in flight included; the caller has to
// discard them.
std::vector<Job*> SimSchedd::queryJobs() const {
    std::lock_guard<std::mutex> g(m_);
    std::vector<Job*> out;
    for (const auto& [id, job] : held_) out.push_back(buildJob(job));
    for (Job* j : heldRecords(true)) out.push_back(j);
    return out;
}

// Unlike queryJobs it leaves out the jobs whose JobNew is still unanswered. The records are new
// and belong to the caller.
std::vector<Job*> SimSchedd::sendAllJobs() const {
    std::lock_guard<std::mutex> g(m_);
    std::vector<Job*> out;
    for (const auto& [id, job] : held_)
        if (!inFlight_.count(id)) out.push_back(buildJob(job));
    for (Job* j : heldRecords(false)) out.push_back(j);
    return out;
}

std::vector<SimJob> SimSchedd::heldJobs() const {
    std::lock_guard<std::mutex> g(m_);
    std::vector<SimJob> out;
    out.reserve(held_.size());
    for (const auto& [id, job] : held_) out.push_back(job);
    return out;
}

// Returns -1 for an id of another form, an unknown step, and also for a step whose job has left
// after its last step ended.
int SimSchedd::heldState(const std::string& step) const {
    std::string id;
    size_t index = 0;
    if (!splitStepId(step, &id, &index)) return -1;
    std::lock_guard<std::mutex> g(m_);
    auto it = held_.find(id);
    if (it == held_.end() || index >= it->second.steps.size()) return -1;
    return it->second.steps[index].state;
}

// ---------------------------------------------------------------- orders

namespace {

bool listed(Vector<string>& list, const std::string& name) {
    for (int i = 0; i < list.size(); ++i)
        if (list[i].str() == name) return true;
    return false;
}

// A job query (31), as a schedd answers qwq -x: the steps the request
// selects, each job once with only those, a running step with its
// machines and their state there (the schedd played the start, a parallel
// one through a tree of that fan-out); an answer that does not read is
// answered with no job. Takes the jobs held.
std::string jobQueryAnswer(const ReceivedConversation& c, std::vector<Job*> held, int fanOut) {
    std::vector<Job*> jobs;
    Element* e = nullptr;
    QueryParms* parms = nullptr;
    if (!c.records.empty()) {
        MemoryReader r(frame(c.records.front()));
        if (Element::route_decode(r.stream(), e) && e) parms = dynamic_cast<QueryParms*>(e);
    }
    for (Job* job : held) {
        // Without a readable request no job is selected and the answer holds none. A user list
        // that does not name the owner drops the whole job before its steps are looked at.
        const int f = parms ? parms->flags() : 0;
        if (!parms || ((f & QueryParms::BY_USERS) && !listed(parms->users(), job->owner().str()))) {
            Element::discard(job);
            continue;
        }
        // Job and step lists add up, while the class list narrows: asking for job node01.3, step
        // node01.4.1 and class short gives the steps of node01.3 and that one step, as far as they
        // are of class short.
        const bool named = f & (QueryParms::BY_JOBS | QueryParms::BY_STEPS);
        const bool wholeJob = (f & QueryParms::BY_JOBS) && listed(parms->jobs(), job->name().str());
        // Collected first and removed after the walk, because removing a step while l points at
        // its link would break the walk.
        std::vector<Step*> dropped;
        for (UiLink<Step>* l = job->steps().first(); l && l->element; l = l->next) {
            Step* step = l->element;
            bool keep = !named || wholeJob ||
                        ((f & QueryParms::BY_STEPS) && listed(parms->steps(), step->id().str()));
            const std::string cls = step->stepVars().className().empty()
                                        ? "No_Class"
                                        : step->stepVars().className().str();
            if ((f & QueryParms::BY_CLASSES) && !listed(parms->classes(), cls)) keep = false;
            if (!keep) {
                dropped.push_back(step);
                continue;
            }
            // Machines and their states are added just for running steps; another kept step goes
            // as it was built.
            if (step->state() != Step::RUNNING) continue;
            for (int n = 0; n < step->nodeCount(); ++n)
                for (int u = 0; u < step->node(n)->machineCount(); ++u) {
                    auto* m = new QwMachine;
                    m->setName(step->node(n)->usage(u)->machineName());
                    MachineStatusList::cursor_t at;
                    step->machineStatus().insert_last(m, at)->setState(Status::RUNNING);
                }
            if (step->jobType() == Step::JOB_PARALLEL) step->setFanOut(fanOut);
        }
        // A step taken out of its job is no longer freed with it, so it is deleted here unless
        // someone still holds a reference.
        for (Step* step : dropped) {
            job->removeStep(step);
            if (step->display_ref() == 0) delete step;
        }
        // A job left without a step is not part of the answer.
        if (job->stepCount() == 0) {
            Element::discard(job);
            continue;
        }
        jobs.push_back(job);
    }
    Element::discard(e);
    std::string bytes = jobQueryBytes(jobs);
    for (Job* job : jobs) Element::discard(job);
    return bytes;
}

}  // namespace

SimMaster::Answer SimSchedd::defaultAnswer(const ReceivedConversation& c) const {
    SimMaster::Answer a;
    if (c.headerOk && c.number() == AllCommands::SendAllJobs) {
        std::vector<Job*> jobs = sendAllJobs();
        // With raw bytes set, these are sent in place of the acknowledgement, even when there is
        // no job to send.
        a.raw = jobNewBytes(jobs);
        for (Job* j : jobs) Element::discard(j);
    }
    // A distribution is accepted with 0; another cluster's central manager
    // asks for the copies made for its cluster.
    if (c.headerOk && c.number() == AllCommands::DistributeJob) a.ack = 0;
    if (c.headerOk && c.number() == AllCommands::RemoteSendAllJobs)
        a.raw = copiesAnswer(c.header.sender);
    return a;
}

namespace {

// An order about one step begins with the step's id; "" when it does not.
std::string orderStepId(const ReceivedConversation& c) {
    if (!c.headerOk || c.records.empty()) return "";
    const std::string& r = c.records.front();
    if (r.size() < 4) return "";
    // The id is a string with a big-endian length in front: 00 00 00 0A and then "node01.7.0",
    // which is 10 bytes starting at offset 4.
    const uint32_t len = (uint32_t{static_cast<unsigned char>(r[0])} << 24) |
                         (uint32_t{static_cast<unsigned char>(r[1])} << 16) |
                         (uint32_t{static_cast<unsigned char>(r[2])} << 8) |
                         static_cast<unsigned char>(r[3]);
    // A record that begins with some other value tends to give an impossible length; such a
    // length, or one past the record's end, counts as no step id.
    if (len == 0 || len > 1024 || r.size() < 4 + len) return "";
    return r.substr(4, len);
}

}  // namespace

// Counts an order under its number and step, for orderTally. The comparison includes the dot, so
// schedd node1 does not count the steps of node10.
void SimSchedd::countOrder(const ReceivedConversation& c) {
    std::string id = orderStepId(c);
    if (id.empty() || id.compare(0, name_.size() + 1, name_ + ".") != 0) return;
    std::lock_guard<std::mutex> g(m_);
    ++perStep_[c.number()][id];
}

// The totals come from the listener's own counts, the per-step figures from countOrder. Orders
// about steps X, X and Y give steps = 2 and mostPerStep = 2.
std::map<AllCommands, SimOrderTally> SimSchedd::orderTally() const {
    std::map<AllCommands, SimOrderTally> out;
    for (const auto& [number, n] : orders_.countsByNumber()) out[number].total = n;
    std::lock_guard<std::mutex> g(m_);
    for (const auto& [number, steps] : perStep_) {
        SimOrderTally& t = out[number];
        t.steps = steps.size();
        for (const auto& [id, n] : steps) t.mostPerStep = std::max(t.mostPerStep, n);
    }
    return out;
}

namespace {

// The int after the step id of an order about one step.
bool orderValue(const ReceivedConversation& c, int* value) {
    if (c.records.empty()) return false;
    MemoryReader r(frame(c.records.front()));
    QwStream& s = r.stream();
    s.decode();
    string id;
    // The fields are read in wire order, and a failure stops the reading, so value is set just
    // when the id came through.
    return s.route(id) && s.route(*value);
}

// The type of a JobTerminate: step id, user, type.
bool terminateType(const ReceivedConversation& c, int* type) {
    if (c.records.empty()) return false;
    MemoryReader r(frame(c.records.front()));
    QwStream& s = r.stream();
    s.decode();
    string id, user;
    return s.route(id) && s.route(user) && s.route(*type);
}

}  // namespace

// Carries an accepted order over to the schedd's own copy of the step, so that a later send-all
// answer shows it. JobNotRun ends the step through setHeldState; the flags and the priority are
// stored here.
void SimSchedd::noteStepOrder(const ReceivedConversation& c) {
    const std::string id = orderStepId(c);
    std::string job;
    size_t index = 0;
    if (id.empty() || !splitStepId(id, &job, &index)) return;
    int value = 0;
    const AllCommands n = c.number();
    if (n == AllCommands::JobNotRun) {
        setHeldState(id, Step::NOTRUN, nullptr);
        return;
    }
    if ((n != AllCommands::JobFlags && n != AllCommands::JobPrio) || !orderValue(c, &value)) return;
    {
        std::lock_guard<std::mutex> g(m_);
        auto it = held_.find(job);
        if (it == held_.end() || index >= it->second.steps.size()) {
            // The spool is written just when something changed; an order for a step that is kept
            // nowhere leaves it alone.
            if (!keepRecordOrder(job, index, n, value)) return;
        } else {
            SimStep& step = it->second.steps[index];
            if (n == AllCommands::JobFlags)
                step.flags = static_cast<uint32_t>(value);
            else
                step.prio = value;
        }
    }
    saveSpool();
}

// Notes an accepted JobTerminate. The removal or vacate it asks for waits for onOrderEnded, so
// that its report follows the end of the order's conversation.
void SimSchedd::takeTerminate(const ReceivedConversation& c) {
    int type = 0;
    const std::string id = orderStepId(c);
    if (id.empty() || !terminateType(c, &type)) return;
    std::lock_guard<std::mutex> g(m_);
    if (stopping_) return;
    // Walks back from the newest run, as a step that was vacated and restarted has older runs
    // under the same id.
    for (size_t i = runs_.size(); i-- > 0;) {
        SimRun& run = runs_[i];
        if (run.order.step != id) continue;
        // The newest run decides: when it is over or already being terminated the order has no
        // effect, and older runs are not looked at.
        if (run.done || run.terminated >= 0) return;
        // Set at once rather than when phase 20 runs, so a run timer that fires in between does
        // not complete the step.
        run.terminated = type;
        awaitingSuspend_[c.sequence] = {i, 20};
        return;
    }
    // A step that was not started: only a removal has something to end.
    if (type == 0) awaitingRemoval_[c.sequence] = id;
}

// Terminates the step's newest run as a vacate without an order from the central manager. False
// when the step has no run or its run is done, ending or already terminated.
bool SimSchedd::vacate(const std::string& step) {
    size_t index = 0;
    {
        std::lock_guard<std::mutex> g(m_);
        if (stopping_) return false;
        size_t i = runs_.size();
        // When nothing matches, i wraps round to the largest size_t and the test below catches it.
        // With no runs at all, i goes from 0 to that value straight away.
        while (i-- > 0 && runs_[i].order.step != step) {
        }
        if (i >= runs_.size()) return false;
        SimRun& run = runs_[i];
        if (run.done || run.ending || run.terminated >= 0) return false;
        run.terminated = 1;
        index = i;
    }
    later(index, 20, 0);
    return true;
}

size_t SimSchedd::idleRemovals() const {
    std::lock_guard<std::mutex> g(m_);
    return idleRemovals_;
}

// Reports the removal of a step that has no run to end, and tries again until the report is
// answered or the attempts are used up. The dispatch time is sent as 0, as the step was not
// dispatched.
void SimSchedd::removeIdle(const std::string& step, int attempts) {
    if (stopped()) return;
    Reply r;
    if (deliver(AllCommands::JobRemoved, timedPayload(step, 0), &r)) {
        // The state changes before the count goes up, so whoever sees idleRemovals grow finds the
        // step already removed.
        setHeldState(step, Step::REMOVED, nullptr);
        std::lock_guard<std::mutex> g(m_);
        ++idleRemovals_;
        cv_.notify_all();
        return;
    }
    std::lock_guard<std::mutex> g(m_);
    // Attempts are numbered from 0 and number 20 is the last, so there are at most 21 sends.
    if (stopping_ || !work_ || attempts >= 20) return;
    int64_t delay = retryFirstMs_;
    // With 100 ms first and 1000 ms at most, the pauses are 100, 200, 400, 800, 1000, 1000.
    // Doubling stops at the limit, so delay cannot overflow.
    for (int i = 0; i < attempts && delay < retryMaxMs_; ++i) delay *= 2;
    work_->after(std::min<int64_t>(delay, retryMaxMs_),
                 [this, step, attempts] { removeIdle(step, attempts + 1); });
}

// Answers one order, on a serving thread. The order hook comes first and may take the order over
// entirely, then fair-share orders and CMnotify, then the script or defaultAnswer. What follows
// acts on the answer chosen: an order that a script refuses, delays with a close or answers with
// its own bytes starts no play.
SimMaster::Answer SimSchedd::onOrder(const ReceivedConversation& c) {
    SimMaster::Script script;
    OrderHook hook;
    {
        std::lock_guard<std::mutex> g(m_);
        script = script_;
        hook = orderHook_;
        // Counted under the same lock as the copy, so setOrderHook cannot miss a call that is
        // about to begin.
        if (hook) ++hookCalls_;
    }
    if (hook) {
        std::optional<SimMaster::Answer> taken = hook(c);
        {
            std::lock_guard<std::mutex> g(m_);
            --hookCalls_;
        }
        cv_.notify_all();
        if (taken) return *taken;
    }
    if (std::optional<SimMaster::Answer> fs = fairShareOrder(c)) return *fs;
    if (c.headerOk && c.number() == AllCommands::CMnotify) {
        SimMaster::Answer none;
        // CMnotify gets no reply at all, whether its manager is known or not.
        none.ack.reset();
        std::string manager;
        if (!c.records.empty()) {
            MemoryReader r(frame(c.records.front()));
            string name;
            if (r.stream().route(name)) manager = name.str();
        }
        bool moved = false;
        {
            std::lock_guard<std::mutex> g(m_);
            auto it = cmHosts_.find(manager);
            // A manager that is not among the configured hosts is not followed, and the schedd
            // keeps its present address.
            if (it == cmHosts_.end()) return none;
            moved = cmHost_ != it->second;
            cmHost_ = it->second;
            cmName_ = manager;
            followed_.push_back(manager);
        }
        // A new central manager knows nothing of this schedd's jobs yet.
        if (moved) cmMissing_.store(true);
        return none;
    }
    SimMaster::Answer a = script ? script(c) : defaultAnswer(c);
    // SendAllReservations is answered with the schedd's reservations (none
    // unless a test's hook says otherwise) where a script would only
    // acknowledge it; an older schedd's central manager reads the answer's
    // first int as its acknowledgement.
    if (c.headerOk && c.number() == AllCommands::SendAllReservations && a.ack && a.raw.empty() &&
        !a.close)
        a.raw = heldReservationsRecord();
    // A job query (qwq -x) is answered with the jobs asked for, as a
    // schedd does, where a script would only acknowledge it.
    if (c.headerOk && c.number() == AllCommands::QueryJobs && a.ack && a.raw.empty() && !a.close)
        a.raw = jobQueryAnswer(c, queryJobs(), startFanOut_.load());
    // So is the multi-cluster query (qwstatus -C), with the clusters of its
    // configuration.
    if (c.headerOk && c.number() == AllCommands::QueryClusters && a.ack && a.raw.empty() &&
        !a.close)
        a.raw = multiClusterAnswer(c);
    // Playing needs a plain acknowledgement of 1. A DistributeJob is the exception, as it is
    // accepted with 0, and is handled next.
    const bool accepted = a.ack && *a.ack == 1 && a.raw.empty() && !a.close;
    if (c.headerOk && c.number() == AllCommands::DistributeJob && a.ack && *a.ack == 0 &&
        a.raw.empty() && !a.close) {
        takeDistribution(c);
        return a;
    }
    if (accepted && c.headerOk && c.number() == SimStartd::kRunVacated && !c.records.empty()) {
        MemoryReader r(frame(c.records.front()));
        string step;
        if (r.stream().route(step)) vacate(step.str());
        return a;
    }
    // Before the play, since a JobNotRun or a change of flags or priority takes effect on the held
    // step whether the schedd plays runs or not.
    if (accepted && c.headerOk) noteStepOrder(c);
    // The parts of a scale-across step's start (SimScheddAcross.cpp).
    if (accepted && c.headerOk && play_.load() && takeAcrossStart(c, &a)) return a;
    if (accepted && c.headerOk && c.number() == AllCommands::JobTerminate &&
        playTerminate_.load()) {
        // A scale-across step gets the first chance at the order; only when it declines is the
        // step looked up among the plain runs.
        if (!takeAcrossTerminate(c)) takeTerminate(c);
        return a;
    }
    if (accepted && playSuspend_.load() &&
        (c.number() == AllCommands::PreemptJob || c.number() == AllCommands::ResumeJob)) {
        const std::string id = orderStepId(c);
        const bool suspend = c.number() == AllCommands::PreemptJob;
        std::lock_guard<std::mutex> g(m_);
        for (size_t i = runs_.size(); i-- > 0 && !stopping_;) {
            const SimRun& run = runs_[i];
            // A run already in the wanted state is skipped, so a second PreemptJob for a suspended
            // run queues nothing.
            if (run.order.step != id || run.done || run.suspended == suspend) continue;
            awaitingSuspend_[c.sequence] = {i, suspend ? 10 : 11};
            break;
        }
        return a;
    }
    if (!c.headerOk || c.number() != AllCommands::JobStart || !accepted || !play_.load() ||
        c.records.empty())
        return a;
    SimRun run;
    // A start that does not read is still acknowledged, as the answer is already chosen, but no
    // run comes of it.
    if (!parseJobStart(AllCommands::JobStart, c.records.front(), &run.order)) return a;
    run.orderedMs = steadyMs();
    // From the order on, the schedd's copy of the step names its machines:
    // re-sent to a restarted central manager before the step reports Running,
    // it must still hold them there.
    setHeldState(run.order.step, Step::PENDING, &run.order);
    std::lock_guard<std::mutex> g(m_);
    if (stopping_) return a;
    // failures_ runs parallel to runs_. Timers and the awaiting maps keep indexes into both, so
    // entries must not be erased or moved.
    runs_.push_back(run);
    failures_.push_back(0);
    // Played once the central manager has read the answer and closed the
    // conversation; the reports come after that, as a schedd's would.
    awaiting_[c.sequence] = runs_.size() - 1;
    return a;
}

// Called when an order's conversation has ended. It looks up by sequence number what onOrder left
// behind and starts it, so that the reports do not overtake the answer. Each entry is erased as it
// is found, even while stopping.
void SimSchedd::onOrderEnded(const ReceivedConversation& c) {
    countOrder(c);
    SimMaster::EndObserver observer;
    bool play = false;
    size_t index = 0;
    {
        std::lock_guard<std::mutex> g(m_);
        observer = orderObserver_;
        auto it = awaiting_.find(c.sequence);
        if (it != awaiting_.end()) {
            play = !stopping_;
            index = it->second;
            awaiting_.erase(it);
        }
    }
    // Phase 0 plays a new run from its start; an entry in awaitingSuspend_ brings its own phase:
    // 10 suspend, 11 resume, 20 terminate.
    int phase = 0;
    {
        std::lock_guard<std::mutex> g(m_);
        auto it = awaitingSuspend_.find(c.sequence);
        if (it != awaitingSuspend_.end()) {
            play = !stopping_;
            index = it->second.first;
            phase = it->second.second;
            awaitingSuspend_.erase(it);
        }
    }
    std::string removal;
    {
        std::lock_guard<std::mutex> g(m_);
        auto it = awaitingRemoval_.find(c.sequence);
        if (it != awaitingRemoval_.end()) {
            if (!stopping_) {
                removal = it->second;
                if (!work_) work_ = std::make_unique<SimTimedWork>(playThreads_);
                // Queued and not called directly: removeIdle talks to the central manager and
                // would hold up this serving thread.
                work_->after(0, [this, removal] { removeIdle(removal, 0); });
            }
            awaitingRemoval_.erase(it);
        }
    }
    distributionEnded(c.sequence);
    acrossEnded(c.sequence);
    noteReservationOrder(c);
    // The observer is told before the run is queued, so it has seen the order end before the run's
    // first report goes out.
    if (observer) observer(c);
    if (play) later(index, phase, 0);
}

// ---------------------------------------------------------------- playing

void SimSchedd::later(size_t index, int phase, int64_t ms) {
    // Queues one phase of a run after ms milliseconds. Takes m_, so the caller must not hold it.
    // Once the schedd is stopping the call does nothing, and the pool is not created again.
    std::lock_guard<std::mutex> g(m_);
    if (stopping_) return;
    if (!work_) work_ = std::make_unique<SimTimedWork>(playThreads_);
    work_->after(ms, [this, index, phase] { advance(index, phase); });
}

// Before anything is sent to a central manager that was out of reach, announces a reset to it.
// True means the caller may send; false means the reset did not get through and the caller should
// try later.
bool SimSchedd::backInTouch() {
    if (!cmMissing_.load() || !resetOnReturn_.load()) return true;
    std::lock_guard<std::mutex> one(sendMutex_);
    // Tested again under sendMutex_: of several workers that find the flag set, the first sends
    // the reset and the others, having waited for it, go straight on.
    if (!cmMissing_.load()) return true;
    if (!scheddReset()) return false;
    cmMissing_.store(false);
    ++resetsOnReturn_;
    return true;
}

// Sends one report and tells whether it was answered. A failure to connect sets cmMissing_, so the
// next send begins with backInTouch; a connection that gave no answer does not set it.
bool SimSchedd::deliver(AllCommands number, const std::string& payload, Reply* reply) {
    if (!backInTouch()) return false;
    *reply = report(number, payload, Options{});
    if (reply->answered()) return true;
    if (!reply->connected) cmMissing_.store(true);
    return false;
}

// The run has ended: marked done (and the end hook's call counted off
// when one was made) under the lock, then the waiters and the observer told.
void SimSchedd::finishRun(size_t index, bool hookCalled) {
    std::function<void(const SimRun&)> observer;
    SimRun done;
    {
        std::lock_guard<std::mutex> g(m_);
        // Counted off together with done, so a setStepEndHook that was waiting returns with the
        // run already marked as ended.
        if (hookCalled) --hookCalls_;
        runs_[index].completedMs = steadyMs();
        runs_[index].done = true;
        observer = runObserver_;
        done = runs_[index];
    }
    cv_.notify_all();
    // The observer gets a copy and runs outside the lock, so it may call back into the schedd.
    if (observer) observer(done);
}

// Sends one report of the run; on no answer the run comes back to the phase
// that sends it again (again), after a pause doubling from retryFirstMs_.
bool SimSchedd::sendReport(size_t index, AllCommands number, const std::string& payload,
                           int SimRun::*ack, int again) {
    Reply r;
    const bool ok = deliver(number, payload, &r);
    std::lock_guard<std::mutex> g(m_);
    // stop sets stopping_ before it takes work_ away, so while stopping_ is unset here work_
    // exists and can be used below.
    if (stopping_) return false;
    if (ok) {
        // ack names the field of SimRun that this report fills. An answer also clears the failure
        // count, so the next report's pauses start short again.
        runs_[index].*ack = r.ack();
        failures_[index] = 0;
        return true;
    }
    const int failures = ++failures_[index];
    ++runs_[index].resends;
    // The first failure waits retryFirstMs_: with 100 ms, the third failure in a row waits 400 ms,
    // up to retryMaxMs_.
    int64_t delay = retryFirstMs_;
    for (int i = 1; i < failures && delay < retryMaxMs_; ++i) delay *= 2;
    work_->after(std::min<int64_t>(delay, retryMaxMs_),
                 [this, index, again] { advance(index, again); });
    return false;
}

// Phase 4: JobCompleted, the run's fair-share use, the end hook.
void SimSchedd::completeRun(size_t index, const SimJobStart& order) {
    // Step id, dispatch time and a completion code of 0, the layout that jobCompleted sends.
    const std::string payload =
        frame(xdrString(order.step) + xdrInt(i64toi32(order.dispatchTime)) + xdrInt(0));
    // Without an answer sendReport has already queued phase 4 again, so nothing below may run yet:
    // the step would count as completed, and its use be noted, more than once.
    if (!sendReport(index, AllCommands::JobCompleted, payload, &SimRun::completedAck, 4)) return;
    if (fairShare_.load()) {
        // The use of the run: its time on each task it ran.
        double seconds = 0;
        {
            std::lock_guard<std::mutex> g(m_);
            seconds = static_cast<double>(steadyMs() - runs_[index].startedMs) / 1000.0;
        }
        int tasks = 0;
        for (const auto& [machine, use] : order.machines) tasks += use.tasks;
        // Tasks count at least as one: 2.5 seconds on 4 tasks is noted as 10. This comes before
        // setHeldState, which may drop the job from the held ones.
        noteFairShareUse(order.step, seconds * std::max(1, tasks));
    }
    setHeldState(order.step, Step::COMPLETED, nullptr);
    if (fairShare_.load()) sendFairShareData();
    StepEndHook ended;
    {
        std::lock_guard<std::mutex> g(m_);
        ended = stepEndHook_;
        if (ended) ++hookCalls_;
    }
    if (ended) ended(order.step, 0);
    // Last of all, so whoever waits in waitRunsDone finds the held state, the history record and
    // the hook's work done.
    finishRun(index, static_cast<bool>(ended));
}

// Phase 21: the removal or vacate of a terminated run.
void SimSchedd::endTerminatedRun(size_t index, const SimJobStart& order) {
    int type = 0;
    {
        std::lock_guard<std::mutex> g(m_);
        type = runs_[index].terminated;
    }
    const int version = version_;
    std::string body = xdrString(order.step) + xdrInt(i64toi32(order.dispatchTime));
    // Just a vacate carries this int, and just for versions above 201; it is 1 for type 2 and 0
    // for another type, as jobVacated's holdAndVacate.
    if (type != 0 && version > 201) body += xdrInt(type == 2 ? 1 : 0);
    const AllCommands number = type == 0 ? AllCommands::JobRemoved : AllCommands::JobVacated;
    if (!sendReport(index, number, frame(body), &SimRun::completedAck, 21)) return;
    // Removed, the step has ended; vacated, it waits again.
    setHeldState(order.step, type == 0 ? Step::REMOVED : Step::STATE_IDLE, nullptr);
    finishRun(index, false);
}

// Takes a run through its phases on a timed worker. 0 to 4 are start to completion, 10 and 12
// suspend, 11 and 13 resume, 20 and 21 terminate. Work on the machines and the report after it
// have separate numbers, so that a report sent again does not hand the run over a second time.
void SimSchedd::advance(size_t index, int phase) {
    if (stopped()) return;
    SimJobStart order;
    int runMs = defaultRunMs_.load();
    {
        std::lock_guard<std::mutex> g(m_);
        order = runs_[index].order;
        auto it = runMs_.find(order.step);
        if (it != runMs_.end()) runMs = it->second;
    }
    auto send = [&](AllCommands number, const std::string& payload, int SimRun::*ack, int again) {
        return sendReport(index, number, payload, ack, again);
    };
    switch (phase) {
        case 0:
            // The result of handOver is not looked at: the reports go on even when a startd did
            // not take the run.
            for (auto& [machine, use] : order.machines) handOver(machine, use, true);
            [[fallthrough]];
        case 1:
            if (!send(AllCommands::StartingJob, stepIdPayload(order.step), &SimRun::startingAck, 1))
                return;
            setHeldState(order.step, Step::STARTING, nullptr);
            [[fallthrough]];
        case 2: {
            if (!send(AllCommands::JobStarted, timedPayload(order.step, order.dispatchTime),
                      &SimRun::startedAck, 2))
                return;
            setHeldState(order.step, Step::RUNNING, &order);
            {
                // The run time as it stands now: endRunNow may have cut it.
                std::lock_guard<std::mutex> g(m_);
                // startedMs also tells endRunNow that the run is under way. It is set under the
                // same lock as the run time is read, so a call of endRunNow either shortens runMs
                // here or finds the run started.
                runs_[index].startedMs = steadyMs();
                auto it = runMs_.find(order.step);
                if (it != runMs_.end()) runMs = it->second;
            }
            // The worker is given back for the length of the run, so a few threads can play many
            // runs at once.
            later(index, 3, runMs);
            return;
        }
        case 3: {
            {
                // A suspended step's time stands still: it ends once resumed.
                // A terminated one ends with its removal or vacate instead;
                // one that endRunNow ended is not ended again by its timer.
                std::lock_guard<std::mutex> g(m_);
                if (runs_[index].terminated >= 0 || runs_[index].ending) return;
                if (runs_[index].suspended) {
                    runs_[index].endWhenResumed = true;
                    return;
                }
                // Set under the same lock as the tests above, so when two phase 3 calls meet for
                // one run, just one goes on. Phase 20 also turns away from here on.
                runs_[index].ending = true;
            }
            for (auto& [machine, use] : order.machines) handOver(machine, use, false);
            [[fallthrough]];
        }
        case 4:
            completeRun(index, order);
            return;
        case 10: {
            {
                std::lock_guard<std::mutex> g(m_);
                // The state may have changed since the order was noted, so it is tested again: an
                // ended run, or one already suspended, gets no PreemptedJob.
                if (runs_[index].done || runs_[index].suspended) return;
                runs_[index].suspended = true;
            }
            for (auto& [machine, use] : order.machines) handOver(machine, use, false);
            [[fallthrough]];
        }
        case 12:
            // On no answer sendReport queues phase 12 again by itself, so the result needs no
            // handling here.
            send(AllCommands::PreemptedJob, stepIdPayload(order.step), &SimRun::preemptedAck, 12);
            return;
        case 11: {
            {
                std::lock_guard<std::mutex> g(m_);
                if (runs_[index].done || !runs_[index].suspended) return;
                runs_[index].suspended = false;
            }
            for (auto& [machine, use] : order.machines) handOver(machine, use, true);
            [[fallthrough]];
        }
        case 13: {
            if (!send(AllCommands::ResumedJob, stepIdPayload(order.step), &SimRun::resumedAck, 13))
                return;
            bool end = false;
            {
                std::lock_guard<std::mutex> g(m_);
                // Read and cleared in one step. When the run's timer went off during the
                // suspension the run ends now; otherwise its timer is still to come.
                end = runs_[index].endWhenResumed;
                runs_[index].endWhenResumed = false;
            }
            if (end) later(index, 3, 0);
            return;
        }
        case 20: {
            {
                std::lock_guard<std::mutex> g(m_);
                // A run that has begun to complete is left to do so: its machines are already
                // released and JobCompleted is on its way.
                if (runs_[index].done || runs_[index].ending) return;
            }
            for (auto& [machine, use] : order.machines) handOver(machine, use, false);
            [[fallthrough]];
        }
        case 21:
            endTerminatedRun(index, order);
            return;
        default:
            return;
    }
}

// Decodes the record into the reservation given. True needs the decoder to have filled that very
// object and the record to end there, so trailing data counts as a failure.
bool SimSchedd::parseChangeReservation(const std::string& record, Reservation* out) {
    if (!out) return false;
    MemoryReader r(frame(record));
    QwStream& s = r.stream();
    s.decode();
    Element* e = out;
    int more = 0;
    return Element::route_decode(s, e) && e == out && !s.route(more);
}

bool SimSchedd::parseRemoveReservation(const std::string& record, SimReservationRemove* out) {
    MemoryReader r(frame(record));
    QwStream& s = r.stream();
    s.decode();
    string id;
    Vector<int> history(0, 5);
    // actualEnd and type are written while reading, so after a false return out may be partly
    // changed.
    if (!s.route(id) || !s.route(out->actualEnd) || !s.route(out->type) || !history.route(s))
        return false;
    out->id = id.str();
    out->history.clear();
    for (int i = 0; i < history.size(); ++i) out->history.push_back(history[i]);
    int more = 0;
    return !s.route(more);
}

std::string SimSchedd::reservationsRecord(const std::vector<Reservation*>& reservations) {
    datum buffer{};
    {
        QwStream s(&buffer, XDR_ENCODE);
        for (Reservation* r : reservations) {
            Element* e = r;
            s.route(e);
        }
        // An integer element closes the list, and readReservations stops at it. An empty list is
        // therefore a record with just this marker.
        Element* end = Element::allocate_int(0);
        s.route(end);
        end->deallocate();
        s.endofrecord(1);
    }
    std::string bytes(static_cast<const char*>(buffer.data), static_cast<size_t>(buffer.size));
    std::free(buffer.data);
    return bytes;
}

namespace {

// Reads reservation elements up to the end marker from s.
bool readReservations(QwStream& s, std::vector<Reservation*>* out) {
    for (;;) {
        Element* e = nullptr;
        // A record that ends without the marker comes out here as a failure, so a cut-off list is
        // not taken for a whole one.
        if (!Element::route_decode(s, e) || !e) return false;
        if (e->type() == QW_INTEGER) {
            e->deallocate();
            return true;
        }
        auto* res = dynamic_cast<Reservation*>(e);
        if (!res) {
            Element::discard(e);
            return false;
        }
        // A reference is taken for each reservation put in out, and the caller has to release it.
        // Those read before a failure stay in out, with their references.
        res->get_ref("SimSchedd::readReservations");
        out->push_back(res);
    }
}

}  // namespace

bool SimSchedd::parseReservations(const std::string& record, std::vector<Reservation*>* out) {
    MemoryReader r(frame(record));
    QwStream& s = r.stream();
    s.decode();
    return readReservations(s, out);
}

// Sends the reservations, reads the central manager's list in return and acknowledges it with 1.
// On false, answer may already hold some reservations, which the caller still has to release.
bool SimSchedd::reservationSync(const std::string& record, std::vector<Reservation*>* answer,
                                const Options& o) {
    auto c = connectToCentralManager();
    if (!c) return false;
    if (!c->sendHeader(AllCommands::ReservationSync, name_, "", o.version > 0 ? o.version : version_))
        return false;
    if (!c->sendRaw(record)) return false;
    QwStream& s = c->stream();
    s.setTimeout(o.replyTimeoutSeconds);
    s.decode();
    if (!readReservations(s, answer) || !s.skiprecord()) return false;
    // Acknowledged just after the whole list and the rest of its record were read, so the central
    // manager does not take a broken exchange for a finished one.
    return c->sendIntRecord(1);
}

bool SimSchedd::parseJobBind(const std::string& record, SimJobBind* out) {
    MemoryReader r(frame(record));
    QwStream& s = r.stream();
    s.decode();
    string step;
    string reservation;
    if (!s.route(step) || !s.route(reservation) || !s.route(out->method)) return false;
    out->step = step.str();
    out->reservation = reservation.str();
    int more = 0;
    // One more int that can be read means the record is longer than a bind, and it is refused.
    return !s.route(more);
}

// Reads a start order into the machines and what the step uses on each. out is added to and not
// cleared first, so it should come in fresh; after a false return it may be partly filled, and
// why, when given, holds the reason.
bool SimSchedd::parseJobStart(AllCommands number, const std::string& record, SimJobStart* out,
                              std::string* why) {
    auto fail = [&](const char* reason) {
        if (why) *why = reason;
        return false;
    };
    MemoryReader r(frame(record));
    QwStream& s = r.stream();
    out->number = number;
    string id;
    if (!s.route(id)) return fail("no step id");
    out->step = id.str();
    // The scale-across forms put their own fields between the step id and the step record. They
    // have to be read here, or the record would be decoded from the wrong place.
    if (number == AllCommands::ScaleAcrossLocalJobStart) {
        string cluster;
        int t = 0;
        if (!s.route(cluster) || !s.route(t)) return fail("no cluster name or dispatch time");
        out->localCluster = cluster.str();
    }
    if (number == AllCommands::ScaleAcrossMainJobStart) {
        Vector<string> clusters;
        if (!clusters.route(s)) return fail("no run clusters");
        for (int i = 0; i < clusters.size(); ++i) out->runClusters.push_back(clusters[i].str());
    }
    Element* e = nullptr;
    if (!Element::route_decode(s, e) || !e) return fail("no step record");
    auto* step = dynamic_cast<Step*>(e);
    if (!step) {
        Element::discard(e);
        return fail("the record is not a step");
    }
    out->dispatchTime = step->dispatchTime();
    out->className = step->stepVars().className().str();
    for (int n = 0; n < step->nodeCount(); ++n) {
        Node* node = step->node(n);
        // Nodes and usages are counted by their position, so n stays the node's index in the step
        // even when one before it was skipped.
        if (!node) continue;
        for (int u = 0; u < node->machineCount(); ++u) {
            NodeMachineUsage* usage = node->usage(u);
            if (!usage) continue;
            SimRunUse use;
            use.step = out->step;
            use.className = out->className;
            use.node = n;
            use.instances = usage->tasks();
            // The usage counts the node's instances on the machine; each
            // runs the node's initiators, one task each.
            const int64_t tasks =
                static_cast<int64_t>(usage->tasks()) * std::max(node->initiatorCount(), 0);
            // Computed in 64 bits and capped, so a large product does not overflow the int: 2
            // instances of a node with 4 initiators give 8 tasks.
            use.tasks = static_cast<int>(std::min<int64_t>(tasks, INT32_MAX));
            use.initiators = use.tasks;
            // Amounts are summed by resource name, as tasks and the node may ask for the same one,
            // and come out sorted by name.
            std::map<std::string, int64_t> amounts;
            for (int t = 0; t < node->tasksCount(); ++t) {
                Task* task = node->task(t);
                for (int q = 0; task && q < task->resourceReqCount(); ++q) {
                    QwResourceReq* req = task->resourceReq(q);
                    // A task's requirement counts once for each task on the machine, a node's once
                    // for each instance. With 2 instances of 4 initiators, a task amount of 3 and
                    // a node amount of 5 of the same resource give 24 + 10 = 34.
                    if (req) amounts[req->name().str()] += req->amount() * use.tasks;
                }
            }
            for (int q = 0; q < node->resourceReqCount(); ++q) {
                QwResourceReq* req = node->resourceReq(q);
                if (req) amounts[req->name().str()] += req->amount() * usage->tasks();
            }
            use.resources.assign(amounts.begin(), amounts.end());
            // The CPUs the central manager bound each task to there.
            for (const CpuUsage* cpu : usage->cpuUsages()) {
                std::vector<int> task;
                const BitArray& set = cpu->cpuBArray();
                // Turns the bit set into a list of CPU numbers: bits 0, 2 and 3 become {0, 2, 3}.
                // A negative result of firstSet ends the walk.
                for (int c = set.firstSet(0); c >= 0; c = set.firstSet(c + 1)) task.push_back(c);
                use.cpus.push_back(task);
            }
            out->machines.emplace_back(usage->machineName().str(), use);
        }
    }
    // out holds its own copies by now, so the decoded step can go.
    Element::discard(step);
    return true;
}

// Starts or ends the run's use of one machine. A startd in this process is called directly and
// takes precedence over an address. The addresses are copied under the lock, so that a slow
// connection does not block the schedd.
bool SimSchedd::handOver(const std::string& machine, const SimRunUse& use, bool start) {
    SimStartd* local = nullptr;
    std::string host, source;
    int port = -1;
    {
        std::lock_guard<std::mutex> g(m_);
        local = startd_;
        host = startdHost_;
        port = startdPort_;
        source = source_;
    }
    if (local) return start ? local->startRun(machine, use) : local->endRun(machine, use.step);
    return sendRunOrder(name_, version_, source, host, port, machine, use, start);
}

bool sendRunOrder(const std::string& sender, int version, const std::string& source,
                  const std::string& host, int port, const std::string& machine,
                  const SimRunUse& use, bool start) {
    // No startd address is set, so the order cannot go anywhere and counts as not taken.
    if (port <= 0) return false;
    auto c = source.empty() ? PeerConversation::connectTcp(host, port)
                            : PeerConversation::connectTcpFrom(source, host, port);
    if (!c) return false;
    const AllCommands number = start ? SimStartd::kRunStart : SimStartd::kRunEnd;
    if (!c->sendHeader(number, sender, machine, version)) return false;
    if (!c->sendRecord(start ? SimStartd::runStartRecord(use) : SimStartd::runEndRecord(use.step)))
        return false;
    std::optional<int> ack = c->readAck();
    // No answer and an answer other than 1 both count as a refusal.
    return ack && *ack == 1;
}

// The name is cleared with the change, so centralManagerName works it out from the new host and
// does not give the one followed before.
void SimSchedd::setCentralManager(const std::string& host, int port) {
    std::lock_guard<std::mutex> g(m_);
    cmHost_ = host;
    cmName_.clear();
    cmPort_ = port;
}

void SimSchedd::setCentralManagerHosts(std::map<std::string, std::string> hosts) {
    std::lock_guard<std::mutex> g(m_);
    cmHosts_ = std::move(hosts);
}

std::vector<std::string> SimSchedd::followed() const {
    std::lock_guard<std::mutex> g(m_);
    return followed_;
}

void SimSchedd::setMaster(const std::string& host, int port) {
    std::string source;
    {
        std::lock_guard<std::mutex> g(m_);
        source = source_;
    }
    // setMaster gets the source address as it is now, so an address given to listen has to be set
    // before this call to be used.
    cmTimeout_.setMaster(host, port, name_, source);
}

// Reads the address fields without locking, so the caller holds m_. The name last followed wins,
// then the name whose configured host is the present one, and failing both the host itself.
std::string SimSchedd::centralManagerName() const {
    if (!cmName_.empty()) return cmName_;
    for (const auto& [name, host] : cmHosts_)
        if (host == cmHost_) return name;
    return cmHost_;
}

// Tries just a TCP connection and sends nothing. A failure is passed to cmTimeout_ when a master
// is configured, as connectToCentralManager does.
bool SimSchedd::centralManagerListens(int timeoutMs) const {
    std::string host, name;
    int port;
    {
        std::lock_guard<std::mutex> g(m_);
        host = cmHost_;
        port = cmPort_;
        name = centralManagerName();
    }
    if (Socket::connectTcp(host.c_str(), port, timeoutMs)) return true;
    if (cmTimeout_.configured()) cmTimeout_.failed(name);
    return false;
}

// Returns null when there is no connection. It connects on copies taken under the lock, so the
// central manager may move meanwhile; the next call uses the new address.
std::unique_ptr<PeerConversation> SimSchedd::connectToCentralManager() const {
    std::string host, source, name;
    int port;
    {
        // Changed while the schedd plays (a central manager that moved).
        std::lock_guard<std::mutex> g(m_);
        host = cmHost_;
        port = cmPort_;
        source = source_;
        name = centralManagerName();
    }
    auto c = source.empty() ? PeerConversation::connectTcp(host, port)
                            : PeerConversation::connectTcpFrom(source, host, port);
    // Its master may know the central manager that serves now.
    if (!c && cmTimeout_.configured()) cmTimeout_.failed(name);
    return c;
}

bool SimSchedd::listen(int port) {
    return orders_.listenTcp(port);
}

// The address serves both ways: the schedd listens on it and its own connections leave from it, so
// the peers see one host for both.
bool SimSchedd::listen(int port, const std::string& address) {
    {
        std::lock_guard<std::mutex> g(m_);
        source_ = address;
    }
    return orders_.listenTcp(port, address);
}

std::string SimSchedd::stepIdPayload(const std::string& step) {
    return frame(xdrString(step));
}

// The dispatch time goes out as a 32-bit int after the step id, so the 64-bit value is narrowed
// first.
std::string SimSchedd::timedPayload(const std::string& step, int64_t dispatchTime) {
    return frame(xdrString(step) + xdrInt(i64toi32(dispatchTime)));
}

// Sends one transaction and reads answerInts ints in return. The reply tells two failures apart:
// connected false means no connection was made, and connected true with no values means that the
// exchange broke off or the answer was too short.
SimSchedd::Reply SimSchedd::send(AllCommands number, const std::string& framedPayload,
                                 int answerInts, const Options& o) {
    Reply r;
    if (o.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(o.delayMs));
    auto c = connectToCentralManager();
    if (!c) return r;
    r.connected = true;
    if (!c->sendHeader(number, name_, "", o.version > 0 ? o.version : version_)) return r;
    // Returning here destroys c, so the conversation is given up after its header, before any
    // payload.
    if (o.dropAfterHeader) return r;
    if (!c->sendRaw(framedPayload)) return r;
    QwStream& s = c->stream();
    s.setTimeout(o.replyTimeoutSeconds);
    s.decode();
    std::vector<int> values;
    for (int i = 0; i < answerInts; ++i) {
        int v = -1;
        // The ints read so far are dropped: a reply holds all the ints asked for or none.
        if (!s.route(v)) return r;
        values.push_back(v);
    }
    if (!s.skiprecord()) return r;
    r.values = std::move(values);
    return r;
}

// Announces that this schedd starts afresh. True once the central manager has closed the
// conversation within the time allowed; the time-out is given in seconds and waited for in
// milliseconds.
bool SimSchedd::scheddReset(const Options& o) {
    if (o.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(o.delayMs));
    auto c = connectToCentralManager();
    if (!c) return false;
    if (!c->sendHeader(AllCommands::ScheddReset, name_, "", o.version > 0 ? o.version : version_))
        return false;
    // Announced only: nothing follows the header, and the central manager
    // closes the conversation.
    c->shutdownWrite();
    return c->waitClosed(o.replyTimeoutSeconds * 1000);
}

namespace {
// The schedd's side of its machine record: its name and its state, and
// none of the fields its machine's startd reports, which the central
// manager would otherwise take from it.
class ScheddMachineRecord : public QwMachine {
  public:
    int encode(QwStream& s) override {
        return route_variable(s, machine_spec::NAME) &&
               route_variable(s, machine_spec::SCHEDD_STATE) &&
               route_variable(s, machine_spec::SCHEDD_RUNS_HERE);
    }
};
}  // namespace

// Sends the schedd's machine record and reads the outcome from the way the conversation ends: an
// orderly close is success, a reset sets refused. The two flags are cleared first and may be null;
// connected tells an unreachable central manager from one that did not accept.
bool SimSchedd::scheddInfo(const Options& o, bool* refused, bool* connected) {
    if (refused) *refused = false;
    if (connected) *connected = false;
    if (o.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(o.delayMs));
    const char* const label = "qwpeers::SimSchedd::scheddInfo";
    auto* record = new ScheddMachineRecord;
    // A reference is held while the record is encoded, and rel_ref gives it back afterwards; the
    // record must not be used after that.
    record->get_ref(label);
    record->setName(string(name_));
    record->set_schedd_state(0);  // available
    record->set_schedd_runs_here(1);
    datum buffer;
    int ok = 0;
    {
        QwStream s(&buffer, XDR_ENCODE);
        Element* e = record;
        ok = s.route(e) && s.endofrecord(1);
    }
    record->rel_ref(label);
    // When encoding failed the string is empty, and the call returns false before any connection
    // is made.
    std::string bytes(buffer.data ? buffer.data : "", static_cast<size_t>(ok ? buffer.size : 0));
    free(buffer.data);
    if (bytes.empty()) return false;
    auto c = connectToCentralManager();
    if (!c) return false;
    if (connected) *connected = true;
    if (!c->sendHeader(AllCommands::ScheddInfoCmd, name_, "",
                       o.version > 0 ? o.version : version_) ||
        !c->sendRaw(bytes))
        return false;
    // Nothing follows the record, and no answer is read: closing the sending side tells the
    // central manager so, and its close is the answer.
    c->shutdownWrite();
    PeerConversation::End end = c->waitEnd(o.replyTimeoutSeconds * 1000);
    if (end == PeerConversation::End::Reset && refused) *refused = true;
    return end == PeerConversation::End::Closed;
}

// Starts sending the machine record at once and then at the given interval. A new call replaces
// the earlier series, and an interval of 0 or less just ends it.
void SimSchedd::startScheddInfo(int intervalMs) {
    uint64_t generation;
    {
        std::lock_guard<std::mutex> g(m_);
        // Raised even when nothing is started: ticks queued by an earlier call carry the older
        // number and give up when they run.
        generation = ++infoGeneration_;
        if (stopping_ || intervalMs <= 0) return;
        if (!work_) work_ = std::make_unique<SimTimedWork>(playThreads_);
        work_->after(0, [this, intervalMs, generation] { infoTick(intervalMs, generation); });
    }
}

void SimSchedd::setInfoObserver(std::function<void(bool, bool)> observer) {
    std::lock_guard<std::mutex> g(m_);
    infoObserver_ = std::move(observer);
}

// Sends the record once, tells the observer and queues the next tick. The interval counts from the
// end of this one, so slow sends do not pile up.
void SimSchedd::infoTick(int intervalMs, uint64_t generation) {
    auto current = [&] {
        std::lock_guard<std::mutex> g(m_);
        return !stopping_ && generation == infoGeneration_;
    };
    if (!current()) return;
    bool delivered = false, refused = false, connected = false;
    // When the reset does not get through the record is not sent, and the observer is told false
    // for both values.
    if (backInTouch()) {
        delivered = scheddInfo({}, &refused, &connected);
        if (refused) ++infoRefused_;
        // Makes the next tick, or the next run report, begin with a reset, as the central manager
        // may have restarted in between.
        if (!connected) cmMissing_.store(true);
        if (delivered && fairShare_.load()) sendFairShareData();
    }
    std::function<void(bool, bool)> observer;
    {
        std::lock_guard<std::mutex> g(m_);
        observer = infoObserver_;
    }
    if (observer) observer(delivered, refused);
    std::lock_guard<std::mutex> g(m_);
    // Tested again, since the series may have been replaced or stopped while the record was being
    // sent.
    if (stopping_ || generation != infoGeneration_ || !work_) return;
    work_->after(intervalMs, [this, intervalMs, generation] { infoTick(intervalMs, generation); });
}

// One int is expected in answer. With the remote option, the same payload goes out under the
// remote form of the number.
SimSchedd::Reply SimSchedd::report(AllCommands number, const std::string& payload,
                                   const Options& o) {
    return send(o.remote ? remote_form(number) : number, payload, 1, o);
}

// Gives jobs that still have the default submit stamp increasing ones: the first gets the default
// itself, the next one more, and so on over all calls. A stamp the caller set is kept, and with
// shared stamps the jobs go out unchanged.
std::vector<SimJob> SimSchedd::stamped(const std::vector<SimJob>& jobs) {
    std::vector<SimJob> out(jobs);
    if (sharedStamp_.load()) return out;
    for (SimJob& j : out)
        if (j.submitStamp == SimJob::kDefaultStamp) j.submitStamp += stampsGiven_++;
    return out;
}

// hold comes before the send and landed after it, whatever the outcome: the jobs are kept even
// when the central manager did not answer, and a later send-all answer then brings them.
SimSchedd::Reply SimSchedd::jobNew(const std::vector<SimJob>& jobs, const Options& o) {
    const std::vector<SimJob> sent = stamped(jobs);
    hold(sent);
    Reply r = send(AllCommands::JobNew, jobNewBytes(sent), 1, o);
    landed(sent);
    return r;
}

// Sends the jobs in JobNew transactions of at most batch jobs and returns how many were
// acknowledged with 1: 5 jobs in batches of 2 go as 2, 2 and 1. A batch of 0 is taken as 1.
size_t SimSchedd::submit(const std::vector<SimJob>& jobs, size_t batch, const Options& o) {
    size_t taken = 0;
    if (batch == 0) batch = 1;
    for (size_t i = 0; i < jobs.size(); i += batch) {
        std::vector<SimJob> part(
            jobs.begin() + static_cast<long>(i),
            jobs.begin() + static_cast<long>(std::min(jobs.size(), i + batch)));
        // A failed batch does not stop the ones after it. Its jobs are not counted, although
        // jobNew still holds them.
        if (jobNew(part, o).ack() == 1) taken += part.size();
    }
    return taken;
}

SimSchedd::Reply SimSchedd::jobNew(const std::vector<Job*>& jobs, const Options& o) {
    {
        // What the history of their steps needs, while one is written.
        std::lock_guard<std::mutex> g(m_);
        for (Job* job : jobs) {
            if (historyFile_.empty() || !job) break;
            for (UiLink<Step>* l = job->steps().first(); l && l->element; l = l->next) {
                Step* st = l->element;
                // Noted before the send, because an order for one of these steps may arrive before
                // the JobNew is answered.
                SentStep& sent = sent_[st->id().str()];
                sent.jobId = job->name().str();
                sent.owner = job->owner().str();
                sent.queueDate = job->queueDate();
                sent.group = st->stepVars().groupName().str();
                sent.className = st->stepVars().className().str();
                sent.account = st->stepVars().account().str();
            }
        }
    }
    return send(AllCommands::JobNew, jobNewBytes(jobs), 1, o);
}

// Follows a step that was sent as a ready record, for its history. The caller holds m_. An order
// updates the dispatch time and the hosts; an ending state fills the record and forgets the step,
// so a second ending writes nothing.
void SimSchedd::noteSentStep(const std::string& step, int state, const SimJobStart* order,
                             HistoryRecord* record, std::string* history) {
    auto it = sent_.find(step);
    if (it == sent_.end()) return;
    SentStep& s = it->second;
    if (order) {
        s.dispatchTime = order->dispatchTime;
        s.hosts.clear();
        for (const auto& [machine, use] : order->machines) s.hosts.push_back(machine);
    }
    if (state != Step::COMPLETED && state != Step::REMOVED && state != Step::NOTRUN) return;
    if (!historyFile_.empty()) {
        *history = historyFile_;
        record->job_id = s.jobId;
        record->step_id = step;
        record->job_name = s.jobId;
        record->owner = s.owner;
        record->group = s.group;
        record->class_name = s.className;
        record->account = s.account;
        record->queue_date = s.queueDate;
        record->dispatch_time = s.dispatchTime;
        record->completion_date =
            historyClock_ ? historyClock_() : static_cast<int64_t>(time(nullptr));
        record->state = state;
        record->hosts = s.hosts;
    }
    // s refers into this entry, so the record has to be filled before it goes.
    sent_.erase(it);
}

// Held and stamped like a JobNew, but the central manager answers this one with two ints.
SimSchedd::Reply SimSchedd::recurringJobArrived(const std::vector<SimJob>& jobs, const Options& o) {
    const std::vector<SimJob> sent = stamped(jobs);
    hold(sent);
    Reply r = send(AllCommands::RecurringJobArrived, jobNewBytes(sent), 2, o);
    landed(sent);
    return r;
}

SimSchedd::Reply SimSchedd::startingJob(const std::string& step, const Options& o) {
    return report(AllCommands::StartingJob, stepIdPayload(step), o);
}

SimSchedd::Reply SimSchedd::jobStarted(const std::string& step, int64_t t, const Options& o) {
    return report(AllCommands::JobStarted, timedPayload(step, t), o);
}

SimSchedd::Reply SimSchedd::jobCompleted(const std::string& step, int64_t t, int code,
                                         const Options& o) {
    return report(AllCommands::JobCompleted,
                  frame(xdrString(step) + xdrInt(i64toi32(t)) + xdrInt(code)), o);
}

SimSchedd::Reply SimSchedd::jobRemoved(const std::string& step, int64_t t, const Options& o) {
    return report(AllCommands::JobRemoved, timedPayload(step, t), o);
}

SimSchedd::Reply SimSchedd::jobRejected(const std::string& step, int64_t t,
                                        const std::string& machine, const Options& o) {
    return report(AllCommands::JobRejected,
                  frame(xdrString(step) + xdrInt(i64toi32(t)) + xdrString(machine)), o);
}

SimSchedd::Reply SimSchedd::jobVacated(const std::string& step, int64_t t, int holdAndVacate,
                                       const Options& o) {
    // The version that decides the layout has to be the one the header will announce, so an
    // override in the options counts here too. For 201 and below the last int is left out.
    const int version = o.version > 0 ? o.version : version_;
    std::string body = xdrString(step) + xdrInt(i64toi32(t));
    if (version > 201) body += xdrInt(holdAndVacate);
    return report(AllCommands::JobVacated, frame(body), o);
}

SimSchedd::Reply SimSchedd::preemptedJob(const std::string& step, const Options& o) {
    return report(AllCommands::PreemptedJob, stepIdPayload(step), o);
}

SimSchedd::Reply SimSchedd::resumedJob(const std::string& step, const Options& o) {
    return report(AllCommands::ResumedJob, stepIdPayload(step), o);
}

}  // namespace qwpeers
