/*
 * Keeps a machine's CPU bookkeeping as bit sets in which a set bit means a CPU in use: one set for
 * now, one per virtual space and one for the placement being weighed. Starting or ending a task,
 * or applying the required set, becomes setting or clearing bits through two shared helpers. The
 * fit test only reads these sets: it narrows the available CPUs, counts the tasks they carry, then
 * walks the positions to cut out usages. Required bits must be gathered before the ByRequirements
 * methods or the clash test can act on them.
 */
#include "cm/resources/cmCpuManager.h"

#include <algorithm>
#include <deque>

#include "cm/records/ProcessorFactories.h"
#include "cm/resources/cmMcmManager.h"
#include "cm/resources/cmPCoreManager.h"
#include "log/Log.h"
#include "model/CpuUsage.h"
#include "model/QwMachine.h"
#include "model/StepScheduleResult.h"
#include "model/VirtualSpaces.h"

namespace {

constexpr uint64_t kTrace = 0x40000000000ULL;  // entry and exit of the checks
constexpr const char* kLabel = "cmCpuManager::check_usage";

// The reference taken here passes to whoever ends up with the pointer and is given back by rel_ref
// under the same label.
CpuUsage* holdNew(const BitArray& cpus) {
    CpuUsage* u = new CpuUsage(cpus);
    u->get_ref(kLabel);
    return u;
}

}  // namespace

void cmCpuManager::registerProcessorFactories() {
    CpuManager::registerAlloc(allocCpuMgr);
    McmManager::registerAlloc(cmMcmManager::allocMcmMgr);
    PCoreManager::registerAlloc(cmPCoreManager::allocPCoreMgr);
    QwMcm::registerAlloc(cmMcm::allocMcm);
    QwPCore::registerAlloc(cmPCore::allocPCore);
}

void register_processor_factories() {
    cmCpuManager::registerProcessorFactories();
}

cmCpuManager* cmCpuManager::of(QwMachine* machine) {
    return machine ? dynamic_cast<cmCpuManager*>(machine->cpuManager()) : nullptr;
}

cmCpuManager::cmCpuManager() : last_released_cpu(-1) {
    used_cpus_.real().clearAll();
    VirtualSpaces* vs = used_cpus_.virtualSpaceSet();
    for (int i = 0; i < vs->count(); ++i) used_cpus_.space(i).clearAll();
}

// A usage numbered past the arrays grows them instead of failing.
void cmCpuManager::growTo(const CpuUsage* usage, bool requiredOnly) {
    const int n = usage->cpuBArray().size();
    // Gathering requirements touches no other set, so the required one may grow alone. Below, the
    // size of the real set stands for that of all the others.
    if (requiredOnly) {
        if (n >= used_cpus_.required().size()) used_cpus_.required().resize(n);
        return;
    }
    if (n <= used_cpus_.real().size()) return;
    used_cpus_.real().resize(n);
    for (int s = 0; s < used_cpus_.slotCount(); ++s) used_cpus_.slotSet(s).resize(n);
    used_cpus_.required().resize(n);
}

// The sets hold bits, not counts: when two usages both contain CPU 3, clearing either one leaves
// CPU 3 unused in the real set and in spaces 0..last.
void cmCpuManager::markReal(const BitArray& cpus, bool used) {
    VirtualSpaces* vs = used_cpus_.virtualSpaceSet();
    const int last = vs->last();
    if (used) {
        used_cpus_.real() |= cpus;
        for (int i = 0; i <= last; ++i) used_cpus_.space(i) |= cpus;
    } else {
        used_cpus_.real() -= cpus;
        for (int i = 0; i <= last; ++i) used_cpus_.space(i) -= cpus;
    }
}

void cmCpuManager::markVirtual(const BitArray& cpus, bool used) {
    VirtualSpaces* vs = used_cpus_.virtualSpaceSet();
    // Earlier spaces and the real set stay as they are: with current 2 and last 4, only spaces 2,
    // 3 and 4 change.
    for (int i = vs->current(); i <= vs->last(); ++i) {
        if (used)
            used_cpus_.space(i) |= cpus;
        else
            used_cpus_.space(i) -= cpus;
    }
}

void cmCpuManager::initializeRequirementsOnResources() {
    used_cpus_.required().clearAll();
}

void cmCpuManager::increaseRequirementsOnResources(CpuUsage* usage) {
    if (!usage) return;
    growTo(usage, true);
    used_cpus_.required() |= usage->cpuBArray();
}

void cmCpuManager::decreaseRequirementsOnResources(CpuUsage* usage) {
    if (!usage) return;
    growTo(usage, true);
    used_cpus_.required() -= usage->cpuBArray();
}

