/*
 * Makes and holds the processor managers of a machine and converts its topology to and from flat
 * lists. Each allocate calls the registered factory, or builds the library's class when there is
 * none. The module and core managers own what is added to them and delete it when cleared or
 * destroyed. In processor_wire, the writers emit counted lists and the readers check them into
 * local copies, changing the caller's data only once the whole list is accepted.
 */
#include "model/CpuManager.h"

#include <algorithm>
#include <atomic>

#include "model/CpuUsage.h"
#include "model/QwMachine.h"

namespace {

std::atomic<CpuManager::AllocFn> cpuAlloc{nullptr};
std::atomic<McmManager::AllocFn> mcmMgrAlloc{nullptr};
std::atomic<QwMcm::AllocFn> mcmAlloc{nullptr};
std::atomic<PCoreManager::AllocFn> pcoreMgrAlloc{nullptr};
std::atomic<QwPCore::AllocFn> pcoreAlloc{nullptr};

}  // namespace

void CpuManager::registerAlloc(AllocFn fn) {
    cpuAlloc.store(fn);
}

CpuManager* CpuManager::allocate() {
    // Loaded once into a local, so the test and the call use the same pointer even if another
    // thread registers a factory in between. The other allocate methods do the same.
    AllocFn fn = cpuAlloc.load();
    return fn ? fn() : new CpuManager;
}

bool CpuManager::isConsumableCpusEnabled() const {
    // A manager that has not been given a machine answers false.
    return machine_ && machine_->isConsumableCpusEnabled();
}

void QwMcm::registerAlloc(AllocFn fn) {
    mcmAlloc.store(fn);
}

QwMcm* QwMcm::allocate() {
    AllocFn fn = mcmAlloc.load();
    return fn ? fn() : new QwMcm;
}

void McmManager::registerAlloc(AllocFn fn) {
    mcmMgrAlloc.store(fn);
}

McmManager* McmManager::allocate() {
    AllocFn fn = mcmMgrAlloc.load();
    return fn ? fn() : new McmManager;
}

McmManager::~McmManager() {
    clearMcms();
}

// Ownership passes to the manager, so a module must be added only once: clearMcms deletes every
// entry. A null is ignored, which lets the other methods dereference entries without a test.
void McmManager::addMcm(QwMcm* mcm) {
    if (mcm) mcms_.push_back(mcm);
}

// Pointers obtained earlier from mcms() or getMCM dangle after this call.
void McmManager::clearMcms() {
    for (QwMcm* m : mcms_) delete m;
    mcms_.clear();
}

QwMcm* McmManager::getMCM(const int& id) const {
    for (QwMcm* m : mcms_) {
        if (m->mcmId() == id) return m;
    }
    return nullptr;
}

// Ids already in the list stay and count as present. If ids holds 2 and the usage touches modules
// 2 and 3, only 3 is appended. A null usage adds nothing.
void McmManager::getMcmIds(CpuUsage* usage, std::vector<int>& ids) const {
    if (!usage) return;
    for (QwMcm* m : mcms_) {
        if (!m->cpus().intersects(usage->cpuBArray())) continue;
        if (std::find(ids.begin(), ids.end(), m->mcmId()) == ids.end()) ids.push_back(m->mcmId());
    }
}

int McmManager::getDeviceMcmId(const char* device) const {
    if (!device) return -1;
    for (const QwMcm* m : mcms_) {
        for (const string& name : m->adapterNames())
            if (name == device) return m->mcmId();
    }
    return -1;
}

void QwPCore::registerAlloc(AllocFn fn) {
    pcoreAlloc.store(fn);
}

QwPCore* QwPCore::allocate() {
    AllocFn fn = pcoreAlloc.load();
    return fn ? fn() : new QwPCore;
}

void PCoreManager::registerAlloc(AllocFn fn) {
    pcoreMgrAlloc.store(fn);
}

PCoreManager* PCoreManager::allocate() {
    AllocFn fn = pcoreMgrAlloc.load();
    return fn ? fn() : new PCoreManager;
}

PCoreManager::~PCoreManager() {
    clearCores();
}

// Takes ownership as addMcm does: null is ignored, and one core must not be added twice.
void PCoreManager::addCore(QwPCore* core) {
    if (core) cores_.push_back(core);
}

void PCoreManager::clearCores() {
    for (QwPCore* c : cores_) delete c;
    cores_.clear();
}

int PCoreManager::getSiblingCnt() const {
    for (const QwPCore* c : cores_) {
        // Cores without CPUs are passed over, and the first one that has any stands for all:
        // counts of 0, 4 and 2 give 4.
        int n = c->cpuCount();
        if (n > 0) return n;
    }
    return 0;
}

// ---------------------------------------------------------------- the wire form

