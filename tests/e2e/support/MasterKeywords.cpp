/*
 * Prepares the files of a one-machine master test and cleans up the fake daemons it leaves.
 * masterKeywords() builds a map that keywordLines() turns into configuration text, while
 * makeMasterHostDir() makes the directories those keywords point to. Afterwards the pids are read
 * from the starts file in each daemon's directory.
 */
#include "e2e/support/MasterKeywords.h"

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>

#include "e2e/support/NegotiatorFixture.h"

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
    // Applied last so that a test's value wins: an extra DAEMON_STOP_TIMEOUT of 5 replaces the 2
    // that stopTimeout gives by default.
    for (const auto& [k, v] : choices.extra) kw[k] = v;
    return kw;
}

std::string keywordLines(const Keywords& keywords) {
    std::string text;
    for (const auto& [k, v] : keywords) text += k + " = " + v + "\n";
    return text;
}

void makeMasterHostDir(const std::string& dir, std::initializer_list<const char*> subdirs) {
    ::mkdir(dir.c_str(), 0755);
    // The chmod below takes effect only if subdirs names comm; it sets the mode outright because
    // mkdir's is cut by the umask.
    for (const char* d : subdirs) ::mkdir((dir + "/" + d).c_str(), 0755);
    ::chmod((dir + "/comm").c_str(), 01777);
    spill(dir + "/Quern.cfg", "QuernUserid = root\n");
}

std::vector<int> startedPids(const std::string& dir, const char* sub) {
    std::vector<int> pids;
    for (const std::string& l : linesOf(slurp(dir + "/" + sub + "/starts")))
        pids.push_back(std::atoi(l.c_str()));
    return pids;
}

// A pid may have ended and been reused, so the process's command line must contain dir before it
// is killed. The test for pid > 0 matters too: atoi gives 0 for a line that is no number, and kill
// with 0 would signal the caller's own process group.
void killStartedBelow(const std::string& dir, std::initializer_list<const char*> subdirs) {
    for (const char* d : subdirs)
        for (int pid : startedPids(dir, d))
            if (pid > 0 &&
                slurp("/proc/" + std::to_string(pid) + "/cmdline").find(dir) != std::string::npos)
                ::kill(pid, SIGKILL);
}

}  // namespace e2e
