#!/usr/bin/env bash
# Start-up to the first painted caption frame, median of several runs (needs a build).
exec python3 "$(dirname "$0")/measure_bar.py" startup "$@"
