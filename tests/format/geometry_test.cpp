/*
 * Checks the arithmetic that links track and sector pairs, block numbers 0 to 682 and the bytes
 * stored on a 35-track disk. Tables written out by hand cover the edges where the sectors per
 * track change, and a run over all blocks then holds the two conversions against each other and
 * against the test kit. The remaining tests compare the format template, the sector masks and the
 * entry's block count with their byte layout.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "format/format.h"
#include "tests/support/d64_image.h"

namespace ombrel {
namespace {

struct TsCase {
    int track;
    int sector;
    LONG block;
};

// Zones start at 17 * 21 = 357, 357 + 7 * 19 = 490 and 490 + 6 * 18 = 598. A pair outside the disk
// gives -1.
TEST(Geometry, TS2BlockAtZoneEdges) {
    const TsCase cases[] = {
        {1, 0, 0},      {1, 20, 20},    {1, 21, -1},    {2, 0, 21},     {17, 20, 356},
        {18, 0, 357},   {18, 1, 358},   {18, 18, 375},  {18, 19, -1},   {19, 0, 376},
        {24, 18, 489},  {24, 19, -1},   {25, 0, 490},   {30, 17, 597},  {30, 18, -1},
        {31, 0, 598},   {35, 16, 682},  {35, 17, -1},   {0, 0, -1},     {36, 0, -1},
        {128, 0, -1},   {255, 255, -1}, {1, 255, -1},
    };
    for (const TsCase& c : cases) {
        EXPECT_EQ(TS2Block(UBYTE(c.track), UBYTE(c.sector)), c.block) << c.track << "/" << c.sector;
    }
}

// Zero can mean "no such block" because tracks start at 1, so a valid pair has a nonzero high
// byte.
TEST(Geometry, Block2TSAtZoneEdgesAndBeyond) {
    const struct {
        UWORD block;
        UWORD ts;
    } cases[] = {
        {0, 0x0100},   {20, 0x0114},  {21, 0x0200},  {356, 0x1114}, {357, 0x1200}, {375, 0x1212},
        {376, 0x1300}, {489, 0x1812}, {490, 0x1900}, {597, 0x1E11}, {598, 0x1F00}, {682, 0x2310},
        {683, 0},      {1000, 0},     {0xFFFF, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(Block2TS(c.block), c.ts) << c.block;
}

TEST(Geometry, Block2TSInvertsTS2BlockAndAgreesWithTheKit) {
    for (int block = 0; block < kBlocks; ++block) {
        UWORD ts = Block2TS(UWORD(block));
        int track = ts >> 8, sector = ts & 0xFF;
        ASSERT_EQ(TS2Block(UBYTE(track), UBYTE(sector)), block);
        ASSERT_EQ(testkit::BlockNumber(track, sector), block);
    }
}

TEST(Geometry, SectorsOnTrackByZoneAndOutside) {
    const struct {
        int track;
        WORD sectors;
    } cases[] = {
        {0, 0},   {1, 21},  {17, 21}, {18, 19}, {24, 19},  {25, 18},  {30, 18},
        {31, 17}, {35, 17}, {36, 0},  {127, 0}, {128, 0},  {200, 0},  {255, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(SectorsOnTrack(UBYTE(c.track)), c.sectors) << c.track;
}

TEST(Geometry, FormatTemplateIsAFreshDiskWithTheTemplateName) {
    std::vector<uint8_t> blank = testkit::BlankImage("xxxxxxxxxxxxxxxx", "yy");
    EXPECT_EQ(std::memcmp(formatbam, blank.data() + testkit::Ts2Offset(18, 0), 256), 0);

    int free = 0;
    for (int t = 1; t <= kTracks; ++t) {
        if (t != kDirTrack) free += formatbam[4 * t];
    }
    EXPECT_EQ(free, 664);
    // Of 19 sectors, the BAM and the first directory sector are taken.
    EXPECT_EQ(formatbam[4 * kDirTrack], 17);
}

TEST(Geometry, SectorMaskFollowsTheBitmapBytes) {
    // Sector s is bit s % 8 of bitmap byte s / 8, which is entry byte 1 + s / 8.
    for (int s = 0; s < 21; ++s) {
        UBYTE entry[4] = {0, 0, 0, 0};
        entry[1 + s / 8] = UBYTE(1 << (s % 8));
        // The count byte is left out: sector 0 gives 0x010000, sector 20 gives 0x000010.
        ULONG word = ULONG(entry[1]) << 16 | ULONG(entry[2]) << 8 | entry[3];
        EXPECT_EQ(sectormask[s], word) << s;
    }
}

TEST(Geometry, EntryBlocksIsLittleEndian) {
    UBYTE entry[kEntrySize] = {};
    entry[kEntryBlocks] = 0x34;
    entry[kEntryBlocks + 1] = 0x02;
    EXPECT_EQ(EntryBlocks(entry), 0x0234);
    SetEntryBlocks(entry, 0xABCD);
    EXPECT_EQ(entry[kEntryBlocks], 0xCD);
    EXPECT_EQ(entry[kEntryBlocks + 1], 0xAB);
    EXPECT_EQ(entry[kEntryBlocks - 1], 0);
}

}  // namespace
}  // namespace ombrel
