/*
 * Decides how many tasks of a step a machine can place while keeping each task's CPUs, and where
 * asked its adapters, within the modules, and keeps per-module task counts as usages come and go.
 * The fit test first prepares usages and adapter counts for each module alone, then searches
 * combinations of modules, starting strict and relaxing only what the request merely prefers. Each
 * round takes from the prepared lists and lowers their counts, so later rounds see what is left.
 * CPU counting itself is passed on to the CPU or core manager. A shortfall ends in a separate step
 * that either accepts it as a missed preference or takes the new usages back.
 */
#include "cm/resources/cmMcmManager.h"

#include <algorithm>

#include "cm/resources/cmCpuManager.h"
#include "cm/resources/cmPCoreManager.h"
#include "log/Log.h"
#include "model/CpuUsage.h"
#include "model/QwMachine.h"
#include "model/RSetReq.h"
#include "model/StepScheduleResult.h"
#include "model/VirtualSpaces.h"
#include "util/Algorithms.h"

namespace {

constexpr uint64_t kTrace = 0x40000000000ULL;
constexpr const char* kLabel = "cmMcmManager::check_usage";
constexpr const char* kAffinity = "memory/adapter affinity";

// The code goes only to the trace and tells the exits apart; the caller sees just the result.
int exitWith(int code, int result) {
    dprintfx(kTrace, "cmMcmManager::check_usage: Exiting(%d)\n", code);
    return result;
}

// Every entry must be non-null and hold one reference for the list, as the usages from the CPU
// manager's check_usage do.
void releaseAll(std::vector<CpuUsage*>& usages) {
    for (CpuUsage* u : usages) u->rel_ref(kLabel);
    usages.clear();
}

bool noAdapterAffinity(int adp) {
    return adp == McmReq::ADP_NONE || adp == McmReq::UNCHANGED;
}

// The search passes its current, possibly relaxed requirement here, so a preferred affinity
// answers false while it is still being tried as required.
bool prefers(const McmReq& c) {
    return c.memoryAffinity() == McmReq::MEM_PREFERRED ||
           c.adapterAffinity() == McmReq::ADP_PREFERRED;
}

// A module without an entry reads as 0 and, unlike with operator[], no entry is added.
int countOf(const cmMcmManager::Counts& counts, int id) {
    auto it = counts.find(id);
    return it == counts.end() ? 0 : it->second;
}

// The search's next relaxation of a preferred affinity: the adapters' first,
// then the memory's, then the adapters' dropped. False when none is left.
bool relaxPreference(const McmReq& req, McmReq& c) {
    // With both affinities preferred, the pair (adapter, memory) goes from required/required to
    // preferred/required, preferred/preferred and none/preferred, and the next call returns false.
    // The original request is consulted each time, so an affinity that was truly required is never
    // loosened.
    if (req.adapterAffinity() == McmReq::ADP_PREFERRED &&
        c.adapterAffinity() == McmReq::ADP_REQUIRED) {
        c.setAdapterAffinity(McmReq::ADP_PREFERRED);
    } else if (req.memoryAffinity() == McmReq::MEM_PREFERRED &&
               c.memoryAffinity() == McmReq::MEM_REQUIRED) {
        c.setMemoryAffinity(McmReq::MEM_PREFERRED);
    } else if (req.adapterAffinity() == McmReq::ADP_PREFERRED &&
               c.adapterAffinity() == McmReq::ADP_PREFERRED) {
        c.setAdapterAffinity(McmReq::ADP_NONE);
    } else {
        return false;
    }
    return true;
}

}  // namespace

const char* smtStateName(int state) {
    switch (state) {
        case 0:
            return "SMT_DISABLED";
        case 1:
            return "SMT_ENABLED";
        case 2:
            return "SMT_NOT_SUPPORT";
        case 3:
            return "SMT_ENABLED_BOUND";
        default:
            return "SMT_UNKNOWN";
    }
}

string cmMcm::text(bool consumableCpus, const BitArray& used) const {
    // With consumable CPUs the module is described by its number of running tasks; otherwise by
    // those of its own CPUs that are in the used set.
    if (consumableCpus) {
        string out("Tasks Running = ");
        out += string(taskCount().getReal());
        return out;
    }
    return (cpus() & used).to_string();
}

