#!/usr/bin/env bash
# Builds the program and runs it. Without arguments it runs the example
# converter on a small input file; otherwise the arguments go to the program.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
bash "$root/scripts/build.sh" >/dev/null
program="$build/src/launcher/qxpluginLumbrix"
if (($#)); then exec "$program" "$@"; fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
printf 'shift data\n' >"$work/data.dat"
cd "$work"
status=0
"$program" example "$work/data.dat" second.dat 0 load "$root/examples/converter.sh" || status=$?
exit "$status"
