#!/usr/bin/env bash
# The daemon's benchmark of record (bench/DaemonRecordBench.cpp): builds, then
# runs it three times over both shapes and prints each figure as min /
# median / max. Arguments go to the benchmark (--runs N, --shape SHAPE,
# --keep DIR, --qwq-seconds S, --report-seconds S); QW_BUILD_DIR as for build.sh. The daemons
# and the simulated peers authenticate through MUNGE: unless QW_MUNGE_SOCKET
# names a running service, a private one serves the run.
set -euo pipefail
cd "$(dirname "$0")/.."
usage() {
  echo "usage: scripts/bench_record.sh [--runs N] [--shape all|burst|grid|scale|fill|steady|shared|turnover|commandfile]" >&2
  echo "                               [--keep DIR] [--qwq-seconds S] [--report-seconds S]" >&2
  exit "$1"
}
# The arguments are read before anything is built or started: a wrong one
# (or one without its value) ends the script at once.
args=("$@")
for (( i = 0; i < ${#args[@]}; i++ )); do
  case ${args[$i]} in
    -h|--help) usage 0 ;;
    --runs|--qwq-seconds|--report-seconds)
      [[ "${args[$i+1]:-}" =~ ^[1-9][0-9]*$ ]] ||
        { echo "scripts/bench_record.sh: ${args[$i]} needs a positive number" >&2; usage 2; }
      i=$(( i + 1 )) ;;
    --shape)
      [[ "${args[$i+1]:-}" =~ ^(all|burst|grid|scale|fill|steady|shared|turnover|commandfile)$ ]] ||
        { echo "scripts/bench_record.sh: --shape needs one of all, burst, grid, scale, fill, steady, shared, turnover, commandfile" >&2; usage 2; }
      i=$(( i + 1 )) ;;
    --keep)
      [ -n "${args[$i+1]:-}" ] ||
        { echo "scripts/bench_record.sh: --keep needs a directory" >&2; usage 2; }
      i=$(( i + 1 )) ;;
    *) echo "scripts/bench_record.sh: unknown argument \"${args[$i]}\"" >&2; usage 2 ;;
  esac
done
scripts/build.sh programs DaemonRecordBench
dir=${QW_BUILD_DIR:-build}
if [ -z "${QW_MUNGE_SOCKET:-}" ]; then
  . scripts/munge.sh
  sockdir=$(mktemp -d /tmp/quern-bench-munge.XXXXXX)
  trap 'stop_private_munge; rm -rf "$sockdir"' EXIT
  start_private_munge "$sockdir/munge.socket"
fi
"$dir/bench/DaemonRecordBench" --runs 3 "$@"
