#!/usr/bin/env bash
# Builds the benchmarks (Release), installs the tool under the build folder
# and times that installed copy, then prints one table: figure, measured
# value with its spread, goal, met.
#
#   scripts/bench.sh            everything (about ten minutes)
#   scripts/bench.sh --quick    fewer repetitions, passes and runs, for a look
#   JOBS=4 scripts/bench.sh     build with four jobs (default: every core)
#
# Installs what is missing first (Debian packages: the build's own, the two
# peers cc1541 and cbmconvert, GNU time for peak memory, strace to count
# syncs). Builds in build-bench/; the raw results stay in
# build-bench/bench-results/. The micro-benchmarks run side by side,
# interleaved at random, so that a figure and the baseline it is compared
# with see the same machine. The whole-process rows (bench/whole_process.cpp)
# rotate our command, the peer's, the floor program doing the same I/O and
# an empty program run by run, each started without a shell, in passes; a
# ratio is the median of the per-pass ratios with their range. They run on
# tmpfs (the program's own cost) and on the build folder's file system (with
# the syncs the peers do not make); pinned to one CPU beside unpinned; and
# give the median peak memory of five runs of each side. The load average is
# printed with the table: the figures are only as good as the quiet they were
# taken in.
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
for tool in cc1541:cc1541 cbmconvert:cbmconvert /usr/bin/time:time python3:python3 strace:strace; do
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
cmake --build "$build" -j"${JOBS:-$(nproc)}" --target ombrel packet_roundtrip file_io dir_ops idle_and_slow_drive whole_process \
    empty floor_add floor_extract >/dev/null
# The program as it is installed, not the one in the build tree.
cmake --install "$build" --prefix "$build/prefix" >/dev/null
ombrel=$build/prefix/bin/ombrel
results=$build/bench-results
rm -rf "$results"
mkdir -p "$results"
# The load on the machine (1, 5 and 15 minutes), for the table: a figure
# is only as good as the quiet it was taken in.
load() { echo "$1: $(cut -d' ' -f1-3 /proc/loadavg)" >>"$results/load.txt"; }

# ---- Micro-benchmarks --------------------------------------------------------------
micro() {
    local program=$1
    shift
    echo "running $program" >&2
    "$build/bench/$program" --benchmark_format=console --benchmark_out_format=json \
        --benchmark_out="$results/$program.json" "$@" >"$results/$program.txt" 2>&1
}
load "micro-benchmarks, before"
interleaved=(--benchmark_repetitions=$reps --benchmark_enable_random_interleaving=true)
micro packet_roundtrip "${interleaved[@]}" --benchmark_min_time=0.3
micro file_io "${interleaved[@]}" --benchmark_min_time=0.2
micro dir_ops "${interleaved[@]}" --benchmark_min_time=0.2
micro idle_and_slow_drive
load "micro-benchmarks, after"

# ---- Whole-process comparisons with the peers ----------------------------------------
# The same rows on two file systems: tmpfs, where a sync costs the kernel
# almost nothing and a figure is the program's own cost, and the file system
# of the build folder, where our syncs cost what the peers do not pay.
if [ "$(stat -f -c %T /dev/shm 2>/dev/null)" = tmpfs ]; then
    shm=$(mktemp -d /dev/shm/ombrel-bench.XXXXXX)
else
    shm=$(mktemp -d "$build/bench-shm.XXXXXX")
    echo "bench: /dev/shm is no tmpfs here; the tmpfs rows run in $shm ($(stat -f -c %T "$shm"))" >&2
    load "tmpfs rows on $(stat -f -c %T "$shm"), /dev/shm being no tmpfs"
fi
disk=$build/bench-work
trap 'rm -rf "$shm" "$disk"' EXIT

