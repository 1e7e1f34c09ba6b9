// Opening, creating, truncating, reading, writing, seeking and closing
// files through real packets, checked against the disk the drive holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include "host/dos_list.h"
#include "host/requester.h"
#include "tests/packets/packet_kit.h"
#include "tools/checker/d64_check.h"

namespace packettest {
namespace {

using testkit::CheckImage;
using testkit::ListDirectory;

TEST_F(PacketTest, CreationAppendsAnEmptyFileOnTrack17) {
    StartOn(testkit::BlankImage("work"));
    FileHandle* fh = dos().Open("new", ACTION_FINDOUTPUT);
    ASSERT_NE(fh, nullptr);
    const ombrel::FileState* state = StateOf(fh);
    EXPECT_EQ(state->size, 0u);
    EXPECT_EQ(state->pos, 0u);
    EXPECT_EQ(fh->fh_Interactive, 0);
    EXPECT_EQ(state->firsttrack, 17);
    EXPECT_EQ(state->firstsector, 6);
    auto image = DiskImage();
    EXPECT_EQ(BlockIn(image, 17, 6)[0], 0);
    EXPECT_EQ(BlockIn(image, 17, 6)[1], 1);
    EXPECT_TRUE(DiskNames(image).empty());  // the entry waits for the write-back
    WriteBackNow();
    auto entries = ListDirectory(DiskImage());
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries[0].name, "new");
    EXPECT_EQ(entries[0].type, 0x82);
    EXPECT_EQ(entries[0].blocks, 1);
    EXPECT_EQ(entries[0].first, (testkit::BlockAddr{17, 6}));
    EXPECT_TRUE(dos().Close(fh));
    WriteBackNow();
    EXPECT_EQ(CheckImage(DiskImage()), std::vector<std::string>{});
}

TEST_F(PacketTest, OneByteMoreThanABlockLinksASecondBlock) {
    StartOn(testkit::BlankImage("work"));
    FileHandle* fh = dos().Open("f", ACTION_FINDOUTPUT);
    ASSERT_NE(fh, nullptr);
    auto data = Pattern(255);
    ASSERT_EQ(dos().Write(fh, data.data(), 254), 254);
    const ombrel::FileState* state = StateOf(fh);
    EXPECT_EQ(state->blocks, 1);
    EXPECT_EQ(state->offset, 254);
    auto image = DiskImage();
    EXPECT_EQ(BlockIn(image, 17, 6)[0], 0);
    EXPECT_EQ(BlockIn(image, 17, 6)[1], 255);

    ASSERT_EQ(dos().Write(fh, data.data() + 254, 1), 1);
    EXPECT_EQ(state->blocks, 2);
    EXPECT_EQ(state->size, 255u);
    image = DiskImage();
    const uint8_t* first = BlockIn(image, 17, 6);
    ASSERT_NE(first[0], 0);
    const uint8_t* second = BlockIn(image, first[0], first[1]);
    EXPECT_EQ(second[0], 0);
    EXPECT_EQ(second[1], 2);
    EXPECT_EQ(second[2], data[254]);
    EXPECT_TRUE(dos().Close(fh));
    WriteBackNow();
    image = DiskImage();
    EXPECT_EQ(CheckImage(image), std::vector<std::string>{});
    EXPECT_EQ(testkit::ReadFile(image, "f"), data);
}

// A block the disk does not take, however often it is tried, ends the
// write with 296 and takes that step back, so writing the same bytes again
// once the disk takes blocks completes the file; the disk never holds a
// link into a block that was not written. A new block is claimed in the
// BAM on the disk first only when the file's entry may be there already.
TEST_F(PacketTest, AWriteTheDiskRefusesIsReportedAndCanBeRepeated) {
    struct Case {
        const char* what;
        size_t before;      // bytes in the file when the fault is armed
        bool writtenback;   // its entry went to the disk before
        long failing;       // which of the next device writes fails
        size_t length;      // bytes of the write that meets it
    };
    const Case cases[] = {
        {"a block of the file written over", 10, false, 1, 5},
        {"the map that claims the new block", 254, true, 1, 1},
        {"the new block at the end", 254, true, 2, 1},
        {"the link to the new block", 254, true, 3, 1},
        {"the new block of a file on no disk yet", 254, false, 1, 1},
        {"the link to it", 254, false, 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StartOn(testkit::BlankImage("work"));
        auto data = Pattern(c.before + c.length);
        FileHandle* fh = dos().Open("f", ACTION_FINDOUTPUT);
        ASSERT_NE(fh, nullptr);
        ASSERT_EQ(dos().Write(fh, data.data(), c.before), SIPTR(c.before));
        if (c.writtenback) WriteBackNow();
        const UWORD blocks = StateOf(fh)->blocks;
        const long used = UsedBlocks();
        host::Drive(0).FailWriteNumber(c.failing, true);
        EXPECT_EQ(dos().Write(fh, data.data() + c.before, c.length), 0);
        EXPECT_EQ(dos().LastError(), ERROR_BLOCK_UNAVAILABLE);
        EXPECT_EQ(StateOf(fh)->pos, c.before);
        EXPECT_EQ(StateOf(fh)->size, c.before);
        EXPECT_EQ(StateOf(fh)->blocks, blocks);
        EXPECT_EQ(UsedBlocks(), used);
        host::Drive(0).ClearFaults();
        EXPECT_EQ(dos().Write(fh, data.data() + c.before, c.length), SIPTR(c.length));
        EXPECT_TRUE(dos().Close(fh));
        WriteBackNow();
        auto image = DiskImage();
        EXPECT_EQ(CheckImage(image), std::vector<std::string>{});
        EXPECT_EQ(testkit::ReadFile(image, "f"), data);
        Stop();
    }
}

TEST_F(PacketTest, CloseUpdatesTheLiveEntryNotADeletedOneOfTheSameBlock) {
    StartOn(testkit::BlankImage("work"));
    WriteWhole("old", Pattern(10));
    ASSERT_TRUE(dos().Delete("old"));
    // The freed block is the first one handed out again.
    FileHandle* fh = dos().Open("new", ACTION_FINDOUTPUT);
    ASSERT_NE(fh, nullptr);
    EXPECT_EQ(StateOf(fh)->firsttrack, 17);
    EXPECT_EQ(StateOf(fh)->firstsector, 6);
    auto data = Pattern(300);
    ASSERT_EQ(dos().Write(fh, data.data(), SIPTR(data.size())), SIPTR(data.size()));
    EXPECT_TRUE(dos().Close(fh));
    WriteBackNow();
    auto entries = ListDirectory(DiskImage());
    ASSERT_GE(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, "old");
    EXPECT_EQ(entries[0].type, 0);
    EXPECT_EQ(entries[0].blocks, 1);
    EXPECT_EQ(entries[1].name, "new");
    EXPECT_EQ(entries[1].type, 0x82);
    EXPECT_EQ(entries[1].blocks, 2);
}

TEST_F(PacketTest, ReadingStopsAtTheEnd) {
    testkit::ImageBuilder disk(testkit::BlankImage("work"));
    auto data = Pattern(300);
    disk.AddFile("three", data);
    StartOn(disk.image());
    FileHandle* fh = dos().Open("three", ACTION_FINDINPUT);
    ASSERT_NE(fh, nullptr);
    std::vector<uint8_t> buffer(1000);
    ASSERT_EQ(dos().Read(fh, buffer.data(), 1000), 300);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), buffer.begin()));
    EXPECT_EQ(dos().Read(fh, buffer.data(), 1000), 0);
    EXPECT_TRUE(dos().Close(fh));
}

TEST_F(PacketTest, SeekingWalksTheChain) {
    testkit::ImageBuilder disk(testkit::BlankImage("work"));
    auto data = Pattern(1000);
    auto chain = disk.AddFile("big", data);
    StartOn(disk.image());
    FileHandle* fh = dos().Open("big", ACTION_FINDINPUT);
    ASSERT_NE(fh, nullptr);
    const ombrel::FileState* state = StateOf(fh);

    EXPECT_EQ(dos().Seek(fh, 0, OFFSET_END), 0);
    EXPECT_EQ(dos().LastError(), ERROR_SEEK_ERROR);  // carried by a success too
    EXPECT_EQ(state->pos, 1000u);

    struct Bad {
        SIPTR offset;
        LONG mode;
    };
    for (Bad bad : {Bad{1, OFFSET_CURRENT}, Bad{0, 2}, Bad{-1, OFFSET_BEGINNING}, Bad{1001, OFFSET_BEGINNING},
                    Bad{-1001, OFFSET_END}}) {
        SCOPED_TRACE(std::to_string(bad.offset) + " mode " + std::to_string(bad.mode));
        EXPECT_EQ(dos().Seek(fh, bad.offset, bad.mode), -1);
        EXPECT_EQ(dos().LastError(), ERROR_SEEK_ERROR);
        EXPECT_EQ(state->pos, 1000u);
    }

    EXPECT_EQ(dos().Seek(fh, 300, OFFSET_BEGINNING), 1000);
    EXPECT_EQ(state->pos, 300u);
    EXPECT_EQ(state->offset, 46);
    EXPECT_EQ(state->track, chain[1].track);
    EXPECT_EQ(state->sector, chain[1].sector);
    uint8_t bytes[10];
    ASSERT_EQ(dos().Read(fh, bytes, 10), 10);
    EXPECT_TRUE(std::equal(bytes, bytes + 10, data.begin() + 300));

    EXPECT_EQ(dos().Seek(fh, 400, OFFSET_CURRENT), 310);
    EXPECT_EQ(state->track, chain[2].track);
    ASSERT_EQ(dos().Read(fh, bytes, 10), 10);
    EXPECT_TRUE(std::equal(bytes, bytes + 10, data.begin() + 710));
    EXPECT_TRUE(dos().Close(fh));
}

TEST_F(PacketTest, UpdateOverwritesTheStartWithoutShortening) {
    testkit::ImageBuilder disk(testkit::BlankImage("work"));
    auto data = Pattern(100);
    disk.AddFile("text", data);
    StartOn(disk.image());
    FileHandle* fh = dos().Open("text", ACTION_FINDUPDATE);
    ASSERT_NE(fh, nullptr);
    auto fresh = Pattern(10, 99);
    ASSERT_EQ(dos().Write(fh, fresh.data(), 10), 10);
    EXPECT_TRUE(dos().Close(fh));
    std::copy(fresh.begin(), fresh.end(), data.begin());
    EXPECT_EQ(ReadWhole("text"), data);
    WriteBackNow();
    EXPECT_EQ(testkit::ReadFile(DiskImage(), "text"), data);
}

