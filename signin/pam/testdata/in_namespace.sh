#!/bin/bash
# Runs a command inside the private mount namespace that `unshare --mount
# --propagation private` made for it, over a prepared work folder:
#   etc/          a whole copy of /etc (fake passwd, group, shadow; settings)
#   pam-configs/  the profiles pam-auth-update reads (ours added)
#   varlib/       stands in for /var/lib (pam state; norvane -> the hive)
#   hiveroot/machine/  the machine hive with the records
#   debconf/      a copy of /var/cache/debconf (pam-auth-update keeps its
#                 choices there)
#   security/     the PAM module folder with pam_norvane.so added
# The profiles are enabled by pam-auth-update --package, then the command
# runs. Nothing here reaches the machine's own files: every path written
# lies under a bind mount of the work folder.
# usage: in_namespace.sh <work> -- <command...>
set -euo pipefail
work=$1
shift
[ "${1:-}" = "--" ] && shift
[ "$(findmnt -no PROPAGATION / 2>/dev/null || true)" != "shared" ] || { echo "not in a private namespace" >&2; exit 90; }

# The folder PAM loads its modules from: where pam_unix.so lies.
moddir=$(dirname "$(find /usr/lib /lib -name pam_unix.so -path '*/security/*' -print -quit 2>/dev/null)")
mount --bind "$work/etc" /etc
mount --bind "$work/pam-configs" /usr/share/pam-configs
mount --bind "$work/varlib" /var/lib
mount --bind "$work/hiveroot/machine" /var/lib/norvane
mount --bind "$work/debconf" /var/cache/debconf
mount --bind "$work/security" "$moddir"

DEBIAN_FRONTEND=noninteractive pam-auth-update --package >"$work/pam-auth-update.log" 2>&1
# Every module line of ours must name a module that exists (a line that
# pam-auth-update mangled would not).
for file in /etc/pam.d/common-auth /etc/pam.d/common-password; do
  grep -q pam_norvane "$file" || { echo "no pam_norvane line in $file" >&2; exit 91; }
  while read -r line; do
    module=$(awk '{for (i = 1; i <= NF; i++) if ($i ~ /pam_norvane/) print $i}' <<<"$line")
    [ -f "$moddir/$module" ] || { echo "line names a missing module: $line" >&2; exit 92; }
  done < <(grep pam_norvane "$file")
done
exec "$@"
