#!/usr/bin/env bash
# Builds the plug-in and runs the whole test suite under Wine.
#
#   sudo scripts/test.sh        (as root, on Debian 12)
#
# Installs what is missing (setup.sh), configures and builds into build/, and
# runs every test through CTest with one persistent wineserver for the run.
# The whole run happens in a private mount namespace of its own, so that the
# test CA can be laid over the system's CA bundle for the HTTPS tests without
# touching the machine's trust store.
#
# Environment:
#   CORVANE_TEST_JOBS   parallel tests (default: number of cores)
#   CTEST_ARGS          extra arguments for ctest, e.g. "-R serial"
set -euo pipefail

script="$(readlink -f "${BASH_SOURCE[0]}")"
repo="$(dirname "$(dirname "$script")")"
cd "$repo"
source scripts/common.sh

require_root test.sh "it installs packages and makes a mount namespace"

# Re-run this script inside a private mount namespace; everything below,
# the wineserver included, lives in it.
if [ "${CORVANE_TEST_NAMESPACE:-}" != "$$" ]; then
  exec env CORVANE_TEST_NAMESPACE='' unshare --mount --propagation private \
    bash -c 'export CORVANE_TEST_NAMESPACE=$$; exec bash "$0" "$@"' "$script" "$@"
fi

build="$repo/build"
jobs="${CORVANE_TEST_JOBS:-$(nproc)}"

# Lays a CA bundle holding the system CAs plus the test CA over
# /etc/ssl/certs/ca-certificates.crt, inside this namespace only. Wine's
# WinINet reads that file when a process starts, so this must happen before
# the first Wine process of the run.
#
# The CA and two certificates for the DNS name localhost go to
# build/test-ca: localhost.pem, signed by the test CA (trusted), and
# untrusted.pem, signed by a CA that is in no bundle.
prepare_test_ca() {
  local ca="$build/test-ca"
  mkdir -p "$ca"
  if [ ! -f "$ca/localhost.pem" ] || [ ! -f "$ca/untrusted.pem" ]; then
    local name
    for name in ca other-ca; do
      openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=Corvane Tessline test $name" \
        -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
        -keyout "$ca/$name.key" -out "$ca/$name.pem" 2>/dev/null
    done
    printf 'subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >"$ca/server.ext"
    local signer
    for name in localhost untrusted; do
      signer=ca
      [ "$name" = untrusted ] && signer=other-ca
      openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" \
        -keyout "$ca/$name.key" -out "$ca/$name.csr" 2>/dev/null
      openssl x509 -req -in "$ca/$name.csr" -CA "$ca/$signer.pem" -CAkey "$ca/$signer.key" \
        -CAcreateserial -days 3650 -extfile "$ca/server.ext" -out "$ca/$name.pem" 2>/dev/null
    done
  fi
  local system=/etc/ssl/certs/ca-certificates.crt
  cat "$system" "$ca/ca.pem" >"$ca/bundle.crt"
  mount --bind "$ca/bundle.crt" "$system"
}

# Lays a hosts file over /etc/hosts, inside this namespace only, that adds a
# name with two loopback addresses for the socket tests' connect through a
# host whose first address refuses.
prepare_test_hosts() {
  { cat /etc/hosts; printf '127.0.0.3 corvane-multihome.test\n127.0.0.1 corvane-multihome.test\n'; } >"$build/test-hosts"
  mount --bind "$build/test-hosts" /etc/hosts
}

ctest_pid=

# Stops the run: ctest if it is still going, then the wineserver.
stop_run() {
  if [ -n "$ctest_pid" ] && kill -0 "$ctest_pid" 2>/dev/null; then
    kill "$ctest_pid" 2>/dev/null || true
    wait "$ctest_pid" 2>/dev/null || true
  fi
  stop_wineserver
}

build_tree

wine_environment

prepare_test_ca
prepare_test_hosts

start_wine_session stop_run

# ctest runs in the background so that a TERM or INT to this script is
# handled at once (bash runs traps only between commands, or during wait).
status=0
# shellcheck disable=SC2086  # CTEST_ARGS is split on purpose
ctest --test-dir build --output-on-failure --no-tests=error -j"$jobs" ${CTEST_ARGS:-} &
ctest_pid=$!
wait "$ctest_pid" || status=$?

if [ "$status" -ne 0 ]; then
  echo "test.sh: tests failed (ctest exit code $status)" >&2
fi
exit "$status"
