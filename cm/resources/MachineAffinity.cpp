// The machine side of a step's processor affinity request: which manager
// (CPU, MCM or processor core) decides by the request's rset type and the
// machine's rset support type, and how many tasks near a module's adapters
// the request's adapter can serve. Pure questions: nothing here changes the
// machine; the caller holds its lock.
#include <algorithm>
#include <climits>
#include <vector>

#include "cm/records/cmMachine.h"
#include "cm/resources/cmCpuManager.h"
#include "cm/resources/cmMcmManager.h"
#include "cm/resources/cmPCoreManager.h"
#include "log/Log.h"
#include "model/CpuUsage.h"
#include "model/QwAdapter.h"
#include "model/RSetReq.h"
#include "model/StepScheduleResult.h"

namespace {

// Answers how many tasks of a step a machine can host under an affinity request, and collects the
// CPU usages that would serve them. checkRSetUsage first refuses requests the machine's support
// type cannot serve, then lets the CPU, MCM or core manager do the counting, and leaves through
// its finish helper with a return code in which 0 means success. A count of INT_MAX stands for no
// limit. affinityAdapterTasks is a separate question that sums what a list of adapters can serve.
// Where the code here tests mode, 1 measures against everything the machine has and other values
// against what is free.
constexpr uint64_t kAffinity = 0x20000;  // the "AFNT" details
constexpr const char* kLabel = "int cmMachine::checkRSetUsage()";

// Two names differ from their enumerators: RSET_CPUS reads RSET_CONSUMABLE_CPUS and RSET_ALWAYS
// reads RSET_USER_DEFINED. Values outside the four cases still get a string, so the result can go
// straight to a %s.
const char* rsetTypeName(int type) {
    switch (type) {
        case RSetReq::RSET_MCM_AFFINITY:
            return "RSET_MCM_AFFINITY";
        case RSetReq::RSET_CPUS:
            return "RSET_CONSUMABLE_CPUS";
        case RSetReq::RSET_ALWAYS:
            return "RSET_USER_DEFINED";
        case RSetReq::RSET_NONE:
            return "RSET_NONE";
        default:
            return "RSET_UNKNOWN";
    }
}

// Either form of asking is enough: a core count above zero or a PCoreReq marked as requested.
bool coresRequested(const RSetReq& req) {
    return req.pcoreCount() > 0 || req.pcoreReq().requested();
}

// The usages a CPU or core count handed out, each wrapped for the caller
// (the wrapper takes its own reference; the count's is given back).
void wrap(std::vector<CpuUsage*>& cpus, std::vector<RSetUsage*>& out) {
    for (CpuUsage* u : cpus) {
        out.push_back(new RSetUsage(u));
        u->rel_ref(kLabel);
    }
    // The references behind these pointers are released, so the list must not be used again; the
    // usages live on through the wrappers in out.
    cpus.clear();
}

}  // namespace

