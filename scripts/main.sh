#!/usr/bin/env bash
# The main job. Until the central manager runs as a daemon, it runs the core
# library's unit tests from the build of scripts/build.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${QW_BUILD_DIR:-build}
[ -d "$dir" ] || scripts/build.sh
ctest --test-dir "$dir" -j"$(nproc)" -L unit
