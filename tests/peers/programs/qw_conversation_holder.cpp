// A test fixture that holds a daemon's conversations the way any user of a
// MUNGE host could: each connection sends a whole conversation header with
// the user's own credential, which covers a request of one record, then
// none of the request; a connection the daemon closes is opened again at
// once. Run it as the user whose share is to be held.
//
//   qw_conversation_holder --tcp HOST:PORT [--tcp HOST:PORT ...] [--unix PATH ...]
//                          [--connections N] [--number T] [--sender NAME]
//
// N connections (default 150) to each listener, headers of transaction T
// (default 40, a hold) from machine NAME (default node01). It runs until a
// signal ends it (or its parent goes), printing once a second "held H opened
// O closed C": the connections open now, and those opened and closed since
// the start.
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "peers/PeerConversation.h"
#include "peers/PrivateMunge.h"
#include "peers/RawRecord.h"

using qwpeers::PeerConversation;

namespace {

struct Target {
    std::string host;  // empty: a Unix-domain path
    int port = -1;
    std::string path;
    std::vector<std::unique_ptr<PeerConversation>> held;
};

bool parse(int argc, char** argv, std::vector<Target>& targets, int& connections, int& number,
           std::string& sender) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) return false;
        const std::string v = argv[++i];
        if (a == "--tcp") {
            const size_t colon = v.rfind(':');
            if (colon == std::string::npos) return false;
            Target t;
            t.host = v.substr(0, colon);
            t.port = std::atoi(v.c_str() + colon + 1);
            targets.push_back(std::move(t));
        } else if (a == "--unix") {
            Target t;
            t.path = v;
            targets.push_back(std::move(t));
        } else if (a == "--connections") {
            connections = std::atoi(v.c_str());
        } else if (a == "--number") {
            number = std::atoi(v.c_str());
        } else if (a == "--sender") {
            sender = v;
        } else {
            return false;
        }
    }
    return !targets.empty() && connections > 0;
}

// Whether the daemon ended the conversation (read what it sent, if anything).
bool ended(PeerConversation& c) {
    char buf[256];
    for (;;) {
        ssize_t n = ::recv(c.stream().get_fd(), buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) continue;
        return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<Target> targets;
    int connections = 150, number = 40;
    std::string sender = "node01";
    if (!parse(argc, argv, targets, connections, number, sender)) {
        std::fprintf(stderr,
                     "usage: %s --tcp HOST:PORT ... [--unix PATH ...] [--connections N] "
                     "[--number T] [--sender NAME]\n",
                     argv[0]);
        return 2;
    }
    // Never outlives the test that started it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() == 1) return 1;
    std::string why;
    if (!qwpeers::PrivateMunge::authenticate(&why)) {
        std::fprintf(stderr, "%s: no credentials: %s\n", argv[0], why.c_str());
        return 1;
    }
    long long opened = 0, closed = 0;
    auto lastReport = std::chrono::steady_clock::now();
    for (;;) {
        for (Target& t : targets) {
            // At most a few new connections per round, so that closures are
            // noticed in between.
            for (int tries = 0; tries < 16 && static_cast<int>(t.held.size()) < connections;
                 ++tries) {
                auto c = t.host.empty() ? PeerConversation::connectUnix(t.path, 1000)
                                        : PeerConversation::connectTcp(t.host, t.port, 1000);
                if (!c) break;
                ConversationHeader h;
                h.routeFlag = QwStream::makeRouteFlag(number);
                h.sender = sender;
                const bool sent = t.host.empty()
                                      ? c->sendHeader(h) && c->stream().finishRequest()
                                      : c->sendHeaderWithholding(h, qwpeers::frame(qwpeers::xdrInt(0)));
                if (!sent) continue;
                ++opened;
                t.held.push_back(std::move(c));
            }
        }
        std::vector<pollfd> p;
        for (Target& t : targets)
            for (auto& c : t.held) p.push_back({c->stream().get_fd(), POLLIN, 0});
        if (::poll(p.data(), p.size(), 50) < 0 && errno != EINTR) return 1;
        size_t at = 0;
        for (Target& t : targets) {
            std::vector<std::unique_ptr<PeerConversation>> kept;
            for (auto& c : t.held) {
                const short ev = p[at++].revents;
                if ((ev & (POLLIN | POLLHUP | POLLERR)) && ended(*c)) {
                    ++closed;
                    continue;
                }
                kept.push_back(std::move(c));
            }
            t.held = std::move(kept);
        }
        const auto now = std::chrono::steady_clock::now();
        if (now - lastReport >= std::chrono::seconds(1)) {
            lastReport = now;
            size_t held = 0;
            for (const Target& t : targets) held += t.held.size();
            std::printf("held %zu opened %lld closed %lld\n", held, opened, closed);
            std::fflush(stdout);
        }
    }
}
