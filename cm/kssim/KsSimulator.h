// The simulated Kestrane control system: a test fixture and a demo aid,
// not a feature. It holds a machine from a machine description and serves
// the bridge's table (BridgeApi) over it, as the central manager's Kestrane
// code expects of a control system:
// - rm_get_KS, rm_get_nodecards, rm_get_partitions, rm_get_partition and
//   rm_get_jobs hand out copies, valid until freed; texts are malloc() copies;
// - partitions are defined free (rm_add_partition, -6 for an id that is
//   taken), booted (pm_create_partition: ready at once, or after
//   boot_delay seconds of the clock seam in the configuring state), freed
//   (pm_destroy_partition) and removed (rm_remove_partition, refused while
//   the partition is booted); modify and the user calls change them;
// - a partition that is not free marks the components it uses (base
//   partitions, node cards, I/O nodes, wires, switch connections) in what the
//   inventory reads;
// - faults: the next calls of a function, or reads of a code, answer a code
//   of the test's choice; a latency per function (slept by the clock seam
//   before the call takes the simulator's lock).
// One simulator serves the process at a time (install); every call is
// serialised by its lock, so the dispatch thread, query threads and the
// cleaner's timer may call at once.
#pragma once

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "cm/ks/BridgeApi.h"
#include "cm/kssim/KsSimMachine.h"

namespace kssim {

class KsSimulator {
  public:
    explicit KsSimulator(Machine machine);
    ~KsSimulator();
    KsSimulator(const KsSimulator&) = delete;
    KsSimulator& operator=(const KsSimulator&) = delete;

    // A simulator from a description text or file; null with the reason.
    static std::unique_ptr<KsSimulator> fromText(const std::string& text, std::string* error);
    static std::unique_ptr<KsSimulator> fromFile(const std::string& path, std::string* error);

    // Makes this the control system of the process's bridge (and takes it
    // out again when it goes).
    void install();
    static KsSimulator* installed();
    // The bridge's configuration this machine stands for.
    BridgeConfig config() const;
    static const BridgeApi* table();

    // The loader the central manager uses for KESTRANE_SIMULATOR: reads the
    // description, keeps its simulator for the process and answers the table.
    static const BridgeApi* load(const std::string& path, BridgeConfig& cfg, std::string& why);

    // What a test changes or looks at, under the simulator's lock.
    void change(const std::function<void(Machine&)>& fn);
    Machine snapshot();
    void failNext(const std::string& function, int rc, int count = 1, int after = 0);
    void failData(int code, int rc, int count = 1, int after = 0);
    void setLatency(const std::string& function, int millis);
    int calls(const std::string& function);

    // ---- the bridge's operations
    int getKS(rm_handle* ks);
    int getNodeCards(const char* bpId, rm_handle* list);
    int getJobs(int mask, rm_handle* list);
    int getPartitions(int mask, rm_handle* list);
    int getPartition(const char* id, rm_handle* p);
    int getData(rm_handle h, int code, void* out);
    int setData(rm_handle h, int code, const void* value);
    int newHandle(const char* what, rm_handle* h);
    int freeHandle(const char* what, rm_handle h);
    int addPartition(rm_handle h);
    int modifyPartition(const char* id, int field, const char* value);
    int removePartition(const char* id);
    int addUser(const char* id, const char* user);
    int removeUser(const char* id, const char* user);
    int createPartition(const char* id);
    int destroyPartition(const char* id);
    int sayTo(FILE* out, int level);

  private:
    // The call's latency, then its fault, if any; counts the call.
    int enter(const char* function);
    // The fault's code for this call (0: none), used up as it answers.
    template <class Key>
    static int trip(std::map<Key, Fault>& faults, const Key& key);
    void settle();  // partitions whose boot time has come are ready
    void say(const char* format, ...) __attribute__((format(printf, 2, 3)));

    std::mutex mutex_;
    Machine m_;
    std::map<std::string, int> calls_;
    FILE* sayOut_ = nullptr;
    int sayLevel_ = 0;
};

}  // namespace kssim
