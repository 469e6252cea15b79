/*
 * Keeps the process's machine records in one map by name and gives each record a queue per daemon
 * kind. A lookup takes MachineSync shared, while adding or removing a record takes it exclusively;
 * the index owns one reference and callers can hold their own, so a removed record lives on until
 * its last reference goes. Version, address and ports have locks of their own in each record,
 * apart from the index lock.
 */
#include "trans/Machine.h"

#include <map>

#include "log/Log.h"
#include "stream/QwStream.h"
#include "thread/Clock.h"

Machine::AllocFn Machine::_allocFcn = nullptr;
NamedLock Machine::MachineSync("MachineSync");

namespace {
const char* const kGetVersion = "int Machine::getLastKnownVersion()";
const char* const kSetVersion = "void Machine::setLastKnownVersion(int)";
const char* const kProtocolLock = "protocol lock";

// The index by name; a later layer may keep it in one of the library's trees.
std::map<std::string, Machine*>& machineNamePath() {
    static auto* index = new std::map<std::string, Machine*>;  // used until the end
    return *index;
}

struct AdmissionHolder {
    std::mutex m;
    Machine::Admission admission;
};
AdmissionHolder& admissionHolder() {
    static auto* a = new AdmissionHolder;  // used by detached threads until the end
    return *a;
}

// A kind outside 0 to kQueueKinds - 1 falls back to Local, which keeps ports_ and queues_ from
// being indexed out of bounds.
int kindIndex(QueueKind kind) {
    int k = static_cast<int>(kind);
    return k >= 0 && k < kQueueKinds ? k : static_cast<int>(QueueKind::Local);
}
}  // namespace

Machine* Machine::find_machine(const char* name, int reference) {
    if (!name || !*name) return nullptr;
    ReadGuard g(MachineSync, "static Machine* Machine::find_machine(const char*, int)");
    auto& index = machineNamePath();
    auto it = index.find(name);
    if (it == index.end()) return nullptr;
    // Taken while MachineSync is still held: remove_machine() needs it exclusively to unlist the
    // record, so the index's reference cannot go before this one is added.
    if (reference) it->second->get_ref("static Machine* Machine::find_machine(const char*, int)");
    return it->second;
}

void Machine::setAdmission(Admission admission) {
    std::lock_guard<std::mutex> g(admissionHolder().m);
    admissionHolder().admission = std::move(admission);
}

bool Machine::admits(const std::string& name) {
    Admission a;
    {
        std::lock_guard<std::mutex> g(admissionHolder().m);
        // The copy is called after the mutex is released, so a slow admission does not hold up
        // other callers and may itself call setAdmission().
        a = admissionHolder().admission;
    }
    return !a || a(name);
}

bool Machine::remove_machine(const char* name) {
    const char* const caller = "static bool Machine::remove_machine(const char*)";
    if (!name || !*name) return false;
    Machine* m = nullptr;
    {
        WriteGuard g(MachineSync, caller);
        auto& index = machineNamePath();
        auto it = index.find(name);
        if (it == index.end()) return false;
        // The index's reference passes to this function and keeps m alive through the drain below,
        // which runs after MachineSync is released so that lookups need not wait for it.
        m = it->second;
        index.erase(it);
    }
    // Nothing more goes out to it: what waits is dropped, what is under
    // way has its connection shut.
    const int64_t now = Clock::nowMillis();
    for (auto& q : m->queues_) q->drain(now);
    m->rel_ref("Machine::machineNamePath");
    return true;
}

