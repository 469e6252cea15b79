// The data-staging job's steps and their dependencies: which step may be
// queued, and what the end of a step frees or terminates.
#include "cm/queues/DstgSchedHelper.h"

#include <sstream>
#include <string>
#include <vector>

#include "cm/queues/QueueState.h"
#include "cm/queues/StepQueueHelpers.h"
#include "cm/records/ClassRec.h"
#include "cm/records/RecordState.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
#include "config/QwCluster.h"
#include "config/QwConfig.h"
#include "log/Log.h"
#include "model/StepVars.h"

namespace {

constexpr uint64_t kDstg = 0x20000;

const char* idOf(const cmStep* s) {
    return s->id().c_str();
}

// The steps of the step's job in job order (the step alone without a job).
std::vector<cmStep*> jobSteps(cmStep* s) {
    std::vector<cmStep*> out;
    // A null step gives an empty list, which lets the lookups below accept null without a check of
    // their own.
    Job* job = s ? s->JobStep::job() : nullptr;
    if (!job) {
        if (s) out.push_back(s);
        return out;
    }
    for (UiLink<Step>* l = job->steps().first(); l && l->element; l = l->next)
        if (auto* cs = dynamic_cast<cmStep*>(l->element)) out.push_back(cs);
    return out;
}

// A step that has ended: completed, removed, cancelled, not run or
// terminated. A preempted step has not: it resumes.
bool ended(int state) {
    // Callers use this both to drop dependencies and to leave finished steps alone, so a state
    // added here changes what is freed and what is terminated.
    switch (state) {
        case Step::COMPLETED:
        case Step::REMOVED:
        case Step::CANCELED:
        case Step::NOTRUN:
        case Step::TERMINATED:
            return true;
        default:
            return false;
    }
}

// The ids of a dependency text, in order.
std::vector<std::string> idsOf(const string& text) {
    std::vector<std::string> out;
    // Splitting on white space means that an empty text and one of blanks only both give no ids.
    // Repeated ids are kept.
    std::istringstream in(text.str());
    std::string id;
    while (in >> id) out.push_back(id);
    return out;
}

}  // namespace

DstgSchedHelper* DstgSchedHelper::theInstance() {
    // Made once, whichever thread asks first.
    static DstgSchedHelper me;
    return &me;
}

// ---------------------------------------------------------------- the steps

bool DstgSchedHelper::isInbound(const cmStep* s) {
    return s && s->stepVars().flag(StepVars::DSTG_INBOUND);
}

bool DstgSchedHelper::isOutbound(const cmStep* s) {
    return s && s->stepVars().flag(StepVars::DSTG_OUTBOUND);
}

bool DstgSchedHelper::isApplication(const cmStep* s) {
    // The staging flags win: a step that has DSTG_WAIT together with an inbound or outbound flag
    // counts as a staging step, not as an application step.
    return s && s->stepVars().flag(StepVars::DSTG_WAIT) && !isInbound(s) && !isOutbound(s);
}

bool DstgSchedHelper::inDstgJob(cmStep* s) {
    for (cmStep* t : jobSteps(s))
        if (isInbound(t) || isOutbound(t) || isApplication(t)) return true;
    return false;
}

cmStep* DstgSchedHelper::getDstgInStep(cmStep* s) {
    std::vector<cmStep*> steps = jobSteps(s);
    // Only the front of the job is looked at; an inbound step further back is not found.
    return !steps.empty() && isInbound(steps.front()) ? steps.front() : nullptr;
}

cmStep* DstgSchedHelper::getDstgOutStep(cmStep* s) {
    for (cmStep* t : jobSteps(s))
        if (isOutbound(t)) return t;
    return nullptr;
}

cmStep* DstgSchedHelper::getDstgAppStep(cmStep* s) {
    // One that has ended (its owner removed it) is planned for no more.
    for (cmStep* t : jobSteps(s))
        if (isApplication(t) && !t->stepVars().dstgDependency().empty() && t->number() == 1 &&
            !ended(t->state()))
            return t;
    return nullptr;
}

int DstgSchedHelper::dstgTime() {
    QwCluster* c = QwConfig::this_cluster;
    // Without a cluster record the answer is just in time, the setting under which application
    // steps numbered 0 or 1 are not held.
    return c ? c->dstg_scheduling() : JIT;
}

int DstgSchedHelper::dstgMinSchedulingInterval() {
    QwCluster* c = QwConfig::this_cluster;
    return c ? c->dstg_min_scheduling_interval() : 0;
}

// ---------------------------------------------------------------- dependency texts