TEST_F(PacketTest, SharedReadersExcludeAWriter) {
    testkit::ImageBuilder disk(testkit::BlankImage("work"));
    disk.AddFile("doc", Pattern(500));
    StartOn(disk.image());
    FileHandle* first = dos().Open("doc", ACTION_FINDINPUT);
    FileHandle* second = dos().Open("doc", ACTION_FINDINPUT);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    for (LONG action : {ACTION_FINDUPDATE, ACTION_FINDOUTPUT}) {
        SCOPED_TRACE(action);
        EXPECT_EQ(dos().Open("doc", action), nullptr);
        EXPECT_EQ(dos().LastError(), ERROR_OBJECT_IN_USE);
    }
    EXPECT_TRUE(dos().Close(first));
    EXPECT_TRUE(dos().Close(second));
    FileHandle* writer = dos().Open("doc", ACTION_FINDUPDATE);
    ASSERT_NE(writer, nullptr);
    EXPECT_EQ(dos().Open("doc", ACTION_FINDINPUT), nullptr);
    EXPECT_EQ(dos().LastError(), ERROR_OBJECT_IN_USE);
    EXPECT_TRUE(dos().Close(writer));
    WriteBackNow();
    // Nothing was created by the refused opens.
    EXPECT_EQ(DiskNames(DiskImage()), std::vector<std::string>{"doc"});
}

TEST_F(PacketTest, FailedOpensCreateNothing) {
    testkit::ImageBuilder disk(testkit::BlankImage("work"));
    disk.AddFile("doc", Pattern(10));
    StartOn(disk.image());
    struct Case {
        const char* name;
        LONG action;
        LONG error;
    };
    const Case cases[] = {
        {"a/b", ACTION_FINDINPUT, ERROR_INVALID_COMPONENT_NAME},
        {"a/b", ACTION_FINDUPDATE, ERROR_INVALID_COMPONENT_NAME},
        {"work:x/", ACTION_FINDOUTPUT, ERROR_INVALID_COMPONENT_NAME},
        {"missing", ACTION_FINDINPUT, ERROR_OBJECT_NOT_FOUND},
        {"work:", ACTION_FINDINPUT, ERROR_OBJECT_WRONG_TYPE},
        {"work:", ACTION_FINDOUTPUT, ERROR_OBJECT_WRONG_TYPE},
        {"", ACTION_FINDUPDATE, ERROR_OBJECT_WRONG_TYPE},
    };
    long used = UsedBlocks();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ' ' + std::to_string(c.action));
        EXPECT_EQ(dos().Open(c.name, c.action), nullptr);
        EXPECT_EQ(dos().LastError(), c.error);
    }
    // Held exclusively: a second exclusive open is refused and adds nothing.
    FileHandle* holder = dos().Open("doc", ACTION_FINDUPDATE);
    ASSERT_NE(holder, nullptr);
    EXPECT_EQ(dos().Open("doc", ACTION_FINDOUTPUT), nullptr);
    EXPECT_EQ(dos().LastError(), ERROR_OBJECT_IN_USE);
    EXPECT_TRUE(dos().Close(holder));
    EXPECT_EQ(UsedBlocks(), used);
    EXPECT_EQ(Walk(), std::vector<std::string>{"doc"});
}

// The open's one write is the file's first block: an empty block for a new
// file, the old first block cut off from its chain for a truncation. When
// the disk refuses it, the open fails and the file, the entries and the
// allocation map stay as they were, in memory and on the disk.
TEST_F(PacketTest, AnOpenWhoseFirstBlockTheDiskRefusesFails) {
    testkit::ImageBuilder disk(testkit::BlankImage("work"));
    disk.AddFile("three", Pattern(600));
    for (const char* name : {"new", "three"}) {
        SCOPED_TRACE(name);
        StartOn(disk.image());
        const long used = UsedBlocks();
        drive().FailWriteNumber(1, true);
        EXPECT_EQ(dos().Open(name, ACTION_FINDOUTPUT), nullptr);
        EXPECT_EQ(dos().LastError(), ERROR_BLOCK_UNAVAILABLE);
        drive().ClearFaults();
        EXPECT_EQ(UsedBlocks(), used);
        EXPECT_EQ(Walk(), std::vector<std::string>{"three"});
        EXPECT_EQ(ReadWhole("three"), Pattern(600));
        // Not left locked: it can be opened for writing again.
        FileHandle* again = dos().Open("three", ACTION_FINDUPDATE);
        ASSERT_NE(again, nullptr);
        EXPECT_TRUE(dos().Close(again));
        WriteWhole("later", Pattern(10));
        WriteBackNow();
        auto image = DiskImage();
        EXPECT_EQ(CheckImage(image), std::vector<std::string>{});
        EXPECT_EQ(DiskNames(image), (std::vector<std::string>{"three", "later"}));
        EXPECT_EQ(testkit::ReadFile(image, "three"), Pattern(600));
        Stop();
    }
}

// A file whose block the user gave up reading ("Abort All") is not a
// missing file: the lookup fails, and an exclusive open creates no second
// file of the same name beside it.
TEST_F(PacketTest, ALookupTheUserAbortedFailsAndCreatesNothing) {
    testkit::ImageBuilder disk(testkit::BlankImage("work"));
    auto chain = disk.AddFile("doc", Pattern(600));
    drive().FailReads(BlockOf(chain[1].track, chain[1].sector), -1);
    StartOn(disk.image());
    for (LONG action : {ACTION_FINDOUTPUT, ACTION_FINDUPDATE}) {
        SCOPED_TRACE(action);
        EXPECT_EQ(dos().Open("doc", action), nullptr);
        EXPECT_EQ(dos().LastError(), ERROR_BLOCK_UNAVAILABLE);
    }
    EXPECT_EQ(dos().Lock("doc"), 0);
    EXPECT_EQ(dos().LastError(), ERROR_BLOCK_UNAVAILABLE);
    EXPECT_EQ(host::RequestsShown().size(), 1u);
    drive().ClearFaults();
    AdvanceSeconds(1);
    EXPECT_EQ(DiskImage(), disk.image());
}

TEST_F(PacketTest, ListingAndOptCannotBeWrittenNorBecomeFiles) {
    StartOn(testkit::BlankImage("work"));
    const std::vector<uint8_t> before = DiskImage();
    FileHandle* listing = dos().Open("$", ACTION_FINDINPUT);
    ASSERT_NE(listing, nullptr);
    uint8_t byte = 'x';
    EXPECT_EQ(dos().Write(listing, &byte, 1), 0);
    EXPECT_TRUE(dos().Close(listing));

    // A file made under such a name would be reached by no lookup.
    for (const char* name : {"$", "$OPT"}) {
        for (LONG action : {ACTION_FINDOUTPUT, ACTION_FINDUPDATE}) {
            SCOPED_TRACE(std::string(name) + ' ' + std::to_string(action));
            EXPECT_EQ(dos().Open(name, action), nullptr);
            EXPECT_EQ(dos().LastError(), ERROR_WRITE_PROTECTED);
        }
    }
    BPTR lock = dos().Lock("$");
    EXPECT_EQ(LockAt(lock)->fl_Key, 0x10000);
    dos().UnLock(lock);
    AdvanceSeconds(1);
    EXPECT_EQ(Walk(), std::vector<std::string>{});
    EXPECT_EQ(DiskImage(), before);
}

TEST_F(PacketTest, ReadOnlyVolumeOpensButDoesNotChange) {
    testkit::ImageBuilder disk(testkit::BlankImage("work"));
    auto data = Pattern(600);
    disk.AddFile("keep", data);
    StartOn(disk.image(), /*readOnly=*/true);
    EXPECT_EQ(dos().Open("new", ACTION_FINDOUTPUT), nullptr);
    EXPECT_EQ(dos().LastError(), ERROR_DISK_WRITE_PROTECTED);

    for (LONG action : {ACTION_FINDOUTPUT, ACTION_FINDUPDATE}) {
        SCOPED_TRACE(action);
        FileHandle* fh = dos().Open("keep", action);
        ASSERT_NE(fh, nullptr);
        EXPECT_EQ(dos().LastError(), action == ACTION_FINDOUTPUT ? ERROR_DISK_WRITE_PROTECTED : 0);
        EXPECT_EQ(StateOf(fh)->size, 600u);
        EXPECT_EQ(dos().Write(fh, data.data(), 10), -1);
        EXPECT_EQ(dos().LastError(), ERROR_DISK_WRITE_PROTECTED);
        EXPECT_TRUE(dos().Close(fh));
    }
    EXPECT_EQ(ReadWhole("keep"), data);
    EXPECT_EQ(DiskImage(), disk.image());
}

TEST_F(PacketTest, TruncationFreesTheTailAndTheCloseRecordsIt) {
    testkit::ImageBuilder disk(testkit::BlankImage("work"));
    disk.AddFile("three", Pattern(600));
    StartOn(disk.image());
    long used = UsedBlocks();
    FileHandle* fh = dos().Open("three", ACTION_FINDOUTPUT);
    ASSERT_NE(fh, nullptr);
    EXPECT_EQ(StateOf(fh)->size, 0u);
    EXPECT_EQ(StateOf(fh)->blocks, 1);
    EXPECT_EQ(UsedBlocks(), used - 2);
    EXPECT_TRUE(dos().Close(fh));
    WriteBackNow();
    auto image = DiskImage();
    EXPECT_EQ(CheckImage(image), std::vector<std::string>{});
    EXPECT_TRUE(testkit::ReadFile(image, "three").empty());
}

TEST_F(PacketTest, RewritingToTheOldLengthStillWritesTheMapBack) {
    testkit::ImageBuilder disk(testkit::BlankImage("work"));
    disk.AddFile("same", Pattern(600));
    StartOn(disk.image());
    auto fresh = Pattern(600, 42);
    WriteWhole("same", fresh);
    WriteBackNow();
    auto image = DiskImage();
    EXPECT_EQ(CheckImage(image), std::vector<std::string>{});
    EXPECT_EQ(testkit::ReadFile(image, "same"), fresh);
}

