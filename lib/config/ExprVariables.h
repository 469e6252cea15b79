// Where an expression's variables come from: records (a step, its job, a
// machine, ...) answer names through ExprVariables; an evaluation searches a
// list of such sources in order and takes the first answer.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>

#include "config/ExprValue.h"

// Variable names are compared without regard to the case of ASCII letters.
bool expr_names_equal(std::string_view a, std::string_view b);
// The name folded to lower case, for keys of tables of variables.
std::string expr_fold_name(std::string_view name);

class ExprVariables {
  public:
    virtual ~ExprVariables() = default;
    // Answers true and sets out when this source knows the name (compared
    // without regard to case); out may be an undefined value. Answers false,
    // leaving out alone, when the name is none of this source's variables.
    virtual bool lookup(std::string_view name, ExprValue& out) = 0;
};

// The sources of one evaluation, searched in order; null entries are skipped.
using ExprSources = std::span<ExprVariables* const>;

// A plain table of variables: for tests, and for records whose variables are
// simplest kept as values.
class ExprVariableMap : public ExprVariables {
  public:
    // Sets or replaces a variable.
    void set(std::string_view name, ExprValue value);
    void erase(std::string_view name);
    void clear() { vars_.clear(); }
    bool lookup(std::string_view name, ExprValue& out) override;

  private:
    std::map<std::string, ExprValue, std::less<>> vars_;  // by folded name
};

// Resolves the variables of one evaluation through its sources.
class ExprEvaluator {
  public:
    explicit ExprEvaluator(ExprSources sources) : sources_(sources) {}
    // The first source's answer; UNDEFINED(unknown variable) when none knows it.
    ExprValue lookup(std::string_view name) const;

  private:
    ExprSources sources_;
};
