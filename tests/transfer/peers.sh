#!/usr/bin/env bash
# Starts and stops the transfer tests' servers (peers.py) for CTest's
# fixture and for the benchmarks (scripts/bench.sh):
#
#   peers.sh start <dir> [<certificate dir>]   returns once they listen
#   peers.sh stop <dir>                        returns once they have ended,
#                                              with <dir> removed
#
# The servers run on Debian's python3, which has python3-pyftpdlib,
# whatever python3 comes first in PATH.
#
# The tests run as Windows programs under Wine and cannot start Linux
# processes themselves, so the fixture starts the servers before them and
# they read the ports from <dir>/peers.txt (through Wine's Z: drive).
set -euo pipefail

here="$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")"
action="$1"
dir="$2"

# Ends the servers, waits (up to 10 s, then kills them) until they have,
# and removes everything start made, the ports file above all: a port file
# left behind would name servers that are gone.
stop() {
  if [ -f "$dir/peers.pid" ]; then
    local pid
    pid="$(cat "$dir/peers.pid")"
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -9 "$pid" 2>/dev/null || true
  fi
  rm -rf "$dir"
}

case "$action" in
  start)
    stop
    mkdir -p "$dir"
    # Its own session and no terminal or pipe of CTest's: CTest waits for
    # the fixture's output to close.
    setsid /usr/bin/python3 "$here/peers.py" "$dir" "${3:-}" </dev/null >"$dir/peers.log" 2>&1 &
    echo $! >"$dir/peers.pid"
    for _ in $(seq 300); do
      [ -f "$dir/peers.txt" ] && { cat "$dir/peers.txt"; exit 0; }
      kill -0 "$(cat "$dir/peers.pid")" 2>/dev/null || break
      sleep 0.1
    done
    echo "peers.sh: the servers did not start" >&2
    cat "$dir/peers.log" >&2
    exit 1
    ;;
  stop)
    stop
    ;;
esac
