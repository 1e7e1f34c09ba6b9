#!/usr/bin/env bash
# Installs what is missing, builds, and runs a short demonstration of the
# ombrel tool on a fresh image in a temporary folder.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target ombrel
exec scripts/demo.sh build/tools/ombrel "$@"
