#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "format/format.h"
#include "tests/support/d64_image.h"
#include "volume/volume.h"

namespace ombrel {
namespace {

using testkit::BlockAddr;

// A fresh disk image built by the kit, with `bam` pointing at its BAM block
// and a volume current; the globals are put back afterwards.
class BamTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = {bam, curvolumenode, wprotected, interleave};
        bam = builder_.Block(18, 0);
        // The disk holds this map, as after an insertion.
        std::memcpy(diskbam, bam, kBlockSize);
        ReleaseHeldBlocks();
        curvolumenode = &node_;
        wprotected = 0;
        interleave = 6;
    }
    void TearDown() override {
        bam = saved_.bam;
        curvolumenode = saved_.node;
        wprotected = saved_.wprotected;
        interleave = saved_.interleave;
    }

    // Every sector outside track 18 used, except the given ones.
    void FreeOnly(const std::vector<BlockAddr>& sectors) {
        for (int t = 1; t <= kTracks; ++t) {
            if (t == kDirTrack) continue;
            for (int s = 0; s < testkit::SectorsOnTrack(t); ++s) builder_.MarkUsed(t, s);
        }
        for (BlockAddr b : sectors) builder_.MarkFree(b.track, b.sector);
    }

    std::vector<UBYTE> BamCopy() { return std::vector<UBYTE>(bam, bam + kBlockSize); }

    static BlockAddr Split(UWORD ts) { return {ts >> 8, ts & 0xFF}; }

    testkit::ImageBuilder builder_;
    VolumeNode node_{};

private:
    struct {
        UBYTE* bam;
        VolumeNode* node;
        LONG wprotected;
        UBYTE interleave;
    } saved_{};
};

std::vector<int> Tracks(int from, int to) {
    std::vector<int> tracks;
    for (int t = from;; t += from <= to ? 1 : -1) {
        tracks.push_back(t);
        if (t == to) break;
    }
    return tracks;
}

