// utility.library: Stricmp over ISO 8859-1 and the bounded formatter.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "host/device_base.h"
#include "host/system.h"
#include "host/text_format.h"

using namespace host;

namespace {

// Each test gets an interface of its own, which the fixture owns and deletes.
struct UtilityTest : ::testing::Test {
    UtilityIFace* u = NewUtilityInterface();
    ~UtilityTest() override { delete u; }
};

// Reduces a comparison to -1, 0 or 1, so the tests depend on the order and not on how large a
// difference Stricmp returns.
int Sign(LONG v) { return (v > 0) - (v < 0); }

// Latin-1 case pairs lie 0x20 apart, as 0xC0 and 0xE0 do. So do 0xD7 and 0xF7, and 0xDF and 0xFF,
// which are not pairs and must stay different.
TEST_F(UtilityTest, StricmpFoldsLatinOneLetters) {
    struct Case {
        const char* a;
        const char* b;
        int sign;
    } cases[] = {
        {"DISK", "disk", 0},
        {"Game-1.PRG", "gAME-1.prg", 0},
        {"\xC0\xC9\xD6\xD8\xDE", "\xE0\xE9\xF6\xF8\xFE", 0},  // accented capitals and small letters
        {"\xD7", "\xF7", -1},  // multiplication and division signs are not letters
        {"\xDF", "\xFF", -1},  // sharp s and y diaeresis have no case pair here
        {"abc", "abd", -1},
        {"ABD", "abc", 1},
        {"ab", "abc", -1},
        {"", "", 0},
        {"\xE9", "e", 1},  // accented letters sort above ASCII, unsigned
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Sign(u->Stricmp(c.a, c.b)), c.sign) << c.a << " vs " << c.b;
        // Swapping the arguments must flip the sign, which catches folding applied to one side
        // only.
        EXPECT_EQ(Sign(u->Stricmp(c.b, c.a)), -c.sign) << c.b << " vs " << c.a;
    }
}

TEST_F(UtilityTest, SNPrintfConversionsWidthsAndFlags) {
    char buf[64];
    auto check = [&](LONG n, const std::string& expected) {
        EXPECT_EQ(std::string(buf), expected);
        // The returned count leaves out the terminating zero.
        EXPECT_EQ(n, LONG(expected.size()));
    };
    check(u->SNPrintf(buf, sizeof buf, "%ld BLOCKS FREE.\n", 664), "664 BLOCKS FREE.\n");
    check(u->SNPrintf(buf, sizeof buf, "\"%-16s\" %-5s|", "GAMES", "2A"), "\"GAMES           \" 2A   |");
    check(u->SNPrintf(buf, sizeof buf, "%-5ld\"%s\"", 12, "A"), "12   \"A\"");
    // The lowest LONG is written as a subtraction because 2147483648 does not fit an int, and the
    // literal would be passed as a wider type.
    check(u->SNPrintf(buf, sizeof buf, "%5ld|%3s|%ld", -42, "x", -2147483647 - 1), "  -42|  x|-2147483648");
    check(u->SNPrintf(buf, sizeof buf, "%lc%lc%lc%lc\n", 'P', 'R', 'G', '<'), "PRG<\n");
    // Only the low byte of 0x1E9 is written, 0xE9, after one space to fill the width of 2.
    check(u->SNPrintf(buf, sizeof buf, "%-3lc|%2lc", 'a', 0x1E9), "a  | \xE9");
    // An unknown conversion and one cut off by the end of the format are copied as they stand.
    check(u->SNPrintf(buf, sizeof buf, "100%% %q %5", 1), "100% %q %5");
    // A width only pads; it never shortens a longer string.
    check(u->SNPrintf(buf, sizeof buf, "%s|%-2s|", "toolong", "xyz"), "toolong|xyz|");
}

// The full text has ten characters. Size 8 keeps seven and the terminator, and the result is 7,
// the characters stored, where C's snprintf would return 10.
TEST_F(UtilityTest, SNPrintfNeverWritesPastTheBuffer) {
    char buf[8];
    struct Case {
        LONG size;
        const char* expected;
    } cases[] = {{8, "0123456"}, {5, "0123"}, {1, ""}};
    for (const Case& c : cases) {
        std::memset(buf, '#', sizeof buf);
        LONG n = u->SNPrintf(buf, c.size, "%s%ld", "0123", 456789);
        EXPECT_STREQ(buf, c.expected);
        EXPECT_EQ(n, LONG(std::strlen(c.expected)));
        for (LONG i = c.size; i < LONG(sizeof buf); ++i) EXPECT_EQ(buf[i], '#') << "size " << c.size;
    }
    // With size 0 there is no room even for the terminator, so the first byte must stay as it was.
    buf[0] = '#';
    EXPECT_EQ(u->SNPrintf(buf, 0, "%ld", 1), 0);
    EXPECT_EQ(buf[0], '#');
}

// The requester formats from pointer-wide arguments read as LONGs.
TEST(FormatText, ReadsLongsAndStringsFromItsSuppliers) {
    // 0x100000012 does not fit a LONG; narrowing keeps the low 32 bits, 0x12, which prints as 18.
    const intptr_t args[] = {intptr_t("VOL"), intptr_t(0x100000012), 5};
    // Both suppliers advance this one index, so the arguments are used up in the order of the
    // conversions.
    size_t next = 0;
    FormatArgs from;
    from.nextLong = [&] { return LONG(args[next++]); };
    from.nextString = [&] { return reinterpret_cast<const char*>(args[next++]); };
    EXPECT_EQ(FormatText("Volume %s has a\nread/write error on\ntrack %ld, sector %ld.", from),
              "Volume VOL has a\nread/write error on\ntrack 18, sector 5.");
    EXPECT_EQ(FormatText("%ld %s|", FormatArgs{}), "0 |") << "missing suppliers give 0 and empty";
}

}  // namespace
