// Recursive-descent parser of expression texts, "NAME = expr" statements or
// bare expressions, with bounds on the text's length and its nesting.
#pragma once

#include <string>
#include <string_view>

#include "config/ExprError.h"
#include "config/ExprLexer.h"
#include "config/ExprNode.h"

class ExprParser {
  public:
    // Longest text accepted, in bytes.
    static constexpr size_t MAX_TEXT = 65536;
    // Deepest nesting of parentheses and unary operators accepted; it bounds
    // the recursion of parsing, evaluating, formatting and freeing.
    static constexpr int MAX_DEPTH = 64;

    explicit ExprParser(std::string_view text) : text_(text), lexer_(text) {}

    // Parses the whole text. On success answers true with the statement's name
    // (empty for a bare expression) and the tree; on failure fills err.
    bool parse(std::string& name, ExprNodePtr& root, ExprError& err);

  private:
    bool advance();
    bool fail(size_t at, std::string reason);
    bool failHere(const char* what);

    ExprNodePtr parseOr();
    ExprNodePtr parseAnd();
    ExprNodePtr parseComparison();
    ExprNodePtr parseAdditive();
    ExprNodePtr parseMultiplicative();
    ExprNodePtr parseUnary();
    ExprNodePtr parsePrimary();
    bool enter();
    void leave() { --depth_; }

    std::string_view text_;
    ExprLexer lexer_;
    ExprToken tok_;
    ExprError* err_ = nullptr;
    int depth_ = 0;
};