# Lays out the work folder whole_process.cpp describes.
layout() {
    local work=$1
    rm -rf "$work"
    mkdir -p "$work/src" "$work/images"
    (
        cd "$work"
        python3 - <<'PY'
import random
rng = random.Random(1541)
def data(size):
    return bytes(rng.randrange(256) for _ in range(size))
# 40 files of 15 blocks each: 600 of the 664 free blocks.
for i in range(1, 41):
    open(f"src/file{i:02d}", "wb").write(data(3800))
# 144 files of 4 blocks each: a full directory, 576 blocks.
for i in range(1, 145):
    open(f"src/small{i:03d}", "wb").write(data(1000))
open("src/big160k", "wb").write(data(160 * 1024))
with open("put40.txt", "w") as f:
    f.writelines(f"put src/file{i:02d}\n" for i in range(1, 41))
with open("put40small.txt", "w") as f:
    f.writelines(f"put src/small{i:03d}\n" for i in range(1, 41))
with open("put144.txt", "w") as f:
    f.writelines(f"put src/small{i:03d}\n" for i in range(1, 145))
PY
        "$ombrel" new blank.d64 bench >/dev/null
        cp blank.d64 full40.d64 && "$ombrel" shell full40.d64 <put40.txt >/dev/null
        cp blank.d64 full144.d64 && "$ombrel" shell full144.d64 <put144.txt >/dev/null
        cp blank.d64 big.d64 && "$ombrel" put big.d64 src/big160k >/dev/null
        for image in full40:40 full144:144 big:1; do
            [ "$("$ombrel" ls "${image%%:*}.d64" | wc -l)" -eq "${image##*:}" ] ||
                { echo "bench: ${image%%:*}.d64 does not hold ${image##*:} files" >&2; exit 1; }
        done
        # Each side does the work in full once and gets it right.
        cp blank.d64 cc.d64 && cc1541 -q -m $(sed 's/^put /-w /' put144.txt) cc.d64 >/dev/null
        cp blank.d64 fl.d64 && "$build/bench/floor_add" fl.d64 $(sed 's/^put //' put144.txt)
        for image in cc fl; do
            [ "$("$ombrel" ls $image.d64 | wc -l)" -eq 144 ] && "$ombrel" check $image.d64 >/dev/null ||
                { echo "bench: $image.d64 is not the 144 files" >&2; exit 1; }
        done
        mkdir -p o1 o2 o3
        "$ombrel" extract full144.d64 o1 >/dev/null
        (cd o2 && cbmconvert -N -d ../full144.d64 >/dev/null 2>&1)
        (cd o3 && "$build/bench/floor_extract" ../full144.d64)
        for out in o1 o2 o3; do
            [ "$(ls $out | wc -l)" -eq 144 ] || { echo "bench: an extraction into $out did not write 144 files" >&2; exit 1; }
        done
        rm -rf o1 o2 o3 cc.d64 fl.d64
    )
}

whole() {
    local where=$1 work=$2 memory=$3
    shift 3
    mkdir -p "$results/$where"
    echo "running whole_process on $where" >&2
    load "whole-process rows on $where, before"
    OMBREL_BENCH_WORK="$work" OMBREL_BENCH_TOOL="$ombrel" OMBREL_BENCH_FLOOR="$build/bench" \
        OMBREL_BENCH_QUICK="$quick" OMBREL_BENCH_OUT="$results/$where" OMBREL_BENCH_MEMORY="$memory" \
        "$build/bench/whole_process" --benchmark_format=console "$@" >"$results/$where/whole_process.txt" 2>&1 ||
        { cat "$results/$where/whole_process.txt" >&2; exit 1; }
    load "whole-process rows on $where, after"
}

layout "$shm"
for i in $(seq 1 1000); do cp "$shm/full40.d64" "$shm/images/disk$i.d64"; echo "disk$i.d64"; done >"$shm/images/images.txt"
whole tmpfs "$shm" 1
rm -rf "$shm/images"
layout "$disk"
whole disk "$disk" "" \
    --benchmark_filter='^BM_(add40|add144|add160k|put40|extract40|extract144|extract160k|dir|fsync)/'

# The syncs each writing command makes, counted once on the disk's file
# system: `fsyncs FOLDER INPUT COMMAND...` (ours and the peer's).
fsyncs() {
    local folder=$1 input=$2 out=$results/strace.txt
    shift 2
    cp "$disk/blank.d64" "$disk/work.d64"
    (cd "$disk/$folder" && strace -f -qq -o "$out" -e trace=fsync,fdatasync,syncfs,sync_file_range "$@" <"$input" >/dev/null 2>&1) || true
    grep -E '(fsync|fdatasync|syncfs|sync_file_range)\(' "$out" | grep -vc resumed || true
}
if command -v strace >/dev/null; then
    mkdir -p "$disk/out"
    cc40=$(sed 's/^put /-w /' "$disk/put40.txt")
    cc144=$(sed 's/^put /-w /' "$disk/put144.txt")
    {
        echo "{"
        echo "\"add40\": [$(fsyncs . "$disk/put40.txt" "$ombrel" shell work.d64), $(fsyncs . /dev/null cc1541 -q $cc40 work.d64)],"
        echo "\"add144\": [$(fsyncs . "$disk/put144.txt" "$ombrel" shell work.d64), $(fsyncs . /dev/null cc1541 -q -m $cc144 work.d64)],"
        echo "\"add160k\": [$(fsyncs . /dev/null "$ombrel" put work.d64 src/big160k), $(fsyncs . /dev/null cc1541 -q -w src/big160k work.d64)],"
        echo "\"put40\": [$((40 * $(fsyncs . /dev/null "$ombrel" put work.d64 src/file01))), $((40 * $(fsyncs . /dev/null cc1541 -q -w src/file01 work.d64)))],"
        echo "\"extract40\": [$(fsyncs . /dev/null "$ombrel" extract --force full40.d64 out), $(fsyncs out /dev/null cbmconvert -N -d ../full40.d64)]"
        echo "}"
    } >"$results/fsyncs.json"
