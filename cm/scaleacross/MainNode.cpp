// The main cluster's own part of a scale-across step (one node, the machine
// its central manager runs on), and the assignment and start of a step's
// distribution on the clusters that take it.
#include "cm/records/Accumulator.h"
#include "cm/records/ScaleAcrossStepData.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/scaleacross/MetaData.h"
#include "cm/scaleacross/MetaScheduler.h"
#include "cm/scaleacross/MetaTransaction.h"
#include "cm/scaleacross/ScaleAcrossScheduling.h"
#include "cm/scaleacross/ScaleAcrossState.h"
#include "cm/sched/Hard.h"
#include "cm/timeline/JobStartPreemptCollection.h"
#include "log/Log.h"
#include "model/Node.h"
#include "model/NodeMachineUsage.h"
#include "model/QwMCluster.h"
#include "model/VirtualSpaces.h"
#include "thread/NamedLock.h"
#include "trans/MachineQueue.h"

namespace {
// Also the label on each release of the reference that ownMachine hands out, whichever of the two
// methods below asked for it.
const char* const kMainNode = "void MetaScheduler::reassign_step_main_node(cmStep*)";
using sa_sched::kRecords;
using sa_sched::kStepLock;
}  // namespace

// Finds the machine record under the name this process sends as. The result is null when the name
// is empty, when no record has it, or when the record is not a cmMachine. A machine returned here
// carries the lookup's reference, which the caller must release.
cmMachine* MetaScheduler::ownMachine() {
    const std::string name = MachineQueue::senderName();
    Machine* m = name.empty() ? nullptr : Machine::find_machine(name.c_str());
    auto* own = dynamic_cast<cmMachine*>(m);
    // The caller sees only null in this case and could not release the record, so the lookup's
    // reference is given back here.
    if (m && !own) m->rel_ref(kMainNode);
    return own;
}

// Puts the main cluster's machine on the step's first node, changing neither the allocation nor
// the start state. A null step or one without a first node is left as it is.
void MetaScheduler::reassign_step_main_node(cmStep* step) {
    if (!step || step->nodeCount() < 1 || !step->node(0)) return;
    cmMachine* own = ownMachine();
    if (!own) {
        dprintfx(dbg::ALWAYS, "SA: %s: the central manager's own machine has no record.\n",
                 kMainNode);
        return;
    }
    Node* first = step->node(0);
    // Machines are compared by record address, not by name, and the scan ends at the first match.
    bool there = false;
    for (int i = 0; i < first->machineCount() && !there; ++i)
        there = first->usage(i) && first->usage(i)->machine() == own;
    // A step received again keeps its one main node.
    if (!there) first->addMachine(own, 1);
    // Released only after the scan and addMachine, so the record stays held while its address is
    // compared and added.
    own->rel_ref(kMainNode);
}

// ---------------------------------------------------------------- assignment and start

void MetaScheduler::assign_step_main_node(Hard* hard, cmStep* step) {
    // Builds a placement of a single machine allocation by hand, with no search for resources. The
    // step is handed the result through setAccForJobStart, so this has to run before the step is
    // given to the job start.
    const char* const label = "void MetaScheduler::assign_step_main_node(cmStep*)";
    if (!hard || !step || step->nodeCount() < 1) return;
    cmMachine* own = ownMachine();
    if (!own) {
        dprintfx(dbg::ALWAYS, "SA: %s: the central manager's own machine has no record.\n", label);
        return;
    }
    Machine_Allocation* a = newMachineAllocation(own, label);
    auto* acc = new Accumulator(step->nodeCount());
    // This method's own reference keeps the placement alive through the calls below; it is dropped
    // once the step has been handed it.
    acc->get_ref(label);
    acc->runlist[0]->insert_last(a);  // the allocation's reference goes to the placement
    acc->incrementTaskCount(a->num_tasks);
    // Comes after the allocation and its task count are in, because the virtual assignment works
    // from the finished placement.
    hard->virtual_assign_single_step(step, acc);
    step->setAccForJobStart(acc);
    acc->rel_ref(label);
    own->rel_ref(kMainNode);
}

