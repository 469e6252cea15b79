/*
 * Keeps two counts per job in step with the lives of its steps and tells the daemon when they
 * reach zero. job_new raises both; job_completed lowers activeSteps and, at zero, reports the job
 * inactive; job_terminated lowers liveSteps and, at zero, takes the job out of jobpath. All three
 * change the counts under the job's own lock. The rest walks the unfinished coscheduled steps,
 * encodes a job into a buffer and checks the step states of a new job.
 */
#include "cm/records/cmJob.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "cm/records/CoscheduleSet.h"
#include "cm/records/RecordChanges.h"
#include "cm/records/RecordState.h"
#include "cm/records/StepStates.h"
#include "cm/records/cmStep.h"
#include "log/Fatal.h"
#include "log/Log.h"
#include "model/StepVars.h"
#include "thread/NamedLock.h"
#include "trans/AllCommands.h"

namespace {
constexpr const char* kJobNew = "cmJob::job_new";
constexpr const char* kJobCompleted = "cmJob::job_completed";
constexpr const char* kJobTerminated = "cmJob::job_terminated";

// Runs during static initialisation, so the library's job factory is set without a call from the
// program.
struct FactoryRegistrar {
    FactoryRegistrar() { cmJob::registerFactory(); }
} factoryRegistrar;
}  // namespace

bool step_finished(const Step* s) {
    switch (s->state()) {
        case Step::COMPLETED:
        case Step::REMOVED:
        case Step::CANCELED:
        case Step::NOTRUN:
            return true;
        default:
            return false;
    }
}

// The job's walk passes over finished steps: with members running, completed and idle, the result
// holds the first and the third. A finished step asked about is therefore missing from its own set
// while another member is unfinished.
std::vector<cmStep*> coschedule_set(cmStep* step) {
    std::vector<cmStep*> out;
    cmJob* job = (step->stepVars().flags() & StepVars::COSCHEDULED) ? step->job() : nullptr;
    if (job) {
        UiLink<Step>* cur = nullptr;
        for (Step* s = job->getFirstCoscheduleStep(cur); s; s = job->getNextCoscheduleStep(cur))
            if (auto* cs = dynamic_cast<cmStep*>(s)) out.push_back(cs);
    }
    // The result is never empty: a step that is not coscheduled, has no job or has no unfinished
    // member stands alone.
    if (out.empty()) out.push_back(step);
    return out;
}

cmJob* RecordState::allocJob() {
    return new cmJob;
}

void cmJob::registerFactory() {
    Job::_allocFcn = [] { return static_cast<Job*>(RecordState::allocJob()); };
}

int job_compare(void* a, void* b) {
    return static_cast<cmJob*>(a)->name().compare(static_cast<cmJob*>(b)->name());
}

// The second argument points to the id string itself, so a lookup needs no job record built for
// it.
int job_id_compare(void* a, void* b) {
    return static_cast<cmJob*>(a)->name().compare(*static_cast<string*>(b));
}

cmJob::cmJob() = default;

cmJob::~cmJob() = default;

int cmJob::get_ref(const char* label) {
    string who = string::format("%s(%p)", name().c_str(), static_cast<void*>(this));
    int count = Job::get_ref(label);
    dprintfx(dbg::REFCOUNT, "+REF(JOB): %s: count incremented to %d, label %s.", who.c_str(), count,
             label ? label : "NULL");
    return count;
}

int cmJob::rel_ref(const char* label) {
    // The name and address are copied while the job surely exists; after the release no member may
    // be read.
    string who = string::format("%s(%p)", name().c_str(), static_cast<void*>(this));
    int count = Job::rel_ref(label);  // may delete this
    dprintfx(dbg::REFCOUNT, "-REF(JOB): %s: count decremented to %d, label %s.", who.c_str(), count,
             label ? label : "NULL");
    return count;
}

void cmJob::lockJob(const char* fn) {
    dprintfx(dbg::LOCKING, " LOCK: Requested lock for cmJob for job %s in %s", name().c_str(), fn);
    recordLock_.p();
    dprintfx(dbg::LOCKING, " LOCK: Acquired lock for cmJob for job %s in %s", name().c_str(), fn);
}

void cmJob::unlockJob(const char* fn, bool newline) {
    // Traced before the release, so the name is still read under the lock.
    dprintfx(dbg::LOCKING,
             newline ? " LOCK: Released lock for cmJob for job %s in %s\n"
                     : " LOCK: Released lock for cmJob for job %s in %s",
             name().c_str(), fn);
    recordLock_.v();
}

