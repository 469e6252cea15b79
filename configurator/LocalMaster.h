// Finding the local master daemon to signal: a process whose program is the
// configured master program and which runs as root, read from /proc. A
// process's name proves nothing (any user may call a program Quern_master).
#pragma once

#include <sys/types.h>

#include <string>

class LocalMaster {
  public:
    // The process id, or 0 when no such process runs. program is the MASTER
    // path of the configuration; it is compared after resolving links.
    static pid_t find(const std::string& program);
    // Whether process pid runs program (resolved) with real and effective
    // user root.
    static bool isMaster(pid_t pid, const std::string& resolvedProgram);
};

// Who may ask the configurator to stop, recycle or reconfigure the master or
// to remove the configuration segments: root, or the daemons' user
// (QuernUserid), by the real user id of the caller.
class ConfiguratorCaller {
  public:
    static bool mayControl(uid_t realUid, const std::string& daemonsUser);
};
