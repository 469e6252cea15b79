/*
 * Identifies the running master by evidence its owner cannot fake by renaming a program: the
 * executable link and the user ids under /proc. find resolves the configured path once and offers
 * each numeric /proc entry to isMaster until one matches. ConfiguratorCaller separately compares a
 * caller's real user id with root and the daemons' account.
 */
#include "configurator/LocalMaster.h"

#include <dirent.h>
#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace {

std::string resolved(const std::string& path) {
    char buf[PATH_MAX];
    // An empty result means the path does not resolve; find and isMaster both treat that as no
    // match.
    if (::realpath(path.c_str(), buf) == nullptr) return std::string();
    return buf;
}

}  // namespace

bool LocalMaster::isMaster(pid_t pid, const std::string& resolvedProgram) {
    if (pid < 1 || resolvedProgram.empty()) return false;
    std::string dir = "/proc/" + std::to_string(pid);
    char exe[PATH_MAX];
    ssize_t n = ::readlink((dir + "/exe").c_str(), exe, sizeof exe - 1);
    // readlink adds no terminator, hence the byte held back above.
    if (n <= 0) return false;
    exe[n] = '\0';
    if (resolvedProgram != exe) return false;  // also " (deleted)": not the program now
    std::ifstream status(dir + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, 4, "Uid:") != 0) continue;
        std::istringstream in(line.substr(4));
        long real = -1, effective = -1;
        in >> real >> effective;
        // The line lists the real id, then the effective one: "0 0" passes, "1000 0" does not.
        return real == 0 && effective == 0;
    }
    return false;
}

pid_t LocalMaster::find(const std::string& program) {
    std::string want = resolved(program);
    if (want.empty()) return 0;
    DIR* d = ::opendir("/proc");
    if (!d) return 0;
    pid_t found = 0;
    while (dirent* e = ::readdir(d)) {
        char* end = nullptr;
        long pid = strtol(e->d_name, &end, 10);
        // Skips names that are not wholly a positive number, such as "self".
        if (end == e->d_name || *end != '\0' || pid < 1) continue;
        if (pid == ::getpid()) continue;
        if (isMaster(static_cast<pid_t>(pid), want)) {
            found = static_cast<pid_t>(pid);
            break;
        }
    }
    ::closedir(d);
    return found;
}

bool ConfiguratorCaller::mayControl(uid_t realUid, const std::string& daemonsUser) {
    if (realUid == 0) return true;
    if (daemonsUser.empty()) return false;
    passwd pw{};
    passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (getpwnam_r(daemonsUser.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found)
        return false;
    return found->pw_uid == realUid;
}
