/*
 * Tables of inputs drive the C string helpers: comparisons that accept null, a duplicate the
 * caller frees, and strict decimal parsing. Null compares equal to the empty text and below any
 * other. Parsing reports through a separate error value, since 0 is both a valid number and the
 * result of a failure.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "base/CString.h"

namespace {

// Reduces a comparison to -1, 0 or 1, so the tables do not depend on its magnitude: -32 gives 0 -
// 1 = -1.
int sign(int v) {
    return (v > 0) - (v < 0);
}

TEST(CStringHelpers, NullSafeComparisons) {
    struct Case {
        const char* a;
        const char* b;
        int cmp;
        int icmp;
    } cases[] = {
        {nullptr, nullptr, 0, 0}, {nullptr, "", 0, 0},
        {"", nullptr, 0, 0},      {nullptr, "a", -1, -1},
        {"a", nullptr, 1, 1},     {"Idle", "Idle", 0, 0},
        {"Idle", "idle", -1, 0},  {"ALLCLASSES", "allclasses", -1, 0},
        {"abc", "abd", -1, -1},   {"b", "A", 1, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sign(strcmpx(c.a, c.b)), c.cmp)
            << (c.a ? c.a : "null") << "/" << (c.b ? c.b : "null");
        EXPECT_EQ(sign(strcmpx(c.a, c.b, 0)), c.cmp);
        // A third argument of 1 ignores case, so "Idle" against "idle" turns from -1 to 0.
        EXPECT_EQ(sign(strcmpx(c.a, c.b, 1)), c.icmp);
        EXPECT_EQ(sign(stricmp(c.a, c.b)), c.icmp);
    }
    EXPECT_EQ(strncmpx("abcX", "abcY", 3), 0);
    EXPECT_EQ(strncmpx(nullptr, "x", 0), 0);
    EXPECT_EQ(strnicmp("ABcX", "abcY", 3), 0);
    EXPECT_LT(strnicmp("ABcX", "abcY", 4), 0);
    EXPECT_EQ(strlenx(nullptr), 0u);
    EXPECT_EQ(strlenx("four"), 4u);
}

TEST(CStringHelpers, StrdupxCopiesAndKeepsAbsence) {
    EXPECT_EQ(strdupx(nullptr), nullptr);
    const char* text = "machine01";
    char* copy = strdupx(text);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, text);
    EXPECT_STREQ(copy, text);
    // Released with std::free, so strdupx has to allocate with malloc or its kin.
    std::free(copy);
    char* empty = strdupx("");
    EXPECT_STREQ(empty, "");
    std::free(empty);
}

TEST(CStringHelpers, Atoi32x) {
    struct Case {
        const char* text;
        int value;
        int error;
    } cases[] = {
        {"0", 0, 0},
        {"42", 42, 0},
        {"+5", 5, 0},
        {"-17", -17, 0},
        {"2147483647", 2147483647, 0},
        {"-2147483648", -2147483647 - 1, 0},
        {"2147483648", 0, 1},
        {"99999999999999999999", 0, 1},
        {"", 0, 1},
        {"12abc", 0, 1},
        {"abc", 0, 1},
        {nullptr, 0, 1},
        {"+", 0, 1},
        {"1 ", 0, 1},
    };
    for (const Case& c : cases) {
        // Neither expected value, so a call that leaves the error unset fails its row.
        int error = -1;
        EXPECT_EQ(atoi32x(c.text, &error), c.value) << (c.text ? c.text : "null");
        EXPECT_EQ(error, c.error) << (c.text ? c.text : "null");
    }
    EXPECT_EQ(atoi32x("7", nullptr), 7);
}

}  // namespace
