// The shape and size tables of the scheduling machine: for every number of
// base partitions the box shapes the machine can hold (sizeToShapes), and
// for every dimension, connection and number of base partitions the line
// solutions of every mask with the fewest cables (sizeToWirings), including
// the X solutions derived from a fully connected X loop. Also the rotations
// of a shape that fit the machine and their order of preference.
#include <algorithm>

#include "cm/ks/KsLog.h"
#include "cm/ks/cmKsMachine.h"

namespace {

using WireList = std::vector<cmKsWire*>;

// W[from, to) appended to out.
void appendRange(WireList& out, const WireList& W, int from, int to) {
    // Both ends are clamped to the list, so callers may pass a range that is empty or runs past
    // the end.
    for (int i = std::max(from, 0); i < to && i < static_cast<int>(W.size()); ++i)
        out.push_back(W[static_cast<size_t>(i)]);
}

// The X wiring of the midplanes over the wires, logged and added to the
// machine's tables as a mesh or a torus.
void addXWiring(cmKsMachine& machine, cmKsWiring& w, const WireList& wires,
                const std::vector<cmKsBP*>& list, int connection) {
    w.setWires(wires, list);
    if (dprintf_flag_is_set(ksdbg::WIRES))
        dprintfx(ksdbg::WIRES, "KS: sizeToWirings %s X bps=%d %s\n",
                 connection == KS_MESH ? "MESH" : "TORUS", static_cast<int>(list.size()),
                 w.toString(true).c_str());
    machine.addNewWiring(KS_DIM_X, connection, w);
}

}  // namespace

// ---------------------------------------------------------------- shapes

void cmKsMachine::computeSizeToShapes() {
    int m[3] = {machineSize.x, machineSize.y, machineSize.z};
    // With the sides sorted, a <= b <= c lists each box once, whatever way round it would be
    // placed, and still finds every box that fits in some rotation.
    std::sort(m, m + 3);
    const int n = bpCount();
    // Indexed by volume, with entry 0 unused by the loops below. The product of the machine's
    // sides must not exceed bpCount(), or the index would leave the table.
    sizeToShapes.assign(static_cast<size_t>(n + 1), {});
    for (int a = 1; a <= m[0]; ++a)
        for (int b = a; b <= m[1]; ++b)
            for (int c = b; c <= m[2]; ++c)
                sizeToShapes[static_cast<size_t>(a * b * c)].push_back(Size3D{a, b, c});
    // Runs downwards so that a gap of several sizes is filled from the next real one. On a 2x2x2
    // machine only 1, 2, 4 and 8 have shapes of their own; 7, 6 and 5 take 2x2x2 in turn, and 3
    // takes 1x2x2.
    for (int v = n - 1; v >= 0; --v)
        if (sizeToShapes[static_cast<size_t>(v)].empty())
            sizeToShapes[static_cast<size_t>(v)] = sizeToShapes[static_cast<size_t>(v + 1)];
}

void cmKsMachine::addValidRotationsOf(const Size3D& shape, std::vector<Size3D>& out,
                                      std::vector<std::string>* reasons) const {
    const int s0 = shape.x, s1 = shape.y, s2 = shape.z;
    const Size3D orders[6] = {{s0, s1, s2}, {s0, s2, s1}, {s1, s2, s0},
                              {s1, s0, s2}, {s2, s0, s1}, {s2, s1, s0}};
    for (const Size3D& o : orders) {
        // Equal sides make some of the six orders the same, and out may already hold shapes from
        // an earlier call. 1x1x2 adds at most three shapes.
        if (std::find(out.begin(), out.end(), o) != out.end()) continue;
        if (o.x <= machineSize.x && o.y <= machineSize.y && o.z <= machineSize.z) {
            out.push_back(o);
            continue;
        }
        const std::string text = qw_format("shape %dx%dx%d does not fit machine %dx%dx%d.\n", o.x,
                                           o.y, o.z, machineSize.x, machineSize.y, machineSize.z);
        dprintfx(ksdbg::DECISIONS, "KS: addValidRotationsOf: %s", text.c_str());
        // An order that does not fit is not in out, so its duplicate comes here again; this check
        // keeps the text from being listed twice.
        if (reasons && std::find(reasons->begin(), reasons->end(), text) == reasons->end())
            reasons->push_back(text);
    }
}

