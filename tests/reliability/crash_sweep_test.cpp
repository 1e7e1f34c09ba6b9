// The disk cut off after any of its writes: every workload runs once with
// the device recording its block writes, and the image is rebuilt after
// each prefix of them. Each must be safe (the checker's safe mode: nothing
// a live chain reaches is marked free or shared), and the whole run must
// end consistent with every file as written.
#include <cstdio>
#include <map>

#include "host/disk_device.h"
#include "tests/support/crash_replay.h"
#include "tests/reliability/sweep_kit.h"
#include "tests/support/d64_image.h"
#include "tools/checker/d64_check.h"

namespace sweep {
namespace {

// Keeps the first `length` bytes of a file the way a mount truncates: the
// open empties it, the kept part is written again.
void Truncate(Ops& ops, const std::string& name, size_t length) {
    auto known = ops.Files().find(name);
    std::vector<uint8_t> kept;
    if (known != ops.Files().end()) kept.assign(known->second.begin(), known->second.begin() + long(length));
    ops.Create(name, kept);
}

void Compact(Ops& ops) {
    BPTR lock = ops.dos().Lock("$opt");
    ops.Note("$opt", lock, ops.dos().LastError());
    if (lock) ops.dos().UnLock(lock);
}

// What a mounted disk sees: several changes within each second, so that
// one write-back carries allocations and frees of different files; the
// directory grows into a second sector that still holds entries of an
// older directory, and a compaction moves an entry that is renamed at once.
Workload MountStyle() {
    Workload w{"mount style", {}, {}, {}};
    testkit::ImageBuilder disk(testkit::BlankImage("mounted"));
    w.files = {{"keep", Data(300, 21)}, {"log", Data(600, 22)}, {"old", Data(900, 23)},
               {"mid", Data(1000, 24)}, {"tmp", Data(500, 25)}, {"x", Data(40, 26)}};
    for (const char* name : {"keep", "log", "old", "mid", "tmp", "x"}) disk.AddFile(name, w.files[name]);
    // 18/4 is free but holds a directory sector of before: the same files
    // under other names.
    std::copy(disk.Block(18, 1), disk.Block(18, 1) + 256, disk.Block(18, 4));
    for (int e = 0; e < 6; ++e) disk.Block(18, 4)[e * 32 + 5] = 'Z';
    w.image = disk.image();
    w.steps = {
        [](Ops& ops) {
            ops.Delete("old");  // its blocks lie right where the next ones would go
            ops.Create("new", Data(700, 27));
            ops.Append("log", Data(600, 28));
            ops.Append("keep", Data(300, 29));
        },
        [](Ops& ops) {
            ops.Overwrite("mid", 300, Data(400, 30));
            Truncate(ops, "tmp", 100);
            ops.Rename("new", "renamed");
            ops.Delete("x");
            ops.Create("y", Data(10, 31));  // the eighth entry: a second sector
            for (int i = 1; i <= 3; ++i) ops.Create('z' + std::to_string(i), Data(300, 31 + unsigned(i)));
        },
        [](Ops& ops) {
            ops.Delete("mid");
            Compact(ops);  // z1 to z3 move into the first sector
            ops.Rename("z2", "moved");
            ops.Append("log", Data(300, 35));
            ops.Rename("keep", "kept");
            ops.Create("after", Data(2000, 36));
        },
        [](Ops& ops) {
            ops.Append("moved", Data(800, 37));
            ops.Append("after", Data(300, 38));
            ops.Create("last", Data(254, 39));
        },
    };
    return w;
}

// A full disk whose one file is deleted and written anew within a second:
// the blocks it frees may be had only once the directory without it is on
// the disk, and then they are.
Workload RewriteOnAFullDisk() {
    Workload w{"rewrite on a full disk", {}, {}, {}};
    testkit::ImageBuilder disk(testkit::BlankImage("full"));
    w.files = {{"all", Data(664 * 254, 40)}};
    disk.AddFile("all", w.files["all"]);
    w.image = disk.image();
    w.steps = {[](Ops& ops) {
        ops.Delete("all");
        EXPECT_TRUE(ops.Create("again", Data(600 * 254, 41))) << ops.dos().LastError();
    }};
    return w;
}

// A directory of forty entries shrinks and grows again, so that sectors its
// chain let go are taken back while the disk last linked to them: a delete
// that shortens it, files that grow it back, then deletes and creates in
// one write-back with a compaction and a relabel, and growth past the
// longest chain the disk held.
Workload ShrinkAndRegrow() {
    Workload w{"shrink and regrow", {}, {}, {}};
    testkit::ImageBuilder disk(testkit::BlankImage("regrow"));
    for (int i = 0; i < 40; ++i) {
        std::string name = 'f' + std::to_string(i);
        w.files[name] = Data(254, unsigned(60 + i));
        disk.AddFile(name, w.files[name]);
    }
    w.image = disk.image();
    w.steps = {
        [](Ops& ops) {
            for (int i = 20; i < 40; ++i) ops.Delete('f' + std::to_string(i));
        },
        [](Ops& ops) {
            for (int i = 0; i < 16; ++i) ops.Create('g' + std::to_string(i), Data(700, unsigned(100 + i)));
        },
        [](Ops& ops) {
            for (int i = 0; i < 10; ++i) ops.Delete('f' + std::to_string(i));
            Compact(ops);
            ops.dos().Relabel("regrown");
            for (int i = 0; i < 6; ++i) ops.Create('h' + std::to_string(i), Data(300, unsigned(120 + i)));
        },
        [](Ops& ops) {
            for (int i = 0; i < 16; ++i) ops.Delete('g' + std::to_string(i));
        },
        [](Ops& ops) {
            for (int i = 0; i < 40; ++i) ops.Create('k' + std::to_string(i), Data(254, unsigned(130 + i)));
        },
    };
    return w;
}

std::vector<Workload> AllWorkloads() {
    std::vector<Workload> all = Workloads();
    all.push_back(MountStyle());
    all.push_back(RewriteOnAFullDisk());
    all.push_back(ShrinkAndRegrow());
    return all;
}

// What a workload left: the disk at the end and what its files should hold.
struct WorkloadEnd {
    std::vector<uint8_t> image;
    std::map<std::string, std::vector<uint8_t>> files;
};

// Runs the workload's steps on its image, each written back, with every
// write of the device recorded (with `updates`, the ends of the updates
// too).
void RecordWorkload(const Workload& work, bool updates, std::vector<host::DiskDrive::WrittenBlock>* writes,
                    WorkloadEnd* end) {
    host::DiskDrive& drive = host::Drive(0);
    fuzzing::HandlerSession session(work.image, [&] { drive.RecordWrites(writes, updates); });
    ASSERT_TRUE(session.running());
    Ops ops(session);
    ops.Files() = work.files;
    for (const auto& step : work.steps) {
        step(ops);
        session.WriteBack();
    }
    session.Stop();
    drive.RecordWrites(nullptr);
    end->image = drive.Image();
    end->files = ops.Files();
}

class CrashSweep : public SweepTest, public ::testing::WithParamInterface<int> {};

TEST_P(CrashSweep, TheDiskIsSafeAfterEveryWrite) {
    const Workload work = AllWorkloads()[size_t(GetParam())];
    std::vector<host::DiskDrive::WrittenBlock> writes;
    WorkloadEnd end;
    RecordWorkload(work, false, &writes, &end);
    if (HasFatalFailure()) return;
    EXPECT_EQ(Problems(end.image), "") << work.name << ": at the end";
    ExpectFiles(end.image, end.files, work.name + ", at the end");
    std::vector<uint8_t> image = work.image;
    long unsafe = 0;
    std::string first;
    for (size_t n = 0; n <= writes.size(); ++n) {
        if (n > 0) {
            const host::DiskDrive::WrittenBlock& w = writes[n - 1];
            std::copy(w.data.begin(), w.data.end(), image.begin() + w.block * 256);
        }
        d64check::Report report = d64check::Check(image, d64check::Mode::kSafe);
        if (report.ok()) continue;
        if (unsafe++ == 0) {
            first = "after write " + std::to_string(n) + " (block " + std::to_string(n ? writes[n - 1].block : -1) +
                    "): " + report.problems.front();
        }
    }
    std::printf("%s: %zu writes, %ld unsafe prefixes\n", work.name.c_str(), writes.size(), unsafe);
    EXPECT_EQ(unsafe, 0) << work.name << ": first " << first;
}

INSTANTIATE_TEST_SUITE_P(Workloads, CrashSweep, ::testing::Range(0, int(AllWorkloads().size())));

// The same workloads at a power loss: after any write, the disk as the last
// update left it with any subset of the pages (16 blocks each) written since
// then, every subset where a few are in question and a seeded sample beyond
// (a small one under the sanitizers). Each must be safe.
// The recorded writes as the file's events: each update an fsync.
std::vector<replay::FileEvent> Events(const std::vector<host::DiskDrive::WrittenBlock>& writes) {
    std::vector<replay::FileEvent> events;
    for (const host::DiskDrive::WrittenBlock& w : writes) {
        replay::FileEvent event;
        event.sync = w.block < 0;
        event.offset = event.sync ? 0 : size_t(w.block) * 256;
        event.bytes = w.data;
        events.push_back(std::move(event));
    }
    return events;
}

class PowerLossSweep : public SweepTest, public ::testing::WithParamInterface<int> {};

#ifdef OMBREL_LARGE_SWEEPS
constexpr int kPowerLossSamples = replay::kSampledSubsets;
#else
constexpr int kPowerLossSamples = 16;  // the large sample in the plain build only
#endif

TEST_P(PowerLossSweep, TheDiskIsSafeWhateverPagesPersist) {
    const Workload work = AllWorkloads()[size_t(GetParam())];
    std::vector<host::DiskDrive::WrittenBlock> writes;
    WorkloadEnd end;
    RecordWorkload(work, true, &writes, &end);
    if (HasFatalFailure()) return;
    std::vector<replay::FileEvent> events = Events(writes);
    size_t updates = 0;
    for (const replay::FileEvent& event : events) updates += event.sync;
    replay::ReplayResult result = replay::ReplayPowerLosses(work.image, events, [](const std::vector<uint8_t>& image) {
        d64check::Report report = d64check::Check(image, d64check::Mode::kSafe);
        return report.ok() ? std::string() : report.problems.front();
    }, 1, kPowerLossSamples);
    std::printf("%s: %zu writes, %zu updates, %ld power-loss states\n", work.name.c_str(), writes.size() - updates,
                updates, result.states);
    EXPECT_EQ(result.bad, 0) << work.name << ": " << result.bad << " of " << result.states << " unsafe; first "
                             << result.first;
}

INSTANTIATE_TEST_SUITE_P(Workloads, PowerLossSweep, ::testing::Range(0, int(AllWorkloads().size())));

}  // namespace
}  // namespace sweep

