// The ownership map on a table of disks: made by the programs that make
// them (cbmconvert's relative files, cc1541's loop files) or built byte by
// byte as GEOS lays its files out, and damaged ones.
#include "format/ownership.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/support/d64_image.h"
#include "tests/support/foreign_disks.h"

namespace ombrel {
namespace {

using Image = std::vector<uint8_t>;
using testkit::GeosDisk;
using testkit::LoopFilesFromCc1541;
using testkit::RelFromCbmconvert;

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

// A VLIR file whose index names its first record's chain (1/2, 1/3) a
// second time in place of its own second record: the BAM marks the four
// blocks the file really holds, and its entry says 4.
Image VlirRecordTwice() {
    testkit::ImageBuilder disk(GeosDisk(false));
    uint8_t* index = disk.Block(1, 1);
    index[6] = 1;
    index[7] = 2;
    disk.MarkFree(1, 4);
    disk.Entry(0)[kEntryBlocks] = 4;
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
        {"vlir index names a record twice", VlirRecordTwice,
         {{0, kStructureGeosVlir, 4, kDamageCrossLink, kOwnerNone, 0, 0}},
         {{1, 2, kRoleVlirRecord, 0}, {1, 3, kRoleVlirRecord, 0}, {1, 4, kRoleNone, kOwnerNone}}},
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
