// The daemon's state of its Kestrane machine: the manager, the scheduling
// machine (loaded every dispatch cycle, with the topology tables), the query
// machine (loaded for every inventory query) and the partition manager over
// the scheduling machine. All four are made together, once, by the first
// configuration that has KESTRANE_SUPPORT (configure), and live as long as
// the daemon; a configuration without it makes nothing and deletes nothing.
//
// The cm object is made of it (cm/daemon/cm.h) and installs it; code of a
// lower room that has no daemon to ask (the step queues' counts, the
// cleaner's timer) takes it as KsState::installed(), null while no daemon
// is installed.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/String.h"

class IntervalTimer;
class cmKsMachine;
class cmKsManager;
class cmKsPartitionManager;

class KsState {
  public:
    static constexpr int kCleanerPeriodMs = 600000;

    KsState();
    ~KsState();
    KsState(const KsState&) = delete;
    KsState& operator=(const KsState&) = delete;

    static KsState* installed() { return slot().load(std::memory_order_acquire); }
    static void install(KsState* s) { slot().store(s, std::memory_order_release); }
    static void uninstall(KsState* s) {
        KsState* expected = s;
        slot().compare_exchange_strong(expected, nullptr);
    }

    // The creation at start-up and at every reconfiguration: when support is
    // configured and nothing exists yet, makes the four objects, initialises
    // the bridge (its result is not looked at: an inactive system retries at
    // every load) and sets the cleaner's interval. messages (KESTRANE_BRIDGE_MESSAGES, or the
    // Kestrane debug category) makes the bridge write what it does into the log.
    void configureKestrane(bool supported, IntervalTimer* cleaner, bool messages = false);
    bool kestraneConfigured() const { return ks_manager != nullptr; }

    // The Kestrane steps this daemon holds (the step queues count them).
    void kestraneStepEnters(int state);
    void kestraneStepLeaves(int state);

    cmKsManager* ks_manager = nullptr;
    cmKsMachine* ks_machine = nullptr;
    cmKsMachine* ks_query_machine = nullptr;
    cmKsPartitionManager* ks_partition_manager = nullptr;

  private:
    // The bridge's messages reach the log through a pipe whose reader thread
    // logs each line. The bridge writes on the dispatch thread: the pipe's
    // writing end does not block, so a stalled reader loses lines instead of
    // stopping the cycle.
    class BridgeMessages;
    BridgeMessages* bridgeMessages_ = nullptr;
    void wireBridgeMessages(bool wanted);

    static std::atomic<KsState*>& slot() {
        static std::atomic<KsState*> s{nullptr};
        return s;
    }
};
