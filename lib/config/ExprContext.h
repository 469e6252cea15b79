// A set of named statements ("Memory = 0", "DUMMY = Memory > 1024") whose
// names are variables of one another: evaluating a name evaluates its
// statement, with the set itself as the source of the statement's variables.
// Used to try out a user's expression before it is accepted.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "config/Expression.h"

class ExprContext : public ExprVariables {
  public:
    // How many statements may be in evaluation one inside another.
    static constexpr int MAX_NESTING = 8;

    // Takes a parsed statement, replacing one of the same name (any case).
    // Answers false, dropping it, for null or a bare expression.
    bool store(ExprPtr statement);
    // Parses and stores; answers false with the reason in *error when the
    // text does not parse or is no statement.
    bool store(std::string_view text, ExprError* error = nullptr);
    bool contains(std::string_view name) const;

    // The value of the named statement; UNDEFINED(unknown variable) when there
    // is none, UNDEFINED(recursion) for statements that refer to each other
    // in a cycle or more than MAX_NESTING deep.
    ExprValue evaluate(std::string_view name);

    // As a source: the names of the statements.
    bool lookup(std::string_view name, ExprValue& out) override;

  private:
    std::map<std::string, ExprPtr, std::less<>> statements_;  // by folded name
    std::vector<std::string> active_;                         // names in evaluation
};
