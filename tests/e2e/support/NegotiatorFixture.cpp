#include "e2e/support/NegotiatorFixture.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "peers/PeerConversation.h"
#include "peers/PrivateMunge.h"
#include "stream/Socket.h"

namespace e2e {

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream in(text);
    std::string l;
    while (std::getline(in, l)) out.push_back(l);
    return out;
}

bool pollFor(const std::function<bool()>& done, int64_t timeoutMs, int64_t everyMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(everyMs));
    }
    return done();
}

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

double lineTime(const std::string& line) {
    static const std::regex stamp(R"(^(\d\d)/(\d\d) (\d\d):(\d\d):(\d\d)\.(\d\d\d) )");
    std::smatch m;
    if (!std::regex_search(line, m, stamp)) return -1;
    std::tm t{};
    const std::time_t now = std::time(nullptr);
    localtime_r(&now, &t);
    t.tm_mon = std::stoi(m[1]) - 1;
    t.tm_mday = std::stoi(m[2]);
    t.tm_hour = std::stoi(m[3]);
    t.tm_min = std::stoi(m[4]);
    t.tm_sec = std::stoi(m[5]);
    t.tm_isdst = -1;
    return static_cast<double>(std::mktime(&t)) + std::stoi(m[6]) / 1000.0;
}

std::vector<std::string> slurpFiles(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') out.push_back(slurp(dir + "/" + e->d_name));
        ::closedir(d);
    }
    return out;
}

void spill(const std::string& path, const std::string& text) {
    std::string tmp = path + ".new";
    {
        std::ofstream out(tmp);
        out << text;
    }
    std::rename(tmp.c_str(), path.c_str());
}

