// cmStep: the system priority, the fair-share values, and the fields the
// record answers and stores itself.
#include <cstdlib>

#include "base/CString.h"
#include "cm/records/FairShareRecord.h"
#include "cm/records/FairShareTable.h"
#include "cm/records/GroupRec.h"
#include "cm/records/RecordState.h"
#include "cm/records/ScaleAcrossStepData.h"
#include "cm/records/UserRec.h"
#include "cm/records/cmStep.h"
#include "config/ContextVariables.h"
#include "config/QwCluster.h"
#include "config/QwConfig.h"
#include "log/Log.h"
#include "model/FairShare.h"
#include "model/ModelRoute.h"
#include "model/ModelSpecs.h"

namespace {

// Shares count only when fair share is switched on and at least one of the two rates is positive;
// with both rates at zero the switch alone has no effect.
bool fairShareApplies() {
    return FairShare::isOn.load() != 0 &&
           (cmFairShare::cpu_per_share > 0 || cmFairShare::cnode_seconds_per_share > 0);
}

}  // namespace

int cmStep::calculate_sysprio() {
    // A fixed priority is returned as it stands, without refreshing the counters or evaluating the
    // expression.
    if (hasFlag(SYSPRIO_FIXED)) return q_sysprio();
    // The counts are copied into the step's fields because the expression reads them by name
    // through fetch(const char*), so they must be filled before evaluate_int. Without a user
    // record the fields keep their earlier values; the same goes for the group.
    if (userRec) {
        UserRunningJobs = userRec->steps_running.getReal();
        UserQueuedJobs = userRec->steps_queued;
        UserTotalJobs = userRec->total_steps;
    }
    if (groupRec) {
        GroupRunningJobs = groupRec->steps_running.getReal();
        GroupQueuedJobs = groupRec->steps_queued;
        GroupTotalJobs = groupRec->total_steps;
    }
    if (jobType() == JOB_KESTRANE) JobIsKestrane = 1;
    get_fair_share_values();

    Expression* expr = QwConfig::this_cluster ? QwConfig::this_cluster->sysprio() : nullptr;
    int value = 0;
    if (evaluate_int(expr, &value, static_cast<Context*>(this)) < 0) {
        dprintfx(dbg::ALWAYS, "Cannot evaluate \"SYSPRIO\" for step %s", id().c_str());
        // A failed evaluation gives priority 0, which a caller cannot tell from an expression that
        // yields 0; only the log shows the difference.
        return 0;
    }
    if (FairShare::isOn.load()) {
        dprintfx(dbg::FAIRSHARE | dbg::PARAMS, "FAIRSHARE: SYSPRIO for step %s is %d \n",
                 id().c_str(), value);
    } else {
        dprintfx(dbg::PARAMS, "SYSPRIO for step %s is %d \n", id().c_str(), value);
    }
    return value;
}

void cmStep::get_fair_share_values() {
    Job* theJob = JobStep::job();
    // Users and groups share one table. The prefixes keep them apart, so a user and a group both
    // named "ops" are looked up as USER_ops and GROUP_ops.
    string userKey = string("USER_") + (theJob ? theJob->owner() : string());
    string groupKey = string("GROUP_") + stepVars().groupName();
    // All six values are cleared before the early return, so a step never shows shares left from a
    // time when fair share still applied.
    UserTotalShares = UserUsedShares = UserUsedKsShares = 0;
    GroupTotalShares = GroupUsedShares = GroupUsedKsShares = 0;
    if (!fairShareApplies()) return;
    cmFairShareHashtable* table = RecordState::the().fair_share_table;
    if (table) {
        // One lookup yields two values: the used shares come back as the result and the used ks
        // shares through the second argument. The total shares come from the user and group
        // records instead, and stay 0 when there is none.
        UserUsedShares = table->get_used_shares(userKey, UserUsedKsShares);
        GroupUsedShares = table->get_used_shares(groupKey, GroupUsedKsShares);
    }
    if (userRec) UserTotalShares = userRec->fair_shares;
    if (groupRec) GroupTotalShares = groupRec->fair_shares;
    dprintfx(dbg::FAIRSHARE,
             "FAIRSHARE: %s: Step %s: %s: total_shares = %d, used_shares = %d, used_ks_shares = "
             "%d; %s: total_shares = %d, used_shares = %d, used_ks_shares = %d\n",
             __PRETTY_FUNCTION__, id().c_str(), userKey.c_str(), UserTotalShares, UserUsedShares,
             UserUsedKsShares, groupKey.c_str(), GroupTotalShares, GroupUsedShares,
             GroupUsedKsShares);
}