fi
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

# Whole-process comparisons: each figure is the median of the per-pass
# figures, with their range (min-max) across the passes.
def rowdata(where, name):
    path = os.path.join(results, where, name + ".json")
    if not os.path.exists(path):
        return None
    with open(path) as f:
        return json.load(f)

def passes(data, side):
    return data["pass_medians_s"][side]

def per_pass(data, figure):
    """The figure computed from each pass's medians: (median, min, max)."""
    n = len(next(iter(data["pass_medians_s"].values())))
    values = [figure({k: v[i] for k, v in data["pass_medians_s"].items()}) for i in range(n)]
    return statistics.median(values), min(values), max(values)

def ms(data, side):
    return statistics.median(passes(data, side)) * 1e3

def fig(v, digits=2):
    return f"{v[0]:.{digits}f} ({v[1]:.{digits}f}-{v[2]:.{digits}f})"

fsync_counts = {}
if os.path.exists(os.path.join(results, "fsyncs.json")):
    with open(os.path.join(results, "fsyncs.json")) as f:
        fsync_counts = json.load(f)
fsync_cost = {}
for where in ("tmpfs", "disk"):
    d = rowdata(where, "fsync")
    if d:
        fsync_cost[where] = per_pass(d, lambda p: (p["synced"] - p["unsynced"]) * 1e3)

startup = rowdata("tmpfs", "add40")
if startup:
    e = per_pass(startup, lambda p: p["empty"] * 1e3)
    row("empty static program (start-up alone), tmpfs add 40 row", f"{fig(e, 3)} ms", "reported", None)
for where in ("tmpfs", "disk"):
    if where in fsync_cost:
        row(f"fsync of a rewritten image ({where}): floor add 40 with minus without", f"{fig(fsync_cost[where], 3)} ms",
            "reported", None)
start = rowdata("tmpfs", "startup")
if start:
    row("ombrel --version / ombrel info (start-up, handler start and stop)",
        f"{ms(start, 'version'):.2f} ms / {ms(start, 'info'):.2f} ms (empty program {ms(start, 'empty'):.2f} ms)",
        "reported", None)

labels = (("add40", "add 40 files: one ombrel shell vs one cc1541"),
          ("add144", "add 144 files (full directory)"),
          ("add160k", "add one 160 KB file: ombrel put vs cc1541"),
          ("put40", "40 separate ombrel put vs 40 cc1541"),
          ("extract40", "extract 40 files vs cbmconvert -N -d"),
          ("extract144", "extract 144 files vs cbmconvert -N -d"),
          ("extract160k", "extract the 160 KB file vs cbmconvert -N -d"),
          ("dir", "ombrel dir vs cc1541"),
          ("batch1000", "list 1000 images, xargs -P all cores"))
