#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole test suite three
# times: a plain build, one with AddressSanitizer and
# UndefinedBehaviorSanitizer, and one with ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh
jobs="$(nproc)"
for cfg in plain sanitize thread; do
  dir="build-test-$cfg"
  flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DOMBREL_BENCH=OFF)
  [ "$cfg" = sanitize ] && flags+=(-DOMBREL_SANITIZE=ON)
  [ "$cfg" = thread ] && flags+=(-DOMBREL_TSAN=ON)
  echo "== $cfg build"
  cmake -S . -B "$dir" "${flags[@]}" >/dev/null
  cmake --build "$dir" -j"$jobs"
  echo "== $cfg tests"
  # One fault sweep takes about five minutes under the thread sanitizer; the
  # limit leaves room for a slower machine and still ends a test that hangs.
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --test-dir "$dir" --output-on-failure -j"$jobs" --timeout 1500
done
