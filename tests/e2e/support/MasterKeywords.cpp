#include "e2e/support/MasterKeywords.h"

namespace e2e {

Keywords masterKeywords(const std::string& dir, const MasterPorts& ports,
                        const MasterKeywordChoices& choices) {
    const std::string fake = std::string(QW_BIN_DIR) + "/qw_fake_daemon";
    Keywords kw = {
        {"LOCAL_DIR", dir},
        {"MASTER", std::string(QW_BIN_DIR) + "/Quern_master"},
        {"QUERN_ADMIN", choices.admins},
        {"CM_PORT", std::to_string(ports.cm)},
        {"COLLECTOR_PORT", std::to_string(ports.collector)},
        {"MASTER_STREAM_PORT", std::to_string(ports.master)},
        {"MASTER_DGRAM_PORT", std::to_string(ports.dgram)},
        {"SCHEDD_STREAM_PORT", std::to_string(ports.schedd)},
        {"STARTD_STREAM_PORT", std::to_string(ports.startd)},
        {"NEGOTIATOR", fake},
        {"CM_DIR", dir + "/cm"},
        {"SCHEDD", fake},
        {"SCHEDD_DIR", dir + "/sd"},
        {"STARTD", fake},
        {"STARTD_DIR", dir + "/st"},
        {"STARTER", "/bin/true"},
        {"MAIL_SPOOL", dir + "/mail"},
        {"DAEMON_STOP_TIMEOUT", choices.stopTimeout},
    };
    if (choices.daemonLogs) {
        kw["CM_LOG"] = dir + "/cm/log";
        kw["SCHEDD_LOG"] = dir + "/sd/log";
        kw["STARTD_LOG"] = dir + "/st/log";
        kw["MASTER_DEBUG"] = "params";
    }
    for (const auto& [k, v] : choices.extra) kw[k] = v;
    return kw;
}

std::string keywordLines(const Keywords& keywords) {
    std::string text;
    for (const auto& [k, v] : keywords) text += k + " = " + v + "\n";
    return text;
}

}  // namespace e2e
