// The wiring model of the scheduling machine: its position tables, switches
// and wires attached to the components at their ends, the base partitions
// ordered along each torus dimension by the cabled rings (the X rings
// folded, with split wires between neighbouring pairs), and every line's
// sorted list of the wires that start on it, each wire knowing its index
// there. All of it runs once, when the scheduling machine is built.
#include <algorithm>

#include "cm/ks/KsLog.h"
#include "cm/ks/cmKsMachine.h"

namespace {

// Any d other than X or Y yields z, so a caller has to make sure it passes a real dimension.
int coordinate(const Size3D& p, int d) {
    return d == KS_DIM_X ? p.x : d == KS_DIM_Y ? p.y : p.z;
}

// Whether switch a has a cable to switch b.
bool cabled(const cmKsSwitch* a, const cmKsSwitch* b) {
    // The test is directed: a cable from b to a does not count. A caller that needs a two-way link
    // asks twice with the arguments exchanged, as computeBPOrderXOrder does.
    for (cmKsWire* w : a->outWires)
        if (w->toSwitch() == b) return true;
    return false;
}

void printWireIndex(const std::vector<std::vector<std::vector<cmKsWire*>>>& table,
                    const char* name) {
    // Testing the flag first spares the walk over the whole table when nothing would be printed.
    if (!dprintf_flag_is_set(ksdbg::COMPONENTS)) return;
    for (size_t r = 0; r < table.size(); ++r)
        for (size_t c = 0; c < table[r].size(); ++c)
            for (size_t k = 0; k < table[r][c].size(); ++k)
                dprintfx(ksdbg::COMPONENTS, "KS: wireIndexToWire_%s[%d][%d][%d]=%s\n", name,
                         static_cast<int>(r), static_cast<int>(c), static_cast<int>(k),
                         table[r][c][k]->id.c_str());
}

template <class T>
using Grid = std::vector<std::vector<std::vector<T>>>;

template <class T>
Grid<T> grid(int rows, int columns) {
    // Each cell starts as an empty list, so a line on which no wire starts simply has length zero.
    return Grid<T>(static_cast<size_t>(rows),
                   std::vector<std::vector<T>>(static_cast<size_t>(columns)));
}

}  // namespace

// ---------------------------------------------------------------- tables

int cmKsMachine::allocDataStructures(int mode) {
    dprintfx(ksdbg::ALWAYS, "QW: KS: cmKsMachine::allocDataStructures() of KS machine start\n");
    // A second call on the same machine leaves the tables as they are and answers 1, so positions
    // and wire lists already worked out are not wiped.
    if (allocated_) {
        dprintfx(ksdbg::ALWAYS,
                 "KS: ERROR - BPs or rmToQWloc or sizeToShapes not NULL. Perhaps wipeResources() "
                 "not invoked?\n");
        return 1;
    }
    const int n = bpCount();
    const int X = machineSize.x, Y = machineSize.y, Z = machineSize.z;
    bpsByPosition.assign(static_cast<size_t>(n), nullptr);
    rmToQWloc.resize(static_cast<size_t>(n));
    // The map is indexed by the control system's location, x + X * (y + Y * z), and gives an index
    // into bpsByPosition. It starts as the identity because a base partition's position is first
    // set to its reported location; applyBPOrder rewrites it.
    for (int i = 0; i < n; ++i) rmToQWloc[static_cast<size_t>(i)] = i;
    if (mode == 1) {
        // The extra slot lets the index run from 0 up to n itself, n being the number of base
        // partitions.
        sizeToShapes.assign(static_cast<size_t>(n + 1), {});
        for (auto& byConnection : sizeToWirings)
            for (int d = 0; d < 3; ++d) byConnection[d].assign(static_cast<size_t>(size(d)), {});
        // A line is named by its two fixed coordinates in x, y, z order: X lines by (y, z), Y
        // lines by (x, z), Z lines by (x, y). wireLine and computeWireIndices rely on the same
        // order.
        wireIndexToWire_X = grid<cmKsWire*>(Y, Z);
        wireIndexToWire_Y = grid<cmKsWire*>(X, Z);
        wireIndexToWire_Z = grid<cmKsWire*>(X, Y);
    }
    allocated_ = true;
    dprintfx(ksdbg::ALWAYS, "QW: KS: cmKsMachine::allocDataStructures() of KS machine end\n");
    return 0;
}