// What a fit test shares between its steps.
struct cmMcmManager::Collect {
    std::vector<RSetUsage*>& out;
    Counts& cpuTasks;
    UsageLists& lists;
    Counts& adpTasks;
    std::vector<CpuUsage*>& spanning;
    BitArray& taken;
    // The combination and the requirement are references to the search's own variables, so moving
    // to other modules or relaxing an affinity shows here without a rebuild. The struct must
    // therefore not outlive check_usage.
    const std::vector<int>& combo;
    const McmReq& c;
    int mode;
    bool consumable;
};

cmMcmManager* cmMcmManager::of(QwMachine* machine) {
    return machine ? dynamic_cast<cmMcmManager*>(machine->mcmManager()) : nullptr;
}

cmCpuManager* cmMcmManager::cpuManager() const {
    return cmCpuManager::of(machine_);
}

cmPCoreManager* cmMcmManager::pcoreManager() const {
    return cmPCoreManager::of(machine_);
}

// A usage that crosses modules counts as one task in each of them: with modules of CPUs 0-3 and
// 4-7, a usage of 3 and 4 calls fn twice. Undoing a change needs the same CPUs, or the counts
// drift apart. A null usage touches nothing.
template <class Fn>
void cmMcmManager::eachTouched(CpuUsage* usage, Fn fn) {
    if (!usage) return;
    for (QwMcm* m : mcms_) {
        if (m->cpus().intersects(usage->cpuBArray())) fn(*m);
    }
}

void cmMcmManager::initializeRequirementsOnResources() {
    for (QwMcm* m : mcms_) m->taskCount().resetRequirement();
}

void cmMcmManager::increaseRequirementsOnResources(CpuUsage* usage) {
    eachTouched(usage, [](QwMcm& m) { m.taskCount().increaseRequirement(1); });
}

void cmMcmManager::decreaseRequirementsOnResources(CpuUsage* usage) {
    eachTouched(usage, [](QwMcm& m) { m.taskCount().decreaseRequirement(1); });
}

// Free resources shrink as tasks start, so this decrease raises the count of running tasks, and
// increaseRealResources lowers it.
void cmMcmManager::decreaseRealResources(CpuUsage* usage) {
    eachTouched(usage, [](QwMcm& m) { m.taskCount().increaseReal(1); });
}

void cmMcmManager::increaseRealResources(CpuUsage* usage) {
    eachTouched(usage, [](QwMcm& m) { m.taskCount().decreaseReal(1); });
}

void cmMcmManager::increaseRealResourcesByRequirements() {
    for (QwMcm* m : mcms_) m->taskCount().increaseRealResourcesByRequirements();
}

void cmMcmManager::decreaseRealResourcesByRequirements() {
    for (QwMcm* m : mcms_) m->taskCount().decreaseRealResourcesByRequirements();
}

void cmMcmManager::increaseVirtualResourcesByRequirements() {
    for (QwMcm* m : mcms_) m->taskCount().increaseVirtualResourcesByRequirements();
}

void cmMcmManager::decreaseVirtualResourcesByRequirements() {
    for (QwMcm* m : mcms_) m->taskCount().decreaseVirtualResourcesByRequirements();
}

void cmMcmManager::initializeVirtualResources(int space) {
    for (QwMcm* m : mcms_) m->taskCount().resetVirtual(space);
}

