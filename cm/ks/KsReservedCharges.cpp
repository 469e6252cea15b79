// What is charged outside a step's own partition: the components a
// reservation's partition record names (their reservation counters), the
// free reusable partitions (released in the virtual spaces at a cycle's
// start so that placement can hand them on, charged back at its end), the
// partitions in use at each cycle's reload, and the include marks of the
// components of the reservation a dispatch schedules inside.
#include "cm/ks/KsLog.h"
#include "cm/ks/cmKsMachine.h"
#include "cm/ks/cmKsManager.h"
#include "cm/ks/cmKsPartition.h"
#include "cm/ks/cmKsPartitionManager.h"
#include "model/Reservation.h"
#include "model/VirtualSpaces.h"

namespace {

// In compute nodes. A record with one node card and fewer nodes than this takes only part of that
// card, so its I/O nodes are accounted one by one. With 16 nodes on one card the I/O nodes count;
// with 32 the card counts as a whole.
constexpr int kWholeNodeCard = 32;

cmKsIONode* ioNodeAt(const cmKsNodeCard* nc, const string& location) {
    // A record may name an I/O node by its bare id or with the node card's id and a hyphen before
    // it: on a card "N1" holding "J0", both "J0" and "N1-J0" match. Null tells the caller that the
    // record does not fit this card.
    for (cmKsIONode* ion : nc->ioNodeVec)
        if (ion->id == location || nc->id + "-" + ion->id == location) return ion;
    return nullptr;
}

// The reservation counters a partition record names, all found before any
// is charged: a record naming a component the machine lacks charges nothing.
bool reservedCounters(cmKsMachine& m, KsPartition* rp, const char* fn,
                      std::vector<ResourceAmount<int>*>& out) {
    // Only pointers are collected here; no counter changes. After a false return the list is
    // incomplete and must be thrown away, as chargeReserved does.
    for (const string& id : rp->wireIds) {
        cmKsWire* w = m.findWire(id);
        if (!w) {
            dprintfx(ksdbg::ALWAYS, "RES: %s() ERROR: wire \"%s\" not found in ks machine\n", fn,
                     id.c_str());
            return false;
        }
        out.push_back(&w->reservation);
    }
    const bool inOneNodeCard = rp->nodeCardIds.size() == 1 && rp->cnodeCount < kWholeNodeCard;
    for (const string& id : rp->bpIds) {
        cmKsBP* bp = m.findBP(id);
        if (!bp) {
            dprintfx(ksdbg::ALWAYS, "RES: %s() ERROR: bp \"%s\" not found in ks machine\n", fn,
                     id.c_str());
            return false;
        }
        // Without node cards the record takes its base partitions whole. One counter for each says
        // so, and the counters of the node cards below stay untouched.
        if (rp->nodeCardIds.empty()) {
            out.push_back(&bp->wholeReservation);
            continue;
        }
        // A base partition used in part counts once for the record, however many of its node cards
        // are named. Four whole node cards in one base partition give five counters: this one and
        // one for each card.
        out.push_back(&bp->partReservation);
        // The same node card ids are looked up in every base partition of the record, so each of
        // them must have all the named cards.
        for (const string& ncId : rp->nodeCardIds) {
            cmKsNodeCard* nc = bp->findNodeCard(ncId);
            if (!nc) {
                dprintfx(ksdbg::ALWAYS,
                         "RES: %s() ERROR: nc \"%s\" not found in bp \"%s\" of ks machine\n", fn,
                         ncId.c_str(), id.c_str());
                return false;
            }
            if (!inOneNodeCard) {
                out.push_back(&nc->wholeReservation);
                continue;
            }
            // Inside a single node card the partial use is counted on the card and the exact use
            // on its I/O nodes, so that two records can share a card without sharing an I/O node.
            out.push_back(&nc->partReservation);
            for (const string& ionId : rp->ioNodeNames) {
                cmKsIONode* ion = ioNodeAt(nc, ionId);
                if (!ion) {
                    dprintfx(
                        ksdbg::ALWAYS,
                        "RES: %s() ERROR: IONode \"%s\" not found in NC \"%s\" of ks machine\n", fn,
                        ionId.c_str(), ncId.c_str());
                    return false;
                }
                out.push_back(&ion->reservation);
            }
        }
    }
    return true;
}

// The common body of the four public charges, which differ only in the operation and in the name
// written to the log. Returns 1, with nothing charged, for a null record or an unknown component,
// and 0 once all counters are applied.
int chargeReserved(cmKsMachine& m, KsPartition* rp, KsApply op, const char* fn) {
    if (!rp) return 1;
    std::vector<ResourceAmount<int>*> counters;
    if (!reservedCounters(m, rp, fn, counters)) return 1;
    for (ResourceAmount<int>* c : counters) {
        // The reset drops whatever requirement an earlier use left in the counter, so that exactly
        // 1 is applied and not a sum.
        c->resetRequirement();
        c->increaseRequirement(1);
        ksApply(*c, op);
    }
    return 0;
}

}  // namespace

