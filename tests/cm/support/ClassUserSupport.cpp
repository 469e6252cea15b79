/*
 * Writes a configuration text to a private file, reads it and swaps it in as the process-wide
 * configuration, releasing the one it replaces.
 */
#include "cm/support/ClassUserSupport.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "config/QwConfig.h"
#include "log/Log.h"

namespace cutest {

void uninstallConfig() {
    if (QwConfig* old = QwConfig::install(nullptr)) old->rel_ref("cutest::uninstallConfig");
}

InstalledConfig::InstalledConfig(const std::string& text) {
    ok_ = reinstall(text);
}

InstalledConfig::~InstalledConfig() {
    uninstallConfig();
}

bool InstalledConfig::reinstall(const std::string& text) {
    static int serial = 0;
    auto* cfg = new QwConfig;
    // The counter is shared by all objects, so successive texts get quern1.cfg, quern2.cfg and so
    // on.
    std::string file = dir_.write("quern" + std::to_string(++serial) + ".cfg", text);
    if (!cfg->readFiles(file)) {
        error_ = cfg->lastError().text();
        // Never installed, so deleted directly; the configuration in force stays.
        delete cfg;
        return false;
    }
    if (QwConfig* old = QwConfig::install(cfg)) old->rel_ref("cutest::InstalledConfig");
    return true;
}

}  // namespace cutest
