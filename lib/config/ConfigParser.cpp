/*
 * Turns configuration text into a ConfigDocument of global lines, stanzas and substanzas, each
 * with the file and line it came from. parseFile loads a file and hands the text to parse, which
 * runs one Parser over it. The Parser splits the text into physical lines, joins continued ones,
 * cuts comments and passes each logical line to line(), which tells closing braces, substanza
 * openings, labels and assignments apart. The last stanza and openSub_ together decide where an
 * assignment lands, so lines must be handled in file order. The first fault ends the parse.
 */
#include "config/ConfigParser.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\f' || c == '\v' || c == '\r';
}

// A text of blanks only gives an empty view. The result points into the same characters as s and
// must not outlive them.
std::string_view trim(std::string_view s) {
    size_t b = 0;
    while (b < s.size() && isBlank(s[b])) ++b;
    size_t e = s.size();
    while (e > b && isBlank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// The line without a trailing comment: a '#' at the start or after a blank,
// outside double quotes, begins one.
std::string_view stripComment(std::string_view s) {
    bool quoted = false;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (quoted) {
            // The character after a backslash is skipped, so \" does not end the quoted part.
            if (c == '\\' && i + 1 < s.size())
                ++i;
            else if (c == '"')
                quoted = false;
        } else if (c == '"') {
            quoted = true;
        } else if (c == '#' && (i == 0 || isBlank(s[i - 1]))) {
            // "x = a #b" becomes "x = a " (run() trims the blank), while "x = a#b" is kept whole.
            return s.substr(0, i);
        }
    }
    return s;
}

std::string quoted(std::string_view s) {
    return configQuoted(s);
}

class Parser {
  public:
    Parser(const std::string& file, ConfigDocument& doc, ConfigError* error)
        : file_(file), doc_(doc), error_(error) {}

    bool run(std::string_view text) {
        if (text.size() > ConfigParser::kMaxFileBytes)
            return fail(0, "the file is larger than " +
                               std::to_string(ConfigParser::kMaxFileBytes) + " bytes");
        splitLines(text);
        for (size_t i = 0; i < phys_.size(); ++i) {
            int lineNo = static_cast<int>(i) + 1;
            std::string_view first = phys_[i];
            if (first.find('\0') != std::string_view::npos)
                return fail(lineNo, "a NUL byte in the line");
            std::string_view t = trim(first);
            // A comment line is dropped before the continuation test, so a backslash at its end
            // does not pull in the next line.
            if (t.empty() || t[0] == '#') continue;
            std::string logical(first);
            while (endsWithBackslash(logical)) {
                // Blanks may follow the backslash; they go first so that pop_back removes the
                // backslash itself. "A = x\" followed by "   y" becomes "A = x y".
                trimRight(logical);
                logical.pop_back();
                if (i + 1 >= phys_.size())
                    return fail(lineNo, "the last line ends with a continuation \"\\\"");
                ++i;
                std::string_view next = phys_[i];
                if (next.find('\0') != std::string_view::npos)
                    return fail(static_cast<int>(i) + 1, "a NUL byte in the line");
                logical += ' ';
                logical += trim(next);
                // Stops joining at once, so a long run of continued lines is not gathered in full;
                // the test after the loop reports it.
                if (logical.size() > ConfigParser::kMaxLineChars) break;
            }
            if (logical.size() > ConfigParser::kMaxLineChars)
                return fail(lineNo, "the line is longer than " +
                                        std::to_string(ConfigParser::kMaxLineChars) +
                                        " characters");
            // Comments are cut after joining, so a '#' in the first piece also removes the pieces
            // joined to it. Faults are placed at the first physical line.
            if (!line(trim(stripComment(logical)), lineNo)) return false;
        }
        if (openSub_) return failUnclosed();
        return true;
    }

  private:
    // The views point into text, which has to outlive the parser. A final newline adds no empty
    // line: "a\n" gives one line, "a\n\nb" gives three, so index plus one is the line number.
    void splitLines(std::string_view text) {
        size_t start = 0;
        while (start < text.size()) {
            size_t nl = text.find('\n', start);
            if (nl == std::string_view::npos) nl = text.size();
            std::string_view l = text.substr(start, nl - start);
            if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
            phys_.push_back(l);
            start = nl + 1;
        }
    }

    static void trimRight(std::string& s) {
        while (!s.empty() && isBlank(s.back())) s.pop_back();
    }
    static bool endsWithBackslash(const std::string& s) {
        size_t e = s.size();
        while (e > 0 && isBlank(s[e - 1])) --e;
        return e > 0 && s[e - 1] == '\\';
    }

    bool fail(int line, std::string reason) {
        if (error_) {
            error_->file = file_;
            error_->line = line;
            error_->reason = std::move(reason);
        }
        return false;
    }

    // Call it only while openSub_ is set: then the last stanza exists and its last substanza is
    // the open one. The fault is placed at the opening line, not where it was noticed.
    bool failUnclosed() {
        ConfigBlock& sub = current()->subs.back();
        return fail(sub.line, "the substanza " + sub.kind + " " + quoted(sub.name) +
                                  " is not closed with \"}\"");
    }

    // Null until the first label line. Leading lines of a text parsed into a document that already
    // has stanzas would join its last one; the reader gives each file its own document. The
    // pointer is good until the next stanza is pushed.
    ConfigBlock* current() { return doc_.stanzas.empty() ? nullptr : &doc_.stanzas.back(); }

    // "keyword = value"; false (with the error set) when the text is not one.
    bool assignment(std::string_view text, int lineNo, ConfigLine& out) {
        // The first '=' divides the text, so a value may hold more of them: "opts = a=b" gives
        // "opts" and "a=b". An empty value is accepted.
        size_t eq = text.find('=');
        if (eq == std::string_view::npos)
            return fail(lineNo, "expected \"keyword = value\", found " + quoted(text));
        std::string_view kw = trim(text.substr(0, eq));
        if (kw.empty()) return fail(lineNo, "a value without a keyword");
        if (!ConfigParser::validKeyword(kw)) return fail(lineNo, "bad keyword " + quoted(kw));
        out.keyword = std::string(kw);
        out.value = std::string(trim(text.substr(eq + 1)));
        out.file = file_;
        out.line = lineNo;
        return true;
    }

    // A line inside a stanza (or substanza) or among the globals.
    bool addLine(const ConfigLine& l) {
        ConfigBlock* st = current();
        if (st == nullptr) {
            doc_.globals.push_back(l);
            return true;
        }
        if (openSub_) {
            st->subs.back().lines.push_back(l);
            return true;
        }
        // Only a stanza's own lines get here; "type" among the globals or in a substanza is stored
        // like other keywords. kindLine can mark a type as given because line numbers start at 1.
        if (equalsNoCase(l.keyword, "type")) {
            if (st->kindLine != 0)
                return fail(l.line, "the type of stanza " + quoted(st->name) +
                                        " is given twice (first on line " +
                                        std::to_string(st->kindLine) + ")");
            st->kind = l.value;
            st->kindLine = l.line;
            return true;
        }
        st->lines.push_back(l);
        return true;
    }

    // "WORD NAME {" with what follows the brace; false when the text is not
    // such an opening (nothing is set then).
    static bool opening(std::string_view text, std::string_view& word, std::string_view& name,
                        std::string_view& rest) {
        size_t brace = text.find('{');
        if (brace == std::string_view::npos) return false;
        // An '=' before the brace makes the brace part of a value: "x = {1}" is an assignment,
        // while "user bob { a = 1 }" opens with word "user", name "bob" and rest "a = 1 }".
        size_t eq = text.find('=');
        if (eq != std::string_view::npos && eq < brace) return false;
        std::string_view head = trim(text.substr(0, brace));
        size_t sp = 0;
        while (sp < head.size() && !isBlank(head[sp])) ++sp;
        // One word alone has no name, so "user {" is not an opening and is refused later as an
        // assignment.
        if (sp == head.size()) return false;
        word = head.substr(0, sp);
        name = trim(head.substr(sp));
        rest = trim(text.substr(brace + 1));
        return true;
    }

    bool line(std::string_view text, int lineNo) {
        if (text.empty()) return true;
        if (text == "}") {
            if (!openSub_) return fail(lineNo, "\"}\" without an open substanza");
            openSub_ = false;
            return true;
        }

        std::string_view word, name, rest;
        if (opening(text, word, name, rest)) {
            ConfigBlock* st = current();
            if (st == nullptr) return fail(lineNo, "a substanza outside of any stanza");
            if (openSub_) return fail(lineNo, "substanzas do not nest");
            if (!ConfigParser::validKeyword(word))
                return fail(lineNo, "bad substanza kind " + quoted(word));
            if (!ConfigParser::validName(name)) return fail(lineNo, "bad name " + quoted(name));
            ConfigBlock sub;
            sub.name = std::string(name);
            sub.kind = std::string(word);
            sub.kindLine = lineNo;
            sub.file = file_;
            sub.line = lineNo;
            // Pushed before its lines are read, because addLine stores into the last substanza
            // while openSub_ is set.
            st->subs.push_back(std::move(sub));
            openSub_ = true;
            if (rest.empty()) return true;
            // With rest "a = 1; b = 2; }" the brace is cut and two lines are stored, both with
            // this line number; the empty piece after the last ';' is skipped.
            if (rest.back() != '}')
                return fail(lineNo, "a substanza written on one line must end with \"}\"");
            rest.remove_suffix(1);
            while (!rest.empty()) {
                size_t semi = rest.find(';');
                std::string_view piece =
                    trim(semi == std::string_view::npos ? rest : rest.substr(0, semi));
                rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
                if (piece.empty()) continue;
                ConfigLine l;
                if (!assignment(piece, lineNo, l)) return false;
                if (!addLine(l)) return false;
            }
            openSub_ = false;
            return true;
        }

        size_t colon = text.find(':');
        size_t eq = text.find('=');
        // A ':' makes a label only when no '=' stands before it: "n1: type = machine" opens a
        // stanza, "path = a:b" is an assignment.
        if (colon != std::string_view::npos && (eq == std::string_view::npos || colon < eq)) {
            if (openSub_) return failUnclosed();
            std::string_view label = trim(text.substr(0, colon));
            if (!ConfigParser::validName(label))
                return fail(lineNo, "bad stanza name " + quoted(label));
            ConfigBlock st;
            st.name = std::string(label);
            st.file = file_;
            st.line = lineNo;
            doc_.stanzas.push_back(std::move(st));
            std::string_view after = trim(text.substr(colon + 1));
            if (after.empty()) return true;
            // The new stanza is already current, so "type = kind" on the label line sets its kind
            // through addLine.
            ConfigLine l;
            if (!assignment(after, lineNo, l)) return false;
            return addLine(l);
        }

        ConfigLine l;
        if (!assignment(text, lineNo, l)) return false;
        return addLine(l);
    }

    // A reference only, valid for the one parse() call in which the parser lives.
    const std::string& file_;
    ConfigDocument& doc_;
    ConfigError* error_;
    std::vector<std::string_view> phys_;
    bool openSub_ = false;
};

}  // namespace

