// A box of base partitions from one line solution per dimension: whether it
// can be used now for a step (every base partition before any wire, the
// first refusal ending the check with its reason), and, once chosen, its
// record in a new partition: its base partitions, the wires of every line of
// the box, and the switches with the port connections the control system
// needs to build it.
#include "cm/ks/KsLog.h"
#include "cm/ks/KsReasons.h"
#include "cm/ks/cmKsMachine.h"
#include "cm/ks/cmKsPartition.h"
#include "model/VirtualSpaces.h"

namespace {

// Returns the set positions in ascending order: a mask set at 0, 2 and 3 gives 0, 2, 3. An empty
// mask gives an empty list.
std::vector<int> positionsOf(const KsMask& mask) {
    std::vector<int> out;
    for (size_t i = 0; i < mask.size(); ++i)
        if (mask[i]) out.push_back(static_cast<int>(i));
    return out;
}

// The box is the product of the three lists, and positions in a dimension need not be adjacent. If
// any list is empty, the box holds no base partition.
struct Box {
    std::vector<int> xs, ys, zs;
    Box(cmKsWiring& wX, cmKsWiring& wY, cmKsWiring& wZ)
        : xs(positionsOf(wX.bp_mask)), ys(positionsOf(wY.bp_mask)), zs(positionsOf(wZ.bp_mask)) {}
};

// The lines of the box, Z lines first, then Y, then X, each with the wire
// order of its dimension; fn(line, order) for each.
template <class Fn>
void eachLine(cmKsMachine& m, const Box& b, const std::vector<int>& zOrder,
              const std::vector<int>& yOrder, const std::vector<int>& xOrder, Fn fn) {
    // A line is fixed by its two other coordinates. Two positions in X, one in Y and three in Z
    // give 2 Z lines, 6 Y lines and 3 X lines, 11 in all. The check and the recording both walk
    // through here, so they visit the same lines in the same sequence.
    for (int x : b.xs)
        for (int y : b.ys) fn(m.wireIndexToWire_Z[x][y], zOrder);
    for (int x : b.xs)
        for (int z : b.zs) fn(m.wireIndexToWire_Y[x][z], yOrder);
    for (int y : b.ys)
        for (int z : b.zs) fn(m.wireIndexToWire_X[y][z], xOrder);
}

// Gives null for an index outside the line as well as for an empty slot, so callers need one test.
// The sign is checked before the cast, which would turn -1 into a huge index.
cmKsWire* wireAt(const std::vector<cmKsWire*>& line, int k) {
    return k >= 0 && static_cast<size_t>(k) < line.size() ? line[static_cast<size_t>(k)] : nullptr;
}

// One refusal of the base-partition tests: logged, its reason added once.
int refuseBP(const string& log, const string& reason) {
    // The result is always 1, so that a test can log, add its reason and refuse in one return
    // statement.
    dprintfx(ksdbg::DECISIONS, "%s", log.c_str());
    KsReasons::add(reason);
    return 1;
}

// "busy" when the counter is in use at the first space of the range, else
// "set aside for top-dog" (the use lies later).
string busyOrTopDog(const ResourceAmount<int>& c, const char* bp) {
    // A counter of 0 at the current space and 1 at a later one reads as set aside for top-dog; 1
    // at the current space reads as busy.
    const int first = c.getVirtual(virtual_spaces().current());
    return string::format(
        first < 1 ? "BP \"%s\" is set aside for top-dog.\n" : "BP \"%s\" is busy.\n", bp);
}

// Returns 0 if the base partition can be used and 1 at the first failing test, so only one reason
// is added. The lasting obstacles come first and the use counters last.
int testBP(cmKsBP* b, int x, int y, int z, KsStep* step, int whatfor) {
    const char* const id = b->id.c_str();
    auto at = [&](const char* what) {
        return string::format("KS: check_solution BP(%d, %d, %d)=\"%s\" %s", x, y, z, id, what);
    };
    if (b->drainedMark)
        return refuseBP(at("is drained so can not use it.\n"),
                        string::format("BP \"%s\" is on drain list.\n", id));
    if (!step->canUse(b->id)) {
        const string reason = string::format("BP \"%s\" cannot be used by job class.\n", id);
        KsReasons::add(reason);
        dprintfx(ksdbg::DECISIONS, "KS: test_schedule_with_requirements() - %s", reason.c_str());
        return 1;
    }
    // Only UP will do, because the box takes the base partition whole; small placement also
    // accepts ERROR and judges single node cards.
    if (b->state != KS_BP_UP) {
        const char* st = enum_to_string(static_cast<ks_bp_state_t>(b->state));
        return refuseBP(at(string::format("is not UP (state=\"%s\")\n", st).c_str()),
                        string::format("BP \"%s\" is not UP (state=\"%s\").\n", id, st));
    }
    // A reservation on just a part is enough to refuse, again because the whole base partition
    // would be taken.
    if (!ksReservationFree(b->wholeReservation) || !ksReservationFree(b->partReservation))
        return refuseBP(at("is set aside for advance reservation\n"),
                        string::format("BP \"%s\" is set aside for advance reservation.\n", id));
    // Partial inclusion does not help a bound step here: the base partition must be included as a
    // whole, unless whatfor is 1.
    if (step->ksBound() && !b->includedInReservation && whatfor != 1)
        return refuseBP(at("is not included in advance reservation\n"),
                        string::format("BP \"%s\" is not included in advance reservation.\n", id));
    if (!step->ksRequirementsSatisfied(b))
        return refuseBP(at("fails ks_requirements check.\n"),
                        string::format("BP \"%s\" fails ks_requirements check.\n", id));
    if (const int ex = b->exclusive.getVirtual(); ex > 0)
        return refuseBP(at(string::format("has exclusiveVirt=%d so can not use it\n", ex).c_str()),
                        busyOrTopDog(b->exclusive, id));
    // A single running step refuses, even a small one that fills only part of the base partition.
    if (const int ru = b->stepsRunning.getVirtual(); ru >= 1)
        return refuseBP(
            at(string::format("has stepsRunningVirt=%d so can not use it\n", ru).c_str()),
            busyOrTopDog(b->stepsRunning, id));
    dprintfx(ksdbg::DECISIONS, "%s", at("can be used\n").c_str());
    return 0;
}

}  // namespace

