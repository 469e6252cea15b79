// The consumable-resource changes of the modify command. CONSUMABLE_CPUS and
// CONSUMABLE_MEMORY set (or, with a negative value, lower) the per-task
// amount of one resource; a running step may only lower it, and the machines
// it runs on get back what its tasks there no longer hold.
//
// Every node and task is checked before anything changes, so that a refusal
// found in a later node leaves the step, its machines and its schedd's copy
// alike.
#include <vector>

#include "cm/commands/ModifyJobInboundTransaction.h"
#include "cm/protocol/PeerOrders.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/resources/StepResources.h"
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

bool nodeNames(const Node* node, const string& name) {
    for (int i = 0; i < node->resourceReqCount(); ++i)
        if (node->resourceReq(i)->name().compareNoCase(name) == 0) return true;
    return false;
}

// Whether the cluster tells the schedds of changed CPU and memory amounts.
bool enforcesCpusOrMemory() {
    QwCluster* c = QwConfig::this_cluster;
    return c && c->enforce_resource_usage() &&
           (c->resource_enforced("ConsumableCpus") || c->resource_enforced("ConsumableMemory"));
}

}  // namespace

ModifyJobInboundTransaction::Outcome ModifyJobInboundTransaction::changeConsumable(cmStep* step) {
    const bool cpus = modifyType == QwModifyParms::CONSUMABLE_CPUS;
    const string name = cpus ? "ConsumableCpus" : "ConsumableMemory";
    const char* const id = stepId_.c_str();
    int64_t value = 0;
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
    int64_t forwarded = value;
    for (int n = 0; n < step->nodeCount(); ++n) {
        Node* node = step->node(n);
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
                continue;
            } else if (value < 0 || running) {
                return refusal(244,
                               "%s: 7430-590 The request to modify the job step %s is ignored "
                               "because the consumable resource is not specified.\n",
                               id);
            } else {
                plan.push_back({task, nullptr, value});
            }
        }
        // A running step may give back, never take more.
        if (running && released < 0) return lessThanDecreased();
    }

    for (const Planned& p : plan) {
        if (p.req)
            p.req->setAmount(0, p.amount);
        else
            p.task->addResourceReq(new QwResourceReq(name, p.amount));
    }
    // The schedd's copy gets the amount the tasks now ask for.
    if (forwarded != value)
        parms_->values()[0] =
            cpus ? ModifyValue::ofInt(static_cast<int>(forwarded)) : ModifyValue::ofInt64(forwarded);

    if (running) {
        const bool tell = enforcesCpusOrMemory();
        for (int n = 0; n < step->nodeCount(); ++n) {
            Node* node = step->node(n);
            // Each task of the node now asks for the same amount.
            QwResourceReq* first =
                node->tasksCount() > 0 ? node->task(0)->getResourceReq(name, 0) : nullptr;
            for (int t = 1; !first && t < node->tasksCount(); ++t)
                first = node->task(t)->getResourceReq(name, 0);
            const int64_t perTask = first ? first->amount() : 0;
            for (int u = 0; u < node->machineCount(); ++u) {
                auto* machine = dynamic_cast<cmMachine*>(node->machine(u));
                QwResource* r = machine ? machine->resources().find(name) : nullptr;
                if (!r) continue;
                // The machine gives back what all the node's tasks on it held
                // beyond the new amount, not one task's share.
                const int tasks = StepResources::tasksOn(node, node->usage(u));
                const uint64_t units = static_cast<uint64_t>(perTask) * static_cast<uint64_t>(tasks);
                StepResources::lowerHeld(machine, r, units, stepId_);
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
    step->vectorMapStale = 1;
    return Outcome::CHANGED;
}

int ModifyJobInboundTransaction::checkConsumableResourceReq(int, int, int, int, int, int, int,
                                                            int) {
    return 0;
}
