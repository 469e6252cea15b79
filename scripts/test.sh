#!/usr/bin/env bash
# Builds and runs the test suite. QW_BUILD_DIR, QW_SANITIZE as for build.sh;
# QW_TEST_LABEL runs only the tests of one label ("unit" or "threaded").
# The daemons and the simulated peers authenticate through MUNGE: unless
# QW_MUNGE_SOCKET names a running service, a private one serves the run.
# A process the tests left running fails the run (scripts/strays.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
dir=${QW_BUILD_DIR:-build}
if [ -z "${QW_MUNGE_SOCKET:-}" ]; then
  . scripts/munge.sh
  sockdir=$(mktemp -d /tmp/quern-test-munge.XXXXXX)
  trap 'stop_private_munge; rm -rf "$sockdir"' EXIT
  start_private_munge "$sockdir/munge.socket"
fi
label=()
[ -z "${QW_TEST_LABEL:-}" ] || label=(-L "$QW_TEST_LABEL")
status=0
# ctest leaves an earlier run's list of failed tests when this one passes.
rm -f "$dir/Testing/Temporary/LastTestsFailed.log"
ctest --test-dir "$dir" --output-on-failure --no-tests=error -j"$(nproc)" "${label[@]}" ||
  status=$?
# QW_RERUN_FAILED=1 (the CI's plain run): a test that failed is run again
# once, alone; one that then passes is named on a "FLAKY: <test>" line (a
# defect to mend, not a pass) and the run goes on; one that fails twice fails
# the run. A sanitized run never reruns: its findings stand.
failedlog="$dir/Testing/Temporary/LastTestsFailed.log"
flakylog="$dir/Testing/Temporary/Flaky.log"
rm -f "$flakylog"
if [ "$status" -ne 0 ] && [ "${QW_RERUN_FAILED:-0}" = 1 ] && [ -z "${QW_SANITIZE:-}" ] &&
  [ -s "$failedlog" ]; then
  scripts/failed_tests.sh "$dir" || true
  first=$(mktemp)
  cut -d: -f2- "$failedlog" > "$first"
  echo "=== running the $(wc -l < "$first") failed tests again, one at a time"
  status=0
  ctest --test-dir "$dir" --output-on-failure --rerun-failed -j1 || status=$?
  again=$(mktemp)
  if [ "$status" -ne 0 ] && [ -s "$failedlog" ]; then cut -d: -f2- "$failedlog" > "$again"; fi
  while IFS= read -r t; do
    grep -qxF -- "$t" "$again" || echo "FLAKY: $t" >> "$flakylog"
  done < "$first"
  rm -f "$first" "$again"
  [ "$status" -eq 0 ] || scripts/failed_tests.sh "$dir" || true
  [ -s "$flakylog" ] && cat "$flakylog"
# The failed tests' outputs again, last, where a reader of the run's tail
# finds them (ctest printed them among thousands of lines).
elif [ "$status" -ne 0 ]; then
  scripts/failed_tests.sh "$dir" || true
fi
# Every test ends what it started: a process left running fails the run.
scripts/strays.sh "$dir" || status=1
exit "$status"