// A decrease of real or virtual resources sets bits, since fewer CPUs are left, and an increase
// clears them. For the required set it is the other way round.
void cmCpuManager::decreaseRealResources(CpuUsage* usage) {
    if (!usage) return;
    growTo(usage, false);
    markReal(usage->cpuBArray(), true);
}

void cmCpuManager::increaseRealResources(CpuUsage* usage) {
    if (!usage) return;
    growTo(usage, false);
    const int highest = usage->cpuBArray().lastSet();
    // The shared walk in check_usage starts after this CPU: releasing CPUs 2 and 5 stores 5, so it
    // begins at 6. An empty usage keeps the earlier value.
    if (highest >= 0) last_released_cpu = highest;
    markReal(usage->cpuBArray(), false);
}

void cmCpuManager::decreaseRealResourcesByRequirements() {
    markReal(BitArray(used_cpus_.required()), true);
}

// Unlike increaseRealResources, this leaves last_released_cpu alone, so the start of the shared
// walk does not move.
void cmCpuManager::increaseRealResourcesByRequirements() {
    markReal(BitArray(used_cpus_.required()), false);
}

void cmCpuManager::decreaseVirtualResourcesByRequirements() {
    markVirtual(BitArray(used_cpus_.required()), true);
}

void cmCpuManager::increaseVirtualResourcesByRequirements() {
    markVirtual(BitArray(used_cpus_.required()), false);
}

void cmCpuManager::initializeVirtualResources(int space) {
    if (space < 0) return;
    // Spaces have to be prepared in rising order, because each copies the one before: doing space
    // 2 ahead of space 1 would copy the old content of space 1.
    BitArray from = space == 0 ? used_cpus_.real() : used_cpus_.space(space - 1);
    used_cpus_.space(space) = from;
}

BitArray cmCpuManager::usedOverSpan() const {
    const VirtualSpaces* vs = used_cpus_.virtualSpaceSet();
    BitArray u(avail_cpus_.size());
    for (int i = vs->current(); i <= vs->last(); ++i) {
        if (const BitArray* s = used_cpus_.findSpace(i)) u |= *s;
    }
    return u;
}

bool cmCpuManager::test_schedule_with_requirements(CpuUsage* usage) const {
    const BitArray u = usedOverSpan();
    const BitArray& r = used_cpus_.required();
    BitArray c = usage ? usage->cpuBArray() : BitArray();
    // Any one overlap refuses the placement. With CPUs 0 and 1 used, CPU 2 required and a usage of
    // 2 and 3, the first two intersections are empty but the third holds CPU 2, so the result is
    // false.
    BitArray ur = u & BitArray(r);
    BitArray cu = c & u;
    BitArray cr = c & BitArray(r);
    if (dprintf_flag_is_set(dbg::PARAMS)) {
        dprintfx(dbg::PARAMS,
                 "AFNT #cmCpuManager# %s:  used_cpus = %s used_req_cpus = %s  used_cu_cpus = %s "
                 "req_cu_cpus %s \n",
                 __PRETTY_FUNCTION__, u.to_string().c_str(), ur.to_string().c_str(),
                 cu.to_string().c_str(), cr.to_string().c_str());
    }
    return ur.isEmpty() && cu.isEmpty() && cr.isEmpty();
}