// A write that grows a file by many blocks: every block the write fills
// is written once, with its final link, the block it started in too. When
// the file's entry may be on the disk, the BAM there takes all the new
// blocks in one write before the first link to them, so the disk never has
// the file's chain run through free blocks; a file whose entry is on no
// disk yet is reached by nothing there, and its blocks wait for the
// write-back's BAM.
TEST_F(PacketTest, AGrowingWriteClaimsItsBlocksOnceAndWritesEachBlockOnce) {
    struct Case {
        const char* what;
        size_t before;     // bytes in the file before the write (0: it is created)
        bool writtenback;  // a created file's entry went to the disk before the write
        size_t length;     // bytes of the write
        long claims;       // BAM writes of the write
    };
    const Case cases[] = {
        {"a file on the disk grows by twenty blocks", 300, false, 20 * 254, 1},
        {"its last block is full", 254, false, 3 * 254, 1},
        {"a new file of fifteen blocks", 0, false, 3800, 0},
        {"a new file whose entry was written back", 0, true, 3800, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testkit::ImageBuilder disk(testkit::BlankImage("work"));
        if (c.before) disk.AddFile("log", Pattern(c.before));
        StartOn(disk.image());
        FileHandle* fh = dos().Open("log", c.before ? ACTION_FINDUPDATE : ACTION_FINDOUTPUT);
        ASSERT_NE(fh, nullptr);
        if (c.writtenback) WriteBackNow();
        ASSERT_EQ(dos().Seek(fh, 0, OFFSET_END), 0);
        drive().ResetCounters();
        const long oldlast = BlockOf(StateOf(fh)->track, StateOf(fh)->sector);
        std::vector<host::DiskDrive::WrittenBlock> taken;
        drive().RecordWrites(&taken);
        auto more = Pattern(c.length, 7);
        EXPECT_EQ(dos().Write(fh, more.data(), SIPTR(more.size())), SIPTR(more.size()));
        drive().RecordWrites(nullptr);
        // The new blocks reach the drive in the order they lie on the disk,
        // so that neighbours can go out together; the block that links the
        // file to them goes last.
        std::vector<long> order;
        for (const auto& write : taken)
            if (write.block != BlockOf(18, 0)) order.push_back(write.block);
        ASSERT_FALSE(order.empty());
        EXPECT_EQ(order.back(), oldlast);
        EXPECT_TRUE(std::is_sorted(order.begin(), order.end() - 1)) << ::testing::PrintToString(order);
        auto image = DiskImage();
        d64check::Report safe = d64check::Check(image, d64check::Mode::kSafe);
        EXPECT_TRUE(safe.ok()) << ::testing::PrintToString(safe.problems);
        // Blocks wholly before the write are not written; every later one
        // of the chain is written once.
        const size_t untouched = c.before ? (c.before - 1) / 254 : 0;
        int track = StateOf(fh)->firsttrack, sector = StateOf(fh)->firstsector;
        long chained = 0;
        for (size_t i = 0; track != 0; ++i, ++chained) {
            SCOPED_TRACE(testing::Message() << "block " << i << " at " << track << "/" << sector);
            EXPECT_EQ(drive().Writes(BlockOf(track, sector)), i < untouched ? 0 : 1);
            const uint8_t* block = BlockIn(image, track, sector);
            track = block[0];
            sector = block[1];
        }
        EXPECT_EQ(chained, StateOf(fh)->blocks);
        EXPECT_EQ(drive().Writes(BlockOf(18, 0)), c.claims);
        EXPECT_EQ(drive().TotalWrites(), chained - long(untouched) + c.claims);
        EXPECT_TRUE(dos().Close(fh));
        WriteBackNow();
        image = DiskImage();
        EXPECT_EQ(CheckImage(image), std::vector<std::string>{});
        auto whole = Pattern(c.before);
        whole.insert(whole.end(), more.begin(), more.end());
        EXPECT_EQ(testkit::ReadFile(image, "log"), whole);
        Stop();
    }
}

// A new block the disk refuses ends the file's chain at the block before
// it: the answer counts the bytes that chain holds, and the rest written
// again once the disk takes blocks completes the file.
TEST_F(PacketTest, ARefusedNewBlockEndsTheChainBeforeIt) {
    struct Case {
        const char* what;
        int track, sector;  // the refused block: the allocator's second and third after 17/6
        size_t counted;     // bytes the refused write answers
        UWORD blocks;
    };
    const Case cases[] = {
        {"the first new block", 17, 12, 254, 1},
        {"a new block after another", 17, 18, 2 * 254, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StartOn(testkit::BlankImage("work"));
        FileHandle* fh = dos().Open("f", ACTION_FINDOUTPUT);
        ASSERT_NE(fh, nullptr);
        auto data = Pattern(4 * 254 + 10);
        drive().FailWrites(BlockOf(c.track, c.sector), -1);
        EXPECT_EQ(dos().Write(fh, data.data(), SIPTR(data.size())), SIPTR(c.counted));
        EXPECT_EQ(dos().LastError(), ERROR_BLOCK_UNAVAILABLE);
        EXPECT_EQ(StateOf(fh)->size, c.counted);
        EXPECT_EQ(StateOf(fh)->blocks, c.blocks);
        auto image = DiskImage();
        d64check::Report safe = d64check::Check(image, d64check::Mode::kSafe);
        EXPECT_TRUE(safe.ok()) << ::testing::PrintToString(safe.problems);
        auto chain = testkit::ReadChain(image, testkit::BlockAddr{17, 6});
        EXPECT_EQ(chain, std::vector<uint8_t>(data.begin(), data.begin() + long(c.counted)));
        drive().ClearFaults();
        EXPECT_EQ(dos().Write(fh, data.data() + c.counted, SIPTR(data.size() - c.counted)),
                  SIPTR(data.size() - c.counted));
        EXPECT_TRUE(dos().Close(fh));
        WriteBackNow();
        image = DiskImage();
        EXPECT_EQ(CheckImage(image), std::vector<std::string>{});
        EXPECT_EQ(testkit::ReadFile(image, "f"), data);
        Stop();
    }
}

// Every block a write touches refused in turn, and the disk dead from
// each of its writes on: the answer counts exactly the bytes the file's
// chain on the disk holds, the disk stays safe, and writing the rest once
// the disk takes blocks again completes the file, with the map in memory
// and on the disk agreeing after the write-back. The same on a disk that
// fills up in the write, and on one whose last free blocks were freed
// since the last write-back (the write then runs one itself).
TEST_F(PacketTest, EveryRefusedWriteOfAWriteAnswersWhatTheChainHolds) {
    struct Case {
        const char* what;
        size_t before;   // bytes of the file on the disk before (0: none, created by the open)
        bool settled;    // a created file's entry went out with a write-back before the write
        size_t seek;     // where the write starts
        size_t length;   // bytes of the write
        int spare;       // blocks left free beside the file (0: a blank disk)
        int held;        // blocks of a file deleted just before the write
        size_t fits;     // bytes the disk takes of the write
    };
    const size_t kBig = 4 * 254 + 10;
    const Case cases[] = {
        {"a new file grows by five blocks", 0, false, 0, kBig, 0, 0, kBig},
        {"a new file ends exactly at a block's end", 0, false, 0, 3 * 254, 0, 0, 3 * 254},
        {"a new file whose entry is on the disk", 0, true, 0, 2 * 254 + 1, 0, 0, 2 * 254 + 1},
        {"a file on the disk grows from a partial block", 300, false, 300, 3 * 254, 0, 0, 3 * 254},
        {"a file on the disk whose last block is full", 2 * 254, false, 2 * 254, 2 * 254 + 7, 0, 0, 2 * 254 + 7},
        {"one byte after a full block", 254, false, 254, 1, 0, 0, 1},
        {"a write that fills the last block exactly", 100, false, 100, 154, 0, 0, 154},
        {"a write from the middle past the end", 600, false, 100, 1000, 0, 0, 1000},
        {"a new file fills the disk at a block's end", 0, false, 0, 3 * 254, 2, 0, 3 * 254},
        {"a new file one byte past a full disk", 0, false, 0, 3 * 254 + 1, 2, 0, 3 * 254},
        {"a file on the disk runs out of blocks", 300, false, 300, kBig, 2, 0, 208 + 2 * 254},
        {"a new file takes blocks freed this second", 0, false, 0, kBig, 1, 3, kBig},
        {"a file on the disk takes blocks freed this second", 300, false, 300, kBig, 1, 3, kBig},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto old = Pattern(c.before, 3);
        const auto data = Pattern(c.length, 9);
        auto whole = old;
        if (whole.size() < c.seek + c.fits) whole.resize(c.seek + c.fits);
        std::copy(data.begin(), data.begin() + long(c.fits), whole.begin() + long(c.seek));
        // Opens the file and seeks, with the disk as the case has it.
        auto prepare = [&](FileHandle** fh) {
            testkit::ImageBuilder disk(testkit::BlankImage("work"));
            if (c.before) disk.AddFile("f", old);
            if (c.held) disk.AddFile("gone", Pattern(size_t(c.held) * 254));
            if (c.spare) {
                int own = c.before ? int((c.before + 253) / 254) : 1;  // a created file takes one
                int fill = 664 - own - c.held - c.spare;
                disk.AddFile("fill", Pattern(size_t(fill) * 254));
            }
            StartOn(disk.image());
            *fh = dos().Open("f", c.before ? ACTION_FINDUPDATE : ACTION_FINDOUTPUT);
            ASSERT_NE(*fh, nullptr);
            if (c.settled) WriteBackNow();
            if (c.held) {
                ASSERT_TRUE(dos().Delete("gone"));
            }
            ASSERT_GE(dos().Seek(*fh, SIPTR(c.seek), OFFSET_BEGINNING), 0);
        };
        // The writes the write makes when the disk takes them all.
        std::vector<host::DiskDrive::WrittenBlock> log;
        {
            FileHandle* fh = nullptr;
            prepare(&fh);
            drive().RecordWrites(&log);
            ASSERT_EQ(dos().Write(fh, data.data(), SIPTR(data.size())), SIPTR(c.fits));
            drive().RecordWrites(nullptr);
            EXPECT_TRUE(dos().Close(fh));
            WriteBackNow();
            EXPECT_EQ(CheckImage(DiskImage()), std::vector<std::string>{});
            EXPECT_EQ(testkit::ReadFile(DiskImage(), "f"), whole);
            Stop();
        }
        ASSERT_FALSE(log.empty());
        for (size_t k = 0; k < 2 * log.size(); ++k) {
            const bool dead = k >= log.size();  // every write from the n-th on fails
            const size_t n = k % log.size();
            SCOPED_TRACE(testing::Message() << (dead ? "writes fail from write " : "refused: write ") << n + 1
                                            << " (block " << log[n].block << ")");
            FileHandle* fh = nullptr;
            prepare(&fh);
            if (dead) drive().FailWriteNumber(long(n) + 1, true);
            else drive().FailWrites(log[n].block, -1);
            const SIPTR answer = dos().Write(fh, data.data(), SIPTR(data.size()));
            ASSERT_GE(answer, 0);
            ASSERT_LE(answer, SIPTR(c.fits));
            const ombrel::FileState* state = StateOf(fh);
            const size_t end = std::max(c.before, c.seek + size_t(answer));
            EXPECT_EQ(state->pos, c.seek + size_t(answer));
            EXPECT_EQ(state->size, end);
            auto image = DiskImage();
            d64check::Report safe = d64check::Check(image, d64check::Mode::kSafe);
            EXPECT_TRUE(safe.ok()) << ::testing::PrintToString(safe.problems);
            // Blocks the write did not reach keep their old bytes; past the
            // old end the chain holds what was answered, no more.
            auto expected = old;
            if (expected.size() < end) expected.resize(end);
            std::copy(data.begin(), data.begin() + answer, expected.begin() + long(c.seek));
            EXPECT_EQ(testkit::ReadChain(image, testkit::BlockAddr{state->firsttrack, state->firstsector}), expected);
            drive().ClearFaults();
            const SIPTR rest = SIPTR(c.fits) - answer;
            EXPECT_EQ(dos().Write(fh, data.data() + answer, SIPTR(data.size()) - answer), rest);
            EXPECT_TRUE(dos().Close(fh));
            WriteBackNow();
            image = DiskImage();
            EXPECT_EQ(CheckImage(image), std::vector<std::string>{});
            EXPECT_EQ(testkit::ReadFile(image, "f"), whole);
            EXPECT_EQ(std::memcmp(ombrel::bam, BlockIn(image, 18, 0), 256), 0);
            Stop();
        }
    }
}

TEST_F(PacketTest, FilesOfEveryLengthNearBlockBoundariesRoundTrip) {
    StartOn(testkit::BlankImage("work"));
    std::vector<size_t> lengths;
    for (size_t blocks = 0; blocks <= 5; ++blocks) {
        for (int delta : {-1, 0, 1, 2}) {
            long length = long(blocks * 254) + delta;
            if (length >= 0) lengths.push_back(size_t(length));
        }
    }
    for (size_t i = 0; i < lengths.size(); ++i) {
        // Whole writes and odd-sized pieces that straddle block ends.
        WriteWhole('f' + std::to_string(i), Pattern(lengths[i], uint8_t(i)), i % 2 ? 100 : 0);
    }
    for (size_t i = 0; i < lengths.size(); ++i) {
        SCOPED_TRACE(lengths[i]);
        EXPECT_EQ(ReadWhole('f' + std::to_string(i), i % 3 ? 77 : 4096), Pattern(lengths[i], uint8_t(i)));
    }
    WriteBackNow();
    auto image = DiskImage();
    EXPECT_EQ(CheckImage(image), std::vector<std::string>{});
    for (size_t i = 0; i < lengths.size(); ++i) {
        SCOPED_TRACE(lengths[i]);
        EXPECT_EQ(testkit::ReadFile(image, 'f' + std::to_string(i)), Pattern(lengths[i], uint8_t(i)));
    }
}

TEST_F(PacketTest, OneFileFillsTheWholeDisk) {
    StartOn(testkit::BlankImage("work"));
    constexpr size_t kWholeDisk = 664 * 254;  // 168,656
    auto data = Pattern(kWholeDisk + 300);
    FileHandle* fh = dos().Open("all", ACTION_FINDOUTPUT);
    ASSERT_NE(fh, nullptr);
    EXPECT_EQ(dos().Write(fh, data.data(), SIPTR(data.size())), SIPTR(kWholeDisk));
    EXPECT_EQ(dos().LastError(), ERROR_DISK_FULL);
    EXPECT_EQ(StateOf(fh)->blocks, 664);
    EXPECT_EQ(StateOf(fh)->size, kWholeDisk);
    EXPECT_EQ(dos().Write(fh, data.data(), 1), 0);
    EXPECT_EQ(dos().LastError(), ERROR_DISK_FULL);
    EXPECT_TRUE(dos().Close(fh));
    data.resize(kWholeDisk);
    EXPECT_EQ(ReadWhole("all", 10000), data);
    // No directory entry fits where there is no block.
    EXPECT_EQ(dos().Open("more", ACTION_FINDOUTPUT), nullptr);
    EXPECT_EQ(dos().LastError(), ERROR_DISK_FULL);
    WriteBackNow();
    auto image = DiskImage();
    EXPECT_EQ(CheckImage(image), std::vector<std::string>{});
    EXPECT_EQ(testkit::ReadFile(image, "all"), data);
    EXPECT_EQ(UsedBlocks(), 683);
}

TEST_F(PacketTest, AFullDirectoryTakesNoMoreFiles) {
    testkit::ImageBuilder disk(testkit::BlankImage("work"));
    for (int i = 0; i < 144; ++i) disk.AddFile('n' + std::to_string(i), std::vector<uint8_t>{});
    disk.Entry(3)[2] = 0;  // a deleted slot is not reused
    StartOn(disk.image());
    long used = UsedBlocks();
    EXPECT_EQ(dos().Open("extra", ACTION_FINDOUTPUT), nullptr);
    EXPECT_EQ(dos().LastError(), ERROR_DISK_FULL);
    EXPECT_EQ(UsedBlocks(), used);
}

TEST_F(PacketTest, AFullDirectoryTakesAFileOnceItsLastFileIsDeletedAndWrittenBack) {
    testkit::ImageBuilder disk(testkit::BlankImage("work"));
    for (int i = 0; i < 144; ++i) disk.AddFile('n' + std::to_string(i), std::vector<uint8_t>{});
    StartOn(disk.image());
    EXPECT_TRUE(dos().Delete("n143"));
    WriteBackNow();
    WriteWhole("extra", Pattern(10));
    WriteBackNow();
    auto image = DiskImage();
    EXPECT_EQ(CheckImage(image), std::vector<std::string>{});
    auto names = DiskNames(image);
    ASSERT_EQ(names.size(), 144u);
    EXPECT_EQ(names.back(), "extra");
    EXPECT_EQ(testkit::ReadFile(image, "extra"), Pattern(10));
}

TEST_F(PacketTest, AppendingToAnUnclosedFileClosesIt) {
    testkit::ImageBuilder disk(testkit::BlankImage("work"));
    disk.AddFile("log", Pattern(100), 0x02);  // a PRG file its writer never closed
    StartOn(disk.image());
    FileHandle* fh = dos().Open("log", ACTION_FINDUPDATE);
    ASSERT_NE(fh, nullptr) << dos().LastError();
    ASSERT_EQ(dos().Seek(fh, 0, OFFSET_END), 0);
    auto more = Pattern(300, 9);
    ASSERT_EQ(dos().Write(fh, more.data(), SIPTR(more.size())), SIPTR(more.size()));
    EXPECT_TRUE(dos().Close(fh));
    WriteBackNow();
    auto image = DiskImage();
    auto entries = ListDirectory(image);
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries[0].type, 0x82);
    EXPECT_EQ(entries[0].blocks, 2);
    std::vector<uint8_t> whole = Pattern(100);
    whole.insert(whole.end(), more.begin(), more.end());
    EXPECT_EQ(testkit::ReadFile(image, "log"), whole);
}

TEST_F(PacketTest, ADirectorySectorHeldByAnotherFileStopsCreation) {
    testkit::ImageBuilder disk(testkit::BlankImage("work"));
    // Eight entries fill 18/1; the ninth would need a new sector, but every
    // other sector of track 18 belongs to a file.
    for (int i = 0; i < 8; ++i) disk.AddFile('n' + std::to_string(i), std::vector<uint8_t>{});
    for (int s = 2; s < 19; ++s) disk.MarkUsed(18, s);
    StartOn(disk.image());
    EXPECT_EQ(dos().Open("ninth", ACTION_FINDOUTPUT), nullptr);
    EXPECT_EQ(dos().LastError(), ERROR_DISK_FULL);
    WriteBackNow();
    EXPECT_EQ(DiskImage(), disk.image());
}

// A directory whose last sector links off the disk ends there; the disk
// still takes files, and the write-back leaves a sound chain behind.
TEST_F(PacketTest, ADirectoryLinkOffTheDiskIsMendedByTheNextWriteBack) {
    testkit::ImageBuilder disk(testkit::BlankImage("work"));
    // Eight entries fill 18/1, so the ninth needs a sector of its own.
    for (int i = 0; i < 8; ++i) disk.AddFile('n' + std::to_string(i), Pattern(10, uint8_t(i)));
    disk.Block(18, 1)[0] = 40;
    disk.Block(18, 1)[1] = 3;
    StartOn(disk.image());
    EXPECT_EQ(Walk().size(), 8u);
    WriteWhole("ninth", Pattern(300, 9));
    WriteBackNow();
    auto image = DiskImage();
    EXPECT_EQ(CheckImage(image), std::vector<std::string>{});
    EXPECT_EQ(DiskNames(image).size(), 9u);
    EXPECT_EQ(testkit::ReadFile(image, "n7"), Pattern(10, 7));
    EXPECT_EQ(testkit::ReadFile(image, "ninth"), Pattern(300, 9));
}

// A file created within the second before its disk left has its entry
// and its blocks only in the changes dropped with the disk. Back in the
// drive the disk knows neither: the handle moves nothing more (its blocks
// are free there, another file may take them) and its close says the file
// is not there; files written meanwhile keep their bytes.
TEST_F(PacketTest, AFileCreatedJustBeforeItsDiskLeftIsGoneWhenTheDiskReturns) {
    testkit::ImageBuilder disk(testkit::BlankImage("work"));
    disk.AddFile("doc", Pattern(300));
    disk.AddFile("fill", Pattern(658 * 254));  // four blocks stay free
    StartOn(disk.image());
    FileHandle* fh = dos().Open("f", ACTION_FINDOUTPUT);
    ASSERT_NE(fh, nullptr);
    auto first = Pattern(600, 4);
    ASSERT_EQ(dos().Write(fh, first.data(), SIPTR(first.size())), SIPTR(first.size()));
    const auto left = DiskImage();
    SwapDisk(testkit::BlankImage("other"));
    SwapDisk(left);
    // Another writer takes the blocks the disk has free: those of "f".
    FileHandle* doc = dos().Open("doc", ACTION_FINDUPDATE);
    ASSERT_NE(doc, nullptr);
    ASSERT_EQ(dos().Seek(doc, 0, OFFSET_END), 0);
    auto more = Pattern(4 * 254, 5);
    ASSERT_EQ(dos().Write(doc, more.data(), SIPTR(more.size())), SIPTR(more.size()));
    ASSERT_TRUE(dos().Close(doc));

    auto later = Pattern(1000, 6);
    EXPECT_EQ(dos().Write(fh, later.data(), SIPTR(later.size())), -1);
    EXPECT_EQ(dos().LastError(), ERROR_OBJECT_NOT_FOUND);
    EXPECT_EQ(dos().Seek(fh, 0, OFFSET_BEGINNING), -1);
    EXPECT_EQ(dos().LastError(), ERROR_OBJECT_NOT_FOUND);
    uint8_t byte = 0;
    EXPECT_EQ(dos().Read(fh, &byte, 1), -1);
    EXPECT_EQ(dos().LastError(), ERROR_OBJECT_NOT_FOUND);
    EXPECT_FALSE(dos().Close(fh));
    EXPECT_EQ(dos().LastError(), ERROR_OBJECT_NOT_FOUND);
    dos().FreeHandle(fh);
    WriteBackNow();
    auto image = DiskImage();
    EXPECT_EQ(CheckImage(image), std::vector<std::string>{});
    EXPECT_EQ(DiskNames(image), (std::vector<std::string>{"doc", "fill"}));
    auto whole = Pattern(300);
    whole.insert(whole.end(), more.begin(), more.end());
    EXPECT_EQ(testkit::ReadFile(image, "doc"), whole);
}

// An inhibit writes pending changes back before the disk is taken in
// again at its release: a file created before it is on the disk, and its
// handle goes on as before.
TEST_F(PacketTest, AFileCreatedBeforeAnInhibitGoesOnAfterTheRelease) {
    StartOn(testkit::BlankImage("work"));
    FileHandle* fh = dos().Open("f", ACTION_FINDOUTPUT);
    ASSERT_NE(fh, nullptr);
    auto data = Pattern(900, 4);
    ASSERT_EQ(dos().Write(fh, data.data(), 300), 300);
    ASSERT_TRUE(dos().Inhibit(true));
    ASSERT_TRUE(dos().Inhibit(false));
    EXPECT_EQ(dos().Write(fh, data.data() + 300, 600), 600);
    EXPECT_TRUE(dos().Close(fh));
    WriteBackNow();
    auto image = DiskImage();
    EXPECT_EQ(CheckImage(image), std::vector<std::string>{});
    EXPECT_EQ(testkit::ReadFile(image, "f"), data);
}

TEST_F(PacketTest, CloseWaitsForTheDiskToComeBack) {
    testkit::ImageBuilder disk(testkit::BlankImage("work"));
    disk.AddFile("doc", Pattern(10));
    StartOn(disk.image());
    FileHandle* fh = dos().Open("doc", ACTION_FINDUPDATE);
    ASSERT_NE(fh, nullptr);
    SIPTR arg = fh->fh_Arg1;
    SwapDisk(testkit::BlankImage("other"));
    host::PacketResult away = Packet(ACTION_END, arg);
    EXPECT_EQ(away.res1, 0);
    EXPECT_EQ(away.res2, ERROR_DEVICE_NOT_MOUNTED);
    uint8_t byte = 0;
    EXPECT_EQ(dos().Read(fh, &byte, 1), -1);
    EXPECT_EQ(dos().LastError(), ERROR_DEVICE_NOT_MOUNTED);
    SwapDisk(disk.image());
    EXPECT_TRUE(dos().Close(fh));
}

// Every packet on a handle whose disk left answers 218 and leaves both the
// drive and the handle as they were, whether another disk took the drive
// or none.
TEST_F(PacketTest, AHandleOfADiskThatLeftNeitherWritesNorSeeks) {
    testkit::ImageBuilder disk(testkit::BlankImage("work"));
    disk.AddFile("doc", Pattern(600));
    // The other disk's file lies on the very blocks of "doc".
    testkit::ImageBuilder other(testkit::BlankImage("other"));
    other.AddFile("doc", Pattern(600, 9));
    StartOn(disk.image());
    for (bool empty : {false, true}) {
        SCOPED_TRACE(empty ? "empty drive" : "another disk");
        FileHandle* fh = dos().Open("doc", ACTION_FINDUPDATE);
        ASSERT_NE(fh, nullptr);
        ASSERT_EQ(dos().Seek(fh, 300, OFFSET_BEGINNING), 0);
        const ombrel::FileState before = *StateOf(fh);
        if (empty) {
            Eject();
            for (int round = 0; round < 20000 && DiskType() != ID_NO_DISK_PRESENT; ++round) Sync();
            ASSERT_EQ(DiskType(), ID_NO_DISK_PRESENT);
        } else {
            SwapDisk(other.image());
        }
        const uint8_t bytes[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
        EXPECT_EQ(dos().Write(fh, bytes, 10), -1);
        EXPECT_EQ(dos().LastError(), ERROR_DEVICE_NOT_MOUNTED);
        EXPECT_EQ(dos().Seek(fh, 10, OFFSET_BEGINNING), -1);
        EXPECT_EQ(dos().LastError(), ERROR_DEVICE_NOT_MOUNTED);
        EXPECT_EQ(dos().Seek(fh, 0, OFFSET_END), -1);
        EXPECT_EQ(dos().LastError(), ERROR_DEVICE_NOT_MOUNTED);
        const ombrel::FileState* after = StateOf(fh);
        EXPECT_EQ(after->pos, before.pos);
        EXPECT_EQ(after->offset, before.offset);
        EXPECT_EQ(after->track, before.track);
        EXPECT_EQ(after->size, before.size);
        if (!empty) {
            WriteBackNow();
            EXPECT_EQ(DiskImage(), other.image());
        }
        SwapDisk(disk.image());
        EXPECT_TRUE(dos().Close(fh));
    }
    WriteBackNow();
    EXPECT_EQ(DiskImage(), disk.image());
}

// Two disks called alike are one volume only when their IDs match too: the
// handle and the lock of the first never reach the second disk's blocks,
// and come back to life with their own disk.
TEST_F(PacketTest, ADiskOfTheSameNameWithAnotherIdIsAnotherVolume) {
    testkit::ImageBuilder first(testkit::BlankImage("games", "aa"));
    first.AddFile("doc", Pattern(600));
    first.AddFile("note", Pattern(20));
    testkit::ImageBuilder second(testkit::BlankImage("games", "bb"));
    second.AddFile("doc", Pattern(600, 9));
    second.AddFile("note", Pattern(20, 9));
    StartOn(first.image());
    FileHandle* fh = dos().Open("doc", ACTION_FINDUPDATE);
    ASSERT_NE(fh, nullptr);
    BPTR lock = dos().Lock("note");
    ASSERT_NE(lock, 0);
    SwapDisk(second.image());

    uint8_t buffer[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    EXPECT_EQ(dos().Write(fh, buffer, 10), -1);
    EXPECT_EQ(dos().LastError(), ERROR_DEVICE_NOT_MOUNTED);
    EXPECT_EQ(dos().Read(fh, buffer, 10), -1);
    EXPECT_EQ(dos().LastError(), ERROR_DEVICE_NOT_MOUNTED);
    EXPECT_EQ(dos().Seek(fh, 10, OFFSET_BEGINNING), -1);
    EXPECT_EQ(dos().LastError(), ERROR_DEVICE_NOT_MOUNTED);
    Fib fib;
    EXPECT_FALSE(dos().Examine(lock, fib.get()));
    EXPECT_EQ(dos().LastError(), ERROR_DEVICE_NOT_MOUNTED);
    EXPECT_EQ(Packet(ACTION_END, fh->fh_Arg1).res2, ERROR_DEVICE_NOT_MOUNTED);
    // The second disk is a volume of its own, beside the first one away.
    EXPECT_EQ(host::VolumeNames(), (std::vector<std::string>{"games", "games"}));
    EXPECT_EQ(ReadWhole("doc"), Pattern(600, 9));
    WriteBackNow();
    EXPECT_EQ(DiskImage(), second.image());

    SwapDisk(first.image());
    ASSERT_EQ(dos().Write(fh, buffer, 10), 10);
    EXPECT_TRUE(dos().Close(fh));
    EXPECT_TRUE(dos().Examine(lock, fib.get())) << dos().LastError();
    EXPECT_TRUE(dos().UnLock(lock));
    EXPECT_EQ(host::VolumeNames(), std::vector<std::string>{"games"});
    auto expected = Pattern(600);
    std::copy(buffer, buffer + 10, expected.begin());
    EXPECT_EQ(ReadWhole("doc"), expected);
}

// A format gives the disk new contents under its old name and ID "YY":
// handles and locks from before it stay with the old volume, which never
// returns, and a close lets go of such a handle.
TEST_F(PacketTest, AFormatMakesANewVolumeForWhatWasOpenBefore) {
    testkit::ImageBuilder disk(testkit::BlankImage("games"));
    disk.AddFile("doc", Pattern(600));
    disk.AddFile("note", Pattern(20));
    StartOn(disk.image());
    FileHandle* fh = dos().Open("doc", ACTION_FINDUPDATE);
    ASSERT_NE(fh, nullptr);
    BPTR lock = dos().Lock("note");
    ASSERT_NE(lock, 0);
    // A reader of "$" holds its own copy of the text, which its close frees.
    FileHandle* listing = dos().Open("$", ACTION_FINDINPUT);
    ASSERT_NE(listing, nullptr);
    ASSERT_TRUE(dos().Inhibit(true));
    ASSERT_TRUE(dos().Format("games"));
    ASSERT_TRUE(dos().Inhibit(false));
    const auto formatted = DiskImage();

    uint8_t buffer[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    EXPECT_EQ(dos().Write(fh, buffer, 10), -1);
    EXPECT_EQ(dos().LastError(), ERROR_DEVICE_NOT_MOUNTED);
    EXPECT_EQ(dos().Read(fh, buffer, 10), -1);
    EXPECT_EQ(dos().LastError(), ERROR_DEVICE_NOT_MOUNTED);
    EXPECT_EQ(dos().Seek(fh, 10, OFFSET_BEGINNING), -1);
    EXPECT_EQ(dos().LastError(), ERROR_DEVICE_NOT_MOUNTED);
    Fib fib;
    EXPECT_FALSE(dos().Examine(lock, fib.get()));
    EXPECT_EQ(dos().LastError(), ERROR_DEVICE_NOT_MOUNTED);
    EXPECT_TRUE(Walk().empty());
    EXPECT_EQ(host::VolumeNames(), (std::vector<std::string>{"games", "games"}));

    // Inhibit and release again: still the new volume.
    ASSERT_TRUE(dos().Inhibit(true));
    ASSERT_TRUE(dos().Inhibit(false));
    EXPECT_EQ(dos().Write(fh, buffer, 10), -1);
    EXPECT_EQ(dos().LastError(), ERROR_DEVICE_NOT_MOUNTED);

    host::PacketResult closed = Packet(ACTION_END, fh->fh_Arg1);
    EXPECT_EQ(closed.res1, DOSFALSE);
    EXPECT_EQ(closed.res2, ERROR_DEVICE_NOT_MOUNTED);
    dos().FreeHandle(fh);
    EXPECT_EQ(Packet(ACTION_END, listing->fh_Arg1).res2, ERROR_DEVICE_NOT_MOUNTED);
    dos().FreeHandle(listing);
    EXPECT_TRUE(dos().UnLock(lock));
    EXPECT_EQ(host::VolumeNames(), std::vector<std::string>{"games"});
    WriteBackNow();
    EXPECT_EQ(DiskImage(), formatted);
}

TEST_F(PacketTest, AnUnreadableBlockStopsSeekAndRead) {
    testkit::ImageBuilder disk(testkit::BlankImage("work"));
    auto data = Pattern(1000);
    auto chain = disk.AddFile("big", data);
    StartOn(disk.image());
    FileHandle* fh = dos().Open("big", ACTION_FINDINPUT);
    ASSERT_NE(fh, nullptr);
    // The same disk again, now with its second block unreadable; the
    // requester gives up on it.
    drive().FailReads(BlockOf(chain[1].track, chain[1].sector), -1);
    SwapDisk(disk.image());
    const ombrel::FileState* state = StateOf(fh);
    EXPECT_EQ(dos().Seek(fh, 600, OFFSET_BEGINNING), -1);
    EXPECT_EQ(dos().LastError(), ERROR_BLOCK_UNAVAILABLE);
    EXPECT_EQ(state->pos, 0u);
    EXPECT_EQ(state->offset, 0);
    EXPECT_EQ(state->track, chain[0].track);
    EXPECT_EQ(state->sector, chain[0].sector);
    std::vector<uint8_t> buffer(1000);
    EXPECT_EQ(dos().Read(fh, buffer.data(), 1000), 254);
    EXPECT_EQ(dos().LastError(), 0);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 254, data.begin()));
    EXPECT_TRUE(dos().Close(fh));
}

TEST_F(PacketTest, TheRawImageReadsAsTheDisk) {
    testkit::ImageBuilder disk(testkit::BlankImage("work"));
    disk.AddFile("doc", Pattern(3000));
    StartOn(disk.image());
    EXPECT_EQ(ReadWhole("$d64", 1000), disk.image());
}

// Reads that meet blocks the idle loader could not read: those are read
// from the disk on demand, one that stays unreadable ends the read there.
class ReadTest : public PacketTest {};

TEST_F(ReadTest, TheRawImageReadsFailedBlocksFromTheDiskAndStopsAtAnUnreadableOne) {
    testkit::ImageBuilder disk(testkit::BlankImage("work"));
    std::vector<long> blocks;
    for (const auto& at : disk.AddFile("doc", Pattern(3000))) blocks.push_back(BlockOf(at.track, at.sector));
    std::sort(blocks.begin(), blocks.end());
    const std::vector<uint8_t> image = disk.image();
    // Two blocks of the file, so that their bytes are not the zeros a
    // failed read leaves in a slot.
    const long once = blocks.front();
    const long never = blocks.back();
    drive().FailReads(once, 1);
    drive().FailReads(never, -1);
    StartOn(image);
    WaitUntilLoaded();
    FileHandle* fh = dos().Open("$d64", ACTION_FINDINPUT);
    ASSERT_NE(fh, nullptr);
    std::vector<uint8_t> buffer(image.size());
    const SIPTR before = never * 256;
    EXPECT_EQ(dos().Read(fh, buffer.data(), SIPTR(buffer.size())), before);
    EXPECT_EQ(dos().LastError(), 0);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + before, image.begin()));
    EXPECT_EQ(drive().Reads(once), 2);
    EXPECT_EQ(host::RequestsShown().size(), 1u);
    // Past the unreadable block, from within the next one, to the end.
    const SIPTR after = before + 256 + 10;
    EXPECT_EQ(dos().Seek(fh, after, OFFSET_BEGINNING), before);
    EXPECT_EQ(dos().Read(fh, buffer.data(), SIPTR(buffer.size())), SIPTR(image.size()) - after);
    EXPECT_TRUE(std::equal(image.begin() + after, image.end(), buffer.begin()));
    EXPECT_TRUE(dos().Close(fh));
}

