#!/usr/bin/env bash
# Makes a certificate chain with openssl for tests: root CA -> intermediate CA
# -> leaf server certificate.
#   make_chain.sh <dir> [--cn NAME] [--md sha1|sha256] [--key rsa|ec]
#                       [--inter-key rsa|ec] [--prefix P]
# Writes <P>root.pem, <P>inter.pem, <P>leaf.pem, <P>leaf.key (and the CA keys)
# into <dir>. The leaf carries the name as CN and as a DNS subjectAltName.
set -euo pipefail
dir=$1; shift
cn=gw.quillan.test md=sha256 key=rsa inter_key=rsa prefix=
while (( $# )); do
  case $1 in
    --cn) cn=$2; shift 2 ;;
    --md) md=$2; shift 2 ;;
    --key) key=$2; shift 2 ;;
    --inter-key) inter_key=$2; shift 2 ;;
    --prefix) prefix=$2; shift 2 ;;
    *) echo "make_chain.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
mkdir -p "$dir"
cd "$dir"
newkey() {
  if [[ $2 == ec ]]; then
    openssl ecparam -name prime256v1 -genkey -noout -out "$1" 2>/dev/null
  else
    openssl genrsa -out "$1" 2048 2>/dev/null
  fi
}
cat > "${prefix}ca.ext" <<EXT
basicConstraints=critical,CA:TRUE
keyUsage=critical,keyCertSign,cRLSign
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
EXT
cat > "${prefix}leaf.ext" <<EXT
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=DNS:${cn}
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
EXT
newkey "${prefix}root.key" rsa
openssl req -x509 -new -key "${prefix}root.key" -"$md" -days 3650 -subj "/O=Quillan Test/CN=${prefix}Quillan Test Root" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign -out "${prefix}root.pem"
newkey "${prefix}inter.key" "$inter_key"
openssl req -new -key "${prefix}inter.key" -subj "/O=Quillan Test/CN=${prefix}Quillan Test Intermediate" -out "${prefix}inter.csr"
openssl x509 -req -in "${prefix}inter.csr" -CA "${prefix}root.pem" -CAkey "${prefix}root.key" -CAcreateserial -"$md" \
  -days 3650 -extfile "${prefix}ca.ext" -out "${prefix}inter.pem" 2>/dev/null
newkey "${prefix}leaf.key" "$key"
openssl req -new -key "${prefix}leaf.key" -subj "/O=Quillan Test/CN=${cn}" -out "${prefix}leaf.csr"
openssl x509 -req -in "${prefix}leaf.csr" -CA "${prefix}inter.pem" -CAkey "${prefix}inter.key" -CAcreateserial -"$md" \
  -days 3650 -extfile "${prefix}leaf.ext" -out "${prefix}leaf.pem" 2>/dev/null
rm -f "${prefix}"*.csr "${prefix}"*.ext
