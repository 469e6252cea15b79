/*
 * Keeps task counts on processor cores and works out how many tasks of a step can be placed on
 * them. The counting methods find the cores a usage touches and move the running count, plus the
 * exclusive count for strict requests, so raising and lowering must be done with the same usage
 * and request. The fit test check_usage rules out impossible requests first, then lets
 * candidateCores pick and order the cores and fitOnCores try combinations of them, with the CPU
 * manager handing out the CPUs. If too few tasks fit, what was gathered is released and, where the
 * request permits, the CPU manager is asked again without regard to cores.
 */
#include "cm/resources/cmPCoreManager.h"

#include <algorithm>
#include <deque>

#include "cm/resources/cmCpuManager.h"
#include "log/Log.h"
#include "model/CpuUsage.h"
#include "model/QwMachine.h"
#include "model/RSetReq.h"
#include "model/StepScheduleResult.h"
#include "model/VirtualSpaces.h"
#include "util/Algorithms.h"

namespace {

constexpr uint64_t kTrace = 0x40000000000ULL;
constexpr const char* kAff = "processor core affinity";
// The arguments are the requirement's name, the reason, the tasks that fit and the tasks asked
// for, in that order. kTextB differs only in the spacing before its last sentence.
constexpr const char* kTextA =
    "The \" %s \"  requirement of this job step cannot be satisfied on this machine because of  "
    "the following reason : \" %s \".  The resource requirement can be satisfied for only %d of "
    "the %d tasks requested.\n";
constexpr const char* kTextB =
    "The \" %s \"  requirement of this job step cannot be satisfied on this machine because of  "
    "the following reason : \" %s \". The resource requirement can be satisfied for only %d of "
    "the %d tasks requested.\n";

// The code goes to the trace only; the caller of check_usage gets the result.
int exitWith(int code, int result) {
    dprintfx(kTrace, "cmPCoreManager::check_usage: Exiting(%d)\n", code);
    return result;
}

// Drops one reference on each usage from the given index on and cuts the vector there. Entries
// before it were in the vector when check_usage was called and stay untouched.
void releaseFrom(std::vector<CpuUsage*>& usages, size_t from) {
    for (size_t i = from; i < usages.size(); ++i) usages[i]->rel_ref("cmPCoreManager::check_usage");
    usages.resize(from);
}

}  // namespace

string cmPCore::text(bool consumableCpus, const BitArray& used) const {
    if (consumableCpus) {
        string out("Tasks Running = ");
        out += string(runningTasks().getReal());
        return out;
    }
    return (cpus() & used).to_string();
}

// Null without a machine, and also when the machine's core manager is of another class.
cmPCoreManager* cmPCoreManager::of(QwMachine* machine) {
    return machine ? dynamic_cast<cmPCoreManager*>(machine->pcoreManager()) : nullptr;
}

cmCpuManager* cmPCoreManager::cpuManager() const {
    return cmCpuManager::of(machine_);
}

// Calls fn once per core that shares at least one CPU with the usage, however many they share.
// With cores 0-3 and 4-7, a usage on CPUs 2, 3 and 4 counts as one task on both cores. A null
// usage changes nothing.
template <class Fn>
void cmPCoreManager::eachTouched(CpuUsage* usage, Fn fn) {
    if (!usage) return;
    for (QwPCore* c : cores_) {
        if (c->cpus().intersects(usage->cpuBArray())) fn(*c);
    }
}

void cmPCoreManager::initializeRequirementsOnResources() {
    for (QwPCore* c : cores_) {
        c->runningTasks().resetRequirement();
        c->exclusiveTasks().resetRequirement();
    }
}

void cmPCoreManager::increaseRequirementsOnResources(CpuUsage* usage, const PCoreReq& req) {
    const bool strict = req.strict();
    eachTouched(usage, [&](QwPCore& c) {
        c.runningTasks().increaseRequirement(1);
        if (strict) c.exclusiveTasks().increaseRequirement(1);
    });
}

// The request must be as strict as the one the requirement was raised with, or the exclusive count
// drifts away from the running count.
void cmPCoreManager::decreaseRequirementsOnResources(CpuUsage* usage, const PCoreReq& req) {
    const bool strict = req.strict();
    eachTouched(usage, [&](QwPCore& c) {
        c.runningTasks().decreaseRequirement(1);
        if (strict) c.exclusiveTasks().decreaseRequirement(1);
    });
}

