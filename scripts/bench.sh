#!/usr/bin/env bash
# Builds the benchmarks and runs them under Wine, with the servers and
# terminals they need:
#
#   sudo scripts/bench.sh [group]   (as root, on Debian 12)
#
# group picks the benchmark groups whose name contains it (framework, util,
# socket, transfer, serial, can); without it every group runs. The
# benchmark starts its COM port's pseudo-terminal itself; this script starts
# the transfer servers (tests/transfer/peers.sh) and stops them at the end,
# with the run's wineserver. Exits non-zero when a figure failed: the table
# then says what failed and prints no figure for it.
#
# Not at the same time as scripts/test.sh in the same build tree: both use
# its Wine prefix, its wineserver and its transfer servers' folder.
set -euo pipefail

repo="$(dirname "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")")"
cd "$repo"
source scripts/common.sh

require_root bench.sh "it installs packages"
build_tree --target corvane_bench
build="$repo/build"

wine_environment

peers="$build/transfer-peers"

# Stops what the run started: the transfer servers, then the wineserver.
stop_all() {
  bash tests/transfer/peers.sh stop "$peers" || true
  stop_wineserver
}

start_wine_session stop_all

bash tests/transfer/peers.sh start "$peers" >/dev/null

# The benchmark runs in the background so that a TERM or INT to this script
# is handled at once (bash runs traps only between commands, or during wait).
status=0
(cd "$build/tests/bench" && exec "$build/wine-run" ./corvane_bench.exe "$@") &
wait $! || status=$?
if [ "$status" -ne 0 ]; then
  echo "bench.sh: the benchmark failed (exit code $status)" >&2
fi
exit "$status"
