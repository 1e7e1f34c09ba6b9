// The volume side seen from DOS: the real handler process, packets from a
// client and disks changed in the hosted drive.
#include <cstring>

#include "host/dos_list.h"
#include "host/input_device.h"
#include "tests/support/d64_image.h"
#include "tests/support/handler_fixture.h"
#include "tests/volume/volume_env.h"

namespace volumetest {
namespace {

using testkit::ImageBuilder;
using Names = std::vector<std::string>;
using Events = std::vector<UBYTE>;

class ThroughPackets : public testkit::HandlerTest {
protected:
    bool Create(const std::string& name, const std::string& text) {
        FileHandle* fh = client().Open(name, ACTION_FINDOUTPUT);
        if (!fh) return false;
        bool written = client().Write(fh, text.data(), SIPTR(text.size())) == SIPTR(text.size());
        return client().Close(fh) && written;
    }
    // A round trip may be answered in the same pass of the packet loop as
    // the one before it, ahead of a disk change; so go on until the change
    // has shown (its input event), within a bound that no slow machine hits.
    template <typename Done>
    void SyncUntil(Done done) {
        for (int round = 0; round < 100000 && !done(); ++round) Sync();
    }
    void SyncEvents(size_t count) {
        SyncUntil([&] { return host::InputEventClasses().size() >= count; });
        ASSERT_EQ(host::InputEventClasses().size(), count);
    }
    // Let the delay run out and wait for the BAM write that ends it.
    void WriteBackAfter(double seconds) {
        long before = drive().Writes(kBamBlockNumber);
        AdvanceSeconds(seconds);
        SyncUntil([&] { return drive().Writes(kBamBlockNumber) > before; });
    }
};

// Another tool left a file on 18/4 and 18/7, where the rebuilt directory
// would put its next sectors.
std::vector<uint8_t> ForeignDisk(std::vector<uint8_t>* content) {
    ImageBuilder disk(testkit::BlankImage("work"));
    disk.AddFile("native", "on an ordinary track");
    *content = disk.PlaceFile(1, "foreign", {{18, 4}, {18, 7}}, 0x5A);
    return disk.image();
}

TEST_F(ThroughPackets, FilesOfOtherToolsOnTrack18SurviveNewFiles) {
    std::vector<uint8_t> content;
    Insert(ForeignDisk(&content));
    ASSERT_TRUE(Start());
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(Create("new" + std::to_string(i), "file " + std::to_string(i)));
    WriteBackAfter(1);
    std::vector<uint8_t> image = DiskImage();
    EXPECT_EQ(testkit::ReadFile(image, "foreign"), content);
    EXPECT_EQ(testkit::CheckImage(image), std::vector<std::string>{});
    for (int sector : DirChain(image)) EXPECT_TRUE(sector != 4 && sector != 7) << sector;
    EXPECT_EQ(testkit::ReadFile(image, "new19"), std::vector<uint8_t>({'f', 'i', 'l', 'e', ' ', '1', '9'}));
    EXPECT_EQ(testkit::ListDirectory(image).size(), 24u);  // 22 entries in three sectors
}

TEST_F(ThroughPackets, CreationRefusedWhenTrack18HasNoRoomForTheDirectory) {
    ImageBuilder disk(testkit::BlankImage("work"));
    for (int i = 0; i < 8; ++i) disk.AddFile('f' + std::to_string(i), "x");
    for (int s = 2; s < 19; ++s) disk.MarkUsed(18, s);  // held by something else
    std::vector<uint8_t> before = disk.image();
    Insert(before);
    ASSERT_TRUE(Start());
    EXPECT_EQ(client().Open("ninth", ACTION_FINDOUTPUT), nullptr);
    EXPECT_EQ(client().LastError(), ERROR_DISK_FULL);
    AdvanceSeconds(2);
    EXPECT_EQ(DiskImage(), before);
}

TEST_F(ThroughPackets, WriteBackOneSecondAfterTheLastChange) {
    ImageBuilder disk(testkit::BlankImage("work"));
    disk.AddFile("old", "x");
    Insert(disk.image());
    ASSERT_TRUE(Start());
    drive().ResetCounters();
    ASSERT_TRUE(Create("first", "1"));
    AdvanceSeconds(0.6);
    ASSERT_TRUE(client().Rename("old", "renamed"));
    AdvanceSeconds(0.6);
    EXPECT_EQ(drive().Writes(kBamBlockNumber), 0);
    WriteBackAfter(0.4);
    EXPECT_EQ(drive().Writes(kBamBlockNumber), 1);
    AdvanceSeconds(3);
    EXPECT_EQ(drive().Writes(kBamBlockNumber), 1);
    std::vector<std::string> names;
    for (const auto& e : testkit::ListDirectory(DiskImage())) {
        if (e.live) names.push_back(e.name);
    }
    EXPECT_EQ(names, (Names{"renamed", "first"}));
}

TEST_F(ThroughPackets, ShutdownWritesPendingChanges) {
    Insert(testkit::BlankImage("work"));
    ASSERT_TRUE(Start());
    ASSERT_TRUE(Create("late", "written just before the shutdown"));
    EXPECT_EQ(Stop(), DOSTRUE);
    EXPECT_EQ(testkit::ReadFile(DiskImage(), "late").size(), 32u);
    EXPECT_EQ(testkit::CheckImage(DiskImage()), std::vector<std::string>{});
}

TEST_F(ThroughPackets, LocksComeBackWithTheirVolume) {
    ImageBuilder disk(testkit::BlankImage("work"));
    disk.AddFile("hello", "hello there");
    Insert(disk.image());
    ASSERT_TRUE(Start());
    BPTR lock = client().Lock("work:hello");
    ASSERT_NE(lock, 0);
    Eject();
    SyncEvents(2);
    EXPECT_EQ(host::VolumeNames(), Names{"work"});

    Insert(disk.image());
    SyncEvents(3);
    FileInfoBlock* fib = host::DosClient::NewFib();
    EXPECT_TRUE(client().Examine(lock, fib));
    EXPECT_EQ(host::DosClient::FibName(fib), "hello");
    host::DosClient::Free(fib);

    Eject();
    SyncEvents(4);
    EXPECT_TRUE(client().UnLock(lock));
    EXPECT_EQ(host::VolumeNames(), Names{});
    EXPECT_EQ(host::InputEventClasses(),
              (Events{IECLASS_DISKINSERTED, IECLASS_DISKREMOVED, IECLASS_DISKINSERTED, IECLASS_DISKREMOVED,
                      IECLASS_DISKREMOVED}));
}

TEST_F(ThroughPackets, EachStartBeginsWritableWhateverTheLastRunMounted) {
    // A read-only volume (another DOS version) in one run says nothing
    // about the empty drive of the next.
    ImageBuilder other(testkit::BlankImage("other"));
    other.Block(18, 0)[2] = 0x42;
    Insert(other.image());
    ASSERT_TRUE(Start());
    InfoData* info = host::DosClient::NewInfo();
    ASSERT_TRUE(client().DiskInfo(info));
    EXPECT_EQ(info->id_DiskState, ID_VALIDATING);
    Stop();
    Eject();

    ASSERT_TRUE(Start());
    ASSERT_TRUE(client().DiskInfo(info));
    EXPECT_EQ(info->id_DiskType, ID_NO_DISK_PRESENT);
    EXPECT_EQ(info->id_DiskState, ID_VALIDATED);
    host::DosClient::Free(info);
}

TEST_F(ThroughPackets, ListingIsReadAsAFile) {
    ImageBuilder disk(testkit::BlankImage("work", "ab"));
    disk.AddFile("hello", std::string(3 * 254 - 100, 'h'));
    Insert(disk.image());
    ASSERT_TRUE(Start());
    FileHandle* fh = client().Open("$", ACTION_FINDINPUT);
    ASSERT_NE(fh, nullptr);
    char buffer[200] = {};
    SIPTR got = client().Read(fh, buffer, sizeof buffer);
    client().Close(fh);
    std::string expected = "0 \x1b[7m\"work            \" ab 2a\x1b[0m\n"
                           "3    \"hello\"            PRG \n"
                           "661 BLOCKS FREE.\n";
    EXPECT_EQ(std::string(buffer, got), expected);
}

}  // namespace
}  // namespace volumetest
