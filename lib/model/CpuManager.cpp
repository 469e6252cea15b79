#include "model/CpuManager.h"

#include <atomic>

namespace {

std::atomic<CpuManager::AllocFn> cpuAlloc{nullptr};
std::atomic<McmManager::AllocFn> mcmAlloc{nullptr};
std::atomic<PCoreManager::AllocFn> pcoreAlloc{nullptr};

}  // namespace

void CpuManager::registerAlloc(AllocFn fn) {
    cpuAlloc.store(fn);
}

CpuManager* CpuManager::allocate() {
    AllocFn fn = cpuAlloc.load();
    return fn ? fn() : new CpuManager;
}

void McmManager::registerAlloc(AllocFn fn) {
    mcmAlloc.store(fn);
}

McmManager* McmManager::allocate() {
    AllocFn fn = mcmAlloc.load();
    return fn ? fn() : new McmManager;
}

void PCoreManager::registerAlloc(AllocFn fn) {
    pcoreAlloc.store(fn);
}

PCoreManager* PCoreManager::allocate() {
    AllocFn fn = pcoreAlloc.load();
    return fn ? fn() : new PCoreManager;
}
