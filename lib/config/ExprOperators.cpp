/*
 * Implements the operators on ExprValue that the expression nodes call, and their spelling.
 * arithmetic() and compare() first pass on an undefined operand, the left one before the right,
 * then choose a helper by the operand types: exact int64_t work for two integers, double when a
 * real is involved. Failures such as overflow, division by zero or unsuited types come back as
 * undefined values with a fault. compare() and listContains() call each other, which is how lists
 * are searched.
 */
#include "config/ExprOperators.h"

#include <cmath>
#include <cstdint>
#include <limits>

const char* ExprOperators::text(ExprOp op) {
    switch (op) {
        case ExprOp::Or:
            return "||";
        case ExprOp::And:
            return "&&";
        case ExprOp::Less:
            return "<";
        case ExprOp::LessEqual:
            return "<=";
        case ExprOp::Greater:
            return ">";
        case ExprOp::GreaterEqual:
            return ">=";
        case ExprOp::Equal:
            return "==";
        case ExprOp::NotEqual:
            return "!=";
        case ExprOp::Add:
            return "+";
        case ExprOp::Subtract:
            return "-";
        case ExprOp::Multiply:
            return "*";
        case ExprOp::Divide:
            return "/";
        case ExprOp::Modulo:
            return "%";
        case ExprOp::Negate:
            return "-";
        case ExprOp::Not:
            return "!";
    }
    return "?";
}