int cmMachine::checkRSetUsage(const RSetReq& req, int fewest, int most,
                              std::vector<RSetUsage*>& usages, int mode, int& count,
                              int& level) const {
    auto* self = const_cast<cmMachine*>(this);
    const char* mname = name().c_str();
    dprintfx(kAffinity, "AFNT:#Machine# checking RSET resources on %s\n", mname);
    const int type = req.rsetType();
    const int support = get_rset_support_type();
    const bool cores = coresRequested(req);
    level = 0;
    // The exits below all pass through here, for the trace line and for one rule: an unlimited
    // count does not survive a failure. With rc -1 and count INT_MAX the caller sees 0, while a
    // finite count stays, so callers must look at the return code and not at count alone.
    auto finish = [&](int rc) {
        if (rc != 0 && count == INT_MAX) count = 0;
        dprintfx(kAffinity,
                 "AFNT:#Machine# finished checking RSET resources on %s, rc_usage=%d, reason "
                 "code=%d.\n",
                 mname, count, rc);
        return rc;
    };
    count = 0;

    // 1. The request's type against what the machine supports.
    if (type != RSetReq::RSET_NONE && type != support && !cores) {
        // RSET_NONE is not compared, and a core request is left to the next test. RSET_CPUS on a
        // machine with MCM support is therefore refused here without cores, but goes on with them
        // and is counted by CPUs below.
        dprintfx(kAffinity,
                 "AFNT:#cmMachine# checking RSET resources failed since jobs rset request type "
                 "does not match with this machine's rset support type\n");
        StepScheduleResult::storeMachineResult(
            720,
            "This step cannot run on this machine since the step's rset request type %s does not "
            "match with this machine's rset support type %s\n",
            rsetTypeName(type), rsetTypeName(support));
        return finish(-2);
    }
    // Past this test a core request implies MCM support, which the RSET_NONE branch relies on when
    // it looks at the other support types first.
    if (cores && support != RSetReq::RSET_MCM_AFFINITY) {
        dprintfx(kAffinity,
                 "AFNT:#cmMachine# checking RSET resources failed since jobs rset request type "
                 "does not match with this machine's rset support type\n");
        StepScheduleResult::storeMachineResult(
            815,
            "This machine cannot not meet the %s request of this step. The number of tasks "
            "meeting the requirement = %d, needed = %d .\n",
            "Task Affinity", 0, fewest);
        return finish(-2);
    }

    // 2. Threads per core.
    cmPCoreManager* pcores = hasPCoreManager() ? cmPCoreManager::of(self) : nullptr;
    // Taken from the first core that has CPUs, so one core speaks for the whole machine. It stays
    // 0 without a core manager or when no core has CPUs, and cpuReq then receives that 0.
    int threads = 0;
    if (pcores) {
        for (const QwPCore* c : pcores->cores()) {
            if (c->cpuCount() > 0) {
                threads = c->cpuCount();
                break;
            }
        }
    }
    cmCpuManager* cpu = cmCpuManager::of(self);
    const int smt = get_smt_state();
    const bool consumable = isConsumableCpusEnabled();

    // By CPUs alone, through the CPU manager.
    auto byCpus = [&](int cpusPerTask) {
        if (!cpu) return finish(-2);
        std::vector<CpuUsage*> got;
        count = cpu->check_usage(cpusPerTask, fewest, most, got, nullptr, mode);
        wrap(got, usages);
        // A count of zero becomes -1, while a missing CPU manager gives -2. The count is not
        // compared with fewest here.
        return finish(count == 0 ? -1 : 0);
    };

    switch (type) {
        case RSetReq::RSET_MCM_AFFINITY: {
            if (cores && !consumable) {
                string why("ConsumableCpus is not configured on machine ");
                why += name();
                StepScheduleResult::storeMachineResult(
                    796,
                    "The \" %s \"  requirement of this job step cannot be satisfied on this "
                    "machine because of  the following reason : \" %s \".  The resource "
                    "requirement can be satisfied for only %d of the %d tasks requested.\n",
                    "processor core affinity", why.c_str(), 0, fewest);
                return finish(-2);
            }
            cmMcmManager* mcm = cmMcmManager::of(self);
            if (!cpu || !mcm) return finish(-2);
            BitArray avail = cpu->availCpusBArray();
            // avail is a copy, so the subtraction leaves the manager's own set alone. With mode 1
            // the CPUs in use stay in and count as free below.
            if (mode != 1) avail -= cpu->usedOverSpan();
            const int cpusPerTask = (smt == 1 || smt == 3) ? req.cpuReq(threads) : req.cpusPerTask();
            // Each parallel thread needs a CPU to bind to: 2 CPUs per task with 4 threads is
            // refused, however many CPUs are free.
            if (cpusPerTask < req.parallelThreads()) {
                dprintfx(kAffinity,
                         "Machine %s has %d cpu required, Not enough cpus to bind %d Parallel "
                         "Threads.\n",
                         mname, cpusPerTask, req.parallelThreads());
                return finish(-2);
            }
            // The product is taken in 64 bits because two large ints could overflow, and a
            // negative per-task figure counts as zero.
            const int64_t needed = static_cast<int64_t>(std::max(cpusPerTask, 0)) * fewest;
            dprintfx(kAffinity, "Machine %s req_cpus %d machine_total_cpus %d.\n", mname,
                     static_cast<int>(std::min<int64_t>(needed, INT_MAX)),
                     cpu->availCpusBArray().count());
            const int free = avail.count();
            if (free < needed) {
                // The code tells a partial fit from none. With 8 CPUs per task and fewest 4, 32
                // are needed: 20 free give -1, as one task would still fit, and 5 free give -2.
                const int reason = free >= cpusPerTask && cpusPerTask > 0 ? -1 : -2;
                dprintfx(kAffinity, "Machine %s has only %d cpus, needed %d, reason %d.\n", mname,
                         free, static_cast<int>(std::min<int64_t>(needed, INT_MAX)), reason);
                return finish(reason);
            }
            McmReq m = req.mcmReq();
            m.setRSet(&req);
            // This has to come before the next test: dropping adapter affinity for two or more
            // adapter requests can leave the copy with no affinity at all, and a task spreading
            // other than UNCHANGED then turns on preferred memory affinity.
            if (m.adpReqCount() > 1) m.setAdapterAffinity(McmReq::ADP_NONE);
            if (m.memoryAffinity() == McmReq::MEM_NONE && m.adapterAffinity() == McmReq::ADP_NONE &&
                m.taskSpreading() != McmReq::UNCHANGED)
                m.setMemoryAffinity(McmReq::MEM_PREFERRED);
            int met = 0;
            const int rc = mcm->check_usage(m, fewest, most, usages, nullptr, mode, met, level);
            count = met;
            return finish(rc);
        }
        case RSetReq::RSET_CPUS:
            return byCpus(req.cpuReq(threads));
        case RSetReq::RSET_ALWAYS:
            // No manager is asked, so nothing limits the tasks and no usages are added.
            count = INT_MAX;
            return finish(0);
        case RSetReq::RSET_NONE:
            if (support == RSetReq::RSET_ALWAYS) {
                count = INT_MAX;
                return finish(0);
            }
            if (support != RSetReq::RSET_MCM_AFFINITY) return byCpus(req.cpuReq(threads));
            if (cores) {
                if (!pcores) return finish(-2);
                std::vector<CpuUsage*> got;
                int found = 0;
                count = pcores->check_usage(req.pcoreReq(), fewest, most, got, nullptr, mode, found);
                wrap(got, usages);
                return finish(count == 0 ? -1 : 0);
            }
            // Reached with MCM support and no core request. CPUs limit the tasks only if they are
            // consumable here and the step asks for some; otherwise the count is unlimited.
            if (consumable && req.cpuReq(threads) > 0) return byCpus(req.cpuReq(threads));
            count = INT_MAX;
            return finish(0);
        default:
            return finish(-2);
    }
}

