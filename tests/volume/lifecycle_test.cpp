// Volumes with the disks in the drive: insertion, removal, return by name,
// away with locks, the input events, the set-up and the DOS list waits.
#include <memory>

#include "host/disk_device.h"
#include "host/dos_list.h"
#include "host/input_device.h"
#include "host/system.h"
#include "packets/packets.h"
#include "tests/support/d64_image.h"
#include "tests/volume/volume_env.h"

namespace volumetest {
namespace {

using namespace ombrel;
using testkit::ImageBuilder;

constexpr UBYTE kInserted = IECLASS_DISKINSERTED;
constexpr UBYTE kRemoved = IECLASS_DISKREMOVED;
using Events = std::vector<UBYTE>;
using Names = std::vector<std::string>;

// The name is what a returning disk is matched by; the file lets a test tell two disks of the same
// name apart and gives it something to lock.
std::vector<uint8_t> DiskNamed(const std::string& name, const std::string& file = "hello") {
    ImageBuilder disk(testkit::BlankImage(name));
    disk.AddFile(file, "some text");
    return disk.image();
}

using LifecycleTest = VolumeTest;

// The fixture starts with an empty drive, so the first block checks the idle state before any disk
// has been seen. The event list is compared as a whole here and below, so an extra event fails a
// test just as a missing one does.
TEST_F(LifecycleTest, EmptyDriveAtStartThenAnInsertionMakesTheVolume) {
    EXPECT_EQ(curvolumenode, nullptr);
    EXPECT_EQ(disk_inserted, 0);
    EXPECT_FALSE(host::Drive(0).MotorOn());
    EXPECT_EQ(host::VolumeNames(), Names{});

    Insert(DiskNamed("work"));
    ASSERT_NE(curvolumenode, nullptr);
    EXPECT_EQ(disk_inserted, 1);
    EXPECT_EQ(CurrentName(), "work");
    DosList* entry = host::FindVolume("work");
    // Pointer equality: the entry DOS finds by name has to be the very one the handler keeps as
    // current, not a second entry of the same name.
    ASSERT_EQ(entry, curdoslist);
    EXPECT_EQ(entry->dol_Type, DLT_VOLUME);
    EXPECT_EQ(entry->dol_DiskType, 0x43424D00);
    EXPECT_EQ(entry->dol_Task, ourport);
    EXPECT_EQ(host::InputEventClasses(), Events{kInserted});
    EXPECT_EQ(wprotected, 0);
}

// With no lock to keep it alive, the node goes at removal along with its DOS entry, and both
// current pointers are cleared.
TEST_F(LifecycleTest, RemovalWithoutLocksForgetsTheVolume) {
    Insert(DiskNamed("work"));
    Eject();
    EXPECT_EQ(curvolumenode, nullptr);
    EXPECT_EQ(curdoslist, nullptr);
    EXPECT_EQ(disk_inserted, 0);
    EXPECT_EQ(host::VolumeNames(), Names{});
    EXPECT_EQ(host::InputEventClasses(), (Events{kInserted, kRemoved}));
    // The same disk again is a new volume.
    Insert(DiskNamed("work"));
    EXPECT_EQ(host::VolumeNames(), Names{"work"});
}

// The disk a volume left with comes back as that volume; another disk DOS
// would take for it (the name in another letter case) is a new volume, and
// the old one stays only for its locks.
TEST_F(LifecycleTest, VolumeAwayWithLocksReturnsOnlyAsTheDiskItLeftWith) {
    Insert(DiskNamed("work", "first"));
    LONG error = -1;
    BPTR lock = Find("first", SHARED_LOCK, &error);
    ASSERT_NE(lock, 0);
    VolumeNode* node = curvolumenode;
    DosList* entry = curdoslist;
    Eject();
    EXPECT_EQ(host::VolumeNames(), Names{"work"});
    EXPECT_EQ(entry->dol_Task, nullptr);
    EXPECT_EQ(entry->dol_LockList, lock);

    Insert(DiskNamed("work", "first"));
    EXPECT_EQ(curvolumenode, node);
    EXPECT_EQ(curdoslist, entry);
    EXPECT_EQ(entry->dol_Task, ourport);
    EXPECT_EQ(entry->dol_LockList, 0);
    EXPECT_EQ(host::VolumeNames(), Names{"work"});
    EXPECT_EQ(static_cast<FileLock*>(BADDR(lock))->fl_Volume, MKBADDR(entry));
    Eject();

    Insert(DiskNamed("WORK", "second"));
    ASSERT_NE(curvolumenode, nullptr);
    EXPECT_NE(curvolumenode, node);
    EXPECT_EQ(entry->dol_Task, nullptr);
    EXPECT_EQ(host::VolumeNames(), (Names{"work", "WORK"}));
    std::string listing(ListingText(curvolumenode), ListingSize(curvolumenode));
    EXPECT_NE(listing.find("\"second\""), std::string::npos) << listing;
    EXPECT_EQ(host::InputEventClasses(), (Events{kInserted, kRemoved, kInserted, kRemoved, kInserted}));
    Free(lock);
    EXPECT_EQ(host::VolumeNames(), Names{"WORK"});
    // Nor does the first disk bring the old volume back now.
    Eject();
    Insert(DiskNamed("work", "first"));
    EXPECT_EQ(host::VolumeNames(), Names{"work"});
}

// The newer lock heads the chain, so freeing it first forces dol_LockList to move on to the older
// one. Freeing them the other way round would not test that step.
TEST_F(LifecycleTest, LastLockOfAnAwayVolumeTakesItAway) {
    Insert(DiskNamed("work"));
    LONG error = -1;
    BPTR older = Find("hello", SHARED_LOCK, &error);
    BPTR newer = Find("", SHARED_LOCK, &error);
    ASSERT_TRUE(older && newer);
    DosList* entry = curdoslist;
    Eject();
    Free(newer);
    EXPECT_EQ(host::VolumeNames(), Names{"work"});
    EXPECT_EQ(entry->dol_LockList, older);  // DOS never sees a freed lock
    Free(older);
    EXPECT_EQ(host::VolumeNames(), Names{});
    // In an Exec list the head of an empty list points at the tail part of the header, whose
    // ln_Succ is null. This is therefore the test for "no nodes left".
    EXPECT_EQ(volumelist.lh_Head->ln_Succ, nullptr);
    // The second removal event comes from freeing the last lock, when the away volume finally
    // vanishes from the DOS list.
    EXPECT_EQ(host::InputEventClasses(), (Events{kInserted, kRemoved, kRemoved}));
}

// Block 357 is the BAM. disk_inserted tells that a disk is there, curvolumenode that it could be
// read, so the two differ here. The removal sends no event either, because no insertion was
// announced.
TEST_F(LifecycleTest, DiskWithoutReadableBamHasNoVolumeAndNoEvents) {
    host::Drive(0).FailReads(357, -1);
    Insert(DiskNamed("work"));
    EXPECT_EQ(disk_inserted, 1);
    EXPECT_EQ(curvolumenode, nullptr);
    EXPECT_EQ(bam, nullptr);
    Eject();
    EXPECT_EQ(host::InputEventClasses(), Events{});
    EXPECT_EQ(host::VolumeNames(), Names{});
}

// Here the BAM can be read and the first directory sector, block 358, cannot. A volume must not
// appear with half of its structure loaded.
TEST_F(LifecycleTest, UnreadableDirectorySectorLeavesNoVolume) {
    host::Drive(0).FailReads(358, -1);
    Insert(DiskNamed("work"));
    EXPECT_EQ(disk_inserted, 1);
    EXPECT_EQ(curvolumenode, nullptr);
    EXPECT_EQ(host::InputEventClasses(), Events{});
}

// The disks follow each other without a separate ejection. The last one is writable and of the
// usual format, which shows that wprotected is worked out afresh and not carried over from the
// disk before.
TEST_F(LifecycleTest, ReadOnlyVolumes) {
    ImageBuilder other(DiskNamed("work"));
    other.Block(18, 0)[2] = 0x42;  // another DOS version
    Insert(other.image());
    ASSERT_NE(curvolumenode, nullptr);
    EXPECT_NE(wprotected, 0);
    Insert(DiskNamed("work"), /*readOnly=*/true);
    ASSERT_NE(curvolumenode, nullptr);
    EXPECT_NE(wprotected, 0);
    Insert(DiskNamed("work"));
    EXPECT_EQ(wprotected, 0);
}

// IDOS is exchanged just around the insertion, so the first AddDosEntry the plan sees is the new
// volume's. The node has already been prepared when the call fails and must be taken down again,
// with no insertion event sent.
TEST_F(LifecycleTest, FailedAddDosEntryLeavesNothingBehind) {
    host::FaultPlan plan;
    plan.Fail("AddDosEntry", 1);
    ExecBase* faulty = host::MakeFaultySysBase(&plan);
    ExecIFace* faultyExec = faulty->MainInterface;
    Library* dos = faultyExec->OpenLibrary("dos.library", 52);
    DOSIFace* faultyDos = static_cast<DOSIFace*>(faultyExec->GetInterface(dos, "main", 1, nullptr));
    DOSIFace* realDos = IDOS;
    IDOS = faultyDos;
    Insert(DiskNamed("work"));
    IDOS = realDos;
    // Without this check the test could pass because the insertion ended before it reached
    // AddDosEntry.
    EXPECT_TRUE(plan.Fired());
    EXPECT_EQ(curvolumenode, nullptr);
    EXPECT_EQ(volumelist.lh_Head->ln_Succ, nullptr);
    EXPECT_EQ(host::VolumeNames(), Names{});
    EXPECT_EQ(host::InputEventClasses(), Events{});
    // Released in reverse order of opening, while the faulty ExecBase they came from still exists.
    faultyExec->DropInterface(faultyDos);
    faultyExec->CloseLibrary(dos);
    host::FreeFaultySysBase(faulty);
}

TEST_F(LifecycleTest, SetUpFailuresReleaseEverything) {
    // The fixture has already set the volume code up. It is shut down first so that the allocation
    // count below is that of a handler holding none of these resources.
    QuitVolumeSS();
    long before = host::OutstandingAllocations();
    struct Case {
        const char* call;
        LONG error;
    } cases[] = {
        {"CreateMsgPort", ERROR_NO_FREE_STORE},  {"CreateIORequest", ERROR_NO_FREE_STORE},
        {"OpenDevice", ERROR_DEVICE_NOT_MOUNTED}, {"AllocSignal", ERROR_NO_FREE_STORE},
        {"AllocVec", ERROR_NO_FREE_STORE},
    };
    ExecIFace* realExec = IExec;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        host::FaultPlan plan;
        plan.Fail(c.call, 1);
        ExecBase* faulty = host::MakeFaultySysBase(&plan);
        // The exchange covers the whole of InitVolumeSS, so its clean-up after the failure also
        // runs through this interface.
        IExec = faulty->MainInterface;
        EXPECT_EQ(InitVolumeSS(), c.error);
        IExec = realExec;
        EXPECT_TRUE(plan.Fired());
        EXPECT_EQ(timerport, nullptr);
        EXPECT_EQ(UDStimer, nullptr);
        EXPECT_EQ(timeropen, 0);
        // Signal bits are numbered from 0, so "none allocated" has to be -1.
        EXPECT_EQ(diskchgintbit, -1);
        EXPECT_EQ(changereq, nullptr);
        EXPECT_EQ(host::OutstandingAllocations(), before);
        host::FreeFaultySysBase(faulty);
    }
    // Puts back the state in which the fixture handed over, for its own clean-up to work on.
    ASSERT_EQ(InitVolumeSS(), 0);
}

// SetSignal(0, bit) clears the bit and returns the old signals. The first call drops any stale
// signal; the second shows that the insertion raised a new one.
TEST_F(LifecycleTest, ChangeInterruptSignalsTheHandler) {
    ULONG bit = 1UL << diskchgintbit;
    IExec->SetSignal(0, bit);
    host::Drive(0).InsertBytes(DiskNamed("work"));
    EXPECT_NE(IExec->SetSignal(0, bit) & bit, 0u);
    EXPECT_EQ(curvolumenode, nullptr);  // the main loop does the rest
}

// ---- Waits for the DOS list, with packets served meanwhile -------------------

class DosListWaitTest : public VolumeTest {
protected:
    // Packets from a client of the handler's port, queued before the
    // handler waits; the nested DoPackets(0) serves them.
    void Queue(LONG action, SIPTR arg1) { client_->SendAsync(action, arg1); }
    host::PacketResult Reply() { return client_->WaitReply(); }

