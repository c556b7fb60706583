#!/usr/bin/env bash
# Builds everything if needed, starts the local subscription server with its
# demo data on a free loopback port, and runs a realistic session of the
# orvel-subscription command against it in a scratch install root. The
# host's /etc and /usr/share are never touched: every command runs with
# --root. The server is stopped and the scratch root removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh

BUILD=${BUILD_DIR:-build}
export CCACHE_BASEDIR="$PWD"
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVEL_BUILD_TESTS=ON >/dev/null
# The demo needs the library, the command and the local server; the test
# suites are left to scripts/test.sh.
cmake --build "$BUILD" -j"$(nproc)" --target orvel-subscription-cli orvel-test-server

COMMAND="$PWD/$BUILD/cli/orvel-subscription"
SERVER="$PWD/$BUILD/server/orvel-test-server"
WORK=$(mktemp -d)
ROOT="$WORK/root"
SERVER_PID=""

cleanup() {
    if [[ -n $SERVER_PID ]]; then
        kill "$SERVER_PID" 2>/dev/null || true
        wait "$SERVER_PID" 2>/dev/null || true
    fi
    rm -rf "$WORK"
}
trap cleanup EXIT

# The demo host's product certificates come from the server's data set, as
# if the products had been installed in the image.
mkdir -p "$ROOT"
"$SERVER" --data server/demo/demo.yaml --workdir "$WORK/server" \
    --product-certs-out "$ROOT/usr/share/orvel-subscription" >"$WORK/server.out" 2>"$WORK/server.log" &
SERVER_PID=$!
for _ in $(seq 1 100); do
    grep -q '^READY ' "$WORK/server.out" 2>/dev/null && break
    kill -0 "$SERVER_PID" 2>/dev/null || { cat "$WORK/server.log" >&2; exit 1; }
    sleep 0.2
done
READY=$(grep '^READY ' "$WORK/server.out") || { echo "the server did not start" >&2; exit 1; }
PORT=$(sed -n 's/.* port=\([0-9]*\).*/\1/p' <<<"$READY")
CA=$(sed -n 's/.* ca=\([^ ]*\).*/\1/p' <<<"$READY")

# A fresh host image: the server's CA where the library trusts it, a
# configuration that points at the server, and a machine id.
mkdir -p "$ROOT/etc/orvel-subscription" "$ROOT/usr/share/orvel-subscription/ca"
cp "$CA" "$ROOT/usr/share/orvel-subscription/ca/ca-candlepin-root.crt"
cat >"$ROOT/etc/orvel-subscription/common.yaml" <<YAML
server:
  baseurl: https://localhost
  port: $PORT
content:
  base_url: https://localhost:$PORT/content
YAML
# apt's configuration directory in the image: the library writes apt's
# repository definitions there (and dnf's only where /etc/yum.repos.d exists).
mkdir -p "$ROOT/etc/apt/sources.list.d" "$ROOT/etc/apt/apt.conf.d"
od -An -N16 -tx1 /dev/urandom | tr -d ' \n' >"$ROOT/etc/machine-id"

bold=""
plain=""
if [[ -t 1 ]]; then
    bold=$(tput bold 2>/dev/null || true)
    plain=$(tput sgr0 2>/dev/null || true)
fi

# Shows a step, then the command as a user types it (without the --root
# that keeps the demo away from the host) and what it prints. Exit codes
# other than 0 are shown, not fatal.
step() {
    echo
    echo "${bold}== $1${plain}"
}
show() {
    echo "${bold}# orvel-subscription $*${plain}"
    local rc=0
    "$COMMAND" --root "$ROOT" "$@" || rc=$?
    [[ $rc -eq 0 ]] || echo "(exit code $rc)"
}

echo "Local subscription server on https://localhost:$PORT (demo data: server/demo/demo.yaml)"
echo "Scratch host root: $ROOT (every command below runs with --root $ROOT)"

step "Is this host registered?"
show status

step "Register as alice; the password is read from standard input (no terminal here)"
echo "${bold}# printf 'alice-demo-pass\\n' | orvel-subscription register --username alice${plain}"
printf 'alice-demo-pass\n' | "$COMMAND" --root "$ROOT" register --username alice
show --json status
show identity --server

step "What the server offers this host"
show list --available
show list --available --matches 'qxdb*'

step "Attach one pool: QXSE extended, which also covers QXSE base"
POOL=$("$COMMAND" --root "$ROOT" list --available | awk '$2 == "7002" { print $1; exit }')
show attach --pool "$POOL"

step "Attach a pool for every installed product"
show attach --auto

step "Installed products and consumed entitlements"
show list --installed
show list --consumed

step "Export the host's description for an offline server"
show export --archive "$WORK/host-export.tar.gz"
echo "${bold}# tar tzf host-export.tar.gz${plain}"
tar tzf "$WORK/host-export.tar.gz" 2>/dev/null

step "Give one entitlement back"
SERIAL=$("$COMMAND" --root "$ROOT" list --consumed | awk 'NR == 2 { print $1 }')
show remove --serial "$SERIAL"
show list --consumed

step "Give back everything that is left, with one request"
show remove --all

step "Unregister"
show unregister
show status

step "Register with the organisation's activation key: no user, no password; the key's pools come attached"
show register --org acme --activationkey web-servers
show list --consumed
show repos --list
show unregister

step "Organisation-wide content access: initech gives every host all of its content, no attaching"
show register --org initech --activationkey all-content
show identity
show attach --auto
show repos --list
echo "${bold}# cat /etc/apt/sources.list.d/orvel-subscription.sources${plain}"
cat "$ROOT/etc/apt/sources.list.d/orvel-subscription.sources"

step "The real apt fetches through the files the command wrote"
# apt runs on this machine, not in the image, so the paths the files name
# ("/etc/...") are taken below the scratch root, as a chroot into it would
# see them; apt keeps its own state in a scratch directory, never the host's.
# Its downloaders stay root: the certificate's key is root's alone.
APT="$WORK/apt"
mkdir -p "$APT/etc/apt/sources.list.d" "$APT/etc/apt/apt.conf.d" "$APT/etc/apt/preferences.d" \
    "$APT/var/lib/apt/lists/partial" \
    "$APT/var/cache/apt/archives/partial" "$APT/var/lib/dpkg" "$APT/download"
: >"$APT/var/lib/dpkg/status"
cat >"$APT/apt.conf" <<CONF
Dir "$APT/";
Dir::State::status "$APT/var/lib/dpkg/status";
Debug::NoLocking "true";
APT::Sandbox::User "root";
CONF
sed -e "s# /etc/# $ROOT/etc/#g" -e "s# /usr/# $ROOT/usr/#g" "$ROOT/etc/apt/sources.list.d/orvel-subscription.sources" \
    >"$APT/etc/apt/sources.list.d/orvel-subscription.sources"
sed -e "s#\"/etc/#\"$ROOT/etc/#g" -e "s#\"/usr/#\"$ROOT/usr/#g" "$ROOT/etc/apt/apt.conf.d/90orvel-subscription" \
    >"$APT/etc/apt/apt.conf.d/90orvel-subscription"
echo "${bold}# apt-get update${plain}"
(cd "$APT/download" && APT_CONFIG="$APT/apt.conf" apt-get -q update) || echo "(apt-get update failed)"
echo "${bold}# apt-get download qxse-hello${plain}"
(cd "$APT/download" && APT_CONFIG="$APT/apt.conf" apt-get -q download qxse-hello && ls -l) ||
    echo "(apt-get download failed)"
show unregister

echo
echo "Demo finished; the server is stopped and $WORK removed."