int cmKsMachine::rotationPreference(const Size3D& s) const {
    // Spanning y and z sides first, then sides of 1 in y and z, then a longer
    // y + z, then a smaller volume; the weights keep the steps apart for sides
    // up to 11 and volumes below 1000.
    const int spans = (s.y == machineSize.y ? 1 : 0) + (s.z == machineSize.z ? 1 : 0);
    const int ones = (s.y == 1 ? 1 : 0) + (s.z == 1 ? 1 : 0);
    // On a 4x4x4 machine 2x1x4 scores 10000000 + 1000000 + 5000 + 991 = 11005991 and 1x2x4 scores
    // 10000000 + 6000 + 991 = 10006991, so 2x1x4 comes first.
    return 10000000 * spans + 1000000 * ones + 1000 * (s.y + s.z) + 999 - s.x * s.y * s.z;
}

void cmKsMachine::sortShapesByRotationPreference(std::vector<Size3D>& shapes) const {
    // Highest preference first; shapes of equal preference keep the order in which they were
    // added.
    std::stable_sort(shapes.begin(), shapes.end(), [this](const Size3D& a, const Size3D& b) {
        return rotationPreference(a) > rotationPreference(b);
    });
}

// ---------------------------------------------------------------- line solutions of every mask

void cmKsMachine::computeSizeToWirings() {
    // The first pass only enters the masks with no wires set; the second finds the wires for each.
    for (int d = KS_DIM_X; d <= KS_DIM_Z; ++d) {
        const int S = size(d);
        if (S <= 0) continue;
        // One bit for each position on the line, and mask 0 is left out. For a side of 11 the
        // limit 2048 still covers all masks.
        const int M = S > 10 ? 2048 : 1 << S;
        const size_t L = wireLine(d, 0, 0).size();
        for (int m = 1; m < M; ++m) {
            cmKsWiring w;
            w.bp_mask = int_to_bit_vector(m, S);
            w.wire_mask.assign(L, false);
            // The list at index k holds the solutions for k + 1 base partitions.
            const size_t k = static_cast<size_t>(countBits(w.bp_mask) - 1);
            const bool contiguous = is_contiguous(w.bp_mask);
            if (d == KS_DIM_X) {
                // In X only unbroken runs are entered here; X solutions with gaps come from
                // deriveFromLoop.
                if (!contiguous) continue;
                sizeToWirings[KS_MESH][d][k].push_back(w);
                sizeToWirings[KS_TORUS][d][k].push_back(w);
            } else {
                // A mesh in Y or Z may run over the end of the line, while a torus is entered for
                // any mask.
                if (contiguous || is_contiguous_wrap(w.bp_mask))
                    sizeToWirings[KS_MESH][d][k].push_back(w);
                sizeToWirings[KS_TORUS][d][k].push_back(w);
            }
        }
    }
    // Mesh lists are finished before the torus lists, and sizes go upwards. Solutions derived from
    // a torus loop thus land in lists already passed and are not solved again, which would replace
    // their wires.
    for (int c = KS_MESH; c <= KS_TORUS; ++c)
        for (int d = KS_DIM_X; d <= KS_DIM_Z; ++d)
            for (int i = 0; i < size(d); ++i) {
                auto& list = sizeToWirings[c][d][static_cast<size_t>(i)];
                // Derivations add to lists of smaller sizes only, never to this one.
                for (size_t p = 0; p < list.size(); ++p) {
                    WireList wires;
                    std::vector<cmKsBP*> bps;
                    findWiring(d, c, list[p].bp_mask, wires, bps);
                    list[p].setWires(wires, bps);
                    if (d != KS_DIM_X && dprintf_flag_is_set(ksdbg::LOADING))
                        dprintfx(ksdbg::LOADING, "KS: sizeToWirings[%s][%s][%d][%d] = %s\n",
                                 connectionName(c), dimensionName(d), i, static_cast<int>(p),
                                 list[p].toString(true).c_str());
                    // Three wires for each base partition mean that the X loop is fully connected,
                    // the layout the derivations count on.
                    if (c == KS_TORUS && d == KS_DIM_X && !bps.empty() &&
                        wires.size() == 3 * bps.size())
                        deriveFromLoop(wires, bps, static_cast<int>(bps.size()));
                }
            }
    printWiring(KS_DIM_X, KS_MESH);
    printWiring(KS_DIM_X, KS_TORUS);
}

void cmKsMachine::deriveFromLoop(WireList& wires, std::vector<cmKsBP*>& bps, int n) {
    dprintfx(ksdbg::WIRES, "KS: Fully connected TORUS loop in X: %d BPs\n", n);
    // Leaving out one base partition needs at least three in the loop, leaving out two needs five.
    if (n >= 3) computeSizeToWiringsFromFullyConnectedTorusLoop(wires, bps);
    if (n >= 5) computeSizeToWiringsFromFullyConnectedTorusLoop2(wires, bps);
}

