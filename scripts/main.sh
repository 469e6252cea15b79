#!/usr/bin/env bash
# The main job: a local cluster on loopback under its master. Quern_master
# runs (as root) with the example configuration (examples/quern.cfg) as the
# master of node01 and starts the daemons that belong there: Quern_negotiator,
# a simulated schedd (node01) that sends the jobs of examples/jobs.sim, runs
# what the central manager starts and reports back, and a simulated startd
# that plays the eight machines of examples/machines.sim. Each step's state
# changes are shown as the central manager logs them. Then the user's road:
# qwsubmit hands the job command files of examples/jobs/ to the schedd,
# which numbers each job and sends it on to the central manager; the
# pipeline goes with -s, and that qwsubmit waits until each of its steps has
# sent its notice of completion. At the end a summary: how many steps ran
# (those submitted with qwsubmit among them), where, and how long the
# dispatch cycles took. The master ends its daemons and itself at the end or
# on Ctrl-C. The logs stay in /tmp/quern-example/log (MasterLog, CMLog,
# ScheddLog, StartdLog). Every conversation is authenticated: a private
# MUNGE service with a key of its own serves the run at the socket the
# example configuration names.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/wait_daemon.sh
dir=${QW_BUILD_DIR:-build}
bin=$dir/bin
for p in Quern_master Quern_negotiator qw_sim_schedd qw_sim_startd qwsubmit qwq qwstatus qwclass qwstepnotify qwmkres qwchres qwqres qwrmres qwsummary; do
  [ -x "$bin/$p" ] || { scripts/build.sh programs; break; }
done
if [ "$(id -u)" -ne 0 ]; then
  echo "scripts/main.sh: Quern_master runs only as root; run this as root (or with sudo)." >&2
  exit 1
fi

. scripts/local_cluster.sh
# Its directory and ports are those of scripts/cluster.sh: a local cluster
# that runs keeps them, and its logs.
running=$(local_cluster_pids)
if [ -n "$running" ]; then
  echo "scripts/main.sh: a local cluster of the example runs already:" $(echo "$running" | awk '{ printf "%s (pid %s) ", $2, $1 }') >&2
  echo "scripts/main.sh: nothing was started; stop it first (scripts/cluster.sh stop)" >&2
  exit 1
fi
prepare_local_cluster
master=
tailer=
waiter=
cleanup() {
  trap - INT TERM
  [ -n "$tailer" ] && kill "$tailer" 2>/dev/null || true
  [ -n "$waiter" ] && kill "$waiter" 2>/dev/null || true
  if [ -n "$master" ] && kill -0 "$master" 2>/dev/null; then
    # The master ends its daemons in order, then itself.
    kill -TERM "$master" 2>/dev/null || true
    for _ in $(seq 200); do kill -0 "$master" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$master" 2>/dev/null || true
  fi
  # Before the wait for every child, which the service is one of.
  stop_private_munge
  wait 2>/dev/null || true
}
. scripts/munge.sh
trap cleanup EXIT
trap 'echo "interrupted" >&2; exit 130' INT TERM

# The lines of a simulated peer's log without their time stamps.
peer_lines() {
  sed -E 's/^[0-9]{2}\/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3} //' "$1"
}

# Waits up to $2 seconds for a line matching $3 in file $1.
wait_for() {
  local deadline=$(( $(date +%s) + $2 ))
  until grep -q -- "$3" "$1" 2>/dev/null; do
    [ "$(date +%s)" -lt "$deadline" ] || { echo "no \"$3\" in $1 after $2 s" >&2; return 1; }
    if [ -n "$master" ] && ! kill -0 "$master" 2>/dev/null; then
      echo "the master ended; see $log/MasterLog" >&2; return 1
    fi
    sleep 0.2
  done
}

# Waits up to $3 seconds until file $1 holds more than $4 lines matching $2.
wait_for_count() {
  local deadline=$(( $(date +%s) + $3 ))
  until [ "$(grep -c -- "$2" "$1" 2>/dev/null || true)" -gt "$4" ]; do
    [ "$(date +%s)" -lt "$deadline" ] || return 0
    sleep 0.2
  done
}

start_private_munge "$local/munge.socket"
echo "== local cluster under Quern_master: central manager on 127.0.0.1:$cm_port, logs in $log"
QW_CONFIG=$here/examples/quern.cfg QW_QUERN_CFG=$here/examples/quern_master.cfg \
  QW_MACHINE_NAME=node01 "$bin/Quern_master" -f > "$log/master.out" 2>&1 &
master=$!
wait_for_daemon "$log/CMLog" 30 "listening on TCP port $cm_port" "$master" ||
  { echo "see $log/CMLog and $log/MasterLog" >&2; exit 1; }
grep -o '"\?Quern_[a-z]*"\? started, pid = [0-9]*' "$log/MasterLog" | sed 's/^/master: /' || true

# The state changes, as they happen.
tail -n +1 -F "$log/CMLog" 2>/dev/null | grep --line-buffered -o "QW: Step .*: state change.*" &
tailer=$!

