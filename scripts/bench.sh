#!/usr/bin/env bash
# Builds an optimised tree (build-bench, or BUILD_DIR) and measures the
# command as whole processes, each paired in the same round with a reference
# doing the same work, and prints one table of medians and ratios:
#
#   import of N and M entitlement certificates   vs  tar xzf + sync -f of the bundle
#   export of P product certificates       vs  reading them (OpenSSL) + tar czf
#   list --available (and --json), 10, L and 10,000 pools, and 1,000 pools
#     providing 3 products each           vs  curl, same request and client certificate
#   list --consumed / --installed          vs  OpenSSL reading the same certificate files
#   register, attach at 0 and 100 ms RTT   vs  the round trips the protocol needs
#
# Every figure is a median over the rounds; wall and cpu (user + system) are
# those of the child process, peak memory its maximum resident set. The
# network rows count requests and TLS handshakes in the local server's log
# and run through bench/delay_relay, which holds every piece of data for
# half the round-trip time in each direction. Nothing is judged: the script
# fails only when a command itself fails, never on a time.
#
#   scripts/bench.sh [--rounds R] [--certs N] [--large-certs M] [--pools L] [--quick]
set -euo pipefail
cd "$(dirname "$0")/.."

ROUNDS=7
CERTS=1000
LARGE_CERTS=10000
POOLS=1000
NET_ROUNDS=5
while (($#)); do
    case $1 in
    --rounds) ROUNDS=$2; shift 2 ;;
    --certs) CERTS=$2; shift 2 ;;
    --large-certs) LARGE_CERTS=$2; shift 2 ;;
    --pools) POOLS=$2; shift 2 ;;
    --quick) ROUNDS=3; NET_ROUNDS=2; shift ;;
    --net-rounds) NET_ROUNDS=$2; shift 2 ;;
    *) echo "usage: scripts/bench.sh [--rounds R] [--certs N] [--large-certs M] [--pools L] [--quick]" >&2; exit 2 ;;
    esac
done

bash scripts/deps.sh

BUILD=${BUILD_DIR:-build-bench}
export CCACHE_BASEDIR="$PWD"
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DORVEL_BUILD_TESTS=ON -DORVEL_BUILD_BENCHMARKS=ON \
    -DORVEL_SANITIZE=OFF >/dev/null
cmake --build "$BUILD" -j"$(nproc)" --target orvel-subscription-cli orvel-test-server archive_compare measure \
    pem_loop delay_relay >/dev/null

COMMAND="$PWD/$BUILD/cli/orvel-subscription"
SERVER="$PWD/$BUILD/server/orvel-test-server"
MEASURE="$PWD/$BUILD/bench/measure"
PEM_LOOP="$PWD/$BUILD/bench/pem_loop"
RELAY="$PWD/$BUILD/bench/delay_relay"
MAKE_DATA="$PWD/$BUILD/bench/archive_compare"
PREFIX=/api/integrations/candlepin/gateway

WORK=$(mktemp -d)
PIDS=()
cleanup() {
    for pid in "${PIDS[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$WORK"
}
trap cleanup EXIT

# ---------------------------------------------------------------- helpers

# median of the numbers on standard input
median() {
    sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) { print "nan"; exit }
        if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# measure FILE COMMAND...: runs COMMAND once and appends "wall cpu rss" to FILE
measure() {
    local file=$1 line
    shift
    if ! line=$("$MEASURE" "$@" 2>>"$WORK/stderr.log"); then
        echo "failed: $*" >&2
        tail -20 "$WORK/stderr.log" >&2
        exit 1
    fi
    awk '{ for (i = 1; i <= NF; i++) { split($i, kv, "="); f[kv[1]] = kv[2] } print f["wall"], f["cpu"], f["rss"] }' \
        <<<"$line" >>"$file"
}

# column FILE N: median of column N of FILE
column() {
    awk -v n="$2" '{ print $n }' "$1" | median
}

