#!/usr/bin/env bash
# Three machines as network namespaces, to try the central manager's failover
# by hand: cm1 (the primary), cm2 and cm3 (the alternates), each a namespace
# joined to a bridge by a veth pair, with the address 198.18.0.1 to .3 and a
# real Quern_master on the cluster's fixed master ports; the central manager
# a master starts is the real Quern_negotiator (log/CMLog; it ends with its
# master), the resource manager (RESOURCE_MGR_LIST = cm1 cm2), the region
# manager of the region r1 (region_mgr_list = cm1 cm2), the schedd and the
# startd are qw_fake_daemon (it writes down its starts and the orders it gets;
# the two managers announce themselves to their master as those daemons do).
# Heartbeats every second, 2 may go missing. One private MUNGE service,
# reached by its socket from every namespace. Needs root.
#
#   scripts/failover.sh start          the three machines and their masters
#   scripts/failover.sh stop-primary   SIGSTOP to cm1's master (cm2 takes over)
#   scripts/failover.sh kill-primary   SIGKILL to cm1's master
#   scripts/failover.sh start-primary  cm1's master again (cm2 hands back)
#   scripts/failover.sh status         per machine and manager kind (central,
#                                      resource, region): the manager its master
#                                      names, whether it runs there, the last
#                                      failover lines
#   scripts/failover.sh stop           ends every process and removes the machines
#
# Each machine's files are under /tmp/quern-failover/<machine> (log/MasterLog,
# log/Quern_CM, log/Quern_RESD, log/Quern_RegMgr, mail/). The same set, as the tests make it:
# tests/e2e/support/NamespaceBed.h and tests/e2e/MasterFailoverProcessThreadTest.cpp.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/munge.sh
dir=${QW_BUILD_DIR:-build}
bin=$(pwd)/$dir/bin
top=/tmp/quern-failover
names=(cm1 cm2 cm3)
roles=(true alt alt)
br=qwfobr

usage() {
  echo "usage: scripts/failover.sh start | stop-primary | kill-primary | start-primary | status | stop" >&2
  exit 2
}

address() { echo "198.18.0.$(( $1 + 1 ))"; }

make_machines() {
  ip link add "$br" type bridge
  ip link set "$br" up
  local i
  for i in 0 1 2; do
    ip netns add "qwfo${names[$i]}"
    ip link add "qwfov$i" type veth peer name "qwfop$i"
    ip link set "qwfov$i" master "$br"
    ip link set "qwfov$i" up
    ip link set "qwfop$i" netns "qwfo${names[$i]}"
    ip -n "qwfo${names[$i]}" addr add "$(address "$i")/24" dev "qwfop$i"
    ip -n "qwfo${names[$i]}" link set "qwfop$i" up
    ip -n "qwfo${names[$i]}" link set lo up
  done
}

remove_machines() {
  local i
  for i in 0 1 2; do
    ip netns del "qwfo${names[$i]}" 2>/dev/null || true
    ip link del "qwfov$i" 2>/dev/null || true
  done
  ip link del "$br" 2>/dev/null || true
}

write_config() {  # machine index
  local i=$1 d=$top/${names[$1]} j s
  mkdir -p "$d/log" "$d/mail" "$d/comm" "$d/cm" "$d/sd" "$d/st" "$d/rm" "$d/rg"
  chmod 1777 "$d/comm"
  echo "QuernUserid = root" > "$d/Quern.cfg"
  {
    echo "LOCAL_DIR = $d"
    echo "BIN = $bin"
    echo "MASTER = $bin/Quern_master"
    echo "QUERN_ADMIN = root"
    echo "MUNGE_SOCKET = $top/munge.socket"
    echo "MAIL_SPOOL = $d/mail"
    echo "MASTER_DEBUG = params"
    echo "DAEMON_STOP_TIMEOUT = 5"
    echo "CENTRAL_MANAGER_HEARTBEAT_INTERVAL = 1"
    echo "CENTRAL_MANAGER_TIMEOUT = 2"
    echo "STARTER = /bin/true"
    echo "NEGOTIATOR = $bin/Quern_negotiator"
    echo "CM_LOG = $d/log/CMLog"
    for s in SCHEDD STARTD; do echo "$s = $bin/qw_fake_daemon"; done
    echo "CM_DIR = $d/cm"
    echo "SCHEDD_DIR = $d/sd"
    echo "STARTD_DIR = $d/st"
    echo "RESOURCE_MGR = $bin/qw_fake_daemon"
    echo "RESOURCE_MGR_DIR = $d/rm"
    echo "RESOURCE_MGR_LIST = cm1 cm2"
    echo "REGION_MGR = $bin/qw_fake_daemon"
    echo "REGION_MGR_DIR = $d/rg"
    for (( j = 0; j < 3; j++ )); do
      echo "${names[$j]}: type = machine"
      echo "    address = $(address "$j")"
      echo "    central_manager = ${roles[$j]}"
      echo "    run_schedd = true"
      echo "    region = r1"
    done
    echo "r1: type = region"
    echo "    region_mgr_list = cm1 cm2"
  } > "$d/quern.cfg"
  echo "listen=$(address "$i"):9605" > "$d/sd/behaviour"
  echo "listen=$(address "$i"):9611" > "$d/st/behaviour"
  # The managers announce themselves to their master (193, 189) once started.
  echo "announce=193,$(address "$i"):9616,${names[$i]}" > "$d/rm/behaviour"
  echo "announce=189,$(address "$i"):9616,${names[$i]}" > "$d/rg/behaviour"
}

