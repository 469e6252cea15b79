#include "cm/sched/StepDecision.h"

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

#include "cm/placement/Accumulator.h"
#include "cm/queues/PendingWork.h"
#include "cm/records/ClassRec.h"
#include "cm/records/MachineIndex.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
#include "cm/sched/GlobalQuotas.h"
#include "cm/sched/Hard.h"
#include "cm/sched/Scheduler.h"
#include "cm/timeline/JobStartPreemptCollection.h"
#include "cm/timeline/TimelineState.h"
#include "config/QwCluster.h"
#include "config/QwConfig.h"
#include "log/Log.h"
#include "model/StepVars.h"
#include "model/VirtualSpaces.h"

namespace {

constexpr uint64_t kTrace = dbg::TIMER;
const char* const kNoResourcesNow = "Not enough resources to start now.\n";

bool coscheduled(const cmStep* s) {
    return (s->stepVars().flags() & StepVars::COSCHEDULED) != 0;
}

// The members of the step's coscheduled set in the job's order, or the step
// alone.
std::vector<cmStep*> members(cmStep* step) {
    std::vector<cmStep*> out;
    cmJob* job = coscheduled(step) ? step->job() : nullptr;
    if (job) {
        UiLink<Step>* cur = nullptr;
        for (Step* s = job->getFirstCoscheduleStep(cur); s; s = job->getNextCoscheduleStep(cur))
            if (auto* cs = dynamic_cast<cmStep*>(s)) out.push_back(cs);
    }
    if (out.empty()) out.push_back(step);
    return out;
}

// Applies fn to the step, or, for a coscheduled set, to each member under
// its write lock with the step's own lock given up meanwhile.
template <class Fn>
void forSet(cmStep* step, const char* fn, Fn apply) {
    if (!coscheduled(step) || !step->job()) {
        apply(step);
        return;
    }
    step->recordLock().v();
    for (cmStep* m : members(step)) {
        m->recordLock().p();
        apply(m);
        m->recordLock().v();
    }
    dprintfx(dbg::LOCKING, "%s-%d: Attempting to lock Step %s for read_to_promote, value = %d\n",
             fn, __LINE__, step->id().c_str(), step->recordLock().value());
    step->recordLock().pr_promote();
}

string textf(const char* format, ...) __attribute__((format(printf, 1, 2)));
string textf(const char* format, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    return string(buf);
}

int64_t v0() {
    return virtual_spaces().instant(0);
}

bool preemptionEnabled() {
    QwCluster* c = QwConfig::this_cluster;
    const int support = c ? c->preemption_support() : 0;
    return support != 0 && support != 1;
}

}  // namespace

StepDecision::Settings* StepDecision::override_ = nullptr;

StepDecision::Settings StepDecision::settings() {
    if (override_) return *override_;
    Settings s;
    if (QwCluster* c = QwConfig::this_cluster) {
        s.sysprioThreshold = c->getInt("SYSPRIO_THRESHOLD_TO_IGNORE_STEP", INT_MIN);
        s.maxTopDogs = c->getInt("MAX_TOP_DOGS", 1);
    }
    return s;
}

void StepDecision::setQueryMessage(cmStep* step, const string& text, bool clear) {
    if (!step) return;
    forSet(step, "void Hard::setQueryMessage(cmStep*, string&, bool)", [&](cmStep* s) {
        if (clear) s->clearMessages();
        s->messages(text);
    });
}

void StepDecision::setConsideredAt(cmStep* step, int64_t t) {
    if (!step) return;
    forSet(step, "void Hard::setConsideredAt(cmStep*, long&)",
           [&](cmStep* s) { s->consideredAt(t); });
}

void Hard::addStaticReasons(cmStep* step) {
    if (!step) return;
    forSet(step, "void Hard::addStaticReasons(cmStep*)",
           [](cmStep* s) { s->setMessages(s->staticReasons); });
}