void cmKsMachine::computeSizeToWiringsFromFullyConnectedTorusLoop(WireList W,
                                                                  std::vector<cmKsBP*> B) {
    const int n = static_cast<int>(B.size());
    const size_t L = wireLine(KS_DIM_X, 0, 0).size();
    // Leaves out B[j] and starts the line behind it, so the remaining n - 1 base partitions follow
    // each other round the loop. The wires are counted in threes along B, so W and B must be in
    // the same loop order.
    for (int j = 1; j < n; ++j) {
        cmKsWiring w;
        w.bp_mask.assign(static_cast<size_t>(machineSize.x), false);
        w.wire_mask.assign(L, false);
        std::vector<cmKsBP*> list;
        for (int k = j + 1; k < n; ++k) list.push_back(B[static_cast<size_t>(k)]);
        for (int k = 0; k < j; ++k) list.push_back(B[static_cast<size_t>(k)]);
        // The list is in loop order, which need not be the order of positions, so the mask is set
        // from each position.
        for (cmKsBP* bp : list) w.bp_mask[static_cast<size_t>(bp->position.x)] = true;
        WireList mesh;
        // The mesh drops the six wires from 3 * (j - 1) to 3 * j + 2. With n = 4 and j = 2 the
        // line is B[3], B[0], B[1] and the mesh has wires 9 to 11 and 0 to 2.
        appendRange(mesh, W, 3 * (j + 1), static_cast<int>(W.size()));
        appendRange(mesh, W, 0, 3 * (j - 1));
        addXWiring(*this, w, mesh, list, KS_MESH);
        WireList torus(mesh);
        // The torus takes back four of the six to close the loop past B[j]. In the same example
        // these are 3, 4, 7 and 8, so only 5 and 6 stay free.
        for (int k : {3 * (j - 1), 3 * (j - 1) + 1, 3 * j + 1, 3 * j + 2})
            appendRange(torus, W, k, k + 1);
        addXWiring(*this, w, torus, list, KS_TORUS);
    }
}

void cmKsMachine::computeSizeToWiringsFromFullyConnectedTorusLoop2(WireList W,
                                                                   std::vector<cmKsBP*> B) {
    const int n = static_cast<int>(B.size());
    const size_t L = wireLine(KS_DIM_X, 0, 0).size();
    // Leaves out the pair B[a] and B[b], which moves inwards with t. The bound keeps at least one
    // base partition between them: n = 7 gives the pairs 2, 6 and 3, 5, and n = 5 only 2, 4.
    for (int t = 0; 2 * t < n - 4; ++t) {
        const int a = t + 2, b = n - 1 - t;
        cmKsWiring w;
        w.bp_mask.assign(static_cast<size_t>(machineSize.x), false);
        w.wire_mask.assign(L, false);
        std::vector<cmKsBP*> list;
        for (int k = a + 1; k < b; ++k) list.push_back(B[static_cast<size_t>(k)]);
        for (int k = b + 1; k < n; ++k) list.push_back(B[static_cast<size_t>(k)]);
        for (int k = 0; k < a; ++k) list.push_back(B[static_cast<size_t>(k)]);
        for (cmKsBP* bp : list) w.bp_mask[static_cast<size_t>(bp->position.x)] = true;
        WireList mesh;
        // The gap between the first two ranges frees wires 3 * b - 1 and 3 * b, so B[b] is passed
        // by even in the mesh. With n = 7, a = 3 and b = 5 the mesh has wires 12, 13, 16 to 20 and
        // 0 to 5.
        appendRange(mesh, W, 3 * a + 3, 3 * b - 1);
        appendRange(mesh, W, 3 * b + 1, static_cast<int>(W.size()));
        appendRange(mesh, W, 0, 3 * a - 3);
        addXWiring(*this, w, mesh, list, KS_MESH);
        WireList torus(mesh);
        // Closes the loop past B[a] as in the derivation with one left out. For the same numbers
        // wires 6, 7, 10 and 11 are added, and 8, 9, 14 and 15 stay free.
        for (int k : {3 * a - 3, 3 * a - 2, 3 * a + 1, 3 * a + 2}) appendRange(torus, W, k, k + 1);
        addXWiring(*this, w, torus, list, KS_TORUS);
    }
}