// With splitWires the X order is worked out anew from the chosen positions; otherwise the
// solution's own order is used. check_solution and setWiring must be given the same flag, or the
// wires recorded would not be the ones tested.
std::vector<int> cmKsMachine::xWireOrder(cmKsWiring& wX, const std::vector<int>& xs,
                                         bool splitWires) {
    if (!splitWires) return wX.wireOrder;
    std::vector<int> order;
    wireOrderWithExtraSplitWires(wX, xs, &order);
    return order;
}

// Returns 0 if the box can be used and 1 if not. Nothing is reserved or recorded, so the same
// solution can be tested repeatedly.
int cmKsMachine::check_solution(cmKsWiring& wX, cmKsWiring& wY, cmKsWiring& wZ, KsStep* step,
                                int whatfor, bool splitWires) {
    const Box box(wX, wY, wZ);
    if (dprintf_flag_is_set(ksdbg::DECISIONS)) {
        dprintfx(ksdbg::DECISIONS, "KS: check_solution wiringX = %s\n", wX.toString(false).c_str());
        dprintfx(ksdbg::DECISIONS, "KS: check_solution wiringY = %s\n", wY.toString(false).c_str());
        dprintfx(ksdbg::DECISIONS, "KS: check_solution wiringZ = %s\n", wZ.toString(false).c_str());
    }
    for (int x : box.xs)
        for (int y : box.ys)
            for (int z : box.zs) {
                cmKsBP* b = bpAt(x, y, z);
                // A position without a base partition refuses the box silently: neither a log line
                // nor a reason is written.
                if (!b || testBP(b, x, y, z, step, whatfor) != 0) return 1;
            }
    const std::vector<int> xOrder = xWireOrder(wX, box.xs, splitWires);
    // The callback cannot stop eachLine, so the refusal is kept outside it. After the first
    // refused wire, the remaining lines are still visited but return before testing anything.
    int refused = 0;
    eachLine(*this, box, wZ.wireOrder, wY.wireOrder, xOrder,
             [&](const std::vector<cmKsWire*>& line, const std::vector<int>& order) {
                 for (int k : order) {
                     if (refused) return;
                     cmKsWire* w = wireAt(line, k);
                     if (!w) {
                         // Every line is cabled as the line through the origin: a
                         // cable that is not there takes the box out of use.
                         dprintfx(ksdbg::ALWAYS,
                                  "KS: ERROR - check_solution: no wire %d on a line\n", k);
                         refused = 1;
                     } else if (w->check_solution(step, whatfor) != 0) {
                         refused = 1;
                     }
                 }
             });
    return refused;
}

