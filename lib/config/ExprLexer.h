// Splits expression text into tokens.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "config/ExprError.h"

struct ExprToken {
    enum Kind {
        End,
        Identifier,
        Integer,
        Real,
        String,
        True,
        False,
        LeftParen,
        RightParen,
        Plus,
        Minus,
        Star,
        Slash,
        Percent,
        Less,
        LessEqual,
        Greater,
        GreaterEqual,
        EqualEqual,
        NotEqual,
        AndAnd,
        OrOr,
        Not,
        Assign,
    };
    Kind kind = End;
    size_t position = 0;    // byte offset of the token's first character
    std::string_view text;  // the token as written
    int64_t integer = 0;    // Integer
    double real = 0;        // Real
    std::string string;     // String, with escapes resolved
};

class ExprLexer {
  public:
    explicit ExprLexer(std::string_view text) : text_(text) {}

    // Reads the next token; answers false and fills err on a malformed one.
    bool next(ExprToken& tok, ExprError& err);

    // The reading position, to look ahead and come back.
    size_t offset() const { return pos_; }
    void rewind(size_t offset) { pos_ = offset; }

  private:
    bool fail(ExprError& err, size_t at, std::string reason);
    bool number(ExprToken& tok, ExprError& err);
    bool quoted(ExprToken& tok, ExprError& err);

    std::string_view text_;
    size_t pos_ = 0;
};