ROWS=()
# row LABEL OURS REFERENCE-LABEL REFERENCE UNIT: one line of the table
row() {
    local ratio
    if [[ $4 == - ]]; then
        ROWS+=("$1|$2 $5|$3|-|-")
        return
    fi
    ratio=$(awk -v a="$2" -v b="$4" 'BEGIN { if (b > 0) printf "x%.2f", a / b; else print "-" }')
    ROWS+=("$1|$2 $5|$3|$4 $5|$ratio")
}
ms() { awk -v s="$1" 'BEGIN { printf "%.1f", s * 1000 }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

# start_server DATA [OPTION...]: starts the local server; sets PORT, CA,
# CONTROL, TOKEN
start_server() {
    local out="$WORK/server.out.$RANDOM" data=$1
    shift
    "$SERVER" --data "$data" --workdir "$WORK/server-$RANDOM" --threads 2 "$@" >"$out" 2>>"$WORK/server.log" &
    SERVER_PID=$!
    PIDS+=("$SERVER_PID")
    for _ in $(seq 1 300); do
        grep -q '^READY ' "$out" 2>/dev/null && break
        kill -0 "$SERVER_PID" 2>/dev/null || { cat "$WORK/server.log" >&2; exit 1; }
        sleep 0.1
    done
    local ready
    ready=$(grep '^READY ' "$out") || { echo "the server did not start" >&2; exit 1; }
    PORT=$(sed -n 's/.* port=\([0-9]*\).*/\1/p' <<<"$ready")
    CONTROL=$(sed -n 's/.* control=\([0-9]*\).*/\1/p' <<<"$ready")
    TOKEN=$(sed -n 's/.* token=\([^ ]*\).*/\1/p' <<<"$ready")
    CA=$(sed -n 's/.* ca=\([^ ]*\).*/\1/p' <<<"$ready")
}

stop_server() {
    kill "$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
}

control() { # METHOD PATH
    curl -s -X "$1" -H "X-Control-Token: $TOKEN" "http://127.0.0.1:$CONTROL$2"
}

# new_root DIR PORT: a host image whose configuration points at the server
new_root() {
    mkdir -p "$1/etc/orvel-subscription" "$1/usr/share/orvel-subscription/ca"
    cp "$CA" "$1/usr/share/orvel-subscription/ca/ca-candlepin-root.crt"
    printf 'server:\n  baseurl: https://localhost\n  port: %s\n' "$2" >"$1/etc/orvel-subscription/common.yaml"
    printf '%032x\n' "$RANDOM$RANDOM" >"$1/etc/machine-id"
}

# pool_data N FILE [QUANTITY] [PROVIDED]: one owner, one user and N pools of
# one product each, each also providing PROVIDED products of its own (with
# longer names), as large organisations' pools do
pool_data() {
    awk -v n="$1" -v q="${3:-}" -v p="${4:-0}" 'BEGIN {
        print "owners:\n  - key: bench\nusers:\n  - name: bench\n    password: bench-pass\n    owners: [bench]"
        print "products:"
        for (i = 0; i < n; i++)
            printf "  - {id: \"%d\", name: QXSE base %d, version: \"2.0\", arch: x86_64}\n", 100000 + i, i
        for (j = 0; j < n * p; j++)
            printf "  - {id: \"%d\", name: QXAB provided product number %d with a longer name, version: \"2.0\", " \
                   "arch: x86_64}\n", 500000 + j, j
        print "pools:"
        for (i = 0; i < n; i++) {
            printf "  - {owner: bench, product: \"%d\", quantity: %d, consumed: 0, startDate: -30, endDate: 365, ", \
                   100000 + i, q != "" ? q : 10 + i % 50
            if (p > 0) {
                printf "providedProducts: ["
                for (k = 0; k < p; k++) printf "%s\"%d\"", k ? ", " : "", 500000 + i * p + k
                printf "], "
            }
            printf "licenses: [{grade: standard, architecture: x86_64, version: \"2.0\"}], " \
                   "attributes: {support_level: Standard}}\n"
        }
    }' >"$2"
}

