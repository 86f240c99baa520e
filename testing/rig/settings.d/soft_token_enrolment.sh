#!/usr/bin/env bash
# The server's soft-token enrolment key pair (P-384): the public half as the
# client reads it (SEQUENCE { BIT STRING 0, INTEGER 48, INTEGER x, INTEGER y },
# 111 bytes like the deployed key) and the private scalar for the server
# simulator.
set -euo pipefail
hex() { od -An -v -tx1 | tr -d ' \n'; }
# A DER INTEGER of a 48-byte unsigned big-endian value (hex).
der_integer() {
  local v=$1
  while [ ${#v} -gt 2 ] && [ "${v:0:2}" = "00" ]; do v=${v:2}; done
  case "${v:0:1}" in [89abcdef]) v="00$v" ;; esac
  printf '02%02x%s' $(( ${#v} / 2 )) "$v"
}
for _ in $(seq 64); do
  # SEC1 form: 30 81 a4 02 01 01 04 30 <private 48> a0 07 <curve> a1 64 03 62 00 04 <x 48> <y 48>
  sec1=$(openssl ecparam -name secp384r1 -genkey -noout -outform DER | hex)
  [ ${#sec1} -eq 334 ] || continue
  private=${sec1:16:96}
  point=${sec1: -192}
  body="03020700020130$(der_integer "${point:0:96}")$(der_integer "${point:96:96}")"
  public=$(printf '30%02x%s' $(( ${#body} / 2 )) "$body")
  [ ${#public} -eq 222 ] || continue
  printf 'net.soft_token_enrolment_public_key = %s\n' "$public"
  printf 'sim.server.soft_token_enrolment_private_key = %s\n' "$private"
  exit 0
done
echo "soft_token_enrolment: no key pair made" >&2
exit 1
