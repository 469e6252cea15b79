// The starting and preempt-pending step containers of the job-start
// collection: the dependency graph, its independence tests, the victims'
// locks, the detach operations and the preemption of one victim.
#include "cm/timeline/StepContainers.h"

#include <algorithm>
#include <vector>

#include "cm/records/ScaleAcrossStepData.h"
#include "cm/records/cmStep.h"
#include "cm/timeline/JobStartPreemptCollection.h"
#include "cm/timeline/TimelineServices.h"
#include "log/Log.h"
#include "model/Step.h"

namespace {

// Log mask for the dependency-graph messages in this code; the detach results and missing-entry
// messages use dbg::ALWAYS instead, so they appear without it.
constexpr uint64_t kBackfill = 0x100000;

// Lets a log line name a container whose step is null, since passing a null pointer to %s is
// undefined.
const char* idOf(const cmStep* s) {
    return s ? s->id().c_str() : "(null)";
}

const char* stateNameOf(const cmStep* s) {
    return s ? Step::stateName(s->state()) : "(null)";
}

// Takes the step's record lock exclusively. A null step is only logged and nothing is locked, so
// callers may pass a container's step untested. The line is the caller's, which tells apart call
// sites that share one label.
void lockVictim(cmStep* s, const char* label, int line) {
    if (!s) {
        dprintfx(dbg::LOCKING, "%s: Attempt to lock null Step exclusive at line %d\n", label,
                 line);
        return;
    }
    dprintfx(dbg::LOCKING, "%s-%d: Attempting to lock Step %s for write, value = %d\n", label,
             line, s->id().c_str(), s->recordLock().value());
    s->recordLock().p();
    dprintfx(dbg::LOCKING, "%s: Got Step write lock, value = %d\n", label,
             s->recordLock().value());
}

// Mirrors lockVictim, including the null case: a step that was never locked is not released
// either.
void unlockVictim(cmStep* s, const char* label, int line) {
    if (!s) {
        dprintfx(dbg::LOCKING, "%s: Attempt to release lock on null Step at line %d\n", label,
                 line);
        return;
    }
    dprintfx(dbg::LOCKING, "%s-%d: Releasing lock on Step %s , value = %d\n", label, line,
             s->id().c_str(), s->recordLock().value());
    s->recordLock().v();
}

const char* const kLockLabel = "void PreemptPendingCMStepContainer::lock_step()";
const char* const kUnlockLabel = "void PreemptPendingCMStepContainer::unlock_step()";

}  // namespace

// Orders victims by the address of their step alone, so two containers for one step count as the
// same entry and the order itself has no meaning. A container's step must not change while it is
// in a set ordered this way. std::less gives a total order even for unrelated pointers, which a
// plain < does not promise.
bool lt_pp_container_p::operator()(const PreemptPendingCMStepContainer* a,
                                   const PreemptPendingCMStepContainer* b) const {
    return std::less<const cmStep*>()(a->step, b->step);
}

// ---------------------------------------------------------------- starting

int StartingCMStepContainer::isIndependentDirectly() {
    // A Kestrane step also waits for its interfering partitions.
    if (step && step->jobType() == Step::JOB_KESTRANE && !step->interferingPartitions.empty() &&
        !step->interferingPartitionsAreFree())
        return 0;
    // One victim not yet preempted is enough to hold the step back; with an empty list the step is
    // independent.
    for (PreemptPendingPosition p : directDependencies)
        if (!(*p)->isPreempted()) return 0;
    return 1;
}

// The same test over the victims this step waits for without being their direct preemptor.
int StartingCMStepContainer::isIndependentIndirectly() {
    for (PreemptPendingPosition p : indirectDependencies)
        if (!(*p)->isPreempted()) return 0;
    return 1;
}

int StartingCMStepContainer::isIndependent() {
    if (!step) return 0;
    const int st = step->state();
    // Only an idle step, which would start, or a preempted one, which would resume, can be let go.
    // In any other state the answer is 0 whatever the lists say.
    if (st != Step::STATE_IDLE && st != Step::PREEMPTED) return 0;
    if (step->scaleAcross()) {
        // For a scale-across step the mark in its data decides and the dependency lists are not
        // consulted. The pointer and the mark are read under one hold of the lock; a step without
        // data counts as not independent.
        step->scaleAcrossLock.p();
        const bool mark = step->scaleAcrossData && step->scaleAcrossData->independent;
        step->scaleAcrossLock.v();
        dprintfx(kBackfill, "SA: step %s is %sindependent.\n", step->id().c_str(),
                 mark ? "" : "not ");
        return mark ? 1 : 0;
    }
    return isIndependentDirectly() == 1 ? isIndependentIndirectly() : 0;
}

// Locks the direct victims in list order and keeps them all locked on return. Indirect victims are
// not locked. The caller must pass the same skip to unlock_p_steps and leave directDependencies
// unchanged in between, or the releases will not match the locks taken.
void StartingCMStepContainer::lock_p_steps(cmStep* skip) {
    for (PreemptPendingPosition p : directDependencies) {
        cmStep* v = (*p)->step;
        if (v && v == skip) continue;
        lockVictim(v, kLockLabel, __LINE__);
    }
}

