// qw_private_host: runs a program as if on a machine of its own, for the
// tests that play several machines on one: in a mount and an IPC namespace
// of its own (its System V segments and semaphores are its own), with an
// overlay on /etc and one on /usr/bin whose upper layers are DIR/etc/upper
// and DIR/usr-bin/upper (a test puts the machine's /etc/Quern.cfg and
// /usr/bin/Quern_configurator there). The program replaces this one, so
// that its process id is the one the test started (and signals).
//
//   qw_private_host DIR PROGRAM [ARG...]
//
// Needs root. Status 126 when the namespaces or overlays cannot be made.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool makeDir(const std::string& path) {
    return ::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
}

bool overlay(const std::string& target, const std::string& dir) {
    const std::string upper = dir + "/upper", work = dir + "/work";
    if (!makeDir(dir) || !makeDir(upper) || !makeDir(work)) return false;
    const std::string opts = "lowerdir=" + target + ",upperdir=" + upper + ",workdir=" + work;
    return ::mount("overlay", target.c_str(), "overlay", 0, opts.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: qw_private_host DIR PROGRAM [ARG...]\n");
        return 2;
    }
    const std::string dir = argv[1];
    if (::unshare(CLONE_NEWNS | CLONE_NEWIPC) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        std::fprintf(stderr, "qw_private_host: cannot make the namespaces: %s\n", strerror(errno));
        return 126;
    }
    if (!overlay("/etc", dir + "/etc") || !overlay("/usr/bin", dir + "/usr-bin")) {
        std::fprintf(stderr, "qw_private_host: cannot lay the overlays: %s\n", strerror(errno));
        return 126;
    }
    std::vector<char*> args(argv + 2, argv + argc);
    args.push_back(nullptr);
    ::execv(argv[2], args.data());
    std::fprintf(stderr, "qw_private_host: cannot run %s: %s\n", argv[2], strerror(errno));
    return 127;
}