Machine* Machine::get_machine(const char* name) {
    const char* const caller = "static Machine* Machine::get_machine(const char*)";
    if (!name || !*name) return nullptr;
    if (Machine* m = find_machine(name, 1)) return m;
    // Asked only when the lookup found no record, so a refusal leaves an existing one reachable.
    if (!admits(name)) return nullptr;
    WriteGuard g(MachineSync, caller);
    auto& index = machineNamePath();
    // Looked up again, since another thread may have added the name between the shared lookup and
    // this lock; without this, two records could be made for one name.
    auto it = index.find(name);
    if (it != index.end()) {
        it->second->get_ref(caller);
        return it->second;
    }
    Machine* m = _allocFcn ? _allocFcn() : new Machine;
    if (!m) return nullptr;
    m->name_ = name;
    m->indexed_.store(true, std::memory_order_release);
    m->get_ref("Machine::machineNamePath");
    index.emplace(name, m);
    // A new record starts without references: the index's makes one and the caller's two, so the
    // caller's release alone does not free a listed record.
    m->get_ref(caller);
    return m;
}

void Machine::forEach(const std::function<void(Machine&)>& fn) {
    ReadGuard g(MachineSync, "static void Machine::forEach(const std::function<void(Machine&)>&)");
    // fn must not call remove_machine(), nor get_machine() for a new name: both want exclusively
    // the lock held here.
    for (auto& [name, m] : machineNamePath()) fn(*m);
}

int Machine::machineCount() {
    ReadGuard g(MachineSync, "static int Machine::machineCount()");
    return static_cast<int>(machineNamePath().size());
}

Machine::Machine() : protocolLock_(1, 0, 0), lastKnownVersion_(QW_PROTOCOL_VERSION) {
    for (int k = 0; k < kQueueKinds; ++k)
        queues_[k] = std::make_unique<MachineQueue>(static_cast<QueueKind>(k), this);
}

// The queues go first (they drop what they still hold), then the rest.
Machine::~Machine() {
    for (auto& q : queues_) q.reset();
}

bool Machine::setUnindexedName(const string& name) {
    // Renaming a listed record would leave it under its old key in the map.
    if (indexed()) return false;
    name_ = name;
    return true;
}

int Machine::getLastKnownVersion() {
    ReadGuard g(protocolLock_, kProtocolLock, kGetVersion);
    return lastKnownVersion_;
}

void Machine::setLastKnownVersion(int version) {
    WriteGuard g(protocolLock_, kProtocolLock, kSetVersion);
    lastKnownVersion_ = version;
}

std::string Machine::address() const {
    std::lock_guard<std::mutex> g(placeMutex_);
    return address_;
}

void Machine::setAddress(const std::string& address) {
    std::lock_guard<std::mutex> g(placeMutex_);
    address_ = address;
}

int Machine::port(QueueKind kind) const {
    std::lock_guard<std::mutex> g(placeMutex_);
    return ports_[kindIndex(kind)];
}

void Machine::setPort(QueueKind kind, int port) {
    std::lock_guard<std::mutex> g(placeMutex_);
    ports_[kindIndex(kind)] = port;
}

MachineQueue& Machine::queue(QueueKind kind) {
    // The constructor fills every slot and only the destructor empties them, so the reference
    // holds as long as the record does.
    return *queues_[kindIndex(kind)];
}

int Machine::queueSchedd(OutboundTransAction* t) {
    return queue(QueueKind::Schedd).enQueue(t, this);
}

int Machine::queueStartd(OutboundTransAction* t) {
    return queue(QueueKind::Startd).enQueue(t, this);
}

int Machine::queueStreamMaster(OutboundTransAction* t) {
    return queue(QueueKind::Master).enQueue(t, this);
}

int Machine::queueCentralManager(OutboundTransAction* t) {
    return queue(QueueKind::CentralManager).enQueue(t, this);
}

int Machine::queueDgramMaster(OutboundTransAction* t) {
    return queue(QueueKind::MasterDatagram).enQueue(t, this);
}

int Machine::queueResourceManager(OutboundTransAction* t) {
    return queue(QueueKind::ResourceManager).enQueue(t, this);
}

int Machine::queueRegionalManager(OutboundTransAction* t) {
    return queue(QueueKind::RegionManager).enQueue(t, this);
}

int Machine::queueLocal(OutboundTransAction* t) {
    return queue(QueueKind::Local).enQueue(t, this);
}