// The steps build on each other. Ordering follows the cables that wireBPsAndSwitches attaches, and
// both the wire sort and the comparison of lines use the positions that ordering assigns. Moving a
// step forward would make it work on unattached ends or on positions that still change. A mode
// other than 1 needs none of this and succeeds at once.
int cmKsMachine::setupDataStructures(int mode) {
    if (mode != 1) return 0;
    dprintfx(ksdbg::ALWAYS, "QW: KS: cmKsMachine::setupDataStructures() of KS machine start\n");
    int rc = wireBPsAndSwitches();
    if (rc == 0) rc = orderBPsRelativeToTopology();
    if (rc != 0) return rc;
    computeSizeToShapes();
    computeWireIndices();
    // The tables hold the origin lines' solutions for every line: a machine
    // whose lines are cabled otherwise would get partitions wired wrongly.
    if (!linesCabledAlike()) return 1;
    computeSizeToWirings();
    dprintfx(ksdbg::ALWAYS, "QW: KS: cmKsMachine::setupDataStructures() of KS machine end\n");
    return 0;
}

// The caller passes the fixed coordinates in the order the tables were sized with: for a Y line, a
// is x and b is z. Nothing is range checked here.
std::vector<cmKsWire*>& cmKsMachine::wireLine(int d, int a, int b) {
    auto& table = d == KS_DIM_X   ? wireIndexToWire_X
                  : d == KS_DIM_Y ? wireIndexToWire_Y
                                  : wireIndexToWire_Z;
    return table[static_cast<size_t>(a)][static_cast<size_t>(b)];
}

// Estimates the memory behind the topology tables. It counts capacities rather than sizes, since
// reserved but unused room is occupied too.
size_t cmKsMachine::tableBytes() const {
    size_t bytes = bpsByPosition.capacity() * sizeof(cmKsBP*) + rmToQWloc.capacity() * sizeof(int);
    for (const auto& list : sizeToShapes) bytes += sizeof(list) + list.capacity() * sizeof(Size3D);
    for (const auto& byConnection : sizeToWirings)
        for (const auto& byDimension : byConnection)
            for (const auto& list : byDimension) {
                bytes += sizeof(list);
                for (const cmKsWiring& w : list) {
                    // The masks are counted at eight entries to the byte.
                    bytes += sizeof(w) + (w.bp_mask.capacity() + w.wire_mask.capacity()) / 8 +
                             w.wireOrder.capacity() * sizeof(int);
                    // A string that keeps its text inside the object is already covered by
                    // sizeof(w), so the text is added just when it lies on the heap.
                    if (w.bpIds.onHeap()) bytes += static_cast<size_t>(w.bpIds.capacity());
                    if (w.wireIds.onHeap()) bytes += static_cast<size_t>(w.wireIds.capacity());
                }
            }
    for (const auto* table : {&wireIndexToWire_X, &wireIndexToWire_Y, &wireIndexToWire_Z})
        for (const auto& row : *table)
            for (const auto& line : row)
                bytes += sizeof(line) + line.capacity() * sizeof(cmKsWire*);
    return bytes;
}

// ---------------------------------------------------------------- wiring

