// Names as a user types and reads them: converted between the locale's
// UTF-8 and the handler's ISO 8859-1, and every file reachable even when
// the handler reads several under one name.
#include <gmock/gmock.h>

#include <cctype>
#include <cstdlib>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include "tests/support/d64_image.h"
#include "local/exact_name.h"
#include "tool_runner.h"

namespace tooltest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using NamesTest = ToolTest;

std::string AsText(const std::vector<uint8_t>& image) { return std::string(image.begin(), image.end()); }

const std::string kMiddleDot = "\xC2\xB7";  // U+00B7 in UTF-8
const std::string kPound = "\xC2\xA3";      // U+00A3

// A disk whose names hold the PETSCII '*' (read as the middle dot) and the
// PETSCII pound sign 0x5C (read as the pound sign).
void WriteCharsetDisk(const std::string& image) {
    testkit::ImageBuilder disk(testkit::BlankImage("names"));
    disk.AddFile("a*b", std::string("star"));
    disk.AddFile("1\\", std::string("pound"));
    WriteFile(image, AsText(disk.image()));
}

TEST_F(NamesTest, NamesGoOutAndComeInAsUtf8) {
    WriteCharsetDisk(image_);
    Result ls = RunTool({"ls", image_});
    ASSERT_TRUE(Exited(ls, 0));
    EXPECT_EQ(ls.out, "a" + kMiddleDot + "b\n1" + kPound + "\n");
    Result dir = RunTool({"dir", "--plain", image_});
    EXPECT_THAT(dir.out, HasSubstr("\"a" + kMiddleDot + "b\""));
    EXPECT_THAT(dir.out, HasSubstr("\"1" + kPound + "\""));
    // --raw is the listing byte for byte as "$" reads: ISO 8859-1.
    Result raw = RunTool({"dir", "--raw", image_});
    EXPECT_THAT(raw.out, HasSubstr("\"a\xB7" "b\""));
    EXPECT_THAT(raw.out, Not(HasSubstr(kMiddleDot)));

    // The plain C locale counts as UTF-8: its ASCII could show neither.
    const char* was = std::getenv("LC_ALL");
    std::string saved = was != nullptr ? was : "";
    setenv("LC_ALL", "C", 1);
    Result inC = RunTool({"ls", image_});
    if (was != nullptr) setenv("LC_ALL", saved.c_str(), 1); else unsetenv("LC_ALL");
    EXPECT_EQ(inC.out, ls.out);

    // Typed in UTF-8, the names reach the files.
    EXPECT_EQ(RunTool({"get", image_, "a" + kMiddleDot + "b", "-"}).out, "star");
    EXPECT_EQ(RunTool({"get", image_, "1" + kPound, "-"}).out, "pound");
    ASSERT_TRUE(Exited(RunTool({"mv", image_, "1" + kPound, "plain"}), 0));
    EXPECT_EQ(RunTool({"get", image_, "plain", "-"}).out, "pound");

    // Host names are UTF-8 too.
    Result extract = RunTool({"extract", "--bare", image_, Path("out")});
    ASSERT_TRUE(Exited(extract, 0));
    EXPECT_EQ(ReadFile(Path("out/a" + kMiddleDot + "b")), "star");
}

// Sets the locale variables for the tool's runs; puts back what was there.
class LocaleEnvironment {
public:
    LocaleEnvironment(const std::string& locpath, const std::vector<std::pair<const char*, const char*>>& values) {
        Set("LOCPATH", locpath.c_str());
        for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) Set(name, nullptr);
        for (const auto& [name, value] : values) Set(name, value);
    }
    ~LocaleEnvironment() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->had) setenv(it->name, it->value.c_str(), 1); else unsetenv(it->name);
        }
    }

private:
    struct Saved {
        const char* name;
        bool had;
        std::string value;
    };
    void Set(const char* name, const char* value) {
        const char* was = std::getenv(name);
        saved_.push_back({name, was != nullptr, was != nullptr ? was : ""});
        if (value != nullptr) setenv(name, value, 1); else unsetenv(name);
    }
    std::vector<Saved> saved_;
};

