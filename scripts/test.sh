#!/usr/bin/env bash
# Builds and runs the test suite. QW_BUILD_DIR, QW_SANITIZE as for build.sh;
# QW_TEST_LABEL runs only the tests of one label ("unit" or "threaded").
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
dir=${QW_BUILD_DIR:-build}
label=()
[ -z "${QW_TEST_LABEL:-}" ] || label=(-L "$QW_TEST_LABEL")
ctest --test-dir "$dir" --output-on-failure --no-tests=error -j"$(nproc)" "${label[@]}"
