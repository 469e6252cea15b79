// The Kestrane machine's part of the ledger (KestraneLedger.h) and the log
// print of the machine's components, partitions and their use.
#include "cm/timeline/KestraneLedger.h"

#include "cm/ks/KsLog.h"
#include "cm/ks/KsManager.h"
#include "cm/ks/KsState.h"
#include "cm/ks/cmKsMachine.h"
#include "cm/ks/cmKsPartition.h"
#include "cm/ks/cmKsPartitionManager.h"
#include "cm/records/cmStep.h"
#include "cm/timeline/PreemptResourcesTracker.h"

namespace ks_ledger {

// Gives the tracker one gate to the Kestrane machine and prints the machine's inventory. The
// answer is null unless a state is installed, has a machine and Kestrane is supported, and the
// wrappers below then quietly do nothing, so callers need no check of their own. The step wrappers
// pass the step's partition to the machine, first to set requirements, then to apply them to
// virtual or real amounts. They take no lock themselves; LockedMachine holds the machine's record
// lock for a scope. The print functions read the installed state directly instead of using this
// gate.
cmKsMachine* machine() {
    KsState* ks = KsState::installed();
    if (!ks || !ks->ks_machine || !KsManager::ksSupported()) return nullptr;
    return ks->ks_machine;
}

namespace {

template <class Fn>
void withPartition(cmStep* step, Fn fn) {
    // A step without a partition ends here before the machine is asked for, so ordinary steps pass
    // through the wrappers without effect.
    if (!step || !step->ksPartition()) return;
    if (cmKsMachine* m = machine()) fn(*m, step->ksPartition());
}

}  // namespace

// Starts the requirements from this step's partition; the two functions below adjust them by
// further partitions, and virtualPass or realCharge then applies them.
void initializeRequirements(cmStep* step) {
    withPartition(step,
                  [](cmKsMachine& m, cmKsPartition* p) { m.initializeRequirementsOnResources(p); });
}

void increaseRequirements(cmStep* step) {
    withPartition(step,
                  [](cmKsMachine& m, cmKsPartition* p) { m.increaseRequirementsOnResourcesBy(p); });
}

void decreaseRequirements(cmStep* step) {
    withPartition(step,
                  [](cmKsMachine& m, cmKsPartition* p) { m.decreaseRequirementsOnResourcesBy(p); });
}

// The direction follows the tracker's wording: increase gives virtual resources back, the other
// way charges them.
void virtualPass(cmStep* step, bool increase) {
    withPartition(step, [increase](cmKsMachine& m, cmKsPartition* p) {
        if (increase)
            m.increaseVirtualResourcesByRequirements(p);
        else
            m.decreaseVirtualResourcesByRequirements(p);
    });
}

// The machine also gets the step itself here, unlike in the virtual pass. There is no matching
// wrapper that gives real amounts back.
void realCharge(cmStep* step) {
    withPartition(step, [step](cmKsMachine& m, cmKsPartition* p) {
        m.decreaseRealResourcesByRequirements(step, p);
    });
}

// Concerns the whole machine and no single step, so it asks the gate directly instead of going
// through withPartition.
void openVirtualSpace(int v) {
    if (cmKsMachine* m = machine()) m->initializeVirtualResourcesFromVirtualSpace(v);
}

// The machine is looked up once and kept, so the destructor releases exactly the lock taken here
// even if the gate would answer differently by then.
LockedMachine::LockedMachine(const char* caller) : machine_(machine()), caller_(caller) {
    if (machine_) lock_write(machine_->recordLock(), "ks_machine.lock", caller_);
}

LockedMachine::~LockedMachine() {
    // Null means the constructor locked nothing, so nothing is released.
    if (machine_) lock_release(machine_->recordLock(), "ks_machine.lock", caller_);
}

}  // namespace ks_ledger

// ---------------------------------------------------------------- the inventory print

