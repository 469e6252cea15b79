// The parts of the class, user and group records that reach into the steps
// they queue: the class scans, the rescan, the release walks that let
// held-back steps into the system queues, and a stand-in for that admission.
#include <unordered_set>

#include "cm/records/ScanSteps.h"
#include "cm/records/ClassRec.h"
#include "cm/records/GroupRec.h"
#include "cm/records/RecordChanges.h"
#include "cm/records/RecordState.h"
#include "cm/records/UserRec.h"
#include "cm/records/UserRecRelease.h"
#include "cm/records/cmStep.h"
#include "log/Fatal.h"
#include "log/Log.h"
#include "thread/Clock.h"

namespace {
constexpr uint64_t kQueueDump = 0x4000000;  // queue dumps and limit tests
}

void ClassRec::reconfig(ClassRec* rec, void* a, void* b) {
    if (!rec || a || b) {
        qwexcept(qw_format("Invalid entry to ClassRec::reconfig (%p %p %p).",
                           static_cast<void*>(rec), a, b)
                     .c_str(),
                 "cm/ClassRec", __LINE__, 1);
        return;
    }
    bool master = false;
    // A class without any stanza keeps its values and its rules.
    if (!rec->readStanza(true, &master)) return;
    rec->readPreemptClass();
    rec->readStartClass();
    bool have = (rec->flags & MASTER_NODE) != 0;
    if (master == have) return;
    rec->rescan_class();
    if (master) {
        rec->flags |= MASTER_NODE;
    } else {
        rec->flags &= ~MASTER_NODE;
    }
}

void ClassRec::scan(ClassRec* rec, void* steps, void* command) {
    if (!rec || !steps || !command) {
        qwexcept(qw_format("Invalid entry to ClassRec::scan (%p %p %p).", static_cast<void*>(rec),
                           steps, command)
                     .c_str(),
                 "cm/ClassRec", __LINE__, 1);
        return;
    }
    auto* out = static_cast<Vector<cmStep*>*>(steps);
    auto* check = static_cast<ScanSteps*>(command);
    for (ClassStepQueue* q : {&rec->waiting_queue, &rec->not_queued_queue}) {
        BT_Path::NodePath p(0, 5);
        for (cmStep* s = q->locate_first(p); s; s = q->locate_next(p)) {
            ScanSteps::update_step_list(s, out, check);
        }
    }
}

void ClassRec::rescan_class() {
    flags |= RESCAN;
    BT_Path::NodePath p(0, 5);
    for (cmStep* s = waiting_queue.locate_first(p); s; s = waiting_queue.locate_next(p)) {
        cmStep::writeLock(s, __PRETTY_FUNCTION__, __LINE__);
        s->rescanStamp = static_cast<double>(RecordState::microsSinceStart());
        cmStep::unlock(s, __PRETTY_FUNCTION__, __LINE__);
    }
}

namespace {

void defaultAdmit(cmStep* step) {
    RecordChanges::tell().stepMayBeAdmitted(step);
}

}  // namespace

void (*AuxClassRec::admitStep)(cmStep*) = defaultAdmit;

void held_step_counted_as_dependent(cmStep* step) {
    dprintfx(dbg::ALWAYS, "Step %s dependency cannot be evaluated yet.\n", step->id().c_str());
    step->notQueuedTime = Clock::now();
    step->clearFlag(Step::NOT_QUEUED_BITS);
    if (UserRec* u = step->userRec) {
        ++u->steps_queued;
        dprintfx(kQueueDump, "user %s steps_queued incremented to %d.\n", u->name, u->steps_queued);
        ++u->dependent_steps_queued;
        dprintfx(kQueueDump, "user %s dependent_steps_queued incremented to %d.\n", u->name,
                 u->dependent_steps_queued);
    }
    if (GroupRec* g = step->groupRec) {
        ++g->steps_queued;
        dprintfx(kQueueDump, "group %s steps_queued incremented to %d.\n", g->name,
                 g->steps_queued);
        ++g->dependent_steps_queued;
        dprintfx(kQueueDump, "group %s dependent_steps_queued incremented to %d.\n", g->name,
                 g->dependent_steps_queued);
    }
    if (AuxClassRec* cu = step->classUserRec) {
        cu->incrementStepsQueued();
        cu->incrementDependentStepsQueued();
    }
}

void release_held_step(cmStep* step) {
    int value = 0;
    if (step->dependencyCanBeEvaluated(&value)) {
        AuxClassRec::admitStep(step);
    } else {
        held_step_counted_as_dependent(step);
    }
}

void AuxClassRec::check_maxqueued() {
    // A step handed on once is not chosen again in this pass, even when the
    // queues did not take it: the pass always ends.
    std::unordered_set<cmStep*> handled;
    for (;;) {
        if (!test_maxqueued(0)) return;
        cmStep* chosen = nullptr;
        BT_Path::NodePath p(0, 5);
        for (cmStep* s = not_queued_queue.locate_first(p); s; s = not_queued_queue.locate_next(p)) {
            if (!s->hasFlag(Step::NOT_QUEUED_BITS) || handled.count(s)) continue;
            int d = s->hasFlag(Step::HAS_DEPENDENCY) ? 1 : 0;
            if (!test_maxqueued(d)) continue;
            if (s->userRec && !s->userRec->test_maxqueued(d)) continue;
            if (s->groupRec && !s->groupRec->test_maxqueued(d)) continue;
            chosen = s;
            break;
        }
        if (!chosen) {
            if (test_maxqueued(1)) at_max_queued = 0;
            return;
        }
        handled.insert(chosen);
        release_held_step(chosen);
    }
}

int UserRec::check_maxqueued_user() {
    if (!test_maxqueued(0)) return 0;
    dprintfx(kQueueDump, "User %s queued %d & running %d steps, maximum %d queued & %d idle.\n",
             name, steps_queued, running_steps, max_steps_queued, max_steps_idle);
    dprintfx(kQueueDump, "%d sys_preempted_steps_queued, %d user_preempted_steps_queued \n",
             sys_preempted_steps_queued, user_preempted_steps_queued);
    release_held_steps(
        *this, uclasses, [](cmStep* s) { return s->groupRec; },
        [](AuxClassRec* walked, cmStep*) { return walked; });
    if (test_maxqueued(1)) flags &= ~AT_MAX_QUEUED;
    return 0;
}

int GroupRec::check_maxqueued_group() {
    if (!test_maxqueued(0)) return 0;
    dprintfx(kQueueDump, "Group %s queued %d & running %d steps, maximum %d queued & %d idle.\n",
             name, steps_queued, running_steps, max_steps_queued, max_steps_idle);
    dprintfx(kQueueDump, "%d sys_preempted_steps_queued, %d user_preempted_steps_queued \n",
             sys_preempted_steps_queued, user_preempted_steps_queued);
    release_held_steps(
        *this, gclasses, [](cmStep* s) { return s->userRec; },
        [](AuxClassRec*, cmStep* s) { return s->classUserRec; });
    if (test_maxqueued(1)) flags &= ~AT_MAX_QUEUED;
    return 0;
}
