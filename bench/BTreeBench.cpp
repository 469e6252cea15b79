// Filing and finding records in a keyed index of 10k, 100k and 1M records:
// the time per operation should grow with log n only.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <vector>

#include "util/BTree.h"
#include "util/BTreeManager.h"

namespace {

// A record with a reference count under its own lock, as the daemon's are.
struct BenchRec {
    int key = 0;
    int refs = 0;
    std::mutex refLock;
    int get_ref(const char*) {
        std::lock_guard<std::mutex> g(refLock);
        return ++refs;
    }
    int rel_ref(const char*) {
        std::lock_guard<std::mutex> g(refLock);
        return --refs;  // the bench owns the records: never deleted here
    }
};

// Comparisons made, to show the log n behind the times.
long g_compares = 0;

int compareByKey(void* record, void* key) {
    ++g_compares;
    int a = static_cast<BenchRec*>(record)->key;
    int b = static_cast<BenchRec*>(key)->key;
    return a < b ? -1 : (a > b ? 1 : 0);
}

using Index = BTreeManager<BenchRec, BenchRec>;

// n records with keys 0 .. n-1, and the keys in a random order.
struct Records {
    explicit Records(int n) : recs(static_cast<size_t>(n)), order(static_cast<size_t>(n)) {
        for (int i = 0; i < n; ++i) recs[static_cast<size_t>(i)].key = i;
        std::iota(order.begin(), order.end(), 0);
        std::shuffle(order.begin(), order.end(), std::mt19937(12345));
    }
    BenchRec* at(int i) { return &recs[static_cast<size_t>(order[static_cast<size_t>(i)])]; }
    std::vector<BenchRec> recs;
    std::vector<int> order;
};

Records& recordsOf(int n) {
    static std::vector<std::unique_ptr<Records>> made;
    for (auto& r : made)
        if (static_cast<int>(r->recs.size()) == n) return *r;
    made.push_back(std::make_unique<Records>(n));
    return *made.back();
}

void BM_IndexEnqueue(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    Records& r = recordsOf(n);
    g_compares = 0;
    for (auto _ : state) {
        auto index = std::make_unique<Index>(compareByKey, "bench");
        for (int i = 0; i < n; ++i) benchmark::DoNotOptimize(index->enqueue(r.at(i), nullptr));
        state.PauseTiming();
        index.reset();
        for (BenchRec& rec : r.recs) rec.refs = 0;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * n);
    state.counters["compares/op"] =
        static_cast<double>(g_compares) / static_cast<double>(state.iterations() * n);
}

// find_r: a private path and the shared lock per lookup, a reference taken
// and given back.
void BM_IndexFindR(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    Records& r = recordsOf(n);
    Index index(compareByKey, "bench");
    for (int i = 0; i < n; ++i) index.enqueue(r.at(i), nullptr);
    std::mt19937 rng(7);
    std::vector<BenchRec> probes(4096);
    for (BenchRec& p : probes) p.key = static_cast<int>(rng() % static_cast<unsigned>(n));
    size_t i = 0;
    g_compares = 0;
    for (auto _ : state) {
        BenchRec* hit = index.find_r(&probes[i++ & 4095]);
        hit->rel_ref(nullptr);
        benchmark::DoNotOptimize(hit);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["compares/op"] =
        static_cast<double>(g_compares) / static_cast<double>(state.iterations());
    for (int k = 0; k < n; ++k) index.dequeue(&r.recs[static_cast<size_t>(k)]);
}

// The bare tree under the index: one search along a caller's node path.
void BM_TreeLocate(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    Records& r = recordsOf(n);
    BTree tree(64, compareByKey);
    BT_Path walk(&tree);
    BT_Path::NodePath p;
    for (int i = 0; i < n; ++i) {
        walk.locate_value(p, r.at(i));
        walk.insert_element(p, r.at(i));
    }
    std::mt19937 rng(7);
    std::vector<BenchRec> probes(4096);
    for (BenchRec& q : probes) q.key = static_cast<int>(rng() % static_cast<unsigned>(n));
    size_t i = 0;
    g_compares = 0;
    for (auto _ : state) benchmark::DoNotOptimize(walk.locate_value(p, &probes[i++ & 4095]));
    state.SetItemsProcessed(state.iterations());
    state.counters["compares/op"] =
        static_cast<double>(g_compares) / static_cast<double>(state.iterations());
}

}  // namespace

BENCHMARK(BM_IndexEnqueue)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IndexFindR)->Arg(10000)->Arg(100000)->Arg(1000000);
BENCHMARK(BM_TreeLocate)->Arg(10000)->Arg(100000)->Arg(1000000);

BENCHMARK_MAIN();
