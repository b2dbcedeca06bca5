#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test:
#   1. formatting check, 2. the full build and its tests (secret tests run in a private
#   D-Bus session with a real Secret Service; whole-program tests start their own Xvfb),
#   3. the core libraries' tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc 2>/dev/null || echo 2)

bash scripts/install-deps.sh

echo "== Formatting"
mapfile -t sources < <(git ls-files -- 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'tools/*.cpp' 'tools/*.h' 'bench/*.cpp' 'bench/*.h' 2>/dev/null || true)
if [ ${#sources[@]} -eq 0 ]; then
  mapfile -t sources < <(find src tests tools bench -name '*.cpp' -o -name '*.h' 2>/dev/null)
fi
clang-format --dry-run --Werror "${sources[@]}"

echo "== Build"
bash scripts/build.sh

# Tests never touch the real home or runtime folder.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/run" XDG_CONFIG_HOME="$scratch/home/.config"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY

echo "== Tests"
(cd build && ctest --output-on-failure -j 2 --timeout 600)

echo "== Sanitizers (core libraries)"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLUMARIS_SANITIZE=ON -DLUMARIS_CORE_ONLY=ON \
      -DLUMARIS_BUILD_BENCH=OFF -DLUMARIS_WERROR=ON >/dev/null
cmake --build build-asan -j "$jobs"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
(cd build-asan && ctest --output-on-failure -L core -j 2 --timeout 900)
echo "== All tests passed"
