#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ in build-fuzz/ with clang (ASan + UBSan + coverage) and
# runs each one for a bounded time, starting from its seed corpus in fuzz/corpus/<target>/.
# A crash, a sanitizer report, a leak or a model mismatch fails the script (exit status 1); the
# input that caused it is left in build-fuzz/ and named in the output.
#
# Usage: scripts/fuzz.sh [seconds per target, default 60]
# Environment: CXX_FUZZ names the clang++ to use (default: clang++, else clang++-14).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
case $seconds in
  '' | *[!0-9]*) echo "usage: $0 [seconds per target]" >&2; exit 2 ;;
esac

cxx=${CXX_FUZZ:-}
if [ -z "$cxx" ]; then
  for candidate in clang++ clang++-14; do
    if command -v "$candidate" >/dev/null 2>&1; then cxx=$candidate; break; fi
  done
fi
if [ -z "$cxx" ]; then
  echo "fuzz: no clang++ found (install clang and libclang-rt-dev, or set CXX_FUZZ)" >&2
  exit 1
fi

build=build-fuzz
cmake -S fuzz -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZELK_WERROR=ON >/dev/null
cmake --build "$build"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"

total=0
failed=0
for source in fuzz/*_fuzz.cpp; do
  name=$(basename "$source" .cpp)
  seeds=fuzz/corpus/$name
  # New inputs go to a scratch corpus; the seeds in the repository stay as they are.
  scratch=$build/corpus-$name
  rm -rf "$scratch"
  mkdir -p "$scratch"
  log=$build/$name.log
  echo "== $name for ${seconds}s"
  status=0
  "$build/$name" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$build/$name-" "$scratch" "$seeds" >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  runs=${runs:-0}
  total=$((total + runs))
  if [ "$status" -ne 0 ] || grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:|model mismatch' "$log"; then
    echo "FAILED: $name (exit status $status) after $runs executions; log: $log"
    grep -E 'model mismatch|ERROR:|runtime error:|SUMMARY|Test unit written' "$log" | head -n 20 || true
    failed=1
  else
    echo "$name: $runs executions, no crash, no sanitizer report, no mismatch"
  fi
done

echo "fuzz: $total executions in total"
exit "$failed"