# The user's road: qwsubmit hands each job command file to the schedd; the
# pipeline's qwsubmit waits (-s) until its four steps have told it they ended.
wait_for "$log/ScheddLog" 30 " reply reset"
# The commands speak as node01, the machine of the example cluster they run on.
export QW_CONFIG=$here/examples/quern.cfg QW_MACHINE_NAME=node01
echo "== qwsubmit"
for f in examples/jobs/*.jcf; do
  [ "$f" = examples/jobs/pipeline.jcf ] && continue
  "$bin/qwsubmit" "$f"
done
"$bin/qwsubmit" -s examples/jobs/pipeline.jcf > "$log/qwsubmit-s.out" 2>&1 &
waiter=$!
# What the user sees of their jobs while they wait and run.
echo "== qwq -u $(id -un)"
"$bin/qwq" -u "$(id -un)" || echo "qwq ended with status $?"
# Why a step that waits does not run yet, as the central manager last saw it.
waiting=$("$bin/qwq" -u "$(id -un)" 2>/dev/null | awk '$5 == "I" && !id { id = $1 } END { print id }' || true)
if [ -n "$waiting" ]; then
  echo "== qwq -s $waiting"
  "$bin/qwq" -s "$waiting" || echo "qwq -s ended with status $?"
fi
# Everything known of one of their steps: its long listing.
first=$("$bin/qwq" -u "$(id -un)" 2>/dev/null | awk 'NR > 2 && $1 ~ /\./ { print $1; exit }' || true)
if [ -n "$first" ]; then
  echo "== qwq -l $first"
  "$bin/qwq" -l "$first" || echo "qwq -l ended with status $?"
fi
# The machines as the central manager sees them, with the tasks they run:
# once the first step runs, every machine has reported.
wait_for "$log/CMLog" 60 "Starting(cur)->Running(new)"
# The machines report every 2 seconds: the next round shows the tasks.
rounds=$(grep -c 'reports delivered' "$log/StartdLog" || true)
wait_for_count "$log/StartdLog" "reports delivered" 10 "$rounds"
echo "== qwstatus"
"$bin/qwstatus" || echo "qwstatus ended with status $?"
# The classes with their free and most slots.
echo "== qwclass"
"$bin/qwclass" || echo "qwclass ended with status $?"

# A reservation of node08 for an hour from an hour on, made at the schedd,
# seen by everyone, made longer and removed again by its owner.
start=$(date -d '+1 hour' +'%m/%d/%Y %H:%M')
echo "== qwmkres -t $start -d 60 -h node08"
made=$("$bin/qwmkres" -t $start -d 60 -h node08) || echo "qwmkres ended with status $?"
echo "$made"
rid=$(echo "$made" | sed -n 's/.*reservation \([^ ]*\) has been.*/\1/p')
if [ -n "$rid" ]; then
  echo "== qwchres -d +30 -R $rid"
  "$bin/qwchres" -d +30 -R "$rid" || echo "qwchres ended with status $?"
  echo "== qwqres"
  "$bin/qwqres" || echo "qwqres ended with status $?"
  echo "== qwrmres -R $rid"
  "$bin/qwrmres" -R "$rid" || echo "qwrmres ended with status $?"
fi

wait_for "$log/ScheddLog" 180 " reply waitruns"
waited=0
wait "$waiter" || waited=$?
waiter=
cat "$log/qwsubmit-s.out"
sleep 0.5
# The accounting of the steps that ended, from the schedd's history.
echo "== qwsummary"
"$bin/qwsummary" || echo "qwsummary ended with status $?"
# The orderly end, as an administrator asks it: qwctl stop makes the master
# end the schedd, the startd (which counts its overcommits as it ends) and
# the central manager, then itself.
echo "== qwctl stop"
"$bin/qwctl" stop || { echo "qwctl stop ended with status $?; ending the master by signal" >&2;
                       kill -TERM "$master"; }
for _ in $(seq 300); do kill -0 "$master" 2>/dev/null || break; sleep 0.1; done
kill "$tailer" 2>/dev/null || true
tailer=

echo
echo "== summary"
ran=$(peer_lines "$log/ScheddLog" | grep -c '^run ' || true)
echo "steps sent: $steps ($submitted_steps of them submitted with qwsubmit), ran to completion: $ran"
echo "jobs submitted with qwsubmit:"
peer_lines "$log/ScheddLog" | grep '^submitted ' | awk '{ printf "  %-12s %d step(s)\n", $2, $4 }'
echo "qwsubmit -s ended with status $waited after its steps' notices"
echo "steps per machine:"
peer_lines "$log/ScheddLog" | grep '^run ' | sed 's/.* on \([^ ]*\) .*/\1/' | tr ',' '\n' | sort | uniq -c |
  awk '{ printf "  %-8s %d\n", $2, $1 }'
grep -o 'Do_hard_dispatching_time = [0-9.]*' "$log/CMLog" | awk '{ s = $3; n++; t += s; if (s > m) m = s }
  END { if (n) printf "dispatch cycles: %d, %.6f s in all, longest %.6f s\n", n, t, m;
        else print "dispatch cycles: none logged" }'
grep -ho 'overcommits [0-9]*' "$log/StartdLog" | tail -1 |
  sed 's/overcommits /times a machine held more than it has: /' || true
restarts=$(grep -c 'attempting to restart' "$log/MasterLog" || true)
echo "daemon restarts by the master: $restarts"
grep -q 'ending with status 0' "$log/MasterLog" && echo "the master ended in order" ||
  echo "the master did not log its orderly end; see $log/MasterLog" >&2
[ "$ran" -eq "$steps" ] || { echo "not every step ran; see $log" >&2; exit 1; }
[ "$waited" -eq 0 ] || { echo "qwsubmit -s did not end well; see $log/qwsubmit-s.out" >&2; exit 1; }
