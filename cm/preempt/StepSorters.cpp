/*
 * Supplies what the inherited sorts need to order the candidates: a yes/no predicate, a weight or
 * an amount for each one. The partition predicates read the steps when the base weighs the list at
 * the start of its sort. The other sorters read the steps in their constructors and keep the
 * results in arrays by position index, so a later change to a step does not reach them. Where a
 * sorter overrides the pairwise comparison it overrides sortKey too, and the two must change
 * together, since the sort goes by the keys.
 */
#include "cm/preempt/StepSorters.h"

#include <cstring>
#include <limits>
#include <string>

#include "cm/preempt/PreemptRules.h"
#include "cm/preempt/StepPosition.h"
#include "cm/records/cmStep.h"
#include "model/Node.h"
#include "model/QwResourceReq.h"
#include "model/Task.h"

namespace {

string decimal(int64_t v) {
    return string(std::to_string(v));
}

// Kept apart from decimal because amounts use the full unsigned range: the largest one would print
// as -1 if it went through int64_t.
string udecimal(uint64_t v) {
    return string(std::to_string(v));
}

// What one task of the node asks of the named resource: the node's own
// requirement, else its first task's that names it; 0 for none.
int64_t perTaskAmount(const Node* node, const char* name) {
    if (!node) return 0;
    // The first requirement with this name ends the search even when its amount is 0, so a node's
    // own 0 hides what its tasks ask.
    for (int i = 0; i < node->resourceReqCount(); ++i)
        if (QwResourceReq* r = node->resourceReq(i); r && std::strcmp(r->name().c_str(), name) == 0)
            return r->amount();
    for (int t = 0; t < node->tasksCount(); ++t) {
        Task* task = node->task(t);
        for (int i = 0; task && i < task->resourceReqCount(); ++i)
            if (QwResourceReq* r = task->resourceReq(i);
                r && std::strcmp(r->name().c_str(), name) == 0)
                return r->amount();
    }
    return 0;
}

cmStep* stepOf(const StepPosition* p) {
    return p ? p->step : nullptr;
}

}  // namespace

// ---------------------------------------------------------------- partitions

bool ALL_ENOUGH_Sorter::operator()(StepPosition* p) {
    cmStep* c = stepOf(p);
    if (!c || !step) return false;
    // The rule's type comes back through this variable, and it counts only when the call returns
    // true.
    int type = preempt::ENOUGH;
    return step->getPreemptRuleForStep(c, type) && type == preempt::ALL;
}

string ALL_ENOUGH_Sorter::sorterName() const {
    return string("ALL_ENOUGH_Sorter req=") + decimal(threshold);
}

bool UserRec_stepsRunning_Sorter::operator()(StepPosition* p) {
    cmStep* c = stepOf(p);
    // The test of the preemptor's own record matters: without it, two null records would compare
    // equal and a candidate with no user would pass as the preemptor's.
    return c && step && step->userRec && c->userRec == step->userRec;
}

string UserRec_stepsRunning_Sorter::sorterName() const {
    return string("UserRec_stepsRunning_Sorter req=") + decimal(threshold);
}

bool GroupRec_stepsRunning_Sorter::operator()(StepPosition* p) {
    cmStep* c = stepOf(p);
    return c && step && step->groupRec && c->groupRec == step->groupRec;
}

string GroupRec_stepsRunning_Sorter::sorterName() const {
    return string("GroupRec_stepsRunning_Sorter req=") + decimal(threshold);
}

bool Machine_stepsScheduled_Sorter::operator()(StepPosition* p) {
    cmStep* c = stepOf(p);
    // Machines are compared by record address, not by name; a preemptor with no schedd machine
    // matches no candidate.
    return c && step && step->scheddMachine && c->scheddMachine == step->scheddMachine;
}

string Machine_stepsScheduled_Sorter::sorterName() const {
    return string("Machine_stepsScheduled_Sorter req=") + decimal(threshold);
}

