/*
 * Builds a small network on one machine: a bridge, and for each host a network namespace joined to
 * it by a veth pair. A locked slot number gives each bed its own interface names and subnet, so
 * several test processes can have beds at once. The constructor claims the slot, clears leftovers
 * of its names, then builds; on failure it leaves ok_ false and the reason in why_. command() and
 * onHost() then run a program or a function inside a host's namespace.
 */
#include "e2e/support/NamespaceBed.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

#include "peers/RunProgram.h"

namespace e2e {

namespace {

const char* const kIp = "/usr/sbin/ip";
constexpr const char* kStem = "qwn";
constexpr const char* kSlotDir = "/run/qw-namespace-beds";
// Bound to address(), which spreads the slots over two ranges of 256 subnets; slot 512 would give
// a third octet of 256.
constexpr int kSlots = 512;

// Runs ip with args; its status (and what it said, on failure, in *err).
int ip(const std::vector<std::string>& args, std::string* err = nullptr, std::string* out = nullptr) {
    qwpeers::ProgramRun::Options o;
    o.program = kIp;
    o.args = args;
    qwpeers::ProgramResult r = qwpeers::runProgram(o, 20000);
    if (err) *err = r.err;
    if (out) *out = r.out;
    // A run that did not end gives -1, so callers can treat every non-zero result as failure.
    return r.ended ? r.status : -1;
}

// The first word of each line, less a trailing ":" or "@..." (ip's forms).
std::vector<std::string> firstWords(const std::string& text, bool linkList) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream w(line);
        std::string word;
        // With linkList, a line starting "7: qwn12v0@if6:" loses its index first, then the colon
        // and the "@if6", leaving qwn12v0.
        if (linkList) w >> word;  // "<index>:"
        if (!(w >> word)) continue;
        if (!word.empty() && word.back() == ':') word.pop_back();
        if (size_t at = word.find('@'); at != std::string::npos) word.resize(at);
        out.push_back(word);
    }
    return out;
}

}  // namespace

NamespaceBed::NamespaceBed(int hosts) {
    if (::geteuid() != 0) {
        why_ = "network namespaces need root; this run is not root";
        return;
    }
    if (::access(kIp, X_OK) != 0) {
        why_ = std::string(kIp) + " is missing (iproute2 is not installed)";
        return;
    }
    // The lock must be held before removeLeftovers(), which deletes whatever carries the slot's
    // names and would otherwise tear down a running bed.
    if (!claimSlot()) return;
    prefix_ = std::string(kStem) + std::to_string(slot_);
    removeLeftovers();
    ok_ = make(hosts);
    if (!ok_) remove();
}

NamespaceBed::~NamespaceBed() {
    // Done while the lock is still held; once the slot is free, another process may create the
    // same names, and these deletions would hit its bed.
    remove();
    if (lockFd_ >= 0) ::close(lockFd_);  // lets the slot go
}

bool NamespaceBed::claimSlot() {
    if (::mkdir(kSlotDir, 0755) != 0 && errno != EEXIST) {
        why_ = std::string("cannot make ") + kSlotDir + ": " + strerror(errno);
        return false;
    }
    for (int n = 0; n < kSlots; ++n) {
        const std::string path = std::string(kSlotDir) + "/" + std::to_string(n) + ".lock";
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0) continue;
        // The kernel drops the lock when the process dies, so a crashed run frees its slot while
        // the lock file stays. LOCK_NB moves on to the next slot instead of waiting, and O_CLOEXEC
        // keeps started programs from holding the lock.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            slot_ = n;
            lockFd_ = fd;
            return true;
        }
        ::close(fd);
    }
    why_ = "every namespace bed slot is taken";
    return false;
}

