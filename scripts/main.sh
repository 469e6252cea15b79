#!/usr/bin/env bash
# The main job: a local cluster on loopback. Quern_negotiator runs with the
# example configuration (examples/quern.cfg), a simulated startd plays the
# eight machines of examples/machines.sim, and a simulated schedd (node01)
# sends the jobs of examples/jobs.sim, runs what the central manager starts
# and reports back. Each step's state changes are shown as the central
# manager logs them, then a summary: how many steps ran, where, and how long
# the dispatch cycles took. Everything started here is stopped at the end or
# on Ctrl-C. The central manager's whole log stays in
# /tmp/quern-example/log/CMLog, the peers' output in the directory printed.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${QW_BUILD_DIR:-build}
bin=$dir/bin
for p in Quern_negotiator qw_sim_schedd qw_sim_startd; do
  [ -x "$bin/$p" ] || { scripts/build.sh; break; }
done

cm_port=19614 collector_port=19612 schedd_port=19801 startd_port=19702
log=/tmp/quern-example/log/CMLog
run=$(mktemp -d /tmp/quern-local.XXXXXX)
pids=()
cleanup() {
  trap - INT TERM
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  # What has not ended after a few seconds is killed.
  for _ in $(seq 50); do
    alive=0
    for p in "${pids[@]}"; do kill -0 "$p" 2>/dev/null && alive=1; done
    [ "$alive" -eq 0 ] && break
    sleep 0.1
  done
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT
trap 'echo "interrupted" >&2; exit 130' INT TERM

# Waits up to $2 seconds for a line matching $3 in file $1.
wait_for() {
  local deadline=$(( $(date +%s) + $2 ))
  until grep -q -- "$3" "$1" 2>/dev/null; do
    [ "$(date +%s)" -lt "$deadline" ] || { echo "no \"$3\" in $1 after $2 s" >&2; return 1; }
    sleep 0.2
  done
}

echo "== local cluster: central manager on 127.0.0.1:$cm_port, peers' output in $run"
mkdir -p /tmp/quern-example/log
: > "$log"
"$bin/Quern_negotiator" -f examples/quern.cfg -b 127.0.0.1 > "$run/negotiator.out" 2>&1 &
pids+=($!)
wait_for "$log" 20 "listening on TCP port $cm_port"

"$bin/qw_sim_startd" --cm "127.0.0.1:$collector_port" --machines examples/machines.sim \
  --listen "$startd_port" --interval 2000 > "$run/startd.out" 2>&1 &
startd=$!
pids+=($startd)
wait_for "$run/startd.out" 20 "listening on port"

# The state changes, as they happen.
tail -n +1 -F "$log" 2>/dev/null | grep --line-buffered -o "QW: Step .*: state change.*" &
pids+=($!)

jobs=$(grep -v '^\s*#' examples/jobs.sim | grep -v '^\s*$' | paste -sd';')
steps=0
while IFS= read -r line; do
  n=$(sed -n 's/.*steps=\([0-9]*\).*/\1/p' <<< "$line")
  steps=$(( steps + ${n:-1} ))
done < <(grep -v '^\s*#' examples/jobs.sim | grep -v '^\s*$')

"$bin/qw_sim_schedd" --name node01 --cm "127.0.0.1:$cm_port" --listen "$schedd_port" \
  --startd "127.0.0.1:$startd_port" reset jobnew "$jobs" waitruns "$steps" 120 \
  > "$run/schedd.out" 2>&1 &
schedd=$!
pids+=($schedd)
# Waited for in the background, so that Ctrl-C is handled at once.
wait "$schedd" || true
# The simulated startd counts its overcommits when it ends.
kill -TERM "$startd" 2>/dev/null || true
wait "$startd" 2>/dev/null || true

echo
echo "== summary"
ran=$(grep -c '^run ' "$run/schedd.out" || true)
echo "steps sent: $steps, ran to completion: $ran"
echo "steps per machine:"
grep '^run ' "$run/schedd.out" | sed 's/.* on \([^ ]*\) .*/\1/' | tr ',' '\n' | sort | uniq -c |
  awk '{ printf "  %-8s %d\n", $2, $1 }'
grep -o 'Do_hard_dispatching_time = [0-9.]*' "$log" | awk '{ s = $3; n++; t += s; if (s > m) m = s }
  END { if (n) printf "dispatch cycles: %d, %.6f s in all, longest %.6f s\n", n, t, m;
        else print "dispatch cycles: none logged" }'
grep -ho 'overcommits [0-9]*' "$run/startd.out" | sed 's/overcommits /times a machine held more than it has: /' || true
[ "$ran" -eq "$steps" ] || { echo "not every step ran; see $run and $log" >&2; exit 1; }
