// qw_sim_startd: a simulated startd playing many machines from one process
// (see peers/SimStartd.h), for the local cluster and end-to-end tests.
//
//   qw_sim_startd --cm HOST:PORT [--machines FILE] [--machine LINE]...
//                 [--listen [ADDRESS:]PORT] [--interval MS] [--version N] [--adapters]
//                 [--control FILE] [--verbose] [--log FILE]
//                 [--munge-socket PATH] [--floating "NAME(TOTAL) ..."]
//                 [--schedd HOST:PORT] [--cm-host NAME=HOST]...
//                 [--master NAME=PORT]... [--own-master HOST:PORT --name NAME]
//
// Under a master it also takes the daemons' command line (-f, -d, -c DIR,
// -C DIR; its own options then come from DIR/options, see
// peers/DaemonCommandLine.h), and --log sends its output to a file.
// --machines reads machine descriptions (one per line, SimMachines.h), and
// --machine takes one on the command line. --listen takes the orders of the
// central manager on that port (0: a free one) of loopback, or of ADDRESS.
// --interval reports every machine that is not silent every MS milliseconds
// (0: once at start).
// --adapters sends each machine's adapter inventory once at start.
// --floating names the cluster's floating resources with their totals, as
// FLOATING_RESOURCES does: what the machines run together is held to them.
// --cm-host NAME=HOST: a CMnotify (67) naming NAME sends the reports to
// HOST (on the --cm port); a name no --cm-host gives is not followed.
// --own-master HOST:PORT with --name NAME: the master of the startd's machine
// NAME: a central manager the startd cannot reach is named to it
// (CMtimeout, 66), as a startd does, and the startd follows the CMnotify it
// answers with.
// --schedd names where the schedd that runs steps here takes the startd's
// word that it vacated a run (a flush of the machine).
// --master NAME=PORT plays the master of the machine NAME, which the startd
// plays, on PORT of the --listen address: it takes the central manager's
// notice (CMnotify, 67) that the master of the central manager forwards to
// every machine's master, and says so ("master of NAME: central manager
// is M"); any other order it ends unanswered, as a master that starts no
// daemon here cannot carry it out.
// --control names a file the program follows as it grows, one command a
// line:
//   silent NAME | speak NAME        stop or resume reporting for a machine
//   load NAME VALUE | state NAME S  change what a machine reports
//   report NAME | report all        one StartdInfo now
//   adapters NAME                   one SendAllAdapters now
//   shutdown NAME                   one StartdShutdown now
//   heartbeat SENDER NAME...        one SendHeartbeatStatus from SENDER
//   occupancy NAME                  print what runs on a machine
//   quit                            end
// It writes what it does on standard output: "listening on port N", each
// order received ("received N for NAME"), one line per reporting round (the
// reports delivered and refused; the machines the central manager refused
// are named at once), and with --verbose one line per report. The runs a simulated schedd hands it
// (SimStartd::kRunStart, kRunEnd) are played on their machines; each
// overcommit is printed as "overcommit TEXT" when it happens, and at the end
// "overcommits N". SIGINT and SIGTERM end it. Its conversations carry MUNGE
// credentials made through --munge-socket (default: QW_MUNGE_SOCKET, else
// the service's own default socket).
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/QwCluster.h"
#include "peers/DaemonCommandLine.h"
#include "peers/PeerSignals.h"
#include "peers/PrivateMunge.h"
#include "peers/RawRecord.h"
#include "peers/SimMaster.h"
#include "peers/SimStartd.h"

