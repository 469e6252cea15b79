// The scheduler's checks of the cluster-wide limits of a step: the most
// tasks the cluster could ever give it, whether its minimum fits the class
// machines, class initiators, task quotas and floating resources at the
// current instant, and the job quotas of its schedd, user, group, class-user
// pair and class. They only report: each refusal is a reason text and, for
// the quotas, a bit of the step's limit flags.
#include "cm/sched/GlobalQuotas.h"

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <utility>
#include <vector>

#include "cm/records/ClassRec.h"
#include "cm/records/GroupRec.h"
#include "cm/records/UserRec.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/resources/ConsumableInventory.h"
#include "cm/sched/Scheduler.h"
#include "cm/timeline/TimelineServices.h"
#include "log/Log.h"
#include "model/Node.h"
#include "model/StepVars.h"

// Pairs each non-null Node with its least task count (minInstances times initiatorCount), the same
// product minTasks sums, so the answer can be compared directly with minTasks. The Nodes go to
// floatingTasks in one list rather than one by one, because they draw on the same floating
// resources. A null step gives an empty list.
std::function<int(const cmStep*, bool)> GlobalQuotas::resolveHowManyResources =
    [](const cmStep* step, bool all) {
        std::vector<std::pair<const Node*, int64_t>> nodes;
        for (int i = 0; step && i < step->nodeCount(); ++i)
            if (const Node* n = step->node(i))
                nodes.emplace_back(
                    n, static_cast<int64_t>(n->minInstances()) * n->initiatorCount());
        return ClusterResources::floatingTasks(nodes, all);
    };

namespace {

// The value is bit 32, which does not fit a 32-bit integer, hence the 64-bit type and the ULL
// suffix.
constexpr uint64_t kReservationLog = 0x100000000ULL;
constexpr uint64_t kDispatchLog = 0x100000;

// Saturates instead of wrapping, so a count too large for int stays a very large count and does
// not turn negative, which the limit tests would read as no limit.
int clampInt(int64_t v) {
    return v > INT_MAX ? INT_MAX : (v < INT_MIN ? INT_MIN : static_cast<int>(v));
}

template <class F>
int sumNodes(const cmStep* step, F value) {
    // The sum is kept in 64 bits. A single value is at most the product of two ints, and the
    // running sum never exceeds INT_MAX when the next one is added, so the addition cannot
    // overflow.
    int64_t sum = 0;
    for (int i = 0; step && i < step->nodeCount(); ++i) {
        if (Node* n = step->node(i)) sum += value(n);
        // Stops at the first Node that takes the sum past INT_MAX. Two Nodes of 1500000000 tasks
        // each add up to 3000000000 and are reported as 2147483647.
        if (sum > INT_MAX) return INT_MAX;
    }
    return clampInt(sum);
}

string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
string format(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string out = qw_vformat(fmt, ap);
    va_end(ap);
    return string(out.c_str());
}

// Passing a null pointer to %s is undefined, so a record without a name is printed as an empty
// one.
const char* nameOf(const char* n) {
    return n ? n : "";
}

}  // namespace

void GlobalQuotas::addReason(const string& text) {
    SchedulingReasons::addReason(text);
}

int GlobalQuotas::minNodes(const cmStep* step) {
    return sumNodes(step, [](Node* n) { return static_cast<int64_t>(n->minInstances()); });
}

int GlobalQuotas::maxNodes(const cmStep* step) {
    return sumNodes(step, [](Node* n) { return static_cast<int64_t>(n->maxInstances()); });
}

int GlobalQuotas::minTasks(const cmStep* step) {
    // One operand is widened before the multiplication; an int product could overflow before
    // sumNodes had a chance to saturate it.
    return sumNodes(step, [](Node* n) {
        return static_cast<int64_t>(n->minInstances()) * n->initiatorCount();
    });
}

int GlobalQuotas::maxTasks(const cmStep* step) {
    return sumNodes(step, [](Node* n) {
        return static_cast<int64_t>(n->maxInstances()) * n->initiatorCount();
    });
}

// ---------------------------------------------------------------- cluster maximum

