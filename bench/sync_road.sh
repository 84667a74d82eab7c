#!/bin/sh
# Runs the sync road benchmark, installing its peer (Debian's pgloader) first when it
# is missing. The test servers must be running with their variables exported
# (scripts/test-env start; eval "$(scripts/test-env env)").
#
#   bench/sync_road.sh [build folder, default build] [pairs]
set -eu
build=${1:-build}
[ $# -gt 0 ] && shift
if ! command -v pgloader >/dev/null 2>&1; then
  if [ "$(id -u)" -eq 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y pgloader
  else
    sudo DEBIAN_FRONTEND=noninteractive apt-get install -y pgloader
  fi
fi
exec "$build/bench/bench_sync_road" "$@"