int cmKsMachine::wireBPsAndSwitches() {
    // Resolves the ids read from the control system into pointers. The lists on the components are
    // appended to, so a second run would enter each switch and wire twice. An id that matches
    // nothing answers 1, a cable that joins the wrong things answers 4, and either ends the work
    // with the earlier components already attached.
    for (KsSwitch* ks : Switches) {
        auto* s = static_cast<cmKsSwitch*>(ks);
        cmKsBP* bp = findBP(s->bpId);
        if (!bp) {
            dprintfx(ksdbg::ALWAYS,
                     "KS: ERROR - bp %s assigned to switch %s is not found in bp hash.\n",
                     s->bpId.c_str(), s->id.c_str());
            return 1;
        }
        s->bp = bp;
        bp->switches.push_back(s);
        dprintfx(ksdbg::COMPONENTS, "KS: wireBPsAndSwitches() switch %s assigned to BP %s\n",
                 s->id.c_str(), bp->id.c_str());
    }
    for (KsWire* kw : Wires) {
        auto* w = static_cast<cmKsWire*>(kw);
        // An end is looked up as a switch first and as a base partition only if that fails, so at
        // most one of the two pointers is set. The code below uses this to tell the kinds apart.
        cmKsSwitch* fs = findSwitch(w->fromComponentId);
        cmKsBP* fb = fs ? nullptr : findBP(w->fromComponentId);
        if (!fs && !fb) {
            dprintfx(ksdbg::ALWAYS,
                     "KS: ERROR - wire's %s fromComponentId %s is not found in bp/switch hash.\n",
                     w->id.c_str(), w->fromComponentId.c_str());
            return 1;
        }
        cmKsSwitch* ts = findSwitch(w->toComponentId);
        cmKsBP* tb = ts ? nullptr : findBP(w->toComponentId);
        if (!ts && !tb) {
            dprintfx(ksdbg::ALWAYS,
                     "KS: ERROR - wire's %s toComponentId %s is not found in bp/switch hash.\n",
                     w->id.c_str(), w->toComponentId.c_str());
            return 1;
        }
        // The ring search follows cables without looking at dimensions, so a cable between two
        // dimensions would lead it off its line. It also lets cmKsWire::ksDimension take the
        // dimension from either end.
        if (fs && ts && fs->dimension != ts->dimension) {
            dprintfx(ksdbg::ALWAYS,
                     "KS: ERROR - Inconsistent data. Wire %s connects switch=%s dim=%d to "
                     "switch=%s dim=%d of "
                     "different dimensions.\n",
                     w->id.c_str(), fs->id.c_str(), fs->dimension, ts->id.c_str(), ts->dimension);
            return 4;
        }
        // A wire between two base partitions would have no switch at either end, and so no
        // dimension and no line to be listed on.
        if (fb && tb) {
            dprintfx(ksdbg::ALWAYS,
                     "KS: ERROR - Inconsistent data. Wire %s connects BP %s to BP %s. Illegal to "
                     "connect two BPs.\n",
                     w->id.c_str(), fb->id.c_str(), tb->id.c_str());
            return 4;
        }
        // The cast gives both branches of the conditional a common type, as a switch pointer and a
        // base-partition pointer do not convert to each other.
        w->from = fs ? static_cast<Context*>(fs) : fb;
        (fs ? fs->outWires : fb->outWires).push_back(w);
        w->to = ts ? static_cast<Context*>(ts) : tb;
        (ts ? ts->inWires : tb->inWires).push_back(w);
        dprintfx(ksdbg::COMPONENTS, "KS: wireBPsAndSwitches() wire %s goes from %s %s to %s %s\n",
                 w->id.c_str(), fs ? "switch" : "BP", w->fromComponentId.c_str(),
                 ts ? "switch" : "BP", w->toComponentId.c_str());
    }
    return 0;
}

// ---------------------------------------------------------------- base-partition order

int cmKsMachine::computeBPOrderCycle(int d, int n, std::vector<cmKsSwitch*>& S, int depth) {
    // Depth-first search for a closed ring through n switches, starting at the origin's switch. A
    // negative depth is the caller's way to start; inner calls pass the index of the last switch
    // placed. S must have n entries, and on success it holds the ring in cable order.
    if (depth < 0) {
        cmKsBP* origin = bpsByPosition.empty() ? nullptr : bpsByPosition[0];
        cmKsSwitch* start = origin ? origin->getSwitch(d) : nullptr;
        if (!start) {
            dprintfx(ksdbg::ALWAYS,
                     "KS: ERROR - the base partition at the origin has no switch of dim=%d\n", d);
            return 1;
        }
        S[0] = start;
        depth = 0;
    }
    cmKsSwitch* s = S[static_cast<size_t>(depth)];
    // With all n switches placed, the path counts only if the last one is cabled back to the
    // first. A single switch needs no such cable.
    if (depth + 1 == n) return n == 1 || cabled(s, S[0]) ? 0 : 1;
    for (cmKsWire* w : s->outWires) {
        cmKsSwitch* t = w->toSwitch();
        // Wires that end in a base partition have no target switch, and a switch already on the
        // path may not appear twice. Only entries up to depth are searched, because later ones may
        // be left over from an abandoned branch.
        if (!t || SWinSWs(t, S.begin(), S.begin() + depth + 1)) continue;
        S[static_cast<size_t>(depth + 1)] = t;
        // If the branch fails, the next wire overwrites the same slot, so nothing has to be
        // undone.
        if (computeBPOrderCycle(d, n, S, depth + 1) == 0) return 0;
    }
    return 1;
}

bool cmKsMachine::SWinSWs(const cmKsSwitch* s, std::vector<cmKsSwitch*>::const_iterator first,
                          std::vector<cmKsSwitch*>::const_iterator last) {
    return std::find(first, last, s) != last;
}