TEST_F(NamesTest, ALocaleOfAnotherCharacterSetGetsItsOwnBytes) {
    // An ISO 8859-1 locale of our own, under two names: one that says its
    // character set and one that leaves it to the locale.
    const std::string locales = Path("locales");
    std::string make = "mkdir -p " + locales + " && localedef -i C -f ISO-8859-1 " + locales +
                       "/xx_XX.ISO-8859-1 >/dev/null 2>&1 && cp -r " + locales + "/xx_XX.ISO-8859-1 " +
                       locales + "/xx_XX";
    if (std::system(make.c_str()) != 0) GTEST_SKIP() << "localedef cannot build an ISO 8859-1 locale here";
    WriteCharsetDisk(image_);
    const std::string latin1 = "a\xB7" "b\n1\xA3\n";
    const std::string utf8 = "a" + kMiddleDot + "b\n1" + kPound + "\n";
    struct Case {
        std::vector<std::pair<const char*, const char*>> values;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {{{"LC_ALL", "xx_XX.ISO-8859-1"}}, latin1},
        {{{"LANG", "xx_XX"}}, latin1},
        {{{"LC_CTYPE", "xx_XX"}, {"LANG", "C.UTF-8"}}, latin1},      // LC_CTYPE over LANG
        {{{"LC_ALL", "C.UTF-8"}, {"LC_CTYPE", "xx_XX"}}, utf8},      // LC_ALL over both
        {{{"LC_ALL", ""}, {"LC_CTYPE", ""}, {"LANG", "xx_XX"}}, latin1},  // empty ones do not count
        {{{"LC_ALL", "xx_XX"}, {"LANG", "C"}}, latin1},
    };
    for (const Case& c : cases) {
        std::string where;
        for (const auto& [name, value] : c.values) where += std::string(name) + "=" + value + " ";
        SCOPED_TRACE(where);
        LocaleEnvironment environment(locales, c.values);
        Result ls = RunTool({"ls", image_});
        ASSERT_TRUE(Exited(ls, 0));
        EXPECT_EQ(ls.out, c.shown);
        // A name typed in the locale's bytes reaches its file.
        if (c.shown == latin1) {
            EXPECT_EQ(RunTool({"get", image_, "1\xA3", "-"}).out, "pound");
        }
    }
}

TEST_F(NamesTest, NamesThatCannotBeConvertedAreRefused) {
    WriteCharsetDisk(image_);
    const std::vector<std::vector<std::string>> calls = {
        {"get", image_, "a\xB7" "b", "-"},         // an ISO 8859-1 byte is no UTF-8
        {"get", image_, "euro\xE2\x82\xAC", "-"},  // U+20AC is outside ISO 8859-1
        {"rm", image_, "euro\xE2\x82\xAC"},
        {"label", image_, "euro\xE2\x82\xAC"},
        {"put", image_, "-", "euro\xE2\x82\xAC"},
    };
    const std::string before = ReadFile(image_);
    for (const auto& call : calls) {
        SCOPED_TRACE(call[0] + " " + call[2]);
        Result refused = RunTool(call, "data");
        EXPECT_TRUE(Exited(refused, 2));
        EXPECT_THAT(refused.err, HasSubstr(call[0] == "label" ? "ISO 8859-1" : "#xx"));
    }
    EXPECT_EQ(ReadFile(image_), before);
    Result made = RunTool({"new", Path("euro.d64"), "euro\xE2\x82\xAC"});
    EXPECT_TRUE(Exited(made, 2));
    EXPECT_FALSE(FileExists(Path("euro.d64")));
}

// Three files whose names are shifted letters, as other tools write them:
// the handler reads each as "____".
std::vector<std::string> WriteShiftedDisk(const std::string& image) {
    testkit::ImageBuilder disk(testkit::BlankImage("shifted"));
    disk.AddFile("\xC7\xC1\xCD\xC5", std::string("game data"));  // GAME
    disk.AddFile("keep", std::string("kept"));
    disk.AddFile("\xC4\xC5\xCD\xCF", Pattern(600, 3));           // DEMO
    disk.AddFile("\xCD\xC5\xCE\xD5", std::string("menu"));       // MENU
    WriteFile(image, AsText(disk.image()));
    return {"game data", "kept", Pattern(600, 3), "menu"};
}

