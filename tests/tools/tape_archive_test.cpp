// put of tape archives (.t64): each file the archive lists, with its name
// and kind, as other programs take them out; archives that cannot be read
// whole put nothing.
#include <gmock/gmock.h>

#include <cstdlib>

#include "tool_runner.h"

namespace tooltest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using TapeArchiveTest = ToolTest;

// One directory entry of an archive, as the writer fills it in.
struct TapeEntry {
    std::string name;           // stored as given, padded to 16 bytes with `pad`
    std::string data;           // the file without its start address
    uint8_t fileKind = 0x82;
    uint8_t entryKind = 1;
    unsigned start = 0x0801;
    int end = -1;               // -1: start plus the data's length
    long offset = -1;           // -1: where the writer puts the data
    char pad = ' ';
};

void PutWord(std::string* out, size_t at, unsigned value) {
    (*out)[at] = static_cast<char>(value & 0xFF);
    (*out)[at + 1] = static_cast<char>((value >> 8) & 0xFF);
}

// An archive as tape archive writers lay it out: the header, `slots`
// directory entries (-1: one per entry) of which the header counts `used`
// (-1: the entries), then each file's data in entry order.
std::string TapeImage(const std::vector<TapeEntry>& entries, int slots = -1, int used = -1) {
    size_t count = slots < 0 ? entries.size() : static_cast<size_t>(slots);
    std::string out(64 + 32 * std::max(count, entries.size()), '\0');
    out.replace(0, 20, "C64S tape image file");
    PutWord(&out, 0x20, 0x0101);
    PutWord(&out, 0x22, static_cast<unsigned>(count));
    PutWord(&out, 0x24, used < 0 ? static_cast<unsigned>(entries.size()) : static_cast<unsigned>(used));
    out.replace(0x28, 24, std::string(24, ' '));
    out.replace(0x28, 4, "TAPE");
    out.resize(64 + 32 * count);
    std::string data;
    for (size_t i = 0; i < entries.size(); ++i) {
        const TapeEntry& e = entries[i];
        size_t at = 64 + 32 * i;
        unsigned offset = e.offset < 0 ? static_cast<unsigned>(out.size() + data.size()) : static_cast<unsigned>(e.offset);
        if (e.offset < 0) data += e.data;
        if (at + 32 > out.size()) continue;  // a slot the header does not count
        out[at] = static_cast<char>(e.entryKind);
        out[at + 1] = static_cast<char>(e.fileKind);
        PutWord(&out, at + 2, e.start);
        PutWord(&out, at + 4, e.end < 0 ? static_cast<unsigned>(e.start + e.data.size()) : static_cast<unsigned>(e.end));
        PutWord(&out, at + 8, offset & 0xFFFF);
        PutWord(&out, at + 10, offset >> 16);
        std::string name = e.name;
        name.resize(16, e.pad);
        out.replace(at + 16, 16, name);
    }
    return out + data;
}

// A file as a loader gives it: its start address, then its data.
std::string Loaded(const TapeEntry& e) {
    return std::string(1, static_cast<char>(e.start & 0xFF)) + static_cast<char>(e.start >> 8) + e.data;
}

