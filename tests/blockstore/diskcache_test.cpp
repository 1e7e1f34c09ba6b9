// The disk image cache: idle loading, reads on demand, write-through, the
// motor, and the generations that a reset begins.
#include <algorithm>
#include <cstring>

#include "host/timer_device.h"
#include "tests/blockstore/blockstore_fixture.h"

namespace blockstore_test {
namespace {

using namespace ombrel;

struct Step {
    UWORD result;
    long block;  // the block read, -1 for none
    bool operator==(const Step&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Step& s) { return out << "{" << s.result << "," << s.block << "}"; }

class DiskCacheTest : public BlockStoreTest {
protected:
    // One idle call and the block it read.
    Step IdleStep() {
        long before = drive().TotalReads();
        std::vector<long> reads(kBlocks);
        for (long b = 0; b < kBlocks; ++b) reads[b] = drive().Reads(b);
        UWORD result = LoadDisk();
        long read = -1;
        if (drive().TotalReads() != before) {
            EXPECT_EQ(drive().TotalReads(), before + 1);
            for (long b = 0; b < kBlocks; ++b)
                if (drive().Reads(b) != reads[b]) read = b;
        }
        return {result, read};
    }

    UBYTE* Get(int block) {
        UWORD ts = Block2TS(UWORD(block));
        return getblock_ts(UBYTE(ts >> 8), UBYTE(ts));
    }
};

TEST_F(DiskCacheTest, IdleLoadingGoesFromTheBamToTheEndThenFromTheStart) {
    std::vector<Step> expected;
    for (long b = 357; b < 683; ++b) expected.push_back({0, b});
    expected.push_back({0, -1});  // back to block 0
    for (long b = 0; b < 357; ++b) expected.push_back({0, b});
    expected.push_back({0, -1});  // and once more from block 0: nothing left
    expected.push_back({1, -1});
    expected.push_back({1, -1});

    std::vector<Step> steps;
    long motoroffs = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
        steps.push_back(IdleStep());
        if (i == expected.size() - 2) motoroffs = drive().MotorOffs();
    }
    EXPECT_EQ(steps, expected);
    EXPECT_EQ(motoroffs, 1);  // once, when loading finished
    EXPECT_EQ(drive().MotorOffs(), 1);
    EXPECT_EQ(loaddone, 1);
    for (int b = 0; b < kBlocks; ++b) ASSERT_EQ(BlockNumberIn(diskimage + b * 256), b);
}

TEST_F(DiskCacheTest, IdleLoadingWaitsForAVolumeAndCanBeSwitchedOff) {
    curdoslist = nullptr;
    EXPECT_EQ(IdleStep(), (Step{1, -1}));
    curdoslist = &entry_;
    autoscan = 0;
    ResetDisk();
    EXPECT_EQ(loaddone, 1);
    EXPECT_EQ(IdleStep(), (Step{1, -1}));
    autoscan = 1;
}

TEST_F(DiskCacheTest, AReadOnDemandMovesTheIdleCursor) {
    while (loadcursor < 400) IdleStep();
    ASSERT_EQ(drive().Reads(400), 1);
    UBYTE* slot = Get(100);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(BlockNumberIn(slot), 100);
    EXPECT_EQ(drive().Reads(100), 1);
    EXPECT_EQ(IdleStep(), (Step{0, 101}));
    // A block already read is served from memory, on demand and in idle time.
    EXPECT_EQ(Get(100), slot);
    EXPECT_EQ(drive().Reads(100), 1);
    EXPECT_EQ(IdleStep(), (Step{0, 102}));
}

TEST_F(DiskCacheTest, ABlockThatFailedInIdleTimeIsReadAgainWhenNeeded) {
    drive().FailReads(360, 1);
    for (int i = 0; i < 4; ++i) IdleStep();
    ASSERT_EQ(blockstate[360], -1);
    EXPECT_EQ(numsofterrors, 1);
    // The idle loader does not try it again.
    EXPECT_EQ(IdleStep(), (Step{0, 361}));
    // The access does, and gets the real block, without a requester.
    UBYTE* slot = getblock_ts(18, 3);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(BlockNumberIn(slot), 360);
    EXPECT_EQ(drive().Reads(360), 2);
    EXPECT_EQ(blockstate[360], 1);
    EXPECT_TRUE(host::RequestsShown().empty());
    EXPECT_EQ(numsofterrors, 1);
}

TEST_F(DiskCacheTest, AddressesOutsideTheDiskDoNoIo) {
    UBYTE data[256] = {};
    EXPECT_EQ(getblock_ts(35, 17), nullptr);
    EXPECT_EQ(getblock_ts(0, 0), nullptr);
    EXPECT_EQ(getblock_ts(36, 0), nullptr);
    EXPECT_EQ(getblock_ts(18, 19), nullptr);
    EXPECT_EQ(putblock_ts(0, 0, data), nullptr);
    EXPECT_EQ(putblock_ts(1, 21, data), nullptr);
    EXPECT_EQ(getputblock(683, 0), nullptr);
    EXPECT_EQ(getputblock(683, 1), nullptr);
    EXPECT_EQ(getputblock(0xFFFFFFFF, 0), nullptr);
    EXPECT_EQ(drive().TotalReads(), 0);
    EXPECT_EQ(drive().TotalWrites(), 0);
}

TEST_F(DiskCacheTest, AWriteIsTriedAgainUntilItLands) {
    UBYTE data[256];
    std::memset(data, 0xC3, sizeof data);
    drive().FailWrites(0, 2);
    UBYTE* slot = putblock_ts(1, 0, data);
    ASSERT_EQ(slot, diskimage);
    EXPECT_EQ(blockstate[0], 1);
    EXPECT_EQ(numsofterrors, 2);
    EXPECT_EQ(drive().Writes(0), 3);
    EXPECT_EQ(drive().Image()[0], 0xC3);
    // The raw writer too.
    drive().FailWrites(682, 1);
    std::memset(Get(682), 0x5A, 256);
    EXPECT_NE(getputblock(682, 1), nullptr);
    EXPECT_EQ(drive().Writes(682), 2);
    EXPECT_EQ(drive().Image()[682 * 256], 0x5A);
}

TEST_F(DiskCacheTest, AFailedWriteKeepsTheNewBytesInTheImage) {
    UBYTE data[256];
    std::memset(data, 0xC3, sizeof data);
    drive().FailWrites(0, -1);
    UBYTE* slot = putblock_ts(1, 0, data);
    ASSERT_EQ(slot, diskimage);
    EXPECT_EQ(std::memcmp(slot, data, 256), 0);
    EXPECT_EQ(blockstate[0], -1);
    EXPECT_EQ(numsofterrors, 10);
    EXPECT_EQ(drive().Writes(0), 10);  // as many attempts as a read gets
    EXPECT_EQ(drive().Image()[0], 0);  // the medium kept its old block
    // Reading it serves the new bytes without I/O or a question.
    EXPECT_EQ(getblock_ts(1, 0), slot);
    EXPECT_EQ(drive().Reads(0), 0);
    EXPECT_TRUE(host::RequestsShown().empty());
    // The next write goes through and makes the block valid again.
    drive().ClearFaults();
    EXPECT_EQ(putblock_ts(1, 0, slot), slot);
    EXPECT_EQ(blockstate[0], 1);
    EXPECT_EQ(drive().Image()[0], 0xC3);
}

TEST_F(DiskCacheTest, AnIgnoredBlockReadsAsZeros) {
    // Whatever the slot held before (an earlier disk) is not handed out.
    std::memset(diskimage + 100 * 256, 0xEE, 256);
    drive().FailReads(100, -1);
    AnswerWith({2});
    UBYTE* slot = Get(100);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(blockstate[100], -1);
    EXPECT_EQ(std::count(slot, slot + 256, 0), 256);
}

TEST_F(DiskCacheTest, RawBlockAccessReadsOnceAndWritesThroughWithoutReading) {
    UBYTE* slot = getputblock(682, 0);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(BlockNumberIn(slot), 682);
    EXPECT_EQ(drive().Reads(682), 1);
    slot[2] = 0x77;
    EXPECT_EQ(getputblock(682, 1), slot);
    EXPECT_EQ(drive().Writes(682), 1);
    EXPECT_EQ(drive().Reads(682), 1);
    EXPECT_EQ(drive().Image()[682 * 256 + 2], 0x77);
    // A block never read is written as the slot holds it, then served.
    EXPECT_NE(getputblock(5, 1), nullptr);
    EXPECT_EQ(drive().Writes(5), 1);
    EXPECT_EQ(drive().Reads(5), 0);
}

TEST_F(DiskCacheTest, MotorStopsOnlyWhenLoadedAndNoWriteBackIsDue) {
    MotorOff();
    EXPECT_EQ(drive().Updates(), 0);
    EXPECT_EQ(drive().MotorOffs(), 0);

    while (!loaddone) IdleStep();
    long motoroffs = drive().MotorOffs();

    // A write-back waiting on the timer keeps the drive going.
    host::UseTestClock();
    MsgPort* port = IExec->CreateMsgPort();
    auto* timer = reinterpret_cast<TimeRequest*>(IExec->CreateIORequest(port, sizeof(TimeRequest)));
    ASSERT_EQ(IExec->OpenDevice("timer.device", UNIT_VBLANK, &timer->tr_node, 0), 0);
    timer->tr_node.io_Command = TR_ADDREQUEST;
    timer->tr_time = {1, 0};
    IExec->SendIO(&timer->tr_node);
    UDStimer = timer;
    MotorOff();
    EXPECT_EQ(drive().Updates(), 0);
    EXPECT_EQ(drive().MotorOffs(), motoroffs);

    host::AdvanceClock(1000000);
    IExec->WaitIO(&timer->tr_node);
    MotorOff();
    EXPECT_EQ(drive().Updates(), 1);
    EXPECT_EQ(drive().MotorOffs(), motoroffs + 1);
    EXPECT_FALSE(drive().MotorOn());

    UDStimer = nullptr;
    IExec->CloseDevice(&timer->tr_node);
    IExec->DeleteIORequest(&timer->tr_node);
    IExec->DeleteMsgPort(port);
    host::UseRealClock();
}

TEST_F(DiskCacheTest, AResetStartsANewGeneration) {
    ASSERT_NE(Get(10), nullptr);
    ignoreall = 1;
    abortall = 1;
    // A disk change without a reset: nothing meant for the old disk reaches
    // the new one.
    std::vector<uint8_t> other = NumberedImage();
    other[10 * 256 + 2] = 0x11;
    ASSERT_EQ(drive().InsertBytes(other), "");
    drive().ResetCounters();
    UBYTE data[256] = {};
    putblock_ts(1, 11, data);
    EXPECT_EQ(blockstate[11], -1);
    EXPECT_EQ(drive().Image()[11 * 256 + 2], 0x5A);

    drive().SetProtected(true);
    ResetDisk();
    EXPECT_EQ(chgcount, drive().ChangeCount());
    EXPECT_NE(hardwprot, 0);
    EXPECT_EQ(ignoreall, 0);
    EXPECT_EQ(abortall, 0);
    EXPECT_EQ(loadcursor, 357);
    EXPECT_EQ(loaddone, 0);
    for (int b = 0; b < kBlocks; ++b) ASSERT_EQ(blockstate[b], 0);
    UBYTE* slot = Get(10);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot[2], 0x11);
}

}  // namespace
}  // namespace blockstore_test
