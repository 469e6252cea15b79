// What is wrong with a configuration file, and where: the file's name, the
// line (0 when the fault is the file as a whole) and the reason.
#pragma once

#include <string>
#include <string_view>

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

// Text from a file quoted for an error line: in double quotes, every byte
// outside printable ASCII (and the quote and backslash) written as \xNN,
// \" or \\, so that no byte of a broken or hostile file reaches a terminal
// or the log as it stands; cut after 80 characters.
inline std::string configQuoted(std::string_view s) {
    static const char* const kHex = "0123456789abcdef";
    std::string out = "\"";
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20 || c >= 0x7f) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += ch;
        }
        if (out.size() > 80) {
            out += "...";
            break;
        }
    }
    out += '"';
    return out;
}
