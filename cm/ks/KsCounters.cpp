// The use counters of the machine's components: a partition's requirements
// are spread over the components it occupies, then applied in one pass to
// the real amounts or to the virtual spaces of the backfill timeline; a new
// virtual space starts as a copy of the one before it; each dispatch cycle
// cleans the counters before the partitions in use are charged again.
//
// A large partition puts one unit on the exclusive and steps-running counts
// of each of its base partitions and on each of its wires. A small one puts
// one unit on its base partition's steps-running count, on each of its node
// cards' steps-running count, on its node cards' exclusive counts (32
// compute nodes or more) or its I/O nodes' exclusive counts (fewer), and on
// the quarter of its first and of its fifth node card.
#include <algorithm>

#include "cm/ks/KsLog.h"
#include "cm/ks/cmKsMachine.h"
#include "cm/ks/cmKsPartition.h"
#include "cm/ks/cmKsPartitionManager.h"
#include "model/VirtualSpaces.h"

namespace {

constexpr int kWholeNodeCard = 32;  // compute nodes of one node card

// INCREASE_REAL breaks out to the last return instead of returning inside the switch, so a string
// comes back on every path, even for a value outside the enum. ncSignature is built the same way.
// A new operation needs a case in both of them and in ksApply, which does nothing for a value it
// does not know.
const char* bpSignature(KsApply op) {
    switch (op) {
        case KsApply::DECREASE_VIRTUAL:
            return "void cmKsBP::decreaseVirtualResourcesByRequirements(cmKsPartition*)";
        case KsApply::INCREASE_VIRTUAL:
            return "void cmKsBP::increaseVirtualResourcesByRequirements(cmKsPartition*)";
        case KsApply::DECREASE_REAL:
            return "void cmKsBP::decreaseRealResourcesByRequirements(cmKsPartition*)";
        case KsApply::INCREASE_REAL:
            break;
    }
    return "void cmKsBP::increaseRealResourcesByRequirements(cmKsPartition*)";
}

const char* ncSignature(KsApply op) {
    switch (op) {
        case KsApply::DECREASE_VIRTUAL:
            return "void cmKsNodeCard::decreaseVirtualResourcesByRequirements(cmKsPartition*)";
        case KsApply::INCREASE_VIRTUAL:
            return "void cmKsNodeCard::increaseVirtualResourcesByRequirements(cmKsPartition*)";
        case KsApply::DECREASE_REAL:
            return "void cmKsNodeCard::decreaseRealResourcesByRequirements(cmKsPartition*)";
        case KsApply::INCREASE_REAL:
            break;
    }
    return "void cmKsNodeCard::increaseRealResourcesByRequirements(cmKsPartition*)";
}

// A base partition's or a node card's exclusive and steps-running counts
// (kind names which, name the component).
template <class Component>
void logCounts(const char* kind, const string& name, const Component& c, const char* fn) {
    // The flag is tested before the amounts are turned into strings, so a pass over the whole
    // machine does not pay for text nobody prints. The temporary strings live until the end of the
    // full call, which keeps their c_str() pointers valid inside dprintfx.
    if (!dprintf_flag_is_set(ksdbg::COMPONENTS)) return;
    dprintfx(ksdbg::COMPONENTS, "KS: %s=%s: ex: %s in %s\n", kind, name.c_str(),
             string(c.exclusive).c_str(), fn);
    dprintfx(ksdbg::COMPONENTS, "KS: %s=%s: ru: %s in %s\n", kind, name.c_str(),
             string(c.stepsRunning).c_str(), fn);
}

void logBP(const cmKsBP* bp, const char* fn) {
    logCounts("BP", bp->id, *bp, fn);
}

void logNC(const cmKsNodeCard* nc, const char* fn) {
    logCounts("NC", nc->fullName, *nc, fn);
}

// What a base partition and a node card count: taken from virtual space i,
// and cleaned of the partitions they were in.
template <class Component>
void countsFromSpace(Component& c, int i) {
    c.exclusive.resetVirtual(i);
    c.stepsRunning.resetVirtual(i);
    c.wholeReservation.resetVirtual(i);
    c.partReservation.resetVirtual(i);
}

// Unlike countsFromSpace, this also zeroes the real amounts and drops the partition's name, state
// and reuse weight. Component must offer the four counters and these three fields under the same
// names, as base partitions and node cards do.
template <class Component>
void cleanCounts(Component& c) {
    ksZero(c.exclusive);
    ksZero(c.stepsRunning);
    ksZero(c.wholeReservation);
    ksZero(c.partReservation);
    c.currentPartitionId = "";
    c.currentPartitionState(KS_PARTITION_FREE);
    c.reuseWeight = 0;
}

void logION(const cmKsIONode* ion, const char* fn) {
    if (!dprintf_flag_is_set(ksdbg::COMPONENTS)) return;
    dprintfx(ksdbg::COMPONENTS, "KS: ION=%s: %s in %s\n", ion->fullName.c_str(),
             string(ion->exclusive).c_str(), fn);
}

// The cast is unchecked: the list is typed on the base class, and the walk relies on each element
// really being a cmKsBP, which is what initBPs puts there. The wire walk below relies on the same
// for cmKsWire.
template <class Fn>
void eachBP(const cmKsMachine& m, Fn fn) {
    for (KsBP* b : m.BPs) fn(static_cast<cmKsBP*>(b));
}

template <class Fn>
void eachWire(const cmKsMachine& m, Fn fn) {
    for (KsWire* w : m.Wires) fn(static_cast<cmKsWire*>(w));
}

template <class Fn>
void eachTablePartition(const cmKsMachine& m, Fn fn) {
    // A machine without a partition manager has no partition table, so the walk does nothing and
    // the callers need no test of their own.
    if (!m.partitionManager) return;
    for (cmKsPartition* p : m.partitionManager->records()) fn(p);
}

// The node cards of a small partition charge the quarters of its first and
// of its fifth node card (a node card in no quarter charges none).
void quartersOf(cmKsPartition* P, int delta) {
    // The indexes are positions in P's own list, not in the base partition. With 8 node cards both
    // 0 and 4 exist and two units are charged; with 4 or fewer just index 0 counts, and an empty
    // list charges nothing. Only the sign of delta is read, so each call moves one unit per index.
    for (size_t k : {size_t{0}, size_t{4}}) {
        if (P->nodeCards.size() <= k) continue;
        if (cmKsQuarter* q = P->nodeCards[k]->quarterOf) {
            if (delta > 0)
                q->increaseRequirementsOnResources();
            else
                q->decreaseRequirementsOnResources();
        }
    }
}

}  // namespace

