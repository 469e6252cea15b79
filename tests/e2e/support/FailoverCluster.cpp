#include "e2e/support/FailoverCluster.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <sstream>
#include <thread>

#include "e2e/support/MasterKeywords.h"
#include "e2e/support/NegotiatorFixture.h"
#include "peers/PeerConversation.h"
#include "peers/RawRecord.h"
#include "peers/RunProgram.h"

namespace e2e {

namespace {

// Whether pid runs (a zombie does not).
bool alive(int pid) {
    if (pid <= 0) return false;
    const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// A simulated peer's log line without the time stamp it begins with.
std::string unstamped(const std::string& line) {
    static const std::regex stamp(R"(^\d\d/\d\d \d\d:\d\d:\d\d\.\d\d\d )");
    return std::regex_replace(line, stamp, "");
}

std::string machineName(int i) {
    char name[16];
    std::snprintf(name, sizeof name, "m%03d", i);
    return name;
}

}  // namespace

FailoverCluster::FailoverCluster(const Shape& shape) {
    if (::geteuid() != 0) {
        why_ = "Quern_master runs only as root; this run is not root";
        return;
    }
    bed_ = std::make_unique<NamespaceBed>(4);
    if (!bed_->ok()) {
        why_ = "no namespace test bed: " + bed_->why();
        return;
    }
    if (!qwpeers::PrivateMunge::authenticate(&why_)) return;
    const char* names[] = {"cm1", "cm2", "cm3", "node9"};
    for (int i = 0; i < 4; ++i) {
        Host& h = hosts_[i];
        h.name = names[i];
        h.address = bed_->address(i);
        h.dir = root_.path() + "/" + h.name;
        for (const char* d : {"", "/comm", "/cm", "/sd", "/st", "/log", "/mail"})
            ::mkdir((h.dir + d).c_str(), 0755);
        ::chmod((h.dir + "/comm").c_str(), 01777);
        spill(h.dir + "/Quern.cfg", "QuernUserid = root\nQuernGroupid = root\n");
    }
    for (const char* p : {"master", "dgram", "cm", "collector", "schedd", "startd"})
        ports_[p] = freePort();
    int n = 0;
    auto batch = [&](const std::vector<std::string>& jobs, const char* file) {
        std::string text;
        for (const std::string& j : jobs) text += std::to_string(++n) + "," + j + "\n";
        spill(root_.path() + "/" + file + ".sim", text);
        return jobs.size();
    };
    before_ = batch(shape.before, "before");
    after_ = batch(shape.after, "after");
    back_ = batch(shape.back, "back");
    for (Host& h : hosts_) writeConfig(h, shape);
    ok_ = true;
}

FailoverCluster::~FailoverCluster() {
    // The masters first, so that none starts a daemon again.
    for (Host& h : hosts_)
        if (h.master.running()) {
            h.master.signal(SIGCONT);
            h.master.signal(SIGKILL);
            h.master.waitExit(10000);
        }
    static const std::regex started(R"(started, pid = ([0-9]+))");
    for (Host& h : hosts_) {
        const std::string l = slurp(h.dir + "/log/MasterLog");
        for (auto it = std::sregex_iterator(l.begin(), l.end(), started);
             it != std::sregex_iterator(); ++it)
            qwpeers::killIfItRunsWith(std::stoi((*it)[1]), "QW_CONFIG=" + h.dir + "/quern.cfg");
    }
}

void FailoverCluster::writeConfig(Host& h, const Shape& shape) {
    const std::string bin = QW_BIN_DIR;
    MasterKeywordChoices choices;
    choices.stopTimeout = "10";
    choices.extra = {
        {"BIN", bin},
        {"CENTRAL_MANAGER_HEARTBEAT_INTERVAL", std::to_string(shape.heartbeat)},
        {"CENTRAL_MANAGER_TIMEOUT", std::to_string(shape.retries)},
        {"NEGOTIATOR", bin + "/Quern_negotiator"},
        {"SCHEDD", bin + "/qw_sim_schedd"},
        {"STARTD", bin + "/qw_sim_startd"},
        {"STARTER", bin + "/qw_sim_startd"},
        {"MUNGE_SOCKET", qwpeers::PrivateMunge::socket()},
        {"SCHEDULER_TYPE", "backfill"},
        {"MAX_CM_CYCLE_DELAY", "1"},
        {"MIN_CM_CYCLE_DELAY", "0"},
        {"CM_RESCAN_QUEUE_INTERVAL", "1"},
        {"MACHINE_UPDATE_INTERVAL", "60"},
        {"CM_DEBUG", ""},
        {"MAX_CM_LOG", "4294967296"},
        {"RESTARTS_PER_HOUR", "60"},
    };
    const MasterPorts ports{ports_["cm"],    ports_["collector"], ports_["master"],
                            ports_["dgram"], ports_["schedd"],    ports_["startd"]};
    std::string text = keywordLines(masterKeywords(h.dir, ports, choices));
    const char* roles[] = {"true", "alt", "alt"};
    for (int i = 0; i < 3; ++i)
        text += hosts_[i].name + ": type = machine\n address = " + hosts_[i].address +
                "\n central_manager = " + roles[i] + "\n run_startd = false\n";
    const std::string node = hosts_[3].address;
    text += "node9: type = machine\n address = " + node + "\n run_schedd = true\n run_startd = true\n";
    std::string machines = "node9 cpus=" + std::to_string(shape.slots) +
                           " max_starters=" + std::to_string(shape.slots) +
                           " classes=No_Class:" + std::to_string(shape.slots) + "\n";
    for (int i = 1; i < shape.machines; ++i) {
        text += machineName(i) + ": type = machine\n address = " + node + "\n";
        machines += machineName(i) + " cpus=" + std::to_string(shape.slots) +
                    " max_starters=" + std::to_string(shape.slots) +
                    " classes=No_Class:" + std::to_string(shape.slots) + "\n";
    }
    text += "default: type = class\n maxjobs = -1\n"
            "default: type = user\n maxqueued = -1\n maxjobs = -1\n maxidle = -1\n"
            "default: type = group\n maxqueued = -1\n maxjobs = -1\n maxidle = -1\n";
    spill(h.dir + "/quern.cfg", text);
    if (&h != &hosts_[3]) return;
    std::string follow;
    for (int i = 0; i < 3; ++i) follow += " --cm-host " + hosts_[i].name + "=" + hosts_[i].address;
    const std::string munge = qwpeers::PrivateMunge::socket();
    const std::string cm1 = hosts_[0].address;
    const std::string r = root_.path();
    spill(h.dir + "/st/machines", machines);
    const std::string all = std::to_string(before_ + after_ + back_);
    spill(h.dir + "/sd/options",
          "--name node9 --cm " + cm1 + ":" + std::to_string(ports_["cm"]) + follow + " --listen " +
              h.address + ":" + std::to_string(ports_["schedd"]) + " --startd " + h.address + ":" +
              std::to_string(ports_["startd"]) + " --log " + h.dir +
              "/log/ScheddLog --stay --quiet --munge-socket " + munge +
              (shape.submissions ? " --submissions --first-job 1000" : "") +
              " --info-interval 1000 reset jobfile " + r + "/before.sim waitruns " +
              std::to_string(before_) + " 900 waitfile " + r + "/after 900 jobfile " + r +
              "/after.sim waitruns " + std::to_string(before_ + after_) + " 900 waitfile " + r +
              "/back 900 jobfile " + r + "/back.sim waitruns " + all + " 900 stats\n");
    spill(h.dir + "/st/options",
          "--cm " + cm1 + ":" + std::to_string(ports_["collector"]) + follow + " --machines " +
              h.dir + "/st/machines --listen " + h.address + ":" + std::to_string(ports_["startd"]) +
              " --interval 2000 --log " + h.dir + "/log/StartdLog --munge-socket " + munge + "\n");
}

bool FailoverCluster::startMaster(int i) {
    Host& h = hosts_[i];
    qwpeers::ChildProcess::Options o;
    std::vector<std::string> c =
        bed_->command(i, std::string(QW_BIN_DIR) + "/Quern_master", {"-f"});
    o.program = c.front();
    o.args.assign(c.begin() + 1, c.end());
    o.env = {"QW_CONFIG=" + h.dir + "/quern.cfg", "QW_QUERN_CFG=" + h.dir + "/Quern.cfg",
             "QW_MACHINE_NAME=" + h.name, "LANG=C"};
    return h.master.start(o);
}

qwpeers::ProgramResult FailoverCluster::run(int i, const std::string& program,
                                            const std::vector<std::string>& args,
                                            int64_t timeoutMs) {
    const Host& h = hosts_[i];
    std::vector<std::string> c = bed_->command(i, std::string(QW_BIN_DIR) + "/" + program, args);
    qwpeers::ProgramRun::Options o;
    o.program = c.front();
    o.args.assign(c.begin() + 1, c.end());
    o.env = {"QW_CONFIG=" + h.dir + "/quern.cfg", "QW_QUERN_CFG=" + h.dir + "/Quern.cfg",
             "QW_MACHINE_NAME=" + h.name, "LANG=C"};
    return qwpeers::runProgram(o, timeoutMs);
}

void FailoverCluster::release(const std::string& batch) {
    spill(root_.path() + "/" + batch, "");
}

std::string FailoverCluster::log(int i) const {
    return slurp(hosts_[i].dir + "/log/MasterLog");
}

size_t FailoverCluster::count(int i, const std::string& text) const {
    const std::string l = log(i);
    size_t n = 0;
    for (size_t at = l.find(text); at != std::string::npos; at = l.find(text, at + 1)) ++n;
    return n;
}

std::string FailoverCluster::schedd() const {
    return slurp(hosts_[3].dir + "/log/ScheddLog");
}

bool FailoverCluster::scheddSaid(const std::string& text) const {
    return schedd().find(text) != std::string::npos;
}

std::string FailoverCluster::cmRecord(int i) const {
    return slurp(hosts_[i].dir + "/log/Quern_CM");
}

std::string FailoverCluster::cmLog(int i) const {
    return slurp(hosts_[i].dir + "/cm/log");
}

std::vector<int> FailoverCluster::cmPids(const Host& h) const {
    std::vector<int> out;
    static const std::regex started(R"("?Quern_negotiator"? started, pid = ([0-9]+))");
    const std::string l = slurp(h.dir + "/log/MasterLog");
    for (auto it = std::sregex_iterator(l.begin(), l.end(), started); it != std::sregex_iterator();
         ++it)
        out.push_back(std::stoi((*it)[1]));
    return out;
}

bool FailoverCluster::cmRuns(const Host& h) const {
    // One of the pids its master logged, still running with h's
    // configuration: a pid may be taken again.
    for (int pid : cmPids(h))
        if (alive(pid) && slurp("/proc/" + std::to_string(pid) + "/environ")
                                  .find("QW_CONFIG=" + h.dir + "/quern.cfg") != std::string::npos)
            return true;
    return false;
}

std::string FailoverCluster::serving() const {
    std::string out;
    for (int i = 0; i < 3; ++i)
        if (cmRuns(hosts_[i])) out += (out.empty() ? "" : ",") + hosts_[i].name;
    return out;
}

bool FailoverCluster::notifyFrom(int from, int to, const std::string& sender,
                                 const std::string& name) {
    bool sent = false;
    // A thread of its own enters the namespace: the sockets it makes are
    // that host's, leaving from its address.
    std::thread t([&] {
        const int ns = ::open(("/var/run/netns/" + bed_->netns(from)).c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0) return;
        const bool in = ::setns(ns, CLONE_NEWNET) == 0;
        ::close(ns);
        if (!in) return;
        auto c = qwpeers::PeerConversation::connectTcp(hosts_[to].address, ports_["master"]);
        if (!c || !c->sendHeader(AllCommands::CMnotify, sender)) return;
        // Refused at its header, the record may find the connection reset.
        c->sendRecord(qwpeers::xdrString(name));
        // Closed by the master once it has refused or handled the notice.
        sent = c->waitClosed(30000);
    });
    t.join();
    return sent;
}

bool FailoverCluster::cmListens(int from, int to) {
    bool taken = false;
    std::thread t([&] {
        const int ns = ::open(("/var/run/netns/" + bed_->netns(from)).c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0) return;
        const bool in = ::setns(ns, CLONE_NEWNET) == 0;
        ::close(ns);
        if (in) taken = qwpeers::PeerConversation::connectTcp(hosts_[to].address, ports_["cm"], 1000) != nullptr;
    });
    t.join();
    return taken;
}

std::map<std::string, int> FailoverCluster::runsPerStep() const {
    std::map<std::string, int> runs;
    std::istringstream in(schedd());
    for (std::string l; std::getline(in, l);)
        if (l = unstamped(l); l.compare(0, 4, "run ") == 0) ++runs[l.substr(4, l.find(' ', 4) - 4)];
    return runs;
}

bool FailoverCluster::jobStarts(int* total, int* steps, int* most) const {
    std::smatch m;
    const std::string sd = schedd();
    if (!std::regex_search(sd, m, std::regex(R"(stats orders 3 total (\d+) steps (\d+) most (\d+))")))
        return false;
    *total = std::stoi(m[1]);
    *steps = std::stoi(m[2]);
    *most = std::stoi(m[3]);
    return true;
}

}  // namespace e2e
