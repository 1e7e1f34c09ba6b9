// Owned blocks where the handler meets disks laid out by other programs:
// a write-back that comes before any allocation, a directory sector off
// track 18, a disk whose only free blocks a file owns, and an alias of a
// relative file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/packets/packet_kit.h"
#include "tests/support/foreign_disks.h"

namespace packettest {
namespace {

using Image = std::vector<uint8_t>;
using testkit::BlockAddr;

// Eight entries fill 18/1, so the next write-back lays out a second,
// empty sector; the one it would take (18/4) holds a file the BAM marks
// free. A rename alone allocates nothing, and the write-back must still
// know what the files own.
TEST_F(PacketTest, AWriteBackWithNoAllocationBeforeItKeepsOffSectorsAFileOwns) {
    testkit::ImageBuilder disk;
    for (int i = 0; i < 7; ++i) disk.AddFile('f' + std::to_string(i), Pattern(10, uint8_t(i)));
    const Image old = disk.PlaceFile(7, "old", {{18, 4}}, 3);
    disk.MarkFree(18, 4);
    StartOn(disk.image());
    ASSERT_TRUE(dos().Rename("f0", "g0")) << dos().LastError();
    WriteBackNow();
    const Image image = DiskImage();
    EXPECT_EQ(testkit::ReadFile(image, "old"), old);
    EXPECT_EQ(ReadWhole("old"), old);
    EXPECT_EQ(testkit::ReadFile(image, "g0"), Pattern(10, 0));
}

// The directory's second sector is 17/0, which the BAM marks free, and
// track 18 has no room to take the directory in: a file that grows to fill
// the disk must not be given 17/0, or the write-back writes the directory
// over it (and the entries there are gone the moment the file's block
// lands).
TEST_F(PacketTest, ADirectorySectorOffTrack18IsNeverHandedToAFile) {
    testkit::ImageBuilder disk;
    for (int i = 0; i < 10; ++i) disk.AddFile('f' + std::to_string(i), Pattern(300, uint8_t(i)));
    ASSERT_EQ(disk.DirSectors().size(), 2u);
    const BlockAddr second = disk.DirSectors()[1];
    std::copy(disk.Block(second.track, second.sector), disk.Block(second.track, second.sector) + 256,
              disk.Block(17, 0));
    disk.Block(18, 1)[0] = 17;
    disk.Block(18, 1)[1] = 0;
    disk.MarkFree(17, 0);
    for (int s = 2; s < testkit::SectorsOnTrack(18); ++s) disk.MarkUsed(18, s);
    StartOn(disk.image());
    ASSERT_EQ(Walk().size(), 10u);
    FileHandle* fh = dos().Open("f0", ACTION_FINDUPDATE);
    ASSERT_NE(fh, nullptr);
    dos().Seek(fh, 0, OFFSET_END);
    const auto data = Pattern(700 * 254, 9);
    const SIPTR written = dos().Write(fh, data.data(), SIPTR(data.size()));
    ASSERT_GT(written, 0);
    EXPECT_TRUE(dos().Close(fh));
    WriteBackNow();
    const Image image = DiskImage();
    Image grown = Pattern(300, 0);
    grown.insert(grown.end(), data.begin(), data.begin() + written);
    EXPECT_EQ(testkit::ReadFile(image, "f0"), grown);
    for (int i = 1; i < 10; ++i) {
        EXPECT_EQ(testkit::ReadFile(image, 'f' + std::to_string(i)), Pattern(300, uint8_t(i))) << i;
    }
}

// A damaged chain that runs into that directory sector off track 18: it
// is no file's data, as the sectors of track 18 are not: writing into it,
// cutting the file or deleting it changes nothing of the directory.
TEST_F(PacketTest, AChainIntoADirectorySectorOffTrack18NeverWritesIt) {
    testkit::ImageBuilder disk;
    for (int i = 0; i < 9; ++i) disk.AddFile('f' + std::to_string(i), Pattern(30, uint8_t(i)));
    const BlockAddr second = disk.DirSectors()[1];
    std::copy(disk.Block(second.track, second.sector), disk.Block(second.track, second.sector) + 256,
              disk.Block(17, 0));
    disk.Block(18, 1)[0] = 17;
    disk.Block(18, 1)[1] = 0;
    disk.MarkUsed(17, 0);
    disk.Block(1, 0)[0] = 17;  // f0's one block links on into the directory
    disk.Block(1, 0)[1] = 0;
    const Image image = disk.image();
    StartOn(image);
    ASSERT_EQ(Walk().size(), 9u);
    FileHandle* fh = dos().Open("f0", ACTION_FINDUPDATE);
    ASSERT_NE(fh, nullptr);
    ASSERT_EQ(dos().Seek(fh, 254, OFFSET_BEGINNING), 0);
    const auto data = Pattern(100, 7);
    EXPECT_LE(dos().Write(fh, data.data(), SIPTR(data.size())), 0);
    EXPECT_EQ(dos().LastError(), ERROR_WRITE_PROTECTED);
    dos().Close(fh);
    FileHandle* cut = dos().Open("f0", ACTION_FINDOUTPUT);
    EXPECT_EQ(cut, nullptr);
    if (cut) dos().Close(cut);
    EXPECT_FALSE(dos().Delete("f0"));
    WriteBackNow();
    EXPECT_EQ(Walk().size(), 9u);
    const Image after = DiskImage();
    EXPECT_EQ(DiskNames(after).size(), 9u);
    EXPECT_EQ(testkit::ReadFile(after, "f8"), Pattern(30, 8));
}

// The BAM marks free only blocks a file owns: the disk is full, and a new
// file's write says so and changes nothing of the old file.
TEST_F(PacketTest, ADiskWhoseOnlyFreeBlocksAFileOwnsIsFull) {
    testkit::ImageBuilder disk;
    const std::vector<BlockAddr> blocks = {{17, 6}, {17, 12}, {20, 3}};
    const Image old = disk.PlaceFile(0, "old", blocks, 3);
    for (int track = 1; track <= testkit::kTracks; ++track) {
        if (track == 18) continue;
        for (int s = 0; s < testkit::SectorsOnTrack(track); ++s) disk.MarkUsed(track, s);
    }
    for (BlockAddr block : blocks) disk.MarkFree(block.track, block.sector);
    StartOn(disk.image());
    FileHandle* fh = dos().Open("new", ACTION_FINDOUTPUT);
    if (fh) {
        const auto data = Pattern(3 * 254, 4);
        EXPECT_LT(dos().Write(fh, data.data(), SIPTR(data.size())), SIPTR(data.size()));
        EXPECT_EQ(dos().LastError(), ERROR_DISK_FULL);
        dos().Close(fh);
    } else {
        EXPECT_EQ(dos().LastError(), ERROR_DISK_FULL);
    }
    WriteBackNow();
    EXPECT_EQ(testkit::ReadFile(DiskImage(), "old"), old);
    EXPECT_EQ(ReadWhole("old"), old);
}

// A plain entry whose chain is a relative file's (a loop file made on it):
// writing through it would cut or change the relative file's chain under
// its side sectors, so it is refused as the relative file's own writes are.
TEST_F(PacketTest, AnAliasOfARelativeFileRefusesWritesAndTruncation) {
    testkit::ImageBuilder disk(testkit::RelFromCbmconvert());
    std::vector<uint8_t> alias(disk.Entry(0), disk.Entry(0) + testkit::kEntrySize);
    alias[2] = 0x82;  // a closed PRG
    const std::string name = "alias";
    std::fill(alias.begin() + 5, alias.begin() + 21, 0xA0);
    std::copy(name.begin(), name.end(), alias.begin() + 5);
    std::fill(alias.begin() + 21, alias.begin() + 24, 0);  // no side sectors, no record length
    disk.SetEntry(1, alias);
    const Image image = disk.image();
    StartOn(image);
    const std::vector<uint8_t> before = ReadWhole(name);
    ASSERT_FALSE(before.empty());
    FileHandle* cut = dos().Open(name, ACTION_FINDOUTPUT);
    EXPECT_EQ(cut, nullptr);
    EXPECT_EQ(dos().LastError(), ERROR_WRITE_PROTECTED);
    if (cut) dos().Close(cut);
    FileHandle* fh = dos().Open(name, ACTION_FINDUPDATE);
    ASSERT_NE(fh, nullptr);
    const uint8_t byte = 0x42;
    EXPECT_EQ(dos().Write(fh, &byte, 1), -1);
    EXPECT_EQ(dos().LastError(), ERROR_WRITE_PROTECTED);
    EXPECT_TRUE(dos().Close(fh));
    AdvanceSeconds(2);
    EXPECT_EQ(DiskImage(), image);
    EXPECT_EQ(ReadWhole(name), before);
}

// A VLIR file whose info block never reads: its entry alone (a GEOS file
// type and the VLIR structure byte) says its first block is an index, and
// a write or a cut through it would turn that index into data.
TEST_F(PacketTest, AVlirFileWhoseInfoBlockDoesNotReadRefusesWritesAndTruncation) {
    Image image = testkit::GeosDisk(false);
    image.resize(testkit::kImageSize + testkit::kBlocks, 0x01);
    image[testkit::kImageSize + BlockOf(1, 0)] = 0x05;  // the info block: a read error
    StartOn(image);
    FileHandle* cut = dos().Open("app", ACTION_FINDOUTPUT);
    EXPECT_EQ(cut, nullptr);
    EXPECT_EQ(dos().LastError(), ERROR_WRITE_PROTECTED);
    if (cut) dos().Close(cut);
    FileHandle* fh = dos().Open("app", ACTION_FINDUPDATE);
    ASSERT_NE(fh, nullptr) << dos().LastError();
    const auto data = Pattern(300, 5);
    EXPECT_EQ(dos().Write(fh, data.data(), SIPTR(data.size())), -1);
    EXPECT_EQ(dos().LastError(), ERROR_WRITE_PROTECTED);
    dos().Close(fh);
    AdvanceSeconds(2);
    EXPECT_EQ(DiskImage(), Image(image.begin(), image.begin() + testkit::kImageSize));
}

int ChainLength(const Image& image, BlockAddr at) {
    int blocks = 0;
    for (; at.track != 0 && blocks < testkit::kBlocks; ++blocks) {
        const uint8_t* block = BlockIn(image, at.track, at.sector);
        at = {block[0], block[1]};
    }
    return blocks;
}

// A GEOS sequential file (chain 2/0-2/1, info block 2/2) in the directory.
Image GeosSequential() {
    testkit::ImageBuilder disk(testkit::GeosDisk(true));
    uint8_t* border = disk.Block(19, 0);
    std::vector<uint8_t> entry(border, border + testkit::kEntrySize);
    border[2] = 0;
    disk.SetEntry(1, entry);
    return disk.image();
}

struct CountCase {
    const char* name;
    std::function<Image()> make;
    const char* written;              // the file appended to
    int sharing;                      // entries that name the chain
    int beyond;                       // blocks the file owns beyond its chain
};

// A write through one entry changes the chain every entry of it names:
// each entry's block count says what it owns afterwards (a GEOS file's
// info block included), as on the disk before.
TEST_F(PacketTest, AWriteLeavesEveryEntryOfTheChainWithTheBlocksItOwns) {
    const CountCase cases[] = {
        {"a loop file", testkit::LoopFilesFromCc1541, "alias", 2, 0},
        {"an exact duplicate", [] {
             testkit::ImageBuilder disk;
             disk.PlaceFile(0, "twin", {{10, 0}, {10, 1}}, 4);
             std::vector<uint8_t> copy(disk.Entry(0), disk.Entry(0) + testkit::kEntrySize);
             disk.SetEntry(1, copy);
             return disk.image();
         }, "twin", 2, 0},
        {"a GEOS sequential file", GeosSequential, "note", 1, 1},
    };
    for (const CountCase& c : cases) {
        SCOPED_TRACE(c.name);
        StartOn(c.make());
        FileHandle* fh = dos().Open(c.written, ACTION_FINDUPDATE);
        ASSERT_NE(fh, nullptr) << dos().LastError();
        const BlockAddr first{StateOf(fh)->firsttrack, StateOf(fh)->firstsector};
        dos().Seek(fh, 0, OFFSET_END);
        const auto data = Pattern(3 * 254, 7);
        EXPECT_EQ(dos().Write(fh, data.data(), SIPTR(data.size())), SIPTR(data.size()));
        EXPECT_TRUE(dos().Close(fh));
        WriteBackNow();
        const Image image = DiskImage();
        const int chain = ChainLength(image, first);
        int sharing = 0;
        for (const testkit::DirEntryInfo& entry : testkit::ListDirectory(image)) {
            if (!entry.live || !(entry.first == first)) continue;
            ++sharing;
            EXPECT_EQ(entry.blocks, chain + c.beyond) << entry.index;
        }
        EXPECT_EQ(sharing, c.sharing);
        Stop();
        Unmount();
        Eject();
    }
}

}  // namespace
}  // namespace packettest

