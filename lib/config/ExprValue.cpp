/*
 * Builds, inspects and prints the tagged value that expressions work on. The factories start from
 * an undefined value and replace its content by variant index, and type() maps that index back to
 * the public type code. An undefined value carries the reason for its state, which is how a
 * failure travels on as an ordinary value.
 */
#include "config/ExprValue.h"

#include <charconv>
#include <cstdio>

// Accepts any int: a number that is no fault code, such as 7, falls through the switch to the
// general text at the end.
const char* expr_fault_text(int status) {
    switch (static_cast<ExprFault>(status)) {
        case ExprFault::None:
            return "ok";
        case ExprFault::NoExpression:
            return "no expression";
        case ExprFault::UnknownVariable:
            return "unknown variable";
        case ExprFault::TypeClash:
            return "type clash";
        case ExprFault::DivisionByZero:
            return "division by zero";
        case ExprFault::Overflow:
            return "overflow";
        case ExprFault::OutOfRange:
            return "result out of range";
        case ExprFault::Recursion:
            return "statements refer to each other too deeply";
        case ExprFault::Undefined:
            return "undefined value";
    }
    return "cannot be determined";
}

ExprValue::ExprValue() : v_(std::in_place_index<0>, Undef{ExprFault::Undefined}) {}

ExprValue ExprValue::undefined(ExprFault why) {
    ExprValue v;
    // None is reserved for defined values, so it is replaced here; otherwise fault() would report
    // no problem for an undefined value.
    v.v_.emplace<0>(Undef{why == ExprFault::None ? ExprFault::Undefined : why});
    return v;
}

ExprValue ExprValue::integer(int64_t i) {
    ExprValue v;
    // Choosing the alternative by index rules out an implicit conversion picking the wrong one
    // among integer, real and truth value.
    v.v_.emplace<1>(i);
    return v;
}

ExprValue ExprValue::real(double d) {
    ExprValue v;
    v.v_.emplace<2>(d);
    return v;
}

ExprValue ExprValue::boolean(bool b) {
    ExprValue v;
    v.v_.emplace<3>(b);
    return v;
}

ExprValue ExprValue::string(std::string s) {
    ExprValue v;
    v.v_.emplace<4>(std::move(s));
    return v;
}

ExprValue ExprValue::list(std::vector<ExprValue> items) {
    ExprValue v;
    v.v_.emplace<5>(std::move(items));
    return v;
}

ExprValue ExprValue::stringList(const std::vector<std::string>& items) {
    std::vector<ExprValue> values;
    values.reserve(items.size());
    for (const std::string& s : items) values.push_back(string(s));
    return list(std::move(values));
}

ExprValue::Type ExprValue::type() const {
    // Must follow the order of the variant's alternatives, not that of the type codes: index 2 is
    // REAL (22) and index 3 is BOOLEAN (21).
    static constexpr Type byIndex[] = {UNDEFINED, INTEGER, REAL, BOOLEAN, STRING, LIST};
    return byIndex[v_.index()];
}

ExprFault ExprValue::fault() const {
    if (const Undef* u = std::get_if<Undef>(&v_)) return u->why;
    return ExprFault::None;
}

// Integers beyond 2^53 may be rounded by the conversion. For anything but a number std::get
// throws, so check isNumber() first.
double ExprValue::realValue() const {
    if (const int64_t* i = std::get_if<int64_t>(&v_)) return static_cast<double>(*i);
    return std::get<double>(v_);
}

namespace {

// Shortest text that reads back as the same double, always with a '.' or an
// exponent so that it reads back as a real and not as an integer.
std::string realText(double d) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, d);
    // to_chars writes no terminating zero, so the length comes from res.ptr.
    std::string s(buf, res.ptr);
    // 3.0 is printed as "3" and becomes "3.0" here. The 'n' in the search set keeps "inf" and
    // "nan" from getting the suffix.
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return s;
}

std::string quoted(const std::string& s) {
    std::string out = "\"";
    // Read as unsigned char so that bytes from 0x80 up, as in UTF-8 text, do not turn negative and
    // get escaped as control characters.
    for (unsigned char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char esc[8];
                    std::snprintf(esc, sizeof esc, "\\x%02x", c);
                    out += esc;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace

std::string ExprValue::toString() const {
    switch (type()) {
        case UNDEFINED:
            return std::string("UNDEFINED(") + expr_fault_text(static_cast<int>(fault())) + ")";
        case INTEGER:
            return std::to_string(integerValue());
        case REAL:
            return realText(std::get<double>(v_));
        case BOOLEAN:
            return booleanValue() ? "TRUE" : "FALSE";
        case STRING:
            return quoted(stringValue());
        case LIST: {
            std::string out = "{";
            const char* sep = "";
            // Items print themselves recursively, so strings inside a list are quoted and nested
            // lists get their own braces.
            for (const ExprValue& item : listValue()) {
                out += sep;
                out += item.toString();
                sep = ", ";
            }
            return out + "}";
        }
    }
    return "";
}
