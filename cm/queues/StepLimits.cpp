// The queued, idle and running limits of users, groups and class-user
// records: whether a step counts as queued (add_to_user), the user's own
// order of its steps kept by exchanging dispatch keys, the release of
// held-back steps, and the rescans when a running limit stops binding.
//
// Everything runs under the Queues lock. Repositioning holds the new step's
// lock and at most two others (the one being refiled and the next one);
// check_maxrunning locks the steps it marks one at a time, beside the lock of
// the step that left the running states, under the index lock of the
// schedd's steps when it walks them.
#include <ctime>
#include <utility>

#include "cm/queues/DstgSchedHelper.h"
#include "cm/queues/JobNotRunCommand.h"
#include "cm/queues/QueueState.h"
#include "cm/queues/StepQueueHelpers.h"
#include "cm/records/ClassRec.h"
#include "cm/records/GroupRec.h"
#include "cm/records/RecordChanges.h"
#include "cm/records/RecordState.h"
#include "cm/records/UserRec.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "thread/Clock.h"

using namespace stepq;

namespace {

const char* idOf(cmStep* s) {
    return s->id().c_str();
}

bool refiledWithKeys(cmStep* s) {
    int st = s->state();
    return st == Step::STATE_IDLE || st == Step::PREEMPTED || st == Step::PREEMPT_PENDING;
}

// A walk over a user's queue from one step towards the front or the back.
// The refiling between two steps does not touch this queue, so each step
// follows from the last on the same path; the path is found again from the
// root only when it no longer stands on the step it left.
class UserQueueWalk {
  public:
    UserQueueWalk(ClassStepQueue& q, bool before) : q_(q), before_(before) {}

    // The step before (or after) s; null when there is none or s is not there.
    cmStep* from(cmStep* s) {
        if (q_.current(p_) != s && q_.locate_value(p_, s) != s) return nullptr;
        return before_ ? q_.locate_previous(p_) : q_.locate_next(p_);
    }

  private:
    ClassStepQueue& q_;
    bool before_;
    BT_Path::NodePath p_{0, 5};
};

void intoNotQueued(cmStep* step) {
    if (step->classUserRec) step->classUserRec->not_queued_queue.enqueue(step, step);
    if (step->classGroupRec) step->classGroupRec->not_queued_queue.enqueue(step, step);
}

void evaluateSysprio(cmStep* step) {
    step->applySysprio(step->calculate_sysprio());
}

bool queueDumpOn() {
    return dprintf_flag_is_set(kQueueDump);
}

const char* const kReposition = "void cm::add_to_user(cmStep*)";

}  // namespace

// ---------------------------------------------------------------- shared counts

