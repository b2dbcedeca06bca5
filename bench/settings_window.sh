#!/usr/bin/env bash
# Opening time and memory of the settings window in the running bar, under a private Xvfb:
# the time from "设置" to the first painted frame and to all seven tabs ready, and the
# resident memory before opening, while open and after closing plus the trim, over many
# open and close cycles. Prints figures; asserts nothing. Needs a build (build/bin).
#   bench/settings_window.sh [--runs N] [--cycles M]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin="$root/build/bin/lumaris-bench-settings"
runs=3
cycles=20
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs="$2"; shift 2 ;;
    --cycles) cycles="$2"; shift 2 ;;
    *) echo "usage: $0 [--runs N] [--cycles M]" >&2; exit 2 ;;
  esac
done
[ -x "$bin" ] || { echo "build it first: cmake --build build --target lumaris-bench-settings" >&2; exit 1; }

for run in $(seq 1 "$runs"); do
  scratch=$(mktemp -d)
  mkdir -p "$scratch/home/.config" "$scratch/run" "$scratch/tmp"
  chmod 700 "$scratch/run"
  # No service hosts: the bar dials nothing while it is measured.
  echo '{"services": {}}' > "$scratch/endpoints.json"
  exec 3< <(Xvfb -displayfd 1 -screen 0 1280x1024x24 -nolisten tcp 2>/dev/null)
  xvfb_pid=$!
  read -r display <&3
  echo "== run $run of $runs (display :$display, $cycles cycles)"
  HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/home/.config" XDG_RUNTIME_DIR="$scratch/run" \
    TMPDIR="$scratch/tmp" DISPLAY=":$display" QT_QPA_PLATFORM=xcb \
    LUMARIS_ENDPOINTS_FILE="$scratch/endpoints.json" \
    "$bin" --cycles "$cycles" 2>/dev/null || echo "run $run failed"
  kill "$xvfb_pid" 2>/dev/null || true
  wait "$xvfb_pid" 2>/dev/null || true
  exec 3<&-
  rm -rf "$scratch"
done
