// Changes already answered reach the disk, or the packet that would lose
// them fails: refused write-backs, the inhibit behind one, a shutdown with
// files open, and blocks the user chose to go on without.
#include <gtest/gtest.h>

#include <vector>

#include "host/requester.h"
#include "tests/packets/packet_kit.h"

namespace packettest {
namespace {

using testkit::CheckImage;

class OwedTest : public PacketTest {
protected:
    void SetUp() override {
        PacketTest::SetUp();
        disk = testkit::ImageBuilder(testkit::BlankImage("work"));
        chain = disk.AddFile("data", Pattern(600));  // three blocks
    }
    bool Listed(const std::string& name) {
        for (const std::string& listed : DiskNames(DiskImage()))
            if (listed == name) return true;
        return false;
    }
    testkit::ImageBuilder disk;
    std::vector<testkit::BlockAddr> chain;
};

// The drive refuses the write-back and then the inhibit's own flush: the
// inhibit fails and the handler stays in charge, with the change still
// owed. Once the drive takes writes again the inhibit holds, and the file
// whose close was answered is on the disk the release reads afresh.
TEST_F(OwedTest, AnInhibitThatCannotWriteWhatIsOwedFails) {
    StartOn(disk.image());
    auto data = Pattern(700, 7);
    WriteWhole("new", data);
    drive().FailWrites(BlockOf(18, 1), -1);
    AdvanceSeconds(1);
    EXPECT_FALSE(dos().Inhibit(true));
    EXPECT_EQ(dos().LastError(), ERROR_BLOCK_UNAVAILABLE);
    // Not inhibited: packets are served as before.
    EXPECT_EQ(Walk(), (std::vector<std::string>{"data", "new"}));
    EXPECT_FALSE(Listed("new"));
    drive().ClearFaults();
    ASSERT_TRUE(dos().Inhibit(true)) << dos().LastError();
    EXPECT_TRUE(Listed("new"));
    ASSERT_TRUE(dos().Inhibit(false));
    EXPECT_EQ(ReadWhole("new"), data);
    EXPECT_EQ(CheckImage(DiskImage()), std::vector<std::string>{});
}

// A flush writes what waits for the write-back delay at once and asks the
// drive to make it durable; while the drive refuses the write-back it
// fails, and the change stays owed for the next try.
TEST_F(OwedTest, AFlushWritesWhatIsOwedAtOnceOrFailsWhileTheDiskRefusesIt) {
    StartOn(disk.image());
    auto data = Pattern(700, 9);
    WriteWhole("new", data);
    drive().FailWrites(BlockOf(18, 1), -1);
    host::PacketResult refused = dos().Send(ACTION_FLUSH);
    EXPECT_EQ(refused.res1, DOSFALSE);
    EXPECT_EQ(refused.res2, ERROR_BLOCK_UNAVAILABLE);
    EXPECT_FALSE(Listed("new"));
    drive().ClearFaults();
    const long updates = drive().Updates();
    host::PacketResult flushed = dos().Send(ACTION_FLUSH);
    EXPECT_EQ(flushed.res1, DOSTRUE) << flushed.res2;
    EXPECT_GT(drive().Updates(), updates);
    // No delay passed: the flush wrote it.
    EXPECT_TRUE(Listed("new"));
    auto image = DiskImage();
    EXPECT_EQ(testkit::ReadFile(image, "new"), data);
    EXPECT_EQ(CheckImage(image), std::vector<std::string>{});
    EXPECT_EQ(ReadWhole("new"), data);
}

// A drive that refuses the write-back once and takes writes again later:
// the handler tries again by itself, with nothing else asking it to.
TEST_F(OwedTest, ARefusedWriteBackIsTriedAgainUntilItHolds) {
    StartOn(disk.image());
    auto data = Pattern(700, 3);
    WriteWhole("new", data);
    drive().FailWrites(BlockOf(18, 1), -1);
    AdvanceSeconds(1);
    AdvanceSeconds(1);
    EXPECT_FALSE(Listed("new"));
    drive().ClearFaults();
    AdvanceSeconds(1);
    EXPECT_TRUE(Listed("new"));
    auto image = DiskImage();
    EXPECT_EQ(testkit::ReadFile(image, "new"), data);
    EXPECT_EQ(CheckImage(image), std::vector<std::string>{});
}

// The raw image is closed while a file made after its write waits for the
// write-back, and the drive refuses that write-back: taking the disk in
// afresh would drop the file whose close was answered. The close says the
// changes are not on the disk, and the write-back tries again. A shutdown
// that cannot write what is owed still ends the handler, but says so.
TEST_F(OwedTest, WhatARawCloseOrAShutdownCannotWriteIsNotDroppedUntold) {
    for (bool shutdown : {false, true}) {
        SCOPED_TRACE(shutdown ? "shutdown" : "raw close");
        Insert(disk.image());
        ASSERT_TRUE(Start());
        auto data = Pattern(700, 5);
        if (shutdown) {
            WriteWhole("new", data);
            drive().FailWrites(BlockOf(18, 1), -1);
            SIPTR res2 = 0;
            EXPECT_EQ(Stop(&res2), DOSTRUE);
            EXPECT_EQ(res2, ERROR_BLOCK_UNAVAILABLE);
            drive().ClearFaults();
            Eject();
            continue;
        }
        FileHandle* raw = dos().Open("$d64", ACTION_FINDUPDATE);
        ASSERT_NE(raw, nullptr);
        // A patch of the first entry's name: "data" becomes "dada".
        ASSERT_NE(dos().Seek(raw, BlockOf(18, 1) * 256 + 5 + 2, OFFSET_BEGINNING), -1);
        ASSERT_EQ(dos().Write(raw, "D", 1), 1);  // PETSCII "d"
        WriteWhole("new", data);
        drive().FailWrites(BlockOf(18, 1), -1);
        const bool closed = dos().Close(raw);
        EXPECT_FALSE(closed);
        EXPECT_EQ(dos().LastError(), ERROR_BLOCK_UNAVAILABLE);
        if (!closed) dos().FreeHandle(raw);  // the handler ended it all the same
        drive().ClearFaults();
        AdvanceSeconds(1);
        EXPECT_EQ(Walk(), (std::vector<std::string>{"dada", "new"}));
        Stop();
        auto image = DiskImage();
        EXPECT_EQ(DiskNames(image), (std::vector<std::string>{"dada", "new"}));
        EXPECT_EQ(testkit::ReadFile(image, "new"), data);
        EXPECT_EQ(CheckImage(image), std::vector<std::string>{});
        Eject();
    }
}

// Shut down with a file open for writing and written past its first
// block: its entry counts the blocks of its chain, as a close would have.
TEST_F(OwedTest, AShutdownStoresTheEntriesOfFilesStillOpen) {
    StartOn(disk.image());
    auto data = Pattern(1000, 5);  // four blocks
    FileHandle* fh = dos().Open("open", ACTION_FINDOUTPUT);
    ASSERT_NE(fh, nullptr);
    ASSERT_EQ(dos().Write(fh, data.data(), SIPTR(data.size())), SIPTR(data.size()));
    dos().FreeHandle(fh);  // the client's side of the handle; the handler keeps the file open
    ASSERT_EQ(Stop(), DOSTRUE);
    auto image = DiskImage();
    EXPECT_EQ(CheckImage(image), std::vector<std::string>{});
    EXPECT_EQ(testkit::ReadFile(image, "open"), data);
    testkit::CheckReport report = testkit::CheckImageReport(image);
    EXPECT_EQ(report.unowned, 0);
}

// A block of "data" cannot be read and the user goes on without it: its
// slot is zeros, link included. Neither a write into it, nor a truncation
// that needs its link, nor a raw write of part of it may write it; the disk
// stays as it was.
TEST_F(OwedTest, ABlockReadAsIgnoredIsNeverWritten) {
    const std::vector<uint8_t> before = disk.image();
    enum How { kWriteInto, kTruncate, kRawPart };
    for (How how : {kWriteInto, kTruncate, kRawPart}) {
        SCOPED_TRACE(how == kWriteInto ? "write into the block" : how == kTruncate ? "truncating open" : "raw write of part");
        const testkit::BlockAddr bad = how == kTruncate ? chain[0] : chain[1];
        Insert(before);
        drive().FailReads(BlockOf(bad.track, bad.sector), -1);
        ASSERT_TRUE(Start());
        host::SetAnswerer(host::FixedAnswerer(2));  // "Ignore"
        if (how == kTruncate) {
            EXPECT_EQ(dos().Open("data", ACTION_FINDOUTPUT), nullptr);
            EXPECT_EQ(dos().LastError(), ERROR_BLOCK_UNAVAILABLE);
        } else {
            FileHandle* fh = dos().Open(how == kRawPart ? "$d64" : "data", ACTION_FINDUPDATE);
            ASSERT_NE(fh, nullptr);
            if (how == kRawPart) {
                ASSERT_NE(dos().Seek(fh, BlockOf(bad.track, bad.sector) * 256 + 10, OFFSET_BEGINNING), -1);
            } else {
                // The open walked the chain: the file seems to end in the block.
                ASSERT_NE(dos().Seek(fh, 0, OFFSET_END), -1);
            }
            EXPECT_LE(dos().Write(fh, "xyzzy", 5), 0);
            EXPECT_EQ(dos().LastError(), ERROR_BLOCK_UNAVAILABLE);
            EXPECT_TRUE(dos().Close(fh));
        }
        drive().ClearFaults();
        host::SetAnswerer(host::FixedAnswerer(0));
        AdvanceSeconds(1);
        Stop();
        EXPECT_EQ(DiskImage(), before);
        Eject();
    }
}

// A seek distance wider than a LONG is not cut to its low 32 bits: a seek
// to 2^32 + 5 does not land at byte 5, of a file or of the raw image.
TEST_F(OwedTest, ASeekPastWhatALongHoldsFails) {
    StartOn(disk.image());
    for (const char* name : {"data", "$d64"}) {
        SCOPED_TRACE(name);
        FileHandle* fh = dos().Open(name, ACTION_FINDINPUT);
        ASSERT_NE(fh, nullptr);
        EXPECT_EQ(dos().Seek(fh, (SIPTR(1) << 32) + 5, OFFSET_BEGINNING), -1);
        EXPECT_EQ(dos().LastError(), ERROR_SEEK_ERROR);
        EXPECT_EQ(dos().Seek(fh, 0, OFFSET_CURRENT), 0);
        EXPECT_TRUE(dos().Close(fh));
    }
}

}  // namespace
}  // namespace packettest
