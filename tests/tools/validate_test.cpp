// ombrel validate, and the writing commands that keep off a damaged disk
// until it has been repaired.
#include <sys/stat.h>

#include <gmock/gmock.h>

#include "tests/support/d64_image.h"
#include "tool_runner.h"

namespace tooltest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using ValidateTest = ToolTest;

std::string AsText(const std::vector<uint8_t>& image) { return std::string(image.begin(), image.end()); }
std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

const char kConsistent[] = "consistent\n0 used blocks owned by nothing\n";

// A disk as a crash or another tool may leave it: a block of "one" marked
// free, a block count behind its chain, a leaked block, an exact copy of
// the entry of "one", and "open" never closed.
struct Damaged {
    testkit::ImageBuilder disk{testkit::BlankImage("damaged")};
    std::vector<testkit::BlockAddr> one, two;
    Damaged() {
        one = disk.AddFile("one", std::string(600, 'a'));
        two = disk.AddFile("two", std::string(300, 'b'));
        disk.AddFile("open", std::string(10, 'c'), 0x02);
        disk.MarkFree(one[1].track, one[1].sector);
        disk.Entry(1)[30] = 7;
        disk.MarkUsed(30, 0);
        std::vector<uint8_t> copy(disk.Entry(0), disk.Entry(0) + 32);
        disk.SetEntry(3, copy);
    }
};

TEST_F(ValidateTest, RepairsTheBamCountsAndDuplicatesPrintingEveryChange) {
    Damaged damaged;
    WriteFile(image_, AsText(damaged.disk.image()));
    const std::string before = ReadFile(image_);
    const std::vector<std::string> lines = {
        "\"two\": block count 7 corrected to 2\n",
        "dropped entry 3 \"one\", an exact copy of entry 0\n",
        "marked 1 block used that the directory or files hold: 1/1 (\"one\")\n",
        "freed 1 leaked block: 30/0\n",
        "\"open\" was never closed: kept as it is\n",
    };

    Result check = RunTool({"check", image_});
    EXPECT_TRUE(Exited(check, 1));
    EXPECT_THAT(check.out, HasSubstr("validate would repair: \"two\": block count 7 corrected to 2\n"));
    EXPECT_THAT(check.out, HasSubstr("validate would repair: freed 1 leaked block: 30/0\n"));

    Result dry = RunTool({"validate", "--dry-run", image_});
    EXPECT_TRUE(Exited(dry, 0));
    for (const std::string& line : lines) EXPECT_THAT(dry.out, HasSubstr(line));
    EXPECT_THAT(dry.out, HasSubstr("dry run: nothing written\n"));
    EXPECT_TRUE(ReadFile(image_) == before);

    Result repaired = RunTool({"validate", image_});
    EXPECT_TRUE(Exited(repaired, 0));
    for (const std::string& line : lines) EXPECT_THAT(repaired.out, HasSubstr(line));
    EXPECT_EQ(RunTool({"check", image_}).out, kConsistent);
    EXPECT_EQ(RunTool({"ls", image_}).out, "one\ntwo\nopen\n");
    EXPECT_EQ(RunTool({"get", image_, "one", "-"}).out, std::string(600, 'a'));
    EXPECT_EQ(RunTool({"get", image_, "two", "-"}).out, std::string(300, 'b'));

    Result again = RunTool({"validate", image_});
    EXPECT_TRUE(Exited(again, 0));
    EXPECT_THAT(again.out, HasSubstr("nothing to repair\n"));
}

// "two" runs into the last block of "one": named and left alone; with
// --force "one" keeps the block and "two" ends before it.
TEST_F(ValidateTest, SharedBlocksAreLeftAloneUnlessForced) {
    testkit::ImageBuilder disk(testkit::BlankImage("shared"));
    std::vector<testkit::BlockAddr> one = disk.AddFile("one", std::string(600, 'a'));
    std::vector<testkit::BlockAddr> two = disk.AddFile("two", std::string(300, 'b'));
    disk.Block(two[0].track, two[0].sector)[0] = uint8_t(one[2].track);
    disk.Block(two[0].track, two[0].sector)[1] = uint8_t(one[2].sector);
    WriteFile(image_, AsText(disk.image()));
    const std::string shared = ReadFile(image_);

    Result alone = RunTool({"validate", image_});
    EXPECT_TRUE(Exited(alone, 1));
    EXPECT_THAT(alone.out, HasSubstr("\"two\" shares block 1/2 with \"one\": left alone"));
    EXPECT_THAT(alone.out, Not(HasSubstr("lost")));
    // The second block of "two" is lost to it: freed, the shared chain stays.
    EXPECT_THAT(alone.out, HasSubstr("freed 1 leaked block: 1/4\n"));

    WriteFile(image_, shared);
    Result forced = RunTool({"validate", "--force", image_});
    EXPECT_TRUE(Exited(forced, 0));
    EXPECT_THAT(forced.out, HasSubstr("\"two\" lost 1/2 to \"one\"; it now ends at 1/3\n"));
    EXPECT_EQ(RunTool({"check", image_}).out, kConsistent);
    EXPECT_EQ(RunTool({"get", image_, "one", "-"}).out, std::string(600, 'a'));
    EXPECT_EQ(RunTool({"get", image_, "two", "-"}).out, std::string(254, 'b'));
}

// A repair that cannot be written says so after listing it.
TEST_F(ValidateTest, ARepairThatCannotBeWrittenIsNotClaimed) {
    Damaged damaged;
    WriteFile(image_, AsText(damaged.disk.image()));
    const std::string before = ReadFile(image_);
    ASSERT_EQ(chmod(image_.c_str(), 0444), 0);
    Result validate = RunTool({"validate", image_});
    EXPECT_TRUE(Exited(validate, 1));
    EXPECT_THAT(validate.err, HasSubstr("write-protected"));
    EXPECT_THAT(validate.err, HasSubstr("none of the changes was made"));
    EXPECT_TRUE(ReadFile(image_) == before);
}

