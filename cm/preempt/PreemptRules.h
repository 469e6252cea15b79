// The preemption rules of a class, as the preemption code reads them: the
// rule types and preempt methods of a PreemptClassRec entry, their
// strengths (for combining the rules of the pairs of two coscheduled sets),
// and the lookup of the entry that applies to a candidate's class.
//
// The record itself (cm/records/ClassRec.h) is built by the class record from
// the class stanza's preempt_class setting; the step's operations over it
// (cmStep::getPreemptRuleForStep, canPreempt, ...) are defined in
// cm/preempt/StepPreemptRules.cpp. Nothing here takes a lock: the rules are
// read under the Queues lock, which every reconfiguration of the classes
// holds too.
#pragma once

#include <vector>

class ClassRec;
class PreemptClassRec;
class cmStep;

namespace preempt {

// Rule types: ALL, a victim sharing a machine with the preemptor is always
// preempted; ENOUGH, a victim the preemptor does not need is spared.
enum RuleType : int { ALL = 0, ENOUGH = 1 };

// Preempt methods: 0 suspends the victim, 1 to 4 end it on its machines.
enum Method : int { SUSPEND = 0, VACATE = 1, REMOVE = 2, SYSTEM_HOLD = 3, USER_HOLD = 4 };

struct Rule {
    int type = ENOUGH;
    int method = SUSPEND;
};

// Strengths, stronger above weaker: ALL 1, ENOUGH 0; methods 2, 1, 3, 4, 0
// from strongest to weakest. A value outside the known ones is weaker than
// every known one.
int ruleTypeStrength(int type);
int methodStrength(int method);

// Takes the stronger of each value of found into into; a tie keeps into's.
void strengthen(Rule& into, const Rule& found);

// "A" for ALL, "E" otherwise, as the preemption lines show a rule.
const char* ruleTypeLetter(int type);

// The first entry of rules, in order, whose class is cls or whose name is
// "allclasses": true with its type and method in out. An entry whose name
// named no known class never matches (whatever cls is).
bool findRule(const PreemptClassRec* rules, const ClassRec* cls, Rule& out);

// A step's side when rules are combined and victims gathered: every
// coscheduled step of its job in the job's order, or the step alone (not
// coscheduled, or without a job).
std::vector<cmStep*> coscheduledSet(cmStep* s);

}  // namespace preempt
