/*
 * Holds a job's identity and its list of steps, and sends and receives them as tagged fields.
 * encode writes the scalar fields, then the cluster information and the steps as nested records;
 * on the reading side decode builds those nested records, do_insert takes the scalars and
 * verify_content decides whether the result is acceptable. Each step points back to its job, and
 * addStep, removeStep and the destructor keep that pointer in line with the list. The step list
 * and the job record have separate locks; of the list methods only stepIds locks for itself, so
 * around the others the caller does.
 */
#include "model/Job.h"

#include <set>
#include <string>

#include "log/Log.h"
#include "model/ModelSpecs.h"

// When set, createNew calls this instead of making a plain Job. Jobs made by the context factory
// follow it too, since createJob goes through createNew.
Job::AllocFn Job::_allocFcn = nullptr;

namespace {
Context* createJob() {
    return Job::createNew();
}
struct Registrar {
    // The static object below runs this during static initialization, so both record types are
    // registered without a setup call.
    Registrar() {
        ContextFactory::add_context_allocator(model_type::JOB, createJob);
        ClusterInfo::registerFactory();
    }
} registrar;

bool isCoscheduled(Step* s) {
    return s->stepVars().flag(StepVars::COSCHEDULED);
}
}  // namespace

Job* Job::createNew() {
    return _allocFcn ? _allocFcn() : new Job;
}

Job::Job() : stepListLock_(1, 0, 0) {
    register_model_spec_names();
}

Job::~Job() {
    // Steps that somebody still holds outlive the job without it; the others
    // were never taken by anyone and go with it.
    while (Step* s = steps_.delete_first()) {
        // Cleared before the count is looked at, because a step that lives on would otherwise keep
        // a pointer to a destroyed job.
        s->setJob(nullptr);
        if (s->display_ref() == 0) delete s;
    }
}

QW_Type Job::sub_type() const {
    return model_type::JOB;
}

// Reads the digits after the last dot: a.b.17 gives 17. No dot, nothing after it, or another
// character among the digits, as in a.b.17x, gives 0.
int Job::number() const {
    int dot = name_.rfind('.');
    if (dot < 0 || dot + 1 >= name_.length()) return 0;
    int n = 0;
    for (int i = dot + 1; i < name_.length(); ++i) {
        char c = name_[i];
        // The bound is tested before multiplying so that n cannot overflow: the largest n let
        // through gives at most 214748363 * 10 + 9 = 2147483639, just under the int maximum. A
        // longer number gives 0.
        if (c < '0' || c > '9' || n > 214748363) return 0;
        n = n * 10 + (c - '0');
    }
    return n;
}

// Compares full ids from the front and returns the first match. No reference is taken, so the
// pointer is good just while the caller keeps the step from being removed and released.
Step* Job::findStep(const string& id) const {
    for (UiLink<Step>* l = steps_.first(); l; l = l->next) {
        if (l->element && l->element->id() == id) return l->element;
    }
    return nullptr;
}

// No get_ref is called here, so a step whose count is still 0 when the job is destroyed is deleted
// with it.
void Job::addStep(Step* step) {
    if (!step) return;
    UiLink<Step>* cur = nullptr;
    steps_.insert_last(step, cur);
    step->setJob(this);
}

int Job::removeStep(Step* step) {
    if (!step) return 0;
    UiLink<Step>* cur = nullptr;
    if (!steps_.delete_elem(step, cur)) return 0;
    // A step that has since been given to another job keeps that job. The step itself is not
    // deleted here, so a caller that drops it must see to its release.
    if (step->job() == this) step->setJob(nullptr);
    return 1;
}

void Job::stepListWriteLock(const char* caller) {
    dprintfx(dbg::LOCKING, "%s: Attempting to lock Step list lock on Job %s for write, value = %d",
             caller, name_.c_str(), stepListLock_.value());
    stepListLock_.p();
    dprintfx(dbg::LOCKING, "%s: Got Job's Step list write lock, value = %d", caller,
             stepListLock_.value());
}

void Job::stepListReadLock(const char* caller) {
    dprintfx(dbg::LOCKING, "%s: Attempting to lock Step list lock on Job %s for read, value = %d",
             caller, name_.c_str(), stepListLock_.value());
    stepListLock_.pr();
    dprintfx(dbg::LOCKING, "%s: Got Job's Step list read lock, value = %d", caller,
             stepListLock_.value());
}

