// The locked keyed index: references on filing, finding and removal, walks,
// the lookup that must not miss, and the lock each operation takes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "log/Log.h"
#include "util/BTreeManager.h"
#include "util/BTreeTestRecords.h"

using btree_test::Base;
using btree_test::compareByKey;
using btree_test::compareByName;
using btree_test::Rec;

namespace btree_test {

// The key is a bare character pointer and must end in a zero byte. The result of strcmp is folded
// to -1, 0 or 1, with the record on the left, so a negative answer means that the record sorts
// before the key.
int compareByCName(void* record, void* key) {
    int c = std::strcmp(static_cast<Rec*>(record)->name.c_str(), static_cast<char*>(key));
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Made on first lookup, never referenced by the index (as class records are).
struct ClassLike : Rec {
    using Rec::Rec;
};
// A lookup that must not miss (as jobs are).
struct JobLike : Rec {
    using Rec::Rec;
};
// Printed by a scan without a function.
struct Printed : Rec {
    using Rec::Rec;
};
// Made while another record of the same index is being made.
struct Linked : Rec {
    using Rec::Rec;
};

// get_missing is static and receives the name alone, so it reaches the index through this pointer.
// It must be set before the first do_get on a Linked index.
BTreeManager<Linked, char>* linkedIndex = nullptr;
// Nonzero while a nested do_get runs. It stops the nested get_missing from starting another one,
// which for "c" would otherwise recurse without end.
int linkedDepth = 0;

}  // namespace btree_test

using btree_test::ClassLike;
using btree_test::JobLike;
using btree_test::Linked;
using btree_test::Printed;

template <>
struct BTreeIndexTraits<ClassLike, char> {
    static constexpr bool get_takes_reference = false;
    static ClassLike* get_missing(char* name) { return new ClassLike(0, name); }
    static void print(ClassLike*) {}
};

template <>
struct BTreeIndexTraits<JobLike, std::string> {
    static constexpr bool get_takes_reference = true;
    static JobLike* get_missing(std::string* id) {
        // No return follows, so this call must not come back; a miss ends the program.
        btree_get_fault("Invalid use of get function for cmJob " + *id);
    }
    static void print(JobLike*) {}
};

template <class K>
struct BTreeIndexTraits<Printed, K> {
    static constexpr bool get_takes_reference = true;
    static Printed* get_missing(K*) { return nullptr; }
    static void print(Printed* r) { dprintfx(dbg::ALWAYS, "\t\trecord %d\n", r->key); }
};

// Making "a" makes "b" first; making "c" files another "c" first.
template <>
struct BTreeIndexTraits<Linked, char> {
    static constexpr bool get_takes_reference = false;
    static Linked* get_missing(char* name) {
        auto* made = new Linked(0, name);
        if (btree_test::linkedDepth == 0 && (name[0] == 'a' || name[0] == 'c')) {
            ++btree_test::linkedDepth;
            // For "a" the other name is "b"; for "c" it is "c" again, so the nested call files a
            // record under the very name that the outer call is still making.
            char other[2] = {name[0] == 'a' ? 'b' : 'c', 0};
            auto* index = btree_test::linkedIndex;
            // This runs on the index's own path, the one the test also gives to the outer do_get.
            // The tree and that path have therefore both changed by the time the outer record is
            // to be filed, and a position found before get_missing no longer serves.
            index->do_get(index->path().node_path(), other);
            --btree_test::linkedDepth;
        }
        return made;
    }
    static void print(Linked*) {}
};

namespace {

using Index = BTreeManager<Rec, Rec>;
using NodePath = BT_Path::NodePath;

// Lines logged while it lives.
class LogCapture {
  public:
    explicit LogCapture(uint64_t flags) : saved_(Printer::defPrinter().debugFlags()) {
        Printer::defPrinter().setDebugFlags(flags);
        // The sink keeps a pointer to this object, so the object must not be moved or copied while
        // it captures, and the destructor has to clear the sink before the lines go away.
        Printer::defPrinter().setSink(
            [this](uint64_t, std::string_view line) { lines.emplace_back(line); });
        Printer::defPrinter().disablePrint();
    }
    ~LogCapture() {
        Printer::defPrinter().setSink({});
        Printer::defPrinter().enablePrint();
        Printer::defPrinter().setDebugFlags(saved_);
    }
    bool contains(const std::string& text) const {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }
    std::vector<std::string> lines;

