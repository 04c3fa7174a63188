#!/usr/bin/env bash
# Makes the development signing PKI in a build folder (never committed):
#   anchor.pem                   trusted root (stand-in for the platform's anchor)
#   team1/, team2/               the maker's two team identities (OU = team identifier)
#   noteam/                      an identity under the anchor without a team identifier
#   foreign-anchor.pem           another root, for tests
#   foreign-team1/               an identity with team 1's OU under the foreign root
# Each identity folder holds key.pem and chain.pem (leaf first, then its CA).
# Usage: make-devpki.sh OUTDIR TEAM1 TEAM2
set -euo pipefail

if (($# != 3)); then
  echo "usage: $0 OUTDIR TEAM1 TEAM2" >&2
  exit 2
fi
out=$1
team1=$2
team2=$3
for team in "$team1" "$team2"; do
  # The identifier goes into a certificate subject; keep it to what team identifiers are.
  if ! [[ $team =~ ^[A-Za-z0-9]{1,64}$ ]]; then
    echo "make-devpki: team identifier must be 1-64 letters or digits: '$team'" >&2
    exit 2
  fi
done

umask 077
mkdir -p "$(dirname "$out")"
work=$(mktemp -d "${out%/}.tmp.XXXXXX")
trap 'rm -rf "$work"' EXIT

cat >"$work/ext.cnf" <<'CNF'
[req]
distinguished_name = dn
[dn]
[root]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[intermediate]
basicConstraints = critical,CA:TRUE,pathlen:0
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[leaf]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = critical,codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
CNF

days=3650
newkey() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
serial() { echo "0x$(openssl rand -hex 12)"; }

# root NAME SUBJECT
root() {
  newkey "$work/$1.key"
  openssl req -new -x509 -key "$work/$1.key" -subj "$2" -days $days -sha256 \
    -config "$work/ext.cnf" -extensions root -set_serial "$(serial)" -out "$work/$1.pem"
}

# issue NAME SUBJECT ISSUER EXTENSIONS
issue() {
  newkey "$work/$1.key"
  openssl req -new -key "$work/$1.key" -subj "$2" -config "$work/ext.cnf" -out "$work/$1.csr"
  openssl x509 -req -in "$work/$1.csr" -CA "$work/$3.pem" -CAkey "$work/$3.key" -days $days -sha256 \
    -set_serial "$(serial)" -extfile "$work/ext.cnf" -extensions "$4" -out "$work/$1.pem" 2>/dev/null
}

# identity FOLDER LEAF INTERMEDIATE
identity() {
  mkdir -p "$work/out/$1"
  cp "$work/$2.key" "$work/out/$1/key.pem"
  cat "$work/$2.pem" "$work/$3.pem" >"$work/out/$1/chain.pem"
}

org="/O=Pelko Development"
root anchor "$org/CN=Pelko Development Root"
issue signing "$org/CN=Pelko Development Signing CA" anchor intermediate
issue team1 "$org/OU=$team1/CN=Pelko Development: $team1" signing leaf
issue team2 "$org/OU=$team2/CN=Pelko Development: $team2" signing leaf
issue noteam "$org/CN=Pelko Development: no team" signing leaf

root foreign "/O=Elsewhere/CN=Elsewhere Root"
issue foreign_signing "/O=Elsewhere/CN=Elsewhere Signing CA" foreign intermediate
issue foreign_team1 "/O=Elsewhere/OU=$team1/CN=Elsewhere: $team1" foreign_signing leaf

mkdir -p "$work/out"
cp "$work/anchor.pem" "$work/out/anchor.pem"
cp "$work/foreign.pem" "$work/out/foreign-anchor.pem"
identity team1 team1 signing
identity team2 team2 signing
identity noteam noteam signing
identity foreign-team1 foreign_team1 foreign_signing
printf '%s\n%s\n' "$team1" "$team2" >"$work/out/teams.txt"
# Certificates are public; only the keys stay private.
chmod 755 "$work/out"
chmod 644 "$work/out/anchor.pem" "$work/out/foreign-anchor.pem" "$work/out/teams.txt"

rm -rf "$out"
mv "$work/out" "$out"
echo "make-devpki: development PKI in $out (teams $team1, $team2)"
