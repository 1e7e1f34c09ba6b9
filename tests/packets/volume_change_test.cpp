// Deleting and renaming files, renaming and formatting the disk, and
// inhibiting the handler, through real packets.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "host/dos_list.h"
#include "host/system.h"
#include "tests/packets/packet_kit.h"

namespace packettest {
namespace {

using testkit::CheckImage;
using testkit::ListDirectory;

std::string DiskName(const std::vector<uint8_t>& image) {
    return testkit::FromPetscii(BlockIn(image, 18, 0) + 144);
}

class ChangeTest : public PacketTest {
protected:
    void SetUp() override {
        PacketTest::SetUp();
        disk = testkit::ImageBuilder(testkit::BlankImage("work"));
        disk.AddFile("alpha", Pattern(600));  // three blocks
        disk.AddFile("beta", Pattern(40));
    }
    testkit::ImageBuilder disk;
};

TEST_F(ChangeTest, DeleteFreesTheChainAtOnceAndTheEntryASecondLater) {
    StartOn(disk.image());
    long used = UsedBlocks();
    EXPECT_TRUE(dos().Delete("WORK:Alpha")) << dos().LastError();
    EXPECT_EQ(UsedBlocks(), used - 3);
    EXPECT_EQ(Walk(), std::vector<std::string>{"beta"});
    EXPECT_EQ(DiskNames(DiskImage()), (std::vector<std::string>{"alpha", "beta"}));
    WriteBackNow();
    auto image = DiskImage();
    EXPECT_EQ(DiskNames(image), std::vector<std::string>{"beta"});
    EXPECT_EQ(CheckImage(image), std::vector<std::string>{});
    testkit::CheckReport report = testkit::CheckImageReport(image);
    EXPECT_EQ(report.unowned, 0);
    EXPECT_EQ(dos().Lock("alpha"), 0);
    EXPECT_EQ(dos().LastError(), ERROR_OBJECT_NOT_FOUND);
}

TEST_F(ChangeTest, DeleteRefusals) {
    StartOn(disk.image());
    FileHandle* open = dos().Open("alpha", ACTION_FINDINPUT);
    ASSERT_NE(open, nullptr);
    BPTR locked = dos().Lock("beta", SHARED_LOCK);
    ASSERT_NE(locked, 0);
    struct Case {
        const char* name;
        LONG error;
    };
    const Case cases[] = {
        {"alpha", ERROR_OBJECT_IN_USE},      {"beta", ERROR_OBJECT_IN_USE},
        {"$d64", ERROR_DELETE_PROTECTED},    {"$", ERROR_DELETE_PROTECTED},
        {"$OPT", ERROR_DELETE_PROTECTED},    {"gamma", ERROR_OBJECT_NOT_FOUND},
        {"work:", ERROR_OBJECT_WRONG_TYPE},  {"a/lpha", ERROR_INVALID_COMPONENT_NAME},
    };
    long used = UsedBlocks();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(dos().Delete(c.name));
        EXPECT_EQ(dos().LastError(), c.error);
    }
    EXPECT_EQ(UsedBlocks(), used);
    EXPECT_EQ(Walk(), (std::vector<std::string>{"alpha", "beta"}));
    EXPECT_TRUE(dos().Close(open));
    dos().UnLock(locked);
}

TEST_F(ChangeTest, ReadOnlyVolumeRefusesEveryChange) {
    StartOn(disk.image(), /*readOnly=*/true);
    EXPECT_FALSE(dos().Delete("alpha"));
    EXPECT_EQ(dos().LastError(), ERROR_DISK_WRITE_PROTECTED);
    EXPECT_FALSE(dos().Rename("alpha", "gamma"));
    EXPECT_EQ(dos().LastError(), ERROR_DISK_WRITE_PROTECTED);
    EXPECT_FALSE(dos().Relabel("new"));
    EXPECT_EQ(dos().LastError(), ERROR_DISK_WRITE_PROTECTED);
    WriteBackNow();
    EXPECT_EQ(DiskImage(), disk.image());
}

TEST_F(ChangeTest, RenameStoresTheNameAfterTheFirstColon) {
    StartOn(disk.image());
    struct Case {
        const char* from;
        const char* to;
        size_t index;        // the entry renamed
        const char* stored;  // the name it then carries
    };
    const Case cases[] = {
        {"alpha", "work:gamma", 0, "gamma"},
        {"DF0:gamma", "abcdefghijklmnopqrst", 0, "abcdefghijklmnop"},
        // Another file may take the same name; lookups find the first.
        {"beta", "abcdefghijklmnop", 1, "abcdefghijklmnop"},
        // Only the first colon ends the volume part; a backslash is stored
        // as a slash and reads back as a backslash.
        {"abcdefghijklmnop", "x:y\\z", 0, "y\\z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
        ASSERT_TRUE(dos().Rename(c.from, c.to)) << dos().LastError();
        auto names = Walk();
        ASSERT_EQ(names.size(), 2u);
        EXPECT_EQ(names[c.index], c.stored);
    }
    EXPECT_EQ(ReadWhole("abcdefghijklmnop"), Pattern(40));
    WriteBackNow();
    auto image = DiskImage();
    EXPECT_EQ(DiskNames(image), (std::vector<std::string>{"y/z", "abcdefghijklmnop"}));
    EXPECT_EQ(testkit::ReadFile(image, "y/z"), Pattern(600));
}

TEST_F(ChangeTest, RenameRefusals) {
    StartOn(disk.image());
    BPTR exclusive = dos().Lock("beta", EXCLUSIVE_LOCK);
    ASSERT_NE(exclusive, 0);
    struct Case {
        const char* from;
        const char* to;
        LONG error;
    };
    const Case cases[] = {
        {"alpha", "a/b", ERROR_INVALID_COMPONENT_NAME},
        {"alpha", "work/x:b", ERROR_INVALID_COMPONENT_NAME},
        {"alpha", "work:", ERROR_INVALID_COMPONENT_NAME},
        {"alpha", "", ERROR_INVALID_COMPONENT_NAME},
        {"$d64", "image", ERROR_OBJECT_NOT_FOUND},
        {"alpha", "$", ERROR_OBJECT_EXISTS},
        {"alpha", "work:$D64", ERROR_OBJECT_EXISTS},
        {"alpha", "$opt", ERROR_OBJECT_EXISTS},
        {"gamma", "delta", ERROR_OBJECT_NOT_FOUND},
        {"beta", "delta", ERROR_OBJECT_IN_USE},
        {"work:", "delta", ERROR_OBJECT_WRONG_TYPE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
        EXPECT_FALSE(dos().Rename(c.from, c.to));
        EXPECT_EQ(dos().LastError(), c.error);
    }
    host::BString from("alpha");
    host::PacketResult noName = Packet(ACTION_RENAME_OBJECT, 0, from.bstr(), 0, 0);
    EXPECT_EQ(noName.res1, 0);
    EXPECT_EQ(noName.res2, ERROR_INVALID_COMPONENT_NAME);
    EXPECT_EQ(Walk(), (std::vector<std::string>{"alpha", "beta"}));
    dos().UnLock(exclusive);
}

TEST_F(ChangeTest, RelabelCutsTheNameAsTheDiskHoldsIt) {
    StartOn(disk.image());
    BPTR root = dos().Lock("work:");
    ASSERT_TRUE(dos().Relabel("abcdefghijklmnopqrst")) << dos().LastError();
    EXPECT_EQ(VolumeName(), "abcdefghijklmnop");
    // The volume's own root lock names it too.
    Fib fib;
    ASSERT_TRUE(dos().Examine(root, fib.get()));
    EXPECT_EQ(fib.Name(), "abcdefghijklmnop");
    dos().UnLock(root);
    WriteBackNow();
    EXPECT_EQ(DiskName(DiskImage()), "abcdefghijklmnop");
    // Back under the same name after a disk change.
    SwapDisk(DiskImage());
    EXPECT_EQ(VolumeName(), "abcdefghijklmnop");
}

// A disk that comes in under the name and ID of a volume away from the
// drive is that volume only when it is the disk that left, unchanged: the
// volume's handles then go on. Any other such disk is a new volume; the old
// one's handles write nothing and their closes free them.
TEST_F(ChangeTest, AVolumeReturnsOnlyWithTheDiskItLeftWith) {
    auto renamed = [](std::vector<uint8_t> image, std::vector<uint8_t> name) {
        name.resize(16, 0xA0);
        std::copy(name.begin(), name.end(), image.begin() + testkit::Ts2Offset(18, 0) + 144);
        return image;
    };
    testkit::ImageBuilder another(testkit::BlankImage("work"));
    another.AddFile("zeta", Pattern(600, 9));  // on alpha's blocks
    testkit::ImageBuilder changed(disk.image());
    changed.AddFile("gamma", Pattern(100, 5));
    // Names DOS reads alike: letters in another case, shifted letters
    // (each read as '_').
    const std::vector<uint8_t> work = {0x57, 0x4F, 0x52, 0x4B};
    const std::vector<uint8_t> capitals = {0x77, 0x6F, 0x72, 0x6B};
    const std::vector<uint8_t> shifted = {0x57, 0xC1, 0x52, 0x4B};
    const std::vector<uint8_t> othershift = {0x57, 0xC2, 0x52, 0x4B};
    struct Case {
        const char* what;
        std::vector<uint8_t> left;      // the disk the handle was opened on
        std::vector<uint8_t> returned;  // the disk that comes in after it
        bool same;
    };
    const Case cases[] = {
        {"the same disk", disk.image(), disk.image(), true},
        {"another disk of the name and ID", disk.image(), another.image(), false},
        {"the disk changed elsewhere", disk.image(), changed.image(), false},
        {"the name in capitals", renamed(disk.image(), work), renamed(disk.image(), capitals), false},
        {"another shifted letter", renamed(disk.image(), shifted), renamed(disk.image(), othershift), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StartOn(c.left);
        FileHandle* writer = dos().Open("alpha", ACTION_FINDUPDATE);
        ASSERT_NE(writer, nullptr);
        std::vector<uint8_t> head(300);
        ASSERT_EQ(dos().Read(writer, head.data(), 300), 300);
        SwapDisk(c.returned);
        auto data = Pattern(100, 4);
        if (c.same) {
            EXPECT_EQ(dos().Write(writer, data.data(), 100), 100);
            EXPECT_TRUE(dos().Close(writer));
            EXPECT_EQ(host::VolumeNames().size(), 1u);
        } else {
            EXPECT_EQ(dos().Write(writer, data.data(), 100), -1);
            EXPECT_EQ(dos().LastError(), ERROR_DEVICE_NOT_MOUNTED);
            bool closed = dos().Close(writer);
            EXPECT_FALSE(closed);
            if (!closed) dos().FreeHandle(writer);  // the handler has let it go
            EXPECT_EQ(DiskImage(), c.returned);
            EXPECT_EQ(host::VolumeNames().size(), 1u);  // the old volume went with its last lock
        }
        Stop();
    }
}

// A disk relabelled onto the name of a volume away from the drive is still
// another disk: when it comes back, the away volume's handle does not write
// into it.
TEST_F(ChangeTest, ADiskRelabelledOntoAnAwayVolumesNameStaysAnotherDisk) {
    StartOn(testkit::BlankImage("data"));
    WriteWhole("alpha", Pattern(600));
    WriteBackNow();
    FileHandle* writer = dos().Open("alpha", ACTION_FINDUPDATE);
    ASSERT_NE(writer, nullptr);
    testkit::ImageBuilder other(testkit::BlankImage("other"));
    other.AddFile("zeta", Pattern(600, 9));
    SwapDisk(other.image());
    ASSERT_TRUE(dos().Relabel("data"));
    WriteBackNow();
    auto relabelled = DiskImage();
    SwapDisk(relabelled);  // the relabelled disk leaves and comes back
    auto data = Pattern(700, 4);
    EXPECT_EQ(dos().Write(writer, data.data(), SIPTR(data.size())), -1);
    EXPECT_EQ(dos().LastError(), ERROR_DEVICE_NOT_MOUNTED);
    bool closed = dos().Close(writer);
    EXPECT_FALSE(closed);
    if (!closed) dos().FreeHandle(writer);
    EXPECT_EQ(DiskImage(), relabelled);
    EXPECT_EQ(ReadWhole("zeta"), Pattern(600, 9));
}

// The disk takes a new name at once: should it leave within the second, it
// still returns as the renamed volume, whose handles go on and close. When
// the disk refuses the name, it returns under its old one as a new volume,
// and the renamed volume's handles can still be closed.
TEST_F(ChangeTest, ADiskThatLeavesRightAfterARelabelIsTheRenamedVolume) {
    for (bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "the name refused" : "the name taken");
        StartOn(disk.image());
        FileHandle* writer = dos().Open("alpha", ACTION_FINDUPDATE);
        ASSERT_NE(writer, nullptr);
        if (refused) drive().FailWrites(BlockOf(18, 0), -1);
        ASSERT_TRUE(dos().Relabel("renamed"));
        drive().ClearFaults();
        SwapDisk(DiskImage());  // no time passes
        auto data = Pattern(700, 4);
        if (!refused) {
            EXPECT_EQ(VolumeName(), "renamed");
            EXPECT_EQ(host::VolumeNames(), std::vector<std::string>{"renamed"});
            EXPECT_EQ(dos().Write(writer, data.data(), SIPTR(data.size())), SIPTR(data.size()));
            EXPECT_TRUE(dos().Close(writer));
            WriteBackNow();
            auto image = DiskImage();
            EXPECT_EQ(CheckImage(image), std::vector<std::string>{});
            EXPECT_EQ(DiskName(image), "renamed");
            EXPECT_EQ(testkit::ReadFile(image, "alpha"), data);
        } else {
            EXPECT_EQ(VolumeName(), "work");
            EXPECT_EQ(dos().Write(writer, data.data(), SIPTR(data.size())), -1);
            EXPECT_EQ(dos().LastError(), ERROR_DEVICE_NOT_MOUNTED);
            bool closed = dos().Close(writer);
            EXPECT_FALSE(closed);
            if (!closed) dos().FreeHandle(writer);
            EXPECT_EQ(host::VolumeNames(), std::vector<std::string>{"work"});
            EXPECT_EQ(DiskImage(), disk.image());
        }
        Stop();
    }
}

TEST_F(ChangeTest, RelabelServesPacketsWhileDosIsBusy) {
    StartOn(disk.image());
    // DOS refuses the entry rename for a while; the handler keeps answering
    // meanwhile, but will not shut down from inside the wait.
    host::RefuseDosEntryChanges(1L << 40);
    host::DosClient renamer(mount().Port());
    host::BString name("renamed");
    renamer.SendAsync(ACTION_RENAME_DISK, name.bstr());
    EXPECT_TRUE(dos().IsFileSystem());
    host::PacketResult nested = Packet(ACTION_SHUTDOWN);
    EXPECT_EQ(nested.res1, 0);
    EXPECT_EQ(nested.res2, ERROR_OBJECT_IN_USE);
    EXPECT_EQ(host::VolumeNames(), std::vector<std::string>{"work"});
    host::RefuseDosEntryChanges(0);
    host::PacketResult renamed = renamer.WaitReply();
    EXPECT_EQ(renamed.res1, DOSTRUE);
    EXPECT_EQ(VolumeName(), "renamed");
    EXPECT_EQ(host::VolumeNames(), std::vector<std::string>{"renamed"});
    EXPECT_EQ(Stop(), DOSTRUE);
}

TEST_F(ChangeTest, RelabelGivesUpWhenItsVolumeLeavesDuringTheWait) {
    StartOn(disk.image());
    host::RefuseDosEntryChanges(1L << 40);
    host::DosClient renamer(mount().Port());
    host::BString name("renamed");
    renamer.SendAsync(ACTION_RENAME_DISK, name.bstr());
    // Served from inside the wait: the volume goes and a new one comes.
    host::DosClient other(mount().Port());
    other.SendAsync(ACTION_INHIBIT, DOSTRUE);
    other.SendAsync(ACTION_INHIBIT, DOSFALSE);
    EXPECT_TRUE(dos().IsFileSystem());
    host::RefuseDosEntryChanges(0);
    host::PacketResult renamed = renamer.WaitReply();
    EXPECT_EQ(renamed.res1, 0);
    EXPECT_EQ(renamed.res2, ERROR_DEVICE_NOT_MOUNTED);
    EXPECT_EQ(other.WaitReply().res1, DOSTRUE);
    EXPECT_EQ(other.WaitReply().res1, DOSTRUE);
    EXPECT_EQ(VolumeName(), "work");
    EXPECT_EQ(host::VolumeNames(), std::vector<std::string>{"work"});
    WriteBackNow();
    EXPECT_EQ(DiskName(DiskImage()), "work");
}

// A change waits for the write-back when the relabel starts, and an
// inhibit served during the relabel's wait writes it out: the name the
// relabel did not get must not go with it.
TEST_F(ChangeTest, ARelabelThatGivesUpLeavesTheDiskItsName) {
    StartOn(disk.image());
    ASSERT_TRUE(dos().Delete("beta"));
    host::RefuseDosEntryChanges(1L << 40);
    host::DosClient renamer(mount().Port());
    host::BString name("renamed");
    renamer.SendAsync(ACTION_RENAME_DISK, name.bstr());
    host::DosClient other(mount().Port());
    other.SendAsync(ACTION_INHIBIT, DOSTRUE);
    other.SendAsync(ACTION_INHIBIT, DOSFALSE);
    EXPECT_TRUE(dos().IsFileSystem());
    host::RefuseDosEntryChanges(0);
    host::PacketResult renamed = renamer.WaitReply();
    EXPECT_EQ(renamed.res1, 0);
    EXPECT_EQ(renamed.res2, ERROR_DEVICE_NOT_MOUNTED);
    EXPECT_EQ(other.WaitReply().res1, DOSTRUE);
    EXPECT_EQ(other.WaitReply().res1, DOSTRUE);
    auto image = DiskImage();
    EXPECT_EQ(DiskNames(image), std::vector<std::string>{"alpha"});  // the inhibit wrote the delete out
    EXPECT_EQ(DiskName(image), "work");
    EXPECT_EQ(VolumeName(), "work");
    EXPECT_EQ(host::VolumeNames(), std::vector<std::string>{"work"});
}

TEST_F(ChangeTest, OfTwoRelabelsWaitingForDosTheLaterOneHolds) {
    StartOn(disk.image());
    host::RefuseDosEntryChanges(1L << 40);
    host::DosClient first(mount().Port());
    host::DosClient second(mount().Port());
    host::BString early("early");
    host::BString late("late");
    first.SendAsync(ACTION_RENAME_DISK, early.bstr());
    second.SendAsync(ACTION_RENAME_DISK, late.bstr());  // served inside the first one's wait
    EXPECT_TRUE(dos().IsFileSystem());
    host::RefuseDosEntryChanges(0);
    EXPECT_EQ(second.WaitReply().res1, DOSTRUE);
    EXPECT_EQ(first.WaitReply().res2, ERROR_DEVICE_NOT_MOUNTED);
    // The DOS entry and the disk agree on the name.
    EXPECT_EQ(host::VolumeNames(), std::vector<std::string>{"late"});
    EXPECT_EQ(VolumeName(), "late");
    WriteBackNow();
    EXPECT_EQ(DiskName(DiskImage()), "late");
}

TEST_F(ChangeTest, RelabelAndFormatRefuseNamesDosCannotTake) {
    StartOn(disk.image());
    for (const char* name : {"", "a:b", "x/y"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(dos().Relabel(name));
        EXPECT_EQ(dos().LastError(), ERROR_INVALID_COMPONENT_NAME);
        EXPECT_EQ(VolumeName(), "work");
    }
    EXPECT_EQ(Packet(ACTION_RENAME_DISK, 0).res2, ERROR_INVALID_COMPONENT_NAME);
    ASSERT_TRUE(dos().Inhibit(true));
    for (const char* name : {"", "a:b", "x/y"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(dos().Format(name));
        EXPECT_EQ(dos().LastError(), ERROR_INVALID_COMPONENT_NAME);
    }
    ASSERT_TRUE(dos().Inhibit(false));
    WriteBackNow();
    EXPECT_EQ(DiskImage(), disk.image());
}

TEST_F(ChangeTest, FormatOnlyWhileInhibited) {
    StartOn(disk.image());
    long writes = drive().TotalWrites();
    EXPECT_FALSE(dos().Format("blank"));
    EXPECT_EQ(dos().LastError(), ERROR_OBJECT_IN_USE);
    EXPECT_EQ(drive().TotalWrites(), writes);

    ASSERT_TRUE(dos().Inhibit(true));
    ASSERT_TRUE(dos().Format("neue")) << dos().LastError();
    auto image = DiskImage();
    // 18/0 is a fresh map named "neue"; 18/1 an empty directory sector.
    auto expected = testkit::BlankImage("neue", "yy");
    EXPECT_TRUE(std::equal(BlockIn(image, 18, 0), BlockIn(image, 18, 0) + 256, BlockIn(expected, 18, 0)));
    const uint8_t* name = BlockIn(image, 18, 0) + 144;
    EXPECT_EQ(std::vector<uint8_t>(name, name + 4), (std::vector<uint8_t>{0x4E, 0x45, 0x55, 0x45}));
    EXPECT_TRUE(std::all_of(name + 4, name + 16, [](uint8_t b) { return b == 0xA0; }));
    const uint8_t* dir = BlockIn(image, 18, 1);
    EXPECT_EQ(dir[0], 0x00);
    EXPECT_EQ(dir[1], 0xFF);
    EXPECT_TRUE(std::all_of(dir + 2, dir + 256, [](uint8_t b) { return b == 0; }));
    // Every other block keeps what it held.
    for (int t : {1, 17, 19, 35}) {
        EXPECT_TRUE(std::equal(BlockIn(image, t, 0), BlockIn(image, t, 0) + 256, BlockIn(disk.image(), t, 0)));
    }

    ASSERT_TRUE(dos().Inhibit(false));
    EXPECT_EQ(VolumeName(), "neue");
    EXPECT_TRUE(Walk().empty());
    EXPECT_EQ(683 - UsedBlocks(), 664);
}

// A format the disk did not take is answered as a failure, and the disk is
// left without a fresh BAM over its old files: the empty directory is
// written first, the BAM only after it.
TEST_F(ChangeTest, FormatReportsWhatTheDiskDidNotTake) {
    struct Case {
        const char* what;
        int failing;  // sector of track 18 whose writes fail; -1: no disk
        LONG error;
        std::vector<std::string> after;  // the files of the disk then
    };
    const Case cases[] = {
        {"directory refused", 1, ERROR_BLOCK_UNAVAILABLE, {"alpha", "beta"}},
        {"BAM refused", 0, ERROR_BLOCK_UNAVAILABLE, {}},
        {"no disk", -1, ERROR_NO_DISK, {"alpha", "beta"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StartOn(disk.image());
        ASSERT_TRUE(dos().Inhibit(true));
        if (c.failing < 0) Eject();
        else drive().FailWrites(BlockOf(18, c.failing), -1);
        EXPECT_FALSE(dos().Format("neue"));
        EXPECT_EQ(dos().LastError(), c.error);
        drive().ClearFaults();
        if (c.failing < 0) Insert(disk.image());
        auto image = DiskImage();
        EXPECT_EQ(CheckImage(image), std::vector<std::string>{});
        EXPECT_EQ(DiskName(image), "work");
        EXPECT_EQ(DiskNames(image), c.after);
        ASSERT_TRUE(dos().Inhibit(false));
        EXPECT_EQ(VolumeName(), "work");
        Stop();
    }
}

// A format that wrote nothing leaves the disk its volume, even when the
// name asked for is the one it already has: files open across the inhibit
// go on and close, and no second volume of that name appears.
TEST_F(ChangeTest, AFormatThatWroteNothingLeavesTheVolumeItsFiles) {
    StartOn(disk.image());
    FileHandle* reader = dos().Open("alpha", ACTION_FINDINPUT);
    ASSERT_NE(reader, nullptr);
    FileHandle* writer = dos().Open("gamma", ACTION_FINDOUTPUT);
    ASSERT_NE(writer, nullptr);
    ASSERT_TRUE(dos().Inhibit(true));
    drive().FailWrites(BlockOf(18, 1), -1);
    EXPECT_FALSE(dos().Format("work"));
    EXPECT_EQ(dos().LastError(), ERROR_BLOCK_UNAVAILABLE);
    drive().ClearFaults();
    ASSERT_TRUE(dos().Inhibit(false));
    EXPECT_EQ(host::VolumeNames(), std::vector<std::string>{"work"});
    std::vector<uint8_t> head(100);
    EXPECT_EQ(dos().Read(reader, head.data(), 100), 100);
    EXPECT_TRUE(dos().Close(reader));
    auto data = Pattern(700);
    EXPECT_EQ(dos().Write(writer, data.data(), SIPTR(data.size())), SIPTR(data.size()));
    EXPECT_TRUE(dos().Close(writer));
    WriteBackNow();
    auto image = DiskImage();
    EXPECT_EQ(CheckImage(image), std::vector<std::string>{});
    EXPECT_EQ(DiskNames(image), (std::vector<std::string>{"alpha", "beta", "gamma"}));
    EXPECT_EQ(testkit::ReadFile(image, "gamma"), data);
}

// A format whose directory reached the disk but whose BAM did not has
// still taken the files away: a file open across it is no longer on the
// disk, so writing to it fails rather than answering for bytes nobody can
// find, and the handle closes.
TEST_F(ChangeTest, AHandleOpenAcrossAHalfFormatFailsAndCloses) {
    StartOn(disk.image());
    FileHandle* writer = dos().Open("gamma", ACTION_FINDOUTPUT);
    ASSERT_NE(writer, nullptr);
    ASSERT_TRUE(dos().Inhibit(true));
    drive().FailWrites(BlockOf(18, 0), -1);
    EXPECT_FALSE(dos().Format("neue"));
    drive().ClearFaults();
    ASSERT_TRUE(dos().Inhibit(false));
    EXPECT_EQ(Walk(), std::vector<std::string>{});
    auto data = Pattern(700);
    EXPECT_EQ(dos().Write(writer, data.data(), SIPTR(data.size())), -1);
    EXPECT_EQ(dos().LastError(), ERROR_DEVICE_NOT_MOUNTED);
    bool closed = dos().Close(writer);
    EXPECT_FALSE(closed);
    if (!closed) dos().FreeHandle(writer);  // the handler has let it go
    WriteWhole("later", Pattern(10));
    WriteBackNow();
    auto image = DiskImage();
    EXPECT_EQ(CheckImage(image), std::vector<std::string>{});
    EXPECT_EQ(DiskNames(image), std::vector<std::string>{"later"});
}

// The disk is changed while the format writes to it: the answer says what
// the disk in the drive holds, whichever way the race goes.
TEST_F(ChangeTest, FormatOfADiskChangedUnderItSaysWhatHolds) {
    StartOn(disk.image());
    ASSERT_TRUE(dos().Inhibit(true));
    auto other = testkit::BlankImage("other", "ot");
    drive().SetTransferDelayMicros(200000);
    host::DosClient formatter(mount().Port());
    host::BString name("neue");
    formatter.SendAsync(ACTION_FORMAT, name.bstr());
    // Taken off the port, the format reads the change count at once and
    // then spends the drive's delay in its first write.
    while (host::MessagesWaiting(mount().Port())) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Insert(other);
    host::PacketResult formatted = formatter.WaitReply();
    drive().SetTransferDelayMicros(0);
    if (formatted.res1 == DOSTRUE) {
        EXPECT_EQ(DiskName(DiskImage()), "neue");
    } else {
        EXPECT_EQ(formatted.res2, ERROR_BLOCK_UNAVAILABLE);
        EXPECT_EQ(DiskImage(), other);
    }
    ASSERT_TRUE(dos().Inhibit(false));
    EXPECT_EQ(VolumeName(), DiskName(DiskImage()));
}

// Packets served while the release waits for DOS are still gated as while
// inhibited; a format among them would put a fresh BAM under the directory
// the release has just read.
TEST_F(ChangeTest, NoFormatInsideTheRelease) {
    StartOn(disk.image());
    ASSERT_TRUE(dos().Inhibit(true));
    host::RefuseDosListLocks(1L << 40);
    host::DosClient releaser(mount().Port());
    releaser.SendAsync(ACTION_INHIBIT, DOSFALSE);
    host::DosClient formatter(mount().Port());
    host::BString name("neue");
    formatter.SendAsync(ACTION_FORMAT, name.bstr());
    host::PacketResult formatted = formatter.WaitReply();
    host::RefuseDosListLocks(0);
    EXPECT_EQ(releaser.WaitReply().res1, DOSTRUE);
    EXPECT_EQ(formatted.res1, 0);
    EXPECT_EQ(formatted.res2, ERROR_OBJECT_IN_USE);
    WriteWhole("gamma", Pattern(10));
    WriteBackNow();
    auto image = DiskImage();
    EXPECT_EQ(CheckImage(image), std::vector<std::string>{});
    EXPECT_EQ(DiskName(image), "work");
    EXPECT_EQ(DiskNames(image), (std::vector<std::string>{"alpha", "beta", "gamma"}));
}

// An inhibit served while a release waits for DOS comes after that release:
// the handler ends inhibited, as both callers were told.
TEST_F(ChangeTest, AnInhibitDuringTheReleaseHolds) {
    StartOn(disk.image());
    ASSERT_TRUE(dos().Inhibit(true));
    host::RefuseDosListLocks(1L << 40);
    host::DosClient releaser(mount().Port());
    releaser.SendAsync(ACTION_INHIBIT, DOSFALSE);
    host::DosClient inhibitor(mount().Port());
    inhibitor.SendAsync(ACTION_INHIBIT, DOSTRUE);
    EXPECT_EQ(inhibitor.WaitReply().res1, DOSTRUE);
    host::RefuseDosListLocks(0);
    EXPECT_EQ(releaser.WaitReply().res1, DOSTRUE);
    EXPECT_EQ(DiskType(), ID_BUSY);
    EXPECT_EQ(dos().Lock("alpha"), 0);
    EXPECT_EQ(dos().LastError(), ERROR_NOT_A_DOS_DISK);
    EXPECT_EQ(host::VolumeNames(), std::vector<std::string>{});
    ASSERT_TRUE(dos().Inhibit(false));
    EXPECT_EQ(Walk(), (std::vector<std::string>{"alpha", "beta"}));
}

// The whole image written through the disk device, as a tool that has
// inhibited the handler writes a disk: no disk change.
void WriteThroughDevice(const std::vector<uint8_t>& image) {
    ExecIFace* exec = host::Exec();
    MsgPort* port = exec->CreateMsgPort();
    ASSERT_NE(port, nullptr);
    auto* request = reinterpret_cast<IOExtTD*>(exec->CreateIORequest(port, sizeof(IOExtTD)));
    ASSERT_NE(request, nullptr);
    IORequest* io = reinterpret_cast<IORequest*>(request);
    ASSERT_EQ(exec->OpenDevice(host::kDiskDeviceName, 0, io, 0), 0);
    request->iotd_Req.io_Command = CMD_WRITE;
    request->iotd_Req.io_Flags = 0;
    request->iotd_Req.io_Offset = 0;
    request->iotd_Req.io_Length = ULONG(image.size());
    request->iotd_Req.io_Data = const_cast<uint8_t*>(image.data());
    EXPECT_EQ(exec->DoIO(io), 0);
    exec->CloseDevice(io);
    exec->DeleteIORequest(io);
    exec->DeleteMsgPort(port);
}

// An inhibit and its release, both served while another release waits for
// DOS: what that caller wrote to the disk in between is what the handler
// takes in, not what the waiting release had read before.
TEST_F(ChangeTest, ADiskWrittenByAnInhibitorDuringTheReleaseIsTakenIn) {
    StartOn(disk.image());
    ASSERT_TRUE(dos().Inhibit(true));
    host::RefuseDosListLocks(1L << 40);
    host::DosClient releaser(mount().Port());
    releaser.SendAsync(ACTION_INHIBIT, DOSFALSE);
    host::DosClient tool(mount().Port());
    ASSERT_EQ(tool.Send(ACTION_INHIBIT, DOSTRUE).res1, DOSTRUE);
    testkit::ImageBuilder copied(testkit::BlankImage("work"));
    copied.AddFile("zeta", Pattern(300, 9));
    WriteThroughDevice(copied.image());
    ASSERT_EQ(tool.Send(ACTION_INHIBIT, DOSFALSE).res1, DOSTRUE);
    host::RefuseDosListLocks(0);
    EXPECT_EQ(releaser.WaitReply().res1, DOSTRUE);
    EXPECT_EQ(Walk(), std::vector<std::string>{"zeta"});
    WriteWhole("later", Pattern(10));
    WriteBackNow();
    auto image = DiskImage();
    EXPECT_EQ(CheckImage(image), std::vector<std::string>{});
    EXPECT_EQ(DiskNames(image), (std::vector<std::string>{"zeta", "later"}));
    EXPECT_EQ(testkit::ReadFile(image, "zeta"), Pattern(300, 9));
}

// An inhibit and a format served while the handler takes in a changed
// disk and waits for DOS: the directory that insertion read is not the
// formatted disk's, so the handler ends with the formatted disk as it is,
// whether the release comes during the wait or after it.
TEST_F(ChangeTest, AFormatWhileAChangedDiskIsTakenInIsTakenInAfresh) {
    for (bool releaseInTheWait : {true, false}) {
        SCOPED_TRACE(releaseInTheWait ? "released in the wait" : "released after it");
        StartOn(testkit::BlankImage("first", "fi"));
        host::RefuseDosListLocks(1L << 40);
        Insert(disk.image());
        for (int round = 0; round < 20000 && DiskType() == ID_CBM_DISK; ++round) Sync();
        ASSERT_EQ(DiskType(), ID_UNREADABLE_DISK);  // taken in up to the DOS list
        ASSERT_TRUE(dos().Inhibit(true));
        ASSERT_TRUE(dos().Format("neue"));
        if (releaseInTheWait) {
            ASSERT_TRUE(dos().Inhibit(false));
        }
        host::RefuseDosListLocks(0);
        if (!releaseInTheWait) {
            ASSERT_TRUE(dos().Inhibit(false));
        }
        // A release answered inside the wait has the disk in only once the
        // insertions queued behind it are done.
        for (int round = 0; round < 20000 && DiskType() != ID_CBM_DISK; ++round) Sync();
        EXPECT_EQ(VolumeName(), "neue");
        EXPECT_EQ(Walk(), std::vector<std::string>{});
        WriteWhole("later", Pattern(10));
        WriteBackNow();
        auto image = DiskImage();
        EXPECT_EQ(CheckImage(image), std::vector<std::string>{});
        EXPECT_EQ(DiskName(image), "neue");
        EXPECT_EQ(DiskNames(image), std::vector<std::string>{"later"});
        EXPECT_EQ(683 - UsedBlocks(), 663);
        Stop();
    }
}

TEST_F(ChangeTest, FormatOfAProtectedMediumIsRefused) {
    StartOn(disk.image(), /*readOnly=*/true);
    ASSERT_TRUE(dos().Inhibit(true));
    EXPECT_FALSE(dos().Format("neue"));
    EXPECT_EQ(dos().LastError(), ERROR_DISK_WRITE_PROTECTED);
    ASSERT_TRUE(dos().Inhibit(false));
    EXPECT_EQ(DiskImage(), disk.image());
    EXPECT_EQ(VolumeName(), "work");
}

TEST_F(ChangeTest, InhibitGatesPacketsAndDoesNotNest) {
    StartOn(disk.image());
    BPTR held = dos().Lock("beta");
    ASSERT_NE(held, 0);
    ASSERT_TRUE(dos().Inhibit(true));
    ASSERT_TRUE(dos().Inhibit(true));
    EXPECT_EQ(DiskType(), ID_BUSY);
    EXPECT_EQ(dos().Lock("alpha"), 0);
    EXPECT_EQ(dos().LastError(), ERROR_NOT_A_DOS_DISK);
    EXPECT_EQ(dos().Open("alpha", ACTION_FINDINPUT), nullptr);
    EXPECT_EQ(dos().LastError(), ERROR_NOT_A_DOS_DISK);
    // Refused at the gate, the lock stays on its volume.
    host::PacketResult refused = Packet(ACTION_FREE_LOCK, held);
    EXPECT_EQ(refused.res1, 0);
    EXPECT_EQ(refused.res2, ERROR_NOT_A_DOS_DISK);
    // One release undoes both inhibits.
    ASSERT_TRUE(dos().Inhibit(false));
    EXPECT_EQ(DiskType(), ID_CBM_DISK);
    Fib fib;
    ASSERT_TRUE(dos().Examine(held, fib.get())) << dos().LastError();
    EXPECT_EQ(fib.Name(), "beta");
    EXPECT_TRUE(dos().UnLock(held));
    BPTR lock = dos().Lock("alpha");
    EXPECT_NE(lock, 0);
    dos().UnLock(lock);
    // Any value but -1 releases; releasing a free handler does nothing.
    ASSERT_TRUE(dos().Inhibit(true));
    EXPECT_EQ(Packet(ACTION_INHIBIT, 1).res1, DOSTRUE);
    EXPECT_EQ(DiskType(), ID_CBM_DISK);
    EXPECT_EQ(Packet(ACTION_INHIBIT, 0).res1, DOSTRUE);
    EXPECT_EQ(VolumeName(), "work");
}

TEST_F(ChangeTest, InhibitWritesPendingChangesFirst) {
    StartOn(disk.image());
    EXPECT_TRUE(dos().Delete("beta"));
    WriteWhole("gamma", Pattern(300));
    ASSERT_TRUE(dos().Inhibit(true));
    // Without any time passing, the changes are on the disk.
    auto image = DiskImage();
    EXPECT_EQ(DiskNames(image), (std::vector<std::string>{"alpha", "gamma"}));
    EXPECT_EQ(CheckImage(image), std::vector<std::string>{});
    ASSERT_TRUE(dos().Inhibit(false));
    EXPECT_EQ(Walk(), (std::vector<std::string>{"alpha", "gamma"}));
    EXPECT_EQ(ReadWhole("gamma"), Pattern(300));
}

// Changed elsewhere while out, the disk comes back as a new volume: its
// listing is the disk's as it is now, and the old volume's lock still frees.
TEST_F(ChangeTest, ADiskChangedWhileOutListsAsItIsNow) {
    StartOn(disk.image());
    BPTR root = dos().Lock("work:");
    ASSERT_NE(root, 0);
    // The disk was changed elsewhere while it was out: a file went and one
    // came, so the free count differs too.
    testkit::ImageBuilder changed(testkit::BlankImage("work"));
    changed.AddFile("beta", Pattern(40));
    changed.AddFile("gamma", Pattern(2000));
    SwapDisk(changed.image());
    auto listing = ReadWhole("$");
    std::string text(listing.begin(), listing.end());
    EXPECT_EQ(text.find("alpha"), std::string::npos) << text;
    EXPECT_NE(text.find("\"gamma\""), std::string::npos) << text;
    EXPECT_NE(text.find("\n655 BLOCKS FREE."), std::string::npos) << text;  // 664 less 1 and 8
    EXPECT_TRUE(dos().UnLock(root));
}

}  // namespace
}  // namespace packettest
