// The ownership map on a table of disks: made by the programs that make
// them (cbmconvert's relative files, cc1541's loop files) or built byte by
// byte as GEOS lays its files out, and damaged ones.
#include "format/ownership.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/support/d64_image.h"

namespace ombrel {
namespace {

using Image = std::vector<uint8_t>;

// Blocks of an image; those in `bad` cannot be read.
struct ImageReader {
    const Image* image;
    std::set<LONG> bad;
};

const UBYTE* ReadImageBlock(void* context, UBYTE track, UBYTE sector) {
    auto* reader = static_cast<ImageReader*>(context);
    LONG block = TS2Block(track, sector);
    if (block < 0 || reader->bad.count(block)) return nullptr;
    return reader->image->data() + block * kBlockSize;
}

LONG B(int track, int sector) { return TS2Block(UBYTE(track), UBYTE(sector)); }

// Runs a program's command line in a folder of its own; the image it
// leaves there as "disk.d64".
Image RunTool(const std::string& script) {
    char folder[] = "/tmp/ownership-XXXXXX";
    if (!mkdtemp(folder)) throw std::runtime_error("no temporary folder");
    std::string command = "cd " + std::string(folder) + " && (" + script + ") >/dev/null 2>&1";
    int status = std::system(command.c_str());
    std::ifstream in(std::string(folder) + "/disk.d64", std::ios::binary);
    Image image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::system(("rm -rf " + std::string(folder)).c_str());
    if (status != 0 || image.size() != size_t(kImageSize)) throw std::runtime_error("tool failed: " + script);
    return image;
}

// A relative file of 20-byte records, written by cbmconvert from a PC64
// file as the program does it.
Image RelFromCbmconvert() {
    return RunTool(
        "cc1541 -n test -i yy disk.d64 && "
        "python3 -c \"import sys; h=b'C64File\\0'+b'records'+b'\\0'*9+b'\\0'+bytes([20]); "
        "open('records.r00','wb').write(h+bytes((i*7)&255 for i in range(6000)))\" && "
        "cbmconvert -D4 disk.d64 -p records.r00");
}

// Two files and a loop file on the first, as cc1541 -l writes it.
Image LoopFilesFromCc1541() {
    return RunTool(
        "head -c 1000 /dev/urandom > one.prg && head -c 300 /dev/urandom > two.prg && "
        "cc1541 -n test -i yy -f one -w one.prg -f two -w two.prg -f alias -l one disk.d64");
}

// Linked blocks holding pattern bytes, marked used; the last one holds 10 bytes.
void Chain(testkit::ImageBuilder& disk, const std::vector<testkit::BlockAddr>& blocks) {
    for (size_t i = 0; i < blocks.size(); ++i) {
        uint8_t* block = disk.Block(blocks[i].track, blocks[i].sector);
        std::memset(block, 0x5A, kBlockSize);
        if (i + 1 < blocks.size()) {
            block[0] = uint8_t(blocks[i + 1].track);
            block[1] = uint8_t(blocks[i + 1].sector);
        } else {
            block[0] = 0;
            block[1] = 11;
        }
        disk.MarkUsed(blocks[i].track, blocks[i].sector);
    }
}

void InfoBlock(testkit::ImageBuilder& disk, int track, int sector, uint8_t structure) {
    uint8_t* block = disk.Block(track, sector);
    std::memset(block, 0, kBlockSize);
    const uint8_t start[] = {0x00, 0xFF, 0x03, 0x15, 0xBF};
    std::memcpy(block, start, sizeof start);
    block[0x46] = structure;
    disk.MarkUsed(track, sector);
}

// The 30 bytes of a GEOS entry from its type byte on, at `slot`.
void GeosEntry(uint8_t* slot, uint8_t type, int track, int sector, int infotrack, int infosector,
               uint8_t structure, uint8_t geostype, int blocks, const char* name) {
    std::memset(slot + 2, 0, kEntrySize - 2);
    slot[kEntryType] = type;
    slot[kEntryTrack] = uint8_t(track);
    slot[kEntrySector] = uint8_t(sector);
    std::vector<uint8_t> field = testkit::ToPetscii(name);
    std::memcpy(slot + kEntryName, field.data(), kNameLength);
    slot[0x15] = uint8_t(infotrack);
    slot[0x16] = uint8_t(infosector);
    slot[0x17] = structure;
    slot[0x18] = geostype;
    slot[kEntryBlocks] = uint8_t(blocks);
    slot[kEntryBlocks + 1] = 0;
}

// A VLIR application (info 1/0, index 1/1, record 0 on 1/2-1/3, record 1
// empty, record 2 on 1/4), with or without the disk's GEOS signature; with
// it, a border block at 19/0 holding a sequential GEOS file (2/0-2/1,
// info 2/2).
Image GeosDisk(bool signature) {
    testkit::ImageBuilder disk;
    InfoBlock(disk, 1, 0, 1);
    uint8_t* index = disk.Block(1, 1);
    std::memset(index, 0, kBlockSize);
    const uint8_t pairs[] = {0x00, 0xFF, 1, 2, 0x00, 0xFF, 1, 4, 0x00, 0x00};
    std::memcpy(index, pairs, sizeof pairs);
    disk.MarkUsed(1, 1);
    Chain(disk, {{1, 2}, {1, 3}});
    Chain(disk, {{1, 4}});
    uint8_t entry[kEntrySize] = {};
    GeosEntry(entry, 0x83, 1, 1, 1, 0, 1, 6, 5, "app");
    disk.SetEntry(0, std::vector<uint8_t>(entry, entry + kEntrySize));
    if (signature) {
        uint8_t* bamblock = disk.Block(18, 0);
        std::memcpy(bamblock + 0xAD, "GEOS format V1.0", 16);
        bamblock[0xAB] = 19;
        bamblock[0xAC] = 0;
        uint8_t* border = disk.Block(19, 0);
        std::memset(border, 0, kBlockSize);
        border[1] = 0xFF;
        disk.MarkUsed(19, 0);
        InfoBlock(disk, 2, 2, 0);
        Chain(disk, {{2, 0}, {2, 1}});
        GeosEntry(border, 0x81, 2, 0, 2, 2, 0, 5, 3, "note");
    }
    return disk.image();
}

Image TwoFiles(testkit::ImageBuilder& disk) {
    disk.PlaceFile(0, "first", {{1, 0}, {1, 1}, {1, 2}});
    disk.PlaceFile(1, "second", {{2, 0}, {2, 1}});
    return disk.image();
}

Image ExactDuplicate() {
    testkit::ImageBuilder disk;
    TwoFiles(disk);
    uint8_t copy[kEntrySize];
    std::memcpy(copy, disk.Entry(0), kEntrySize);
    disk.SetEntry(2, std::vector<uint8_t>(copy, copy + kEntrySize));
    return disk.image();
}

Image DirectoryLoop() {
    testkit::ImageBuilder disk;
    TwoFiles(disk);
    disk.Block(18, 1)[0] = 18;
    disk.Block(18, 1)[1] = 1;
    return disk.image();
}

Image ChainLoop() {
    testkit::ImageBuilder disk;
    TwoFiles(disk);
    disk.Block(1, 2)[0] = 1;  // the last block links back to the second
    disk.Block(1, 2)[1] = 1;
    return disk.image();
}

Image CrossLink() {
    testkit::ImageBuilder disk;
    TwoFiles(disk);
    disk.Block(2, 0)[0] = 1;  // second's chain joins first's at its second block
    disk.Block(2, 0)[1] = 1;
    disk.MarkFree(2, 1);
    return disk.image();
}

Image FreeMarked() {
    testkit::ImageBuilder disk;
    TwoFiles(disk);
    disk.MarkFree(1, 1);
    disk.MarkFree(2, 0);
    return disk.image();
}

Image IntoDirectory() {
    testkit::ImageBuilder disk;
    TwoFiles(disk);
    disk.Block(2, 1)[0] = 18;  // second's last block links on into the directory
    disk.Block(2, 1)[1] = 1;
    return disk.image();
}

struct EntryCase {
    int index;
    UBYTE structure;
    UWORD blocks;
    UBYTE damage = 0;
    WORD aliasof = kOwnerNone;
    UBYTE duplicate = 0;
    WORD crosswith = kOwnerNone;
};

struct RoleCase {
    int track;
    int sector;
    UBYTE role;
    WORD entry;
};

struct DiskCase {
    const char* name;
    std::function<Image()> make;
    std::vector<EntryCase> entries;
    std::vector<RoleCase> roles;
    bool sound = true;  // what the BAM marks used is exactly what is owned
    int dirlength = 1;
    UBYTE dirend = kDirEndLink;
};

const std::vector<DiskCase>& Disks() {
    static const std::vector<DiskCase> disks = {
        {"rel from cbmconvert", RelFromCbmconvert, {{0, kStructureRelative, 25}}, {}},
        {"geos vlir and border", [] { return GeosDisk(true); },
         {{0, kStructureGeosVlir, 5}, {kBorderEntryBase, kStructureGeosSeq, 3}},
         {{1, 0, kRoleGeosInfo, 0}, {1, 1, kRoleVlirIndex, 0}, {1, 2, kRoleVlirRecord, 0},
          {1, 3, kRoleVlirRecord, 0}, {1, 4, kRoleVlirRecord, 0}, {19, 0, kRoleBorder, kOwnerDisk},
          {2, 0, kRoleChain, kBorderEntryBase}, {2, 2, kRoleGeosInfo, kBorderEntryBase}}},
        {"geos vlir on a plain disk", [] { return GeosDisk(false); }, {{0, kStructureGeosVlir, 5}},
         {{1, 4, kRoleVlirRecord, 0}}},
        {"cc1541 loop file", LoopFilesFromCc1541,
         {{0, kStructurePlain, 4}, {1, kStructurePlain, 2}, {2, kStructurePlain, 4, 0, 0, 0}}, {}},
        {"exact duplicate", ExactDuplicate,
         {{0, kStructurePlain, 3}, {1, kStructurePlain, 2}, {2, kStructurePlain, 3, 0, 0, 1}}, {}},
        {"directory links back to itself", DirectoryLoop, {{0, kStructurePlain, 3}, {1, kStructurePlain, 2}},
         {{18, 1, kRoleDirectory, kOwnerDisk}}, true, 1, kDirEndRepeat},
        {"chain loops", ChainLoop, {{0, kStructurePlain, 3, kDamageLoop}, {1, kStructurePlain, 2}}, {}},
        {"chains join partway", CrossLink,
         {{0, kStructurePlain, 3}, {1, kStructurePlain, 1, kDamageCrossLink, kOwnerNone, 0, 0}},
         {{1, 1, kRoleChain, 0}}, false},
        {"blocks marked free", FreeMarked, {{0, kStructurePlain, 3}, {1, kStructurePlain, 2}},
         {{1, 1, kRoleChain, 0}, {2, 0, kRoleChain, 1}}, false},
        {"chain runs into the directory", IntoDirectory,
         {{0, kStructurePlain, 3}, {1, kStructurePlain, 2, kDamageCrossLink, kOwnerNone, 0, kOwnerDisk}}, {}},
    };
    return disks;
}

class OwnershipDisks : public ::testing::TestWithParam<DiskCase> {};

TEST_P(OwnershipDisks, MapsEveryOwner) {
    const DiskCase& disk = GetParam();
    Image image = disk.make();
    ImageReader context{&image, {}};
    auto table = std::make_unique<Ownership>();
    MapDisk({ReadImageBlock, &context}, table.get());

    EXPECT_EQ(table->directory.length, disk.dirlength);
    EXPECT_EQ(table->directory.end, disk.dirend);
    EXPECT_FALSE(table->unknown);
    for (const EntryCase& want : disk.entries) {
        SCOPED_TRACE("entry " + std::to_string(want.index));
        const OwnedEntry& got = table->entries[want.index];
        EXPECT_EQ(got.structure, want.structure);
        EXPECT_EQ(got.blocks, want.blocks);
        EXPECT_EQ(got.damage, want.damage);
        EXPECT_EQ(got.aliasof, want.aliasof);
        EXPECT_EQ(got.duplicate, want.duplicate);
        EXPECT_EQ(got.crosswith, want.crosswith);
        // A sound entry's block count is what it owns, structures included.
        const UBYTE* raw = want.index >= kBorderEntryBase
                               ? table->borderbytes + (want.index - kBorderEntryBase) * kEntrySize
                               : table->dirbytes + want.index * kEntrySize;
        if (!want.damage) {
            EXPECT_EQ(EntryBlocks(raw), want.blocks);
        }
    }
    for (const RoleCase& want : disk.roles) {
        SCOPED_TRACE(std::to_string(want.track) + "/" + std::to_string(want.sector));
        const BlockOwner& got = table->blocks[B(want.track, want.sector)];
        EXPECT_EQ(got.role, want.role);
        EXPECT_EQ(got.entry, want.entry);
    }
    EXPECT_EQ(table->blocks[B(18, 0)].role, kRoleBam);
    if (disk.sound) {
        for (LONG block = 0; block < kBlocks; ++block) {
            EXPECT_EQ(BlockOwned(*table, block), table->blocks[block].bamused != 0) << "block " << block;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Disks, OwnershipDisks, ::testing::ValuesIn(Disks()),
                         [](const ::testing::TestParamInfo<DiskCase>& info) {
                             std::string name;
                             for (const char* c = info.param.name; *c; ++c) name += std::isalnum(*c) ? *c : '_';
                             return name;
                         });

// An unreadable block leaves the rest of its chain unknown: whatever the
// BAM marks used then counts as owned, and nothing marked free does.
TEST(Ownership, UnreadableBlockMakesUsedBlocksOwned) {
    testkit::ImageBuilder disk;
    Image image = TwoFiles(disk);
    ImageReader context{&image, {B(1, 1)}};
    auto table = std::make_unique<Ownership>();
    MapDisk({ReadImageBlock, &context}, table.get());
    EXPECT_TRUE(table->unknown);
    EXPECT_EQ(table->entries[0].damage, kDamageUnreadable);
    EXPECT_EQ(table->blocks[B(1, 2)].role, kRoleNone);
    EXPECT_TRUE(BlockOwned(*table, B(1, 2)));   // used in the BAM, beyond the bad block
    EXPECT_FALSE(BlockOwned(*table, B(3, 0)));  // free in the BAM
}

// The handler maps its table in memory, here one entry alone: the blocks
// it owns, and none of the disk's.
TEST(Ownership, MapsGivenEntries) {
    Image image = GeosDisk(false);
    ImageReader context{&image, {}};
    auto table = std::make_unique<Ownership>();
    const UBYTE* entry = image.data() + B(18, 1) * kBlockSize;
    MapEntries({ReadImageBlock, &context}, nullptr, entry, 1, nullptr, 0, table.get());
    std::set<LONG> owned;
    for (LONG block = 0; block < kBlocks; ++block) {
        if (table->blocks[block].role != kRoleNone) owned.insert(block);
    }
    EXPECT_EQ(owned, (std::set<LONG>{B(1, 0), B(1, 1), B(1, 2), B(1, 3), B(1, 4)}));
}

}  // namespace
}  // namespace ombrel
