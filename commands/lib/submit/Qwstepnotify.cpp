/*
 * Delivers one line, the token and then the optional step and code, to a waiting listener over
 * TCP. qwstepnotify_main has the address argument split first, builds the line once, and sends it
 * on a new connection at each attempt until one write takes it whole.
 */
#include "commands/lib/submit/Qwstepnotify.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "stream/Socket.h"

namespace {
constexpr int kConnectTimeoutMs = 10000;
// A listener whose queue is full refuses for a moment: try a few times.
constexpr int kAttempts = 6;
}  // namespace

bool qwstepnotify_address(const std::string& text, std::string* host, int* port,
                          std::string* token) {
    // Split from the right, so a host may itself hold colons: "::1:5000:ab" gives host "::1", port
    // 5000 and token "ab".
    size_t last = text.rfind(':');
    if (last == std::string::npos || last == 0) return false;
    size_t middle = text.rfind(':', last - 1);
    if (middle == std::string::npos || middle == 0) return false;
    *host = text.substr(0, middle);
    std::string p = text.substr(middle + 1, last - middle - 1);
    *token = text.substr(last + 1);
    // At most five digits keep the number within atoi's range; the upper bound is tested after the
    // conversion.
    if (host->empty() || p.empty() || token->empty() || p.size() > 5) return false;
    for (char c : p)
        if (c < '0' || c > '9') return false;
    *port = atoi(p.c_str());
    return *port > 0 && *port <= 65535;
}

int qwstepnotify_main(int argc, char** argv) {
    std::string host, token;
    int port = 0;
    if (argc < 2 || argc > 4 || !qwstepnotify_address(argv[1], &host, &port, &token)) {
        fprintf(stderr, "usage: qwstepnotify HOST:PORT:TOKEN [STEP [CODE]]\n");
        return 2;
    }
    std::string notice = token;
    if (argc > 2) notice += std::string(" ") + argv[2];
    if (argc > 3) notice += std::string(" ") + argv[3];
    notice += "\n";
    // Doubles after each failure: 200, 400, 800, 1600 and 3200 ms, 6.2 seconds of pauses over six
    // attempts, with none after the last.
    int delayMs = 200;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        std::unique_ptr<FileDesc> fd = Socket::connectTcp(host.c_str(), port, kConnectTimeoutMs);
        if (fd) {
            fd->setTimeout(kConnectTimeoutMs);
            if (fd->write(notice.data(), static_cast<int>(notice.size())) ==
                static_cast<int>(notice.size()))
                return 0;
        }
        if (attempt < kAttempts) {
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            delayMs *= 2;
        }
    }
    fprintf(stderr, "qwstepnotify: cannot deliver the notice of step %s to %s:%d: %s\n",
            argc > 2 ? argv[2] : "?", host.c_str(), port, strerror(errno));
    return 1;
}
