/*
 * Checks a hash table that chains its entries in buckets, from its growth and hashing to its
 * iteration, erasing and clearing. An insert first grows the table if one more entry would reach
 * the threshold, then the hash modulo the bucket count picks the bucket. Iteration follows the
 * buckets and, within one, the order of insertion, so the expected key orders depend on the bucket
 * count. Keys and string values are copied into the table, while objects behind pointer values
 * stay with the caller.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "base/String.h"
#include "util/Hashtable.h"

namespace {

TEST(HashtableShape, NewTableHas47BucketsAndThreshold35) {
    Hashtable<string, int> t;
    EXPECT_EQ(t.bucket_count(), 47u);
    // The threshold is three quarters of the bucket count, rounded down: 47 gives 35, and 113
    // gives 84.
    EXPECT_EQ(t.threshold(), 35u);
    EXPECT_EQ(t.count(), 0u);
    EXPECT_TRUE(t.begin() == t.end());
    EXPECT_FALSE(t.contains("x"));
    EXPECT_EQ(t.lookup("x"), nullptr);
}

TEST(HashtableShape, GrowsBeforeThe35thInsert) {
    Hashtable<int, int> t;
    for (int i = 0; i < 34; ++i) t.insert(i, i * 2);
    EXPECT_EQ(t.bucket_count(), 47u);
    // With 34 entries, one more makes 35 and reaches the threshold, so the table grows before this
    // entry goes in. The lookups below check that the earlier entries were moved to their new
    // buckets.
    t.insert(34, 68);
    EXPECT_EQ(t.bucket_count(), 113u);
    EXPECT_EQ(t.threshold(), 84u);
    EXPECT_EQ(t.count(), 35u);
    for (int i = 0; i < 35; ++i) {
        ASSERT_NE(t.lookup(i), nullptr) << i;
        EXPECT_EQ(*t.lookup(i), i * 2);
    }
}

TEST(HashtableShape, ReplacingStillGrowsAtTheThreshold) {
    Hashtable<int, int> t;
    for (int i = 0; i < 34; ++i) t.insert(i, i);
    t.insert(7, 700);  // present: replaced, yet count + 1 reached the threshold
    EXPECT_EQ(t.count(), 34u);
    EXPECT_EQ(t.bucket_count(), 113u);
    EXPECT_EQ(*t.lookup(7), 700);
}

TEST(HashtableShape, GrowthStepsThroughThePrimeTable) {
    // The last prime answers itself, so a table of that size stops growing and its chains get
    // longer instead.
    struct Case {
        uint64_t from;
        uint64_t to;
    } cases[] = {{17, 47},
                 {47, 113},
                 {113, 383},
                 {1624299623, 3246913403ULL},
                 {3246913403ULL, 3246913403ULL}};
    for (const Case& c : cases) {
        // The extra parentheses keep the comma between the template arguments from splitting the
        // macro's arguments.
        EXPECT_EQ((Hashtable<int, int>::grownBucketCount(c.from)), c.to) << c.from;
    }
    Hashtable<int, int> t;
    for (int i = 0; i < 1000; ++i) t.insert(i, i);
    // The thresholds 35, 84, 287 and 557 are all passed on the way to 1000 entries, while the next
    // one, 1187, is not.
    EXPECT_EQ(t.bucket_count(), 1583u);  // 47 -> 113 -> 383 -> 743 -> 1583
    EXPECT_EQ(t.threshold(), 1187u);
}

TEST(HashtableHash, KeysAndBuckets) {
    hashfunction<string> hs;
    hashfunction<int> hi;
    EXPECT_EQ(hs(string("")), 0u);
    EXPECT_EQ(hs(string("a")), 97u);
    // Each byte is added to five times the hash so far, so "ab" gives 5 * 97 + 98 = 583.
    EXPECT_EQ(hs(string("ab")), 5u * 97 + 98);
    EXPECT_EQ(hs(string("\xff")), 255u);  // bytes count as unsigned
    EXPECT_EQ(hi(-1), UINT64_MAX);
    EXPECT_EQ(hi(42), 42u);
    Hashtable<string, int> ts;
    EXPECT_EQ(ts.bucket_of(string("")), 0u);
    ts.insert(string(""), 5);
    EXPECT_EQ(*ts.lookup(string("")), 5);
    EXPECT_EQ(ts.find(string("")).bucket(), 0u);
    Hashtable<int, int> ti;
    // The key -1 widens to the largest 64-bit number, whose remainder by 47 is 24. A signed
    // remainder would be negative and no valid bucket.
    EXPECT_EQ(ti.bucket_of(-1), UINT64_MAX % 47);
    ti.insert(-1, 9);
    EXPECT_EQ(ti.find(-1).bucket(), UINT64_MAX % 47);
}

// Adapters are keyed by pointer but hashed by name.
struct Adapter {
    string name;
};
// Only the hash looks at the name; the keys are still compared as pointers. The name must not
// change while the adapter is a key, or the lookup would search another bucket.
struct AdapterHash {
    uint64_t operator()(Adapter* a) const { return hashfunction<string>()(a->name); }
};

TEST(HashtableHash, SameHashDistinctKeysStayTwoEntries) {
    Adapter en0{"en0"}, other{"en0"};
    Hashtable<Adapter*, int, AdapterHash> t;
    t.insert(&en0, 1);
    t.insert(&other, 2);
    EXPECT_EQ(t.count(), 2u);
    EXPECT_EQ(t.bucket_of(&en0), t.bucket_of(&other));
    EXPECT_EQ(*t.lookup(&en0), 1);
    EXPECT_EQ(*t.lookup(&other), 2);
}

std::vector<int> keysInOrder(const Hashtable<int, int>& t) {
    std::vector<int> keys;
    for (auto it = t.begin(); it != t.end(); ++it) keys.push_back(it.key());
    return keys;
}

TEST(HashtableIteration, BucketOrderThenInsertionOrder) {
    Hashtable<int, int> t;
    for (int k : {52, 3, 5, 99, 46}) t.insert(k, k);  // 5, 52, 99 share bucket 5
    // With 47 buckets, 52 and 99 both leave 5, so they share the bucket of key 5 and come out as
    // 52, 5, 99, the order they went in.
    EXPECT_EQ(keysInOrder(t), (std::vector<int>{3, 52, 5, 99, 46}));
}

TEST(HashtableIteration, AfterGrowthEachEntryOnce) {
    Hashtable<int, int> t;
    std::map<int, int> seen;
    // This makes 167 entries, enough to grow twice, to 383 buckets. Negative keys are included,
    // and a move that lost or doubled an entry would show in the counts.
    for (int i = -200; i < 300; i += 3) t.insert(i, i);
    for (auto it = t.begin(); it != t.end(); ++it) {
        auto kv = *it;
        EXPECT_EQ(kv.first, kv.second);
        ++seen[kv.first];
    }
    EXPECT_EQ(seen.size(), t.count());
    for (auto& [k, n] : seen) EXPECT_EQ(n, 1) << k;
}

TEST(HashtableValues, CopiesKeysAndStringsButNeverOwnsPointers) {
    Hashtable<string, string> names;
    string key("node01.a.very.long.domain.example.org");
    string value("a value longer than twenty-three characters");
    names.insert(key, value);
    key = "changed";
    value = "changed";
    EXPECT_EQ(*names.lookup(string("node01.a.very.long.domain.example.org")),
              "a value longer than twenty-three characters");

    int alive = 7;
    {
        Hashtable<string, int*> ptrs;
        // The value points to a variable on the stack. A table that deleted its values on
        // replacement or in its destructor would free memory that was never allocated.
        ptrs.insert(string("m"), &alive);
        ptrs.insert(string("m"), &alive);
        EXPECT_EQ(ptrs.count(), 1u);
    }
    EXPECT_EQ(alive, 7);
}

TEST(HashtableErase, SingleEntries) {
    Hashtable<int, string> t;
    for (int i = 0; i < 50; ++i) t.insert(i, string(i));
    struct Case {
        int key;
        int result;
    } cases[] = {{10, 1}, {10, 0}, {999, 0}, {49, 1}, {0, 1}};
    // The result of erase() is 1 or 0 and is taken off directly as the number of entries removed.
    // Three of the five calls find their key, which leaves the 47 visited below.
    uint64_t left = 50;
    for (const Case& c : cases) {
        EXPECT_EQ(t.erase(c.key), c.result) << c.key;
        left -= static_cast<uint64_t>(c.result);
        EXPECT_EQ(t.count(), left);
        EXPECT_FALSE(t.contains(c.key));
    }
    int visited = 0;
    for (auto it = t.begin(); it != t.end(); ++it) ++visited;
    EXPECT_EQ(visited, 47);
    t.insert(10, string("back"));
    EXPECT_EQ(*t.lookup(10), "back");
    EXPECT_EQ(t.bucket_count(), 113u);  // erasing never shrinks
}

TEST(HashtableErase, LastEntryOfTheEndBucket) {
    Hashtable<int, int> t;
    t.insert(46, 1);  // bucket 46, the last one, whose list is the end list
    t.insert(93, 2);  // the same bucket
    EXPECT_EQ(keysInOrder(t), (std::vector<int>{46, 93}));
    // Removing the first entry of the last bucket must leave begin() on 93, the next one in the
    // same list, and not at the end.
    EXPECT_EQ(t.erase(46), 1);
    EXPECT_EQ(keysInOrder(t), (std::vector<int>{93}));
    EXPECT_EQ(t.erase(93), 1);
    EXPECT_TRUE(t.begin() == t.end());
    EXPECT_TRUE(keysInOrder(t).empty());
}

TEST(HashtableClear, EmptiesAndStaysUsable) {
    Hashtable<string, int> t;
    for (int i = 0; i < 40; ++i) t.insert(string(i), i);
    // Forty entries have already made the table grow, so this checks that clear() keeps the larger
    // bucket count and does not go back to 47.
    uint64_t buckets = t.bucket_count();
    t.clear();
    EXPECT_EQ(t.count(), 0u);
    EXPECT_EQ(t.bucket_count(), buckets);
    EXPECT_TRUE(t.begin() == t.end());
    t.insert(string("again"), 1);
    EXPECT_EQ(t.count(), 1u);
}

}  // namespace
