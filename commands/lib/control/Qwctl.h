// qwctl: starts, stops, recycles, reconfigures, drains, resumes, flushes,
// suspends and purges the daemons of one machine or of the whole cluster,
// asks them for their version and checks the configuration. Most keywords
// become a control request to each target machine's master (transaction 71);
// start runs the master program here and the remote shell for the other
// machines.
#pragma once

#include <string>
#include <vector>

int qwctl_main(int argc, char** argv);

namespace qwctl {

// The remote shell's command that starts the daemons of another machine:
// BIN/qwrctl and every word of qwctl's command line after its name except
// -g and -h with its value, each word quoted for a POSIX shell.
std::string remoteStartCommand(const std::string& bin, int argc, char** argv);
// The remote shell's command for version (-V) and ckconfig (-c): the master
// program with LANG set to the caller's value, quoted.
std::string remoteMasterCommand(const std::string& master, const std::string& lang,
                                const char* option);

}  // namespace qwctl
