#!/usr/bin/env bash
# Several clusters of a multi-cluster on this machine, to try scale-across by
# hand: each cluster a Quern_negotiator with a configuration, ports and
# directory of its own under /tmp/quern-multi/<cluster>, a simulated schedd
# (the cluster's gateway) and a simulated startd with two machines, all on a
# loopback address of the cluster's own; one private MUNGE service whose key
# the clusters share. The first cluster is the main cluster, the others are
# local clusters that take scale-across jobs.
#
#   scripts/multicluster.sh start [N]   N clusters (2 to 6, default 3):
#                                       alpha at 127.0.0.2, beta at
#                                       127.0.0.3, gamma, delta, ...
#   scripts/multicluster.sh submit [CLUSTERS]
#                                       a scale-across job to alpha's schedd
#                                       (the gateway), for those clusters
#                                       (names separated by ":"; default
#                                       any): one step of four nodes, more
#                                       than one local cluster's machines,
#                                       that runs 30 seconds
#   scripts/multicluster.sh status      the clusters as alpha's gateway
#                                       schedd has them (qwstatus -C), what
#                                       each central manager knows of the
#                                       other clusters, and each cluster's
#                                       part of the scale-across steps (qwq)
#   scripts/multicluster.sh stop        ends every process of the set
#
# The logs are in /tmp/quern-multi/<cluster>/log (CMLog, ScheddLog,
# StartdLog). The same set, as the tests make it: tests/e2e/support/MultiCluster.h.
#
# A second set on the same machine takes a directory and ports of its own:
# QW_MULTI_DIR (default /tmp/quern-multi) and QW_MULTI_PORT_BASE (default
# 21000; cluster i uses BASE + 100 i + 12 to 19). QW_MULTI_RUN_SECONDS sets
# how long a submitted step runs (default 30); QW_BIN_DIR the programs'
# directory (default build/bin, or $QW_BUILD_DIR/bin).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/wait_daemon.sh
. scripts/munge.sh
dir=${QW_BUILD_DIR:-build}
bin=${QW_BIN_DIR:-$(pwd)/$dir/bin}
top=${QW_MULTI_DIR:-/tmp/quern-multi}
base=${QW_MULTI_PORT_BASE:-21000}
run_seconds=${QW_MULTI_RUN_SECONDS:-30}
[[ "$base" =~ ^[0-9]+$ ]] && [ "$base" -ge 1024 ] && [ "$base" -le 64900 ] ||
  { echo "multicluster.sh: QW_MULTI_PORT_BASE must be a number from 1024 to 64900" >&2; exit 2; }
[[ "$run_seconds" =~ ^[0-9]+$ ]] ||
  { echo "multicluster.sh: QW_MULTI_RUN_SECONDS must be a number of seconds" >&2; exit 2; }
state=$top/pids
names=(alpha beta gamma delta epsilon zeta)

usage() {
  echo "usage: scripts/multicluster.sh start [N] | submit [CLUSTERS] | status | stop" >&2
  exit 2
}

address() { echo "127.0.0.$(( $1 + 2 ))"; }
port() { echo $(( base + 100 * $1 + $2 )); }  # cluster, offset
count() { [ -f "$top/clusters" ] && cat "$top/clusters" || echo 0; }

write_config() {  # cluster index, number of clusters
  local i=$1 n=$2 name=${names[$1]} d=$top/${names[$1]} j
  mkdir -p "$d/log"
  cat > "$d/quern.cfg" <<EOF
# Cluster $name of the multi-cluster of scripts/multicluster.sh.
ADMIN_FILE = $d/quern_admin.cfg
LOCAL_DIR = $d
CM_PORT = $(port "$i" 14)
COLLECTOR_PORT = $(port "$i" 12)
MASTER_STREAM_PORT = $(port "$i" 16)
SCHEDD_STREAM_PORT = $(port "$i" 18)
STARTD_STREAM_PORT = $(port "$i" 19)
QUERN_ADMIN = quern, root, $(id -un)
MUNGE_SOCKET = $top/munge.socket
SCHEDULER_TYPE = backfill
MAX_CM_CYCLE_DELAY = 5
MIN_CM_CYCLE_DELAY = 1
LOCAL_CM_POLLING_INTERVAL = 5
SCALE_ACROSS_SCHEDULING_TIMEOUT = 60
# Every connection on loopback comes from 127.0.0.1.
SENDER_ADDRESS_CHECK = false
CM_DEBUG = params dispatch 0x800000000
EOF
  {
    echo "default: type = machine"
    echo "    address = $(address "$i")"
    echo "    startd_port = $(port "$i" 19)"
    echo "$(address "$i"): type = machine"
    echo "    central_manager = true"
    echo "    run_schedd = true"
    echo "    run_startd = false"
    echo "    schedd_port = $(port "$i" 18)"
    echo "${name}n1: type = machine"
    echo "${name}n2: type = machine"
    echo "default: type = class"
    echo "    maxjobs = -1"
    for (( j = 0; j < n; j++ )); do
      echo "${names[$j]}: type = cluster"
      [ "$j" -eq "$i" ] && echo "    local = true"
      if [ "$j" -eq 0 ]; then echo "    main_scale_across_cluster = true"
      else echo "    allow_scale_across_jobs = true"; fi
      echo "    cm_hosts = $(address "$j")"
      echo "    cm_port = $(port "$j" 14)"
      echo "    inbound_hosts = $(address "$j")"
      echo "    outbound_hosts = $(address "$j")"
      echo "    inbound_schedd_port = $(port "$j" 18)"
    done
  } > "$d/quern_admin.cfg"
}

