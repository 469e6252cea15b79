// The admission of new jobs. receive_steps runs on the listener thread of a
// JobNew, RecurringJobArrived or send-all answer: it reads the jobs up to
// the end marker, refuses at the door what no queue could file, marks the
// jobs the job index knows already and the steps of fast-path classes.
// process_received_steps runs on the dispatch thread when the scheduler
// takes the new-jobs list: it drops the jobs of schedds marked down,
// reconciles re-sent jobs with the steps known, files new jobs and their
// steps, and refuses at once the steps the scheduler cannot run.
//
// Locks: receive_steps takes only a machine's lock and "jobpath";
// process_received_steps runs under "new_jobs_list" and the Queues lock and
// takes, one at a time, a machine's lock, "jobpath", "global_steppath" and
// step write locks ("jobpath" before "global_steppath").
#include <algorithm>
#include <string>
#include <vector>

#include "cm/protocol/Admission.h"
#include "cm/protocol/CollectorCmd.h"
#include "cm/protocol/NegotiatorCmd.h"
#include "cm/protocol/ProtocolServices.h"
#include "cm/queues/PendingWork.h"
#include "cm/queues/QueueState.h"
#include "cm/records/RecordState.h"
#include "cm/records/SchedulerType.h"
#include "cm/records/UserRec.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/sched/DispatchState.h"
#include "cm/sched/Scheduler.h"
#include "config/ConfigStanza.h"
#include "config/ConfigTypes.h"
#include "config/QwCluster.h"
#include "config/QwConfig.h"
#include "log/Fatal.h"
#include "log/Log.h"
#include "thread/NamedLock.h"
#include "thread/TracedHold.h"
#include "trans/Machine.h"

