# Waiting for a daemon of the local cluster (sourced by scripts/main.sh).
#
# wait_for_daemon LOG SECONDS LINE [PID]
#   Waits up to SECONDS for a line matching LINE in the daemon's LOG. It
#   fails at once, showing the daemon's own words, when the log says the
#   daemon could not start ("cannot listen", "the daemon ends", "start-up
#   failed"), and when the process PID (the master that runs the daemon)
#   has ended; it fails with the last lines of the log when SECONDS pass.
wait_for_daemon() {
  local log=$1 seconds=$2 line=$3 pid=${4:-}
  local failed='cannot listen|the daemon ends|start-up failed|cannot open the log|cannot read the configuration|cannot make the directory'
  local deadline=$(( $(date +%s) + seconds ))
  until grep -q -- "$line" "$log" 2>/dev/null; do
    if grep -Eq -- "$failed" "$log" 2>/dev/null; then
      echo "the daemon could not start; its log $log says:" >&2
      grep -E -- "$failed" "$log" | sed 's/^/  /' >&2
      return 1
    fi
    if [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null; then
      echo "the daemon's master (pid $pid) ended before \"$line\" appeared in $log" >&2
      tail -n 5 "$log" 2>/dev/null | sed 's/^/  /' >&2
      return 1
    fi
    if [ "$(date +%s)" -ge "$deadline" ]; then
      echo "no \"$line\" in $log after $seconds s; its last lines:" >&2
      tail -n 5 "$log" 2>/dev/null | sed 's/^/  /' >&2
      return 1
    fi
    sleep 0.2
  done
}