TEST_F(ReadTest, AFileReadTakesABlockTheLoaderCouldNotReadFromTheDisk) {
    testkit::ImageBuilder disk(testkit::BlankImage("work"));
    auto chain = disk.AddFile("doc", Pattern(1000));
    StartOn(disk.image());
    FileHandle* fh = dos().Open("doc", ACTION_FINDINPUT);
    ASSERT_NE(fh, nullptr);
    // The open walked the chain; the same disk again, loaded afresh, has
    // the third block only as a failed idle read.
    const long failed = BlockOf(chain[2].track, chain[2].sector);
    drive().ResetCounters();
    drive().FailReads(failed, 1);
    SwapDisk(disk.image());
    WaitUntilLoaded();
    std::vector<uint8_t> buffer(1000);
    EXPECT_EQ(dos().Read(fh, buffer.data(), 1000), 1000);
    EXPECT_EQ(buffer, Pattern(1000));
    EXPECT_EQ(drive().Reads(failed), 2);
    EXPECT_EQ(host::RequestsShown().size(), 0u);
    EXPECT_TRUE(dos().Close(fh));
}

// A read follows each block's link; the block store's note of the slot a
// link leads to only lets it run ahead. Whatever those notes say (stale,
// another slot, none), every read gives the same bytes: a sound chain, a
// scattered one and one that runs into another file, in pieces that end
// inside, at and just past block ends.
TEST_F(ReadTest, FileReadsGiveTheChainsBytesWhateverTheNotedLinksSay) {
    testkit::ImageBuilder disk(testkit::BlankImage("work"));
    auto plain = disk.AddFile("plain", Pattern(40 * 254 + 17));
    disk.PlaceFile(1, "scattered", {{30, 3}, {22, 17}, {30, 2}, {5, 20}, {31, 16}, {20, 0}}, 5);
    disk.PlaceFile(2, "joined", {{25, 4}, {25, 14}}, 6);
    uint8_t* joint = disk.Block(25, 14);
    joint[0] = uint8_t(plain[30].track);
    joint[1] = uint8_t(plain[30].sector);
    StartOn(disk.image());
    WaitUntilLoaded();
    const char* names[] = {"plain", "scattered", "joined"};
    std::vector<std::vector<uint8_t>> expected;
    for (const char* name : names) expected.push_back(ReadWhole(name, 65536));
    EXPECT_EQ(expected[0], Pattern(40 * 254 + 17));
    EXPECT_EQ(expected[1], testkit::ReadFile(disk.image(), "scattered"));
    std::mt19937 rng(1541);
    std::uniform_int_distribution<int> slot(-1, testkit::kBlocks - 1);
    for (int round = 0; round < 6; ++round) {
        for (size_t chunk : {size_t(1), size_t(253), size_t(254), size_t(255), size_t(509), size_t(65536)}) {
            for (size_t i = 0; i < std::size(names); ++i) {
                SCOPED_TRACE(std::string(names[i]) + " in pieces of " + std::to_string(chunk));
                // Round 0 notes every link as leading nowhere, round 1 to the
                // slot after its own, the others at random.
                for (int k = 0; k < testkit::kBlocks; ++k) {
                    ombrel::linkslot[k] = WORD(round == 0 ? -1 : round == 1 ? (k + 1) % testkit::kBlocks : slot(rng));
                }
                EXPECT_EQ(ReadWhole(names[i], chunk), expected[i]);
            }
        }
    }
}

