#!/usr/bin/env bash
# Builds the benchmarks (Release) and runs them all, then prints one table:
# figure, measured value, goal, met.
#
#   scripts/bench.sh            everything (about five minutes)
#   scripts/bench.sh --quick    fewer repetitions and runs, for a look
#
# Installs what is missing first (Debian packages: the build's own, the two
# peers cc1541 and cbmconvert, and GNU time for peak memory). Builds in build-bench/; the raw results
# stay in build-bench/bench-results/. The micro-benchmarks run side by side,
# interleaved at random, so that a figure and the baseline it is compared
# with see the same machine; the whole-process comparisons alternate our
# command and the peer's run by run, each started without a shell, and give
# medians with their spread and the peak memory of each side. The numbers
# depend on the machine and how busy it is; run it on a quiet one.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

reps=7
quick=""
if [ "${1:-}" = "--quick" ]; then
    reps=3
    quick=1
fi

# ---- What the run needs ----------------------------------------------------------
scripts/install-deps.sh
need=()
for tool in cc1541:cc1541 cbmconvert:cbmconvert /usr/bin/time:time python3:python3; do
    command -v "${tool%%:*}" >/dev/null 2>&1 || need+=("${tool##*:}")
done
if [ ${#need[@]} -gt 0 ]; then
    sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    echo "Installing: ${need[*]}"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${need[@]}"
fi

# ---- Build -------------------------------------------------------------------------
build=$root/build-bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DOMBREL_BENCH=ON -DOMBREL_SANITIZE=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target ombrel packet_roundtrip file_io dir_ops idle_and_slow_drive whole_process >/dev/null
ombrel=$build/tools/ombrel
results=$build/bench-results
rm -rf "$results"
mkdir -p "$results"

# ---- Micro-benchmarks --------------------------------------------------------------
micro() {
    local program=$1
    shift
    echo "running $program" >&2
    "$build/bench/$program" --benchmark_format=console --benchmark_out_format=json \
        --benchmark_out="$results/$program.json" "$@" >"$results/$program.txt" 2>&1
}
interleaved=(--benchmark_repetitions=$reps --benchmark_enable_random_interleaving=true)
micro packet_roundtrip "${interleaved[@]}" --benchmark_min_time=0.3
micro file_io "${interleaved[@]}" --benchmark_min_time=0.2
micro dir_ops "${interleaved[@]}" --benchmark_min_time=0.2
micro idle_and_slow_drive

# ---- Whole-process comparisons with the peers ----------------------------------------
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir src
# 40 files of 15 blocks each: 600 of the 664 free blocks.
python3 - <<'EOF'
import random
rng = random.Random(1541)
for i in range(1, 41):
    with open(f"src/file{i:02d}", "wb") as f:
        f.write(bytes(rng.randrange(256) for _ in range(3800)))
EOF
"$ombrel" new blank.d64 bench >/dev/null
for f in src/*; do echo "put $f"; done >put40.txt
cc_args=()
for f in src/*; do cc_args+=(-w "$f"); done

# The disk both extractors and both listers read: the 40 files put by ombrel.
cp blank.d64 full.d64
"$ombrel" shell full.d64 <put40.txt >/dev/null
[ "$("$ombrel" ls full.d64 | wc -l)" -eq 40 ] || { echo "bench: the 40 files did not reach the disk" >&2; exit 1; }
# Each side does the work in full once before it is timed.
cp blank.d64 cc.d64 && cc1541 -q "${cc_args[@]}" cc.d64 >/dev/null
[ "$("$ombrel" ls cc.d64 | wc -l)" -eq 40 ] || { echo "bench: cc1541 did not add the 40 files" >&2; exit 1; }
mkdir -p o1 o2
"$ombrel" extract full.d64 o1 >/dev/null
(cd o2 && cbmconvert -N -d ../full.d64 >/dev/null 2>&1)
[ "$(ls o1 | wc -l)" -eq 40 ] && [ "$(ls o2 | wc -l)" -eq 40 ] || { echo "bench: an extraction did not write 40 files" >&2; exit 1; }

# 1000 images for the batch figure: one process per image over every core.
mkdir images
for i in $(seq 1 1000); do cp full.d64 "images/disk$i.d64"; echo "disk$i.d64"; done >images/images.txt
echo "running whole_process" >&2
OMBREL_BENCH_WORK="$work" OMBREL_BENCH_TOOL="$ombrel" OMBREL_BENCH_QUICK="$quick" \
    "$build/bench/whole_process" --benchmark_format=console --benchmark_out_format=json \
    --benchmark_out="$results/whole_process.json" >"$results/whole_process.txt" 2>&1
cd "$root"

# ---- The table -------------------------------------------------------------------
python3 - "$results" <<'EOF'
import json, os, statistics, sys

results = sys.argv[1]

def bench(program):
    with open(os.path.join(results, program + ".json")) as f:
        return json.load(f)["benchmarks"]

def median(program, name):
    """Median real time (ns) of the repetitions of one benchmark."""
    rows = [b for b in bench(program) if b.get("run_type") == "aggregate"
            and b.get("aggregate_name") == "median" and b["run_name"] == name]
    if rows:
        return rows[0]["real_time"] * scale(rows[0]["time_unit"])
    rows = [b for b in bench(program) if b.get("run_type") == "iteration" and b["run_name"] == name]
    return statistics.median(b["real_time"] * scale(b["time_unit"]) for b in rows)

def scale(unit):
    return {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[unit]

def single(program, name):
    rows = [b for b in bench(program) if b["run_name"].startswith(name)]
    return rows[0]

def whole(name):
    """The counters of one whole-process pair."""
    for b in bench("whole_process"):
        if b["run_name"].split("/iterations:")[0] == "BM_" + name:
            return b
    raise KeyError(name)

def spread(w):
    return (f"{w['ours_ms']:.2f} ms +- {w['ours_spread_ms'] / 2:.2f} vs "
            f"{w['peer_ms']:.2f} ms +- {w['peer_spread_ms'] / 2:.2f}, medians and half the interquartile range")

def human(ns):
    for unit, size in (("s", 1e9), ("ms", 1e6), ("us", 1e3)):
        if ns >= size:
            return f"{ns / size:.3g} {unit}"
    return f"{ns:.3g} ns"

rows = []
def row(figure, value, goal, met):
    """met None: a figure reported without a goal of its own."""
    rows.append((figure, value, goal, "-" if met is None else "yes" if met else "NO"))

# Packet round trip.
rt = "BM_IsFileSystemRoundTrip/real_time"
bare = "BM_BarePingPong/real_time"
t_rt, t_bare = median("packet_roundtrip", rt), median("packet_roundtrip", bare)
row("packet round trip / bare ping-pong", f"{t_rt / t_bare:.2f} ({human(t_rt)} vs {human(t_bare)})",
    "<= 1.5", t_rt / t_bare <= 1.5)

# Reads against memcpy.
for label, name, size in (("ACTION_READ 168,656-byte file", "BM_ReadFile/manual_time", 168656),
                          ('"$d64" read of the whole image', "BM_ReadImage/manual_time", 174848)):
    t = median("file_io", name)
    copy = median("file_io", f"BM_Memcpy/{size}/real_time")
    mbs = size / t * 1e3
    row(f"{label}: fraction of memcpy", f"{copy / t:.3f} ({mbs:.0f} MB/s, {human(t)} vs {human(copy)})",
        ">= 0.5", copy / t >= 0.5)

# Per operation, with growth over the number of entries or blocks.
def growth(program, base, unitname):
    names = {}
    for b in bench(program):
        run = b["run_name"]
        parts = run.split("/")
        if parts[0] == base and len(parts) == 3 and parts[1].isdigit():
            names[int(parts[1])] = run
    ns = sorted(names)
    times = {n: median(program, names[n]) for n in ns}
    lo, hi = ns[0], ns[-1]
    ratio = times[hi] / times[lo]
    return times, lo, hi, ratio

series = {}
for label, program, base, unit in (
        ("write 168,656-byte file + close + write-back", "file_io", "BM_WriteFile", "blocks"),
        ("directory walk", "dir_ops", "BM_DirectoryWalk", "entries"),
        ("lookup of the last name", "dir_ops", "BM_LookupLast", "entries")):
    times, lo, hi, ratio = growth(program, base, unit)
    series[label] = (times, unit)
    per = f"{human(times[hi])} per op at {hi} {unit}"
    row(f"{label}: per op", per, "reported", None)
    row(f"{label}: growth {lo}->{hi} {unit}", f"x{ratio:.2f} for x{hi / lo:.1f} {unit}",
        f"<= x{hi / lo:.1f} (linear)", ratio <= hi / lo)

# Idle CPU.
idle = single("idle_and_slow_drive", "BM_IdleCpu")
row("idle CPU over 2 s once loaded (whole process)", f"{idle['idle_cpu_ms']:.3f} ms, {int(idle['reads_while_idle'])} transfers",
    "< 1 ms", idle["idle_cpu_ms"] < 1.0)

# Slow drive.
slow = single("idle_and_slow_drive", "BM_SlowDrive")
most = int(slow["max_transfers_during_a_wait"])
row(f"slow drive ({slow['transfer_ms']:.0f} ms/transfer): transfers a packet waits for",
    f"max {most} (max wait {slow['max_wait_ms']:.1f} ms, mean transfer {slow['mean_transfer_ms']:.1f} ms)",
    "<= 1", most <= 1)
bound = int(slow["bam_and_directory_blocks"] + slow["listing_packets"] - 1)
got = int(slow["listing_transfers"])
row("slow drive: transfers until the first listing",
    f"{got} in {slow['listing_ms']:.0f} ms (BAM+directory {int(slow['bam_and_directory_blocks'])}, "
    f"{int(slow['listing_packets'])} packets; whole disk 683)",
    f"<= {bound}", got <= bound)

# Whole-process comparisons.
for label, name in (("add 40 files: ombrel shell vs cc1541", "add40"),
                    ("extract 40 files: ombrel extract vs cbmconvert -N -d", "extract40"),
                    ("directory: ombrel dir vs cc1541", "dir")):
    w = whole(name)
    row(label, f"{w['ratio']:.2f} ({spread(w)})", "<= 1.0", w["ratio"] <= 1.0)
    pinned = whole(name + "/pinned")
    slower = pinned["ours_ms"] / w["ours_ms"]
    row(f"  pinned to one CPU: ours pinned / ours unpinned",
        f"{slower:.2f} ({pinned['ours_ms']:.2f} ms pinned vs {w['ours_ms']:.2f} ms unpinned; "
        f"the peer pinned {pinned['peer_ms']:.2f} ms)", "<= 1.3",
        slower <= 1.3)
    row(f"  peak memory", f"{w['memory_ratio']:.2f} ({w['ours_rss_kb'] / 1024:.1f} MiB vs "
        f"{w['peer_rss_kb'] / 1024:.1f} MiB)", "<= 1.5", w["memory_ratio"] <= 1.5)
batch = whole("batch1000")
row("list 1000 images, one process each (xargs -P, all cores): ombrel dir vs cc1541",
    f"{batch['ratio']:.2f} ({spread(batch)})", "reported", None)

# Closing notes for the goals not met, from this run's own figures.
notes = []
def unmet(prefix):
    return any(r[0].startswith(prefix) and r[3] == "NO" for r in rows)

if unmet("ACTION_READ") or unmet('"$d64"'):
    copy = median("file_io", "BM_Memcpy/168656/real_time")
    read = median("file_io", "BM_ReadFile/manual_time")
    image = median("file_io", "BM_ReadImage/manual_time")
    notes.append(
        f"Reads against memcpy: handler and reader take turns on one host thread, as in the tool; "
        f"each read is timed from its first request to its last answer, the seek back between "
        f"rounds left out. A read of the file or the image is three 64 KiB requests, each a packet "
        f"round trip of {human(t_rt)} here ({human(t_bare)} for the bare ping-pong), "
        f"{human(3 * t_rt)} of the {human(read)} the file took and of the {human(image)} the image "
        f"took. The image is copied one run of loaded blocks at a time, so its copy is nearly one "
        f"memcpy. A file's blocks lie apart on the disk and each carries its link, so the file is "
        f"254 bytes copied per block, 664 copies each found from the one before: that costs more "
        f"than one copy of as many bytes ({human(copy)}), and with the round trips it is what "
        f"stands between the file read and half of memcpy speed; cheaper round trips are what "
        f"would close the rest.")

for label, (times, unit) in series.items():
    if unmet(label + ": growth"):
        points = ", ".join(f"{n} {unit}: {human(t)}" for n, t in sorted(times.items()))
        notes.append(f"{label}: the time grew faster than the number of {unit} ({points}). Each "
                     f"point is a median of interleaved repetitions; a machine whose load changes "
                     f"during the run can still tilt it, so look at the points before reading a "
                     f"fault into it.")
if unmet("idle CPU"):
    notes.append("Idle CPU: the handler (or a platform thread) works while nothing is asked of it; "
                 "the transfers counted while idle tell whether it is the idle loader.")
if unmet("slow drive"):
    notes.append("Slow drive: a packet waited behind more than one transfer, or the first listing "
                 "needed more than the BAM and the directory sectors; the counts above say which.")

if unmet("add 40") or unmet("extract 40") or unmet("directory: ombrel"):
    start = whole("startup")
    notes.append(
        f"Whole-process runs: starting the process alone takes {start['ours_ms']:.2f} ms "
        f"(ombrel --version), starting and stopping a "
        f"handler with two packets in between {start['peer_ms']:.2f} ms (ombrel info). The tool's "
        f"processes take turns on one host thread, so a packet costs a round trip of about "
        f"{human(t_rt)}. The peers do all their work in one small program; cc1541 writes "
        f"the image once at the end, with no fsync. What ours does besides: every file is "
        f"several packets (open, writes or reads, close); written blocks reach the image in the "
        f"handler's crash-safe order, one write call per run of neighbouring blocks rather than "
        f"one write of the whole image; and a command that wrote ends with an fsync of the image "
        f"(a few hundred microseconds here), which the peers skip.")

widths = [max(len(r[i]) for r in rows + [("Figure", "Measured", "Goal", "Met")]) for i in range(4)]
def line(r):
    return "  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip()
print()
print(line(("Figure", "Measured", "Goal", "Met")))
print(line(tuple("-" * w for w in widths)))
for r in rows:
    print(line(r))
missed = [r[0] for r in rows if r[3] == "NO"]
print()
goals = [r for r in rows if r[3] != "-"]
print(f"{len(goals) - len(missed)} of {len(goals)} goals met." + (" Not met: " + "; ".join(missed) if missed else ""))
import textwrap
for note in notes:
    print()
    print(textwrap.fill(note, 100))
EOF
