/*
 * Builds a four-host cluster on the namespace bed and watches, from logs and /proc, where the
 * central manager runs. The constructor makes directories, ports and job files, then writeConfig
 * writes each host's configuration and the option files of node9's simulated daemons; nothing runs
 * until startMaster. release lets the schedd go on to its next batch by creating a file it waits
 * for. serving samples live processes through cmPids and isCmOf, while overlapInLogs works out the
 * same question afterwards from logged start and end lines. The QW_CONFIG entry given to each
 * master is also how its daemons are recognised later.
 */
#include "e2e/support/FailoverCluster.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string_view>
#include <regex>
#include <sstream>
#include <thread>
#include <tuple>

#include "e2e/support/MasterKeywords.h"
#include "e2e/support/NegotiatorFixture.h"
#include "peers/PeerConversation.h"
#include "peers/RawRecord.h"
#include "peers/RunProgram.h"

namespace e2e {

namespace {

// A simulated peer's log line without the time stamp it begins with.
std::string unstamped(const std::string& line) {
    // Turns "12/29 07:55:42.761 run x" into "run x"; a line without a stamp comes back unchanged.
    // The regex is static so that it is compiled once, not for each line of a log.
    static const std::regex stamp(R"(^\d\d/\d\d \d\d:\d\d:\d\d\.\d\d\d )");
    return std::regex_replace(line, stamp, "");
}

std::string machineName(int i) {
    char name[16];
    std::snprintf(name, sizeof name, "m%03d", i);
    return name;
}

}  // namespace

// The watch gets callbacks into this object, which read hosts_ and logRead_. Both are declared
// before watch_, so they are constructed before it and destroyed after it; keep that order in the
// class. Each early return below leaves ok_ false and the reason in why_.
FailoverCluster::FailoverCluster(const Shape& shape)
    : watch_({"cm1", "cm2", "cm3"}, [this](int i) { return cmPids(i); },
             [this](int i, int pid) { return isCmOf(i, pid); }) {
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
        // The empty entry comes first because it makes the host's own directory, without which the
        // others could not be created. The mode of comm is set by a separate chmod since mkdir's
        // mode is cut by the umask, and this directory has to be writable by every user.
        for (const char* d : {"", "/comm", "/cm", "/sd", "/st", "/log", "/mail"})
            ::mkdir((h.dir + d).c_str(), 0755);
        ::chmod((h.dir + "/comm").c_str(), 01777);
        spill(h.dir + "/Quern.cfg", "QuernUserid = root\nQuernGroupid = root\n");
    }
    // One port per role does for all hosts, because each host has its own address. The ports must
    // be chosen before writeConfig puts them into the files.
    for (const char* p : {"master", "dgram", "cm", "collector", "schedd", "startd"})
        ports_[p] = freePort();
    // The counter runs on through the batches, so job numbers stay unique: with two jobs in
    // before, the first job of after gets number 3. Each call returns the size of its batch, from
    // which the schedd's run counts are made.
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
    // A separate loop, since every configuration names the addresses of all the hosts, and node9's
    // options need the sizes of all three batches.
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
    // Daemons can outlive a killed master, so their pids are taken from its log, whichever program
    // the line names. A pid may belong to another process by now; the configuration path passed
    // along, which differs per host, tells the host's own daemons apart.
    static const std::regex started(R"(started, pid = ([0-9]+))");
    for (Host& h : hosts_) {
        const std::string l = slurp(h.dir + "/log/MasterLog");
        for (auto it = std::sregex_iterator(l.begin(), l.end(), started);
             it != std::sregex_iterator(); ++it)
            qwpeers::killIfItRunsWith(std::stoi((*it)[1]), "QW_CONFIG=" + h.dir + "/quern.cfg");
    }
}