namespace stepq {

bool countedAsDependent(cmStep* step) {
    return !(step->cmFlags & cmStep::QUEUED_STEP) && step->hasFlag(Step::HAS_DEPENDENCY) &&
           !step->hasFlag(Step::NOT_QUEUED_BITS);
}

void uncountDependent(cmStep* step, bool settle) {
    if (UserRec* u = step->userRec) {
        --u->steps_queued;
        dprintfx(kQueueDump, "user %s steps_queued decremented to %d.\n", u->name, u->steps_queued);
        --u->dependent_steps_queued;
        dprintfx(kQueueDump, "user %s dependent_steps_queued decremented to %d.\n", u->name,
                 u->dependent_steps_queued);
    }
    if (GroupRec* g = step->groupRec) {
        --g->steps_queued;
        dprintfx(kQueueDump, "group %s steps_queued decremented to %d.\n", g->name,
                 g->steps_queued);
        --g->dependent_steps_queued;
        dprintfx(kQueueDump, "group %s dependent_steps_queued decremented to %d.\n", g->name,
                 g->dependent_steps_queued);
    }
    if (AuxClassRec* cu = step->classUserRec) {
        cu->decrementStepsQueued();
        cu->decrementDependentStepsQueued();
    }
    if (settle) step->clearFlag(Step::HAS_DEPENDENCY);
}

namespace {
// A change of one of the running counts against its limit (-1: none).
bool fellBelow(int before, int after, int limit) {
    return limit >= 0 && before >= limit && after < limit;
}
bool reached(int after, int limit) {
    return limit >= 0 && after >= limit;
}
}  // namespace

void increaseRunning(cmStep* step) {
    const char* const fn = "stepq::increaseRunning";
    if (cmMachine* m = step->scheddMachine) {
        m->lockMachine(fn);
        m->scheduled_jobs.increaseReal(1);
        bool binds = reached(m->scheduled_jobs.getReal(), m->max_jobs_scheduled);
        m->unlockMachine(fn);
        if (binds) step->cmFlags &= ~cmStep::BELOW_SCHEDD_LIMIT;
    }
    if (UserRec* u = step->userRec) {
        u->steps_running.increaseReal(1);
        if (reached(u->steps_running.getReal(), u->max_steps_running))
            step->cmFlags &= ~cmStep::BELOW_USER_LIMIT;
    }
    if (GroupRec* g = step->groupRec) {
        g->steps_running.increaseReal(1);
        if (reached(g->steps_running.getReal(), g->max_steps_running))
            step->cmFlags &= ~cmStep::BELOW_GROUP_LIMIT;
    }
    if (ClassRec* c = step->classRec) c->steps_running.increaseReal(1);
}

void decreaseRunning(cmStep* step) {
    const char* const fn = "stepq::decreaseRunning";
    if (cmMachine* m = step->scheddMachine) {
        m->lockMachine(fn);
        int before = m->scheduled_jobs.getReal();
        m->scheduled_jobs.decreaseReal(1);
        bool below = fellBelow(before, m->scheduled_jobs.getReal(), m->max_jobs_scheduled);
        m->unlockMachine(fn);
        if (below) step->cmFlags |= cmStep::BELOW_SCHEDD_LIMIT;
    }
    if (UserRec* u = step->userRec) {
        int before = u->steps_running.getReal();
        u->steps_running.decreaseReal(1);
        if (fellBelow(before, u->steps_running.getReal(), u->max_steps_running))
            step->cmFlags |= cmStep::BELOW_USER_LIMIT;
    }
    if (GroupRec* g = step->groupRec) {
        int before = g->steps_running.getReal();
        g->steps_running.decreaseReal(1);
        if (fellBelow(before, g->steps_running.getReal(), g->max_steps_running))
            step->cmFlags |= cmStep::BELOW_GROUP_LIMIT;
    }
    if (ClassRec* c = step->classRec) c->steps_running.decreaseReal(1);
}

int takeRunningLimitMarks(cmStep* step) {
    int marks = 0;
    if (step->cmFlags & cmStep::BELOW_SCHEDD_LIMIT) marks |= 1;
    if (step->cmFlags & cmStep::BELOW_USER_LIMIT) marks |= 2;
    if (step->cmFlags & cmStep::BELOW_GROUP_LIMIT) marks |= 4;
    step->cmFlags &= ~cmStep::BELOW_LIMIT_BITS;
    return marks;
}

}  // namespace stepq

// ---------------------------------------------------------------- add_to_user

namespace {

// The step's place in the dispatch order exchanged with the steps of its
// user (class-user queue order) that stand on the wrong side of it.
class Repositioning {
  public:
    Repositioning(QueueState& d, cmStep* s) : d_(d), s_(s), q_(s->classUserRec->queued_queue) {}

    void run() {
        dprintfx(kQueueDump, "New step id - %s, New StepCnt %d\n", idOf(s_),
                 static_cast<int>(s_->sequence));
        UserQueueWalk back(q_, true);
        cmStep* p = back.from(s_);
        if (p) {
            dprintfx(kQueueDump, "Previous step id - %s, Previous StepCnt %d\n", idOf(p),
                     static_cast<int>(p->sequence));
        }
        if (p && step_prio_compare(p, s_) > 0) {
            dprintfx(kQueueDump, "Reposition previous steps on system queues\n");
            cmStep* k = s_;
            while (p && step_prio_compare(p, k) > 0) {
                take(p, true);
                k = exchange(k, p);
                p = back.from(p);
            }
            finish(k);
        }
        UserQueueWalk on(q_, false);
        cmStep* n = on.from(s_);
        if (n) {
            dprintfx(kQueueDump, "Next step id - %s, Next StepCnt %d\n", idOf(n),
                     static_cast<int>(n->sequence));
        }
        if (n && step_prio_compare(n, s_) < 0) {
            dprintfx(kQueueDump, "Reposition following steps on system queues\n");
            cmStep* k = s_;
            while (n && step_prio_compare(n, k) < 0) {
                if (n->state() == Step::STATE_IDLE) {
                    take(n, false);
                    k = exchange(k, n);
                }
                n = on.from(n);
            }
            finish(k);
        }
    }

