// The handles the simulated control system hands out: copies of what it
// holds at the moment of the call, so that a handle stays valid (and
// unchanged) until the caller frees it whatever the control system does
// meanwhile. Sub-handles (first/next codes) live inside their parent. Each
// answers rm_get_data for its codes (texts as new malloc() copies) and, for
// the handles a new partition is filled with, rm_set_data.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cm/ks/BridgeApi.h"
#include "cm/kssim/KsSimMachine.h"

// The bridge's opaque handle, as the simulator makes it.
struct rm_object {
    virtual ~rm_object() = default;
    virtual int get(int code, void* out);
    virtual int set(int code, const void* value);
};

namespace kssim {

// Where a component is in use: the partition's id and state.
struct Use {
    std::string partition;
    int state = 0;
};

// A first/next walk over sub-handles.
template <class T>
struct Walk {
    std::vector<std::unique_ptr<T>> items;
    size_t next = 0;
    int first(void* out);
    int following(void* out);
};

struct IONodeHandle : rm_object {
    std::string id, ip;
    Use use;
    int get(int code, void* out) override;
    int set(int code, const void* value) override;
};

struct NodeCardHandle : rm_object {
    std::string id;
    int quarter = 0, state = 0, sdb = 0, ioNodeCount = 0;
    Use use;
    Walk<IONodeHandle> ioNodes;
    int get(int code, void* out) override;
    int set(int code, const void* value) override;
};

struct NodeCardListHandle : rm_object {
    Walk<NodeCardHandle> cards;
    int get(int code, void* out) override;
};

struct BPHandle : rm_object {
    std::string id;
    Size3D loc;
    int state = 0, sdb = 0, usable = 16, memory = 0;
    Use use;
    int get(int code, void* out) override;
    int set(int code, const void* value) override;
};

struct Connection {
    int to = 0, from = 0;
    Use use;
};

struct SwitchHandle : rm_object {
    std::string id, bpId;
    int dim = 0, state = 0;
    std::vector<Connection> connections;
    size_t nextConnection = 0;
    int get(int code, void* out) override;
    int set(int code, const void* value) override;
};

struct PortHandle : rm_object {
    std::string component;
    int port = 0;
    int get(int code, void* out) override;
};

struct WireHandle : rm_object {
    std::string id;
    int state = 0;
    PortHandle from, to;
    Use use;
    int get(int code, void* out) override;
};

struct KSHandle : rm_object {
    Size3D size, bpSize;
    Walk<BPHandle> bps;
    Walk<SwitchHandle> switches;
    Walk<WireHandle> wires;
    int get(int code, void* out) override;
};

struct PartitionHandle : rm_object {
    Partition p;
    int psets = 0;
    Walk<BPHandle> bps;
    Walk<SwitchHandle> switches;
    Walk<NodeCardHandle> nodeCards;
    size_t nextUser = 0;
    int get(int code, void* out) override;
    int set(int code, const void* value) override;
};

struct PartitionListHandle : rm_object {
    Walk<PartitionHandle> partitions;
    int get(int code, void* out) override;
};

struct JobHandle : rm_object {
    Job job;
    int get(int code, void* out) override;
};

struct JobListHandle : rm_object {
    Walk<JobHandle> jobs;
    int get(int code, void* out) override;
};

// The uses of every component by the partitions that are not free.
struct Uses {
    std::vector<std::pair<std::string, Use>> bps, nodeCards, ioNodes,
        wires;  // keyed "bp", "bp/nc", "bp/nc/ion", wire
    std::vector<std::pair<std::string, Connection>> connections;  // keyed by switch
    std::vector<std::string> subdivided;  // base partitions of small partitions
    static Uses of(Machine& m);
    Use find(const std::vector<std::pair<std::string, Use>>& in, const std::string& key) const;
};

// The copies made for the calls.
std::unique_ptr<KSHandle> snapshotMachine(Machine& m, const Uses& uses);
std::unique_ptr<NodeCardListHandle> snapshotNodeCards(Machine& m, const BP& bp, const Uses& uses);
std::unique_ptr<PartitionHandle> snapshotPartition(Machine& m, const Partition& p);

}  // namespace kssim