// Writes the same machine stanzas for every host, with keywords that depend on the host's
// directory. Only node9 then gets the machine list and the option files of the simulated schedd
// and startd. h must be an element of hosts_, as node9 is recognised by its address in the array.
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
    // The values are matched to the fields by position, so two swapped entries would still
    // compile.
    const MasterPorts ports{ports_["cm"],    ports_["collector"], ports_["master"],
                            ports_["dgram"], ports_["schedd"],    ports_["startd"]};
    std::string text = keywordLines(masterKeywords(h.dir, ports, choices));
    // By index: cm1 is the primary, cm2 and cm3 are alternates.
    const char* roles[] = {"true", "alt", "alt"};
    for (int i = 0; i < 3; ++i)
        text += hosts_[i].name + ": type = machine\n address = " + hosts_[i].address +
                "\n central_manager = " + roles[i] + "\n run_startd = false\n";
    const std::string node = hosts_[3].address;
    text += "node9: type = machine\n address = " + node + "\n run_schedd = true\n run_startd = true\n";
    std::string machines = "node9 cpus=" + std::to_string(shape.slots) +
                           " max_starters=" + std::to_string(shape.slots) +
                           " classes=No_Class:" + std::to_string(shape.slots) + "\n";
    // Starts at 1 because node9 is the first machine: with shape.machines 3 this adds m001 and
    // m002. The stanzas and the startd's machine list are built together so that both name the
    // same machines.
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
    // Gives both simulated daemons the address of each possible central manager by name, since
    // --cm names only cm1, where they begin.
    for (int i = 0; i < 3; ++i) follow += " --cm-host " + hosts_[i].name + "=" + hosts_[i].address;
    const std::string munge = qwpeers::PrivateMunge::socket();
    const std::string cm1 = hosts_[0].address;
    const std::string r = root_.path();
    spill(h.dir + "/st/machines", machines);
    const std::string all = std::to_string(before_ + after_ + back_);
    const std::string master = " --own-master " + node + ":" + std::to_string(ports_["master"]);
    // The words after the options are steps taken in turn, and the counts given to waitruns are
    // running totals: batches of 2, 3 and 1 jobs give 2, 5 and 6. The waitfile names lack the .sim
    // ending, so the job files can exist from the start without releasing their batch. stats
    // stands last because its figures are to cover all the batches.
    spill(h.dir + "/sd/options",
          "--name node9 --cm " + cm1 + ":" + std::to_string(ports_["cm"]) + follow + " --listen " +
              h.address + ":" + std::to_string(ports_["schedd"]) + " --startd " + h.address + ":" +
              std::to_string(ports_["startd"]) + " --log " + h.dir +
              "/log/ScheddLog --stay --quiet --munge-socket " + munge +
              (shape.submissions ? " --submissions --first-job 1000" : "") +
              (shape.reportTimeouts ? master : "") +
              " --info-interval 1000 reset jobfile " + r + "/before.sim waitruns " +
              std::to_string(before_) + " 900 waitfile " + r + "/after 900 jobfile " + r +
              "/after.sim waitruns " + std::to_string(before_ + after_) + " 900 waitfile " + r +
              "/back 900 jobfile " + r + "/back.sim waitruns " + all + " 900 stats\n");
    spill(h.dir + "/st/options",
          "--cm " + cm1 + ":" + std::to_string(ports_["collector"]) + follow + " --machines " +
              h.dir + "/st/machines --listen " + h.address + ":" + std::to_string(ports_["startd"]) +
              " --interval 2000 --log " + h.dir + "/log/StartdLog --munge-socket " + munge +
              (shape.reportTimeouts ? master + " --name node9" : "") + "\n");
}

bool FailoverCluster::startMaster(int i) {
    Host& h = hosts_[i];
    qwpeers::ChildProcess::Options o;
    // The bed returns a whole command line that runs the program on host i: its first word is the
    // program to start, the rest are its arguments.
    std::vector<std::string> c =
        bed_->command(i, std::string(QW_BIN_DIR) + "/Quern_master", {"-f"});
    o.program = c.front();
    o.args.assign(c.begin() + 1, c.end());
    // The daemons a master starts inherit this environment. isCmOf and the destructor look for the
    // QW_CONFIG entry in exactly this spelling, so a change here has to be made there too.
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
    // The file's existence is the signal, not its content. The name has to be one that the
    // schedd's options wait for.
    spill(root_.path() + "/" + batch, "");
}

std::string FailoverCluster::log(int i) const {
    return slurp(hosts_[i].dir + "/log/MasterLog");
}

