#!/usr/bin/env bash
# Lists the processes a finished test run left behind and ends them: programs
# of the build directory given (default build) whose QW_CONFIG file or working
# directory has been removed, i.e. whose test is over. Waits a little for
# those still on their way out; exits 1 when any is left.
set -uo pipefail
cd "$(dirname "$0")/.."
dir=$(realpath "${1:-${QW_BUILD_DIR:-build}}")

strays() {
  local p pid exe cfg cwd
  for p in /proc/[0-9]*; do
    pid=${p#/proc/}
    exe=$(readlink "$p/exe" 2>/dev/null) || continue
    exe=${exe% (deleted)}
    case "$exe" in "$dir"/*) ;; *) continue ;; esac
    cfg=$(tr '\0' '\n' < "$p/environ" 2>/dev/null | sed -n 's/^QW_CONFIG=//p' | head -n 1)
    cwd=$(readlink "$p/cwd" 2>/dev/null) || cwd=""
    if { [ -n "$cfg" ] && [ ! -e "$cfg" ]; } || [ "${cwd% (deleted)}" != "$cwd" ]; then
      echo "$pid $exe QW_CONFIG=${cfg:-(none)} cwd=$cwd"
    fi
  done
}

left=""
for _ in $(seq 1 30); do
  left=$(strays)
  [ -z "$left" ] && exit 0
  sleep 0.5
done
echo "processes the tests left running (now ended):" >&2
echo "$left" >&2
while read -r pid _; do kill -KILL "$pid" 2>/dev/null || true; done <<< "$left"
exit 1
