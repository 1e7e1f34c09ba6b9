// Handles and locks of volumes that left the drive, were formatted over or
// found changed: whatever they keep is freed by the close that ends them or
// by the shutdown, however the disks came and went in between.
#include <gtest/gtest.h>

#include <functional>

#include "host/dos_list.h"
#include "host/system.h"
#include "tests/packets/packet_kit.h"

namespace packettest {
namespace {

// Keeps file handles and locks open while their disk is swapped, formatted or overwritten, then
// checks what becomes of them. The fixture builds two images with the same volume name but
// different files; each test mounts an image, disturbs it and carries on with the old handles. One
// test compares the allocation count before the mount with the count after the unmount, one
// expects handles to go on when their own disk returns, and one expects a write to be refused
// because the returning disk has changed links.
class AwayTest : public PacketTest {
protected:
    void SetUp() override {
        PacketTest::SetUp();
        testkit::ImageBuilder work(testkit::BlankImage("work"));
        work.AddFile("alpha", Pattern(600));
        disk = work.image();
        testkit::ImageBuilder other(testkit::BlankImage("work"));
        // As the first file of 600 bytes on a blank image, zeta takes the blocks that alpha has on
        // the other disk, so a stray write through an old handle would land in a live file.
        other.AddFile("zeta", Pattern(600, 9));
        another = other.image();
    }
    // Ends a handle the handler may already have let go.
    void End(FileHandle* fh) {
        // A refused close leaves the client's own handle allocated. Without this call it would
        // show up as leaked memory in the allocation check.
        if (!dos().Close(fh)) dos().FreeHandle(fh);
    }
    void FormatOver(const std::string& name) {
        // The format runs between the inhibit and its release. A failed ASSERT returns from this
        // helper only, so the calling case still goes on to its remaining steps.
        ASSERT_TRUE(dos().Inhibit(true));
        ASSERT_TRUE(dos().Format(name));
        ASSERT_TRUE(dos().Inhibit(false));
    }
    std::vector<uint8_t> disk;
    std::vector<uint8_t> another;  // of the same name and ID, other files
};

TEST_F(AwayTest, WhatOldHandlesKeepIsFreed) {
    const std::vector<uint8_t> blank = testkit::BlankImage("spare");
    struct Case {
        const char* what;
        std::function<void()> run;
    };
    const Case cases[] = {
        {"a writer kept across several changes",
         [&] {
             FileHandle* writer = dos().Open("alpha", ACTION_FINDUPDATE);
             ASSERT_NE(writer, nullptr);
             SwapDisk(another);
             SwapDisk(blank);
             // The writer's own disk is back for just one step. The next swap takes it out again,
             // so the close comes while another disk of the same name is in the drive.
             SwapDisk(disk);
             SwapDisk(another);
             End(writer);
         }},
        {"a writer whose volume is formatted over while away",
         [&] {
             FileHandle* writer = dos().Open("alpha", ACTION_FINDUPDATE);
             ASSERT_NE(writer, nullptr);
             SwapDisk(blank);
             // The disk being formatted is the spare one. It gets the name of the volume that is
             // away, so the name alone no longer tells the two apart.
             FormatOver("work");
             End(writer);
         }},
        {"a new file whose volume is formatted over while away",
         [&] {
             FileHandle* writer = dos().Open("fresh", ACTION_FINDOUTPUT);
             ASSERT_NE(writer, nullptr);
             auto data = Pattern(700);
             ASSERT_EQ(dos().Write(writer, data.data(), 700), 700);
             SwapDisk(blank);
             FormatOver("work");
             // This is the image from SetUp, taken before fresh was created, so the disk that
             // comes back has neither the file's entry nor its data.
             SwapDisk(disk);
             End(writer);
         }},
        {"a writer whose disk is formatted over in the drive",
         [&] {
             FileHandle* writer = dos().Open("alpha", ACTION_FINDUPDATE);
             ASSERT_NE(writer, nullptr);
             // Here the disk never leaves the drive: the format alone separates the writer from
             // its volume.
             FormatOver("work");
             End(writer);
         }},
        {"a lock kept while its volume is formatted over",
         [&] {
             BPTR lock = dos().Lock("alpha");
             ASSERT_NE(lock, 0);
             BPTR root = dos().Lock("");
             SwapDisk(blank);
             FormatOver("work");
             SwapDisk(disk);
             dos().UnLock(lock);
             dos().UnLock(root);
         }},
        {"a listing and a raw image handle kept across changes",
         [&] {
             // A listing handle holds its own copy of the text, taken at the open, so there is
             // memory to free even though no file on the disk is involved.
             FileHandle* listing = dos().Open("$", ACTION_FINDINPUT);
             ASSERT_NE(listing, nullptr);
             FileHandle* raw = dos().Open("$d64", ACTION_FINDUPDATE);
             ASSERT_NE(raw, nullptr);
             SwapDisk(another);
             SwapDisk(disk);
             End(listing);
             End(raw);
         }},
        {"a raw image handle that replaced the disk",
         [&] {
             // Opened for reading because a file open for writing would make the handler refuse
             // the raw write below with ERROR_OBJECT_IN_USE.
             FileHandle* reader = dos().Open("alpha", ACTION_FINDINPUT);
             ASSERT_NE(reader, nullptr);
             FileHandle* raw = dos().Open("$d64", ACTION_FINDUPDATE);
             ASSERT_NE(raw, nullptr);
             ASSERT_EQ(dos().Write(raw, another.data(), SIPTR(another.size())), SIPTR(another.size()));
             End(raw);
             SwapDisk(blank);
             End(reader);
         }},
        {"a close refused while away, then another disk of the name comes",
         [&] {
             FileHandle* writer = dos().Open("alpha", ACTION_FINDUPDATE);
             ASSERT_NE(writer, nullptr);
             BPTR lock = dos().Lock("alpha");
             SwapDisk(blank);
             EXPECT_FALSE(dos().Close(writer));
             SwapDisk(another);
             // The disk now in the drive has the right name but other files, so it is not the
             // writer's volume and the close is refused again.
             EXPECT_FALSE(dos().Close(writer));
             // This frees the client's side only. No further close will come for this file, so
             // whatever the handler still keeps for it has to go at the unmount.
             dos().FreeHandle(writer);
             BPTR copy = dos().DupLock(lock);
             dos().UnLock(lock);
             if (copy) dos().UnLock(copy);
         }},
        {"a close refused while away, then the disk returns",
         [&] {
             FileHandle* writer = dos().Open("alpha", ACTION_FINDUPDATE);
             ASSERT_NE(writer, nullptr);
             SwapDisk(blank);
             EXPECT_FALSE(dos().Close(writer));
             SwapDisk(disk);
             // The earlier refusal must leave the handle usable: the same close succeeds once the
             // disk is back, so End is not needed here.
             EXPECT_TRUE(dos().Close(writer));
         }},
        {"a shutdown refused inside a wait while a volume is away",
         [&] {
             FileHandle* writer = dos().Open("alpha", ACTION_FINDUPDATE);
             ASSERT_NE(writer, nullptr);
             SwapDisk(another);
             // Refusals go on until the call with 0 below, which holds the rename in its wait
             // while the next packets are sent.
             host::RefuseDosEntryChanges(1L << 40);
             host::DosClient renamer(mount().Port());
             host::BString name("renamed");
             // Sent without waiting for the answer: the rename cannot finish while entry changes
             // are refused, and the line that lifts the refusal comes later in this same function.
             renamer.SendAsync(ACTION_RENAME_DISK, name.bstr());
             EXPECT_TRUE(dos().IsFileSystem());
             EXPECT_EQ(Packet(ACTION_SHUTDOWN).res2, ERROR_OBJECT_IN_USE);
             host::RefuseDosEntryChanges(0);
             // The reply must be in before the function returns, because the packet still uses
             // name and renamer, which are destroyed there.
             renamer.WaitReply();
             dos().FreeHandle(writer);
             Stop();
         }},
        {"handles of away volumes still open at the shutdown",
         [&] {
             FileHandle* writer = dos().Open("alpha", ACTION_FINDUPDATE);
             ASSERT_NE(writer, nullptr);
             SwapDisk(another);
             FileHandle* second = dos().Open("zeta", ACTION_FINDUPDATE);
             ASSERT_NE(second, nullptr);
             SwapDisk(blank);
             // Two volumes called work are away by now, each with an open writer, and the
             // formatted spare disk becomes a third of that name.
             FormatOver("work");
             // The handler keeps what they need until it ends; the
             // client's own handles go now.
             dos().FreeHandle(writer);
             dos().FreeHandle(second);
             Stop();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Counted before the mount, so that everything the handler allocates from its start on
        // must be gone again at the comparison.
        const long before = host::OutstandingAllocations();
        StartOn(disk);
        // A failed ASSERT inside a case leaves only that function, so the unmount and the memory
        // check below still run.
        c.run();
        Unmount();
        // Locks the handler left to the lock handler go with it.
        host::StopLockHandler();
        EXPECT_EQ(host::OutstandingAllocations(), before) << "memory left allocated";
        host::StartLockHandler();
    }
}

}  // namespace
}  // namespace packettest

namespace packettest {
namespace {

// The disk a volume left with is that volume again whatever the handler
// last did to it: its handles go on and their closes hold.
TEST_F(AwayTest, TheSameDiskReturnsAsItsVolumeAfterWhatTheHandlerWrote) {
    struct Case {
        const char* what;
        // Each case must leave a file alpha of at most 700 bytes, since the loop overwrites it
        // from the start with 700 bytes and expects exactly those back. That is why the format
        // case writes alpha anew.
        std::function<void()> run;
    };
    const Case cases[] = {
        {"a new file written back", [&] { WriteWhole("beta", Pattern(300, 3)); WriteBackNow(); }},
        {"a directory grown into a second sector",
         [&] {
             // With alpha this makes eleven entries. A directory sector holds eight, so three of
             // them go to a second sector.
             for (int i = 0; i < 10; ++i) WriteWhole('f' + std::to_string(i), Pattern(10, uint8_t(i)));
             WriteBackNow();
         }},
        {"a delete and a compaction",
         [&] {
             for (int i = 0; i < 10; ++i) WriteWhole('f' + std::to_string(i), Pattern(10, uint8_t(i)));
             WriteBackNow();
             for (int i = 0; i < 9; ++i) ASSERT_TRUE(dos().Delete('f' + std::to_string(i)));
             WriteBackNow();
             // Opening $opt sets off the compaction. Of the eleven files only alpha and f9 are
             // still live at this point.
             FileHandle* opt = dos().Open("$opt", ACTION_FINDINPUT);
             ASSERT_NE(opt, nullptr);
             ASSERT_TRUE(dos().Close(opt));
             WriteBackNow();
         }},
        {"changes still waiting for the write-back", [&] { WriteWhole("beta", Pattern(300, 3)); }},
        {"an inhibit and its release",
         [&] {
             ASSERT_TRUE(dos().Inhibit(true));
             ASSERT_TRUE(dos().Inhibit(false));
         }},
        {"a format",
         [&] {
             FormatOver("work");
             WriteWhole("alpha", Pattern(600));
             WriteBackNow();
         }},
        {"a write-back refused once, then taken",
         [&] {
             // The single failure is set on directory sector 18/1, which the write-back has to
             // write to record beta.
             drive().FailWrites(BlockOf(18, 1), 1);
             WriteWhole("beta", Pattern(300, 3));
             WriteBackNow();
             AdvanceSeconds(6);
             WriteBackNow();
         }},
        {"a relabel", [&] { ASSERT_TRUE(dos().Relabel("work")); WriteBackNow(); }},
        {"a raw patch of a name",
         [&] {
             auto image = DiskImage();
             // A directory entry has its type at offset 2 and its name from offset 5, so this is
             // the first letter of the first entry, alpha. The second raw write restores it, as
             // the loop opens alpha by name.
             size_t at = testkit::Ts2Offset(18, 1) + 5;
             image[at] = 'B';
             FileHandle* raw = dos().Open("$d64", ACTION_FINDUPDATE);
             ASSERT_NE(raw, nullptr);
             ASSERT_EQ(dos().Write(raw, image.data(), SIPTR(image.size())), SIPTR(image.size()));
             ASSERT_TRUE(dos().Close(raw));
             image[at] = 'A';
             raw = dos().Open("$d64", ACTION_FINDUPDATE);
             ASSERT_NE(raw, nullptr);
             ASSERT_EQ(dos().Write(raw, image.data(), SIPTR(image.size())), SIPTR(image.size()));
             ASSERT_TRUE(dos().Close(raw));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StartOn(disk);
        c.run();
        FileHandle* writer = dos().Open("alpha", ACTION_FINDUPDATE);
        ASSERT_NE(writer, nullptr);
        auto data = Pattern(700, 4);
        // Stops 46 bytes into the second block (300 - 254), so the handle must find its place in
        // the middle of the chain after the swap.
        ASSERT_EQ(dos().Write(writer, data.data(), 300), 300);
        // The image holds what has reached the drive so far. In the case with changes still
        // waiting, beta's entry is not on it, yet alpha's handle must go on.
        SwapDisk(DiskImage());
        EXPECT_EQ(dos().Write(writer, data.data() + 300, 400), 400);
        EXPECT_TRUE(dos().Close(writer));
        // Had the returning disk been taken for another volume, the old one would still be listed
        // beside it and there would be two names.
        EXPECT_EQ(host::VolumeNames().size(), 1u);
        WriteBackNow();
        auto image = DiskImage();
        EXPECT_EQ(testkit::CheckImage(image), std::vector<std::string>{});
        EXPECT_EQ(testkit::ReadFile(image, "alpha"), data);
        Unmount();
    }
}

}  // namespace
}  // namespace packettest

namespace packettest {
namespace {

// Another program rewrote two files while the disk was out, their chains
// now crossing where they did not: the directory and the BAM read as they
// were. The handle that was in the middle of one of them must not write
// into the other's block.
TEST_F(AwayTest, AHandleDoesNotWriteIntoABlockItsFileNoLongerHas) {
    testkit::ImageBuilder left(testkit::BlankImage("work"));
    auto alpha = left.AddFile("alpha", Pattern(600, 1));
    auto beta = left.AddFile("beta", Pattern(600, 2));
    std::vector<uint8_t> crossed = left.image();
    // alpha's first block now leads to beta's second one, and beta's to alpha's.
    uint8_t* alphaFirst = crossed.data() + testkit::Ts2Offset(alpha[0].track, alpha[0].sector);
    uint8_t* betaFirst = crossed.data() + testkit::Ts2Offset(beta[0].track, beta[0].sector);
    // Bytes 0 and 1 of a block are the track and sector of the next one. Both files have three
    // blocks before and after the exchange, so directory and BAM stay correct.
    std::swap(alphaFirst[0], betaFirst[0]);
    std::swap(alphaFirst[1], betaFirst[1]);
    // On the crossed disk beta reads as its own first 254 bytes followed by the last 346 of alpha.
    const auto betaBefore = testkit::ReadFile(crossed, "beta");

    StartOn(left.image());
    FileHandle* writer = dos().Open("alpha", ACTION_FINDUPDATE);
    ASSERT_NE(writer, nullptr);
    std::vector<uint8_t> head(300);
    // Leaves the handle 46 bytes into alpha's second block, which is beta's second block on the
    // crossed disk.
    ASSERT_EQ(dos().Read(writer, head.data(), 300), 300);
    SwapDisk(crossed);
    auto data = Pattern(100, 7);
    // The disk is not the one the handle knew: it is a new volume.
    EXPECT_EQ(dos().Write(writer, data.data(), 100), -1);
    EXPECT_EQ(dos().LastError(), ERROR_DEVICE_NOT_MOUNTED);
    End(writer);
    WriteBackNow();
    // A write let through at the handle's old place would have changed beta's bytes 300 to 399.
    EXPECT_EQ(testkit::ReadFile(DiskImage(), "beta"), betaBefore);
}

}  // namespace
}  // namespace packettest