// Passes a minimum of 1, so 0 comes back only when not a single task fits. Since the CPU manager
// gets an allowed set, a module that falls short stores no message against the machine.
int cmMcmManager::countTasks(const McmReq& req, int maxTasks, std::vector<CpuUsage*>& usages,
                             const BitArray* allowed, int mode) const {
    cmCpuManager* cpu = cpuManager();
    if (!cpu) return 0;
    const PCoreReq& p = req.pcoreReq();
    if (!p.requested()) return cpu->check_usage(req.cpuReq(), 1, maxTasks, usages, allowed, mode);
    const int smt = machine_ ? machine_->get_smt_state() : 2;
    cmPCoreManager* cores = pcoreManager();
    // Core placement is used when SMT is on (states 1 and 3) or CPUs per core are given, and a
    // core manager exists. Otherwise a core request is counted as plain CPUs through countPerTask.
    if ((smt == 1 || smt == 3 || p.cpusPerCore() != 0) && cores) {
        int found = 0;
        return cores->check_usage(p, 1, maxTasks, usages, allowed, mode, found);
    }
    return cpu->check_usage(p.countPerTask(), 1, maxTasks, usages, allowed, mode);
}

// The tasks the module's adapters can serve near it: what the request's
// adapter has free on the module's adapters (windows on a switch adapter).
int cmMcmManager::adapterTasks(const McmReq& req, int maxTasks, const QwMcm& mcm, int mode) const {
    // An empty adapter request gives 0, not the maximum, so where adapter affinity counts, the
    // smaller of CPU and adapter tasks becomes 0 as well.
    if (req.adpReq().empty()) return 0;
    if (!machine_) return 0;
    const McmAdapterReq adp = req.adpReq();
    return affinityAdapterTasks(*machine_, &adp, maxTasks, mcm.adapterNames(), mode);
}

void cmMcmManager::mcmsCpuArray(std::vector<int>::const_iterator first,
                                std::vector<int>::const_iterator last, BitArray& out) const {
    cmCpuManager* cpu = cpuManager();
    out = BitArray(cpu ? cpu->availCpusBArray().size() : 0);
    for (auto it = first; it != last; ++it) {
        // An id that names no module adds no CPUs. Whatever out held before has been replaced.
        if (QwMcm* m = getMCM(*it)) out |= m->cpus();
    }
}

void cmMcmManager::mcmsAdpList(std::vector<int>::const_iterator first,
                               std::vector<int>::const_iterator last,
                               std::vector<string>& out) const {
    out.clear();
    // A sorted copy makes the adapter order follow the module ids, whatever order the combination
    // has, and leaves the caller's ids alone.
    std::vector<int> ids(first, last);
    std::sort(ids.begin(), ids.end());
    for (int id : ids) {
        for (QwMcm* m : mcms_) {
            if (m->mcmId() != id) continue;
            out.insert(out.end(), m->adapterNames().begin(), m->adapterNames().end());
        }
    }
}

void cmMcmManager::sortMcmCpusbyUsedCpu(std::list<QwMcm*>& out) const {
    cmCpuManager* cpu = cpuManager();
    const BitArray used = cpu ? cpu->usedCpusBArray() : BitArray();
    std::vector<QwMcm*> sorted(mcms_.begin(), mcms_.end());
    // Modules with the most used CPUs come first, and the stable sort keeps ties in machine order:
    // used counts of 1, 3 and 3 give the second, the third, then the first.
    std::stable_sort(sorted.begin(), sorted.end(), [&](const QwMcm* a, const QwMcm* b) {
        return (a->cpus() & used).count() > (b->cpus() & used).count();
    });
    out.insert(out.end(), sorted.begin(), sorted.end());
}

// The lists are filled once per fit test, with up to maxTasks usages for each module. Later rounds
// only take from their fronts, so the usages from an earlier call have to be released before the
// maps are refilled.
void cmMcmManager::createSingleMcmUsages(const std::list<QwMcm*>& order, Counts& cpuTasks,
                                         UsageLists& lists, Counts& adpTasks, const McmReq& req,
                                         const int& maxTasks, const int& mode) const {
    cpuTasks.clear();
    deleteSingleMcmUsages(lists);
    adpTasks.clear();
    for (QwMcm* m : order) {
        const int id = m->mcmId();
        std::vector<int> one{id};
        BitArray cpus;
        mcmsCpuArray(one.begin(), one.end(), cpus);
        std::vector<CpuUsage*>& list = lists[id];
        cpuTasks[id] = countTasks(req, maxTasks, list, &cpus, mode);
        // Adapter counts are left out when they play no part; readers then get 0 through countOf.
        if (!noAdapterAffinity(req.adapterAffinity()))
            adpTasks[id] = adapterTasks(req, maxTasks, *m, mode);
    }
}

