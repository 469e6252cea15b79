// The Kestrane tests' world: a configuration of its own with
// KESTRANE_SUPPORT (installed while the world lives), a simulated control
// system made from a machine description and installed as the bridge, and
// the central manager's Kestrane objects over it (manager, scheduling
// machine, query machine, partition manager), installed as the daemon's
// Kestrane state.
#pragma once

#include <memory>
#include <string>

#include "cm/ks/KsState.h"
#include "cm/ks/cmKsMachine.h"
#include "cm/ks/cmKsManager.h"
#include "cm/ks/cmKsPartition.h"
#include "cm/ks/cmKsPartitionManager.h"
#include "cm/kssim/KsSimulator.h"

class QwConfig;

namespace kstest {

// A configuration file's text installed as the process's configuration.
class ConfigScope {
  public:
    explicit ConfigScope(const std::string& text);
    ~ConfigScope();
    bool ok() const { return ok_; }

  private:
    std::string dir_;
    QwConfig* config_ = nullptr;
    QwConfig* previous_ = nullptr;
    bool ok_ = false;
};

// "size = x y z" and the lines given.
std::string machineText(int x, int y, int z, const std::string& more = "");

class KsWorld {
  public:
    explicit KsWorld(const std::string& description, bool supported = true);
    ~KsWorld();

    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }
    kssim::KsSimulator& sim() { return *sim_; }
    KsState& state() { return *state_; }
    cmKsManager& manager() { return *state_->ks_manager; }
    cmKsMachine& machine() { return *state_->ks_machine; }
    cmKsMachine& queryMachine() { return *state_->ks_query_machine; }
    cmKsPartitionManager& partitions() { return *state_->ks_partition_manager; }

    // loadResources of the scheduling machine (mode 1) or the query
    // machine (mode 2) under its lock.
    int load(int mode = 1);
    // The scheduling machine loaded and the partition table read.
    int loadAll();

  private:
    std::unique_ptr<ConfigScope> config_;
    std::unique_ptr<kssim::KsSimulator> sim_;
    std::unique_ptr<KsState> state_;
    bool ok_ = false;
    std::string error_;
};

}  // namespace kstest
