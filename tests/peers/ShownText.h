// What a command shows the user, split as it writes it: its listings and
// results, the usage and help, a request sent, on standard output; what went
// wrong on standard error. For the tests whose rows give the text a user sees as one.
#pragma once

#include <regex>
#include <sstream>
#include <string>
#include <utility>

namespace qwpeers {

// The parts of text for standard output and for standard error. A message
// may span lines: the lines up to the next that begins with a command's name
// (or a usage) go with it; lines before any such line are a listing.
inline std::pair<std::string, std::string> splitShown(const std::string& text) {
    static const std::regex output(
        "Usage:|has been sent to (the central manager|Quernwright)\\.$|command will (not )?wait|"
        "Sending request|successfully|completed\\. No status|^qwctl: Sent |"
        "Attempting to start|There is currently no .* to report");
    std::pair<std::string, std::string> out;
    std::istringstream in(text);
    std::string piece, line;
    bool pieceIsOutput = true;
    auto flush = [&] {
        if (!piece.empty()) (pieceIsOutput ? out.first : out.second) += piece;
        piece.clear();
    };
    while (std::getline(in, line)) {
        const bool named = line.rfind("qw", 0) == 0 || line.rfind("Usage:", 0) == 0;
        if (named || piece.empty()) {
            flush();
            // A listing (no command's name first) is output.
            pieceIsOutput = !named || std::regex_search(line, output);
        }
        piece += line;
        if (!in.eof() || (!text.empty() && text.back() == '\n')) piece += "\n";
    }
    flush();
    return out;
}

}  // namespace qwpeers