// The counters are looked up anew from the record at each call. A decrease and its later increase
// therefore cancel out only if the record names the same components both times.
int cmKsMachine::decreaseVirtualResourcesByReservedPartition(KsPartition* rp) {
    return chargeReserved(*this, rp, KsApply::DECREASE_VIRTUAL,
                          "decreaseVirtualResourcesByReservedPartition");
}
int cmKsMachine::increaseVirtualResourcesByReservedPartition(KsPartition* rp) {
    return chargeReserved(*this, rp, KsApply::INCREASE_VIRTUAL,
                          "increaseVirtualResourcesByReservedPartition");
}
int cmKsMachine::decreaseRealResourcesByReservedPartition(KsPartition* rp) {
    return chargeReserved(*this, rp, KsApply::DECREASE_REAL,
                          "decreaseRealResourcesByReservedPartition");
}
int cmKsMachine::increaseRealResourcesByReservedPartition(KsPartition* rp) {
    return chargeReserved(*this, rp, KsApply::INCREASE_REAL,
                          "increaseRealResourcesByReservedPartition");
}

// ---------------------------------------------------------------- include marks

void cmKsNodeCard::reservationInclude(bool flag) {
    for (cmKsIONode* ion : ioNodeVec) ion->includedInReservation = flag;
    includedInReservation = flag;
    // Clearing takes the partial mark away too; setting leaves it as it was.
    if (!flag) partlyIncludedInReservation = false;
}

void cmKsNodeCard::initializeReservationIncludeResources() {
    reservationInclude(false);
    partlyIncludedInReservation = false;
}

void cmKsBP::reservationInclude(bool flag) {
    // The mark goes down to the node cards, their I/O nodes and the quarters, so that a look at
    // any level finds it. The cast is unchecked: the node cards of a scheduling machine must be
    // cmKsNodeCard objects.
    for (KsNodeCard* nc : nodeCards) static_cast<cmKsNodeCard*>(nc)->reservationInclude(flag);
    for (cmKsQuarter& q : quarters) q.includedInReservation = flag;
    includedInReservation = flag;
}

void cmKsBP::initializeReservationIncludeResources() {
    reservationInclude(false);
    // reservationInclude clears the partial marks of the node cards but not the one of the base
    // partition itself, so it is cleared here.
    partlyIncludedInReservation = false;
}

int cmKsMachine::initializeReservationIncludeResources() {
    // addReservationToIncludeResources only sets marks and never clears one. This has to run
    // before the marks of another reservation are set, or both reservations would appear included.
    for (KsBP* b : BPs) static_cast<cmKsBP*>(b)->initializeReservationIncludeResources();
    for (KsWire* w : Wires) static_cast<cmKsWire*>(w)->includedInReservation = 0;
    return 0;
}

int cmKsMachine::addReservationToIncludeResources(KsPartition* rp, const string& reservationId) {
    const char* const rid = reservationId.c_str();
    if (!rp) {
        dprintfx(ksdbg::ALWAYS,
                 "RES: addReservationToIncludeResources() ERROR: invoked with reservation %s which "
                 "has NULL partition object\n",
                 rid);
        return 1;
    }
    dprintfx(ksdbg::DECISIONS, "RES: addReservationToIncludeResources(%s)\n", rid);
    // Unlike the charges, the marks are set while the names are looked up. A return of 1 therefore
    // leaves the marks made before the unknown component in place.
    for (const string& id : rp->wireIds) {
        cmKsWire* w = findWire(id);
        if (!w) {
            dprintfx(ksdbg::ALWAYS,
                     "RES: addReservationToIncludeResources() ERROR: wire \"%s\" not found in ks "
                     "machine\n",
                     id.c_str());
            return 1;
        }
        w->includedInReservation = 1;
    }
    const bool inOneNodeCard = rp->nodeCardIds.size() == 1 && rp->cnodeCount < kWholeNodeCard;
    for (const string& id : rp->bpIds) {
        cmKsBP* bp = findBP(id);
        if (!bp) {
            dprintfx(ksdbg::ALWAYS,
                     "RES: addReservationToIncludeResources() ERROR: bp \"%s\" not found in ks "
                     "machine\n",
                     id.c_str());
            return 1;
        }
        if (rp->nodeCardIds.empty()) {
            bp->reservationInclude(true);
            continue;
        }
        // Set before the node cards are looked at: the base partition as a whole is not included,
        // only the parts marked below it.
        bp->partlyIncludedInReservation = true;
        cmKsNodeCard* last = nullptr;
        for (const string& ncId : rp->nodeCardIds) {
            cmKsNodeCard* nc = bp->findNodeCard(ncId);
            if (!nc) {
                dprintfx(ksdbg::ALWAYS,
                         "RES: addReservationToIncludeResources() ERROR: nc \"%s\" not found in bp "
                         "\"%s\" of ks machine\n",
                         ncId.c_str(), id.c_str());
                return 1;
            }
            last = nc;
            if (!inOneNodeCard) {
                nc->reservationInclude(true);
                continue;
            }
            // The record covers only some I/O nodes of this card, so the card gets the partial
            // mark and each named I/O node the full one.
            nc->partlyIncludedInReservation = true;
            for (const string& ionId : rp->ioNodeNames) {
                cmKsIONode* ion = ioNodeAt(nc, ionId);
                if (!ion) {
                    dprintfx(ksdbg::ALWAYS,
                             "RES: addReservationToIncludeResources() ERROR: IONode \"%s\" not "
                             "found in NC \"%s\" of ks machine\n",
                             ionId.c_str(), ncId.c_str());
                    return 1;
                }
                ion->includedInReservation = true;
                dprintfx(ksdbg::COMPONENTS,
                         "RES: ION: addReservationToIncludeResources(): IONode \"%s\" of NC \"%s\" "
                         "in reservation %s is included.\n",
                         ionId.c_str(), ncId.c_str(), rid);
            }
        }
        if (rp->nodeCardIds.size() > 1 && last && last->quarterOf)
            last->quarterOf->includedInReservation = true;
    }
    return 0;
}

