#!/usr/bin/env bash
# The main job: the central manager Quern_negotiator in the foreground, on
# loopback, with the example configuration (examples/quern.cfg). Its log goes
# to the example's CM_LOG, /tmp/quern-example/log/CMLog; pass -l - to see it on
# the terminal instead. Further arguments go to the daemon (see "Daemon command
# line" in docs/configuration.md). Ctrl-C (SIGINT) or SIGTERM ends it in order.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${QW_BUILD_DIR:-build}
[ -x "$dir/bin/Quern_negotiator" ] || scripts/build.sh
echo "Quern_negotiator: example configuration, log in /tmp/quern-example/log/CMLog" >&2
exec "$dir/bin/Quern_negotiator" -f examples/quern.cfg -b 127.0.0.1 "$@"
