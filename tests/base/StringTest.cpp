/*
 * Exercises the string class through its public operations, with emphasis on its two storages: up
 * to 23 characters sit inside the object, longer texts on the heap. Many tests therefore use a
 * short and a long text, or grow one across the limit. Most cases are table rows giving input and
 * expected text. Failing operations are expected to answer with a value such as -1, false or an
 * empty text, while an index outside the text aborts the process.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>
#include <utility>

#include "base/String.h"

namespace {

// Lengths 23 and 24 stand on both sides of the limit; strlen confirms that the terminator fits in
// both storages.
TEST(QwString, InlineUpTo23CharactersHeapAbove) {
    struct Case {
        int len;
        bool heap;
    } cases[] = {{0, false}, {1, false}, {23, false}, {24, true}, {100, true}};
    for (const Case& c : cases) {
        std::string text(static_cast<size_t>(c.len), 'x');
        string s(text.c_str());
        EXPECT_EQ(s.length(), c.len);
        EXPECT_EQ(s.onHeap(), c.heap) << c.len;
        EXPECT_EQ(std::strlen(s.c_str()), static_cast<size_t>(c.len));
        EXPECT_EQ(s.str(), text);
    }
}

// A null pointer gives an empty text, and a length of -1 takes the whole C string. The smallest
// long is written as -9223372036854775807L - 1 because its magnitude alone does not fit a long
// literal.
TEST(QwString, Construction) {
    struct Case {
        string value;
        const char* text;
    } cases[] = {
        {string(), ""},
        {string(static_cast<const char*>(nullptr)), ""},
        {string("abc"), "abc"},
        {string("abcdef", 3), "abc"},
        {string("abc", -1), "abc"},
        {string(std::string("from std")), "from std"},
        {string(0), "0"},
        {string(-42), "-42"},
        {string(2147483647), "2147483647"},
        {string(-9223372036854775807L - 1), "-9223372036854775808"},
        {string(18446744073709551615UL), "18446744073709551615"},
        {string(0.5), "0.5"},
        {string(-3.0), "-3"},
        {string(0.1), "0.1"},
        {string(12345.678), "12345.678"},
    };
    for (const Case& c : cases) EXPECT_STREQ(c.value.c_str(), c.text);
}

// Compared with == and no tolerance, so the text needs enough digits to restore the same double. A
// fixed 17 digits would not do either: 0.1 would become 0.10000000000000001, where the
// construction table wants "0.1".
TEST(QwString, DoubleTextReadsBackExactly) {
    for (double d : {0.0, 1.0 / 3.0, 1e-300, 6.02214076e23, 123456789.123456789, -0.25}) {
        string s(d);
        EXPECT_EQ(std::strtod(s.c_str(), nullptr), d) << s.c_str();
    }
}

// Both storages take the same path, since a move may hand over a heap buffer but has to copy
// inline characters. The source must end up empty and still accept a new text.
TEST(QwString, CopyAndMoveKeepTextAndLeaveSourceUsable) {
    for (const char* text : {"short", "a text well beyond the inline limit of the object"}) {
        string a(text);
        string b(a);
        EXPECT_EQ(b, text);
        string c(std::move(a));
        EXPECT_EQ(c, text);
        EXPECT_TRUE(a.empty());
        a = "again";
        EXPECT_EQ(a, "again");
        string d("x");
        d = std::move(c);
        EXPECT_EQ(d, text);
        // Self-assignment must not release or clear the buffer before reading from it.
        d = d;
        EXPECT_EQ(d, text);
        string e("a long text that needs a buffer of its own, yes");
        e = b;
        EXPECT_EQ(e, text);
    }
}

// The source points into the buffer being changed, so the old characters must be read before that
// buffer is freed or overwritten. For s, 40 characters shrink to the last 10, which fit inline;
// for t, the 6 characters from offset 20 are added to 26, giving 32.
TEST(QwString, AssignFromOwnTail) {
    string s("0123456789012345678901234567890123456789");
    s = s.c_str() + 30;
    EXPECT_EQ(s, "0123456789");
    string t("abcdefghijklmnopqrstuvwxyz");
    t += t.c_str() + 20;
    EXPECT_EQ(t, "abcdefghijklmnopqrstuvwxyzuvwxyz");
    string u("ab");
    u += u;
    EXPECT_EQ(u, "abab");
}

TEST(QwString, AppendAndJoin) {
    string s;
    // Adding one character at a time crosses from inline to heap storage at the 24th.
    for (int i = 0; i < 100; ++i) s += 'a';
    EXPECT_EQ(s.length(), 100);
    s = "x";
    s += string("y");
    s += "z";
    s += std::string("w");
    s += static_cast<const char*>(nullptr);
    EXPECT_EQ(s, "xyzw");
    EXPECT_EQ(string("a") + string("b"), "ab");
    EXPECT_EQ(string("a") + "b", "ab");
    EXPECT_EQ("a" + string("b"), "ab");
    EXPECT_EQ(string("a") + '!', "a!");
}

TEST(QwString, Comparisons) {
    struct Case {
        const char* a;
        const char* b;
        int sign;
    } cases[] = {
        {"", "", 0},      {"a", "", 1},       {"", "a", -1},       {"abc", "abd", -1},
        {"abc", "ab", 1}, {"Abc", "abc", -1}, {"same", "same", 0},
    };
    for (const Case& c : cases) {
        string a(c.a), b(c.b);
        int r = a.compare(b);
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " " << c.b;
        EXPECT_EQ(a == b, c.sign == 0);
        EXPECT_EQ(a != c.b, c.sign != 0);
        EXPECT_EQ(a < b, c.sign < 0);
        // The C string stands on the left here, which needs an operator outside the class.
        EXPECT_EQ(c.a < b, c.sign < 0);
        EXPECT_EQ(a >= c.b, c.sign >= 0);
    }
    EXPECT_EQ(string("ABC").compareNoCase("abc"), 0);
    EXPECT_LT(string("abc").compareNoCase("ABD"), 0);
    EXPECT_EQ(string("").compare(static_cast<const char*>(nullptr)), 0);
    // A text with a NUL inside differs from its prefix.
    EXPECT_NE(string("ab\0c", 4), string("ab"));
}

TEST(QwString, Indexing) {
    string s("abc");
    EXPECT_EQ(s[0], 'a');
    // The index equal to the length is allowed and reads the terminator; one further aborts, as
    // the death test shows.
    EXPECT_EQ(s[3], '\0');
    s[1] = 'X';
    EXPECT_EQ(s, "aXc");
    const string& cs = s;
    EXPECT_EQ(cs[2], 'c');
}

// EXPECT_DEATH runs the statement in a child process and matches the pattern against its standard
// error, so the abort message has to name the index.
TEST(QwStringDeathTest, IndexOutsideTextAborts) {
    string s("abc");
    EXPECT_DEATH(s[-1], "index -1");
    EXPECT_DEATH(s[4], "index 4");
}

TEST(QwString, Strip) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""},           {"   ", ""},           {"a", "a"},
        {"  a b  ", "a b"}, {"\tx\n", "x"},        {"no-blanks", "no-blanks"},
        {"  lead", "lead"}, {"trail \n", "trail"},
    };
    for (const Case& c : cases) EXPECT_EQ(string(c.in).strip(), c.out) << c.in;
}

// Blanks go before each line, also an empty one in the middle, but not after a final newline:
// "a\nb\n" with 2 gives two indented lines and nothing behind them.
TEST(QwString, Margin) {
    struct Case {
        const char* in;
        int n;
        const char* out;
    } cases[] = {
        {"", 3, ""},
        {"a", 2, "  a"},
        {"a\nb", 1, " a\n b"},
        {"a\nb\n", 2, "  a\n  b\n"},
        {"a\n\nb", 1, " a\n \n b"},
        {"x", 0, "x"},
    };
    for (const Case& c : cases) EXPECT_EQ(string(c.in).margin(c.n), c.out) << c.in;
}

TEST(QwString, PlusShiftsEveryByteAndUndoes) {
    string line("alice 0 12.5 0");
    string shifted(line);
    shifted.plus(7);
    ASSERT_EQ(shifted.length(), line.length());
    for (int i = 0; i < line.length(); ++i) {
        // Both sides are cast to unsigned char because plain char may be signed, and a shifted
        // byte above 127 would then compare as negative.
        EXPECT_EQ(static_cast<unsigned char>(shifted[i]), static_cast<unsigned char>(line[i] + 7));
    }
    shifted.plus(-7);
    EXPECT_EQ(shifted, line);
    // Bytes wrap modulo 256.
    string high("\xff");
    // 255 + 2 = 257, which leaves 1 modulo 256.
    high.plus(2);
    EXPECT_EQ(static_cast<unsigned char>(high[0]), 1);
}

// The text has 12 characters, so a search from 12 starts at its end and finds nothing. A negative
// start or one past the end gives -1 and is not moved into range.
TEST(QwString, FindAndSubstr) {
    string s("job.1.step.1");
    struct Case {
        const char* what;
        int start;
        int pos;
    } cases[] = {
        {"job", 0, 0}, {".1", 0, 3},  {".1", 4, 10}, {"x", 0, -1},
        {"", 0, 0},    {"1", 12, -1}, {"1", -1, -1}, {"step", 99, -1},
    };
    for (const Case& c : cases) EXPECT_EQ(s.find(c.what, c.start), c.pos) << c.what;
    EXPECT_EQ(s.find('.'), 3);
    EXPECT_EQ(s.find('.', 4), 5);
    EXPECT_EQ(s.find('z'), -1);
    EXPECT_EQ(s.find('.', 50), -1);
    EXPECT_EQ(s.rfind('.'), 10);
    EXPECT_EQ(s.substr(4, 1), "1");
    EXPECT_EQ(s.substr(6), "step.1");
    EXPECT_EQ(s.substr(6, 100), "step.1");
    EXPECT_EQ(s.substr(12), "");
    EXPECT_EQ(s.substr(-1, 2), "");
    // The last argument is a length, not an end position: 8 characters from index 2 are
    // "0-M1-N04".
    EXPECT_EQ(substr(string("R00-M1-N04-J00"), 2, 8), "0-M1-N04");
}

TEST(QwString, Replace) {
    struct Case {
        const char* in;
        const char* what;
        const char* with;
        int count;
        const char* out;
    } cases[] = {
        {"a.1 && b.1", "a.1", "", 1, " && b.1"},
        {"xx", "x", "yy", 2, "yyyy"},
        {"none", "z", "q", 0, "none"},
        {"abc", "", "q", 0, "abc"},
    };
    for (const Case& c : cases) {
        string s(c.in);
        // The result is the number of replacements; an empty search text counts as no match, so it
        // changes nothing.
        EXPECT_EQ(s.replace(c.what, c.with), c.count) << c.in;
        EXPECT_EQ(s, c.out);
    }
}

TEST(QwString, CaseDomainAndNumbers) {
    EXPECT_EQ(string("MiXed1").to_lower(), "mixed1");
    EXPECT_EQ(string("MiXed1").to_upper(), "MIXED1");
    // The name is cut at its first dot unless the whole text is an address. A numeric label alone
    // does not make it one: "node1.10.example" is still cut to "node1".
    EXPECT_EQ(string("node1.example.org").trim_domain(), "node1");
    EXPECT_EQ(string("node1").trim_domain(), "node1");
    EXPECT_EQ(string("127.0.0.2").trim_domain(), "127.0.0.2");
    EXPECT_EQ(string("::ffff:10.0.0.2").trim_domain(), "::ffff:10.0.0.2");
    EXPECT_EQ(string("node1.10.example").trim_domain(), "node1");
    struct Case {
        const char* text;
        bool ok;
        long value;
    } cases[] = {
        {"42", true, 42},
        {" -7 ", true, -7},
        {"", false, 0},
        {"12x", false, 0},
        {"99999999999999999999", false, 0},
    };
    for (const Case& c : cases) {
        long v = 0;
        EXPECT_EQ(string(c.text).toLong(v), c.ok) << c.text;
        // The number is checked only after a successful conversion; blanks around it are accepted,
        // trailing letters and overflow are not.
        if (c.ok) {
            EXPECT_EQ(v, c.value);
        }
    }
    int i = 5;
    // 4294967296 is 2^32: it fits a 64-bit long but not an int, and plain truncation would yield
    // 0. The conversion must fail and leave i at 5.
    EXPECT_FALSE(string("4294967296").toInt(i));
    EXPECT_EQ(i, 5);
}

TEST(QwString, FormatAndHash) {
    EXPECT_EQ(string::format("%d.%d", 3, 4), "3.4");
    std::string big(300, 'q');
    EXPECT_EQ(string::format("<%s>", big.c_str()).length(), 302);
    std::unordered_set<string> set{string("a"), string("b"), string("a")};
    // Equal texts must hash alike, or the second "a" would be kept as a third element.
    EXPECT_EQ(set.size(), 2u);
}

}  // namespace
