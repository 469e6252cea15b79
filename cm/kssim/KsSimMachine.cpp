/*
 * Builds a regular machine in memory and looks its components up by id. buildRegular works in
 * passes: it fills the base partitions, derives for each dimension the ring successor and split
 * partner of every coordinate, and then adds the switches and finally the wires, which need both
 * tables. Ids are composed here from coordinates and from each other, and wires refer to their
 * ends by these ids only. The lookups scan the machine's vectors and return pointers into them, so
 * a result is good only until that vector grows or shrinks.
 */
#include "cm/kssim/KsSimMachine.h"

#include <cstdio>

#include "model/KsTypes.h"

namespace kssim {

namespace {

// A linear scan in which the first match wins; null when nothing has the id.
template <class T, class Id>
T* findIn(std::vector<T>& v, const Id& id) {
    for (T& e : v)
        if (e.id == id) return &e;
    return nullptr;
}

const char kDims[3] = {'X', 'Y', 'Z'};

std::string switchId(int d, const std::string& bp) {
    return std::string(1, kDims[d]) + "_" + bp;
}

// The id is made of the two ends without their ports, so two wires in the same direction between
// the same pair would get the same id.
void addWire(Machine& m, const std::string& from, int fromPort, const std::string& to, int toPort) {
    m.wires.push_back(Wire{from + ">" + to, from, fromPort, to, toPort, 0});
}

int sizeOf(const Size3D& s, int d) {
    return d == 0 ? s.x : d == 1 ? s.y : s.z;
}

// The control-system location one step along dimension d's ring.
Size3D along(Size3D p, int d, int to) {
    if (d == 0) p.x = to;
    if (d == 1) p.y = to;
    if (d == 2) p.z = to;
    return p;
}

int coordinate(const Size3D& p, int d) {
    return d == 0 ? p.x : d == 1 ? p.y : p.z;
}

}  // namespace

BP* Machine::findBP(const std::string& id) {
    return findIn(bps, id);
}
Switch* Machine::findSwitch(const std::string& id) {
    return findIn(switches, id);
}
Wire* Machine::findWire(const std::string& id) {
    return findIn(wires, id);
}
Partition* Machine::findPartition(const std::string& id) {
    return findIn(partitions, id);
}

NodeCard* Machine::findNodeCard(const std::string& bpId, const std::string& ncId) {
    BP* bp = findBP(bpId);
    return bp ? findIn(bp->nodeCards, ncId) : nullptr;
}

Job* Machine::findJob(const std::string& name) {
    for (Job& j : jobs)
        if (j.name == name) return &j;
    return nullptr;
}

// One hexadecimal digit per coordinate, so ids are unique only for coordinates 0 to 15: (2, 11, 0)
// gives "R2B0", while 16 would wrap to 0.
std::string bpIdAt(int x, int y, int z) {
    char buf[32];
    snprintf(buf, sizeof buf, "R%X%X%X", x & 0xF, y & 0xF, z & 0xF);
    return buf;
}

Machine buildRegular(const Size3D& size, const Size3D& bpSize, int ioNodes,
                     const std::vector<int> rings[3], bool splitWires) {
    Machine m;
    m.size = size;
    m.bpSize = bpSize;
    int index = 0;
    for (int z = 0; z < size.z; ++z)
        for (int y = 0; y < size.y; ++y)
            for (int x = 0; x < size.x; ++x, ++index) {
                BP bp;
                bp.id = bpIdAt(x, y, z);
                bp.loc = Size3D{x, y, z};
                for (int n = 0; n < 16; ++n) {
                    NodeCard nc;
                    char id[16];
                    snprintf(id, sizeof id, "N%02d", n % 100);
                    nc.id = id;
                    nc.quarter = n / 4;
                    for (int j = 0; j < ioNodes; ++j) {
                        char ion[16], ip[48];
                        snprintf(ion, sizeof ion, "J%02d", j);
                        // The middle bytes come from the base partition's index and the last from
                        // the card and I/O node: index 5, card 3, second I/O node gives 10.0.5.8.
                        // Cards are two addresses apart, so addresses stay distinct for up to two
                        // I/O nodes a card.
                        snprintf(ip, sizeof ip, "10.%d.%d.%d", index / 256, index % 256,
                                 n * 2 + j + 1);
                        nc.ioNodes.push_back(IONode{ion, ip});
                    }
                    bp.nodeCards.push_back(nc);
                }
                m.bps.push_back(bp);
            }
    // The position of every control-system coordinate in its dimension's ring.
    std::vector<int> order[3], next[3], partner[3];
    // A given ring must list each coordinate 0 to n-1 once, since its entries are used as indexes.
    // The order 0, 2, 3, 1 gives the successors 0 to 2, 2 to 3, 3 to 1 and 1 to 0. A dimension of
    // size 1 keeps -1, so no switch is cabled to itself.
    for (int d = 0; d < 3; ++d) {
        const int n = sizeOf(size, d);
        order[d] = rings[d].empty() ? std::vector<int>() : rings[d];
        if (order[d].empty())
            for (int i = 0; i < n; ++i) order[d].push_back(i);
        next[d].assign(static_cast<size_t>(n), -1);
        partner[d].assign(static_cast<size_t>(n), -1);
        if (n > 1)
            for (int k = 0; k < n; ++k)
                next[d][static_cast<size_t>(order[d][static_cast<size_t>(k)])] =
                    order[d][static_cast<size_t>((k + 1) % n)];
    }
    if (splitWires && size.x > 2) {
        const int n = size.x;
        auto c = [&](int k) { return order[0][static_cast<size_t>(k % n)]; };
        partner[0][static_cast<size_t>(c(0))] = c(1);
        partner[0][static_cast<size_t>(c(1))] = c(0);
        // The first two ring positions are mates; the rest pair up from both ends inwards. With
        // six positions that is 0-1, 2-5 and 3-4. With an odd count one position keeps -1 and gets
        // no split wire.
        for (int k = 0; k <= n / 2 - 2; ++k) {
            partner[0][static_cast<size_t>(c(2 + k))] = c(n - 1 - k);
            partner[0][static_cast<size_t>(c(n - 1 - k))] = c(2 + k);
        }
    }
    for (const BP& bp : m.bps)
        for (int d = 0; d < 3; ++d) m.switches.push_back(Switch{switchId(d, bp.id), bp.id, d, 0});
    for (const BP& bp : m.bps)
        for (int d = 0; d < 3; ++d) {
            const std::string sw = switchId(d, bp.id);
            addWire(m, bp.id, KS_PORT_BP_OUT, sw, KS_PORT_S0);
            addWire(m, sw, KS_PORT_S1, bp.id, KS_PORT_BP_IN);
            const int at = coordinate(bp.loc, d);
            const int to = next[d][static_cast<size_t>(at)];
            if (to >= 0) {
                const Size3D p = along(bp.loc, d, to);
                addWire(m, sw, KS_PORT_S2, switchId(d, bpIdAt(p.x, p.y, p.z)), KS_PORT_S3);
            }
            // In a ring of six in natural order, 0 already has a cable to its mate 1, so only 1 to
            // 0 gets a split wire, whereas 2 and 5 get one each way.
            const int mate = partner[d][static_cast<size_t>(at)];
            // A split wire only where the ring has no cable that way already.
            if (mate >= 0 && next[d][static_cast<size_t>(at)] != mate) {
                const Size3D p = along(bp.loc, d, mate);
                addWire(m, sw, KS_PORT_S4, switchId(d, bpIdAt(p.x, p.y, p.z)), KS_PORT_S5);
            }
        }
    return m;
}

}  // namespace kssim