void Job::stepListUnlock(const char* caller) {
    dprintfx(dbg::LOCKING, "%s: Releasing Step list lock on Job %s , value = %d", caller,
             name_.c_str(), stepListLock_.value());
    stepListLock_.v();
}

std::vector<string> Job::stepIds(const char* caller) {
    // The caller can walk the ids after the lock is released, but a step may be removed by then,
    // so a later findStep can return null for one of them.
    std::vector<string> ids;
    stepListReadLock(caller);
    for (UiLink<Step>* l = steps_.first(); l && l->element; l = l->next)
        ids.push_back(l->element->id());
    stepListUnlock(caller);
    return ids;
}

Step* Job::getFirstCoscheduleStep(UiLink<Step>*& cursor) {
    cursor = nullptr;
    return getNextCoscheduleStep(cursor);
}

Step* Job::getNextCoscheduleStep(UiLink<Step>*& cursor) {
    for (;;) {
        // The cursor also moves past steps that are not coscheduled, so the next call resumes
        // right behind the step returned last.
        Step* s = steps_.next(cursor);
        if (!s) return nullptr;
        if (isCoscheduled(s)) return s;
    }
}

void Job::contextLock(QwStream*) {
    const char* const caller = "virtual void Job::contextLock(QwStream*)";
    dprintfx(dbg::LOCKING, "%s: Attempting to lock Job %s for write, value = %d", caller,
             name_.c_str(), recordLock_.value());
    recordLock_.p();
    dprintfx(dbg::LOCKING, "%s: Got Job write lock, value = %d", caller, recordLock_.value());
}

void Job::contextReadLock(QwStream*) {
    const char* const caller = "virtual void Job::contextReadLock(QwStream*)";
    dprintfx(dbg::LOCKING, "%s: Attempting to lock Job %s for read, value = %d", caller,
             name_.c_str(), recordLock_.value());
    recordLock_.pr();
    dprintfx(dbg::LOCKING, "%s: Got Job read lock, value = %d", caller, recordLock_.value());
}

void Job::contextUnLock(QwStream*) {
    const char* const caller = "virtual void Job::contextUnLock(QwStream*)";
    dprintfx(dbg::LOCKING, "%s: Releasing lock on Job %s , value = %d", caller, name_.c_str(),
             recordLock_.value());
    recordLock_.v();
}

int Job::encode(QwStream& s) {
    using namespace model_route;
    static constexpr QW_Specification kFields[] = {
        job_spec::NAME,        job_spec::SCHEDD_HOST,  job_spec::OWNER,
        job_spec::QUEUE_DATE,  job_spec::SUBMIT_STAMP, job_spec::FLAGS,
        job_spec::INTERACTIVE, job_spec::SUBMIT_HOST,  job_spec::REMOTE_CLUSTER,
        job_spec::REMOTE_FLAG,
    };
    for (QW_Specification spec : kFields) {
        if (!route_variable(s, spec)) return 0;
    }
    // Left out when empty; a newly created job on the reading side then keeps its initial value.
    if (!jobCommandFile_.empty() && !route_variable(s, job_spec::JOB_COMMAND_FILE)) return 0;
    if (clusterInfo_ && !recordField(s, job_spec::CLUSTER_INFO, *clusterInfo_)) return 0;
    for (UiLink<Step>* l = steps_.first(); l && l->element; l = l->next) {
        // A step that may not travel on this stream is passed over without failing the job. If
        // none is left, verify_content on the receiving side refuses the job for having no steps.
        if (!s.mayRoute(*l->element)) continue;
        if (!recordField(s, job_spec::STEP, *l->element)) return 0;
    }
    return 1;
}

int Job::decode(QW_Specification spec, QwStream& s) {
    if (spec == job_spec::CLUSTER_INFO) {
        ClusterInfo* info = model_route::decodeRecord<ClusterInfo>(s, spec, "Job::decode");
        if (!info) return 0;
        // A repeated cluster record replaces the one before it, while each step record below is
        // appended to the list.
        clusterInfo_.reset(info);
        return 1;
    }
    if (spec != job_spec::STEP) return Context::decode(spec, s);
    Step* step = model_route::decodeRecord<Step>(s, spec, "Job::decode");
    if (!step) return 0;
    addStep(step);
    return 1;
}

