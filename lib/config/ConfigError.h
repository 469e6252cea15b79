// What is wrong with a configuration file, and where: the file's name, the
// line (0 when the fault is the file as a whole) and the reason.
#pragma once

#include <string>

struct ConfigError {
    std::string file;
    int line = 0;
    std::string reason;  // empty when nothing is wrong

    bool failed() const { return !reason.empty(); }
    // "file:line: reason", or "file: reason" without a line; "" when nothing failed.
    std::string text() const {
        if (reason.empty()) return std::string();
        if (line > 0) return file + ":" + std::to_string(line) + ": " + reason;
        return file + ": " + reason;
    }
};
