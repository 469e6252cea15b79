// The keywords of the configuration: for the global lines (the own cluster
// record "qw_cluster") and for each stanza type, every keyword with its kind,
// its default, its bounds and, for the global ones, its keyword number.
// docs/configuration.md lists the same tables.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "config/ConfigValue.h"

struct ConfigKeyword {
    const char* name;  // as documented; files may write it in any case
    ConfigKind kind;
    // The default, read like a written value (after $(NAME) expansion);
    // null: no value unless one is written (MACHPRIO, SYSPRIO).
    const char* def;
    int64_t lo;
    int64_t hi;
    int number;  // the keyword's number (specified-keyword bits); 0 for none
    const ConfigEnumName* names = nullptr;
};

namespace config_kw {
// Numbers of the global keywords that other code names.
constexpr int BASE = 17000;  // the first bit of the specified-keyword vector
constexpr int BITS = 256;    // its length
constexpr int MACHPRIO = 17023;
constexpr int SCHEDULER_TYPE = 17038;
constexpr int SYSPRIO = 17041;
constexpr int PREEMPTION_SUPPORT = 17080;
}  // namespace config_kw

// The keywords of the global lines of the configuration and administration files.
const std::vector<ConfigKeyword>& config_global_keywords();
// The keywords of a stanza type (config_type), including the class-user
// substanza; empty for an unknown type.
const std::vector<ConfigKeyword>& config_stanza_keywords(int type);
// The keywords of the master configuration file.
const std::vector<ConfigKeyword>& config_master_keywords();

// The entry of name (any case) in a table, or null.
const ConfigKeyword* config_find_keyword(const std::vector<ConfigKeyword>& table,
                                         std::string_view name);
// The type of a substanza opened by "word NAME {" inside a stanza of
// parentType, or -1 when that stanza type has no such substanza.
int config_substanza_type(int parentType, std::string_view word);
