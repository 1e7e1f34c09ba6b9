// Locks and examining through real packets: name resolution, the conflict
// rules, duplicating, parents, comparing, examining objects and walking
// the directory.
#include <gtest/gtest.h>

#include <cstring>

#include "host/dos_list.h"
#include "tests/packets/packet_kit.h"

namespace packettest {
namespace {

// Lock keys share one number space. A file's key comes from its first block, track * 256 + sector,
// so with byte-sized track and sector it stays at or below 0xFFFF. The three special files start
// at 0x10000, above that range, and the root takes 0.
constexpr LONG kRootKey = 0;
constexpr LONG kListingKey = 0x10000;
constexpr LONG kImageKey = 0x20000;
constexpr LONG kOptKey = 0x30000;

// Same packing the tests expect in fl_Key: a file starting at track 17, sector 3 gets 17 * 256 + 3
// = 4355.
LONG KeyOf(const testkit::BlockAddr& first) { return first.track * 256 + first.sector; }

// Starts each test with the volume "work" mounted, holding a 300-byte file and a 10-byte file
// whose name is exactly 16 characters long.
class LockTest : public PacketTest {
protected:
    // The base set-up runs first. Element 0 of what AddFile returns is the file's first block,
    // which is what the key is made from, and the image is taken only after both files are on it.
    void SetUp() override {
        PacketTest::SetUp();
        testkit::ImageBuilder disk(testkit::BlankImage("work"));
        helloKey = KeyOf(disk.AddFile("hello", Pattern(300))[0]);
        longKey = KeyOf(disk.AddFile("abcdefghijklmnop", Pattern(10))[0]);
        image = disk.image();
        StartOn(image);
    }
    // Kept after the start so that a test which swaps disks can put the same volume back.
    std::vector<uint8_t> image;
    LONG helloKey = 0;
    LONG longKey = 0;
};

TEST_F(LockTest, LocateResolvesNamesFromTheRoot) {
    struct Case {
        const char* name;
        LONG access;
        LONG error;  // 0: a lock on `key`
        LONG key;    // -1: the hello file, -2: the 16-character file
    };
    // The rows pin the name rules: case is ignored, text before a colon need not name a real
    // device or volume, and what follows the last colon is looked up. A slash is refused on either
    // side of the colon. The 20-character name finds the 16-character file, so the excess is cut
    // off. An empty rest means the root, which can't be locked exclusively even when nobody else
    // holds it. A leading "$" alone doesn't make a name special: "$nothere" is simply not found.
    const Case cases[] = {
        {"hello", SHARED_LOCK, 0, -1},
        {"DF0:Hello", SHARED_LOCK, 0, -1},
        {"Work:HELLO", EXCLUSIVE_LOCK, 0, -1},
        {"x:y:hello", SHARED_LOCK, 0, -1},
        {"abcdefghijklmnopqrst", SHARED_LOCK, 0, -2},
        {"work:", SHARED_LOCK, 0, kRootKey},
        {"", SHARED_LOCK, 0, kRootKey},
        {"work:", EXCLUSIVE_LOCK, ERROR_OBJECT_IN_USE, 0},
        {"hello/", SHARED_LOCK, ERROR_INVALID_COMPONENT_NAME, 0},
        {"df0/x:hello", SHARED_LOCK, ERROR_INVALID_COMPONENT_NAME, 0},
        {"work:a/b", SHARED_LOCK, ERROR_INVALID_COMPONENT_NAME, 0},
        {"nothere", SHARED_LOCK, ERROR_OBJECT_NOT_FOUND, 0},
        {"$nothere", SHARED_LOCK, ERROR_OBJECT_NOT_FOUND, 0},
        {"$", SHARED_LOCK, 0, kListingKey},
        {"work:$D64", EXCLUSIVE_LOCK, 0, kImageKey},
        {"$Opt", SHARED_LOCK, 0, kOptKey},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("name '") + c.name + "' access " + std::to_string(c.access));
        BPTR lock = dos().Lock(c.name, c.access);
        EXPECT_EQ(dos().LastError(), c.error);
        // Refused rows have no lock to inspect or free, so their key column is not compared.
        if (c.error) {
            EXPECT_EQ(lock, 0);
            continue;
        }
        ASSERT_NE(lock, 0);
        // Real keys are never negative, so -1 and -2 can stand for the two files whose keys are
        // known only once the image is built.
        LONG key = c.key == -1 ? helloKey : c.key == -2 ? longKey : c.key;
        EXPECT_EQ(LockAt(lock)->fl_Key, key);
        EXPECT_EQ(LockAt(lock)->fl_Access, c.access);
        EXPECT_EQ(LockAt(lock)->fl_Port, mount().Port());
        // Freeing inside the loop matters: the exclusive lock on "Work:HELLO" would otherwise make
        // the next row, a shared lock on the same file, fail.
        EXPECT_TRUE(dos().UnLock(lock));
    }
}

TEST_F(LockTest, ConflictingLocksAreRefused) {
    struct Case {
        const char* name;
        LONG first, second;
        bool granted;
    };
    // For an ordinary file only shared plus shared may coexist; one exclusive lock on either side
    // is enough for a refusal.
    const Case cases[] = {
        {"hello", SHARED_LOCK, SHARED_LOCK, true},
        {"hello", SHARED_LOCK, EXCLUSIVE_LOCK, false},
        {"hello", EXCLUSIVE_LOCK, SHARED_LOCK, false},
        {"hello", EXCLUSIVE_LOCK, EXCLUSIVE_LOCK, false},
        // The special files are not guarded.
        {"$d64", SHARED_LOCK, EXCLUSIVE_LOCK, true},
        {"$d64", EXCLUSIVE_LOCK, EXCLUSIVE_LOCK, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.first) + " then " + std::to_string(c.second));
        BPTR first = dos().Lock(c.name, c.first);
        ASSERT_NE(first, 0);
        BPTR second = dos().Lock(c.name, c.second);
        EXPECT_EQ(second != 0, c.granted);
        // A granted lock must also leave the error at 0, not at the value of the refusal in an
        // earlier row.
        EXPECT_EQ(dos().LastError(), c.granted ? 0 : ERROR_OBJECT_IN_USE);
        // Both locks go before the next row, because a leftover on "hello" would make that row's
        // first lock fail instead of its second.
        if (second) dos().UnLock(second);
        dos().UnLock(first);
    }
    // Once freed, the exclusive lock is available again.
    BPTR exclusive = dos().Lock("hello", EXCLUSIVE_LOCK);
    EXPECT_NE(exclusive, 0);
    dos().UnLock(exclusive);
}

