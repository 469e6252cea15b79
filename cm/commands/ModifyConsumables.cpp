// The consumable-resource changes of the modify command. CONSUMABLE_CPUS and
// CONSUMABLE_MEMORY set (or, with a negative value, lower) the per-task
// amount of one resource; a running step may only lower it, and the machines
// it runs on get back what its tasks there no longer hold.
//
// RESOURCES, DSTG_RESOURCES and NODE_RESOURCES replace every per-task (or
// per-node) request of an idle step by a list in the resources syntax.
//
// Every node and task is checked before anything changes, so that a refusal
// found in a later node leaves the step, its machines and its schedd's copy
// alike.
#include <vector>

#include "cm/commands/ModifyJobInboundTransaction.h"
#include "api/ResourceText.h"
#include "cm/commands/CommandServices.h"
#include "cm/protocol/NegotiatorCmd.h"
#include "cm/protocol/PeerOrders.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/resources/ConsumableInventory.h"
#include "cm/resources/StepResources.h"
#include "config/ConfigStanza.h"
#include "config/QwCluster.h"
#include "config/QwConfig.h"
#include "log/Log.h"
#include "model/Node.h"
#include "model/NodeMachineUsage.h"
#include "model/QwResource.h"
#include "model/QwResourceReq.h"
#include "model/Task.h"

namespace {

constexpr uint64_t kRequest = 0x28000;
constexpr int kMasterTask = 1;
// The modify hold: a system hold tied to a change of the step's resources.
constexpr uint32_t kModifyHold = 0x8000;

// A task whose per-task requests stand for the step's: any task but the
// master of a parallel step, else the master.
const Task* representativeTask(const cmStep* step) {
    // The search stops at the first task that is not a parallel master. A node holding a master
    // and a worker yields the worker, a step with nothing but a master yields the master, and a
    // step without tasks yields null, which the caller has to test.
    const Task* master = nullptr;
    const bool parallel = step->jobType() == Step::JOB_PARALLEL;
    for (int n = 0; n < step->nodeCount(); ++n) {
        const Node* node = step->node(n);
        for (int t = 0; t < node->tasksCount(); ++t) {
            const Task* task = node->task(t);
            if (!parallel || task->kind() != kMasterTask) return task;
            if (!master) master = task;
        }
    }
    return master;
}

// Looks at the name only and ignores case; the amount requested plays no part.
bool nodeNames(const Node* node, const string& name) {
    for (int i = 0; i < node->resourceReqCount(); ++i)
        if (node->resourceReq(i)->name().compareNoCase(name) == 0) return true;
    return false;
}

// Whether the cluster tells the schedds of changed CPU and memory amounts.
bool enforcesCpusOrMemory() {
    // Tells whether a change has to be passed on at all: there must be a cluster, it must enforce
    // resource usage, and it must do so for at least one of the two resources.
    QwCluster* c = QwConfig::this_cluster;
    return c && c->enforce_resource_usage() &&
           (c->resource_enforced("ConsumableCpus") || c->resource_enforced("ConsumableMemory"));
}

}  // namespace