int Scheduler::getMaxTasksPossibleOnCluster(cmStep* step) {
    // The result is an upper bound that starts at what the floating totals support and is only
    // ever lowered below. It may end up under the step's minimum, and the caller has to compare
    // the two. A null step gets 0.
    if (!step) return 0;
    const int need = GlobalQuotas::minTasks(step);
    int m = GlobalQuotas::resolveHowManyResources(step, true);
    // These reasons are appended to the step's own staticReasons, not passed to
    // GlobalQuotas::addReason as in the checks of the current instant. Nothing here empties that
    // text first.
    auto note = [&](const string& line) { step->staticReasons += line; };
    if (m < need) note(format("Floating consumable resources can only support %d tasks\n", m));

    // Any of these records may be null, and a missing one then sets no limit. The class-user
    // record is consulted only when the scheduler is in backfill mode, the same condition the
    // other two checks use.
    UserRec* u = step->userRec;
    GroupRec* g = step->groupRec;
    ClassRec* c = step->classRec;
    AuxClassRec* cu = isBackfill() ? step->classUserRec : nullptr;
    const char* cname = c ? nameOf(c->name) : "";
    // A negative limit means unlimited. Otherwise the limit lowers the bound, and it gives a
    // reason only if it is below the step's minimum. With a minimum of 8, floating support for 20
    // and limits of 10 for the user and 6 for the class, the bound goes 20, 10, 6 and only the
    // class is noted.
    auto taskLimit = [&](int limit, const string& line) {
        if (limit < 0) return;
        m = std::min(m, limit);
        if (limit < need) note(line);
    };
    if (u)
        taskLimit(u->max_total_tasks, format("max_total_tasks = %d for user %s\n",
                                             u->max_total_tasks, nameOf(u->name)));
    if (g)
        taskLimit(g->max_total_tasks, format("max_total_tasks = %d for group %s\n",
                                             g->max_total_tasks, nameOf(g->name)));
    if (c)
        taskLimit(c->max_total_tasks,
                  format("max_total_tasks = %d for class %s\n", c->max_total_tasks, cname));
    if (cu)
        taskLimit(cu->max_total_tasks, format("max_total_tasks = %d for class %s and user %s\n",
                                              cu->max_total_tasks, cname, cu->ownerName()));
    // A job limit counts steps, not tasks, so a positive one says nothing about the size of a
    // single step and is ignored here. Only 0 matters: no step could ever start under it, so the
    // bound becomes 0 whatever the task limits allowed.
    auto jobLimit = [&](int limit, const string& line) {
        if (limit != 0) return;
        m = 0;
        note(line);
    };
    if (u)
        jobLimit(u->max_steps_running,
                 format("maxjob = %d for user %s\n", u->max_steps_running, nameOf(u->name)));
    if (g)
        jobLimit(g->max_steps_running,
                 format("maxjob = %d for group %s\n", g->max_steps_running, nameOf(g->name)));
    if (c) jobLimit(c->maxjobs, format("maxjob = %d for class %s\n", c->maxjobs, cname));
    if (cu)
        jobLimit(cu->maxjobs, format("maxjob = %d for class %s and user %s\n", cu->maxjobs, cname,
                                     cu->ownerName()));
    // A missing record is logged as -1, which reads the same as an unlimited one.
    dprintfx(kReservationLog,
             "AR: %s: step %s: max_total_tasks=%d/%d/%d/%d(user/group/class/uclass), "
             "maxjobs=%d/%d/%d/%d(user/group/class/uclass)\n",
             "int Scheduler::getMaxTasksPossibleOnCluster(cmStep*)", step->id().c_str(),
             u ? u->max_total_tasks : -1, g ? g->max_total_tasks : -1, c ? c->max_total_tasks : -1,
             cu ? cu->max_total_tasks : -1, u ? u->max_steps_running : -1,
             g ? g->max_steps_running : -1, c ? c->maxjobs : -1, cu ? cu->maxjobs : -1);
    return m;
}

// ---------------------------------------------------------------- the instant

