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

if [ "$(id -u)" -ne 0 ]; then
  echo "bench.sh must run as root (it installs packages)" >&2
  exit 1
fi

bash scripts/setup.sh

build="$repo/build"
cmake -S . -B build -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-i686-mingw.cmake
cmake --build build -j"$(nproc)" --target corvane_bench

# The same environment as build/wine-run, for wineserver itself.
export WINEPREFIX="$build/wineprefix"
export WINEARCH=win64
export WINEDEBUG="${WINEDEBUG--all}"
export WINEDLLOVERRIDES="mscoree=;mshtml="

peers="$build/transfer-peers"

# Stops what the run started: the transfer servers, then the wineserver,
# which ends every Wine process of the prefix with it.
stop_all() {
  bash tests/transfer/peers.sh stop "$peers" || true
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
}

# A server of this prefix left over from another run: stop it.
if [ -d "$WINEPREFIX" ]; then
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
fi

# Make the prefix if it is missing, and let the server of that set-up exit.
"$build/wine-run" cmd /c exit
wineserver -w

trap stop_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
wineserver -p
# Boot the session now, with its services' output in a log (see wine-run).
"$build/wine-run" cmd /c exit
export CORVANE_WINE_SESSION_BOOTED=1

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