// Works in two passes. The first goes through the nodes and tasks, refuses what is not allowed and
// notes the new amounts in plan; the second applies the plan. For a running step the machines are
// then brought down to the new amounts. A value of 0 or more is the new amount itself, and a
// negative one is added to the current amount.
ModifyJobInboundTransaction::Outcome ModifyJobInboundTransaction::changeConsumable(cmStep* step) {
    const bool cpus = modifyType == QwModifyParms::CONSUMABLE_CPUS;
    const string name = cpus ? "ConsumableCpus" : "ConsumableMemory";
    const char* const id = stepId_.c_str();
    int64_t value = 0;
    // CPUs arrive as an int and memory as a 64-bit value. The same split is used when the
    // parameter is written back for the schedd, so the two places must agree on the type.
    if (cpus) {
        int v = 0;
        if (!intValue(0, v)) return Outcome::REFUSED;
        value = v;
    } else if (!int64Value(0, value)) {
        return Outcome::REFUSED;
    }
    dprintfx(kRequest, "Modify %s to be %lld\n", name.c_str(), static_cast<long long>(value));
    const bool running = step->isRunningLike();
    const bool idle = step->isIdleLike();
    // The format must take exactly two strings, the program name and then arg, because both are
    // passed for each message.
    auto refusal = [&](int number, const char* text, const char* arg) {
        std::string m;
        dprintfToBuf(m, dbg::ALWAYS, 2, number, text, qw_program_name(), arg);
        dprintfx(dbg::ALWAYS, "%s", m.c_str());
        return refuse(RESOURCES_REFUSED, string(m.c_str()));
    };
    auto lessThanDecreased = [&] {
        return refusal(242,
                       "%s: 7430-590 The request to modify the job step %s is ignored because its "
                       "previously required consumable resource is less than to be decreased.\n",
                       id);
    };

    // What each task is to ask for: an existing request takes a new amount,
    // a task without one gets a new request.
    struct Planned {
        Task* task;
        QwResourceReq* req;  // null: a new request
        int64_t amount;
    };
    std::vector<Planned> plan;
    int64_t released = 0;
    // Stays equal to value when an amount is set outright. When an amount is lowered it becomes
    // the resulting amount, so that the schedd's copy holds the new total and not the negative
    // difference.
    int64_t forwarded = value;
    for (int n = 0; n < step->nodeCount(); ++n) {
        Node* node = step->node(n);
        // A resource may be requested per task or per node, but not both, so a node that already
        // names it refuses the per-task change.
        if (nodeNames(node, name))
            return refusal(215,
                           "%s: 7430-590 Syntax error: The consumable resource \"%s\" is specified "
                           "by both the \"resources\" and \"node_resources\" statements.\n",
                           name.c_str());
        for (int t = 0; t < node->tasksCount(); ++t) {
            Task* task = node->task(t);
            QwResourceReq* req = task->getResourceReq(name, 0);
            if (req) {
                const int64_t current = req->amount();
                if (value >= 0) {
                    if (idle) {
                        plan.push_back({task, req, value});
                    } else if (running) {
                        // Take a node whose one task asks for 4. A value of 2 releases 2 and is
                        // planned, and a value of 4 is refused as no change. A value of 6 gives
                        // -2, is not planned, and is refused after the node's tasks have been gone
                        // through.
                        released = current - value;
                        if (released > 0) {
                            plan.push_back({task, req, value});
                        } else if (released == 0) {
                            return refusal(241,
                                           "%s: 7430-590 The request to modify the job step %s is "
                                           "ignored because the consumable resource not changed.\n",
                                           id);
                        }
                    }
                } else {
                    // With a current amount of 4, a value of -1 leaves 3 and is planned, while -5
                    // would leave -1 and is refused. A value of -4 leaves 0, which an idle step
                    // may have but a running one may not.
                    const int64_t result = current + value;
                    if (result < 0) return lessThanDecreased();
                    if (result == 0 && running)
                        return refusal(243,
                                       "%s: 7430-590 The request to modify the job step %s is "
                                       "ignored because the consumable resource can't be set to "
                                       "zero.\n",
                                       id);
                    forwarded = result;
                    released = -value;
                    plan.push_back({task, req, result});
                }
                dprintfx(dbg::ALWAYS, "State is %s, running like %d.\n",
                         Step::stateName(step->state()), running ? 1 : 0);
            } else if (task->kind() == kMasterTask && step->jobType() == Step::JOB_PARALLEL) {
                // The master of a parallel step need not have the request and is passed over. This
                // has to come before the next test, which would otherwise refuse a running or
                // lowered step on account of its master alone.
                continue;
            } else if (value < 0 || running) {
                // There is nothing to lower in a task that does not ask for the resource, and a
                // running step cannot take up a new one.
                return refusal(244,
                               "%s: 7430-590 The request to modify the job step %s is ignored "
                               "because the consumable resource is not specified.\n",
                               id);
            } else {
                // The null request tells the second pass to create one for this task.
                plan.push_back({task, nullptr, value});
            }
        }
        // A running step may give back, never take more.
        if (running && released < 0) return lessThanDecreased();
    }

    // No refusal follows from here on. Any new check belongs above this loop, because the requests
    // are changed in place and nothing here restores the old amounts.
    for (const Planned& p : plan) {
        if (p.req)
            p.req->setAmount(0, p.amount);
        else
            p.task->addResourceReq(new QwResourceReq(name, p.amount));
    }
    // The schedd's copy gets the amount the tasks now ask for.
    if (forwarded != value)
        parms_->setValue(0, cpus ? Element::allocate_int(static_cast<int>(forwarded))
                                 : Element::allocate_int64(forwarded));

    if (running) {
        const bool tell = enforcesCpusOrMemory();
        for (int n = 0; n < step->nodeCount(); ++n) {
            Node* node = step->node(n);
            // Each task of the node now asks for the same amount.
            QwResourceReq* first =
                node->tasksCount() > 0 ? node->task(0)->getResourceReq(name, 0) : nullptr;
            // The first task can be a parallel master without the request, so the search goes on
            // until a task has one. If none has, perTask becomes 0.
            for (int t = 1; !first && t < node->tasksCount(); ++t)
                first = node->task(t)->getResourceReq(name, 0);
            const int64_t perTask = first ? first->amount() : 0;
            for (int u = 0; u < node->machineCount(); ++u) {
                auto* machine = dynamic_cast<cmMachine*>(node->machine(u));
                QwResource* r = machine ? machine->resources().find(name) : nullptr;
                // Passes over an entry that is not a cmMachine and a machine that does not list
                // the resource, as neither has an amount to lower.
                if (!r) continue;
                // The machine gives back what all the node's tasks on it held
                // beyond the new amount, not one task's share.
                const int tasks = StepResources::tasksOn(node, node->usage(u));
                // This is the total the step keeps on the machine, not the amount given back.
                // Three tasks lowered from 4 to 2 make 6 units, so of the 12 they held before, 6
                // go back.
                const uint64_t units = static_cast<uint64_t>(perTask) * static_cast<uint64_t>(tasks);
                StepResources::lowerHeld(machine, r, units, stepId_);
                // Comes after the held amount was lowered, because the command carries the
                // machine's usage as read at this moment; built earlier, it would report the old
                // figure.
                if (tell) {
                    dprintfx(dbg::ALWAYS, "Prepare to send UpdateRXQCommand to Schedd.\n");
                    queueLater(machine,
                               new UpdateRXQCommand(stepId_, modifyType,
                                                    static_cast<int64_t>(r->usage(0).getReal())),
                               true);
                }
            }
        }
    }
    // The requests have changed, so anything derived from them has to be marked out of date.
    // changeResources does the same, and a new path that alters requests needs this line too.
    step->vectorMapStale = 1;
    return Outcome::CHANGED;
}

