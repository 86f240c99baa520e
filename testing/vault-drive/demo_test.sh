#!/bin/bash
# The demo as its user runs it: it mounts, the demo vault reads and takes a
# file, and Enter unmounts it.
set -u
demo=$1
work=$(mktemp -d)
trap 'exec 3>&- 2>/dev/null; kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT
mkfifo "$work/in"
"$demo" < "$work/in" > "$work/out" 2> "$work/err" &
pid=$!
exec 3> "$work/in"
for _ in $(seq 1 300); do
  grep -q "Press Enter" "$work/out" && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
folder=$(sed -n 's/^The demo vault: //p' "$work/out")
fail() { echo "FAIL: $*"; cat "$work/out" "$work/err"; exit 1; }
[ -n "$folder" ] || fail "no demo vault"
mount=$(sed -n 's/^The vault drive is mounted on //p' "$work/out")
[ "$(findmnt -n -o FSTYPE "$mount")" = "fuse.nrvfs" ] || fail "not mounted"
[ "$(cat "$folder/Welcome.txt")" = "Welcome to the Norvane vault drive demo." ] || fail "welcome text"
echo hello > "$folder/new.txt" || fail "write"
[ "$(cat "$folder/new.txt")" = "hello" ] || fail "read back"
echo >&3
exec 3>&-
wait "$pid"; rc=$?
[ "$rc" -eq 0 ] || fail "ended with $rc"
findmnt "$mount" > /dev/null && fail "still mounted"
echo "demo ok"