  private:
    uint64_t saved_;
};

// An index holding records 0 .. n-1, filed in a shuffled order.
class BTreeIndex : public ::testing::Test {
  protected:
    void fill(int n) {
        std::vector<int> order(static_cast<size_t>(n));
        std::iota(order.begin(), order.end(), 0);
        // The fixed seed gives the same filing order on each run.
        std::shuffle(order.begin(), order.end(), std::mt19937(42));
        for (int k : order) {
            // The index's reference is the only one, so removing the record from the index also
            // deletes it.
            auto* r = new Rec(k);
            ASSERT_EQ(index.enqueue(r, nullptr), 1);
            records.push_back(r);
        }
        // Puts the record with key k at records[k], which the tests rely on. The vector holds
        // plain pointers without references, so an entry dangles once its record has been dequeued
        // for the last time.
        std::sort(records.begin(), records.end(), [](Rec* a, Rec* b) { return a->key < b->key; });
    }
    void TearDown() override {
        std::vector<int> left;
        // The keys are gathered first and removed after the scan has returned: dequeue needs the
        // write lock, which this scan holds while its callback runs. Keys are kept instead of
        // pointers because dequeue looks a record up by a probe.
        index.scan([&](Rec* r, void*, void*) { left.push_back(r->key); });
        for (int k : left) {
            Rec probe(k);
            EXPECT_EQ(index.dequeue(&probe), 1);
        }
        EXPECT_EQ(index.count(), 0);
    }