// Finds the ring, turns it so that it begins with a pair cabled both ways, checks that the
// remaining switches pair up across the ring, and lays the pairs side by side. S may already be
// rotated when this fails, so its contents count only after a 0.
int cmKsMachine::computeBPOrderXOrder(int d, int n, std::vector<cmKsSwitch*>& S) {
    int rc = computeBPOrderCycle(d, n, S, -1);
    if (rc != 0) {
        dprintfx(ksdbg::ALWAYS,
                 "KS: ERROR - computeBPOrderXOrder() cycle not detected at dim=%d, err=%d\n", d,
                 rc);
        return rc;
    }
    if (n > 1) {
        int first = -1;
        // Looks for a ring neighbour that is cabled back. The ring itself supplies the cable from
        // S[i] to S[i + 1], so the reverse cable makes the pair two-way. The modulo includes the
        // pair formed by the last switch and the first.
        for (int i = 0; i < n && first < 0; ++i)
            if (cabled(S[static_cast<size_t>((i + 1) % n)], S[static_cast<size_t>(i)])) first = i;
        if (first < 0) {
            dprintfx(ksdbg::ALWAYS,
                     "KS: ERROR - computeBPOrderXOrder() KS split wires incorrectly configured.\n");
            return 1;
        }
        std::rotate(S.begin(), S.begin() + first, S.end());
    }
    // Wraps the index round the ring, so that c(n) is c(0).
    auto c = [&](int k) { return S[static_cast<size_t>(((k % n) + n) % n)]; };
    // With c(0) and c(1) as the first pair, the others must be linked both ways across the ring.
    // For n = 8 the pairs tested are 2 and 7, 3 and 6, 4 and 5. For n below 4 the loop does not
    // run.
    for (int m = 0; m <= n / 2 - 2; ++m) {
        if (!cabled(c(2 + m), c(n - 1 - m)) || !cabled(c(n - 1 - m), c(2 + m))) {
            dprintfx(ksdbg::ALWAYS,
                     "KS: ERROR - computeBPOrderXOrder() KS split wires incorrectly configured.\n");
            return 1;
        }
    }
    // Folding interleaves the two halves of the ring. For n = 8 the result is 0, 1, 7, 2, 6, 3, 5,
    // 4: split pairs are neighbours, and other ring steps span two places, such as 1 to 2. An odd
    // ring has one switch without a partner, which goes last; for n = 5 that is c(3).
    if (n > 2) {
        std::vector<cmKsSwitch*> folded;
        for (int j = 0; j < n / 2; ++j) {
            folded.push_back(c(n - j));
            folded.push_back(c(j + 1));
        }
        if (n % 2) folded.push_back(c((n + 1) / 2));
        S = folded;
    }
    return 0;
}

int cmKsMachine::orderBPsRelativeToTopology(int d) {
    const int n = size(d);
    std::vector<cmKsSwitch*> S(static_cast<size_t>(n), nullptr);
    int rc;
    if (d == KS_DIM_X) {
        rc = computeBPOrderXOrder(d, n, S);
        // When no folded order exists, X takes the plain ring order like the other dimensions. The
        // search starts afresh at the origin, so what the failed attempt left in S does no harm.
        if (rc != 0) rc = computeBPOrderCycle(d, n, S, -1);
    } else {
        rc = computeBPOrderCycle(d, n, S, -1);
    }
    if (rc != 0) return rc;
    dprintfx(ksdbg::ALWAYS, "QW: KS: orderBPsRelativeToTopology dim=%d dim_size=%d\n", d, n);
    for (cmKsSwitch* s : S)
        dprintfx(ksdbg::ALWAYS, "QW: KS: switch=%s bp=%s\n", s->id.c_str(),
                 s->bp ? s->bp->id.c_str() : "");
    return applyBPOrder(S, d);
}

int cmKsMachine::orderBPsRelativeToTopology() {
    // Each dimension starts from the base partition now at index 0, which ordering X may have
    // changed, so the later dimensions follow the lines through the new origin.
    for (int d = KS_DIM_X; d <= KS_DIM_Z; ++d) orderBPsRelativeToTopology(d);
    printBPOrders();
    return 0;
}