namespace processor_wire {

std::vector<int> cpuList(const BitArray& cpus) {
    std::vector<int> out;
    // Each search starts just after the last CPU found, which yields ascending order; a negative
    // result ends the loop. An empty set gives an empty list.
    for (int i = cpus.firstSet(0); i >= 0; i = cpus.firstSet(i + 1)) out.push_back(i);
    return out;
}

namespace {

// Reads n CPU numbers from list at pos into out; false past the end or out
// of range.
bool readCpus(const std::vector<int>& list, size_t& pos, int n, BitArray& out) {
    // Callers keep pos at or below the list's size, so the subtraction cannot wrap. Comparing n
    // with what remains also avoids adding an unchecked count to pos.
    if (n < 0 || static_cast<size_t>(n) > list.size() - pos) return false;
    // Collected in a local set, so a bad number halfway leaves out unchanged, although pos has
    // moved. A repeated number just sets the same bit again.
    BitArray cpus;
    for (int k = 0; k < n; ++k, ++pos) {
        const int c = list[pos];
        if (c < 0 || c > kMaxCpu) return false;
        cpus.set(c);
    }
    out = cpus;
    return true;
}

}  // namespace

bool readCpuList(const std::vector<int>& list, BitArray& out) {
    size_t pos = 0;
    // More than 16384 entries cannot all be different CPU numbers in 0..16383. The limit also
    // keeps the size within int for the cast below.
    if (list.size() > static_cast<size_t>(kMaxCpu) + 1) return false;
    return readCpus(list, pos, static_cast<int>(list.size()), out);
}

// Cores with CPUs {0, 1} and {2, 3} become 2, 0, 1, 2, 2, 3: the count tells the reader where the
// next core starts.
std::vector<int> coreList(const std::vector<BitArray>& cores) {
    std::vector<int> out;
    for (const BitArray& c : cores) {
        const std::vector<int> cpus = cpuList(c);
        out.push_back(static_cast<int>(cpus.size()));
        out.insert(out.end(), cpus.begin(), cpus.end());
    }
    return out;
}

bool readCoreList(const std::vector<int>& list, std::vector<BitArray>& out) {
    std::vector<BitArray> cores;
    for (size_t pos = 0; pos < list.size();) {
        // Tested before another core is read, so exactly kMaxParts cores pass and one more is
        // refused. An empty list is valid and gives no cores.
        if (cores.size() >= static_cast<size_t>(kMaxParts)) return false;
        const int n = list[pos++];
        BitArray cpus;
        if (!readCpus(list, pos, n, cpus)) return false;
        cores.push_back(cpus);
    }
    out = std::move(cores);
    return true;
}

// A module with id 5 and CPUs {0, 1} becomes 5, 2, 0, 1.
std::vector<int> mcmList(const std::vector<ProcessorTopology::Mcm>& mcms) {
    std::vector<int> out;
    for (const ProcessorTopology::Mcm& m : mcms) {
        const std::vector<int> cpus = cpuList(m.cpus);
        out.push_back(m.id);
        out.push_back(static_cast<int>(cpus.size()));
        out.insert(out.end(), cpus.begin(), cpus.end());
    }
    return out;
}

bool readMcmList(const std::vector<int>& list, std::vector<ProcessorTopology::Mcm>& out) {
    std::vector<ProcessorTopology::Mcm> mcms;
    for (size_t pos = 0; pos < list.size();) {
        // Two numbers, id and count, must remain before either is read; a lone trailing id is
        // refused.
        if (mcms.size() >= static_cast<size_t>(kMaxParts) || list.size() - pos < 2) return false;
        ProcessorTopology::Mcm m;
        m.id = list[pos++];
        const int n = list[pos++];
        if (!readCpus(list, pos, n, m.cpus)) return false;
        // One module per id: lookups by id find the first.
        for (const ProcessorTopology::Mcm& k : mcms)
            if (k.id == m.id) return false;
        mcms.push_back(m);
    }
    // The adapters are read apart; a module that keeps its id keeps them.
    for (ProcessorTopology::Mcm& m : mcms) {
        for (const ProcessorTopology::Mcm& was : out)
            if (was.id == m.id) m.adapters = was.adapters;
    }
    // Modules absent from the new list disappear here together with their adapters.
    out = std::move(mcms);
    return true;
}

// Module 3 with adapters en0 and en1 gives "3:en0" and "3:en1"; a module without adapters leaves
// no entry.
std::vector<string> mcmAdapterList(const std::vector<ProcessorTopology::Mcm>& mcms) {
    std::vector<string> out;
    for (const ProcessorTopology::Mcm& m : mcms) {
        for (const string& a : m.adapters) {
            string entry(m.id);
            entry += ":";
            entry += a;
            out.push_back(entry);
        }
    }
    return out;
}

// The modules must already be in out, so readMcmList has to run first. This call replaces the
// adapters of every module, including those the list does not mention.
bool readMcmAdapterList(const std::vector<string>& list, std::vector<ProcessorTopology::Mcm>& out) {
    std::vector<std::vector<string>> adapters(out.size());
    for (const string& entry : list) {
        const std::string text = entry.c_str();
        // The split is at the first colon, so the adapter name may itself contain colons. An empty
        // id or an empty name is refused.
        const size_t colon = text.find(':');
        if (colon == std::string::npos || colon == 0 || colon + 1 >= text.size()) return false;
        int id = 0;
        for (size_t i = 0; i < colon; ++i) {
            const char c = text[i];
            // A minus sign counts only in first place and with something after it, so "-:en0" is
            // refused.
            const bool sign = i == 0 && c == '-' && colon > 1;
            if (!sign && (c < '0' || c > '9')) return false;
            if (sign) continue;
            // Tested before multiplying: from at most 100000000 the next step reaches at most
            // 1000000009, which fits a 32-bit int.
            if (id > 100000000) return false;
            id = id * 10 + (c - '0');
        }
        if (text[0] == '-') id = -id;
        // The size of out serves as the "not found" mark, since no index can equal it.
        size_t at = out.size();
        for (size_t k = 0; k < out.size(); ++k)
            if (out[k].id == id) at = k;
        if (at == out.size()) return false;
        adapters[at].push_back(string(text.substr(colon + 1).c_str()));
    }
    // Reached only when every entry was accepted, so a refused list leaves all the modules'
    // adapters as they were.
    for (size_t k = 0; k < out.size(); ++k) out[k].adapters = adapters[k];
    return true;
}

}  // namespace processor_wire
