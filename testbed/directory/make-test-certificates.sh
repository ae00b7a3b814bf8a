#!/bin/sh
# Makes a throwaway certificate authority and a server certificate signed by it for the directory
# stand-in on this machine: valid for localhost, ::1 and 127.0.0.1, for two days.
#
#   make-test-certificates.sh FOLDER
#
# writes into FOLDER (which must exist): ca.pem (give it to the client as its only trust anchor),
# server.pem and server-key.pem (give them to orvek-directory.mjs as --cert and --key). The CA's
# private key is deleted once the server certificate is signed, so nothing else can ever be
# issued under it. Only the openssl command-line tool is needed.
set -eu

if [ "$#" -ne 1 ] || [ ! -d "$1" ]; then
    echo "usage: make-test-certificates.sh FOLDER (an existing folder)" >&2
    exit 2
fi
out=$1
work=$(mktemp -d "$out/.certificates.XXXXXX")
trap 'rm -rf "$work"' EXIT
umask 077

# Our own configuration, so that whatever the system's openssl.cnf adds cannot change the result.
cat >"$work/ca.cnf" <<'CNF'
[req]
distinguished_name = dn
x509_extensions = ca
prompt = no
[dn]
CN = Orvek throwaway test CA
[ca]
basicConstraints = critical, CA:TRUE, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
CNF
cat >"$work/server.cnf" <<'CNF'
[req]
distinguished_name = dn
prompt = no
[dn]
CN = localhost
[server]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, IP:::1, IP:127.0.0.1
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
CNF

openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$work/ca-key.pem" 2>/dev/null
openssl req -x509 -new -config "$work/ca.cnf" -key "$work/ca-key.pem" -days 2 -sha256 \
    -out "$work/ca.pem"
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$work/server-key.pem" 2>/dev/null
openssl req -new -config "$work/server.cnf" -key "$work/server-key.pem" -out "$work/server.csr"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca-key.pem" \
    -set_serial "0x$(openssl rand -hex 16)" -days 2 -sha256 \
    -extfile "$work/server.cnf" -extensions server -out "$work/server.pem" 2>/dev/null

chmod 0644 "$work/ca.pem" "$work/server.pem"
mv "$work/ca.pem" "$work/server.pem" "$work/server-key.pem" "$out/"
