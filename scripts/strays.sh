#!/usr/bin/env bash
# Lists the processes a finished test run left behind and ends them: programs
# of the build directory given (default build) whose test is over, i.e. whose
# QW_CONFIG file or working directory has been removed, or which lie in a
# test's private directory (TMPDIR/qw*) and whose parent is no program of the
# build (their test was killed). Waits a little for those on their way out;
# exits 1 when any was left.
set -uo pipefail
cd "$(dirname "$0")/.."
dir=$(realpath "${1:-${QW_BUILD_DIR:-build}}")
tmp=${TMPDIR:-/tmp}

ours() {  # the program of a process, when it is one of the build
  local exe
  exe=$(readlink "/proc/$1/exe" 2>/dev/null) || return 1
  exe=${exe% (deleted)}
  case "$exe" in "$dir"/*) echo "$exe" ;; *) return 1 ;; esac
}

strays() {
  local p pid exe cfg cwd ppid args
  for p in $(find /proc -maxdepth 2 -path '/proc/[0-9]*/exe' -lname "$dir/*" 2>/dev/null); do
    p=${p%/exe}
    pid=${p#/proc/}
    exe=$(ours "$pid") || continue
    cfg=$(tr '\0' '\n' < "$p/environ" 2>/dev/null | sed -n 's/^QW_CONFIG=//p' | head -n 1)
    cwd=$(readlink "$p/cwd" 2>/dev/null) || cwd=""
    ppid=$(awk '{ sub(/^.*\) /, ""); print $2 }' "$p/stat" 2>/dev/null)
    # Its arguments and parent tell which test started it.
    args=$(tr '\0' ' ' < "$p/cmdline" 2>/dev/null | cut -c1-300)
    if { [ -n "$cfg" ] && [ ! -e "$cfg" ]; } || [ "${cwd% (deleted)}" != "$cwd" ]; then
      echo "$pid $exe QW_CONFIG=${cfg:-(none)} cwd=$cwd parent=$ppid args: $args"
    elif case "$cfg:$cwd" in "$tmp"/qw*|*:"$tmp"/qw*) true ;; *) false ;; esac &&
      ! ours "$ppid" > /dev/null; then
      echo "$pid $exe QW_CONFIG=${cfg:-(none)} cwd=$cwd parent=$ppid (its test is gone) args: $args"
    fi
  done
}

left=""
deadline=$(( $(date +%s) + 15 ))
while :; do
  left=$(strays)
  [ -z "$left" ] && exit 0
  [ "$(date +%s)" -ge "$deadline" ] && break
  sleep 0.5
done
echo "processes the tests left running (now ended):" >&2
# Parents first: a master killed leaves its daemons to the next round.
for _ in 1 2 3 4 5; do
  [ -z "$left" ] && break
  echo "$left" >&2
  while read -r pid _; do kill -KILL "$pid" 2>/dev/null || true; done <<< "$left"
  sleep 0.5
  left=$(strays)
done
exit 1
