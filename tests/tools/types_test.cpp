// File kinds, flags and disk IDs, and the JSON forms scripts read.
#include <gmock/gmock.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "tests/support/d64_image.h"
#include "tool_runner.h"

namespace tooltest {
namespace {

using ::testing::HasSubstr;

using TypesTest = ToolTest;

// The range constructor keeps zero bytes, which disk images are full of; building the string from
// a char pointer would stop at the first one.
std::string AsText(const std::vector<uint8_t>& image) { return std::string(image.begin(), image.end()); }

// Seven puts go onto one image, and the listing is compared once after them all. That way the test
// also sees a put that adds an extra entry or disturbs an earlier one.
TEST_F(TypesTest, PutGivesTheKindFromTypeOrSuffix) {
    WriteFile(Path("notes.seq"), "sequential");
    WriteFile(Path("game.prg"), "program");
    WriteFile(Path("raw.usr"), "user");
    // args follow "put" and the image on the command line; line is the row that put must add to
    // the listing.
    struct Case {
        std::vector<std::string> args;
        std::string line;  // in ls -l
    };
    // The order matters: the first column is the entry index, which rises by one with each put. An
    // explicit --type beats the host suffix, and a suffix in a given NAME is kept as text, so
    // x.seq is a PRG. A NAME without --type still takes its kind from the host file, so byhost is
    // a SEQ.
    const std::vector<Case> cases = {
        // Without NAME the host name's kind suffix gives the kind and is
        // no part of the name, as extract writes host names.
        {{Path("notes.seq")}, "  0  SEQ  -  -     1      10  notes"},
        {{Path("raw.usr")}, "  1  USR  -  -     1       4  raw"},
        {{Path("game.prg")}, "  2  PRG  -  -     1       7  game"},
        {{Path("game.prg"), "plain"}, "  3  PRG  -  -     1       7  plain"},
        {{Path("game.prg"), "asseq", "--type", "seq"}, "  4  SEQ  -  -     1       7  asseq"},
        {{Path("notes.seq"), "x.seq", "--type=PRG"}, "  5  PRG  -  -     1      10  x.seq"},
        {{Path("notes.seq"), "byhost"}, "  6  SEQ  -  -     1      10  byhost"},
    };
    std::string expected;
    for (const Case& c : cases) {
        std::vector<std::string> args = {"put", image_};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // A failed put ends the test here, as the later entries would move up and their index
        // columns would no longer match.
        ASSERT_TRUE(Exited(RunTool(args), 0)) << c.line;
        expected += c.line + "\n";
    }
    EXPECT_EQ(RunTool({"ls", "-l", image_}).out, expected);
    // The handler's own listing shows the kinds: they are on the disk.
    Result dir = RunTool({"dir", "--plain", image_});
    // The name and the blanks after its closing quote fill 17 columns together: 5 + 12 for asseq,
    // 3 + 14 for raw. The blank after the kind is where a locked file shows its <.
    EXPECT_THAT(dir.out, HasSubstr("\"asseq\"            SEQ \n"));
    EXPECT_THAT(dir.out, HasSubstr("\"raw\"              USR \n"));

    // Replacing a file gives it the kind of the new put.
    ASSERT_TRUE(Exited(RunTool({"put", image_, Path("game.prg"), "asseq"}), 0));
    // The replaced file stays at index 4, so the put reuses the entry and only its kind changes
    // from SEQ to PRG.
    EXPECT_THAT(RunTool({"ls", "-l", image_}).out, HasSubstr("  4  PRG  -  -     1       7  asseq\n"));
    const std::string after = ReadFile(image_);
    EXPECT_TRUE(testkit::CheckImage(std::vector<uint8_t>(after.begin(), after.end())).empty());

    // Status 2 stands for a command line that is refused, as here and for an option ls does not
    // take; status 1 is for a command that was understood but failed.
    Result bad = RunTool({"put", image_, Path("game.prg"), "--type", "rel"});
    EXPECT_TRUE(Exited(bad, 2));
    EXPECT_THAT(bad.err, HasSubstr("prg, seq and usr"));
    EXPECT_TRUE(Exited(RunTool({"ls", "--type", "seq", image_}), 2));
}

// Takes a disk made by another program out to host files and back onto a blank image, then expects
// both long listings to be equal, index column included.
TEST_F(TypesTest, ExtractThenPutGivesTheSameNamesAndKinds) {
    // A disk as cc1541 writes it: capitals as shifted letters, a SEQ and a
    // USR file beside a PRG.
    WriteFile(Path("a"), "alpha");
    WriteFile(Path("b"), Pattern(700, 4));
    const std::string source = Path("peer.d64");
    // The shell splits this text at blanks and the paths are not quoted, so the test folder's path
    // must not contain any.
    std::string make = "cc1541 -n PEER -f HELLO -T SEQ -w " + Path("a") + " -f Game -T USR -w " + Path("b") +
                       " -f lower -w " + Path("a") + " " + source + " >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) GTEST_SKIP() << "cc1541 is not installed";
    Result extract = RunTool({"extract", source, Path("out")});
    ASSERT_TRUE(Exited(extract, 0));
    // A byte with no plain host character is written as # and two hex digits. Shifted G is 0xC7,
    // so Game becomes #c7ame, while HELLO is all shifted and becomes five escapes. The list is in
    // sorted order, not disk order.
    EXPECT_EQ(ListFolder(Path("out")),
              (std::vector<std::string>{"#c7ame.usr", "#c8#c5#cc#cc#cf.seq", "lower.prg"}));
    EXPECT_EQ(ReadFile(Path("out/#c7ame.usr")), Pattern(700, 4));
    // --bare leaves the kinds out.
    ASSERT_TRUE(Exited(RunTool({"extract", "--bare", source, Path("bare")}), 0));
    EXPECT_EQ(ListFolder(Path("bare")), (std::vector<std::string>{"#c7ame", "#c8#c5#cc#cc#cf", "lower"}));

    std::string puts;
    // These stand in the order of the source disk, HELLO, Game, lower. Taking them from the sorted
    // folder would put Game first and change the indexes compared below.
    for (const char* name : {"#c8#c5#cc#cc#cf.seq", "#c7ame.usr", "lower.prg"}) {
        puts += "put '" + Path(std::string("out/") + name) + "'\n";
    }
    ASSERT_TRUE(Exited(RunTool({"shell", image_}, puts), 0));
    EXPECT_EQ(RunTool({"ls", "-l", image_}).out, RunTool({"ls", "-l", source}).out);
    // The name given to get uses the same # escapes as the extracted host names.
    EXPECT_EQ(RunTool({"get", image_, "#c7ame", "-"}).out, Pattern(700, 4));

    // Kinds put cannot make are refused, not made PRG unasked.
    for (const char* name : {"side.l40", "gone.del"}) {
        // The source exists, so the refusal is due to its suffix and not to a missing file.
        WriteFile(Path(name), "x");
        Result refused = RunTool({"put", image_, Path(name)});
        EXPECT_TRUE(Exited(refused, 1)) << name;
    }
}

TEST_F(TypesTest, PutOfSeveralFilesNamesEachFromItsHostName) {
    WriteFile(Path("notes.seq"), "sequential");
    WriteFile(Path("game.prg"), "program");
    WriteFile(Path("raw.usr"), "user");
    // Three words or more are each a SRC; --each makes two words so too.
    ASSERT_TRUE(Exited(RunTool({"put", image_, Path("notes.seq"), Path("game.prg"), Path("raw.usr")}), 0));
    // Both names are on the disk already, so this run replaces them. They come in the opposite
    // order, yet notes keeps index 0 and game index 1, and no fourth entry appears.
    ASSERT_TRUE(Exited(RunTool({"put", "--each", image_, Path("game.prg"), Path("notes.seq")}), 0));
    EXPECT_EQ(RunTool({"ls", "-l", image_}).out,
              "  0  SEQ  -  -     1      10  notes\n"
              "  1  PRG  -  -     1       7  game\n"
              "  2  USR  -  -     1       4  raw\n");
    // Two words without --each stay SRC NAME.
    ASSERT_TRUE(Exited(RunTool({"put", image_, Path("game.prg"), "second"}), 0));
    EXPECT_THAT(RunTool({"ls", "-l", image_}).out, HasSubstr("  3  PRG  -  -     1       7  second\n"));

    // A source that fails is reported and the others still go in; a second
    // source giving a name already put in the run is refused, not put over
    // the first.
    std::filesystem::create_directory(Path("d2"));
    // Without its suffix this is "notes" again, the name notes.seq gives. The different content
    // lets the get below tell which of the two was kept.
    WriteFile(Path("d2/notes.prg"), "other");
    const std::string fresh = Path("fresh.d64");
    ASSERT_TRUE(Exited(RunTool({"new", fresh, "FRESH"}), 0));
    Result mixed = RunTool({"put", "--each", fresh, Path("notes.seq"), Path("missing"), Path("d2/notes.prg"),
                            Path("raw.usr")});
    EXPECT_TRUE(Exited(mixed, 1));
    EXPECT_THAT(mixed.err, HasSubstr("missing"));
    EXPECT_THAT(mixed.err, HasSubstr("earlier file of this run"));
    // The two failed sources leave no gap: raw gets index 1, right after notes.
    EXPECT_EQ(RunTool({"ls", "-l", fresh}).out,
              "  0  SEQ  -  -     1      10  notes\n"
              "  1  USR  -  -     1       4  raw\n");
    EXPECT_EQ(RunTool({"get", fresh, "notes", "-"}).out, "sequential");

    // Standard input has no host name: refused before anything is written.
    const std::string before = ReadFile(fresh);
    // game.prg comes first and could be put by itself, so the unchanged image shows that all the
    // sources are looked at before the first is written.
    EXPECT_TRUE(Exited(RunTool({"put", "--each", fresh, Path("game.prg"), "-"}, "data"), 2));
    EXPECT_EQ(ReadFile(fresh), before);
    const std::string after = ReadFile(image_);
    EXPECT_TRUE(testkit::CheckImage(std::vector<uint8_t>(after.begin(), after.end())).empty());
}

TEST_F(TypesTest, Pc64FilesCarryNameAndKindBothWays) {
    WriteFile(Path("a"), "alpha");
    const std::string source = Path("peer.d64");
    // cbmconvert runs inside the folder pc so that its files land there. After the cd, source is
    // only found if the test folder's path is absolute.
    std::string make = "cc1541 -n PEER -f HELLO -T SEQ -w " + Path("a") + " -f Game -T USR -w " + Path("a") +
                       " -f lower -w " + Path("a") + " " + source + " >/dev/null 2>&1 && mkdir " + Path("pc") +
                       " && cd " + Path("pc") + " && cbmconvert -P -d " + source + " >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) GTEST_SKIP() << "cc1541 or cbmconvert is not installed";
    // PC64 files as cbmconvert writes them: the header names the file.
    std::string puts;
    // The files go in by sorted host name, which need not be the order on the source disk; hence
    // the comparison below ignores order and index.
    for (const std::string& name : ListFolder(Path("pc"))) puts += "put " + Path("pc/" + name) + "\n";
    ASSERT_TRUE(Exited(RunTool({"shell", image_}, puts), 0));
    std::string listing = RunTool({"ls", "-l", source}).out;
    // Splits a listing into rows, cuts the first five characters ("  0  ") off each and sorts
    // them. A row counts only once its newline is reached, and one shorter than five characters
    // would make substr throw.
    auto sorted = [](const std::string& text) {
        std::vector<std::string> lines;
        std::string line;
        for (char c : text) {
            if (c != '\n') { line += c; continue; }
            lines.push_back(line.substr(5));  // without the entry index
            line.clear();
        }
        std::sort(lines.begin(), lines.end());
        return lines;
    };
    EXPECT_EQ(sorted(RunTool({"ls", "-l", image_}).out), sorted(listing));
    EXPECT_EQ(RunTool({"get", image_, "#c8#c5#cc#cc#cf", "-"}).out, "alpha");

    // extract --pc64 writes them, put reads them back.
    ASSERT_TRUE(Exited(RunTool({"extract", "--pc64", source, Path("out")}), 0));
    // The suffix letter carries the kind: u for USR, s for SEQ, p for PRG.
    EXPECT_EQ(ListFolder(Path("out")),
              (std::vector<std::string>{"#c7ame.u00", "#c8#c5#cc#cc#cf.s00", "lower.p00"}));
    // 7 letters, a zero byte and 5 letters make 13. The length is passed because the string would
    // otherwise end at the zero. The name is in the disk's own character codes, where unshifted
    // letters have the values of ASCII capitals.
    EXPECT_EQ(ReadFile(Path("out/lower.p00")).substr(0, 13), std::string("C64File\0LOWER", 13));
    const std::string copy = Path("copy.d64");
    NewImage(copy);
    puts.clear();
    for (const std::string& name : ListFolder(Path("out"))) puts += "put '" + Path("out/" + name) + "'\n";
    ASSERT_TRUE(Exited(RunTool({"shell", copy}, puts), 0));
    EXPECT_EQ(sorted(RunTool({"ls", "-l", copy}).out), sorted(listing));
}

TEST_F(TypesTest, LockAndUnlockSetTheLockedBit) {
    Put(image_, "game", "data");
    WriteFile(Path("src"), "more");
    ASSERT_TRUE(Exited(RunTool({"put", "--locked", image_, Path("src"), "kept"}), 0));
    ASSERT_TRUE(Exited(RunTool({"lock", image_, "game"}), 0));
    EXPECT_EQ(RunTool({"ls", "-l", image_}).out,
              "  0  PRG  <  -     1       4  game\n"
              "  1  PRG  <  -     1       4  kept\n");
    // The drive's own listing shows the lock too.
    EXPECT_THAT(RunTool({"dir", "--plain", image_}).out, HasSubstr("\"game\"             PRG<"));
    // The lock has to hold against rm; the same command succeeds below once the file is unlocked.
    EXPECT_TRUE(Exited(RunTool({"rm", image_, "game"}), 1));
    ASSERT_TRUE(Exited(RunTool({"unlock", image_, "game", "kept"}), 0));
    EXPECT_EQ(RunTool({"ls", "-l", image_}).out,
              "  0  PRG  -  -     1       4  game\n"
              "  1  PRG  -  -     1       4  kept\n");
    ASSERT_TRUE(Exited(RunTool({"rm", image_, "game"}), 0));
    // A name that is not there is said, the others are still done.
    Result missing = RunTool({"lock", image_, "nothing", "kept"});
    EXPECT_TRUE(Exited(missing, 1));
    EXPECT_THAT(missing.err, HasSubstr("nothing"));
    EXPECT_THAT(RunTool({"ls", "-l", image_}).out, HasSubstr("<  -     1       4  kept"));
    // kept was locked again just above, so unlock has a change to make and fails because of
    // --read-only.
    EXPECT_TRUE(Exited(RunTool({"unlock", "--read-only", image_, "kept"}), 1));
}

// Files as other tools leave them: locked, not closed, another kind.
std::string FlagsDisk() {
    testkit::ImageBuilder disk(testkit::BlankImage("flags", "ab"));
    // In the type byte 0x80 means closed, 0x40 locked, and the low bits give the kind: 1 SEQ, 2
    // PRG, 4 REL. So 0xC2 is a closed, locked PRG, 0x01 a SEQ never closed, and 0x84 a closed REL.
    disk.AddFile("locked", std::string("l"), 0xC2);
    disk.AddFile("open", std::string("open file"), 0x01);
    std::vector<testkit::BlockAddr> rel = disk.AddFile("rel\"q", Pattern(300, 2), 0x84);
    // A relative file owns its side sector: number 0, records of 100 bytes,
    // naming the file's two data blocks.
    uint8_t* side = disk.Block(35, 0);
    // Link track 0 marks the last side sector, and the byte after it is then the index of the last
    // byte in use. Two block addresses from byte 16 on end at 16 + 2 * 2 - 1 = 19, which is 0x13.
    side[0] = 0x00;
    side[1] = 0x13;
    side[2] = 0;
    side[3] = 100;
    // The list of the file's side sectors starts here; its one filled slot names this very block,
    // 35/0.
    side[4] = 35;
    side[5] = 0;
    for (size_t i = 0; i < rel.size(); ++i) {
        side[16 + 2 * i] = uint8_t(rel[i].track);
        side[17 + 2 * i] = uint8_t(rel[i].sector);
    }
    // Filling the block does not claim it in the disk's map of used blocks. Left out, the used
    // count and the check result expected from this disk would no longer fit.
    disk.MarkUsed(35, 0);
    uint8_t* entry = disk.Entry(2);
    // The entry must agree with the side sector: its address 35/0, the record length 100, and in
    // byte 30 the block count, two data blocks plus the side sector.
    entry[0x15] = 35;
    entry[0x16] = 0;
    entry[0x17] = 100;
    entry[30] = 3;
    return AsText(disk.image());
}

TEST_F(TypesTest, LongListingAndJsonShowKindsAndFlags) {
    WriteFile(image_, FlagsDisk());
    Result ls = RunTool({"ls", "-l", image_});
    ASSERT_TRUE(Exited(ls, 0));
    // The relative file counts its side sector, as its entry and dir do.
    EXPECT_EQ(ls.out,
              "  0  PRG  <  -     1       1  locked\n"
              "  1  SEQ  -  *     1       9  open\n"
              "  2  REL  -  -     3     300  rel\"q\n");
    Result json = RunTool({"ls", "--json", image_});
    ASSERT_TRUE(Exited(json, 0));
    // The whole text is compared, so key order and spacing are fixed too. The quote in rel"q must
    // come out with a backslash in JSON, while the plain listing shows it bare.
    EXPECT_EQ(json.out,
              "[\n"
              "  {\"index\": 0, \"name\": \"locked\", \"shown\": \"locked\", \"type\": \"PRG\", \"locked\": true, "
              "\"unclosed\": false, \"blocks\": 1, \"bytes\": 1},\n"
              "  {\"index\": 1, \"name\": \"open\", \"shown\": \"open\", \"type\": \"SEQ\", \"locked\": false, "
              "\"unclosed\": true, \"blocks\": 1, \"bytes\": 9},\n"
              "  {\"index\": 2, \"name\": \"rel\\\"q\", \"shown\": \"rel\\\"q\", \"type\": \"REL\", \"locked\": false, "
              "\"unclosed\": false, \"blocks\": 3, \"bytes\": 300}\n"
              "]\n");
    ASSERT_TRUE(Exited(RunTool({"new", "--force", image_, "empty"}), 0));
    // A disk with no files still gives a valid, empty array, so a script can parse it like any
    // other.
    EXPECT_EQ(RunTool({"ls", "--json", image_}).out, "[]\n");
}

TEST_F(TypesTest, InfoAndCheckAsJson) {
    WriteFile(image_, FlagsDisk());
    Result info = RunTool({"info", "--json", image_});
    ASSERT_TRUE(Exited(info, 0));
    // The 24 used blocks are 1 + 1 + 2 for the files' data, 1 for the side sector and the 19 of
    // track 18, which holds the directory; 683 - 24 = 659.
    EXPECT_EQ(info.out,
              "{\"volume\": \"flags\", \"id\": \"ab\", \"state\": \"read-write\", \"blocks_total\": 683, "
              "\"blocks_used\": 24, \"blocks_free\": 659, \"bytes_per_block\": 254, \"soft_errors\": 0}\n");
    Result sound = RunTool({"check", "--json", image_});
    ASSERT_TRUE(Exited(sound, 0));
    // A file left unclosed does not make the disk inconsistent. Zero unowned blocks means that
    // 35/0 is counted as belonging to the relative file.
    EXPECT_EQ(sound.out, "{\"consistent\": true, \"problems\": [], \"unowned\": 0}\n");

    testkit::ImageBuilder broken(testkit::BlankImage("broken"));
    broken.AddFile("f", Pattern(300, 1));
    // This relies on the builder placing the first file's first block at 1/0.
    broken.MarkFree(1, 0);  // a block of the file marked free
    broken.MarkUsed(5, 3);  // lost
    WriteFile(image_, AsText(broken.image()));
    Result problems = RunTool({"check", "--json", image_});
    EXPECT_TRUE(Exited(problems, 1));
    // Only the start, the block's address and the count are compared, so the wording of a problem
    // can change without breaking the test.
    EXPECT_THAT(problems.out, HasSubstr("{\"consistent\": false, \"problems\": [\""));
    EXPECT_THAT(problems.out, HasSubstr("1/0"));
    EXPECT_THAT(problems.out, HasSubstr("\"unowned\": 1}\n"));
    EXPECT_TRUE(Exited(RunTool({"bam", "--json", image_}), 2));
}

TEST_F(TypesTest, NewAndFormatTakeADiskId) {
    ASSERT_TRUE(Exited(RunTool({"new", Path("id.d64"), "named", "--id", "7x"}), 0));
    EXPECT_THAT(RunTool({"info", Path("id.d64")}).out, HasSubstr("disk id: 7x\n"));
    // The volume name is padded to 16 characters inside the quotes: 5 letters and 11 blanks for
    // named.
    EXPECT_THAT(RunTool({"dir", "--plain", Path("id.d64")}).out, HasSubstr("\"named           \" 7x 2a\n"));
    std::vector<uint8_t> image;
    for (char c : ReadFile(Path("id.d64"))) image.push_back(static_cast<uint8_t>(c));
    EXPECT_TRUE(testkit::CheckImage(image).empty());

    // Without --id: the ID as before.
    EXPECT_THAT(RunTool({"info", image_}).out, HasSubstr("disk id: yy\n"));
    Put(image_, "file", "x");
    // The disk holds a file at this point and --force is given; the format after it finds the disk
    // empty and does without.
    ASSERT_TRUE(Exited(RunTool({"format", image_, "again", "--id=01", "--force"}), 0));
    EXPECT_THAT(RunTool({"dir", "--plain", image_}).out, HasSubstr("\"again           \" 01 2a\n"));
    ASSERT_TRUE(Exited(RunTool({"format", image_, "plain"}), 0));
    // A format without --id goes back to yy and does not keep the 01 set before.
    EXPECT_THAT(RunTool({"info", image_}).out, HasSubstr("disk id: yy\n"));

    const std::string before = ReadFile(image_);
    // An ID is exactly two characters, so one and three are refused. "a*" has the right length,
    // which leaves the * as the reason.
    for (const char* bad : {"a", "abc", "a*", ""}) {
        SCOPED_TRACE(bad);
        EXPECT_TRUE(Exited(RunTool({"format", image_, "x", "--id", bad}), 2));
        EXPECT_TRUE(Exited(RunTool({"new", Path("bad.d64"), "x", "--id", bad}), 2));
        EXPECT_FALSE(FileExists(Path("bad.d64")));
    }
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing two whole disk images.
    EXPECT_TRUE(ReadFile(image_) == before);
    EXPECT_TRUE(Exited(RunTool({"label", image_, "x", "--id", "ab"}), 2));
}

TEST_F(TypesTest, HelpDescribesTheNewOptions) {
    Result tool = RunTool({"--help"});
    for (const char* option : {"--json", "--entry", "--type", "--id", "--each"}) {
        EXPECT_THAT(tool.out, HasSubstr(option));
    }
    // option is any text the command's help must contain, not always a switch: index, NAME~2 and
    // chmod are words from the descriptions.
    struct Case {
        std::string command, option;
    };
    for (const Case& c : std::vector<Case>{{"ls", "--json"}, {"ls", "index"}, {"info", "--json"},
                                           {"check", "--json"}, {"get", "--entry"}, {"put", "--type"}, {"put", "--each"},
                                           {"new", "--id"}, {"format", "--id"}, {"extract", "NAME~2"},
                                           {"mount", "chmod"}}) {
        EXPECT_THAT(RunTool({c.command, "--help"}).out, HasSubstr(c.option)) << c.command;
    }
}

}  // namespace
}  // namespace tooltest
