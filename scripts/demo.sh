#!/usr/bin/env bash
# A short demonstration: a fresh image, one file put in, the listing.
set -euo pipefail
tool="$1"; shift || true
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
"$tool" --version
"$tool" new "$tmp/demo.d64" "ombrel demo"
printf 'HELLO FROM THE HOST\n' > "$tmp/hello.txt"
"$tool" put "$tmp/demo.d64" "$tmp/hello.txt" hello
"$tool" dir "$tmp/demo.d64"