// Applies the order found on one line to the whole machine, moving entire planes. If S puts old x
// = 3 at new x = 2 with X = 4, the base partition at (3,1,0), index 7, goes to index 6, as do its
// counterparts in the other rows to theirs.
int cmKsMachine::applyBPOrder(const std::vector<cmKsSwitch*>& S, int d) {
    const int X = machineSize.x, Y = machineSize.y, Z = machineSize.z;
    std::vector<int> order[3] = {std::vector<int>(static_cast<size_t>(X)),
                                 std::vector<int>(static_cast<size_t>(Y)),
                                 std::vector<int>(static_cast<size_t>(Z))};
    const int stride[3] = {1, X, X * Y};
    for (int axis = 0; axis < 3; ++axis) {
        for (int i = 0; i < size(axis); ++i) {
            const cmKsBP* b = nullptr;
            if (axis == d)
                b = i < static_cast<int>(S.size()) && S[static_cast<size_t>(i)]
                        ? S[static_cast<size_t>(i)]->bp
                        : nullptr;
            else
                b = bpsByPosition[static_cast<size_t>(i * stride[axis])];
            // Holds the old coordinate that moves to new place i. Along the axes other than d it
            // is read from the line through the origin, which leaves them unchanged. A missing
            // base partition gives -1 and makes the order fail below.
            order[axis][static_cast<size_t>(i)] = b ? coordinate(b->position, axis) : -1;
        }
    }
    // The new order is built whole and applied only when it holds every base
    // partition, so that a corrupt order leaves the machine as it was.
    std::vector<cmKsBP*> placed(bpsByPosition.size(), nullptr);
    std::vector<int> map(rmToQWloc);
    for (int x = 0; x < X; ++x)
        for (int y = 0; y < Y; ++y)
            for (int z = 0; z < Z; ++z) {
                const int ox = order[0][static_cast<size_t>(x)],
                          oy = order[1][static_cast<size_t>(y)],
                          oz = order[2][static_cast<size_t>(z)];
                cmKsBP* b = ox < 0 || oy < 0 || oz < 0
                                ? nullptr
                                : bpsByPosition[static_cast<size_t>(ox + X * (oy + Y * oz))];
                if (!b) {
                    dprintfx(ksdbg::ALWAYS,
                             "KS: ERROR - applyBPOrder() BP structure missing BP. Perhaps order[] "
                             "is corrupt\n");
                    return 1;
                }
                const int at = x + X * (y + Y * z);
                placed[static_cast<size_t>(at)] = b;
                // The key is rm_loc, which never moves here, so the map stays right after several
                // reorderings.
                map[static_cast<size_t>(b->rm_loc.x + X * (b->rm_loc.y + Y * b->rm_loc.z))] = at;
            }
    for (int i = 0; i < static_cast<int>(placed.size()); ++i) {
        cmKsBP* b = placed[static_cast<size_t>(i)];
        // The inverse of x + X * (y + Y * z). With X = Y = 4, index 27 gives (3,2,1).
        b->position = Size3D{i % X, (i / X) % Y, i / (X * Y)};
    }
    bpsByPosition.swap(placed);
    rmToQWloc.swap(map);
    return 0;
}

void cmKsMachine::printBPOrders() const {
    const int X = machineSize.x, Y = machineSize.y, Z = machineSize.z, n = bpCount();
    auto line = [&](int x, int y, int z) {
        const int i = x + X * (y + Y * z);
        cmKsBP* b = bpsByPosition[static_cast<size_t>(i)];
        dprintfx(ksdbg::ALWAYS, "QW: KS: BPs[%d]=%s\n", i, b ? b->id.c_str() : "");
    };
    dprintfx(ksdbg::ALWAYS, "QW: KS: %d BPs ordered along X-lines:\n", n);
    for (int z = 0; z < Z; ++z)
        for (int y = 0; y < Y; ++y)
            for (int x = 0; x < X; ++x) line(x, y, z);
    dprintfx(ksdbg::ALWAYS, "QW: KS: %d BPs ordered along Y-lines:\n", n);
    for (int z = 0; z < Z; ++z)
        for (int x = 0; x < X; ++x)
            for (int y = 0; y < Y; ++y) line(x, y, z);
    dprintfx(ksdbg::ALWAYS, "QW: KS: %d BPs ordered along Z-lines:\n", n);
    for (int y = 0; y < Y; ++y)
        for (int x = 0; x < X; ++x)
            for (int z = 0; z < Z; ++z) line(x, y, z);
}

// ---------------------------------------------------------------- lines cabled alike