TEST_F(TapeArchiveTest, PutTakesEachFileWithItsNameKindAndDataAsCbmconvertDoes) {
    // Names padded with spaces and with shifted spaces, a name in lower
    // case, kinds as the directory writes them and as some writers do
    // (0x01 and a locked PRG both load as PRG), and a free slot.
    const std::vector<TapeEntry> entries = {
        {"GAME", Pattern(700, 1)},
        {"NOTES", Pattern(300, 2), 0x81, 1, 0, -1, -1, '\xA0'},
        {"raw data", Pattern(20, 3), 0x83},
        {"LOADER", Pattern(254, 4), 0x01},
        {"LOCKED", Pattern(10, 5), 0xC2},
    };
    std::vector<TapeEntry> withFree = entries;
    withFree.insert(withFree.begin() + 2, TapeEntry{"", "", 0, 0, 0, 0, 0, '\0'});
    // The free slot has no data: only the five files count as used.
    WriteFile(Path("tape.t64"), TapeImage(withFree, -1, 5));
    Result put = RunTool({"put", image_, Path("tape.t64")});
    ASSERT_TRUE(Exited(put, 0));
    EXPECT_EQ(put.err, "");
    const std::string listing = RunTool({"ls", "-l", image_}).out;
    EXPECT_EQ(listing,
              "  0  PRG  -  -     3     702  game\n"
              "  1  SEQ  -  -     2     302  notes\n"
              "  2  USR  -  -     1      22  RAW DATA\n"
              "  3  PRG  -  -     2     256  loader\n"
              "  4  PRG  -  -     1      12  locked\n");
    EXPECT_EQ(RunTool({"get", image_, "game", "-"}).out, Loaded(entries[0]));
    EXPECT_EQ(RunTool({"get", image_, "notes", "-"}).out, Loaded(entries[1]));
    EXPECT_EQ(RunTool({"get", image_, "RAW DATA", "-"}).out, Loaded(entries[2]));
    EXPECT_EQ(RunTool({"get", image_, "locked", "-"}).out, Loaded(entries[4]));

    // cbmconvert takes the same files out of an archive without the free
    // slot (it would take that slot for a file).
    WriteFile(Path("plain.t64"), TapeImage(entries));
    const std::string peer = Path("peer.d64");
    std::string make = "cbmconvert -t -D4 " + peer + " " + Path("plain.t64") + " >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) GTEST_SKIP() << "cbmconvert is not installed";
    EXPECT_EQ(RunTool({"ls", "-l", peer}).out, listing);
    for (const char* name : {"game", "notes", "RAW DATA", "loader", "locked"}) {
        EXPECT_EQ(RunTool({"get", peer, name, "-"}).out, RunTool({"get", image_, name, "-"}).out) << name;
    }
}

TEST_F(TapeArchiveTest, WrongEndAddressesAndCountsOfRealArchivesAreMended) {
    // Old writers set every end address to 0xC3C6; each file then holds
    // what lies before the next file's data (or the archive's end), never
    // another file's bytes. The used count is often 0.
    std::vector<TapeEntry> entries = {{"ONE", Pattern(100, 1)}, {"TWO", Pattern(600, 2)}, {"THREE", Pattern(30, 3)}};
    for (TapeEntry& e : entries) e.end = 0xC3C6;
    entries[1].start = 0xC000;  // 966 bytes by its addresses, 600 in the archive
    WriteFile(Path("old.t64"), TapeImage(entries, 4, 0));
    Result put = RunTool({"put", image_, Path("old.t64")});
    ASSERT_TRUE(Exited(put, 0));
    EXPECT_THAT(put.err, HasSubstr("the header counts 0 files, the directory lists 3"));
    EXPECT_THAT(put.err, HasSubstr("one: note: its addresses give"));
    for (size_t i = 0; i < entries.size(); ++i) {
        std::string name = i == 0 ? "one" : i == 1 ? "two" : "three";
        EXPECT_EQ(RunTool({"get", image_, name, "-"}).out, Loaded(entries[i])) << name;
    }

    // Listed out of the order of their data: the first entry's data come
    // last and run to the archive's end, the second's stop where the
    // first's begin.
    std::vector<TapeEntry> swapped = {{"LATER", Pattern(90, 5)}, {"EARLIER", Pattern(70, 6)}};
    swapped[0].offset = 64 + 2 * 32 + 70;
    swapped[1].offset = 64 + 2 * 32;
    for (TapeEntry& e : swapped) e.end = 0xC3C6;
    WriteFile(Path("swapped.t64"), TapeImage(swapped) + swapped[1].data + swapped[0].data);
    ASSERT_TRUE(Exited(RunTool({"put", image_, Path("swapped.t64")}), 0));
    EXPECT_EQ(RunTool({"get", image_, "later", "-"}).out, Loaded(swapped[0]));
    EXPECT_EQ(RunTool({"get", image_, "earlier", "-"}).out, Loaded(swapped[1]));

    // A header that counts no files over a directory that marks none
    // still has its first entry's file, as cbmconvert takes it.
    const TapeEntry unmarked{"ALONE", Pattern(80, 4), 0x82, 0};
    WriteFile(Path("unmarked.t64"), TapeImage({unmarked}, 1, 0));
    Result alone = RunTool({"put", image_, Path("unmarked.t64")});
    ASSERT_TRUE(Exited(alone, 0)) << alone.err;
    EXPECT_THAT(alone.err, HasSubstr("the first entry is taken"));
    EXPECT_EQ(RunTool({"get", image_, "alone", "-"}).out, Loaded(unmarked));
}