  private:
    // Locks o and takes it out of the queues ordered by the dispatch keys.
    void take(cmStep* o, bool any) {
        cmStep::writeLock(o, kReposition, __LINE__);
        if (!o->classGroupRec || !o->classGroupRec->queued_queue.dequeue(o))
            QW_QUEUE_FATAL("Step %s not in group class queue.", idOf(o));
        if (any ? refiledWithKeys(o) : true) d_.dequeue_step(o);
    }
    // o takes k's keys; k, unless it is the new step, goes back into the
    // queues and is let go. Answers o, the next to compare.
    cmStep* exchange(cmStep* k, cmStep* o) {
        QueueState::swap_key(k, o);
        if (k != s_) {
            if (k->classGroupRec && !k->classGroupRec->queued_queue.enqueue(k, k))
                QW_QUEUE_FATAL("Step %s already in group class queue.", idOf(k));
            if (refiledWithKeys(k)) d_.enqueue_step(k);
            cmStep::unlock(k, kReposition, __LINE__);
        }
        return o;
    }
    void finish(cmStep* k) {
        if (k == s_) return;
        k->enqueue_group();
        if (refiledWithKeys(k)) d_.enqueue_step(k);
        cmStep::unlock(k, kReposition, __LINE__);
    }

    QueueState& d_;
    cmStep* s_;
    ClassStepQueue& q_;
};

// 1. A step being decided is in none of its class queues yet, and its
// user and group count it.
void checkNotFiled(cmStep* step) {
    UserRec* u = step->userRec;
    GroupRec* g = step->groupRec;
    AuxClassRec* cu = step->classUserRec;
    AuxClassRec* cg = step->classGroupRec;
    if (cu && cu->queued_queue.contains(step))
        QW_QUEUE_FATAL("Step %s already in user class queue.", idOf(step));
    if (cu && cu->not_queued_queue.contains(step))
        QW_QUEUE_FATAL("Step %s already in user class not queued queue.", idOf(step));
    if (cg && cg->queued_queue.contains(step))
        QW_QUEUE_FATAL("Step %s already in group class queue.", idOf(step));
    if (cg && cg->not_queued_queue.contains(step))
        QW_QUEUE_FATAL("Step %s already in group class not queued queue.", idOf(step));
    if (u && u->total_steps == 0)
        QW_QUEUE_FATAL("User %s step count zero and step %s is queued.", u->name, idOf(step));
    if (g && g->total_steps == 0)
        QW_QUEUE_FATAL("Group %s step count zero and step %s is queued.", g->name, idOf(step));
}

// 2. The states in which a step does not count as queued.
bool notQueuedState(cmStep* step, int st) {
    switch (st) {
        case Step::REMOVE_PENDING:
        case Step::COMPLETED:
        case Step::REMOVED:
        case Step::CANCELED:
        case Step::NOTRUN:
        case Step::HOLD:
        case Step::DEFERRED:
        case Step::NOTQUEUED:
            return true;
        case Step::STATE_IDLE:
            return step->hasFlag(Step::SCHEDD_DOWN);
        default:
            return false;
    }
}

// 4. The job dependency: false when it is false and the step was marked not
// run; undetermined when it cannot be evaluated yet.
bool resolveJobDependency(cmStep* step, bool& undetermined) {
    if (step->hasFlag(Step::HAS_DEPENDENCY)) {
        if (step->cmFlags & cmStep::QUEUED_STEP)
            QW_QUEUE_FATAL("Unresolved dependent step %s was queued.", idOf(step));
        int value = 1;
        bool evaluable = step->dependency().empty() || step->dependencyCanBeEvaluated(&value);
        if (!evaluable) {
            dprintfx(kQueueDump, "Step %s not queued; dependency cannot yet be determined\n",
                     idOf(step));
            undetermined = true;
        } else if (!step->dependency().empty() && value == 0) {
            step->state(Step::NOTRUN);
            if (Job* job = step->JobStep::job())
                job->addAttribute(string("machine.") + step->name(), Element::allocate_string(""));
            step->clearFlag(Step::HAS_DEPENDENCY);
            char when[64] = {0};
            time_t now = static_cast<time_t>(Clock::now());
            if (!ctime_r(&now, when)) when[0] = '\0';
            for (char* c = when; *c; ++c)
                if (*c == '\n') *c = '\0';
            std::string text;
            dprintfToBuf(text, dbg::ALWAYS, 30, 19,
                         "%s: 7452-869 Step %s was marked \"not runnable\" at %s due to "
                         "dependency.\n",
                         qw_program_name(), idOf(step), when);
            step->messages(string(text.c_str()));
            if (cmMachine* schedd = step->scheddMachine) {
                schedd->queueSchedd(new JobNotRunCommand(step));
            }
            intoNotQueued(step);
            dprintfx(kQueueDump, "Step %s not run; dependency FALSE\n", idOf(step));
            return false;
        } else {
            step->clearFlag(Step::HAS_DEPENDENCY);
            dprintfx(kQueueDump, "Step %s to be queued; dependency TRUE\n", idOf(step));
        }
    }
    return true;
}

// 5a. An Idle step the max-queued limits of its user, group or class-user
// hold back: each limit that binds is flagged and logged.
bool heldByQueuedLimits(cmStep* step) {
    UserRec* u = step->userRec;
    GroupRec* g = step->groupRec;
    AuxClassRec* cu = step->classUserRec;
    const int d = step->hasFlag(Step::HAS_DEPENDENCY) ? 1 : 0;
    bool userOk = !u || u->test_maxqueued(d);
    bool groupOk = !g || g->test_maxqueued(d);
    bool classOk = !cu || cu->test_maxqueued(d);
    if (!(userOk && groupOk && classOk)) {
        if (u && !u->test_maxqueued(d)) {
            u->flags |= UserRec::AT_MAX_QUEUED;
            dprintfx(kQueueDump, "Step %s not queued; user %s at max queued.\n", idOf(step),
                     u->name);
            step->setFlag(0x20);
            dprintfx(kQueueDump,
                     "User %s queued %d & running %d steps, maximum %d queued & %d idle.\n",
                     u->name, u->steps_queued, u->running_steps, u->max_steps_queued,
                     u->max_steps_idle);
            dprintfx(kQueueDump,
                     "%d sys_preempted_steps_queued, %d user_preempted_steps_queued \n",
                     u->sys_preempted_steps_queued, u->user_preempted_steps_queued);
        }
        if (g && !g->test_maxqueued(d)) {
            g->flags |= GroupRec::AT_MAX_QUEUED;
            dprintfx(kQueueDump, "Step %s not queued; group %s at max queued.\n",
                     idOf(step), g->name);
            step->setFlag(0x40);
            dprintfx(kQueueDump,
                     "Group %s queued %d & running %d steps, maximum %d queued & %d "
                     "idle.\n",
                     g->name, g->steps_queued, g->running_steps, g->max_steps_queued,
                     g->max_steps_idle);
            dprintfx(kQueueDump,
                     "%d sys_preempted_steps_queued, %d user_preempted_steps_queued \n",
                     g->sys_preempted_steps_queued, g->user_preempted_steps_queued);
        }
        if (cu && !cu->test_maxqueued(d)) {
            dprintfx(kQueueDump,
                     "Step %s not queued; user %s at max queued for class %s.\n",
                     idOf(step), cu->ownerName(), cu->className());
            step->setFlag(0x80);
            cu->at_max_queued = 1;
        }
        return true;
    }
    return false;
}

// 5b and c. The step counts as queued for its user, group and class: false
// when its undetermined dependency keeps it in the not-queued queues.
bool countAsQueued(cmStep* step, bool undetermined) {
    UserRec* u = step->userRec;
    GroupRec* g = step->groupRec;
    AuxClassRec* cu = step->classUserRec;
    step->clearFlag(Step::NOT_QUEUED_BITS);
    if (u) {
        ++u->steps_queued;
        dprintfx(kQueueDump, "user %s steps_queued incremented to %d.\n", u->name,
                 u->steps_queued);
    }
    if (g) {
        ++g->steps_queued;
        dprintfx(kQueueDump, "group %s steps_queued incremented to %d.\n", g->name,
                 g->steps_queued);
    }
    if (cu) cu->incrementStepsQueued();
    if (undetermined) {
        intoNotQueued(step);
        if (u) {
            ++u->dependent_steps_queued;
            dprintfx(kQueueDump, "user %s dependent_steps_queued incremented to %d.\n", u->name,
                     u->dependent_steps_queued);
        }
        if (g) {
            ++g->dependent_steps_queued;
            dprintfx(kQueueDump, "group %s dependent_steps_queued incremented to %d.\n",
                     g->name, g->dependent_steps_queued);
        }
        if (cu) cu->incrementDependentStepsQueued();
        return false;
    }
    // c. Queued; a step held back gets its priority from the time it
    // was held back.
    step->cmFlags |= cmStep::QUEUED_STEP;
    if (step->queueDate < step->notQueuedTime) {
        step->queueDate = step->queueTime = step->notQueuedTime;
        step->QDate =
            i64toi32(step->notQueuedTime - static_cast<int64_t>(RecordState::the().start_time));
        evaluateSysprio(step);
        if (queueDumpOn()) {
            dprintfx(kQueueDump, "\n");
            dprintfx(kQueueDump, "Queues when setting sysprio in add_to_user:\n");
            RecordChanges::tell().showQueues(step);
            dprintfx(kQueueDump, "\n");
        }
    }
    return true;
}

}  // namespace

