#include "peers/DaemonCommandLine.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace qwpeers {

DaemonCommandLine daemonCommandLine(int argc, char** argv) {
    DaemonCommandLine out;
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
            std::string word;
            while (in >> word) out.args.push_back(word);
            continue;
        }
        out.args.push_back(a);
    }
    return out;
}

bool redirectOutput(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    std::fflush(nullptr);
    bool ok = ::dup2(fd, 1) >= 0 && ::dup2(fd, 2) >= 0;
    ::close(fd);
    return ok;
}

}  // namespace qwpeers