bool DstgSchedHelper::dependencyNames(const string& text, const string& id) {
    for (const std::string& t : idsOf(text))
        if (t == id.str()) return true;
    return false;
}

string DstgSchedHelper::dropFromDependency(const string& text, const string& id) {
    // The text is rebuilt with single blanks: dropping A from "A B A" gives "B", and dropping B
    // from that gives the empty text, which means that nothing is waited for.
    std::string out;
    for (const std::string& t : idsOf(text)) {
        if (t == id.str()) continue;
        if (!out.empty()) out += ' ';
        out += t;
    }
    return string(out);
}

// ---------------------------------------------------------------- dependencies

void DstgSchedHelper::hold(cmStep* step) {
    // A step lacking one of the two records is filed under the other only.
    if (step->classUserRec) step->classUserRec->not_queued_queue.enqueue(step, step);
    if (step->classGroupRec) step->classGroupRec->not_queued_queue.enqueue(step, step);
}

void DstgSchedHelper::verifyDstgDependencies(cmStep* step) {
    // An inbound step starts the chain and waits for nothing, so its text is left as it is.
    if (isInbound(step)) return;
    StepVars& vars = step->stepVars();
    for (cmStep* r : jobSteps(step)) {
        // Any ended state counts here, not just COMPLETED. An id that matches no ended step of the
        // job stays in the text and goes on holding the step.
        if (r == step || !ended(r->state())) continue;
        dprintfx(kDstg, "DSTG: removing %s from dstg dependencies of %s\n", idOf(r), idOf(step));
        if (dependencyNames(vars.dstgDependency(), r->id()))
            vars.setDstgDependency(dropFromDependency(vars.dstgDependency(), r->id()));
    }
}

int DstgSchedHelper::evaluateDstgDependency(cmStep* step) {
    const bool in = isInbound(step);
    const bool out = isOutbound(step);
    const bool app = isApplication(step);
    // Steps that have nothing to do with staging, and application steps with no dependency, leave
    // here before any text is touched.
    if (!in && !out && (!app || step->stepVars().dstgDependency().empty())) return 1;
    const int when = dstgTime();
    verifyDstgDependencies(step);
    // Taken after the ended steps were dropped, so it tells whether something is still
    // outstanding. The text is read again below for the same reason: it may just have become
    // empty.
    const bool waits = !idsOf(step->stepVars().dstgDependency()).empty();
    if (app && !step->stepVars().dstgDependency().empty()) {
        // Take an application step numbered 1 whose inbound step is still running. At submit it is
        // held and the answer is 0; just in time the answer is 1 and the window scheduling
        // decides. The same step numbered 2 is held under both settings.
        if (when == AT_SUBMIT) {
            if (!waits) return 1;
            // Queued under just-in-time staging before a reconfiguration:
            // it stops counting as queued and waits like any other.
            if (step->cmFlags & cmStep::QUEUED_STEP) {
                dprintfx(dbg::ALWAYS,
                         "DSTG: Unresolved dependent step %s was queued; it is held until its "
                         "inbound data staging step completes.\n",
                         idOf(step));
                // The step must stop counting as queued before it is filed as not queued, or it
                // would be in both places at once.
                QueueState::the().unqueue_step(step);
            }
            hold(step);
            return 0;
        }
        // Just in time: an application step numbered 0 or 1 is left to the
        // window scheduling.
        if (!waits || step->number() <= 1) return 1;
        hold(step);
        return 0;
    }
    // An inbound step is never held.
    if (!out) return 1;
    // An outbound step waits in the same way under both settings, until no id is left in its text.
    if (!waits) return 1;
    hold(step);
    return 0;
}

void DstgSchedHelper::requeue(cmStep* step) {
    const char* const fn = "int DstgSchedHelper::removeDstgDependency(cmStep*, cmStep*)";
    QueueState& queues = QueueState::the();
    // The write lock covers the whole move, so nobody who locks the step finds it half filed. The
    // caller must not hold this step's lock already.
    cmStep::writeLock(step, fn, __LINE__);
    // The step leaves its old places before it is filed again, so it is not filed twice. Filing it
    // afresh puts the question of evaluateDstgDependency anew, which is why this serves both to
    // free a step and to hold one again.
    queues.dequeue_step(step);
    step->leave_usergroup_queues();
    queues.add_to_user(step);
    queues.enqueue_step(step);
    cmStep::unlock(step, fn, __LINE__);
}

