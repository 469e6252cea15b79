// Simulated machines: a small description of a machine (its name, hardware,
// load, startd state, classes, resources and adapters) from which the machine
// record is built and encoded as its startd reports it, so that tests and the
// local cluster can play many machines from one process.
//
// The text form is one machine per line, blank lines and lines starting with
// '#' ignored:
//
//   node[01-04] cpus=8 memory=16384 load=0.5 classes=small:4,large:1
//               resources=ConsumableCpus:8,ConsumableMemory:16000:ALL
//               adapters=eth0,sw0/switch/7/16 features=gpu,fast pools=1,2
//
// (one line). The first word is the name; a bracket range [a-b] in it makes
// one machine per number, zero-padded to the width of a when a is written
// with leading zeros. Then key=value words (a value may be double-quoted to
// hold blanks): see kSimMachineKeys in SimMachines.cpp for every key.
//   classes    name:max[:state[:inuse]], comma-separated
//   resources  name:amount[:ALL], comma-separated
//   adapters   name[/type[/network id[/windows]]], comma-separated; type
//              "switch" makes a switch adapter, any other is the network type
//              of a plain adapter (default ethernet)
//   threads    T: the machine reports its processors, its cpus CPUs (0 to
//              cpus-1) in cores of T consecutive CPUs (the last may be short)
//   mcms       M: ... and in M modules of consecutive CPUs, module i with id i
//              (reported with threads, or alone with cores of one CPU)
//   mcm_adapters  id:adapter, comma-separated: the adapters of each module
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class QwMachine;
class QwStream;

namespace qwpeers {

struct SimClassSpec {
    std::string name;
    int max = 1;
    int state = 0;
    int inuse = 0;
};

struct SimResourceSpec {
    std::string name;
    uint64_t amount = 0;
    bool all = false;
};

struct SimAdapterSpec {
    std::string name;
    std::string networkType = "ethernet";
    bool isSwitch = false;
    uint64_t networkId = 0;
    int windows = 0;
    int ready = 1;
};

struct SimMachineSpec {
    std::string name;
    std::string arch = "x86_64";
    std::string opsys = "Linux";
    int cpus = 1;
    int64_t memoryMb = 1024;     // real memory
    int64_t totalMemoryMb = -1;  // -1: as memory
    int64_t freeMemoryMb = -1;   // -1: half the memory
    int64_t swapKb = 1048576;
    int64_t diskKb = 1048576;
    int64_t tmpKb = 1048576;
    int64_t largePageSize = 0;
    int64_t largePageCount = 0;
    int64_t largePageFree = 0;
    double load = 0;
    double speed = 1.0;
    std::string state = "Idle";  // the startd state
    int configTime = 1;          // startd configuration time
    int microsec = 0;
    int running = 0;  // startd running
    int enteredState = 0;
    int keyboardIdle = 0;
    int customMetric = 0;
    int heartbeat = 1;  // 0 none, 1 up, 2 down
    int smt = 2;
    int rset = 3;
    int consumableCpus = 0;
    int threads = 0;  // threads per core; 0 with mcms 0: no processors reported
    int mcms = 0;
    std::vector<std::pair<int, std::string>> mcmAdapters;
    int masterNodeExclusive = 0;
    int maxStarters = -1;  // -1: the sum of the classes' maxima
    int maxDstgStarters = 0;
    int maxTasks = -1;
    std::string start = "TRUE";
    std::string mode = "general";
    std::vector<std::string> features;
    std::vector<int> pools;
    std::vector<SimClassSpec> classes;
    std::vector<SimResourceSpec> resources;
    std::vector<SimAdapterSpec> adapters;
};

// Reads the text form. False with the line and the reason in *error (the
// machines read before that line stay in *out).
bool parseSimMachines(const std::string& text, std::vector<SimMachineSpec>* out,
                      std::string* error);

// Fills a machine record with what the startd of spec would report.
void fillSimMachine(const SimMachineSpec& spec, QwMachine& machine);
// A new record of spec, outside the machine index and without a reference.
QwMachine* makeSimMachine(const SimMachineSpec& spec);
// Writes the machine record element of spec on an encoding stream: the
// machine record of a startd report. Answers the stream's result.
int sendSimMachine(QwStream& s, const SimMachineSpec& spec);
// The same as the bytes of one record (record marking included), as a
// connection or a capture holds them.
std::string encodeSimMachine(const SimMachineSpec& spec);

}  // namespace qwpeers
