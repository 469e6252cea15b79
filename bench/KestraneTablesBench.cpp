// The set-up of the scheduling machine's topology tables (base-partition
// order, wire indices, shape and size tables with every line solution) on a
// simulated 4x4x8 machine with folded X rings and split wires, and on a
// 2x2x2 and an 8x8x16 one for the trend. Each run builds the machine from
// the simulated control system twice: with the tables (mode 1, as the
// dispatch cycle does) and without them (mode 2, as the inventory query
// does); the difference is what the tables cost. The counters report the
// bytes the tables hold. Goal: at most 1 s on one core for 4x4x8.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "cm/ks/BridgeApi.h"
#include "cm/ks/cmKsMachine.h"
#include "cm/kssim/KsSimulator.h"
#include "log/Log.h"

namespace {

std::string description(int x, int y, int z) {
    // Folded X rings (0, 1, 3, 5, ..., then back down the even positions).
    std::string text =
        "size = " + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(z) + "\n";
    if (x == 4) text += "split_wires = true\nx_ring = 0 1 3 2\n";
    if (x == 8) text += "split_wires = true\nx_ring = 0 1 3 5 7 6 4 2\n";
    return text;
}

class Quiet {
  public:
    Quiet() : null_(fopen("/dev/null", "w")) { Printer::defPrinter().useStream(null_); }
    ~Quiet() {
        Printer::defPrinter().useStream(stderr);
        if (null_) fclose(null_);
    }

  private:
    FILE* null_;
};

void build(benchmark::State& state, int mode) {
    Quiet quiet;
    const int x = static_cast<int>(state.range(0)), y = static_cast<int>(state.range(1)),
              z = static_cast<int>(state.range(2));
    std::string error;
    auto sim = kssim::KsSimulator::fromText(description(x, y, z), &error);
    if (!sim) {
        state.SkipWithError(error.c_str());
        return;
    }
    sim->install();
    size_t tableBytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto machine = std::make_unique<cmKsMachine>();
        rm_handle ks = nullptr;
        ksb::api().rm_get_KS(&ks);
        state.ResumeTiming();
        const int rc = machine->initResources(ks, mode);
        state.PauseTiming();
        if (rc != 0) state.SkipWithError("the machine did not build");
        tableBytes = machine->tableBytes();
        ksb::api().rm_free_KS(ks);
        machine.reset();
        state.ResumeTiming();
    }
    state.counters["table_bytes"] = static_cast<double>(tableBytes);
    state.counters["bps"] = x * y * z;
}

void BM_MachineWithTables(benchmark::State& state) {
    build(state, 1);
}
void BM_MachineWithoutTables(benchmark::State& state) {
    build(state, 2);
}

BENCHMARK(BM_MachineWithTables)
    ->Args({2, 2, 2})
    ->Args({4, 4, 8})
    ->Args({8, 8, 16})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MachineWithoutTables)
    ->Args({2, 2, 2})
    ->Args({4, 4, 8})
    ->Args({8, 8, 16})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
