#include "e2e/support/ServingWatch.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "e2e/support/NegotiatorFixture.h"

namespace e2e {

namespace {

// The kernel's mark of a task in its exit (include/linux/sched.h).
constexpr unsigned long kExiting = 0x4;

}  // namespace

ProcessSeen runningProcess(int pid) {
    ProcessSeen p;
    if (pid <= 0) return p;
    const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    // The fields after the command name, which is in parentheses and may
    // hold any character: the state is the first, the flags the seventh,
    // the start the twentieth.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return p;
    std::istringstream in(stat.substr(close + 1));
    std::vector<std::string> f;
    for (std::string w; f.size() < 20 && in >> w;) f.push_back(w);
    if (f.size() < 20 || f[0] == "Z" || f[0] == "X" || f[0] == "x") return p;
    if (std::strtoul(f[6].c_str(), nullptr, 10) & kExiting) return p;
    // A thread's id is reached under /proc as well, with its process's
    // environment: an id a copy had, taken again by a thread of the master
    // (which has the host's environment too), is no copy.
    const std::string status = slurp("/proc/" + std::to_string(pid) + "/status");
    const size_t tgid = status.find("\nTgid:");
    if (tgid == std::string::npos ||
        std::strtol(status.c_str() + tgid + 6, nullptr, 10) != static_cast<long>(pid))
        return p;
    p.pid = pid;
    p.start = std::strtoull(f[19].c_str(), nullptr, 10);
    return p;
}

std::string executable(int pid) {
    char buf[4096];
    const ssize_t n =
        ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf - 1);
    if (n <= 0) return std::string();
    std::string path(buf, static_cast<size_t>(n));
    // A program rebuilt while it runs.
    static const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() &&
        path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
        path.resize(path.size() - deleted.size());
    return path;
}

bool isProgram(const std::string& path, const std::string& program) {
    const size_t slash = path.rfind('/');
    return path.substr(slash == std::string::npos ? 0 : slash + 1) == program;
}

std::vector<std::string> commandLine(int pid) {
    std::vector<std::string> args;
    const std::string raw = slurp("/proc/" + std::to_string(pid) + "/cmdline");
    for (size_t at = 0; at < raw.size();) {
        const size_t nul = raw.find('\0', at);
        args.push_back(raw.substr(at, nul == std::string::npos ? std::string::npos : nul - at));
        if (nul == std::string::npos) break;
        at = nul + 1;
    }
    return args;
}

ServingWatch::ServingWatch(std::vector<std::string> hosts, Candidates candidates, Belongs belongs)
    : hosts_(std::move(hosts)), candidates_(std::move(candidates)), belongs_(std::move(belongs)) {}

std::string ServingWatch::saw(int host, const ProcessSeen& p, int64_t seq) {
    auto [it, fresh] = stretches_.try_emplace(p, Stretch{host, seq, seq});
    if (!fresh) it->second.last = seq;
    const Stretch& s = it->second;
    for (const auto& [other, o] : stretches_) {
        if (o.host == host) continue;
        // Each ran through its own stretch of looks; two stretches that
        // share a moment ran at once then.
        const int64_t from = std::max(s.first, o.first), to = std::min(s.last, o.last);
        if (from > to) continue;
        std::ostringstream why;
        why << hosts_[o.host] << "'s process " << other.pid << " was seen running at looks "
            << o.first << " and " << o.last << ", " << hosts_[host] << "'s process " << p.pid
            << " at looks " << s.first << " and " << s.last;
        return why.str();
    }
    return std::string();
}

std::string ServingWatch::sample() {
    const int n = static_cast<int>(hosts_.size());
    std::vector<bool> runs(n, false);
    // From the first host and from the last by turns, so that each host's
    // looks enclose the others' in some samples.
    const bool forward = samples_++ % 2 == 0;
    for (int k = 0; k < n; ++k) {
        const int host = forward ? k : n - 1 - k;
        for (int pid : candidates_(host)) {
            const ProcessSeen p = runningProcess(pid);
            if (p.start == 0) continue;
            // Only a yes is kept: a process caught in its exec shows neither
            // its command line nor its environment yet, and a no then would
            // hide the copy it becomes for good.
            if (!belongsSeen_.count(p)) {
                if (!belongs_(host, pid)) continue;
                belongsSeen_.insert(p);
            }
            // Seen running now; seen again after the look at belongs (which
            // may have taken a while), so that the look's moment is that of
            // a read that found it running.
            const ProcessSeen again = runningProcess(pid);
            if (again.start != p.start) continue;
            runs[host] = true;
            const std::string proof = saw(host, p, ++seq_);
            if (twice_.empty() && !proof.empty()) twice_ = proof;
        }
    }
    std::string out;
    int hostsSeen = 0;
    for (int i = 0; i < n; ++i)
        if (runs[i]) {
            out += (out.empty() ? "" : ",") + hosts_[i];
            ++hostsSeen;
        }
    if (hostsSeen > 1) ++seenTwice_;
    return out;
}

}  // namespace e2e
