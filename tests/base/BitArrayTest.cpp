/*
 * Checks bit vectors that grow when a bit past their end is set and that act as sets of bit
 * numbers. Many lengths lie around 32 and 64, where one 32-bit word ends and the next begins. Much
 * rests on one rule: bits past the length stay clear, or counts, complements and later growth
 * would show stray bits. The set tests build their operands with a small helper and mostly compare
 * the printed form, while the others drive a vector directly. No test leaves state for another.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "base/BitArray.h"
#include "base/String.h"

namespace {

// nbits is only the starting length, since set grows the array when needed: of(1, {33}) ends up 34
// bits long.
BitArray of(int nbits, std::initializer_list<int> bits) {
    BitArray a(nbits);
    for (int b : bits) a.set(b);
    return a;
}

TEST(BitVectorBits, SetClearTestAndGrowth) {
    BitVector v(32);
    EXPECT_EQ(v.size(), 32);
    EXPECT_TRUE(v.isEmpty());
    struct Case {
        // The rows run in order on one vector, so the sizes build up. Bit 32 is the first past the
        // end and makes the length 33, bit 100 makes it 101, and -1 is ignored.
        int bit;
        int sizeAfter;
    } sets[] = {{0, 32}, {31, 32}, {32, 33}, {100, 101}, {-1, 101}};
    for (const Case& c : sets) {
        v.set(c.bit);
        EXPECT_EQ(v.size(), c.sizeAfter) << c.bit;
        if (c.bit >= 0) {
            EXPECT_TRUE(v.test(c.bit));
        }
    }
    // Bits 0, 31, 32 and 100 are set; the negative one added nothing.
    EXPECT_EQ(v.count(), 4);
    EXPECT_FALSE(v.test(-1));
    EXPECT_FALSE(v.test(5000));
    EXPECT_FALSE(v[50]);
    v.clear(31);
    v.clear(5000);  // past the length: nothing
    v.clear(-3);
    EXPECT_EQ(v.size(), 101);
    EXPECT_FALSE(v.test(31));
    EXPECT_EQ(v.count(), 3);
    v.set(7, true);
    v.set(0, false);
    EXPECT_TRUE(v.test(7));
    EXPECT_FALSE(v.test(0));
}

TEST(BitVectorBits, ConstructionAllSetKeepsTailClear) {
    // 33 bits use a single bit of the second word. If the other 31 had been set too, growing to 40
    // would count 40 and not 33.
    BitVector v(33, true);
    EXPECT_EQ(v.count(), 33);
    v.resize(40);
    EXPECT_EQ(v.count(), 33);
    EXPECT_FALSE(v.test(35));
    v.resize(10);
    EXPECT_EQ(v.count(), 10);
    v.resize(64);
    EXPECT_EQ(v.count(), 10);  // bits dropped by shrinking do not come back
    // Ten of the 64 bits are set at this point, so the complement has 54.
    v.flip();
    EXPECT_EQ(v.count(), 54);
    v.setAll();
    EXPECT_EQ(v.count(), 64);
    v.clearAll();
    EXPECT_TRUE(v.isEmpty());
    EXPECT_EQ(BitVector(-5).size(), 0);
}

TEST(BitVectorBits, FirstAndLastSet) {
    // The search includes the starting bit: with 5 and 40 set, starting at 5 finds 5, at 6 finds
    // 40, and at 41 gives -1. A negative start works like 0. lastSet takes no start, so it still
    // gives 40 in that last case.
    struct Case {
        std::vector<int> bits;
        int from;
        int first;
        int last;
    } cases[] = {
        {{}, 0, -1, -1},      {{0}, 0, 0, 0},        {{5, 40}, 0, 5, 40},    {{5, 40}, 5, 5, 40},
        {{5, 40}, 6, 40, 40}, {{5, 40}, 41, -1, 40}, {{31, 32}, 32, 32, 32}, {{63}, -4, 63, 63},
    };
    for (const Case& c : cases) {
        BitVector v(64);
        for (int b : c.bits) v.set(b);
        EXPECT_EQ(v.firstSet(c.from), c.first) << c.from;
        EXPECT_EQ(v.lastSet(), c.last);
    }
}

TEST(BitVectorSets, OperationsAcrossLengths) {
    // The lengths differ on purpose. A union takes the longer one, 40, and an intersection keeps
    // the 8 of its left side. The complement stays within the array's own 8 bits.
    BitArray a = of(8, {0, 1, 2, 5});
    BitArray b = of(40, {1, 5, 33});
    EXPECT_EQ((a | b).to_string(), "[0-2,5,33]");
    EXPECT_EQ((a | b).size(), 40);
    EXPECT_EQ((a & b).to_string(), "[1,5]");
    EXPECT_EQ((a & b).size(), 8);
    EXPECT_EQ((a - b).to_string(), "[0,2]");
    EXPECT_EQ((b - a).to_string(), "[33]");
    EXPECT_EQ((a ^ b).to_string(), "[0,2,33]");
    EXPECT_EQ((~a).to_string(), "[3-4,6-7]");
    EXPECT_TRUE(a.intersects(b));
    EXPECT_FALSE((a - b).intersects(b));
    EXPECT_TRUE((a | b).contains(b));
    EXPECT_FALSE(a.contains(b));
    EXPECT_TRUE(a.contains(BitArray()));
    BitArray c = a;
    c |= b;
    c -= a;
    // The union 0, 1, 2, 5, 33 less a leaves only 33. The two sides differ in length, which
    // equality does not look at.
    EXPECT_EQ(c, of(1, {33}));
}

TEST(BitVectorSets, EqualityIgnoresLength) {
    EXPECT_EQ(of(8, {1, 3}), of(100, {1, 3}));
    EXPECT_NE(of(8, {1, 3}), of(8, {1}));
    EXPECT_EQ(BitArray(), BitArray(64));
    EXPECT_NE(BitArray(), of(64, {63}));
}

TEST(BitVectorText, OutputVector) {
    struct Case {
        std::vector<int> bits;
        const char* text;
    } cases[] = {
        {{}, "[]"},
        {{3}, "[3]"},
        {{0, 1}, "[0-1]"},
        {{0, 1, 2, 3, 8, 10, 11}, "[0-3,8,10-11]"},
        {{31, 32, 33}, "[31-33]"},
    };
    // The text is appended, so the words already in the string must remain. Two or more
    // neighbouring bits become a range, even across a word boundary as in 31-33.
    for (const Case& c : cases) {
        BitVector v(64);
        for (int b : c.bits) v.set(b);
        string out("bitmap = ");
        v.output_vector(out);
        EXPECT_EQ(out, string("bitmap = ") + c.text);
    }
}

TEST(BitVectorWords, RoundTripThroughWords) {
    // 70 bits need three words, and each of them gets one bit: 0 in the first, 33 in the second,
    // 69 in the third.
    BitArray a = of(70, {0, 33, 69});
    std::vector<uint32_t> words;
    for (int w = 0; w < a.wordCount(); ++w) words.push_back(a.word(w));
    EXPECT_EQ(words.size(), 3u);
    BitArray b;
    b.assignWords(a.size(), words);
    EXPECT_EQ(b.size(), 70);
    EXPECT_EQ(b, a);
    // Bits past the length and missing words are dropped or cleared.
    BitArray c;
    c.assignWords(4, {0xffffffffu, 0xffffffffu});
    EXPECT_EQ(c.to_string(), "[0-3]");
    // A length of 40 needs two words but only one is given, so the second is filled with zeros.
    // The earlier bits 1 to 3 are replaced, not merged.
    c.assignWords(40, {0x1u});
    EXPECT_EQ(c.to_string(), "[0]");
    EXPECT_EQ(c.size(), 40);
}

}  // namespace
