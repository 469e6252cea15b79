/*
 * Moves a machine inventory over a stream and keeps the lists behind it. The same routines write
 * and read: the stream's direction decides whether a field is sent or overwritten, so the order of
 * the route calls is the wire format and both ends must agree on it. A machine routes its own
 * scalars, then its lists, and each record in turn routes the lists nested in it. The first field
 * that fails ends the chain with 0, leaving the fields read so far changed.
 */
#include "model/KsMachine.h"

#include <algorithm>

#include "log/Log.h"
#include "stream/QwStream.h"
#include "thread/Clock.h"

// ---------------------------------------------------------------- fast forms
//
// Each record routes its fields in one fixed order (docs/wire.md, "Kestrane
// inventory"); a list is a count and the items. Decoding replaces a list's
// contents with new records; a count above the stream's limit, or an item
// that does not read, fails the whole record.

namespace ks_route {

int size3D(QwStream& s, Size3D& v) {
    return s.route(v.x) && s.route(v.y) && s.route(v.z);
}

int strings(QwStream& s, std::vector<string>& v) {
    // When encoding, this is the count sent; when decoding, routeCount overwrites it with the
    // peer's count.
    int n = static_cast<int>(v.size());
    if (!s.routeCount(n)) return 0;
    if (s.decoding()) {
        v.clear();
        for (int i = 0; i < n; ++i) {
            string text;
            if (!s.route(text)) return 0;
            v.push_back(text);
        }
        return 1;
    }
    for (string& text : v)
        if (!s.route(text)) return 0;
    return 1;
}

}  // namespace ks_route

namespace {

// The items of a list; on encoding only those the filter lets through.
template <class T, class Filter>
int routeItems(QwStream& s, KsRefList<T>& list, Filter include) {
    if (s.decoding()) {
        int n = 0;
        if (!s.routeCount(n)) return 0;
        list.clear();
        for (int i = 0; i < n; ++i) {
            // The new item is in no list until it has been read completely, so on failure it is
            // deleted directly. Items added before it stay in the list.
            T* item = new T;
            if (!item->routeFastPath(s)) {
                delete item;
                return 0;
            }
            list.add(item);
        }
        return 1;
    }
    // The count goes out ahead of the items, so the filter runs twice and must answer alike both
    // times. With three items and the middle one filtered out, 2 is sent, then the first and
    // third.
    int n = 0;
    for (T* item : list) n += include(item) ? 1 : 0;
    if (!s.routeCount(n)) return 0;
    for (T* item : list)
        if (include(item) && !item->routeFastPath(s)) return 0;
    return 1;
}

template <class T>
int routeItems(QwStream& s, KsRefList<T>& list) {
    return routeItems(s, list, [](T*) { return true; });
}

// In a free pass the records report success and touch nothing; their strings and lists are
// released by their own destructors.
bool freeing(QwStream& s) {
    return s.direction() == XDR_FREE;
}

}  // namespace

int KsPortConnection::routeFastPath(QwStream& s) {
    if (freeing(s)) return 1;
    return s.route(toPort) && s.route(fromPort) && s.route(partitionId) && s.route(partitionState);
}

int KsSwitch::routeFastPath(QwStream& s) {
    if (freeing(s)) return 1;
    return s.route(id) && s.route(state) && s.route(bpId) && s.route(dimension) &&
           routeItems(s, portConnections);
}

KsWire::~KsWire() = default;

int KsWire::routeFastPath(QwStream& s) {
    if (freeing(s)) return 1;
    return s.route(id) && s.route(state) && s.route(fromComponentId) && s.route(fromPort) &&
           s.route(toComponentId) && s.route(toPort) && s.route(currentPartitionId) &&
           s.route(partitionState);
}

// The full name and the node card's id do not travel, so decoding leaves both as they were.
int KsIONode::routeFastPath(QwStream& s) {
    if (freeing(s)) return 1;
    return s.route(id) && s.route(ipAddress) && s.route(currentPartitionId) &&
           s.route(currentPartitionState);
}

int KsNodeCard::routeFastPath(QwStream& s) {
    if (freeing(s)) return 1;
    return s.route(id) && s.route(state) && s.route(quarter) && s.route(ioNodeCount) &&
           s.route(currentPartitionId) && s.route(partitionState) && s.route(sdb) &&
           routeItems(s, ioNodes);
}