    Index index{compareByKey, "test_index"};
    std::vector<Rec*> records;
};

TEST_F(BTreeIndex, EnqueueTwiceTakesOneReference) {
    auto* r = new Rec(5);
    EXPECT_EQ(index.enqueue(r, nullptr), 1);
    EXPECT_EQ(index.enqueue(r, nullptr), 0);
    EXPECT_EQ(r->count(), 1);
    // Another record under the same key is refused and left alone.
    Rec twin(5);
    // The twin lives on the stack and must never get a reference from the index, since releasing
    // the last one deletes the record.
    EXPECT_EQ(index.enqueue(&twin, nullptr), 0);
    EXPECT_EQ(twin.count(), 0);
    EXPECT_EQ(index.count(), 1);
    EXPECT_EQ(index.do_enqueue(nullptr, nullptr), 0);
    Rec probe(5);
    EXPECT_EQ(index.dequeue(&probe), 1);  // the last reference: r is gone
}

TEST_F(BTreeIndex, DequeueOfTheLastReferenceDeletesTheRecord) {
    fill(10);
    Rec probe(3);
    // Read after the probe has been made, so the probe is counted on both sides and the difference
    // of one is the filed record.
    int before = Rec::live.load();
    EXPECT_EQ(index.dequeue(&probe), 1);
    EXPECT_EQ(Rec::live.load(), before - 1);
    EXPECT_EQ(index.find(&probe), nullptr);
    EXPECT_EQ(index.find_r(&probe), nullptr);
    EXPECT_EQ(index.dequeue(&probe), 0);
    EXPECT_EQ(index.dequeue(nullptr), 0);
    EXPECT_EQ(index.count(), 9);
}

TEST_F(BTreeIndex, DequeueLeavesARecordThatACallerStillHolds) {
    fill(4);
    Rec probe(2);
    Rec* held = index.find_r(&probe);
    ASSERT_EQ(held, records[2]);
    // The index and the caller hold one reference each, so the count falls from 2 to 1 and the
    // record survives. The caller's rel_ref below then brings it to 0 and deletes it.
    EXPECT_EQ(index.dequeue(&probe), 1);
    EXPECT_EQ(held->count(), 1);
    EXPECT_EQ(held->magic, Rec::kAlive);
    int before = Rec::live.load();
    held->rel_ref(nullptr);
    EXPECT_EQ(Rec::live.load(), before - 1);
}

TEST_F(BTreeIndex, EveryFindHandsTheCallerOneReference) {
    fill(50);
    NodePath mine;
    struct Case {
        const char* name;
        std::function<Rec*(Rec*)> find;
    } cases[] = {
        {"find", [&](Rec* key) { return index.find(key); }},
        {"find on a path", [&](Rec* key) { return index.find(mine, key); }},
        {"find_r", [&](Rec* key) { return index.find_r(key); }},
        {"do_find", [&](Rec* key) { return index.do_find(key); }},
        {"do_find on a path", [&](Rec* key) { return index.do_find(mine, key); }},
    };
    for (const Case& c : cases) {
        Rec probe(17);
        Rec* r = c.find(&probe);
        ASSERT_EQ(r, records[17]) << c.name;
        // One reference belongs to the index and one to the caller. The release brings the count
        // back to 1, so each finder in the table starts from the same state.
        EXPECT_EQ(r->count(), 2) << c.name;
        r->rel_ref(nullptr);
        EXPECT_EQ(r->count(), 1) << c.name;
        Rec missing(99);
        EXPECT_EQ(c.find(&missing), nullptr) << c.name;
        EXPECT_EQ(c.find(nullptr), nullptr) << c.name;
    }
}

// Callbacks of either kind the daemon uses: a function over a base of the
// record type, and a closure.
int collectKeys(Base* r, void* out, void* tag) {
    // The scan passes both extra arguments through untouched as void pointers; the casts here must
    // match what the test hands in, a vector of int and an int.
    static_cast<std::vector<int>*>(out)->push_back(r->key);
    EXPECT_EQ(*static_cast<int*>(tag), 7);
    return 0;
}

TEST_F(BTreeIndex, ScanSeesEveryRecordOnceInKeyOrderWithoutReferences) {
    fill(300);
    std::vector<int> expected(300);
    std::iota(expected.begin(), expected.end(), 0);
    int tag = 7;

    std::vector<int> seen;
    // The answer of scan is the number of records visited.
    EXPECT_EQ(index.scan(collectKeys, &seen, &tag), 300);
    EXPECT_EQ(seen, expected);

    NodePath mine;
    seen.clear();
    EXPECT_EQ(index.scan(mine, collectKeys, &seen, &tag), 300);
    EXPECT_EQ(seen, expected);

    int counted = 0;
    EXPECT_EQ(index.scan([&](Rec* r, void*, void*) { counted += r->count(); }), 300);
    // The sum alone could hide a count of 2 balanced by a 0, so the next line checks the records
    // one by one.
    EXPECT_EQ(counted, 300);  // each record held once, by the index alone
    for (Rec* r : records) EXPECT_EQ(r->count(), 1);
}

TEST(BTreeManagerPrint, AScanWithoutAFunctionPrintsEachRecord) {
    BTreeManager<Printed, Printed> index(compareByKey, "printed");
    for (int k : {3, 1, 2}) ASSERT_EQ(index.enqueue(new Printed(k), nullptr), 1);
    {
        LogCapture log(dbg::ALWAYS);
        EXPECT_EQ(index.scan(nullptr), 3);
        // A null held in a typed function pointer must count as no function, just like the literal
        // nullptr above.
        int (*none)(Printed*, void*, void*) = nullptr;
        NodePath mine;
        EXPECT_EQ(index.scan(mine, none), 3);
        // Filed as 3, 1, 2, the records print in key order. Two scans give six lines in all, which
        // is why the list is appended to itself below.
        std::vector<std::string> once = {"\t\trecord 1\n", "\t\trecord 2\n", "\t\trecord 3\n"};
        std::vector<std::string> expected = once;
        expected.insert(expected.end(), once.begin(), once.end());
        EXPECT_EQ(log.lines, expected);
    }
    for (int k : {1, 2, 3}) {
        Printed probe(k);
        EXPECT_EQ(index.dequeue(&probe), 1);
    }
}

TEST(BTreeManagerGet, ClassStyleGetMakesAMissingRecordWithoutAReference) {
    BTreeManager<ClassLike, char> index(btree_test::compareByCName, "classpath");
    // do_get is called here with the write lock already held by the test, so the caller provides
    // the locking.
    WriteGuard hold(index.lock(), "test");
    char alpha[] = "alpha";
    char beta[] = "beta";
    ClassLike* a = index.do_get(index.path().node_path(), alpha);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->name, "alpha");
    // Neither making the record nor finding it again through another path adds a reference, as
    // get_takes_reference is false for this type.
    EXPECT_EQ(a->count(), 0);
    NodePath mine;
    EXPECT_EQ(index.do_get(mine, alpha), a);
    EXPECT_EQ(a->count(), 0);
    ClassLike* b = index.do_get(mine, beta);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(b, a);
    EXPECT_EQ(index.count(), 2);
    EXPECT_EQ(index.do_get(mine, nullptr), nullptr);
    hold.release();
    // The index never held them: their owner deletes them.
    delete a;
    // The tree still lists both pointers when the index is destroyed at the end of the test, so
    // its destruction must not touch the records.
    delete b;
}

TEST(BTreeManagerGet, ARecordMadeWhileMakingAnotherIsFiledInItsPlace) {
    BTreeManager<Linked, char> index(btree_test::compareByCName, "classpath");
    btree_test::linkedIndex = &index;
    int before = Rec::live.load();
    NodePath& own = index.path().node_path();
    char a[] = "a";
    char c[] = "c";
    Linked* ra = index.do_get(own, a);  // makes "b" on the way
    ASSERT_NE(ra, nullptr);
    Linked* rc = index.do_get(own, c);  // finds another "c" filed meanwhile
    ASSERT_NE(rc, nullptr);
    // Four records are made: "a", "b" and two named "c". The outer "c" finds its place taken, so
    // the filed one is returned and the surplus one deleted, leaving three.
    EXPECT_EQ(Rec::live.load(), before + 3);  // the surplus "c" is gone
    std::vector<std::string> names;
    index.scan([&](Linked* r, void*, void*) { names.push_back(r->name); });
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
    // The order and the count hold although the nested insertions happened in the middle of an
    // outer one.
    EXPECT_EQ(index.tree().verify(), 3);
    EXPECT_EQ(index.do_get(own, c), rc);
    // No reference was ever taken, so the records are deleted by hand. Doing so inside the
    // callback relies on the walk not reading a record again after its callback returns.
    index.scan([](Linked* r, void*, void*) { delete r; });
    btree_test::linkedIndex = nullptr;
}

TEST(BTreeManagerGet, JobStyleGetReferencesAHitAndEndsTheProgramOnAMiss) {
    BTreeManager<JobLike, std::string> index(compareByName, "jobpath");
    auto* job = new JobLike(0, "J1");
    std::string j1 = "J1";
    ASSERT_EQ(index.enqueue(job, &j1), 1);
    NodePath mine;
    EXPECT_EQ(index.do_get(mine, &j1), job);
    // One reference is the index's from enqueue, the other the caller's from do_get.
    EXPECT_EQ(job->count(), 2);
    job->rel_ref(nullptr);

    // This style runs the death test in a freshly started process instead of going on directly
    // from a fork, which matters when threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::string j9 = "J9";
    // The pattern fixes the message, the job id and the reported place, so a change to any of them
    // fails the test. The middle part lets other text and line breaks stand between them.
    EXPECT_DEATH(index.do_get(mine, &j9),
                 "Invalid use of get function for cmJob J9\\.(.|\n)*"
                 "file lib/util/BTreeManager, line 287");
    EXPECT_EQ(index.dequeue(&j1), 1);
}

TEST(BTreeManagerGet, DefaultGetIsAFindThatMayMiss) {
    Index index(compareByKey);
    auto* r = new Rec(1);
    ASSERT_EQ(index.enqueue(r, nullptr), 1);
    NodePath mine;
    Rec one(1), two(2);
    EXPECT_EQ(index.do_get(mine, &one), r);
    EXPECT_EQ(r->count(), 2);
    r->rel_ref(nullptr);
    EXPECT_EQ(index.do_get(mine, &two), nullptr);
    EXPECT_EQ(index.dequeue(&one), 1);
}

TEST(BTreeManagerLife, DestroyingAnIndexLeavesTheRecordsCounts) {
    std::vector<Rec*> recs;
    {
        Index index(compareByKey);
        for (int k = 0; k < 100; ++k) {
            recs.push_back(new Rec(k));
            ASSERT_EQ(index.enqueue(recs.back(), nullptr), 1);
        }
        // Gives one record a count of 2, so a destructor that released or reset references would
        // show up on both kinds of record.
        recs[5]->get_ref(nullptr);
    }
    for (Rec* r : recs) {
        EXPECT_EQ(r->count(), r->key == 5 ? 2 : 1);
        EXPECT_EQ(r->magic, Rec::kAlive);
    }
    for (Rec* r : recs) {
        // The key is read before the final release, because that one deletes the record. Key 5
        // needs two releases, the others one.
        if (r->key == 5) r->rel_ref(nullptr);
        r->rel_ref(nullptr);
    }
}

TEST(BTreeManagerKeys, AnIndexByNameFindsAndRemovesByTheKeyString) {
    BTreeManager<Rec, std::string> index(compareByName, "global_steppath");
    for (const char* n : {"m1.4.0", "m1.10.0", "m1.2.0"}) {
        auto* r = new Rec(0, n);
        // The key is passed apart from the record, and here it points at the record's own name.
        ASSERT_EQ(index.enqueue(r, &r->name), 1);
    }
    std::vector<std::string> names;
    index.scan([&](Rec* r, void*, void*) { names.push_back(r->name); });
    // The names compare as text, not as numbers: "m1.10.0" comes before "m1.2.0" because '1' sorts
    // before '2'.
    EXPECT_EQ(names, (std::vector<std::string>{"m1.10.0", "m1.2.0", "m1.4.0"}));  // byte order
    std::string id = "m1.2.0";
    Rec* r = index.find_r(&id);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->name, id);
    r->rel_ref(nullptr);
    for (const std::string& n : names) {
        std::string key = n;
        EXPECT_EQ(index.dequeue(&key), 1);
    }
    EXPECT_EQ(index.count(), 0);
}

