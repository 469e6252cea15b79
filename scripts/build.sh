#!/usr/bin/env bash
# Configures and builds. QW_BUILD_DIR (default build) and QW_SANITIZE
# ("address,undefined" or "thread") choose the build; QW_BUILD_JOBS the
# compilations at once (default: one per processor). With arguments, only
# those targets are built: "programs" is every program of bin/ (the daemons,
# the commands and the simulated peers) without the tests and benchmarks,
# what scripts/main.sh and the local cluster's scripts run; scripts/test.sh
# builds the rest in the same build directory.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${QW_BUILD_DIR:-build}
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake -S . -B "$dir" -DQW_SANITIZE="${QW_SANITIZE:-}" >/dev/null
cmake --build "$dir" -j"${QW_BUILD_JOBS:-$(nproc)}" "${targets[@]}"