int DstgSchedHelper::removeDstgDependency(cmStep* dependent, cmStep* ended) {
    StepVars& vars = dependent->stepVars();
    // A step that does not name the ended one is left alone, so reporting the same end twice does
    // not queue it a second time.
    if (!dependencyNames(vars.dstgDependency(), ended->id())) return 0;
    vars.setDstgDependency(dropFromDependency(vars.dstgDependency(), ended->id()));
    // With "A B" the end of A leaves "B" and the step goes on waiting; only the end of B gets as
    // far as the refiling below.
    if (!idsOf(vars.dstgDependency()).empty()) return 0;
    // Only a step that waits is filed afresh; one that ended, or one on its
    // way already, just keeps its shorter text.
    switch (dependent->state()) {
        case Step::STATE_IDLE:
        case Step::NOTQUEUED:
        case Step::HOLD:
        case Step::DEFERRED:
            requeue(dependent);
            return 0;
        default:
            return 0;
    }
}

int DstgSchedHelper::checkDstgDependentSteps(cmStep* step) {
    // Nothing in the job waits for an outbound step, so its end frees no one.
    if (isOutbound(step)) return 1;
    const int state = step->state();
    if (isInbound(step)) {
        // Only a completed inbound step frees its dependents; any other end terminates them. The
        // step itself is passed over in both loops, because its write lock is already held and
        // would be taken again.
        if (state == Step::COMPLETED) {
            for (cmStep* t : jobSteps(step))
                if (t != step) removeDstgDependency(t, step);
        } else if (ended(state)) {
            // The data never arrived: what waits for it cannot run.
            const char* const fn = "int DstgSchedHelper::checkDstgDependentSteps(cmStep*)";
            Job* job = step->JobStep::job();
            // Copied before the loop so that each termination below is given the same owner; it is
            // empty when the step has no job.
            const string owner = job ? job->owner() : string();
            for (cmStep* t : jobSteps(step)) {
                if (t == step || ended(t->state())) continue;
                // Only steps that name this one are terminated; other unfinished steps of the job
                // go on.
                if (!dependencyNames(t->stepVars().dstgDependency(), step->id())) continue;
                cmStep::writeLock(t, fn, __LINE__);
                t->terminate(owner, 0);
                cmStep::unlock(t, fn, __LINE__);
            }
        }
    } else {
        // Any end of the application step lets the outbound step go, even a removal or a
        // cancellation, whereas a failed inbound step takes its dependents down with it.
        if (!ended(state)) return 1;
        dprintfx(kDstg, "DSTG: %s state is %s. Removing dependency of outbound step\n", idOf(step),
                 Step::stateName(state));
        if (cmStep* out = getDstgOutStep(step)) removeDstgDependency(out, step);
    }
    // The caller (the terminate handler) holds the step's write lock.
    if (step->schedWindow) removeSchedWindowForStep(step, StepLock::WRITE);
    return 1;
}

void DstgSchedHelper::reconfigured(int before, int after) {
    // Only this direction needs work here; for any other change the function does nothing.
    if (before != JIT || after != AT_SUBMIT) return;
    dprintfx(kDstg,
             "DSTG: JIT was changed to AT_SUBMIT upon reconfig. Current number of SchedWindows = "
             "%d\n",
             countOfSchedWindows());
    // The cluster must already report AT_SUBMIT by now: refiling the steps reads dstgTime(), and
    // under JIT an application step numbered 1 would simply be queued again.
    removeAllSchedWindows();
    holdWaitingApplicationSteps();
}

void DstgSchedHelper::holdWaitingApplicationSteps() {
    const char* const fn = "void DstgSchedHelper::holdWaitingApplicationSteps()";
    std::vector<cmStep*> waiting;
    BT_Path::NodePath p(0, 5);
    RecordState::the().global_steppath.scan(p, [&](cmStep* s, void*, void*) {
        // Only idle steps that count as queued and still name an id are picked. If the ids turn
        // out to belong to ended steps, the refiling drops them and the step stays queued.
        if (isApplication(s) && s->state() == Step::STATE_IDLE &&
            (s->cmFlags & cmStep::QUEUED_STEP) && !idsOf(s->stepVars().dstgDependency()).empty()) {
            // The reference keeps the step alive between the scan and its refiling; the loop below
            // gives it back.
            s->get_ref(fn);
            waiting.push_back(s);
        }
    });
    // The refiling is done after the scan, so that step locks are not taken and queues not changed
    // while the index is being walked.
    for (cmStep* s : waiting) {
        dprintfx(kDstg, "DSTG: %s waits for its inbound data staging step again.\n", idOf(s));
        requeue(s);
        s->rel_ref(fn);
    }
}
