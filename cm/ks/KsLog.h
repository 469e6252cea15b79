// The debug categories of the Kestrane room's log lines (lines begin "KS: ",
// the component summaries and start-up lines "QW: KS: ").
#pragma once

#include <cstdint>

#include "log/Log.h"

namespace ksdbg {
constexpr uint64_t ALWAYS = dbg::ALWAYS;
constexpr uint64_t LOCKS = dbg::LOCKING;           // 0x20
constexpr uint64_t DECISIONS = 0x20000;            // Kestrane decisions
constexpr uint64_t LOADING = 0x100000;             // scheduling and loading detail
constexpr uint64_t RESERVATION = 0x100000000ULL;   // reservation decisions
constexpr uint64_t REFS = 0x200000000ULL;          // partition reference counts
constexpr uint64_t COMPONENTS = 0x10000000000ULL;  // per-component detail
constexpr uint64_t TIMER = 0x20000000000ULL;       // the cleaner's timer
constexpr uint64_t ENTRY = 0x40000000000ULL;       // entry and exit of functions
constexpr uint64_t WIRES = 0x2000000000000000ULL;  // switch and wire detail
}  // namespace ksdbg