// Code 3 gives 256 << 3 = 2048. The range is checked before the shift, so a negative or large code
// never reaches it.
int KsBP::get_real_memory() const {
    // Memory codes 0 to 4: 256 MB doubling up to 4096 MB.
    return cnodeMemory >= 0 && cnodeMemory <= 4 ? 256 << cnodeMemory : -1;
}

int KsBP::ioNodeTotal() const {
    int total = 0;
    // Adds the counts the cards carry, not the lengths of their ioNodes lists; the two may differ.
    for (KsNodeCard* nc : nodeCards) total += nc->ioNodeCount;
    return total;
}

int KsBP::routeFastPath(QwStream& s) {
    if (freeing(s)) return 1;
    // The total is derived, not stored. Decoding still has to read it to stay in step with the
    // stream, then drops it, since the node cards bring their own counts.
    int ioNodes = ioNodeTotal();
    if (!(s.route(id) && s.route(state) && ks_route::size3D(s, rm_loc) &&
          ks_route::size3D(s, position) && s.route(currentPartitionId) && s.route(partitionState) &&
          s.route(sdb) && s.route(drained) && s.route(cnodeMemory) && s.route(ioNodes)))
        return 0;
    return routeItems(s, nodeCards);
}

// ---------------------------------------------------------------- partitions

KsPartition::~KsPartition() = default;

int KsPartition::get_ref(const char* label) {
    const std::string id = name.str();
    int count = Context::get_ref(label);
    if (dprintf_flag_is_set(dbg::REFCOUNT))
        dprintfx(dbg::REFCOUNT, "+REF(KsPartition): %s: count incremented to %d, label %s.\n",
                 id.c_str(), count, label ? label : "NULL");
    return count;
}

int KsPartition::rel_ref(const char* label) {
    // The record may be gone after the release: its name is copied first.
    const std::string id = name.str();
    int count = Context::rel_ref(label);
    if (dprintf_flag_is_set(dbg::REFCOUNT))
        dprintfx(dbg::REFCOUNT, "-REF(KsPartition): %s: count decremented to %d, label %s.\n",
                 id.c_str(), count, label ? label : "NULL");
    return count;
}

// Switches travel as whole records, while base partitions, wires and node cards go as id strings
// only.
int KsPartition::routeFastPath(QwStream& s) {
    if (freeing(s)) return 1;
    return s.route(name) && s.route(state) && ks_route::strings(s, bpIds) &&
           ks_route::strings(s, wireIds) && ks_route::strings(s, nodeCardIds) &&
           ks_route::strings(s, users) && routeItems(s, switches) && s.route(connection) &&
           s.route(nodeMode) && s.route(owner) && s.route(mloaderImage) &&
           s.route(olderImages[0]) && s.route(olderImages[1]) && s.route(olderImages[2]) &&
           s.route(description) && s.route(small) && s.route(cnodeCount) &&
           ks_route::size3D(s, shape) && s.route(ioNodeCount) && s.route(cnLoadImage) &&
           s.route(ioLoadImage) && ks_route::strings(s, ioNodeNames) && s.route(partitionType) &&
           s.route(smpMloaderImage) && s.route(smpCnLoadImage) && s.route(smpIoLoadImage);
}

// ---------------------------------------------------------------- the machine

KsMachine::~KsMachine() {
    clearLists();
}

void KsMachine::clearLists() {
    Partitions.clear();
    Wires.clear();
    Switches.clear();
    BPs.clear();
}

void KsMachine::setLastUpdate() {
    lastUpdate = Clock::now();
}

// Every flag is rewritten, so an earlier selection does not linger. An empty list, unlike null,
// turns all of them off, and a name that matches nothing has no effect.
void KsMachine::enableBPRoute(const std::vector<string>* names) {
    for (KsBP* bp : BPs) {
        bp->routeEnabled =
            !names || std::find(names->begin(), names->end(), bp->id) != names->end();
    }
}

int KsMachine::routeFastPath(QwStream& s) {
    if (freeing(s)) return 1;
    if (!(s.route(machineId) && ks_route::size3D(s, bpSize) && ks_route::size3D(s, machineSize) &&
          s.route(ksStepCount) && s.route(ksRunningStepCount) && s.route(lastUpdate) &&
          s.route(min_ks_partition)))
        return 0;
    // Only base partitions are filtered; the switches and wires of one left out are still sent.
    // The filter plays no part in decoding, where each record read starts with its route flag at
    // 1.
    return routeItems(s, BPs, [](KsBP* bp) { return bp->enableRoute() == 1; }) &&
           routeItems(s, Switches) && routeItems(s, Wires) && routeItems(s, Partitions);
}
