#!/usr/bin/env bash
# The project's test command: installs what is missing, builds, and runs every
# test twice: in the normal build, and in a build with AddressSanitizer and
# UndefinedBehaviorSanitizer (skipped when QX_SKIP_SANITIZE=1). When clang is
# installed, the fuzz targets are built in a build of their own and each runs
# for a few seconds (skipped when QX_SKIP_FUZZ=1). The include lines are
# checked against the libraries' dependencies.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
jobs="$(nproc)"

# phase <name>: prints how long the phase that ends here took, so a slow
# step shows in every run's log.
phase_start=$SECONDS
phase() {
  echo "test: $1 took $((SECONDS - phase_start)) s"
  phase_start=$SECONDS
}

# Every fuzz target, each run for a few seconds below. A parser's target that
# is not listed here would never run, so the list must name every
# fuzz/*_fuzz.cpp.
targets=(xml_parser_fuzz xml_binary_fuzz dictionary_fuzz udb_header_fuzz comprw_fuzz udb_blobfile_fuzz xml_container_fuzz
  event_record_fuzz udb_script_fuzz copy_script_fuzz blob_records_fuzz udb_records_fuzz)
for source in "$root"/fuzz/*_fuzz.cpp; do
  name="$(basename "$source" .cpp)"
  if [[ " ${targets[*]} " != *" $name "* ]]; then
    echo "test: fuzz target $name is missing from the list in scripts/test.sh" >&2
    exit 1
  fi
done

bash "$root/scripts/build.sh"
phase "the build"
# The libraries' include lines against their link dependencies: a library
# never includes a header of a library above it.
python3 "$root/scripts/check_dependencies.py"
ctest --test-dir "$build" --output-on-failure -j"$jobs"
phase "the tests"

if [ "${QX_SKIP_FUZZ:-0}" != 1 ] && command -v clang++ >/dev/null; then
  # Optimised, so each target runs many inputs in its few seconds.
  fuzz="${build}-fuzz"
  cmake -S "$root" -B "$fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQX_FUZZ=ON -DQX_WERROR=ON \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" >/dev/null
  cmake --build "$fuzz" --target "${targets[@]}"
  phase "the fuzz build"
  findings="$(mktemp -d)"
  for target in "${targets[@]}"; do
    echo "fuzz: $target"
    "$fuzz/fuzz/$target" -max_total_time="${QX_FUZZ_SECONDS:-3}" -artifact_prefix="$findings/" \
      -print_final_stats=0 >"$findings/$target.log" 2>&1 || { cat "$findings/$target.log"; exit 1; }
  done
  rm -rf "$findings"
  phase "the fuzz runs"
fi

if [ "${QX_SKIP_SANITIZE:-0}" != 1 ]; then
  # clang where installed: it builds this unoptimised tree a quarter faster
  # than GCC, and its UndefinedBehaviorSanitizer also checks calls through
  # function pointers. Line tables are all the sanitizers' reports need.
  compilers=()
  if command -v clang++ >/dev/null; then compilers=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++); fi
  sanitized="${build}-sanitize"
  cmake -S "$root" -B "$sanitized" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQX_SANITIZE=ON -DQX_WERROR=ON \
    -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1 "${compilers[@]}" >/dev/null
  cmake --build "$sanitized"
  phase "the sanitized build"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$sanitized" --output-on-failure -j"$jobs"
  phase "the sanitized tests"
fi