bool Scheduler::globalResource_check(cmStep* step, int& maxNodes, int& maxTasks) {
    // Both outputs are set before the null test, so the caller never reads stale values. Note the
    // sense of the result: true means the step is refused, and a null step counts as refused.
    maxNodes = 0;
    maxTasks = 0;
    if (!step) return true;
    const char* id = step->id().c_str();
    bool failed = false;

    // 1.
    const int minNodes = GlobalQuotas::minNodes(step);
    // The minimums decide whether the step is refused. The maximums are the starting values of the
    // two outputs, and each later stage can only lower them.
    const int minTasks = GlobalQuotas::minTasks(step);
    maxNodes = GlobalQuotas::maxNodes(step);
    maxTasks = GlobalQuotas::maxTasks(step);
    dprintfx(kDispatchLog,
             "globalResource_check:: Step %s's nodes required[min/max] = %d/%d, tasks "
             "required[min/max] = %d/%d.\n",
             id, minNodes, maxNodes, minTasks, maxTasks);

    ClassRec* c = step->classRec;
    const char* cname = c ? nameOf(c->name) : "";
    // A scale-across step is placed in parts: the main cluster holds one
    // node of it, its own machine, and each local cluster places what it
    // can of it. The class's machines and initiators here bound the part,
    // they do not refuse it; on the main cluster they do not count at all.
    TimelineServices* services = TimelineServices::get();
    // Being in parts lifts the two class refusals below, while the class counts still cap the
    // outputs. Only on the main cluster are those counts replaced by INT_MAX, which leaves a
    // minimum unchanged.
    const bool inParts = step->scaleAcross() != 0;
    const bool acrossClusters = inParts && services && services->scaleAcrossMain();
    // 2. Machines with free initiators of the class.
    const int machines =
        acrossClusters ? INT_MAX : (c ? c->num_node_avail.getVirtual() : 0);
    // A step without a class record has 0 machines here, and 0 initiators further down, unless it
    // is on the main cluster of a scale-across step. Unlike in the cluster maximum, a missing
    // class therefore refuses an ordinary step that needs a node.
    dprintfx(kDispatchLog, "globalResource_check:: Class \"%s\"'s avail machine = %d.\n", cname,
             machines);
    // Kept apart from failed because it decides whether the job quotas are looked at: after a
    // class shortage they are skipped, so they add no second reason and leave the step's job bits
    // alone.
    bool classFailed = false;
    // A step with nonzero blocking is not refused for its node minimum, but its maxNodes is still
    // capped by the machine count below.
    if (step->blocking() == 0 && machines < minNodes && !inParts) {
        dprintfx(kDispatchLog,
                 "Not enough %s to start step %s, machines with available class initiators = %d, "
                 "needed = %d\n",
                 "machines", id, machines, minNodes);
        GlobalQuotas::addReason(
            format("Not enough %s to start step %s, available = %d, needed = %d\n", "machines", id,
                   machines, minNodes));
        failed = classFailed = true;
    }
    maxNodes = std::min(maxNodes, machines);
    // 3. Free initiators of the class.
    const int inits = acrossClusters ? INT_MAX : (c ? c->num_init_avail.getVirtual() : 0);
    dprintfx(kDispatchLog, "globalResource_check:: Class \"%s\"'s avail initiator = %d.\n", cname,
             inits);
    // Tested only if the machine count passed, so a class shortage gives one reason, not two. Two
    // instances of 4 tasks need 8 initiators; with 6 free the step is refused and maxTasks drops
    // to 6.
    if (!failed && inits < minTasks && !inParts) {
        dprintfx(kDispatchLog,
                 "Not enough %s to start step %s, machines with available class initiators = %d, "
                 "needed = %d\n",
                 "class initiators", id, inits, minTasks);
        GlobalQuotas::addReason(format(
            "Not enough %s to start step %s, initiators available = %d, initiators needed = %d\n",
            "class initiators", id, inits, minTasks));
        failed = classFailed = true;
    }
    maxTasks = std::min(maxTasks, inits);
    // Any negative result is a refusal. A job quota stops the whole step however small it is made,
    // so both outputs go to 0 instead of being capped.
    if (!classFailed && check_global_quotas(step) < 0) {
        failed = true;
        maxNodes = 0;
        maxTasks = 0;
    }

    // 4. Task quotas, with the tasks in use over the current spaces.
    auto taskQuota = [&](int limit, int used, uint32_t bit, const char* logFmt,
                         const string& logName, const string& who) {
        dprintfx(kDispatchLog, logFmt, logName.c_str(), limit, used);
        // A negative limit neither refuses nor caps, but the log line above is still written for
        // it.
        if (limit < 0) return;
        // The sum is made in 64 bits so that a saturated minTasks cannot overflow it. With a limit
        // of 100, 95 in use and 8 needed, 103 exceeds 100 and the step is refused. Once failed is
        // set by an earlier stage or quota, later quotas add no reason of their own.
        if (!failed && static_cast<int64_t>(used) + minTasks > limit) {
            step->setFlag(bit);
            GlobalQuotas::addReason(
                format("max_total_tasks(%d) exceeded for %s. %d in use, %d needed for this step.\n",
                       limit, who.c_str(), used, minTasks));
            failed = true;
        }
        // The cap is applied even after a refusal, so the closing message reflects every limit. In
        // the example above it is 5; it goes negative when more tasks are in use than the limit
        // allows.
        maxTasks = clampInt(std::min<int64_t>(maxTasks, static_cast<int64_t>(limit) - used));
    };
    // The order of user, group, class and class-user decides which quota is named when several are
    // exceeded, since only the first one gives a reason.
    if (UserRec* u = step->userRec) {
        const string n = nameOf(u->name);
        taskQuota(u->max_total_tasks, u->cur_total_tasks.getVirtual(), GlobalQuotas::USER_TASKS,
                  "globalResource_check:: UserRec %s, max_total_tasks = %d, cur_total_tasks = "
                  "%d.\n",
                  n, string("user ") + n);
    }
    if (GroupRec* g = step->groupRec) {
        const string n = nameOf(g->name);
        taskQuota(g->max_total_tasks, g->cur_total_tasks.getVirtual(), GlobalQuotas::GROUP_TASKS,
                  "globalResource_check:: GroupRec %s, max_total_tasks = %d, cur_total_tasks = "
                  "%d.\n",
                  n, string("group ") + n);
    }
    if (c) {
        taskQuota(c->max_total_tasks, c->cur_total_tasks.getVirtual(), GlobalQuotas::CLASS_TASKS,
                  "globalResource_check:: ClassRec %s, max_total_tasks = %d, cur_total_tasks = "
                  "%d.\n",
                  cname, string("class ") + cname);
    }
    if (AuxClassRec* cu = isBackfill() ? step->classUserRec : nullptr) {
        const string pair = string(cname) + "-" + cu->ownerName();
        taskQuota(cu->max_total_tasks, cu->cur_total_tasks.getVirtual(),
                  GlobalQuotas::CLASS_USER_TASKS,
                  "globalResource_check:: UClassRec %s, max_total_tasks = %d, cur_total_tasks = "
                  "%d.\n",
                  pair, string("class-user ") + pair);
    }
    if (!isBackfill()) step->clearFlag(GlobalQuotas::TASK_BITS);

    // 5. Floating resources now, for every Node's tasks together.
    const int f = GlobalQuotas::resolveHowManyResources(step, false);
    // This figure comes from what is free now, whereas the cluster maximum asks for the totals. A
    // step can therefore pass there and still be refused here until other work releases its share.
    dprintfx(kDispatchLog,
             "globalResource_check:: Floating resource supports for step %s (STATE: %s), "
             "max_total_tasks = %d, required = %d.\n",
             id, Step::stateName(step->state()), f, minTasks);
    if (!failed && f < minTasks) {
        GlobalQuotas::addReason(format(
            "Floating resources allow %d tasks now, %d needed for this step.\n", f, minTasks));
        failed = true;
    }
    // A negative answer is not used as a cap. A step that asks for no floating resource gets
    // INT_MAX, which leaves maxTasks as it is.
    if (f >= 0) maxTasks = std::min(maxTasks, f);

    // 6.
    dprintfx(kDispatchLog,
             "globalResource_check:: With the global resource constrains, Step %s's maximum "
             "possible nodes = %d, max possible tasks = %d\n\n",
             id, maxNodes, maxTasks);
    if (failed) {
        // Added after the specific reason, so the step's reasons end with the node and task counts
        // that the stages above left.
        const string why = format(
            "Global resources could not meet the minimum nodes and/or tasks requirements: maximum "
            "possible nodes = %d, max possible tasks = %d\n",
            maxNodes, maxTasks);
        GlobalQuotas::addReason(why);
        dprintfx(kDispatchLog, "globalResource_check:: The step %s will be bypassed: %s\n", id,
                 why.c_str());
    }
    return failed;
}

