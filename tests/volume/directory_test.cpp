// The directory table: reading it from a disk, compaction, and the delayed
// write-back of directory and BAM (its timing and the sectors it uses).
#include <algorithm>
#include <cstring>

#include "blockstore/blockstore.h"
#include "host/disk_device.h"
#include "host/timer_device.h"
#include "tests/support/d64_image.h"
#include "tests/volume/volume_env.h"

namespace volumetest {
namespace {

using namespace ombrel;
using testkit::ImageBuilder;

const std::vector<int> kFullOrder = {1, 4, 7, 10, 13, 16, 2, 5, 8, 11, 14, 17, 3, 6, 9, 12, 15, 18};

// The same directory sectors relinked in the order given (track 18).
std::vector<uint8_t> Relinked(std::vector<uint8_t> image, const std::vector<int>& order) {
    std::vector<int> chain = DirChain(image);
    std::vector<std::vector<uint8_t>> contents;
    for (int sector : chain) {
        const uint8_t* b = BlockOf(image, 18, sector);
        contents.emplace_back(b, b + 256);
    }
    for (size_t i = 0; i < contents.size(); ++i) {
        uint8_t* b = image.data() + (BlockOf(image, 18, order[i]) - image.data());
        std::copy(contents[i].begin(), contents[i].end(), b);
        b[0] = i + 1 < contents.size() ? 18 : 0;
        b[1] = i + 1 < contents.size() ? order[i + 1] : 0xFF;
    }
    return image;
}

uint32_t DiskBamEntry(const std::vector<uint8_t>& image, int track) {
    const uint8_t* p = BlockOf(image, 18, 0) + 4 * track;
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

std::vector<std::string> LiveNames(const std::vector<uint8_t>& image) {
    std::vector<std::string> names;
    for (const auto& e : testkit::ListDirectory(image)) {
        if (e.live) names.push_back(e.name);
    }
    return names;
}

using DirectoryTest = VolumeTest;

TEST_F(DirectoryTest, ReadCutsLoopsAndTrimsEmptySlots) {
    // Nine files: sector 18/1 full, the second sector holding one entry.
    ImageBuilder looped(DiskWithFiles(9));
    testkit::BlockAddr second = looped.DirSectors()[1];
    looped.Block(second.track, second.sector)[0] = 18;  // back to 18/1
    looped.Block(second.track, second.sector)[1] = 1;

    // A chain that goes on from track 18 to track 19.
    ImageBuilder strayed(DiskWithFiles(3));
    strayed.MarkUsed(19, 0);
    strayed.Block(18, 1)[0] = 19;
    strayed.Block(18, 1)[1] = 0;
    uint8_t* away = strayed.Block(19, 0);
    std::fill(away, away + 256, 0);
    away[1] = 0xFF;
    std::vector<uint8_t> entry(32, 0xA0);
    entry[0] = entry[1] = 0;
    entry[2] = 0x82;
    entry[3] = 1;
    entry[4] = 0;
    const char* name = "FAR";
    std::memcpy(&entry[5], name, 3);
    std::copy(entry.begin() + 2, entry.end(), away + 2 + 32 * 2);  // third slot of the sector

    struct Case {
        const char* what;
        std::vector<uint8_t> image;
        LONG dirsize;
    } cases[] = {
        {"one sector of empty slots", testkit::BlankImage(), 0},
        {"files fill one sector", DiskWithFiles(8), 8},
        // The link back to 18/1 ends the chain: each sector is read once.
        {"chain looping back", looped.image(), 8 + 1},
        {"chain continuing on track 19", strayed.image(), 8 + 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Insert(c.image);
        ASSERT_NE(curvolumenode, nullptr);
        EXPECT_EQ(dirsize, c.dirsize);
        if (dirsize > 0) {
            EXPECT_NE(DirEntry(dirsize - 1)[kEntryType], 0);
        }
    }
    EXPECT_EQ(TableNames().back(), "far");
}

TEST_F(DirectoryTest, ShorterDirectoryOfNextDiskLeavesNothingOfTheEarlierOne) {
    Insert(DiskWithFiles(20, "first"));
    Insert(DiskWithFiles(2, "second"));
    EXPECT_EQ(dirsize, 2);
    for (int i = 2; i < kDirEntries; ++i) {
        const UBYTE* e = DirEntry(i);
        ASSERT_TRUE(std::all_of(e, e + kEntrySize, [](UBYTE b) { return b == 0; })) << "entry " << i;
    }
}

TEST_F(DirectoryTest, CompactionKeepsEntriesWithTypeBitsInOrder) {
    Insert(testkit::BlankImage());
    const UBYTE types[] = {0x00, 0x82, 0x80, 0x81, 0x00, 0xC2, 0x88, 0xC0};
    std::memset(directory, 0, sizeof directory);
    for (int i = 0; i < 8; ++i) {
        DirEntry(i)[0] = 0x12;  // links as read; compaction clears them
        DirEntry(i)[1] = 0x34;
        DirEntry(i)[kEntryType] = types[i];
        DirEntry(i)[kEntryTrack] = static_cast<UBYTE>(i + 1);
    }
    DirEntry(9)[kEntryType] = 0x82;  // beyond dirsize: not part of the directory
    dirsize = 8;
    OptimizeDirectory();
    ASSERT_EQ(dirsize, 3);
    const UBYTE kept[][2] = {{0x82, 2}, {0x81, 4}, {0xC2, 6}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(DirEntry(i)[kEntryType], kept[i][0]);
        EXPECT_EQ(DirEntry(i)[kEntryTrack], kept[i][1]);
        EXPECT_EQ(DirEntry(i)[0], 0);
        EXPECT_EQ(DirEntry(i)[1], 0);
    }
    EXPECT_TRUE(std::all_of(DirEntry(3), directory + sizeof directory, [](UBYTE b) { return b == 0; }));
}

TEST_F(DirectoryTest, WriteBackRebuildsTheChainOnTrack18) {
    struct Case {
        int files;
        std::vector<int> chain;
        uint32_t track18;  // BAM entry after the write-back
    } cases[] = {
        {0, {1}, 0x11FCFF07},
        {7, {1}, 0x11FCFF07},
        {8, {1, 4}, 0x10ECFF07},  // the second sector holds eight empty slots
        {144, kFullOrder, 0x00000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.files);
        std::vector<uint8_t> image = DiskWithFiles(c.files);
        // Lay the directory out in plain sector order first, so the
        // rebuilt order cannot be the one the disk came with.
        std::vector<int> plain;
        for (size_t i = 0; i < DirChain(image).size(); ++i) plain.push_back(int(i) + 1);
        image = Relinked(image, plain);
        Insert(image);
        StartUDSTimer();
        Advance(kSecond);
        std::vector<uint8_t> after = Disk();
        EXPECT_EQ(DirChain(after), c.chain);
        const uint8_t* last = BlockOf(after, 18, c.chain.back());
        EXPECT_EQ(last[0], 0x00);
        EXPECT_EQ(last[1], 0xFF);
        EXPECT_EQ(DiskBamEntry(after, 18), c.track18);
        EXPECT_EQ(LiveNames(after), LiveNames(image));
        EXPECT_EQ(testkit::CheckImage(after), std::vector<std::string>{});
    }
    // With eight entries from a one-sector directory the added sector is
    // empty apart from its link.
    Insert(DiskWithFiles(8));
    StartUDSTimer();
    Advance(kSecond);
    std::vector<uint8_t> written = Disk();
    const uint8_t* added = BlockOf(written, 18, 4);
    EXPECT_EQ(added[1], 0xFF);
    EXPECT_TRUE(std::all_of(added + 2, added + 256, [](uint8_t b) { return b == 0; }));
}

TEST_F(DirectoryTest, ChangesWithinASecondGiveOneWriteBackASecondAfterTheLast) {
    Insert(DiskWithFiles(2));
    host::DiskDrive& drive = host::Drive(0);
    drive.ResetCounters();
    const long dirblock = kBamBlockNumber + 1;  // 18/1
    DirEntry(0)[kEntryName] = 'Z';
    StartUDSTimer();
    Advance(600'000);
    DirEntry(1)[kEntryName] = 'Z';
    StartUDSTimer();
    Advance(600'000);
    EXPECT_EQ(drive.Writes(dirblock), 0);
    Advance(399'999);
    EXPECT_EQ(drive.Writes(dirblock), 0);
    Advance(1);
    EXPECT_EQ(drive.Writes(dirblock), 1);
    EXPECT_EQ(BlockOf(Disk(), 18, 1)[kEntrySize + kEntryName], 'Z');
    Advance(5 * kSecond);
    EXPECT_EQ(drive.Writes(dirblock), 1);
    EXPECT_EQ(host::PendingTimerRequests(), 0);
}

TEST_F(DirectoryTest, WriteBackDueAfterTheDiskLeftWritesNothing) {
    Insert(DiskWithFiles(2, "first"));
    DirEntry(0)[kEntryName] = 'Z';
    StartUDSTimer();
    Eject();
    std::vector<uint8_t> second = DiskWithFiles(1, "second");
    Insert(second);
    host::Drive(0).ResetCounters();
    Advance(3 * kSecond);
    EXPECT_EQ(host::Drive(0).TotalWrites(), 0);
    EXPECT_EQ(Disk(), second);
}

TEST_F(DirectoryTest, FlushWritesOnlyWhenAWriteBackIsDue) {
    Insert(DiskWithFiles(2));
    host::DiskDrive& drive = host::Drive(0);
    drive.ResetCounters();
    FlushDiskStructure();
    EXPECT_EQ(drive.TotalWrites(), 0);
    DirEntry(1)[kEntryType] = 0;  // a deletion in memory
    StartUDSTimer();
    FlushDiskStructure();
    EXPECT_EQ(drive.Writes(kBamBlockNumber + 1), 1);  // 18/1
    EXPECT_EQ(LiveNames(Disk()), std::vector<std::string>{"f0"});
    Advance(2 * kSecond);  // the delay was taken back: no second write
    EXPECT_EQ(drive.Writes(kBamBlockNumber + 1), 1);
}

// Each write-back sends only the directory sectors and BAM whose bytes the
// disk does not hold already; every write on an image file costs a sync
// before the next one of the chain.
TEST_F(DirectoryTest, WriteBackSendsOnlySectorsTheDiskDoesNotHold) {
    Insert(DiskWithFiles(20));  // three sectors: 1, 4, 7
    host::DiskDrive& drive = host::Drive(0);
    StartUDSTimer();
    Advance(kSecond);  // the disk now holds the rebuilt directory exactly
    ASSERT_EQ(DirChain(Disk()), (std::vector<int>{1, 4, 7}));

    drive.ResetCounters();
    StartUDSTimer();
    FlushDiskStructure();
    EXPECT_EQ(drive.TotalWrites(), 0);
    EXPECT_FALSE(WriteBackOwed());

    DirEntry(9)[kEntryName] = 'Z';  // in the second sector, 18/4
    StartUDSTimer();
    FlushDiskStructure();
    EXPECT_EQ(drive.Writes(kBamBlockNumber + 4), 1);
    EXPECT_EQ(drive.TotalWrites(), 1);
    EXPECT_EQ(BlockOf(Disk(), 18, 4)[1 * kEntrySize + kEntryName], 'Z');

    // A block taken: the BAM alone goes out.
    UWORD block = AllocBlock(1, 0);
    ASSERT_NE(block, 0);
    StartUDSTimer();
    FlushDiskStructure();
    EXPECT_EQ(drive.Writes(kBamBlockNumber), 1);
    EXPECT_EQ(drive.TotalWrites(), 2);
}

// The directory grows into a third sector: the new one, which no link on
// the disk leads to yet, goes out without waiting; the sector that links
// to it waits for everything before it.
TEST_F(DirectoryTest, ASectorNoLinkLeadsToGoesOutBeforeTheWaitForTheLinkToIt) {
    Insert(DiskWithFiles(15));
    StartUDSTimer();
    Advance(kSecond);
    ASSERT_EQ(DirChain(Disk()), (std::vector<int>{1, 4}));
    std::memcpy(DirEntry(15), DirEntry(0), kEntrySize);
    DirEntry(15)[kEntryName] = 'Z';
    dirsize = 16;
    std::vector<host::DiskDrive::WrittenBlock> log;
    host::Drive(0).RecordWrites(&log, true);
    StartUDSTimer();
    FlushDiskStructure();
    host::Drive(0).RecordWrites(nullptr);
    std::vector<long> blocks;
    for (const auto& write : log) blocks.push_back(write.block);
    // BAM (18/7 taken), 18/7, the wait, 18/4 (the entry and the link).
    EXPECT_EQ(blocks, (std::vector<long>{kBamBlockNumber, kBamBlockNumber + 7, -1, kBamBlockNumber + 4}));
    EXPECT_EQ(DirChain(Disk()), (std::vector<int>{1, 4, 7}));
}

// A medium that lost writes may hold older bytes under blocks the handler
// wrote: nothing there is taken as written, and the write-back stays owed.
TEST_F(DirectoryTest, WriteBackOnAMediumThatLostWritesIsNotTakenAsDone) {
    Insert(DiskWithFiles(20));
    StartUDSTimer();
    Advance(kSecond);
    DirEntry(9)[kEntryName] = 'Z';
    StartUDSTimer();
    FlushDiskStructure();
    mediumlost = 1;  // as a failed update leaves it: the sector may not be there
    // The table is what was last written, yet nothing is known written.
    StartUDSTimer();
    FlushDiskStructure();
    EXPECT_TRUE(WriteBackOwed());
}

// A disk written by another tool keeps a file on 18/4 and 18/7, exactly
// where the rebuilt directory would go next.
std::vector<uint8_t> DiskWithFileOnTrack18(int otherFiles, std::vector<uint8_t>* content) {
    ImageBuilder disk(DiskWithFiles(otherFiles));
    *content = disk.PlaceFile(otherFiles, "ontrack", {{18, 4}, {18, 7}});
    return disk.image();
}

TEST_F(DirectoryTest, WriteBackKeepsFilesOfOtherToolsOnTrack18) {
    std::vector<uint8_t> content;
    // Eight entries: the rebuilt directory needs a second sector.
    std::vector<uint8_t> image = DiskWithFileOnTrack18(7, &content);
    ASSERT_EQ(testkit::CheckImage(image), std::vector<std::string>{});
    Insert(image);
    StartUDSTimer();
    Advance(kSecond);
    std::vector<uint8_t> after = Disk();
    EXPECT_EQ(DirChain(after), (std::vector<int>{1, 5}));
    EXPECT_EQ(testkit::ReadFile(after, "ontrack"), content);
    EXPECT_EQ(testkit::CheckImage(after), std::vector<std::string>{});
    EXPECT_EQ(LiveNames(after), LiveNames(image));
}

TEST_F(DirectoryTest, DirectoryHasRoomOnlyForSectorsNotHeldByOtherFiles) {
    std::vector<uint8_t> content;
    ImageBuilder disk(DiskWithFileOnTrack18(7, &content));
    // Every other sector of track 18 is taken by something else too.
    for (int s = 2; s < 19; ++s) {
        if (disk.IsFree(18, s)) disk.MarkUsed(18, s);
    }
    Insert(disk.image());
    EXPECT_EQ(DirectoryHasRoomFor(8), 0);  // eight entries still fit in 18/1
    EXPECT_EQ(DirectoryHasRoomFor(9), ERROR_DISK_FULL);
    EXPECT_EQ(DirectoryHasRoomFor(kDirEntries + 1), ERROR_DISK_FULL);

    Insert(DiskWithFiles(140));
    EXPECT_EQ(DirectoryHasRoomFor(kDirEntries), 0);
    EXPECT_EQ(DirectoryHasRoomFor(kDirEntries + 1), ERROR_DISK_FULL);
}

TEST_F(DirectoryTest, DirectoryThatCannotBeRebuiltOnTrack18IsWrittenWhereItIs) {
    // The directory's last sector lives on 19/0 and every other sector of
    // track 18 is held by something else, so the whole directory cannot be
    // had on track 18: not after two sectors of 16 entries, nor after 17 of
    // a full directory, whose last sector holds entries too. The write-back
    // still writes the BAM (an append's block must not stay free on the
    // disk under the chain that runs through it) and the entries in the
    // sectors they were read from; nothing else moves.
    for (int entries : {16, kDirEntries}) {
        ImageBuilder disk(DiskWithFiles(entries));
        testkit::BlockAddr last = disk.DirSectors().back();
        testkit::BlockAddr before = disk.DirSectors()[disk.DirSectors().size() - 2];
        uint8_t* moved = disk.Block(19, 0);
        std::copy(disk.Block(last.track, last.sector), disk.Block(last.track, last.sector) + 256, moved);
        disk.MarkUsed(19, 0);
        disk.Block(before.track, before.sector)[0] = 19;
        disk.Block(before.track, before.sector)[1] = 0;
        for (int s = 2; s < 19; ++s) {
            if (disk.IsFree(18, s)) disk.MarkUsed(18, s);
        }
        std::vector<uint8_t> image = disk.image();
        Insert(image);
        ASSERT_EQ(dirsize, entries);
        EXPECT_EQ(DirectoryHasRoomFor(entries), ERROR_DISK_FULL) << entries;
        EXPECT_EQ(DirectoryHasRoomFor(entries + 1), ERROR_DISK_FULL) << entries;
        DirEntry(3)[kEntryName] = 'Q';
        UWORD appended = AllocBlock(1, 0);
        ASSERT_NE(appended, 0);
        StartUDSTimer();
        Advance(kSecond);
        disk.Block(18, 1)[3 * kEntrySize + kEntryName] = 'Q';
        disk.MarkUsed(appended >> 8, appended & 0xFF);
        EXPECT_EQ(Disk(), disk.image()) << entries;
    }
}

TEST_F(DirectoryTest, SectorsOfTheOldDirectoryAreReusedAfterCompaction) {
    std::vector<uint8_t> image = DiskWithFiles(20);  // three sectors: 1, 4, 7
    Insert(image);
    for (int i = 1; i < 20; ++i) DirEntry(i)[kEntryType] = 0;
    OptimizeDirectory();
    StartUDSTimer();
    Advance(kSecond);
    std::vector<uint8_t> after = Disk();
    EXPECT_EQ(DirChain(after), std::vector<int>{1});
    EXPECT_EQ(DiskBamEntry(after, 18), 0x11FCFF07u);
    // And they come back when the directory grows again.
    for (int i = 1; i < 9; ++i) {
        std::memcpy(DirEntry(i), DirEntry(0), kEntrySize);
    }
    dirsize = 9;
    EXPECT_EQ(DirectoryHasRoomFor(10), 0);
    StartUDSTimer();
    Advance(kSecond);
    EXPECT_EQ(DirChain(Disk()), (std::vector<int>{1, 4}));
}

}  // namespace
}  // namespace volumetest
