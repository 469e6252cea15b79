// Whether a partition can be used by a step over the virtual spaces under
// test, component by component: its state, then each I/O node, node card,
// base partition and wire against its state, the drain list, the step's
// requirements and class, the reservations that hold it and the use
// counters. Each refusal adds its reason (once) and answers 1; nothing else
// changes. The tests read the requirements the caller's last reset and
// raises left, so a caller resets them right before.
#include "cm/ks/KsLog.h"
#include "cm/ks/KsReasons.h"
#include "cm/ks/cmKsMachine.h"
#include "cm/ks/cmKsPartition.h"
#include "cm/ks/cmKsPartitionManager.h"

namespace {

// A partition with fewer compute nodes than this counts as smaller than a node card: 16 may share
// a card, 32 may not.
constexpr int kWholeNodeCard = 32;
// Has no newline of its own, because the texts passed to refuse end with one.
const char* const kPrefix = "KS: test_schedule_with_requirements() - %s";

// Adds the reason, logged first with the prefix under mask (0: not logged).
void refuse(const string& text, uint64_t mask = ksdbg::DECISIONS) {
    // A zero mask silences only the log. Callers pass it when they have already logged a more
    // detailed line; the reason is still added.
    if (mask) dprintfx(mask, kPrefix, text.c_str());
    KsReasons::add(text);
}

// The components keep their states as plain ints, so these four helpers cast to the matching enum
// to get a printable name.
const char* bpState(int s) {
    return enum_to_string(static_cast<ks_bp_state_t>(s));
}
const char* ncState(int s) {
    return enum_to_string(static_cast<ks_node_card_state_t>(s));
}
const char* wireState(int s) {
    return enum_to_string(static_cast<ks_wire_state_t>(s));
}
const char* switchState(int s) {
    return enum_to_string(static_cast<ks_switch_state_t>(s));
}

// The use rule of the base partitions and node cards: sub is the case in
// which several partitions may share the component (its steps-running count
// is then no conflict).
struct Use {
    // The ex pair comes from the exclusive counter and the ru pair from the steps-running counter;
    // Req is the amount required, Virt the amount in use in the virtual space.
    int exReq, exVirt, ruReq, ruVirt;
    // Requirements conflict even when the partition is the step's own; virtual use conflicts only
    // when it is not. With exReq 0, ruReq 0, exVirt 1 and ruVirt 1, the answer is false for have
    // true and true for have false. With sub true, ruReq 2 is ignored, but exReq 1 still refuses.
    bool overbooked(bool have, bool sub) const {
        return exReq != 0 || (!sub && ruReq > 0) ||
               (!have && (exVirt != 0 || (!sub && ruVirt > 0)));
    }
};

// Fills Use by position, so the order here must match the order of its members.
Use useOf(ResourceAmount<int>& ex, ResourceAmount<int>& ru) {
    return Use{ex.getAmountRequirement(), ex.getVirtual(), ru.getAmountRequirement(),
               ru.getVirtual()};
}

// "set aside for top-dog" or "busy" as the busy rule picks.
string busyText(const string& what, bool freeAtV0) {
    // freeAtV0 says that the counters read zero at virtual space 0, even though the component was
    // found in use for this test.
    return what + (ksSetAsideForTopDog(freeAtV0) ? " is set aside for top-dog.\n" : " is busy.\n");
}

}  // namespace

// ---------------------------------------------------------------- I/O node

int cmKsIONode::test_schedule_with_requirements(bool have, KsStep* step, int whatfor, bool) {
    // The last parameter, unnamed here, is the ignoreState flag of the other tests; an I/O node
    // has no state check for it to switch off.
    const string what =
        string::format("IONode \"%s\" of NC \"%s\"", id.c_str(), nodeCardId.c_str());
    if (!ksReservationFree(reservation)) {
        refuse(what + " is set aside for advance reservation.\n");
        return 1;
    }
    // A step bound to a reservation may use only components inside it, unless whatfor is 1, which
    // skips this test here and in the other components.
    if (step->ksBound() && whatfor != 1 && !includedInReservation) {
        refuse(what + " is not included in advance reservation.\n");
        return 1;
    }
    const int req = exclusive.getAmountRequirement();
    const int virt = exclusive.getVirtual();
    // The same rule as Use::overbooked without the steps-running counter: a requirement refuses in
    // any case, virtual use only if the partition is not held. With req 0 and virt 1, have decides
    // the result.
    if (req != 0 || (!have && virt != 0)) {
        dprintfx(ksdbg::DECISIONS,
                 "KS: test_schedule_with_requirements() - cmKsIONode::exclusive overbooked "
                 "(IONode=%s NC=%s have_this_resource=%d exclusive_req=%d exclusive_virt=%d\n",
                 id.c_str(), nodeCardId.c_str(), have ? 1 : 0, req, virt);
        // The line above has logged the counters, so mask 0 keeps the reason from being logged as
        // well.
        refuse(busyText(what, exclusive.getVirtual(0) == 0), 0);
        return 1;
    }
    return 0;
}

