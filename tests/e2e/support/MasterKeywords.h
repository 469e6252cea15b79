// The configuration keywords a master process test writes for one machine:
// its directories, the cluster's ports, and the fake daemon playing each
// daemon the master starts.
#pragma once

#include <initializer_list>
#include <map>
#include <string>
#include <vector>

namespace e2e {

using Keywords = std::map<std::string, std::string>;

struct MasterPorts {
    int cm = 0, collector = 0, master = 0, dgram = 0, schedd = 0, startd = 0;
};

// What differs between the tests; extra adds keywords or replaces shared ones.
struct MasterKeywordChoices {
    std::string admins = "root";
    std::string stopTimeout = "2";
    // The daemons' logs under dir, and the master's log of its parameters.
    bool daemonLogs = true;
    Keywords extra;
};

// The keywords of the machine whose local directory is dir: the central
// manager's, schedd's and startd's directories below it (cm, sd, st) and
// its mail spool (mail).
Keywords masterKeywords(const std::string& dir, const MasterPorts& ports,
                        const MasterKeywordChoices& choices);
// "KEYWORD = value" a line, in the map's order.
std::string keywordLines(const Keywords& keywords);

// Such a machine's local directory made: dir and each of subdirs below it,
// comm open to every user (sticky), and the Quern.cfg that names root as
// the daemons' user.
void makeMasterHostDir(const std::string& dir, std::initializer_list<const char*> subdirs);
// The pids of the daemons started from dir/sub, as they wrote them.
std::vector<int> startedPids(const std::string& dir, const char* sub);
// Kills each daemon started from the subdirs of dir that still runs there
// (its command line names dir).
void killStartedBelow(const std::string& dir, std::initializer_list<const char*> subdirs);

}  // namespace e2e