namespace {

constexpr const char* kReceive =
    "int cm::receive_steps(QwStream&, Vector<cmJob*>*, int, const string&)";
constexpr const char* kProcess = "void cm::process_received_steps(Vector<cmJob*>*)";
constexpr const char* kAddStep = "void cm::add_step_queue(cmStep*)";
constexpr const char* kCheck = "void cm::check_new_steps(UiList<string>*)";
constexpr const char* kUpdate = "void cm::update_step_queue(cmStep*, cmStep*)";
constexpr uint64_t kQueueDump = 0x4000000;
constexpr uint32_t kStaging =
    StepVars::DSTG_WAIT | StepVars::DSTG_INBOUND | StepVars::DSTG_OUTBOUND;

// The daemon's parts the admission works on.
struct Parts {
    RecordState& records = RecordState::the();
    QueueState& queues = QueueState::the();
    PendingWork& pending = PendingWork::the();
    DispatchState& dispatch = DispatchState::the();
    ProtocolServices& services = ProtocolServices::the();
};

// A piece of another cluster's scale-across step, which comes through that
// cluster's schedd.
bool remotePiece(Job* job) {
    Step* first = job->firstStep();
    return first && first->stepVars().flag(StepVars::SCALE_ACROSS) &&
           first->stepVars().flag(StepVars::FROM_OTHER_CLUSTER);
}

cmMachine* findMachine(const string& name) {
    Machine* m = Machine::find_machine(name.c_str(), 1);
    auto* cmm = dynamic_cast<cmMachine*>(m);
    if (m && !cmm) m->rel_ref(kReceive);
    return cmm;
}

std::vector<cmStep*> stepsOf(Job* job) {
    std::vector<cmStep*> out;
    for (UiLink<Step>* l = job->steps().first(); l && l->element; l = l->next)
        if (auto* s = dynamic_cast<cmStep*>(l->element)) out.push_back(s);
    return out;
}

// A received step that is not admitted never held the job key its schedd
// wrote into it: it must not give that key back when it goes.
void forgetJobKeys(Job* job) {
    for (UiLink<Step>* l = job->steps().first(); l && l->element; l = l->next)
        l->element->setJobKey(Step::NO_JOB_KEY);
}

// Whether the step's class takes the fast path (its stanza, else the
// "default" class stanza).
bool fastPathClass(const string& className) {
    ConfigStanza* s = QwConfig::find_stanza(className.c_str(), config_type::CLASS);
    if (!s) s = QwConfig::find_stanza(QW_DEFAULT_STANZA, config_type::CLASS);
    if (!s) return false;
    bool fast = s->getBool("fast_path");
    s->rel_ref(kReceive);
    return fast;
}

// A new job that reports a step in a state no queue takes it in is refused
// whole: it is not admitted, and the schedd is told that its steps will not
// run and why. (A known job's steps are only reconciled, never refused.)
void refuseJob(cmJob* job, cmMachine* schedd, const string& why) {
    dprintfx(dbg::ALWAYS, "Job %s from schedd %s is refused:\n%s", job->name().c_str(),
             schedd ? schedd->name().c_str() : job->scheddHost().c_str(), why.c_str());
    for (cmStep* s : stepsOf(job)) {
        s->setMessages(why);
        if (schedd) schedd->queueSchedd(new JobNotRunCommand(s));
    }
    forgetJobKeys(job);
}

// The bounds on the steps the daemon holds (each costs it memory until it
// ends): a new job that would take its owner past MAX_QUEUED_STEPS_PER_USER,
// or the daemon past MAX_QUEUED_STEPS, is refused whole, saying which bound
// and how many steps are held. "" when it fits (or no bound is set).
string queuedBoundFault(cmJob* job, int newSteps) {
    QwCluster* cluster = QwConfig::this_cluster;
    if (!cluster) return string();
    const int perUser = cluster->max_queued_steps_per_user();
    const int inAll = cluster->max_queued_steps();
    const string& owner = job->owner();
    if (perUser >= 0) {
        UserRec* u = RecordState::userpath.locate_value(const_cast<char*>(owner.c_str()));
        const int held = u ? u->held_steps : 0;
        if (static_cast<long long>(held) + newSteps > perUser)
            return string::format(
                "The central manager holds %d job steps of user %s; the %d steps of job %s "
                "would pass the bound of %d steps per user (MAX_QUEUED_STEPS_PER_USER).\n",
                held, owner.c_str(), newSteps, job->name().c_str(), perUser);
    }
    if (inAll >= 0) {
        const int held = RecordState::held_steps;
        if (static_cast<long long>(held) + newSteps > inAll)
            return string::format(
                "The central manager holds %d job steps; the %d steps of job %s would pass its "
                "bound of %d steps (MAX_QUEUED_STEPS).\n",
                held, newSteps, job->name().c_str(), inAll);
    }
    return string();
}

}  // namespace

// ================================================================ reading

