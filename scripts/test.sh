#!/usr/bin/env bash
# The project's test command: installs what is missing, builds, and runs every
# test twice: in the normal build, and in a build with AddressSanitizer and
# UndefinedBehaviorSanitizer (skipped when QX_SKIP_SANITIZE=1).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
jobs="$(nproc)"

bash "$root/scripts/build.sh"
ctest --test-dir "$build" --output-on-failure -j"$jobs"

if [ "${QX_SKIP_SANITIZE:-0}" != 1 ]; then
  sanitized="${build}-sanitize"
  cmake -S "$root" -B "$sanitized" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQX_SANITIZE=ON >/dev/null
  cmake --build "$sanitized"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$sanitized" --output-on-failure -j"$jobs"
fi