int cmMcmManager::checkSingleMcmUsages(const std::vector<int>& combo, const Counts& cpuTasks,
                                       const Counts& adpTasks, const McmReq& req) const {
    int64_t cpu = 0;
    int64_t adp = 0;
    for (int id : combo) {
        cpu += countOf(cpuTasks, id);
        adp += countOf(adpTasks, id);
    }
    // Sums are kept in 64 bits because each module may count up to maxTasks, and are capped to fit
    // an int. CPU tasks of 3 + 2 and adapter tasks of 1 + 3 give min(5, 4) = 4.
    int64_t k = noAdapterAffinity(req.adapterAffinity()) ? cpu : std::min(cpu, adp);
    return static_cast<int>(std::min<int64_t>(k, 2147483647));
}

int cmMcmManager::check_createMultiMcmsUsages(std::vector<CpuUsage*>& spanning, const BitArray& taken,
                                              const std::vector<int>& combo, const McmReq& req,
                                              const int& maxTasks, const int& mode) const {
    // Tasks may cross modules only once the search has relaxed to a preference; while either
    // affinity is still required this adds nothing.
    if (req.memoryAffinity() == McmReq::MEM_REQUIRED ||
        req.adapterAffinity() == McmReq::ADP_REQUIRED || !prefers(req)) {
        return 0;
    }
    BitArray cpus;
    mcmsCpuArray(combo.begin(), combo.end(), cpus);
    // Removing the CPUs already handed out keeps earlier groups' CPUs out of the new usages. These
    // can still overlap the single-module usages of the same combination, which collectMcmUsages
    // sorts out.
    cpus -= taken;
    releaseAll(spanning);
    const int n = countTasks(req, maxTasks, spanning, &cpus, mode);
    for (CpuUsage* u : spanning) {
        std::vector<int> ids;
        getMcmIds(u, ids);
        // Each spanning usage records all the modules it touches, whereas a single-module usage
        // gets its one id when it is collected.
        u->addMcmIds(ids);
    }
    return n;
}

