/*
 * Serves a simulated machine through the bridge's function table. The table's plain functions
 * forward to the one installed simulator and answer RC_ERROR when there is none. Each method
 * behind them first passes through enter(), which counts the call, waits out its latency and may
 * answer an injected fault; those that touch the machine then take mutex_, and those that depend
 * on boot progress call settle() before looking. Reads hand out copies as handles, which the
 * caller gives back through the free call of the same kind. A new partition is first filled in on
 * a handle, then defined by addPartition and booted by createPartition.
 */
#include "cm/kssim/KsSimulator.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>

#include "cm/kssim/KsSimDescription.h"
#include "cm/kssim/KsSimHandles.h"
#include "model/KsTypes.h"
#include "thread/Clock.h"

namespace kssim {

namespace {

// The installed simulator, or null. The release store in install() pairs with the acquire loads,
// so a thread that sees the pointer also sees the finished object behind it.
std::atomic<KsSimulator*>& current() {
    static std::atomic<KsSimulator*> s{nullptr};
    return s;
}

// ---- the table: each entry hands the call to the installed simulator
KsSimulator* sim() {
    return current().load(std::memory_order_acquire);
}

int getKS(rm_handle* h) {
    return sim() ? sim()->getKS(h) : RC_ERROR;
}
int freeKS(rm_handle h) {
    return sim() ? sim()->freeHandle("rm_free_KS", h) : RC_ERROR;
}
int getData(rm_handle h, int code, void* out) {
    return sim() ? sim()->getData(h, code, out) : RC_ERROR;
}
int setData(rm_handle h, int code, const void* v) {
    return sim() ? sim()->setData(h, code, v) : RC_ERROR;
}
int getNodeCards(const char* bp, rm_handle* l) {
    return sim() ? sim()->getNodeCards(bp, l) : RC_ERROR;
}
int freeNodeCards(rm_handle h) {
    return sim() ? sim()->freeHandle("rm_free_nodecard_list", h) : RC_ERROR;
}
int getJobs(int mask, rm_handle* l) {
    return sim() ? sim()->getJobs(mask, l) : RC_ERROR;
}
int freeJobs(rm_handle h) {
    return sim() ? sim()->freeHandle("rm_free_job_list", h) : RC_ERROR;
}
int getPartitions(int mask, rm_handle* l) {
    return sim() ? sim()->getPartitions(mask, l) : RC_ERROR;
}
int freePartitions(rm_handle h) {
    return sim() ? sim()->freeHandle("rm_free_partition_list", h) : RC_ERROR;
}
int getPartition(const char* id, rm_handle* p) {
    return sim() ? sim()->getPartition(id, p) : RC_ERROR;
}
int freePartition(rm_handle h) {
    return sim() ? sim()->freeHandle("rm_free_partition", h) : RC_ERROR;
}
int newPartition(rm_handle* h) {
    return sim() ? sim()->newHandle("rm_new_partition", h) : RC_ERROR;
}
int addPartition(rm_handle h) {
    return sim() ? sim()->addPartition(h) : RC_ERROR;
}
int modify(const char* id, int f, const char* v) {
    return sim() ? sim()->modifyPartition(id, f, v) : RC_ERROR;
}
int removePartition(const char* id) {
    return sim() ? sim()->removePartition(id) : RC_ERROR;
}
int addUser(const char* id, const char* u) {
    return sim() ? sim()->addUser(id, u) : RC_ERROR;
}
int removeUser(const char* id, const char* u) {
    return sim() ? sim()->removeUser(id, u) : RC_ERROR;
}
int newBP(rm_handle* h) {
    return sim() ? sim()->newHandle("rm_new_BP", h) : RC_ERROR;
}
int freeBP(rm_handle h) {
    return sim() ? sim()->freeHandle("rm_free_BP", h) : RC_ERROR;
}
int newNodeCard(rm_handle* h) {
    return sim() ? sim()->newHandle("rm_new_nodecard", h) : RC_ERROR;
}
int freeNodeCard(rm_handle h) {
    return sim() ? sim()->freeHandle("rm_free_nodecard", h) : RC_ERROR;
}
int newIONode(rm_handle* h) {
    return sim() ? sim()->newHandle("rm_new_ionode", h) : RC_ERROR;
}
int freeIONode(rm_handle h) {
    return sim() ? sim()->freeHandle("rm_free_ionode", h) : RC_ERROR;
}
int newSwitch(rm_handle* h) {
    return sim() ? sim()->newHandle("rm_new_switch", h) : RC_ERROR;
}
int freeSwitch(rm_handle h) {
    return sim() ? sim()->freeHandle("rm_free_switch", h) : RC_ERROR;
}
int create(const char* id) {
    return sim() ? sim()->createPartition(id) : RC_ERROR;
}
int destroy(const char* id) {
    return sim() ? sim()->destroyPartition(id) : RC_ERROR;
}
int say(FILE* f, int level) {
    return sim() ? sim()->sayTo(f, level) : RC_ERROR;
}

// The entries are matched to BridgeApi's fields by position alone. Many share a signature, so two
// swapped entries would still compile; keep the order in step with the struct.
const BridgeApi kTable = {
    getKS,        freeKS,       getData,       setData,         getNodeCards, freeNodeCards,
    getJobs,      freeJobs,     getPartitions, freePartitions,  getPartition, freePartition,
    newPartition, addPartition, modify,        removePartition, addUser,      removeUser,
    newBP,        freeBP,       newNodeCard,   freeNodeCard,    newIONode,    freeIONode,
    newSwitch,    freeSwitch,   create,        destroy,         say,
};

// Owns the simulator that load() made. The pointer itself is allocated and never deleted, so that
// simulator is not destroyed among the statics at exit, when other code might still call through
// the table.
std::unique_ptr<KsSimulator>& loaded() {
    static auto* s = new std::unique_ptr<KsSimulator>;
    return *s;
}

// The handle freed by a free call must be of the kind it frees.
bool kindMatches(const char* what, rm_object* h) {
    const std::string w(what);
    // A cast to the wrong type gives null and so false, as does a name not listed here. A new free
    // function therefore needs its own line, or its handles are refused.
    if (w == "rm_free_KS") return dynamic_cast<KSHandle*>(h);
    if (w == "rm_free_nodecard_list") return dynamic_cast<NodeCardListHandle*>(h);
    if (w == "rm_free_job_list") return dynamic_cast<JobListHandle*>(h);
    if (w == "rm_free_partition_list") return dynamic_cast<PartitionListHandle*>(h);
    if (w == "rm_free_partition") return dynamic_cast<PartitionHandle*>(h);
    if (w == "rm_free_BP") return dynamic_cast<BPHandle*>(h);
    if (w == "rm_free_nodecard") return dynamic_cast<NodeCardHandle*>(h);
    if (w == "rm_free_ionode") return dynamic_cast<IONodeHandle*>(h);
    if (w == "rm_free_switch") return dynamic_cast<SwitchHandle*>(h);
    return false;
}

// Bit n of the mask selects state n: mask 5 picks states 0 and 2. The range check comes before the
// shift, because shifting by a negative or too large count is undefined.
bool inMask(int mask, int state) {
    return state >= 0 && state < 31 && ((mask >> state) & 1) != 0;
}

// Whether two partitions that are not free would use one component.
bool overlaps(const Partition& a, const Partition& b) {
    for (const std::string& bp : a.bps) {
        if (std::find(b.bps.begin(), b.bps.end(), bp) == b.bps.end()) continue;
        // A partition that is not small takes its base partitions whole, so sharing one is already
        // a conflict. Only two small ones can live side by side in it.
        if (!a.small || !b.small) return true;
        for (const PartitionNodeCard& na : a.nodeCards)
            for (const PartitionNodeCard& nb : b.nodeCards) {
                if (na.id != nb.id) continue;
                // A node card listed without I/O nodes is claimed whole. N00 with J00 and N00 with
                // J01 can coexist, but N00 with no I/O nodes listed conflicts with both.
                if (na.ioNodes.empty() || nb.ioNodes.empty()) return true;
                for (const std::string& ion : na.ioNodes)
                    if (std::find(nb.ioNodes.begin(), nb.ioNodes.end(), ion) != nb.ioNodes.end())
                        return true;
            }
    }
    return false;
}

}  // namespace

KsSimulator::KsSimulator(Machine machine) : m_(std::move(machine)) {}

// Uninstalls only if this simulator is still the installed one, so destroying an older one leaves
// its successor in place. The exchange works on a copy because it overwrites the expected value
// when it fails.
KsSimulator::~KsSimulator() {
    KsSimulator* self = this;
    if (current().compare_exchange_strong(self, nullptr))
        KsBridge::install(nullptr, BridgeConfig{});
}

std::unique_ptr<KsSimulator> KsSimulator::fromText(const std::string& text, std::string* error) {
    Machine m;
    if (!parseDescription(text, "machine description", m, error)) return nullptr;
    return std::make_unique<KsSimulator>(std::move(m));
}

std::unique_ptr<KsSimulator> KsSimulator::fromFile(const std::string& path, std::string* error) {
    Machine m;
    if (!readDescription(path, m, error)) return nullptr;
    return std::make_unique<KsSimulator>(std::move(m));
}

// The pointer is set before the bridge gets the table, so the first call through the table already
// finds a simulator. The caller keeps ownership and must keep the object alive while it is
// installed.
void KsSimulator::install() {
    current().store(this, std::memory_order_release);
    KsBridge::install(&kTable, config());
}

KsSimulator* KsSimulator::installed() {
    return current().load(std::memory_order_acquire);
}
const BridgeApi* KsSimulator::table() {
    return &kTable;
}

BridgeConfig KsSimulator::config() const {
    BridgeConfig cfg;
    cfg.machineId = m_.machineId;
    for (int i = 0; i < 9; ++i) cfg.images[i] = m_.images[i];
    return cfg;
}

// When the description can't be read, the result is null and a simulator loaded earlier stays
// installed. Otherwise the assignment destroys the earlier one, which uninstalls itself, and only
// then is the new one installed; the other order would let the old one be called while it is going
// away.
const BridgeApi* KsSimulator::load(const std::string& path, BridgeConfig& cfg, std::string& why) {
    std::unique_ptr<KsSimulator> s = fromFile(path, &why);
    if (!s) return nullptr;
    loaded() = std::move(s);
    loaded()->install();
    cfg = loaded()->config();
    return &kTable;
}

// fn runs with mutex_ held and must not call back into this simulator, as the mutex is not
// recursive. settle() is not run first, so fn may still see a partition as configuring after its
// ready time.
void KsSimulator::change(const std::function<void(Machine&)>& fn) {
    std::lock_guard<std::mutex> g(mutex_);
    fn(m_);
}

// Returns a full copy, which later changes to the simulator don't touch.
Machine KsSimulator::snapshot() {
    std::lock_guard<std::mutex> g(mutex_);
    settle();
    return m_;
}

// Replaces a fault already set for the function, along with whatever was left of its counts.
void KsSimulator::failNext(const std::string& function, int rc, int count, int after) {
    std::lock_guard<std::mutex> g(mutex_);
    m_.faults[function] = Fault{rc, count, after};
}

void KsSimulator::failData(int code, int rc, int count, int after) {
    std::lock_guard<std::mutex> g(mutex_);
    m_.dataFaults[code] = Fault{rc, count, after};
}

// The caller holds mutex_. With after 1 and count 2, the first call passes, the second and third
// answer rc, and the entry is then erased, so the fourth passes. A negative count is never
// decremented and so never runs out; a count of 0 never trips.
template <class Key>
int KsSimulator::trip(std::map<Key, Fault>& faults, const Key& key) {
    auto it = faults.find(key);
    if (it == faults.end() || it->second.count == 0) return 0;
    if (it->second.after > 0) {
        --it->second.after;
        return 0;
    }
    // Copied out first, because erasing the entry ends its life.
    const int rc = it->second.rc;
    if (it->second.count > 0 && --it->second.count == 0) faults.erase(it);
    return rc;
}

void KsSimulator::setLatency(const std::string& function, int millis) {
    std::lock_guard<std::mutex> g(mutex_);
    m_.latencyMillis[function] = millis;
}

// Includes the calls that ended in an injected fault or were refused for bad arguments, since
// enter() counts before either is known.
int KsSimulator::calls(const std::string& function) {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = calls_.find(function);
    return it == calls_.end() ? 0 : it->second;
}

// Must be called without mutex_ held, because it locks the mutex itself. Zero means go on;
// anything else is the answer to return at once.
int KsSimulator::enter(const char* function) {
    int latency = 0;
    {
        std::lock_guard<std::mutex> g(mutex_);
        ++calls_[function];
        auto it = m_.latencyMillis.find(function);
        if (it != m_.latencyMillis.end()) latency = it->second;
    }
    // Sleeps with the mutex released, so a slow call does not hold up other threads. The fault is
    // looked up afterwards, so one set during the wait still applies to this call.
    if (latency > 0) Clock::sleepFor(latency);
    std::lock_guard<std::mutex> g(mutex_);
    return trip(m_.faults, std::string(function));
}

// The caller holds mutex_. No timer ends a boot: a configuring partition turns ready when a call
// that settles comes at or after its ready time.
void KsSimulator::settle() {
    const int64_t now = Clock::nowMillis();
    for (Partition& p : m_.partitions)
        if (p.state == KS_PARTITION_CONFIGURING && p.readyAtMillis <= now)
            p.state = KS_PARTITION_READY;
}

// Reads the stream and level without locking, so callers hold mutex_. Nothing is written without a
// stream or below level 3.
void KsSimulator::say(const char* format, ...) {
    if (!sayOut_ || sayLevel_ < 3) return;
    va_list ap;
    va_start(ap, format);
    vfprintf(sayOut_, format, ap);
    va_end(ap);
    fflush(sayOut_);
}

// The stream is only borrowed: it is never closed here and must stay open while it is set. A null
// stream turns the messages off.
int KsSimulator::sayTo(FILE* out, int level) {
    if (int rc = enter("setSayMessageParams")) return rc;
    std::lock_guard<std::mutex> g(mutex_);
    sayOut_ = out;
    sayLevel_ = level;
    return 0;
}

// ---------------------------------------------------------------- reads

int KsSimulator::getKS(rm_handle* ks) {
    *ks = nullptr;
    // The result was set to null beforehand, so a caller that gets an error has no handle to free.
    if (int rc = enter("rm_get_KS")) return rc;
    std::lock_guard<std::mutex> g(mutex_);
    // Settling first makes the machine and the uses computed from it agree on each partition's
    // state.
    settle();
    *ks = snapshotMachine(m_, Uses::of(m_)).release();
    return 0;
}

int KsSimulator::getNodeCards(const char* bpId, rm_handle* list) {
    *list = nullptr;
    if (int rc = enter("rm_get_nodecards")) return rc;
    std::lock_guard<std::mutex> g(mutex_);
    settle();
    // A null id is treated like an unknown one.
    BP* bp = bpId ? m_.findBP(bpId) : nullptr;
    if (!bp) return RC_NOT_FOUND;
    *list = snapshotNodeCards(m_, *bp, Uses::of(m_)).release();
    return 0;
}

// Needs no settle(), as jobs have no timed states. When no job matches, the answer is still 0,
// with an empty list.
int KsSimulator::getJobs(int mask, rm_handle* list) {
    *list = nullptr;
    if (int rc = enter("rm_get_jobs")) return rc;
    std::lock_guard<std::mutex> g(mutex_);
    auto l = std::make_unique<JobListHandle>();
    for (const Job& j : m_.jobs) {
        if (!inMask(mask, j.state)) continue;
        auto h = std::make_unique<JobHandle>();
        h->job = j;
        l->jobs.items.push_back(std::move(h));
    }
    *list = l.release();
    return 0;
}

int KsSimulator::getPartitions(int mask, rm_handle* list) {
    *list = nullptr;
    if (int rc = enter("rm_get_partitions")) return rc;
    std::lock_guard<std::mutex> g(mutex_);
    // The mask must be tested against current states: a partition whose boot time has passed is
    // selected as ready, no longer as configuring.
    settle();
    auto l = std::make_unique<PartitionListHandle>();
    for (const Partition& p : m_.partitions)
        if (inMask(mask, p.state)) l->partitions.items.push_back(snapshotPartition(m_, p));
    *list = l.release();
    return 0;
}

int KsSimulator::getPartition(const char* id, rm_handle* p) {
    *p = nullptr;
    if (int rc = enter("rm_get_partition")) return rc;
    std::lock_guard<std::mutex> g(mutex_);
    settle();
    Partition* found = id ? m_.findPartition(id) : nullptr;
    if (!found) return RC_NOT_FOUND;
    *p = snapshotPartition(m_, *found).release();
    return 0;
}

// Can fail by two kinds of fault: first one set for the function, then one set for the code. Null
// arguments are refused between the two, so they use up a function fault but not a data fault.
int KsSimulator::getData(rm_handle h, int code, void* out) {
    if (int rc = enter("rm_get_data")) return rc;
    if (!h || !out) return RC_INVALID;
    {
        std::lock_guard<std::mutex> g(mutex_);
        if (int rc = trip(m_.dataFaults, code)) return rc;
    }
    // Read outside the mutex, because the handle answers from its own copies and not from the
    // machine.
    return h->get(code, out);
}

// Changes the handle only. What is set on a partition handle reaches the machine when the handle
// is given to addPartition.
int KsSimulator::setData(rm_handle h, int code, const void* value) {
    if (int rc = enter("rm_set_data")) return rc;
    if (!h || !value) return RC_INVALID;
    return h->set(code, value);
}

// The name serves both as the key for counts, latency and faults and as the choice of type. An
// unknown name leaves the handle null and answers RC_INVALID.
int KsSimulator::newHandle(const char* what, rm_handle* h) {
    *h = nullptr;
    if (int rc = enter(what)) return rc;
    const std::string w(what);
    if (w == "rm_new_partition")
        *h = new PartitionHandle;
    else if (w == "rm_new_BP")
        *h = new BPHandle;
    else if (w == "rm_new_nodecard")
        *h = new NodeCardHandle;
    else if (w == "rm_new_ionode")
        *h = new IONodeHandle;
    else if (w == "rm_new_switch")
        *h = new SwitchHandle;
    return *h ? 0 : RC_INVALID;
}

// After an injected fault or a kind mismatch nothing is deleted and the caller still owns the
// handle. Only pass handles that stand alone: sub-handles belong to their parent, which deletes
// them along with itself.
int KsSimulator::freeHandle(const char* what, rm_handle h) {
    if (int rc = enter(what)) return rc;
    if (!h || !kindMatches(what, h)) return RC_INVALID;
    delete h;
    return 0;
}

// ---------------------------------------------------------------- changes

int KsSimulator::addPartition(rm_handle h) {
    if (int rc = enter("rm_add_partition")) return rc;
    // The cast refuses both a null handle and one of another kind.
    auto* ph = dynamic_cast<PartitionHandle*>(h);
    if (!ph) return RC_INVALID;
    std::lock_guard<std::mutex> g(mutex_);
    // Works on a copy, so the handle stays the caller's to free. Every check comes before the
    // push_back, so a refused partition leaves the machine unchanged. Overlap with other
    // partitions is not checked here: overlapping ones may be defined together, and
    // createPartition decides which can boot.
    Partition p = ph->p;
    if (p.id.empty() || p.bps.empty() || (p.small && p.bps.size() != 1)) return RC_INVALID;
    if (m_.findPartition(p.id)) return RC_DUPLICATE;
    for (const std::string& bp : p.bps)
        if (!m_.findBP(bp)) return RC_NOT_FOUND;
    for (const PartitionNodeCard& pnc : p.nodeCards) {
        // Node cards are looked up in the first base partition, which for a small partition is the
        // only one.
        NodeCard* nc = m_.findNodeCard(p.bps.front(), pnc.id);
        if (!nc) return RC_NOT_FOUND;
        for (const std::string& ion : pnc.ioNodes)
            if (std::none_of(nc->ioNodes.begin(), nc->ioNodes.end(),
                             [&](const IONode& i) { return i.id == ion; }))
                return RC_NOT_FOUND;
    }
    for (const PartitionSwitch& s : p.switches)
        if (!m_.findSwitch(s.id)) return RC_NOT_FOUND;
    // A new partition starts free and without users, whatever the handle said.
    p.state = KS_PARTITION_FREE;
    p.users.clear();
    m_.partitions.push_back(p);
    say("sim: partition %s defined\n", p.id.c_str());
    return 0;
}

int KsSimulator::modifyPartition(const char* id, int field, const char* value) {
    if (int rc = enter("rm_modify_partition")) return rc;
    std::lock_guard<std::mutex> g(mutex_);
    Partition* p = id ? m_.findPartition(id) : nullptr;
    if (!p) return RC_NOT_FOUND;
    // A null value counts as empty. That clears an owner or image, but is refused for the options,
    // which must be one of the four letters below.
    const std::string v = value ? value : "";
    switch (field) {
        case ks_modify::OWNER:
            p->owner = v;
            return 0;
        case ks_modify::MLOADER_IMG:
            p->images[0] = v;
            return 0;
        case ks_modify::CNLOAD_IMG:
            p->images[1] = v;
            return 0;
        case ks_modify::IOLOAD_IMG:
            p->images[2] = v;
            return 0;
        case ks_modify::OPTIONS:
            if (v != "s" && v != "d" && v != "v" && v != "l") return RC_INVALID;
            p->options = v;
            return 0;
        default:
            return RC_INVALID;
    }
}

int KsSimulator::removePartition(const char* id) {
    if (int rc = enter("rm_remove_partition")) return rc;
    std::lock_guard<std::mutex> g(mutex_);
    settle();
    auto it = std::find_if(m_.partitions.begin(), m_.partitions.end(),
                           [&](const Partition& p) { return id && p.id == id; });
    if (it == m_.partitions.end()) return RC_NOT_FOUND;
    // Configuring and ready partitions must be destroyed first; one in error can be removed
    // directly.
    if (it->state != KS_PARTITION_FREE && it->state != KS_PARTITION_ERROR) return RC_BUSY;
    // Logged before the erase, which invalidates the iterator.
    say("sim: partition %s removed\n", it->id.c_str());
    m_.partitions.erase(it);
    return 0;
}

int KsSimulator::addUser(const char* id, const char* user) {
    if (int rc = enter("rm_add_part_user")) return rc;
    std::lock_guard<std::mutex> g(mutex_);
    Partition* p = id ? m_.findPartition(id) : nullptr;
    // One test with two answers: an unknown partition is RC_NOT_FOUND, a known one with a null or
    // empty user RC_INVALID.
    if (!p || !user || !*user) return p ? RC_INVALID : RC_NOT_FOUND;
    // Adding a user twice succeeds and keeps a single entry.
    if (std::find(p->users.begin(), p->users.end(), user) == p->users.end())
        p->users.push_back(user);
    return 0;
}

int KsSimulator::removeUser(const char* id, const char* user) {
    if (int rc = enter("rm_remove_part_user")) return rc;
    std::lock_guard<std::mutex> g(mutex_);
    Partition* p = id ? m_.findPartition(id) : nullptr;
    if (!p) return RC_NOT_FOUND;
    // A null user is searched as an empty name, which addUser refuses to store.
    auto it = std::find(p->users.begin(), p->users.end(), user ? user : "");
    if (it == p->users.end()) return RC_NOT_FOUND;
    p->users.erase(it);
    return 0;
}

// Boots a free partition unless another one holds any of its components. The conflict check and
// the state change happen under one lock, so two threads can't both boot overlapping partitions.
int KsSimulator::createPartition(const char* id) {
    if (int rc = enter("pm_create_partition")) return rc;
    std::lock_guard<std::mutex> g(mutex_);
    settle();
    Partition* p = id ? m_.findPartition(id) : nullptr;
    if (!p) return RC_NOT_FOUND;
    if (p->state != KS_PARTITION_FREE) return RC_BUSY;
    // Anything not free counts as holding its components, including a partition in error.
    for (const Partition& other : m_.partitions)
        if (&other != p && other.state != KS_PARTITION_FREE && overlaps(*p, other)) return RC_BUSY;
    if (m_.bootDelaySeconds > 0) {
        p->state = KS_PARTITION_CONFIGURING;
        // Widened before the multiplication so that a long delay can't overflow an int. A delay of
        // 5 makes the partition ready 5000 ms from now, once settle() sees it.
        p->readyAtMillis = Clock::nowMillis() + int64_t{m_.bootDelaySeconds} * 1000;
    } else {
        p->state = KS_PARTITION_READY;
    }
    say("sim: partition %s booted\n", p->id.c_str());
    return 0;
}

// Works from any state and also succeeds on a partition that is already free. Freeing one that is
// configuring cancels its boot: settle() looks at the ready time only while the state is
// configuring, and the next delayed boot sets a new one.
int KsSimulator::destroyPartition(const char* id) {
    if (int rc = enter("pm_destroy_partition")) return rc;
    std::lock_guard<std::mutex> g(mutex_);
    Partition* p = id ? m_.findPartition(id) : nullptr;
    if (!p) return RC_NOT_FOUND;
    p->state = KS_PARTITION_FREE;
    say("sim: partition %s freed\n", p->id.c_str());
    return 0;
}

}  // namespace kssim