// A chain that breaks off (a link off the disk) hides where its blocks
// went: the used blocks nobody reaches may be its data, the tail of the
// file or the files of the directory sectors beyond, so validate keeps
// them used instead of giving them to the next writer, and says so.
TEST_F(ValidateTest, NothingPastAChainThatBreaksOffIsFreed) {
    struct Case {
        const char* what;
        bool directory;  // break the directory's link instead of a file's
    };
    for (Case c : {Case{"a file", false}, Case{"the directory", true}}) {
        SCOPED_TRACE(c.what);
        testkit::ImageBuilder disk(testkit::BlankImage("broken"));
        std::vector<testkit::BlockAddr> hidden;
        for (int i = 0; i < 9; ++i) disk.AddFile('f' + std::to_string(i), Pattern(600, unsigned(i)));
        if (c.directory) {
            ASSERT_EQ(disk.DirSectors().size(), 2u);
            hidden = {disk.DirSectors()[1]};
            uint8_t* entry = disk.Entry(8);
            hidden.push_back({entry[3], entry[4]});
            disk.Block(18, 1)[0] = 40;
        } else {
            std::vector<testkit::BlockAddr> chain = disk.AddFile("long", Pattern(800, 9));
            hidden.assign(chain.begin() + 1, chain.end());
            disk.Block(chain[0].track, chain[0].sector)[0] = 40;
        }
        WriteFile(image_, AsText(disk.image()));
        Result validate = RunTool({"validate", image_});
        EXPECT_TRUE(Exited(validate, 1));
        EXPECT_THAT(validate.out, HasSubstr("outside the disk"));
        EXPECT_THAT(validate.out, HasSubstr("as a broken chain may lead to them"));
        EXPECT_THAT(validate.out, Not(HasSubstr("freed")));
        std::vector<uint8_t> after = Bytes(ReadFile(image_));
        for (testkit::BlockAddr block : hidden) {
            uint8_t bits = after[testkit::Ts2Offset(18, 0) + 4 * size_t(block.track) + 1 + size_t(block.sector / 8)];
            EXPECT_FALSE(bits & (1 << (block.sector % 8))) << block.track << "/" << block.sector << " was freed";
        }
    }
}

// No spreading: every writing command refuses a disk where a file's block
// is marked free (the next allocation would cross-link it), naming the
// problem; reading still works; --force writes anyway.
TEST_F(ValidateTest, WritingCommandsRefuseADamagedDiskUnlessForced) {
    Damaged damaged;
    WriteFile(image_, AsText(damaged.disk.image()));
    const std::string before = ReadFile(image_);
    WriteFile(Path("src"), Pattern(2000, 9));
    const std::vector<std::vector<std::string>> writers = {
        {"put", image_, Path("src"), "new"}, {"rm", image_, "two"}, {"mv", image_, "two", "deux"},
        {"label", image_, "other"},          {"compact", image_},
    };
    for (const auto& args : writers) {
        SCOPED_TRACE(args[0]);
        Result result = RunTool(args);
        EXPECT_TRUE(Exited(result, 1));
        EXPECT_THAT(result.err, HasSubstr("blocks of \"one\" are marked free: 1/1"));
        EXPECT_THAT(result.err, HasSubstr("`ombrel validate` repairs it"));
        EXPECT_TRUE(ReadFile(image_) == before);
    }
    Result shell = RunTool({"shell", image_}, "put " + Path("src") + " new\nls\n");
    EXPECT_TRUE(Exited(shell, 1));
    EXPECT_THAT(shell.err, HasSubstr("are marked free"));
    EXPECT_EQ(shell.out, "one\ntwo\nopen\none~2\n");
    EXPECT_TRUE(ReadFile(image_) == before);
    // A shell found its first disk sound; the damaged one inserted after it
    // is looked at afresh.
    Result blank = RunTool({"new", Path("sound.d64"), "sound"});
    ASSERT_TRUE(Exited(blank, 0)) << blank.err;
    Result later = RunTool({"shell", Path("sound.d64")},
                           "put " + Path("src") + " a\ninsert " + image_ + "\nput " + Path("src") + " b\n");
    EXPECT_TRUE(Exited(later, 1));
    EXPECT_THAT(later.err, HasSubstr("are marked free"));
    EXPECT_TRUE(ReadFile(image_) == before);

    // A mount would write too; -f is its foreground, so only --read-only
    // mounts such a disk.
    ASSERT_EQ(mkdir(Path("mnt").c_str(), 0755), 0);
    Result mount = RunTool({"mount", image_, Path("mnt")});
    if (mount.err.find("without FUSE") == std::string::npos) {
        EXPECT_TRUE(Exited(mount, 1));
        EXPECT_THAT(mount.err, HasSubstr("blocks of \"one\" are marked free: 1/1"));
        EXPECT_THAT(mount.err, HasSubstr("--read-only mounts it for reading"));
        EXPECT_TRUE(ReadFile(image_) == before);
    }

    EXPECT_EQ(RunTool({"get", image_, "one", "-"}).out, std::string(600, 'a'));
    EXPECT_TRUE(Exited(RunTool({"put", "--force", image_, Path("src"), "new"}), 0));
    EXPECT_EQ(RunTool({"get", image_, "new", "-"}).out, ReadFile(Path("src")));
}

}  // namespace
}  // namespace tooltest