Element* Job::fetch(QW_Specification spec) {
    switch (spec) {
        case job_spec::NAME:
            return Element::allocate_string(name_);
        case job_spec::SCHEDD_HOST:
            return Element::allocate_string(scheddHost_);
        case job_spec::OWNER:
            return Element::allocate_string(owner_);
        case job_spec::QUEUE_DATE:
            return Element::allocate_int64(queueDate_);
        case job_spec::SUBMIT_STAMP:
            return Element::allocate_int64(submitStamp_);
        case job_spec::FLAGS:
            return Element::allocate_int(static_cast<int>(flags_));
        case job_spec::INTERACTIVE:
            return Element::allocate_int(interactive_);
        case job_spec::SUBMIT_HOST:
            return Element::allocate_string(submitHost_);
        case job_spec::REMOTE_CLUSTER:
            return Element::allocate_string(remoteCluster_);
        case job_spec::REMOTE_FLAG:
            return Element::allocate_int(remoteFlag_);
        case job_spec::JOB_COMMAND_FILE:
            return Element::allocate_string(jobCommandFile_);
        // CLUSTER_INFO and STEP have no case here, because encode writes them as nested records
        // through recordField.
        default:
            return nullptr;
    }
}

int Job::do_insert(QW_Specification spec, Element* e) {
    using namespace model_route;
    switch (spec) {
        case job_spec::NAME:
            return toString(e, name_);
        case job_spec::SCHEDD_HOST:
            return toString(e, scheddHost_);
        case job_spec::OWNER:
            return toString(e, owner_);
        case job_spec::QUEUE_DATE:
            return toInt64(e, queueDate_);
        case job_spec::SUBMIT_STAMP:
            return toInt64(e, submitStamp_);
        case job_spec::FLAGS:
            return toUnsigned(e, flags_);
        case job_spec::INTERACTIVE:
            return toInt(e, interactive_);
        case job_spec::SUBMIT_HOST:
            return toString(e, submitHost_);
        case job_spec::REMOTE_CLUSTER:
            return toString(e, remoteCluster_);
        case job_spec::REMOTE_FLAG:
            return toInt(e, remoteFlag_);
        case job_spec::JOB_COMMAND_FILE:
            return toString(e, jobCommandFile_);
        default:
            return Context::do_insert(spec, e);
    }
}

int Job::verify_content() {
    if (name_.empty() || scheddHost_.empty() || owner_.empty()) {
        dprintfx(dbg::ERROR,
                 "Job: a job without a job id, schedd host or owner is refused (job \"%s\", "
                 "schedd \"%s\", owner \"%s\").\n",
                 name_.c_str(), scheddHost_.c_str(), owner_.c_str());
        return 0;
    }
    if (steps_.count() == 0) {
        dprintfx(dbg::ERROR, "Job: job %s without steps is refused.\n", name_.c_str());
        return 0;
    }
    // Step ids name their job, so that no two jobs share a step, and are
    // unique within it.
    std::string prefix = name_.str() + ".";
    std::set<std::string> ids;
    for (UiLink<Step>* l = steps_.first(); l && l->element; l = l->next) {
        std::string id = l->element->id().str();
        // The prefix ends in a dot so that job h.1 accepts step h.1.0 but refuses h.10.0, which
        // would match without the dot. The length test refuses an id that is the bare prefix with
        // nothing after the dot.
        if (id.size() <= prefix.size() || id.compare(0, prefix.size(), prefix) != 0) {
            dprintfx(dbg::ERROR, "Job: job %s holds step %s of another job; the job is refused.\n",
                     name_.c_str(), id.c_str());
            return 0;
        }
        // insert reports false for an id already seen. findStep returns the first match, so a
        // second step with the same id could not be reached by its id.
        if (!ids.insert(id).second) {
            dprintfx(dbg::ERROR, "Job: job %s holds step %s twice; the job is refused.\n",
                     name_.c_str(), id.c_str());
            return 0;
        }
    }
    return 1;
}
