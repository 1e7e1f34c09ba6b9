/*
 * Runs the handler's volume code on the test's own thread. SetUp fills the handler's globals
 * (IExec, IDOS, ourport and the like) and starts the disk side before the volume side; TearDown
 * undoes this in reverse. In between, the helpers change drive 0 and themselves call what a signal
 * would trigger, so a test decides when the handler learns of a change. The free functions at the
 * end work on image bytes alone, apart from the handler's state.
 */
#include "tests/volume/volume_env.h"

#include "blockstore/blockstore.h"
#include "host/disk_device.h"
#include "host/input_device.h"
#include "host/system.h"
#include "host/timer_device.h"
#include "packets/packets.h"
#include "tests/support/d64_image.h"

namespace volumetest {

using namespace ombrel;

namespace {

// With no new bits given, SetSignal clears just the bits in mask and leaves other pending signals
// alone.
void ClearSignal(ULONG mask) { IExec->SetSignal(0, mask); }

ULONG ChangeSignal() { return 1UL << diskchgintbit; }

// What the shutdown does to volumes still known: out of DOS, locks freed.
void ForgetAllVolumes() {
    while (Node* n = IExec->RemHead(&volumelist)) {
        VolumeNode* node = reinterpret_cast<VolumeNode*>(n);
        // The link is read before the lock is freed, since the lock's memory is gone afterwards.
        for (FileLock* lock = node->locklist; lock;) {
            FileLock* next = reinterpret_cast<FileLock*>(lock->fl_Link);
            IDOS->FreeDosObject(DOS_LOCK, lock);
            lock = next;
        }
        // The non-blocking call can be refused, so it is repeated until the entry is out of the
        // DOS list; only then may the entry be freed.
        while (!IDOS->NonBlockingModifyDosEntry(node->doslist, NBM_REMDOSENTRY, nullptr, nullptr)) {
        }
        IDOS->FreeDosObject(DOS_DOSLIST, node->doslist);
        IExec->FreeVec(node);
    }
    // Both globals could still point at a node or entry freed above.
    curvolumenode = nullptr;
    curdoslist = nullptr;
}

}  // namespace

void VolumeTest::SetUp() {
    host::UseTestClock();
    host::Drive(0).Eject();
    host::Drive(0).ClearFaults();
    IExec = host::Exec();
    ourtask = reinterpret_cast<Process*>(IExec->FindTask(nullptr));
    // Counted before the libraries and the port are opened, so that TearDown can compare once it
    // has closed them all.
    allocationsBefore_ = host::OutstandingAllocations();
    DOSBase = IExec->OpenLibrary("dos.library", 52);
    IDOS = static_cast<DOSIFace*>(IExec->GetInterface(DOSBase, "main", 1, nullptr));
    UtilityBase = IExec->OpenLibrary("utility.library", 52);
    IUtility = static_cast<UtilityIFace*>(IExec->GetInterface(UtilityBase, "main", 1, nullptr));
    ASSERT_TRUE(IDOS && IUtility);
    ourport = IExec->CreateMsgPort();
    inhibited = 0;
    ASSERT_EQ(InitDiskSS("d64.device", 0, 0), 0);
    ASSERT_EQ(InitVolumeSS(), 0);
    DoDiskInsert();  // the empty drive at start-up
    host::ClearInputEvents();
}

void VolumeTest::TearDown() {
    // Must come while IDOS is still open, as it frees DOS objects through it.
    ForgetAllVolumes();
    QuitVolumeSS();
    QuitDiskSS();
    host::Drive(0).Eject();
    host::Drive(0).ClearFaults();
    IExec->DeleteMsgPort(ourport);
    ourport = nullptr;
    IExec->DropInterface(IUtility);
    IExec->CloseLibrary(UtilityBase);
    IExec->DropInterface(IDOS);
    IExec->CloseLibrary(DOSBase);
    // Clears signal bits 16 to 31, so none left pending reaches the next test.
    IExec->SetSignal(0, 0xFFFF0000u);
    host::UseRealClock();
    EXPECT_EQ(host::OutstandingAllocations(), allocationsBefore_) << "memory left allocated";
}

void VolumeTest::Insert(const std::vector<uint8_t>& image, bool readOnly) {
    host::Drive(0).Eject();
    ASSERT_EQ(host::Drive(0).InsertBytes(image, readOnly), "");
    // The change is served by the two direct calls below, so no signal for it may stay pending.
    ClearSignal(ChangeSignal());
    DoDiskRemove();
    DoDiskInsert();
}

void VolumeTest::Eject() {
    host::Drive(0).Eject();
    ClearSignal(ChangeSignal());
    DoDiskRemove();
    DoDiskInsert();
}

void VolumeTest::SwapSilently(const std::vector<uint8_t>& image) {
    host::Drive(0).Eject();
    ASSERT_EQ(host::Drive(0).InsertBytes(image), "");
    // Without DoDiskRemove and DoDiskInsert the handler's globals still describe the previous
    // disk.
    ClearSignal(ChangeSignal());
}

void VolumeTest::Advance(uint64_t micros) {
    host::AdvanceClock(micros);
    ULONG timerbit = 1UL << timerport->mp_SigBit;
    // SetSignal(0, 0) changes nothing and returns the pending signals, so the timer bit is still
    // set when UpdateDiskStructure runs.
    if (IExec->SetSignal(0, 0) & timerbit) UpdateDiskStructure();
}

std::vector<uint8_t> VolumeTest::Disk() const { return host::Drive(0).Image(); }

BPTR VolumeTest::Find(const std::string& name, LONG access, LONG* error, FileState* state, WORD rootallowed) {
    FileState scratch{};
    host::BString bname(name);
    return findobject(error, bname.bstr(), access, state ? state : &scratch, rootallowed);
}

std::string VolumeTest::CurrentName() const {
    if (!curvolumenode) return "";
    // The first byte of volname is the length: 4 followed by "test" gives "test".
    return std::string(reinterpret_cast<const char*>(curvolumenode->volname + 1), curvolumenode->volname[0]);
}

std::vector<std::string> VolumeTest::TableNames() const {
    std::vector<std::string> names;
    for (LONG i = 0; i < dirsize; ++i) {
        // The low three bits hold the file type: 0x82 gives 2 and is listed, 0x00 is a free slot.
        if ((DirEntry(i)[kEntryType] & 7) == 0) continue;
        char name[kNameLength + 1];
        copy64name(name, DirEntry(i) + kEntryName, kNameLength);
        names.push_back(name);
    }
    return names;
}

std::vector<uint8_t> DiskWithFiles(int count, const std::string& name) {
    testkit::ImageBuilder disk(testkit::BlankImage(name));
    for (int i = 0; i < count; ++i) disk.AddFile('f' + std::to_string(i), std::string(10, 'x'));
    return disk.image();
}

const uint8_t* BlockOf(const std::vector<uint8_t>& image, int track, int sector) {
    // Block 357 (18/0) starts at byte 91,392. The pointer is valid only as long as image is.
    return image.data() + TS2Block(static_cast<UBYTE>(track), static_cast<UBYTE>(sector)) * 256;
}

std::vector<int> DirChain(const std::vector<uint8_t>& image) {
    std::vector<int> chain;
    int track = 18, sector = 1;
    // Track 18 has 19 sectors, so the limit ends a chain that loops.
    while (chain.size() < 19) {
        chain.push_back(sector);
        const uint8_t* block = BlockOf(image, track, sector);
        if (block[0] == 0) break;
        track = block[0];
        sector = block[1];
        if (track != 18) {
            // A link off track 18 is recorded as -1 and not followed: 18/1 linking to 17/0 gives
            // {1, -1}.
            chain.push_back(-1);
            break;
        }
    }
    return chain;
}

}  // namespace volumetest
