/*
 * Joins two views of /proc by the socket's inode number: findIn() takes the uid and inode from the
 * kernel's socket tables, then processOf() searches the descriptors of running processes for that
 * inode. The uid comes from the table itself, so describe() can report it even when no process is
 * matched. Nothing is cached, and a socket closed between the two steps leaves the process out.
 */
#include "stream/PortHolder.h"

#include <dirent.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace port_holder {

namespace {

struct Found {
    long uid = -1;
    std::string inode;
};

// The first socket of the table (/proc/net/tcp, tcp6, udp, udp6) bound to
// the port: "sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode".
bool findIn(const std::string& table, int port, bool tcp, Found& out) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        if (!(words >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
              timeout >> inode))
            continue;
        // The port is the hexadecimal part after the last colon: "0100007F:1F90" gives 1F90, which
        // is 8080.
        const size_t colon = local.rfind(':');
        if (colon == std::string::npos) continue;
        if (std::strtol(local.c_str() + colon + 1, nullptr, 16) != port) continue;
        // Established connections share the listener's local port, so without this test one of
        // them could be reported instead.
        if (tcp && state != "0A") continue;  // LISTEN
        out.uid = std::strtol(uid.c_str(), nullptr, 10);
        out.inode = inode;
        return true;
    }
    return false;
}

// The process with a descriptor of the socket, where this process may look.
std::string processOf(const std::string& inode) {
    const std::string target = "socket:[" + inode + "]";
    DIR* proc = ::opendir("/proc");
    if (!proc) return "";
    std::string found;
    while (dirent* p = ::readdir(proc)) {
        const char* name = p->d_name;
        // Process directories are named by number; this also passes over "self", which would
        // repeat this process.
        if (*name < '1' || *name > '9') continue;
        const std::string fdDir = std::string("/proc/") + name + "/fd";
        DIR* fds = ::opendir(fdDir.c_str());
        if (!fds) continue;
        while (dirent* f = ::readdir(fds)) {
            char link[128];
            // readlink() adds no terminating zero, so the text is built from n. The entries "."
            // and ".." are no links and fail here.
            const ssize_t n = ::readlink((fdDir + "/" + f->d_name).c_str(), link, sizeof link - 1);
            if (n <= 0 || std::string(link, static_cast<size_t>(n)) != target) continue;
            std::string comm;
            // Reads up to the first blank, so a program called "my tool" shows as "my".
            std::ifstream(std::string("/proc/") + name + "/comm") >> comm;
            found = std::string("process ") + name + (comm.empty() ? "" : " (" + comm + ")");
            break;
        }
        ::closedir(fds);
        if (!found.empty()) break;
    }
    ::closedir(proc);
    return found;
}

}  // namespace

std::string describe(int port, bool tcp) {
    Found f;
    const char* tables[] = {tcp ? "/proc/net/tcp" : "/proc/net/udp",
                            tcp ? "/proc/net/tcp6" : "/proc/net/udp6"};
    bool any = false;
    for (const char* t : tables)
        if ((any = findIn(t, port, tcp, f))) break;
    if (!any) return "";
    std::string text = "uid " + std::to_string(f.uid);
    passwd pw{};
    passwd* who = nullptr;
    char buf[4096];
    // A uid without an account answers 0 but leaves who null; the text then keeps the bare number.
    if (::getpwuid_r(static_cast<uid_t>(f.uid), &pw, buf, sizeof buf, &who) == 0 && who)
        text += std::string(" (") + who->pw_name + ")";
    const std::string process = processOf(f.inode);
    if (!process.empty()) text += ", " + process;
    return text;
}

}  // namespace port_holder
