#!/usr/bin/env bash
# Writes the seed corpora of the fuzz targets (fuzz/) into DIR/<target>:
#   config       configuration files: valid ones, every option, bad values
#   certificate  consumer, product and entitlement certificates (PEM and DER)
#   answer       server answers: a status byte, then the body
#   archive      small offline bundles: tar.gz, tar, zip, tar.bz2, tar.xz
# Usage: scripts/fuzz-seeds.sh DIR
set -euo pipefail
OUT=${1:?usage: $0 DIR}
mkdir -p "$OUT"/{config,certificate,answer,archive}
OUT=$(cd "$OUT" && pwd)
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

# ---------------------------------------------------------------- config
c=$OUT/config
printf '' >"$c/empty.yaml"
cat >"$c/full.yaml" <<'YAML'
server:
  baseurl: https://subscription.example.test
  port: 8443
  prefix: /api/integrations/candlepin/gateway
  insecure: false
logging:
  file: /var/log/orvel-subscription.log
  syslog: true
  format: json
YAML
printf 'server:\n  port: 0\n  timeout: 5\nlogging:\n  format: plain\n' >"$c/invalid.yaml"
printf 'server: [1, 2]\nlogging:\n  file: {a: b}\n  syslog: maybe\n' >"$c/wrong-types.yaml"
printf 'server:\n  baseurl: http://[::1]:80/x\n  insecure: 1\nextra:\n  kept: yes\n' >"$c/unknown.yaml"
printf 'server:\n  prefix: "%s"\nlogging:\n  file: "/%s"\n' "$(printf '/%.0s' $(seq 4096))" \
  "$(printf 'a/%.0s' $(seq 400))" >"$c/long-values.yaml"
printf 'server:\n  port: "44\\e]0;x\\a"\n  baseurl: !!binary aGVsbG8=\n' >"$c/escapes.yaml"
printf 'server: &a\n  port: 1\nlogging: *a\n' >"$c/alias.yaml"

# ---------------------------------------------------------------- certificates
k=$OUT/certificate
ARC=1.3.6.1.4.1.99917.1.2
cd "$WORK"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem \
  -subj "/CN=Fuzz Seed CA" -days 3650 2>/dev/null
# One certificate signed by the CA: $1 name, $2 subject, $3 extensions.
issue() {
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$1.key" -out "$1.csr" \
    -subj "$2" 2>/dev/null
  printf '%s\n' "$3" >"$1.ext"
  openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -set_serial "$4" -days 365 \
    -extfile "$1.ext" -out "$1.pem" 2>/dev/null
  cp "$1.pem" "$k/$1.pem"
  openssl x509 -in "$1.pem" -outform DER -out "$k/$1.der"
}
issue consumer "/O=acme/CN=0f5e1d2c-3b4a-4958-8776-a5b4c3d2e1f0" "extendedKeyUsage=clientAuth" 4611686018427387903
issue product "/CN=Product 7001" "$ARC.1=ASN1:UTF8String:7001
$ARC.2=ASN1:UTF8String:QXSE base 2.0
$ARC.3=ASN1:UTF8String:2.0
$ARC.4=ASN1:UTF8String:x86_64
$ARC.6=ASN1:UTF8String:base
$ARC.7=ASN1:UTF8String:SE" 17
issue entitlement "/CN=4a1c5e0f9b2d4c7e8f1a2b3c4d5e6f01" "$ARC.1=ASN1:UTF8String:7101
$ARC.2=ASN1:UTF8String:QXDB standard 14" 9223372036854775807
issue oddnames "/CN=a\\,b/O=x=y" "$ARC.1=ASN1:IA5String:1
$ARC.2=ASN1:UTF8String:QX$(printf 'X%.0s' $(seq 300))" 1
cp ca.pem "$k/ca.pem"
cat entitlement.pem ca.pem >"$k/chain.pem"
cat consumer.key consumer.pem >"$k/key-then-cert.pem"

