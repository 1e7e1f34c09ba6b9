// Random runs of writing packets, each seeded and bounded: every prefix of
// the device's writes must leave a safe disk, the end a consistent one
// holding every file as last written in full.
#include <cstdio>
#include <random>

#include "host/disk_device.h"
#include "tests/reliability/sweep_kit.h"
#include "tests/support/d64_image.h"
#include "tools/checker/d64_check.h"

namespace sweep {
namespace {

struct Run {
    std::mt19937 rng;
    explicit Run(unsigned seed) : rng(seed) {}
    int Below(int n) { return int(rng() % unsigned(n)); }
};

std::string Name(Run& r) {
    int pick = r.Below(16);
    if (pick < 12) return 'n' + std::to_string(pick);
    if (pick == 12) return "big";
    return 'm' + std::to_string(r.Below(130));
}

size_t Size(Run& r) {
    switch (r.Below(4)) {
        case 0: return size_t(r.Below(300));
        case 1: return size_t(r.Below(3000));
        case 2: return size_t(r.Below(20000));
        default: return size_t(r.Below(60000));
    }
}

void Step(Run& r, Ops& ops, unsigned* seed, bool faults) {
    std::string name = Name(r);
    auto known = ops.Files().find(name);
    size_t have = known == ops.Files().end() ? 0 : known->second.size();
    if (faults && r.Below(6) == 0) {
        // Mostly track 18, where the write-back goes; refused however often
        // the block store tries.
        long block = r.Below(2) ? 357 + r.Below(19) : r.Below(683);
        host::Drive(0).FailWrites(block, r.Below(2) ? 1 : 100);
    }
    switch (r.Below(11)) {
        case 0:
        case 1: ops.Create(name, Data(Size(r), ++*seed)); break;
        case 2: ops.Append(name, Data(Size(r), ++*seed)); break;
        case 3: ops.Overwrite(name, have ? size_t(r.Below(int(have))) : 0, Data(Size(r) / 4, ++*seed)); break;
        case 4: {
            std::vector<uint8_t> kept;
            if (known != ops.Files().end()) kept.assign(known->second.begin(), known->second.begin() + long(r.Below(int(have) + 1)));
            ops.Create(name, kept);
            break;
        }
        case 5:
        case 6: ops.Delete(name); break;
        case 7: {
            // A rename onto a name in use makes two entries of that name:
            // only free names are taken.
            std::string to = Name(r);
            BPTR lock = ops.dos().Lock(to);
            if (lock) ops.dos().UnLock(lock);
            else ops.Rename(name, to);
            break;
        }
        case 8: {
            BPTR lock = ops.dos().Lock("$opt");
            ops.Note("$opt", lock, ops.dos().LastError());
            if (lock) ops.dos().UnLock(lock);
            break;
        }
        case 9: {
            if (r.Below(3)) {
                // A raw rewrite of a block of track 18 with what a raw read
                // gives.
                host::DosClient& dos = ops.dos();
                SIPTR at = SIPTR(357 + r.Below(19)) * 256;
                std::vector<uint8_t> block(256);
                FileHandle* in = dos.Open("$d64", ACTION_FINDINPUT);
                bool read = in && dos.Seek(in, at, OFFSET_BEGINNING) >= 0 && dos.Read(in, block.data(), 256) == 256;
                if (in) dos.Close(in);
                if (!read) break;
                FileHandle* out = dos.Open("$d64", ACTION_FINDUPDATE);
                if (!out) break;
                SIPTR wrote = dos.Seek(out, at, OFFSET_BEGINNING) >= 0 ? dos.Write(out, block.data(), 256) : -1;
                dos.Close(out);
                ops.Note("raw " + std::to_string(at / 256), wrote, dos.LastError());
            } else if (r.Below(4) == 0) {
                ops.Format("fresh");
            }
            break;
        }
        default: {
            bool ok = ops.dos().Relabel("label" + std::to_string(r.Below(5)));
            ops.Note("relabel", ok, ops.dos().LastError());
            break;
        }
    }
}

// A blank disk, one nearly full, or one with many entries.
std::vector<uint8_t> StartImage(Run& r, std::map<std::string, std::vector<uint8_t>>* files) {
    testkit::ImageBuilder disk(testkit::BlankImage("random"));
    int kind = r.Below(3);
    if (kind == 1) (*files)["big"] = Data(600 * 254, 3);
    if (kind == 2)
        for (int i = 0; i < 130; ++i) (*files)['m' + std::to_string(i)] = Data(size_t(r.Below(300)), unsigned(i));
    for (auto& [name, data] : *files) disk.AddFile(name, data);
    return disk.image();
}

// Runs one seed; returns the first unsafe prefix or end fault ("" when
// none).
std::string RunSeed(unsigned seed, bool faults, size_t* writecount) {
    Run r(seed);
    host::DiskDrive& drive = host::Drive(0);
    std::vector<host::DiskDrive::WrittenBlock> writes;
    std::map<std::string, std::vector<uint8_t>> files;
    std::vector<uint8_t> start = StartImage(r, &files);
    std::string fault;
    {
        fuzzing::HandlerSession session(start, [&] { drive.RecordWrites(&writes); });
        if (!session.running()) return "no start";
        Ops ops(session);
        ops.Files() = files;
        unsigned dataseed = seed * 1000;
        int seconds = 4 + r.Below(6);
        for (int s = 0; s < seconds; ++s) {
            int n = 1 + r.Below(6);
            for (int i = 0; i < n; ++i) Step(r, ops, &dataseed, faults);
            bool clear = r.Below(2);
            if (clear) drive.ClearFaults();
            session.WriteBack();
            if (!clear) drive.ClearFaults();
            ops.Note("-- write-back", 0, 0);
        }
        // A last write-back without faults; what failed before must be put
        // right by it.
        drive.ClearFaults();
        ops.Create("final", Data(10, 7));
        session.WriteBack();
        if (std::getenv("CRASH_VERBOSE"))
            for (const Ops::Answer& a : ops.Answers()) std::printf("  %s -> %ld %ld\n", a.what.c_str(), long(a.res1), long(a.res2));
        session.Stop();
        drive.RecordWrites(nullptr);
        const std::vector<uint8_t> end = drive.Image();
        std::string problems = Problems(end);
        if (!problems.empty()) fault = "at the end:" + problems;
        for (const std::string& m : MissingFiles(end, ops.Files())) fault += "\n  end: " + m;
    }
    *writecount = writes.size();
    std::vector<uint8_t> image = start;
    for (size_t n = 0; n <= writes.size() && fault.empty(); ++n) {
        if (n > 0) std::copy(writes[n - 1].data.begin(), writes[n - 1].data.end(), image.begin() + writes[n - 1].block * 256);
        d64check::Report report = d64check::Check(image, d64check::Mode::kSafe);
        if (!report.ok())
            fault = "after write " + std::to_string(n) + " of " + std::to_string(writes.size()) + " (block " +
                    std::to_string(n ? writes[n - 1].block : -1) + "): " + report.problems.front();
    }
    return fault;
}

class CrashRandom : public SweepTest {};

// Odd seeds run with refused writes, even ones without. CRASH_SEED and
// CRASH_RUNS pick other seeds, CRASH_VERBOSE prints every answer.
TEST_F(CrashRandom, EveryPrefixIsSafe) {
    int first = std::getenv("CRASH_SEED") ? std::atoi(std::getenv("CRASH_SEED")) : 1;
    int count = std::getenv("CRASH_RUNS") ? std::atoi(std::getenv("CRASH_RUNS")) : 30;
    int failed = 0;
    for (int seed = first; seed < first + count && failed < 5; ++seed) {
        size_t writes = 0;
        std::string fault = RunSeed(unsigned(seed), seed % 2 == 1, &writes);
        if (!fault.empty()) {
            ++failed;
            ADD_FAILURE() << "seed " << seed << ": " << fault;
        }
    }
}

}  // namespace
}  // namespace sweep