// A link that names no block of the disk ends a read at the block that
// holds it, however the track or the sector misses.
TEST_F(ReadTest, ALinkOffTheDiskEndsTheRead) {
    const std::pair<int, int> links[] = {{1, 21}, {17, 21}, {35, 17}, {36, 0}, {200, 3}};
    for (const auto& [track, sector] : links) {
        SCOPED_TRACE(std::to_string(track) + "/" + std::to_string(sector));
        testkit::ImageBuilder disk(testkit::BlankImage("work"));
        auto chain = disk.AddFile("doc", Pattern(1000));
        StartOn(disk.image());
        FileHandle* fh = dos().Open("doc", ACTION_FINDINPUT);
        ASSERT_NE(fh, nullptr);
        // The same volume again, its first block now linking off the disk.
        uint8_t* first = disk.Block(chain[0].track, chain[0].sector);
        first[0] = uint8_t(track);
        first[1] = uint8_t(sector);
        SwapDisk(disk.image());
        std::vector<uint8_t> buffer(1000);
        EXPECT_EQ(dos().Read(fh, buffer.data(), 1000), 254);
        EXPECT_EQ(dos().LastError(), 0);
        auto data = Pattern(1000);
        EXPECT_TRUE(std::equal(data.begin(), data.begin() + 254, buffer.begin()));
        EXPECT_TRUE(dos().Close(fh));
        Stop();
    }
}

