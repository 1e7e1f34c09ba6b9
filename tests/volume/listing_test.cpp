// The "$" text: header, one line per file and the footer, byte for byte.
#include <cstring>

#include "tests/support/d64_image.h"
#include "tests/volume/volume_env.h"

namespace volumetest {
namespace {

using namespace ombrel;
using testkit::ImageBuilder;

const std::string kEsc = "\x1b";

// Builds the first line as listing text should have it: the name is padded to 16 characters inside
// the quotes and the id to 5, so the line has a fixed length. The name must not exceed 16
// characters nor the id 5, because the unsigned subtraction would wrap and the padding string
// could not be built.
std::string Header(const std::string& name, const std::string& id) {
    std::string padded = name + std::string(16 - name.size(), ' ');
    std::string idfield = id + std::string(5 - id.size(), ' ');
    return "0 " + kEsc + "[7m\"" + padded + "\" " + idfield + kEsc + "[0m\n";
}

// Makes a raw 32-byte directory slot with a zero link, the file's start at track 1, sector 0, and
// the name filled up to 16 bytes with 0xA0. The block count is stored low byte first, so 12
// becomes 0x0C, 0x00. Names longer than 16 bytes would run into the fields behind the name.
std::vector<uint8_t> Entry(uint8_t type, const std::vector<uint8_t>& name, int blocks) {
    std::vector<uint8_t> e(32, 0);
    e[2] = type;
    e[3] = 1;
    std::fill(e.begin() + 5, e.begin() + 21, 0xA0);
    std::copy(name.begin(), name.end(), e.begin() + 5);
    e[30] = static_cast<uint8_t>(blocks & 0xFF);
    e[31] = static_cast<uint8_t>(blocks >> 8);
    return e;
}

// Copies by the reported size rather than up to a terminator, so a wrong size shows up in
// comparisons. The copy also lets a test keep an earlier text to compare with later. A current
// volume is required, hence the null checks after insertions.
std::string Listing() { return std::string(ListingText(curvolumenode), ListingSize(curvolumenode)); }

using ListingTest = VolumeTest;

TEST_F(ListingTest, EmptyDiskHasHeaderAndFooterOnly) {
    Insert(testkit::BlankImage("work", "ab"));
    ASSERT_NE(curvolumenode, nullptr);
    std::string expected = Header("work", "ab 2a") + "664 BLOCKS FREE.\n";
    EXPECT_EQ(Listing(), expected);
    EXPECT_EQ(Header("work", "ab 2a").size(), 35u);
    EXPECT_EQ(ListingSize(curvolumenode), expected.size());
    // The reported size leaves out the terminating zero, which must still be there.
    EXPECT_EQ(ListingText(curvolumenode)[ListingSize(curvolumenode)], '\0');
}

TEST_F(ListingTest, FileLinesShowCountNameTypeAndMarker) {
    const std::vector<uint8_t> hello = {0x48, 0x45, 0x4C, 0x4C, 0x4F};  // "hello"
    const std::vector<uint8_t> sixteen(16, 0x41);                     // "aaaaaaaaaaaaaaaa"
    // Bit 7 clear gives the marker "*", even with bit 6 set (0x45); with bit 7 set, bit 6 gives
    // "<". The low four bits choose the type letters. For value n the expected letters fit a
    // single run of characters read at n, n+5 and n+10, which is why 5 gives "ELh" and not a
    // blank. Only a type byte of 0x00 hides the entry; 0x80 is listed as DEL.
    struct Case {
        uint8_t type;
        std::vector<uint8_t> name;
        int blocks;
        std::string line;  // "" for no line
    } cases[] = {
        {0x82, hello, 3, "3    \"hello\"            PRG \n"},
        {0x02, hello, 0, "0    \"hello\"            PRG*\n"},
        {0xC2, hello, 1, "1    \"hello\"            PRG<\n"},
        {0x80, hello, 1, "1    \"hello\"            DEL \n"},
        {0x00, hello, 1, ""},
        {0x81, hello, 1, "1    \"hello\"            SEQ \n"},
        {0x83, hello, 1, "1    \"hello\"            USR \n"},
        {0x84, hello, 1, "1    \"hello\"            REL \n"},
        {0x45, hello, 1, "1    \"hello\"            ELh*\n"},
        {0x86, hello, 1, "1    \"hello\"            EQ@ \n"},
        {0x87, hello, 1, "1    \"hello\"            RG@ \n"},
        {0x88, hello, 1, "1    \"hello\"            SR? \n"},
        {0x89, hello, 1, "1    \"hello\"            EL\\ \n"},
        {0x8A, hello, 1, "1    \"hello\"            Lh? \n"},
        {0x8B, hello, 1, "1    \"hello\"            Q@\\ \n"},
        {0x8C, hello, 1, "1    \"hello\"            G@q \n"},
        {0x8D, hello, 1, "1    \"hello\"            R?r \n"},
        {0x8E, hello, 1, "1    \"hello\"            L\\h \n"},
        {0xFF, hello, 1, "1    \"hello\"            h?u<\n"},
        {0x82, sixteen, 12, "12   \"aaaaaaaaaaaaaaaa\" PRG \n"},
        {0x82, {}, 1, "1    \"\"                 PRG \n"},
        {0x82, hello, 65535, "65535\"hello\"            PRG \n"},
    };
    ImageBuilder disk(testkit::BlankImage("work", "ab"));
    std::string expected = Header("work", "ab 2a");
    int index = 0;
    for (const Case& c : cases) {
        // An entry without a line still uses up a slot, so the listing has to carry on past the
        // gap.
        disk.SetEntry(index++, Entry(c.type, c.name, c.blocks));
        if (!c.line.empty()) {
            // Five columns for the count, 18 for the quoted name with its padding, a space, three
            // type letters, the marker and the newline make 29.
            EXPECT_EQ(c.line.size(), 29u) << c.line;
        }
        expected += c.line;
    }
    // The block counts in the entries do not affect the footer: even with one of 65535 it stays at
    // 664, since no blocks were marked used for these files.
    expected += "664 BLOCKS FREE.\n";
    Insert(disk.image());
    ASSERT_NE(curvolumenode, nullptr);
    EXPECT_EQ(Listing(), expected);
}

TEST_F(ListingTest, IdWithoutTheUsualFillShowsFiveBytes) {
    ImageBuilder disk(testkit::BlankImage("work", "ab"));
    uint8_t* bam = disk.Block(18, 0);
    bam[164] = 0x43;  // not 0xA0
    // The expected id is taken from the altered bytes themselves, all five of them, so Header adds
    // no padding that could hide a missing one.
    std::string id = testkit::FromPetscii(bam + 162, 5);
    ASSERT_EQ(id.size(), 5u);
    Insert(disk.image());
    ASSERT_NE(curvolumenode, nullptr);
    EXPECT_EQ(Listing().substr(0, 35), Header("work", id));
}

TEST_F(ListingTest, FooterCountsFreeBlocksOutsideTrack18) {
    ImageBuilder disk(testkit::BlankImage("work", "ab"));
    // A block holds 254 data bytes after its two link bytes, so this file takes exactly ten: 664 -
    // 10 = 654.
    disk.AddFile("big", std::string(254 * 10, 'x'));
    disk.MarkUsed(18, 5);  // track 18 never counts
    Insert(disk.image());
    ASSERT_NE(curvolumenode, nullptr);
    std::string text = Listing();
    EXPECT_EQ(text.substr(text.size() - 17), "654 BLOCKS FREE.\n");
}

TEST_F(ListingTest, TextChangesOnlyWithTheWriteBack) {
    ImageBuilder disk(testkit::BlankImage("work", "ab"));
    disk.AddFile("old", "x");
    Insert(disk.image());
    ASSERT_NE(curvolumenode, nullptr);
    std::string before = Listing();
    asciito64(DirEntry(0) + kEntryName, "new", kNameLength);
    StartUDSTimer();
    // Starting the timer only schedules the write-back, so the renamed entry must not show yet.
    EXPECT_EQ(Listing(), before);
    Advance(1'000'000);
    EXPECT_NE(Listing().find("\"new\""), std::string::npos);
    // The entry was renamed in place, so the old name has to vanish rather than stand beside the
    // new one.
    EXPECT_EQ(Listing().find("\"old\""), std::string::npos);
}

// The text is made when it is first read, but from the table and BAM as
// they were at the write-back: changes made since do not show in it.
TEST_F(ListingTest, TextMadeLateIsStillTheWriteBacks) {
    ImageBuilder disk(testkit::BlankImage("work", "ab"));
    disk.AddFile("old", "x");
    Insert(disk.image());
    ASSERT_NE(curvolumenode, nullptr);
    asciito64(DirEntry(0) + kEntryName, "new", kNameLength);
    StartUDSTimer();
    Advance(1'000'000);
    // The one-byte file takes one block, leaving 663. Text made from the live state further down
    // would show "newer" and 662 instead. Calling Listing() before those changes would create the
    // text early and leave the late case untested.
    std::string written = Header("work", "ab 2a") + "1    \"new\"              PRG \n663 BLOCKS FREE.\n";
    // Not read yet: the name changes again and a block goes, with no write-back.
    asciito64(DirEntry(0) + kEntryName, "newer", kNameLength);
    ASSERT_NE(AllocBlock(1, 0), 0);
    EXPECT_EQ(Listing(), written);
    EXPECT_EQ(ListingSize(curvolumenode), written.size());
}

}  // namespace
}  // namespace volumetest
