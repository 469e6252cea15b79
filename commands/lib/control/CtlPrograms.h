// The programs qwctl runs: each by an argument vector and waited for, never
// through a shell here. The one command line that does pass a shell, the
// remote shell's command for another machine, is built of words each quoted
// for a POSIX shell, so that no value (an argument, LANG, a path from the
// configuration) changes what runs there.
#pragma once

#include <string>
#include <vector>

namespace qwctl {

// The word in single quotes, each single quote in it written as '\''.
std::string shellQuote(const std::string& word);
// The words quoted and joined by one blank.
std::string shellCommand(const std::vector<std::string>& words);

// Runs path with argv (argv[0] included) and waits for it; descriptors
// other than 0, 1 and 2 are not passed on. Answers the wait status, or -1
// when it could not be started.
int runAndWait(const std::string& path, const std::vector<std::string>& argv);

// Whether a wait status is a normal end with status 0.
bool endedWell(int waitStatus);

}  // namespace qwctl
