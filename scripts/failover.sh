#!/usr/bin/env bash
# Three machines as network namespaces, to try the central manager's failover
# by hand: cm1 (the primary), cm2 and cm3 (the alternates), each a namespace
# joined to a bridge by a veth pair, with the address 198.18.0.1 to .3 and a
# real Quern_master on the cluster's fixed master ports; the central manager
# a master starts is the real Quern_negotiator (log/CMLog; it ends with its
# master), the schedd and startd are qw_fake_daemon (it writes down its
# starts and the orders it gets). Heartbeats every second, 2 may go missing. One private MUNGE
# service, reached by its socket from every namespace. Needs root.
#
#   scripts/failover.sh start          the three machines and their masters
#   scripts/failover.sh stop-primary   SIGSTOP to cm1's master (cm2 takes over)
#   scripts/failover.sh kill-primary   SIGKILL to cm1's master
#   scripts/failover.sh start-primary  cm1's master again (cm2 hands back)
#   scripts/failover.sh status         each machine's Quern_CM and failover lines
#   scripts/failover.sh stop           ends every process and removes the machines
#
# Each machine's files are under /tmp/quern-failover/<machine> (log/MasterLog,
# log/Quern_CM, mail/). The same set, as the tests make it:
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
  mkdir -p "$d/log" "$d/mail" "$d/comm" "$d/cm" "$d/sd" "$d/st"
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
    for (( j = 0; j < 3; j++ )); do
      echo "${names[$j]}: type = machine"
      echo "    address = $(address "$j")"
      echo "    central_manager = ${roles[$j]}"
      echo "    run_schedd = true"
    done
  } > "$d/quern.cfg"
  echo "listen=$(address "$i"):9605" > "$d/sd/behaviour"
  echo "listen=$(address "$i"):9611" > "$d/st/behaviour"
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

stop_all() {
  local i pid l
  for i in 0 1 2; do
    pid=$(master_pid "$i")
    [ -z "$pid" ] || kill -KILL "$pid" 2>/dev/null || true
    # The central manager ends by itself once its master is gone.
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

[ $# -ge 1 ] || usage
[ "$(id -u)" -eq 0 ] || { echo "scripts/failover.sh needs root (network namespaces, Quern_master)" >&2; exit 1; }
case $1 in
  start)
    [ -f "$top/cm1/master.pid" ] && { echo "a set runs already; scripts/failover.sh stop first" >&2; exit 1; }
    for p in Quern_master Quern_negotiator qw_fake_daemon; do
      [ -x "$bin/$p" ] || { echo "$bin/$p is missing: run scripts/build.sh first" >&2; exit 1; }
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
  stop-primary) kill -STOP "$(master_pid 0)"; echo "cm1's master stopped" ;;
  kill-primary) kill -KILL "$(master_pid 0)"; echo "cm1's master killed" ;;
  start-primary) start_master 0 ;;
  status)
    for i in 0 1 2; do
      d=$top/${names[$i]}
      echo "== ${names[$i]}: Quern_CM = $(cat "$d/log/Quern_CM" 2>/dev/null || echo '(none)')"
      grep -E "will become an active|will return to stand-by|NOT receiving heartbeat|Switching central manager" \
        "$d/log/MasterLog" 2>/dev/null | tail -n 5 || true
    done
    ;;
  stop) stop_all ;;
  *) usage ;;
esac
