// put of relative files: from a PC64 .R00 file or an extracted NAME.lXX,
// laid out as the drive's DOS keeps them, and given back by get/extract.
#include <cstdlib>

#include <gmock/gmock.h>

#include "tests/support/d64_image.h"
#include "tool_runner.h"

namespace tooltest {
namespace {

using ::testing::HasSubstr;

using RelPutTest = ToolTest;

const char kSound[] = "consistent\n0 used blocks owned by nothing\n";

std::string Pc64Rel(const std::string& name, int recordLength, const std::string& records) {
    return std::string("C64File\0", 8) + name + std::string(17 - name.size(), '\0') +
           std::string(1, char(recordLength)) + records;
}

std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// The directory slot of the live file `name`.
const uint8_t* SlotOf(const std::vector<uint8_t>& image, const std::string& name) {
    for (const testkit::DirEntryInfo& entry : testkit::ListDirectory(image)) {
        if (entry.live && entry.name == name) {
            return image.data() + testkit::Ts2Offset(18, 1) + 32 * size_t(entry.index);
        }
    }
    return nullptr;
}

// What a relative file's side sectors say, block addresses left out: per
// side sector its number, record length, how many side sectors it lists,
// how many data blocks, and the last byte in use of the last one.
std::vector<std::vector<int>> SideSectorContent(const std::vector<uint8_t>& image, const uint8_t* slot) {
    std::vector<std::vector<int>> sides;
    int track = slot[0x15], sector = slot[0x16];
    for (int n = 0; n < 6 && track != 0; ++n) {
        const uint8_t* block = image.data() + testkit::Ts2Offset(track, sector);
        int listed = 0, pointers = 0;
        for (int i = 0; i < 6; ++i) listed += block[4 + 2 * i] != 0;
        for (int i = 0; i < 120; ++i) pointers += block[16 + 2 * i] != 0;
        sides.push_back({block[2], block[3], listed, pointers, block[0] == 0 ? block[1] : -1});
        track = block[0];
        sector = block[1];
    }
    return sides;
}

// Records of one and of several side sectors: the disk put makes is sound,
// gives the records back through get and extract (as NAME.lXX), and its
// entry and side sectors say what cbmconvert's do of the same .R00 file.
TEST_F(RelPutTest, APc64RelativeFileRoundTripsAndIsLaidOutAsOtherProgramsDo) {
    struct Case {
        int recordLength;
        size_t records;
        const char* suffix;
    };
    for (const Case& c : {Case{20, 300, ".l14"}, Case{127, 260, ".l7f"}, Case{254, 5, ".lfe"}}) {
        SCOPED_TRACE(c.recordLength);
        const std::string records = Pattern(size_t(c.recordLength) * c.records, unsigned(c.recordLength));
        const std::string folder = Path("case" + std::to_string(c.recordLength));
        ASSERT_EQ(std::system(("mkdir -p " + folder + "/out").c_str()), 0);
        WriteFile(folder + "/ledger.r00", Pc64Rel("LEDGER", c.recordLength, records));
        const std::string mine = folder + "/mine.d64";
        NewImage(mine);
        ASSERT_TRUE(Exited(RunTool({"put", mine, folder + "/ledger.r00"}), 0));
        EXPECT_EQ(RunTool({"check", mine}).out, kSound);
        EXPECT_EQ(RunTool({"get", mine, "ledger", "-"}).out, records);
        ASSERT_TRUE(Exited(RunTool({"extract", mine, folder + "/out"}), 0));
        EXPECT_EQ(ReadFile(folder + "/out/ledger" + std::string(c.suffix)), records);

        std::string make = "cd " + folder + " && cbmconvert -D4 theirs.d64 -p ledger.r00 >/dev/null 2>&1";
        if (std::system(make.c_str()) != 0) GTEST_SKIP() << "cbmconvert is not installed";
        const std::vector<uint8_t> ours = Bytes(ReadFile(mine));
        const std::vector<uint8_t> theirs = Bytes(ReadFile(folder + "/theirs.d64"));
        const uint8_t* ourSlot = SlotOf(ours, "ledger");
        const uint8_t* theirSlot = theirs.data() + testkit::Ts2Offset(18, 1);
        ASSERT_NE(ourSlot, nullptr);
        EXPECT_EQ(ourSlot[2], theirSlot[2]);
        EXPECT_EQ(ourSlot[0x17], theirSlot[0x17]);
        EXPECT_EQ(ourSlot[30] | ourSlot[31] << 8, theirSlot[30] | theirSlot[31] << 8);
        EXPECT_EQ(SideSectorContent(ours, ourSlot), SideSectorContent(theirs, theirSlot));
        EXPECT_EQ(testkit::ReadChain(ours, {ourSlot[3], ourSlot[4]}),
                  testkit::ReadChain(theirs, {theirSlot[3], theirSlot[4]}));
    }
}

// An extracted NAME.lXX goes back in as the relative file it came out of.
TEST_F(RelPutTest, AnExtractedRelativeFileGoesBackInAsOne) {
    const std::string records = Pattern(32 * 50, 9);
    WriteFile(Path("Book.l20"), records);
    ASSERT_TRUE(Exited(RunTool({"put", "--locked", image_, Path("Book.l20")}), 0));
    EXPECT_EQ(RunTool({"check", image_}).out, kSound);
    EXPECT_THAT(RunTool({"ls", "-l", image_}).out, HasSubstr("REL"));
    ASSERT_EQ(std::system(("mkdir " + Path("out")).c_str()), 0);
    ASSERT_TRUE(Exited(RunTool({"extract", image_, Path("out")}), 0));
    EXPECT_EQ(ReadFile(Path("out/Book.l20")), records);
    const std::vector<uint8_t> image = Bytes(ReadFile(image_));
    const uint8_t* slot = SlotOf(image, "Book");
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot[2], 0xC4);
    EXPECT_EQ(slot[0x17], 32);
}

// A relative file of one-byte records has the GEOS structure byte's value
// (1) in its record length; with a byte at 0x18 another program left set,
// it is still a relative file, and get gives its records.
TEST_F(RelPutTest, ARelativeFileOfOneByteRecordsIsNoVlirFile) {
    const std::string records = Pattern(300, 3);
    WriteFile(Path("Tiny.l01"), records);
    ASSERT_TRUE(Exited(RunTool({"put", image_, Path("Tiny.l01")}), 0));
    std::vector<uint8_t> image = Bytes(ReadFile(image_));
    uint8_t* slot = const_cast<uint8_t*>(SlotOf(image, "Tiny"));
    ASSERT_NE(slot, nullptr);
    ASSERT_EQ(slot[0x17], 1);
    slot[0x18] = 0x07;
    WriteFile(image_, std::string(image.begin(), image.end()));
    Result got = RunTool({"get", image_, "Tiny", "-"});
    EXPECT_TRUE(Exited(got, 0)) << got.err;
    EXPECT_EQ(got.out, records);
}

// A disk made elsewhere whose directory sectors are all full: the
// directory grows by a sector of track 18, linked from the last one, and
// the file is listed, read back and sound.
TEST_F(RelPutTest, AFullDirectorySectorGrowsTheDirectory) {
    std::string make = "cc1541 -n full";
    WriteFile(Path("a"), "a");
    for (int i = 0; i < 8; ++i) make += " -f f" + std::to_string(i) + " -w " + Path("a");
    make += " " + image_ + " >/dev/null 2>&1";
    std::remove(image_.c_str());
    if (std::system(make.c_str()) != 0) GTEST_SKIP() << "cc1541 is not installed";
    const std::string records = Pattern(30 * 40, 11);
    WriteFile(Path("ledger.r00"), Pc64Rel("LEDGER", 30, records));
    ASSERT_TRUE(Exited(RunTool({"put", image_, Path("ledger.r00")}), 0));
    EXPECT_EQ(RunTool({"check", image_}).out, kSound);
    EXPECT_EQ(RunTool({"get", image_, "ledger", "-"}).out, records);
    EXPECT_EQ(RunTool({"get", image_, "f7", "-"}).out, "a");
    const std::vector<uint8_t> image = Bytes(ReadFile(image_));
    const uint8_t* first = image.data() + testkit::Ts2Offset(18, 1);
    ASSERT_EQ(first[0], 18);
    const uint8_t* grown = image.data() + testkit::Ts2Offset(18, first[1]);
    EXPECT_EQ(grown[0], 0);
    EXPECT_EQ(grown[1], 0xFF);
    EXPECT_EQ(grown[2], 0x84);
    EXPECT_FALSE(testkit::ImageBuilder(image).IsFree(18, first[1]));
}

// An image with error bytes whose first free blocks cannot be read: the
// records go to blocks that can, and those stay free.
TEST_F(RelPutTest, BlocksThatCannotBeReadAreNotTaken) {
    std::string image = ReadFile(image_) + std::string(683, '\x01');
    image[174848] = image[174848 + 1] = '\x05';  // 1/0 and 1/1: a checksum error
    WriteFile(image_, image);
    const std::string records = Pattern(10 * 300, 12);
    WriteFile(Path("ledger.r00"), Pc64Rel("LEDGER", 10, records));
    ASSERT_TRUE(Exited(RunTool({"put", image_, Path("ledger.r00")}), 0));
    EXPECT_EQ(RunTool({"get", image_, "ledger", "-"}).out, records);
    EXPECT_THAT(RunTool({"check", image_}).out, HasSubstr("consistent\n0 used blocks owned by nothing\n"));
    std::vector<uint8_t> after = Bytes(ReadFile(image_));
    after.resize(174848);
    EXPECT_TRUE(testkit::ImageBuilder(after).IsFree(1, 0));
    EXPECT_TRUE(testkit::ImageBuilder(after).IsFree(1, 1));
}

// What cannot be laid out as a relative file is refused before anything is
// written.
TEST_F(RelPutTest, WhatCannotBeARelativeFileIsRefusedAndTheDiskKept) {
    struct Case {
        const char* what;
        std::string host;
        std::string bytes;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"record length 0", "zero.r00", Pc64Rel("ZERO", 0, Pattern(100, 1)), "record length of 0"},
        {"record length 255", "wide.lff", Pattern(255, 2), "record length of 255"},
        {"part of a record", "part.l0a", Pattern(25, 3), "no whole number of 10-byte records"},
        {"no records", "empty.r00", Pc64Rel("EMPTY", 10, ""), "no records"},
        {"a name on the disk", "keep.r00", Pc64Rel("KEEP", 10, Pattern(50, 4)), "a file of that name"},
        {"no room", "huge.r00", Pc64Rel("HUGE", 254, Pattern(254 * 660, 5)), "no room"},
    };
    Put(image_, "keep", "kept bytes");
    Put(image_, "filler", Pattern(254 * 10, 6));
    const std::string before = ReadFile(image_);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(Path(c.host), c.bytes);
        Result put = RunTool({"put", image_, Path(c.host)});
        EXPECT_TRUE(Exited(put, 1));
        EXPECT_THAT(put.err, HasSubstr(c.says));
        EXPECT_THAT(put.err, HasSubstr("nothing was changed"));
        EXPECT_EQ(ReadFile(image_), before);
    }
}

}  // namespace
}  // namespace tooltest