TEST_F(TapeArchiveTest, AnEmptyFileSharesItsOffsetWithTheNextFile) {
    // A file of no bytes has its data where the next file's begin; it
    // takes none of them, and the file before it still ends there.
    const std::vector<TapeEntry> entries = {
        {"BEFORE", Pattern(40, 1)}, {"EMPTY", ""}, {"AFTER", Pattern(30, 2)}};
    WriteFile(Path("empty.t64"), TapeImage(entries));
    Result put = RunTool({"put", image_, Path("empty.t64")});
    ASSERT_TRUE(Exited(put, 0)) << put.err;
    for (size_t i = 0; i < entries.size(); ++i) {
        std::string name = i == 0 ? "before" : i == 1 ? "empty" : "after";
        EXPECT_EQ(RunTool({"get", image_, name, "-"}).out, Loaded(entries[i])) << name;
    }
}

TEST_F(TapeArchiveTest, AnArchiveTheDiskCannotHoldWholePutsNothing) {
    Put(image_, "kept", "old");
    // Three files of 237 blocks where 663 are free; 150 files where the
    // directory has 143 slots left; and both once a replaced file's
    // blocks count as room.
    std::vector<TapeEntry> large;
    for (int i = 0; i < 3; ++i) large.push_back({std::string("BIG").append(std::to_string(i)), Pattern(60000, static_cast<unsigned>(i))});
    std::vector<TapeEntry> many;
    for (int i = 0; i < 150; ++i) many.push_back({'F' + std::to_string(i), "x"});
    struct Case {
        std::vector<TapeEntry> entries;
        std::string message;
    };
    const std::vector<Case> cases = {
        {large, "need 711 blocks, the disk has 663 free"},
        {many, "150 new entries, the directory has room for 143"},
    };
    const std::string before = ReadFile(image_);
    for (const Case& c : cases) {
        WriteFile(Path("large.t64"), TapeImage(c.entries));
        Result put = RunTool({"put", image_, Path("large.t64")});
        EXPECT_TRUE(Exited(put, 1)) << c.message;
        EXPECT_THAT(put.err, HasSubstr(c.message));
        EXPECT_THAT(put.err, HasSubstr("nothing was changed"));
        EXPECT_TRUE(ReadFile(image_) == before) << c.message;
    }
    // Two of the large files fit, and replace them the second time.
    large.pop_back();
    WriteFile(Path("two.t64"), TapeImage(large));
    ASSERT_TRUE(Exited(RunTool({"put", image_, Path("two.t64")}), 0));
    Result again = RunTool({"put", image_, Path("two.t64")});
    EXPECT_TRUE(Exited(again, 0)) << again.err;
}

TEST_F(TapeArchiveTest, APartlyPutArchiveSaysWhichFilesItPut) {
    Put(image_, "b", "kept");
    WriteFile(Path("abc.t64"), TapeImage({{"A", "1"}, {"B", "2"}, {"C", "3"}}));
    Result put = RunTool({"put", "-n", image_, Path("abc.t64")});
    EXPECT_TRUE(Exited(put, 1));
    EXPECT_THAT(put.err, HasSubstr("b: a file of that name exists"));
    EXPECT_THAT(put.err, HasSubstr("2 of its 3 files were put (a, c)"));
    EXPECT_EQ(RunTool({"ls", image_}).out, "b\na\nc\n");
}

TEST_F(TapeArchiveTest, AFileUnderASpecialFilesNameIsLeftOutAndTheOthersPut) {
    WriteFile(Path("dollar.t64"), TapeImage({{"$", "1"}, {"OK", "2"}}));
    Result put = RunTool({"put", image_, Path("dollar.t64")});
    EXPECT_TRUE(Exited(put, 1));
    EXPECT_THAT(put.err, HasSubstr("$: \"$\" is a special file"));
    EXPECT_THAT(put.err, Not(HasSubstr("--help")));
    EXPECT_EQ(RunTool({"ls", image_}).out, "ok\n");
}

