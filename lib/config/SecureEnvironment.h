// The environment of a program that runs with more rights than its caller
// (a set-user-id or set-group-id program, or one with file capabilities).
// Such a program takes nothing from its caller's environment: not where its
// configuration is, not which ODBC files name the database's driver (a
// driver is code the program loads), not the machine's name, the segment's
// key or the message catalogue. It starts from a fixed environment instead.
#pragma once

#include <string>
#include <vector>

namespace secure_environment {

// Whether the process has more rights than the user who started it (the
// kernel's AT_SECURE: set-user-id, set-group-id, capabilities).
bool privileged();

// The fixed environment: the system's PATH, the system's ODBC files (so
// that no user's odbc.ini is read, whatever the real user id), HOME=/.
std::vector<std::string> fixed();

// Replaces the process's environment by fixed().
void reset();

// When privileged(), reset(); answers privileged().
bool resetIfPrivileged();

// Whether a machine name is one the system takes from a caller: 1 to 255
// letters, digits, '.', '-' and '_', not starting with '-' or '.'.
bool validMachineName(const std::string& name);

}  // namespace secure_environment
