// Start-up, insertion and one packet of each kind with the handler's Nth
// allocation failing (memory, DOS objects, ports, requests and signals
// counted together): a clean error, nothing leaked, the disk unchanged by
// what failed.
#include <cstdio>
#include <memory>

#include "host/disk_device.h"
#include "host/system.h"
#include "tests/reliability/sweep_kit.h"
#include "tests/support/d64_image.h"

namespace sweep {
namespace {

// Each test repeats one scenario with the failing allocation moved one place later, until a run
// ends in which the plan never fired. A run builds a new plan and faulty SysBase, starts a handler
// session on the same small disk, sends packets, stops, then compares the drive's image and the
// outstanding allocation count with what they were before. The packet helpers only append answers
// to a log; the test judges them after the handler has stopped. One test arms the plan before the
// session starts, the other after, so start-up and packets are swept separately.
constexpr const char* kGroup = "allocation";
// All of these count in one group, so n runs across them in call order: for AllocVec,
// CreateMsgPort, AllocVec, n = 2 fails the port. A call missing from this list is never made to
// fail.
const char* const kAllocations[] = {"AllocVec",      "AllocDosObject",  "AllocDosObjectTags",
                                    "CreateMsgPort", "CreateIORequest", "AllocSignal"};

// The names have roles in the table of kinds: keep is read, truncated and appended to, old is
// renamed and gone is deleted. The sizes and second arguments are repeated in the ExpectFiles call
// of the packet test and must stay in step with it.
std::vector<uint8_t> Disk() {
    testkit::ImageBuilder disk(testkit::BlankImage("alloc"));
    disk.AddFile("keep", Data(600, 1));
    disk.AddFile("old", Data(100, 2));
    disk.AddFile("gone", Data(300, 3));
    return disk.image();
}

// The packets of one kind; each answer goes into the log.
struct Answer {
    std::string what;
    host::PacketResult result;
};
using Log = std::vector<Answer>;

// Records the client's most recent answer, so it must follow the call it describes before another
// packet is sent.
void Note(Log& log, host::DosClient& dos, const std::string& what) { log.push_back({what, dos.Last()}); }

void ReadWhole(host::DosClient& dos, Log& log, const std::string& name) {
    FileHandle* fh = dos.Open(name, ACTION_FINDINPUT);
    Note(log, dos, "open " + name);
    if (fh == nullptr) return;
    // A single read has to take the whole file. The largest case is the disk image, and a 35-track
    // D64 is 174848 bytes, which fits.
    std::vector<uint8_t> buffer(200000);
    dos.Read(fh, buffer.data(), SIPTR(buffer.size()));
    Note(log, dos, "read " + name);
    // The handle is released by hand only when Close reports failure, so a failed close does not
    // leave it behind.
    if (!dos.Close(fh)) dos.FreeHandle(fh);
    Note(log, dos, "close " + name);
}

// Only a failed open ends the sequence. After a failed seek or write the later packets are still
// sent and logged, so the handler is also tested going on after an error. With toEnd the write
// starts at the end of the file: appending 300 bytes to the 600 of keep should give 900.
void WriteTo(host::DosClient& dos, Log& log, const std::string& name, LONG action, bool toEnd, size_t length) {
    FileHandle* fh = dos.Open(name, action);
    Note(log, dos, "open " + name);
    if (fh == nullptr) return;
    if (toEnd) {
        dos.Seek(fh, 0, OFFSET_END);
        Note(log, dos, "seek " + name);
    }
    std::vector<uint8_t> data = Data(length, 9);
    dos.Write(fh, data.data(), SIPTR(data.size()));
    Note(log, dos, "write " + name);
    if (!dos.Close(fh)) dos.FreeHandle(fh);
    Note(log, dos, "close " + name);
}

struct Kind {
    const char* name;
    bool changesDisk;  // succeeding changes the disk
    // A plain function pointer, so the lambdas in the table cannot capture; they reach everything
    // through the session and the log.
    void (*act)(fuzzing::HandlerSession& session, Log& log);
    // A creation whose second lookup cannot make its lock fails, and keeps
    // the empty file it has just made, as documented.
    const char* leftover = nullptr;
};

// The test parameter is an index into this table, so a new row becomes a new test without further
// changes. The vector is built on the first call and never altered, which keeps references to its
// rows valid.
const std::vector<Kind>& Kinds() {
    static const std::vector<Kind> kinds = {
        {"locate and free", false,
         [](fuzzing::HandlerSession& s, Log& log) {
             BPTR lock = s.dos().Lock("keep", SHARED_LOCK);
             Note(log, s.dos(), "locate");
             if (lock) s.dos().UnLock(lock);
         }},
        {"examine the directory, duplicate, parent", false,
         [](fuzzing::HandlerSession& s, Log& log) {
             host::DosClient& dos = s.dos();
             BPTR root = dos.Lock("", SHARED_LOCK);
             Note(log, dos, "locate root");
             if (!root) return;
             FileInfoBlock* fib = host::DosClient::NewFib();
             bool more = dos.Examine(root, fib);
             Note(log, dos, "examine");
             while (more) {
                 more = dos.ExNext(root, fib);
                 // Running out of entries is the normal end of the scan, and Clean would reject
                 // that code, so it stays out of the log.
                 if (dos.LastError() != ERROR_NO_MORE_ENTRIES) Note(log, dos, "examine next");
             }
             BPTR copy = dos.DupLock(root);
             Note(log, dos, "duplicate");
             BPTR file = dos.Lock("keep", SHARED_LOCK);
             Note(log, dos, "locate");
             BPTR parent = file ? dos.ParentDir(file) : 0;
             if (file) Note(log, dos, "parent");
             // Each of these can be zero when its packet failed, and the locks that were obtained
             // must still be freed or the handler would end with locks held.
             for (BPTR lock : {copy, file, parent, root}) {
                 if (lock) dos.UnLock(lock);
             }
             host::DosClient::Free(fib);
         }},
        {"read a file", false, [](fuzzing::HandlerSession& s, Log& log) { ReadWhole(s.dos(), log, "keep"); }},
        {"read the listing", false, [](fuzzing::HandlerSession& s, Log& log) { ReadWhole(s.dos(), log, "$"); }},
        {"read the disk image", false, [](fuzzing::HandlerSession& s, Log& log) { ReadWhole(s.dos(), log, "$d64"); }},
        {"information", false,
         [](fuzzing::HandlerSession& s, Log& log) {
             InfoData* info = host::DosClient::NewInfo();
             s.dos().Info(0, info);
             Note(log, s.dos(), "info");
             s.dos().DiskInfo(info);
             Note(log, s.dos(), "disk info");
             host::DosClient::Free(info);
             s.dos().Send(ACTION_CURRENT_VOLUME, 0);
             Note(log, s.dos(), "current volume");
         }},
        {"create and write", true,
         [](fuzzing::HandlerSession& s, Log& log) { WriteTo(s.dos(), log, "new", ACTION_FINDOUTPUT, false, 600); },
         "new"},
        {"truncate and write", true,
         [](fuzzing::HandlerSession& s, Log& log) { WriteTo(s.dos(), log, "keep", ACTION_FINDOUTPUT, false, 10); }},
        {"append", true,
         [](fuzzing::HandlerSession& s, Log& log) { WriteTo(s.dos(), log, "keep", ACTION_FINDUPDATE, true, 300); }},
        {"delete", true,
         [](fuzzing::HandlerSession& s, Log& log) {
             s.dos().Delete("gone");
             Note(log, s.dos(), "delete");
         }},
        {"rename", true,
         [](fuzzing::HandlerSession& s, Log& log) {
             s.dos().Rename("old", "new");
             Note(log, s.dos(), "rename");
         }},
        {"rename the disk", true,
         [](fuzzing::HandlerSession& s, Log& log) {
             s.dos().Relabel("renamed");
             Note(log, s.dos(), "relabel");
         }},
        {"compact", true,
         [](fuzzing::HandlerSession& s, Log& log) {
             // Compaction has no packet of its own here: locating this name is the request, and
             // its outcome comes back as the answer to the locate.
             BPTR lock = s.dos().Lock("$opt", SHARED_LOCK);
             Note(log, s.dos(), "locate $opt");
             if (lock) s.dos().UnLock(lock);
         }},
        {"format", true,
         [](fuzzing::HandlerSession& s, Log& log) {
             s.dos().Inhibit(true);
             Note(log, s.dos(), "inhibit");
             s.dos().Format("fresh");
             Note(log, s.dos(), "format");
             // Sent even when the format failed, so the drive does not stay inhibited for the rest
             // of the run.
             s.dos().Inhibit(false);
             Note(log, s.dos(), "release");
         }},
        {"disk change", false,
         [](fuzzing::HandlerSession& s, Log& log) {
             // Copied before the swap, because afterwards the drive holds the other disk. Putting
             // the same bytes back lets the final comparison with the starting image hold for this
             // kind too.
             const std::vector<uint8_t> mine = host::Drive(0).Image();
             s.SwapDisk(testkit::BlankImage("other"));
             s.SwapDisk(mine);
             s.dos().IsFileSystem();
             Note(log, s.dos(), "after the change");
         }},
    };
    return kinds;
}

class AllocationSweep : public SweepTest {
protected:
    void TearDown() override {
        // The SysBase goes first: it holds a raw pointer to the plan, which lives until the
        // fixture is destroyed.
        if (sysbase_) host::FreeFaultySysBase(sysbase_);
        SweepTest::TearDown();
    }

