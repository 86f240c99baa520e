#!/usr/bin/env bash
# The PC/SC test rig: a private pcscd with virtual (vpcd) reader slots and a
# settings file of fresh random values that the system and the test peers
# read alike.
#
#   rig.sh start <state-dir>   start pcscd, wait for the readers, write rig.env
#   rig.sh stop  <state-dir>   stop the pcscd that start launched
#   rig.sh settings <state-dir> write a fresh settings file only
#   rig.sh env <state-dir>      write a fresh settings file and rig.env, start
#                               nothing (for tests that need no pcscd)
#
# rig.env exports NORVANE_SETTINGS, NORVANE_REGISTRY_ROOT and
# NORVANE_RIG_READERS ("name=port" pairs, ';'-separated, in reader order).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
verb=${1:-}
state=${2:+$(realpath -m "$2")}
[ -n "$verb" ] && [ -n "$state" ] || { echo "usage: rig.sh start|stop <state-dir>" >&2; exit 2; }

VPCD_LIB=/usr/lib/pcsc/drivers/serial/libifdvpcd.so
ENTRIES=4            # reader.conf entries; vpcd gives each 2 slots
BASE_PORT=35963

stop_rig() {
  local pidfile="$state/pcscd.pid"
  [ -f "$pidfile" ] || return 0
  local pid; pid=$(cat "$pidfile")
  if kill -0 "$pid" 2>/dev/null; then
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  fi
  rm -f "$pidfile"
}

write_settings() {
  local out="$state/settings.conf" tmp="$state/settings.conf.new"
  umask 022
  : > "$tmp"
  while read -r name kind arg; do
    case "$name" in ''|'#'*) continue ;; esac
    case "$kind" in
      random) printf '%s = %s\n' "$name" "$(head -c "$arg" /dev/urandom | od -An -v -tx1 | tr -d ' \n')" >> "$tmp" ;;
      hex|text) printf '%s = %s\n' "$name" "$arg" >> "$tmp" ;;
      *) echo "rig: unknown settings kind '$kind' for $name" >&2; exit 1 ;;
    esac
  done < "$here/settings.table"
  # Values that need a program (key pairs and the like) come from generators.
  for gen in "$here"/settings.d/*.sh; do
    [ -x "$gen" ] || continue
    "$gen" "$state" >> "$tmp"
  done
  chmod 0644 "$tmp"
  mv "$tmp" "$out"
}

# The reader names the rig's pcscd shows, "name=port;" in reader order.
reader_list() {
  local readers="" i port
  for i in $(seq 0 $((ENTRIES - 1))); do
    port=$((BASE_PORT + 2 * i))
    readers+="Norvane Rig $i 00 00=$port;Norvane Rig $i 00 01=$((port + 1));"
  done
  printf '%s' "$readers"
}

write_env() {   # <readers>
  cat > "$state/rig.env" <<ENV
export NORVANE_SETTINGS="$state/settings.conf"
export NORVANE_REGISTRY_ROOT="$state/registry"
export NORVANE_RIG_READERS="$1"
ENV
}

# A port listens when /proc/net/tcp shows it in state 0A. (Connecting to
# probe it would insert a card into the slot.)
listening() {
  local hex; hex=$(printf '%04X' "$1")
  awk -v p=":$hex" '$4 == "0A" && substr($2, length($2) - 4) == p { f = 1 } END { exit !f }' /proc/net/tcp /proc/net/tcp6
}

start_rig() {
  mkdir -p "$state"
  stop_rig
  if pgrep -x pcscd >/dev/null 2>&1; then
    echo "rig: another pcscd is already running (pid $(pgrep -x pcscd | tr '\n' ' '))." >&2
    echo "rig: it serves /run/pcscd/pcscd.comm, which the rig needs; stop it first (e.g. 'systemctl stop pcscd.socket pcscd')." >&2
    exit 1
  fi
  [ -f "$VPCD_LIB" ] || { echo "rig: $VPCD_LIB missing (package vsmartcard-vpcd)" >&2; exit 1; }

  local conf="$state/reader.conf.d"
  rm -rf "$conf"; mkdir -p "$conf"
  # vpcd keeps its slots in globals of the loaded library, so entries that
  # load the same file share (and clobber) each other's slots: each entry
  # gets a copy of its own.
  local drivers="$state/drivers"
  rm -rf "$drivers"; mkdir -p "$drivers"
  local i port
  for i in $(seq 0 $((ENTRIES - 1))); do
    port=$((BASE_PORT + 2 * i))
    cp "$VPCD_LIB" "$drivers/libifdvpcd$i.so"
    cat > "$conf/vpcd$i" <<CONF
FRIENDLYNAME "Norvane Rig $i"
DEVICENAME   /dev/null:$port
LIBPATH      $drivers/libifdvpcd$i.so
CHANNELID    $port
CONF
  done

  write_settings
  mkdir -p "$state/registry"

  pcscd --foreground -c "$conf" > "$state/pcscd.log" 2>&1 &
  echo $! > "$state/pcscd.pid"

  # Ready when every slot's port listens.
  local ok=0
  for _ in $(seq 100); do
    ok=1
    for i in $(seq 0 $((2 * ENTRIES - 1))); do
      listening $((BASE_PORT + i)) || { ok=0; break; }
    done
    [ $ok = 1 ] && break
    kill -0 "$(cat "$state/pcscd.pid")" 2>/dev/null || break
    sleep 0.1
  done
  if [ $ok != 1 ]; then
    echo "rig: pcscd did not bring up its readers; log follows" >&2
    cat "$state/pcscd.log" >&2 || true
    stop_rig
    exit 1
  fi

  write_env "$(reader_list)"
  echo "rig: pcscd $(cat "$state/pcscd.pid") with $((2 * ENTRIES)) virtual readers"
}

case "$verb" in
  start) start_rig ;;
  settings) mkdir -p "$state"; write_settings ;;
  env) mkdir -p "$state/registry"; write_settings; write_env "$(reader_list)" ;;
  stop) stop_rig ;;
  *) echo "usage: rig.sh start|stop|settings|env <state-dir>" >&2; exit 2 ;;
esac
