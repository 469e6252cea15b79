/*
 * Collects the steps that pass a check, widens the collection to whole groups, then acts on it.
 * The static update functions append accepted steps to a list, the two widening passes rebuild
 * that list through widen, and process_step_list runs the action. The list owns one reference per
 * non-null entry from insertion until process_step_list releases it, so widening has to come
 * before the action pass.
 */
#include "cm/records/ScanSteps.h"

#include <unordered_set>
#include <vector>

#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
#include "log/Fatal.h"
#include "log/Log.h"

int ScanSteps::check_step(cmStep*) {
    return 1;
}

void ScanSteps::process_step(cmStep*) {}

int ScanSteps::update_step_list(cmStep* step, Vector<cmStep*>* steps, ScanSteps* command) {
    if (!step || !steps || !command) {
        qwexcept(
            qw_format("Invalid entry to update_step_list (%p %p %p).", static_cast<void*>(step),
                      static_cast<void*>(steps), static_cast<void*>(command))
                .c_str(),
            __FILE__, __LINE__, 1);
        return 0;
    }
    // Any non-zero answer selects here, whereas widen accepts only 1: a check answering 2 lists a
    // step but makes its group fail.
    int wanted = command->check_step(step);
    if (wanted) {
        step->get_ref(nullptr);
        steps->insert(step);
    }
    return wanted;
}

// A record that is not a cmStep becomes null in the dynamic_cast and ends in the invalid-entry
// error.
int ScanSteps::update_context_list(Context* record, void* steps, void* command) {
    return update_step_list(dynamic_cast<cmStep*>(record), static_cast<Vector<cmStep*>*>(steps),
                            static_cast<ScanSteps*>(command));
}

int ScanSteps::update_list(cmStep* step, void* steps, void* command) {
    return update_step_list(step, static_cast<Vector<cmStep*>*>(steps),
                            static_cast<ScanSteps*>(command));
}

void ScanSteps::process_step_list(Vector<cmStep*>* steps) {
    if (!steps) return;
    for (int i = 0; i < steps->size(); ++i) {
        cmStep* s = (*steps)[i];
        if (!s) continue;
        if (check_step(s) && s->state() != Step::TERMINATED) process_step(s);
        // Released even when the step was passed over. The pointer stays in the list uncounted, so
        // a second pass without clearing the list would release it twice.
        s->rel_ref(nullptr);
    }
}

namespace {

// The steps of the job that belong together with a listed step, in the
// job's order, each with a reference; the job's step list is not held while
// the steps are asked about (their checks take the steps' locks).
std::vector<cmStep*> togetherSteps(cmStep* step, bool coscheduled) {
    const char* const fn = "ScanSteps::togetherSteps";
    std::vector<cmStep*> out;
    cmJob* job = step->job();
    // A step without a job forms a group of its own.
    if (!job) {
        step->get_ref(nullptr);
        out.push_back(step);
        return out;
    }
    job->stepListReadLock(fn);
    if (coscheduled) {
        UiLink<Step>* cursor = nullptr;
        for (Step* s = job->getFirstCoscheduleStep(cursor); s;
             s = job->getNextCoscheduleStep(cursor))
            out.push_back(static_cast<cmStep*>(s));
    } else {
        for (UiLink<Step>* l = job->steps().first(); l && l->element; l = l->next)
            out.push_back(static_cast<cmStep*>(l->element));
    }
    // Counted before the unlock, because the job's list may change once the lock is given up.
    for (cmStep* s : out) s->get_ref(nullptr);
    job->stepListUnlock(fn);
    return out;
}

template <class Marked>
void widen(ScanSteps& scan, Vector<cmStep*>* steps, Marked marked, bool coscheduled) {
    if (!steps) return;
    bool any = false;
    for (int i = 0; i < steps->size(); ++i)
        if ((*steps)[i] && marked((*steps)[i])) any = true;
    if (!any) return;

    std::unordered_set<cmStep*> visited;
    std::vector<cmStep*> fresh;
    for (int i = 0; i < steps->size(); ++i) {
        cmStep* s = (*steps)[i];
        if (!s) continue;
        if (!marked(s)) {
            s->get_ref(nullptr);
            fresh.push_back(s);
            continue;
        }
        // With A, X, C listed, and A, B, C the marked steps of one job that all pass, A brings in
        // A, B, C; X follows and C is skipped here, giving A, B, C, X.
        if (visited.count(s)) continue;  // its job was handled already
        std::vector<cmStep*> members = togetherSteps(s, coscheduled);
        bool all = true;
        for (cmStep* m : members) {
            visited.insert(m);
            // After the first refusal the rest are only marked visited.
            if (all && scan.check_step(m) != 1) all = false;
        }
        for (cmStep* m : members) {
            if (all) {
                if (!coscheduled) m->setRecurring(1);
                fresh.push_back(m);  // carries the reference togetherSteps took
            } else {
                m->rel_ref(nullptr);
            }
        }
    }
    // The old references go only after the new ones exist, so a step that stays never drops to a
    // zero count in between.
    for (int i = 0; i < steps->size(); ++i)
        if ((*steps)[i]) (*steps)[i]->rel_ref(nullptr);
    steps->clear();
    for (cmStep* s : fresh) steps->insert(s);
}

}  // namespace

void ScanSteps::check_for_recurring_steps(Vector<cmStep*>* steps) {
    widen(
        *this, steps, [](cmStep* s) { return s->recurring() != 0; }, false);
}

void ScanSteps::check_for_coschedule_steps(Vector<cmStep*>* steps) {
    widen(
        *this, steps, [](cmStep* s) { return s->stepVars().flag(StepVars::COSCHEDULED); }, true);
}