bool ConfigParser::validName(std::string_view name) {
    if (name.empty() || name.size() > 255) return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '.' || c == '-' || c == '+' || c == '@';
        if (!ok) return false;
    }
    return true;
}

bool ConfigParser::validKeyword(std::string_view word) {
    if (word.empty() || word.size() > 255) return false;
    char c0 = word[0];
    // The first character is tested on its own because the loop below admits digits, which may not
    // lead.
    if (!((c0 >= 'a' && c0 <= 'z') || (c0 >= 'A' && c0 <= 'Z') || c0 == '_')) return false;
    for (char c : word) {
        bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
    }
    return true;
}

bool ConfigParser::parse(std::string_view text, const std::string& file, ConfigDocument& doc,
                         ConfigError* error) {
    Parser p(file, doc, error);
    return p.run(text);
}

bool ConfigParser::parseFile(const std::string& path, ConfigDocument& doc, ConfigError* error) {
    auto failed = [&](const std::string& why) {
        if (error) {
            error->file = path;
            error->line = 0;
            error->reason = why;
        }
        return false;
    };
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return failed(std::string("cannot open the file: ") + std::strerror(errno));
    std::string text;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // close() may change errno, so it is saved first.
            int e = errno;
            ::close(fd);
            return failed(std::string("cannot read the file: ") + std::strerror(e));
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
        // Checked after each piece, so an endless source is cut off at most one buffer beyond the
        // limit.
        if (text.size() > kMaxFileBytes) {
            ::close(fd);
            return failed("the file is larger than " + std::to_string(kMaxFileBytes) + " bytes");
        }
    }
    ::close(fd);
    return parse(text, path, doc, error);
}
