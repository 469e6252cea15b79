// The typed value of one keyword, and the reading of a value's text by the
// keyword's kind (docs/configuration.md, "Values").
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class Expression;

enum class ConfigKind {
    Int,         // 32-bit, with bounds
    Int64,       // 64-bit, with bounds
    Real,        // double, with bounds
    Bool,        // true/false, yes/no, on/off, 1/0
    String,      // the text; "..." keeps blanks and '#'
    List,        // words separated by blanks or commas
    IntList,     // whole numbers separated by blanks or commas, each with the bounds
    Expr,        // an expression of the expression language
    DebugFlags,  // category names and numbers, or'ed together
    Enum,        // one of the keyword's names, or its number
};

// A name of an Enum keyword and the number it stands for.
struct ConfigEnumName {
    const char* name;
    int value;
};

struct ConfigValue {
    ConfigKind kind = ConfigKind::String;
    int64_t i = 0;  // Int, Int64, Bool (0/1), DebugFlags (the bits), Enum
    double r = 0;
    std::string s;  // the text after expansion (every kind); String's value
    std::vector<std::string> list;
    std::vector<int64_t> ints;
    std::shared_ptr<Expression> expr;  // immutable once parsed: shared by copies
    std::string file;                  // where the value was written ("" for a default)
    int line = 0;
};

// Reads text as a value of the kind into out (kind and s set). Bounds apply
// to Int, Int64, Real and to each IntList item; names to Enum. keyword is
// used for the expression's statement name and in reasons. Answers false
// with the reason (without file and line) in *reason.
bool config_parse_value(std::string_view keyword, ConfigKind kind, std::string_view text,
                        int64_t lo, int64_t hi, const ConfigEnumName* names, ConfigValue& out,
                        std::string* reason);

// The debug category names ("locking", "params", ...) and their masks.
struct ConfigDebugName {
    const char* name;
    uint64_t mask;
};
const ConfigDebugName* config_debug_names();  // ends with a null name
// Reads "name name 0x20 ..." into a mask; false with the reason for a word
// that is neither a category name nor a number.
bool config_parse_debug_flags(std::string_view text, uint64_t& mask, std::string* reason);

// Words separated by blanks and commas.
std::vector<std::string> config_split_words(std::string_view text);
