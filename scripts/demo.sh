#!/usr/bin/env bash
# Builds the plug-in and runs the demo under Wine.
#
#   sudo scripts/demo.sh        (as root, on Debian 12)
set -euo pipefail

repo="$(dirname "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")")"
cd "$repo"
source scripts/common.sh

require_root demo.sh "it installs packages"
build_tree

demo="build/hosts/corvane_demo.exe"
if [ ! -f "$demo" ]; then
  echo "demo.sh: $demo was not built: the demo host (target corvane_demo in hosts/) does not exist yet" >&2
  exit 1
fi

build/wine-run "$demo" "$@"

# The same session as a web page runs it: the real DLL loaded by the NPAPI
# browser host, the page in JavaScript.
host="build/hosts/npapi/corvane_npapi_host.exe"
if [ ! -f "$host" ]; then
  echo "demo.sh: $host was not built" >&2
  exit 1
fi

# The page's far ends: a TCP echo server, an HTTP server and a COM port, at
# ports the system picks. They stop on SIGTERM.
coproc SERVICES { exec python3 scripts/demo_services.py "$repo/build/wineprefix/dosdevices"; }
services_pid=$SERVICES_PID
trap 'kill "$services_pid" 2>/dev/null || true' EXIT
read -r -t 30 line <&"${SERVICES[0]}" || { echo "demo.sh: the demo's servers did not start" >&2; exit 1; }
declare -A svc
for field in $line; do svc[${field%%=*}]="${field#*=}"; done
echo "demo.sh: echo server on 127.0.0.1:${svc[echo]}, HTTP server on 127.0.0.1:${svc[http]}," \
  "COM port: ${svc[com]:-none}"

# The page learns them from a first line put before its own (on the same
# line, so that the page's line numbers stay as they are).
page="build/hosts/pages/demo.js"
mkdir -p "$(dirname "$page")"
{
  printf 'var services = { echo: %d, http: %d, file: "%s", com: "%s" }; ' \
    "${svc[echo]}" "${svc[http]}" "${svc[file]}" "${svc[com]}"
  cat hosts/pages/demo.js
} >"$page"

echo
echo "-- the plug-in in an NPAPI browser: hosts/pages/demo.js"
status=0
build/wine-run "$host" --adapter --program "Corvane CAN Driver=2.4.1" "$page" || status=$?

kill -TERM "$services_pid" 2>/dev/null || true
wait "$services_pid" || true
trap - EXIT
exit "$status"
