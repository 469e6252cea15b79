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
# The failed tests' outputs again, last, where a reader of the run's tail
# finds them (ctest printed them among thousands of lines).
if [ "$status" -ne 0 ]; then
  scripts/failed_tests.sh "$dir" || true
fi
# Every test ends what it started: a process left running fails the run.
scripts/strays.sh "$dir" || status=1
exit "$status"