int cmMachine::checkAffinityAdapterUsage(const McmAdapterReq* req, int needed,
                                         const std::vector<string>& adapters, int, int mode) const {
    return affinityAdapterTasks(*this, req, needed, adapters, mode);
}

int affinityAdapterTasks(const QwMachine& m, const McmAdapterReq* req, int needed,
                         const std::vector<string>& adapters, int mode) {
    // No request or no adapters to look at means that no task is served, not that the tasks are
    // unlimited.
    if (!req || req->empty() || adapters.empty()) return 0;
    // Raising the count to at least 1 keeps the division by perTask below valid.
    const int perTask = std::max(req->count(), 1);
    const bool anySwitch = req->name() == "sn_all" || req->name() == "sn_single";
    int64_t sum = 0;
    for (const string& name : adapters) {
        QwAdapter* a = m.find_adapter(name.c_str());
        if (!a) continue;
        const bool isSwitch = a->isType(adapter_kind::SWITCH);
        // The request names the adapter, or the switch network it is on.
        if (!(a->adapterName() == req->name() || (anySwitch && isSwitch) ||
              (!anySwitch && a->networkType() == req->name())))
            continue;
        // An adapter that is not a switch has no windows to run out of, so it covers the whole
        // need alone and ends the loop.
        int serves = needed;
        if (isSwitch) {
            auto* sw = static_cast<QwSwitchAdapter*>(a);
            if (!sw->isReady()) continue;
            const int windows = mode == 1 ? sw->windowCount() : sw->freeWindows();
            serves = std::max(windows, 0) / perTask;
        }
        sum += serves;
        // Stops once the need is met, so the result may exceed needed without being the full
        // capacity. With needed 10 and 2 windows per task, adapters with 7 and 16 windows serve 3
        // and 8, and 11 is returned without looking further.
        if (sum >= needed) break;
    }
    return static_cast<int>(std::min<int64_t>(sum, INT_MAX));
}