void QueueState::add_to_user(cmStep* step) {
    if (!step) return;
    AuxClassRec* cu = step->classUserRec;
    AuxClassRec* cg = step->classGroupRec;
    const int st = step->state();

    dprintfx(kQueueDump, "add_to_user: %s (%s) queued: %d.\n", idOf(step), Step::stateName(st),
             (step->cmFlags & cmStep::QUEUED_STEP) ? 1 : 0);
    checkNotFiled(step);

    if (notQueuedState(step, st)) {
        intoNotQueued(step);
        if (step->cmFlags & cmStep::QUEUED_STEP) unqueue_step(step);
        return;
    }

    // 3. Data staging.
    if (!DstgSchedHelper::theInstance()->evaluateDstgDependency(step)) return;

    bool undetermined = false;
    if (!resolveJobDependency(step, undetermined)) return;

    // 5.
    if (!(step->cmFlags & cmStep::QUEUED_STEP)) {
        if (st == Step::STATE_IDLE && heldByQueuedLimits(step)) {
            intoNotQueued(step);
            return;
        }
        if (!countAsQueued(step, undetermined)) return;
    }

    // 6.
    if (cu) {
        if (!cu->queued_queue.enqueue(step, step))
            QW_QUEUE_FATAL("Step %s already in user class queue.", idOf(step));
        Repositioning(*this, step).run();
    }
    if (cg && !cg->queued_queue.enqueue(step, step))
        QW_QUEUE_FATAL("Step %s already in group class queue.", idOf(step));
}