std::string quoted(const std::string& text) {
    return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

namespace {

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The text with each "KEY = value" line of the map's keywords replaced; the
// keywords no line names are added at the end.
std::string rewriteKeywords(const std::string& text, std::map<std::string, std::string> keywords) {
    static const std::regex line(R"(^\s*([A-Za-z_][A-Za-z0-9_]*)\s*=.*$)");
    std::istringstream in(text);
    std::ostringstream out;
    std::string l;
    while (std::getline(in, l)) {
        std::smatch m;
        if (std::regex_match(l, m, line)) {
            auto it = keywords.find(upper(m[1].str()));
            if (it != keywords.end()) {
                out << it->first << " = " << it->second << "\n";
                keywords.erase(it);
                continue;
            }
        }
        out << l << "\n";
    }
    for (auto& [k, v] : keywords) out << k << " = " << v << "\n";
    return out.str();
}

}  // namespace

namespace {

// Lowest port the kernel hands out for outgoing connections and bind(0).
int ephemeralLow() {
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0;
    if (!(in >> low) || low < 21000) low = 32768;
    return low;
}

// Free on every address: a daemon of another test may listen on one of the
// loopback addresses alone.
bool bindable(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// A port is this process's while it holds the lock of its file in a
// directory every test process of the machine shares: between the check
// and the daemon's bind, no other test takes it. The system lets the lock go
// with the process, also one that was killed.
bool claim(int port) {
    static const std::string dir = "/tmp/quern-test-ports";
    ::mkdir(dir.c_str(), 01777);
    const std::string path = dir + "/" + std::to_string(port);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return true;  // no shared directory: the check alone decides
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    return true;  // the descriptor stays open for the life of the process
}

}  // namespace

// The daemon binds the port itself, so the port is only checked free here.
// It is taken below the ephemeral range: a port from bind(0) is free again
// once checked, and any test's outgoing connection could take it as its own
// local port before the daemon binds it. Each test process starts at its own
// place in the range so that tests run in parallel seldom try the same one,
// and claims what it takes (see claim).
int freePort() {
    static const int low = 20000;
    static const int high = ephemeralLow();
    static int next = low + static_cast<int>((static_cast<unsigned>(::getpid()) * 7919u) %
                                             static_cast<unsigned>(high - low));
    for (int tries = 0; tries < high - low; ++tries) {
        int port = next;
        next = next + 1 < high ? next + 1 : low;
        if (claim(port) && bindable(port)) return port;
    }
    return -1;
}

std::string NegotiatorFixture::program() {
    return std::string(QW_BIN_DIR) + "/Quern_negotiator";
}

NegotiatorFixture::NegotiatorFixture(const std::string& address)
    : address_(address), cmPort_(freePort()), collectorPort_(freePort()) {
    // The daemon refuses conversations without credentials: the test's
    // simulated peers make them through the test's credential service.
    std::string why;
    if (!qwpeers::PrivateMunge::authenticate(&why))
        std::fprintf(stderr, "NegotiatorFixture: no authentication: %s\n", why.c_str());
    mungeSocket_ = qwpeers::PrivateMunge::socket();
    master_.listenTcp(0, address_);
}

NegotiatorFixture::~NegotiatorFixture() {
    if (child_.running()) {
        child_.signal(SIGKILL);
        child_.waitExit(kWaitMs);
    }
    master_.stop();
}

void NegotiatorFixture::writeConfig(const std::map<std::string, std::string>& keywords) {
    const std::string examples = std::string(QW_SOURCE_DIR) + "/examples/";
    const std::string master = std::to_string(master_.port());

    // The machines' own master ports all lead to the simulated master.
    std::string admin = slurp(examples + "quern_admin.cfg");
    admin = std::regex_replace(admin, std::regex(R"(master_port\s*=\s*[0-9]+)"),
                               "master_port = " + master);
    spill(adminPath(), admin);

    std::map<std::string, std::string> all = {
        {"ADMIN_FILE", adminPath()},          {"LOCAL_DIR", localDir()},
        {"CM_PORT", std::to_string(cmPort_)}, {"COLLECTOR_PORT", std::to_string(collectorPort_)},
        {"MASTER_STREAM_PORT", master},       {"MUNGE_SOCKET", mungeSocket_},
        // The tests read the requests' and the cycles' lines, whatever
        // level the example keeps its log at.
        {"CM_DEBUG", "params dispatch"},
    };
    for (auto& [k, v] : keywords) all[upper(k)] = v;
    spill(configPath(), rewriteKeywords(slurp(examples + "quern.cfg"), all));
}

bool NegotiatorFixture::start(const std::vector<std::string>& extraArgs,
                              const std::vector<std::string>& env) {
    qwpeers::ChildProcess::Options o;
    o.program = program();
    o.args = {"-f", configPath(), "-b", address_, "-l", "-"};
    o.args.insert(o.args.end(), extraArgs.begin(), extraArgs.end());
    o.env = env;
    return child_.start(o);
}

bool NegotiatorFixture::waitListening(int64_t timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (int port : {cmPort_, collectorPort_}) {
        while (!Socket::connectTcp(address_.c_str(), port, 1000)) {
            if (std::chrono::steady_clock::now() >= deadline || !child_.running()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    for (;;) {
        if (qwpeers::PeerConversation::connectUnix(unixPath(), 1000)) return true;
        if (std::chrono::steady_clock::now() >= deadline || !child_.running()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool NegotiatorFixture::waitLine(const std::string& regex, int64_t timeoutMs) {
    return child_.waitForLine(regex, timeoutMs).has_value();
}

int NegotiatorFixture::count(const std::string& key,
                             const std::function<bool(const std::string&)>& matches) const {
    std::lock_guard<std::mutex> g(countsMutex_);
    auto it = counts_.find(key);
    if (it == counts_.end())
        it = counts_.emplace(key, Count{qwpeers::LogLines(child_.logPath()), 0}).first;
    Count& c = it->second;
    int added = 0;
    c.lines.readNew([&](const std::string& l) { added += matches(l) ? 1 : 0; });
    c.whole = c.lines.restarted() ? added : c.whole + added;
    return c.whole + (matches(c.lines.partial()) ? 1 : 0);
}

int NegotiatorFixture::countLines(const std::string& text) const {
    return count("text " + text,
                 [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

int NegotiatorFixture::countMatching(const std::string& regex) const {
    const std::regex re(regex);
    return count("regex " + regex, [&](const std::string& l) { return std::regex_search(l, re); });
}

}  // namespace e2e