int Admission::receive_steps(QwStream& stream, Vector<cmJob*>* jobs, AllCommands transaction,
                             const string& sender) {
    const char* const fn = kReceive;
    Parts d;
    RecordState& records = d.records;
    stream.decode();
    int received = 0;
    for (;;) {
        Element* e = nullptr;
        if (!Element::route_decode(stream, e) || !e) {
            dprintfx(dbg::ALWAYS, "Cannot receive Job from schedd\n");
            return 0;
        }
        if (e->type() == QW_INTEGER) {
            e->deallocate();
            return 1;
        }
        auto* job =
            e->type() == QW_CONTEXT && e->sub_type() == 30 ? dynamic_cast<cmJob*>(e) : nullptr;
        if (!job) {
            dprintfx(dbg::ALWAYS,
                     "Encountered unrecognized element type attempting to receive Job from "
                     "schedd\n");
            Element::discard(e);
            return 0;
        }
        // As many jobs as any list of the stream may hold.
        if (++received > stream.maxCount()) {
            dprintfx(dbg::ALWAYS, "Cannot receive Job from schedd\n");
            dprintfx(dbg::ALWAYS, "More than %d jobs in one transaction.\n", stream.maxCount());
            forgetJobKeys(job);
            Element::discard(job);
            return 0;
        }
        cmMachine* schedd = findMachine(job->scheddHost());
        if (!schedd) {
            dprintfx(dbg::ALWAYS,
                     "Job %s discarded because get_machine returned NULL for the job's schedd "
                     "host, %s.\n",
                     job->name().c_str(), job->scheddHost().c_str());
            forgetJobKeys(job);
            Element::discard(job);
            return 0;
        }
        if (!remotePiece(job) && !isConfiguredMachine(job->scheddHost().str())) {
            // Any caller gets a machine record; only the cluster's own
            // schedds hand it jobs.
            dprintfx(dbg::ALWAYS,
                     "Job %s discarded because its schedd host, %s, is not a machine of the "
                     "cluster.\n",
                     job->name().c_str(), job->scheddHost().c_str());
            forgetJobKeys(job);
            Element::discard(job);
            schedd->rel_ref(fn);
            return 0;
        }
        if (!remotePiece(job) && job->scheddHost() != sender) {
            // A schedd hands in its own jobs only: the name a job gives for
            // its schedd is not the verified sender's.
            dprintfx(dbg::ALWAYS,
                     "Job %s discarded because its schedd host, %s, is not the schedd that sent "
                     "it, %s.\n",
                     job->name().c_str(), job->scheddHost().c_str(), sender.c_str());
            forgetJobKeys(job);
            Element::discard(job);
            schedd->rel_ref(fn);
            return 0;
        }
        if (transaction == AllCommands::RemoteSendAllJobs &&
            !d.services.receiveJobMaps(stream, job)) {
            // A remote schedd's answer carries each job's maps after it;
            // without them the rest of the answer cannot be read.
            dprintfx(dbg::ALWAYS, "Cannot receive the job maps of job %s.\n", job->name().c_str());
            forgetJobKeys(job);
            Element::discard(job);
            schedd->rel_ref(fn);
            return 0;
        }
        std::vector<cmStep*> steps = stepsOf(job);
        string key = job->name();
        TracedHold<> jobIndex(records.jobpath.lock(), HoldMode::EXCLUSIVE,
                              {" LOCK: Requested lock for jobpath in cm::receive_steps\n",
                               " LOCK: Acquired lock for jobpath in cm::receive_steps\n",
                               " LOCK: Released lock for jobpath in cm::receive_steps\n\n"});
        cmJob* known = records.jobpath.do_find(&key);
        const string fault = known ? string() : job->admissionFault();
        if (!fault.empty()) {
            // Refused at the door, out of the job index's lock.
        } else if (known) {
            if (job->isRemote() && job->submitStamp() != known->submitStamp()) {
                // Another cluster's job of the same id: it is not filed (the
                // admission finds the id taken and lets it go).
                dprintfx(dbg::ALWAYS,
                         "Duplicate job %s is a remote job that is not the same as the job "
                         "currently on the queue. It will be discarded\n",
                         job->name().c_str());
                // Its schedd is told to remove that copy.
                d.services.removeDuplicateRemoteJob(job->name(), schedd);
            } else if (transaction != AllCommands::RecurringJobArrived) {
                dprintfx(dbg::ALWAYS, "Job %s already in jobpath Btree\n", job->name().c_str());
                job->setFlag(Job::DUPLICATE);
            }
        } else {
            dprintfx(dbg::ALWAYS, "Job %s is to be put in jobpath Btree\n", job->name().c_str());
            job->clearFlag(Job::DUPLICATE);
            if (schedulerIs(scheduler_type::BACKFILL)) {
                bool staging = false;
                for (cmStep* s : steps)
                    if (s->stepVars().flags() & kStaging) staging = true;
                for (cmStep* s : steps) {
                    const string& cls = s->stepVars().className();
                    if (!staging && !s->stepVars().flag(StepVars::SCALE_ACROSS) &&
                        fastPathClass(cls)) {
                        dprintfx(dbg::ALWAYS, "Step %s belongs to fastpath class %s.\n",
                                 s->id().c_str(), cls.c_str());
                        s->fastPath = 1;
                        d.pending.fastpath_step_arrived = 1;
                    }
                }
            }
        }
        jobIndex.release();
        if (known) known->rel_ref(fn);
        if (!fault.empty()) {
            refuseJob(job, schedd, fault);
            Element::discard(job);
        } else {
            job->get_ref(fn);
            jobs->insert(job);
            dprintfx(dbg::TIMER, "@@@ JobNew jobid %s\n", job->name().c_str());
            dprintfx(0x28000, "Received Job %s from schedd, step count is %d \n",
                     job->name().c_str(), static_cast<int>(steps.size()));
            for (cmStep* s : steps)
                if (s->flags() != 0)
                    dprintfx(0x28000, "Step %s has _flags of %x \n", s->id().c_str(), s->flags());
        }
        schedd->rel_ref(fn);
    }
}