int cmMcmManager::collectMcmUsages(Collect& c, int k) const {
    const bool adpCount = !noAdapterAffinity(c.c.adapterAffinity());
    int64_t sumCpu = 0;
    int64_t sumAdp = 0;
    for (int id : c.combo) {
        sumCpu += countOf(c.cpuTasks, id);
        sumAdp += countOf(c.adpTasks, id);
    }
    int64_t n = sumCpu;
    // A preferred adapter affinity does not limit the CPU tasks here; only a required one does.
    // With CPU tasks 5, adapter tasks 2 and k = 4, n is 2 when required and 4 when preferred.
    if (c.c.adapterAffinity() == McmReq::ADP_REQUIRED) n = std::min(n, sumAdp);
    n = std::min<int64_t>(n, k);

    std::vector<CpuUsage*> gathered;
    int cpuTaken = 0;
    int adpTaken = 0;
    for (int id : c.combo) {
        if (cpuTaken >= n) break;
        std::vector<CpuUsage*>& list = c.lists[id];
        int& count = c.cpuTasks[id];
        while (cpuTaken < n && count > 0) {
            if (!list.empty()) {
                // The list's reference moves along with the pointer into gathered, so the usage
                // must leave the list, or it would be released twice.
                CpuUsage* u = list.front();
                list.erase(list.begin());
                u->addMcmId(id);
                if (c.consumable) c.taken |= u->cpuBArray();
                gathered.push_back(u);
            } else if (c.mode == 0) {
                // In mode 0 every counted task needs a usage, so an empty list ends this module.
                // In mode 1 only the number matters and counting goes on without usages.
                break;
            }
            ++cpuTaken;
            --count;
        }
        if (adpCount) {
            int& adp = c.adpTasks[id];
            // Adapter tasks are charged against n for the whole combination, not against the CPU
            // tasks this module gave, so an early module may cover tasks placed on a later one.
            while (adpTaken < n) {
                if (c.mode == 0 && adp <= 0) break;
                --adp;
                ++adpTaken;
            }
        }
    }
    // Spanning usages only fill what the single modules left open. One that is surplus or shares a
    // consumable CPU with an earlier group is released at once, so the list can be cleared without
    // leaking.
    for (CpuUsage* u : c.spanning) {
        if (cpuTaken >= k || (c.consumable && u->cpuBArray().intersects(c.taken))) {
            u->rel_ref(kLabel);
            continue;
        }
        // Spanning CPUs are taken too, so that a later group cannot hand
        // them out a second time.
        if (c.consumable) c.taken |= u->cpuBArray();
        gathered.push_back(u);
        ++cpuTaken;
    }
    c.spanning.clear();
    if (adpCount) {
        // The spanning tasks need adapters too, so charging goes on from n up to k with what the
        // modules still have.
        for (int id : c.combo) {
            int& adp = c.adpTasks[id];
            while (adpTaken < k && adp > 0) {
                --adp;
                ++adpTaken;
            }
        }
        // Required adapters cut the result to the tasks that have both: 3 CPU tasks with 2 adapter
        // tasks give 2. A preference keeps all 3.
        k = c.c.adapterAffinity() == McmReq::ADP_REQUIRED ? std::min(adpTaken, cpuTaken) : cpuTaken;
    } else {
        k = cpuTaken;
    }
    size_t next = 0;
    if (c.mode == 0 && k > 0) {
        for (int i = 0; i < k; ++i) {
            CpuUsage* u = next < gathered.size() ? gathered[next++] : nullptr;
            c.out.push_back(new RSetUsage(u));
            // The reference is dropped only after the wrapper is built; released earlier, the
            // usage could be gone before the constructor sees it.
            if (u) u->rel_ref(kLabel);
        }
    }
    // Left over are the usages beyond k, and in mode 1 all of them, as that mode hands none out.
    for (; next < gathered.size(); ++next) gathered[next]->rel_ref(kLabel);
    return k;
}

int cmMcmManager::getNextSingleMcmCombination(std::vector<int>& ids, std::vector<int>& combo) const {
    if (combo.size() != 1) return 0;
    auto it = std::find(ids.begin(), ids.end(), combo[0]);
    // At the last module the combination stays unchanged, which the spreading test in check_usage
    // relies on when it compares it with ids.back().
    if (it == ids.end() || std::next(it) == ids.end()) return 0;
    combo[0] = *std::next(it);
    return 1;
}

int cmMcmManager::getNextMultiMcmCombination(std::vector<int>& ids, std::vector<int>& combo) const {
    // At space 0 both lists are put in id order. At later spaces ids keeps the order with the most
    // used modules first, so larger groups start from those.
    if (virtual_spaces().current() == 0) {
        std::sort(ids.begin(), ids.end());
        std::sort(combo.begin(), combo.end());
    }
    const int k = static_cast<int>(combo.size());
    if (k >= 1 && next_combination(ids.begin(), ids.end(), combo.begin(), combo.end(), k)) return 1;
    if (static_cast<int>(ids.size()) > k) {
        // When a size is used up, the next one starts with the first modules: after the last
        // single of 0, 1 and 2 comes the pair 0 and 1. With all modules already in the group the
        // search of groups ends.
        combo.assign(ids.begin(), ids.begin() + k + 1);
        return 1;
    }
    return 0;
}

string cmMcmManager::determineLackingResource(const McmReq& req, const Counts& cpuTasks,
                                              const Counts& adpTasks) const {
    // The counts are those left after the search, so zero everywhere can mean used up as well as
    // never available.
    auto allZero = [this](const Counts& counts) {
        for (QwMcm* m : mcms_) {
            if (countOf(counts, m->mcmId()) != 0) return false;
        }
        return true;
    };
    const bool cpuLacks = req.memoryAffinity() == McmReq::MEM_REQUIRED && allZero(cpuTasks);
    if (req.adapterAffinity() == McmReq::ADP_REQUIRED && allZero(adpTasks)) {
        return cpuLacks ? "memory/adapter affinity(cpu & adapter)" : "memory/adapter affinity(adp)";
    }
    return cpuLacks ? "memory/adapter affinity(cpu)" : kAffinity;
}

