// Keywords, stanza kinds and the words of values match in any case of the
// ASCII letters, whatever the locale says.
#pragma once

#include <string>
#include <string_view>

// The text with A to Z lowered.
inline std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}
