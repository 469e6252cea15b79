/*
 * Turns the arguments a master gives a daemon into a DaemonCommandLine, formats a version line,
 * and moves a peer's output to a log file. Parsing is one pass from left to right that keeps
 * nothing between calls. redirectOutput and logStamp share one atomic flag, so stamps begin only
 * once the output has been moved.
 */
#include "peers/DaemonCommandLine.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>

#include "api/ApiVersion.h"
#include "stream/QwStream.h"

namespace qwpeers {

DaemonCommandLine daemonCommandLine(int argc, char** argv) {
    DaemonCommandLine out;
    // -v counts only as the sole argument; beside others it passes through to the program like any
    // unknown word.
    if (argc == 2 && std::string(argv[1]) == "-v") {
        out.versionWanted = true;
        return out;
    }
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-f") continue;
        if (a == "-d") {
            out.debug = true;
            continue;
        }
        if (a == "-c" || a == "-C") {
            if (i + 1 >= argc) {
                out.error = a + " needs a directory";
                return out;
            }
            std::string dir = argv[++i];
            if (a == "-c") {
                out.commDirectory = dir;
                continue;
            }
            out.directory = dir;
            std::ifstream in(dir + "/options");
            if (!in) continue;
            // Words are split at white space, with no quoting: a file holding -p 5 "a b" adds four
            // words, the last two being "a and b". They go straight into args, so a -f or -c among
            // them is not interpreted here.
            std::string word;
            while (in >> word) out.args.push_back(word);
            continue;
        }
        out.args.push_back(a);
    }
    return out;
}

std::string versionLine(const std::string& name) {
    char line[256];
    std::snprintf(line, sizeof line, "%-16s %s  %s  %s  %s  %d\n", name.c_str(), QW_RELEASE,
                  QW_SERVICE_LEVEL, QW_SERVICE_LEVEL_DATE, QW_BUILD_OS, QW_PROTOCOL_VERSION);
    return line;
}

namespace {
std::atomic<bool> g_stamped{false};
}  // namespace

bool redirectOutput(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    // Text still buffered in stdio goes to the old output first; otherwise it would turn up in the
    // log.
    std::fflush(nullptr);
    bool ok = ::dup2(fd, 1) >= 0 && ::dup2(fd, 2) >= 0;
    ::close(fd);
    if (ok) g_stamped.store(true);
    return ok;
}

std::string logStamp() {
    if (!g_stamped.load()) return "";
    const auto now = std::chrono::system_clock::now();
    const time_t secs = std::chrono::system_clock::to_time_t(now);
    const long millis = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000);
    struct tm t {};
    localtime_r(&secs, &t);
    char text[32];
    std::snprintf(text, sizeof text, "%02d/%02d %02d:%02d:%02d.%03ld ", t.tm_mon + 1, t.tm_mday,
                  t.tm_hour, t.tm_min, t.tm_sec, millis);
    return text;
}

}  // namespace qwpeers