TEST_F(PacketTest, ReplacingTheRawImageMountsTheNewDisk) {
    testkit::ImageBuilder old(testkit::BlankImage("old"));
    old.AddFile("before", Pattern(700));
    StartOn(old.image());
    // Pending changes are written before the raw write and then replaced.
    WriteWhole("pending", Pattern(50));

    testkit::ImageBuilder fresh(testkit::BlankImage("fresh"));
    auto data = Pattern(2000, 7);
    fresh.AddFile("after", data);
    WriteWhole("$d64", fresh.image(), 5000);

    EXPECT_EQ(VolumeName(), "fresh");
    EXPECT_EQ(Walk(), std::vector<std::string>{"after"});
    EXPECT_EQ(ReadWhole("after"), data);
    WriteBackNow();
    EXPECT_EQ(DiskImage(), fresh.image());
    // The new disk is writable as any other.
    WriteWhole("later", Pattern(10));
    WriteBackNow();
    EXPECT_EQ(CheckImage(DiskImage()), std::vector<std::string>{});
    EXPECT_EQ(DiskNames(DiskImage()), (std::vector<std::string>{"after", "later"}));
}

// A disk replaced through the raw image is another disk, even under the
// same name: what the old volume's handles and locks point at is not on
// it. They answer as those of a disk that left, and their close frees them.
TEST_F(PacketTest, ARawImageOfTheSameNameIsANewVolume) {
    testkit::ImageBuilder old(testkit::BlankImage("work"));
    old.AddFile("before", Pattern(700));
    StartOn(old.image());
    BPTR root = dos().Lock("work:");
    ASSERT_NE(root, 0);
    FileHandle* reader = dos().Open("before", ACTION_FINDINPUT);
    ASSERT_NE(reader, nullptr);
    std::vector<uint8_t> buffer(300);
    ASSERT_EQ(dos().Read(reader, buffer.data(), 300), 300);
    testkit::ImageBuilder fresh(testkit::BlankImage("work"));
    fresh.AddFile("after", Pattern(300, 5));
    FileHandle* raw = dos().Open("$d64", ACTION_FINDUPDATE);
    ASSERT_NE(raw, nullptr);
    ASSERT_EQ(dos().Write(raw, fresh.image().data(), SIPTR(fresh.image().size())), SIPTR(fresh.image().size()));
    // Written through a handle that may write, the file would land in the
    // new disk's blocks even before the image is closed.
    EXPECT_EQ(dos().Write(reader, buffer.data(), 10), -1);
    EXPECT_EQ(dos().LastError(), ERROR_DEVICE_NOT_MOUNTED);
    EXPECT_TRUE(dos().Close(raw));

    EXPECT_EQ(Walk(), std::vector<std::string>{"after"});
    auto listing = ReadWhole("$");
    std::string text(listing.begin(), listing.end());
    EXPECT_NE(text.find("\"after\""), std::string::npos) << text;
    EXPECT_EQ(text.find("before"), std::string::npos) << text;
    EXPECT_EQ(dos().Read(reader, buffer.data(), 300), -1);
    EXPECT_EQ(dos().LastError(), ERROR_DEVICE_NOT_MOUNTED);
    EXPECT_EQ(dos().Lock("after", SHARED_LOCK, root), 0);
    EXPECT_EQ(dos().LastError(), ERROR_DEVICE_NOT_MOUNTED);
    bool closed = dos().Close(reader);
    EXPECT_FALSE(closed);
    if (!closed) dos().FreeHandle(reader);  // the handler has let it go
    EXPECT_TRUE(dos().UnLock(root));
    EXPECT_EQ(ReadWhole("after"), Pattern(300, 5));
    EXPECT_EQ(DiskImage(), fresh.image());
}