void MetaScheduler::assign_and_start_step_main(Hard* hard, cmStep* step, Offers& solution,
                                               int delta) {
    // With delta 0 each matched cluster gets an assignment and a start order in one transaction;
    // with any other delta it gets the assignment alone. For example, offers of 2 nodes with 8
    // tasks and 1 node with 4 tasks give totals of 3 and 12 in both cases, but only delta 0 fills
    // runClusters and makes the main node's own placement.
    const char* const fn =
        "void MetaScheduler::assign_and_start_step_main(cmStep*, "
        "ContextList<MetaResourceAllocation>&, int)";
    ScaleAcrossStepData* d = step ? step->scaleAcrossData : nullptr;
    if (!d) return;
    const string id = step->id();
    // 1. A start now: dispatched at V0's time; which clusters run it is
    // told afresh below.
    if (delta == 0) {
        // The dispatch time is written under the promoted lock, so the caller must come in already
        // holding the record lock. The demote gives it back in the mode it came in with.
        step->recordLock().promote();
        step->dispatched(virtual_spaces().instant(0));
        step->recordLock().demote();
        WriteGuard g(d->lock, kStepLock, fn);
        // Every cluster goes back to NOT_SENT, and the loop below marks RECEIVED just those with
        // an offer. A cluster left out of this solution thus keeps no state from an earlier one.
        for (StepCluster* c : d->arrivals.entries())
            d->arrivals.state(c->cluster(), StepCluster::NOT_SENT);
        d->runClusters.clear();
    }
    // 2. One start order for every cluster of the start.
    auto* start = new MetaOrderStartStep;
    start->_step_id = id;
    // Read after dispatched() above, so a start now carries the time just set.
    start->_dispatch_time = step->dispatchTime();
    auto* startWrap = new MetaOrderForScheduling;
    startWrap->_step_id = id;
    startWrap->setMetaData(start);
    // One wrapper is shared by all the transactions. This reference holds it while they are built,
    // and the release at the end lets it go when delta is not 0 and no transaction took it.
    startWrap->get_ref(fn);
    int nodes = 0, tasks = 0;
    {
        // 3, 4.
        WriteGuard g(d->lock, kStepLock, fn);
        ContextList<MetaResourceAllocation>::cursor_t cur = nullptr;
        while (MetaResourceAllocation* m = solution.list.next(cur)) {
            QwMCluster* cluster = nullptr;
            for (StepCluster* c : d->arrivals.entries())
                if (c->cluster() && c->cluster()->name() == m->_cluster_name) cluster = c->cluster();
            // An offer whose cluster is not in the arrival table is skipped before it is counted,
            // so the totals cover only clusters that are sent an order.
            if (!cluster) {
                dprintfx(dbg::ALWAYS,
                         "SA: MetaScheduler::assign_step_main() ERROR: can not locate cluster %s "
                         "in step_clusters\n",
                         m->_cluster_name.c_str());
                continue;
            }
            const int n = static_cast<int>(m->getNodeCount());
            const int t = static_cast<int>(m->computeTotalTasks());
            nodes += n;
            tasks += t;
            // The order refers to this same allocation and does not copy it, so the delta must be
            // in place before the transaction is queued.
            m->_start_time_delta = delta;
            auto* assign = new MetaOrderAssignResources;
            assign->_step_id = id;
            assign->setAllocation(m);
            auto* wrap = new MetaOrderForScheduling;
            wrap->_step_id = id;
            wrap->setMetaData(assign);
            auto* tx = new MetaOutboundTransaction;
            // The assignment is added ahead of the start order, so that the list names the
            // resources before it says to use them.
            tx->add(wrap);
            if (delta == 0) {
                d->runClusters.push_back(m->_cluster_name);
                d->arrivals.state(cluster, StepCluster::RECEIVED);
                tx->add(startWrap);
            }
            // Queued last, when both orders are in; the transaction is not touched again here.
            ScaleAcrossState::queueCM(cluster, tx);
            dprintfx(dbg::PARAMS,
                     "SA: MetaScheduler::assign_step_main() queue MetaOrderAssignResources to "
                     "cluster %s, tasks/nodes [%d/%d], start_time_delta %d\n",
                     m->_cluster_name.c_str(), t, n, delta);
            string text, indent("\t>>");
            m->format(text, indent);
            dprintfx(kRecords, "%s:\nResource Allocation is\n%s\n", fn, text.c_str());
        }
        // The totals are replaced, not added to, so a later call for the same step counts from
        // zero.
        d->totalNodes = nodes;
        d->totalTasks = tasks;
        if (delta == 0) d->independent = 1;
    }
    startWrap->rel_ref(fn);
    // 6. The main cluster's own side of a start now.
    if (delta == 0) {
        // The step lock is free again by now. The main node's placement is set on the step before
        // the step joins the starting ones, so that it is there when the start looks for it.
        assign_step_main_node(hard, step);
        JobStartPreemptCollection::theInstance()->addStartingCMStep(step);
    }
}