// The one place where an operation is mapped to a counter call. The components pass op down
// unchanged, so a single applyRequirements per component serves both directions and both the real
// and the virtual amounts.
void ksApply(ResourceAmount<int>& c, KsApply op) {
    switch (op) {
        case KsApply::DECREASE_VIRTUAL:
            c.decreaseVirtualResourcesByRequirements();
            break;
        case KsApply::INCREASE_VIRTUAL:
            c.increaseVirtualResourcesByRequirements();
            break;
        case KsApply::DECREASE_REAL:
            c.decreaseRealResourcesByRequirements();
            break;
        case KsApply::INCREASE_REAL:
            c.increaseRealResourcesByRequirements();
            break;
    }
}

void ksZero(ResourceAmount<int>& c) {
    c.setReal(0);
    c.resetVirtual(0);
}

// True only when three things hold together: a virtual space beyond space 0 exists, space 0 is the
// current one, and the caller found the resource free there. With last() 3 and current() 0 the
// answer is freeAtV0; with current() 1, or with last() 0, it is false whatever freeAtV0 says.
bool ksSetAsideForTopDog(bool freeAtV0) {
    const VirtualSpaces& vs = virtual_spaces();
    return vs.last() >= 1 && vs.current() == 0 && freeAtV0;
}

// ---------------------------------------------------------------- I/O node

void cmKsIONode::applyRequirements(KsApply op, const char* fn) {
    // The caller hands in fn, so the log line names the base operation of the node card that
    // started the pass rather than this method.
    ksApply(exclusive, op);
    logION(this, fn);
}

void cmKsIONode::initializeVirtualResourcesFromVirtualSpace(int i) {
    exclusive.resetVirtual(i);
    reservation.resetVirtual(i);
    logION(this, "void cmKsIONode::initializeVirtualResourcesFromVirtualSpace(const int&)");
}

