#!/usr/bin/env bash
# Runs `identity --server` against the local server's flood fault again and
# again, cycling through every framing of the flood, and counts the runs that
# did not end with the refusal an administrator should read: crashes (a
# signal, or a sanitizer's report), hangs, and any other outcome. The server
# runs on a free loopback port with its own temporary work directory, the
# command in a temporary install root registered at it; all is removed at
# the end.
#
#   scripts/flood-loop.sh [--runs N] [--build DIR] [--framings "length eof ..."] [--keep]
#
# The build directory must hold orvel-subscription and orvel-test-server
# (targets orvel-subscription-cli and orvel-test-server); a sanitizer build
# reports what it finds in the command's error output, which counts as a
# crash. Exits 0 only when every run ended with the refusal.
set -euo pipefail
cd "$(dirname "$0")/.."

RUNS=1000
BUILD=build
FRAMINGS="length eof chunked one-chunk headers"
KEEP=0
while (($#)); do
    case $1 in
    --runs) RUNS=$2; shift 2 ;;
    --build) BUILD=$2; shift 2 ;;
    --framings) FRAMINGS=$2; shift 2 ;;
    --keep) KEEP=1; shift ;;
    *) echo "usage: scripts/flood-loop.sh [--runs N] [--build DIR] [--framings \"length eof ...\"] [--keep]" >&2
       exit 2 ;;
    esac
done

case $BUILD in /*) ;; *) BUILD="$PWD/$BUILD" ;; esac
COMMAND="$BUILD/cli/orvel-subscription"
SERVER="$BUILD/server/orvel-test-server"
for binary in "$COMMAND" "$SERVER"; do
    [ -x "$binary" ] || { echo "flood-loop.sh: $binary is missing: build the targets orvel-subscription-cli and" \
                               "orvel-test-server in $BUILD" >&2; exit 2; }
done
command -v curl >/dev/null || { echo "flood-loop.sh: curl is missing (scripts/deps.sh installs it)" >&2; exit 2; }

WORK=$(mktemp -d)
SERVER_PID=""
cleanup() {
    if [ -n "$SERVER_PID" ]; then
        kill "$SERVER_PID" 2>/dev/null || true
        wait "$SERVER_PID" 2>/dev/null || true
    fi
    if ((KEEP)); then
        echo "kept: $WORK" >&2
    else
        rm -rf "$WORK"
    fi
}
trap cleanup EXIT

# A sanitizer build reports leaks and undefined behaviour as the test suite
# allows them; its report in the error output is what counts.
export LSAN_OPTIONS="suppressions=$PWD/tests/cli/lsan.supp"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$PWD/tests/cli/ubsan.supp"

"$SERVER" --data server/demo/demo.yaml --workdir "$WORK/server" --key-type ec >"$WORK/server.out" \
    2>"$WORK/server.log" &
SERVER_PID=$!
for _ in $(seq 1 300); do
    grep -q '^READY ' "$WORK/server.out" 2>/dev/null && break
    kill -0 "$SERVER_PID" 2>/dev/null || { cat "$WORK/server.log" >&2; exit 1; }
    sleep 0.1
done
ready=$(grep '^READY ' "$WORK/server.out") || { echo "flood-loop.sh: the server did not start" >&2; exit 1; }
PORT=$(sed -n 's/.* port=\([0-9]*\).*/\1/p' <<<"$ready")
CONTROL=$(sed -n 's/.* control=\([0-9]*\).*/\1/p' <<<"$ready")
TOKEN=$(sed -n 's/.* token=\([^ ]*\).*/\1/p' <<<"$ready")
CA=$(sed -n 's/.* ca=\([^ ]*\).*/\1/p' <<<"$ready")

control() { # METHOD PATH [BODY]
    curl -sS --fail -X "$1" -H "X-Control-Token: $TOKEN" -H "Content-Type: application/json" \
        ${3:+--data "$3"} "http://127.0.0.1:$CONTROL$2"
}

ROOT="$WORK/root"
mkdir -p "$ROOT/etc/orvel-subscription" "$ROOT/usr/share/orvel-subscription/ca"
cp "$CA" "$ROOT/usr/share/orvel-subscription/ca/ca-candlepin-root.crt"
printf 'server:\n  baseurl: https://localhost\n  port: %s\n' "$PORT" >"$ROOT/etc/orvel-subscription/common.yaml"
printf '4f1c0b6a9d2e4e8fb1c3a5d7e9f0a2b4\n' >"$ROOT/etc/machine-id"
"$COMMAND" --root "$ROOT" register --username alice --password alice-demo-pass >"$WORK/register.out" 2>&1 || {
    cat "$WORK/register.out" >&2
    echo "flood-loop.sh: registration at the local server failed" >&2
    exit 1
}

read -r -a framings <<<"$FRAMINGS"
declare -A crashes=() hangs=() others=() runs=()
for framing in "${framings[@]}"; do crashes[$framing]=0; hangs[$framing]=0; others[$framing]=0; runs[$framing]=0; done
total_crashes=0
total_hangs=0
total_others=0
start=$(date +%s)

for ((i = 0; i < RUNS; i++)); do
    framing=${framings[i % ${#framings[@]}]}
    control DELETE /faults >/dev/null
    control POST /faults "{\"endpoint\":\"consumer\",\"kind\":\"flood\",\"framing\":\"$framing\",\"times\":1}" >/dev/null
    status=0
    timeout --kill-after=10 120 "$COMMAND" --root "$ROOT" identity --server >"$WORK/run.out" 2>"$WORK/run.err" ||
        status=$?
    runs[$framing]=$((runs[$framing] + 1))
    outcome=""
    if ((status == 124 || status == 137)); then
        outcome=hang
    elif ((status >= 128)) || grep -q 'Sanitizer\|runtime error:' "$WORK/run.err"; then
        outcome=crash
    elif ((status == 0)) || ! grep -q 'larger than 64 MiB and was refused' "$WORK/run.err"; then
        outcome=other
    fi
    case $outcome in
    crash) crashes[$framing]=$((crashes[$framing] + 1)); total_crashes=$((total_crashes + 1)) ;;
    hang) hangs[$framing]=$((hangs[$framing] + 1)); total_hangs=$((total_hangs + 1)) ;;
    other) others[$framing]=$((others[$framing] + 1)); total_others=$((total_others + 1)) ;;
    esac
    if [ -n "$outcome" ]; then
        echo "run $((i + 1)) ($framing): $outcome, exit status $status" >&2
        cp "$WORK/run.err" "$WORK/run-$((i + 1))-$framing.err"
        head -c 4000 "$WORK/run.err" >&2
    fi
    if (((i + 1) % 50 == 0)); then
        echo "$((i + 1)) runs: $total_crashes crashes, $total_hangs hangs, $total_others other ($(($(date +%s) - start)) s)"
    fi
    kill -0 "$SERVER_PID" 2>/dev/null || { echo "flood-loop.sh: the server died" >&2; cat "$WORK/server.log" >&2; exit 1; }
done

echo "framing     runs  crashes  hangs  other"
for framing in "${framings[@]}"; do
    printf '%-10s %5d %8d %6d %6d\n' "$framing" "${runs[$framing]}" "${crashes[$framing]}" "${hangs[$framing]}" \
        "${others[$framing]}"
done
echo "total: $RUNS runs, $total_crashes crashes, $total_hangs hangs, $total_others other outcomes" \
    "in $(($(date +%s) - start)) s"
((total_crashes == 0 && total_hangs == 0 && total_others == 0))