TEST_F(LockTest, DuplicatesParentsAndComparisons) {
    BPTR shared = dos().Lock("hello", SHARED_LOCK);
    BPTR copy = dos().DupLock(shared);
    ASSERT_NE(copy, 0);
    // The duplicate is a lock of its own with its own address, so each of the two has to be freed.
    EXPECT_NE(copy, shared);
    EXPECT_EQ(LockAt(copy)->fl_Key, helloKey);
    EXPECT_EQ(LockAt(copy)->fl_Access, SHARED_LOCK);
    EXPECT_TRUE(dos().SameLock(shared, copy));

    BPTR image = dos().Lock("$d64", EXCLUSIVE_LOCK);
    // An exclusive lock can't be duplicated. This holds even for "$d64", where a second lock by
    // name is granted, as the next lines show, so the refusal depends on the access of the lock
    // being copied.
    EXPECT_EQ(dos().DupLock(image), 0);
    EXPECT_EQ(dos().LastError(), ERROR_OBJECT_IN_USE);
    BPTR imageShared = dos().Lock("$d64", SHARED_LOCK);
    EXPECT_TRUE(dos().SameLock(image, imageShared));  // access plays no part

    // Duplicating the zero lock yields a real, shared lock on the root, which must be freed like
    // the others.
    BPTR root = dos().DupLock(0);
    ASSERT_NE(root, 0);
    EXPECT_EQ(LockAt(root)->fl_Key, kRootKey);
    EXPECT_EQ(LockAt(root)->fl_Access, SHARED_LOCK);

    BPTR listing = dos().Lock("$", SHARED_LOCK);
    BPTR parent = dos().ParentDir(listing);
    ASSERT_NE(parent, 0);
    EXPECT_EQ(LockAt(parent)->fl_Key, kRootKey);
    // The root has no parent. That is reported as a zero lock with error 0, so a caller must look
    // at the error to tell it from a failure.
    EXPECT_EQ(dos().ParentDir(root), 0);
    EXPECT_EQ(dos().LastError(), 0);
    EXPECT_EQ(dos().ParentDir(0), 0);
    EXPECT_EQ(dos().LastError(), 0);

    // A zero lock stands for the root of the mounted volume.
    EXPECT_TRUE(dos().SameLock(0, root));
    EXPECT_TRUE(dos().SameLock(parent, 0));
    EXPECT_FALSE(dos().SameLock(0, shared));
    EXPECT_FALSE(dos().SameLock(shared, image));
    EXPECT_EQ(dos().LastError(), 0);

    for (BPTR lock : {shared, copy, image, imageShared, root, listing, parent}) EXPECT_TRUE(dos().UnLock(lock));
    // Freeing the zero lock is accepted and counts as success.
    EXPECT_TRUE(dos().UnLock(0));
}