size_t FailoverCluster::count(int i, const std::string& text) const {
    const std::string l = log(i);
    size_t n = 0;
    // Moves on by one character after each hit, so overlapping occurrences count too: "aa" is
    // found twice in "aaa".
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

// Returns every pid logged so far, including those of processes that have ended; isCmOf tells
// which still count. Without a log, or without a new whole line, the list stays as it was.
const std::vector<int>& FailoverCluster::cmPids(int i) {
    // Only what the master wrote since the last read: the log of a long run
    // is large, and a sample's looks must come close together.
    LogRead& r = logRead_[i];
    const std::string path = hosts_[i].dir + "/log/MasterLog";
    std::ifstream in(path, std::ios::binary);
    if (!in) return r.pids;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    // A log truncated or begun anew is read from its start.
    if (size < static_cast<std::streamoff>(r.offset)) r.offset = 0;
    in.seekg(static_cast<std::streamoff>(r.offset));
    std::string text(static_cast<size_t>(size) - r.offset, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // The file may have shrunk since its size was taken, so only the bytes really read are kept.
    text.resize(static_cast<size_t>(in.gcount()));
    // Whole lines only: the rest is read again once it is whole.
    const size_t end = text.rfind('\n');
    if (end == std::string::npos) return r.pids;
    // With 100 bytes read and the last newline at 79, the offset grows by 80 and the 20 bytes of
    // the unfinished line are read again next time.
    r.offset += end + 1;
    static const std::string started = "Quern_negotiator started, pid = ";
    static const std::string quotedStarted = "Quern_negotiator\" started, pid = ";
    // Each line up to end has its newline, so the find below cannot fail.
    for (size_t at = 0; at <= end;) {
        const size_t nl = text.find('\n', at);
        const std::string_view line(text.data() + at, nl - at);
        for (const std::string* t : {&started, &quotedStarted})
            if (const size_t k = line.find(*t); k != std::string_view::npos) {
                // atoi needs a terminated string, which a view into the text is not, hence the
                // copy; it stops at the first character that is no digit.
                r.pids.push_back(std::atoi(std::string(line.substr(k + t->size())).c_str()));
                break;
            }
        at = nl + 1;
    }
    return r.pids;
}

bool FailoverCluster::isCmOf(int i, int pid) const {
    // The central manager's program, with host i's configuration: a pid may
    // be taken again, by the master's helpers too, which share its
    // environment.
    if (!isProgram(executable(pid), "Quern_negotiator")) return false;
    return slurp("/proc/" + std::to_string(pid) + "/environ")
               .find("QW_CONFIG=" + hosts_[i].dir + "/quern.cfg") != std::string::npos;
}

std::string FailoverCluster::overlapInLogs(int* starts) const {
    // (time stamp, host, start or end): the stamps of all hosts are of one
    // clock and sort as text ("12/29 07:55:42.761").
    std::vector<std::tuple<std::string, int, bool>> events;
    // The stamp in the example above is 18 characters long: 5 for the date, a space and 12 for the
    // time.
    auto stamp = [](const std::string& l) { return l.substr(0, 18); };
    for (int i = 0; i < 3; ++i) {
        // Starts come from the master's log and ends from the central manager's own, so both logs
        // of a host are needed to know how long it served.
        for (const std::string& l : linesOf(log(i)))
            if (l.find("Quern_negotiator started, pid = ") != std::string::npos ||
                l.find("Quern_negotiator\" started, pid = ") != std::string::npos)
                events.emplace_back(stamp(l), i, true);
        for (const std::string& l : linesOf(cmLog(i)))
            if (l.find("; the central manager ends.") != std::string::npos ||
                l.find(" Killed by SIGTERM") != std::string::npos)
                events.emplace_back(stamp(l), i, false);
    }
    // At equal stamps the lower host comes first, and on one host an end (false) comes before a
    // start (true), so a restart within the same millisecond is not left marked as ended.
    std::sort(events.begin(), events.end());
    bool serves[3] = {false, false, false};
    std::string since[3];
    int n = 0;
    std::string first;
    for (const auto& [at, i, start] : events) {
        if (!start) {
            serves[i] = false;
            continue;
        }
        ++n;
        // If cm1 starts at second 40, cm2 at 42 and cm1 ends at 43, cm2's start finds cm1 still
        // serving and is reported. Only the first such case is kept, but the loop goes on so that
        // all starts are counted.
        for (int j = 0; j < 3; ++j)
            if (j != i && serves[j] && first.empty())
                first = hosts_[i].name + "'s central manager started at " + at + " while " +
                        hosts_[j].name + "'s, started at " + since[j] + ", had not ended";
        serves[i] = true;
        since[i] = at;
    }
    if (starts) *starts = n;
    return first;
}

std::string FailoverCluster::serving() {
    // Each call adds to the figures that twice(), samples() and samplesSeenTwice() report, so it
    // is more than a plain query.
    return watch_.sample();
}

bool FailoverCluster::notifyFrom(int from, int to, const std::string& sender,
                                 const std::string& name) {
    bool sent = false;
    // The connection is opened inside the callback so that it comes from host from's namespace. A
    // return in there leaves only the callback, with sent still false.
    bed_->onHost(from, [&] {
        auto c = qwpeers::PeerConversation::connectTcp(hosts_[to].address, ports_["master"]);
        if (!c || !c->sendHeader(AllCommands::CMnotify, sender)) return;
        // Refused at its header, the record may find the connection reset.
        c->sendRecord(qwpeers::xdrString(name));
        // Closed by the master once it has refused or handled the notice.
        sent = c->waitClosed(30000);
    });
    return sent;
}

bool FailoverCluster::cmListens(int from, int to) {
    bool taken = false;
    bed_->onHost(from, [&] {
        // The connection is only compared with null; nothing is sent over it.
        taken = qwpeers::PeerConversation::connectTcp(hosts_[to].address, ports_["cm"], 1000) !=
                nullptr;
    });
    return taken;
}

std::map<std::string, int> FailoverCluster::runsPerStep() const {
    std::map<std::string, int> runs;
    std::istringstream in(schedd());
    // Takes the word after "run ": in "run abc 5" the next space is at 7, so 3 characters from 4
    // give "abc". Without a second space, the rest of the line is the step.
    for (std::string l; std::getline(in, l);)
        if (l = unstamped(l); l.compare(0, 4, "run ") == 0) ++runs[l.substr(4, l.find(' ', 4) - 4)];
    return runs;
}

bool FailoverCluster::jobStarts(int* total, int* steps, int* most) const {
    std::smatch m;
    // The match holds iterators into the searched text, so the log needs a named string that lives
    // as long as m.
    const std::string sd = schedd();
    // Without a match the three results are left untouched, so a caller may read them only after
    // true.
    if (!std::regex_search(sd, m, std::regex(R"(stats orders 3 total (\d+) steps (\d+) most (\d+))")))
        return false;
    *total = std::stoi(m[1]);
    *steps = std::stoi(m[2]);
    *most = std::stoi(m[3]);
    return true;
}

}  // namespace e2e