void cmKsIONode::cleanPartitionData() {
    ksZero(exclusive);
    ksZero(reservation);
    currentPartitionId = "";
    currentPartitionState = rm_to_KsPartitionState_t(KS_PARTITION_FREE);
    logION(this, "void cmKsIONode::cleanPartitionData()");
}

// ---------------------------------------------------------------- node card

void cmKsNodeCard::initializeRequirementsOnResources() {
    exclusive.resetRequirement();
    stepsRunning.resetRequirement();
    // No partition is passed in, so the requirement of each I/O node on the card is reset,
    // including those a later partition will not use. Otherwise a unit left from an earlier round
    // would be applied again with the next one.
    for (cmKsIONode* ion : ioNodeVec) ion->initializeRequirementsOnResources();
    logNC(this, "void cmKsNodeCard::initializeRequirementsOnResources()");
}

void cmKsNodeCard::increaseRequirementsOnResources(cmKsPartition* P) {
    // A partition of 32 compute nodes takes the card whole and puts its unit on the card's
    // exclusive count. One of 16 leaves that count alone and charges the I/O nodes it uses, taken
    // from P's list and not from ioNodeVec. The steps-running unit is added in both cases.
    if (P->cnodeCount >= kWholeNodeCard)
        exclusive.increaseRequirement(1);
    else
        for (cmKsIONode* ion : P->ioNodes) ion->increaseRequirementsOnResources();
    stepsRunning.increaseRequirement(1);
    logNC(this, "void cmKsNodeCard::increaseRequirementsOnResources(cmKsPartition*)");
}

void cmKsNodeCard::decreaseRequirementsOnResources(cmKsPartition* P) {
    // The test must mirror the one in increaseRequirementsOnResources. If cnodeCount differed
    // between the two calls, the unit would be taken from a counter that never received it.
    if (P->cnodeCount >= kWholeNodeCard)
        exclusive.decreaseRequirement(1);
    else
        for (cmKsIONode* ion : P->ioNodes) ion->decreaseRequirementsOnResources();
    stepsRunning.decreaseRequirement(1);
    logNC(this, "void cmKsNodeCard::decreaseRequirementsOnResources(cmKsPartition*)");
}

void cmKsNodeCard::applyRequirements(KsApply op, cmKsPartition* P) {
    const char* fn = ncSignature(op);
    // Null means the whole card, so all its I/O nodes are applied. With a partition below 32
    // compute nodes just its own I/O nodes are; with 32 or more none are, because such a partition
    // put no requirement on them. The card's own two counts are applied in each of the three
    // cases.
    if (!P) {
        for (cmKsIONode* ion : ioNodeVec) ion->applyRequirements(op, fn);
    } else if (P->cnodeCount < kWholeNodeCard) {
        for (cmKsIONode* ion : P->ioNodes) ion->applyRequirements(op, fn);
    }
    ksApply(exclusive, op);
    ksApply(stepsRunning, op);
    logNC(this, fn);
}

void cmKsNodeCard::initializeVirtualResourcesFromVirtualSpace(int i) {
    for (cmKsIONode* ion : ioNodeVec) ion->initializeVirtualResourcesFromVirtualSpace(i);
    countsFromSpace(*this, i);
    logNC(this, "void cmKsNodeCard::initializeVirtualResourcesFromVirtualSpace(const int&)");
}

void cmKsNodeCard::cleanPartitionData() {
    for (cmKsIONode* ion : ioNodeVec) ion->cleanPartitionData();
    cleanCounts(*this);
    logNC(this, "void cmKsNodeCard::cleanPartitionData()");
}

// ---------------------------------------------------------------- base partition

void cmKsBP::initializeRequirementsOnResources() {
    exclusive.resetRequirement();
    stepsRunning.resetRequirement();
    // The reset goes down the whole tree: node cards, their I/O nodes and the quarters. It costs
    // more than resetting one partition's parts, but leaves no requirement behind from another
    // partition on the same base partition.
    for (KsNodeCard* nc : nodeCards)
        static_cast<cmKsNodeCard*>(nc)->initializeRequirementsOnResources();
    for (cmKsQuarter& q : quarters) q.initializeRequirementsOnResources();
    logBP(this, "void cmKsBP::initializeRequirementsOnResources()");
}

