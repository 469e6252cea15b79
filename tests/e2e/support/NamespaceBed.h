// Machines as network namespaces, for tests that need several hosts each
// with an address of its own (the same ports on every host, connections
// that leave from the host's own address). The bed makes a bridge and, per
// host, a namespace joined to the bridge by a veth pair, with an address of
// its own subnet (the range 198.18.0.0/15 set aside for such tests; the root
// namespace gets none, so beds never meet). Programs run on a host through
// `ip netns exec`; a Unix-domain socket (the tests' MUNGE service) is
// reached by its path from every host.
//
// A bed is private to its test, whatever else runs on the machine (the
// suites of other worktrees, scripts/failover.sh): it first claims one of
// 512 slots by a lock on a file of /run/qw-namespace-beds that it holds as
// long as it lives (the kernel lets it go when the process ends, however it
// ends), and its names ("qwn<slot>...") and subnet (198.18.<slot>.0/24, then
// 198.19.<slot - 256>.0/24) are the slot's. A slot whose lock is free has no
// living bed: what a bed of it left behind is removed before it is used.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace e2e {

class NamespaceBed {
  public:
    // Makes hosts hosts; ok() says whether it could.
    explicit NamespaceBed(int hosts);
    ~NamespaceBed();
    NamespaceBed(const NamespaceBed&) = delete;
    NamespaceBed& operator=(const NamespaceBed&) = delete;

    // False when the machine refuses namespaces (not root, no iproute2, no
    // permission); why() says which, for the test's skip message.
    bool ok() const { return ok_; }
    const std::string& why() const { return why_; }
    int hosts() const { return static_cast<int>(namespaces_.size()); }
    std::string address(int host) const;
    const std::string& netns(int host) const { return namespaces_.at(host); }
    // The program and arguments that run program with args on host.
    std::vector<std::string> command(int host, const std::string& program,
                                     const std::vector<std::string>& args) const;
    // Runs fn on a thread of its own that has entered host's namespace, and
    // waits for it: the sockets fn makes are that host's, leaving from its
    // address. fn does not run when the thread cannot enter it.
    void onHost(int host, const std::function<void()>& fn) const;

  private:
    bool claimSlot();
    // Removes the namespaces and links of the slot's name that a bed which
    // held it before left behind.
    void removeLeftovers();
    bool make(int hosts);
    void remove();

    int slot_ = -1;
    int lockFd_ = -1;
    std::string prefix_;
    std::string bridge_;
    std::vector<std::string> namespaces_;
    std::vector<std::string> links_;  // the root ends of the veth pairs
    bool ok_ = false;
    std::string why_;
};

}  // namespace e2e