// ================================================================ admitting

namespace {

struct ById {
    bool operator()(const cmStep* a, const cmStep* b) const { return a->id().compare(b->id()) < 0; }
};

// Lets the received steps of a job that is not admitted go.
void releaseReceived(std::vector<cmStep*>& steps, const char* fn) {
    for (cmStep* s : steps) {
        s->setJobKey(Step::NO_JOB_KEY);
        s->rel_ref(fn);
    }
    steps.clear();
}

// The steps of a known recurring job's previous occurrence end.
void terminatePrevious(Parts& d, cmJob* known) {
    const char* const fn = kProcess;
    dprintfx(dbg::ALWAYS, "Terminating job %s\n", known->name().c_str());
    std::vector<string> ids;
    for (cmStep* s : stepsOf(known)) ids.push_back(s->id());
    for (string& id : ids) {
        dprintfx(dbg::LOCKING, "%s: Attempting to acquire read lock for global_steppath", fn);
        cmStep* s = d.records.global_steppath.find_r(&id);
        dprintfx(dbg::LOCKING, "%s: Acquired, and released read lock for global_steppath", fn);
        if (!s) {
            dprintfx(dbg::ALWAYS,
                     "Step %s was not terminated because it was not found in steppath queue.\n",
                     id.c_str());
            continue;
        }
        cmStep::writeLock(s, fn, __LINE__);
        if (s->state() != Step::TERMINATED) {
            d.queues.dequeue_step(s);
            s->state(Step::TERMINATED);
            d.queues.enqueue_step(s);
        }
        cmStep::unlock(s, fn, __LINE__);
        s->rel_ref(fn);
    }
}

// A step id that the daemon knows already, or that the schedd's own index
// holds, makes the job unfit to be filed: what names it is kept.
bool stepIdTaken(Parts& d, const std::vector<cmStep*>& steps, cmMachine* schedd, string* which) {
    for (cmStep* s : steps) {
        string id = s->id();
        cmStep* known = d.records.global_steppath.find_r(&id);
        if (!known && schedd) known = schedd->schedd_steppath.find_r(s);
        if (known) {
            known->rel_ref(kProcess);
            *which = id;
            return true;
        }
    }
    return false;
}

void admitJob(Parts& d, cmJob* job) {
    const char* const fn = kProcess;
    Step* first = job->firstStep();
    cmMachine* schedd = findMachine(job->scheddHost());
    if (!remotePiece(job)) {
        bool up = false;
        if (schedd) {
            schedd->lockMachine(fn);
            up = schedd->flagIsSet(cmMachine::SCHEDD_UP);
            schedd->unlockMachine(fn);
        }
        if (!up) {
            dprintfx(dbg::ALWAYS,
                     "%s: Schedd on %s has been marked down.  Job %s will be deleted.\n", fn,
                     job->scheddHost().c_str(), job->name().c_str());
            forgetJobKeys(job);
            if (schedd) schedd->rel_ref(fn);
            return;
        }
    }

    // 2. The steps in id order, each held here, and their ids.
    std::vector<cmStep*> steps = stepsOf(job);
    std::sort(steps.begin(), steps.end(), ById());
    std::vector<string> idText;
    for (cmStep* s : steps) {
        s->get_ref(fn);
        idText.push_back(s->id());
    }

    // 3. A recurring job's next occurrence replaces the previous one once
    // that one has finished.
    string key = job->name();
    cmJob* known = d.records.jobpath.find_r(&key);
    if (first && first->recurring() != 0 && known) {
        if (d.queues.inactive_queue.dequeue(known))
            terminatePrevious(d, known);
        else
            job->setFlag(Job::DUPLICATE);
    }
    if (known) known->rel_ref(fn);

    // 4. A duplicate only brings the known steps in line with its schedd.
    if (job->hasFlag(Job::DUPLICATE)) {
        for (cmStep* received : steps) {
            dprintfx(dbg::LOCKING,
                     " LOCK: Requested read lock for global_steppath in "
                     "cm::process_received_steps (duplicate) \n");
            string id = received->id();
            cmStep* mine = d.records.global_steppath.find_r(&id);
            dprintfx(dbg::LOCKING,
                     " LOCK: Acquired read lock for global_steppath in cm::process_received_steps "
                     "(duplicate)\n");
            dprintfx(dbg::LOCKING,
                     " LOCK: Released read lock for global_steppath in "
                     "cm::process_received_steps (duplicate) \n\n");
            if (mine) {
                Admission::update_step_queue(mine, received);
                d.services.processDuplicateScaleAcrossStep(mine, received);
                mine->rel_ref(fn);
            }
        }
        dprintfx(dbg::ALWAYS,
                 " Deleting duplicate job %s and its job steps in cm::process_received_steps.\n",
                 job->name().c_str());
        releaseReceived(steps, fn);
        forgetJobKeys(job);
        if (schedd) schedd->rel_ref(fn);
        return;
    }

    // 5. A new job. One that came as a known job's next occurrence has not
    // been looked at for its states yet.
    string fault = job->admissionFault();
    if (fault.empty()) fault = queuedBoundFault(job, static_cast<int>(steps.size()));
    if (!fault.empty()) {
        refuseJob(job, schedd, fault);
        releaseReceived(steps, fn);
        if (schedd) schedd->rel_ref(fn);
        return;
    }
    int filed;
    {
        WriteGuard g(d.records.jobpath.lock(), fn);
        filed = d.records.jobpath.do_enqueue(job, &key);
    }
    if (!filed) {
        dprintfx(dbg::ALWAYS,
                 "Job %s is a duplicate after all, its already in jobpath Btree. Duplicate job "
                 "ignored.\n",
                 job->name().c_str());
        dprintfx(dbg::ALWAYS,
                 "Deleting duplicate job %s and its job steps in cm::process_received_steps.\n",
                 job->name().c_str());
        releaseReceived(steps, fn);
        forgetJobKeys(job);
        if (schedd) schedd->rel_ref(fn);
        return;
    }
    // Its steps' ids must be free: a schedd that sends a step the daemon
    // holds under another job has this job refused, not filed.
    string taken;
    const bool refused = stepIdTaken(d, steps, schedd, &taken);
    if (schedd) schedd->rel_ref(fn);
    if (refused) {
        dprintfx(dbg::ALWAYS,
                 "Job %s is refused: its step %s is already known to the central manager.\n",
                 job->name().c_str(), taken.c_str());
        d.records.jobpath.dequeue(&key);
        releaseReceived(steps, fn);
        forgetJobKeys(job);
        return;
    }
    dprintfx(dbg::ALWAYS, "Job %s added to jobpath.\n", job->name().c_str());
    // The main cluster hands a scale-across job's data to its schedd before
    // the job is offered to the local clusters.
    d.services.sendJobMap(job);
    UiList<string> ids;
    for (size_t i = 0; i < steps.size(); ++i) {
        cmStep* s = steps[i];
        // The step binds its records (the job index's lock inside) before the
        // step index's lock is taken, as "jobpath" comes first.
        s->initialize();
        {
            WriteGuard g(d.records.global_steppath.lock(), fn);
            cmStep* present = d.records.global_steppath.do_find(&idText[i]);
            if (present)
                QW_FATAL("Step %s already in step queue, but its job object is not found.",
                         s->id().c_str());
            d.records.global_steppath.do_enqueue(s, &idText[i]);
        }
        dprintfx(dbg::ALWAYS, "Step %s added to global_steppath.\n", s->id().c_str());
        s->recordJobKey();
        Admission::add_step_queue(s);
        d.services.processNewScaleAcrossStep(s);
        d.pending.pending_work = 1;
        ids.insert_last(&idText[i]);
    }
    Admission::check_new_steps(&ids);
    ids.destroy();
    for (cmStep* s : steps) s->rel_ref(fn);
}

}  // namespace

