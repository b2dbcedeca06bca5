#!/usr/bin/env bash
# A 200 MB update package served by lumaris-feedsim on loopback, fetched with the program's
# downloader (digest computed while streaming): MB/s and peak memory growth. Prints figures,
# asserts nothing. Usage: bench/update_download.sh [BUILD_DIR] [SIZE_MB]
set -euo pipefail
build=${1:-build}
size_mb=${2:-200}
work=$(mktemp -d)
trap 'kill "$sim_pid" 2>/dev/null || true; rm -rf "$work"' EXIT
head -c "$((size_mb * 1024 * 1024))" /dev/urandom >"$work/lumaris_9.9.9_amd64.deb"
sum=$(sha256sum "$work/lumaris_9.9.9_amd64.deb" | cut -d' ' -f1)
mkfifo "$work/in"
"$build/bin/lumaris-feedsim" --services update --keep-running <"$work/in" >"$work/out" 2>"$work/log" &
sim_pid=$!
exec 3>"$work/in"
for _ in $(seq 1 100); do grep -q '^ready' "$work/out" && break; sleep 0.1; done
port=$(sed -nE 's/^ready update=([0-9]+).*/\1/p' "$work/out")
echo "update package deb amd64 $work/lumaris_9.9.9_amd64.deb" >&3
for _ in $(seq 1 600); do grep -q '^ok update package' "$work/out" && break; sleep 0.1; done
"$build/bin/lumaris-bench-update-download" "http://127.0.0.1:$port/packages/lumaris_9.9.9_amd64.deb" \
  "$sum" "$work/download.deb"
echo quit >&3
