// Machines as network namespaces, for tests that need several hosts each
// with an address of its own (the same ports on every host, connections
// that leave from the host's own address). The bed makes a bridge and, per
// host, a namespace joined to the bridge by a veth pair, with the address
// 198.18.0.<n+1>/24 (the range set aside for such tests; the root namespace
// gets none, so beds never meet). Programs run on a host through
// `ip netns exec`; a Unix-domain socket (the tests' MUNGE service) is
// reached by its path from every host.
//
// Names are unique per test process ("qwb<pid>..."), so parallel tests never
// collide; what a bed made goes with it, also when its test fails, and a new
// bed first removes what the beds of processes that are gone left behind.
#pragma once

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

    // Removes the namespaces, links and bridges that beds of processes no
    // longer running left behind.
    static void removeLeftovers();

  private:
    bool make(int hosts);
    void remove();

    std::string prefix_;
    std::string bridge_;
    std::vector<std::string> namespaces_;
    std::vector<std::string> links_;  // the root ends of the veth pairs
    bool ok_ = false;
    std::string why_;
};

}  // namespace e2e
