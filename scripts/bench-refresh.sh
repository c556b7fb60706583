#!/usr/bin/env bash
# What a timer run costs on a host where nothing changed: the requests,
# TLS handshakes and body bytes of `refresh --unattended`, counted in the
# local server's request log, after a first refresh that checked in.
# Counts, not times: any build will do (BUILD_DIR, default build).
#
#   scripts/bench-refresh.sh [--key-type rsa|ec]
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${BUILD_DIR:-build}
KEY_TYPE=rsa
while (($#)); do
    case $1 in
    --key-type) KEY_TYPE=$2; shift 2 ;;
    *) echo "usage: scripts/bench-refresh.sh [--key-type rsa|ec]" >&2; exit 2 ;;
    esac
done
# A sanitizer build reports the HTTP library's own leaks at exit.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-suppressions=$PWD/tests/cli/ubsan.supp}
CLI=$BUILD_DIR/cli/orvel-subscription
SERVER=$BUILD_DIR/server/orvel-test-server
for binary in "$CLI" "$SERVER"; do
    [ -x "$binary" ] || { echo "$binary is missing: build orvel-subscription-cli and orvel-test-server" >&2; exit 1; }
done

WORK=$(mktemp -d)
SERVER_PID=
cleanup() {
    [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null && wait "$SERVER_PID" 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT

"$SERVER" --data server/demo/demo.yaml --workdir "$WORK/server" --key-type "$KEY_TYPE" \
    --product-certs-out "$WORK/host" >"$WORK/ready" 2>"$WORK/server.log" &
SERVER_PID=$!
for _ in $(seq 100); do
    grep -q '^READY ' "$WORK/ready" 2>/dev/null && break
    kill -0 "$SERVER_PID" 2>/dev/null || { cat "$WORK/server.log" >&2; exit 1; }
    sleep 0.1
done
ready=$(grep '^READY ' "$WORK/ready")
PORT=$(sed -n 's/.* port=\([0-9]*\).*/\1/p' <<<"$ready")
CONTROL=$(sed -n 's/.* control=\([0-9]*\).*/\1/p' <<<"$ready")
TOKEN=$(sed -n 's/.* token=\([0-9a-f]*\).*/\1/p' <<<"$ready")
CA=$(sed -n 's/.* ca=\([^ ]*\).*/\1/p' <<<"$ready")
control() { # METHOD PATH
    curl -s -X "$1" -H "X-Control-Token: $TOKEN" "http://127.0.0.1:$CONTROL$2"
}

ROOT=$WORK/root
mkdir -p "$ROOT/usr/share/orvel-subscription/ca" "$ROOT/etc/orvel-subscription"
cp -r "$WORK/host/product" "$WORK/host/product-os" "$ROOT/usr/share/orvel-subscription/"
cp "$CA" "$ROOT/usr/share/orvel-subscription/ca/ca-candlepin-root.crt"
printf 'server:\n  baseurl: https://localhost\n  port: %s\n' "$PORT" >"$ROOT/etc/orvel-subscription/common.yaml"
echo 4f1c0b6a9d2e4e8fb1c3a5d7e9f0a2b4 >"$ROOT/etc/machine-id"

run() { "$CLI" --root "$ROOT" "$@" >/dev/null; }
run register --username alice --password alice-demo-pass
run attach --pool 4a1c5e0f9b2d4c7e8f1a2b3c4d5e6f01
run attach --pool 4a1c5e0f9b2d4c7e8f1a2b3c4d5e6f04
run refresh --unattended # the first one checks in

control DELETE /log >/dev/null
run refresh --unattended
control GET /log | jq -r '
    "requests: \(length), TLS handshakes: \([.[].connection] | unique | length)",
    "request bodies: \([.[].bodySize] | add) bytes, answer bodies: \([.[].replySize] | add) bytes",
    (.[] | "  \(.method) \(.endpoint): \(.status), \(.bodySize) + \(.replySize) bytes")'

# What a changed host adds: the check-in.
control DELETE /log >/dev/null
run facts --update
control GET /log | jq -r '.[] | "check-in: \(.method) \(.endpoint): \(.status), \(.bodySize) + \(.replySize) bytes"'