namespace {

// The limit of that name among a class's limits text; null when none.
const ResourceTextEntry* limitOf(const std::vector<ResourceTextEntry>& limits,
                                 const string& name) {
    // The result points into the caller's vector, so it is valid only while that vector lives and
    // is not changed.
    for (const ResourceTextEntry& l : limits)
        if (l.name.compareNoCase(name) == 0) return &l;
    return nullptr;
}

// The class's (or the default class's) limits of one kind.
std::vector<ResourceTextEntry> classLimits(const string& className, bool node) {
    const char* const label = "ModifyJobInboundTransaction::classLimits";
    std::vector<ResourceTextEntry> limits;
    ConfigStanza* st = QwConfig::get_stanza(className.c_str(), config_type::CLASS);
    if (auto* cs = dynamic_cast<ClassStanza*>(st)) {
        const std::string text = node ? cs->max_node_resources() : cs->max_resources();
        // Text that does not parse is treated as no limits at all; clearing the vector keeps
        // entries read before the error from being applied. A class without a stanza also ends up
        // with an empty vector.
        if (ParseConsumableResourceNameCount(string(text.c_str()), limits) != 0) limits.clear();
    }
    // Released only here because cs refers to the same stanza and its limits text is read above.
    if (st) st->rel_ref(label);
    return limits;
}

bool taskNames(const Task* task, const string& name) {
    for (int i = 0; i < task->resourceReqCount(); ++i)
        if (task->resourceReq(i)->name().compareNoCase(name) == 0) return true;
    return false;
}

}  // namespace

