/*
 * Checks a prime lookup, a combination stepper and two vector helpers against tables of expected
 * results. The combination tests share one pattern: the caller holds the current choice, and
 * next_combination rewrites it in place and answers 0 when there is no further one. A small helper
 * turns such a run into text, so a whole sequence of visits is compared as one string.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/String.h"
#include "util/Algorithms.h"

namespace {

TEST(PrimeTable, NextPrime) {
    struct Case {
        unsigned long n;
        uint64_t prime;
    } cases[] = {
        {0, 17},
        {17, 17},
        {18, 47},
        {19, 47},
        {48, 113},
        {3191, 3191},
        {811482054UL, 1624299623UL},
        {3246913403UL, 3246913403UL},
        {3246913404UL, 3246913403UL},
        {~0UL, 3246913403UL},
    };
    // The answer is the smallest table entry not below n, not the next prime number: 18 gives 47
    // although 19 is prime. Past the last entry the answer stays at that entry, 3246913403.
    for (const Case& c : cases) EXPECT_EQ(next_prime(c.n), c.prime) << c.n;
    EXPECT_EQ(kPrimeTableSize, 27);
    for (int i = 1; i < kPrimeTableSize; ++i) EXPECT_LT(kPrimeTable[i - 1], kPrimeTable[i]);
}

std::string comboText(const std::vector<int>& c) {
    std::string s;
    for (int v : c) s += std::to_string(v);
    return s;
}

// All combinations visited from the first k values, joined by blanks.
std::string walk(std::vector<int> seq, int k) {
    // k must not exceed seq.size(), or this copy reads past the end.
    std::vector<int> chosen(seq.begin(), seq.begin() + k);
    std::string out = comboText(chosen);
    // For {7, 3, 9} and k = 2 the choice goes 7 3, then 7 9, then 3 9, and the next call answers
    // 0.
    while (next_combination(seq.begin(), seq.end(), chosen.begin(), chosen.end(), k)) {
        out += " " + comboText(chosen);
    }
    return out;
}

TEST(NextCombination, VisitsAllInLexicographicOrder) {
    struct Case {
        std::vector<int> seq;
        int k;
        const char* visits;
    } cases[] = {
        {{1, 2, 3, 4}, 2, "12 13 14 23 24 34"},
        {{1, 2, 3}, 1, "1 2 3"},
        {{1, 2, 3}, 3, "123"},
        {{1, 2, 3, 4, 5}, 3, "123 124 125 134 135 145 234 235 245 345"},
        {{7, 3, 9}, 2, "73 79 39"},  // positions, not values, decide the order
    };
    for (const Case& c : cases) EXPECT_EQ(walk(c.seq, c.k), c.visits) << c.k;
}

TEST(NextCombination, LastOrMalformedCombinationIsLeftAlone) {
    std::vector<int> seq{1, 2, 3, 4};
    struct Case {
        std::vector<int> chosen;
        int k;
    } cases[] = {
        {{3, 4}, 2},                     // the last one
        {{1, 2, 3, 4}, 4}, {{9, 4}, 2},  // a value not in the sequence
        {{1, 9}, 2},       {{2, 9}, 2}, {{1}, 0}, {{1, 2}, 5},
    };
    for (const Case& c : cases) {
        std::vector<int> chosen = c.chosen;
        EXPECT_EQ(next_combination(seq.begin(), seq.end(), chosen.begin(), chosen.end(), c.k), 0)
            << comboText(c.chosen);
        // The call worked on a copy, so a partial rewrite before the refusal would show here.
        EXPECT_EQ(chosen, c.chosen);
    }
}

TEST(NextCombination, OverPointers) {
    int cores[3];
    std::vector<int*> seq{&cores[0], &cores[1], &cores[2]};
    std::vector<int*> chosen{&cores[0], &cores[1]};
    ASSERT_EQ(next_combination(seq.begin(), seq.end(), chosen.begin(), chosen.end(), 2), 1);
    EXPECT_EQ(chosen, (std::vector<int*>{&cores[0], &cores[2]}));
}

TEST(VectorHelpers, InsertUnique) {
    std::vector<int> v{3, 1};
    insert_unique(2, v);
    insert_unique(3, v);
    insert_unique(1, v);
    // 3 and 1 are already present and change nothing; 2 goes to the end, so the vector stays
    // unsorted.
    EXPECT_EQ(v, (std::vector<int>{3, 1, 2}));
}

TEST(VectorHelpers, ConvertToStdVector) {
    // The old element shows that the conversion replaces the contents, even when the source is
    // empty.
    std::vector<string> dst{string("stale")};
    SimpleVector<string> empty(0, 5);
    convertToStdVector(empty, dst);
    EXPECT_TRUE(dst.empty());
    SimpleVector<string> src(0, 5);
    src.insert("ethernet");
    src.insert("a feature name beyond the inline size");
    convertToStdVector(src, dst);
    ASSERT_EQ(dst.size(), 2u);
    EXPECT_EQ(dst[0], "ethernet");
    EXPECT_EQ(dst[1], "a feature name beyond the inline size");
}

}  // namespace
