# What the commands (demo.sh, test.sh, bench.sh) share. Sourced by them,
# after set -euo pipefail, with the repository as the working directory.

# Exits unless this runs as root: $1 is the command's name, $2 why it must.
require_root() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "$1 must run as root ($2)" >&2
    exit 1
  fi
}

# Installs what is missing (setup.sh), configures build/ and builds it: all
# of it, or what the arguments ask of cmake --build (--target ...).
build_tree() {
  bash scripts/setup.sh
  cmake -S . -B build -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-i686-mingw.cmake
  cmake --build build -j"$(nproc)" "$@"
}

# The same environment as build/wine-run, for wineserver itself.
wine_environment() {
  export WINEPREFIX="$PWD/build/wineprefix"
  export WINEARCH=win64
  export WINEDEBUG="${WINEDEBUG--all}"
  export WINEDLLOVERRIDES="mscoree=;mshtml="
}

# Stops the prefix's wineserver, which ends every Wine process of the prefix
# with it.
stop_wineserver() {
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
}

# Starts one persistent wineserver for the run and boots its session. $1 is
# what the EXIT trap runs: it must stop the server (stop_wineserver). After
# wine_environment.
start_wine_session() {
  # A server of this prefix left over from an interrupted run (for test.sh,
  # of another namespace): stop it.
  if [ -d "$WINEPREFIX" ]; then
    stop_wineserver
  fi

  # Make the prefix if it is missing, and let the server of that set-up exit,
  # so that the prefix's registry is on disk before the run's server starts.
  "$PWD/build/wine-run" cmd /c exit
  wineserver -w

  trap "$1" EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  wineserver -p

  # Boot the session of the run's server now, with its services' output in a
  # log, so that no program's output pipe is held open by them (see wine-run).
  "$PWD/build/wine-run" cmd /c exit
  export CORVANE_WINE_SESSION_BOOTED=1
}