start_master() {  # machine index
  local i=$1 d=$top/${names[$1]}
  QW_CONFIG=$d/quern.cfg QW_QUERN_CFG=$d/Quern.cfg QW_MACHINE_NAME=${names[$i]} \
    QW_MUNGE_SOCKET=$top/munge.socket \
    ip netns exec "qwfo${names[$i]}" "$bin/Quern_master" -f > "$d/log/master.out" 2>&1 &
  echo $! > "$d/master.pid"
  echo "${names[$i]}: master $(cat "$d/master.pid") at $(address "$i")"
}

master_pid() { cat "$top/${names[$1]}/master.pid" 2>/dev/null || true; }

# The process state of a pid ("T" for stopped), "" when it does not run.
pid_state() {
  [ -n "$1" ] && [ -r "/proc/$1/stat" ] || return 0
  sed 's/^.*) \([A-Za-z]\).*/\1/' "/proc/$1/stat" 2>/dev/null || true
}

# The pids of the central managers the master of machine dir d started, and
# of the fake daemons of directory dd (its starts file).
negotiator_pids() {
  sed -n 's/.*Quern_negotiator"\{0,1\} started, pid = \([0-9][0-9]*\).*/\1/p' "$1/log/MasterLog" 2>/dev/null || true
}
fake_pids() { awk '{ print $1 }' "$1/starts" 2>/dev/null || true; }

# Whether pid runs (neither gone nor a zombie) for the machine of dir d: a
# pid may have been taken again by another process.
runs_for() {
  local state
  state=$(pid_state "$1")
  [ -n "$state" ] && [ "$state" != Z ] || return 1
  tr '\0' '\n' < "/proc/$1/environ" 2>/dev/null | grep -qx "QW_CONFIG=$2/quern.cfg" && return 0
  tr '\0' ' ' < "/proc/$1/cmdline" 2>/dev/null | grep -q -- "$2/"
}

# cm1's master again, unless one still runs there (a stopped one holds its
# ports: a second one would end at once); says whether it keeps running.
restart_primary() {
  local pid state
  pid=$(master_pid 0)
  state=$(pid_state "$pid")
  case $state in
    ""|Z) ;;  # ended (a zombie not yet reaped holds no port)
    T|t) echo "cm1's master (pid $pid) is stopped, not ended: end it with" \
              "scripts/failover.sh kill-primary (or resume it with kill -CONT $pid)" >&2
         exit 1 ;;
    *) echo "cm1's master (pid $pid) runs already" >&2; exit 1 ;;
  esac
  start_master 0
  pid=$(master_pid 0)
  # A master that cannot start (its ports held, no MUNGE) ends within moments.
  for _ in $(seq 20); do
    state=$(pid_state "$pid")
    [ -n "$state" ] && [ "$state" != Z ] || break
    sleep 0.1
  done
  state=$(pid_state "$pid")
  if [ -z "$state" ] || [ "$state" = Z ]; then
    echo "cm1's master ended at once; its words:" >&2
    tail -n 5 "$top/cm1/log/master.out" 2>/dev/null | sed 's/^/  /' >&2
    exit 1
  fi
}