// Appends to the partition's lists without clearing them, so it is meant for a new partition; a
// second call would enter every base partition and wire twice. Without a machine it does nothing.
void cmKsPartition::setWiring(cmKsWiring& wX, cmKsWiring& wY, cmKsWiring& wZ, bool splitWires) {
    if (!ks_mach) return;
    cmKsMachine& m = *ks_mach;
    const Box box(wX, wY, wZ);
    if (dprintf_flag_is_set(ksdbg::DECISIONS)) {
        dprintfx(ksdbg::DECISIONS, "KS: cmKsPartition::setWiring() wiringX = %s\n",
                 wX.toString(false).c_str());
        dprintfx(ksdbg::DECISIONS, "KS: cmKsPartition::setWiring() wiringY = %s\n",
                 wY.toString(false).c_str());
        dprintfx(ksdbg::DECISIONS, "KS: cmKsPartition::setWiring() wiringZ = %s\n",
                 wZ.toString(false).c_str());
    }
    for (int x : box.xs)
        for (int y : box.ys)
            for (int z : box.zs)
                if (cmKsBP* b = m.bpAt(x, y, z)) {
                    bps.push_back(b);
                    bpIds.push_back(b->id);
                }
    const std::vector<int> xOrder = m.xWireOrder(wX, box.xs, splitWires);
    eachLine(m, box, wZ.wireOrder, wY.wireOrder, xOrder,
             [&](const std::vector<cmKsWire*>& line, const std::vector<int>& order) {
                 // Neighbours in the wire order meet at a component: the order 4, 7, 2 gives the
                 // pairs 4-7 and 7-2. An order with fewer than two wires gives no pair.
                 for (size_t i = 0; i + 1 < order.size(); ++i) {
                     cmKsWire* in = wireAt(line, order[i]);
                     cmKsWire* out = wireAt(line, order[i + 1]);
                     if (in && out) updateSwitches(in, out);
                 }
                 // Every wire is recorded, whether or not its pairs led to a port connection. A
                 // missing one is passed over here, while check_solution refuses the box for it.
                 for (int k : order)
                     if (cmKsWire* w = wireAt(line, k)) {
                         wires.push_back(w);
                         wireIds.push_back(w->id);
                     }
             });
    for (KsSwitch* s : switches) {
        dprintfx(ksdbg::LOADING,
                 "KS: cmKsPartition::setWiring() Switch id = %s bp_id = %s dim = %s\n",
                 s->id.c_str(), s->bpId.c_str(), dimensionName(s->dimension));
        for (KsPortConnection* c : s->portConnections)
            dprintfx(ksdbg::DECISIONS,
                     "KS: cmKsPartition::setWiring()   connection: from=%s to=%s\n",
                     portName(c->fromPort), portName(c->toPort));
    }
}

void cmKsPartition::updateSwitches(cmKsWire* in, cmKsWire* out) {
    // A pair that meets at a base partition needs no port connection; only wires joined by a
    // switch go on.
    if (in->isToBP() || out->isFromBP()) return;
    // Switches are matched by id, so one that several pairs pass through gets one entry holding
    // all their connections.
    KsSwitch* own = nullptr;
    for (KsSwitch* s : switches)
        if (s->id == in->toComponentId) own = s;
    if (!own) {
        cmKsSwitch* machineSwitch = in->toSwitch();
        if (!machineSwitch) return;
        // The partition gets a switch record of its own, with id, base partition and dimension
        // copied. Adding the connections to the machine's switch would mix those of different
        // partitions.
        auto* s = new cmKsSwitch;
        s->id = machineSwitch->id;
        s->bpId = machineSwitch->bpId;
        s->dimension = machineSwitch->dimension;
        switches.add(s);
        own = s;
    }
    auto* c = new KsPortConnection;
    // The connection runs through the switch from the port where the first wire arrives to the
    // port where the second one leaves.
    c->fromPort = in->toPort;
    c->toPort = out->fromPort;
    own->portConnections.add(c);
}
