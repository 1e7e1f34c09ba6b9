// Files in and out: put, get, ls, dir, extract and the safe host names.
#include <gmock/gmock.h>

#include <algorithm>
#include <cstdio>

#include "tests/support/d64_image.h"
#include "tool_runner.h"

namespace tooltest {
namespace {

using ::testing::HasSubstr;

using FilesTest = ToolTest;

const std::string kEsc = "\x1b";

TEST_F(FilesTest, GetReturnsWhatPutWroteByteForByte) {
    // Sizes around the 254 data bytes of a block, and more than one read piece.
    const std::vector<size_t> sizes = {0, 1, 253, 254, 255, 508, 509, 10000, 70001};
    std::string expectedLs;
    for (size_t i = 0; i < sizes.size(); ++i) {
        std::string name = 'f' + std::to_string(i);
        std::string data = Pattern(sizes[i], static_cast<unsigned>(i));
        if (i % 2 == 0) {
            WriteFile(Path(name + ".src"), data);
            ASSERT_TRUE(Exited(RunTool({"put", image_, Path(name + ".src"), name}), 0));
        } else {
            Put(image_, name, data);
        }
        size_t blocks = sizes[i] == 0 ? 1 : (sizes[i] + 253) / 254;
        char line[64];
        std::snprintf(line, sizeof line, "%3zu  PRG  -  -  %4zu  %6zu  ", i, blocks, sizes[i]);
        expectedLs += line + name + "\n";

        Result toStdout = RunTool({"get", image_, name, "-"});
        ASSERT_TRUE(Exited(toStdout, 0));
        EXPECT_EQ(toStdout.out, data) << name;
        ASSERT_TRUE(Exited(RunTool({"get", image_, name, Path(name + ".out")}), 0));
        EXPECT_EQ(ReadFile(Path(name + ".out")), data) << name;
    }
    Result ls = RunTool({"ls", "-l", image_});
    ASSERT_TRUE(Exited(ls, 0));
    EXPECT_EQ(ls.out, expectedLs);
}

TEST_F(FilesTest, PutDefaultsToTheBaseNameAndReplacesAFileOfThatName) {
    WriteFile(Path("hello.txt"), "first");
    ASSERT_TRUE(Exited(RunTool({"put", image_, Path("hello.txt")}), 0));
    WriteFile(Path("hello.txt"), "second version");
    ASSERT_TRUE(Exited(RunTool({"put", image_, Path("hello.txt")}), 0));
    Result ls = RunTool({"ls", "-l", image_});
    EXPECT_EQ(ls.out, "  0  PRG  -  -     1      14  hello.txt\n");
    EXPECT_EQ(RunTool({"get", image_, "hello.txt", "-"}).out, "second version");
}

TEST_F(FilesTest, DirWritesTheListingAsServed) {
    Put(image_, "hello", "HELLO FROM THE HOST\n");
    Put(image_, "Sixteen-Letters!", Pattern(600, 1));
    const std::string header = "0 " + kEsc + "[7m\"demo            \" yy 2a" + kEsc + "[0m\n";
    const std::string files =
        "1    \"hello\"            PRG \n"
        "3    \"Sixteen-Letters!\" PRG \n"
        "660 BLOCKS FREE.\n";
    Result dir = RunTool({"dir", "--color=always", image_});
    ASSERT_TRUE(Exited(dir, 0));
    EXPECT_EQ(dir.out, header + files);

    Result plain = RunTool({"dir", "--plain", image_});
    ASSERT_TRUE(Exited(plain, 0));
    EXPECT_EQ(plain.out, "0 \"demo            \" yy 2a\n" + files);
}

TEST_F(FilesTest, PutLargerThanTheFreeSpaceIsRefusedAndAFullDiskTakesNoMore) {
    const size_t fits = 664 * 254;  // every free block of a fresh disk
    const std::string before = ReadFile(image_);
    Result tooBig = RunTool({"put", image_, "-", "big"}, Pattern(fits + 1000, 7));
    EXPECT_TRUE(Exited(tooBig, 1));
    EXPECT_THAT(tooBig.err, HasSubstr("ombrel: put big: "));
    EXPECT_THAT(tooBig.err, HasSubstr("(221)"));
    EXPECT_EQ(ReadFile(image_), before);

    Put(image_, "big", Pattern(fits, 7));
    Result ls = RunTool({"ls", "-l", image_});
    ASSERT_TRUE(Exited(ls, 0));
    EXPECT_EQ(ls.out, "  0  PRG  -  -   664  " + std::to_string(fits) + "  big\n");
    EXPECT_EQ(RunTool({"get", image_, "big", "-"}).out, Pattern(fits, 7));

    // Nothing left: even an empty file has no block.
    Result more = RunTool({"put", image_, "-", "more"}, "x");
    EXPECT_TRUE(Exited(more, 1));
    EXPECT_THAT(more.err, HasSubstr("the file needs 1 block, the disk has 0 free"));
    EXPECT_THAT(more.err, HasSubstr("(221)"));
}

TEST_F(FilesTest, HostNamesStayInsideTheirFolderAndAreNeverOverwritten) {
    // Disk names as the disk gives them back: a file stored as "a*b" reads
    // back with a middle dot (0xB7), which the host name holds in UTF-8; a
    // backslash stays a backslash.
    struct Case {
        std::string diskName;
        std::string hostName;
    };
    const std::vector<Case> cases = {
        {"..", "#2e."}, {".", "#2e"}, {"a\xB7" "b", "a\xC2\xB7" "b"}, {"x\\y", "x\\y"}, {"50%", "50%"},
        {"plain.prg", "plain.prg"},
    };
    std::string expectedLines;
    std::vector<std::string> expectedFiles;
    for (size_t i = 0; i < cases.size(); ++i) {
        if (cases[i].diskName == "a\xB7" "b") {
            // As another tool would store it: no name typed here makes it.
            std::string bytes = ReadFile(image_);
            testkit::ImageBuilder builder(std::vector<uint8_t>(bytes.begin(), bytes.end()));
            builder.AddFile("a*b", "file " + std::to_string(i));
            WriteFile(image_, std::string(builder.image().begin(), builder.image().end()));
        } else {
            Put(image_, cases[i].diskName, "file " + std::to_string(i));
        }
        expectedLines += Path("out/" + cases[i].hostName) + "\n";
        expectedFiles.push_back(cases[i].hostName);
    }
    std::sort(expectedFiles.begin(), expectedFiles.end());

    Result extract = RunTool({"extract", "--bare", image_, Path("out")});
    ASSERT_TRUE(Exited(extract, 0));
    EXPECT_EQ(extract.out, expectedLines);
    EXPECT_EQ(ListFolder(Path("out")), expectedFiles);
    EXPECT_EQ(ListFolder(dir_), (std::vector<std::string>{"disk.d64", "out"}));
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(ReadFile(Path("out/" + cases[i].hostName)), "file " + std::to_string(i));
    }