// The name speaks of resources, the counters of tasks: taking resources away raises the real task
// counts, and increaseRealResources lowers them again.
void cmPCoreManager::decreaseRealResources(CpuUsage* usage, const PCoreReq& req) {
    const bool strict = req.strict();
    eachTouched(usage, [&](QwPCore& c) {
        c.runningTasks().increaseReal(1);
        if (strict) c.exclusiveTasks().increaseReal(1);
    });
}

void cmPCoreManager::increaseRealResources(CpuUsage* usage, const PCoreReq& req) {
    const bool strict = req.strict();
    eachTouched(usage, [&](QwPCore& c) {
        c.runningTasks().decreaseReal(1);
        if (strict) c.exclusiveTasks().decreaseReal(1);
    });
}

void cmPCoreManager::increaseRealResourcesByRequirements() {
    for (QwPCore* c : cores_) {
        c->runningTasks().increaseRealResourcesByRequirements();
        c->exclusiveTasks().increaseRealResourcesByRequirements();
    }
}

void cmPCoreManager::decreaseRealResourcesByRequirements() {
    for (QwPCore* c : cores_) {
        c->runningTasks().decreaseRealResourcesByRequirements();
        c->exclusiveTasks().decreaseRealResourcesByRequirements();
    }
}

void cmPCoreManager::increaseVirtualResourcesByRequirements() {
    for (QwPCore* c : cores_) {
        c->runningTasks().increaseVirtualResourcesByRequirements();
        c->exclusiveTasks().increaseVirtualResourcesByRequirements();
    }
}

void cmPCoreManager::decreaseVirtualResourcesByRequirements() {
    for (QwPCore* c : cores_) {
        c->runningTasks().decreaseVirtualResourcesByRequirements();
        c->exclusiveTasks().decreaseVirtualResourcesByRequirements();
    }
}

void cmPCoreManager::initializeVirtualResources(int space) {
    for (QwPCore* c : cores_) {
        c->runningTasks().resetVirtual(space);
        c->exclusiveTasks().resetVirtual(space);
    }
}

// The result is empty when cpusPerCore is 0, so a caller must not apply it as a mask then. Mode 1
// ignores what is in use. With cpusPerCore 2, a core of CPUs 0-3 whose CPU 1 is used gives 0 and
// 2; a core with a single free CPU gives nothing.
BitArray cmPCoreManager::getCpusPerPCoreMask(const int& cpusPerCore, const int& mode) const {
    cmCpuManager* cpu = cpuManager();
    BitArray result(cpu ? cpu->availCpusBArray().size() : 0);
    if (!cpu || cpusPerCore == 0) return result;
    BitArray freeCpus(cpu->availCpusBArray());
    if (mode != 1) freeCpus -= cpu->usedOverSpan();
    for (const QwPCore* c : cores_) {
        BitArray taken;
        int n = 0;
        for (int k = c->cpus().firstSet(); k >= 0 && n < cpusPerCore; k = c->cpus().firstSet(k + 1)) {
            if (!freeCpus.test(k)) continue;
            taken.set(k);
            ++n;
        }
        if (n == cpusPerCore) result |= taken;
    }
    return result;
}

// Replaces out with all CPUs of the given cores, used ones included; narrowing the set is left to
// the caller.
void cmPCoreManager::getPCoreCpuArray(const std::vector<QwPCore*>& cores, BitArray& out) const {
    cmCpuManager* cpu = cpuManager();
    out = BitArray(cpu ? cpu->availCpusBArray().size() : 0);
    for (const QwPCore* c : cores) out |= c->cpus();
}

// The cores with at least need usable CPUs. A step planned for the future
// takes the cores busy now first.
std::vector<QwPCore*> cmPCoreManager::candidateCores(int need, int mode, const BitArray* allowed,
                                                     const BitArray& used,
                                                     const BitArray& realUsed) const {
    std::vector<QwPCore*> cands;
    const bool atV0 = virtual_spaces().current() == 0;
    std::deque<QwPCore*> front, middle;
    std::vector<QwPCore*> back;
    for (QwPCore* core : cores_) {
        BitArray usable(core->cpus());
        if (mode != 1) usable -= used;
        if (allowed) usable &= *allowed;
        if (usable.count() < need) continue;
        if (atV0) {
            cands.push_back(core);
            continue;
        }
        // Outside virtual space 0, cores with exactly need usable CPUs busy now come first, then
        // those with some other number busy, then idle ones. For need 2, the order by busy CPUs is
        // 2, then 1 or 3, then 0.
        const int busy = (usable & realUsed).count();
        if (busy == need)
            front.push_front(core);
        else if (busy > 0)
            middle.push_front(core);
        else
            back.push_back(core);
    }
    if (!atV0) {
        cands.assign(front.begin(), front.end());
        cands.insert(cands.end(), middle.begin(), middle.end());
        cands.insert(cands.end(), back.begin(), back.end());
    }
    return cands;
}