stop_all() {
  local i pid l
  for i in 0 1 2; do
    pid=$(master_pid "$i")
    [ -z "$pid" ] || kill -KILL "$pid" 2>/dev/null || true
    # Every process of the machine, whatever its pid file says (a master
    # stopped and replaced, a daemon it left): SIGKILL ends stopped ones too.
    for pid in $(ip netns pids "qwfo${names[$i]}" 2>/dev/null); do
      kill -KILL "$pid" 2>/dev/null || true
    done
    for l in "$top/${names[$i]}"/{sd,st}/starts; do
      [ -f "$l" ] || continue
      awk '{ print $1 }' "$l" | while read -r p; do kill -KILL "$p" 2>/dev/null || true; done
    done
    rm -f "$top/${names[$i]}/master.pid"
  done
  if [ -f "$top/munge.run" ]; then
    munge_pid=$(sed -n 1p "$top/munge.run") munge_dir=$(sed -n 2p "$top/munge.run")
    kill -TERM "$munge_pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$munge_pid" 2>/dev/null || break; sleep 0.1; done
    [ -z "$munge_dir" ] || rm -rf "$munge_dir"
    rm -f "$top/munge.run"
  fi
  remove_machines
}

[ $# -eq 1 ] || usage
case $1 in
  start|stop-primary|kill-primary|start-primary|status|stop) ;;
  *) usage ;;
esac
[ "$(id -u)" -eq 0 ] || { echo "scripts/failover.sh needs root (network namespaces, Quern_master)" >&2; exit 1; }
case $1 in
  start)
    [ -f "$top/cm1/master.pid" ] && { echo "a set runs already; scripts/failover.sh stop first" >&2; exit 1; }
    for p in Quern_master Quern_negotiator qw_fake_daemon; do
      [ -x "$bin/$p" ] || { echo "$bin/$p is missing: run scripts/build.sh programs first" >&2; exit 1; }
    done
    remove_machines
    make_machines
    mkdir -p "$top"
    start_private_munge "$top/munge.socket"
    echo "$munge_pid" > "$top/munge.run"
    echo "$munge_dir" >> "$top/munge.run"
    for i in 0 1 2; do write_config "$i"; done
    for i in 0 1 2; do start_master "$i"; done
    ;;
  stop-primary|kill-primary)
    pid=$(master_pid 0)
    [ -n "$(pid_state "$pid")" ] || { echo "cm1's master does not run" >&2; exit 1; }
    if [ "$1" = stop-primary ]; then
      kill -STOP "$pid"; echo "cm1's master (pid $pid) stopped"
    else
      kill -KILL "$pid"
      # Its end, so that start-primary may follow at once.
      for _ in $(seq 100); do
        state=$(pid_state "$pid")
        [ -n "$state" ] && [ "$state" != Z ] || break
        sleep 0.1
      done
      echo "cm1's master (pid $pid) killed"
    fi
    ;;
  start-primary) restart_primary ;;
  status)
    for i in 0 1 2; do
      d=$top/${names[$i]}
      master=$(master_pid "$i")
      case $(pid_state "$master") in
        "") m="not running" ;; Z) m="ended" ;; T|t) m="stopped (pid $master)" ;; *) m="pid $master" ;;
      esac
      echo "== ${names[$i]} (master: $m)"
      for k in central resource region; do
        case $k in
          central)  rec=Quern_CM;     pids=$(negotiator_pids "$d") ;;
          resource) rec=Quern_RESD;   pids=$(fake_pids "$d/rm") ;;
          region)   rec=Quern_RegMgr; pids=$(fake_pids "$d/rg") ;;
        esac
        runs=no
        for p in $pids; do
          if runs_for "$p" "$d"; then runs="yes (pid $p)"; break; fi
        done
        printf '   %-16s %s = %-8s runs here: %s\n' "$k manager" "$rec" \
          "$(cat "$d/log/$rec" 2>/dev/null || echo '(none)')" "$runs"
      done
      grep -E "will become an active|will return to stand-by|NOT receiving heartbeat|Switching (central|resource|region) manager" \
        "$d/log/MasterLog" 2>/dev/null | tail -n 6 | sed 's/^/   /' || true
    done
    ;;
  stop) stop_all ;;
  *) usage ;;
esac