TEST(BTreeManagerLocks, EachOperationTakesTheLockItsPathNeeds) {
    Index index(compareByKey, "idle_queue.lock");
    NodePath mine;
    Rec probe(1);
    auto* r = new Rec(1);
    // The order of the cases matters: enqueue must run first and dequeue last, since the finds
    // between them use their result without a null check and expect the record to be there.
    struct Case {
        const char* name;
        std::function<void()> op;
        const char* mode;
    } cases[] = {
        {"enqueue", [&] { index.enqueue(r, nullptr); }, "write"},
        {"find", [&] { index.find(&probe)->rel_ref(nullptr); }, "write"},
        {"find on a path", [&] { index.find(mine, &probe)->rel_ref(nullptr); }, "read"},
        {"find_r", [&] { index.find_r(&probe)->rel_ref(nullptr); }, "read"},
        {"scan", [&] { index.scan([](Rec*, void*, void*) {}); }, "write"},
        {"scan on a path", [&] { index.scan(mine, [](Rec*, void*, void*) {}); }, "read"},
        {"dequeue", [&] { index.dequeue(&probe); }, "write"},
    };
    for (const Case& c : cases) {
        // A new capture for each case, so lines logged by an earlier operation cannot satisfy the
        // checks of a later one.
        LogCapture log(dbg::LOCKING);
        c.op();
        EXPECT_TRUE(log.contains(std::string("Attempting to lock idle_queue.lock for ") + c.mode))
            << c.name;
        EXPECT_TRUE(log.contains(std::string("Got idle_queue.lock ") + c.mode + " lock")) << c.name;
        EXPECT_TRUE(log.contains("Releasing lock on idle_queue.lock")) << c.name;
        EXPECT_FALSE(index.lock().is_locked()) << c.name;
    }
}

