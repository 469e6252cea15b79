#!/usr/bin/env bash
# Configures and builds. QW_BUILD_DIR (default build) and QW_SANITIZE
# ("address,undefined" or "thread") choose the build; QW_BUILD_JOBS the
# compilations at once (default: one per processor).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${QW_BUILD_DIR:-build}
cmake -S . -B "$dir" -DQW_SANITIZE="${QW_SANITIZE:-}" >/dev/null
cmake --build "$dir" -j"${QW_BUILD_JOBS:-$(nproc)}"