std::vector<int> Join(std::initializer_list<std::vector<int>> parts) {
    std::vector<int> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

TEST_F(BamTest, FeedingResultsBackFillsTrack17ThenOutwardThenTheOtherSide) {
    const std::vector<int> track17 = {6, 12, 18, 3, 9, 15, 0, 7, 13, 19, 4, 10, 16, 1, 8, 14, 20, 5, 11, 17, 2};
    const std::vector<int> track16start = {6, 12, 18, 3};

    std::vector<BlockAddr> got;
    BlockAddr at{17, 0};
    for (;;) {
        UWORD ts = AllocBlock(UBYTE(at.track), UBYTE(at.sector));
        if (ts == 0) break;
        at = Split(ts);
        got.push_back(at);
        ASSERT_LE(got.size(), 664u);
    }
    ASSERT_EQ(got.size(), 664u);
    for (size_t i = 0; i < track17.size(); ++i) EXPECT_EQ(got[i], (BlockAddr{17, track17[i]})) << i;
    for (size_t i = 0; i < track16start.size(); ++i)
        EXPECT_EQ(got[21 + i], (BlockAddr{16, track16start[i]})) << i;

    std::vector<int> order;
    std::set<BlockAddr> distinct(got.begin(), got.end());
    EXPECT_EQ(distinct.size(), got.size());
    for (BlockAddr b : got) {
        if (order.empty() || order.back() != b.track) order.push_back(b.track);
    }
    EXPECT_EQ(order, Join({Tracks(17, 1), Tracks(19, 35)}));

    // Full: no start finds anything, and the map is still consistent.
    for (int t : {1, 17, 18, 19, 35}) EXPECT_EQ(AllocBlock(UBYTE(t), 0), 0) << t;
    EXPECT_EQ(UsedBlocks(), 683);
    EXPECT_EQ(FreeBlocks(), 0);
    EXPECT_TRUE(testkit::CheckImage(builder_.image()).empty());
    EXPECT_EQ(testkit::CheckImageReport(builder_.image()).unowned, 664);
}

TEST_F(BamTest, TrackSearchOrderFromEachStart) {
    const struct {
        int start;
        std::vector<int> order;
    } cases[] = {
        {17, Join({Tracks(17, 1), Tracks(19, 35)})},
        {5, Join({Tracks(5, 1), Tracks(6, 17), Tracks(19, 35)})},
        {1, Join({Tracks(1, 17), Tracks(19, 35)})},
        {18, Join({Tracks(19, 35), Tracks(17, 1)})},
        {20, Join({Tracks(20, 35), {19}, Tracks(17, 1)})},
        {35, Join({{35}, Tracks(34, 19), Tracks(17, 1)})},
    };
    for (const auto& c : cases) {
        // One free sector per track: each call lands on the next track the
        // search reaches.
        std::vector<BlockAddr> free;
        for (int t = 1; t <= kTracks; ++t) {
            if (t != kDirTrack) free.push_back({t, 2});
        }
        FreeOnly(free);
        std::vector<int> order;
        for (UWORD ts; (ts = AllocBlock(UBYTE(c.start), 0)) != 0;) {
            order.push_back(ts >> 8);
            ASSERT_EQ(ts & 0xFF, 2);
            ASSERT_LE(order.size(), 34u);
        }
        EXPECT_EQ(order, c.order) << "from " << c.start;
    }
}

TEST_F(BamTest, SectorSearchWithinATrack) {
    const struct {
        int track, sector;             // arguments
        std::vector<BlockAddr> free;   // the only free sectors outside track 18
        BlockAddr want;
    } cases[] = {
        {17, 20, {}, {17, 5}},                               // (20 + 6) mod 21 on a fresh disk
        {35, 16, {}, {35, 5}},                               // (16 + 6) mod 17
        {17, 0, {{17, 7}, {17, 5}}, {17, 7}},                // 6 taken: the next one up
        {17, 10, {{17, 0}, {17, 15}}, {17, 0}},              // from 16 round past 20 to 0
        {17, 10, {{16, 6}, {16, 20}, {16, 0}}, {16, 6}},     // other tracks start at 6
        {16, 3, {{16, 8}, {15, 0}}, {16, 8}},
        {35, 0, {}, {35, 6}},
    };
    for (const auto& c : cases) {
        if (!c.free.empty()) FreeOnly(c.free);
        UWORD ts = AllocBlock(UBYTE(c.track), UBYTE(c.sector));
        EXPECT_EQ(Split(ts), c.want) << c.track << "/" << c.sector;
        EXPECT_FALSE(builder_.IsFree(c.want.track, c.want.sector));
        EXPECT_TRUE(testkit::CheckImage(builder_.image()).empty());
        // Back to a fresh map for the next case.
        builder_ = testkit::ImageBuilder();
        bam = builder_.Block(18, 0);
    }
}

TEST_F(BamTest, OnlyTrackOneFreeIsFoundFromTheFarEnd) {
    std::vector<BlockAddr> track1;
    for (int s = 0; s < 21; ++s) track1.push_back({1, s});
    FreeOnly(track1);
    EXPECT_EQ(Split(AllocBlock(35, 0)), (BlockAddr{1, 6}));
}

TEST_F(BamTest, FreeSectorsOnTrack18AreNeverAllocated) {
    FreeOnly({});
    for (int s = 0; s < 19; ++s) builder_.MarkFree(18, s);
    for (int t : {1, 17, 18, 19, 35}) {
        for (int s : {0, 5, 18}) EXPECT_EQ(AllocBlock(UBYTE(t), UBYTE(s)), 0) << t << "/" << s;
    }
    EXPECT_EQ(BamEntry(18), 0x13FFFF07u);
}

TEST_F(BamTest, StartOutsideTheDiskSearchesAsForANewFile) {
    for (int t : {0, 36, 200, 255}) {
        EXPECT_EQ(Split(AllocBlock(UBYTE(t), 3)), (BlockAddr{17, 6})) << t;
        FreeBlock(17, 6);
    }
}

TEST_F(BamTest, FreeBlockUndoesAllocBlockExactly) {
    for (int t : {1, 16, 17, 19, 24, 25, 30, 31, 35}) {
        std::vector<UBYTE> before = BamCopy();
        BlockAddr b = Split(AllocBlock(UBYTE(t), 0));
        ASSERT_EQ(b.track, t);
        EXPECT_NE(BamCopy(), before);
        FreeBlock(UBYTE(b.track), UBYTE(b.sector));
        EXPECT_EQ(BamCopy(), before) << t;
    }
}

// A block the disk still marks used may still be named by an entry or a
// chain on the disk: freed, it is not given out again until released.
TEST_F(BamTest, BlocksFreedWhileTheDiskMarksThemUsedAreHeldBack) {
    FreeOnly({{17, 6}, {17, 12}});
    builder_.MarkUsed(17, 0);
    std::memcpy(diskbam, bam, kBlockSize);  // 17/0 used on the disk
    FreeBlock(17, 0);
    EXPECT_TRUE(UsedOnDisk(17, 0));
    EXPECT_EQ(HeldBlocks(), 1);
    // Free in memory (counted free), but passed over: 17/6 and 17/12 come
    // first whatever the start, then nothing.
    EXPECT_EQ(Split(AllocBlock(17, 15)), (BlockAddr{17, 6}));
    EXPECT_EQ(Split(AllocBlock(17, 0)), (BlockAddr{17, 12}));
    EXPECT_EQ(AllocBlock(17, 0), 0);
    ReleaseHeldBlocks();
    EXPECT_EQ(Split(AllocBlock(17, 0)), (BlockAddr{17, 0}));
    // A block allocated and freed again while the disk marks it free is
    // no one's on the disk: it is given out at once.
    FreeBlock(17, 6);
    EXPECT_EQ(HeldBlocks(), 0);
    EXPECT_EQ(Split(AllocBlock(17, 0)), (BlockAddr{17, 6}));
}

TEST_F(BamTest, FreeBlockLeavesFreeAndMissingSectorsAlone) {
    const std::vector<UBYTE> fresh = BamCopy();
    const BlockAddr ignored[] = {{0, 0}, {36, 0}, {255, 0}, {1, 21}, {18, 19}, {24, 19}, {30, 18}, {35, 17},
                                 {17, 6}, {18, 5}};  // the last two are already free
    for (BlockAddr b : ignored) {
        FreeBlock(UBYTE(b.track), UBYTE(b.sector));
        EXPECT_EQ(BamCopy(), fresh) << b.track << "/" << b.sector;
    }
    // Track 18 is accepted like any other track.
    FreeBlock(18, 0);
    EXPECT_EQ(BamEntry(18), 0x12FDFF07u);
}

TEST_F(BamTest, NormalisationMasksAndRecounts) {
    const struct {
        int track;
        std::vector<UBYTE> stored;
        ULONG want;
    } cases[] = {
        {1, {21, 0xFF, 0xFF, 0xFF}, 0x15FFFF1F},
        {31, {0, 0xFF, 0xFF, 0xFF}, 0x11FFFF01},
        {18, {19, 0xFC, 0xFF, 0xFF}, 0x11FCFF07},
        {25, {0xFF, 0xFF, 0xFF, 0xFF}, 0x12FFFF03},
        {24, {3, 0x01, 0x00, 0x00}, 0x01010000},
        {5, {21, 0x00, 0x00, 0x00}, 0x00000000},
        {35, {0, 0x00, 0x00, 0xFE}, 0x00000000},
    };
    for (const auto& c : cases) {
        std::copy(c.stored.begin(), c.stored.end(), bam + 4 * c.track);
    }
    NormalizeBAM();
    for (const auto& c : cases) EXPECT_EQ(BamEntry(c.track), c.want) << c.track;
    EXPECT_EQ(BamEntry(2), 0x15FFFF1Fu);  // untouched tracks stay as they were
    EXPECT_TRUE(testkit::CheckImage(builder_.image()).empty());
    EXPECT_EQ(wprotected, 0);
}

TEST_F(BamTest, AnotherDosVersionMakesTheVolumeReadOnly) {
    const struct {
        UBYTE version;
        LONG before;
        LONG after;
    } cases[] = {
        {0x41, 0, 0},
        {0x42, 0, 1},
        {0x00, 0, 1},
        {0x41, 1, 1},  // the medium's protection is not lifted
    };
    for (const auto& c : cases) {
        bam[kBamVersion] = c.version;
        wprotected = c.before;
        NormalizeBAM();
        EXPECT_EQ(wprotected != 0, c.after != 0) << int(c.version);
    }
}

TEST_F(BamTest, UsedBlocksCountsTrack18AsUsed) {
    EXPECT_EQ(UsedBlocks(), 19);
    EXPECT_EQ(FreeBlocks(), 664);
    for (int i = 0; i < 5; ++i) AllocBlock(17, 0);
    builder_.MarkFree(18, 0);  // free sectors on track 18 do not change the count
    EXPECT_EQ(UsedBlocks(), 24);
    EXPECT_EQ(FreeBlocks(), 659);
    bam = nullptr;
    EXPECT_EQ(UsedBlocks(), 683);
}

TEST(Bam, CountBits) {
    const std::pair<ULONG, LONG> cases[] = {
        {0, 0}, {1, 1}, {0x80000000, 1}, {0xFFFFFFFF, 32}, {0x15FFFF1F, 24}, {0x00FFFF01, 17},
    };
    for (auto [word, bits] : cases) EXPECT_EQ(countbits(word), bits) << std::hex << word;
}

}  // namespace
}  // namespace ombrel