namespace {

// What a base partition's switch of dimension d is cabled to: its cables into
// and out of its base partition, and each switch-to-switch cable by the
// position along d it leads to and the port it leaves by.
std::vector<std::pair<int, int>> cablingAt(const cmKsBP* bp, int d) {
    // The result is sorted so that two lists can be compared whatever order the wires were read
    // in. The tags -1 and -2 cannot clash with positions, which start at 0. A missing switch gives
    // an empty list, which differs from that of any existing switch.
    std::vector<std::pair<int, int>> out;
    const cmKsSwitch* s = bp ? bp->getSwitch(d) : nullptr;
    if (!s) return out;
    out.emplace_back(-1, bp->toSwitchWire(d) ? 1 : 0);
    out.emplace_back(-2, bp->fromSwitchWire(d) ? 1 : 0);
    for (const cmKsWire* w : s->outWires)
        if (const cmKsSwitch* t = w->toSwitch(); t && t->bp)
            out.emplace_back(coordinate(t->bp->position, d), w->fromPort);
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

// Compares each line with the parallel line through the origin, place by place. It needs the final
// positions, because the cabling is expressed in them.
bool cmKsMachine::linesCabledAlike() const {
    bool alike = true;
    for (int d = KS_DIM_X; d <= KS_DIM_Z; ++d) {
        const int n = size(d);
        const int first = d == KS_DIM_X ? machineSize.y : machineSize.x;
        const int second = d == KS_DIM_Z ? machineSize.y : machineSize.z;
        for (int a = 0; a < first; ++a)
            for (int b = 0; b < second; ++b) {
                if (a == 0 && b == 0) continue;
                for (int p = 0; p < n; ++p) {
                    const Size3D at = d == KS_DIM_X   ? Size3D{p, a, b}
                                      : d == KS_DIM_Y ? Size3D{a, p, b}
                                                      : Size3D{a, b, p};
                    if (cablingAt(bpAt(at.x, at.y, at.z), d) == cablingAt(originLineBP(d, p), d))
                        continue;
                    dprintfx(ksdbg::ALWAYS,
                             "KS: ERROR - the %s line through %d,%d is not cabled as the line "
                             "through the origin at "
                             "position %d\n",
                             dimensionName(d), a, b, p);
                    alike = false;
                    // One difference condemns the line and is logged once; the remaining lines are
                    // still compared, so the log names each one that differs.
                    break;
                }
            }
    }
    return alike;
}

// ---------------------------------------------------------------- wire indices

void cmKsMachine::insertWireToWireIndex(cmKsWire* wire, std::vector<cmKsWire*>& line) {
    // One step of an insertion sort: the new slot at the end is filled by shifting up entries that
    // are not smaller. A wire equal to one already listed goes before it.
    line.push_back(wire);
    size_t i = line.size() - 1;
    while (i > 0 && !(*line[i - 1] < *wire)) {
        line[i] = line[i - 1];
        --i;
    }
    line[i] = wire;
}

void cmKsMachine::computeWireIndices() {
    auto insert = [&](cmKsWire* w, int d, const Size3D& p) {
        if (d == KS_DIM_X)
            insertWireToWireIndex(w, wireLine(d, p.y, p.z));
        else if (d == KS_DIM_Y)
            insertWireToWireIndex(w, wireLine(d, p.x, p.z));
        else if (d == KS_DIM_Z)
            insertWireToWireIndex(w, wireLine(d, p.x, p.y));
    };
    for (int x = 0; x < machineSize.x; ++x)
        for (int y = 0; y < machineSize.y; ++y)
            for (int z = 0; z < machineSize.z; ++z) {
                cmKsBP* bp = bpAt(x, y, z);
                if (!bp) continue;
                const Size3D p{x, y, z};
                // A wire is entered by its starting end alone, so it lands on one line. One that
                // starts at a base partition takes its dimension from the switch it leads to.
                for (cmKsSwitch* s : bp->switches)
                    for (cmKsWire* w : s->outWires) insert(w, s->dimension, p);
                for (cmKsWire* w : bp->outWires) insert(w, w->ksDimension(), p);
            }
    // Numbered only after all insertions, since each insertion may shift wires already placed. The
    // index is unique within a line, not across the machine.
    for (auto* table : {&wireIndexToWire_X, &wireIndexToWire_Y, &wireIndexToWire_Z})
        for (auto& row : *table)
            for (auto& line : row)
                for (size_t k = 0; k < line.size(); ++k) line[k]->lineIndex = static_cast<int>(k);
    // The tables appear in the log only with both this flag and the one printWireIndex tests.
    if (dprintf_flag_is_set(ksdbg::DECISIONS)) {
        printWireIndex(wireIndexToWire_X, "X");
        printWireIndex(wireIndexToWire_Y, "Y");
        printWireIndex(wireIndexToWire_Z, "Z");
    }
}
