// What the simulated Kestrane control system holds: the machine (base
// partitions with their node cards and I/O nodes, one switch per base
// partition and dimension, the wires), the partitions defined in it, the
// jobs it runs, and the faults a test or a demo asks for. A machine
// description (KsSimDescription) builds one; KsSimulator serves it through
// the bridge's table.
//
// Ids: a base partition at (x, y, z) is "R" and the three coordinates in
// hexadecimal ("R1A0"); its switches are "X_", "Y_", "Z_" and its id; node
// cards "N00" to "N15" (quarter = number / 4); I/O nodes "J00", "J01"; a
// wire is its two ends' ids joined by ">" ("R000>X_R000").
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "model/Size3D.h"

namespace kssim {

// The simulator's own codes besides 0 (the bridge's callers only log them,
// except -6 for a partition id that is taken).
constexpr int RC_ERROR = -1;
constexpr int RC_NOT_FOUND = -2;
constexpr int RC_INVALID = -3;
constexpr int RC_DUPLICATE = -6;
constexpr int RC_BUSY = -7;

struct IONode {
    std::string id;
    std::string ip;
};

struct NodeCard {
    std::string id;
    int quarter = 0;
    int state = 0;
    int sdb = 0;
    std::vector<IONode> ioNodes;
};

struct BP {
    std::string id;
    Size3D loc;
    int state = 0;
    int sdb = 0;
    int usable = 16;  // code 2010
    int memory = 2;
    std::vector<NodeCard> nodeCards;
};

struct Switch {
    std::string id;
    std::string bpId;
    int dim = 0;
    int state = 0;
};

struct Wire {
    std::string id;
    std::string from;
    int fromPort = 0;
    std::string to;
    int toPort = 0;
    int state = 0;
};

// A switch of a partition: its connections as (to-port, from-port) pairs.
struct PartitionSwitch {
    std::string id;
    std::vector<std::pair<int, int>> connections;
};

struct PartitionNodeCard {
    std::string id;
    std::vector<std::string> ioNodes;  // I/O node ids within the node card
};

struct Partition {
    std::string id;
    int state = 0;
    int connection = 0;
    std::string description;
    std::string owner;
    std::string options;    // boot option letter
    std::string images[3];  // machine loader, compute node, I/O node
    bool small = false;
    std::vector<std::string> bps;
    std::vector<PartitionSwitch> switches;
    std::vector<PartitionNodeCard> nodeCards;
    std::vector<std::string> users;
    int64_t readyAtMillis = 0;  // while configuring: when it is ready
};

struct Job {
    std::string name;
    std::string partition;
    int number = 0;
    int state = 0;
};

// A fault: after the next `after` calls of a function (or reads of a code),
// the count calls that follow answer rc; a count below 0 is for ever.
struct Fault {
    int rc = 0;
    int count = 0;
    int after = 0;
};

struct Machine {
    std::string machineId = "KS-SIM";
    std::string images[9];
    Size3D size{1, 1, 1};
    Size3D bpSize{8, 8, 8};
    std::vector<BP> bps;
    std::vector<Switch> switches;
    std::vector<Wire> wires;
    std::vector<Partition> partitions;
    std::vector<Job> jobs;
    int bootDelaySeconds = 0;
    std::map<std::string, Fault> faults;       // by function name
    std::map<int, Fault> dataFaults;           // rm_get_data by code
    std::map<std::string, int> latencyMillis;  // by function name

    BP* findBP(const std::string& id);
    NodeCard* findNodeCard(const std::string& bpId, const std::string& ncId);
    Switch* findSwitch(const std::string& id);
    Wire* findWire(const std::string& id);
    Partition* findPartition(const std::string& id);
    Job* findJob(const std::string& name);
};

// The id of the base partition at a control-system location.
std::string bpIdAt(int x, int y, int z);

// A regular machine: every base partition with 16 node cards of ioNodes I/O
// nodes each, three switches, the cables into and out of each switch, each
// dimension's lines cabled into rings in the order rings[d] gives (control-
// system coordinates; empty: 0, 1, 2, ...), and, with splitWires, the X
// split wires between the mutually cabled pairs of every X ring.
Machine buildRegular(const Size3D& size, const Size3D& bpSize, int ioNodes,
                     const std::vector<int> rings[3], bool splitWires);

}  // namespace kssim
