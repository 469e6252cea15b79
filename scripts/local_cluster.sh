# The local cluster of the example configuration (sourced by scripts/main.sh
# and scripts/cluster.sh): its ports, directories and logs under
# /tmp/quern-example, and what the simulated peers the master starts there
# do, read from the directory the master gives each after -C. Needs $bin
# (the build's programs).
#
# prepare_local_cluster   makes the directories, links BIN to the build,
#                         empties the logs and writes the peers' options;
#                         sets local, log, here, steps, submitted_steps
# local_cluster_pids      prints "PID PROGRAM" for each process of a local
#                         cluster of the example that runs (its master,
#                         central manager and simulated peers), from this
#                         checkout or another: they share its directory
#                         and ports
# The value of keyword in stanza of an administration file ("" for none).
stanza_value() {
  awk -v stanza="$2" -v key="$3" '
    /^[^[:space:]#][^:]*:[[:space:]]*type[[:space:]]*=/ { inside = ($1 == stanza ":") }
    inside && $1 == key && $2 == "=" { print $3; exit }' "$1"
}
# The value of a keyword of a configuration file ("" for none).
config_value() {
  awk -v key="$2" '$1 == key && $2 == "=" { print $3; exit }' "$1"
}

local_cluster_pids() {
  local p pid exe
  for p in /proc/[0-9]*; do
    pid=${p#/proc/}
    exe=$(readlink "$p/exe" 2>/dev/null) || continue
    case ${exe##*/} in
      Quern_master|Quern_negotiator|qw_sim_schedd|qw_sim_startd) ;;
      *) continue ;;
    esac
    # Started with the example's configuration (the master passes its
    # environment on to its daemons); another cluster's do not count.
    tr '\0' '\n' < "$p/environ" 2>/dev/null | grep -qx -- 'QW_CONFIG=.*/examples/quern\.cfg' ||
      continue
    echo "$pid ${exe##*/}"
  done
}

prepare_local_cluster() {
  # The ports as the example configuration gives them: node01 runs the
  # schedd and the one startd that plays every machine.
  cm_port=$(config_value examples/quern.cfg CM_PORT)
  collector_port=$(config_value examples/quern.cfg COLLECTOR_PORT)
  schedd_port=$(stanza_value examples/quern_admin.cfg node01 schedd_port)
  startd_port=$(stanza_value examples/quern_admin.cfg node01 startd_port)
  local=/tmp/quern-example
  log=$local/log
  here=$(pwd)
  # The directories the master and its daemons use; the communication
  # directory must be open to every user.
  mkdir -p "$log" "$local/comm" "$local/spool" "$local/execute" "$local/schedd" "$local/startd"
  chmod 1777 "$local/comm"
  rm -f "$local/bin"
  ln -s "$here/$bin" "$local/bin"
  for f in MasterLog CMLog ScheddLog StartdLog; do : > "$log/$f"; done
  # A new cluster: no mail, no history and an empty job queue (a restart
  # with qwctl stop and start keeps the schedd's queue in its spool).
  rm -rf "$local/spool/mail" "$local/spool/history" "$local/spool/job_queue"

  jobs=$(grep -v '^\s*#' examples/jobs.sim | grep -v '^\s*$' | paste -sd';')
  steps=0
  while IFS= read -r line; do
    n=$(sed -n 's/.*steps=\([0-9]*\).*/\1/p' <<< "$line")
    steps=$(( steps + ${n:-1} ))
  done < <(grep -v '^\s*#' examples/jobs.sim | grep -v '^\s*$')
  # The user's job command files: a file without step lines is one step.
  submitted_steps=0
  for f in examples/jobs/*.jcf; do
    n=$(grep -c '^\[step' "$f" || true)
    submitted_steps=$(( submitted_steps + (n > 0 ? n : 1) ))
  done
  steps=$(( steps + submitted_steps ))

  # What the simulated peers do, read from the directory the master gives each
  # after -C. The schedd takes the jobs users submit and numbers them from 101,
  # after those of jobs.sim.
  echo "--name node01 --cm 127.0.0.1:$cm_port --listen $schedd_port" \
       "--startd 127.0.0.1:$startd_port --log $log/ScheddLog --stay" \
       "--munge-socket $local/munge.socket --spool $local/spool --fair-share" \
       "--submissions --first-job 101 --config $here/examples/quern.cfg" \
       "reset jobnew $jobs waitruns $steps 120" > "$local/schedd/options"
  # The startd plays node02 to node08, and their masters too: the master of
  # node01 tells every machine's master of the central manager.
  masters=
  for m in node02 node03 node04 node05 node06 node07 node08; do
    masters="$masters --master $m=$(stanza_value examples/quern_admin.cfg $m master_port)"
  done
  echo "--cm 127.0.0.1:$collector_port --machines $here/examples/machines.sim" \
       "--listen $startd_port --interval 2000 --log $log/StartdLog" \
       "--schedd 127.0.0.1:$schedd_port$masters" \
       "--munge-socket $local/munge.socket" > "$local/startd/options"
}
