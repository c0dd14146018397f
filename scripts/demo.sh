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

exec build/wine-run "$demo" "$@"