for where in ("tmpfs", "disk"):
    for name, label in labels:
        d = rowdata(where, name)
        if not d:
            continue
        ratio = per_pass(d, lambda p: p["ours"] / p["peer"])
        rounds = f"{len(passes(d, 'ours'))}x{len(d['runs_s']['ours']) // len(passes(d, 'ours'))}"
        value = f"{fig(ratio)} ({ms(d, 'ours'):.2f} vs {ms(d, 'peer'):.2f} ms, {rounds} runs"
        if "floor" in d["pass_medians_s"]:
            value += f"; floor {ms(d, 'floor'):.2f}"
        value += ")"
        goal, bar = "<= 0.90", 0.9
        if where == "disk" and name in fsync_counts and "disk" in fsync_cost:
            ours_n, peer_n = fsync_counts[name]
            extra = max(0, ours_n - peer_n) * fsync_cost["disk"][0]
            bar = 0.9 + extra / ms(d, "peer")
            goal = f"<= {bar:.2f} (0.9 + {ours_n - peer_n} fsyncs, {extra:.2f} ms)"
        row(f"{label} [{where}]", value, goal, ratio[0] <= bar)
        if "floor" in d["pass_medians_s"] and where == "tmpfs":
            goal_floor = name in ("add40", "extract40")
            floor_above = ms(d, "floor") - ms(d, "empty")
            if floor_above <= 0:
                # A busy machine can slow the empty program's runs more than the floor's.
                row("  above start-up: ours / floor", f"none: the floor ({ms(d, 'floor'):.2f} ms) took no longer "
                    f"than the empty program ({ms(d, 'empty'):.2f} ms) in this run", "<= 1.5" if goal_floor else "reported",
                    False if goal_floor else None)
            else:
                above = per_pass(d, lambda p: (p["ours"] - p["empty"]) / max(p["floor"] - p["empty"], 1e-6))
                row("  above start-up: ours / floor",
                    f"{fig(above)} ({ms(d, 'ours') - ms(d, 'empty'):.2f} vs {floor_above:.2f} ms "
                    f"above the empty program's {ms(d, 'empty'):.2f})",
                    "<= 1.5" if goal_floor else "reported", above[0] <= 1.5 if goal_floor else None)
        p = rowdata(where, name + "_pinned")
        if p:
            slower = per_pass(p, lambda q: q["ours_pinned"] / q["ours"])
            peer_slower = per_pass(p, lambda q: q["peer_pinned"] / q["peer"])
            row(f"  pinned to CPU: ours pinned / unpinned",
                f"{fig(slower)} (peer {fig(peer_slower)}; empty program {ms(p, 'empty_pinned'):.2f} pinned, "
                f"{ms(p, 'empty'):.2f} unpinned)", "<= 1.3", slower[0] <= 1.3)
        if d.get("peak_kb", {}).get("ours"):
            o, q = statistics.median(d["peak_kb"]["ours"]), statistics.median(d["peak_kb"]["peer"])
            row(f"  peak memory, median of {len(d['peak_kb']['ours'])}", f"{o / q:.2f} ({o / 1024:.1f} vs {q / 1024:.1f} MiB)",
                "<= 1.0", o / q <= 1.0)

lin = rowdata("tmpfs", "perfile")
if lin:
    per = per_pass(lin, lambda p: ((p["small144"] - p["none"]) / 144) / ((p["small40"] - p["none"]) / 40))
    f40 = (ms(lin, "small40") - ms(lin, "none")) / 40 * 1e3
    f144 = (ms(lin, "small144") - ms(lin, "none")) / 144 * 1e3
    row("cost per file, adding 144 / adding 40 (1000-byte files, tmpfs)",
        f"{fig(per)} ({f144:.1f} vs {f40:.1f} us per file above a shell run of no commands, {ms(lin, 'none'):.2f} ms)",
        "<= 1.1", per[0] <= 1.1)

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

if fsync_counts and "disk" in fsync_cost:
    parts = []
    for name, files in (("add40", 40), ("add144", 144), ("add160k", 1), ("put40", 40)):
        if name in fsync_counts:
            ours_n, peer_n = fsync_counts[name]
            parts.append(f"{name} {ours_n} ({ours_n / files:.1f} per file; the peer {peer_n})")
    notes.append(f"Syncs our commands make (strace, once each): {', '.join(parts)}. One costs about "
                 f"{fsync_cost['disk'][0]:.2f} ms on the build folder's file system "
                 f"({fsync_cost.get('tmpfs', (0,))[0]:.3f} ms on tmpfs); the disk rows' goals allow for them.")

widths = [max(len(r[i]) for r in rows + [("Figure", "Measured", "Goal", "Met")]) for i in range(4)]
def line(r):
    return "  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip()
print()
with open(os.path.join(results, "load.txt")) as f:
    print("Load average (1, 5, 15 min): " + "; ".join(l.strip() for l in f))
print()
print(line(("Figure", "Measured", "Goal", "Met")))
print(line(tuple("-" * w for w in widths)))
for r in rows:
    print(line(r))
# A sub-figure (indented) is named with the figure above it.
missed, parent = [], ""
for r in rows:
    if not r[0].startswith(" "):
        parent = r[0]
    if r[3] == "NO":
        missed.append(r[0] if not r[0].startswith(" ") else parent + ": " + r[0].strip())
print()
goals = [r for r in rows if r[3] != "-"]
print(f"{len(goals) - len(missed)} of {len(goals)} goals met." + ("" if missed else ""))
for name in missed:
    print(f"  not met: {name}")
import textwrap
for note in notes:
    print()
    print(textwrap.fill(note, 100))
EOF
