# Sourced by the scripts that run daemons or tests: a private MUNGE service
# for the run, with a key made in a temporary directory and a socket of its
# own, stopped when the calling script ends.
#
#   start_private_munge SOCKET   starts it (SOCKET's directory is made open
#                                to every user, as the service wants) and
#                                exports QW_MUNGE_SOCKET=SOCKET
#   stop_private_munge           stops it; the scripts' exit traps call it

munge_pid=""
munge_dir=""

munge_program() {
  local p
  for p in "$(command -v "$1" 2>/dev/null)" "/usr/sbin/$1" "/usr/bin/$1"; do
    [ -n "$p" ] && [ -x "$p" ] && { echo "$p"; return 0; }
  done
  echo "no $1: run scripts/deps.sh" >&2
  return 1
}

start_private_munge() {
  local socket=$1 munged mungekey munge
  munged=$(munge_program munged) && mungekey=$(munge_program mungekey) &&
    munge=$(munge_program munge) || return 1
  munge_dir=$(mktemp -d /tmp/quern-munge.XXXXXX)
  mkdir -p "$(dirname "$socket")"
  chmod 755 "$(dirname "$socket")"
  "$mungekey" --create --keyfile="$munge_dir/munge.key" --bits=1024 || return 1
  "$munged" --foreground --socket="$socket" --key-file="$munge_dir/munge.key" \
    --log-file="$munge_dir/munged.log" --pid-file="$munge_dir/munged.pid" \
    --seed-file="$munge_dir/munged.seed" --num-threads=8 > "$munge_dir/munged.out" 2>&1 &
  munge_pid=$!
  local deadline=$(( $(date +%s) + 20 ))
  until "$munge" --no-input --socket="$socket" > /dev/null 2>&1; do
    if ! kill -0 "$munge_pid" 2>/dev/null || [ "$(date +%s)" -ge "$deadline" ]; then
      echo "the private MUNGE service did not start:" >&2
      cat "$munge_dir/munged.out" >&2
      return 1
    fi
    sleep 0.1
  done
  export QW_MUNGE_SOCKET=$socket
}

stop_private_munge() {
  if [ -n "$munge_pid" ]; then
    kill -TERM "$munge_pid" 2>/dev/null || true
    wait "$munge_pid" 2>/dev/null || true
    munge_pid=""
  fi
  [ -z "$munge_dir" ] || rm -rf "$munge_dir"
  munge_dir=""
}