void cmMcmManager::deleteSingleMcmUsages(UsageLists& lists) const {
    for (auto& [id, list] : lists) releaseAll(list);
    lists.clear();
}

// Capacity only: nothing binds the tasks to modules, so the CPU or core
// manager counts the tasks the machine's CPUs take.
int cmMcmManager::capacityTasks(const McmReq& req, int max, int mode, int smt) const {
    // There is no null check because check_usage comes here only when consumable is set, and that
    // already needs a CPU manager.
    cmCpuManager* cpu = cpuManager();
    cmPCoreManager* cores = pcoreManager();
    const PCoreReq& p = req.pcoreReq();
    std::vector<CpuUsage*> scratch;
    int met = 0;
    if (!p.requested()) {
        met = cpu->check_usage(req.cpuReq(), 1, max, scratch, nullptr, mode);
    } else if (smt == 2 && p.cpusPerCore() == 0) {
        met = cpu->check_usage(p.countPerTask(), 1, max, scratch, nullptr, mode);
    } else {
        int found = 0;
        met = cores ? cores->check_usage(p, 1, max, scratch, nullptr, mode, found) : 0;
    }
    // Only the number is wanted, so the usages made on the way are released at once.
    releaseAll(scratch);
    return met;
}

int cmMcmManager::check_usage(const McmReq& req, const int& minTasks, const int& maxTasks,
                              std::vector<RSetUsage*>& usages, const cmMcm*, const int& mode,
                              int& met, int& level) const {
    dprintfx(kTrace, "cmMcmManager::check_usage: Entered\n");
    const int min = minTasks;
    const int max = maxTasks;
    cmCpuManager* cpu = cpuManager();
    cmPCoreManager* cores = pcoreManager();
    const int smt = machine_ ? machine_->get_smt_state() : 2;
    const int d = cores ? cores->getSiblingCnt() : 0;
    const bool consumable =
        req.rset() && req.rset()->cpuReq(d) != 0 && cpu && cpu->isConsumableCpusEnabled();

    // Asking about an empty machine with nothing strictly required needs no search by module.
    // Without consumable CPUs nothing limits the tasks, so met is the full maximum; no usages are
    // appended and level is left as it was.
    if (mode == 1 && req.memoryAffinity() != McmReq::MEM_REQUIRED &&
        req.adapterAffinity() != McmReq::ADP_REQUIRED) {
        met = consumable ? capacityTasks(req, max, mode, smt) : max;
        return exitWith(175, met > 0 ? 0 : -1);
    }

    // Usages already in the vector belong to earlier work; a refusal deletes only those from this
    // index on.
    const size_t start = usages.size();
    BitArray taken(cpu ? cpu->availCpusBArray().size() : 0);
    std::list<QwMcm*> order;
    const bool atV0 = virtual_spaces().current() == 0;
    if (atV0)
        order.assign(mcms_.begin(), mcms_.end());
    else
        sortMcmCpusbyUsedCpu(order);
    Counts cpuTasks;
    Counts adpTasks;
    UsageLists lists;
    createSingleMcmUsages(order, cpuTasks, lists, adpTasks, req, max, mode);
    if (atV0) order.sort([](const QwMcm* a, const QwMcm* b) { return *a < *b; });
    std::vector<int> ids;
    for (QwMcm* m : order) ids.push_back(m->mcmId());
    int64_t total = 0;
    for (auto& [id, n] : cpuTasks) total += n;
    // Taken before the search, which lowers the counts as it hands tasks out. refuseShortfall uses
    // it to tell a lack of CPUs from a lack of affinity.
    const int T = static_cast<int>(std::min<int64_t>(total, 2147483647));

    // The search starts strict and relaxes.
    McmReq c = req;
    if (!noAdapterAffinity(c.adapterAffinity())) c.setAdapterAffinity(McmReq::ADP_REQUIRED);
    // When neither affinity is asked for, or both are unchanged, memory stays as requested. In any
    // other case it starts as required, even if only the adapters matter.
    const bool memUnchanged =
        (req.memoryAffinity() == McmReq::MEM_NONE && req.adapterAffinity() == McmReq::ADP_NONE) ||
        (req.memoryAffinity() == McmReq::UNCHANGED && req.adapterAffinity() == McmReq::UNCHANGED);
    if (!memUnchanged) c.setMemoryAffinity(McmReq::MEM_REQUIRED);

    met = 0;
    int preferred = 0;
    int f = 0;
    std::vector<int> combo;
    if (!ids.empty()) combo.push_back(ids.front());
    std::vector<CpuUsage*> spanning;
    Collect col{usages, cpuTasks, lists, adpTasks, spanning, taken, combo, c, mode, consumable};
    const bool spread = req.taskSpreading() == McmReq::SPREAD;
    while (!combo.empty()) {
        int k = checkSingleMcmUsages(combo, cpuTasks, adpTasks, c);
        // Crossing modules is tried only if the group's own tasks leave room below max, and a
        // single module has nothing to cross to.
        if (prefers(c) && met + k < max && combo.size() > 1)
            k += check_createMultiMcmsUsages(spanning, taken, combo, c, max, mode);
        if (k >= 1) {
            // Spreading takes one task from each module per turn: 5 tasks over 3 modules with room
            // end up as 2, 2 and 1.
            if (spread && combo.size() == 1) k = 1;
            k = std::min(k, max - met);
            k = collectMcmUsages(col, k);
        } else {
            k = 0;
        }
        // A module that gave no task in the end counts as failed, so that a
        // turn of spreading that places nothing is the last.
        if (k > 0) {
            // Tasks placed under a relaxed affinity are counted apart. If 1 of 4 tasks needed
            // that, level becomes -1; with all placed strictly it is 0.
            if (prefers(c) || (req.adapterAffinity() == McmReq::ADP_PREFERRED &&
                               c.adapterAffinity() == McmReq::ADP_NONE)) {
                preferred += k;
            }
            // A success offsets a failure, so f reaches the number of modules only when every
            // module of a turn failed. With 3 modules, one success and two failures give 1, and
            // another turn follows.
            --f;
            met += k;
        } else {
            ++f;
        }
        releaseAll(spanning);
        if (met >= max) break;

        if (combo.size() == 1 && getNextSingleMcmCombination(ids, combo)) continue;
        if (spread && combo.size() == 1 && combo[0] == ids.back() &&
            f < static_cast<int>(ids.size())) {
            // Another turn, one task per module.
            combo.assign(1, ids.front());
            f = 0;
            continue;
        }
        if (prefers(c) && ids.size() >= 2) {
            // Groups do not run through every size: with five modules the search goes from singles
            // to pairs, then one group of three, then all five, which keeps the number of fit
            // tests small.
            if (combo.size() < 3) {
                if (getNextMultiMcmCombination(ids, combo)) continue;
            } else if (ids.size() > combo.size()) {
                combo = ids;
                continue;
            }
        }
        if (!relaxPreference(req, c)) break;
        // Each relaxation begins again at the first module, with the counts and taken CPUs of the
        // stricter rounds still in force, so tasks already placed are kept.
        combo.assign(1, ids.front());
        f = 0;
    }
    // Usages that were prepared but not collected still hold their references.
    deleteSingleMcmUsages(lists);
    level = -preferred;
    if (dprintf_flag_is_set(dbg::PARAMS)) {
        dprintfx(dbg::PARAMS, "MCM Cpu Usage:\n");
        for (size_t i = start; i < usages.size(); ++i) {
            CpuUsage* u = usages[i]->cpuUsage();
            dprintfx(dbg::PARAMS, "CPUS Count: %d\n", u ? u->cpuCnt() : 0);
            dprintfx(dbg::PARAMS, "%s\n", u ? string(*u).c_str() : "");
        }
    }
    const char* mname = machine_ ? machine_->name().c_str() : "";
    if (met >= min) {
        dprintfx(dbg::DISPATCH,
                 "AFNT:#McmManager# finished checking mcm resources on %s, total_insts_met %d \n",
                 mname, met);
        return exitWith(438, 0);
    }
    return refuseShortfall(req, cpuTasks, adpTasks, combo.size(), min, T, smt, usages, start, met,
                           level);
}