// While a file is open for writing, a raw write that would make the disk
// another is refused: the file's next write would land in the new disk's
// blocks. The file goes on on the disk it was opened on.
TEST_F(PacketTest, ARawWriteThatReplacesTheDiskWaitsForTheWriters) {
    testkit::ImageBuilder disk(testkit::BlankImage("work"));
    disk.AddFile("alpha", Pattern(600));
    StartOn(disk.image());
    FileHandle* writer = dos().Open("alpha", ACTION_FINDUPDATE);
    ASSERT_NE(writer, nullptr);
    std::vector<uint8_t> head(300);
    ASSERT_EQ(dos().Read(writer, head.data(), 300), 300);
    // Another file now holds alpha's blocks.
    testkit::ImageBuilder other(testkit::BlankImage("work"));
    other.AddFile("zeta", Pattern(600, 9));
    other.AddFile("alpha", Pattern(600, 2));
    FileHandle* raw = dos().Open("$d64", ACTION_FINDUPDATE);
    ASSERT_NE(raw, nullptr);
    EXPECT_LT(dos().Write(raw, other.image().data(), SIPTR(other.image().size())), SIPTR(other.image().size()));
    EXPECT_EQ(dos().LastError(), ERROR_OBJECT_IN_USE);
    EXPECT_TRUE(dos().Close(raw));

    auto patch = Pattern(100, 4);
    EXPECT_EQ(dos().Write(writer, patch.data(), 100), 100);
    EXPECT_TRUE(dos().Close(writer));
    WriteBackNow();
    auto image = DiskImage();
    EXPECT_EQ(CheckImage(image), std::vector<std::string>{});
    EXPECT_EQ(DiskNames(image), std::vector<std::string>{"alpha"});
    auto expected = Pattern(600);
    std::copy(patch.begin(), patch.end(), expected.begin() + 300);
    EXPECT_EQ(testkit::ReadFile(image, "alpha"), expected);
}

// Names and types patched in the directory, as a tool writes them through
// the raw image, leave the disk the volume it is: files open for writing
// go on, and their closes keep the patched bytes.
TEST_F(PacketTest, ARawPatchOfNamesAndTypesKeepsTheOpenFiles) {
    testkit::ImageBuilder disk(testkit::BlankImage("work"));
    disk.AddFile("alpha", Pattern(600));
    disk.AddFile("beta", Pattern(40));
    StartOn(disk.image());
    FileHandle* writer = dos().Open("alpha", ACTION_FINDUPDATE);
    ASSERT_NE(writer, nullptr);
    auto front = Pattern(100, 3);
    ASSERT_EQ(dos().Write(writer, front.data(), 100), 100);
    FileHandle* maker = dos().Open("gamma", ACTION_FINDOUTPUT);
    ASSERT_NE(maker, nullptr);
    auto made = Pattern(300, 6);
    ASSERT_EQ(dos().Write(maker, made.data(), 300), 300);

    const SIPTR directory = SIPTR(testkit::Ts2Offset(18, 1));
    auto patchAt = [&](SIPTR offset, const std::vector<uint8_t>& bytes) {
        FileHandle* raw = dos().Open("$d64", ACTION_FINDUPDATE);
        ASSERT_NE(raw, nullptr);
        ASSERT_GE(dos().Seek(raw, offset, OFFSET_BEGINNING), 0);
        EXPECT_EQ(dos().Write(raw, bytes.data(), SIPTR(bytes.size())), SIPTR(bytes.size())) << dos().LastError();
        EXPECT_TRUE(dos().Close(raw));
    };
    patchAt(directory + 0 * 32 + 2, {0xC2});  // alpha locked
    const auto before = DiskImage();
    std::vector<uint8_t> beta(BlockIn(before, 18, 1) + 32 + 2, BlockIn(before, 18, 1) + 32 + 21);
    beta[0] = 0x81;  // a sequential file
    const char delta[] = {0x44, 0x45, 0x4C, 0x54, 0x41};
    std::fill(beta.begin() + 3, beta.end(), 0xA0);
    std::copy(delta, delta + 5, beta.begin() + 3);
    patchAt(directory + 1 * 32 + 2, beta);

    EXPECT_EQ(Walk(), (std::vector<std::string>{"alpha", "delta", "gamma"}));
    auto more = Pattern(700, 8);
    EXPECT_EQ(dos().Write(writer, more.data(), 700), 700);
    EXPECT_EQ(dos().Write(maker, made.data(), 300), 300);
    EXPECT_TRUE(dos().Close(writer));
    EXPECT_TRUE(dos().Close(maker));
    WriteBackNow();
    auto image = DiskImage();
    EXPECT_EQ(CheckImage(image), std::vector<std::string>{});
    EXPECT_EQ(DiskNames(image), (std::vector<std::string>{"alpha", "delta", "gamma"}));
    EXPECT_EQ(BlockIn(image, 18, 1)[2], 0xC2);
    EXPECT_EQ(BlockIn(image, 18, 1)[32 + 2], 0x81);
    std::vector<uint8_t> alpha = front;
    alpha.insert(alpha.end(), more.begin(), more.end());
    EXPECT_EQ(testkit::ReadFile(image, "alpha"), alpha);
    std::vector<uint8_t> gamma = made;
    gamma.insert(gamma.end(), made.begin(), made.end());
    EXPECT_EQ(testkit::ReadFile(image, "gamma"), gamma);
}

TEST_F(PacketTest, AWriteBackWhileTheRawImageIsOpenKeepsTheNewDirectory) {
    testkit::ImageBuilder old(testkit::BlankImage("old"));
    old.AddFile("before", Pattern(700));
    StartOn(old.image());
    testkit::ImageBuilder fresh(testkit::BlankImage("fresh"));
    fresh.AddFile("after", Pattern(300));
    FileHandle* raw = dos().Open("$d64", ACTION_FINDOUTPUT);
    ASSERT_NE(raw, nullptr);
    ASSERT_EQ(dos().Write(raw, fresh.image().data(), SIPTR(fresh.image().size())), SIPTR(fresh.image().size()));
    WriteWhole("mid", Pattern(20));
    WriteBackNow();
    EXPECT_EQ(DiskNames(DiskImage()), (std::vector<std::string>{"after", "mid"}));
    EXPECT_TRUE(dos().Close(raw));
    EXPECT_EQ(Walk(), (std::vector<std::string>{"after", "mid"}));
    WriteBackNow();
    EXPECT_EQ(CheckImage(DiskImage()), std::vector<std::string>{});
}

TEST_F(PacketTest, ARawWriteKeepsChangesMadeBeforeIt) {
    StartOn(testkit::BlankImage("work"));
    WriteWhole("made", Pattern(10));  // its entry still waits for the write-back
    FileHandle* fh = dos().Open("$d64", ACTION_FINDUPDATE);
    ASSERT_NE(fh, nullptr);
    auto block0 = Pattern(256, 3);
    ASSERT_EQ(dos().Write(fh, block0.data(), 256), 256);
    EXPECT_TRUE(dos().Close(fh));
    WriteBackNow();
    auto image = DiskImage();
    EXPECT_TRUE(std::equal(block0.begin(), block0.end(), BlockIn(image, 1, 0)));
    EXPECT_EQ(DiskNames(image), std::vector<std::string>{"made"});
    EXPECT_EQ(Walk(), std::vector<std::string>{"made"});
}