// The tasks the candidate cores take, n cores (c CPUs) per task, trying
// combinations of cores until max tasks have their CPUs or none is left.
int cmPCoreManager::fitOnCores(cmCpuManager& cpu, std::vector<QwPCore*>& cands, int n, int c,
                               int cpc, int effMode, int max, std::vector<CpuUsage*>& usages,
                               const BitArray* allowed, int mode) const {
    int total = 0;
    for (QwPCore* core : cands) core->setTasksRunningAcc(0);
    // Needs at least n candidates, which check_usage makes sure of before calling.
    std::vector<QwPCore*> combo(cands.begin(), cands.begin() + n);
    // Computed once for the whole search. That holds because cores handed out leave the
    // candidates, so their CPUs are not offered a second time.
    const BitArray mask = getCpusPerPCoreMask(cpc, mode);
    bool left = true;
    for (int tried = 0; left && total < max; ++tried) {
        // Bounds the search, as the number of combinations grows steeply with the cores. Tasks
        // placed up to here still count.
        if (tried >= kMaxCombinations) {
            dprintfx(dbg::PARAMS,
                     "AFNT:#cmPCoreManager# The maximium iterations over processor core "
                     "combinations reached. Could not find enough processor cores.\n");
            break;
        }
        BitArray w;
        getPCoreCpuArray(combo, w);
        if (cpc != 0) w &= mask;
        // When whole cores are asked for, a task's CPU count is whatever the combination holds, so
        // it is taken anew each round and before the cut to allowed. Two cores of 4 CPUs give 8;
        // if allowed lacks one of them, 7 is below 8 and the combination is passed over.
        if (effMode == PCoreReq::MODE_CORES) c = w.count();
        if (allowed) w &= *allowed;
        int got = 0;
        if (w.count() >= c && c > 0) {
            // Never more than the tasks still wanted.
            got = cpu.check_usage(c, 1, max - total, usages, &w, mode);
        }
        if (got != 0) {
            total += got;
            // Cores that received tasks leave the candidates, so later tasks cannot share them.
            // The combination then restarts from the front, since its old position refers to the
            // list before the removal.
            for (QwPCore* core : combo) {
                core->setTasksRunningAcc(core->fitTaskCount() + 1);
                cands.erase(std::find(cands.begin(), cands.end(), core));
            }
            if (static_cast<int>(cands.size()) >= n)
                combo.assign(cands.begin(), cands.begin() + n);
            else
                left = false;
            continue;
        }
        if (next_combination(cands.begin(), cands.end(), combo.begin(), combo.end(), n)) continue;
        // When CPUs are asked for, a task may be spread over one more core once all combinations
        // of n have failed. A request for cores keeps its n and ends here.
        if (effMode == PCoreReq::MODE_CPUS && static_cast<int>(cands.size()) > n) {
            ++n;
            combo.assign(cands.begin(), cands.begin() + n);
        } else {
            left = false;
        }
    }
    return total;
}

