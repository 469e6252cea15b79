// Line solutions: the breadth-first search for the cabling of a set of
// positions on one line (findWiring), its check and the wire list built from
// the path, the insertion of a solution into the size tables, and the X split
// wires between the X positions of a partition.
#include <deque>

#include "cm/ks/KsLog.h"
#include "cm/ks/cmKsMachine.h"

namespace {

using Path = std::vector<cmKsWire*>;

// Any d other than KS_DIM_X and KS_DIM_Y falls through to z, so the caller has to pass a valid
// dimension.
int coordinate(const Size3D& p, int d) {
    return d == KS_DIM_X ? p.x : d == KS_DIM_Y ? p.y : p.z;
}

// Compares wire pointers, not ids. The search uses it to keep a cable from appearing twice in one
// path, which bounds the length of a path by the number of cables and so makes the search end.
bool findWiring_ContainsWire(const Path& path, const cmKsWire* wire) {
    for (const cmKsWire* w : path)
        if (w == wire) return true;
    return false;
}

// A position outside the mask counts as not selected. The callers rely on this when they pass -1
// for a switch that has no BP.
bool inMask(const KsMask& mask, int p) {
    return p >= 0 && static_cast<size_t>(p) < mask.size() && mask[static_cast<size_t>(p)];
}

// A path solves the mask when it starts at firstBP, visits each selected position and, for a
// torus, ends at firstBP again; a mesh may end anywhere. bps receives the selected BPs in the
// order of their first visit. It is filled while checking, so after a false answer it can hold a
// partial list.
bool findWiring_CheckSolution(const Path& path, const KsMask& mask, cmKsBP* firstBP, int connection,
                              std::vector<cmKsBP*>& bps) {
    bps.clear();
    if (path.empty()) return false;
    cmKsSwitch* start = path.front()->fromSwitch();
    if (!start || start->bp != firstBP) return false;
    const int d = start->dimension;
    if (connection == KS_TORUS) {
        cmKsSwitch* end = path.back()->toSwitch();
        if (!end || end->bp != firstBP) return false;
    }
    KsMask covered(mask.size(), false);
    auto cover = [&](cmKsBP* bp) {
        if (!bp) return;
        const int p = coordinate(bp->position, d);
        // Positions outside the mask may be passed through but are not recorded. With mask 1011
        // the path 0, 1, 2, 3 covers 0, 2 and 3, skips 1, and still compares equal to the mask
        // below.
        if (inMask(mask, p) && !covered[static_cast<size_t>(p)]) {
            covered[static_cast<size_t>(p)] = true;
            bps.push_back(bp);
        }
    };
    cover(firstBP);
    for (cmKsWire* w : path) {
        cmKsSwitch* t = w->toSwitch();
        cover(t ? t->bp : nullptr);
    }
    return covered == mask;
}

// Turns the cables of a path into the full wire list by adding the wires between a selected BP and
// its switch. The torus path 0, 1, 0 over cables a and b gives six entries: toSwitchWire of 0, a,
// fromSwitchWire of 1, toSwitchWire of 1, b, fromSwitchWire of 0. The mesh path 0, 1 gives three,
// because its ends are used in one direction.
void findWiring_PostProcess(const Path& path, std::vector<cmKsWire*>& wires, int d, int connection,
                            const KsMask& mask, cmKsBP* firstBP) {
    if (path.empty()) {
        // A single position has no cables to follow. As a torus it still needs its own two switch
        // wires; as a mesh it adds nothing.
        if (connection == KS_TORUS) {
            wires.push_back(firstBP->toSwitchWire(d));
            wires.push_back(firstBP->fromSwitchWire(d));
        }
        return;
    }
    // Leaving and entering are tracked apart because a position in the middle of a path needs one
    // wire for each. A position passed twice still gets each wire once.
    KsMask outDone(mask.size(), false), inDone(mask.size(), false);
    for (cmKsWire* w : path) {
        cmKsBP* s = w->fromSwitch() ? w->fromSwitch()->bp : nullptr;
        const int p = s ? coordinate(s->position, d) : -1;
        // inMask is false for p = -1, so s is not null inside this branch.
        if (inMask(mask, p) && !outDone[static_cast<size_t>(p)]) {
            wires.push_back(s->toSwitchWire(d));
            outDone[static_cast<size_t>(p)] = true;
        }
        wires.push_back(w);
        cmKsBP* t = w->toSwitch() ? w->toSwitch()->bp : nullptr;
        const int q = t ? coordinate(t->position, d) : -1;
        if (inMask(mask, q) && !inDone[static_cast<size_t>(q)]) {
            wires.push_back(t->fromSwitchWire(d));
            inDone[static_cast<size_t>(q)] = true;
        }
    }
}

}  // namespace