void Admission::process_received_steps(Vector<cmJob*>* jobs) {
    if (!jobs) return;
    Parts d;
    for (int i = 0; i < jobs->size(); ++i)
        if (cmJob* job = (*jobs)[i]) admitJob(d, job);
}

void Scheduler::processNewJobs(std::vector<cmJob*>* out) {
    const char* const fn = "void Scheduler::processNewJobs(std::vector<cmJob*>*)";
    PendingWork* d = &PendingWork::the();
    dprintfx(dbg::TIMER, "processNewJobs: Entered\n");
    lock_write(d->new_jobs_lock, d->new_jobs_lock.name(), fn);
    Admission::process_received_steps(&d->new_jobs);
    const int n = d->new_jobs.size();
    for (int i = 0; i < n; ++i) {
        cmJob* job = d->new_jobs[i];
        if (out)
            out->push_back(job);
        else
            job->rel_ref(fn);
    }
    d->new_jobs.clear();
    lock_release(d->new_jobs_lock, d->new_jobs_lock.name(), fn);
    dprintfx(dbg::TIMER, "processNewJobs: Exiting(%d)\n", n);
}

// ================================================================ filing one step

void Admission::add_step_queue(cmStep* step) {
    const char* const fn = kAddStep;
    Parts d;
    step->get_ref(fn);
    cmMachine* schedd = step->scheddMachine;
    if (!schedd->schedd_steppath.enqueue(step, nullptr))
        QW_FATAL("Step %s already in schedd queue.", step->id().c_str());
    const bool dump = Printer::defPrinter().shows(kQueueDump);
    if (dump) {
        dprintfx(kQueueDump, "Adding new step %s to system\n", step->id().c_str());
        dprintfx(kQueueDump, "Queues before adding new step\n");
        dprintfx(kQueueDump, "\n");
        d.services.show_queues(step);
    }
    cmStep::writeLock(step, fn, __LINE__);
    d.queues.add_to_user(step);
    d.queues.enqueue_step(step);
    cmStep::unlock(step, fn, __LINE__);
    // A step re-sent after a restart brings back the preempted-window books
    // of its adapters (it locks its preemptor or preempted steps itself).
    step->recoveryStepWindowResources();
    if (dump) {
        dprintfx(kQueueDump, "\n");
        dprintfx(kQueueDump, "Queues after adding new step\n");
        d.services.show_queues(step);
        dprintfx(kQueueDump, "\n");
    }
    step->rel_ref(fn);
}