TEST_F(NamesTest, NamesTheHandlerReadsAlikeAreShownAndReachedByTheirBytes) {
    std::vector<std::string> data = WriteShiftedDisk(image_);
    Result ls = RunTool({"ls", "-l", image_});
    ASSERT_TRUE(Exited(ls, 0));
    EXPECT_EQ(ls.out,
              "  0  PRG  -  -     1       9  #c7#c1#cd#c5\n"
              "  1  PRG  -  -     1       4  keep\n"
              "  2  PRG  -  -     3     600  #c4#c5#cd#cf\n"
              "  3  PRG  -  -     1       4  #cd#c5#ce#d5\n");
    // Each name reaches its own file, typed with escapes in either case.
    EXPECT_EQ(RunTool({"get", image_, "#c7#c1#cd#c5", "-"}).out, data[0]);
    EXPECT_EQ(RunTool({"get", image_, "#C4#C5#CD#CF", "-"}).out, data[2]);
    EXPECT_EQ(RunTool({"get", image_, "--entry", "3", "-"}).out, data[3]);
    // Without DEST the file is named as extract names it.
    ASSERT_TRUE(Exited(RunTool({"get", image_, "--entry", "3"}, "", dir_), 0));
    EXPECT_EQ(ReadFile(Path("#cd#c5#ce#d5")), data[3]);

    Result extract = RunTool({"extract", "--bare", image_, Path("out")});
    ASSERT_TRUE(Exited(extract, 0));
    EXPECT_EQ(ListFolder(Path("out")),
              (std::vector<std::string>{"#c4#c5#cd#cf", "#c7#c1#cd#c5", "#cd#c5#ce#d5", "keep"}));
    EXPECT_EQ(ReadFile(Path("out/#c4#c5#cd#cf")), data[2]);

    // Renaming, deleting and replacing a file the handler's name does not
    // reach touch that file alone.
    ASSERT_TRUE(Exited(RunTool({"mv", image_, "#c4#c5#cd#cf", "demo"}), 0));
    ASSERT_TRUE(Exited(RunTool({"rm", image_, "#cd#c5#ce#d5"}), 0));
    WriteFile(Path("new"), "replaced");
    ASSERT_TRUE(Exited(RunTool({"put", image_, Path("new"), "#c7#c1#cd#c5"}), 0));
    EXPECT_EQ(RunTool({"ls", image_}).out, "#c7#c1#cd#c5\nkeep\ndemo\n");
    EXPECT_EQ(RunTool({"get", image_, "#c7#c1#cd#c5", "-"}).out, "replaced");
    EXPECT_EQ(RunTool({"get", image_, "demo", "-"}).out, data[2]);
    EXPECT_EQ(RunTool({"check", image_}).status, 0);
}

TEST_F(NamesTest, EveryByteValueCanNameAFile) {
    // Every byte but 0xA0, escaped after an "x": put makes the name (the
    // handler stores some of them itself, the others are written into the
    // directory), ls shows it in the exact form, and that form reaches it.
    std::vector<int> codes;
    for (int code = 0; code < 256; ++code) {
        if (code != 0xA0) codes.push_back(code);
    }
    constexpr size_t kPerDisk = 128;  // a directory holds 144 files
    for (size_t start = 0; start < codes.size(); start += kPerDisk) {
        const std::string image = Path("bytes" + std::to_string(start) + ".d64");
        NewImage(image);
        size_t end = std::min(codes.size(), start + kPerDisk);
        std::string puts, gets, shown, contents;
        for (size_t i = start; i < end; ++i) {
            char typed[8];
            std::snprintf(typed, sizeof typed, "x#%02x", codes[i]);
            std::string data = "byte " + std::to_string(codes[i]) + "\n";
            WriteFile(Path("data" + std::to_string(i)), data);
            puts += "put " + Path("data" + std::to_string(i)) + " " + typed + "\n";
            std::string form = cli::ExactName(std::string("X") + static_cast<char>(codes[i]));
            shown += form + "\n";
            std::string word;
            for (char c : form) {
                if (std::ispunct(static_cast<unsigned char>(c)) || c == ' ') word += '\\';
                word += c;
            }
            gets += "get " + word + " -\n";
            contents += data;
        }
        SCOPED_TRACE(start);
        ASSERT_TRUE(Exited(RunTool({"shell", image}, puts), 0));
        EXPECT_EQ(RunTool({"ls", image}).out, shown);
        EXPECT_EQ(RunTool({"shell", image}, gets).out, contents);
        EXPECT_EQ(RunTool({"check", image}).status, 0);
    }
}

