#!/bin/bash
# Writes tools/ombrel/hot_functions.txt, the functions the common commands
# run and the data they touch, for the linker to place side by side (see
# tools/CMakeLists.txt). Each command runs once under valgrind's memory
# trace; the list holds every symbol of the program any of them touched,
# those that more commands share first, so what every command needs
# (start-up, the handler, the packets) comes first and one command's own
# pieces follow.
#
#   scripts/hot_functions.sh [BUILD]   (BUILD: a static build, default build-bench)
#
# Run it again after larger changes to the code the commands run; names that
# no longer exist are skipped by the linker, new ones only land elsewhere.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}
ombrel=$build/tools/ombrel
command -v valgrind >/dev/null || { echo "hot_functions: needs valgrind" >&2; exit 1; }
[ -x "$ombrel" ] || { echo "hot_functions: no $ombrel (build it first)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir src out
python3 - <<'EOF'
import random
rng = random.Random(1541)
for i in range(1, 41):
    with open(f"src/file{i:02d}", "wb") as f:
        f.write(bytes(rng.randrange(256) for _ in range(3800)))
EOF
"$ombrel" new blank.d64 hot >/dev/null
for f in src/*; do echo "put $f"; done >put.txt
cp blank.d64 full.d64
"$ombrel" shell full.d64 <put.txt >/dev/null

# The program's symbols with an address and a size, in address order.
nm -S -n --defined-only "$ombrel" >symbols.txt

# Prints the names of the symbols a memory trace touched.
cat >touched.py <<'EOF'
import bisect, sys
symbols = []
for line in open(sys.argv[1]):
    words = line.split()
    if len(words) == 4 and words[2] in "tTwWrRdDbBvVu":
        symbols.append((int(words[0], 16), max(int(words[1], 16), 1), words[3]))
starts = [start for start, _, _ in symbols]
touched = set()
for line in open(sys.argv[2], errors="replace"):
    # Lines of the trace: "I  addr,size" for code, " L|S|M addr,size" for data.
    if len(line) < 4 or line[0] not in "I " or line[1] not in " LSM":
        continue
    address = int(line[3:].split(",")[0], 16)
    i = bisect.bisect_right(starts, address) - 1
    if i >= 0 and address < symbols[i][0] + symbols[i][1]:
        touched.add(symbols[i][2])
for name in sorted(touched):
    print(name)
EOF

# Under valgrind the program has no vDSO, so the C library's start-up skips
# the code that looks up the vDSO's clock functions; every real run has it.
vdso_startup="_dl_new_object _dl_add_to_namespace_list _dl_setup_hash _dl_lookup_symbol_x"

n=0
run() {  # run INPUT WORDS...: one command under the trace
    local input=$1
    shift
    n=$((n + 1))
    valgrind --tool=lackey --trace-mem=yes --log-file=trace.txt \
        "$ombrel" "$@" <"$input" >/dev/null 2>&1 || true
    { python3 touched.py symbols.txt trace.txt; printf '%s\n' $vdso_startup; } >"run$n.syms"
    rm -f trace.txt
}
cp blank.d64 u.d64
run put.txt shell u.d64
run /dev/null put full.d64 src/file01 extra
run /dev/null extract full.d64 out
run /dev/null dir full.d64
run /dev/null ls full.d64
run /dev/null get full.d64 file02 out/one
run /dev/null info full.d64
run /dev/null check full.d64
run /dev/null --version

python3 - "$root/tools/ombrel/hot_functions.txt" run*.syms <<'EOF'
import collections, sys
uses = collections.Counter()
for path in sys.argv[2:]:
    uses.update(line.strip() for line in open(path) if line.strip())
with open(sys.argv[1], "w") as out:
    for name, _ in sorted(uses.items(), key=lambda item: (-item[1], item[0])):
        out.write(name + "\n")
print(f"hot_functions: {len(uses)} symbols", file=sys.stderr)
EOF
