/*
 * Keeps statements under their folded names and evaluates them on demand, passing itself as the
 * variable source. A variable inside a statement thus comes back into lookup(), and active_ holds
 * the chain of names now being evaluated.
 */
#include "config/ExprContext.h"

#include <algorithm>

bool ExprContext::store(ExprPtr statement) {
    if (!statement || !statement->isStatement()) return false;
    // The key is taken before the statement is moved from.
    std::string key = expr_fold_name(statement->name());
    statements_.insert_or_assign(std::move(key), std::move(statement));
    return true;
}

bool ExprContext::store(std::string_view text, ExprError* error) {
    ExprError err;
    ExprPtr e = scan_expr(text, &err);
    if (e && !e->isStatement()) {
        err.reason = "a statement \"NAME = expression\" is needed";
        err.position = 0;
        e.reset();
    }
    if (error) *error = err;
    return e && store(std::move(e));
}

bool ExprContext::contains(std::string_view name) const {
    return statements_.find(expr_fold_name(name)) != statements_.end();
}

ExprValue ExprContext::evaluate(std::string_view name) {
    ExprValue v;
    if (!lookup(name, v)) return ExprValue::undefined(ExprFault::UnknownVariable);
    return v;
}

bool ExprContext::lookup(std::string_view name, ExprValue& out) {
    std::string key = expr_fold_name(name);
    auto it = statements_.find(key);
    if (it == statements_.end()) return false;
    // With A = B and B = A, the second request for A finds it in active_ and yields a recursion
    // fault; a ninth nested name does too.
    if (static_cast<int>(active_.size()) >= MAX_NESTING ||
        std::find(active_.begin(), active_.end(), key) != active_.end()) {
        out = ExprValue::undefined(ExprFault::Recursion);
        return true;
    }
    active_.push_back(key);
    ExprVariables* self[] = {this};
    out = it->second->evaluate(self);
    active_.pop_back();
    return true;
}
