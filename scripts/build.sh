#!/usr/bin/env bash
# Configures and builds the program into build/ (Release with debug info).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMARIS_WERROR=ON "$@" >/dev/null
cmake --build build -j "$jobs"