void QueueState::swap_key(cmStep* a, cmStep* b) {
    if (!a || !b || a == b) return;
    if (a->hasFlag(Step::SYSPRIO_FIXED) || b->hasFlag(Step::SYSPRIO_FIXED)) return;
    const int qa = a->q_sysprio();
    const int qb = b->q_sysprio();
    if (qa != qb) {
        a->setPrevQSysprio(qa);
        a->setQSysprio(qb);
        b->setPrevQSysprio(qb);
        b->setQSysprio(qa);
    }
    std::swap(a->queueTime, b->queueTime);
    std::swap(a->sequence, b->sequence);
}

// ---------------------------------------------------------------- release

void QueueState::unqueue_step(cmStep* step) {
    if (!step) return;
    step->cmFlags &= ~cmStep::QUEUED_STEP;
    UserRec* u = step->userRec;
    GroupRec* g = step->groupRec;
    AuxClassRec* cu = step->classUserRec;
    if (u) {
        --u->steps_queued;
        dprintfx(kQueueDump, "user %s steps_queued decremented to %d.\n", u->name, u->steps_queued);
    }
    if (g) {
        --g->steps_queued;
        dprintfx(kQueueDump, "group %s steps_queued decremented to %d.\n", g->name,
                 g->steps_queued);
    }
    if (cu) cu->decrementStepsQueued();
    if (u && (u->flags & UserRec::AT_MAX_QUEUED)) u->check_maxqueued_user();
    if (g && (g->flags & GroupRec::AT_MAX_QUEUED)) g->check_maxqueued_group();
    if (cu && cu->at_max_queued) cu->check_maxqueued();
}