// ---------------------------------------------------------------- node card

std::string cmKsNodeCard::label() const {
    return std::string("NodeCard \"") + id.c_str() + "\" of Quarter \"" +
           enum_to_string(static_cast<ks_quarter_t>(quarter)) + "\" BP \"" + bpId.c_str() + "\"";
}

int cmKsNodeCard::test_schedule_with_requirements(cmKsPartition* P, bool have, KsStep* step,
                                                  int whatfor, bool ignoreState) {
    // Below 32 compute nodes the card can be shared, which relaxes the reservation, inclusion and
    // steps-running tests below.
    const bool sub = P->cnodeCount < kWholeNodeCard;
    const string what(label().c_str());
    if (state != KS_NODECARD_UP && !ignoreState) {
        refuse(what + string::format(" is not UP at the moment (state=\"%s\").\n", ncState(state)));
        return 1;
    }
    // A reservation of the whole card blocks any partition. One on part of the card blocks only a
    // partition that needs all of it; for a smaller one, the I/O node tests look at the
    // reservation of each I/O node it uses.
    if (!ksReservationFree(wholeReservation) || (!sub && !ksReservationFree(partReservation))) {
        refuse(what + " is set aside for advance reservation.\n");
        return 1;
    }
    // Partial inclusion in the reservation is enough for a partition smaller than the card; one
    // that takes the full card needs the card wholly included.
    if (step->ksBound() && whatfor != 1 && !includedInReservation &&
        (!sub || !partlyIncludedInReservation)) {
        refuse(what + " is not included in advance reservation.\n");
        return 1;
    }
    const Use u = useOf(exclusive, stepsRunning);
    if (u.overbooked(have, sub)) {
        dprintfx(ksdbg::DECISIONS,
                 "KS: test_schedule_with_requirements() - cmNodeCard::exclusive overbooked "
                 "(NodeCard=%s BP=%s have_this_resource=%d exclusive_req=%d exclusive_virtual=%d "
                 "steps_running_req=%d steps_running_virtual=%d smallerThanNodeCard=%d)\n",
                 id.c_str(), bpId.c_str(), have ? 1 : 0, u.exReq, u.exVirt, u.ruReq, u.ruVirt,
                 sub ? 1 : 0);
        // Follows the sharing rule: steps running at virtual space 0 count against the card only
        // when it cannot be shared. With exclusive 0 and one step running there, the card is free
        // for a 16-node partition and not for a 32-node one.
        const bool freeNow =
            exclusive.getVirtual(0) == 0 && (sub || stepsRunning.getVirtual(0) == 0);
        refuse(busyText(what, freeNow), 0);
        return 1;
    }
    return 0;
}

// ---------------------------------------------------------------- base partition

