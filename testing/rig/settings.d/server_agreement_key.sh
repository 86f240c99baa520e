#!/usr/bin/env bash
# The server's P-384 key for the login key agreement: the public half in the
# client's ECC public-key form (SEQUENCE { BIT STRING 0, INTEGER 48,
# INTEGER x, INTEGER y }), the private half (PKCS#8 DER) for the server
# simulator.
set -euo pipefail
hex() { od -An -v -tx1 | tr -d ' \n'; }
pem=$(openssl ecparam -name secp384r1 -genkey -noout 2>/dev/null)
private=$(printf '%s\n' "$pem" | openssl pkcs8 -topk8 -nocrypt -outform DER | hex)
# The uncompressed point 04 || x || y.
point=$(printf '%s\n' "$pem" | openssl ec -pubout -outform DER 2>/dev/null | hex | tail -c 194)
[ "${point:0:2}" = "04" ] || { echo "server_agreement_key: no public point" >&2; exit 1; }
# A positive minimal DER INTEGER of a 48-byte big-endian value.
integer() {
  local v=$1
  while [ ${#v} -gt 2 ] && [ "${v:0:2}" = "00" ]; do v=${v:2}; done
  [ $((16#${v:0:1})) -ge 8 ] && v="00$v"
  printf '02%02x%s' $((${#v} / 2)) "$v"
}
body="03020700020130$(integer "${point:2:96}")$(integer "${point:98:96}")"
public=$(printf '30%02x%s' $((${#body} / 2)) "$body")
printf 'net.server_agreement_public_key = %s\n' "$public"
printf 'sim.server.agreement_private_key = %s\n' "$private"
