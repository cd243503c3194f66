#!/usr/bin/env bash
# Makes the test-only TLS material in tests/fixtures: a private test CA and the mock
# cloud's server certificate for 127.0.0.1, ::1 and localhost, both valid for 100 years.
# Run once; the output is committed. Never use these files outside tests.
set -euo pipefail
out="${1:-$(cd "$(dirname "$0")/.." && pwd)/tests/fixtures}"
mkdir -p "$out"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
days=36525

openssl ecparam -name prime256v1 -genkey -noout -out "$work/ca-key.pem"
openssl req -x509 -new -key "$work/ca-key.pem" -sha256 -days "$days" \
  -subj "/CN=Orvane Test CA (not for production)" \
  -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -out "$work/ca.pem"

openssl ecparam -name prime256v1 -genkey -noout -out "$work/cloud-key.pem"
openssl req -new -key "$work/cloud-key.pem" -sha256 -subj "/CN=localhost" -out "$work/cloud.csr"
cat > "$work/cloud.ext" <<'EXT'
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth
subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost
EXT
openssl x509 -req -in "$work/cloud.csr" -CA "$work/ca.pem" -CAkey "$work/ca-key.pem" \
  -CAcreateserial -sha256 -days "$days" -extfile "$work/cloud.ext" -out "$work/cloud.pem"
openssl verify -CAfile "$work/ca.pem" "$work/cloud.pem" >/dev/null

install -m 0644 "$work/ca.pem" "$out/test-ca.pem"
install -m 0644 "$work/ca-key.pem" "$out/test-ca-key.pem"
install -m 0644 "$work/cloud.pem" "$out/cloud-cert.pem"
install -m 0644 "$work/cloud-key.pem" "$out/cloud-key.pem"
echo "test certificates written to $out"