register() { # ROOT
    "$COMMAND" --root "$1" register --username bench --password bench-pass --org bench >/dev/null
}

consumer_uuid() { # ROOT
    openssl x509 -in "$1/etc/pki/consumer/cert.pem" -noout -subject -nameopt sep_multiline | sed -n 's/^ *CN=//p'
}

echo "machine: $(nproc) cores, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1), kernel $(uname -r)"
echo "file system of TMPDIR (${TMPDIR:-/tmp}): $(df -PT "${TMPDIR:-/tmp}" | awk 'NR==2 {print $2}')"
echo "rounds: $ROUNDS (network: $NET_ROUNDS)"

# ---------------------------------------------------------- list --available

# list_available N [PROVIDED]: the table and --json of N pools (each providing
# PROVIDED products), paired in each round with curl fetching the same answer
list_available() {
    local n=$1 p=${2:-0} root="$WORK/list-$1-${2:-0}" data="$WORK/pools-$1-${2:-0}.yaml"
    pool_data "$n" "$data" "" "$p"
    start_server "$data"
    new_root "$root" "$PORT"
    register "$root"
    local uuid url
    uuid=$(consumer_uuid "$root")
    url="https://localhost:$PORT$PREFIX/owners/bench/pools?consumer=$uuid"
    local ours="$WORK/list-$n-$p.ours" json="$WORK/list-$n-$p.json" theirs="$WORK/list-$n-$p.curl"
    : >"$ours"
    : >"$json"
    : >"$theirs"
    for round in $(seq 1 "$ROUNDS"); do
        local a=(measure "$ours" "$COMMAND" --root "$root" list --available)
        local j=(measure "$json" "$COMMAND" --root "$root" --json list --available)
        local b=(measure "$theirs" curl -sS --fail --cacert "$root/usr/share/orvel-subscription/ca/ca-candlepin-root.crt"
            --cert "$root/etc/pki/consumer/cert.pem" --key "$root/etc/pki/consumer/key.pem"
            -H "Accept: application/json" -H "Content-Type: application/json" -o /dev/null "$url")
        if ((round % 2)); then "${a[@]}"; "${b[@]}"; "${j[@]}"; else "${b[@]}"; "${j[@]}"; "${a[@]}"; fi
    done
    local bytes label="$n pools"
    if ((p > 0)); then label="$n pools x $p provided products"; fi
    bytes=$(curl -sS --cacert "$CA" --cert "$root/etc/pki/consumer/cert.pem" --key "$root/etc/pki/consumer/key.pem" \
        -H "Accept: application/json" "$url" | wc -c)
    row "list --available, $label ($((bytes / 1024)) KiB): cpu" "$(ms "$(column "$ours" 2)")" "curl" \
        "$(ms "$(column "$theirs" 2)")" ms
    row "list --available, $label: peak memory" "$(mib "$(column "$ours" 3)")" "curl" \
        "$(mib "$(column "$theirs" 3)")" MiB
    row "list --available --json, $label: cpu" "$(ms "$(column "$json" 2)")" "curl" \
        "$(ms "$(column "$theirs" 2)")" ms
    row "list --available --json, $label: peak memory" "$(mib "$(column "$json" 3)")" "curl" \
        "$(mib "$(column "$theirs" 3)")" MiB
    stop_server
}

# ------------------------------------------- import, export, local listings