    // A second extract finds every file there and leaves them alone.
    WriteFile(Path("out/#2e."), "mine");
    Result again = RunTool({"extract", "--bare", image_, Path("out")});
    EXPECT_TRUE(Exited(again, 1));
    EXPECT_THAT(again.err, HasSubstr("exists"));
    EXPECT_EQ(ReadFile(Path("out/#2e.")), "mine");
    ASSERT_TRUE(Exited(RunTool({"extract", "--bare", "--force", image_, Path("out")}), 0));
    EXPECT_EQ(ReadFile(Path("out/#2e.")), "file 0");

    // get without DEST: the current folder, under the exact name, which
    // is also how the name is typed.
    ASSERT_TRUE(Exited(RunTool({"get", image_, "#2e."}, "", Path("out")), 1));
    ASSERT_TRUE(Exited(RunTool({"get", image_, "#2e.", "-f"}, "", Path("out")), 0));
    ASSERT_TRUE(Exited(RunTool({"mv", image_, "#2e.", "fresh"}), 0));
    ASSERT_TRUE(Exited(RunTool({"get", image_, "fresh"}, "", Path("out")), 0));
    EXPECT_EQ(ReadFile(Path("out/fresh")), "file 0");
    // A folder as DEST takes the safe name too.
    ASSERT_TRUE(Exited(RunTool({"get", image_, "#2e", dir_}), 0));
    EXPECT_EQ(ReadFile(Path("#2e")), "file 1");
}

}  // namespace
}  // namespace tooltest