int cmKsBP::test_schedule_with_requirements(cmKsPartition* P, bool have, KsStep* step, int whatfor,
                                            bool ignoreState) {
    // Sharing is decided by the small flag here, not by the node count as in the node card test. A
    // small partition of 32 or more compute nodes therefore shares its base partition but not its
    // node cards.
    const bool sub = P->small != 0;
    const char* const bp = id.c_str();
    if (state != KS_BP_UP) {
        // A small partition can pass a base partition that is not UP as long as linkErrors is not
        // set. With linkErrors set, or for a partition that is not small, the state refuses unless
        // ignoreState is given. A base partition let through here still has to pass every test
        // below.
        if (sub && !linkErrors) {
            // The node cards judge a small partition.
            if (whatfor != 1)
                dprintfx(ksdbg::DECISIONS,
                         "KS: test_schedule_with_requirements() - WARNING! cmKsBP is not UP "
                         "(BP=\"%s\" state=\"%s\")\n",
                         bp, bpState(state));
        } else if (!ignoreState) {
            refuse(string::format("BP \"%s\" is not UP (state=\"%s\").\n", bp, bpState(state)));
            return 1;
        }
    }
    // The requirements, drain list and class tests apply whatever ignoreState says, and only base
    // partitions have them; node cards, I/O nodes and wires do not repeat them.
    if (!step->ksRequirementsSatisfied(this)) {
        refuse(string::format("BP \"%s\" does not pass ks_requirements check.\n", bp));
        return 1;
    }
    if (drainedMark) {
        refuse(string::format("BP \"%s\" is on drain list.\n", bp));
        return 1;
    }
    if (!step->canUse(id)) {
        refuse(string::format("BP \"%s\" cannot be used by job class.\n", bp));
        return 1;
    }
    // As with node cards, a reservation on part of the base partition stops only a partition that
    // is not small.
    if (!ksReservationFree(wholeReservation) || (!sub && !ksReservationFree(partReservation))) {
        refuse(string::format("BP \"%s\" is set aside for advance reservation.\n", bp));
        return 1;
    }
    // A small partition may run in a base partition that the reservation includes only in part.
    if (step->ksBound() && whatfor != 1 && !includedInReservation &&
        (!sub || !partlyIncludedInReservation)) {
        refuse(string::format("BP \"%s\" is not included in advance reservation.\n", bp));
        return 1;
    }
    const Use u = useOf(exclusive, stepsRunning);
    if (u.overbooked(have, sub)) {
        dprintfx(ksdbg::DECISIONS,
                 "KS: test_schedule_with_requirements() - cmKsBP::exclusive overbooked (BP=\"%s\" "
                 "have_this_resource=%d exclusive_req=%d exclusive_virtual=%d steps_running_req=%d "
                 "steps_running_virtual=%d small_partition=%d)\n",
                 bp, have ? 1 : 0, u.exReq, u.exVirt, u.ruReq, u.ruVirt, sub ? 1 : 0);
        // Steps running at virtual space 0 do not make a base partition busy for a small
        // partition, matching the sub case of overbooked.
        const bool freeNow =
            exclusive.getVirtual(0) == 0 && (sub || stepsRunning.getVirtual(0) == 0);
        refuse(busyText(string::format("BP \"%s\"", bp), freeNow), 0);
        return 1;
    }
    return 0;
}

// ---------------------------------------------------------------- wire

int cmKsWire::test_schedule_with_requirements(bool have, KsStep* step, int whatfor,
                                              bool ignoreState) {
    const char* const w = id.c_str();
    const int req = exclusive.getAmountRequirement();
    const int virt = exclusive.getVirtual();
    // Use is tested before state, unlike in the node card and base partition tests, so a wire both
    // in use and down is reported as in use.
    if (req != 0 || (!have && virt != 0)) {
        dprintfx(ksdbg::DECISIONS,
                 "KS: test_schedule_with_requirements() - cmKsWire::exclusive overbooked "
                 "(Wire=\"%s\" have_this_resource=%d exclusive_req=%d exclusive_virt=%d\n",
                 w, have ? 1 : 0, req, virt);
        refuse(busyText(string::format("Wire \"%s\"", w), exclusive.getVirtual(0) == 0), 0);
        return 1;
    }
    // ignoreState lifts this test and the switch test at the end, but not the reservation tests
    // between them.
    if (state != KS_WIRE_UP && !ignoreState) {
        dprintfx(ksdbg::DECISIONS,
                 "KS: test_schedule_with_requirements() - cmKsWire is not UP (Wire=\"%s\" "
                 "state=\"%s\"\n",
                 w, wireState(state));
        refuse(string::format("Wire \"%s\" is not UP (state = %s).\n", w, wireState(state)), 0);
        return 1;
    }
    if (!ksReservationFree(reservation)) {
        dprintfx(ksdbg::DECISIONS,
                 "KS: test_schedule_with_requirements() - cmKsWire is set aside for advance "
                 "reservation (Wire=\"%s\" state=\"%s\"\n",
                 w, wireState(state));
        refuse(string::format("Wire \"%s\" is set aside for advance reservation.\n", w), 0);
        return 1;
    }
    if (step->ksBound() && whatfor != 1 && !includedInReservation) {
        dprintfx(ksdbg::DECISIONS,
                 "KS: test_schedule_with_requirements() - cmKsWire is not included in advance "
                 "reservation (Wire=\"%s\" state=\"%s\"\n",
                 w, wireState(state));
        refuse(string::format("Wire \"%s\" is not included in advance reservation.\n", w), 0);
        return 1;
    }
    if (!ignoreState) {
        // A wire is usable only if the switches at both its ends are. An end without a switch is
        // skipped, and the first switch found down ends the test.
        for (cmKsSwitch* s : {fromSwitch(), toSwitch()}) {
            if (!s || s->state == KS_SWITCH_UP) continue;
            dprintfx(ksdbg::DECISIONS,
                     "KS: test_schedule_with_requirements() - cmKsSwitch is not UP "
                     "(Switch=\"%s\" state=\"%s\"\n",
                     s->id.c_str(), switchState(s->state));
            refuse(string::format("Switch \"%s\" is not UP (state = %s).\n", s->id.c_str(),
                                  switchState(s->state)),
                   0);
            return 1;
        }
    }
    return 0;
}

