#!/usr/bin/env bash
# The local cluster of the example configuration, started and stopped as an
# administrator does it, with qwctl, and left running in between:
#
#   scripts/cluster.sh start   starts a private MUNGE service for the cluster
#                              (if none serves it yet) and the master of
#                              node01 through "qwctl start"; the master starts
#                              the central manager, the simulated schedd and
#                              startd (see scripts/main.sh); while the cluster
#                              runs it says so and touches nothing
#   scripts/cluster.sh stop    "qwctl stop": the master ends its daemons and
#                              itself; then the MUNGE service ends
#
# Between the two, the commands reach the cluster with the environment that
# "scripts/cluster.sh env" prints. Run as root: Quern_master runs only so.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/wait_daemon.sh
. scripts/munge.sh
. scripts/local_cluster.sh
dir=${QW_BUILD_DIR:-build}
bin=$dir/bin
here=$(pwd)
state=/tmp/quern-example/munge.run
export QW_CONFIG=$here/examples/quern.cfg QW_QUERN_CFG=$here/examples/quern_master.cfg \
  QW_MACHINE_NAME=node01 QW_MUNGE_SOCKET=/tmp/quern-example/munge.socket

usage() {
  echo "usage: scripts/cluster.sh start | stop | env" >&2
  exit 2
}

[ $# -eq 1 ] || usage
case $1 in
  env)
    echo "export QW_CONFIG=$QW_CONFIG QW_QUERN_CFG=$QW_QUERN_CFG QW_MACHINE_NAME=$QW_MACHINE_NAME QW_MUNGE_SOCKET=$QW_MUNGE_SOCKET"
    ;;
  start)
    # A cluster that runs keeps its logs and daemons: nothing is touched.
    running=$(local_cluster_pids)
    if [ -n "$running" ]; then
      echo "scripts/cluster.sh: the local cluster runs already:" $(echo "$running" | awk '{ printf "%s (pid %s) ", $2, $1 }') >&2
      echo "scripts/cluster.sh: nothing was started; stop it first with: scripts/cluster.sh stop" >&2
      exit 1
    fi
    [ "$(id -u)" -eq 0 ] || { echo "scripts/cluster.sh: run this as root" >&2; exit 1; }
    for p in Quern_master Quern_negotiator qw_sim_schedd qw_sim_startd qwctl; do
      [ -x "$bin/$p" ] || { scripts/build.sh programs; break; }
    done
    prepare_local_cluster
    if [ -f "$state" ] && kill -0 "$(head -1 "$state")" 2>/dev/null; then
      echo "the cluster's MUNGE service runs already (pid $(head -1 "$state"))"
    else
      start_private_munge "$QW_MUNGE_SOCKET"
      # The service outlives this script; stop finds it here.
      printf '%s\n%s\n' "$munge_pid" "$munge_dir" > "$state"
    fi
    "$bin/qwctl" start
    wait_for_daemon "$log/CMLog" 30 "listening on TCP port $cm_port" ||
      { echo "see $log/CMLog and $log/MasterLog" >&2; exit 1; }
    echo "the local cluster runs; logs in $log; stop it with: scripts/cluster.sh stop"
    ;;
  stop)
    status=0
    # The master logs its end once per run: wait for the end of this one.
    ends=$(grep -c 'ending with status' /tmp/quern-example/log/MasterLog 2>/dev/null || true)
    "$bin/qwctl" stop || status=$?
    if [ "$status" -eq 0 ]; then
      deadline=$(( $(date +%s) + 30 ))
      until [ "$(grep -c 'ending with status' /tmp/quern-example/log/MasterLog 2>/dev/null || true)" -gt "${ends:-0}" ]; do
        [ "$(date +%s)" -lt "$deadline" ] || { echo "the master did not end; see its log" >&2; break; }
        sleep 0.2
      done
    fi
    if [ -f "$state" ]; then
      munge_pid=$(sed -n 1p "$state") munge_dir=$(sed -n 2p "$state")
      kill -TERM "$munge_pid" 2>/dev/null || true
      for _ in $(seq 50); do kill -0 "$munge_pid" 2>/dev/null || break; sleep 0.1; done
      [ -z "$munge_dir" ] || rm -rf "$munge_dir"
      rm -f "$state"
    fi
    exit "$status"
    ;;
  *) usage ;;
esac
