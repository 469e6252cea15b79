#!/usr/bin/env bash
# Installs the Debian packages the build needs, when any is missing.
set -euo pipefail
# clang and its runtime libraries build the fuzz targets (scripts/fuzz.sh); the
# ODBC driver manager and drivers serve the configuration database, and the
# PostgreSQL server is started by its test.
packages=(cmake g++ make pkg-config libtirpc-dev munge libmunge-dev libssl-dev googletest libgtest-dev libgmock-dev libbenchmark-dev libc-bin iproute2
  clang libclang-rt-14-dev
  unixodbc-dev odbcinst libsqliteodbc odbc-postgresql postgresql)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y "${missing[@]}"
fi
