/*
 * Finds the rule that one class's entries give for another class, ranks rule types and methods so
 * that several rules can be combined, and collects the steps that act as one side. A caller
 * combining two sides takes each pair's rule from findRule() and folds it into a running result
 * with strengthen(), which relies on the two strength functions because the numeric values do not
 * rise with strength.
 */
#include "cm/preempt/PreemptRules.h"

#include "cm/records/ClassRec.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
#include "model/StepVars.h"

namespace preempt {

int ruleTypeStrength(int type) {
    switch (type) {
        case ALL:
            return 1;
        case ENOUGH:
            return 0;
        default:
            return -1;
    }
}

int methodStrength(int method) {
    switch (method) {
        case REMOVE:
            return 4;
        case VACATE:
            return 3;
        case SYSTEM_HOLD:
            return 2;
        case USER_HOLD:
            return 1;
        case SUSPEND:
            return 0;
        default:
            return -1;
    }
}

void strengthen(Rule& into, const Rule& found) {
    // Type and method are raised independently, so the result can be a pair that neither rule had:
    // ENOUGH with REMOVE, strengthened by ALL with SUSPEND, becomes ALL with REMOVE.
    if (ruleTypeStrength(found.type) > ruleTypeStrength(into.type)) into.type = found.type;
    if (methodStrength(found.method) > methodStrength(into.method)) into.method = found.method;
}

const char* ruleTypeLetter(int type) {
    return type == ALL ? "A" : "E";
}

bool findRule(const PreemptClassRec* rules, const ClassRec* cls, Rule& out) {
    if (!rules) return false;
    const PreemptClassRec* names = rules;
    UiLink<string>* cur = nullptr;
    UiLink<ClassRec>* ccur = nullptr;
    int i = 0;
    for (string* name = names->next(cur); name; name = names->next(cur), ++i) {
        // The class list has to advance for each name, even one that is then skipped, or later
        // names would be paired with the wrong class. The index i keeps step in the same way
        // through the loop header.
        ClassRec* entry = names->classList.next(ccur);
        const bool all = *name == "allclasses";
        if (!all && (!entry || entry != cls)) continue;
        // The parallel lists are filled together; a short one is a record
        // built by hand, and its entry is taken as the defaults.
        out.type = i < names->ruleTypes.size() ? names->ruleTypes[i] : ENOUGH;
        out.method = i < names->preemptMethods.size() ? names->preemptMethods[i] : SUSPEND;
        return true;
    }
    return false;
}

std::vector<cmStep*> coscheduledSet(cmStep* s) {
    std::vector<cmStep*> side;
    if (!s) return side;
    cmJob* job = (s->stepVars().flags() & StepVars::COSCHEDULED) ? s->job() : nullptr;
    if (job) {
        UiLink<Step>* cur = nullptr;
        for (Step* c = job->getFirstCoscheduleStep(cur); c; c = job->getNextCoscheduleStep(cur))
            if (auto* m = dynamic_cast<cmStep*>(c)) side.push_back(m);
    }
    // Also covers a coscheduled step whose job yields no steps, so the result is empty only for a
    // null step.
    if (side.empty()) side.push_back(s);
    return side;
}

}  // namespace preempt