# import_rows N ROOT: imports a bundle of N entitlement certificates into
# ROOT, paired with tar xzf + sync -f of the same bundle, and adds the rows.
import_rows() {
    local n=$1 root=$2 bundle="$WORK/bundle-$1.tar.gz" untarred="$WORK/untarred"
    "$MAKE_DATA" --make-bundle "$bundle" "$n"
    : >"$WORK/import-$n"
    : >"$WORK/tar-$n"
    for round in $(seq 1 "$ROUNDS"); do
        local a=(measure "$WORK/import-$n" "$COMMAND" --root "$root" import --archive "$bundle")
        local b=(measure "$WORK/tar-$n" sh -c 'tar -xzf "$1" -C "$2" && sync -f "$2"' sh "$bundle" "$untarred")
        rm -rf "$root/etc/pki" "$untarred"
        mkdir -p "$untarred"
        sync
        if ((round % 2)); then "${a[@]}"; rm -rf "$root/etc/pki"; sync; "${b[@]}"
        else "${b[@]}"; sync; "${a[@]}"; fi
    done
    rm -rf "$root/etc/pki" "$untarred"
    row "import, $n entitlement certificates ($(($(stat -c %s "$bundle") / 1024)) KiB): wall" \
        "$(ms "$(column "$WORK/import-$n" 1)")" "tar xzf + sync -f" "$(ms "$(column "$WORK/tar-$n" 1)")" ms
    row "import, $n entitlement certificates: cpu" "$(ms "$(column "$WORK/import-$n" 2)")" "tar xzf + sync -f" \
        "$(ms "$(column "$WORK/tar-$n" 2)")" ms
    row "import, $n entitlement certificates: peak memory" "$(mib "$(column "$WORK/import-$n" 3)")" \
        "tar xzf + sync -f" "$(mib "$(column "$WORK/tar-$n" 3)")" MiB
}

archive_and_local() {
    local root="$WORK/local"
    local products="$root/usr/share/orvel-subscription/product"
    "$MAKE_DATA" --make-products "$products" "$CERTS"
    mkdir -p "$root/etc/orvel-subscription"
    printf 'server:\n  baseurl: https://localhost\n' >"$root/etc/orvel-subscription/common.yaml"
    local f
    for f in export tarc consumed pemc installed pemi; do : >"$WORK/$f"; done
    import_rows "$CERTS" "$root"
    import_rows "$LARGE_CERTS" "$root"
    # The listings below read what one import installed.
    "$COMMAND" --root "$root" import --archive "$WORK/bundle-$CERTS.tar.gz" >/dev/null

    for round in $(seq 1 "$ROUNDS"); do
        local a=(measure "$WORK/export" "$COMMAND" --root "$root" export --archive "$WORK/export.tar.gz")
        local b=(measure "$WORK/tarc" sh -c '"$1" "$2" >/dev/null && tar -czf "$3" -C "$2" .' sh "$PEM_LOOP" \
            "$products" "$WORK/products.tar.gz")
        if ((round % 2)); then "${a[@]}"; "${b[@]}"; else "${b[@]}"; "${a[@]}"; fi
    done
    row "export, $CERTS product certificates: cpu" "$(ms "$(column "$WORK/export" 2)")" \
        "OpenSSL reading them + tar czf" "$(ms "$(column "$WORK/tarc" 2)")" ms

    for round in $(seq 1 "$ROUNDS"); do
        local a=(measure "$WORK/consumed" "$COMMAND" --root "$root" list --consumed)
        local b=(measure "$WORK/pemc" "$PEM_LOOP" "$root/etc/pki/entitlement")
        local c=(measure "$WORK/installed" "$COMMAND" --root "$root" list --installed)
        local d=(measure "$WORK/pemi" "$PEM_LOOP" "$products" "$root/etc/pki/entitlement")
        if ((round % 2)); then "${a[@]}"; "${b[@]}"; "${c[@]}"; "${d[@]}"
        else "${b[@]}"; "${a[@]}"; "${d[@]}"; "${c[@]}"; fi
    done
    row "list --consumed, $CERTS entitlement certificates: cpu" "$(ms "$(column "$WORK/consumed" 2)")" \
        "OpenSSL PEM loop, same files" "$(ms "$(column "$WORK/pemc" 2)")" ms
    row "list --installed, $CERTS products, $CERTS entitlements: cpu" "$(ms "$(column "$WORK/installed" 2)")" \
        "OpenSSL PEM loop, same files" "$(ms "$(column "$WORK/pemi" 2)")" ms
}

