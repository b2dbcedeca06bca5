#!/usr/bin/env bash
# Stops or starts the Secret Service of the session that with_secret_service.sh set up and
# returns once the change has taken effect on the bus.
#   stop   the service ends; the next client auto-starts one whose keyring is locked
#   start  a service with the keyring unlocked takes over
set -euo pipefail
: "${LUMARIS_KEYRING_HOME:?run under with_secret_service.sh}" "${LUMARIS_KEYRING_RUNTIME:?}"
# The daemon finds its keyrings and control socket through these, whatever the caller set.
export HOME="$LUMARIS_KEYRING_HOME" XDG_RUNTIME_DIR="$LUMARIS_KEYRING_RUNTIME"
export XDG_DATA_HOME="$LUMARIS_KEYRING_HOME/.local/share"

owner_pid() {
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null |
        awk '/uint32/ {print $2}' || true
}

case "${1:-}" in
stop)
    old=$(owner_pid)
    [ -n "$old" ] || exit 0
    kill "$old"
    while [ -n "$(owner_pid)" ]; do sleep 0.05; done
    ;;
start)
    old=$(owner_pid)
    gnome-keyring-daemon --replace --unlock --components=secrets < <(printf pw) >/dev/null 2>&1
    while now=$(owner_pid) && { [ -z "$now" ] || [ "$now" = "$old" ]; }; do sleep 0.05; done
    ;;
*)
    echo "usage: $0 stop|start" >&2
    exit 2
    ;;
esac