    // The client needs ourport, so it is made after the base set-up and let go before the base
    // clean-up.
    void SetUp() override {
        VolumeTest::SetUp();
        client_ = std::make_unique<host::DosClient>(ourport);
    }
    void TearDown() override {
        client_.reset();
        VolumeTest::TearDown();
    }
    std::unique_ptr<host::DosClient> client_;
};

// The refused list lock makes the insertion wait after it has matched the disk with the away
// volume. The packet served meanwhile frees the last lock and so deletes that node. A pointer kept
// across the wait would be stale; the match has to be made again.
TEST_F(DosListWaitTest, LastLockFreedWhileTheReturningVolumeWaits) {
    Insert(DiskNamed("work"));
    LONG error = -1;
    BPTR lock = Find("hello", SHARED_LOCK, &error);
    Eject();
    host::ClearInputEvents();

    SwapSilently(DiskNamed("work"));
    Queue(ACTION_FREE_LOCK, lock);
    host::RefuseDosListLocks(1);
    DoDiskInsert();
    EXPECT_EQ(Reply().res1, DOSTRUE);
    // The node the insertion had found is gone; a new one is current.
    ASSERT_NE(curvolumenode, nullptr);
    EXPECT_EQ(CurrentName(), "work");
    EXPECT_EQ(host::VolumeNames(), Names{"work"});
    EXPECT_EQ(host::FindVolume("work"), curdoslist);
    EXPECT_EQ(curdoslist->dol_Task, ourport);
    EXPECT_EQ(host::InputEventClasses(), (Events{kRemoved, kInserted}));
}

// The opposite case: freeing the last lock decides to delete the volume, then has to wait. By the
// time it goes on, the node is current again, so the decision must be checked once more. A lone
// insertion event shows that no removal was announced.
TEST_F(DosListWaitTest, AwayVolumeReinsertedWhileItsLastLockIsBeingFreed) {
    Insert(DiskNamed("work"));
    LONG error = -1;
    BPTR lock = Find("hello", SHARED_LOCK, &error);
    VolumeNode* node = curvolumenode;
    Eject();
    SwapSilently(DiskNamed("work"));
    host::ClearInputEvents();

    // While DOS refuses the removal, an inhibit and its release bring the
    // same volume back into the drive.
    Queue(ACTION_INHIBIT, DOSTRUE);
    Queue(ACTION_INHIBIT, DOSFALSE);
    host::RefuseDosEntryChanges(1);
    Free(lock);
    EXPECT_EQ(Reply().res1, DOSTRUE);
    EXPECT_EQ(Reply().res1, DOSTRUE);
    EXPECT_EQ(inhibited, 0);
    EXPECT_EQ(curvolumenode, node);
    EXPECT_EQ(host::VolumeNames(), Names{"work"});
    EXPECT_EQ(curdoslist->dol_Task, ourport);
    EXPECT_EQ(node->locklist, nullptr);
    EXPECT_EQ(host::InputEventClasses(), Events{kInserted});
}

// Whether a volume is kept away or forgotten depends on its locks after the wait, not on those it
// had when the removal began.
TEST_F(DosListWaitTest, LastLockFreedWhileTheRemovalWaits) {
    Insert(DiskNamed("work"));
    LONG error = -1;
    BPTR lock = Find("hello", SHARED_LOCK, &error);
    host::ClearInputEvents();

    host::Drive(0).Eject();
    Queue(ACTION_FREE_LOCK, lock);
    host::RefuseDosListLocks(1);
    DoDiskRemove();
    EXPECT_EQ(Reply().res1, DOSTRUE);
    // No locks are left, so the volume is forgotten, not kept away.
    EXPECT_EQ(host::VolumeNames(), Names{});
    EXPECT_EQ(volumelist.lh_Head->ln_Succ, nullptr);
    EXPECT_EQ(host::InputEventClasses(), Events{kRemoved});
}

TEST_F(DosListWaitTest, NoLockIsMadeOnAVolumeBeingRemoved) {
    Insert(DiskNamed("work"));
    host::Drive(0).Eject();
    host::BString name("hello");
    // The name string is a local that outlives the reply, as the packet points to it until then.
    client_->SendAsync(ACTION_LOCATE_OBJECT, 0, name.bstr(), SHARED_LOCK);
    host::RefuseDosEntryChanges(1);
    DoDiskRemove();
    host::PacketResult located = Reply();
    EXPECT_EQ(located.res1, 0);
    // A lock granted here would refer to a volume whose entry is already on its way out.
    EXPECT_EQ(located.res2, ERROR_NO_DISK);
    EXPECT_EQ(host::VolumeNames(), Names{});
    EXPECT_EQ(volumelist.lh_Head->ln_Succ, nullptr);
}

// DoPackets(1) starts the inhibit, whose removal waits and serves the release from inside. Running
// the insertion at once would nest it in an unfinished removal, so it is put off. Both packets
// still succeed, and the event order shows removal before insertion.
TEST_F(DosListWaitTest, ReleaseServedDuringTheRemovalOfAnInhibitRunsAfterIt) {
    Insert(DiskNamed("work"));
    host::ClearInputEvents();
    Queue(ACTION_INHIBIT, DOSTRUE);
    Queue(ACTION_INHIBIT, DOSFALSE);  // arrives while the removal waits
    host::RefuseDosEntryChanges(1);
    DoPackets(1);
    EXPECT_EQ(Reply().res1, DOSTRUE);
    EXPECT_EQ(Reply().res1, DOSTRUE);
    EXPECT_EQ(inhibited, 0);
    ASSERT_NE(curvolumenode, nullptr);
    EXPECT_EQ(CurrentName(), "work");
    EXPECT_EQ(host::FindVolume("work"), curdoslist);
    EXPECT_EQ(host::VolumeNames(), Names{"work"});
    EXPECT_EQ(host::InputEventClasses(), (Events{kRemoved, kInserted}));
}

TEST_F(DosListWaitTest, InhibitDuringTheRemovalOfADiskChangeLeavesOneVolume) {
    Insert(DiskNamed("work"));
    // The main loop follows a disk change; while the removal waits, an
    // inhibition begins, and the insertion the loop makes next finds a disk
    // that is swapped again before the inhibition ends.
    Queue(ACTION_INHIBIT, DOSTRUE);
    host::RefuseDosEntryChanges(1);
    SwapSilently(DiskNamed("other"));
    FollowDiskChange();
    EXPECT_EQ(Reply().res1, DOSTRUE);
    // While inhibited the drive belongs to whoever inhibited it.
    EXPECT_EQ(curvolumenode, nullptr);
    EXPECT_TRUE(host::VolumeNames().empty());
    SwapSilently(DiskNamed("third"));
    Queue(ACTION_INHIBIT, DOSFALSE);
    DoPackets(1);
    EXPECT_EQ(Reply().res1, DOSTRUE);
    EXPECT_EQ(inhibited, 0);
    EXPECT_EQ(CurrentName(), "third");
    EXPECT_EQ(host::VolumeNames(), Names{"third"});
    // Exactly one node: the successor of the head is already the list's tail.
    EXPECT_EQ(volumelist.lh_Head->ln_Succ->ln_Succ, nullptr);
}

TEST_F(DosListWaitTest, ManyTogglesDuringOneWaitEndInTheLastState) {
    Insert(DiskNamed("work"));
    Queue(ACTION_INHIBIT, DOSTRUE);
    // More changes than are kept in line while the removal waits; the
    // release comes last, so the disk is to be in again at the end.
    constexpr int kToggles = 11;
    for (int i = 0; i < kToggles; ++i) Queue(ACTION_INHIBIT, i % 2 ? DOSTRUE : DOSFALSE);
    host::RefuseDosEntryChanges(1);
    DoPackets(1);
    for (int i = 0; i <= kToggles; ++i) EXPECT_EQ(Reply().res1, DOSTRUE) << i;
    EXPECT_EQ(inhibited, 0);
    ASSERT_NE(curvolumenode, nullptr);
    EXPECT_EQ(CurrentName(), "work");
    EXPECT_EQ(host::VolumeNames(), Names{"work"});
    EXPECT_EQ(host::FindVolume("work"), curdoslist);
}

}  // namespace
}  // namespace volumetest