# ------------------------------------------------------------------ network

# network RTT_MS: register and attach through the relay; the reference is
# the time at no delay plus one round trip per request and two per new
# connection (TCP, then TLS 1.3), what the protocol cannot do without.
NET_REG0=""
NET_ATT0=""
network() {
    local rtt=$1 data="$WORK/net.yaml"
    pool_data 10 "$data" -1
    # EC keys: the server's RSA key generation would drown the network time.
    start_server "$data" --key-type ec
    "$RELAY" --target-port "$PORT" --delay-ms $((rtt / 2)) >"$WORK/relay.out" &
    PIDS+=("$!")
    local relay_pid=$!
    for _ in $(seq 1 100); do grep -q '^PORT ' "$WORK/relay.out" 2>/dev/null && break; sleep 0.05; done
    local relay_port
    relay_port=$(awk '/^PORT / { print $2 }' "$WORK/relay.out")
    local pool
    pool=$(control GET /state | grep -o '"id":"[0-9a-f]\{32\}"' | head -1 | cut -d'"' -f4)
    : >"$WORK/reg-$rtt"
    : >"$WORK/att-$rtt"
    local reqs_reg=0 conns_reg=0 reqs_att=0 conns_att=0 log
    for round in $(seq 1 "$NET_ROUNDS"); do
        local root="$WORK/net-$rtt-$round"
        new_root "$root" "$relay_port"
        control DELETE /log >/dev/null
        measure "$WORK/reg-$rtt" "$COMMAND" --root "$root" register --username bench --password bench-pass --org bench
        log=$(control GET /log)
        reqs_reg=$(grep -o '"seq":' <<<"$log" | wc -l)
        conns_reg=$(grep -o '"connection":[0-9][0-9]*' <<<"$log" | sort -u | wc -l)
        control DELETE /log >/dev/null
        measure "$WORK/att-$rtt" "$COMMAND" --root "$root" attach --pool "$pool"
        log=$(control GET /log)
        reqs_att=$(grep -o '"seq":' <<<"$log" | wc -l)
        conns_att=$(grep -o '"connection":[0-9][0-9]*' <<<"$log" | sort -u | wc -l)
    done
    kill "$relay_pid" 2>/dev/null || true
    wait "$relay_pid" 2>/dev/null || true
    stop_server
    local reg att
    reg=$(ms "$(column "$WORK/reg-$rtt" 1)")
    att=$(ms "$(column "$WORK/att-$rtt" 1)")
    if ((rtt == 0)); then
        NET_REG0=$reg
        NET_ATT0=$att
        row "register at 0 ms RTT: wall ($reqs_reg requests, $conns_reg handshakes)" "$reg" "-" "-" ms
        row "attach at 0 ms RTT: wall ($reqs_att requests, $conns_att handshakes)" "$att" "-" "-" ms
    else
        row "register at $rtt ms RTT: wall ($reqs_reg requests, $conns_reg handshakes)" "$reg" \
            "0 ms wall + ($reqs_reg + 2 x $conns_reg) RTT" \
            "$(awk -v w="$NET_REG0" -v n=$((reqs_reg + 2 * conns_reg)) -v r="$rtt" 'BEGIN { printf "%.1f", w + n * r }')" ms
        row "attach at $rtt ms RTT: wall ($reqs_att requests, $conns_att handshakes)" "$att" \
            "0 ms wall + ($reqs_att + 2 x $conns_att) RTT" \
            "$(awk -v w="$NET_ATT0" -v n=$((reqs_att + 2 * conns_att)) -v r="$rtt" 'BEGIN { printf "%.1f", w + n * r }')" ms
    fi
}

archive_and_local
list_available 10
list_available "$POOLS"
list_available 10000
list_available 1000 3
network 0
network 100

# ------------------------------------------------ repository definitions