// A stricter test of a single wire. It has no have flag, so virtual use refuses even if the step's
// own partition causes it, and no ignoreState, so the wire and its switches must be UP. The
// requirement counter is not read: virtual use 1 refuses, while a requirement of 1 with virtual
// use 0 gets past the first test.
int cmKsWire::check_solution(KsStep* step, int whatfor) {
    const char* const w = id.c_str();
    const int virt = exclusive.getVirtual();
    if (virt > 0) {
        dprintfx(ksdbg::DECISIONS, "KS: check_solution Wire \"%s\" has exclusiveVirt=%d\n", w,
                 virt);
        // Adds reasons directly instead of through refuse, since each case here logs its own line.
        KsReasons::add(busyText(string::format("Wire \"%s\"", w), exclusive.getVirtual(0) == 0));
        return 1;
    }
    if (state != KS_WIRE_UP) {
        dprintfx(ksdbg::DECISIONS, "KS: check_solution Wire \"%s\" is not UP (state=\"%s\")\n", w,
                 wireState(state));
        KsReasons::add(
            string::format("Wire \"%s\" is not UP (state=\"%s\").\n", w, wireState(state)));
        return 1;
    }
    if (!ksReservationFree(reservation)) {
        dprintfx(ksdbg::DECISIONS,
                 "KS: check_solution Wire \"%s\" is set aside for advance reservation\n", w);
        KsReasons::add(string::format("Wire \"%s\" is set aside for advance reservation.\n", w));
        return 1;
    }
    if (step->ksBound() && whatfor != 1 && !includedInReservation) {
        dprintfx(ksdbg::DECISIONS,
                 "KS: check_solution Wire \"%s\" is not included in advance reservation\n", w);
        KsReasons::add(string::format("Wire \"%s\" is not included in advance reservation.\n", w));
        return 1;
    }
    // The same two ends as in the schedule test, but with no way to skip them.
    for (cmKsSwitch* s : {fromSwitch(), toSwitch()}) {
        if (!s || s->state == KS_SWITCH_UP) continue;
        dprintfx(ksdbg::DECISIONS, "KS: check_solution Switch \"%s\" is not UP (state=\"%s\")\n",
                 s->id.c_str(), switchState(s->state));
        KsReasons::add(string::format("Switch \"%s\" is not UP (state=\"%s\").\n", s->id.c_str(),
                                      switchState(s->state)));
        return 1;
    }
    dprintfx(ksdbg::DECISIONS, "KS: check_solution Wire \"%s\" can be used\n", w);
    return 0;
}

// ---------------------------------------------------------------- machine