TEST(BTreeManagerBarePath, ABareListIsWalkedAndChangedThroughItsOwnPath) {
    BTree tree(64, compareByKey);
    BTreePath<Rec, Rec> list(&tree);
    // The records belong to this vector; the bare list takes no references and deletes nothing.
    std::vector<std::unique_ptr<Rec>> recs;
    for (int k = 9; k >= 0; --k) {
        recs.push_back(std::make_unique<Rec>(k));
        // The search has to come first: it leaves the path in the gap where the key belongs, and
        // insert_element files the record at that position.
        ASSERT_EQ(list.locate_value(recs.back().get()), nullptr);
        ASSERT_EQ(list.insert_element(recs.back().get()), 0);
    }
    EXPECT_EQ(list.count(), 10);
    EXPECT_EQ(list.position(), -1);
    EXPECT_EQ(list.node_path().increment(), 5);
    // Remove the even keys while walking.
    std::vector<int> seen;
    for (Rec* r = list.locate_first(); r; r = list.locate_next()) {
        seen.push_back(r->key);
        if (r->key % 2 == 0) {
            // Removing the current record leaves the path in the gap, so locate_next answers the
            // one that followed: after 0 is removed, the walk goes on with 1 and skips nothing.
            ASSERT_EQ(list.delete_element(), 0);
        }
    }
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    seen.clear();
    for (Rec* r = list.locate_first(); r; r = list.locate_next()) seen.push_back(r->key);
    EXPECT_EQ(seen, (std::vector<int>{1, 3, 5, 7, 9}));
    // Walking and changing a bare list leaves its lock free, so a caller that shares the list has
    // to lock it.
    EXPECT_FALSE(list.lock().is_locked());
}

}  // namespace