# ---------------------------------------------------------------- answers
# The first byte is the status: 0x00 200, 0x01 201, 0x04 400, 0x05 401,
# 0x06 403, 0x07 404, 0x08 410, 0x09 500; with 0x80 the body is not
# declared as JSON.
a=$OUT/answer
answer() { printf "\\x$2" >"$a/$1"; cat >>"$a/$1"; }
POOL='{"id":"4a1c5e0f9b2d4c7e8f1a2b3c4d5e6f01","type":"NORMAL","owner":{"key":"acme"},"productId":"7001","productName":"QXSE base 2.0","quantity":10,"consumed":1,"exported":0,"providedProducts":[{"productId":"7001","productName":"QXSE base 2.0","licenses":[{"grade":"standard","architecture":"x86_64","version":"2.0"}],"quantity":10,"consumed":1}],"licenses":[{"grade":"standard","architecture":"x86_64","version":"2.0"}],"startDate":"2026-01-01T00:00:00+0000","endDate":"2027-01-01T00:00:00+0000"}'
answer pools 00 <<<"[$POOL,{\"id\":\"p2\",\"productId\":\"7101\",\"productName\":null,\"quantity\":-1,\"consumed\":0,\"providedProducts\":null,\"licenses\":[{\"grade\":null,\"architecture\":null,\"version\":null}]}]"
answer pool-without-licences 00 <<<'[{"id":"p3","productId":"1","productName":"x","providedProducts":[],"licenses":[]}]'
answer attach 00 <<<"[{\"id\":\"e1\",\"pool\":$POOL,\"quantity\":1,\"certificates\":[]}]"
answer serials 00 <<<'[{"id":null,"serial":4611686018427387903,"expiration":null},{"serial":"17"},{"serial":-1},{"serial":1.5e300}]'
CERT=$(awk '{printf "%s\\n", $0}' "$WORK/entitlement.pem")
KEY=$(awk '{printf "%s\\n", $0}' "$WORK/entitlement.key")
answer certificates 00 <<<"[{\"id\":\"c1\",\"key\":\"$KEY\",\"cert\":\"$CERT\",\"serial\":{\"id\":\"s\",\"serial\":17}}]"
answer owners 00 <<<'[{"id":"o1","key":"acme","displayName":"Acme"},{"id":"o2","key":"globex"}]'
answer consumer 00 <<<"{\"uuid\":\"0f5e1d2c-3b4a-4958-8776-a5b4c3d2e1f0\",\"owner\":{\"id\":\"o1\",\"key\":\"acme\"},\"idCert\":{\"id\":\"i\",\"key\":\"$KEY\",\"cert\":\"$CERT\"},\"type\":{\"label\":\"system\"}}"
answer error-400 04 <<<'{"displayMessage":"Organization acme does not exist.","requestUuid":"r1"}'
answer error-401 05 <<<'{"displayMessage":"Invalid Credentials","requestUuid":"r2"}'
answer error-410 08 <<<'{"displayMessage":"Unit 0f5e has been deleted","requestUuid":"r3","deletedId":"0f5e"}'
answer error-detail 09 <<<'{"detail":"internal \u001b[2J","displayMessage":null}'
answer not-json 80 <<<'<html>Bad gateway</html>'
answer deep 00 <<<"$(printf '[%.0s' $(seq 200))$(printf ']%.0s' $(seq 200))"
# Long names, so that the name checks see inputs near the fuzzers' size limit.
LONG=$(printf 'QX%s' "$(head -c 90000 /dev/zero | tr '\0' 'X')")
answer long-name 00 <<<"[{\"id\":\"p\",\"productId\":\"1\",\"productName\":\"$LONG\",\"providedProducts\":null,\"licenses\":null}]"

# ---------------------------------------------------------------- archives
b=$OUT/archive
mkdir -p bundle/export/entitlement bundle/export/intermediate bundle/export/consumer
cp entitlement.pem bundle/export/entitlement/9223372036854775807.pem
cp entitlement.key bundle/export/entitlement/9223372036854775807-key.pem
cp ca.pem bundle/export/intermediate/ca.pem
cp consumer.pem bundle/export/consumer/cert.pem
cp consumer.key bundle/export/consumer/key.pem
tar -C bundle -czf "$b/bundle.tar.gz" export
tar -C bundle -cf "$b/bundle.tar" export
tar -C bundle --format=pax -cf "$b/bundle-pax.tar" export
(cd bundle && zip -qr "$b/bundle.zip" export)
if command -v bzip2 >/dev/null; then tar -C bundle -cjf "$b/bundle.tar.bz2" export; fi
if command -v xz >/dev/null; then tar -C bundle -cJf "$b/bundle.tar.xz" export; fi
ln -s /etc/passwd bundle/export/entitlement/link.pem
tar -C bundle -czf "$b/with-link.tar.gz" export
echo "Seeds in $OUT: $(find "$OUT" -type f | wc -l) files"