Element* cmStep::fetch(const char* name) {
    struct Variable {
        const char* name;
        int cmStep::*field;
    };
    // Maps the names used in expressions to the int fields that answer them. A new int variable
    // needs just a row here, and a value that goes stale also needs a refresh before evaluation,
    // as calculate_sysprio does. Names match without regard to case, and a name found here hides
    // one of the same name in Step::fetch.
    static constexpr Variable kVariables[] = {
        {"GroupQueuedJobs", &cmStep::GroupQueuedJobs},
        {"GroupRunningJobs", &cmStep::GroupRunningJobs},
        {"GroupTotalJobs", &cmStep::GroupTotalJobs},
        {"GroupTotalShares", &cmStep::GroupTotalShares},
        {"GroupUsedShares", &cmStep::GroupUsedShares},
        {"GroupUsedKsShares", &cmStep::GroupUsedKsShares},
        {"UserQueuedJobs", &cmStep::UserQueuedJobs},
        {"UserRunningJobs", &cmStep::UserRunningJobs},
        {"UserTotalJobs", &cmStep::UserTotalJobs},
        {"UserTotalShares", &cmStep::UserTotalShares},
        {"UserUsedShares", &cmStep::UserUsedShares},
        {"UserUsedKsShares", &cmStep::UserUsedKsShares},
        {"JobIsKestrane", &cmStep::JobIsKestrane},
        {"QDate", &cmStep::QDate},
    };
    if (!name) return nullptr;
    for (const Variable& v : kVariables) {
        if (stricmp(name, v.name) == 0) return Element::allocate_int(this->*v.field);
    }
    // The hold time is computed by a call and is narrowed from 64 bits, so it cannot be a row in
    // the table of int fields.
    if (stricmp(name, "UserHoldTime") == 0) return Element::allocate_int(i64toi32(userHoldTime()));
    return Step::fetch(name);
}

Element* cmStep::fetch(QW_Specification spec) {
    const char* const fn = "virtual Element* cmStep::fetch(QW_Specification)";
    Element* e = nullptr;
    switch (spec) {
        case step_spec::DISPATCH_TIME:
            // Answers with the last real dispatch, which dispatched(0) leaves in place, rather
            // than with the current dispatch time.
            e = Element::allocate_int64(lastDispatchTime);
            break;
        // The scheduler's list and the daemon's history; a copy of a central
        // manager's step (the query helper's), whose scheduler keeps
        // neither, the ones it was sent (which the scheduling never reads).
        case step_spec::PREEMPT_WAIT_LIST:
            e = Element::allocate_array(QW_STRING,
                                        preemptWaitList.size() > 0 ? preemptWaitList
                                                                   : preemptWaitIds());
            break;
        case step_spec::PREEMPT_HISTORY:
            e = Element::allocate_string(preemptionHistory.empty() ? preemptHistory()
                                                                   : preemptionHistory);
            break;
        default:
            e = Step::fetch(spec);
            if (!e) {
                dprintfx(0x20082, 31, 3,
                         "%1$s: %2$s does not recognize field %3$s(%4$ld)\n",
                         qw_program_name(), fn, Element::specification_name(spec),
                         static_cast<long>(spec));
            }
            break;
    }
    // Catches a null from every case. A field that Step::fetch does not know is therefore logged
    // twice, first as not recognized and then as NULL, and the caller still gets the null.
    if (!e) {
        dprintfx(0x20082, 31, 4,
                 "%1$s: 7446-568 %2$s is returning a NULL element for field %3$s(%4$ld)\n",
                 qw_program_name(), fn, Element::specification_name(spec), static_cast<long>(spec));
    }
    return e;
}

int cmStep::insert(QW_Specification spec, Element* e) {
    switch (spec) {
        case step_spec::SA_TOTAL_NODES:
        case step_spec::SA_TOTAL_TASKS: {
            int value = 0;
            model_route::toInt(e, value);
            // The two totals may arrive in either order: whichever comes first creates the
            // scale-across data and the other reuses it. A value that cannot be read as an int is
            // stored as 0.
            if (!scaleAcrossData) scaleAcrossData = new ScaleAcrossStepData(id(), &scaleAcrossLock);
            (spec == step_spec::SA_TOTAL_NODES ? scaleAcrossData->totalNodes
                                               : scaleAcrossData->totalTasks) = value;
            // The value has been copied out, so the element is discarded here and does not go on
            // to Step::insert.
            Element::discard(e);
            return 1;
        }
        case step_spec::DISPATCH_TIME: {
            int64_t t = 0;
            // A zero time does not erase the last dispatch, the same rule as in dispatched(). The
            // element still goes to Step::insert, which handles the current dispatch time.
            if (model_route::toInt64(e, t) && t != 0) lastDispatchTime = t;
            // Not stored (a record in its place): the decode frees it.
            return Step::insert(spec, e);
        }
        default: {
            // The element is the record's to free when the core library did
            // not keep it (a record read for a field it does not know).
            auto* record = dynamic_cast<Context*>(e);
            int stored = Step::insert(spec, e);
            // The record is deleted only if it was not stored and nothing holds a reference to it.
            // The result is 1 either way, so an unknown field does not count as a failed insert.
            if (!stored && record && record->display_ref() == 0) delete record;
            return 1;
        }
    }
}
