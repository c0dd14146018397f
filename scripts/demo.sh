#!/usr/bin/env bash
# Builds the plug-in and runs the demo under Wine.
#
#   sudo scripts/demo.sh        (as root, on Debian 12)
set -euo pipefail

repo="$(dirname "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")")"
cd "$repo"

if [ "$(id -u)" -ne 0 ]; then
  echo "demo.sh must run as root (it installs packages)" >&2
  exit 1
fi

bash scripts/setup.sh

cmake -S . -B build -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-i686-mingw.cmake
cmake --build build -j"$(nproc)"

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
echo
echo "-- the plug-in in an NPAPI browser: hosts/pages/demo.js"
exec build/wine-run "$host" --adapter --program "Corvane CAN Driver=2.4.1" hosts/pages/demo.js
