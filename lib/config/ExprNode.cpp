/*
 * Evaluates and prints the expression tree by recursion. evaluate() combines operand values
 * through ExprOperators, and undefined values travel upwards as results, not exceptions, unless a
 * logical chain is decided without them. format() decides on parentheses and leaves the content to
 * each node's formatBody(), which tells its operands how strongly they must bind at that place.
 */
#include "config/ExprNode.h"

void ExprNode::format(std::string& out, int minPrecedence) const {
    bool wrap = parenthesized_ || precedence() < minPrecedence;
    if (wrap) out += '(';
    formatBody(out);
    if (wrap) out += ')';
}

void ExprLiteral::formatBody(std::string& out) const {
    out += value_.toString();
}

ExprValue ExprUnary::evaluate(const ExprEvaluator& ev) const {
    ExprValue v = operand_->evaluate(ev);
    return op_ == ExprOp::Not ? ExprOperators::logicalNot(v) : ExprOperators::negate(v);
}

void ExprUnary::formatBody(std::string& out) const {
    out += ExprOperators::text(op_);
    operand_->format(out, UNARY);
}

ExprValue ExprArithmetic::evaluate(const ExprEvaluator& ev) const {
    ExprValue acc = first_->evaluate(ev);
    for (const auto& [op, operand] : rest_) {
        // Once the running value is undefined, the remaining operands are not evaluated and the
        // first fault is the answer.
        if (!acc.isDefined()) return acc;
        acc = ExprOperators::arithmetic(op, acc, operand->evaluate(ev));
    }
    return acc;
}

void ExprArithmetic::formatBody(std::string& out) const {
    first_->format(out, precedence_);
    for (const auto& [op, operand] : rest_) {
        out += ' ';
        out += ExprOperators::text(op);
        out += ' ';
        // Operators group from the left: an equal-precedence right operand needs parentheses.
        operand->format(out, precedence_ + 1);
    }
}

ExprValue ExprComparison::evaluate(const ExprEvaluator& ev) const {
    ExprValue left = left_->evaluate(ev);
    if (!left.isDefined()) return left;
    return ExprOperators::compare(op_, left, right_->evaluate(ev));
}

void ExprComparison::formatBody(std::string& out) const {
    // Comparisons do not chain, so a comparison on either side (3 against the required 4) is
    // parenthesized.
    left_->format(out, COMPARE + 1);
    out += ' ';
    out += ExprOperators::text(op_);
    out += ' ';
    right_->format(out, COMPARE + 1);
}

ExprValue ExprLogical::evaluate(const ExprEvaluator& ev) const {
    const bool decider = op_ == ExprOp::Or;  // the value that decides the whole chain
    ExprFault undetermined = ExprFault::None;
    for (const ExprNodePtr& operand : operands_) {
        ExprValue v = operand->evaluate(ev);
        if (v.type() == ExprValue::BOOLEAN) {
            if (v.booleanValue() == decider) return v;
        } else if (undetermined == ExprFault::None) {
            // A fault does not stop the loop, since a later operand may still decide: undefined &&
            // false is false, undefined && true keeps the fault. A defined value that is not
            // boolean counts as a type clash.
            undetermined = v.isDefined() ? ExprFault::TypeClash : v.fault();
        }
    }
    if (undetermined != ExprFault::None) return ExprValue::undefined(undetermined);
    return ExprValue::boolean(!decider);
}

void ExprLogical::formatBody(std::string& out) const {
    int prec = precedence();
    const char* sep = "";
    for (const ExprNodePtr& operand : operands_) {
        out += sep;
        operand->format(out, prec + 1);
        sep = op_ == ExprOp::Or ? " || " : " && ";
    }
}
