// The expression evaluator of the configuration: START, SYSPRIO, MACHPRIO,
// REQUIREMENTS, PREFERENCES, DEPENDENCY and the Kestrane requirements are all
// texts of one small language (docs/configuration.md, "Expressions").
//
//   Expression* e = scan("MACHPRIO = 0 - (LoadAvg)");
//   float prio;
//   if (evaluate_float(e, &prio, machine) < 0) ... cannot be determined
//   free_expr(e);
//
// A parsed expression is immutable: many threads may evaluate it at once, as
// long as the variable sources they pass allow it.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "config/ExprError.h"
#include "config/ExprNode.h"
#include "config/ExprValue.h"
#include "config/ExprVariables.h"

class Expression {
  public:
    Expression(std::string name, ExprNodePtr root)
        : name_(std::move(name)), root_(std::move(root)) {}

    // The statement's name ("MACHPRIO" for "MACHPRIO = ..."); empty for a bare expression.
    const std::string& name() const { return name_; }
    bool isStatement() const { return !name_.empty(); }

    ExprValue evaluate(ExprSources sources) const;
    // The expression without its name, in a normal form that scan reads back
    // to the same expression.
    std::string format() const;

  private:
    std::string name_;
    ExprNodePtr root_;
};

using ExprPtr = std::unique_ptr<Expression>;

// Parses "NAME = expr" or a bare expression. A text that does not parse
// answers null; the reason and position go to *error when given, and always
// to last_scan_error() of the calling thread.
ExprPtr scan_expr(std::string_view text, ExprError* error = nullptr);
Expression* scan(std::string_view text, ExprError* error = nullptr);
Expression* scan(const char* text, ExprError* error = nullptr);
const ExprError& last_scan_error();
void free_expr(Expression* expr);

// The expression written back as text (without its name); "" for null.
std::string FormatExpression2(const Expression* expr);

// Evaluation with the variables of the sources, searched in order (null
// sources are skipped). Each answers 0 and stores the result, or a negative
// ExprFault code, leaving *value unchanged, when the value cannot be
// determined: an unknown variable, a type clash, a division by zero, an
// overflow, or a result that does not fit *value.
//   evaluate_int:   an integer result, or a real one truncated toward zero.
//   evaluate_float: an integer or real result.
//   evaluate_bool:  a truth value only; *value becomes 1 or 0.
ExprValue evaluate_expr(const Expression* expr, ExprSources sources);
int evaluate_int(const Expression* expr, int64_t* value, ExprSources sources);
int evaluate_int(const Expression* expr, int* value, ExprSources sources);
int evaluate_float(const Expression* expr, double* value, ExprSources sources);
int evaluate_float(const Expression* expr, float* value, ExprSources sources);
int evaluate_bool(const Expression* expr, int* value, ExprSources sources);

// The same with the sources as separate arguments:
//   evaluate_bool(expr, &ok, machine, step, job)
template <typename... Src>
concept ExprSourceArgs = (std::convertible_to<Src, ExprVariables*> && ...);

template <typename... Src>
requires ExprSourceArgs<Src...> ExprValue evaluate_expr(const Expression* expr, Src... sources) {
    ExprVariables* list[] = {static_cast<ExprVariables*>(sources)..., nullptr};
    return evaluate_expr(expr, ExprSources(list, sizeof...(Src)));
}

template <typename T, typename... Src>
requires ExprSourceArgs<Src...>
int evaluate_int(const Expression* expr, T* value, Src... sources) {
    ExprVariables* list[] = {static_cast<ExprVariables*>(sources)..., nullptr};
    return evaluate_int(expr, value, ExprSources(list, sizeof...(Src)));
}

template <typename T, typename... Src>
requires ExprSourceArgs<Src...>
int evaluate_float(const Expression* expr, T* value, Src... sources) {
    ExprVariables* list[] = {static_cast<ExprVariables*>(sources)..., nullptr};
    return evaluate_float(expr, value, ExprSources(list, sizeof...(Src)));
}

template <typename... Src>
requires ExprSourceArgs<Src...>
int evaluate_bool(const Expression* expr, int* value, Src... sources) {
    ExprVariables* list[] = {static_cast<ExprVariables*>(sources)..., nullptr};
    return evaluate_bool(expr, value, ExprSources(list, sizeof...(Src)));
}