int cmPCoreManager::check_usage(const PCoreReq& req, const int& minTasks, const int& maxTasks,
                                std::vector<CpuUsage*>& usages, const BitArray* allowed,
                                const int& mode, int& found) const {
    dprintfx(kTrace, "cmPCoreManager::check_usage: Entered\n");
    // Without a machine the state is taken as 2, which the next test refuses unless the request
    // may fall back.
    const int smt = machine_ ? machine_->get_smt_state() : 2;
    const bool smtOn = smt == 1 || smt == 3;
    const int cpc = req.cpusPerCore();
    const int fallback = req.fallback();
    const int min = minTasks;
    const int max = maxTasks;
    cmCpuManager* cpu = cpuManager();

    if (fallback == 0 && smt == 2) {
        StepScheduleResult::storeMachineResult(796, kTextA, kAff, "SMT is not support on this machine",
                                               0, min);
        return exitWith(169, 0);
    }
    // A null allowed means no restriction, while an empty one leaves nothing to place tasks on.
    if (allowed && allowed->isEmpty()) {
        StepScheduleResult::storeMachineResult(
            815,
            "This machine cannot meet the \" %s \" request of this step. The number of tasks "
            "meeting the requirement = %d, needed = %d .\n",
            kAff, 0, min);
        return exitWith(179, 0);
    }
    if (cpc != 0 && !smtOn) {
        StepScheduleResult::storeMachineResult(796, kTextB, kAff, "SMT is not enabled on this machine",
                                               0, min);
        return exitWith(189, 0);
    }
    // With SMT state 0 a request for CPUs is handled as one for cores, and so is one without a
    // mode. From here on only the two modes remain.
    int effMode = req.coreMode();
    if (effMode == PCoreReq::MODE_CPUS && smt == 0) effMode = PCoreReq::MODE_CORES;
    if (effMode == PCoreReq::MODE_NONE) effMode = PCoreReq::MODE_CORES;

    if (!cpu) return exitWith(281, 0);
    const BitArray used = cpu->usedOverSpan();
    const BitArray& realUsed = cpu->usedCpus().real();
    const bool consumable = cpu->isConsumableCpusEnabled();

    // Reports max as fitting without searching and without appending usages.
    if (mode == 1 && (!consumable || fallback != 0)) return exitWith(281, max);

    const int siblings = getSiblingCnt();
    if (siblings < cpc && fallback == 0) {
        dprintfx(dbg::PARAMS, "AFNT:#cmPCoreManager# not enough processor cores with sufficient cpus \n");
        StepScheduleResult::storeMachineResult(796, kTextA, kAff,
                                               "The number of cpus per core requested cannot be met",
                                               0, min);
        return exitWith(299, 0);
    }
    const int perTask = req.countPerTask() > 0 ? req.countPerTask() : 1;
    {
        // With 2 siblings and a count of 4 per task, up to 8 threads pass with SMT on, and up to 4
        // in state 0.
        const int64_t threads = req.parallelThreads();
        bool ok = true;
        if (smtOn)
            ok = threads <= static_cast<int64_t>(siblings) * perTask;
        else if (smt == 0)
            ok = threads <= perTask;
        if (!ok) {
            dprintfx(dbg::PARAMS,
                     "AFNT:#cmPCoreManager# Not enough processor cores with sufficient cpus to bind "
                     "all Parallel Threads. \n");
            StepScheduleResult::storeMachineResult(
                791, kTextA, "Parallel Threads",
                "The number of cpus from requested Cores are not enough to bind requested Parallel "
                "Threads",
                0, min);
            return exitWith(310, 0);
        }
    }

    const size_t start = usages.size();
    int total = 0;
    bool search = true;
    int n = perTask;  // cores per task
    int c = 0;        // CPUs per task
    if (effMode == PCoreReq::MODE_CPUS) {
        c = perTask;
        // q is the most CPUs a task may use on one core, and n rounds up. For 5 CPUs per task on
        // cores of 4, a limit of 2 per core gives n = 3 and no limit gives n = 2. A q of 0 skips
        // the search and avoids dividing by zero.
        const int q = (cpc != 0 && cpc < siblings) ? cpc : siblings;
        if (q == 0)
            search = false;
        else
            n = (c + q - 1) / q;
    }

    std::vector<QwPCore*> cands;
    if (search) {
        // Even without a per-core count, a core needs one usable CPU to be a candidate.
        cands = candidateCores(std::max(cpc, 1), mode, allowed, used, realUsed);
        if (static_cast<int>(cands.size()) < n) search = false;
    }

    if (search) {
        total = fitOnCores(*cpu, cands, n, c, cpc, effMode, max, usages, allowed, mode);
        if (total >= max) return exitWith(670, total);
    }

    if (total < min) {
        // Partial core placements are given up before the fallback, which starts again for the
        // full range. With min 4 and 3 tasks placed, those 3 are released and the CPU manager is
        // asked for 4 up to max.
        releaseFrom(usages, start);
        int count = total;
        if (fallback != 0) {
            const int perTaskCpus = smtOn ? req.cpuReq(siblings) : req.countPerTask();
            count = cpu->check_usage(perTaskCpus, min, max, usages, allowed, mode);
            if (count >= min) return exitWith(670, count);
            releaseFrom(usages, start);
        }
        // Set only on this path, so the caller must initialise found itself. After a fallback it
        // holds the CPU manager's count, not that of the core search.
        found = count;
        StepScheduleResult::storeMachineResult(796, kTextA, kAff,
                                               "not enough processor cores available on this machine",
                                               count, min);
        return exitWith(670, 0);
    }
    // At least min but fewer than max tasks fit; their usages stay in the vector for the caller.
    return exitWith(670, total);
}