TEST_F(LockTest, FileHandleVariantsWorkOnTheFilesLock) {
    FileHandle* fh = dos().Open("hello", ACTION_FINDINPUT);
    ASSERT_NE(fh, nullptr);
    // These packets take the value kept in the handle's fh_Arg1 instead of a lock. A successful
    // res1 is a new lock that the caller has to free.
    host::PacketResult copy = Packet(ACTION_COPY_DIR_FH, fh->fh_Arg1);
    ASSERT_NE(copy.res1, 0);
    EXPECT_EQ(LockAt(copy.res1)->fl_Key, helloKey);
    host::PacketResult parent = Packet(ACTION_PARENT_FH, fh->fh_Arg1);
    ASSERT_NE(parent.res1, 0);
    EXPECT_EQ(LockAt(parent.res1)->fl_Key, kRootKey);
    Fib fib;
    EXPECT_EQ(Packet(ACTION_EXAMINE_FH, fh->fh_Arg1, fib.bptr()).res1, DOSTRUE);
    EXPECT_EQ(fib.Name(), "hello");
    EXPECT_EQ(fib->fib_Size, 300);
    // 300 bytes fill one block of 254 data bytes and put 46 into a second one.
    EXPECT_EQ(fib->fib_NumBlocks, 2);

    // No handle: as no lock.
    host::PacketResult rootCopy = Packet(ACTION_COPY_DIR_FH, 0);
    ASSERT_NE(rootCopy.res1, 0);
    EXPECT_EQ(LockAt(rootCopy.res1)->fl_Key, kRootKey);
    host::PacketResult noParent = Packet(ACTION_PARENT_FH, 0);
    // Zero in both results means "no parent", the same answer ParentDir gives for the root.
    EXPECT_EQ(noParent.res1, 0);
    EXPECT_EQ(noParent.res2, 0);

    for (BPTR lock : {copy.res1, parent.res1, rootCopy.res1}) dos().UnLock(lock);
    EXPECT_TRUE(dos().Close(fh));
}

