// Blocks the disk's files own, whatever its BAM says: never handed to a new
// file, never freed while another entry still reaches them, and all of a
// file's structures freed with it. Relative and VLIR files keep their
// structure: packets do not write, cut or extend them.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/packets/packet_kit.h"
#include "tests/support/foreign_disks.h"

namespace packettest {
namespace {

using Image = std::vector<uint8_t>;
using testkit::BlockAddr;

// Writes as much as the disk takes into a new file and closes it.
void FillDisk(host::DosClient& dos) {
    FileHandle* fh = dos.Open("filler", ACTION_FINDOUTPUT);
    ASSERT_NE(fh, nullptr);
    auto data = Pattern(700 * 254, 9);
    dos.Write(fh, data.data(), SIPTR(data.size()));
    dos.Close(fh);
}

// Blocks marked used in the image's BAM, outside track 18.
int UsedOutsideDirectoryTrack(const Image& image) {
    testkit::ImageBuilder disk(image);
    int used = 0;
    for (int track = 1; track <= testkit::kTracks; ++track) {
        if (track == 18) continue;
        for (int sector = 0; sector < testkit::SectorsOnTrack(track); ++sector) used += !disk.IsFree(track, sector);
    }
    return used;
}

// Every block of the named file's chain is marked used in the image's BAM.
void ExpectChainUsed(const Image& image, const std::string& name) {
    testkit::ImageBuilder disk(image);
    for (const testkit::DirEntryInfo& entry : testkit::ListDirectory(image)) {
        if (!entry.live || entry.name != name) continue;
        BlockAddr at = entry.first;
        for (int links = 0; at.track != 0 && links < testkit::kBlocks; ++links) {
            EXPECT_FALSE(disk.IsFree(at.track, at.sector)) << name << " at " << at;
            const uint8_t* block = BlockIn(image, at.track, at.sector);
            at = {block[0], block[1]};
        }
        return;
    }
    ADD_FAILURE() << name << " is not on the disk";
}

// Another program left a file whose blocks the BAM marks free: a new file
// goes elsewhere, and the old one reads as it did.
TEST_F(PacketTest, ANewFileNeverTakesBlocksAFileOwnsThatTheBamMarksFree) {
    testkit::ImageBuilder disk;
    // Where the allocator starts a new file and goes on from there.
    const std::vector<BlockAddr> blocks = {{17, 6}, {17, 12}, {17, 18}, {17, 3}};
    auto old = disk.PlaceFile(0, "old", blocks, 3);
    for (BlockAddr block : blocks) disk.MarkFree(block.track, block.sector);
    StartOn(disk.image());
    WriteWhole("new", Pattern(10 * 254, 5));
    WriteBackNow();
    Image image = DiskImage();
    EXPECT_EQ(testkit::ReadFile(image, "old"), old);
    EXPECT_EQ(ReadWhole("old"), old);
    EXPECT_EQ(ReadWhole("new"), Pattern(10 * 254, 5));
}

// The same holds for the directory: a ninth entry needs a second sector,
// and the one the layout would take next (18/4) holds a file the BAM marks
// free.
TEST_F(PacketTest, TheDirectoryNeverGrowsIntoASectorAFileOwns) {
    testkit::ImageBuilder disk;
    for (int i = 0; i < 7; ++i) disk.AddFile('f' + std::to_string(i), Pattern(10, uint8_t(i)));
    auto old = disk.PlaceFile(7, "old", {{18, 4}}, 3);
    disk.MarkFree(18, 4);
    StartOn(disk.image());
    WriteWhole("new", Pattern(10, 9));
    WriteBackNow();
    Image image = DiskImage();
    EXPECT_EQ(testkit::ReadFile(image, "old"), old);
    EXPECT_EQ(DiskNames(image).size(), 9u);
}

struct SharedCase {
    const char* name;
    std::function<Image()> make;
    const char* deleted;
    const char* kept;
};

Image ExactDuplicate() {
    testkit::ImageBuilder disk;
    disk.PlaceFile(0, "twin", {{10, 0}, {10, 1}, {10, 2}}, 4);
    std::vector<uint8_t> copy(disk.Entry(0), disk.Entry(0) + testkit::kEntrySize);
    disk.SetEntry(1, copy);
    return disk.image();
}

Image JoinedChains() {
    testkit::ImageBuilder disk;
    disk.PlaceFile(0, "whole", {{10, 0}, {10, 1}, {10, 2}}, 4);
    disk.PlaceFile(1, "joins", {{11, 0}}, 5);
    disk.Block(11, 0)[0] = 10;  // its second block is whole's second
    disk.Block(11, 0)[1] = 1;
    return disk.image();
}

// Deleting one of two entries that share blocks leaves those blocks used:
// a file that fills the disk afterwards does not overwrite the other.
TEST_F(PacketTest, DeletingAnEntryLeavesTheBlocksAnotherEntryStillOwns) {
    const SharedCase cases[] = {
        {"a loop file from cc1541", testkit::LoopFilesFromCc1541, "alias", "one"},
        {"an exact duplicate entry", ExactDuplicate, "twin", "twin"},
        {"a chain that joins another partway", JoinedChains, "joins", "whole"},
    };
    for (const SharedCase& c : cases) {
        SCOPED_TRACE(c.name);
        Image image = c.make();
        const Image kept = testkit::ReadFile(image, c.kept);
        StartOn(image);
        ASSERT_TRUE(dos().Delete(c.deleted)) << dos().LastError();
        FillDisk(dos());
        WriteBackNow();
        EXPECT_EQ(ReadWhole(c.kept), kept);
        EXPECT_EQ(testkit::ReadFile(DiskImage(), c.kept), kept);
        ExpectChainUsed(DiskImage(), c.kept);
        Stop();
        Unmount();
        Eject();
    }
}

// Cutting a file back leaves the blocks a chain that joins it still uses.
TEST_F(PacketTest, TruncationLeavesTheBlocksAJoiningChainStillUses) {
    Image image = JoinedChains();
    const Image joins = testkit::ReadFile(image, "joins");
    StartOn(image);
    WriteWhole("whole", Pattern(10, 6));
    FillDisk(dos());
    WriteBackNow();
    EXPECT_EQ(ReadWhole("joins"), joins);
    EXPECT_EQ(testkit::ReadFile(DiskImage(), "joins"), joins);
    ExpectChainUsed(DiskImage(), "joins");
    EXPECT_EQ(ReadWhole("whole"), Pattern(10, 6));
}

// A directory chain that links back to 18/1 is read once, and the next
// write-back writes it as one sound sector.
TEST_F(PacketTest, ALoopingDirectoryIsReadOnceAndWrittenBackSound) {
    testkit::ImageBuilder disk;
    disk.AddFile("first", Pattern(300, 1));
    disk.AddFile("second", Pattern(100, 2));
    disk.Block(18, 1)[0] = 18;
    disk.Block(18, 1)[1] = 1;
    StartOn(disk.image());
    EXPECT_EQ(Walk(), (std::vector<std::string>{"first", "second"}));
    WriteWhole("third", Pattern(50, 3));
    WriteBackNow();
    Image image = DiskImage();
    EXPECT_EQ(BlockIn(image, 18, 1)[0], 0);
    EXPECT_EQ(BlockIn(image, 18, 1)[1], 0xFF);
    EXPECT_EQ(DiskNames(image), (std::vector<std::string>{"first", "second", "third"}));
    EXPECT_EQ(testkit::CheckImage(image), std::vector<std::string>{});
}

// Disks of one file each; the file is named as the handler lists it (it
// shows the NUL bytes cbmconvert pads names with as '_').
struct StructureCase {
    const char* name;
    std::function<Image()> make;
};

const StructureCase kStructures[] = {
    {"a relative file from cbmconvert", testkit::RelFromCbmconvert},
    {"a GEOS VLIR file", [] { return testkit::GeosDisk(false); }},
};

// Deleting a relative file frees its side sectors with its data, and a
// GEOS file its info block, index and records, as the drive and GEOS do.
TEST_F(PacketTest, DeletingAFileFreesEveryStructureItOwns) {
    for (const StructureCase& c : kStructures) {
        SCOPED_TRACE(c.name);
        StartOn(c.make());
        const std::vector<std::string> names = Walk();
        ASSERT_EQ(names.size(), 1u);
        ASSERT_TRUE(dos().Delete(names[0])) << dos().LastError();
        WriteBackNow();
        EXPECT_EQ(UsedOutsideDirectoryTrack(DiskImage()), 0);
        Stop();
        Unmount();
        Eject();
    }
}

// Packets neither write, cut nor extend a relative or VLIR file: its side
// sectors or index would no longer match it. Reading goes on.
TEST_F(PacketTest, RelativeAndVlirFilesRefuseWritesAndTruncation) {
    for (const StructureCase& c : kStructures) {
        SCOPED_TRACE(c.name);
        const Image image = c.make();
        StartOn(image);
        const std::vector<std::string> names = Walk();
        ASSERT_EQ(names.size(), 1u);
        const std::string file = names[0];
        const std::vector<uint8_t> before = ReadWhole(file);
        EXPECT_FALSE(before.empty());
        FileHandle* fh = dos().Open(file, ACTION_FINDUPDATE);
        ASSERT_NE(fh, nullptr);
        const uint8_t byte = 0x42;
        EXPECT_EQ(dos().Write(fh, &byte, 1), -1);
        EXPECT_EQ(dos().LastError(), ERROR_WRITE_PROTECTED);
        auto lots = Pattern(3000);
        dos().Seek(fh, 0, OFFSET_END);
        EXPECT_EQ(dos().Write(fh, lots.data(), SIPTR(lots.size())), -1);
        EXPECT_TRUE(dos().Close(fh));
        EXPECT_EQ(dos().Open(file, ACTION_FINDOUTPUT), nullptr);
        EXPECT_EQ(dos().LastError(), ERROR_WRITE_PROTECTED);
        AdvanceSeconds(2);
        EXPECT_EQ(DiskImage(), image);
        EXPECT_EQ(ReadWhole(file), before);
        Stop();
        Unmount();
        Eject();
    }
}

}  // namespace
}  // namespace packettest