// ---------------------------------------------------------------- job quotas

int Scheduler::check_global_quotas(cmStep* step) {
    // Returns 0 when every job quota has room and -1 otherwise; globalResource_check tests for a
    // negative value. The first obstacle ends the check, so at most one reason is added per call.
    if (!step) return -1;
    const char* id = step->id().c_str();
    // A schedd can go down and come back at any time; a step whose schedd is
    // marked not available waits for the next cycle instead of stopping the
    // daemon.
    if (step->hasFlag(Step::SCHEDD_DOWN)) {
        // This refusal is only logged: no reason is added and the step's quota bits stay as they
        // were.
        dprintfx(dbg::ALWAYS, "Schedd for step %s is not available.\n", id);
        return -1;
    }
    // 1.
    const int64_t limit = step->stepVars().hardWallClockLimit();
    dprintfx(kDispatchLog, "Job step %s limit is %lld\n", id, static_cast<long long>(limit));
    // A negative limit stands for one that was not given; 0 passes this test. Like the schedd test
    // above, this refusal leaves the quota bits unchanged.
    if (limit < 0) {
        const string why("Step is not scheduled because wall_clock_limit is not specified.\n");
        GlobalQuotas::addReason(why);
        dprintfx(kDispatchLog, "Step %s: check_global_quotas: %s", id, why.c_str());
        return -1;
    }
    // Leaves the step with exactly one job bit, that of the quota that stopped it now. The old
    // bits must be cleared before the new one is set, because the new one is usually among those
    // cleared. Task bits are not touched. The constant -1 lets each caller return the refusal
    // directly.
    auto refuse = [&](uint32_t bit, const string& why) {
        GlobalQuotas::addReason(why);
        dprintfx(kDispatchLog, "check_global_quotas: Step %s: %s", id, why.c_str());
        uint32_t clear = GlobalQuotas::JOB_BITS;
        if (bit != GlobalQuotas::SCHEDD_JOBS) clear |= GlobalQuotas::SCHEDD_JOBS;
        step->clearFlag(clear);
        step->setFlag(bit);
        return -1;
    };
    // 2. A distributed copy of another cluster's step came through that
    // cluster's schedd, whose limit is that cluster's to keep.
    cmMachine* ownSchedd =
        step->stepVars().flag(StepVars::FROM_OTHER_CLUSTER) ? nullptr : step->scheddMachine;
    // With no schedd machine to look at, this quota is skipped and the step goes on to the user's.
    if (cmMachine* s = ownSchedd) {
        const int v = s->scheduled_jobs.getVirtual();
        // The comparison is >= because this step would be one more: with a limit of 5, a count of
        // 4 lets it in and 5 does not. A limit of 0 stops every step and a negative one stops
        // none. The virtual count decides, while the real count only appears in the message. The
        // quotas below follow the same pattern.
        if (s->max_jobs_scheduled >= 0 && v >= s->max_jobs_scheduled)
            return refuse(
                GlobalQuotas::SCHEDD_JOBS,
                format("max_jobs_scheduled=%d is exceeded on Schedd machine %s: %d is "
                       "running, %d is reserved.\n",
                       s->max_jobs_scheduled, s->name().c_str(), s->scheduled_jobs.getReal(), v));
    }
    // 3. to 6.
    if (UserRec* u = step->userRec) {
        const int v = u->steps_running.getVirtual();
        if (u->max_steps_running >= 0 && v >= u->max_steps_running)
            return refuse(
                GlobalQuotas::USER_JOBS,
                format("maxjobs=%d is exceeded for user %s: %d is running, %d is "
                       "reserved.\n",
                       u->max_steps_running, nameOf(u->name), u->steps_running.getReal(), v));
    }
    if (GroupRec* g = step->groupRec) {
        const int v = g->steps_running.getVirtual();
        if (g->max_steps_running >= 0 && v >= g->max_steps_running)
            return refuse(
                GlobalQuotas::GROUP_JOBS,
                format("maxjobs=%d is exceeded for group %s: %d is running, %d is "
                       "reserved.\n",
                       g->max_steps_running, nameOf(g->name), g->steps_running.getReal(), v));
    }
    // Tested before the class as a whole, so a step over both limits is marked with the class-user
    // bit.
    if (AuxClassRec* cu = isBackfill() ? step->classUserRec : nullptr) {
        const int v = cu->steps_running.getVirtual();
        if (cu->maxjobs >= 0 && v >= cu->maxjobs)
            return refuse(GlobalQuotas::CLASS_USER_JOBS,
                          format("maxjobs=%d is exceeded for class-user %s-%s: %d is running, %d "
                                 "is reserved.\n",
                                 cu->maxjobs, cu->className(), cu->ownerName(),
                                 cu->steps_running.getReal(), v));
    }
    if (ClassRec* c = step->classRec) {
        const int v = c->steps_running.getVirtual();
        if (c->maxjobs >= 0 && v >= c->maxjobs)
            return refuse(GlobalQuotas::CLASS_JOBS,
                          format("maxjobs=%d is exceeded for class %s: %d is running, %d is "
                                 "reserved.\n",
                                 c->maxjobs, nameOf(c->name), c->steps_running.getReal(), v));
    }
    // 7.
    if (!isBackfill()) step->clearFlag(GlobalQuotas::JOB_BITS | GlobalQuotas::SCHEDD_JOBS);
    // Reached only when no quota refused the step. In backfill mode the job bits of an earlier
    // refusal are still set at this point, so the return value, not the bits, tells the outcome.
    return 0;
}
