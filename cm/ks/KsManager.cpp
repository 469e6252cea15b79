/*
 * Reads the Kestrane settings from the current configuration and makes the control system's bridge
 * usable. The bridge is loaded at most once under a lock; later calls find it installed and just
 * copy its configuration into the machine they are given. The active flag is raised last, after
 * the machine's identifier and images are filled. A failed load installs nothing, so a later call
 * tries again.
 */
#include "cm/ks/KsManager.h"

#include <mutex>

#include "cm/ks/BridgeApi.h"
#include "cm/ks/KsLog.h"
#include "cm/ks/cmKsMachine.h"
#include "config/QwCluster.h"
#include "config/QwConfig.h"

namespace {
constexpr const char* kFn = "KsManager::initializeKs";

// The machine-description file the configuration names, "" without one.
std::string configuredSource() {
    // The text is copied into source while the configuration reference is still held, since it is
    // given back before the return.
    std::string source;
    if (QwConfig* cfg = QwConfig::current()) {
        if (QwCluster* c = cfg->cluster()) source = c->kestrane_simulator();
        cfg->rel_ref(kFn);
    }
    return source;
}
}  // namespace

std::atomic<bool>& KsManager::active() {
    static std::atomic<bool> on{false};
    return on;
}

bool KsManager::ksSupported() {
    bool on = false;
    if (QwConfig* cfg = QwConfig::current()) {
        if (QwCluster* c = cfg->cluster()) on = c->kestrane_support();
        cfg->rel_ref("KsManager::ksSupported");
    }
    return on;
}

int KsManager::initializeKs(KsManager*, cmKsMachine* machine) {
    // The dispatch thread and a query may both find the system inactive: one
    // of them loads the bridge, the other finds it loaded.
    static std::mutex loading;
    // The lock is held across the loader call, so the loader must not call initializeKs itself:
    // the mutex is not recursive.
    std::lock_guard<std::mutex> g(loading);
    if (!KsBridge::api()) {
        const std::string source = configuredSource();
        KsBridge::Loader loader = KsBridge::loader();
        if (source.empty() || !loader) {
            dprintfx(ksdbg::ALWAYS,
                     "KS: ERROR - no Kestrane control system is configured (KESTRANE_SIMULATOR)\n");
            return KS_LIBRARIES_NOT_LOADED;
        }
        BridgeConfig cfg;
        std::string why;
        const BridgeApi* api = loader(source, cfg, why);
        if (!api) {
            dprintfx(ksdbg::ALWAYS,
                     "KS: ERROR - cannot load the Kestrane control system of %s: %s\n",
                     source.c_str(), why.c_str());
            return KS_LIBRARIES_NOT_LOADED;
        }
        KsBridge::install(api, cfg);
    }
    // Read back from KsBridge because no load takes place here when the bridge was already
    // installed.
    const BridgeConfig cfg = KsBridge::config();
    if (machine) {
        machine->machineId = string(cfg.machineId);
        for (int i = 0; i < KsMachine::IMAGE_COUNT; ++i) machine->images[i] = string(cfg.images[i]);
    }
    setKsActive(true);
    return KS_SUCCESS;
}
