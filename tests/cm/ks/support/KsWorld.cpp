/*
 * Sets up and takes down the process-wide state a Kestrane test runs on. KsWorld installs the
 * configuration first, then the simulator, then the Kestrane state configured over both; it stops
 * at the first step that fails and leaves ok() false. load and loadAll take the locks themselves,
 * so a test calls them without holding any.
 */
#include "cm/ks/support/KsWorld.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "config/QwConfig.h"
#include "thread/NamedLock.h"

namespace kstest {

// ok_ turns true only after the install, which tells the destructor whether there is a previous
// configuration to put back.
ConfigScope::ConfigScope(const std::string& text) {
    char pattern[] = "/tmp/qw-ks-XXXXXX";
    if (!mkdtemp(pattern)) return;
    dir_ = pattern;
    const std::string file = dir_ + "/quern.cfg";
    std::ofstream(file) << text;
    config_ = new QwConfig;
    config_->get_ref("kstest::ConfigScope");
    if (!config_->readFiles(file)) return;
    previous_ = QwConfig::install(config_);
    ok_ = true;
}

ConfigScope::~ConfigScope() {
    if (ok_) {
        QwConfig* mine = QwConfig::install(previous_);
        // The installation has a reference apart from the constructor's own, which is released
        // below even when the file did not read.
        if (mine) mine->rel_ref("kstest::ConfigScope installation");
        if (previous_) previous_->rel_ref("kstest::ConfigScope");
    }
    if (config_) config_->rel_ref("kstest::ConfigScope");
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

std::string machineText(int x, int y, int z, const std::string& more) {
    return "size = " + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(z) +
           "\n" + more;
}

KsWorld::KsWorld(const std::string& description, bool supported)
    : state_(std::make_unique<KsState>()) {
    config_ = std::make_unique<ConfigScope>(std::string("KESTRANE_SUPPORT = ") +
                                            (supported ? "true" : "false") + "\n");
    if (!config_->ok()) {
        error_ = "the configuration does not read";
        return;
    }
    sim_ = kssim::KsSimulator::fromText(description, &error_);
    if (!sim_) return;
    sim_->install();
    KsManager::setKsActive(false);
    state_->configureKestrane(supported, nullptr);
    KsState::install(state_.get());
    // Without support a missing manager is no failure, but manager() dereferences ks_manager and
    // needs it to exist.
    ok_ = !supported || state_->ks_manager;
}

KsWorld::~KsWorld() {
    KsState::uninstall(state_.get());
    KsManager::setKsActive(false);
    // The Kestrane objects go before the simulator that served them.
    state_.reset();
    sim_.reset();
}

int KsWorld::load(int mode) {
    cmKsMachine& m = mode == 1 ? machine() : queryMachine();
    WriteGuard g(m.recordLock(), mode == 1 ? "ks_machine.lock" : "ks_query_machine.lock",
                 "kstest::KsWorld::load");
    return manager().loadResources(&m, mode);
}

int KsWorld::loadAll() {
    int rc = load(1);
    if (rc != 0) return rc;
    // load has released the machine's lock by now, so the two locks are not held together here.
    WriteGuard g(partitions().lock, "kstest::KsWorld::loadAll");
    return partitions().loadPartitions();
}

}  // namespace kstest
