#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with a real, unlocked Secret Service
# (gnome-keyring) whose keyrings live in a throw-away home. The command may stop and start
# that service again with the script named by LUMARIS_SECRET_SERVICE_CTL.
set -euo pipefail
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/run" XDG_DATA_HOME="$scratch/home/.local/share"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
export LUMARIS_KEYRING_HOME="$HOME" LUMARIS_KEYRING_RUNTIME="$XDG_RUNTIME_DIR"
export LUMARIS_SECRET_SERVICE_CTL="$(cd "$(dirname "$0")" && pwd)/secret_service_ctl.sh"
exec dbus-run-session -- bash -c '
  printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
  exec "$@"' bash "$@"
