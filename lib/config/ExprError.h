// Why a text could not be parsed as an expression, and where.
#pragma once

#include <cstddef>
#include <string>

struct ExprError {
    std::string reason;   // empty after a successful parse
    size_t position = 0;  // byte offset into text of the offending spot
    std::string text;     // the text that was parsed

    bool failed() const { return !reason.empty(); }
    // "<reason> at column <position + 1>", or "" when nothing failed.
    std::string describe() const;
};
