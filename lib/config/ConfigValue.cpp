/*
 * Turns the text of a keyword's value into a typed ConfigValue. config_parse_value picks a reader
 * by kind; the small readers before it work on the text alone, and those that explain a refusal do
 * so through fail. Results reach the caller only on success, apart from unquote, which builds its
 * text in place. Lists and debug masks share config_split_words.
 */
#include "config/ConfigValue.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "config/AsciiLower.h"
#include "config/Expression.h"
#include "log/Log.h"

namespace {

// At most 80 bytes of the text are shown, followed by "..." when cut, so a huge value keeps the
// message short.
std::string quote(std::string_view s) {
    std::string out = "\"";
    out.append(s.substr(0, 80));
    if (s.size() > 80) out += "...";
    out += '"';
    return out;
}

// Answers false whatever happens, so a caller can refuse in one statement; a null reason just
// drops the text.
bool fail(std::string* reason, std::string why) {
    if (reason) *reason = std::move(why);
    return false;
}

// A whole decimal number with an optional sign.
bool parseInteger(std::string_view text, int64_t& out, bool& overflow) {
    overflow = false;
    if (text.empty()) return false;
    size_t i = 0;
    bool neg = false;
    if (text[0] == '+' || text[0] == '-') {
        neg = text[0] == '-';
        i = 1;
    }
    if (i >= text.size()) return false;
    uint64_t mag = 0;
    // The negative side reaches one further: 2^63 for -9223372036854775808, 2^63 - 1 otherwise.
    const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c < '0' || c > '9') return false;
        unsigned d = static_cast<unsigned>(c - '0');
        // Tested before the multiplication, so mag never wraps. With mag 922337203685477580 and
        // limit 2^63 - 1, digit 7 gives (limit - 7) / 10 = 922337203685477580 and passes; digit 8
        // gives 922337203685477579 and overflows.
        if (mag > (limit - d) / 10) {
            overflow = true;
            // Keep reading: "12x" is not a number whatever its size.
            for (++i; i < text.size(); ++i)
                if (text[i] < '0' || text[i] > '9') return false;
            // True means only that the text is well formed: out is not written, so callers must
            // look at overflow first.
            return true;
        }
        mag = mag * 10 + d;
    }
    // Negated as unsigned, because 2^63 has no positive int64_t; the subtraction wraps to the bits
    // of the lowest value.
    out = neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
    return true;
}

bool parseUnsigned(std::string_view text, uint64_t& out) {
    if (text.empty()) return false;
    int base = 10;
    // A bare "0x" stays decimal and fails on the x. A leading zero alone does not mean octal, so
    // "010" is ten.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    uint64_t v = 0;
    for (char c : text) {
        unsigned d;
        if (c >= '0' && c <= '9')
            d = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = static_cast<unsigned>(c - 'A' + 10);
        else
            return false;
        if (v > (std::numeric_limits<uint64_t>::max() - d) / static_cast<unsigned>(base))
            return false;
        v = v * static_cast<unsigned>(base) + d;
    }
    out = v;
    return true;
}

bool parseBool(std::string_view text, bool& out) {
    std::string t = ascii_lower(text);
    if (t == "true" || t == "yes" || t == "on" || t == "1") {
        out = true;
        return true;
    }
    if (t == "false" || t == "no" || t == "off" || t == "0") {
        out = false;
        return true;
    }
    return false;
}

// A value in double quotes loses them, and \" \\ \n \t stand for their byte.
bool unquote(std::string_view text, std::string& out, std::string* reason) {
    if (text.empty() || text[0] != '"') {
        out = std::string(text);
        return true;
    }
    // The size test catches a lone quote, which is both the first and the last character.
    if (text.size() < 2 || text.back() != '"')
        return fail(reason, "the quoted text " + quote(text) + " has no closing '\"'");
    std::string_view in = text.substr(1, text.size() - 2);
    out.clear();
    for (size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c == '"') return fail(reason, "a '\"' inside quoted text must be written \\\"");
        if (c != '\\') {
            out += c;
            continue;
        }
        // Reached for "a\": the last quote closes the text, leaving the backslash with nothing to
        // escape.
        if (++i >= in.size()) return fail(reason, "the quoted text ends with a lone '\\'");
        switch (in[i]) {
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            default:
                return fail(reason, std::string("unknown escape \\") + in[i] + " in quoted text");
        }
    }
    return true;
}

