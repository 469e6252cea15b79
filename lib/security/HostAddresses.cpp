/*
 * Resolves host names to address texts and compares them with a peer's address or with this
 * machine's own. Lookups go through of(), which keeps answers in a mutex-guarded map shared by the
 * process. Comparison is by exact string, so both sides must come in the form that
 * peer_credentials::addressText writes.
 */
#include "security/HostAddresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <unordered_map>

#include "security/PeerCredentials.h"

namespace host_addresses {

namespace {
using SteadyClock = std::chrono::steady_clock;
constexpr auto kKeep = std::chrono::seconds(60);

struct Kept {
    std::vector<std::string> addresses;
    SteadyClock::time_point until;
};
std::mutex g_mutex;
std::unordered_map<std::string, Kept> g_kept;

// Returns an empty list when the lookup fails. The duplicate check keeps the resolver's order.
std::vector<std::string> resolve(const std::string& host) {
    std::vector<std::string> out;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Naming one socket type keeps getaddrinfo from listing each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return out;
    for (addrinfo* a = found; a; a = a->ai_next) {
        std::string text = peer_credentials::addressText(a->ai_addr, a->ai_addrlen);
        if (!text.empty() && std::find(out.begin(), out.end(), text) == out.end())
            out.push_back(std::move(text));
    }
    ::freeaddrinfo(found);
    return out;
}

bool isLoopback(const std::string& address) {
    in_addr v4{};
    if (::inet_pton(AF_INET, address.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    return address == "[::1]";
}

// The addresses of this machine's interfaces, asked afresh each time: they
// are asked only for conversations on a Unix-domain socket.
std::vector<std::string> interfaceAddresses() {
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        // getifaddrs may list an interface without an address, so the pointer is tested before its
        // family is read.
        if (!i->ifa_addr) continue;
        socklen_t len = i->ifa_addr->sa_family == AF_INET    ? sizeof(sockaddr_in)
                        : i->ifa_addr->sa_family == AF_INET6 ? sizeof(sockaddr_in6)
                                                             : 0;
        if (len == 0) continue;
        std::string text = peer_credentials::addressText(i->ifa_addr, len);
        if (!text.empty()) out.push_back(std::move(text));
    }
    ::freeifaddrs(list);
    return out;
}
}  // namespace

// The mutex is not held during the lookup, so a slow resolver does not delay hosts already kept.
// Two threads may therefore resolve the same host at once, and the later store replaces the
// earlier. An empty result is kept for the same 60 seconds, so a host that failed to resolve goes
// on matching nothing until then or until clear().
std::vector<std::string> of(const std::string& host) {
    if (host.empty()) return {};
    const auto now = SteadyClock::now();
    {
        std::lock_guard<std::mutex> g(g_mutex);
        auto it = g_kept.find(host);
        if (it != g_kept.end() && it->second.until > now) return it->second.addresses;
    }
    std::vector<std::string> addresses = resolve(host);
    std::lock_guard<std::mutex> g(g_mutex);
    g_kept[host] = Kept{addresses, now + kKeep};
    return addresses;
}

bool matches(const std::string& host, const std::string& address) {
    if (address.empty()) return false;
    const std::vector<std::string> all = of(host);
    return std::find(all.begin(), all.end(), address) != all.end();
}

bool isThisMachine(const std::string& host) {
    const std::vector<std::string> all = of(host);
    // Loopback is tested first because it needs no interface list. A host without addresses falls
    // through both tests and gives false.
    if (std::any_of(all.begin(), all.end(), isLoopback)) return true;
    const std::vector<std::string> own = interfaceAddresses();
    return std::any_of(all.begin(), all.end(), [&](const std::string& a) {
        return std::find(own.begin(), own.end(), a) != own.end();
    });
}

void clear() {
    std::lock_guard<std::mutex> g(g_mutex);
    g_kept.clear();
}

}  // namespace host_addresses
