/*
 * Fills the masks and id texts of a line solution from its wires and base partitions, and holds
 * the bit-mask helpers used on such solutions. Element 0 of a mask is position 0 of the line and
 * is printed first. setWires leaves bp_mask alone, so that mask has to be set separately.
 */
#include "cm/ks/cmKsWiring.h"

#include "cm/ks/KsLog.h"
#include "cm/ks/cmKsComponents.h"
#include "model/KsTypes.h"

void cmKsWiring::setWires(const std::vector<cmKsWire*>& wires, std::vector<cmKsBP*> bps) {
    wireIds.clear();
    bpIds.clear();
    wireOrder.clear();
    // The ids are gathered before the wires are walked because the error message below quotes
    // them.
    for (cmKsBP* bp : bps) {
        if (!bp) continue;
        bpIds += bp->id;
        bpIds += " ";
    }
    for (cmKsWire* w : wires) {
        if (!w) {
            dprintfx(
                ksdbg::ALWAYS,
                "KS: ERROR - a base partition of \"%s\" lacks its cable to or from its switch\n",
                bpIds.c_str());
            continue;
        }
        const size_t at = static_cast<size_t>(w->lineIndex);
        // Grows to the highest line index seen: index 7 on an empty mask makes eight positions.
        // The index must not be negative, as the cast would turn it into a huge size.
        if (at >= wire_mask.size()) wire_mask.resize(at + 1, false);
        wire_mask[at] = true;
        wireOrder.push_back(w->lineIndex);
        wireIds += w->id;
        wireIds += " ";
    }
}

int cmKsWiring::bpCount() const {
    return countBits(bp_mask);
}
int cmKsWiring::wireCount() const {
    return countBits(wire_mask);
}

std::string cmKsWiring::toString(bool verbose) const {
    std::string out = "bp_mask: " + maskText(bp_mask) + " wire_mask: " + maskText(wire_mask);
    for (int index : wireOrder) out += " " + std::to_string(index);
    if (verbose) {
        out += " : " + std::to_string(bpCount()) + " BPs " + bpIds.str();
        out += ": " + std::to_string(wireCount()) + " wires " + wireIds.str();
    }
    return out;
}

KsMask int_to_bit_vector(int value, int count) {
    KsMask mask(static_cast<size_t>(count), false);
    // Value 6 with count 4 gives 0110. Positions from 31 up stay clear, which keeps the shift
    // within an int.
    for (int i = 0; i < count && i < 31; ++i)
        mask[static_cast<size_t>(i)] = ((value >> i) & 1) != 0;
    return mask;
}

int countBits(const KsMask& mask) {
    int n = 0;
    for (bool b : mask) n += b ? 1 : 0;
    return n;
}

std::string maskText(const KsMask& mask) {
    std::string out;
    for (bool b : mask) out += b ? '1' : '0';
    return out;
}

bool is_contiguous(const KsMask& mask) {
    const int n = static_cast<int>(mask.size());
    const int c = countBits(mask);
    if (c == 0 || c == n) return true;
    int f = 0;
    while (!mask[static_cast<size_t>(f)]) ++f;
    // The run must start at the first set bit f. 1001 has f = 0 and c = 2, and fails at position
    // 1.
    if (f + c > n) return false;
    for (int i = f; i < f + c; ++i)
        if (!mask[static_cast<size_t>(i)]) return false;
    return true;
}

bool is_contiguous_wrap(const KsMask& mask) {
    const int n = static_cast<int>(mask.size());
    const int c = countBits(mask);
    if (c == 0) return true;
    if (c == n) return false;
    // The lowest position of the last run of set bits.
    int s = n - 1;
    while (s >= 0 && !mask[static_cast<size_t>(s)]) --s;
    while (s > 0 && mask[static_cast<size_t>(s - 1)]) --s;
    // For 1001 the last run starts at s = 3, and 3 + 2 passes the end, so positions 3 and 0 are
    // checked. For 0011, s + c is just 4: no wrap.
    if (s + c <= n) return false;
    for (int i = 0; i < c; ++i)
        if (!mask[static_cast<size_t>((s + i) % n)]) return false;
    return true;
}

int getFirstBPinMask(int connection, const KsMask& mask) {
    const int n = static_cast<int>(mask.size());
    // A wrapped open chain starts after its highest gap: 1001 gives 3, while a torus gives 0. An
    // empty mask counts as wrapped and would yield n, past the end, without the bit count.
    if (connection != KS_TORUS && is_contiguous_wrap(mask) && countBits(mask) > 0) {
        int highestClear = n - 1;
        while (highestClear >= 0 && mask[static_cast<size_t>(highestClear)]) --highestClear;
        return highestClear + 1;
    }
    for (int i = 0; i < n; ++i)
        if (mask[static_cast<size_t>(i)]) return i;
    return 0;
}