namespace {

std::atomic<bool> g_stop{false};

std::mutex g_out;

void say(const std::string& line) {
    std::lock_guard<std::mutex> g(g_out);
    std::cout << qwpeers::logStamp() << "qw_sim_startd: " << line << std::endl;
}

int usage(const char* why) {
    std::cerr << "qw_sim_startd: " << why << "\n"
              << "usage: qw_sim_startd --cm HOST:PORT [--machines FILE] [--machine LINE]...\n"
                 "                     [--listen PORT] [--interval MS] [--version N] [--adapters]\n"
                 "                     [--control FILE] [--verbose] [--master NAME=PORT]...\n"
                 "                     [--own-master HOST:PORT --name NAME]\n";
    return 2;
}

bool toInt(const std::string& s, int* out) {
    char* end = nullptr;
    long v = std::strtol(s.c_str(), &end, 10);
    if (s.empty() || *end != '\0' || v < -2147483647L || v > 2147483647L) return false;
    *out = static_cast<int>(v);
    return true;
}

// One control command; false for "quit".
bool command(qwpeers::SimStartd& sim, const std::string& line, bool verbose) {
    std::istringstream in(line);
    std::string verb, name;
    in >> verb >> name;
    if (verb.empty() || verb[0] == '#') return true;
    if (verb == "quit") return false;
    auto result = [&](const char* what, bool ok) {
        if (verbose || !ok) say(std::string(what) + " " + name + (ok ? " ok" : " failed"));
    };
    if (verb == "silent" || verb == "speak") {
        sim.setSilent(name, verb == "silent");
        say(verb + " " + name);
    } else if (verb == "load") {
        double v = 0;
        in >> v;
        if (!sim.update(name, [v](qwpeers::SimMachineSpec& s) { s.load = v; }))
            say("no machine " + name);
    } else if (verb == "state") {
        std::string st;
        in >> st;
        if (!sim.update(name, [st](qwpeers::SimMachineSpec& s) { s.state = st; }))
            say("no machine " + name);
    } else if (verb == "report") {
        if (name == "all")
            say("reported " + std::to_string(sim.reportAll()) + " machines");
        else
            result("sent 20 for", sim.reportStartdInfo(name));
    } else if (verb == "adapters") {
        result("sent 120 for", sim.reportAdapters(name));
    } else if (verb == "shutdown") {
        result("sent 27 for", sim.reportShutdown(name));
    } else if (verb == "occupancy") {
        qwpeers::SimOccupancy o = sim.occupancy(name);
        say("occupancy " + name + " tasks " + std::to_string(o.tasks) + " initiators " +
            std::to_string(o.initiators) + " peak tasks " + std::to_string(o.peakTasks) + " runs " +
            std::to_string(o.runsStarted));
    } else if (verb == "heartbeat") {
        std::vector<std::string> names;
        for (std::string n; in >> n;) names.push_back(n);
        result("sent 206 from", sim.reportHeartbeat(name, names));
    } else {
        say("unknown command: " + line);
    }
    return true;
}

// The rounds of reports of every machine, one each interval (one round
// when the interval is 0), until the program is told to stop.
void reportRounds(qwpeers::SimStartd& sim, int interval) {
    int round = 0;
    auto next = std::chrono::steady_clock::now();
    std::vector<std::string> refusedShown;
    while (!g_stop.load()) {
        int n = sim.reportAll();
        std::vector<std::string> refused = sim.refused();
        say("round " + std::to_string(++round) + ": " + std::to_string(n) +
            " reports delivered" +
            (refused.empty() ? "" : ", " + std::to_string(refused.size()) + " refused"));
        if (!refused.empty() && refused != refusedShown) {
            // Said at once and plainly: these machines will never be used.
            std::string names;
            for (size_t k = 0; k < refused.size() && k < 20; ++k) names += " " + refused[k];
            if (refused.size() > 20) names += " ...";
            say("the central manager refused the reports of " +
                std::to_string(refused.size()) +
                " machines; they are not machines of its cluster, add machine stanzas for "
                "them to its administration file:" + names);
        }
        refusedShown = refused;
        if (interval <= 0) return;
        next += std::chrono::milliseconds(interval);
        while (!g_stop.load() && std::chrono::steady_clock::now() < next)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The commands appended to the control file, each line as it comes, until
// the program is told to stop (or a command ends it).
void followControlFile(qwpeers::SimStartd& sim, const std::string& controlFile, bool verbose,
                       const std::function<void()>& showOvercommits) {
    std::streamoff offset = 0;
    std::string pending;
    while (!g_stop.load()) {
        if (!controlFile.empty()) {
            std::ifstream in(controlFile, std::ios::binary);
            if (in) {
                in.seekg(offset);
                std::string chunk((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
                offset += static_cast<std::streamoff>(chunk.size());
                pending += chunk;
                size_t nl;
                while ((nl = pending.find('\n')) != std::string::npos) {
                    std::string line = pending.substr(0, nl);
                    pending.erase(0, nl + 1);
                    if (!command(sim, line, verbose)) g_stop.store(true);
                }
            }
        }
        showOvercommits();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// The machines to play: the text of the machines file (none when empty),
// then each --machine line; false when the file cannot be read.
bool readMachines(const std::string& machinesFile, const std::vector<std::string>& lines,
                  std::string* text) {
    if (!machinesFile.empty()) {
        std::ifstream in(machinesFile);
        if (!in) return false;
        std::stringstream s;
        s << in.rdbuf();
        *text = s.str();
    }
    for (auto& l : lines) *text += "\n" + l;
    return true;
}

// A master for each machine that names a port (--master MACHINE=PORT): it
// says the central manager each notice names and answers nothing else.
// false, with the machine in *failed, when one cannot listen.
bool playMasters(const std::map<std::string, int>& masters, const std::string& address,
                 std::vector<std::unique_ptr<qwpeers::SimMaster>>& played, std::string* failed) {
    for (const auto& [machine, port] : masters) {
        auto m = std::make_unique<qwpeers::SimMaster>();
        m->setRecording(false);
        m->setScript([machine = machine](const qwpeers::ReceivedConversation& c) {
            qwpeers::SimMaster::Answer a;
            if (c.headerOk && c.number() == AllCommands::CMnotify) {
                string manager;
                if (!c.records.empty()) {
                    qwpeers::MemoryReader r(qwpeers::frame(c.records.front()));
                    r.stream().route(manager);
                }
                say("master of " + machine + ": central manager is " + manager.str());
                a.ack.reset();  // a notice is not answered
                return a;
            }
            a.close = true;
            return a;
        });
        if (!m->listenTcp(port, address)) {
            *failed = machine;
            return false;
        }
        played.push_back(std::move(m));
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread starts: each inherits the blocked signals.
    qwpeers::PeerSignals signals;
    std::string cm, machinesFile, controlFile, floating, schedd, master, ownName,
        mungeSocket = qwpeers::mungeSocketFromEnvironment();
    std::vector<std::string> lines;
    std::map<std::string, std::string> cmHosts;
    std::map<std::string, int> masters;
    int listenPort = -1, interval = 0, version = 212;
    std::string listenAddress = "127.0.0.1";
    bool adapters = false, verbose = false;
    // Started by a master, the program takes its command line (see
    // DaemonCommandLine.h); its own options may come from -C DIR/options.
    qwpeers::DaemonCommandLine daemon = qwpeers::daemonCommandLine(argc, argv);
    if (!daemon.ok()) return usage(daemon.error.c_str());
    if (daemon.versionWanted) {
        std::cout << qwpeers::versionLine("qw_sim_startd");
        return 0;
    }
    const std::vector<std::string>& args = daemon.args;
    const size_t n = args.size();
    for (size_t i = 0; i < n; ++i) {
        std::string a = args[i];
        auto value = [&](std::string* out) {
            if (i + 1 >= n) return false;
            *out = args[++i];
            return true;
        };
        std::string v;
        if (a == "--cm" && value(&cm)) {
        } else if (a == "--machines" && value(&machinesFile)) {
        } else if (a == "--machine" && value(&v)) {
            lines.push_back(v);
        } else if (a == "--listen" && value(&v)) {
            if (size_t colon = v.rfind(':'); colon != std::string::npos) {
                listenAddress = v.substr(0, colon);
                v = v.substr(colon + 1);
            }
            if (!toInt(v, &listenPort) || listenPort < 0) return usage("bad --listen");
        } else if (a == "--interval" && value(&v)) {
            if (!toInt(v, &interval) || interval < 0) return usage("bad --interval");
        } else if (a == "--version" && value(&v)) {
            if (!toInt(v, &version) || version <= 0) return usage("bad --version");
        } else if (a == "--control" && value(&controlFile)) {
        } else if (a == "--log" && value(&v)) {
            if (!qwpeers::redirectOutput(v)) return usage(("cannot write " + v).c_str());
        } else if (a == "--munge-socket" && value(&mungeSocket)) {
        } else if (a == "--floating" && value(&floating)) {
        } else if (a == "--schedd" && value(&schedd)) {
        } else if (a == "--own-master" && value(&master)) {
        } else if (a == "--name" && value(&ownName)) {
        } else if (a == "--cm-host" && value(&v) && v.find('=') != std::string::npos &&
                   v.find('=') > 0) {
            cmHosts[v.substr(0, v.find('='))] = v.substr(v.find('=') + 1);
        } else if (a == "--master" && value(&v) && v.find('=') != std::string::npos &&
                   v.find('=') > 0) {
            int port = 0;
            if (!toInt(v.substr(v.find('=') + 1), &port) || port <= 0 || port > 65535)
                return usage("bad --master");
            masters[v.substr(0, v.find('='))] = port;
        } else if (a == "--adapters") {
            adapters = true;
        } else if (a == "--verbose") {
            verbose = true;
        } else {
            return usage(("unknown or incomplete argument " + a).c_str());
        }
    }
    size_t colon = cm.rfind(':');
    int cmPort = 0;
    if (colon == std::string::npos || !toInt(cm.substr(colon + 1), &cmPort) || cmPort <= 0)
        return usage("--cm HOST:PORT is needed");

    if (std::string why; !qwpeers::authenticateProgram(mungeSocket, &why)) {
        std::cerr << "qw_sim_startd: cannot authenticate: " << why << "\n";
        return 1;
    }
    // The masters of the machines it plays, first: the central manager its
    // own master starts beside it tells every machine's master of itself at
    // once, as it would tell masters that were up long before.
    std::vector<std::unique_ptr<qwpeers::SimMaster>> played;
    if (std::string machine; !playMasters(masters, listenAddress, played, &machine))
        return usage(("cannot listen for the master of " + machine).c_str());
    qwpeers::SimStartd sim;
    sim.setCentralManager(cm.substr(0, colon), cmPort);
    sim.setCentralManagerHosts(cmHosts);
    if (!master.empty()) {
        const size_t at = master.rfind(':');
        int port = 0;
        if (at == std::string::npos || !toInt(master.substr(at + 1), &port) || port <= 0 ||
            port > 65535)
            return usage("bad --own-master");
        if (ownName.empty()) return usage("--own-master needs --name, the machine it speaks for");
    }
    if (!schedd.empty()) {
        const size_t at = schedd.rfind(':');
        int port = 0;
        if (at == std::string::npos || !toInt(schedd.substr(at + 1), &port) || port <= 0)
            return usage("bad --schedd");
        sim.setScheddAddress(schedd.substr(0, at), port);
    }
    sim.setVersion(version);
    std::string text;
    if (!readMachines(machinesFile, lines, &text))
        return usage(("cannot read " + machinesFile).c_str());
    std::string why;
    if (!sim.addMachines(text, &why)) return usage(why.c_str());
    std::vector<FloatingResource> totals;
    if (!QwCluster::parseFloatingResources(floating, totals, &why))
        return usage(("bad --floating: " + why).c_str());
    std::map<std::string, int64_t> limits;
    for (const FloatingResource& f : totals) limits[f.name] = f.total;
    sim.setFloating(limits);
    if (sim.machineNames().empty()) return usage("no machines to play");
    say("playing " + std::to_string(sim.machineNames().size()) + " machines");

    sim.setOrderObserver([](const qwpeers::ReceivedConversation& c) {
        say("received " + std::to_string(number_of(c.number())) + " for " + c.header.target +
            " from " + c.header.sender);
    });
    size_t overShown = 0;
    std::mutex overMutex;
    auto showOvercommits = [&] {
        std::lock_guard<std::mutex> g(overMutex);
        std::vector<std::string> all = sim.overcommits();
        for (; overShown < all.size(); ++overShown) say("overcommit " + all[overShown]);
    };
    if (listenPort >= 0) {
        if (!sim.listen(listenPort, listenAddress)) return usage("cannot listen");
        say("listening on port " + std::to_string(sim.port()));
    }
    // Its conversations leave from the address it listens on: set first.
    if (!master.empty()) {
        const size_t at = master.rfind(':');
        sim.setMaster(master.substr(0, at), std::stoi(master.substr(at + 1)), ownName);
    }

    // SIGTERM and SIGINT end the rounds and the control file's loop; a
    // reconfiguration (SIGHUP) changes nothing the startd plays: its machines
    // come from its own file, not from the cluster's configuration.
    signals.setReread([&signals] {
        say("reconfiguration " + std::to_string(signals.reconfigurations()) +
            ": nothing to read again, the machines go on as they are");
    });
    signals.takeStops([] { g_stop.store(true); });
    signal(SIGPIPE, SIG_IGN);

    if (adapters)
        for (auto& n : sim.machineNames())
            if (!sim.reportAdapters(n) || verbose) say("sent 120 for " + n);

    std::thread rounds([&] { reportRounds(sim, interval); });

    followControlFile(sim, controlFile, verbose, showOvercommits);
    rounds.join();
    sim.stop();
    showOvercommits();
    say("overcommits " + std::to_string(sim.overcommits().size()));
    say("ended");
    return 0;
}
