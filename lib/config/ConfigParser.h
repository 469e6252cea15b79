// The file grammar of the configuration, the administration and the master
// configuration files (docs/configuration.md, "Configuration files"): lines
// of "keyword = value", stanzas opened by a label line "name: type = kind",
// and substanzas "user NAME { ... }" inside a stanza. The parser only checks
// the form of the lines; what the keywords mean is the builder's business.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/ConfigError.h"

// One "keyword = value" line, with the value as written (comments removed,
// blanks around it trimmed) and where it stands.
struct ConfigLine {
    std::string keyword;
    std::string value;
    std::string file;
    int line = 0;
};

// A stanza, or a substanza inside one.
struct ConfigBlock {
    std::string name;
    std::string kind;  // a stanza's "type = ..." text; a substanza's opening word
    int kindLine = 0;  // where the type was given (0: nowhere)
    std::string file;
    int line = 0;  // of the label line or the opening line
    std::vector<ConfigLine> lines;
    std::vector<ConfigBlock> subs;
};

struct ConfigDocument {
    std::vector<ConfigLine> globals;  // the lines before the first label line
    std::vector<ConfigBlock> stanzas;
};

class ConfigParser {
  public:
    // Bounds that keep a hostile or broken file from costing much: a file of
    // more bytes, or a line (after joining continuations) of more
    // characters, is refused.
    static constexpr size_t kMaxFileBytes = 16 * 1024 * 1024;
    static constexpr size_t kMaxLineChars = 65536;

    // Parses text, naming it file in errors, and appends what it holds to
    // doc. Answers false with the first fault in *error; doc may then hold a
    // part of the text and must not be used.
    static bool parse(std::string_view text, const std::string& file, ConfigDocument& doc,
                      ConfigError* error);
    // Reads the file and parses it.
    static bool parseFile(const std::string& path, ConfigDocument& doc, ConfigError* error);

    // Whether name may name a stanza: letters, digits and "_.-+@".
    static bool validName(std::string_view name);
    // Whether word may be a keyword: a letter or "_", then letters, digits and "_".
    static bool validKeyword(std::string_view word);
};