// ================================================================ what the scheduler cannot run

namespace {

struct Refusal {
    std::string reasons;
    std::vector<std::string> messages;
    void add(const char* reason, int number, const char* message) {
        reasons += reason;
        std::string text;
        dprintfToBuf(text, dbg::ALWAYS, 30, number, message, qw_program_name());
        messages.push_back(text);
    }
};

void holdAndDeferRows(cmStep* s, Refusal& r) {
    const char* const tasks = "The default scheduler does not support multiple tasks per node.\n";
    const char* const tasksMsg =
        "%1$s: 7452-852 The default scheduler does not support multiple tasks per node.\n";
    if (s->nodeCount() > 1) r.add(tasks, 3, tasksMsg);
    if (Node* n = s->node(0)) {
        for (int i = 0; i < n->tasksCount(); ++i) {
            Task* t = n->task(i);
            if (t && t->kind() != 1 && t->instances() > 1) {
                r.add(tasks, 3, tasksMsg);
                break;
            }
        }
    }
    if (s->adapterReqCount() > 1)
        r.add("The default scheduler does not support multiple adapter requirements.\n", 4,
              "%1$s: 7452-853 The default scheduler does not support multiple adapter "
              "requirements.\n");
    if (!s->taskGeometry().empty())
        r.add("The default scheduler does not support task geometry function.\n", 21,
              "%1$s: 7452-871 The default scheduler does not support task geometry function.\n");
    Job* job = s->JobStep::job();
    if (job && job->interactive() == 1)
        r.add("The default scheduler does not support interactive jobsteps.\n", 5,
              "%1$s: 7452-854 The default scheduler does not support interactive jobsteps.\n");
    if (s->blocking() != 0)
        r.add("The default scheduler does not support the blocking function.\n", 22,
              "%1$s: 7452-872 The default scheduler does not support the blocking function.\n");
    if (s->adapterReqCount() == 1) {
        AdapterReq* a = s->adapterReq(0);
        if (a && a->usageMode() == 1 && a->instances() > 1)
            r.add(
                "The default scheduler does not support adapter requests for more than one "
                "instance.\n",
                28,
                "%1$s: 7452-878 The default scheduler does not support adapter requests for "
                "more than one instance.\n");
    }
    if (s->stepVars().flag(StepVars::RESTART_SAME_NODE))
        r.add("The default scheduler does not support the restart on same node option.\n", 26,
              "%1$s: 7452-876 The default scheduler does not support the restart on same node "
              "option.\n");
}

}  // namespace

