/*
 * Checks name conversion between fixed-width disk fields padded with 0xA0 and NUL-terminated DOS
 * strings, with copy64name for one direction and asciito64 for the other. Two 256-entry tables,
 * expanded from code ranges before the tests run, give the expected result for each single code,
 * and two tests sweep all codes against them. The other tests use literal cases for widths,
 * padding, cuts and round trips. Field builds disk-side data, while FromDisk and ToDisk size the
 * output buffers and turn results into values that compare directly.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "format/format.h"

namespace ombrel {
namespace {

// The conversion tables as rows of code ranges: codes first..last become
// result + (code - first) when shift is set, else result for all of them.
struct Row {
    int first;
    int last;
    int result;
    bool shift;
};

// Codes that no row covers keep -1, which the sweeps read as "ends the name". Rows are applied in
// order, so a later row would win where two overlap. Example: 0x45 in the row {0x41, 0x5A, 0x61,
// true} becomes 0x61 + (0x45 - 0x41) = 0x65.
std::array<int, 256> Expand(std::initializer_list<Row> rows) {
    std::array<int, 256> table{};
    table.fill(-1);
    for (const Row& row : rows) {
        for (int code = row.first; code <= row.last; ++code) {
            table[code] = row.shift ? row.result + (code - row.first) : row.result;
        }
    }
    return table;
}

// Disk to DOS; -1 for 0xA0, which ends the name.
const std::array<int, 256> kDiskToDos = Expand({
    {0x00, 0x1F, 0x5F, false},
    {0x20, 0x29, 0x20, true},
    {0x2A, 0x2A, 0xB7, false},
    {0x2B, 0x2E, 0x2B, true},
    {0x2F, 0x2F, 0x5C, false},
    {0x30, 0x39, 0x30, true},
    {0x3A, 0x3A, 0x7C, false},
    {0x3B, 0x40, 0x3B, true},
    {0x41, 0x5A, 0x61, true},
    {0x5B, 0x5B, 0x5B, false},
    {0x5C, 0x5C, 0xA3, false},
    {0x5D, 0x5E, 0x5D, true},
    {0x5F, 0x5F, 0x7B, false},
    {0x60, 0x60, 0x5F, false},
    {0x61, 0x7A, 0x41, true},
    {0x7B, 0x9F, 0x5F, false},
    {0xA1, 0xFF, 0x5F, false},
});

// DOS to disk; -1 for NUL, which ends the string.
const std::array<int, 256> kDosToDisk = Expand({
    {0x01, 0x1F, 0x20, false},
    {0x20, 0x40, 0x20, true},
    {0x41, 0x5A, 0x61, true},
    {0x5B, 0x5B, 0x5B, false},
    {0x5C, 0x5C, 0x2F, false},
    {0x5D, 0x5E, 0x5D, true},
    {0x5F, 0x5F, 0x7B, false},
    {0x60, 0x60, 0x2D, false},
    {0x61, 0x7A, 0x41, true},
    {0x7B, 0xFF, 0x20, false},
});

// Pads with 0xA0 up to width. The list must not be longer than width, since the copy has no bound
// of its own. Taking ints lets a table entry be passed without a narrowing error.
std::vector<UBYTE> Field(std::initializer_list<int> bytes, size_t width = 16) {
    std::vector<UBYTE> field(width, 0xA0);
    size_t i = 0;
    for (int b : bytes) field[i++] = UBYTE(b);
    return field;
}

std::string FromDisk(const std::vector<UBYTE>& field, UBYTE width) {
    // One byte more than the width, for the NUL. The '#' filler shows up in the result if the
    // terminator lands too late.
    std::vector<char> out(size_t(width) + 1, '#');
    copy64name(out.data(), field.data(), width);
    return std::string(out.data());
}

std::vector<UBYTE> ToDisk(const std::string& name, UBYTE width = 16) {
    // The extra last byte is a guard: the disk field has no terminator, so 0x55 must survive
    // there. It is dropped before returning, so the result has exactly width bytes.
    std::vector<UBYTE> out(size_t(width) + 1, 0x55);
    asciito64(out.data(), name.c_str(), width);
    EXPECT_EQ(out[width], 0x55) << "wrote past the field for \"" << name << "\"";
    out.pop_back();
    return out;
}

TEST(Petscii, EveryDiskCodeConverts) {
    for (int code = 0; code < 256; ++code) {
        // The 15 padding bytes after the code end the name, so one character is expected, or none
        // when the code is itself 0xA0.
        std::string got = FromDisk(Field({code}), 16);
        if (kDiskToDos[code] < 0) {
            EXPECT_EQ(got, "") << code;
        } else {
            EXPECT_EQ(got, std::string(1, char(kDiskToDos[code]))) << "code " << code;
        }
    }
}

TEST(Petscii, EveryDosCodeConverts) {
    for (int code = 0; code < 256; ++code) {
        // Code 0 makes this an empty string, for which a field of 16 padding bytes is expected.
        char name[2] = {char(code), 0};
        std::vector<UBYTE> got = ToDisk(name);
        std::vector<UBYTE> want = kDosToDisk[code] < 0 ? Field({}) : Field({kDosToDisk[code]});
        EXPECT_EQ(got, want) << "code " << code;
    }
}

TEST(Petscii, DiskFieldEdges) {
    const struct {
        std::vector<UBYTE> field;
        UBYTE width;
        std::string want;
    } cases[] = {
        {Field({0x48, 0x45, 0x4C, 0x4C, 0x4F}), 16, "hello"},
        {Field({0x68, 0x45, 0x4C, 0x4C, 0x4F}), 16, "Hello"},
        {std::vector<UBYTE>(16, 0x41), 16, std::string(16, 'a')},
        {Field({}), 16, ""},
        {Field({0x41, 0x42}), 0, ""},
        {Field({0xC1, 0x0D}), 16, "__"},
        {Field({0x41, 0xA0, 0x42}), 16, "a"},          // the first 0xA0 ends the name
        {Field({0x41, 0x42, 0xA0, 0x32, 0x41}, 5), 5, "ab"},
        {Field({0x32, 0x41}, 2), 2, "2a"},
        {Field({0x41, 0x42, 0x43}), 2, "ab"},           // cut at the width
    };
    // The width passed can be smaller than the field, as in the cases with widths 0 and 2; the
    // bytes past it must not appear in the name.
    for (const auto& c : cases) EXPECT_EQ(FromDisk(c.field, c.width), c.want) << c.want;
}

TEST(Petscii, FullFieldIsNotReadBeyondItsWidth) {
    // Exactly 16 heap bytes: a read of a 17th byte shows under the sanitizer.
    std::vector<UBYTE> field(16, 0x31);
    // Room for 16 characters and the NUL, which is needed even though no 0xA0 ends this field.
    char out[17];
    copy64name(out, field.data(), 16);
    EXPECT_EQ(std::string(out), std::string(16, '1'));
}

TEST(Petscii, DosNameEdges) {
    const struct {
        std::string name;
        UBYTE width;
        std::vector<UBYTE> want;
    } cases[] = {
        {"Hello", 16, Field({0x68, 0x45, 0x4C, 0x4C, 0x4F})},
        {"", 16, Field({})},
        {"abcdefghijklmnop", 16, std::vector<UBYTE>{0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48,
                                                   0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F, 0x50}},
        {"abcdefghijklmnopq", 4, std::vector<UBYTE>{0x41, 0x42, 0x43, 0x44}},
        {"ab", 0, std::vector<UBYTE>{}},
    };
    // Vector equality compares sizes too, so each expected field must have exactly width bytes,
    // padding included.
    for (const auto& c : cases) EXPECT_EQ(ToDisk(c.name, c.width), c.want) << c.name;
}

TEST(Petscii, RoundTripsThatChangeTheName) {
    const struct {
        std::string name;
        // Some names come back unchanged: '\' goes to 0x2F and back to 0x5C. Literals are split
        // after a hex escape because a following 'b' would be read as another hex digit.
        std::string back;
    } cases[] = {
        {"Hello", "Hello"},
        {"a*b", "a\xB7" "b"},
        {"a:b", "a|b"},
        {"a/b", "a\\b"},
        {"a`b", "a-b"},
        {"a{b", "a b"},
        {"a|b", "a b"},
        {"a}b", "a b"},
        {"a~b", "a b"},
        {"a\x7F" "b", "a b"},
        {"caf\xE9", "caf "},
        {"a\\b", "a\\b"},
        {"a_b", "a_b"},
        {"a\x01" "b", "a b"},
    };
    for (const auto& c : cases) {
        std::vector<UBYTE> field = ToDisk(c.name);
        // A trailing space survives, as in "caf ", because only 0xA0 counts as padding and 0x20 is
        // an ordinary character.
        EXPECT_EQ(FromDisk(field, 16), c.back) << c.name;
    }
}

}  // namespace
}  // namespace ombrel
