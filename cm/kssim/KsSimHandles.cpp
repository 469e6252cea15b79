/*
 * Implements the get and set calls on handles to the simulated machine: a code picks the field,
 * and the value passes through an untyped pointer whose real type depends on that code. The
 * snapshot functions at the end fill the handles with copies, so a handle keeps showing the
 * machine as it was when the snapshot was taken. Which partition holds which hardware is worked
 * out by Uses::of, whose result snapshotMachine and snapshotNodeCards need as input. Lists are
 * read with a first call followed by next calls, and the position lives in the handle. In the
 * other direction, set calls collect a new partition from base partition, switch and node card
 * handles.
 */
#include "cm/kssim/KsSimHandles.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "model/KsTypes.h"

// The base class refuses every code, so a handle type that overrides only get stays read-only.
int rm_object::get(int, void*) {
    return kssim::RC_INVALID;
}
int rm_object::set(int, const void*) {
    return kssim::RC_INVALID;
}

namespace kssim {

namespace {

// The put functions trust the caller to pass a pointer to the type that goes with the code;
// nothing here can check it. They return the call's status, which lets each case in a get hand it
// straight back.
int putInt(void* out, int v) {
    *static_cast<int*>(out) = v;
    return 0;
}
// Writes a single char, not an int, and turns any non-zero value into 1. A caller that passes an
// int gets only one of its bytes written.
int putByte(void* out, int v) {
    *static_cast<char*>(out) = v ? 1 : 0;
    return 0;
}
// Hands out a fresh copy made with strdup, so the text outlives the handle and belongs to the
// caller, who has to release it with free.
int putText(void* out, const std::string& v) {
    *static_cast<char**>(out) = strdup(v.c_str());
    return 0;
}
int putSize(void* out, const Size3D& v) {
    *static_cast<rm_xyz*>(out) = rm_xyz{v.x, v.y, v.z};
    return 0;
}
// The handle written out is still owned by the object that holds it and dies with that object. At
// the end of a list a null is written as well as RC_NOT_FOUND returned, so the caller's variable
// never keeps the previous element.
int putHandle(void* out, rm_object* h) {
    *static_cast<rm_handle*>(out) = h;
    return h ? 0 : RC_NOT_FOUND;
}
// The port the connection leads to comes first, then the one it comes from. The partition name is
// a strdup copy for the caller, as in putText.
int putConnection(void* out, const Connection& c) {
    *static_cast<rm_port_connection*>(out) =
        rm_port_connection{c.to, c.from, strdup(c.use.partition.c_str()), c.use.state};
    return 0;
}
int takeInt(const void* v, int& into) {
    into = *static_cast<const int*>(v);
    return 0;
}
// Here the value is the character pointer itself, whereas putText writes through a pointer to one.
// Null is taken as an empty text, which matters for ids: the partition setters refuse components
// whose id is empty.
int takeText(const void* v, std::string& into) {
    into = v ? static_cast<const char*>(v) : "";
    return 0;
}
// The pointer must have been an rm_object* when it became a void*, since it is turned back into
// exactly that before the dynamic_cast. Null or a handle of another kind gives null, which the
// setters answer with RC_INVALID.
template <class T>
const T* asHandle(const void* v) {
    return dynamic_cast<const T*>(static_cast<const rm_object*>(v));
}

}  // namespace

template <class T>
int Walk<T>::first(void* out) {
    next = 0;
    return following(out);
}

// With two items, first gives item 0, the next call gives item 1, and the call after that gives
// null with RC_NOT_FOUND and leaves the position at 2. There is one position per list, so two
// loops over the same list of the same handle disturb each other.
template <class T>
int Walk<T>::following(void* out) {
    if (next >= items.size()) return putHandle(out, nullptr);
    return putHandle(out, items[next++].get());
}

// ---------------------------------------------------------------- components

int IONodeHandle::get(int code, void* out) {
    switch (code) {
        case ks_spec::IONODE_ID:
            return putText(out, id);
        case ks_spec::IONODE_IP:
            return putText(out, ip);
        case ks_spec::IONODE_PARTITION_ID:
            return putText(out, use.partition);
        case ks_spec::IONODE_PARTITION_STATE:
            return putInt(out, use.state);
        default:
            return RC_INVALID;
    }
}

int IONodeHandle::set(int code, const void* value) {
    return code == ks_spec::IONODE_ID ? takeText(value, id) : RC_INVALID;
}

int NodeCardHandle::get(int code, void* out) {
    switch (code) {
        case ks_spec::NODECARD_ID:
            return putText(out, id);
        case ks_spec::NODECARD_QUARTER:
            return putInt(out, quarter);
        case ks_spec::NODECARD_STATE:
            return putInt(out, state);
        // This count is a stored number, while NODECARD_IONODE_NUM counts the I/O node handles in
        // the list. They can differ: for a partition that uses one of a card's two I/O nodes,
        // snapshotPartition makes a handle that answers 2 here and 1 there.
        case ks_spec::NODECARD_IONODES:
            return putInt(out, ioNodeCount);
        case ks_spec::NODECARD_PARTITION_ID:
            return putText(out, use.partition);
        case ks_spec::NODECARD_PARTITION_STATE:
            return putInt(out, use.state);
        case ks_spec::NODECARD_SDB:
            return putByte(out, sdb);
        case ks_spec::NODECARD_IONODE_NUM:
            return putInt(out, static_cast<int>(ioNodes.items.size()));
        case ks_spec::NODECARD_FIRST_IONODE:
            return ioNodes.first(out);
        case ks_spec::NODECARD_NEXT_IONODE:
            return ioNodes.following(out);
        default:
            return RC_INVALID;
    }
}

int NodeCardHandle::set(int code, const void* value) {
    switch (code) {
        case ks_spec::NODECARD_ID:
            return takeText(value, id);
        case ks_spec::NODECARD_IONODE_NUM:
            return takeInt(value, ioNodeCount);
        // First and next both append, so first does not empty a list begun earlier. The I/O node
        // is copied, which leaves the caller's handle its own and lets it be changed and passed in
        // again for the next one.
        case ks_spec::NODECARD_FIRST_IONODE:
        case ks_spec::NODECARD_NEXT_IONODE: {
            const IONodeHandle* ion = asHandle<IONodeHandle>(value);
            if (!ion) return RC_INVALID;
            ioNodes.items.push_back(std::make_unique<IONodeHandle>(*ion));
            return 0;
        }
        default:
            return RC_INVALID;
    }
}

int NodeCardListHandle::get(int code, void* out) {
    switch (code) {
        case ks_spec::NODECARD_LIST_NUM:
            return putInt(out, static_cast<int>(cards.items.size()));
        case ks_spec::FIRST_NODECARD:
            return cards.first(out);
        case ks_spec::NEXT_NODECARD:
            return cards.following(out);
        default:
            return RC_INVALID;
    }
}

int BPHandle::get(int code, void* out) {
    switch (code) {
        case ks_spec::BP_ID:
            return putText(out, id);
        case ks_spec::BP_STATE:
            return putInt(out, state);
        case ks_spec::BP_LOC:
            return putSize(out, loc);
        case ks_spec::BP_PARTITION_ID:
            return putText(out, use.partition);
        case ks_spec::BP_PARTITION_STATE:
            return putInt(out, use.state);
        case ks_spec::BP_SDB:
            return putByte(out, sdb);
        case ks_spec::BP_FLAG_2008:
            return putByte(out, 0);
        case ks_spec::BP_CNODE_MEMORY:
            return putInt(out, memory);
        case ks_spec::BP_USABLE_2010:
            return putInt(out, usable);
        default:
            return RC_INVALID;
    }
}

int BPHandle::set(int code, const void* value) {
    return code == ks_spec::BP_ID ? takeText(value, id) : RC_INVALID;
}

int SwitchHandle::get(int code, void* out) {
    switch (code) {
        case ks_spec::SWITCH_ID:
            return putText(out, id);
        case ks_spec::SWITCH_BP_ID:
            return putText(out, bpId);
        case ks_spec::SWITCH_STATE:
            return putInt(out, state);
        case ks_spec::SWITCH_DIM:
            return putInt(out, dim);
        case ks_spec::SWITCH_CONN_NUM:
            return putInt(out, static_cast<int>(connections.size()));
        // Connections are plain values rather than handles, so Walk does not serve here and the
        // position is kept by hand. Unlike Walk, running past the end leaves the output untouched
        // and only returns RC_NOT_FOUND.
        case ks_spec::SWITCH_FIRST_CONN:
        case ks_spec::SWITCH_NEXT_CONN:
            if (code == ks_spec::SWITCH_FIRST_CONN) nextConnection = 0;
            if (nextConnection >= connections.size()) return RC_NOT_FOUND;
            return putConnection(out, connections[nextConnection++]);
        default:
            return RC_INVALID;
    }
}

int SwitchHandle::set(int code, const void* value) {
    switch (code) {
        case ks_spec::SWITCH_ID:
            return takeText(value, id);
        // The count is accepted but not kept, because the number reported by get follows from the
        // connections actually added.
        case ks_spec::SWITCH_CONN_NUM:
            return 0;
        case ks_spec::SWITCH_FIRST_CONN:
        case ks_spec::SWITCH_NEXT_CONN: {
            const auto* pair = static_cast<const rm_port_pair*>(value);
            if (!pair) return RC_INVALID;
            // The use stays empty: a connection described by a caller belongs to no partition yet.
            connections.push_back(Connection{pair->toPort, pair->fromPort, {}});
            return 0;
        }
        default:
            return RC_INVALID;
    }
}

int PortHandle::get(int code, void* out) {
    if (code == ks_spec::PORT_COMPONENT_ID) return putText(out, component);
    if (code == ks_spec::PORT_ID) return putInt(out, port);
    return RC_INVALID;
}

int WireHandle::get(int code, void* out) {
    switch (code) {
        case ks_spec::WIRE_ID:
            return putText(out, id);
        case ks_spec::WIRE_STATE:
            return putInt(out, state);
        case ks_spec::WIRE_FROM_PORT:
            // The port handles are members of the wire handle, so the pointer is good only as long
            // as the wire handle exists.
            return putHandle(out, &from);
        case ks_spec::WIRE_TO_PORT:
            return putHandle(out, &to);
        case ks_spec::WIRE_PARTITION_ID:
            return putText(out, use.partition);
        case ks_spec::WIRE_PARTITION_STATE:
            return putInt(out, use.state);
        default:
            return RC_INVALID;
    }
}

int KSHandle::get(int code, void* out) {
    switch (code) {
        case ks_spec::BP_SIZE:
            return putSize(out, bpSize);
        case ks_spec::MACHINE_SIZE:
            return putSize(out, size);
        case ks_spec::BP_NUM:
            return putInt(out, static_cast<int>(bps.items.size()));
        case ks_spec::FIRST_BP:
            return bps.first(out);
        case ks_spec::NEXT_BP:
            return bps.following(out);
        case ks_spec::SWITCH_NUM:
            return putInt(out, static_cast<int>(switches.items.size()));
        case ks_spec::FIRST_SWITCH:
            return switches.first(out);
        case ks_spec::NEXT_SWITCH:
            return switches.following(out);
        case ks_spec::WIRE_NUM:
            return putInt(out, static_cast<int>(wires.items.size()));
        case ks_spec::FIRST_WIRE:
            return wires.first(out);
        case ks_spec::NEXT_WIRE:
            return wires.following(out);
        default:
            return RC_INVALID;
    }
}

// ---------------------------------------------------------------- partitions and jobs

int PartitionHandle::get(int code, void* out) {
    switch (code) {
        case ks_spec::PARTITION_ID:
            return putText(out, p.id);
        case ks_spec::PARTITION_STATE:
            return putInt(out, p.state);
        case ks_spec::PARTITION_CONNECTION:
            return putInt(out, p.connection);
        case ks_spec::PARTITION_DESCRIPTION:
            return putText(out, p.description);
        case ks_spec::PARTITION_SMALL:
            return putByte(out, p.small);
        case ks_spec::PARTITION_PSETS_PER_BP:
            return putInt(out, psets);
        case ks_spec::PARTITION_OWNER:
            return putText(out, p.owner);
        case ks_spec::PARTITION_OPTIONS:
            return putText(out, p.options);
        case ks_spec::PARTITION_MLOADER_IMG:
            return putText(out, p.images[0]);
        case ks_spec::PARTITION_CNLOAD_IMG:
            return putText(out, p.images[1]);
        case ks_spec::PARTITION_IOLOAD_IMG:
            return putText(out, p.images[2]);
        // The counts and walks for base partitions, switches and node cards run over the child
        // handles built by snapshotPartition. The setter adds to the lists inside p instead, so
        // components added through set do not show up here.
        case ks_spec::PARTITION_BP_NUM:
            return putInt(out, static_cast<int>(bps.items.size()));
        case ks_spec::PARTITION_FIRST_BP:
            return bps.first(out);
        case ks_spec::PARTITION_NEXT_BP:
            return bps.following(out);
        case ks_spec::PARTITION_SWITCH_NUM:
            return putInt(out, static_cast<int>(switches.items.size()));
        case ks_spec::PARTITION_FIRST_SWITCH:
            return switches.first(out);
        case ks_spec::PARTITION_NEXT_SWITCH:
            return switches.following(out);
        case ks_spec::PARTITION_NODECARD_NUM:
            return putInt(out, static_cast<int>(nodeCards.items.size()));
        case ks_spec::PARTITION_FIRST_NODECARD:
            return nodeCards.first(out);
        case ks_spec::PARTITION_NEXT_NODECARD:
            return nodeCards.following(out);
        case ks_spec::PARTITION_USER_NUM:
            return putInt(out, static_cast<int>(p.users.size()));
        // Users are read directly from p, with their own position; past the last one the output is
        // left unwritten.
        case ks_spec::PARTITION_FIRST_USER:
        case ks_spec::PARTITION_NEXT_USER:
            if (code == ks_spec::PARTITION_FIRST_USER) nextUser = 0;
            if (nextUser >= p.users.size()) return RC_NOT_FOUND;
            return putText(out, p.users[nextUser++]);
        default:
            return RC_INVALID;
    }
}

// Fills p, the description of a partition to be. State, options and users cannot be set this way
// and are refused like any unknown code.
int PartitionHandle::set(int code, const void* value) {
    switch (code) {
        case ks_spec::PARTITION_ID:
            return takeText(value, p.id);
        case ks_spec::PARTITION_CONNECTION:
            return takeInt(value, p.connection);
        case ks_spec::PARTITION_DESCRIPTION:
            return takeText(value, p.description);
        case ks_spec::PARTITION_SMALL:
            // Read as one char, matching what putByte writes for the same code.
            p.small = *static_cast<const char*>(value) != 0;
            return 0;
        case ks_spec::PARTITION_OWNER:
            return takeText(value, p.owner);
        case ks_spec::PARTITION_MLOADER_IMG:
            return takeText(value, p.images[0]);
        case ks_spec::PARTITION_CNLOAD_IMG:
            return takeText(value, p.images[1]);
        case ks_spec::PARTITION_IOLOAD_IMG:
            return takeText(value, p.images[2]);
        // The three counts are accepted and ignored; the lists grow by one with each component
        // handed in.
        case ks_spec::PARTITION_BP_NUM:
        case ks_spec::PARTITION_SWITCH_NUM:
        case ks_spec::PARTITION_NODECARD_NUM:
            return 0;
        case ks_spec::PARTITION_FIRST_BP:
        case ks_spec::PARTITION_NEXT_BP: {
            const BPHandle* bp = asHandle<BPHandle>(value);
            // Only the id is taken from the handle, so one without an id would say nothing and is
            // refused.
            if (!bp || bp->id.empty()) return RC_INVALID;
            p.bps.push_back(bp->id);
            return 0;
        }
        case ks_spec::PARTITION_FIRST_SWITCH:
        case ks_spec::PARTITION_NEXT_SWITCH: {
            const SwitchHandle* sw = asHandle<SwitchHandle>(value);
            if (!sw || sw->id.empty()) return RC_INVALID;
            // Each connection becomes a pair with the port it leads to first and the port it comes
            // from second. Uses::of relies on this order when it matches wires.
            PartitionSwitch ps{sw->id, {}};
            for (const Connection& c : sw->connections) ps.connections.emplace_back(c.to, c.from);
            p.switches.push_back(ps);
            return 0;
        }
        case ks_spec::PARTITION_FIRST_NODECARD:
        case ks_spec::PARTITION_NEXT_NODECARD: {
            const NodeCardHandle* nc = asHandle<NodeCardHandle>(value);
            if (!nc || nc->id.empty()) return RC_INVALID;
            // A card with no I/O nodes listed is kept with an empty list, which Uses::of and
            // snapshotPartition both read as all the I/O nodes of the card.
            PartitionNodeCard pnc{nc->id, {}};
            for (const auto& ion : nc->ioNodes.items) pnc.ioNodes.push_back(ion->id);
            p.nodeCards.push_back(pnc);
            return 0;
        }
        default:
            return RC_INVALID;
    }
}

int PartitionListHandle::get(int code, void* out) {
    switch (code) {
        case ks_spec::PARTITION_LIST_NUM:
            return putInt(out, static_cast<int>(partitions.items.size()));
        case ks_spec::FIRST_PARTITION:
            return partitions.first(out);
        case ks_spec::NEXT_PARTITION:
            return partitions.following(out);
        default:
            return RC_INVALID;
    }
}

int JobHandle::get(int code, void* out) {
    switch (code) {
        // The job's name answers for JOB_ID, as a text; its number is a separate value under
        // JOB_DB_ID.
        case ks_spec::JOB_ID:
            return putText(out, job.name);
        case ks_spec::JOB_PARTITION_ID:
            return putText(out, job.partition);
        case ks_spec::JOB_STATE:
            return putInt(out, job.state);
        case ks_spec::JOB_DB_ID:
            return putInt(out, job.number);
        default:
            return RC_INVALID;
    }
}

int JobListHandle::get(int code, void* out) {
    switch (code) {
        case ks_spec::JOB_LIST_NUM:
            return putInt(out, static_cast<int>(jobs.items.size()));
        case ks_spec::FIRST_JOB:
            return jobs.first(out);
        case ks_spec::NEXT_JOB:
            return jobs.following(out);
        default:
            return RC_INVALID;
    }
}

// ---------------------------------------------------------------- uses and copies

Use Uses::find(const std::vector<std::pair<std::string, Use>>& in, const std::string& key) const {
    // The first match wins, so when several partitions hold the same component, the one that comes
    // earliest in the machine's partition list is reported. A component nobody holds gets an empty
    // Use.
    for (const auto& e : in)
        if (e.first == key) return e.second;
    return Use{};
}

// Goes through the partitions in order and records each component they hold under its id, together
// with the partition's id and state. Node cards and I/O nodes are keyed by path, base
// partition/card/I/O node, and snapshotNodeCards has to build the same keys to find them.
Uses Uses::of(Machine& m) {
    Uses u;
    for (const Partition& p : m.partitions) {
        // A free partition is only a definition and holds no hardware.
        if (p.state == KS_PARTITION_FREE) continue;
        const Use use{p.id, p.state};
        for (const std::string& bpId : p.bps) {
            BP* bp = m.findBP(bpId);
            if (!bp) continue;
            // A small partition takes just some node cards, so the base partition is not entered
            // as used by it but noted as subdivided. The continue below keeps it out of the
            // whole-base-partition case.
            if (p.small) {
                u.subdivided.push_back(bpId);
                for (const PartitionNodeCard& pnc : p.nodeCards) {
                    u.nodeCards.emplace_back(bpId + "/" + pnc.id, use);
                    NodeCard* nc = m.findNodeCard(bpId, pnc.id);
                    if (!nc) continue;
                    // An empty list takes every I/O node of the card; otherwise only those named.
                    // The card itself is entered above in both cases, so two partitions sharing a
                    // card by I/O node each make an entry for it.
                    for (const IONode& ion : nc->ioNodes)
                        if (pnc.ioNodes.empty() || std::find(pnc.ioNodes.begin(), pnc.ioNodes.end(),
                                                             ion.id) != pnc.ioNodes.end())
                            u.ioNodes.emplace_back(bpId + "/" + pnc.id + "/" + ion.id, use);
                }
                continue;
            }
            // A partition that is not small holds the base partition with all its node cards and
            // all their I/O nodes.
            u.bps.emplace_back(bpId, use);
            for (const NodeCard& nc : bp->nodeCards) {
                u.nodeCards.emplace_back(bpId + "/" + nc.id, use);
                for (const IONode& ion : nc.ioNodes)
                    u.ioNodes.emplace_back(bpId + "/" + nc.id + "/" + ion.id, use);
            }
        }
        for (const PartitionSwitch& ps : p.switches) {
            for (const auto& c : ps.connections) {
                u.connections.emplace_back(ps.id, Connection{c.first, c.second, use});
                // Traffic leaves a switch by the port a connection leads to and enters by the port
                // it comes from. For a connection to port 3 from port 0, the wires held are those
                // starting at this switch's port 3 and those ending at its port 0. A wire between
                // two switches of one partition can be entered twice, which does no harm because
                // find stops at the first entry.
                for (const Wire& w : m.wires) {
                    if ((w.from == ps.id && w.fromPort == c.first) ||
                        (w.to == ps.id && w.toPort == c.second))
                        u.wires.emplace_back(w.id, use);
                }
            }
        }
    }
    return u;
}

// The uses must have been worked out from the same machine in its present state, or the handles
// would show owners that do not fit the component states beside them.
std::unique_ptr<KSHandle> snapshotMachine(Machine& m, const Uses& u) {
    auto ks = std::make_unique<KSHandle>();
    ks->size = m.size;
    ks->bpSize = m.bpSize;
    for (const BP& bp : m.bps) {
        auto h = std::make_unique<BPHandle>();
        h->id = bp.id;
        h->loc = bp.loc;
        h->state = bp.state;
        h->usable = bp.usable;
        h->memory = bp.memory;
        h->use = u.find(u.bps, bp.id);
        // A base partition counts as subdivided either because the machine says so or because a
        // small partition that is not free lies on it.
        h->sdb = bp.sdb ||
                 std::find(u.subdivided.begin(), u.subdivided.end(), bp.id) != u.subdivided.end();
        ks->bps.items.push_back(std::move(h));
    }
    for (const Switch& s : m.switches) {
        auto h = std::make_unique<SwitchHandle>();
        h->id = s.id;
        h->bpId = s.bpId;
        h->dim = s.dim;
        h->state = s.state;
        // Collects the connections of all partitions that use this switch, each carrying its own
        // partition and state.
        for (const auto& c : u.connections)
            if (c.first == s.id) h->connections.push_back(c.second);
        ks->switches.items.push_back(std::move(h));
    }
    for (const Wire& w : m.wires) {
        auto h = std::make_unique<WireHandle>();
        h->id = w.id;
        h->state = w.state;
        h->from.component = w.from;
        h->from.port = w.fromPort;
        h->to.component = w.to;
        h->to.port = w.toPort;
        h->use = u.find(u.wires, w.id);
        ks->wires.items.push_back(std::move(h));
    }
    return ks;
}

std::unique_ptr<NodeCardListHandle> snapshotNodeCards(Machine&, const BP& bp, const Uses& u) {
    auto list = std::make_unique<NodeCardListHandle>();
    for (const NodeCard& nc : bp.nodeCards) {
        auto h = std::make_unique<NodeCardHandle>();
        h->id = nc.id;
        h->quarter = nc.quarter;
        h->state = nc.state;
        h->ioNodeCount = static_cast<int>(nc.ioNodes.size());
        h->use = u.find(u.nodeCards, bp.id + "/" + nc.id);
        // A node card shared by partitions of one I/O node each is sub-divided.
        h->sdb = nc.sdb;
        for (const IONode& ion : nc.ioNodes) {
            auto i = std::make_unique<IONodeHandle>();
            i->id = ion.id;
            i->ip = ion.ip;
            i->use = u.find(u.ioNodes, bp.id + "/" + nc.id + "/" + ion.id);
            // Suppose partition A holds the first I/O node of a card and B the second. The card's
            // use is A, the earlier entry, so the second I/O node differs and the card is marked.
            // An I/O node in no use is skipped, so A alone on half a card does not mark it.
            if (i->use.state != 0 && h->use.partition != i->use.partition) h->sdb = 1;
            h->ioNodes.items.push_back(std::move(i));
        }
        list->cards.items.push_back(std::move(h));
    }
    return list;
}

// Copies the partition and builds child handles for what it names. Components are looked up in the
// machine only to add details; one the machine does not know still gets a handle with its id.
std::unique_ptr<PartitionHandle> snapshotPartition(Machine& m, const Partition& p) {
    auto h = std::make_unique<PartitionHandle>();
    h->p = p;
    // The psets per base partition are the I/O nodes on all node cards of the first base
    // partition: 16 cards with 2 each would add up to 32. Further base partitions are not added,
    // since the figure is for one, and a small partition also gets the figure for the whole base
    // partition.
    BP* first = p.bps.empty() ? nullptr : m.findBP(p.bps.front());
    if (first)
        for (const NodeCard& nc : first->nodeCards) h->psets += static_cast<int>(nc.ioNodes.size());
    for (const std::string& bpId : p.bps) {
        auto b = std::make_unique<BPHandle>();
        b->id = bpId;
        if (BP* bp = m.findBP(bpId)) b->state = bp->state;
        h->bps.items.push_back(std::move(b));
    }
    for (const PartitionSwitch& ps : p.switches) {
        auto s = std::make_unique<SwitchHandle>();
        s->id = ps.id;
        if (Switch* ms = m.findSwitch(ps.id)) {
            s->bpId = ms->bpId;
            s->dim = ms->dim;
            s->state = ms->state;
        }
        // The connections carry this partition's own id and state, even when it is free; Uses::of
        // would leave a free one out.
        for (const auto& c : ps.connections)
            s->connections.push_back(Connection{c.first, c.second, {p.id, p.state}});
        h->switches.items.push_back(std::move(s));
    }
    for (const PartitionNodeCard& pnc : p.nodeCards) {
        auto n = std::make_unique<NodeCardHandle>();
        n->id = pnc.id;
        // Node cards are looked up on the first base partition only, and not at all if the
        // partition has none or the machine does not know it.
        NodeCard* nc = first ? m.findNodeCard(first->id, pnc.id) : nullptr;
        if (nc) n->ioNodeCount = static_cast<int>(nc->ioNodes.size());
        std::vector<std::string> ions = pnc.ioNodes;
        // Spells out the empty list as the ids of all the card's I/O nodes, so that a caller
        // walking them sees what is really taken. For an unknown card the list stays empty.
        if (ions.empty() && nc)
            for (const IONode& ion : nc->ioNodes) ions.push_back(ion.id);
        for (const std::string& id : ions) {
            auto i = std::make_unique<IONodeHandle>();
            i->id = id;
            n->ioNodes.items.push_back(std::move(i));
        }
        h->nodeCards.items.push_back(std::move(n));
    }
    return h;
}

}  // namespace kssim
