#include "support/BenchCluster.h"

#include <fstream>
#include <regex>
#include <sstream>

namespace bench {

std::string machineName(int i) {
    return "m" + std::to_string(i);
}

void writeAdmin(e2e::NegotiatorFixture& n, int scheddPort, int startdPort, int count,
                const std::string& extra) {
    const std::string admin = n.adminPath();
    std::smatch m;
    const std::string old = e2e::slurp(admin);
    std::string master = "0";
    if (std::regex_search(old, m, std::regex(R"(master_port\s*=\s*([0-9]+))"))) master = m[1];
    std::ostringstream a;
    a << "default: type = machine\n    address = 127.0.0.1\n    run_startd = true\n"
      << "    startd_port = " << startdPort << "\n    master_port = " << master << "\n"
      << "node01: type = machine\n    central_manager = true\n    run_schedd = true\n"
      << "    run_startd = false\n    schedd_port = " << scheddPort << "\n";
    for (int i = 0; i < count; ++i) a << machineName(i) << ": type = machine\n";
    a << "default: type = class\n    maxjobs = -1\n"
      << "default: type = user\n    maxqueued = -1\n    maxjobs = -1\n    maxidle = -1\n"
      << "default: type = group\n    maxqueued = -1\n    maxjobs = -1\n"
      << extra;
    std::ofstream(admin) << a.str();
}

std::string startCluster(e2e::NegotiatorFixture& n, qwpeers::SimSchedd& schedd,
                         qwpeers::SimStartd& startd, int count, const std::string& spec,
                         const std::vector<std::string>& env) {
    n.writeConfig({{"SCHEDULER_TYPE", "backfill"},
                   {"MAX_CM_CYCLE_DELAY", "1"},
                   {"MIN_CM_CYCLE_DELAY", "0"},
                   {"CM_DEBUG", "0"}});
    writeAdmin(n, schedd.port(), startd.port(), count);
    std::string text;
    for (int i = 0; i < count; ++i) text += machineName(i) + " " + spec + "\n";
    if (!startd.addMachines(text)) return "bad machines";
    if (!n.start({}, env) || !n.waitListening()) return "daemon did not start\n" + n.child().log();
    schedd.setCentralManager("127.0.0.1", n.cmPort());
    startd.setCentralManager("127.0.0.1", n.collectorPort());
    if (!schedd.scheddReset() || !n.waitLine("Schedd on machine node01 is up"))
        return "schedd not up\n" + n.child().log();
    if (startd.reportAll() != count) return "machines not reported";
    return {};
}

}  // namespace bench