namespace {

ExprValue clash() {
    return ExprValue::undefined(ExprFault::TypeClash);
}

// Two integers give an integer, and division cuts towards zero: 7 / 2 is 3, -7 / 2 is -3 and -7 %
// 2 is -1. Results outside int64_t become an overflow fault, because signed overflow is undefined
// behaviour in C++.
ExprValue integerArithmetic(ExprOp op, int64_t a, int64_t b) {
    int64_t r = 0;
    switch (op) {
        case ExprOp::Add:
            if (__builtin_add_overflow(a, b, &r)) return ExprValue::undefined(ExprFault::Overflow);
            return ExprValue::integer(r);
        case ExprOp::Subtract:
            if (__builtin_sub_overflow(a, b, &r)) return ExprValue::undefined(ExprFault::Overflow);
            return ExprValue::integer(r);
        case ExprOp::Multiply:
            if (__builtin_mul_overflow(a, b, &r)) return ExprValue::undefined(ExprFault::Overflow);
            return ExprValue::integer(r);
        case ExprOp::Divide:
            if (b == 0) return ExprValue::undefined(ExprFault::DivisionByZero);
            // The one quotient that does not fit: the negated minimum is one above the int64_t
            // maximum.
            if (a == std::numeric_limits<int64_t>::min() && b == -1) {
                return ExprValue::undefined(ExprFault::Overflow);
            }
            return ExprValue::integer(a / b);
        case ExprOp::Modulo:
            if (b == 0) return ExprValue::undefined(ExprFault::DivisionByZero);
            if (b == -1)
                return ExprValue::integer(0);  // the smallest integer % -1 traps in hardware
            return ExprValue::integer(a % b);
        default:
            return clash();
    }
}

ExprValue realArithmetic(ExprOp op, double a, double b) {
    double r = 0;
    switch (op) {
        case ExprOp::Add:
            r = a + b;
            break;
        case ExprOp::Subtract:
            r = a - b;
            break;
        case ExprOp::Multiply:
            r = a * b;
            break;
        case ExprOp::Divide:
            // Tested first because IEEE division would give an infinity or NaN, which the check
            // below would report as overflow; -0.0 equals 0.0 and is caught too.
            if (b == 0.0) return ExprValue::undefined(ExprFault::DivisionByZero);
            r = a / b;
            break;
        default:
            return clash();  // % takes integers only
    }
    // Catches results too large for a double, such as 1e308 * 10, as well as any NaN result.
    if (!std::isfinite(r)) return ExprValue::undefined(ExprFault::Overflow);
    return ExprValue::real(r);
}

// Case-blind ordering of two strings by their folded bytes: <0, 0, >0.
int compareStrings(const std::string& a, const std::string& b) {
    // Only ASCII letters are folded; other bytes compare by unsigned value, so those from 0x80 up
    // sort after ASCII. Folding to lower case puts '_' before the letters.
    auto fold = [](unsigned char c) -> unsigned char {
        return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
    };
    size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        unsigned char x = fold(static_cast<unsigned char>(a[i]));
        unsigned char y = fold(static_cast<unsigned char>(b[i]));
        if (x != y) return x < y ? -1 : 1;
    }
    // The common part is equal here, so the shorter string comes first: "ab" against "ABC" gives
    // -1.
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

// Three-way comparison of two numbers; integers exactly, else as reals.
int compareNumbers(const ExprValue& a, const ExprValue& b) {
    // Doubles are exact for all whole numbers only up to 2^53; as int64_t, 9007199254740993 still
    // compares greater than 9007199254740992.
    if (a.type() == ExprValue::INTEGER && b.type() == ExprValue::INTEGER) {
        int64_t x = a.integerValue(), y = b.integerValue();
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    double x = a.realValue(), y = b.realValue();
    // Both tests are false for a NaN, which would then pass as equal; compareScalars() keeps NaN
    // away.
    return x < y ? -1 : (x > y ? 1 : 0);
}

bool isEquality(ExprOp op) {
    return op == ExprOp::Equal || op == ExprOp::NotEqual;
}

ExprValue fromOrder(ExprOp op, int order) {
    switch (op) {
        case ExprOp::Less:
            return ExprValue::boolean(order < 0);
        case ExprOp::LessEqual:
            return ExprValue::boolean(order <= 0);
        case ExprOp::Greater:
            return ExprValue::boolean(order > 0);
        case ExprOp::GreaterEqual:
            return ExprValue::boolean(order >= 0);
        case ExprOp::Equal:
            return ExprValue::boolean(order == 0);
        case ExprOp::NotEqual:
            return ExprValue::boolean(order != 0);
        default:
            return clash();
    }
}

ExprValue compareScalars(ExprOp op, const ExprValue& a, const ExprValue& b) {
    if (a.isNumber() && b.isNumber()) {
        // A source may hand in a NaN; it orders with nothing.
        if (std::isnan(a.realValue()) || std::isnan(b.realValue())) return ExprValue::undefined();
        return fromOrder(op, compareNumbers(a, b));
    }
    if (a.type() == ExprValue::STRING && b.type() == ExprValue::STRING) {
        return fromOrder(op, compareStrings(a.stringValue(), b.stringValue()));
    }
    if (a.type() == ExprValue::BOOLEAN && b.type() == ExprValue::BOOLEAN && isEquality(op)) {
        // Booleans have no order; the 1 only says unequal, which is enough since isEquality() let
        // just == and != through.
        return fromOrder(op, a.booleanValue() == b.booleanValue() ? 0 : 1);
    }
    return clash();
}

// A list equals a value when one of its elements does; an element that
// cannot be compared leaves the answer undetermined unless another matches.
ExprValue listContains(const std::vector<ExprValue>& items, const ExprValue& v) {
    ExprFault undetermined = ExprFault::None;
    for (const ExprValue& item : items) {
        // v is never a list here, as compare() refuses two lists, but an item may be one and is
        // then searched in turn. With items 1 and "x", v = 1 gives true at once, while v = 2 gives
        // false, then a type clash, so the result is undefined.
        ExprValue eq = ExprOperators::compare(ExprOp::Equal, item, v);
        if (eq.type() == ExprValue::BOOLEAN) {
            if (eq.booleanValue()) return eq;
        } else if (undetermined == ExprFault::None) {
            undetermined = eq.fault();
        }
    }
    if (undetermined != ExprFault::None) return ExprValue::undefined(undetermined);
    return ExprValue::boolean(false);
}

}  // namespace

ExprValue ExprOperators::arithmetic(ExprOp op, const ExprValue& a, const ExprValue& b) {
    if (!a.isDefined()) return a;
    if (!b.isDefined()) return b;
    if (!a.isNumber() || !b.isNumber()) return clash();
    if (a.type() == ExprValue::INTEGER && b.type() == ExprValue::INTEGER) {
        return integerArithmetic(op, a.integerValue(), b.integerValue());
    }
    return realArithmetic(op, a.realValue(), b.realValue());
}

ExprValue ExprOperators::compare(ExprOp op, const ExprValue& a, const ExprValue& b) {
    if (!a.isDefined()) return a;
    if (!b.isDefined()) return b;
    bool aList = a.type() == ExprValue::LIST;
    bool bList = b.type() == ExprValue::LIST;
    if (aList || bList) {
        if (aList && bList) return clash();
        if (!isEquality(op)) return clash();
        // The list may stand on either side. != means that no element matches: for a list of 1 and
        // 2, != 2 is false and != 3 is true. An undetermined search stays undetermined, since
        // logicalNot() returns undefined values unchanged.
        ExprValue found = aList ? listContains(a.listValue(), b) : listContains(b.listValue(), a);
        return op == ExprOp::Equal ? found : logicalNot(found);
    }
    return compareScalars(op, a, b);
}

ExprValue ExprOperators::negate(const ExprValue& a) {
    switch (a.type()) {
        case ExprValue::UNDEFINED:
            return a;
        case ExprValue::INTEGER:
            // The minimum has no positive counterpart in int64_t, so negating it would overflow.
            if (a.integerValue() == std::numeric_limits<int64_t>::min()) {
                return ExprValue::undefined(ExprFault::Overflow);
            }
            return ExprValue::integer(-a.integerValue());
        case ExprValue::REAL:
            return ExprValue::real(-a.realValue());
        default:
            return clash();
    }
}

ExprValue ExprOperators::logicalNot(const ExprValue& a) {
    if (!a.isDefined()) return a;
    if (a.type() != ExprValue::BOOLEAN) return clash();
    return ExprValue::boolean(!a.booleanValue());
}
