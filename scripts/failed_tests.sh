#!/usr/bin/env bash
# failed_tests.sh BUILD_DIR: the name and the last lines of the output of
# every test the last ctest run of BUILD_DIR failed.
set -uo pipefail
dir=${1:-build}
tmp="$dir/Testing/Temporary"
failed="$tmp/LastTestsFailed.log"
[ -s "$failed" ] || exit 0
echo "=== tests that failed:"
cut -d: -f2- "$failed" | sed 's/^/  /'
cut -d: -f2- "$failed" | while IFS= read -r name; do
  echo "--- $name (last 60 lines of its output)"
  # A test's block in LastTest.log runs from its "Testing:" line to its
  # "end time:" line.
  awk -v n="$name" '
    index($0, "Testing: " n) && substr($0, index($0, "Testing: ") + 9) == n { on = 1 }
    on { print }
    on && index($0, "\"" n "\" end time:") { exit }
  ' "$tmp/LastTest.log" | tail -n 60
done