namespace {

const char* const kMachineFn =
    "KsManager::return_codes cmKsMachine::test_schedule_with_requirements(cmStep*, "
    "cmKsPartition*, bool, int, bool)";

// Whether the partition counts as the step's own (1), may be tested as not
// its own (0), or cannot be used at all (-1, the reason added).
int ownership(cmKsMachine& m, KsStep* step, cmKsPartition* P, bool ignoreState) {
    // A free partition belongs to nobody, so its components are tested with their virtual use
    // counted. This comes before the type check, so a free partition is accepted for any requested
    // type.
    if (P->state == KS_PARTITION_FREE) return 0;
    const int wanted = step->ksRequest().partitionType;
    // Only a KS_HPC request may go on to a partition that is not free; for other types a READY
    // partition of the right type is refused too.
    if (wanted != KS_HPC) {
        KsReasons::add(string::format(
            "partition \"%s\" is NOT in FREE state, so can not be used for HTC mode.\n",
            P->name.c_str()));
        return -1;
    }
    switch (P->state) {
        case KS_PARTITION_ERROR:
        case KS_PARTITION_NAV: {
            // Unusable whether its state is looked at or not.
            const string text =
                string::format("partition \"%s\" is in \"%s\" state so it can not be used.\n",
                               P->name.c_str(), partitionStateName(P->state));
            dprintfx(ksdbg::LOADING, "KS: test_schedule_with_requirements() - %s. (cmKsMachine)\n",
                     text.c_str());
            KsReasons::add(text);
            (void)ignoreState;
            return -1;
        }
        case KS_PARTITION_CONFIGURING:
        case KS_PARTITION_BUSY:
        case KS_PARTITION_DEALLOCATING:
            // A partition in transition is acceptable only if this daemon accounts for it: it has
            // a running step, or the partition manager lists it as terminating and available. It
            // then counts as not the step's own, so the use counters decide. Without a partition
            // manager, only a running step helps.
            if (P->runningStep ||
                (m.partitionManager &&
                 m.partitionManager->isOnTerminatingAndAvailablePartitions(P->name)))
                return 0;
            KsReasons::add(string::format(
                "partition \"%s\" is in \"%s\" state and step is being scheduled in FUTURE but "
                "Quernwright does not own this partition so it cannot be used.\n",
                P->name.c_str(), partitionStateName(P->state)));
            return -1;
        case KS_PARTITION_READY:
            // A READY partition keeps the type it was started with, so it must match the request
            // exactly.
            if (P->partitionType != wanted) {
                dprintfx(ksdbg::LOADING,
                         "KS: test_schedule_with_requirements() - partition \"%s\" has partition "
                         "type \"%s\" different from requested partition type \"%s\" "
                         "(cmKsMachine)\n",
                         P->name.c_str(),
                         enum_to_string(static_cast<ks_partition_type_t>(P->partitionType)),
                         enum_to_string(static_cast<ks_partition_type_t>(wanted)));
                return -1;
            }
            // The conditional covers the whole "or": 1 if no step runs there or if it is the
            // step's own partition, 0 if another step runs in it. In the 0 case the partition is
            // not ruled out; the use counters of its components decide.
            return !P->runningStep || P == step->ksOwnPartition() ? 1 : 0;
        // A state without a case above is logged under ALWAYS and refused, so a new partition
        // state stays unusable until it gets a case here.
        default: {
            const string text = string::format(
                "partition \"%s\" has unrecognizable state %d and can not be used.\n",
                P->name.c_str(), P->state);
            dprintfx(ksdbg::ALWAYS, "KS: ERROR in %s: %s", kMachineFn, text.c_str());
            KsReasons::add(text);
            return -1;
        }
    }
}

}  // namespace

// Settles first whether the partition counts as the step's own, then tests its components and
// stops at the first refusal. A refused component has already added its own reason; this method
// adds a second one that names the partition.
int cmKsMachine::test_schedule_with_requirements(KsStep* step, cmKsPartition* P, bool reuse,
                                                 int whatfor, bool ignoreState) {
    const int own = ownership(*this, step, P, ignoreState);
    if (own < 0) return 1;
    // With have true, virtual use of the components is forgiven as the partition's own. A reuse of
    // true turns that off: own 1 with reuse true is tested just like own 0.
    const bool have = own == 1 && !reuse;
    const char* const name = P->name.c_str();
    // I/O nodes and node cards are reached only through this loop, and come before their base
    // partition, so the reason for the finer component is found first. A partition with no base
    // partitions goes straight to its wires.
    for (cmKsBP* bp : P->bps) {
        if (P->small) {
            // I/O nodes matter only below a full node card: 16 compute nodes tests them, while a
            // small partition of 32 starts at its node cards.
            if (P->cnodeCount < kWholeNodeCard) {
                for (cmKsIONode* ion : P->ioNodes) {
                    if (ion->test_schedule_with_requirements(have, step, whatfor, ignoreState) == 0)
                        continue;
                    refuse(string::format("IONode \"%s\" of Partition \"%s\" is not available.\n",
                                          ion->fullName.c_str(), name),
                           ksdbg::LOADING);
                    return 1;
                }
            }
            for (cmKsNodeCard* nc : P->nodeCards) {
                if (nc->test_schedule_with_requirements(P, have, step, whatfor, ignoreState) == 0)
                    continue;
                refuse(string::format(
                           "NodeCard \"%s\" of BP \"%s\" of Partition \"%s\" is not available.\n",
                           nc->id.c_str(), bp->id.c_str(), name),
                       ksdbg::LOADING);
                return 1;
            }
        }
        // Runs for small partitions as well, because the drain list, class and requirements are
        // checked only at this level.
        if (bp->test_schedule_with_requirements(P, have, step, whatfor, ignoreState) != 0) {
            refuse(string::format("BP \"%s\" of Partition \"%s\" is not available.\n",
                                  bp->id.c_str(), name),
                   ksdbg::LOADING);
            return 1;
        }
    }
    // Wires are tested last and once for the whole partition, whether it is small or not.
    for (cmKsWire* w : P->wires) {
        if (w->test_schedule_with_requirements(have, step, whatfor, ignoreState) == 0) continue;
        refuse(string::format("Wire \"%s\" of Partition \"%s\" is not available.\n", w->id.c_str(),
                              name),
               ksdbg::LOADING);
        return 1;
    }
    return 0;
}