# content_data SETS FILE: one organisation in organisation-wide content
# access and SETS content sets over 20 products (three deb sets to one rpm
# set, one in ten limited to two architectures). Every set of product P needs
# the tag bench-tag-P; the host has the ten even products installed, so half of
# the sets are offered. The server data is generated here, not kept.
content_data() {
    awk -v n="$1" 'BEGIN {
        products = 20
        per = int((n + products - 1) / products)
        print "owners:\n  - key: bench\n    contentAccessMode: organization"
        print "users:\n  - name: bench\n    password: bench-pass\n    owners: [bench]"
        print "products:"
        for (p = 0; p < products; p++) {
            printf "  - id: \"%d\"\n    name: Bench content product %d\n    version: \"1.0\"\n", 300000 + p, p
            printf "    providedTags: [bench-tag-%d]\n    content:\n", p
            for (s = 0; s < per && p * per + s < n; s++) {
                id = p * per + s
                deb = s % 4 != 3
                printf "      - {id: \"%d\", type: %s, label: bench-%d-%d, vendor: Bench Vendor, ", 500000 + id,
                       deb ? "deb" : "rpm", p, s
                printf "name: Bench product %d content set %d with a name as long as real ones are, ", p, s
                if (deb)
                    printf "path: /bench/p%d/s%d/$releasever/deb, suites: [stable, updates], components: [main, extra], ", p, s
                else
                    printf "path: /bench/p%d/s%d/$releasever/$basearch/os, gpgKeyPath: /bench/keys/rpm.asc, ", p, s
                printf "metadataExpire: 3600, requiredTags: [bench-tag-%d]", p
                if (s % 10 == 5)
                    printf ", arches: [x86_64, aarch64]"
                printf "}\n"
            }
        }
        # Organisation-wide content access grants the content of the
        # products of the pools of the organisation.
        print "pools:"
        for (p = 0; p < products; p++)
            printf "  - {owner: bench, product: \"%d\", quantity: 10, consumed: 0, startDate: -30, endDate: 365}\n", 300000 + p
        print "demoHost:\n  osProducts: []\n  products: ["
        for (p = 0; p < products; p += 2)
            printf "    \"%d\",\n", 300000 + p
        print "  ]"
    }' >"$2"
}