void cmKsBP::increaseRequirementsOnResources(cmKsPartition* P) {
    // A small partition leaves the base partition's exclusive count untouched and charges its node
    // cards and quarters instead. A large one does the reverse and puts nothing on the levels
    // below. Both add one running step here, so that count shows use by either kind.
    if (P->small) {
        for (cmKsNodeCard* nc : P->nodeCards) nc->increaseRequirementsOnResources(P);
        quartersOf(P, 1);
    } else {
        exclusive.increaseRequirement(1);
    }
    stepsRunning.increaseRequirement(1);
    logBP(this, "void cmKsBP::increaseRequirementsOnResources(cmKsPartition*)");
}

void cmKsBP::decreaseRequirementsOnResources(cmKsPartition* P) {
    // Same split as in increaseRequirementsOnResources, with the quarters given a negative delta.
    // The two must change together, or a charge followed by its withdrawal would not bring the
    // requirements back to where they were.
    if (P->small) {
        for (cmKsNodeCard* nc : P->nodeCards) nc->decreaseRequirementsOnResources(P);
        quartersOf(P, -1);
    } else {
        exclusive.decreaseRequirement(1);
    }
    stepsRunning.decreaseRequirement(1);
    logBP(this, "void cmKsBP::decreaseRequirementsOnResources(cmKsPartition*)");
}

// P narrows the walk. Null takes the base partition with everything in it; a small partition takes
// its own node cards and all quarters; a large one takes neither, since its charge lies entirely
// on the two counts applied at the end.
void cmKsBP::applyRequirements(KsApply op, cmKsPartition* P) {
    // Components whose requirement is 0 do not change, so every quarter may pass.
    if (!P) {
        for (KsNodeCard* nc : nodeCards)
            static_cast<cmKsNodeCard*>(nc)->applyRequirements(op, nullptr);
        for (cmKsQuarter& q : quarters) q.applyRequirements(op);
    } else if (P->small) {
        for (cmKsNodeCard* nc : P->nodeCards) nc->applyRequirements(op, P);
        for (cmKsQuarter& q : quarters) q.applyRequirements(op);
    }
    ksApply(exclusive, op);
    ksApply(stepsRunning, op);
    logBP(this, bpSignature(op));
}

void cmKsBP::initializeVirtualResourcesFromVirtualSpace(int i) {
    // The same index is handed to every level, so base partition, node cards, I/O nodes and
    // quarters all show one and the same virtual space. Leaving out a level would mix amounts from
    // two points of the timeline.
    for (KsNodeCard* nc : nodeCards)
        static_cast<cmKsNodeCard*>(nc)->initializeVirtualResourcesFromVirtualSpace(i);
    for (cmKsQuarter& q : quarters) q.initializeVirtualResourcesFromVirtualSpace(i);
    countsFromSpace(*this, i);
    logBP(this, "void cmKsBP::initializeVirtualResourcesFromVirtualSpace(const int&)");
}

void cmKsBP::cleanPartitionData() {
    for (KsNodeCard* nc : nodeCards) static_cast<cmKsNodeCard*>(nc)->cleanPartitionData();
    for (cmKsQuarter& q : quarters) q.cleanPartitionData();
    cleanCounts(*this);
    logBP(this, "void cmKsBP::cleanPartitionData()");
}

// ---------------------------------------------------------------- wire

void cmKsWire::initializeVirtualResourcesFromVirtualSpace(int i) {
    exclusive.resetVirtual(i);
    reservation.resetVirtual(i);
}

void cmKsWire::cleanPartitionData() {
    ksZero(exclusive);
    ksZero(reservation);
    currentPartitionId = "";
    currentPartitionState(KS_PARTITION_FREE);
    reuseWeight = 0;
}

// ---------------------------------------------------------------- machine

void cmKsMachine::releaseRequiredPartitions() {
    // The list is swapped into a local first, so the member is already empty when the first
    // reference is dropped. Code that runs as part of rel_ref and looks at requiredPartitions then
    // meets no pointer to a partition that may be gone.
    std::vector<cmKsPartition*> held;
    held.swap(requiredPartitions);
    for (cmKsPartition* p : held) p->rel_ref(nullptr);
}