void Hard::clearQueryData(cmStep* step) {
    if (!step) return;
    // The schedd's job limit stays: only the schedd's reports clear it.
    forSet(step, "void Hard::clearQueryData(cmStep*)",
           [](cmStep* s) { s->clearFlag(GlobalQuotas::TASK_BITS | GlobalQuotas::JOB_BITS); });
}

StepDecision::Outcome StepDecision::decide(Hard& hard, cmStep* step, int& position, int64_t&,
                                           cmReservation* reservation) {
    const char* const fn =
        "void Hard::do_dispatching_schedule_step(cmStep*, int&, long&, "
        "cmReservation*)";
    MachineIndex& machines = MachineIndex::the();
    PendingWork& pending = PendingWork::the();
    TimelineState& timeline = TimelineState::the();
    const char* id = step->id().c_str();
    auto done = [&](Outcome o) {
        dprintfx(kTrace, "do_dispatching_schedule_step: Exiting(%d)\n", static_cast<int>(o));
        return o;
    };
    auto fastPathArrived = [&] {
        return hard.dispatch_interruptible.load() && pending.fastpath_step_arrived.load() != 0;
    };

    // 1.
    JobStartPreemptCollection* jsc = JobStartPreemptCollection::theInstance();
    dprintfx(kTrace, "do_dispatching_schedule_step: Entered\n");
    dprintfx(dbg::DISPATCH, "BF PR: do_dispatching considering %s\n", id);
    // 2.
    if (fastPathArrived()) {
        hard.dispatch_interrupted = true;
        dprintfx(dbg::DISPATCH,
                 "FASTPATH: do_dispatching() interrupted in location 1 (before schedule_step)\n");
        return done(INTERRUPTED);
    }
    // 3.
    if (step->cmFlags & cmStep::JUST_ARRIVED) {
        dprintfx(dbg::DISPATCH, "BF PR: do_dispatching skipping newly arrived step %s.\n", id);
        return done(SKIPPED);
    }
    // 4.
    if (step->topDog && !step->scaleAcross()) {
        dprintfx(dbg::DISPATCH,
                 "BF PR: do_dispatching skipping step %s because it is already a top dog.\n", id);
        return done(SKIPPED);
    }
    // 5.
    Hard::clearQueryData(step);
    SchedulingReasons::clear();
    virtual_spaces().setCurrent(0);
    // 6. Scale-across scheduling is not configured here: a scale-across
    // step cannot be scheduled by this cluster.
    QwCluster* cluster = QwConfig::this_cluster;
    if (step->scaleAcross() && !(cluster && cluster->multicluster())) {
        const string t(
            "This is a scale-across step but the current configuration does not support "
            "scale-across scheduling.\n");
        dprintfx(dbg::DISPATCH, "SA: Skipping step %s. %s", id, t.c_str());
        SchedulingReasons::addReason(t);
        setQueryMessage(step, t, true);
        setConsideredAt(step, v0());
        return done(REFUSED);
    }
    // 7.
    if (step->startingMark) {
        dprintfx(dbg::DISPATCH,
                 "BF PR: step %s is on the JobStartPreemptCollection, skipping it.\n", id);
        return done(SKIPPED);
    }
    // 8.
    const int state = step->state();
    if (state == Step::PREEMPT_PENDING) {
        dprintfx(dbg::DISPATCH,
                 "BF PR: do_dispatching_schedule_step(%s) skipping this PREEMPT_PENDING step.\n",
                 id);
        return done(SKIPPED);
    }
    if (state != Step::STATE_IDLE && state != Step::PREEMPTED) {
        dprintfx(dbg::ALWAYS,
                 "BF PR: do_dispatching expected step in PREEMPTED or IDLE state, but got step in "
                 "state %s; ignoring this step\n",
                 Step::stateName(step->state()));
        return done(SKIPPED);
    }
    const bool preempted = state == Step::PREEMPTED;
    const Settings set = settings();
    const int topDogs = timeline.countOfTopDogs();

    // 9. The class's preempt-class rules come with preemption: none yet.
    if (hard.machines_with_free_initiators == 0 && hard.machines_with_free_dstg_initiators == 0 &&
        topDogs >= set.maxTopDogs && !(step->scaleAcross() && step->topDog)) {
        dprintfx(dbg::ALWAYS,
                 "There are no machines with available initiators, skipping step %s.\n", id);
        Hard::addStaticReasons(step);
        setQueryMessage(step,
                        string(kNoResourcesNow) +
                            textf("This step can not become a top-dog. Global MAX_TOP_DOGS limit "
                                  "of %d reached.\n",
                                  set.maxTopDogs),
                        false);
        setConsideredAt(step, v0());
        return done(REFUSED);
    }
    // 10.
    if (step->q_sysprio() < set.sysprioThreshold) {
        const string t = textf(
            "Step %s can not be run because its q_sysprio (%d) is below the threshold (%d) "
            "specified by the SYSPRIO_THRESHOLD_TO_IGNORE_STEP keyword.\n",
            id, step->q_sysprio(), set.sysprioThreshold);
        dprintfx(dbg::DISPATCH, "%s", t.c_str());
        setQueryMessage(step, t, true);
        setConsideredAt(step, v0());
        return done(REFUSED);
    }
    // 11. Reservation binding comes with the reservations. 12.
    if (!hard.arrivedOccurrenceDispatchingTime(step, reservation)) return done(SKIPPED);
    // 13.
    if (topDogs == 0)
        dprintfx(dbg::DISPATCH, "BF PR: There are no top_dogs yet.\n");
    else
        dprintfx(dbg::DISPATCH, "BF PR: there are %d total top-dogs active.\n", topDogs);
    // 14.
    dprintfx(dbg::DISPATCH, "Looking at step %s\n", id);
    const int machineNumber = machines.machine_count;
    dprintfx(dbg::DISPATCH,
             "step %s's machine # %d, cmMachine's # %d, map time %d, domain_changed time %d\n", id,
             step->map_machine_count, machineNumber, static_cast<int>(step->vectorMapTime),
             static_cast<int>(hard.domain_changed_time.load()));
    // 15.
    if (preempted) {
        dprintfx(dbg::DISPATCH, "step %s is PREEMPTED.\n", id);
    } else {
        if (step->map_machine_count < machineNumber || step->vectorMapStale > 0 ||
            step->vectorMapTime <= hard.domain_changed_time.load())
            hard.create_vector_map(step);
        if (step->usableMachineCount == 0) {
            Hard::addStaticReasons(step);
            setConsideredAt(step, v0());
            return done(REFUSED);
        }
    }
    // 16.
    dprintfx(dbg::DISPATCH, "Scheduling step %s, index %d, NumberOfBits %d\n", id, position,
             hard.NumberOfBits);
    // 17.
    const bool startable =
        coscheduled(step) ? step->coscheduleStepStartable() : step->preemptedStepStartable();
    Accumulator* placement = nullptr;
    if (startable) {
        // 18.
        if (coscheduled(step))
            step->turnOnScheduleForNowOnCoscheduleStep();
        else
            step->scheduleNow = 1;
        // 20. Data-staging and scale-across placement come with their
        // schedulers; every step is placed by nodes here.
        placement = hard.schedule_step(step, 0);
        // 22.
        if (coscheduled(step))
            step->turnOffScheduleForNowOnCoscheduleStep();
        else
            step->scheduleNow = 0;
    }
    // 24.
    if (placement && preempted) {
        forSet(step, fn, [](cmStep* s) {
            s->usesPreemptedWindows = 0;
            s->setPreemptingStepId(string());
        });
    }
    // 25.
    if (fastPathArrived()) {
        if (placement) placement->rel_ref("fastPath interrupt");
        hard.dispatch_interrupted = true;
        dprintfx(dbg::DISPATCH,
                 "FASTPATH: do_dispatching() interrupted in location 2 (after schedule_step, "
                 "before virtual_assign)\n");
        return done(INTERRUPTED);
    }
    // 26.
    if (placement) {
        if (preempted) {
            dprintfx(dbg::LOCKING,
                     "%s-%d: Attempting to promote lock on Step %s to write, value = %d\n", fn,
                     __LINE__, id, step->recordLock().value());
            step->recordLock().promote();
            const int64_t now = v0();
            step->preemptLogName = string("N/A");
            step->preemptLogStart = now;
            step->preemptLogEnd = now;
            step->preemptLogKind = 1;
            step->preemptLogCode = 1;
            dprintfx(dbg::LOCKING, "%s-%d: Demoting lock on Step %s to read, value = %d\n", fn,
                     __LINE__, id, step->recordLock().value());
            step->recordLock().demote();
        } else {
            hard.virtual_assign_step(step, placement);
            step->setAccForJobStart(placement);
        }
        jsc->addStartingCMStep(step);
        placement->rel_ref("after step was started");
        return done(STARTED);
    }
    // 27. A step on its own has its messages made in one text, its static
    // reasons first, so that a long list of refusals is copied once; the
    // members of a coscheduled set each get theirs as before.
    // The long run of machine refusals that a full cluster gives many steps
    // is held once, shared by their messages.
    const bool single = !coscheduled(step) || !step->job();
    string s;
    if (single) s = step->staticReasons;
    s += kNoResourcesNow;
    std::shared_ptr<const string> lead;
    string rest;
    if (single)
        lead = SchedulingReasons::getSharedReport(rest);
    else
        SchedulingReasons::getReport(s);
    const bool preemption = preemptionEnabled();
    dprintfx(
        dbg::DISPATCH, "BF PR: NO SOLUTION IN V0 :-(. %s\n",
        preemption ? "Trying preemption, then top-dog" : "Preemption not enabled. Trying top-dog");
    // 28. Preemption is not built yet: it never finds a way.
    // 29. Nor is the top-dog search: a step that could become one finds no
    // future start.
    ClassRec* cls = step->classRec;
    const bool classRoom = !cls || cls->top_dogs < cls->max_top_dogs;
    const bool softBound = false;  // reservation binding comes with the reservations
    if (!reservation && !softBound && topDogs < set.maxTopDogs && classRoom) {
        if (hard.dispatch_interrupted.load()) return done(INTERRUPTED);
        if (single) {
            rest += "Not enough resources for this step as top-dog.\n";
            SchedulingReasons::getReport(rest);
            step->setMessages(std::move(s), std::move(lead), std::move(rest));
        } else {
            string t("Not enough resources for this step as top-dog.\n");
            SchedulingReasons::getReport(t);
            Hard::addStaticReasons(step);
            setQueryMessage(step, s, false);
            setQueryMessage(step, t, false);
        }
        setConsideredAt(step, v0());
        return done(WAITING);
    }
    // 30.
    string dtext;
    if (topDogs >= set.maxTopDogs)
        dtext = textf(
            "This step can not become a top-dog. Global MAX_TOP_DOGS limit of %d "
            "reached.\n",
            set.maxTopDogs);
    else if (!classRoom)
        dtext = textf(
            "This step can not become a top-dog. MAX_TOP_DOGS limit of %d reached for "
            "class \"%s\".\n",
            cls->max_top_dogs, cls->name);
    else if (reservation)
        dtext = string(
            "This step can not become a top-dog. No top-dogs are allowed for "
            "reservation-firm-bound steps.\n");
    if (!dtext.empty()) dprintfx(dbg::DISPATCH, "BF PR: %s", dtext.c_str());
    dprintfx(dbg::DISPATCH, "BF PR: Not enough resources for %s\n", id);
    if (single) {
        rest += "Not enough resources for this step to be backfilled.\n";
        rest += dtext;
        step->setMessages(std::move(s), std::move(lead), std::move(rest));
    } else {
        Hard::addStaticReasons(step);
        setQueryMessage(step, s, false);
        setQueryMessage(step, string("Not enough resources for this step to be backfilled.\n"),
                        false);
        setQueryMessage(step, dtext, false);
    }
    setConsideredAt(step, v0());
    return done(WAITING);
}
