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
    AllocFn fn = cpuAlloc.load();
    return fn ? fn() : new CpuManager;
}

bool CpuManager::isConsumableCpusEnabled() const {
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

void McmManager::addMcm(QwMcm* mcm) {
    if (mcm) mcms_.push_back(mcm);
}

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

void McmManager::getMcmIds(CpuUsage* usage, std::vector<int>& ids) const {
    if (!usage) return;
    for (QwMcm* m : mcms_) {
        if (!m->cpus().intersects(usage->cpuBArray())) continue;
        if (std::find(ids.begin(), ids.end(), m->mcmId()) == ids.end()) ids.push_back(m->mcmId());
    }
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

void PCoreManager::addCore(QwPCore* core) {
    if (core) cores_.push_back(core);
}

void PCoreManager::clearCores() {
    for (QwPCore* c : cores_) delete c;
    cores_.clear();
}

int PCoreManager::getSiblingCnt() const {
    for (const QwPCore* c : cores_) {
        int n = c->cpuCount();
        if (n > 0) return n;
    }
    return 0;
}
