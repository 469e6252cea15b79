// How the end-to-end tests run a command program of the build: as the
// administrator on node01 of the cluster whose configuration file is given,
// in UTC and with the build's message catalogue, so that what it prints is
// the same wherever the suite runs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "peers/RunProgram.h"
#include "peers/SimCommandClient.h"

namespace e2e {

// The environment of such a run (NAME=value).
std::vector<std::string> commandEnv(const std::string& config);

// Runs program (a name in the build's bin directory) with args to its end.
qwpeers::ProgramResult runCommand(const std::string& config, const std::string& program,
                                  const std::vector<std::string>& args = {});

// The state code qwq lists for the step ("" when it lists no such step).
std::string qwqState(const std::string& config, const std::string& step);
// Whether qwq lists the step in that state within waitMs.
bool waitQwqState(const std::string& config, const std::string& step, const std::string& code,
                  int64_t waitMs);

// The date and time t as the commands read it ("mm/dd/yyyy HH:MM", UTC).
std::string when(int64_t t);

// The name of the user this process runs as ("" when it has none).
std::string thisUser();
// That user as a requester of the central manager (looked up once, so that
// the queries of several threads may share it).
const qwpeers::SimRequester& me();

}  // namespace e2e