TEST_F(LockTest, ExamineDescribesEveryKindOfObject) {
    struct Case {
        const char* name;
        LONG type;
        const char* reported;
        LONG size;    // -1: the listing's length
        LONG blocks;  // -1: the listing's length in 254-byte blocks
    };
    // Names are reported as stored, not as typed: "HELLO" comes back as "hello" and "$D64" as
    // "$d64". Blocks are counted in units of 254 bytes, rounded up: 174848 / 254 is 688 with 96
    // bytes left over, hence 689.
    const Case cases[] = {
        {"", ST_ROOT, "work", 0, 0},
        {"HELLO", ST_FILE, "hello", 300, 2},
        {"abcdefghijklmnop", ST_FILE, "abcdefghijklmnop", 10, 1},
        {"$D64", ST_FILE, "$d64", 174848, 689},
        {"$opt", ST_FILE, "$opt", 0, 0},
        {"$", ST_FILE, "$", -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BPTR lock = dos().Lock(c.name);
        ASSERT_NE(lock, 0);
        Fib fib;
        // The block is filled with a non-zero pattern first, so a field that Examine leaves
        // unwritten fails the checks for 0 below.
        std::memset(fib.get(), 0x55, sizeof(FileInfoBlock));
        ASSERT_TRUE(dos().Examine(lock, fib.get())) << dos().LastError();
        EXPECT_EQ(fib->fib_DiskKey, 0);
        EXPECT_EQ(fib->fib_DirEntryType, c.type);
        EXPECT_EQ(fib->fib_EntryType, c.type);
        EXPECT_EQ(fib.Name(), c.reported);
        EXPECT_EQ(fib->fib_Protection, 0);
        EXPECT_EQ(fib->fib_Comment[0], 0);
        EXPECT_EQ(fib->fib_Date.ds_Days, 0);
        EXPECT_EQ(fib->fib_Date.ds_Minute, 0);
        EXPECT_EQ(fib->fib_Date.ds_Tick, 0);
        if (c.size >= 0) {
            EXPECT_EQ(fib->fib_Size, c.size);
            EXPECT_EQ(fib->fib_NumBlocks, c.blocks);
        } else {
            EXPECT_GT(fib->fib_Size, 0);
            // Adding 253 before dividing rounds up: 254 bytes give 1 block, 255 give 2.
            EXPECT_EQ(fib->fib_NumBlocks, (fib->fib_Size + 253) / 254);
            // The size reported for the listing has to match the number of bytes that reading it
            // delivers.
            EXPECT_EQ(ReadWhole("$").size(), size_t(fib->fib_Size));
        }
        dos().UnLock(lock);
    }
}

// Locks outlive the removal of their disk, but packets that would use them on the volume must be
// refused instead of acting on the disk now in the drive.
TEST_F(LockTest, LocksOfAVolumeAwayFromTheDriveAreRefused) {
    BPTR root = dos().Lock("work:");
    BPTR file = dos().Lock("hello");
    SwapDisk(testkit::BlankImage("other"));
    ASSERT_EQ(VolumeName(), "other");

    struct Case {
        LONG action;
        SIPTR arg1, arg2;
    };
    const Case cases[] = {
        {ACTION_LOCATE_OBJECT, root, 0},
        {ACTION_EXAMINE_NEXT, root, 0},
        {ACTION_COPY_DIR, file, 0},
        {ACTION_PARENT, file, 0},
        {ACTION_EXAMINE_OBJECT, file, 0},
        {ACTION_DELETE_OBJECT, root, 0},
    };
    Fib fib;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action);
        // Rows with a zero second argument get the info block. For locate and delete it sits where
        // the name belongs, yet the expected error is still the one for the lock's absent volume.
        host::PacketResult r = Packet(c.action, c.arg1, c.arg2 ? c.arg2 : fib.bptr());
        EXPECT_EQ(r.res1, 0);
        EXPECT_EQ(r.res2, ERROR_DEVICE_NOT_MOUNTED);
    }
    host::BString name("x");
    EXPECT_EQ(Packet(ACTION_FINDINPUT, 0, root, name.bstr()).res2, ERROR_DEVICE_NOT_MOUNTED);
    // Here the source directory is the zero lock, hence the mounted volume, and only the target
    // directory lies on the absent one. That alone must stop the rename.
    EXPECT_EQ(Packet(ACTION_RENAME_OBJECT, 0, name.bstr(), root, name.bstr()).res2, ERROR_DEVICE_NOT_MOUNTED);

    // The root of the away volume still reports its own name.
    ASSERT_TRUE(dos().Examine(root, fib.get()));
    EXPECT_EQ(fib.Name(), "work");
    EXPECT_EQ(fib->fib_DirEntryType, ST_ROOT);
    // Both are roots, but zero now means the root of "other", so they differ.
    EXPECT_FALSE(dos().SameLock(root, 0));

    dos().UnLock(file);
    dos().UnLock(root);
}

TEST_F(LockTest, CurrentVolumeOfAHandleIsTheVolumeOfItsFile) {
    FileHandle* fh = dos().Open("hello", ACTION_FINDINPUT);
    ASSERT_NE(fh, nullptr);
    // Looked up before the swap, while "work" is in the drive, to have the entry that the handle's
    // answer is compared with.
    DosList* work = host::FindVolume("work");
    SwapDisk(testkit::BlankImage("other"));
    ASSERT_EQ(VolumeName(), "other");
    host::PacketResult ofFile = Packet(ACTION_CURRENT_VOLUME, fh->fh_Arg1);
    EXPECT_EQ(ofFile.res1, MKBADDR(work));
    EXPECT_EQ(ofFile.res2, 0);
    // Without a handle the answer is the volume in the drive at the moment.
    EXPECT_EQ(Packet(ACTION_CURRENT_VOLUME, 0).res1, MKBADDR(host::FindVolume("other")));
    // The handle's own disk goes back in before the close, which is expected to succeed.
    SwapDisk(image);
    EXPECT_TRUE(dos().Close(fh));
}

