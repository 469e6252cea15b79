// Sending a list of small records and reading it back through a memory
// stream, in the tagged form and the fast path. A receiver that replaces its
// list (mode 0) appends without matching; one that merges (mode 1) compares
// each incoming key with every entry it already holds, so merging grows with
// the square of the list's length.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "stream/QwStream.h"
#include "util/ContextList.h"

namespace {

// Times a full round trip: a list built once beforehand is encoded into a memory buffer by one
// stream, then decoded by a second into a fresh list, so the time covers both directions but not
// building the sender. The record serves both forms. For the tagged one, encode() names two
// specifications that fetch() and do_insert() map to the members, while routeFastPath() routes the
// members directly.
class BenchItem : public Context {
  public:
    static constexpr QW_Type kType = 950;
    static constexpr QW_Specification kName = 950001;
    static constexpr QW_Specification kValue = 950002;

    BenchItem() = default;
    // Zero-padded, so 42 gives node000042; each index has its own name, and a merging receiver
    // finds no duplicates.
    BenchItem(int i) : name(string::format("node%06d", i)), value(i) {}
    static Context* create() { return new BenchItem; }

    QW_Type sub_type() const override { return kType; }
    Element* key() { return Element::allocate_string(name); }
    int matches(Element* k) {
        string text;
        // The type is tested first, so a key that is not a string is a mismatch and is never
        // converted.
        return k->type() == QW_STRING && k->to_string(text) == name;
    }
    int enableRoute() { return 1; }
    int encode(QwStream& s) override {
        return route_variable(s, kName) && route_variable(s, kValue);
    }
    Element* fetch(QW_Specification spec) override {
        if (spec == kName) return Element::allocate_string(name);
        if (spec == kValue) return Element::allocate_int(value);
        return nullptr;
    }
    using Context::fetch;
    int do_insert(QW_Specification spec, Element* e) override {
        if (spec == kName) {
            e->to_string(name);
            return 1;
        }
        if (spec == kValue) return e->to_int(value);
        return 0;
    }
    // The same call writes and reads, which keeps the order of the members equal on both sides.
    int routeFastPath(QwStream& s) override { return s.route(name) && s.route(value); }

    string name;
    int value = 0;
};

enum Form { kTagged = 0, kFast = 1 };

void roundTrip(benchmark::State& state) {
    // The library calls this function many times; the static initialiser registers the type only
    // once per process.
    static const bool registered = [] {
        ContextFactory::add_context_allocator(BenchItem::kType, &BenchItem::create);
        return true;
    }();
    (void)registered;
    const int n = static_cast<int>(state.range(0));
    const int form = static_cast<int>(state.range(1));
    const int mode = static_cast<int>(state.range(2));

    ContextList<BenchItem> sender;
    sender.setOwner(1);
    ContextList<BenchItem>::cursor_t cur = nullptr;
    for (int i = 0; i < n; ++i) sender.insert_last(new BenchItem(i), cur);

    int64_t bytes = 0;
    for (auto _ : state) {
        datum mem{};
        {
            // This scope destroys the writing stream before the reading one opens on the same
            // buffer.
            QwStream s(&mem, XDR_ENCODE);
            // Only the writing stream is given the mode; the reading one below is not.
            s.setListMode(mode);
            int ok = form == kTagged ? sender.route(s) : sender.routeFastPath(s);
            s.endofrecord(TRUE);
            if (!ok) state.SkipWithError("encode failed");
        }
        {
            ContextList<BenchItem> receiver;
            QwStream s(&mem, XDR_DECODE);
            int ok;
            if (form == kTagged) {
                Element* target = &receiver;
                ok = Element::route_decode(s, target);
            } else {
                ok = receiver.routeFastPath(s);
            }
            // With n distinct names, both modes must end with exactly n entries. SkipWithError
            // does not leave the loop body, so the buffer is still freed below.
            if (!ok || receiver.count() != n) state.SkipWithError("decode failed");
        }
        bytes = mem.size;
        free(mem.data);
    }
    state.SetItemsProcessed(state.iterations() * n);
    state.SetBytesProcessed(state.iterations() * bytes);
    // A plain count for one encoded list, not a rate.
    state.counters["wire_bytes"] = static_cast<double>(bytes);
}

}  // namespace

// Arguments: records, form (0 tagged, 1 fast path), receiving mode.
BENCHMARK(roundTrip)
    ->Name("ContextList/EncodeDecode")
    ->ArgNames({"records", "fast", "mode"})
    ->Args({100000, kTagged, 0})
    ->Args({100000, kFast, 0})
    ->Args({1000, kTagged, 1})
    ->Args({1000, kFast, 1})
    ->Args({10000, kFast, 1})
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