void QueueState::addmax_step(cmStep* step) {
    const char* const fn = "void cm::addmax_step(cmStep*)";
    if (!step) return;
    cmStep::writeLock(step, fn, __LINE__);
    const bool dump = queueDumpOn();
    if (dump) {
        dprintfx(kQueueDump, "Adding maxqueued step %s to system queues\n", idOf(step));
        dprintfx(kQueueDump, "\n");
        dprintfx(kQueueDump, "Queues before adding maxqueued step\n");
        RecordChanges::tell().showQueues(step);
    }
    dequeue_step(step);
    if (step->state() != Step::STATE_IDLE)
        QW_QUEUE_FATAL("Step %s at max queued and not idle.", idOf(step));
    step->dequeue_usergroup_notqueued();
    const int64_t now = Clock::now();
    step->queueDate = step->queueTime = now;
    step->QDate = i64toi32(now - static_cast<int64_t>(RecordState::the().start_time));
    evaluateSysprio(step);
    add_to_user(step);
    enqueue_step(step);
    if (dump) {
        dprintfx(kQueueDump, "\n");
        dprintfx(kQueueDump, "Queues after adding maxqueued step\n");
        RecordChanges::tell().showQueues(step);
        dprintfx(kQueueDump, "\n");
    }
    cmStep::unlock(step, fn, __LINE__);
}

// ---------------------------------------------------------------- running limits

void QueueState::set_rescan_on(cmStep* step, void* exclude, void* extra) {
    if (!step || extra) {
        qwexcept(qw_format("Invalid entry to set_rescan_on (%p %p %p).", static_cast<void*>(step),
                           exclude, extra)
                     .c_str(),
                 "cm/Queues", __LINE__, 1);
        return;
    }
    if (step == exclude) return;
    const char* const fn = "static void cm::set_rescan_on(cmStep*, void*, void*)";
    cmStep::writeLock(step, fn, __LINE__);
    if (step->state() == Step::STATE_IDLE) {
        dprintfx(kDispatch, "Rescan needed for step %s\n", idOf(step));
        markRescan(step);
    }
    cmStep::unlock(step, fn, __LINE__);
}

void QueueState::check_maxrunning(cmStep* step) {
    if (!step) return;
    switch (step->queueState) {
        case Step::PENDING:
        case Step::STARTING:
        case Step::RUNNING:
        case Step::VACATE_PENDING:
            break;
        default:
            return;
    }
    // A limit that bound while the step held its place no longer does: the
    // steps it kept waiting are looked at again (also when several steps
    // left at once, or the limit was lowered meanwhile).
    const int marks = takeRunningLimitMarks(step);
    if ((marks & 1) && step->scheddMachine) {
        BT_Path::NodePath p(0, 5);
        step->scheddMachine->schedd_steppath.scan(
            p, [step](cmStep* s, void*, void*) { QueueState::set_rescan_on(s, step, nullptr); });
    }
    auto rescanRecords = [step](BTreePath<AuxClassRec, char>& records) {
        BT_Path::NodePath rp(0, 5);
        for (AuxClassRec* rec = records.locate_first(rp); rec; rec = records.locate_next(rp)) {
            BT_Path::NodePath sp(0, 5);
            for (cmStep* s = rec->queued_queue.locate_first(sp); s;
                 s = rec->queued_queue.locate_next(sp))
                QueueState::set_rescan_on(s, step, nullptr);
        }
    };
    if ((marks & 2) && step->userRec) rescanRecords(step->userRec->uclasses);
    if ((marks & 4) && step->groupRec) rescanRecords(step->groupRec->gclasses);
}