// Fewer tasks fit than the request needs: a preference alone lets the step
// run here anyway; a requirement takes back the usages made and says why.
int cmMcmManager::refuseShortfall(const McmReq& req, const Counts& cpuTasks, const Counts& adpTasks,
                                  size_t comboSize, int min, int T, int smt,
                                  std::vector<RSetUsage*>& usages, size_t start, int& met,
                                  int& level) const {
    const PCoreReq& p = req.pcoreReq();
    const char* mname = machine_ ? machine_->name().c_str() : "";
    const string lacking = determineLackingResource(req, cpuTasks, adpTasks);
    // This replaces the level from the search: if neither CPUs nor adapters can be named as
    // lacking, it becomes the size of the last group tried, otherwise 0.
    level = lacking == kAffinity ? static_cast<int>(comboSize) : 0;
    // A shortfall is accepted only if one affinity is preferred, the other is not required and no
    // cores are requested. The usages made so far and met then stay, and the result is 0.
    const bool onlyPreferred = ((req.memoryAffinity() == McmReq::MEM_PREFERRED &&
                                 req.adapterAffinity() != McmReq::ADP_REQUIRED) ||
                                (req.adapterAffinity() == McmReq::ADP_PREFERRED &&
                                 req.memoryAffinity() != McmReq::MEM_REQUIRED)) &&
                               !p.requested();
    if (onlyPreferred) {
        StepScheduleResult::storeMachineResult(
            814,
            "The \" %s \"  preference of this job step cannot be satisfied on this machine. The "
            "resource preference can be satisfied for only %d of the %d tasks requested. This job "
            "step can run on this machine because the request is a preference. The SMT status for "
            "this machine is \" %s \". \n",
            lacking.c_str(), 0, min, smtStateName(smt));
        dprintfx(dbg::DISPATCH,
                 "AFNT:#McmManager# finished checking mcm resources on %s, total_insts_met %d \n",
                 mname, met);
        return exitWith(438, 0);
    }
    for (size_t i = start; i < usages.size(); ++i) delete usages[i];
    usages.resize(start);
    StepScheduleResult::storeMachineResult(
        815,
        "The \" %s \"  requirement of this job step cannot be satisfied by this machine. The "
        "resource requirement can be satisfied for only %d of the %d tasks requested. The SMT "
        "status for this machine is \" %s \". \n",
        lacking.c_str(), 0, min, smtStateName(smt));
    int reason = -1;
    // T counts the CPU tasks before the search. With min = 4, T = 3 means too few CPUs and T = 0
    // none free, while T = 6 means the CPUs sufficed and affinity or adapters did not.
    if (T < min && T > 0) {
        dprintfx(dbg::DISPATCH,
                 "AFNT:#McmManager# FAIL on machine %s! CPU resource is not sufficient, %d (can "
                 "provid) < %d (minimal required).\n",
                 mname, met, min);
        reason = -1;
    } else if (T == 0) {
        dprintfx(dbg::DISPATCH, "AFNT:#McmManager# FAIL on machine %s! NO free CPU resource.\n", mname);
        reason = -2;
    } else if (req.adpReqName() == "sn_single") {
        dprintfx(dbg::DISPATCH,
                 "AFNT:#McmManager# FAIL on machine %s! CPU resource is sufficient, try next "
                 "fabric.\n",
                 mname);
        // The only positive result: it sets this case apart from the other failures, so that the
        // caller can go on to another fabric.
        reason = 1;
    } else {
        dprintfx(dbg::DISPATCH, "AFNT:#McmManager# FAIL on machine %s! CPU resource is sufficient. (%s)\n",
                 mname, req.adpReqName().empty() ? "<NULL>" : req.adpReqName().c_str());
        reason = -1;
    }
    // Cleared after the messages above have used it, to match the usages just deleted.
    met = 0;
    return exitWith(431, reason);
}
