#!/usr/bin/env bash
# The daemon's benchmark of record (bench/DaemonRecordBench.cpp): builds, then
# runs it three times over both shapes and prints each figure as min /
# median / max. Arguments go to the benchmark (--runs N, --shape SHAPE,
# --keep DIR, --qwq-seconds S, --report-seconds S); QW_BUILD_DIR as for build.sh. The daemons
# and the simulated peers authenticate through MUNGE: unless QW_MUNGE_SOCKET
# names a running service, a private one serves the run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
dir=${QW_BUILD_DIR:-build}
if [ -z "${QW_MUNGE_SOCKET:-}" ]; then
  . scripts/munge.sh
  sockdir=$(mktemp -d /tmp/quern-bench-munge.XXXXXX)
  trap 'stop_private_munge; rm -rf "$sockdir"' EXIT
  start_private_munge "$sockdir/munge.socket"
fi
"$dir/bench/DaemonRecordBench" --runs 3 "$@"