namespace {

const char* bpStateName(int s) {
    return enum_to_string(static_cast<ks_bp_state_t>(s));
}

// Either amount is enough: real 0 with virtual 1 in space 0 counts as in use, which keeps
// resources that are only charged virtually in the print.
bool inUseNow(const ResourceAmount<int>& c) {
    return c.getReal() != 0 || c.getVirtual(0) != 0;
}

string amountText(ResourceAmount<int>& c) {
    return PreemptResourcesTracker::resourceAmountToString(c, 0);
}

void printNodeCards(cmKsBP* bp) {
    string ru("ru = ");
    // The index serves both as the array place and as the ks_quarter_t value, so the quarters must
    // be stored in the order of that enum.
    for (int q = 0; q < 4; ++q)
        ru += amountText(bp->quarters[q].stepsRunning) + "(" +
              enum_to_string(static_cast<ks_quarter_t>(q)) + ") ";
    dprintfx(ksdbg::ALWAYS, "QW: KS: BP=%s %s\n", bp->id.c_str(), ru.c_str());
    for (KsNodeCard* k : bp->nodeCards) {
        // The cast is unchecked: the list must hold only cmKsNodeCard objects.
        auto* nc = static_cast<cmKsNodeCard*>(k);
        // A card is left out only when all four are zero. One with state 0 that a step still uses
        // is printed.
        if (nc->state == 0 && nc->partitionState == 0 && !inUseNow(nc->exclusive) &&
            !inUseNow(nc->stepsRunning))
            continue;
        dprintfx(ksdbg::ALWAYS, "QW: KS: NC=%s(%s) SDB=%s ex=%s ru=%s PT=%s(%s) io=%d\n",
                 nc->fullName.c_str(), enum_to_string(static_cast<ks_node_card_state_t>(nc->state)),
                 nc->sdb ? "Y" : "N", amountText(nc->exclusive).c_str(),
                 amountText(nc->stepsRunning).c_str(), nc->currentPartitionId.c_str(),
                 partitionStateName(nc->partitionState), nc->ioNodeCount);
        // I/O nodes are listed only for a card that is subdivided by its sdb mark.
        if (!nc->sdb) continue;
        for (KsIONode* i : nc->ioNodes) {
            auto* ion = dynamic_cast<cmKsIONode*>(i);
            // A null entry or one of another type ends the list for this card.
            if (!ion) break;
            dprintfx(ksdbg::ALWAYS, "QW: KS: ION=%s ex=%s PT=%s(%s)\n", ion->fullName.c_str(),
                     amountText(ion->exclusive).c_str(), ion->currentPartitionId.c_str(),
                     partitionStateName(ion->currentPartitionState));
        }
    }
}

}  // namespace

void PreemptResourcesTracker::printKestraneInventory() {
    KsState* ks = KsState::installed();
    cmKsMachine* m = ks ? ks->ks_machine : nullptr;
    // Without a machine the partitions are not printed either, as their print comes after this
    // return.
    if (!m) {
        dprintfx(ksdbg::ALWAYS, "KS: inventory ERROR: cm::thecm->ksMachine() is NULL!\n");
        return;
    }
    printKestranePartitionInventory();
    for (KsBP* b : m->BPs) {
        auto* bp = static_cast<cmKsBP*>(b);
        dprintfx(ksdbg::ALWAYS, "QW: KS: BP=%s(%s%s) SDB=%s ex=%s ru=%s PT=%s(%s)\n",
                 bp->id.c_str(), bpStateName(bp->state), bp->drainedMark ? "; drained" : "",
                 bp->sdb ? "Y" : "N", amountText(bp->exclusive).c_str(),
                 amountText(bp->stepsRunning).c_str(), bp->currentPartitionId.c_str(),
                 partitionStateName(bp->partitionState));
        // Node cards are printed only below a BP that is not drained and has its sdb mark set; for
        // the others the line above is all.
        if (!bp->drainedMark && bp->sdb) printNodeCards(bp);
    }
    for (KsSwitch* s : m->Switches) {
        // A switch in state 0 is left out together with its port connections.
        if (s->state == 0) continue;
        dprintfx(ksdbg::ALWAYS, "QW: KS: Switch id=%s bp_id=%s state=%s dim=%s\n", s->id.c_str(),
                 s->bpId.c_str(), enum_to_string(static_cast<ks_switch_state_t>(s->state)),
                 dimensionName(s->dimension));
        for (KsPortConnection* c : s->portConnections)
            dprintfx(ksdbg::COMPONENTS,
                     "KS: inventory,    conn fromPort=%s toPort=%s partId=%s partState=%s\n",
                     portName(c->fromPort), portName(c->toPort), c->partitionId.c_str(),
                     partitionStateName(c->partitionState));
    }
    for (KsWire* k : m->Wires) {
        auto* w = static_cast<cmKsWire*>(k);
        // The same filter as for node cards: a wire in state 0 still appears if a partition state
        // is set or its exclusive amount is not zero.
        if (w->state == 0 && w->partitionState == 0 && !inUseNow(w->exclusive)) continue;
        dprintfx(ksdbg::COMPONENTS, "KS: WIRE=%s(%s) ex=%s PT=%s(%s)\n", w->id.c_str(),
                 enum_to_string(static_cast<ks_wire_state_t>(w->state)),
                 amountText(w->exclusive).c_str(), w->currentPartitionId.c_str(),
                 partitionStateName(w->partitionState));
    }
}

void PreemptResourcesTracker::printKestranePartitionInventory() {
    KsState* ks = KsState::installed();
    cmKsPartitionManager* pm = ks ? ks->ks_partition_manager : nullptr;
    // A missing manager is passed over without a log line, so the inventory goes on with the
    // machine's components.
    if (!pm) return;
    // Every partition record is printed, whatever its state; nothing is filtered here as it is for
    // cards, switches and wires.
    for (cmKsPartition* p : pm->records()) {
        dprintfx(ksdbg::ALWAYS,
                 "QW: KS: PT=%s(%s) ex=%s QW's=%s reusable=%s shape=%dx%dx%d sz=%d conn=%s\n",
                 p->name.c_str(), partitionStateName(p->state), amountText(p->exclusive).c_str(),
                 p->createdHere ? "T" : "F", cmKsPartitionManager::isReusable(p) ? "T" : "F",
                 p->shape.x, p->shape.y, p->shape.z, p->cnodeCount, connectionName(p->connection));
    }
}