# repositories SETS: repos --list, and the definitions written by a refresh
# (after they were removed, so that it writes them all), of a host whose
# content-access certificate holds SETS sets, against bench/content_loop on
# the same certificate file: zlib + the JSON reader + the files. The refresh
# also makes its requests: curl makes the same ones beside content_loop.
repositories() {
    local n=$1 data="$WORK/content-$1.yaml" root="$WORK/repos-$1" products="$WORK/content-products-$1"
    content_data "$n" "$data"
    start_server "$data" --key-type ec --product-certs-out "$products"
    new_root "$root" "$PORT"
    mkdir -p "$root/etc/apt/sources.list.d" "$root/etc/yum.repos.d" "$root/usr/share/orvel-subscription/product"
    cp "$products"/product/*.pem "$root/usr/share/orvel-subscription/product/"
    echo 'VERSION_ID="12"' >"$root/etc/os-release"
    register "$root"
    "$COMMAND" --root "$root" refresh >/dev/null # the content-access certificate
    local cert key uuid tags=() p
    cert=$(ls "$root"/etc/pki/entitlement/*.pem | grep -v -- '-key.pem$' | head -1)
    key=${cert%.pem}-key.pem
    uuid=$(consumer_uuid "$root")
    for ((p = 0; p < 20; p += 2)); do tags+=(--tag "bench-tag-$p"); done
    local ref=(--arch "$(uname -m)" --release 12 --base-url https://localhost:443/content "${tags[@]}")
    local curl_refresh=(curl -sS --fail --cacert "$root/usr/share/orvel-subscription/ca/ca-candlepin-root.crt"
        --cert "$root/etc/pki/consumer/cert.pem" --key "$root/etc/pki/consumer/key.pem" -H "Accept: application/json"
        -o /dev/null "https://localhost:$PORT$PREFIX/consumers/$uuid"
        -o /dev/null "https://localhost:$PORT$PREFIX/consumers/$uuid/certificates/serials")
    local files=("$root/etc/apt/sources.list.d/orvel-subscription.sources" "$root/etc/apt/apt.conf.d/90orvel-subscription"
        "$root/etc/yum.repos.d/orvel-subscription.repo")
    # The reference of the refresh: its requests, then the files.
    {
        echo '#!/bin/sh'
        printf '%q ' "${curl_refresh[@]}"
        printf '&& exec '
        printf '%q ' "$CONTENT_LOOP" "$cert" --write "$WORK/content-out" "${ref[@]}"
        echo
    } >"$WORK/refwrite-$n.sh"
    chmod +x "$WORK/refwrite-$n.sh"
    "$COMMAND" --root "$root" refresh >/dev/null
    local f
    for f in list reflist refresh refwrite unchanged; do : >"$WORK/repos-$n.$f"; done
    for round in $(seq 1 "$ROUNDS"); do
        local a=(measure "$WORK/repos-$n.list" "$COMMAND" --root "$root" repos --list)
        local b=(measure "$WORK/repos-$n.reflist" "$CONTENT_LOOP" "$cert" --list "${ref[@]}")
        if ((round % 2)); then "${a[@]}"; "${b[@]}"; else "${b[@]}"; "${a[@]}"; fi
        rm -f "${files[@]}"
        rm -rf "$WORK/content-out"
        local c=(measure "$WORK/repos-$n.refresh" "$COMMAND" --root "$root" refresh)
        local d=(measure "$WORK/repos-$n.refwrite" "$WORK/refwrite-$n.sh")
        if ((round % 2)); then "${c[@]}"; "${d[@]}"; else "${d[@]}"; "${c[@]}"; fi
        measure "$WORK/repos-$n.unchanged" "$COMMAND" --root "$root" refresh
    done
    local offered
    offered=$(grep -c '^Types: deb' "${files[0]}" || true)
    offered=$((offered + $(grep -c '^baseurl=' "${files[2]}" || true)))
    local size
    size=$(stat -c %s "$cert")
    row "repos --list, $n content sets ($((size / 1024)) KiB certificate, $offered offered): cpu" \
        "$(ms "$(column "$WORK/repos-$n.list" 2)")" "content_loop --list (zlib + JSON)" \
        "$(ms "$(column "$WORK/repos-$n.reflist" 2)")" ms
    row "repos --list, $n content sets: peak memory" "$(mib "$(column "$WORK/repos-$n.list" 3)")" \
        "content_loop --list" "$(mib "$(column "$WORK/repos-$n.reflist" 3)")" MiB
    row "refresh writing the definitions, $n content sets: cpu" "$(ms "$(column "$WORK/repos-$n.refresh" 2)")" \
        "curl (same 2 requests) + content_loop --write" "$(ms "$(column "$WORK/repos-$n.refwrite" 2)")" ms
    row "refresh, $n content sets, definitions unchanged: cpu" "$(ms "$(column "$WORK/repos-$n.unchanged" 2)")" \
        "-" "-" ms
    stop_server
}

# ------------------------------------------------- an unchanged timer run

# timer_run RTT_MS: refresh --unattended on a registered host with content
# (the demo organisation in organisation-wide content access) where nothing
# changed, through the relay, against curl making the same requests with
# the same client certificate. Counts from the server's log; the files below
# the root that the run changed are counted by modification time.
TIMER0=""
timer_run() {
    local rtt=$1
    start_server server/demo/demo.yaml --key-type ec --product-certs-out "$WORK/timer-products-$rtt"
    "$RELAY" --target-port "$PORT" --delay-ms $((rtt / 2)) >"$WORK/relay-timer.out" &
    PIDS+=("$!")
    local relay_pid=$!
    for _ in $(seq 1 100); do grep -q '^PORT ' "$WORK/relay-timer.out" 2>/dev/null && break; sleep 0.05; done
    local relay_port root="$WORK/timer-$rtt"
    relay_port=$(awk '/^PORT / { print $2 }' "$WORK/relay-timer.out")
    new_root "$root" "$relay_port"
    # The content server is the local server's /content, through the relay too.
    printf 'content:\n  base_url: https://localhost:%s/content\n  release: "12"\n' "$relay_port" \
        >>"$root/etc/orvel-subscription/common.yaml"
    mkdir -p "$root/etc/apt/sources.list.d" "$root/usr/share/orvel-subscription/product"
    cp "$WORK/timer-products-$rtt"/product*/*.pem "$root/usr/share/orvel-subscription/product/"
    "$COMMAND" --root "$root" register --org initech --activationkey all-content >/dev/null
    "$COMMAND" --root "$root" refresh --unattended >/dev/null # the first one checks in
    local uuid
    uuid=$(consumer_uuid "$root")
    local curl_timer=(curl -sS --fail --cacert "$root/usr/share/orvel-subscription/ca/ca-candlepin-root.crt"
        --cert "$root/etc/pki/consumer/cert.pem" --key "$root/etc/pki/consumer/key.pem" -H "Accept: application/json"
        -o /dev/null "https://localhost:$relay_port$PREFIX/consumers/$uuid"
        -o /dev/null "https://localhost:$relay_port$PREFIX/consumers/$uuid/certificates/serials")
    : >"$WORK/timer-$rtt.ours"
    : >"$WORK/timer-$rtt.curl"
    local reqs=0 conns=0 bytes=0 written=0 log stamp="$WORK/timer-stamp"
    for round in $(seq 1 "$NET_ROUNDS"); do
        touch "$stamp"
        sleep 0.01
        control DELETE /log >/dev/null
        local a=(measure "$WORK/timer-$rtt.ours" "$COMMAND" --root "$root" refresh --unattended)
        local b=(measure "$WORK/timer-$rtt.curl" "${curl_timer[@]}")
        if ((round % 2)); then "${a[@]}"; log=$(control GET /log); "${b[@]}"
        else "${b[@]}"; control DELETE /log >/dev/null; "${a[@]}"; log=$(control GET /log); fi
        reqs=$(jq length <<<"$log")
        conns=$(jq '[.[].connection] | unique | length' <<<"$log")
        bytes=$(jq '[.[] | .bodySize + .replySize] | add // 0' <<<"$log")
        # The health record and the state lock are written by every run.
        written=$(find "$root" -type f -newer "$stamp" ! -name health.json ! -name health.textfile ! -name lock | wc -l)
    done
    kill "$relay_pid" 2>/dev/null || true
    wait "$relay_pid" 2>/dev/null || true
    stop_server
    local label="refresh --unattended, unchanged, at $rtt ms RTT ($reqs requests, $conns handshakes, $bytes body bytes, $written other files written)"
    row "$label: cpu" "$(ms "$(column "$WORK/timer-$rtt.ours" 2)")" "curl, same requests" \
        "$(ms "$(column "$WORK/timer-$rtt.curl" 2)")" ms
    row "refresh --unattended, unchanged, at $rtt ms RTT: wall" "$(ms "$(column "$WORK/timer-$rtt.ours" 1)")" \
        "curl, same requests" "$(ms "$(column "$WORK/timer-$rtt.curl" 1)")" ms
}

cmake --build "$BUILD" -j"$(nproc)" --target content_loop >/dev/null
CONTENT_LOOP="$PWD/$BUILD/bench/content_loop"
repositories 500
repositories 5000
timer_run 0
timer_run 100

# ------------------------------------------------------------------- output

echo
{
    echo "operation|this project|reference|reference figure|ratio"
    echo "---|---|---|---|---"
    for r in "${ROWS[@]}"; do
        IFS='|' read -r label ours ref theirs ratio <<<"$r"
        echo "$label|$ours|$ref|$theirs|$ratio"
    done
} | awk -F'|' '{ printf "| %s | %s | %s | %s | %s |\n", $1, $2, $3, $4, $5 }'