namespace sweep {
namespace {

// The directory sector that names a deleted file is refused once: the disk
// keeps the entry, so the BAM on the disk must keep the file's blocks used
// until a later write-back gets the sector through.
TEST_F(SweepTest, AFailedDirectoryWriteKeepsTheFreedBlocksUsedOnTheDisk) {
    testkit::ImageBuilder disk(testkit::BlankImage("refused"));
    disk.AddFile("gone", Data(3000, 50));
    disk.AddFile("stay", Data(500, 51));
    host::DiskDrive& drive = host::Drive(0);
    fuzzing::HandlerSession session(disk.image());
    ASSERT_TRUE(session.running());
    Ops ops(session);
    ASSERT_TRUE(ops.Delete("gone"));
    // Refused however often the block store tries.
    drive.FailWrites(357 + 1, 100);
    session.WriteBack();
    drive.FailWrites(357 + 1, 0);
    d64check::Report report = d64check::Check(drive.Image(), d64check::Mode::kSafe);
    EXPECT_TRUE(report.ok()) << report.problems.front();
    // Written back once the sector is taken again.
    ASSERT_TRUE(ops.Create("new", Data(100, 52)));
    session.WriteBack();
    session.Stop();
    EXPECT_EQ(Problems(drive.Image()), "");
    ExpectFiles(drive.Image(), {{"stay", Data(500, 51)}, {"new", Data(100, 52)}}, "after the retry");
}


// A compaction moves the ninth entry from the second directory sector into
// the first; the disk refuses the first. The second must then keep the
// entry: the file is on the disk in one of them, whatever the disk took.
TEST_F(SweepTest, ACompactionWhoseFirstSectorIsRefusedKeepsTheMovedEntry) {
    testkit::ImageBuilder disk(testkit::BlankImage("moved"));
    std::map<std::string, std::vector<uint8_t>> files;
    for (int i = 0; i < 9; ++i) {
        std::string name = 'f' + std::to_string(i);
        files[name] = Data(100 + size_t(i), unsigned(60 + i));
        disk.AddFile(name, files[name]);
    }
    host::DiskDrive& drive = host::Drive(0);
    fuzzing::HandlerSession session(disk.image());
    ASSERT_TRUE(session.running());
    Ops ops(session);
    ASSERT_TRUE(ops.Delete("f0"));
    files.erase("f0");
    session.WriteBack();
    drive.FailWrites(357 + 1, 100);
    BPTR lock = ops.dos().Lock("$opt");
    if (lock) ops.dos().UnLock(lock);
    drive.FailWrites(357 + 1, 0);
    d64check::Report report = d64check::Check(drive.Image(), d64check::Mode::kSafe);
    EXPECT_TRUE(report.ok()) << report.problems.front();
    ExpectFiles(drive.Image(), files, "after the refused sector");
}


// "$opt" moves the ninth entry into the first directory sector while the
// disk refuses every write from the n-th on; then the moved file is renamed
// and the disk takes writes again. The disk must be safe after the
// compaction and after every write of the next write-back: the renamed
// entry never shows beside its old self.
TEST_F(SweepTest, AnEntryMovedByARefusedCompactionIsRenamedSafely) {
    testkit::ImageBuilder disk(testkit::BlankImage("moved"));
    for (int i = 0; i < 9; ++i) disk.AddFile('f' + std::to_string(i), Data(100 + size_t(i), unsigned(60 + i)));
    host::DiskDrive& drive = host::Drive(0);
    for (long n = 1; n <= 6; ++n) {
        SCOPED_TRACE("write " + std::to_string(n) + " of the compaction refused");
        fuzzing::HandlerSession session(disk.image());
        ASSERT_TRUE(session.running());
        Ops ops(session);
        ASSERT_TRUE(ops.Delete("f0"));
        session.WriteBack();
        drive.FailWriteNumber(n, true);
        BPTR lock = ops.dos().Lock("$opt");
        if (lock) ops.dos().UnLock(lock);
        drive.ClearFaults();
        std::vector<uint8_t> image = drive.Image();
        d64check::Report report = d64check::Check(image, d64check::Mode::kSafe);
        EXPECT_TRUE(report.ok()) << "after $opt: " << report.problems.front();
        std::vector<host::DiskDrive::WrittenBlock> writes;
        drive.RecordWrites(&writes);
        ASSERT_TRUE(ops.Rename("f8", "g"));
        session.WriteBack();
        session.Stop();
        drive.RecordWrites(nullptr);
        for (size_t w = 1; w <= writes.size(); ++w) {
            std::copy(writes[w - 1].data.begin(), writes[w - 1].data.end(), image.begin() + writes[w - 1].block * 256);
            report = d64check::Check(image, d64check::Mode::kSafe);
            EXPECT_TRUE(report.ok()) << "after write " << w << " of the rename: " << report.problems.front();
        }
        EXPECT_EQ(Problems(drive.Image()), "");
        ExpectFiles(drive.Image(), {{"g", Data(108, 68)}, {"f1", Data(101, 61)}}, "at the end");
    }
}


// The write-back of a new file is refused; the disk takes writes again
// before the handler shuts down, with no change pending since: the shutdown
// writes the file's entry and the BAM.
TEST_F(SweepTest, AWriteBackTheDiskRefusedIsDoneAtShutdown) {
    testkit::ImageBuilder disk(testkit::BlankImage("retry"));
    disk.AddFile("old", Data(400, 70));
    host::DiskDrive& drive = host::Drive(0);
    for (long block : {357L, 358L}) {
        SCOPED_TRACE("block " + std::to_string(block) + " refused");
        fuzzing::HandlerSession session(disk.image());
        ASSERT_TRUE(session.running());
        Ops ops(session);
        ASSERT_TRUE(ops.Create("new", Data(700, 71)));
        drive.FailWrites(block, 100);
        session.WriteBack();
        drive.ClearFaults();
        session.Stop();
        EXPECT_EQ(Problems(drive.Image()), "");
        ExpectFiles(drive.Image(), {{"old", Data(400, 70)}, {"new", Data(700, 71)}}, "after the shutdown");
    }
}


// A raw image write while the disk refuses the directory's write-back: the
// raw write is refused too, rather than the disk being taken in again
// without the file the table still owes it.
TEST_F(SweepTest, ARawWriteOverAWriteBackTheDiskRefusedKeepsTheFile) {
    testkit::ImageBuilder disk(testkit::BlankImage("raw"));
    disk.AddFile("old", Data(400, 72));
    host::DiskDrive& drive = host::Drive(0);
    fuzzing::HandlerSession session(disk.image());
    ASSERT_TRUE(session.running());
    Ops ops(session);
    ASSERT_TRUE(ops.Create("new", Data(700, 73)));
    drive.FailWrites(357 + 1, 100);
    session.WriteBack();
    host::DosClient& dos = ops.dos();
    FileHandle* raw = dos.Open("$d64", ACTION_FINDUPDATE);
    ASSERT_NE(raw, nullptr);
    const std::vector<uint8_t> block(disk.image().begin() + 20 * 256, disk.image().begin() + 21 * 256);
    dos.Seek(raw, 20 * 256, OFFSET_BEGINNING);
    EXPECT_NE(dos.Write(raw, block.data(), 256), 256);
    dos.Close(raw);
    drive.ClearFaults();
    session.Stop();
    EXPECT_EQ(Problems(drive.Image()), "");
    ExpectFiles(drive.Image(), {{"old", Data(400, 72)}, {"new", Data(700, 73)}}, "after the raw write");
}

}  // namespace
}  // namespace sweep

