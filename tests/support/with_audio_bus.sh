#!/usr/bin/env bash
# Runs a command with real sound and bus services of its own, in throw-away home and
# runtime folders: a private D-Bus session, a private PulseAudio whose default sink is a
# null sink (record it on nullsink.monitor), and speech-dispatcher on the private runtime
# folder. Stops everything it started, by process id, whatever way the command ends
# (speech-dispatcher ignores SIGTERM, so it and its modules get SIGKILL).
#
# Environment knobs: WITH_AUDIO_NO_PULSE=1 (no sound server), WITH_AUDIO_NO_SPEECHD=1
# (no speech-dispatcher; autospawn is switched off too). The command sees
# LUMARIS_TEST_PULSE_PID and LUMARIS_TEST_RUNTIME, so a test can kill and restart the
# sound server (tests/support/restart_pulse.sh).
set -uo pipefail
scratch=$(mktemp -d)
pids=()

descendants() {  # every process whose parent chain reaches $1
    local parent=$1 child
    for child in $(ps -o pid= --ppid "$parent" 2>/dev/null); do
        echo "$child"
        descendants "$child"
    done
}

cleanup() {
    local p all=()
    for p in "${pids[@]}"; do
        all+=("$p" $(descendants "$p"))
    done
    # The sound server may have been restarted by the test: its pid is in the file.
    if [ -s "$scratch/pulse.pid" ]; then all+=("$(cat "$scratch/pulse.pid")"); fi
    for p in "${all[@]}"; do kill -KILL "$p" 2>/dev/null; done
    for p in "${all[@]}"; do
        for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.05; done
    done
    rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

export HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/run" XDG_CONFIG_HOME="$scratch/home/.config"
export XDG_DATA_HOME="$scratch/home/.local/share" XDG_CACHE_HOME="$scratch/home/.cache"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR/pulse" "$XDG_RUNTIME_DIR/speech-dispatcher"
chmod 700 "$XDG_RUNTIME_DIR"
export LUMARIS_TEST_RUNTIME="$XDG_RUNTIME_DIR"

wait_for() {  # seconds command...
    local limit=$1
    shift
    for _ in $(seq $((limit * 20))); do
        "$@" >/dev/null 2>&1 && return 0
        sleep 0.05
    done
    return 1
}

# D-Bus session.
dbus-daemon --session --nofork --nopidfile --address="unix:path=$XDG_RUNTIME_DIR/bus" \
    >/dev/null 2>&1 &
pids+=($!)
disown $!
export DBUS_SESSION_BUS_ADDRESS="unix:path=$XDG_RUNTIME_DIR/bus"
wait_for 10 test -S "$XDG_RUNTIME_DIR/bus" || { echo "with_audio_bus: no D-Bus session" >&2; exit 1; }

# Sound server.
export PULSE_SERVER="unix:$XDG_RUNTIME_DIR/pulse/native"
start_pulse() {
    pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit --use-pid-file=no \
        --log-target=stderr --log-level=error \
        -L "module-native-protocol-unix auth-anonymous=1 socket=$XDG_RUNTIME_DIR/pulse/native" \
        -L "module-null-sink sink_name=nullsink rate=44100 channels=1" -L module-always-sink \
        >/dev/null 2>"$scratch/pulse.log" &
    echo $! >"$scratch/pulse.pid"
    disown $!
    wait_for 15 pactl info || { echo "with_audio_bus: PulseAudio did not start" >&2; cat "$scratch/pulse.log" >&2; return 1; }
    pactl set-default-sink nullsink >/dev/null 2>&1
}
if [ "${WITH_AUDIO_NO_PULSE:-0}" != 1 ]; then
    start_pulse || exit 1
    export LUMARIS_TEST_PULSE_PID_FILE="$scratch/pulse.pid"
    # A helper for tests that kill and restart the server mid-run.
    cat >"$scratch/restart_pulse.sh" <<RESTART
#!/usr/bin/env bash
kill -KILL \$(cat "$scratch/pulse.pid") 2>/dev/null
for _ in \$(seq 100); do pactl info >/dev/null 2>&1 || break; sleep 0.05; done
[ "\${1:-}" = "--stop-only" ] && exit 0
$(declare -f wait_for start_pulse)
scratch="$scratch" XDG_RUNTIME_DIR="$XDG_RUNTIME_DIR" start_pulse
RESTART
    chmod +x "$scratch/restart_pulse.sh"
    export LUMARIS_TEST_RESTART_PULSE="$scratch/restart_pulse.sh"
else
    export PULSE_SERVER="unix:$XDG_RUNTIME_DIR/pulse/none"
fi

# Speech: our own speech-dispatcher on the private socket, never one spawned elsewhere.
export SPEECHD_ADDRESS="unix_socket:$XDG_RUNTIME_DIR/speech-dispatcher/speechd.sock"
if [ "${WITH_AUDIO_NO_SPEECHD:-0}" != 1 ]; then
    speech-dispatcher -s -t 0 -c unix_socket -S "$XDG_RUNTIME_DIR/speech-dispatcher/speechd.sock" \
        -L "$scratch/speechd-log" -l 1 >/dev/null 2>&1 &
    pids+=($!)
disown $!
    wait_for 15 test -S "$XDG_RUNTIME_DIR/speech-dispatcher/speechd.sock" ||
        echo "with_audio_bus: speech-dispatcher did not start" >&2
else
    export SPEECHD_ADDRESS="unix_socket:$XDG_RUNTIME_DIR/speech-dispatcher/none.sock"
    # Clients would spawn one of their own: forbid it (speech-dispatcher --spawn reads this).
    mkdir -p "$XDG_CONFIG_HOME/speech-dispatcher"
    echo "DisableAutoSpawn" >"$XDG_CONFIG_HOME/speech-dispatcher/speechd.conf"
fi

"$@" &
child=$!
pids+=($child)
wait $child
status=$?
exit $status
