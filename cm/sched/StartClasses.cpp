// START_CLASS: how many tasks of a class, or of all classes together, may
// run on a machine before a step of a given class may start there. The base
// scheduler sets no such constraint; the backfill scheduler checks the rules
// of the step's class and the cluster's rules for "allclasses".
#include "cm/sched/StartClasses.h"

#include <climits>
#include <memory>

#include "cm/records/ClassRec.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/sched/GlobalQuotas.h"
#include "cm/sched/Hard.h"
#include "cm/sched/Scheduler.h"
#include "config/QwCluster.h"
#include "config/QwConfig.h"
#include "log/Log.h"
#include "model/Node.h"

namespace {

constexpr uint64_t kDispatchLog = 0x100000;

// Turns a null name into an empty string, so that it can be compared and printed with %s.
const char* nameOf(const char* n) {
    return n ? n : "";
}

// Records the reason and logs the same text. The text goes through "%s" because it contains step,
// machine and class names, where a percent sign would otherwise be read as a format. The -1 ends
// the rule walk in forEachStartClass and becomes the result of checkStartClass.
int refuse(const std::string& why) {
    GlobalQuotas::addReason(string(why.c_str()));
    dprintfx(kDispatchLog, "%s", why.c_str());
    return -1;
}

// Each class name of the rules with its limit (INT_MAX where the rules give
// no count), in order, until fn answers other than 0: that answer, else 0.
template <class Fn>
int forEachStartClass(StartClassRec* rules, Fn fn) {
    UiLink<string>* cur = nullptr;
    int i = 0;
    for (string* name = rules->classNames.next(cur); name;
         name = rules->classNames.next(cur), ++i) {
        // Names and counts are matched by position: with three names and two counts, the third
        // name gets INT_MAX, a limit that ordinary task counts do not reach.
        const int limit = i < rules->counts.size() ? rules->counts[i] : INT_MAX;
        if (const int answer = fn(*name, limit)) return answer;
    }
    return 0;
}

}  // namespace

int StartClasses::runClassTasks(RunClassRec* rc) {
    return rc ? rc->count.getVirtual() : 0;
}

// The machine's tasks as an "allclasses" limit sees them: total usage less the tasks of the
// classes the rules exclude. With 10 in use and 3 of them in an excluded class, the answer is 7.
// An excluded class the machine does not serve takes nothing off, and null rules exclude nothing.
int StartClasses::countedTasks(cmMachine* machine, StartClassRec* rules) {
    int64_t n = machine->initiator_usage.getVirtual();
    if (rules) {
        UiLink<string>* cur = nullptr;
        for (string* name = rules->excludedClasses.next(cur); name;
             name = rules->excludedClasses.next(cur)) {
            if (RunClassRec* rc =
                    machine->runclasses.locate_value(const_cast<char*>(name->c_str())))
                n -= runClassTasks(rc);
        }
    }
    // The subtraction runs in 64 bits and is clamped here, so the narrowing to int cannot wrap.
    return n < INT_MIN ? INT_MIN : (n > INT_MAX ? INT_MAX : static_cast<int>(n));
}

// ---------------------------------------------------------------- base

bool Scheduler::getStartClassConstraints(StartClassRec* rules, ClassRec* cls, int& allLimit,
                                         int& ownLimit) {
    // Set before the null test, so the caller gets defined limits even when the answer is false.
    allLimit = INT_MAX;
    ownLimit = INT_MAX;
    if (!rules) return false;
    bool matched = false;
    forEachStartClass(rules, [&](const string& name, int limit) {
        if (name == StartClasses::ALL_CLASSES) {
            allLimit = limit;
            matched = true;
        } else if (cls && name == nameOf(cls->name)) {
            ownLimit = limit;
            matched = true;
        }
        // Zero keeps the walk going through every entry; when a name is listed twice, the later
        // limit stands.
        return 0;
    });
    return matched;
}

int Scheduler::checkStartClass(cmStep*, bool) {
    return 0;
}

int Scheduler::checkStartClass(cmStep*, cmMachine*, bool) {
    return 0;
}

// ---------------------------------------------------------------- backfill

