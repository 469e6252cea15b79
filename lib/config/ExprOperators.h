// The operators of the expression language and their rules on values,
// including what they answer when an operand is undefined or of the wrong type.
#pragma once

#include "config/ExprValue.h"

enum class ExprOp {
    Or,
    And,
    Less,
    LessEqual,
    Greater,
    GreaterEqual,
    Equal,
    NotEqual,
    Add,
    Subtract,
    Multiply,
    Divide,
    Modulo,
    Negate,
    Not,
};

class ExprOperators {
  public:
    // The operator as written in an expression ("&&", "<=", "-", ...).
    static const char* text(ExprOp op);

    // + - * / % on numbers. Two integers give an integer (division truncates
    // toward zero); a real operand gives a real; % takes integers only.
    static ExprValue arithmetic(ExprOp op, const ExprValue& a, const ExprValue& b);
    // < <= > >= == != on two numbers or two strings (strings without regard
    // to case); == and != also on two truth values, and between a list and a
    // single value (== true when some element equals it).
    static ExprValue compare(ExprOp op, const ExprValue& a, const ExprValue& b);
    static ExprValue negate(const ExprValue& a);
    static ExprValue logicalNot(const ExprValue& a);
};