// Searches breadth first from the first selected position. The queue hands out paths in order of
// length, so the first one that passes the check uses the fewest cables; among equals the order of
// outWires decides. Returns 0 and appends to wires, or returns 1 with wires untouched and bps
// empty. The queue holds whole paths, so its size can grow steeply with the number of cables on
// the line.
int cmKsMachine::findWiring(int d, int connection, const KsMask& mask,
                            std::vector<cmKsWire*>& wires, std::vector<cmKsBP*>& bps) {
    bps.clear();
    const int f = getFirstBPinMask(connection, mask);
    cmKsBP* firstBP = originLineBP(d, f);
    const std::string text = maskText(mask);
    cmKsSwitch* startSwitch = firstBP ? firstBP->getSwitch(d) : nullptr;
    if (!startSwitch) {
        dprintfx(ksdbg::ALWAYS,
                 "KS: findWiring() - no switch of dim=%s at position %d for \"%s\"\n",
                 dimensionName(d), f, text.c_str());
        return 1;
    }
    dprintfx(ksdbg::COMPONENTS,
             "KS: findWiring(dim=%s, conn=%s, bp_mask=\"%s\", first_bp=%s index=%d)\n",
             dimensionName(d), connectionName(connection), text.c_str(), firstBP->id.c_str(), f);
    Path path;
    // With fewer than two positions there is nothing to connect: the path stays empty and
    // findWiring_PostProcess deals with it.
    if (countBits(mask) < 2) {
        bps.push_back(firstBP);
    } else {
        std::deque<Path> queue;
        cmKsSwitch* current = startSwitch;
        for (;;) {
            // The empty path of the first round fails this check, so the search goes on to the
            // cables leaving the start switch.
            if (findWiring_CheckSolution(path, mask, firstBP, connection, bps)) break;
            for (cmKsWire* w : current->outWires) {
                // Cables without a far switch are dropped here, which is why current is not null
                // after it is taken from the end of a path below.
                if (!w->toSwitch() || findWiring_ContainsWire(path, w)) continue;
                Path longer(path);
                longer.push_back(w);
                queue.push_back(std::move(longer));
            }
            // An empty queue means that every path without a repeated cable has been tried.
            if (queue.empty()) {
                dprintfx(ksdbg::ALWAYS, "KS: findWiring() - no solution for \"%s\"\n",
                         text.c_str());
                bps.clear();
                return 1;
            }
            path = std::move(queue.front());
            queue.pop_front();
            current = path.back()->toSwitch();
        }
    }
    // The caller may pass a list that already has entries, so only those added from here on are
    // logged.
    const size_t before = wires.size();
    findWiring_PostProcess(path, wires, d, connection, mask, firstBP);
    if (dprintf_flag_is_set(ksdbg::WIRES)) {
        for (size_t i = before; i < wires.size(); ++i) {
            const cmKsWire* w = wires[i];
            if (!w) continue;
            dprintfx(ksdbg::WIRES, "KS:     wire[%d]: %s from=%s:%s to=%s:%s\n",
                     static_cast<int>(i), w->id.c_str(), w->fromComponentId.c_str(),
                     portName(w->fromPort), w->toComponentId.c_str(), portName(w->toPort));
        }
    }
    return 0;
}