TEST_F(LockTest, AFileLockIsNoDirectory) {
    BPTR file = dos().Lock("hello");
    host::BString name("hello");
    Fib fib;
    struct Case {
        LONG action;
        SIPTR arg1, arg2, arg3, arg4;
    };
    // Each row puts the file's lock where the packet expects a directory. In the rename it is the
    // target directory, while the source is the root.
    const Case cases[] = {
        {ACTION_LOCATE_OBJECT, file, name.bstr(), SHARED_LOCK, 0},
        {ACTION_EXAMINE_NEXT, file, fib.bptr(), 0, 0},
        {ACTION_FINDINPUT, 0, file, name.bstr(), 0},
        {ACTION_DELETE_OBJECT, file, name.bstr(), 0, 0},
        {ACTION_RENAME_OBJECT, 0, name.bstr(), file, name.bstr()},
    };
    // Idle loading stops the motor when it is done; let it finish first.
    for (int round = 0; round < 1000 && (drive().MotorOn() || drive().MotorOffs() == 0); ++round) Sync();
    ASSERT_FALSE(drive().MotorOn());
    long motorOffs = drive().MotorOffs();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action);
        host::PacketResult r = Packet(c.action, c.arg1, c.arg2, c.arg3, c.arg4);
        EXPECT_EQ(r.res1, 0);
        EXPECT_EQ(r.res2, ERROR_OBJECT_WRONG_TYPE);
    }
    // An unchanged count shows that no refusal led to a motor run that has since ended: the wrong
    // type is answered without one.
    EXPECT_EQ(drive().MotorOffs(), motorOffs);
    dos().UnLock(file);
}

// Uses the plain fixture, since LockTest would already have mounted a disk.
TEST_F(PacketTest, WithoutAVolumeTheLookupsSayWhy) {
    struct Case {
        bool diskIn;
        LONG error;
    };
    // The empty drive has to come first, because the second pass inserts a disk.
    for (const Case& c : {Case{false, ERROR_NO_DISK}, Case{true, ERROR_NOT_A_DOS_DISK}}) {
        SCOPED_TRACE(c.diskIn ? "unreadable disk" : "empty drive");
        if (c.diskIn) {
            // The fault is set before the disk goes in and the handler starts, so that the first
            // attempt to read this block already fails.
            drive().FailReads(BlockOf(18, 0), -1);  // the requester answers "Abort All"
            Insert(testkit::BlankImage());
        }
        ASSERT_TRUE(Start());
        host::BString name("x");
        EXPECT_EQ(Packet(ACTION_LOCATE_OBJECT, 0, name.bstr(), SHARED_LOCK).res2, c.error);
        EXPECT_EQ(Packet(ACTION_FINDOUTPUT, 0, 0, name.bstr()).res2, c.error);
        EXPECT_EQ(Packet(ACTION_DELETE_OBJECT, 0, name.bstr()).res2, c.error);
        EXPECT_EQ(Packet(ACTION_RENAME_DISK, name.bstr()).res2, c.error);
        // Unlike the lookups above, duplicating the zero lock reports a missing disk in both
        // passes, even when an unreadable one is inserted.
        EXPECT_EQ(Packet(ACTION_COPY_DIR, 0).res2, ERROR_NO_DISK);
        Fib fib;
        fib->fib_DiskKey = 0;
        host::PacketResult root = Packet(ACTION_EXAMINE_OBJECT, 0, fib.bptr());
        EXPECT_EQ(root.res1, 0);
        EXPECT_EQ(root.res2, ERROR_DEVICE_NOT_MOUNTED);
        // With no volume, examining the root is an error, but stepping on from it just reports the
        // end of the list.
        host::PacketResult next = Packet(ACTION_EXAMINE_NEXT, 0, fib.bptr());
        EXPECT_EQ(next.res1, 0);
        EXPECT_EQ(next.res2, ERROR_NO_MORE_ENTRIES);
        // Each pass starts the handler afresh, so it is stopped and the read fault removed here.
        Stop();
        drive().ClearFaults();
    }
}

