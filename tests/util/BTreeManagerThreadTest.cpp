// The locked index across threads: readers with paths of their own share the
// lock, everything else excludes, and references keep every record a reader
// holds alive while writers file and remove records.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "util/BTreeManager.h"
#include "util/BTreeTestRecords.h"

using btree_test::compareByKey;
using btree_test::Rec;

namespace {

using Index = BTreeManager<Rec, Rec>;
using NodePath = BT_Path::NodePath;

// Polls cond until it holds or thirty seconds pass; answers whether it held.
template <class Cond>
bool pollUntil(Cond cond) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The condition is tested before the clock, so one that already holds answers true without
    // sleeping.
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Expects each gathered key to be there still, so no other thread may be using the index.
void emptyIndex(Index& index) {
    std::vector<int> left;
    index.scan([&](Rec* r, void*, void*) { left.push_back(r->key); });
    for (int k : left) {
        Rec probe(k);
        EXPECT_EQ(index.dequeue(&probe), 1);
    }
}

TEST(BTreeManagerThreads, ReadersAndWritersKeepReferencesBalanced) {
    constexpr int kKeys = 128;
    constexpr int kRounds = 4000;
    Index index(compareByKey, "global_steppath");
    // Taken before the first record is made, so the final comparison covers the whole test,
    // including records that writers made and had refused.
    const int liveBefore = Rec::live.load();
    std::atomic<int> found{0};
    std::atomic<bool> broken{false};
    // Every key starts filed, so the readers find records however the
    // threads happen to be scheduled on a busy machine.
    for (int k = 0; k < kKeys; ++k) ASSERT_EQ(index.enqueue(new Rec(k), nullptr), 1);

    auto writer = [&](unsigned seed) {
        std::mt19937 rng(seed);
        for (int i = 0; i < kRounds; ++i) {
            int k = static_cast<int>(rng() % kKeys);
            if (rng() % 2) {
                auto* r = new Rec(k);
                // A refused record has no reference to release, so its maker deletes it directly.
                if (index.enqueue(r, nullptr) == 0) delete r;  // never referenced
            } else {
                Rec probe(k);
                // The answer is ignored: the key may be absent because either writer removed it
                // earlier.
                index.dequeue(&probe);
            }
        }
    };
    auto check = [&](Rec* r, int k) {
        // Reads the record after the lock has been given up; only the reference from the find
        // keeps it alive against a writer removing the same key.
        if (r->key != k || r->magic != Rec::kAlive || r->count() < 1) broken = true;
    };
    auto reader = [&](unsigned seed) {
        std::mt19937 rng(seed);
        NodePath mine;
        for (int i = 0; i < kRounds; ++i) {
            int k = static_cast<int>(rng() % kKeys);
            Rec probe(k);
            // Alternates between the two lookups that take the read lock: odd rounds use find_r,
            // even ones a find on this thread's own path.
            Rec* r = (i % 2) ? index.find_r(&probe) : index.find(mine, &probe);
            if (r) {
                check(r, k);
                found.fetch_add(1);
                r->rel_ref(nullptr);
            }
            // Rounds 0, 200 and so on up to 3800 give 20 full scans for each reader. The scan
            // takes no references, so the callback may use a record only while the lock is held.
            if (i % 200 == 0) {
                // Starting at -1 lets key 0 pass. Each key must then be greater than the last,
                // which catches both wrong order and duplicates.
                int last = -1;
                index.scan(mine, [&](Rec* rec, void*, void*) {
                    if (rec->key <= last || rec->magic != Rec::kAlive) broken = true;
                    last = rec->key;
                });
            }
        }
    };
    // The write-locked find moves the index's own path among the writers.
    auto ownPathReader = [&](unsigned seed) {
        std::mt19937 rng(seed);
        for (int i = 0; i < kRounds; ++i) {
            int k = static_cast<int>(rng() % kKeys);
            Rec probe(k);
            if (Rec* r = index.find(&probe)) {
                check(r, k);
                r->rel_ref(nullptr);
            }
        }
    };

    std::vector<std::thread> threads;
    threads.emplace_back(writer, 1u);
    threads.emplace_back(writer, 2u);
    threads.emplace_back(reader, 3u);
    threads.emplace_back(reader, 4u);
    threads.emplace_back(reader, 5u);
    threads.emplace_back(ownPathReader, 6u);
    // All threads must be finished before the checks below, which expect an index at rest.
    for (auto& t : threads) t.join();

    EXPECT_FALSE(broken.load());
    EXPECT_GT(found.load(), 0);
    EXPECT_EQ(index.tree().verify(), index.count());
    // With the threads gone, only the index's reference may remain; a higher count means that a
    // lookup's reference was not released.
    index.scan([&](Rec* r, void*, void*) { EXPECT_EQ(r->count(), 1) << r->key; });
    emptyIndex(index);
    EXPECT_EQ(Rec::live.load(), liveBefore);  // every record released exactly once
}

TEST(BTreeManagerThreads, ReadersWithTheirOwnPathsShareTheLock) {
    Index index(compareByKey, "idle_queue.lock");
    for (int k = 0; k < 10; ++k) ASSERT_EQ(index.enqueue(new Rec(k), nullptr), 1);
    std::atomic<bool> inside{false};
    std::atomic<bool> otherDone{false};
    // A plain bool is enough: the scanner thread writes it and the test reads it after the join.
    bool sawOther = false;

    std::thread scanner([&] {
        NodePath mine;
        index.scan(mine, [&](Rec* r, void*, void*) {
            if (r->key != 0) return;
            inside = true;
            // Waits inside the scan, with the read lock held, until the other thread has finished
            // both finds. If those needed the lock alone, this would time out and sawOther would
            // stay false.
            sawOther = pollUntil([&] { return otherDone.load(); });
        });
    });
    std::thread other([&] {
        // A failed assertion here leaves only this lambda; otherDone then stays false and the
        // scanner gives up at its own deadline.
        ASSERT_TRUE(pollUntil([&] { return inside.load(); }));
        NodePath mine;
        Rec probe(5);
        Rec* a = index.find(mine, &probe);
        Rec* b = index.find_r(&probe);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a, b);
        a->rel_ref(nullptr);
        b->rel_ref(nullptr);
        otherDone = true;
    });
    other.join();
    scanner.join();
    EXPECT_TRUE(sawOther);  // both inside the shared lock at once
    emptyIndex(index);
}