namespace sweep {
namespace {

// A handler that shortens the directory dies after any of its writes; the
// next one grows the directory back into the sectors the first let go,
// reading a disk whose latest writes may not be durable. A power loss
// anywhere in both must leave a sound disk.
TEST_F(SweepTest, AGrowthAfterAShrinkCutShortIsSafeAtAPowerLoss) {
    testkit::ImageBuilder disk(testkit::BlankImage("cut"));
    for (int i = 0; i < 40; ++i) disk.AddFile('f' + std::to_string(i), Data(254, unsigned(60 + i)));
    host::DiskDrive& drive = host::Drive(0);
    std::vector<host::DiskDrive::WrittenBlock> shrink;
    {
        fuzzing::HandlerSession session(disk.image(), [&] { drive.RecordWrites(&shrink, true); });
        ASSERT_TRUE(session.running());
        Ops ops(session);
        for (int i = 20; i < 40; ++i) ASSERT_TRUE(ops.Delete('f' + std::to_string(i)));
        session.WriteBack();
        session.Stop();
        drive.RecordWrites(nullptr);
    }
    const std::vector<replay::FileEvent> first = Events(shrink);
    long bad = 0;
    std::string firstbad;
    for (size_t cut = 0; cut <= first.size(); ++cut) {
        std::vector<uint8_t> image = disk.image();
        std::vector<replay::FileEvent> events(first.begin(), first.begin() + long(cut));
        for (const replay::FileEvent& event : events) {
            if (!event.sync) std::copy(event.bytes.begin(), event.bytes.end(), image.begin() + long(event.offset));
        }
        std::vector<host::DiskDrive::WrittenBlock> grow;
        {
            fuzzing::HandlerSession session(image, [&] { drive.RecordWrites(&grow, true); });
            ASSERT_TRUE(session.running());
            Ops ops(session);
            for (int i = 0; i < 16; ++i) ops.Create('g' + std::to_string(i), Data(700, unsigned(100 + i)));
            session.WriteBack();
            session.Stop();
            drive.RecordWrites(nullptr);
        }
        for (replay::FileEvent& event : Events(grow)) events.push_back(std::move(event));
        replay::ReplayResult result = replay::ReplayPowerLosses(disk.image(), events, [](const std::vector<uint8_t>& state) {
            d64check::Report report = d64check::Check(state, d64check::Mode::kSafe);
            return report.ok() ? std::string() : report.problems.front();
        }, 1, kPowerLossSamples);
        if (result.bad && bad++ == 0) firstbad = "cut after write " + std::to_string(cut) + ": " + result.first;
    }
    EXPECT_EQ(bad, 0) << bad << " of " << first.size() + 1 << " cuts unsafe; first " << firstbad;
}

}  // namespace
}  // namespace sweep
