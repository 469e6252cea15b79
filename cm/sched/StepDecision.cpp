#include "cm/sched/StepDecision.h"

#include "cm/reservation/ReservationSteps.h"

#include <atomic>
#include <climits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "cm/queues/DstgSchedHelper.h"
#include "cm/queues/PendingWork.h"
#include "cm/records/Accumulator.h"
#include "cm/records/ClassRec.h"
#include "cm/records/CoscheduleSet.h"
#include "cm/records/MachineIndex.h"
#include "cm/records/ScaleAcrossMain.h"
#include "cm/records/ScaleAcrossStepData.h"
#include "cm/records/StepNeighbours.h"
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
#include "model/StepScheduleResult.h"
#include "model/StepVars.h"
#include "model/VirtualSpaces.h"

namespace {

constexpr uint64_t kTrace = dbg::TIMER;
const char* const kNoResourcesNow = "Not enough resources to start now.\n";

bool coscheduled(const cmStep* s) {
    return (s->stepVars().flags() & StepVars::COSCHEDULED) != 0;
}

// Why the step's distribution left clusters out (its scale-across message).
string scaleAcrossMessage(cmStep* step) {
    string text;
    step->scaleAcrossLock.pr();
    if (step->scaleAcrossData) text = step->scaleAcrossData->distributionMessages;
    step->scaleAcrossLock.v();
    return text;
}

// Applies fn to the step, or, for a coscheduled set, to each member under
// its write lock with the step's own lock given up meanwhile. The decision
// holds its step shared, beside readers such as the job query that route
// it: a step held shared is changed under the write lock it is promoted to.
template <class Fn>
void forSet(cmStep* step, const char* fn, Fn apply) {
    if (!coscheduled(step) || !step->job()) {
        Semaphore& lock = step->recordLock();
        const bool upgrade = lock.upgradeHeld();
        const bool shared = upgrade || lock.reader_count() > 0;
        if (shared) lock.promote();
        apply(step);
        if (upgrade)
            lock.demoteToUpgrade();
        else if (shared)
            lock.demote();
        return;
    }
    step->recordLock().v();
    for (cmStep* m : coschedule_set(step)) {
        m->recordLock().p();
        apply(m);
        m->recordLock().v();
    }
    dprintfx(dbg::LOCKING, "%s-%d: Attempting to lock Step %s for read_to_promote, value = %d\n",
             fn, __LINE__, step->id().c_str(), step->recordLock().value());
    step->recordLock().pr_promote();
}

int64_t v0() {
    return virtual_spaces().instant(0);
}

// Why a step is refused at the cluster's limits, after its static reasons;
// made once for the limit.
const string& noRoomText(int maxTopDogs) {
    static thread_local int madeFor = INT_MIN;
    static thread_local string why;
    if (madeFor != maxTopDogs) {
        why = string(kNoResourcesNow) +
              qw_format("This step can not become a top-dog. Global MAX_TOP_DOGS limit "
                        "of %d reached.\n",
                        maxTopDogs);
        madeFor = maxTopDogs;
    }
    return why;
}

std::atomic<bool> g_refusalAtOnce{true};

bool preemptionEnabled() {
    QwCluster* c = QwConfig::this_cluster;
    const int support = c ? c->preemption_support() : 0;
    return support != 0 && support != 1;
}

}  // namespace

StepDecision::Settings* StepDecision::override_ = nullptr;

namespace {

// 9. No machine has a free initiator and no other top dog may be made.
bool atLimits(Hard& hard, cmStep* step, int topDogs, const StepDecision::Settings& set) {
    return hard.machines_with_free_initiators == 0 &&
           hard.machines_with_free_dstg_initiators == 0 && topDogs >= set.maxTopDogs &&
           !(step->scaleAcross() && step->topDog) && !on_scale_across_main();
}

}  // namespace

StepDecision::Settings StepDecision::settings() {
    if (override_) return *override_;
    Settings s;
    if (QwCluster* c = QwConfig::this_cluster) {
        s.sysprioThreshold = c->getInt("SYSPRIO_THRESHOLD_TO_IGNORE_STEP", INT_MIN);
        s.maxTopDogs = c->getInt("MAX_TOP_DOGS", 1);
    }
    return s;
}

