// What the library layer of the Kestrane support gives the central manager's
// manager (cm/ks/cmKsManager.h): the result codes of every Kestrane
// operation, whether support is configured (KESTRANE_SUPPORT) and whether the
// Kestrane system is active, and initializeKs, which makes the control
// system's bridge usable: it loads the bridge the configuration names through
// the program's loader (KsBridge), fills the machine's identifier and default
// boot images from the bridge's configuration and turns "active" on.
#pragma once

#include <atomic>

class cmKsMachine;

class KsManager {
  public:
    enum return_codes : int {
        KS_SUCCESS = 0,
        KS_ERROR = 1,
        KS_NOT_SUPPORTED = 2,
        KS_LIBRARIES_NOT_LOADED = 3,
        KS_MUST_REINIT = 5
    };

    virtual ~KsManager() = default;

    // KESTRANE_SUPPORT of the installed configuration.
    static bool ksSupported();
    // Set by a successful initializeKs, cleared when the machine cannot be read.
    static bool ksActive() { return active().load(std::memory_order_acquire); }
    static void setKsActive(bool on) { active().store(on, std::memory_order_release); }

    // 0, or 3 when no bridge can be made usable (logged).
    static int initializeKs(KsManager* manager, cmKsMachine* machine);

  private:
    static std::atomic<bool>& active();
};