void Admission::check_new_steps(UiList<string>* ids) {
    const char* const fn = kCheck;
    if (schedulerIs(scheduler_type::API) || !ids) return;
    Parts d;
    TracedHold<> held(d.records.global_steppath.lock(), HoldMode::SHARED,
                      {" LOCK: Requested read lock for global_steppath in cm::check_new_steps \n",
                       " LOCK: Acquired read lock for global_steppath in cm::check_new_steps \n",
                       " LOCK: Released read lock for global_steppath in cm::check_new_steps "
                       "\n\n"});
    BTreeManager<cmStep, string>::NodePath path(0, 5);
    for (UiLink<string>* l = ids->first(); l && l->element; l = l->next) {
        cmStep* s = d.records.global_steppath.do_find(path, l->element);
        if (!s) continue;
        cmStep::writeLock(s, fn, __LINE__);
        if (s->state() != Step::STATE_IDLE && s->state() != Step::HOLD) {
            cmStep::unlock(s, fn, __LINE__);
            s->rel_ref(fn);
            continue;
        }
        dprintfx(dbg::ALWAYS,
                 "Checking Step %s for scheduler-specific limitations in cm::check_new_steps\n",
                 s->id().c_str());
        s->clearMessages();
        Refusal r;
        if (!s->run_mach)
            r.add("Cannot allocate storage for array of machines.\n", 1,
                  "%1$s: 7452-850 Cannot allocate storage for array of machines.\n");
        if (schedulerIs(scheduler_type::BACKFILL) &&
            i64toi32(s->stepVars().hardWallClockLimit()) == -1)
            r.add(
                "Wall_clock_limit not specified, but is required when using Backfill "
                "scheduler.\n",
                2,
                "%1$s: 7452-851 Wall_clock_limit not specified, but is required when using this "
                "scheduler.\n");
        if (schedulerIs(scheduler_type::HOLD_AND_DEFER)) holdAndDeferRows(s, r);
        if (!r.reasons.empty()) {
            dprintfx(dbg::ALWAYS,
                     "Step %s cannot be scheduled because of the following reasons: %s\n",
                     s->id().c_str(), r.reasons.c_str());
            for (const std::string& m : r.messages) s->messages(string(m.c_str()));
            if (cmMachine* schedd = s->scheddMachine) {
                schedd->queueSchedd(new JobNotRunCommand(s));
                dprintfx(dbg::ALWAYS,
                         "Sent JobNotRunCommand to schedd on %s for step %s that cannot be "
                         "scheduled.\n",
                         schedd->name().c_str(), s->id().c_str());
            }
            d.queues.dequeue_step(s);
            if (s->state() != Step::NOTRUN) s->state(Step::NOTRUN);
            d.queues.enqueue_step(s);
        } else if (s->hasFlag(Step::IMMEDIATE) && d.pending.immediate_steps_list.locate(s) < 0) {
            d.pending.immediate_steps_list.insert(s);
            dprintfx(dbg::ALWAYS, "Added Step %s to immediate_steps_list\n", s->id().c_str());
        }
        cmStep::unlock(s, fn, __LINE__);
        s->rel_ref(fn);
    }
}

