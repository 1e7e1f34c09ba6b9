// Every writing packet on a write-protected medium, on a disk whose BAM
// names another DOS version, and after protection was switched on under
// open files: the documented error, and the disk as it was.
#include <functional>

#include "host/disk_device.h"
#include "tests/reliability/sweep_kit.h"
#include "tests/support/d64_image.h"

namespace sweep {
namespace {

struct Result {
    SIPTR res1;
    SIPTR res2;
    bool operator==(const Result&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Result& r) { return out << "(" << r.res1 << ", " << r.res2 << ")"; }

struct Context {
    host::DosClient& dos;
    FileHandle* fh = nullptr;
    std::vector<Result> answers;
    void Note() { answers.push_back({dos.Last().res1, dos.Last().res2}); }
};

struct Case {
    const char* name;
    // Opens what the writing needs; under "protected midway" this runs
    // before the protection goes on, and its answers are not compared.
    std::function<void(Context&)> open;
    std::function<void(Context&)> write;
    std::vector<Result> opened;   // the answers of open on a read-only volume
    std::vector<Result> written;  // the answers of write
    bool midway = true;           // whether the case makes sense midway
};

constexpr SIPTR kProt = ERROR_DISK_WRITE_PROTECTED;

void WriteAndClose(Context& c) {
    const char data[300] = {7};
    if (c.fh == nullptr) return;
    c.dos.Write(c.fh, data, sizeof data);
    c.Note();
    bool closed = c.dos.Close(c.fh);
    c.Note();
    if (!closed) c.dos.FreeHandle(c.fh);
    c.fh = nullptr;
}

std::function<void(Context&)> Opener(const char* name, LONG action) {
    return [=](Context& c) {
        c.fh = c.dos.Open(name, action);
        c.Note();
    };
}

const std::vector<Case>& Cases() {
    static const std::vector<Case> cases = {
        {"create with FINDOUTPUT", nullptr,
         [](Context& c) {
             c.fh = c.dos.Open("new", ACTION_FINDOUTPUT);
             c.Note();
         },
         {}, {{0, kProt}}},
        {"create with FINDUPDATE", nullptr,
         [](Context& c) {
             c.fh = c.dos.Open("new", ACTION_FINDUPDATE);
             c.Note();
         },
         {}, {{0, kProt}}},
        // Opened, not truncated, and told so.
        {"FINDOUTPUT of a file, then write", Opener("keep", ACTION_FINDOUTPUT), WriteAndClose, {{DOSTRUE, kProt}},
         {{-1, kProt}, {DOSTRUE, 0}}, false},
        {"FINDUPDATE of a file, then write", Opener("keep", ACTION_FINDUPDATE), WriteAndClose, {{DOSTRUE, 0}},
         {{-1, kProt}, {DOSTRUE, 0}}},
        {"FINDINPUT of a file, then write", Opener("keep", ACTION_FINDINPUT), WriteAndClose, {{DOSTRUE, 0}},
         {{-1, kProt}, {DOSTRUE, 0}}},
        {"FINDOUTPUT of $d64, then write", Opener("$d64", ACTION_FINDOUTPUT), WriteAndClose, {{DOSTRUE, kProt}},
         {{-1, kProt}, {DOSTRUE, 0}}, false},
        {"FINDUPDATE of $d64, then write", Opener("$d64", ACTION_FINDUPDATE), WriteAndClose, {{DOSTRUE, 0}},
         {{-1, kProt}, {DOSTRUE, 0}}},
        {"delete", nullptr,
         [](Context& c) {
             c.dos.Delete("keep");
             c.Note();
         },
         {}, {{0, kProt}}},
        {"rename", nullptr,
         [](Context& c) {
             c.dos.Rename("keep", "other");
             c.Note();
         },
         {}, {{0, kProt}}},
        {"rename the disk", nullptr,
         [](Context& c) {
             c.dos.Relabel("other");
             c.Note();
         },
         {}, {{0, kProt}}},
        {"compact", nullptr,
         [](Context& c) {
             BPTR lock = c.dos.Lock("$opt", SHARED_LOCK);
             c.Note();
             if (lock) c.dos.UnLock(lock);
         },
         {}, {{0, kProt}}},
    };
    return cases;
}

std::vector<uint8_t> Disk(uint8_t version = 'A') {
    testkit::ImageBuilder disk(testkit::BlankImage("guarded"));
    disk.AddFile("keep", Data(600, 1));
    disk.AddFile("gap", Data(10, 2));
    disk.Entry(1)[2] = 0;  // a deleted entry, for the compaction to drop
    disk.AddFile("last", Data(10, 3));
    disk.Block(18, 0)[2] = version;
    return disk.image();
}

enum class Guard { kMedium, kVersion, kMidway };

class WriteProtection : public SweepTest, public ::testing::WithParamInterface<std::tuple<Guard, int>> {
protected:
    void Run(Guard guard, const Case& c) {
        const std::vector<uint8_t> disk = Disk(guard == Guard::kVersion ? 'B' : 'A');
        host::DiskDrive& drive = host::Drive(0);
        fuzzing::HandlerSession session(disk, [&] {
            if (guard == Guard::kMedium) drive.SetProtected(true);
        });
        ASSERT_TRUE(session.running());
        Context context{session.dos(), nullptr, {}};
        if (c.open) c.open(context);
        if (guard == Guard::kMidway) {
            context.answers.clear();
            drive.SetProtected(true);
            // The change of protection is a disk change, signalled to the
            // handler from the drive's side: wait until the handler has taken
            // the disk in again as protected (the bound only guards a hang).
            InfoData* info = host::DosClient::NewInfo();
            int round = 0;
            for (; round < 20000; ++round) {
                session.Sync();
                if (session.dos().DiskInfo(info) && info->id_DiskState == ID_WRITE_PROTECTED) break;
            }
            EXPECT_EQ(info->id_DiskState, ID_WRITE_PROTECTED) << "not followed after " << round << " round trips";
            host::DosClient::Free(info);
        }
        const std::vector<uint8_t> before = drive.Image();
        const long writes = drive.TotalWrites();
        c.write(context);
        session.WriteBack();
        session.Stop();
        std::vector<Result> expected = guard == Guard::kMidway ? std::vector<Result>() : c.opened;
        expected.insert(expected.end(), c.written.begin(), c.written.end());
        EXPECT_EQ(context.answers, expected);
        EXPECT_TRUE(drive.Image() == before) << "the disk changed";
        // Not even tried: on the version-protected disk the drive would take it.
        if (guard != Guard::kMidway) {
            EXPECT_EQ(drive.TotalWrites(), writes);
        }
    }
};

TEST_P(WriteProtection, WritingPacketIsRefused) {
    const auto [guard, index] = GetParam();
    const Case& c = Cases()[index];
    SCOPED_TRACE(c.name);
    Run(guard, c);
}

std::vector<int> MidwayCases() {
    std::vector<int> indices;
    for (int i = 0; i < int(Cases().size()); ++i) {
        if (Cases()[i].midway) indices.push_back(i);
    }
    return indices;
}

INSTANTIATE_TEST_SUITE_P(Guards, WriteProtection,
                         ::testing::Combine(::testing::Values(Guard::kMedium, Guard::kVersion),
                                            ::testing::Range(0, int(Cases().size()))));
// Opening for output truncates at once, so those cases have no "before".
INSTANTIATE_TEST_SUITE_P(Midway, WriteProtection,
                         ::testing::Combine(::testing::Values(Guard::kMidway), ::testing::ValuesIn(MidwayCases())));

// Format looks at the medium only: refused on a protected one, done on a
// disk made read-only by its version byte, as documented.
TEST_F(SweepTest, FormatHeedsTheMediumOnly) {
    for (bool medium : {true, false}) {
        SCOPED_TRACE(medium ? "protected medium" : "version byte B");
        const std::vector<uint8_t> disk = Disk(medium ? 'A' : 'B');
        fuzzing::HandlerSession session(disk, [&] { host::Drive(0).SetProtected(medium); });
        ASSERT_TRUE(session.running());
        host::DosClient& dos = session.dos();
        EXPECT_TRUE(dos.Inhibit(true));
        EXPECT_EQ(dos.Format("fresh"), !medium);
        EXPECT_EQ(dos.LastError(), medium ? kProt : 0);
        EXPECT_TRUE(dos.Inhibit(false));
        session.Stop();
        if (medium) {
            EXPECT_TRUE(host::Drive(0).Image() == disk);
        } else {
            EXPECT_EQ(testkit::ListDirectory(host::Drive(0).Image())[0].type, 0);
        }
    }
}

}  // namespace
}  // namespace sweep