namespace {
// The message a StagedMessage gathers on this thread.
struct Staged {
    cmStep* step = nullptr;
    bool clear = false;
    string text;
};
thread_local Staged* t_staged = nullptr;
}  // namespace

StepDecision::StagedMessage::StagedMessage(cmStep* step) {
    if (!t_staged && step) t_staged = new Staged{step, false, string()};
}

StepDecision::StagedMessage::~StagedMessage() {
    Staged* staged = t_staged;
    if (!staged) return;
    t_staged = nullptr;
    if (staged->clear || staged->text.length() > 0) {
        forSet(staged->step, "StepDecision::StagedMessage::~StagedMessage()", [&](cmStep* s) {
            if (staged->clear) s->clearMessages();
            s->messages(staged->text);
        });
    }
    delete staged;
}

void StepDecision::setQueryMessage(cmStep* step, const string& text, bool clear) {
    if (!step) return;
    if (t_staged && t_staged->step == step) {
        if (clear) {
            t_staged->clear = true;
            t_staged->text = text;
        } else {
            t_staged->text += text;
        }
        return;
    }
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

namespace {

// One step's decision in its named steps, in the order decide takes them;
// each answers the outcome that ends the decision, or nothing to go on.
class Decision {
  public:
    using Outcome = StepDecision::Outcome;

    Decision(Hard& hard, cmStep* step, int position, cmReservation* reservation)
        : hard_(hard),
          step_(step),
          position_(position),
          reservation_(reservation),
          id_(step->id().c_str()),
          pending_(PendingWork::the()),
          jsc_(JobStartPreemptCollection::theInstance()) {}

    static constexpr const char* kFn =
        "void Hard::do_dispatching_schedule_step(cmStep*, int&, long&, "
        "cmReservation*)";

    Outcome done(Outcome o) const {
        dprintfx(kTrace, "do_dispatching_schedule_step: Exiting(%d)\n", static_cast<int>(o));
        return o;
    }
    bool preempted() const { return preempted_; }
    // The data-staging scheduler decided the step itself.
    std::optional<Outcome> handled() const { return handled_; }
    bool fastPathArrived() const {
        return hard_.dispatch_interruptible.load() && pending_.fastpath_step_arrived.load() != 0;
    }

    // 2-8. A step the cycle passes over: a fast-path arrival, a newly
    // arrived step, a top dog, a scale-across step this cluster cannot
    // schedule, a step being started, one in a state the cycle does not
    // decide.
    std::optional<Outcome> passedOver();
    // 9, 10. The cluster's limits: no free initiators and no room for a top
    // dog, or a system priority below the threshold.
    std::optional<Outcome> refusedByLimits();
    // 11-15. The step's occurrence, the top dogs so far and its machine map,
    // made again when it is stale.
    std::optional<Outcome> mapped();
    // 16-22. The placement at the current instant (null: none), when the
    // step is startable.
    Accumulator* placed();
    // 24-26. A placement found: the step goes to the job-start coordination.
    Outcome started(Accumulator* placement);
    // 27-30. No placement: the step waits, with the message that tells why.
    Outcome waiting();

  private:
    Hard& hard_;
    cmStep* step_;
    const int position_;
    cmReservation* const reservation_;
    const char* const id_;
    PendingWork& pending_;
    JobStartPreemptCollection* const jsc_;
    bool preempted_ = false;
    std::optional<Outcome> handled_;
    StepDecision::Settings set_;
    int topDogs_ = 0;
};

std::optional<StepDecision::Outcome> Decision::passedOver() {
    // 2.
    if (fastPathArrived()) {
        hard_.dispatch_interrupted = true;
        dprintfx(dbg::DISPATCH,
                 "FASTPATH: do_dispatching() interrupted in location 1 (before schedule_step)\n");
        return StepDecision::INTERRUPTED;
    }
    // 3.
    if (step_->cmFlags & cmStep::JUST_ARRIVED) {
        dprintfx(dbg::DISPATCH, "BF PR: do_dispatching skipping newly arrived step %s.\n", id_);
        return StepDecision::SKIPPED;
    }
    // 4.
    if (step_->topDog && !step_->scaleAcross()) {
        dprintfx(dbg::DISPATCH,
                 "BF PR: do_dispatching skipping step %s because it is already a top dog.\n", id_);
        return StepDecision::SKIPPED;
    }
    // 5.
    StepScheduleResult::setCurrentSchedulePhase(0);
    Hard::clearQueryData(step_);
    SchedulingReasons::clear();
    virtual_spaces().setCurrent(0);
    // 6. Scale-across scheduling is not configured here: a scale-across
    // step cannot be scheduled by this cluster.
    QwCluster* cluster = QwConfig::this_cluster;
    if (step_->scaleAcross() && !(cluster && cluster->multicluster())) {
        const string t(
            "This is a scale-across step but the current configuration does not support "
            "scale-across scheduling.\n");
        dprintfx(dbg::DISPATCH, "SA: Skipping step %s. %s", id_, t.c_str());
        SchedulingReasons::addReason(t);
        StepDecision::setQueryMessage(step_, t, true);
        StepDecision::setConsideredAt(step_, v0());
        return StepDecision::REFUSED;
    }
    // 7.
    if (step_->startingMark) {
        dprintfx(dbg::DISPATCH,
                 "BF PR: step %s is on the JobStartPreemptCollection, skipping it.\n", id_);
        return StepDecision::SKIPPED;
    }
    // 8.
    const int state = step_->state();
    if (state == Step::PREEMPT_PENDING) {
        dprintfx(dbg::DISPATCH,
                 "BF PR: do_dispatching_schedule_step(%s) skipping this PREEMPT_PENDING step.\n",
                 id_);
        return StepDecision::SKIPPED;
    }
    if (state != Step::STATE_IDLE && state != Step::PREEMPTED) {
        dprintfx(dbg::ALWAYS,
                 "BF PR: do_dispatching expected step in PREEMPTED or IDLE state, but got step in "
                 "state %s; ignoring this step\n",
                 Step::stateName(step_->state()));
        return StepDecision::SKIPPED;
    }
    preempted_ = state == Step::PREEMPTED;
    set_ = StepDecision::settings();
    topDogs_ = TimelineState::the().countOfTopDogs();
    return std::nullopt;
}

std::optional<StepDecision::Outcome> Decision::refusedByLimits() {
    // 9. The class's preempt-class rules come with preemption: none yet.
    if (atLimits(hard_, step_, topDogs_, set_)) {
        dprintfx(dbg::DISPATCH,
                 "There are no machines with available initiators, skipping step %s.\n", id_);
        ++hard_.skipped_without_initiators;
        // Its static reasons, then why; a step that shows them already is
        // left alone.
        const string& why = noRoomText(set_.maxTopDogs);
        forSet(step_, "void Hard::addStaticReasons(cmStep*)",
               [&why](cmStep* s) { s->setMessagesUnlessSame(s->staticReasons, why); });
        StepDecision::setConsideredAt(step_, v0());
        return StepDecision::REFUSED;
    }
    // 10.
    if (step_->q_sysprio() < set_.sysprioThreshold) {
        const string t = qw_format(
            "Step %s can not be run because its q_sysprio (%d) is below the threshold (%d) "
            "specified by the SYSPRIO_THRESHOLD_TO_IGNORE_STEP keyword.\n",
            id_, step_->q_sysprio(), set_.sysprioThreshold);
        dprintfx(dbg::DISPATCH, "%s", t.c_str());
        StepDecision::setQueryMessage(step_, t, true);
        StepDecision::setConsideredAt(step_, v0());
        return StepDecision::REFUSED;
    }
    return std::nullopt;
}

std::optional<StepDecision::Outcome> Decision::mapped() {
    // 11. A recurring step runs in its occurrence only.
    if (step_->recurring() && step_->reservationBinding() == reservation_binding::SOFT)
        step_->setReservationBinding(reservation_binding::FIRM);
    // 12.
    if (!hard_.arrivedOccurrenceDispatchingTime(step_, reservation_)) return StepDecision::SKIPPED;
    // 13.
    if (topDogs_ == 0)
        dprintfx(dbg::DISPATCH, "BF PR: There are no top_dogs yet.\n");
    else
        dprintfx(dbg::DISPATCH, "BF PR: there are %d total top-dogs active.\n", topDogs_);
    // 14.
    dprintfx(dbg::DISPATCH, "Looking at step %s\n", id_);
    const int machineNumber = MachineIndex::the().machine_count;
    dprintfx(dbg::DISPATCH,
             "step %s's machine # %d, cmMachine's # %d, map time %d, domain_changed time %d\n", id_,
             step_->map_machine_count, machineNumber, static_cast<int>(step_->vectorMapTime),
             static_cast<int>(hard_.domain_changed_time.load()));
    // 15.
    if (preempted_) {
        dprintfx(dbg::DISPATCH, "step %s is PREEMPTED.\n", id_);
        return std::nullopt;
    }
    if (step_->map_machine_count < machineNumber || step_->vectorMapStale > 0 ||
        step_->vectorMapTime <= hard_.domain_changed_time.load())
        hard_.create_vector_map(step_);
    // The main cluster places a scale-across step over the other clusters'
    // machines, whatever its own can hold.
    if (step_->usableMachineCount == 0 && !on_scale_across_main()) {
        Hard::addStaticReasons(step_);
        StepDecision::setConsideredAt(step_, v0());
        return StepDecision::REFUSED;
    }
    return std::nullopt;
}

Accumulator* Decision::placed() {
    // 16.
    dprintfx(dbg::DISPATCH, "Scheduling step %s, index %d, NumberOfBits %d\n", id_, position_,
             hard_.NumberOfBits);
    if (StepScheduleResult::current()) StepScheduleResult::setCurrentSchedulePhase(1);
    // 17.
    const bool startable =
        coscheduled(step_) ? step_->coscheduleStepStartable() : step_->preemptedStepStartable();
    if (!startable) return nullptr;
    // 18.
    if (coscheduled(step_))
        step_->turnOnScheduleForNowOnCoscheduleStep();
    else
        step_->scheduleNow = 1;
    // A step bound firm that would outlast its reservation is not started.
    Accumulator* placement = nullptr;
    if (hard_.stepWCLLessThanReservationDuration(step_, 0)) {
        // 19. The claims of the reservation the step is decided in (or is
        // bound to soft) are lifted for the attempt.
        SimpleVector<ResourceAllocation*> lifted(0, 5);
        cmReservation* holding = nullptr;
        hard_.reservation_prepare_schedule_step(step_, reservation_, lifted, holding);
        // 20. A scale-across step is placed over the clusters by the
        // scale-across scheduling, never on this cluster's machines alone;
        // the steps of a data-staging job the data-staging scheduler
        // places itself.
        if (step_->scaleAcross()) {
            {
                // The scale-across decision waits for the other clusters.
                StepDecision::StagedMessage staged(step_);
                StepDecision::setQueryMessage(step_, scaleAcrossMessage(step_), true);
                hard_.schedule_scale_across_step(step_);
                string report;
                SchedulingReasons::getReport(report);
                StepDecision::setQueryMessage(step_, report, false);
            }
            StepDecision::setConsideredAt(step_, v0());
            handled_ = StepDecision::WAITING;
        } else if (DstgSchedHelper::inDstgJob(step_)) {
            const int rc = DstgSchedHelper::theInstance()->checkScheduleDstgStep(step_);
            if (rc != DstgSchedHelper::SCHEDULE_NORMALLY)
                handled_ =
                    rc == DstgSchedHelper::STARTED ? StepDecision::STARTED : StepDecision::WAITING;
        }
        if (!handled_) placement = hard_.schedule_step(step_, 0);
        // 21.
        hard_.reservation_post_schedule_step(lifted, holding);
    }
    // 22.
    if (coscheduled(step_))
        step_->turnOffScheduleForNowOnCoscheduleStep();
    else
        step_->scheduleNow = 0;
    return placement;
}

StepDecision::Outcome Decision::started(Accumulator* placement) {
    // 26.
    if (preempted_) {
        dprintfx(dbg::LOCKING,
                 "%s-%d: Attempting to promote lock on Step %s to write, value = %d\n", kFn,
                 __LINE__, id_, step_->recordLock().value());
        step_->recordLock().promote();
        const int64_t now = v0();
        step_->preemptLogName = string("N/A");
        step_->preemptLogStart = now;
        step_->preemptLogEnd = now;
        step_->preemptLogKind = 1;
        step_->preemptLogCode = 1;
        dprintfx(dbg::LOCKING, "%s-%d: Demoting lock on Step %s to read, value = %d\n", kFn,
                 __LINE__, id_, step_->recordLock().value());
        step_->recordLock().demote();
    } else {
        hard_.virtual_assign_step(step_, placement);
        step_->setAccForJobStart(placement);
    }
    jsc_->addStartingCMStep(step_);
    placement->rel_ref("after step was started");
    return StepDecision::STARTED;
}

StepDecision::Outcome Decision::waiting() {
    // 27. A step on its own has its messages made in one text, its static
    // reasons first, so that a long list of refusals is copied once; the
    // members of a coscheduled set each get theirs as before.
    // The long run of machine refusals that a full cluster gives many steps
    // is held once, shared by their messages.
    const bool single = !coscheduled(step_) || !step_->job();
    string s;
    if (single) s = step_->staticReasons;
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
    // 28. No fast-path step interrupts the preemption decision.
    if (preemption && !step_->scaleAcross() && step_->preemptedStepStartable()) {
        const bool interruptible = hard_.dispatch_interruptible.exchange(false);
        const bool preempting = hard_.schedule_step_using_preemption(step_);
        if (interruptible) hard_.dispatch_interruptible.store(true);
        if (preempting) return StepDecision::STARTED;
    }
    // 29.
    ClassRec* cls = step_->classRec;
    const bool classRoom = !cls || cls->top_dogs < cls->max_top_dogs;
    const bool softBound = step_->reservationBinding() == reservation_binding::SOFT;
    if (!reservation_ && !softBound && topDogs_ < set_.maxTopDogs && classRoom) {
        if (TopDog* dog = hard_.compute_top_dog_start_time(step_)) {
            if (preempted_) {
                dprintfx(dbg::LOCKING,
                         "%s-%d: Attempting to promote lock on Step %s to write, value = %d\n", kFn,
                         __LINE__, id_, step_->recordLock().value());
                step_->recordLock().promote();
                step_->preemptLogName = string("N/A");
                step_->preemptLogStart = v0();
                step_->preemptLogEnd = dog->getStartTime();
                step_->preemptLogKind = 1;
                step_->preemptLogCode = 1;
                dprintfx(dbg::LOCKING, "%s-%d: Demoting lock on Step %s to read, value = %d\n",
                         kFn, __LINE__, id_, step_->recordLock().value());
                step_->recordLock().demote();
            }
            const string t = qw_format("This%s step is a top-dog.\n", single ? "" : " coschedule");
            if (single) {
                rest += t;
                step_->setMessages(std::move(s), std::move(lead), std::move(rest));
            } else {
                Hard::addStaticReasons(step_);
                StepDecision::setQueryMessage(step_, s, false);
                StepDecision::setQueryMessage(step_, t, false);
            }
            StepDecision::setConsideredAt(step_, v0());
            return StepDecision::WAITING;
        }
        if (hard_.dispatch_interrupted.load()) return StepDecision::INTERRUPTED;
        if (single) {
            rest += "Not enough resources for this step as top-dog.\n";
            SchedulingReasons::getReport(rest);
            step_->setMessages(std::move(s), std::move(lead), std::move(rest));
        } else {
            string t("Not enough resources for this step as top-dog.\n");
            SchedulingReasons::getReport(t);
            Hard::addStaticReasons(step_);
            StepDecision::setQueryMessage(step_, s, false);
            StepDecision::setQueryMessage(step_, t, false);
        }
        StepDecision::setConsideredAt(step_, v0());
        return StepDecision::WAITING;
    }
    // 30.
    string dtext;
    if (topDogs_ >= set_.maxTopDogs)
        dtext = qw_format(
            "This step can not become a top-dog. Global MAX_TOP_DOGS limit of %d "
            "reached.\n",
            set_.maxTopDogs);
    else if (!classRoom)
        dtext = qw_format(
            "This step can not become a top-dog. MAX_TOP_DOGS limit of %d reached for "
            "class \"%s\".\n",
            cls->max_top_dogs, cls->name);
    else if (reservation_)
        dtext = string(
            "This step can not become a top-dog. No top-dogs are allowed for "
            "reservation-firm-bound steps.\n");
    if (!dtext.empty()) dprintfx(dbg::DISPATCH, "BF PR: %s", dtext.c_str());
    dprintfx(dbg::DISPATCH, "BF PR: Not enough resources for %s\n", id_);
    if (single) {
        rest += "Not enough resources for this step to be backfilled.\n";
        rest += dtext;
        step_->setMessages(std::move(s), std::move(lead), std::move(rest));
    } else {
        Hard::addStaticReasons(step_);
        StepDecision::setQueryMessage(step_, s, false);
        StepDecision::setQueryMessage(
            step_, string("Not enough resources for this step to be backfilled.\n"), false);
        StepDecision::setQueryMessage(step_, dtext, false);
    }
    StepDecision::setConsideredAt(step_, v0());
    return StepDecision::WAITING;
}

}  // namespace

StepDecision::Outcome StepDecision::decide(Hard& hard, cmStep* step, int& position, int64_t&,
                                           cmReservation* reservation) {
    Decision d(hard, step, position, reservation);
    // 1.
    dprintfx(kTrace, "do_dispatching_schedule_step: Entered\n");
    dprintfx(dbg::DISPATCH, "BF PR: do_dispatching considering %s\n", step->id().c_str());
    if (std::optional<Outcome> o = d.passedOver()) return d.done(*o);
    if (std::optional<Outcome> o = d.refusedByLimits()) return d.done(*o);
    if (std::optional<Outcome> o = d.mapped()) return d.done(*o);
    Accumulator* placement = d.placed();
    // 23.
    if (std::optional<Outcome> o = d.handled()) return d.done(*o);
    // 24. A coscheduled set that is not placed after all gives back the
    // windows its members took to resume.
    if (placement && d.preempted()) {
        forSet(step, Decision::kFn, [](cmStep* s) {
            s->windowAccountingMark = 0;
            s->resumeWindows = 0;
            s->setPreemptingStepId(string());
        });
    } else if (!placement && d.preempted() && step->stepVars().flag(StepVars::COSCHEDULED)) {
        forSet(step, Decision::kFn, [](cmStep* s) {
            if (!s->resumeWindows) return;
            s->resumeWindows = 0;
            s->emptyPreemptedStep();
        });
    }
    // 25.
    if (d.fastPathArrived()) {
        if (placement) placement->rel_ref("fastPath interrupt");
        hard.dispatch_interrupted = true;
        dprintfx(dbg::DISPATCH,
                 "FASTPATH: do_dispatching() interrupted in location 2 (after schedule_step, "
                 "before virtual_assign)\n");
        return d.done(INTERRUPTED);
    }
    return d.done(placement ? d.started(placement) : d.waiting());
}

bool StepDecision::refusalAtOnce() {
    return g_refusalAtOnce.load(std::memory_order_relaxed);
}

void StepDecision::setRefusalAtOnce(bool on) {
    g_refusalAtOnce.store(on, std::memory_order_relaxed);
}

bool StepDecision::refusedAtLimits(Hard& hard, cmStep* step) {
    if (!step || !refusalAtOnce() || coscheduled(step)) return false;
    // 2-8: whatever decide() would pass over, or refuse before 9, it takes.
    if (hard.dispatch_interruptible.load() && PendingWork::the().fastpath_step_arrived.load() != 0)
        return false;
    if (step->cmFlags & cmStep::JUST_ARRIVED) return false;
    if (step->topDog || step->scaleAcross() || step->startingMark) return false;
    const int state = step->state();
    if (state != Step::STATE_IDLE && state != Step::PREEMPTED) return false;
    if (hard.machines_with_free_initiators != 0 || hard.machines_with_free_dstg_initiators != 0)
        return false;
    const Settings set = settings();
    if (!atLimits(hard, step, TimelineState::the().countOfTopDogs(), set)) return false;
    // 1-9 as decide() makes them for this step.
    const char* id = step->id().c_str();
    dprintfx(kTrace, "do_dispatching_schedule_step: Entered\n");
    dprintfx(dbg::DISPATCH, "BF PR: do_dispatching considering %s\n", id);
    StepScheduleResult::setCurrentSchedulePhase(0);
    step->clearFlag(GlobalQuotas::TASK_BITS | GlobalQuotas::JOB_BITS);
    SchedulingReasons::clear();
    virtual_spaces().setCurrent(0);
    dprintfx(dbg::DISPATCH, "There are no machines with available initiators, skipping step %s.\n",
             id);
    ++hard.skipped_without_initiators;
    step->setMessagesUnlessSame(step->staticReasons, noRoomText(set.maxTopDogs));
    step->consideredAt(v0());
    dprintfx(kTrace, "do_dispatching_schedule_step: Exiting(%d)\n", static_cast<int>(REFUSED));
    return true;
}
