// qwstepnotify: the step-completion notifier. The schedd runs it as a job's
// monitor program when a step of the job ends; it tells the waiting qwsubmit
// -s by one connection to the address it was given, on which it sends the
// run's token first, then the step's id and its exit code.
//
//   qwstepnotify HOST:PORT:TOKEN [STEP [CODE]]
//
// Exit status 0 when the notice was delivered, 1 when it could not be, 2
// for a wrong command line.
#pragma once

#include <string>

// Splits "HOST:PORT:TOKEN"; false when it is not of that form.
bool qwstepnotify_address(const std::string& text, std::string* host, int* port,
                          std::string* token);

int qwstepnotify_main(int argc, char** argv);