TEST_F(NamesTest, PatternsSelectFilesAsTheDrivesDosMatchesThem) {
    for (const char* name : {"game1", "game2", "gamer", "menu", "g"}) Put(image_, name, name);
    WriteFile(Path("q"), "question");
    ASSERT_TRUE(Exited(RunTool({"put", image_, Path("q"), "game?"}), 0));  // typed for itself
    struct Case {
        std::string pattern;
        std::string listed;
    };
    const Case cases[] = {
        {"game?", "game1\ngame2\ngamer\ngame#3f\n"},
        {"game#3f", "game#3f\n"},  // the literal '?'
        {"g*", "game1\ngame2\ngamer\ng\ngame#3f\n"},
        {"gam*x", "game1\ngame2\ngamer\ngame#3f\n"},  // nothing after '*' counts
        {"?", "g\n"},
        {"*", "game1\ngame2\ngamer\nmenu\ng\ngame#3f\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        EXPECT_EQ(RunTool({"ls", image_, c.pattern}).out, c.listed);
    }
    Result none = RunTool({"ls", image_, "x*"});
    EXPECT_TRUE(Exited(none, 1));
    EXPECT_THAT(none.err, HasSubstr("x*"));

    // get: several into a folder; one to any DEST; several to a file refused.
    ASSERT_TRUE(Exited(RunTool({"get", image_, "game?", dir_}), 0));
    EXPECT_EQ(ReadFile(Path("game2")), "game2");
    EXPECT_EQ(ReadFile(Path("game#3f")), "question");
    EXPECT_EQ(RunTool({"get", image_, "me*", "-"}).out, "menu");
    EXPECT_TRUE(Exited(RunTool({"get", image_, "g*", "-"}), 2));
    // extract takes patterns after the folder.
    ASSERT_TRUE(Exited(RunTool({"extract", image_, Path("out"), "m*", "g"}), 0));
    EXPECT_EQ(ListFolder(Path("out")), (std::vector<std::string>{"g.prg", "menu.prg"}));
    // rm: a locked match stays without --force.
    ASSERT_TRUE(Exited(RunTool({"lock", image_, "game1"}), 0));
    EXPECT_TRUE(Exited(RunTool({"rm", image_, "game?"}), 1));
    EXPECT_EQ(RunTool({"ls", image_}).out, "game1\nmenu\ng\n");
    EXPECT_TRUE(Exited(RunTool({"rm", "--force", image_, "*"}), 0));
    EXPECT_EQ(RunTool({"ls", image_}).out, "");
}

TEST_F(NamesTest, FilesTheWalkPassesOverAreCopiedOrReported) {
    // The handler lists neither a file with an empty name nor one whose
    // chain loops; both are on the disk.
    testkit::ImageBuilder disk(testkit::BlankImage("hidden"));
    disk.AddFile("shown", std::string("shown"));
    disk.AddFile("x", std::string("no name"));
    disk.Entry(1)[5] = 0xA0;
    std::vector<testkit::BlockAddr> chain = disk.AddFile("looped", Pattern(300, 5));
    uint8_t* last = disk.Block(chain[1].track, chain[1].sector);
    last[0] = static_cast<uint8_t>(chain[0].track);
    last[1] = static_cast<uint8_t>(chain[0].sector);
    WriteFile(image_, AsText(disk.image()));
    // ls lists the looped file from the disk as it is, says what is wrong
    // with it and exits 1: the listing is not one the handler could give.
    Result ls = RunTool({"ls", image_});
    EXPECT_TRUE(Exited(ls, 1));
    ASSERT_EQ(ls.out, "shown\nlooped\n");
    EXPECT_THAT(ls.err, HasSubstr("entry 2: chain loops back to"));

    Result nameless = RunTool({"get", image_, "--entry", "1", "-"});
    EXPECT_TRUE(Exited(nameless, 0));
    EXPECT_EQ(nameless.out, "no name");
    Result looped = RunTool({"get", image_, "--entry", "2", "-"});
    EXPECT_TRUE(Exited(looped, 1));
    EXPECT_THAT(looped.err, HasSubstr("damaged"));

    // extract copies what can be read and does not end as if it had copied all.
    Result extract = RunTool({"extract", "--bare", image_, Path("out")});
    EXPECT_TRUE(Exited(extract, 1));
    EXPECT_EQ(ListFolder(Path("out")), (std::vector<std::string>{"%", "shown"}));
    EXPECT_EQ(ReadFile(Path("out/%")), "no name");
    EXPECT_THAT(extract.err, HasSubstr("entry 2"));
}

TEST_F(NamesTest, ANameTheHandlerReadsLikeAnotherStaysApart) {
    std::vector<std::string> data = WriteShiftedDisk(image_);
    // "____" typed is four PETSCII 0x7B, not the shifted letters that the
    // handler also reads as "____": a new file, the others untouched.
    ASSERT_TRUE(Exited(RunTool({"mv", image_, "keep", "____"}), 0));
    EXPECT_EQ(RunTool({"ls", image_}).out, "#c7#c1#cd#c5\n____\n#c4#c5#cd#cf\n#cd#c5#ce#d5\n");
    EXPECT_EQ(RunTool({"get", image_, "____", "-"}).out, "kept");
    // Names that differ in case only are two names.
    Put(image_, "Game", "one");
    Put(image_, "game", "two");
    EXPECT_EQ(RunTool({"get", image_, "Game", "-"}).out, "one");
    EXPECT_EQ(RunTool({"get", image_, "game", "-"}).out, "two");
    EXPECT_EQ(RunTool({"get", image_, "#c7#c1#cd#c5", "-"}).out, data[0]);
}

TEST_F(NamesTest, ALaterFilesNumberNamesNoNewFile) {
    Put(image_, "a", "one");
    Put(image_, "b", "two");
    // "a~2" is the second file of the bytes "a"; with none there, neither
    // put nor mv makes a second "a" (or a file named otherwise than typed).
    WriteFile(Path("src"), "new");
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"put", image_, Path("src"), "a~2"},
             {"put", image_, Path("src"), "c~2"},
             {"mv", image_, "b", "a~2"},
             {"mv", image_, "b", "c~3"}}) {
        Result refused = RunTool(args);
        EXPECT_TRUE(Exited(refused, 1)) << args[0] << " " << args.back();
        EXPECT_THAT(refused.err, HasSubstr("no such file"));
    }
    WriteFile(Path("a~2.prg"), "host");
    EXPECT_TRUE(Exited(RunTool({"put", image_, Path("a~2.prg")}), 1));
    EXPECT_EQ(RunTool({"ls", image_}).out, "a\nb\n");
    EXPECT_EQ(RunTool({"get", image_, "a", "-"}).out, "one");
    EXPECT_EQ(RunTool({"get", image_, "b", "-"}).out, "two");
    // "~0", "~02" and a tilde digits do not follow are no number a name is
    // shown with: the tilde is part of the name (an editor's "a~").
    for (const char* name : {"a~0", "a~02", "a~"}) Put(image_, name, name);
    EXPECT_EQ(RunTool({"ls", image_}).out, "a\nb\na~0\na~02\na~\n");
    EXPECT_EQ(RunTool({"get", image_, "a~", "-"}).out, "a~");
    EXPECT_EQ(RunTool({"get", image_, "a~0", "-"}).out, "a~0");
}

}  // namespace
}  // namespace tooltest
