// The step's operations over its class's preemption rules: the rule that lets
// a step preempt a candidate, combined over the pairs of two coscheduled
// sets, whether the step may preempt at all and whether it may be preempted.
// The caller holds the Queues lock (the class records and their rules do not
// change under it); no lock is taken here.
#include <vector>

#include "cm/preempt/PreemptRules.h"
#include "cm/records/ClassRec.h"
#include "cm/records/cmStep.h"
#include "model/StepVars.h"

namespace {

bool coscheduled(const cmStep* s) {
    return (s->stepVars().flags() & StepVars::COSCHEDULED) != 0;
}

bool hasRules(cmStep* s) {
    return s && s->classRec && s->classRec->preempt_class &&
           s->classRec->preempt_class->entries() > 0;
}

}  // namespace

int cmStep::getPreemptRuleForSingleStep(cmStep* candidate, int& type, int& method) {
    if (!candidate || !classRec) return 0;
    // A class never preempts itself, whatever its rules name.
    if (classRec == candidate->classRec) return 0;
    preempt::Rule rule;
    if (!preempt::findRule(classRec->preempt_class, candidate->classRec, rule)) return 0;
    type = rule.type;
    method = rule.method;
    return 1;
}

int cmStep::getPreemptRuleForStep(cmStep* candidate, int& type, int& method) {
    if (!candidate) return 0;
    if (!coscheduled(this) && !coscheduled(candidate)) {
        // One pair: its rule, as the strongest over one pair is.
        preempt::Rule found;
        if (!getPreemptRuleForSingleStep(candidate, found.type, found.method)) return 0;
        preempt::Rule strongest;
        preempt::strengthen(strongest, found);
        type = strongest.type;
        method = strongest.method;
        return 1;
    }
    preempt::Rule strongest;  // ENOUGH and suspend: the weakest of each
    const std::vector<cmStep*> mine = preempt::coscheduledSet(this);
    const std::vector<cmStep*> theirs = preempt::coscheduledSet(candidate);
    for (cmStep* p : mine) {
        for (cmStep* c : theirs) {
            preempt::Rule found;
            if (!p->getPreemptRuleForSingleStep(c, found.type, found.method)) return 0;
            preempt::strengthen(strongest, found);
        }
    }
    type = strongest.type;
    method = strongest.method;
    return 1;
}

int cmStep::getPreemptRuleForStep(cmStep* candidate, int& type) {
    int method = preempt::SUSPEND;
    return getPreemptRuleForStep(candidate, type, method);
}

int cmStep::canPreemptStep(cmStep* candidate) {
    int type = preempt::ENOUGH;
    int method = preempt::SUSPEND;
    return getPreemptRuleForStep(candidate, type, method);
}

bool cmStep::canPreempt() {
    for (cmStep* s : preempt::coscheduledSet(this))
        if (!hasRules(s)) return false;
    return true;
}

bool cmStep::isStepPreemptable() {
    for (cmStep* s : preempt::coscheduledSet(this))
        if (s->preemptable() == 0) return false;
    return true;
}
