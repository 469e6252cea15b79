#!/usr/bin/env bash
# The fuzz targets of fuzz/ (libFuzzer, with AddressSanitizer and
# UndefinedBehaviorSanitizer), built with clang in QW_FUZZ_BUILD_DIR
# (default build-fuzz).
#
#   scripts/fuzz.sh build              build the targets
#   scripts/fuzz.sh ci [SECONDS]       run every target at once for SECONDS
#                                      (60) from the seed corpus; fails on
#                                      any finding
#   scripts/fuzz.sh campaign RUNS DIR  run every target at once for RUNS
#                                      executions each, keeping the growing
#                                      corpus and any finding under DIR
#   scripts/fuzz.sh seeds              write fuzz/corpus anew from the
#                                      simulated peers and docs/wire.md
#
# QW_FUZZ_TARGETS="job step" runs only those targets; QW_BUILD_JOBS is the
# number of compilations at once (default: one per processor).
# A finding is a crash, a sanitizer report, a leak, a unit slower than 10 s
# or one that needs more than 2 GB; its input is kept as
# DIR/<target>/artifacts/<kind>-<hash>. Replay one with
#   build-fuzz/fuzz/fuzz_<target> FILE
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${QW_FUZZ_BUILD_DIR:-build-fuzz}
cmd=${1:-}

build() {
  CC=clang CXX=clang++ cmake -S . -B "$dir" -DQW_FUZZ=ON -DQW_SANITIZE=address,undefined >/dev/null
  cmake --build "$dir" -j"${QW_BUILD_JOBS:-$(nproc)}"
}

# Every target, or those QW_FUZZ_TARGETS names ("job step").
targets() {
  if [ -n "${QW_FUZZ_TARGETS:-}" ]; then
    for t in $QW_FUZZ_TARGETS; do echo "fuzz_$t"; done
    return
  fi
  for f in "$dir"/fuzz/fuzz_*; do [ -x "$f" ] && basename "$f"; done
}

# run WORK OPTIONS...: every target at once, each in WORK/<target>/ with its
# corpus (seeded from fuzz/corpus) and artifacts; prints one line per target
# and answers non-zero when any found something.
run_all() {
  local work=$1; shift
  local pids=() names=()
  for t in $(targets); do
    local name=${t#fuzz_} d=$work/${t#fuzz_}
    mkdir -p "$d/corpus" "$d/artifacts"
    [ -d "fuzz/corpus/$name" ] && cp -n fuzz/corpus/"$name"/* "$d/corpus/" 2>/dev/null || true
    # A small quarantine keeps eight targets at once within a shared machine's
    # memory. The decoders write a line to standard error for each field a list
    # does not know: the targets' own standard error is closed (libFuzzer and the
    # sanitizers keep theirs).
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:quarantine_size_mb=32 \
      UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      "$dir/fuzz/$t" -timeout=10 -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 -close_fd_mask=2 \
      -artifact_prefix="$d/artifacts/" "$@" "$d/corpus" > "$d/log" 2>&1 &
    pids+=($!)
    names+=("$name")
  done
  local failed=0
  for i in "${!pids[@]}"; do
    local rc=0
    wait "${pids[$i]}" || rc=$?
    local d=$work/${names[$i]}
    local runs secs
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$d/log" | tail -1)
    secs=$(sed -n 's/.*Done \([0-9]*\) runs in \([0-9]*\) second.*/\2/p' "$d/log" | tail -1)
    local found
    found=$(ls "$d/artifacts" | wc -l)
    if [ "$rc" -ne 0 ] || [ "$found" -ne 0 ]; then
      failed=1
      echo "fuzz_${names[$i]}: FINDING (exit $rc, ${runs:-?} runs); see $d/log and $d/artifacts"
      grep -m1 -E "ERROR|runtime error|SUMMARY" "$d/log" || true
    else
      echo "fuzz_${names[$i]}: ${runs:-?} runs in ${secs:-?} s, corpus $(ls "$d/corpus" | wc -l), no finding"
    fi
  done
  return $failed
}

case "$cmd" in
  build)
    build
    ;;
  ci)
    secs=${2:-60}
    build
    work=$(mktemp -d /tmp/qw-fuzz.XXXXXX)
    echo "fuzzing every target for $secs s at once in $work"
    if run_all "$work" -max_total_time="$secs"; then
      echo "$(targets | wc -l) passed, 0 failed"
      rm -rf "$work"
    else
      echo "fuzzing found faults; the inputs are under $work" >&2
      exit 1
    fi
    ;;
  campaign)
    [ $# -eq 3 ] || { echo "usage: $0 campaign RUNS DIR" >&2; exit 2; }
    build
    mkdir -p "$3"
    start=$(date +%s)
    rc=0
    run_all "$3" -runs="$2" || rc=$?
    echo "campaign of $2 runs per target: $(( $(date +%s) - start )) s wall-clock"
    exit $rc
    ;;
  seeds)
    build
    rm -rf fuzz/corpus
    "$dir/fuzz/make_fuzz_seeds" fuzz/corpus
    ;;
  *)
    sed -n "2,21p" "$0" | sed 's/^# \{0,1\}//'
    exit 2
    ;;
esac
