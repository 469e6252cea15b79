// The orders of the daemon's records by date, by dispatch priority and by a
// user's own priority, and the reservation machine index's order.
#include "cm/records/RecordOrders.h"

#include <cstdint>
#include <cstring>

#include "cm/records/RejectedStepMach.h"
#include "cm/records/UserRec.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"

namespace {

int sign(int v) {
    return v < 0 ? -1 : (v > 0 ? 1 : 0);
}

// Earlier first; equal times fall through to the next key.
int byTime(int64_t a, int64_t b) {
    return a < b ? -1 : (a > b ? 1 : 0);
}

int byId(cmStep* a, cmStep* b) {
    return sign(a->id().compare(b->id()));
}

bool favoredUser(cmStep* s) {
    return s->userRec && (s->userRec->flags & UserRec::FAVORED) != 0;
}

int64_t submitStamp(cmStep* s) {
    Job* j = s->JobStep::job();
    return j ? j->submitStamp() : 0;
}

}  // namespace

int step_compare_qsort(const void* a, const void* b) {
    return step_compare(*static_cast<cmStep* const*>(a), *static_cast<cmStep* const*>(b));
}

int step_prio_compare(void* a, void* b) {
    auto* x = static_cast<cmStep*>(a);
    auto* y = static_cast<cmStep*>(b);
    if (x == y) return 0;
    bool fx = x->hasFlag(Step::FAVORED), fy = y->hasFlag(Step::FAVORED);
    if (fx != fy) return fx ? -1 : 1;
    bool ux = favoredUser(x), uy = favoredUser(y);
    if (ux != uy) return ux ? -1 : 1;
    if (x->q_sysprio() != y->q_sysprio()) return x->q_sysprio() > y->q_sysprio() ? -1 : 1;
    if (int t = byTime(x->queueTime, y->queueTime)) return t;
    if (x->sequence != y->sequence) return x->sequence < y->sequence ? -1 : 1;
    // Sequence numbers are unique among admitted steps; the id keeps the
    // order total for any others.
    return byId(x, y);
}

int step_uprio_compare(void* a, void* b) {
    auto* x = static_cast<cmStep*>(a);
    auto* y = static_cast<cmStep*>(b);
    if (x == y) return 0;
    bool fx = x->hasFlag(Step::FAVORED), fy = y->hasFlag(Step::FAVORED);
    if (fx != fy) return fx ? -1 : 1;
    if (x->prio() != y->prio()) return x->prio() > y->prio() ? -1 : 1;
    if (x->sysprio() != y->sysprio()) return x->sysprio() > y->sysprio() ? -1 : 1;
    if (int t = byTime(submitStamp(x), submitStamp(y))) return t;
    return sign(step_compare(x, y));
}

int step_date_compare(void* a, void* b) {
    auto* x = static_cast<cmStep*>(a);
    auto* y = static_cast<cmStep*>(b);
    if (int t = byTime(x->deferredStartTime(), y->deferredStartTime())) return t;
    return byId(x, y);
}

int step_assigned_date_compare(void* a, void* b) {
    auto* x = static_cast<cmStep*>(a);
    auto* y = static_cast<cmStep*>(b);
    if (int t = byTime(x->assignedTime, y->assignedTime)) return t;
    return byId(x, y);
}

int step_wallclock_hard_date_compare(void* a, void* b) {
    auto* x = static_cast<cmStep*>(a);
    auto* y = static_cast<cmStep*>(b);
    if (int t = byTime(x->expected_end_time, y->expected_end_time)) return t;
    return byId(x, y);
}

int step_wallclock_soft_date_compare(void* a, void* b) {
    auto* x = static_cast<cmStep*>(a);
    auto* y = static_cast<cmStep*>(b);
    if (int t = byTime(x->soft_limit_end_time, y->soft_limit_end_time)) return t;
    return byId(x, y);
}

int step_rejected_date_compare(void* a, void* b) {
    auto* x = static_cast<RejectedStepMach*>(a);
    auto* y = static_cast<RejectedStepMach*>(b);
    if (int t = byTime(x->dueSec, y->dueSec)) return t;
    if (x->step != y->step) {
        if (!x->step || !y->step) return x->step ? 1 : -1;
        if (int c = byId(x->step, y->step)) return c;
    }
    const char* mx = x->machine ? x->machine->name().c_str() : "";
    const char* my = y->machine ? y->machine->name().c_str() : "";
    return sign(std::strcmp(mx, my));
}

int job_date_compare(void* a, void* b) {
    auto* x = static_cast<cmJob*>(a);
    auto* y = static_cast<cmJob*>(b);
    if (int t = byTime(x->inactiveDueSec, y->inactiveDueSec)) return t;
    return sign(x->name().compare(y->name()));
}

// The reservation machine index (the machines a reservation selection
// gathered): the machines the changed reservation holds already first, then
// the higher level, the earlier end of the running steps, and the server
// path's order (MACHPRIO, then name). Its keys are set before a machine is
// entered and not changed while it is there.
int RESmachine_prio_compare(void* a, void* b) {
    auto* x = static_cast<cmMachine*>(a);
    auto* y = static_cast<cmMachine*>(b);
    if (x->already_reserved != y->already_reserved)
        return x->already_reserved > y->already_reserved ? -1 : 1;
    if (x->RESprio != y->RESprio) return x->RESprio > y->RESprio ? -1 : 1;
    if (int t = byTime(x->latest_end_time, y->latest_end_time)) return t;
    return machine_prio_compare(a, b);
}