TEST(BTreeManagerThreads, OperationsOnTheIndexPathExcludeEveryone) {
    struct Case {
        const char* holder;  // what holds the lock while the other waits
        bool holderWrites;
    } cases[] = {{"scan on the index's own path", true}, {"scan on a caller's path", false}};
    for (const Case& c : cases) {
        Index index(compareByKey, "serverpath");
        for (int k = 0; k < 3; ++k) ASSERT_EQ(index.enqueue(new Rec(k), nullptr), 1);
        std::atomic<bool> inside{false};
        std::atomic<bool> otherDone{false};
        bool waited = false;
        // Starts as true, so the test fails if the callback never reaches its check.
        bool doneEarly = true;
        auto hold = [&](Rec* r, void*, void*) {
            if (r->key != 0) return;
            inside = true;
            // The other thread queues behind this hold and stays out.
            waited = pollUntil([&] { return index.lock().value() == -1; });
            // Read while the callback still holds the lock, so a true value would mean that the
            // other thread got in alongside the scan.
            doneEarly = otherDone.load();
        };
        std::thread holder([&] {
            NodePath mine;
            if (c.holderWrites)
                index.scan(hold);
            else
                index.scan(mine, hold);
        });
        std::thread other([&] {
            ASSERT_TRUE(pollUntil([&] { return inside.load(); }));
            Rec probe(1);
            if (c.holderWrites) {
                // Against a write-locked scan even a reader must wait. A scan on a caller's path
                // shares its lock with readers, so that case needs a writer to show any exclusion.
                if (Rec* r = index.find_r(&probe)) r->rel_ref(nullptr);  // a reader waits
            } else {
                EXPECT_EQ(index.dequeue(&probe), 1);  // a writer waits
            }
            otherDone = true;
        });
        holder.join();
        other.join();
        EXPECT_TRUE(waited) << c.holder;
        EXPECT_FALSE(doneEarly) << c.holder;
        EXPECT_TRUE(otherDone.load()) << c.holder;
        // In the second case key 1 is already gone, so two records are left to remove instead of
        // three.
        emptyIndex(index);
    }
}

}  // namespace