    // Passes on the current SysBase pointer, so NewPlan must have run first; options kept from an
    // earlier point would refer to a freed one.
    host::MountOptions Options() const {
        host::MountOptions options;
        options.sysbase = sysbase_;
        return options;
    }

    // The plan of the current point; a fresh one per point.
    host::FaultPlan& Plan() { return *plan_; }
    void NewPlan() {
        // The old SysBase is freed before the plan it points to is replaced; the other order would
        // leave it with a dangling pointer.
        if (sysbase_) host::FreeFaultySysBase(sysbase_);
        plan_ = std::make_unique<host::FaultPlan>();
        for (const char* call : kAllocations) plan_->CountAs(call, kGroup);
        sysbase_ = host::MakeFaultySysBase(plan_.get());
    }

    std::unique_ptr<host::FaultPlan> plan_;
    ExecBase* sysbase_ = nullptr;
};

// Judges the secondary result alone; the primary one is only printed. Any code outside this list
// fails the test, even if the packet was refused for a sensible reason.
bool Clean(const host::PacketResult& result) {
    return result.res2 == 0 || result.res2 == ERROR_NO_FREE_STORE || result.res2 == ERROR_NOT_A_DOS_DISK ||
           result.res2 == ERROR_SEEK_ERROR;
}

TEST_F(AllocationSweep, StartUpAndInsertion) {
    const std::vector<uint8_t> disk = Disk();
    long tried = 0;
    for (long n = 1;; ++n) {
        ++tried;
        NewPlan();
        Plan().Fail(kGroup, n);
        // Taken after NewPlan, so what the plan and SysBase allocate belongs to the baseline, and
        // compared only after the inner block has destroyed the session.
        const long before = host::OutstandingAllocations();
        const std::string label = "allocation " + std::to_string(n);
        {
            fuzzing::HandlerSession session(disk, {}, Options(), true);
            if (!session.running()) {
                EXPECT_EQ(session.startError(), ERROR_NO_FREE_STORE) << label;
            } else {
                // Started: the disk may have no volume, but the handler answers.
                EXPECT_TRUE(session.dos().IsFileSystem()) << label;
                BPTR lock = session.dos().Lock("keep", SHARED_LOCK);
                SIPTR error = session.dos().LastError();
                EXPECT_TRUE(lock != 0 || error == ERROR_NOT_A_DOS_DISK || error == ERROR_NO_FREE_STORE)
                    << label << ": " << session.dos().LastError();
                if (lock) session.dos().UnLock(lock);
            }
            session.Stop();
            EXPECT_TRUE(host::Drive(0).Image() == disk) << label << ": the disk changed";
        }
        EXPECT_EQ(host::OutstandingAllocations(), before) << label << ": memory left allocated";
        // The plan not firing means n has passed the last allocation. If start-up makes 12, points
        // 1 to 12 fail one each, point 13 runs undisturbed and is checked too, and 13 is printed.
        // A failure also ends the sweep, so the label names the first bad point.
        if (!Plan().Fired() || HasFailure()) break;
    }
    std::printf("start-up and insertion: %ld points tried\n", tried);
}

class EachPacketKind : public AllocationSweep, public ::testing::WithParamInterface<int> {};

TEST_P(EachPacketKind, FailsCleanlyWhenAnAllocationFails) {
    const Kind& kind = Kinds()[GetParam()];
    const std::vector<uint8_t> disk = Disk();
    long tried = 0;
    for (long n = 1;; ++n) {
        ++tried;
        NewPlan();
        const long before = host::OutstandingAllocations();
        const std::string label = std::string(kind.name) + ", allocation " + std::to_string(n);
        Log log;
        {
            fuzzing::HandlerSession session(disk, {}, Options());
            // Fail counts from the creation of the plan, so the calls already made are added. With
            // 40 made by start-up, n = 1 arms the 41st, the first one after it.
            if (!session.running()) break;
            // Count from here: start-up and insertion have their own sweep.
            Plan().Fail(kGroup, Plan().Calls(kGroup) + n);
            kind.act(session, log);
            // The plan is still armed, so the fault may also fall in the write-back or the stop.
            // The image is read after both, so whatever they write is part of the comparison.
            session.WriteBack();
            session.Stop();
            const std::vector<uint8_t> image = host::Drive(0).Image();
            bool failed = false;
            for (const Answer& answer : log) {
                EXPECT_TRUE(Clean(answer.result)) << label << ": " << answer.what << " answered "
                                                  << answer.result.res1 << ", " << answer.result.res2;
                // One such answer marks the whole sequence as failed: if the open succeeds and the
                // write runs out of memory, the image must still match the original byte for byte.
                // ERROR_SEEK_ERROR passes Clean but does not count here.
                if (answer.result.res2 == ERROR_NO_FREE_STORE || answer.result.res2 == ERROR_NOT_A_DOS_DISK)
                    failed = true;
            }
            if ((failed || !kind.changesDisk) && image != disk) {
                // The extra directory entry rules out a byte comparison, so the leftover must read
                // as empty and the three original files are compared by content.
                if (failed && kind.leftover != nullptr) {
                    EXPECT_TRUE(testkit::ReadFile(image, kind.leftover).empty()) << label;
                    ExpectFiles(image, {{"keep", Data(600, 1)}, {"old", Data(100, 2)}, {"gone", Data(300, 3)}},
                                label);
                } else {
                    ADD_FAILURE() << label << ": the disk changed";
                }
            }
            // Checked at every point, including those where the change succeeded: the image must
            // be consistent whatever its contents.
            EXPECT_TRUE(testkit::CheckImage(image).empty()) << label << Problems(image);
        }
        EXPECT_EQ(host::OutstandingAllocations(), before) << label << ": memory left allocated";
        if (!Plan().Fired() || HasFailure()) break;
    }
    std::printf("%s: %ld points tried\n", kind.name, tried);
}

// The upper bound is exclusive, so the 15 rows give the parameters 0 to 14.
INSTANTIATE_TEST_SUITE_P(Kinds, EachPacketKind, ::testing::Range(0, int(Kinds().size())));

}  // namespace
}  // namespace sweep