void cmJob::job_new() {
    RecordChanges::tell().jobActive(this);
    lockJob(kJobNew);
    ++liveSteps;
    ++activeSteps;
    // Both figures serve the trace alone and stay 0 for a job without a step or a first node.
    int minInstance = 0;
    int tasks = 0;
    if (Step* first = firstStep()) {
        if (Node* n = first->node(0)) {
            minInstance = n->minInstances();
            tasks = n->initiatorCount();
        }
    }
    dprintfx(dbg::PARAMS, "Job %s has %d active steps, min_instance %d, tasks # is %d",
             name().c_str(), activeSteps, minInstance, tasks);
    unlockJob(kJobNew, true);
}

int cmJob::job_completed() {
    lockJob(kJobCompleted);
    int count = --activeSteps;
    dprintfx(dbg::PARAMS, "Job %s has %d active steps", name().c_str(), count);
    if (count < 0) QW_FATAL("Invalid active job count of %d for Job %s.", count, name().c_str());
    // With three steps admitted, the first two completions pass this by and the third reports the
    // job inactive.
    if (count == 0) {
        if (!RecordChanges::tell().jobInactive(this))
            QW_FATAL("Job %s already in inactive queue.", name().c_str());
        dprintfx(dbg::ALWAYS, "Job %s enqueued inactive", name().c_str());
    }
    unlockJob(kJobCompleted, true);
    return count;
}

void cmJob::job_terminated() {
    lockJob(kJobTerminated);
    // The old value is kept, so 1 marks the last live step; from 2 the count falls to 1 and the
    // index entry stays.
    int was = liveSteps--;
    if (was == 1) {
        RecordChanges::tell().jobGone(this);
        string key = name();
        // The index's reference goes; the step being terminated still holds
        // one, so the job outlives this call.
        if (!RecordState::the().jobpath.dequeue(&key)) {
            dprintfx(dbg::ALWAYS, "Job %s, at location %p, not in jobpath queue.", name().c_str(),
                     static_cast<void*>(this));
            QW_FATAL("Job %s, at location %p, not in jobpath queue.", name().c_str(),
                     static_cast<void*>(this));
        }
        dprintfx(dbg::PARAMS, "Job %s terminated", name().c_str());
    }
    unlockJob(kJobTerminated, true);
}

Step* cmJob::getFirstCoscheduleStep(UiLink<Step>*& cursor) {
    Step* s = Job::getFirstCoscheduleStep(cursor);
    while (s && step_finished(s)) s = Job::getNextCoscheduleStep(cursor);
    return s;
}

Step* cmJob::getNextCoscheduleStep(UiLink<Step>*& cursor) {
    Step* s = Job::getNextCoscheduleStep(cursor);
    while (s && step_finished(s)) s = Job::getNextCoscheduleStep(cursor);
    return s;
}

datum* cmJob::prepareMap(RouteFlag_t flag) {
    const char* const fn = "datum* cmJob::prepareMap(RouteFlag_t)";
    const char* txn = transaction_name(transaction_of(flag));
    auto* buffer = new (std::nothrow) datum;
    if (!buffer) {
        dprintfx(dbg::ALWAYS, "%s: SA: Unable to allocate a buffer to route %s data to for job %s.",
                 fn, txn, name().c_str());
        return nullptr;
    }
    // Declared outside the block because the stream ends with it, before the buffer is freed or
    // handed over.
    bool ok;
    {
        QwStream s(buffer, XDR_ENCODE);
        s.setRouteFlag(flag);
        s.setPeerVersion(QW_PROTOCOL_VERSION);
        contextReadLock(&s);
        ok = route(s) != 0;
        if (!ok) {
            dprintfx(dbg::ALWAYS, "%s: SA: Routing of %s data to buffer failed for job %s.", fn,
                     txn, name().c_str());
            s.setFree();
        }
        contextUnLock(&s);
    }
    if (!ok) {
        // The bytes and the datum are released differently, free() for the one and delete for the
        // other; deleting the datum alone would leak the bytes.
        free(buffer->data);
        delete buffer;
        return nullptr;
    }
    return buffer;
}

string cmJob::admissionFault() {
    string why;
    for (UiLink<Step>* l = steps().first(); l && l->element; l = l->next) {
        Step* s = l->element;
        // A negative answer marks a state that cannot be admitted. Each such step adds its own
        // line, so one answer names them all.
        if (Step::admittedState(s->state()) >= 0) continue;
        why += string::format("Step %s is reported %s (%d), a state no new step is taken in.\n",
                              s->id().c_str(), Step::stateName(s->state()),
                              static_cast<int>(s->state()));
    }
    return why;
}