start_cluster() {  # cluster index, number of clusters
  local i=$1 n=$2 name=${names[$1]} d=$top/${names[$1]} a j others=()
  a=$(address "$i")
  # The schedd tells the other clusters' central managers of the copies of
  # the scale-across jobs it distributes, and hands the parts of the steps it
  # starts on their machines to their startds.
  for (( j = 0; j < n; j++ )); do
    [ "$j" -ne "$i" ] && others+=(--cluster-cm "${names[$j]}=$(address "$j"):$(port "$j" 14)"
                                  --cluster-startd "${names[$j]}=$(address "$j"):$(port "$j" 19)")
  done
  : > "$d/log/CMLog"
  "$bin/Quern_negotiator" -f "$d/quern.cfg" -b "$a" -l "$d/log/CMLog" > "$d/log/cm.out" 2>&1 &
  echo "cm $!" >> "$state"
  wait_for_daemon "$d/log/CMLog" 30 "listening on TCP port $(port "$i" 14)" ||
    { echo "see $d/log/CMLog" >&2; return 1; }
  "$bin/qw_sim_startd" --cm "$a:$(port "$i" 12)" --listen "$a:$(port "$i" 19)" \
    --machine "${name}n1 cpus=4 classes=No_Class:4" --machine "${name}n2 cpus=4 classes=No_Class:4" \
    --interval 5000 --munge-socket "$top/munge.socket" --log "$d/log/StartdLog" &
  echo "peer $!" >> "$state"
  "$bin/qw_sim_schedd" --name "$a" --cm "$a:$(port "$i" 14)" --listen "$a:$(port "$i" 18)" \
    --startd "$a:$(port "$i" 19)" --munge-socket "$top/munge.socket" \
    --cluster "$name" "${others[@]}" --config "$d/quern.cfg" \
    --log "$d/log/ScheddLog" --stay reset &
  echo "peer $!" >> "$state"
  echo "cluster $name: central manager, schedd and startd on $a (central manager port $(port "$i" 14))"
}

# SIGTERM to processes.
term_pids() {
  local pid
  for pid in "$@"; do kill -TERM "$pid" 2>/dev/null || true; done
}

# Waits for processes to end: SIGKILL for those still there after 15 seconds.
wait_pids() {
  local pid alive
  for _ in $(seq 150); do
    alive=0
    for pid in "$@"; do kill -0 "$pid" 2>/dev/null && alive=1; done
    [ "$alive" -eq 0 ] && return 0
    sleep 0.1
  done
  for pid in "$@"; do kill -KILL "$pid" 2>/dev/null || true; done
}

# The count of lines of alpha's log that say a cluster went down.
downs() { grep -c "Cluster $1 is marked DOWN" "$top/alpha/log/CMLog" 2>/dev/null || true; }

stop_all() {
  if [ -f "$state" ]; then
    local main locals peers n i name
    main=$(awk '$1 == "cm" { print $2 }' "$state" | head -n 1)
    locals=$(awk '$1 == "cm" { print $2 }' "$state" | tail -n +2)
    peers=$(awk '$1 == "peer" { print $2 }' "$state")
    n=$(count)
    declare -A before=()
    for (( i = 1; i < n; i++ )); do before[${names[$i]}]=$(downs "${names[$i]}"); done
    # The local clusters' central managers first: each tells alpha it goes.
    # The peers end with them.
    echo "ending the local clusters' central managers (${names[*]:1:$((n - 1))}) and the peers"
    term_pids $locals $peers
    echo "waiting (10 s at most) until alpha has marked each local cluster DOWN"
    for (( i = 1; i < n; i++ )); do
      name=${names[$i]}
      for _ in $(seq 100); do
        [ "$(downs "$name")" -gt "${before[$name]:-0}" ] && break
        sleep 0.1
      done
    done
    term_pids $main
    # A central manager gives its undelivered notices (its start-up notice
    # to a master, which this set has none of) 10 seconds before it ends.
    echo "waiting for the central managers to end (each gives its undelivered notices 10 s)"
    wait_pids $locals $peers $main
    rm -f "$state"
    echo "the set has ended"
  fi
  if [ -f "$top/munge.run" ]; then
    munge_pid=$(sed -n 1p "$top/munge.run") munge_dir=$(sed -n 2p "$top/munge.run")
    kill -TERM "$munge_pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$munge_pid" 2>/dev/null || break; sleep 0.1; done
    [ -z "$munge_dir" ] || rm -rf "$munge_dir"
    rm -f "$top/munge.run"
  fi
}

