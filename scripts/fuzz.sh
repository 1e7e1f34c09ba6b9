#!/usr/bin/env bash
# A fuzzing run: builds the libFuzzer programs with clang (AddressSanitizer
# and UndefinedBehaviorSanitizer) in build-fuzz/ and runs one of them for
# the given seconds on a working copy of its corpus.
#   scripts/fuzz.sh image|packets|repair [SECONDS] [extra libFuzzer options]
# Findings go to build-fuzz/findings/; new inputs to build-fuzz/corpus/TARGET.
set -euo pipefail
cd "$(dirname "$0")/.."
target="${1:?usage: scripts/fuzz.sh image|packets|repair [SECONDS]}"
seconds="${2:-60}"
shift $(( $# < 2 ? $# : 2 ))
case "$target" in image|packets|repair) ;; *) echo "no fuzz target $target" >&2; exit 2 ;; esac
scripts/install-deps.sh fuzz
compiler="$(command -v clang++-14 || command -v clang++)"
cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER="$compiler" -DOMBREL_FUZZ=ON -DOMBREL_BENCH=OFF \
  -DOMBREL_FUSE=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target "fuzz_$target"
mkdir -p "build-fuzz/corpus/$target" build-fuzz/findings
cp -n "fuzz/corpus/$target"/* "build-fuzz/corpus/$target"/
build-fuzz/fuzz/"fuzz_$target" -max_total_time="$seconds" -timeout=20 \
  -artifact_prefix=build-fuzz/findings/ "$@" "build-fuzz/corpus/$target"