// ---------------------------------------------------------------- tasks running

namespace {

// By position index: whether the candidate's record (its user or group) is
// the preemptor's; read once, so that comparisons touch no step.
template <class Rec>
std::vector<char> ownRecords(const std::vector<StepPosition*>& positions, Rec* mine,
                             Rec* cmStep::*field) {
    // Entries start at 0, so a position without a step, one whose index lies outside the list, or
    // a preemptor without a record counts as not the preemptor's.
    std::vector<char> own(positions.size(), 0);
    for (StepPosition* p : positions)
        if (p && p->step && mine && p->index >= 0 && static_cast<size_t>(p->index) < own.size())
            own[static_cast<size_t>(p->index)] = p->step->*field == mine ? 1 : 0;
    return own;
}

bool ownOf(const std::vector<char>& own, const StepPosition* p) {
    return p && p->index >= 0 && static_cast<size_t>(p->index) < own.size() &&
           own[static_cast<size_t>(p->index)];
}

}  // namespace

// Candidates of the preemptor's user (group) first, by the threshold
// comparison; the others trail in tie-break order. Ordering the others
// among themselves (rather than never before anything) keeps the relation
// a strict weak order, which the sort needs to stay inside the list.
UserRec_tasksRunning_Sorter::UserRec_tasksRunning_Sorter(
    cmStep* step, const std::vector<StepPosition*>& positions, int threshold)
    : Global_initiators_Sorter(step, positions, threshold, true),
      own_(ownRecords(this->positions, step ? step->userRec : nullptr, &cmStep::userRec)) {}

bool UserRec_tasksRunning_Sorter::operator()(StepPosition* a, StepPosition* b) {
    const bool ma = ownOf(own_, a);
    const bool mb = ownOf(own_, b);
    if (ma != mb) return ma;
    // Both are strangers here, so their weights are ignored. With threshold 4, own steps weighing
    // 6, 4 and 2 and a stranger weighing 9 come out as 4, 6, 2, 9.
    if (!ma) return tieBreak(a, b);
    // The qualified name is needed: a plain call would dispatch back to this override and never
    // end.
    return Global_initiators_Sorter::operator()(a, b);
}

StepSorterImpl::SortKey UserRec_tasksRunning_Sorter::sortKey(const StepPosition* p) {
    // Group 2 sorts after the groups 0 and 1 of the threshold keys, and the shared value 0 leaves
    // strangers to the tie-break, as in operator().
    if (!ownOf(own_, p)) return SortKey{2, 0};
    return Global_initiators_Sorter::sortKey(p);
}

string UserRec_tasksRunning_Sorter::sorterName() const {
    return string("UserRec_tasksRunning_Sorter req_inits=") + decimal(threshold);
}

// With a null step there is no group to match, so own_ is all 0 and the whole list falls into
// tie-break order.
GroupRec_tasksRunning_Sorter::GroupRec_tasksRunning_Sorter(
    cmStep* step, const std::vector<StepPosition*>& positions, int threshold)
    : Global_initiators_Sorter(step, positions, threshold, true),
      own_(ownRecords(this->positions, step ? step->groupRec : nullptr, &cmStep::groupRec)) {}

bool GroupRec_tasksRunning_Sorter::operator()(StepPosition* a, StepPosition* b) {
    const bool ma = ownOf(own_, a);
    const bool mb = ownOf(own_, b);
    if (ma != mb) return ma;
    if (!ma) return tieBreak(a, b);
    return Global_initiators_Sorter::operator()(a, b);
}

StepSorterImpl::SortKey GroupRec_tasksRunning_Sorter::sortKey(const StepPosition* p) {
    if (!ownOf(own_, p)) return SortKey{2, 0};
    return Global_initiators_Sorter::sortKey(p);
}

string GroupRec_tasksRunning_Sorter::sorterName() const {
    return string("GroupRec_tasksRunning_Sorter req_inits=") + decimal(threshold);
}

