#!/usr/bin/env bash
# failed_tests.sh BUILD_DIR: the name, the last lines of the output and the
# failed checks of every test the last ctest run of BUILD_DIR failed.
set -uo pipefail
dir=${1:-build}
tmp="$dir/Testing/Temporary"
failed="$tmp/LastTestsFailed.log"
[ -s "$failed" ] || exit 0
echo "=== tests that failed:"
cut -d: -f2- "$failed" | sed 's/^/  /'
# block NAME: the test's block in LastTest.log, from its "Testing:" line to
# its "end time:" line.
block() {
  awk -v n="$1" '
    index($0, "Testing: " n) && substr($0, index($0, "Testing: ") + 9) == n { on = 1 }
    on { print }
    on && index($0, "\"" n "\" end time:") { exit }
  ' "$tmp/LastTest.log"
}
cut -d: -f2- "$failed" | while IFS= read -r name; do
  echo "--- $name (last 40 lines of its output)"
  block "$name" | tail -n 40
  # A failed check streams the daemon's whole log after its message, so the
  # message is far above the tail: each one's first lines come last.
  echo "--- $name (its failed checks)"
  block "$name" | grep -A14 -E '(: Failure$|Sanitizer)' | cut -c1-300 | head -n 60
done