int cmKsMachine::initializeRequirementsOnResources(cmKsPartition* P) {
    // With P just its own base partitions, wires and counter are reset; without P the whole
    // machine and the partition table are. Either way the complete required list is released,
    // including partitions other than P.
    if (P) {
        for (cmKsBP* bp : P->bps) bp->initializeRequirementsOnResources();
        for (cmKsWire* w : P->wires) w->initializeRequirementsOnResources();
        P->initializeRequirementsOnResources();
    } else {
        eachBP(*this, [](cmKsBP* bp) { bp->initializeRequirementsOnResources(); });
        eachWire(*this, [](cmKsWire* w) { w->initializeRequirementsOnResources(); });
        eachTablePartition(*this, [](cmKsPartition* p) { p->initializeRequirementsOnResources(); });
    }
    releaseRequiredPartitions();
    return 0;
}

int cmKsMachine::increaseRequirementsOnResourcesBy(cmKsPartition* P) {
    if (!P) return 1;
    for (cmKsBP* bp : P->bps) bp->increaseRequirementsOnResources(P);
    for (cmKsWire* w : P->wires) w->increaseRequirementsOnResources();
    P->increaseRequirementsOnResources();
    // The reference is taken before P enters the list, because the later passes read
    // requiredPartitions after the caller may have let go of P. A partition charged twice is
    // listed twice and holds two references, and releaseRequiredPartitions drops one for each
    // entry.
    P->get_ref(nullptr);
    requiredPartitions.push_back(P);
    return 0;
}

int cmKsMachine::decreaseRequirementsOnResourcesBy(cmKsPartition* P) {
    if (!P) return 1;
    for (cmKsBP* bp : P->bps) bp->decreaseRequirementsOnResources(P);
    for (cmKsWire* w : P->wires) w->decreaseRequirementsOnResources();
    // The requirement is withdrawn, but P's entry in requiredPartitions and the reference that
    // goes with it stay until the list is released.
    P->decreaseRequirementsOnResources();
    return 0;
}

namespace {

// A virtual pass: P's base partitions whole and its wires, then P's own
// counter; or the whole machine and every required partition's counter.
void virtualPass(cmKsMachine& m, cmKsPartition* P, KsApply op) {
    if (P) {
        // Null is passed on even though P is known, which makes each base partition apply all its
        // node cards and I/O nodes. The list of required partitions is not released in either
        // branch, so it is still there for a following pass, such as the real one.
        for (cmKsBP* bp : P->bps) bp->applyRequirements(op, nullptr);
        for (cmKsWire* w : P->wires) w->applyRequirements(op);
        P->applyRequirements(op);
        return;
    }
    eachBP(m, [op](cmKsBP* bp) { bp->applyRequirements(op, nullptr); });
    eachWire(m, [op](cmKsWire* w) { w->applyRequirements(op); });
    for (cmKsPartition* L : m.requiredPartitions) L->applyRequirements(op);
}

// What a required partition uses is stamped with its name and state, and
// its switch connections are merged into the machine's switches.
void stampRequired(cmKsMachine& m, cmKsPartition* L) {
    for (KsSwitch* s : L->switches) {
        cmKsSwitch* ms = m.findSwitch(s->id);
        if (!ms) {
            dprintfx(ksdbg::ALWAYS,
                     "KS: ERROR in %s: switch \"%s\" of partition \"%s\" not found in hash\n",
                     "KsManager::return_codes cmKsMachine::decreaseRealResourcesByRequirements("
                     "cmStep*, cmKsPartition*)",
                     s->id.c_str(), L->name.c_str());
            // A switch the machine does not know is reported and passed over; the remaining
            // switches, and the base partitions and wires below, are still stamped.
            continue;
        }
        for (KsPortConnection* c : s->portConnections) {
            bool matched = false;
            for (KsPortConnection* mc : ms->portConnections) {
                // A connection is identified by its two ports. There is no break after a match, so
                // each machine connection with that pair is updated. If the partition's switch has
                // pairs 1-2 and 3-4 and the machine's has just 1-2, the first is overwritten in
                // place and the second is added as a new one.
                if (mc->toPort != c->toPort || mc->fromPort != c->fromPort) continue;
                mc->partitionId = c->partitionId;
                mc->partitionState = c->partitionState;
                matched = true;
            }
            if (matched) continue;
            auto* added = new KsPortConnection;
            added->toPort = c->toPort;
            added->fromPort = c->fromPort;
            added->partitionId = c->partitionId;
            added->partitionState = c->partitionState;
            ms->portConnections.add(added);
        }
    }
    for (cmKsBP* bp : L->bps) {
        // For a small partition the name and state go on its node cards, and the base partition
        // keeps its own, since it is not taken as a whole. Wires are stamped for both kinds.
        if (L->small) {
            for (cmKsNodeCard* nc : L->nodeCards) {
                nc->currentPartitionId = L->name;
                nc->currentPartitionState(L->state);
            }
        } else {
            bp->currentPartitionId = L->name;
            bp->currentPartitionState(L->state);
        }
    }
    for (cmKsWire* w : L->wires) {
        w->currentPartitionId = L->name;
        w->currentPartitionState(L->state);
    }
}

}  // namespace

