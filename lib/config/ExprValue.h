// The value of an expression or of one of its variables: a 64-bit integer, a
// real, a truth value, a string, a list of values, or "undefined" together
// with the reason why nothing could be determined.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// Why a value could not be determined. Every code is negative, so that the
// status of an evaluation is 0 or one of these.
enum class ExprFault : int {
    None = 0,
    NoExpression = -1,     // no parsed expression, or nowhere to put the result
    UnknownVariable = -2,  // no source knows the name
    TypeClash = -3,        // an operator or the caller got a value of the wrong type
    DivisionByZero = -4,
    Overflow = -5,    // integer overflow, or a real result that is not finite
    OutOfRange = -6,  // the result does not fit the type the caller asked for
    Recursion = -7,   // stored statements that refer to each other in a cycle or too deeply
    Undefined = -8,   // a source answered that the value is undefined
};

// A short text for a status (0 or an ExprFault code), for log lines.
const char* expr_fault_text(int status);

class ExprValue {
  public:
    // The type codes callers may test (a truth value is 21).
    enum Type : int {
        UNDEFINED = 0,
        INTEGER = 20,
        BOOLEAN = 21,
        REAL = 22,
        STRING = 23,
        LIST = 24,
    };

    ExprValue();  // undefined
    static ExprValue undefined(ExprFault why = ExprFault::Undefined);
    static ExprValue integer(int64_t v);
    static ExprValue real(double v);
    static ExprValue boolean(bool v);
    static ExprValue string(std::string v);
    static ExprValue list(std::vector<ExprValue> items);
    static ExprValue stringList(const std::vector<std::string>& items);

    Type type() const;
    bool isDefined() const { return type() != UNDEFINED; }
    bool isNumber() const { return type() == INTEGER || type() == REAL; }
    // ExprFault::None for a defined value.
    ExprFault fault() const;

    // Accessors for the value's own type; a number also answers realValue.
    int64_t integerValue() const { return std::get<int64_t>(v_); }
    double realValue() const;
    bool booleanValue() const { return std::get<bool>(v_); }
    const std::string& stringValue() const { return std::get<std::string>(v_); }
    const std::vector<ExprValue>& listValue() const { return std::get<std::vector<ExprValue>>(v_); }

    // The value as an expression would write it ("abc" quoted, TRUE, 1.5,
    // {"a", "b"} for a list, UNDEFINED(reason) when undefined); for logs.
    std::string toString() const;

  private:
    struct Undef {
        ExprFault why;
    };
    // Indexes follow the alternatives' order.
    std::variant<Undef, int64_t, double, bool, std::string, std::vector<ExprValue>> v_;
};