// ---------------------------------------------------------------- reusable partitions

namespace {

// Adds up what the free reusable partitions occupy and takes it from the virtual spaces (charge)
// or gives it back, over the range of spaces in force at the call. Without a machine or reusable
// partitions nothing changes.
void reusablePass(cmKsPartitionManager& pm, bool charge) {
    cmKsMachine* m = pm.machine();
    if (!m) return;
    VirtualSpaces& vs = virtual_spaces();
    const int c = vs.current();
    const int l = vs.last();
    std::vector<cmKsPartition*> R;
    pm.getReusablePartitions(R);
    if (R.empty()) return;
    const char* const sign = charge ? "-" : "+";
    auto apply = [&] {
        if (charge)
            m->decreaseVirtualResourcesByRequirements(nullptr);
        else
            m->increaseVirtualResourcesByRequirements(nullptr);
    };
    // A reusable partition that a top dog will want changes V0 only.
    const bool split = l >= 1 && c == 0;
    // The requirements on the components are shared working fields, so each round starts by
    // zeroing them; otherwise the second round would apply the first one's partitions again.
    m->initializeRequirementsOnResources(nullptr);
    size_t n = 0;
    for (cmKsPartition* P : R) {
        if (split && P->topDogInterference) continue;
        m->increaseRequirementsOnResourcesBy(P);
        dprintfx(ksdbg::DECISIONS, "KS: %sV(%s) (reusable)\n", sign, P->name.c_str());
        ++n;
    }
    apply();
    // A second round is needed only when the first one left partitions out. With spaces 0 to 3 and
    // one of two partitions interfering, the first round changes spaces 0 to 3 for one partition
    // and the second changes space 0 for the other.
    if (!split || n >= R.size()) return;
    m->initializeRequirementsOnResources(nullptr);
    for (cmKsPartition* P : R) {
        if (!P->topDogInterference) continue;
        m->increaseRequirementsOnResourcesBy(P);
        dprintfx(ksdbg::DECISIONS, "KS: %sV(%s) (reusable, interferes with top-dog)\n", sign,
                 P->name.c_str());
    }
    // The range is shared by everything that works on the virtual spaces, so it is narrowed to
    // space 0 for this one call and put back at once.
    vs.setRange(c, 0);
    apply();
    vs.setRange(c, l);
}

}  // namespace

void cmKsPartitionManager::decreaseVirtualByReusablePartitions() {
    reusablePass(*this, true);
}

void cmKsPartitionManager::increaseVirtualByReusablePartitions() {
    reusablePass(*this, false);
}

// ---------------------------------------------------------------- partitions in use

int cmKsPartitionManager::setupPartitionData(cmKsManager* manager, const string* reservationId) {
    // Gathers the demand of all partitions in use and takes it from the real resources in a single
    // step at the end. Returns 1 only when there is no machine.
    cmKsMachine* m = machine_;
    if (!m) return 1;
    m->initializeRequirementsOnResources(nullptr);
    // The occurrence part is cut off here and again from each step's reservation id below, so a
    // step bound to any occurrence of the reservation matches. An empty or null id leaves nothing
    // out.
    const string changing = reservationId && !reservationId->empty()
                                ? cut_occurrence_id(*reservationId).first
                                : string();
    for (cmKsPartition* p : records()) {
        // A running step decides alone: its partition is in use unless the step is still starting.
        // The partition's state counts only when no step is known.
        KsStep* S = p->runningStep;
        const bool inUse = S ? !S->ksStarting()
                             : p->state >= KS_PARTITION_CONFIGURING && p->state <= KS_PARTITION_NAV;
        // The partition of a step bound to the given reservation is not charged, and its running
        // job is not refreshed either.
        if (inUse && S && !changing.empty() && S->ksBound() &&
            cut_occurrence_id(S->ksReservationId()).first == changing)
            continue;
        if (inUse) {
            m->increaseRequirementsOnResourcesBy(p);
            dprintfx(ksdbg::ALWAYS, "QW: KS: -R(ks_part=%s)\n", p->name.c_str());
        }
        // A partition for which the manager knows no job keeps the running job it had.
        if (manager)
            if (const string* job = manager->partitionToJob(p->name)) p->runningJob = *job;
    }
    m->decreaseRealResourcesByRequirements(nullptr, nullptr);
    return 0;
}
