/*
 * Builds quoted POSIX shell text from words, and runs programs directly while reducing their
 * outcome to one wait status.
 */
#include "commands/lib/control/CtlPrograms.h"

#include <sys/wait.h>

#include "thread/Process.h"

namespace qwctl {

std::string shellQuote(const std::string& word) {
    std::string out = "'";
    for (char c : word) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += "'";
    return out;
}

std::string shellCommand(const std::vector<std::string>& words) {
    std::string out;
    for (const std::string& w : words) {
        if (!out.empty()) out += ' ';
        // Quoting leaves even an empty word visible as '', so it stays an argument.
        out += shellQuote(w);
    }
    return out;
}

int runAndWait(const std::string& path, const std::vector<std::string>& argv) {
    Process p;
    if (p.spawnv(nullptr, -1, nullptr, path, argv) < 0) return -1;
    while (!p.waitEnded(1000)) {
    }
    return p.wait_status();
}

bool endedWell(int waitStatus) {
    // The sign test comes first, since runAndWait's -1 is no wait status to decode.
    return waitStatus >= 0 && WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0;
}

}  // namespace qwctl