[ $# -ge 1 ] || usage
case $1 in
  start)
    n=${2:-3}
    [[ "$n" =~ ^[2-6]$ ]] || usage
    [ -f "$state" ] && { echo "a set runs already; scripts/multicluster.sh stop first" >&2; exit 1; }
    for p in Quern_negotiator qw_sim_schedd qw_sim_startd; do
      [ -x "$bin/$p" ] || { scripts/build.sh programs; break; }
    done
    # Another set (or anything else) on these ports would take this set's
    # orders: refused before anything starts.
    for (( i = 0; i < n; i++ )); do
      for off in 12 14 16 18 19; do
        p=$(port "$i" "$off")
        if (exec 3<>"/dev/tcp/$(address "$i")/$p") 2>/dev/null; then
          echo "multicluster.sh: port $p of $(address "$i") is in use; set QW_MULTI_PORT_BASE" >&2
          exit 1
        fi
      done
    done
    mkdir -p "$top"
    echo "$n" > "$top/clusters"
    echo 0 > "$top/jobs"
    start_private_munge "$top/munge.socket"
    # The service outlives this script; stop finds it here.
    printf '%s\n%s\n' "$munge_pid" "$munge_dir" > "$top/munge.run"
    trap 'stop_all' ERR
    for (( i = 0; i < n; i++ )); do write_config "$i" "$n"; done
    for (( i = 0; i < n; i++ )); do start_cluster "$i" "$n"; done
    trap - ERR
    echo "the main cluster alpha polls the others every 5 seconds;" \
         "see scripts/multicluster.sh status, and stop with scripts/multicluster.sh stop"
    ;;
  submit)
    [ -f "$state" ] || { echo "no set runs; scripts/multicluster.sh start first" >&2; exit 1; }
    n=$(count)
    wanted=${2:-any}
    # Only the set's local clusters take a part; a name the set does not
    # configure is refused before anything is sent.
    if [ "$wanted" != any ]; then
      IFS=: read -r -a asked <<< "$wanted"
      [ "${#asked[@]}" -gt 0 ] || { echo "multicluster.sh: no cluster named in \"$wanted\"" >&2; exit 1; }
      for c in "${asked[@]}"; do
        known=0
        for (( i = 1; i < n; i++ )); do [ "$c" = "${names[$i]}" ] && known=1; done
        if [ "$known" -ne 1 ]; then
          if [ "$c" = "${names[0]}" ]; then
            echo "multicluster.sh: $c is the main cluster; name local clusters (${names[*]:1:$((n - 1))})" >&2
          else
            echo "multicluster.sh: $c is not a cluster of this set (local clusters: ${names[*]:1:$((n - 1))})" >&2
          fi
          exit 1
        fi
      done
    fi
    number=$(( $(cat "$top/jobs") + 1 ))
    echo "$number" > "$top/jobs"
    a=$(address 0)
    # Handed to alpha's running schedd, the gateway, as a user submits to it:
    # it holds the job and is the one the main's distribution reaches.
    if ! "$bin/qw_sim_schedd" --name "$a" --cm "$a:$(port 0 14)" --munge-socket "$top/munge.socket" \
      hand "$a:$(port 0 18)" "$number,wall=3600,instances=4,run=$(( run_seconds * 1000 )),clusters=$wanted"; then
      echo "multicluster.sh: alpha's schedd did not take the job (see $top/alpha/log/ScheddLog)" >&2
      exit 1
    fi
    echo "job $a.$number: step $a.$number.0, four nodes over the local clusters, runs ${run_seconds} s."
    echo "  scripts/multicluster.sh status    shows each cluster's part"
    ;;
  status)
    n=$(count)
    for (( i = 0; i < n; i++ )); do
      name=${names[$i]}
      echo "== $name ($(address "$i"))"
      # The multi-cluster definition, as the main's gateway schedd tells it.
      [ "$i" -eq 0 ] && QW_CONFIG=$top/$name/quern.cfg QW_MACHINE_NAME=$(address "$i") \
        QW_MUNGE_SOCKET=$top/munge.socket "$bin/qwstatus" -C 2>&1 | sed 's/^/  /' || true
      grep -Eo 'Cluster [a-z]+ is marked (UP|DOWN)' "$top/$name/log/CMLog" 2>/dev/null | tail -n 6 || true
      # Its part of each scale-across step, as its central manager has it.
      QW_CONFIG=$top/$name/quern.cfg QW_MACHINE_NAME=$(address "$i") \
        QW_MUNGE_SOCKET=$top/munge.socket "$bin/qwq" 2>&1 | sed 's/^/  /' || true
    done
    ;;
  stop) stop_all ;;
  *) usage ;;
esac