void StartingCMStepContainer::unlock_p_steps(cmStep* skip) {
    for (PreemptPendingPosition p : directDependencies) {
        cmStep* v = (*p)->step;
        if (v && v == skip) continue;
        unlockVictim(v, kUnlockLabel, __LINE__);
    }
}

// Drops the direct victims that are already preempted and frees their containers; the others stay
// listed. Pointers and positions of a dropped victim are invalid afterwards.
void StartingCMStepContainer::removePreemptSuccessDirectDependencies() {
    for (auto it = directDependencies.begin(); it != directDependencies.end();) {
        PreemptPendingPosition p = *it;
        PreemptPendingCMStepContainer* victim = *p;
        if (!victim->isPreempted()) {
            ++it;
            continue;
        }
        dprintfx(kBackfill, "BF PR:   removing direct preempt dependency %s\n", idOf(victim->step));
        // Must run while p is still valid: each indirect preemptor searches its own list for p and
        // reads the victim's step through it for the log. After this no starting step waits
        // indirectly on the container about to be freed.
        victim->removeIndirectPreemptorDependencies(p);
        owner_->preemptPendingSet().erase(p);
        // erase returns the next position, so the loop goes on without touching the removed entry.
        it = directDependencies.erase(it);
        // A deleted victim must not stay on the to-be-preempted list: its
        // start report would reach a freed container.
        owner_->removeToBePreempted(victim);
        delete victim;
    }
}

// Detaches this step from the graph. Preempted direct victims are freed first, so the loops below
// only reach containers that still exist. Direct victims not yet preempted stay in the
// collection's set, now without a direct preemptor. Self must be this container's own position, as
// the victims look it up in their lists.
void StartingCMStepContainer::removeAllDependencies(StartingPosition self) {
    removePreemptSuccessDirectDependencies();
    for (PreemptPendingPosition p : directDependencies) (*p)->removeDirectDependency();
    for (PreemptPendingPosition p : indirectDependencies) (*p)->removeIndirectDependency(self);
    directDependencies.clear();
    indirectDependencies.clear();
}

void StartingCMStepContainer::removeIndirectDependency(PreemptPendingPosition p) {
    for (auto it = indirectDependencies.begin(); it != indirectDependencies.end(); ++it) {
        if (*it != p) continue;
        dprintfx(dbg::ALWAYS, "BF PR: %s(s)->removeIndirectDependency(%s(p)) succeeded!\n",
                 idOf(step), idOf((*p)->step));
        // Erasing invalidates the iterator, so the function returns at once; one call removes at
        // most one entry.
        indirectDependencies.erase(it);
        return;
    }
    dprintfx(dbg::ALWAYS, "BF PR: %s(s)->removeIndirectDependency(%s(p)) did not find it!\n",
             idOf(step), idOf((*p)->step));
}

// Replaces the contents of out with the ids of the direct victims; indirect ones are left out.
void StartingCMStepContainer::buildPreemptWaitList(Vector<string>& out) {
    out.clear();
    for (PreemptPendingPosition p : directDependencies) out.insert((*p)->step->id());
}

void StartingCMStepContainer::print() {
    if (!dprintf_flag_is_set(0x120000)) return;
    dprintfx(kBackfill, "BF PR: starting step %s in %s\n", idOf(step), stateNameOf(step));
    dprintfx(kBackfill, "BF PR:   direct dep list:\n");
    for (PreemptPendingPosition p : directDependencies) (*p)->print();
    dprintfx(kBackfill, "BF PR:   indirect dep list:\n");
    for (PreemptPendingPosition p : indirectDependencies) (*p)->print();
}

// ---------------------------------------------------------------- victims

PreemptPendingCMStepContainer::PreemptPendingCMStepContainer(JobStartPreemptCollection* owner,
                                                             cmStep* s)
    : step(s), directPreemptor(owner->startingList().end()), owner_(owner) {}

// Reduces the method to 0 or 1: a preemptMethod of 3, for example, is reported as 1. preempt()
// reads the field itself to tell the methods apart.
int PreemptPendingCMStepContainer::getPreemptMethod() {
    return preemptMethod == 0 ? 0 : 1;
}

// The preempted flag decides before the state is looked at. Without it, a step that has ended
// counts as well as a preempted one, so a victim that finishes by itself also stops holding back
// its preemptors. A null step without the flag never counts.
bool PreemptPendingCMStepContainer::isPreempted() {
    if (preempted) return true;
    if (!step) return false;
    switch (step->state()) {
        case Step::PREEMPTED:
        case Step::COMPLETED:
        case Step::REMOVED:
        case Step::CANCELED:
        case Step::VACATED:
        case Step::TERMINATED:
            return true;
        default:
            return false;
    }
}

bool PreemptPendingCMStepContainer::isPreemptable() {
    if (!step) return false;
    const int st = step->state();
    return st == Step::RUNNING || st == Step::PENDING;
}

