#!/usr/bin/env bash
# One entry point for building, testing and running the Norvane software.
#
#   ./build.sh test    install what is missing, build (sanitizers on), run every test;
#                      the threaded modules' tests also under ThreadSanitizer, and
#                      each fuzz target built with clang and run for a few seconds
#   ./build.sh run     the main job: bring up the simulated token rig and show the tokens
#   ./build.sh bench   Release build and the benchmarks
#   ./build.sh fuzz    libFuzzer targets (clang), each run for a bounded time
#   ./build.sh shots   pictures of the windows into build/shots/ (under Xvfb)
set -euo pipefail

root=$(cd "$(dirname "$0")" && pwd)
cd "$root"
verb=${1:-test}
jobs=$(nproc 2>/dev/null || echo 2)

as_root() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }

# Installs the packages of the given list files that are missing; runs
# apt-get update only when something must be installed.
ensure_packages() {
  local missing=() pkg
  for pkg in $(grep -hvE '^\s*(#|$)' "$@"); do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
  done
  [ ${#missing[@]} = 0 ] && return 0
  echo "build.sh: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  as_root apt-get update -qq
  as_root apt-get install -y -qq --no-install-recommends "${missing[@]}"
  # Debian starts the system pcscd on install where it can; the rig runs its own.
  as_root sh -c 'command -v systemctl >/dev/null && systemctl stop pcscd.socket pcscd.service 2>/dev/null; pkill -x pcscd 2>/dev/null; true'
}

# Configures again whenever the options differ from the last configure.
# Warnings fail every build this script makes (not a packager's).
configure() {   # <dir> <cmake args...>
  local dir=$1; shift
  set -- "$@" -DNORVANE_WERROR=ON
  local stamp="$dir/.norvane-options" options="${CC:-} ${CXX:-} $*"
  if [ ! -f "$dir/build.ninja" ] || [ "$(cat "$stamp" 2>/dev/null)" != "$options" ]; then
    cmake -S "$root" -B "$dir" -G Ninja "$@" || return 1
    printf '%s' "$options" > "$stamp"
  fi
}
configure_and_build() {   # <dir> <cmake args...>
  configure "$@"
  cmake --build "$1" -j "$jobs"
}

# The tests of the modules where threads meet (the window layer, the sign-in
# prompt, the web sign-in, the volume daemon, the encrypted I/O queue, the
# explorer's lists, window, search and history), built
# once more with ThreadSanitizer in a tree of their own: only these targets,
# so that the whole run stays short.
tsan_targets=(ui_frame_tests ui_signin_prompt_tests ui_web_auth_dialog_tests driver_norvaned_tests
              driver_cipher_queue_tests explorer_tests explorer_window_tests explorer_navigation_tests)
tsan_test() {
  local dir="$root/build/tsan"
  configure "$dir" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 -DCMAKE_C_FLAGS=-O1 -DNORVANE_TSAN=ON
  cmake --build "$dir" -j "$jobs" --target "${tsan_targets[@]}"
  # Targets not built here appear to ctest as <target>_NOT_BUILT. The
  # progress dialog's test yields to GTK straight from the test body, which
  # wx's GTK loop does not survive under ThreadSanitizer; it runs in the
  # sanitizer tree above.
  TSAN_OPTIONS="suppressions=$root/testing/dialog-script/tsan.supp halt_on_error=0 exitcode=66 second_deadlock_stack=1" \
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600 -LE pcsc \
      -E '_NOT_BUILT$|TheProgressDialogWaitsHalfASecondAndCancelStops'
}

rig_dir="$root/build/rig"
# One rig per machine (pcscd serves one socket): checkouts side by side
# take turns through a lock held until the script ends.
rig_up() {
  exec 9>/tmp/norvane-rig.lock
  flock 9
  "$root/testing/rig/rig.sh" start "$rig_dir"
  trap rig_down EXIT INT TERM
  # shellcheck disable=SC1091
  source "$rig_dir/rig.env"
  "$1/testing/rig/rig_wait"
}
rig_down() { "$root/testing/rig/rig.sh" stop "$rig_dir" || true; }

# A private X display for the window tests and shots: the first free display
# number from 90 on; stopped by its PID.
xvfb_pid=""
xvfb_up() {
  local n
  for n in $(seq 90 189); do
    [ -e "/tmp/.X$n-lock" ] && continue
    Xvfb ":$n" -screen 0 1280x1024x24 -dpi 96 -nolisten tcp >"$root/build/xvfb.log" 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 100); do
      [ -S "/tmp/.X11-unix/X$n" ] && break
      kill -0 "$xvfb_pid" 2>/dev/null || break
      sleep 0.05
    done
    if [ -S "/tmp/.X11-unix/X$n" ] && kill -0 "$xvfb_pid" 2>/dev/null; then
      export DISPLAY=":$n" GDK_BACKEND=x11 NO_AT_BRIDGE=1 LANG=C.UTF-8 TZ=UTC
      return 0
    fi
    xvfb_pid=""   # lost the number to another run: try the next
  done
  echo "build.sh: Xvfb did not start (see build/xvfb.log)" >&2
  return 1
}
# The libFuzzer targets, built with clang: only they and what they link.
fuzz_dir="$root/build/fuzz"
fuzz_build() {
  CC=clang CXX=clang++ configure "$fuzz_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DNORVANE_TESTS=OFF -DNORVANE_FUZZ=ON \
    -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined" \
    -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link,address,undefined"
  cmake --build "$fuzz_dir" -j "$jobs" --target fuzz_targets
}
# Runs each target for the given seconds; a finding is kept in
# build/fuzz-crashes and fails the run.
fuzz_run() {   # <seconds>
  local f name corpus seeds status=0
  mkdir -p "$root/build/fuzz-crashes"
  for f in "$fuzz_dir"/fuzz/*; do
    [ -x "$f" ] || continue
    name=$(basename "$f")
    corpus="$root/build/fuzz-corpus/$name"; mkdir -p "$corpus"
    seeds=$(find "$root" -path "$root/build" -prune -o -type d -name "$name.seeds" -print | head -1)
    echo "== $name (${1}s)"
    "$f" -max_total_time="$1" -print_final_stats=1 \
      -artifact_prefix="$root/build/fuzz-crashes/$name-" "$corpus" ${seeds:+"$seeds"} || status=1
  done
  return "$status"
}

xvfb_down() {
  [ -n "$xvfb_pid" ] || return 0
  kill "$xvfb_pid" 2>/dev/null || true
  wait "$xvfb_pid" 2>/dev/null || true
  xvfb_pid=""
}

case "$verb" in
  test)
    ensure_packages deps/debian-packages.txt deps/fuzz-packages.txt
    dir="$root/build/test"
    configure_and_build "$dir" -DCMAKE_BUILD_TYPE=Debug -DNORVANE_SANITIZE=ON
    xvfb_up
    trap 'xvfb_down' EXIT INT TERM
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    # Tests that use no rig reader run first, without the rig lock, so
    # checkouts side by side wait only for each other's reader tests.
    "$root/testing/rig/rig.sh" env "$rig_dir"
    # shellcheck disable=SC1091
    source "$rig_dir/rig.env"
    status=0
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300 -LE pcsc || status=$?
    tsan_test || status=$?
    # A fuzz target that stops building or finds a fault is seen at once.
    { fuzz_build && fuzz_run "${FUZZ_SECONDS:-3}"; } || status=1
    rig_up "$dir"
    trap 'xvfb_down; rig_down' EXIT INT TERM
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300 -L pcsc || status=$?
    exit "$status"
    ;;
  run)
    ensure_packages deps/debian-packages.txt
    dir="$root/build/release"
    configure_and_build "$dir" -DCMAKE_BUILD_TYPE=Release -DNORVANE_TESTS=OFF
    rig_up "$dir"
    # Simulated tokens for the programs to show; taken out again at the end.
    if [ -x "$dir/norvane-rig-tokens" ]; then
      exec 3< <(exec "$dir/norvane-rig-tokens")
      tokens_pid=$!
      trap 'kill "$tokens_pid" 2>/dev/null; wait "$tokens_pid" 2>/dev/null; rig_down' EXIT INT TERM
      read -r line <&3 && echo "$line"
    fi
    if [ -x "$dir/norvane-status" ]; then "$dir/norvane-status"; else "$dir/testing/rig/rig_wait" --list; fi
    # The secure drive's main road: create, unlock through norvaned, copy a
    # file in and read it back, lock, unlock again and find the file.
    if [ -x "$dir/norvane-main-road" ]; then "$dir/norvane-main-road"; fi
    cat <<EOF

To see the window: README.md, "Starting norvane and norvaned by hand". In short:
  testing/rig/rig.sh start build/rig && . build/rig/rig.env
  build/release/norvane-rig-tokens &    # the user token 01-00-00-40-04 has the PIN 4711
  build/release/norvaned &              # as root, with NORVANE_RUN_DIR and NORVANE_PATH_MAP set as there
  build/release/norvane                 # on the desktop
EOF
    ;;
  bench)
    ensure_packages deps/debian-packages.txt deps/bench-packages.txt
    dir="$root/build/bench"
    configure_and_build "$dir" -DCMAKE_BUILD_TYPE=Release -DNORVANE_TESTS=OFF -DNORVANE_BENCH=ON
    # The benchmarks run in process; none needs the PC/SC rig.
    for b in "$dir"/bench/*; do
      [ -x "$b" ] || continue
      echo "== $(basename "$b")"
      "$b"
    done
    ;;
  fuzz)
    ensure_packages deps/debian-packages.txt deps/fuzz-packages.txt
    fuzz_build
    fuzz_run "${FUZZ_SECONDS:-60}"
    ;;
  shots)
    ensure_packages deps/debian-packages.txt
    dir="$root/build/test"
    configure_and_build "$dir" -DCMAKE_BUILD_TYPE=Debug -DNORVANE_SANITIZE=ON
    # Settings of their own, so a test run's rig keeps its values.
    "$root/testing/rig/rig.sh" settings "$root/build/shots-rig"
    export NORVANE_SETTINGS="$root/build/shots-rig/settings.conf"
    export NORVANE_SHOTS_DIR="$root/build/shots"
    rm -rf "$NORVANE_SHOTS_DIR"; mkdir -p "$NORVANE_SHOTS_DIR"
    xvfb_up
    trap xvfb_down EXIT INT TERM
    export LSAN_OPTIONS="suppressions=$root/testing/dialog-script/lsan.supp:print_suppressions=0"
    # Each picture in a process of its own: a fresh window stack per shot.
    for s in "$dir"/shots/*; do
      [ -x "$s" ] || continue
      for t in $("$s" --gtest_list_tests | awk '/^[^ ]/ { suite = $1 } /^  / { print suite $1 }'); do
        echo "== $(basename "$s") $t"
        "$s" --gtest_brief=1 --gtest_filter="$t"
      done
    done
    ls "$NORVANE_SHOTS_DIR"
    ;;
  *)
    echo "usage: ./build.sh test|run|bench|fuzz|shots" >&2; exit 2 ;;
esac