int cmCpuManager::check_usage(const int& cpusPerTask, const int& minTasks, const int& maxTasks,
                              std::vector<CpuUsage*>& usages, const BitArray* allowed,
                              const int& mode) const {
    dprintfx(kTrace, "cmCpuManager::check_usage: Entered\n");
    const int p = cpusPerTask;
    const int q = minTasks;
    const int r = maxTasks;
    const int N = avail_cpus_.size();
    BitArray work(avail_cpus_);
    if (allowed) work &= *allowed;
    if (work.isEmpty()) {
        dprintfx(kTrace, "cmCpuManager::check_usage: Exiting(%d)\n", 92);
        return 0;
    }
    const bool consumable = isConsumableCpusEnabled();
    auto fitting = [&](const BitArray& w) {
        // Without consumable CPUs the count is no limit and maxTasks is taken as it is. Otherwise
        // only whole tasks count: 10 CPUs at 4 per task and a maximum of 5 give 2.
        if (!consumable || p == 0) return r;
        return std::min(r, w.count() / p);
    };

    int n = 0;
    // Mode 1 counts before the used CPUs are looked at, so running tasks do not lower the result.
    if (mode == 1) n = fitting(work);

    BitArray freeCpus = avail_cpus_ - usedOverSpan();
    if (mode == 0) {
        if (!consumable && p != 0) {
            // CPUs may be shared with running tasks: the free CPUs first,
            // then those in use, beginning just after the last released.
            BitArray spare = work & freeCpus;
            const int per = p > 0 ? p : 1;
            int t = spare.count() / per;
            int added = 0;
            int k = last_released_cpu + 1;
            for (int looked = 0; t < r && looked < kMaxPositions; ++looked) {
                if (k >= N) {
                    // With no release recorded the walk began at 0, so reaching the end means
                    // every position was seen. Otherwise it wraps and stops on coming back to the
                    // last released CPU.
                    if (last_released_cpu < 0) break;
                    k = 0;
                }
                if (k == last_released_cpu) break;
                if (work.test(k) && !spare.test(k)) {
                    spare.set(k);
                    // Borrowed CPUs are counted in groups of their own: 3 free CPUs at 2 per task
                    // give t = 1, and two busy ones must be added before t becomes 2.
                    if (++added % per == 0) ++t;
                }
                ++k;
            }
            if (t >= q) work = spare;
        } else if (consumable && p != 0) {
            work &= freeCpus;
        }
        n = fitting(work);
    }

    if (n < q) {
        // The message is stored only when the whole machine was asked about; a caller that tries
        // one subset after another gets just the 0.
        if (!allowed) {
            StepScheduleResult::storeMachineResult(
                815,
                "This machine cannot not meet the %s request of this step. The number of tasks "
                "meeting the requirement = %d, needed = %d.",
                "RSet/CPU", n, q);
        }
        dprintfx(kTrace, "cmCpuManager::check_usage: Exiting(%d)\n", 350);
        return 0;
    }
    if (p == 0) {
        // Tasks that ask for no CPU count each get the entire work set, which also keeps a zero p
        // out of the walk below.
        for (int i = 0; i < n; ++i) usages.push_back(holdNew(work));
        dprintfx(kTrace, "cmCpuManager::check_usage: Exiting(%d)\n", 350);
        return n;
    }

    if (dprintf_flag_is_set(dbg::PARAMS)) {
        dprintfx(dbg::PARAMS, "work_cpus_ba:%s,  real_used_cpus_ba:%s\n", work.to_string().c_str(),
                 used_cpus_.real().to_string().c_str());
    }
    // At a future space a task takes first the CPUs that are busy now and
    // free by then, leaving the idle ones to steps that can start now.
    const bool atV0 = used_cpus_.virtualSpaceSet()->current() == 0;
    const BitArray& realUsed = used_cpus_.real();
    BitArray direct;
    BitArray deferredSet;
    std::deque<CpuUsage*> deferred;
    int appended = 0;
    int j = 0;
    // The bound on positions ends the walk when p can never be reached, as with 2 shared CPUs and
    // 4 per task. Wrapping j costs no position, but N is above 0 here because an empty work set
    // has already returned.
    for (int looked = 0; appended < r && looked < kMaxPositions;) {
        if (j >= N) {
            if (!atV0) {
                const int d = direct.count();
                const int e = deferredSet.count();
                // Leftovers of both kinds may form one more task: with p = 4, busy CPUs 0 and 1
                // and idle CPUs 4, 5 and 6 give a usage of 0, 1, 4 and 5.
                if (d > 0 && e > 0 && d + e >= p) {
                    for (int c = deferredSet.firstSet(); c >= 0 && direct.count() < p;
                         c = deferredSet.firstSet(c + 1)) {
                        direct.set(c);
                    }
                    usages.push_back(holdNew(direct));
                    ++appended;
                }
                while (!deferred.empty() && appended < r) {
                    usages.push_back(deferred.front());
                    deferred.pop_front();
                    ++appended;
                }
                for (CpuUsage* u : deferred) u->rel_ref(kLabel);
                deferred.clear();
                direct.clearAll();
                deferredSet.clearAll();
            }
            // Consumable CPUs may be handed out once, so one pass is all they get; shared ones are
            // walked again until r usages exist.
            if (consumable || appended >= r) break;
            j = 0;
            continue;
        }
        ++looked;
        if (!work.test(j)) {
            ++j;
            continue;
        }
        if (atV0 || realUsed.test(j)) {
            direct.set(j);
            if (direct.count() == p) {
                usages.push_back(holdNew(direct));
                ++appended;
                direct.clearAll();
            }
        } else {
            deferredSet.set(j);
            if (deferredSet.count() == p) {
                deferred.push_back(holdNew(deferredSet));
                deferredSet.clearAll();
            }
        }
        ++j;
    }
    // The loop can stop in the middle of a pass once r usages exist, and the deferred ones not yet
    // handed over still hold a reference.
    for (CpuUsage* u : deferred) u->rel_ref(kLabel);
    dprintfx(kTrace, "cmCpuManager::check_usage: Exiting(%d)\n", 350);
    return n;
}
