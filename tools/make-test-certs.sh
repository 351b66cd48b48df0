#!/bin/sh
# Makes a throw-away certificate set for the demo and the tests in DIR:
#   ca.pem ca.key                 a CA (the agent's ca_cert)
#   server.pem server.key         for 127.0.0.1, ::1 and localhost, by the CA
#   wildcard.pem wildcard.key     for *.example.test, by the CA
#   expired.pem expired.key       for the same names, by the CA, expired in 2021
#   future.pem future.key         for the same names, by the CA, valid from 2099
#   other.pem other.key           for other.example.test only, by the CA
#   self.pem self.key             for the same names, self-signed
#   client.pem client.key         a client certificate by the CA (mode 0600 key)
#   other-ca.pem other-ca.key     a second CA that signed nothing above
# Keys are P-256 (quick to make); nothing here is for production.
# Usage: make-test-certs.sh DIR
set -eu
dir=${1:?usage: make-test-certs.sh DIR}
mkdir -p "$dir"
cd "$dir"
umask 077
names="DNS:localhost,IP:127.0.0.1,IP:::1"

cat > ca.cnf <<CNF
[ ca ]
default_ca = test_ca
[ test_ca ]
dir = .
database = index.txt
new_certs_dir = .
serial = serial
default_md = sha256
policy = any
copy_extensions = copy
unique_subject = no
[ any ]
commonName = supplied
[ server ]
basicConstraints = CA:FALSE
keyUsage = digitalSignature
extendedKeyUsage = serverAuth
[ client ]
basicConstraints = CA:FALSE
keyUsage = digitalSignature
extendedKeyUsage = clientAuth
CNF
: > index.txt
echo 1000 > serial

key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key" 2>/dev/null; }
ca() { # NAME CN
    key "$1"
    openssl req -x509 -new -key "$1.key" -subj "/CN=$2" -days 3650 -out "$1.pem" \
        -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
}
# NAME CN SAN EXT START END
signed() {
    key "$1"
    openssl req -new -key "$1.key" -subj "/CN=$2" -addext "subjectAltName=$3" -out "$1.csr"
    openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -extensions "$4" \
        -startdate "$5" -enddate "$6" -in "$1.csr" -out "$1.pem" -notext 2>/dev/null
    rm -f "$1.csr"
}

ca ca "cwmpd test CA"
ca other-ca "cwmpd other CA"
signed server localhost "$names" server 20200101000000Z 20991231000000Z
signed wildcard "*.example.test" "DNS:*.example.test" server 20200101000000Z 20991231000000Z
signed expired localhost "$names" server 20200101000000Z 20210101000000Z
signed future localhost "$names" server 20990101000000Z 20991231000000Z
signed other other.example.test "DNS:other.example.test" server 20200101000000Z 20991231000000Z
signed client cpe-client "DNS:cpe-client" client 20200101000000Z 20991231000000Z
key self
openssl req -x509 -new -key self.key -subj "/CN=localhost" -days 3650 -addext "subjectAltName=$names" -out self.pem
rm -f ca.cnf index.txt* serial* ./*.old 1000.pem 100?.pem
chmod 644 ./*.pem
