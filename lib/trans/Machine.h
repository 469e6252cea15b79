// The least machine record of the core library: a name, the protocol version
// its daemons last announced, its transaction counts, the outbound queues
// to its daemons and where they listen. Later layers derive the full records
// (QwMachine with the machine's resources and states, and the central
// manager's cmMachine) and register a factory, so that records made here are
// of their class.
//
// Every machine lives in one index by name, guarded by Machine::MachineSync;
// the index holds a reference on each record for as long as it lists it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/String.h"
#include "thread/NamedLock.h"
#include "trans/MachineQueue.h"
#include "trans/TransActionCounter.h"
#include "util/Context.h"

class OutboundTransAction;

class Machine : public Context {
  public:
    // Makes a new, unnamed record without a reference; null makes a plain Machine.
    using AllocFn = Machine* (*)();
    static AllocFn _allocFcn;

    // Guards the index by name (take it shared to walk it).
    static NamedLock MachineSync;

    // The machine of that name with a reference for the caller (reference
    // non-zero), or null when there is none. With reference 0 the caller gets
    // no reference and must hold MachineSync while it uses the record.
    static Machine* find_machine(const char* name, int reference = 1);
    // The machine of that name, made through the factory and put in the
    // index when there is none yet; with a reference for the caller. Null
    // for an empty name, a name the admission refuses, or when the factory
    // makes nothing.
    static Machine* get_machine(const char* name);
    // Which names may have a record made (the program's configuration):
    // get_machine makes no record, and so no queue and no connection, for
    // a name it refuses. An empty admission (the default) takes every name.
    using Admission = std::function<bool(const std::string& name)>;
    static void setAdmission(Admission admission);
    static bool admits(const std::string& name);
    // Takes the machine of that name out of the index and closes its
    // queues, dropping what they hold; the record itself goes with its last
    // reference. Answers whether there was one.
    static bool remove_machine(const char* name);
    // Calls fn for every machine in name order, holding MachineSync shared.
    static void forEach(const std::function<void(Machine&)>& fn);
    static int machineCount();

    Machine();
    ~Machine() override;
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    QW_Type sub_type() const override { return 6; }
    const char* type_name() const override { return "Machine"; }

    const string& name() const { return name_; }

    // The protocol version the machine's daemons last announced (212 until
    // one did), under the machine's "protocol lock".
    int getLastKnownVersion();
    void setLastKnownVersion(int version);

    TransActionCounter& transactionCounter() { return counter_; }

    // The network address to reach the machine by; empty: its name.
    std::string address() const;
    void setAddress(const std::string& address);
    // The port of one of its daemons; -1 (unset): the queue kind's default.
    int port(QueueKind kind) const;
    void setPort(QueueKind kind, int port);

    // Hand an order to one of the machine's queues, which owns it from then
    // on; 1 when queued, 0 when the queue is closed (the order is released).
    int queueSchedd(OutboundTransAction* t);
    int queueStartd(OutboundTransAction* t);
    int queueStreamMaster(OutboundTransAction* t);
    int queueCentralManager(OutboundTransAction* t);
    // To the machine's master as a datagram (see QueueKind::MasterDatagram).
    int queueDgramMaster(OutboundTransAction* t);
    int queueResourceManager(OutboundTransAction* t);
    int queueRegionalManager(OutboundTransAction* t);
    // Work for the machine's local queue, run inside this process.
    int queueLocal(OutboundTransAction* t);
    MachineQueue& queue(QueueKind kind);

    // Whether the record is in the index by name (then its name is its key).
    bool indexed() const { return indexed_.load(std::memory_order_acquire); }

  protected:
    // Names a record that is not in the index (one read from a peer, or made
    // for a test); false, changing nothing, for a record in the index.
    bool setUnindexedName(const string& name);

  private:
    string name_;  // set before the record enters the index, fixed after
    std::atomic<bool> indexed_{false};
    Semaphore protocolLock_;
    int lastKnownVersion_;
    TransActionCounter counter_;
    mutable std::mutex placeMutex_;
    std::string address_;
    int ports_[kQueueKinds] = {-1, -1, -1, -1, -1, -1, -1, -1};
    std::unique_ptr<MachineQueue> queues_[kQueueKinds];
};