TEST_F(PacketTest, FilesMadeWhileTheRawImageIsOpenSurviveItsClose) {
    testkit::ImageBuilder disk(testkit::BlankImage("work"));
    disk.AddFile("before", Pattern(700));
    StartOn(disk.image());
    FileHandle* raw = dos().Open("$d64", ACTION_FINDUPDATE);
    ASSERT_NE(raw, nullptr);
    // The first block is written as it is: the image counts as written.
    std::vector<uint8_t> block0(disk.image().begin(), disk.image().begin() + 256);
    ASSERT_EQ(dos().Write(raw, block0.data(), 256), 256);
    // One file is made and closed while the image is open, another stays
    // open across the image's close and is written on afterwards.
    FileHandle* writer = dos().Open("writer", ACTION_FINDOUTPUT);
    ASSERT_NE(writer, nullptr);
    auto head = Pattern(300, 4);
    ASSERT_EQ(dos().Write(writer, head.data(), SIPTR(head.size())), SIPTR(head.size()));
    WriteWhole("made", Pattern(600, 5));
    EXPECT_TRUE(dos().Close(raw));

    EXPECT_EQ(Walk(), (std::vector<std::string>{"before", "writer", "made"}));
    WriteWhole("next", Pattern(500, 6));
    auto tail = Pattern(400, 7);
    ASSERT_EQ(dos().Write(writer, tail.data(), SIPTR(tail.size())), SIPTR(tail.size()));
    EXPECT_TRUE(dos().Close(writer));
    WriteBackNow();

    auto image = DiskImage();
    EXPECT_EQ(CheckImage(image), std::vector<std::string>{});
    EXPECT_EQ(DiskNames(image), (std::vector<std::string>{"before", "writer", "made", "next"}));
    std::vector<uint8_t> written = head;
    written.insert(written.end(), tail.begin(), tail.end());
    EXPECT_EQ(testkit::ReadFile(image, "writer"), written);
    EXPECT_EQ(testkit::ReadFile(image, "made"), Pattern(600, 5));
    EXPECT_EQ(testkit::ReadFile(image, "next"), Pattern(500, 6));
    EXPECT_EQ(testkit::ReadFile(image, "before"), Pattern(700));
}

TEST_F(PacketTest, TheRawImageReadWithinTheDelayHoldsThePendingChanges) {
    testkit::ImageBuilder disk(testkit::BlankImage("work"));
    disk.AddFile("old", Pattern(300));
    StartOn(disk.image());
    EXPECT_TRUE(dos().Delete("old"));
    WriteWhole("new", Pattern(900, 2));  // no time passes: both wait for the write-back
    auto raw = ReadWhole("$d64", 1000);
    ASSERT_EQ(raw.size(), disk.image().size());
    EXPECT_EQ(CheckImage(raw), std::vector<std::string>{});
    EXPECT_EQ(DiskNames(raw), std::vector<std::string>{"new"});
    EXPECT_EQ(testkit::ReadFile(raw, "new"), Pattern(900, 2));
}

TEST_F(PacketTest, AReaderOfTheListingReadsOneTextAcrossAWriteBack) {
    testkit::ImageBuilder disk(testkit::BlankImage("work"));
    disk.AddFile("first", Pattern(300));
    disk.AddFile("second", Pattern(300));
    StartOn(disk.image());
    auto whole = ReadWhole("$");
    // The text grows and shrinks under a reader that has read its start.
    for (const char* change : {"grow", "shrink"}) {
        SCOPED_TRACE(change);
        FileHandle* fh = dos().Open("$", ACTION_FINDINPUT);
        ASSERT_NE(fh, nullptr);
        std::vector<uint8_t> got(40);
        ASSERT_EQ(dos().Read(fh, got.data(), 40), 40);
        if (std::string(change) == "grow") {
            WriteWhole("third", Pattern(10));
        } else {
            EXPECT_TRUE(dos().Delete("third"));
            EXPECT_TRUE(dos().Delete("second"));
        }
        WriteBackNow();
        std::vector<uint8_t> rest(5000);
        SIPTR n = dos().Read(fh, rest.data(), SIPTR(rest.size()));
        ASSERT_GE(n, 0);
        got.insert(got.end(), rest.begin(), rest.begin() + n);
        EXPECT_EQ(std::string(got.begin(), got.end()), std::string(whole.begin(), whole.end()));
        EXPECT_TRUE(dos().Close(fh));
        whole = ReadWhole("$");
    }
    EXPECT_EQ(std::count(whole.begin(), whole.end(), '\n'), 3);  // header, first, footer
}

}  // namespace
}  // namespace packettest

namespace packettest {
namespace {

LONG ExamineHandle(host::DosClient& dos, const FileHandle* fh, FileInfoBlock* fib) {
    host::PacketResult examined = dos.Send(ACTION_EXAMINE_FH, fh->fh_Arg1, MKBADDR(fib));
    return examined.res1 == DOSTRUE ? 0 : LONG(examined.res2);
}

// ACTION_EXAMINE_FH of a "$" handle describes the text that handle reads:
// the copy it took at the open, not the listing as it is since.
TEST_F(PacketTest, AListingHandleIsExaminedAsTheTextItReads) {
    testkit::ImageBuilder disk(testkit::BlankImage("work"));
    disk.AddFile("first", Pattern(300));
    StartOn(disk.image());
    FileHandle* fh = dos().Open("$", ACTION_FINDINPUT);
    ASSERT_NE(fh, nullptr);
    WriteWhole("second", Pattern(10));
    WriteBackNow();  // the volume's listing now has one more line
    Fib fib;
    ASSERT_EQ(ExamineHandle(dos(), fh, fib.get()), 0);
    std::vector<uint8_t> text(8000);
    SIPTR read = dos().Read(fh, text.data(), SIPTR(text.size()));
    EXPECT_EQ(fib->fib_Size, read);
    EXPECT_EQ(fib->fib_NumBlocks, (read + 253) / 254);
    EXPECT_TRUE(dos().Close(fh));
}

// Two handles write one file: whichever closes last, the entry counts the
// blocks the file's chain has, not those that handle last saw.
TEST_F(PacketTest, TheLastOfTwoWritersStoresTheChainsBlockCount) {
    testkit::ImageBuilder disk(testkit::BlankImage("work"));
    disk.AddFile("alpha", Pattern(600));  // three blocks
    StartOn(disk.image());
    FileHandle* grower = dos().Open("alpha", ACTION_FINDINPUT);
    FileHandle* other = dos().Open("alpha", ACTION_FINDINPUT);
    ASSERT_TRUE(grower && other);
    ASSERT_GE(dos().Seek(grower, 0, OFFSET_END), 0);
    auto tail = Pattern(1000, 3);
    ASSERT_EQ(dos().Write(grower, tail.data(), 1000), 1000);
    EXPECT_TRUE(dos().Close(grower));
    ASSERT_GE(dos().Seek(other, 0, OFFSET_END), 0);
    auto more = Pattern(10, 5);
    ASSERT_EQ(dos().Write(other, more.data(), 10), 10);
    EXPECT_TRUE(dos().Close(other));
    WriteBackNow();
    auto image = DiskImage();
    EXPECT_EQ(CheckImage(image), std::vector<std::string>{});
    EXPECT_EQ(DiskNames(image), std::vector<std::string>{"alpha"});
    EXPECT_EQ(testkit::ReadFile(image, "alpha").size(), 1600u);
    Fib fib;
    BPTR lock = dos().Lock("alpha");
    ASSERT_TRUE(dos().Examine(lock, fib.get()));
    EXPECT_EQ(fib->fib_NumBlocks, 7);
    dos().UnLock(lock);
}

// A handle whose created file went with the changes a disk change dropped
// holds no claim on the file's first block: the next new file may be given
// it, opens and closes, and the lost handle is not examined as that file.
TEST_F(PacketTest, AHandleWhoseFileWentClaimsNothingOfTheDisk) {
    StartOn(testkit::BlankImage("work"));
    FileHandle* lost = dos().Open("made", ACTION_FINDOUTPUT);
    ASSERT_NE(lost, nullptr);
    SwapDisk(DiskImage());  // before the write-back
    WriteWhole("next", Pattern(100));
    Fib fib;
    EXPECT_EQ(ExamineHandle(dos(), lost, fib.get()), ERROR_OBJECT_NOT_FOUND);
    EXPECT_FALSE(dos().Close(lost));
    EXPECT_EQ(dos().LastError(), ERROR_OBJECT_NOT_FOUND);
    dos().FreeHandle(lost);  // the handler has let it go
    WriteBackNow();
    auto image = DiskImage();
    EXPECT_EQ(CheckImage(image), std::vector<std::string>{});
    EXPECT_EQ(DiskNames(image), std::vector<std::string>{"next"});
}

// Handles of a disk that left, or of one formatted over, keep nothing once
// the handler shuts down, whether their closes were answered 218 or freed them.
TEST_F(PacketTest, HandlesOfGoneDisksLeaveNoMemoryBehind) {
    for (bool formatted : {false, true}) {
        SCOPED_TRACE(formatted ? "formatted over" : "taken out");
        testkit::ImageBuilder disk(testkit::BlankImage("work"));
        disk.AddFile("alpha", Pattern(600));
        StartOn(disk.image());
        FileHandle* writer = dos().Open("beta", ACTION_FINDOUTPUT);
        FileHandle* listing = dos().Open("$", ACTION_FINDINPUT);
        FileHandle* reader = dos().Open("alpha", ACTION_FINDINPUT);
        ASSERT_TRUE(writer && listing && reader);
        auto data = Pattern(700);
        ASSERT_EQ(dos().Write(writer, data.data(), 700), 700);
        if (formatted) {
            ASSERT_TRUE(dos().Inhibit(true));
            ASSERT_TRUE(dos().Format("work"));
            ASSERT_TRUE(dos().Inhibit(false));
        } else {
            SwapDisk(testkit::BlankImage("other"));
        }
        for (FileHandle* fh : {writer, listing, reader}) {
            EXPECT_FALSE(dos().Close(fh));
            EXPECT_EQ(dos().LastError(), ERROR_DEVICE_NOT_MOUNTED);
            dos().FreeHandle(fh);
        }
        EXPECT_EQ(Stop(), DOSTRUE);
    }
}

}  // namespace
}  // namespace packettest