int cmKsMachine::decreaseVirtualResourcesByRequirements(cmKsPartition* P) {
    virtualPass(*this, P, KsApply::DECREASE_VIRTUAL);
    return 0;
}

int cmKsMachine::increaseVirtualResourcesByRequirements(cmKsPartition* P) {
    virtualPass(*this, P, KsApply::INCREASE_VIRTUAL);
    return 0;
}

int cmKsMachine::increaseRealResourcesByRequirements(cmKsPartition* P) {
    // Null is refused with 1, unlike in the other passes, where it stands for the whole machine. P
    // is handed down, so a small partition gives back only on its own node cards. Just amounts
    // change here: names and states written by stampRequired stay until cleanPartitionData.
    if (!P) return 1;
    for (cmKsBP* bp : P->bps) bp->applyRequirements(KsApply::INCREASE_REAL, P);
    for (cmKsWire* w : P->wires) w->applyRequirements(KsApply::INCREASE_REAL);
    for (cmKsPartition* L : requiredPartitions) L->applyRequirements(KsApply::INCREASE_REAL);
    releaseRequiredPartitions();
    return 0;
}

int cmKsMachine::decreaseRealResourcesByRequirements(KsStep* step, cmKsPartition* P) {
    if (P) {
        for (cmKsBP* bp : P->bps) bp->applyRequirements(KsApply::DECREASE_REAL, nullptr);
        for (cmKsWire* w : P->wires) w->applyRequirements(KsApply::DECREASE_REAL);
        // The step is recorded only when a partition is given; the pass over the whole machine
        // makes no use of it.
        P->runningStep = step;
    } else {
        eachBP(*this, [](cmKsBP* bp) { bp->applyRequirements(KsApply::DECREASE_REAL, nullptr); });
        eachWire(*this, [](cmKsWire* w) { w->applyRequirements(KsApply::DECREASE_REAL); });
    }
    for (cmKsPartition* L : requiredPartitions) {
        stampRequired(*this, L);
        L->applyRequirements(KsApply::DECREASE_REAL);
    }
    // Released last, because the loop above still reads the partitions through this list. A second
    // call without new charges finds the list empty and stamps nothing.
    releaseRequiredPartitions();
    return 0;
}

int cmKsMachine::initializeVirtualResourcesFromVirtualSpace(const int& i) {
    eachBP(*this, [i](cmKsBP* bp) { bp->initializeVirtualResourcesFromVirtualSpace(i); });
    eachWire(*this, [i](cmKsWire* w) { w->initializeVirtualResourcesFromVirtualSpace(i); });
    eachTablePartition(*this,
                       [i](cmKsPartition* p) { p->initializeVirtualResourcesFromVirtualSpace(i); });
    return 0;
}

int cmKsMachine::cleanPartitionData() {
    // Components are wiped, the partitions of the table are not. The order of the three walks does
    // not matter, as none reads what another clears.
    eachBP(*this, [](cmKsBP* bp) { bp->cleanPartitionData(); });
    for (KsSwitch* s : Switches) static_cast<cmKsSwitch*>(s)->cleanPartitionData();
    eachWire(*this, [](cmKsWire* w) { w->cleanPartitionData(); });
    return 0;
}