bool NamespaceBed::make(int hosts) {
    std::string err;
    bridge_ = prefix_ + "br";

    if (ip({"link", "add", bridge_, "type", "bridge"}, &err) != 0) {
        why_ = "this machine refuses to make a bridge: " + err;
        // Cleared so that remove() does not try to delete a bridge that was not made.
        bridge_.clear();
        return false;
    }
    if (ip({"link", "set", bridge_, "up"}, &err) != 0) {
        why_ = "cannot bring the bridge up: " + err;
        return false;
    }
    for (int h = 0; h < hosts; ++h) {
        const std::string ns = prefix_ + "h" + std::to_string(h);
        const std::string outer = prefix_ + "v" + std::to_string(h);
        const std::string inner = prefix_ + "p" + std::to_string(h);
        if (ip({"netns", "add", ns}, &err) != 0) {
            why_ = "this machine refuses network namespaces: " + err;
            return false;
        }
        // Recorded as soon as it exists, so that remove() also undoes a host that fails halfway.
        namespaces_.push_back(ns);
        if (ip({"link", "add", outer, "type", "veth", "peer", "name", inner}, &err) != 0) {
            why_ = "cannot make a veth pair: " + err;
            return false;
        }
        // Only the outer end is kept, since deleting one end of a veth pair deletes the other.
        links_.push_back(outer);
        // The inner end must move into the namespace before it gets its address and is brought up:
        // the -n commands look for it there, and a move would drop both settings.
        const std::vector<std::vector<std::string>> steps = {
            {"link", "set", outer, "master", bridge_},
            {"link", "set", outer, "up"},
            {"link", "set", inner, "netns", ns},
            {"-n", ns, "addr", "add", address(h) + "/24", "dev", inner},
            {"-n", ns, "link", "set", inner, "up"},
            {"-n", ns, "link", "set", "lo", "up"},
        };
        for (const auto& s : steps)
            if (ip(s, &err) != 0) {
                why_ = "cannot set host " + std::to_string(h) + " up: " + err;
                return false;
            }
    }
    return true;
}

void NamespaceBed::remove() {
    // Failures are ignored because a veth pair may already have gone with its namespace. Emptying
    // the lists makes a second call harmless, as when the destructor follows a failed make().
    for (const std::string& ns : namespaces_) ip({"netns", "del", ns});
    for (const std::string& l : links_) ip({"link", "del", l});
    if (!bridge_.empty()) ip({"link", "del", bridge_});
    namespaces_.clear();
    links_.clear();
    bridge_.clear();
}

std::string NamespaceBed::address(int host) const {
    // Slot 300, host 1 gets third octet 300 - 256 = 44 and last octet 2; hosts count from 0, the
    // last octet from 1.
    const int n = slot_ < 0 ? 0 : slot_;
    return (n < 256 ? "198.18." + std::to_string(n) : "198.19." + std::to_string(n - 256)) + "." +
           std::to_string(host + 1);
}

std::vector<std::string> NamespaceBed::command(int host, const std::string& program,
                                               const std::vector<std::string>& args) const {
    std::vector<std::string> c = {kIp, "netns", "exec", netns(host), program};
    c.insert(c.end(), args.begin(), args.end());
    return c;
}

void NamespaceBed::removeLeftovers() {
    // The slot was free: whatever carries its names is no living bed's. A
    // name is the slot's when the stem and the slot's number are followed by
    // a letter ("qwn12h0", not "qwn123h0").
    auto ours = [this](const std::string& name) {
        return name.rfind(prefix_, 0) == 0 && name.size() > prefix_.size() &&
               !(name[prefix_.size()] >= '0' && name[prefix_.size()] <= '9');
    };
    std::string out;
    if (ip({"netns", "list"}, nullptr, &out) == 0)
        for (const std::string& ns : firstWords(out, false))
            if (ours(ns)) ip({"netns", "del", ns});
    if (ip({"-o", "link", "show"}, nullptr, &out) == 0)
        for (const std::string& l : firstWords(out, true))
            if (ours(l)) ip({"link", "del", l});
}

void NamespaceBed::onHost(int host, const std::function<void()>& fn) const {
    // setns changes the network namespace of the calling thread alone, so a short-lived thread
    // enters it and the caller stays where it was. fn is skipped without notice if the namespace
    // cannot be entered, and the join keeps the captured references valid.
    std::thread t([&] {
        const int ns = ::open(("/var/run/netns/" + netns(host)).c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0) return;
        const bool in = ::setns(ns, CLONE_NEWNET) == 0;
        ::close(ns);
        if (in) fn();
    });
    t.join();
}

}  // namespace e2e