// ---------------------------------------------------------------- nodes

NumberNodes_Sorter::NumberNodes_Sorter(cmStep* step, const std::vector<StepPosition*>& positions,
                                       int threshold)
    : Global_initiators_Sorter(step, positions, threshold, false) {
    // The base is told not to compute initiator counts, so the weights are filled in here, before
    // any sort can read them.
    for (StepPosition* p : this->positions) {
        cmStep* c = stepOf(p);
        if (!c || p->index < 0 || static_cast<size_t>(p->index) >= weights.size()) continue;
        // Machine counts are added node by node: two nodes with 2 and 3 machines weigh 5.
        int machines = 0;
        for (int i = 0; i < c->nodeCount(); ++i)
            if (Node* n = c->node(i)) machines += n->machineCount();
        weights[static_cast<size_t>(p->index)] = machines;
    }
}

string NumberNodes_Sorter::sorterName() const {
    return string("NumberNodes_Sorter req_nodes=") + decimal(threshold);
}

// ---------------------------------------------------------------- floating resources

QwResource_floating_Sorter::QwResource_floating_Sorter(cmStep* step,
                                                       const std::vector<StepPosition*>& positions,
                                                       const string* name, uint64_t missing)
    : StepSorterImpl(step, positions, 0, false),
      resourceName(name),
      missingAmount(missing),
      amounts(this->positions.size(), 0) {
    // Amounts have their own 64-bit array because the base's weights are 32-bit and could not hold
    // them.
    for (StepPosition* p : this->positions)
        if (p && p->index >= 0 && static_cast<size_t>(p->index) < amounts.size())
            amounts[static_cast<size_t>(p->index)] =
                amountHeld(p->step, resourceName ? resourceName->c_str() : "");
}

uint64_t QwResource_floating_Sorter::amountHeld(cmStep* s, const char* name) {
    if (!s || !name) return 0;
    int64_t perTask = 0;
    // The first node with a nonzero amount sets the per-task figure for the whole step; a negative
    // one also stops the loop and yields 0 below.
    for (int i = 0; i < s->nodeCount() && perTask == 0; ++i)
        perTask = perTaskAmount(s->node(i), name);
    const int inits = initiatorCount(s);
    // Past this test both factors are positive, so the unsigned casts keep their values and the
    // overflow check cannot divide by zero. For example, 3 per task and 4 initiators give 12.
    if (perTask <= 0 || inits <= 0) return 0;
    const uint64_t per = static_cast<uint64_t>(perTask);
    const uint64_t n = static_cast<uint64_t>(inits);
    // A product beyond 64 bits is taken as all there is.
    if (per > std::numeric_limits<uint64_t>::max() / n) return std::numeric_limits<uint64_t>::max();
    return per * n;
}

uint64_t QwResource_floating_Sorter::amountOf(const StepPosition* p) const {
    if (!p || p->index < 0 || static_cast<size_t>(p->index) >= amounts.size()) return 0;
    return amounts[static_cast<size_t>(p->index)];
}

bool QwResource_floating_Sorter::operator()(StepPosition* a, StepPosition* b) {
    // With 10 missing, holders of 30, 8, 12 and 0 are ordered 12, 30, 8, 0.
    return thresholdBefore<uint64_t>(amountOf(a), amountOf(b), missingAmount, a, b);
}

// This override is required: the inherited key would use the base's weights and its threshold,
// which the constructor sets to 0, instead of the amounts.
StepSorterImpl::SortKey QwResource_floating_Sorter::sortKey(const StepPosition* p) {
    return thresholdKey(amountOf(p), missingAmount);
}

string QwResource_floating_Sorter::sorterName() const {
    return string("QwResource_floating_Sorter name=") +
           string(resourceName ? resourceName->c_str() : "") + string(" req=") +
           udecimal(missingAmount);
}

string QwResource_floating_Sorter::getWeightString(StepPosition* p) {
    return udecimal(amountOf(p));
}