std::string range(int64_t lo, int64_t hi) {
    return "(" + std::to_string(lo) + " to " + std::to_string(hi) + ")";
}

bool boundedInteger(std::string_view item, int64_t lo, int64_t hi, int64_t& out,
                    std::string* reason) {
    bool overflow = false;
    int64_t v = 0;
    if (!parseInteger(item, v, overflow))
        return fail(reason, quote(item) + " is not a whole number");
    // Overflow is tested too, as v is still 0 then and could lie within the bounds.
    if (overflow || v < lo || v > hi)
        return fail(reason, std::string(item) + " is out of range " + range(lo, hi));
    out = v;
    return true;
}

// Words are lowered before they are compared with these names, so a name added here must be in
// lower case; the null name ends the search.
const ConfigDebugName kDebugNames[] = {
    {"all", ~uint64_t{0}},
    {"thread", dbg::THREAD},
    {"locking", dbg::LOCKING},
    {"stream", dbg::STREAM},
    {"fulldebug", dbg::FULLDEBUG},
    {"params", dbg::PARAMS},
    {"config", 0x80000},
    {"dispatch", dbg::DISPATCH},
    {"queue_dump", uint64_t{1} << 26},
    {"txcount", dbg::TXCOUNT},
    {"reservation", dbg::RESERVATION},
    {"refcount", dbg::REFCOUNT},
    {"fairshare", dbg::FAIRSHARE},
    {"bridge_verbose", dbg::BRIDGE_VERBOSE},
    {"timer", dbg::TIMER},
    {nullptr, 0},
};

}  // namespace

std::vector<std::string> config_split_words(std::string_view text) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == ',')) ++i;
        size_t b = i;
        while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != ',') ++i;
        // Empty words are dropped: "a,, b" gives a and b. Quotes have no meaning here.
        if (i > b) out.emplace_back(text.substr(b, i - b));
    }
    return out;
}

const ConfigDebugName* config_debug_names() {
    return kDebugNames;
}

bool config_parse_debug_flags(std::string_view text, uint64_t& mask, std::string* reason) {
    uint64_t m = 0;
    for (const std::string& w : config_split_words(text)) {
        uint64_t n = 0;
        // w is never empty, so w[0] exists. A leading digit settles that the word is a number, so
        // "12ab" fails instead of being looked up as a name.
        if (w[0] >= '0' && w[0] <= '9') {
            if (!parseUnsigned(w, n)) return fail(reason, quote(w) + " is not a number");
            m |= n;
            continue;
        }
        std::string lw = ascii_lower(w);
        bool found = false;
        for (const ConfigDebugName* d = kDebugNames; d->name; ++d) {
            if (lw == d->name) {
                m |= d->mask;
                found = true;
                break;
            }
        }
        if (!found) return fail(reason, quote(w) + " is not a debug category");
    }
    // Empty text gets here with m = 0 and succeeds, clearing the mask.
    mask = m;
    return true;
}