TEST_F(TapeArchiveTest, NameKindOptionsAndSeveralSources) {
    WriteFile(Path("one.t64"), TapeImage({{"ONLY", "abc"}}));
    WriteFile(Path("two.t64"), TapeImage({{"A", "1"}, {"B", "2"}}));
    WriteFile(Path("x.prg"), "plain");
    // NAME renames the file of a one-file archive; --type and --locked
    // apply to each file.
    ASSERT_TRUE(Exited(RunTool({"put", "--locked", "--type", "seq", image_, Path("one.t64"), "renamed"}), 0));
    Result two = RunTool({"put", image_, Path("two.t64"), "name"});
    EXPECT_TRUE(Exited(two, 2));
    EXPECT_THAT(two.err, HasSubstr("holds 2"));
    ASSERT_TRUE(Exited(RunTool({"put", "--each", image_, Path("two.t64"), Path("x.prg")}), 0));
    EXPECT_EQ(RunTool({"ls", "-l", image_}).out,
              "  0  SEQ  <  -     1       5  renamed\n"
              "  1  PRG  -  -     1       3  a\n"
              "  2  PRG  -  -     1       3  b\n"
              "  3  PRG  -  -     1       5  x\n");
    EXPECT_EQ(RunTool({"get", image_, "renamed", "-"}).out, std::string("\x01\x08" "abc", 5));

    // A .t64 that is no archive is put as one file only when NAME says
    // what it is; standard input is never read as an archive.
    WriteFile(Path("fake.t64"), "not an archive at all, just bytes");
    EXPECT_TRUE(Exited(RunTool({"put", image_, Path("fake.t64")}), 1));
    WriteFile(Path("pc64.t64"), std::string("C64File\0" "NAME", 12) + std::string(14, '\0') + "\x01\x08");
    Result pc64 = RunTool({"put", image_, Path("pc64.t64")});
    EXPECT_TRUE(Exited(pc64, 1));
    EXPECT_THAT(pc64.err, HasSubstr("its header is a PC64 file's"));
    ASSERT_TRUE(Exited(RunTool({"put", image_, Path("fake.t64"), "fake"}), 0));
    ASSERT_TRUE(Exited(RunTool({"put", image_, "-", "whole"}, ReadFile(Path("two.t64"))), 0));
    EXPECT_EQ(RunTool({"get", image_, "whole", "-"}).out, ReadFile(Path("two.t64")));
}

TEST_F(TapeArchiveTest, ArchivesThatCannotBeReadWholePutNothing) {
    Put(image_, "kept", "old");
    auto withEntryWord = [](std::string archive, size_t at, unsigned value) {
        PutWord(&archive, at, value);
        return archive;
    };
    const std::string good = TapeImage({{"A", Pattern(50, 1)}, {"B", Pattern(50, 2)}});
    struct Case {
        std::string archive;
        std::string message;
    };
    const std::vector<Case> cases = {
        {good.substr(0, 40), "shorter than its 64-byte header"},
        // A directory that the file cannot hold.
        {withEntryWord(good, 0x22, 65535), "directory of 65535 entries, which runs past the archive's end"},
        // Data past the end, inside the directory, or shared by two entries.
        {withEntryWord(good, 64 + 32 + 10, 0x10), "past the archive's end"},
        {withEntryWord(good, 64 + 8, 0x20), "inside the archive's header and directory"},
        {withEntryWord(good, 64 + 32 + 8, 64 + 64), "entries 1 and 2 give the same data"},
        {TapeImage({}, 2, 0), "lists no files"},
        // Read up to its limit and one byte more, never cut and taken.
        {good + std::string(4u << 20, '\0'), "more than 4194304 bytes"},
    };
    const std::string before = ReadFile(image_);
    for (const Case& c : cases) {
        WriteFile(Path("bad.t64"), c.archive);
        Result put = RunTool({"put", image_, Path("bad.t64")});
        EXPECT_TRUE(Exited(put, 1)) << c.message;
        EXPECT_THAT(put.err, HasSubstr(c.message));
        EXPECT_THAT(put.err, HasSubstr("nothing was changed"));
        EXPECT_EQ(ReadFile(image_), before) << c.message;
    }
}

}  // namespace
}  // namespace tooltest