void PreemptPendingCMStepContainer::removeDirectDependency() {
    // The starting list's end() stands for "no direct preemptor", so directPreemptor must be
    // compared with it before it is dereferenced.
    directPreemptor = owner_->startingList().end();
}

void PreemptPendingCMStepContainer::removeIndirectDependency(StartingPosition s) {
    for (auto it = indirectPreemptors.begin(); it != indirectPreemptors.end(); ++it) {
        if (*it != s) continue;
        removeIndirectDependency(it);
        return;
    }
    dprintfx(dbg::ALWAYS, "BF PR: %s(p)->removeIndirectDependency(%s(s)) not found\n", idOf(step),
             idOf((*s)->step));
}

void PreemptPendingCMStepContainer::removeIndirectDependency(
    std::list<StartingPosition>::iterator entry) {
    // Logged before the erase, because entry can no longer be read after it.
    dprintfx(dbg::ALWAYS, "BF PR: %s(p)->removeIndirectDependency(%s(s)) succeeded!\n",
             idOf(step), idOf((**entry)->step));
    indirectPreemptors.erase(entry);
}

void PreemptPendingCMStepContainer::removeIndirectPreemptorDependencies(
    PreemptPendingPosition self) {
    // Each call changes the starting step's list, not the one walked here, so this list can be
    // cleared in one go afterwards.
    for (StartingPosition s : indirectPreemptors) (*s)->removeIndirectDependency(self);
    indirectPreemptors.clear();
}

// Holds the victim's write lock from the state test to the order, so callers must not already hold
// that lock. A step that is starting or resuming is put off, a running or pending one is preempted
// now, and any other state is only logged.
void PreemptPendingCMStepContainer::preempt(const char* reason) {
    lockVictim(step, kLockLabel, __LINE__);
    if (!step) return;
    const int st = step->state();
    if (st == Step::STARTING || st == Step::RESUME_PENDING) {
        // Preempted when it reports that it started or resumed.
        owner_->addToBePreemptedStep(this);
        unlockVictim(step, kUnlockLabel, __LINE__);
        return;
    }
    if (isPreemptable()) {
        // A given reason takes precedence over the direct preemptor's id; with neither, the
        // recorded id is empty.
        string by;
        if (reason)
            by = reason;
        else if (directPreemptor != owner_->startingList().end())
            by = (*directPreemptor)->step->id();
        step->setPreemptingStepId(by);
        TimelineServices* services = TimelineServices::get();
        switch (preemptMethod) {
            case 0:
                if (services)
                    services->preemptNoHold(step, services->clusterPreemptionSetting() == 3);
                break;
            // The last argument of terminate is not the method number: methods 1, 2, 3 and 4 pass
            // 1, 0, 3 and 2.
            case 1:
                step->terminate("Quernwright", 1);
                break;
            case 2:
                step->terminate("Quernwright", 0);
                break;
            case 3:
                step->terminate("Quernwright", 3);
                break;
            case 4:
                step->terminate("Quernwright", 2);
                break;
            default:
                break;
        }
        dprintfx(kBackfill, "BF PR: step preempted %s with state = %s\n", step->id().c_str(),
                 stateNameOf(step));
    } else {
        dprintfx(kBackfill, "BF PR: step %s state %s != R/P/MP/ST so cannot preempt.\n",
                 step->id().c_str(), stateNameOf(step));
    }
    unlockVictim(step, kUnlockLabel, __LINE__);
}

void PreemptPendingCMStepContainer::print() {
    dprintfx(kBackfill, "BF PR:     %s in state %s\n", idOf(step), stateNameOf(step));
    const bool none = directPreemptor == owner_->startingList().end();
    dprintfx(kBackfill, "BF PR:        Direct preemptor step:   %s\n",
             none ? "(none)" : idOf((*directPreemptor)->step));
    dprintfx(kBackfill, "BF PR:        Indirect preemptor list:\n");
    for (StartingPosition s : indirectPreemptors)
        dprintfx(kBackfill, "BF PR:         - indirect preemptor step = %s\n", idOf((*s)->step));
}

// ---------------------------------------------------------------- the collection's graph

JobStartPreemptCollection::~JobStartPreemptCollection() {
    // The collection owns the containers in both lists; the steps they point to are not deleted
    // here.
    for (PreemptPendingCMStepContainer* v : preemptPending_) delete v;
    for (StartingCMStepContainer* s : starting_) delete s;
}

PreemptPendingPosition JobStartPreemptCollection::findPreemptPendingStep(cmStep* step) {
    // The set compares steps only, so a temporary container with the wanted step is enough to
    // search with. It is never inserted.
    PreemptPendingCMStepContainer probe(this, step);
    return preemptPending_.find(&probe);
}

void JobStartPreemptCollection::removeToBePreempted(PreemptPendingCMStepContainer* victim) {
    auto it = std::find(toBePreempted_.begin(), toBePreempted_.end(), victim);
    // A victim that is not listed is left as it is, so callers need not check first. The container
    // itself is not freed here.
    if (it == toBePreempted_.end()) return;
    toBePreempted_.erase(it);
    victim->onToBePreemptedList = false;
}