int Hard::checkStartClass(cmStep* step, bool includeRequirement) {
    int result = 0;
    for (int i = 0; step && i < step->nodeCount(); ++i) {
        Node* node = step->node(i);
        for (int j = 0; node && j < node->machineCount(); ++j) {
            auto* m = dynamic_cast<cmMachine*>(node->machine(j));
            if (!m) continue;
            result = checkStartClass(step, m, includeRequirement);
            if (result < 0) return result;
        }
    }
    return result;
}

int Hard::checkStartClass(cmStep* step, cmMachine* machine, bool includeRequirement) {
    // Without a class there is no rule set to look up, so the step passes, and the cluster's rules
    // are not consulted either.
    if (!step || !machine || !step->classRec) return 0;
    ClassRec* cls = step->classRec;
    const char* sid = step->id().c_str();
    const char* mname = machine->name().c_str();
    const char* cname = nameOf(cls->name);

    // 1. The rules of the step's class.
    if (StartClassRec* rules = cls->start_class) {
        const int refused = forEachStartClass(rules, [&](const string& name, int limit) {
            if (name == StartClasses::ALL_CLASSES) {
                const int running = StartClasses::countedTasks(machine, rules);
                const int req =
                    includeRequirement ? machine->initiator_usage.getAmountRequirement() : 0;
                // Refuses once the limit is reached, not only when it is passed. With a limit of
                // 2, one running task and no requirement pass (2 <= 1 is false), while two running
                // tasks, or one running and one required, are refused. A limit of 0 therefore
                // refuses even on an empty machine. The sum is made in 64 bits because two large
                // ints could overflow.
                if (static_cast<int64_t>(limit) <= static_cast<int64_t>(running) + req)
                    return refuse(qw_format(
                        "Step %s cannot run on machine %s because of the START_CLASS[%s] "
                        "constraint of %d for \"allclasses\". Total tasks running = %d, req = "
                        "%d.\n",
                        sid, mname, cname, limit, running, req));
                return 0;
            }
            RunClassRec* rc = machine->runclasses.locate_value(const_cast<char*>(name.c_str()));
            // A class the machine does not serve has no tasks there to count, so its limit cannot
            // hold the step back.
            if (!rc) return 0;
            const int running = StartClasses::runClassTasks(rc);
            const int req = includeRequirement ? rc->count.getAmountRequirement() : 0;
            if (static_cast<int64_t>(limit) <= static_cast<int64_t>(running) + req)
                return refuse(qw_format(
                    "Step %s cannot run on machine %s because of the START_CLASS[%s] constraint "
                    "of %d for class %s. Class %s tasks running = %d, req = %d.\n",
                    sid, mname, cname, limit, name.c_str(), name.c_str(), running, req));
            return 0;
        });
        // A refusal by the class's own rules ends the check before the cluster's rules are read,
        // which keeps it to one recorded reason.
        if (refused) return refused;
    }

    // 2. The cluster's rules for all classes, on the other classes.
    QwCluster* cluster = QwConfig::this_cluster;
    // The rule object is owned here and released on every return path. Without a cluster, or when
    // no such rule comes back, the second part is skipped.
    std::unique_ptr<StartClassRule> all =
        cluster ? cluster->getCMStartclass(StartClasses::ALL_CLASSES) : nullptr;
    if (all) {
        for (size_t k = 0; k < all->names.size(); ++k) {
            const std::string& name = all->names[k];
            // The step's own class is passed over, so these limits count only the tasks of other
            // classes; a limit on the own class has to come from the class's rules above.
            if (name == cname) continue;
            RunClassRec* rc = machine->runclasses.locate_value(const_cast<char*>(name.c_str()));
            if (!rc) continue;
            const int limit = k < all->counts.size() ? all->counts[k] : INT_MAX;
            const int running = StartClasses::runClassTasks(rc);
            // The requirement is added only on request, letting a caller test either the running
            // tasks alone or those together with the amount being asked for.
            const int req = includeRequirement ? rc->count.getAmountRequirement() : 0;
            if (static_cast<int64_t>(limit) <= static_cast<int64_t>(running) + req)
                return refuse(qw_format(
                    "Step %s cannot run on machine %s because of the START_CLASS[\"allclasses\"] "
                    "constraint of %d for class %s. Class %s tasks running = %d, req = %d.\n",
                    sid, mname, limit, name.c_str(), name.c_str(), running, req));
        }
    }
    return 0;
}
