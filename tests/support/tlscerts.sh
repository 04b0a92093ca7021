#!/bin/sh
# Makes the certificates of the TLS tests in DIR with the openssl command:
#   ca.pem ca.key           a test CA
#   server.pem server.key   signed by the CA for localhost and 127.0.0.1
#   expired.pem expired.key signed by the CA, valid only on 1 January 2020
#   wrong.pem wrong.key     signed by the CA for other.invalid
#   self.pem self.key       self-signed for localhost and 127.0.0.1
#   self.sha256             the SHA-256 fingerprint of self.pem (AB:CD:...)
# Keys are readable by everybody (a news server running as user news
# reads them); the directory is the caller's temporary one.
set -e
dir=$1
[ -n "$dir" ] || { echo "usage: $0 DIR" >&2; exit 2; }
mkdir -p "$dir"
cd "$dir"
q() { "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }; }

q openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=Mergator Test CA" \
    -keyout ca.key -out ca.pem -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign

# CA-signed leaf: NAME CN SAN [openssl ca dates]
leaf() {
    name=$1 cn=$2 san=$3
    q openssl req -newkey rsa:2048 -nodes -subj "/CN=$cn" -keyout "$name.key" -out "$name.csr"
    printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$san" > "$name.ext"
    if [ -n "$4" ]; then
        # openssl ca takes explicit dates; a minimal CA configuration.
        mkdir -p cadb && : > cadb/index.txt && echo 1000 > cadb/serial
        cat > cadb/ca.cnf <<CNF
[ ca ]
default_ca = test
[ test ]
database = cadb/index.txt
serial = cadb/serial
new_certs_dir = cadb
certificate = ca.pem
private_key = ca.key
default_md = sha256
policy = any
copy_extensions = none
[ any ]
commonName = supplied
CNF
        q openssl ca -batch -config cadb/ca.cnf -in "$name.csr" -out "$name.pem" -notext \
            -startdate 20200101000000Z -enddate 20200102000000Z -extfile "$name.ext"
    else
        q openssl x509 -req -in "$name.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days 3650 \
            -sha256 -extfile "$name.ext" -out "$name.pem"
    fi
    rm -f "$name.csr" "$name.ext"
}
leaf server localhost "DNS:localhost,IP:127.0.0.1"
leaf wrong other.invalid "DNS:other.invalid"
leaf expired localhost "DNS:localhost,IP:127.0.0.1" dated

q openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=localhost" \
    -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" -keyout self.key -out self.pem
openssl x509 -in self.pem -noout -fingerprint -sha256 | sed 's/.*=//' > self.sha256
chmod 644 ./*.key ./*.pem