// ================================================================ a re-sent step

namespace {

enum class Action { None, Log, Adopt };

Action actionFor(int known, int received) {
    switch (known) {
        case Step::STATE_IDLE:
        case Step::COMPLETED:
        case Step::REMOVED:
        case Step::CANCELED:
        case Step::NOTRUN:
            return Action::Log;
        case Step::PENDING:
            return received == Step::STATE_IDLE ? Action::None : Action::Adopt;
        case Step::STARTING:
            return received == Step::STATE_IDLE ? Action::Log : Action::Adopt;
        case Step::RUNNING:
            return received == Step::STATE_IDLE || received == Step::STARTING ? Action::Log
                                                                              : Action::Adopt;
        case Step::HOLD:
        case Step::DEFERRED:
        case Step::NOTQUEUED:
            return received == Step::STATE_IDLE ? Action::None : Action::Log;
        default:
            return Action::None;
    }
}

}  // namespace

void Admission::update_step_queue(cmStep* known, cmStep* received) {
    const char* const fn = kUpdate;
    Parts d;
    cmStep::writeLock(known, fn, __LINE__);
    if (known->hasFlag(Step::SCHEDD_DOWN)) {
        if (known->state() == Step::STATE_IDLE) {
            // A schedd that is down has its idle steps held back as Not
            // Queued; finding one Idle here is logged, and the step stays.
            dprintfx(dbg::ALWAYS, "Step %s schedd is down but step is IDLE.\n",
                     known->id().c_str());
        } else if (known->state() == Step::NOTQUEUED) {
            d.queues.dequeue_step(known);
            known->dequeue_usergroup_notqueued();
            dprintfx(dbg::ALWAYS, "Moving step %s to queued queue.\n", known->id().c_str());
            known->clearFlag(Step::SCHEDD_DOWN);
            d.queues.add_to_user(known);
            d.queues.enqueue_step(known);
            d.pending.pending_work = 1;
        }
        known->clearFlag(Step::SCHEDD_DOWN);
    }
    known->cmFlags &= ~cmStep::VERIFY;
    if (known->state() == Step::REMOVE_PENDING) {
        cmStep::unlock(known, fn, __LINE__);
        return;
    }

    // The states a schedd reports are settled as for a new step.
    const int reported = received->state();
    if (reported == Step::COMPLETE_PENDING || reported == Step::REJECT_PENDING)
        received->state(Step::RUNNING);
    else if (Step::admittedState(reported) >= 0)
        received->assignState(static_cast<Step::state_code>(Step::admittedState(reported)));
    const int mine = known->state();
    const int theirs = received->state();
    if (mine == theirs || mine > Step::NOTQUEUED) {
        cmStep::unlock(known, fn, __LINE__);
        return;
    }
    Action action = actionFor(mine, theirs);
    // A state that no queue files a step in is never taken over from a
    // schedd: the difference is logged and the daemon's state stays.
    if (action == Action::Adopt && Step::admittedState(theirs) < 0) action = Action::Log;
    if (action == Action::Log) {
        dprintfx(dbg::ALWAYS,
                 "Central Manager status (%d) for step %s differs from Schedd status (%d)\n", mine,
                 known->id().c_str(), theirs);
    } else if (action == Action::Adopt) {
        if (theirs == Step::COMPLETED) {
            known->setExitStatus(received->exitStatus());
            known->setExitCodeForDstgSteps();
        }
        dprintfx(dbg::ALWAYS, "Changing status of step %s from %d to %d.\n", known->id().c_str(),
                 mine, theirs);
        d.queues.dequeue_step(known);
        known->state(static_cast<Step::state_code>(theirs));
        if (d.dispatch.scheduler) d.dispatch.scheduler->manage_wallclockqueue(known);
        d.queues.enqueue_step(known);
        d.pending.pending_work = 1;
    }
    cmStep::unlock(known, fn, __LINE__);
}