bool config_parse_value(std::string_view keyword, ConfigKind kind, std::string_view text,
                        int64_t lo, int64_t hi, const ConfigEnumName* names, ConfigValue& out,
                        std::string* reason) {
    // Filled apart and moved to out at the end, so a refusal leaves out as it was. On success file
    // and line are reset as well; a caller must set them after this call.
    ConfigValue v;
    v.kind = kind;
    v.s = std::string(text);
    switch (kind) {
        case ConfigKind::Int:
        case ConfigKind::Int64:
            // Both kinds use the same 64-bit reader; lo and hi alone keep an Int within 32 bits.
            if (!boundedInteger(text, lo, hi, v.i, reason)) return false;
            break;
        case ConfigKind::Real: {
            std::string t(text);
            if (t.empty()) return fail(reason, "a number is required");
            errno = 0;
            char* end = nullptr;
            double d = std::strtod(t.c_str(), &end);
            // The whole text must be consumed, and isfinite refuses "inf", "nan" and numbers too
            // large for a double, such as 1e999.
            if (end == t.c_str() || *end != '\0' || !std::isfinite(d))
                return fail(reason, quote(text) + " is not a number");
            if (d < static_cast<double>(lo) || d > static_cast<double>(hi))
                return fail(reason, t + " is out of range " + range(lo, hi));
            v.r = d;
            break;
        }
        case ConfigKind::Bool: {
            bool b = false;
            if (!parseBool(text, b)) return fail(reason, quote(text) + " is not true or false");
            v.i = b ? 1 : 0;
            break;
        }
        case ConfigKind::String:
            // Only this kind changes s; the others keep the text as given, quotes included.
            if (!unquote(text, v.s, reason)) return false;
            break;
        case ConfigKind::List:
            v.list = config_split_words(text);
            break;
        case ConfigKind::IntList:
            for (const std::string& w : config_split_words(text)) {
                int64_t n = 0;
                if (!boundedInteger(w, lo, hi, n, reason)) return false;
                v.ints.push_back(n);
            }
            break;
        case ConfigKind::Expr: {
            if (text.empty()) return fail(reason, "an expression is required");
            // Parsed alone first, so that the columns of a fault are the
            // value's own; then as the keyword's statement.
            ExprError err;
            ExprPtr bare = scan_expr(text, &err);
            if (!bare) return fail(reason, "bad expression: " + err.describe());
            if (bare->isStatement())
                return fail(reason, "write the expression without \"" + bare->name() + " =\"");
            // What is kept is the whole statement, keyword included: the text "a > 1" for the
            // keyword start is stored as the tree of "start = a > 1".
            ExprPtr e = scan_expr(std::string(keyword) + " = " + std::string(text), &err);
            if (!e) return fail(reason, "bad expression: " + err.describe());
            v.expr = std::shared_ptr<Expression>(std::move(e));
            break;
        }
        case ConfigKind::DebugFlags: {
            uint64_t m = 0;
            if (!config_parse_debug_flags(text, m, reason)) return false;
            // Bit 63 makes i negative: "all" is stored as -1, so cast back to unsigned to get the
            // mask.
            v.i = static_cast<int64_t>(m);
            break;
        }
        case ConfigKind::Enum: {
            std::string t = ascii_lower(text);
            bool found = false;
            // Names come first, compared with the lowered text, so a table must hold them in lower
            // case. A null table matches nothing.
            for (const ConfigEnumName* n = names; n && n->name; ++n) {
                if (t == n->name) {
                    v.i = n->value;
                    found = true;
                    break;
                }
            }
            if (!found) {
                bool overflow = false;
                int64_t num = 0;
                // A number counts only if an entry has that value; "+1" and "01" both match an
                // entry of 1.
                if (parseInteger(text, num, overflow) && !overflow) {
                    for (const ConfigEnumName* n = names; n && n->name; ++n) {
                        if (num == n->value) {
                            v.i = num;
                            found = true;
                            break;
                        }
                    }
                }
            }
            if (!found) {
                std::string allowed;
                for (const ConfigEnumName* n = names; n && n->name; ++n) {
                    if (!allowed.empty()) allowed += ", ";
                    allowed += n->name;
                }
                return fail(reason, quote(text) + " is not one of " + allowed);
            }
            break;
        }
    }
    out = std::move(v);
    return true;
}
