#!/usr/bin/env bash
# Test certificates for zamd: a CA, a server certificate for this machine's loopback names
# and one client certificate per name given. Run again on the same folder, it signs the new
# clients with the CA already there and leaves the CA and the server's files as they are.
# For tests and trials only: a lab's real certificates come from its own CA.
set -euo pipefail

usage() {
    cat <<'EOF'
Usage: make-test-certs.sh DIR [CLIENT ...]
       make-test-certs.sh --help

Makes test certificates for zamd in DIR (created when missing), for trials only:
  ca.crt, ca.key          a test CA, valid 30 days; made only when DIR has no ca.key
  server.crt, server.key  the server, for localhost, 127.0.0.1 and ::1; made only when
                          DIR has no server.key or the CA is new
  CLIENT.crt, CLIENT.key  one client certificate per CLIENT (default: bench), subject
                          "CN=CLIENT,O=Bench Lab", signed by DIR's CA; made afresh each time

To add a client to an existing CA, run it again on the same DIR with the new name; to use
another CA, put its ca.crt and ca.key into DIR first. Every certificate is valid 30 days:
then start again with an empty DIR. Keys are mode 0600. Each client's subject is printed
as zamd's [client.<label>] subject key takes it.
EOF
}

case ${1:-} in
--help | -h)
    usage
    exit 0
    ;;
'' | -*)
    usage >&2
    exit 2
    ;;
esac
dir=$1
shift
clients=("$@")
[ ${#clients[@]} -gt 0 ] || clients=(bench)
for name in "${clients[@]}"; do
    # A name becomes a file name and a certificate subject: nothing that could be read as a path or a field.
    [[ $name =~ ^[A-Za-z0-9][A-Za-z0-9_.-]*$ && $name != ca && $name != server ]] || {
        echo "make-test-certs.sh: client name '$name': letters, digits, '_', '.', '-' only, and not ca or server" >&2
        exit 2
    }
done
mkdir -p "$dir"
umask 077
cd "$dir"

made=()
if [ ! -f ca.key ]; then
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 \
        -keyout ca.key -out ca.crt -subj "/O=Bench Lab/CN=Bench Lab test CA" 2>/dev/null
    made+=(ca.crt)
fi
[ -f ca.crt ] || { echo "make-test-certs.sh: $dir has ca.key but no ca.crt" >&2; exit 1; }

sign() { # name subject extensions
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
        -keyout "$1.key" -out "$1.csr" -subj "$2" 2>/dev/null
    openssl x509 -req -in "$1.csr" -CA ca.crt -CAkey ca.key -CAcreateserial -days 30 \
        -out "$1.crt" -extfile <(printf '%s\n' "$3") 2>/dev/null
    rm -f "$1.csr"
    chmod 0644 "$1.crt"
    made+=("$1.crt" "$1.key")
}

if [ ! -f server.key ] || [ "${made[0]:-}" = ca.crt ]; then
    sign server "/O=Bench Lab/CN=localhost" \
        "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1
extendedKeyUsage=serverAuth"
fi
for name in "${clients[@]}"; do
    sign "$name" "/O=Bench Lab/CN=$name" "extendedKeyUsage=clientAuth"
done
chmod 0644 ca.crt
echo "made in $dir: ${made[*]}"
for name in "${clients[@]}"; do
    echo "subject of $name: $(openssl x509 -in "$name.crt" -noout -subject -nameopt RFC2253 | sed 's/^subject=//')"
done