// Parses the text, keeps the usable entries in requests, tests them against the step and its
// class, and only then replaces the old requests. The list is a full replacement: a resource the
// step asked for before and the new text does not name is gone afterwards.
ModifyJobInboundTransaction::Outcome ModifyJobInboundTransaction::changeResources(cmStep* step) {
    using T = QwModifyParms;
    // This is the one distinction that changes the work done. RESOURCES and DSTG_RESOURCES take
    // the same path through the tasks and differ only in the label used in messages.
    const bool node = modifyType == T::NODE_RESOURCES;
    const char* const typeLabel = typeName(modifyType);
    string text;
    if (!textValue(0, text)) return Outcome::REFUSED;
    dprintfx(kRequest, "Modify %s to be \"%s\".\n", typeLabel, text.c_str());
    auto refusal = [&](int set, int number, const char* format, auto... args) {
        std::string m;
        dprintfToBuf(m, dbg::ALWAYS, set, number, format, qw_program_name(), args...);
        dprintfx(dbg::ALWAYS, "%s", m.c_str());
        return refuse(RESOURCES_REFUSED, string(m.c_str()));
    };

    std::vector<ResourceTextEntry> entries;
    // Empty text is valid and is not given to the parser. It leaves requests empty, so the loops
    // at the end remove the old requests and add none.
    if (!text.empty() && ParseConsumableResourceNameCount(text, entries) != 0)
        return refusal(2, 216,
                       "%s: 7430-355 The string \"%s\" associated with the \"%s\" keyword does "
                       "not contain valid consumable resources information.\n",
                       text.c_str(), typeLabel);
    std::vector<ResourceTextEntry> requests;
    for (const ResourceTextEntry& e : entries) {
        if (e.nameFlags & ResourceTextEntry::NAME_NOT_VALID)
            return refusal(2, 145,
                           "%s: The string \"%s\" is not a valid consumable resource name. "
                           "Ignoring this resource.\n",
                           e.name.c_str());
        // Tested before the amount, so the amount flags of a repeated entry are never looked at
        // and cannot cause a refusal.
        if (e.nameFlags & ResourceTextEntry::NAME_REPEATED) {
            // Only the first of a name counts, as the line says.
            dprintfx(dbg::ALWAYS, 2, 146,
                     "%s: The consumable resource \"%s\" is given more than once. Accepting "
                     "only the first.\n",
                     qw_program_name(), e.name.c_str());
            continue;
        }
        // An amount above the range is logged and kept, with the amount already in the entry.
        // Being first in the chain, this test also wins if the entry is marked as not valid as
        // well.
        if (e.amountFlags & ResourceTextEntry::AMOUNT_TOO_LARGE)
            dprintfx(dbg::ALWAYS, 2, 147,
                     "%s: The value associated with consumable resource \"%s\" is greater than "
                     "INT64_MAX. It is set to: %lld.\n",
                     qw_program_name(), e.name.c_str(), static_cast<long long>(e.amount));
        else if (e.amountFlags & ResourceTextEntry::AMOUNT_NOT_VALID)
            return refusal(2, 175,
                           "%s: The value associated with consumable resource \"%s\" is not "
                           "valid.\n",
                           e.name.c_str());
        requests.push_back(e);
    }

    // Each request against the step, before anything changes.
    const string className = step->stepVars().className();
    // The limits are read once, per node or per task to match the kind of request, so that like is
    // compared with like in the loop below.
    const std::vector<ResourceTextEntry> limits = classLimits(className, node);
    const char* const specifiedByBoth =
        "%s: 7430-590 Syntax error: The consumable resource \"%s\" is specified by both the "
        "\"resources\" and \"node_resources\" statements.\n";
    const char* const aboveLimit =
        "%s: 7430-596 The amount of the \"%s\" resource requested exceeds the maximum allowed "
        "for the \"%s\" class.\n";
    for (const ResourceTextEntry& r : requests) {
        if (!node) {
            // Node 0 stands for the step here, because a NODE_RESOURCES change writes the same
            // list to each node.
            if (step->nodeCount() > 0 && nodeNames(step->node(0), r.name))
                return refusal(2, 215, specifiedByBoth, r.name.c_str());
        } else {
            if (ClusterResources::floating().find(r.name))
                return refusal(2, 214,
                               "%s: 7430-589 Syntax error: The floating resource \"%s\" cannot be "
                               "specified using the \"%s\" keyword.\n",
                               r.name.c_str(), "node_resources");
            // The reverse of the test for per-task requests. A step without tasks has no
            // representative, and the check is then skipped.
            if (const Task* t = representativeTask(step); t && taskNames(t, r.name))
                return refusal(2, 215, specifiedByBoth, r.name.c_str());
        }
        const ResourceTextEntry* limit = limitOf(limits, r.name);
        // The limit itself is still allowed: with a limit of 8, a request for 8 passes and one for
        // 9 is refused. A resource the class does not mention has no limit.
        if (limit && r.amount > limit->amount)
            return refusal(2, 223, aboveLimit, r.name.c_str(), className.c_str());
    }
    if (QwCluster* c = QwConfig::this_cluster; c && c->enforce_resource_usage()) {
        const char* const enforced[] = {"ConsumableCpus", "ConsumableMemory",
                                        "ConsumableVirtualMemory", "ConsumableLargePageMemory"};
        int on[4], named[4];
        for (int i = 0; i < 4; ++i) {
            on[i] = c->resource_enforced(enforced[i]) ? 1 : 0;
            named[i] = 0;
            for (const ResourceTextEntry& r : requests)
                if (r.name.compareNoCase(enforced[i]) == 0) named[i] = 1;
        }
        checkConsumableResourceReq(on[0], on[1], on[2], on[3], named[0], named[1], named[2],
                                   named[3]);
    }

    const bool parallel = step->jobType() == Step::JOB_PARALLEL;
    for (int n = 0; n < step->nodeCount(); ++n) {
        Node* nd = step->node(n);
        if (node) {
            // The old requests are cleared before the new ones are added, or a resource named in
            // both lists would be there twice. Each node gets request objects of its own.
            nd->clearResourceReqs();
            for (const ResourceTextEntry& r : requests)
                nd->addResourceReq(new QwResourceReq(r.name, r.amount));
            continue;
        }
        for (int t = 0; t < nd->tasksCount(); ++t) {
            Task* task = nd->task(t);
            // The master of a parallel step keeps the requests it has, which matches
            // representativeTask, where a worker is preferred to it. In a step of any other type,
            // tasks of that kind are replaced like the rest.
            if (parallel && task->kind() == kMasterTask) continue;
            task->clearResourceReqs();
            for (const ResourceTextEntry& r : requests)
                task->addResourceReq(new QwResourceReq(r.name, r.amount));
        }
    }
    step->vectorMapStale = 1;
    // Comes after the requests are replaced, so that the step returns to the queue with its new
    // resources and not with those it was held for.
    if (step->hasFlag(kModifyHold)) releaseModifyHold(step);
    return Outcome::CHANGED;
}

// The step is taken out of the queue before its flag changes and put back afterwards, so it is
// filed anew in its state without the hold. Changing the flag while it is queued would leave it in
// the place it was given as a held step.
void ModifyJobInboundTransaction::releaseModifyHold(cmStep* step) {
    services().dequeue_step(step);
    step->clearFlag(kModifyHold);
    countAgainWhenFree(step, false);
    services().enqueue_step(step);
    // The command is built from the step after the flag was cleared, so it must stay below
    // clearFlag for the schedd to learn of the release.
    queueLater(step->scheddMachine, new JobFlagsCommand(step), true);
    setPendingWork();
}

int ModifyJobInboundTransaction::checkConsumableResourceReq(int, int, int, int, int, int, int,
                                                            int) {
    return 0;
}
