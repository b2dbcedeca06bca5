#!/usr/bin/env bash
# Resident memory and CPU of the scrolling bar on both renderers, next to a bare Qt window.
exec python3 "$(dirname "$0")/measure_bar.py" cost "$@"
