/*
 * Finds out which queued steps a later one may preempt without comparing them pair by pair. One
 * pass leaves in each class the number of the last step naming it, and the next compares each
 * step's own number with its class's mark. This works only if both passes give a step the same
 * number, so the queue lock is held across them. The count of marks from the previous run tells
 * whether old marks still need clearing when no rule names a class.
 */
#include "cm/preempt/StepPreemptDependencies.h"

#include "cm/records/ClassRec.h"
#include "cm/records/cmStep.h"
#include "cm/timeline/TimelineServices.h"
#include "log/Log.h"
#include "model/StepVars.h"

namespace {

constexpr uint64_t kCheckTrace = 0x40000000000ULL;
const char* const kFn = "void Hard::initializeStepPreemptDependencies()";

bool neverMarkedByClass(cmStep& s) {
    const uint32_t f = s.stepVars().flags();
    return (f & (StepVars::DSTG_INBOUND | StepVars::DSTG_OUTBOUND | StepVars::SCALE_ACROSS)) != 0;
}

}  // namespace

template <class Fn>
void StepPreemptDependencies::forEachQueued(Fn fn, bool (*look)(cmStep&)) {
    // Declared outside the queue loop so that numbering runs on: after three system-preempted
    // steps the first global waiter is number 4.
    int number = 0;
    for (BTreeManager<cmStep, cmStep>* q : {&systemPreempted_, &globalWait_}) {
        BT_Path::NodePath p(0, 5);
        for (cmStep* s = q->path().locate_first(p); s; s = q->path().locate_next(p)) {
            // Counted before look can pass the step over, so that the filtered first pass and the
            // unfiltered second pass agree on the numbers.
            ++number;
            if (look && !look(*s)) continue;
            cmStep::readLock(s, kFn, __LINE__);
            fn(*s, number);
            cmStep::unlock(s, kFn, __LINE__);
        }
    }
}

void StepPreemptDependencies::initialize() {
    dprintfx(kCheckTrace, "initializeStepPreemptDependencies: Entered\n");
    // Every class starts from none, so that a class no step names this cycle
    // marks nothing whatever an earlier cycle computed.
    if (TimelineServices* services = TimelineServices::get())
        services->forEachClass([](ClassRec& c) { c.lastPreemptorPosition = 0; });
    // Numbers start at 1, so 0 lies above none of them and means that no step named the classes.
    int allClassesPosition = 0;
    bool named = false;
    int marks = 0;

    {
        ReadGuard g(systemPreempted_.lock(), kFn);
        // Only a step of a class with preempt rules is looked at closely (the
        // dispatch thread alone sets a step's class).
        forEachQueued(
            [&](cmStep& s, int number) {
                PreemptClassRec* rules = s.classRec ? s.classRec->preempt_class : nullptr;
                if (!rules) return;
                UiLink<string>* cur = nullptr;
                UiLink<ClassRec>* ccur = nullptr;
                for (string* name = rules->next(cur); name; name = rules->next(cur)) {
                    ClassRec* cls = rules->classList.next(ccur);
                    named = true;
                    if (*name == "allclasses") {
                        allClassesPosition = number;
                    } else if (cls) {
                        // Numbers only rise during the walk, so plain assignment leaves the
                        // highest one.
                        cls->lastPreemptorPosition = number;
                    } else {
                        dprintfx(dbg::ALWAYS,
                                 "BF PR: computeStepPreemptDependencies() ERROR %s *pclass==NULL "
                                 "for %s!\n",
                                 s.id().c_str(), name->c_str());
                    }
                }
            },
            [](cmStep& s) { return s.classRec && s.classRec->preempt_class; });
        // No rule names a class and the last run left no mark: every mark
        // stays clear.
        if (named || marksLeft_.load(std::memory_order_relaxed) > 0)
            forEachQueued([&](cmStep& s, int number) {
                // If step 2 names class B, and steps 1 and 3 are of class B, the mark is 2: step 1
                // is marked because 2 > 1, step 3 is not. The comparison is strict, so a step
                // never counts as its own preemptor.
                const bool byClass = !neverMarkedByClass(s) && s.classRec &&
                                     s.classRec->lastPreemptorPosition > number;
                // The "allclasses" position applies to the steps that neverMarkedByClass() exempts
                // from class marks as well.
                s.mayBePreemptedInCycle = byClass || allClassesPosition > number;
                if (s.mayBePreemptedInCycle) ++marks;
            });
    }
    // When the second pass was skipped this stores 0, which is right because no mark was left
    // before.
    marksLeft_.store(marks, std::memory_order_relaxed);
    dprintfx(kCheckTrace, "initializeStepPreemptDependencies: Exiting(%d)\n", __LINE__);
}
