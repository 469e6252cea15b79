/*
 * Joins parser and tree into the calls the rest of the program uses: scanning yields an owned
 * expression or null, and evaluation runs its tree against a list of variable sources. The typed
 * evaluators share one pattern: they check the target pointer, evaluate, turn an undefined result
 * into its fault code, and store only after type and range checks pass.
 */
#include "config/Expression.h"

#include <cmath>
#include <limits>

#include "config/ExprParser.h"

namespace {

// One per thread, so concurrent scans do not overwrite each other's error. The reference from
// last_scan_error() shows the thread's latest scan, and a successful one replaces it too.
thread_local ExprError lastError;

int status(ExprFault f) {
    return static_cast<int>(f);
}

}  // namespace

ExprValue Expression::evaluate(ExprSources sources) const {
    if (!root_) return ExprValue::undefined(ExprFault::NoExpression);
    ExprEvaluator ev(sources);
    return root_->evaluate(ev);
}

std::string Expression::format() const {
    std::string out;
    if (root_) root_->format(out, 0);
    return out;
}

ExprPtr scan_expr(std::string_view text, ExprError* error) {
    ExprParser parser(text);
    std::string name;
    ExprNodePtr root;
    ExprError err;
    bool ok = parser.parse(name, root, err);
    // Copied for the caller first, because the next line moves err away.
    if (error) *error = err;
    lastError = std::move(err);
    if (!ok) return nullptr;
    return std::make_unique<Expression>(std::move(name), std::move(root));
}

// Ownership passes to the caller, who gives the expression back through free_expr.
Expression* scan(std::string_view text, ExprError* error) {
    return scan_expr(text, error).release();
}

Expression* scan(const char* text, ExprError* error) {
    // Checked here because a string_view must not be built from a null pointer. This path records
    // the error as the parser path does.
    if (text == nullptr) {
        ExprError err;
        err.reason = "no expression text";
        if (error) *error = err;
        lastError = std::move(err);
        return nullptr;
    }
    return scan(std::string_view(text), error);
}

const ExprError& last_scan_error() {
    return lastError;
}

void free_expr(Expression* expr) {
    delete expr;
}

std::string FormatExpression2(const Expression* expr) {
    return expr ? expr->format() : "";
}

ExprValue evaluate_expr(const Expression* expr, ExprSources sources) {
    if (expr == nullptr) return ExprValue::undefined(ExprFault::NoExpression);
    return expr->evaluate(sources);
}

int evaluate_int(const Expression* expr, int64_t* value, ExprSources sources) {
    if (value == nullptr) return status(ExprFault::NoExpression);
    ExprValue v = evaluate_expr(expr, sources);
    switch (v.type()) {
        case ExprValue::UNDEFINED:
            return status(v.fault());
        case ExprValue::INTEGER:
            *value = v.integerValue();
            return 0;
        case ExprValue::REAL: {
            // Every double in [-2^63, 2^63) truncates to an int64_t.
            double d = std::trunc(v.realValue());
            // Written as a negated range test so that a NaN, which fails every comparison, is
            // refused as well. -2.7 has become -2 by now and passes; 2^63 itself does not.
            if (!(d >= -0x1p63 && d < 0x1p63)) return status(ExprFault::OutOfRange);
            *value = static_cast<int64_t>(d);
            return 0;
        }
        default:
            return status(ExprFault::TypeClash);
    }
}

int evaluate_int(const Expression* expr, int* value, ExprSources sources) {
    if (value == nullptr) return status(ExprFault::NoExpression);
    int64_t wide = 0;
    // The type of &wide selects the 64-bit overload, which does the evaluation; only the narrowing
    // is left to do. With a 32-bit int, 3000000000 arrives intact and is then refused as out of
    // range.
    int rc = evaluate_int(expr, &wide, sources);
    if (rc < 0) return rc;
    if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max()) {
        return status(ExprFault::OutOfRange);
    }
    *value = static_cast<int>(wide);
    return 0;
}

int evaluate_float(const Expression* expr, double* value, ExprSources sources) {
    if (value == nullptr) return status(ExprFault::NoExpression);
    ExprValue v = evaluate_expr(expr, sources);
    if (!v.isDefined()) return status(v.fault());
    if (!v.isNumber()) return status(ExprFault::TypeClash);
    // A source may hand in an infinity or a NaN; neither orders anything.
    if (!std::isfinite(v.realValue())) return status(ExprFault::Overflow);
    *value = v.realValue();
    return 0;
}

int evaluate_float(const Expression* expr, float* value, ExprSources sources) {
    if (value == nullptr) return status(ExprFault::NoExpression);
    double wide = 0;
    int rc = evaluate_float(expr, &wide, sources);
    if (rc < 0) return rc;
    // A finite double can still exceed float: 1e39 is refused. Precision is not checked, so 0.1 is
    // simply rounded to the nearest float.
    if (!(std::fabs(wide) <= std::numeric_limits<float>::max()))
        return status(ExprFault::OutOfRange);
    *value = static_cast<float>(wide);
    return 0;
}

int evaluate_bool(const Expression* expr, int* value, ExprSources sources) {
    if (value == nullptr) return status(ExprFault::NoExpression);
    ExprValue v = evaluate_expr(expr, sources);
    if (!v.isDefined()) return status(v.fault());
    // Numbers do not count as truth values: an expression that yields 1 is a type clash.
    if (v.type() != ExprValue::BOOLEAN) return status(ExprFault::TypeClash);
    *value = v.booleanValue() ? 1 : 0;
    return 0;
}