// The slot is the number of selected positions less one: a mask with three bits goes to index 2. A
// mask with no bits or more bits than the dimension has positions is ignored. Each slot keeps one
// solution per mask, the one with fewer wires, and on a tie the one stored first.
void cmKsMachine::addNewWiring(int d, int connection, const cmKsWiring& w) {
    const int n = countBits(w.bp_mask);
    if (n < 1 || n > size(d)) return;
    auto& list = sizeToWirings[connection][d][static_cast<size_t>(n - 1)];
    for (cmKsWiring& stored : list) {
        if (stored.bp_mask != w.bp_mask) continue;
        if (w.wireCount() < stored.wireCount()) stored = w;
        return;
    }
    list.push_back(w);
}

// Starts with the solution's own wire order and appends the direct cables between each pair of
// positions that the solution does not use yet. Positions 0, 1 and 3 give the pairs 0-1, 0-3 and
// 1-3.
void cmKsMachine::wireOrderWithExtraSplitWires(const cmKsWiring& w,
                                               const std::vector<int>& positions,
                                               std::vector<int>* out) {
    *out = w.wireOrder;
    auto firstCable = [](cmKsSwitch* from, cmKsSwitch* to) -> cmKsWire* {
        for (cmKsWire* c : from->outWires)
            if (c->toSwitch() == to) return c;
        return nullptr;
    };
    // An index past the end of the mask counts as unused by the solution.
    auto missing = [&](const cmKsWire* c) {
        const size_t at = static_cast<size_t>(c->lineIndex);
        return at >= w.wire_mask.size() || !w.wire_mask[at];
    };
    for (size_t m = 0; m < positions.size(); ++m)
        for (size_t k = m + 1; k < positions.size(); ++k) {
            cmKsBP* ba = originLineBP(KS_DIM_X, positions[m]);
            cmKsBP* bb = originLineBP(KS_DIM_X, positions[k]);
            cmKsSwitch* a = ba ? ba->getSwitch(KS_DIM_X) : nullptr;
            cmKsSwitch* b = bb ? bb->getSwitch(KS_DIM_X) : nullptr;
            if (!a || !b) continue;
            cmKsWire* p = firstCable(a, b);
            cmKsWire* q = firstCable(b, a);
            // A pair counts only when it is cabled directly in both directions; otherwise neither
            // cable is added.
            if (!p || !q) continue;
            if (missing(p)) {
                dprintfx(ksdbg::RESERVATION, "RES: Add extra split wires (lineIndex=%d).\n",
                         p->lineIndex);
                out->push_back(p->lineIndex);
            }
            if (missing(q)) {
                dprintfx(ksdbg::RESERVATION, "RES: Add extra split wires (lineIndex=%d).\n",
                         q->lineIndex);
                out->push_back(q->lineIndex);
            }
        }
}

// sizeIndex is the number of positions less one, as in addNewWiring. The flag is tested first so
// that no solution is turned into text when the category is off.
void cmKsMachine::printWiring(int d, int connection, int sizeIndex) const {
    if (!dprintf_flag_is_set(ksdbg::LOADING)) return;
    const auto& list = sizeToWirings[connection][d][static_cast<size_t>(sizeIndex)];
    for (size_t p = 0; p < list.size(); ++p)
        dprintfx(ksdbg::LOADING, "KS: sizeToWirings[%s][%s][%d][%d] = %s\n",
                 connectionName(connection), dimensionName(d), sizeIndex, static_cast<int>(p),
                 list[p].toString(true).c_str());
}

void cmKsMachine::printWiring(int d, int connection) const {
    if (!dprintf_flag_is_set(ksdbg::LOADING)) return;
    dprintfx(ksdbg::LOADING, "KS: printWiring: dim=%s conn=%s\n", dimensionName(d),
             connectionName(connection));
    for (int i = 0; i < size(d); ++i) printWiring(d, connection, i);
}
