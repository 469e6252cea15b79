/*
 * Cuts expression text into tokens, one per next() call, by looking at the first character after
 * any white space. next() hands numbers and strings to number() and quoted(), which advance the
 * shared pos_, and then records the text between start and pos_. Token text is a view, so the
 * source text must outlive the tokens. Errors go through fail() with a byte offset; pos_ is not
 * put back after one.
 */
#include "config/ExprLexer.h"

#include <charconv>
#include <cstdio>

namespace {

// Plain ranges keep the result free of the locale, and a negative char is simply no digit, where
// the <cctype> functions would be undefined.
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
bool isNameStart(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
// Dots let record attributes such as machine.<step name> be variables.
bool isNameChar(char c) {
    return isNameStart(c) || isDigit(c) || c == '.';
}
bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Blanks, control characters and bytes from 0x7f up are shown in hex, so the message stays
// readable ASCII. The unsigned cast stops a byte such as 0xc3 from printing as 0xffffffc3 where
// char is signed.
std::string describeChar(char c) {
    char buf[32];
    unsigned char u = static_cast<unsigned char>(c);
    if (u > 0x20 && u < 0x7f) {
        std::snprintf(buf, sizeof buf, "'%c'", c);
    } else {
        std::snprintf(buf, sizeof buf, "byte 0x%02x", u);
    }
    return buf;
}

}  // namespace

// Returns false so that callers can report and leave in one statement; err.text is left as it was.
bool ExprLexer::fail(ExprError& err, size_t at, std::string reason) {
    err.reason = std::move(reason);
    err.position = at;
    return false;
}

bool ExprLexer::next(ExprToken& tok, ExprError& err) {
    while (pos_ < text_.size() && isSpace(text_[pos_])) ++pos_;
    // The full reset matters because quoted() appends to tok.string; a reused token would keep its
    // old text.
    tok = ExprToken{};
    tok.position = pos_;
    if (pos_ >= text_.size()) {
        tok.kind = ExprToken::End;
        return true;
    }
    const size_t start = pos_;
    const char c = text_[pos_];
    auto peek = [&](char want) { return pos_ + 1 < text_.size() && text_[pos_ + 1] == want; };
    auto one = [&](ExprToken::Kind k) {
        tok.kind = k;
        pos_ += 1;
    };
    auto two = [&](ExprToken::Kind k) {
        tok.kind = k;
        pos_ += 2;
    };

    // A dot starts a number only before a digit: .5 is a real, a lone dot falls through to the
    // unexpected character error.
    if (isDigit(c) || (c == '.' && pos_ + 1 < text_.size() && isDigit(text_[pos_ + 1]))) {
        if (!number(tok, err)) return false;
    } else if (isNameStart(c)) {
        while (pos_ < text_.size() && isNameChar(text_[pos_])) ++pos_;
        tok.kind = ExprToken::Identifier;
        std::string_view word = text_.substr(start, pos_ - start);
        // kw must be in capitals, as only the word is folded. The whole word has to match, so true
        // and True are keywords but TRUEST stays an identifier.
        auto is = [&](std::string_view kw) {
            if (word.size() != kw.size()) return false;
            for (size_t i = 0; i < kw.size(); ++i) {
                char w = word[i];
                if (w >= 'a' && w <= 'z') w = static_cast<char>(w - 'a' + 'A');
                if (w != kw[i]) return false;
            }
            return true;
        };
        if (is("TRUE")) tok.kind = ExprToken::True;
        if (is("FALSE")) tok.kind = ExprToken::False;
    } else if (c == '"') {
        if (!quoted(tok, err)) return false;
    } else {
        switch (c) {
            case '(':
                one(ExprToken::LeftParen);
                break;
            case ')':
                one(ExprToken::RightParen);
                break;
            case '+':
                one(ExprToken::Plus);
                break;
            case '-':
                one(ExprToken::Minus);
                break;
            case '*':
                one(ExprToken::Star);
                break;
            case '/':
                one(ExprToken::Slash);
                break;
            case '%':
                one(ExprToken::Percent);
                break;
            case '<':
                // The longer operator is tried first, otherwise a <= b would give Less followed by
                // Assign.
                peek('=') ? two(ExprToken::LessEqual) : one(ExprToken::Less);
                break;
            case '>':
                peek('=') ? two(ExprToken::GreaterEqual) : one(ExprToken::Greater);
                break;
            case '=':
                peek('=') ? two(ExprToken::EqualEqual) : one(ExprToken::Assign);
                break;
            case '!':
                peek('=') ? two(ExprToken::NotEqual) : one(ExprToken::Not);
                break;
            case '&':
                if (!peek('&')) return fail(err, start, "'&' is not an operator (use '&&')");
                two(ExprToken::AndAnd);
                break;
            case '|':
                if (!peek('|')) return fail(err, start, "'|' is not an operator (use '||')");
                two(ExprToken::OrOr);
                break;
            default:
                return fail(err, start, "unexpected " + describeChar(c));
        }
    }
    tok.text = text_.substr(start, pos_ - start);
    return true;
}

bool ExprLexer::number(ExprToken& tok, ExprError& err) {
    const size_t start = pos_;
    bool real = false;
    while (pos_ < text_.size() && isDigit(text_[pos_])) ++pos_;
    if (pos_ < text_.size() && text_[pos_] == '.') {
        real = true;
        ++pos_;
        while (pos_ < text_.size() && isDigit(text_[pos_])) ++pos_;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
        // The exponent is scanned with a separate index, and pos_ moves only once a digit is
        // found. In 2e+ the e is left unread, and the check below rejects it.
        size_t e = pos_ + 1;
        if (e < text_.size() && (text_[e] == '+' || text_[e] == '-')) ++e;
        if (e < text_.size() && isDigit(text_[e])) {
            real = true;
            pos_ = e;
            while (pos_ < text_.size() && isDigit(text_[pos_])) ++pos_;
        }
    }
    // Without this check 12ab would become the number 12 and the name ab; a second dot, as in
    // 1.2.3, is caught here as well.
    if (pos_ < text_.size() && isNameChar(text_[pos_])) {
        return fail(err, start, "malformed number");
    }
    const char* first = text_.data() + start;
    const char* last = text_.data() + pos_;
    if (real) {
        tok.kind = ExprToken::Real;
        auto res = std::from_chars(first, last, tok.real);
        if (res.ec != std::errc() || res.ptr != last) {
            return fail(err, start, "number " + std::string(first, last) + " is out of range");
        }
    } else {
        tok.kind = ExprToken::Integer;
        // A minus sign is a token of its own, so the digits alone must fit int64_t:
        // 9223372036854775807 is the largest accepted.
        auto res = std::from_chars(first, last, tok.integer);
        if (res.ec != std::errc() || res.ptr != last) {
            return fail(err, start, "integer " + std::string(first, last) + " is out of range");
        }
    }
    return true;
}

bool ExprLexer::quoted(ExprToken& tok, ExprError& err) {
    const size_t start = pos_;
    ++pos_;  // the opening quote
    tok.kind = ExprToken::String;
    for (;;) {
        // A raw line break ends the search, so a forgotten quote is reported at the opening quote
        // instead of swallowing later lines.
        if (pos_ >= text_.size() || text_[pos_] == '\n' || text_[pos_] == '\r') {
            return fail(err, start, "unterminated string");
        }
        char c = text_[pos_];
        if (c == '"') {
            ++pos_;
            return true;
        }
        if (c == '\0') return fail(err, pos_, "NUL byte in string");
        if (c != '\\') {
            tok.string += c;
            ++pos_;
            continue;
        }
        // pos_ moves past the escape before it is judged, so esc keeps the place of the backslash
        // for error positions.
        const size_t esc = pos_;
        if (pos_ + 1 >= text_.size()) return fail(err, start, "unterminated string");
        char e = text_[pos_ + 1];
        pos_ += 2;
        switch (e) {
            case '"':
                tok.string += '"';
                break;
            case '\\':
                tok.string += '\\';
                break;
            case 'n':
                tok.string += '\n';
                break;
            case 't':
                tok.string += '\t';
                break;
            case 'r':
                tok.string += '\r';
                break;
            case 'x': {
                // Each digit has its own bounds check, since the text may end inside the escape.
                // \x41 gives 4 * 16 + 1 = 65, the letter A.
                int hi = pos_ < text_.size() ? hexDigit(text_[pos_]) : -1;
                int lo = pos_ + 1 < text_.size() ? hexDigit(text_[pos_ + 1]) : -1;
                if (hi < 0 || lo < 0) return fail(err, esc, "\\x needs two hex digits");
                if (hi == 0 && lo == 0) return fail(err, esc, "NUL byte in string");
                tok.string += static_cast<char>(hi * 16 + lo);
                pos_ += 2;
                break;
            }
            default:
                return fail(err, esc, "unknown escape \\" + std::string(1, e) + " in string");
        }
    }
}
