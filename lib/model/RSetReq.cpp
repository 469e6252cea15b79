/*
 * Works out the CPUs one task takes, from the core request when there is one and otherwise from
 * the plain CPUs per task.
 */
#include "model/RSetReq.h"

int PCoreReq::cpuReq(int siblings) const {
    const int count = count_per_task_ > 0 ? count_per_task_ : 1;
    switch (core_mode_) {
        case MODE_CORES: {
            // With 2 cores per task, no CPUs per core set and 4 siblings, this gives 4 and the
            // result is 8.
            const int perCore = cpus_per_core_ > 0 ? cpus_per_core_ : (siblings > 0 ? siblings : 1);
            const long long n = static_cast<long long>(count) * perCore;
            return n > 2147483647LL ? 2147483647 : static_cast<int>(n);
        }
        case MODE_CPUS:
            return count;
        default:
            return 0;
    }
}

int McmReq::cpuReq() const {
    return rset_ ? rset_->cpusPerTask() : 0;
}

const PCoreReq& McmReq::pcoreReq() const {
    // Static, so the returned reference outlives the call.
    static const PCoreReq none;
    return rset_ ? rset_->pcoreReq() : none;
}

int RSetReq::cpuReq(int threadsPerCore) const {
    if (pcore_.requested()) return pcore_.cpuReq(threadsPerCore);
    return cpus_per_task_;
}
