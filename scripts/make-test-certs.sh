#!/usr/bin/env bash
# Makes a test CA, a server certificate for this machine's loopback names and one client
# certificate per name given, for trying zamd out:
#   scripts/make-test-certs.sh DIR [CLIENT ...]        (default client: bench)
# DIR gets ca.crt, server.crt, server.key and <client>.crt, <client>.key. Keys are 0600 and
# never leave DIR; the CA's key is kept there too, so more clients can be signed later.
# For tests and trials only: a lab's real certificates come from its own CA.
set -euo pipefail
dir=${1:?usage: make-test-certs.sh DIR [CLIENT ...]}
shift
clients=("$@")
[ ${#clients[@]} -gt 0 ] || clients=(bench)
mkdir -p "$dir"
umask 077
cd "$dir"

if [ ! -f ca.key ]; then
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 \
        -keyout ca.key -out ca.crt -subj "/O=Bench Lab/CN=Bench Lab test CA" 2>/dev/null
fi

sign() { # name subject extensions
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
        -keyout "$1.key" -out "$1.csr" -subj "$2" 2>/dev/null
    openssl x509 -req -in "$1.csr" -CA ca.crt -CAkey ca.key -CAcreateserial -days 30 \
        -out "$1.crt" -extfile <(printf '%s\n' "$3") 2>/dev/null
    rm -f "$1.csr"
}

sign server "/O=Bench Lab/CN=localhost" \
    "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1
extendedKeyUsage=serverAuth"
for name in "${clients[@]}"; do
    sign "$name" "/O=Bench Lab/CN=$name" "extendedKeyUsage=clientAuth"
done
chmod 0644 ca.crt server.crt "${clients[@]/%/.crt}"
echo "made in $dir: ca.crt server.crt server.key ${clients[*]/%/.crt}"
for name in "${clients[@]}"; do
    echo "subject of $name: $(openssl x509 -in "$name.crt" -noout -subject -nameopt RFC2253 | sed 's/^subject=//')"
done
