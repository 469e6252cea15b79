// The command line a master gives the daemons it starts (NAME -f [-d] -c DIR
// [-C DIR], in either order), for the simulated peers that run under one.
// -f and -d are taken and dropped, -c DIR is dropped, and -C DIR names a
// directory whose file "options", when it exists, holds more arguments for
// the program (words separated by blanks and line ends), put in the place of
// -C DIR. The program's own options pass through unchanged.
#pragma once

#include <string>
#include <vector>

namespace qwpeers {

struct DaemonCommandLine {
    std::vector<std::string> args;  // without argv[0]
    std::string commDirectory;      // -c
    std::string directory;          // -C
    bool debug = false;             // -d
    bool versionWanted = false;     // -v alone: the version line, as a master asks for it
    std::string error;              // a flag without its value, or an unreadable options file
    bool ok() const { return error.empty(); }
};

DaemonCommandLine daemonCommandLine(int argc, char** argv);

// The version line of a program named name (the form the other programs
// print for -v).
std::string versionLine(const std::string& name);

// Sends standard output and error to the file (appending), for a peer whose
// output would otherwise go where the master's goes; false when it cannot.
// From then on logStamp() gives the time stamp its lines begin with.
bool redirectOutput(const std::string& path);
// "MM/DD HH:MM:SS.mmm " (local time), as the daemons' logs begin their
// lines, once the output goes to a log; "" before.
std::string logStamp();

}  // namespace qwpeers