// The directory ends up with five entries: a ghost, "first", the deleted "gone", "empty" and
// "third". Only the three live files may appear, in that order.
TEST_F(PacketTest, WalkListsLiveFilesInDirectoryOrder) {
    testkit::ImageBuilder disk(testkit::BlankImage("walk"));
    // Takes up entry 0 for now, so that the real files land behind it; the entry is overwritten
    // further down.
    disk.AddFile("ghost", std::vector<uint8_t>{});
    auto first = disk.AddFile("first", Pattern(300));
    disk.AddFile("gone", Pattern(10));
    disk.Entry(2)[2] = 0;  // deleted
    disk.AddFile("empty", std::vector<uint8_t>{});
    disk.AddFile("third", Pattern(600));
    // A deleted entry ahead of the first file that still names its first
    // block, as when the block was freed and given to the file again.
    std::vector<uint8_t> ghost(disk.Entry(0), disk.Entry(0) + testkit::kEntrySize);
    // Byte 2 of an entry is its type, with 0 meaning deleted, and bytes 3 and 4 hold the track and
    // sector of the first block.
    ghost[2] = 0;
    ghost[3] = uint8_t(first[0].track);
    ghost[4] = uint8_t(first[0].sector);
    disk.SetEntry(0, ghost);
    StartOn(disk.image());

    Fib fib;
    // Examining the root prepares the info block for the walk. ExNext then finds its place through
    // that same block, so it must be passed on unchanged from call to call.
    ASSERT_TRUE(dos().Examine(0, fib.get()));
    EXPECT_EQ(fib.Name(), "walk");
    EXPECT_EQ(fib->fib_DirEntryType, ST_ROOT);
    struct Seen {
        std::string name;
        LONG size, blocks;
        bool operator==(const Seen&) const = default;
    };
    std::vector<Seen> seen;
    while (dos().ExNext(0, fib.get())) {
        EXPECT_EQ(fib->fib_DirEntryType, ST_FILE);
        seen.push_back({fib.Name(), fib->fib_Size, fib->fib_NumBlocks});
    }
    // The loop also ends on a real failure; only this error shows that the walk reached the end.
    EXPECT_EQ(dos().LastError(), ERROR_NO_MORE_ENTRIES);
    EXPECT_EQ(fib->fib_DirEntryType, ST_FILE);
    // An empty file still counts one block. The 600 bytes split into 254 + 254 + 92, hence three.
    const std::vector<Seen> expected = {{"first", 300, 2}, {"empty", 0, 1}, {"third", 600, 3}};
    EXPECT_EQ(seen.size(), expected.size());
    // Stops at the shorter list, so a wrong number of entries is reported above without reading
    // past the end here.
    for (size_t i = 0; i < std::min(seen.size(), expected.size()); ++i) {
        EXPECT_EQ(seen[i].name, expected[i].name);
        EXPECT_EQ(seen[i].size, expected[i].size);
        EXPECT_EQ(seen[i].blocks, expected[i].blocks);
    }

    // The ghost entry with the same first block does not hide the file.
    BPTR lock = dos().Lock("first");
    // The lock identifies the file by its first block, which two entries now share. Examine has to
    // pass over the deleted one, though it comes first.
    ASSERT_TRUE(dos().Examine(lock, fib.get()));
    EXPECT_EQ(fib.Name(), "first");
    dos().UnLock(lock);

    // A walk that did not start at the root's examine ends at once.
    fib->fib_DiskKey = -5;
    // The position is neither the 0 left by examining the root nor a valid key, and must be
    // answered as the end of the list.
    host::PacketResult r = Packet(ACTION_EXAMINE_NEXT, 0, fib.bptr());
    EXPECT_EQ(r.res1, 0);
    EXPECT_EQ(r.res2, ERROR_NO_MORE_ENTRIES);
}

// A disk without files is no error: the walk simply yields nothing.
TEST_F(PacketTest, WalkOfAnEmptyDirectoryEndsAtOnce) {
    StartOn(testkit::BlankImage("none"));
    EXPECT_TRUE(Walk().empty());
}

}  // namespace
}  // namespace packettest
