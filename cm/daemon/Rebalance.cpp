/*
 * Recomputes step priorities in two passes driven by the interval action. The scan pass collects
 * candidates through check_step without changing them; the second pass hands the list to
 * process_step, which moves a step only if its value still differs. The scanning flag tells
 * check_step which pass is asking.
 */
#include "cm/daemon/Rebalance.h"

#include "cm/daemon/cm.h"
#include "cm/records/cmStep.h"
#include "log/Log.h"

namespace {

// Pending, Starting, Running, Remove Pending, Vacate Pending, Completed,
// Removed, Canceled and Not Run steps keep their places.
constexpr uint32_t kNotRebalanced = 0x35ce;

bool rebalanced(int state) {
    // The range test comes first because shifting by a negative or too large count is undefined.
    // State 3 gives 0x6b9, odd, so the step stays put; state 4 gives 0x35c, even, so it is
    // rebalanced.
    return state < 0 || state > 13 || ((kNotRebalanced >> state) & 1) == 0;
}

}  // namespace

int Rebalance::check_step(cmStep* step) {
    const char* const fn = "virtual int Rebalance::check_step(cmStep*)";
    cmStep::readLock(step, fn, __LINE__);
    int selected = 0;
    if (rebalanced(step->state())) {
        if (scanning.load()) {
            const int v = step->calculate_sysprio();
            if (v != step->sysprio()) {
                dprintfx(dbg::PARAMS, "Sysprio of step %s has changed from %d to %d\n",
                         step->id().c_str(), step->sysprio(), v);
                selected = 1;
            }
        } else {
            // Outside the scan the state alone decides; process_step compares the values itself
            // under the write lock.
            selected = 1;
        }
    }
    cmStep::unlock(step, fn, __LINE__);
    return selected;
}

void Rebalance::process_step(cmStep* step) {
    const char* const fn = "virtual void Rebalance::process_step(cmStep*)";
    cm* d = &cm::daemon();
    cmStep::writeLock(step, fn, __LINE__);
    const int v = step->calculate_sysprio();
    if (v != step->sysprio()) {
        // Removal must precede applySysprio, while the step still carries the value it was filed
        // under.
        d->dequeue_step(step);
        if (step->cmFlags & cmStep::QUEUED_STEP) {
            step->dequeue_usergroup();
        } else {
            step->dequeue_usergroup_notqueued();
        }
        step->applySysprio(v);
        d->add_to_user(step);
        d->enqueue_step(step);
        dprintfx(dbg::PARAMS, "Changed sysprio of step %s to %d\n", step->id().c_str(), v);
    }
    cmStep::unlock(step, fn, __LINE__);
}

void Rebalance::IntervalAction() {
    const char* const label = "Rebalance::IntervalAction";
    cm& d = cm::daemon();
    dprintfx(dbg::TIMER, "Rebalance::IntervalAction: Entered\n");
    dprintfx(dbg::PARAMS, "Entering Rebalancing waiting jobs interval - %d secs \n",
             interval() / 1000);
    Vector<cmStep*> steps(0, 5);
    scanning = 1;
    d.scan_steps(&steps, this);
    scanning = 0;
    d.lockQueues(label);
    process_step_list(&steps);
    d.unlockQueues(label);
    steps.clear();
    dprintfx(dbg::TIMER, "Rebalance::IntervalAction: Exiting\n");
}
