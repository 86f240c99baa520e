#!/usr/bin/env bash
# The token channel's bootstrap key and IV (48 bytes), kept sealed with
# AES-256-CBC under a second key and IV, as the program keeps them.
set -euo pipefail
hex() { od -An -v -tx1 | tr -d ' \n'; }
seal_key=$(head -c 32 /dev/urandom | hex)
seal_iv=$(head -c 16 /dev/urandom | hex)
sealed=$(head -c 48 /dev/urandom | openssl enc -aes-256-cbc -nopad -K "$seal_key" -iv "$seal_iv" | hex)
[ ${#sealed} -eq 96 ] || { echo "token_channel_bootstrap: sealing failed" >&2; exit 1; }
printf 'token.channel_bootstrap_sealed = %s\n' "$sealed"
printf 'token.channel_bootstrap_seal_key = %s\n' "$seal_key"
printf 'token.channel_bootstrap_seal_iv = %s\n' "$seal_iv"
