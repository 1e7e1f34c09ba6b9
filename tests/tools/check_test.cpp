// ombrel check: the consistency of a disk as the handler serves it.
#include <gmock/gmock.h>

#include "tests/support/d64_image.h"
#include "tool_runner.h"

namespace tooltest {
namespace {

using ::testing::HasSubstr;

using CheckTest = ToolTest;

std::string AsText(const std::vector<uint8_t>& image) { return std::string(image.begin(), image.end()); }

TEST_F(CheckTest, ASoundDiskIsConsistentAndLostBlocksAreCounted) {
    Put(image_, "hello", Pattern(600, 1));
    Result sound = RunTool({"check", image_});
    ASSERT_TRUE(Exited(sound, 0));
    EXPECT_EQ(sound.out, "consistent\n0 used blocks owned by nothing\n");

    // Two blocks marked used that nothing owns: lost space, still consistent.
    testkit::ImageBuilder lost(testkit::BlankImage("lost"));
    lost.MarkUsed(5, 3);
    lost.MarkUsed(30, 0);
    WriteFile(Path("lost.d64"), AsText(lost.image()));
    Result counted = RunTool({"check", Path("lost.d64")});
    ASSERT_TRUE(Exited(counted, 0));
    EXPECT_EQ(counted.out, "consistent\n2 used blocks owned by nothing\n");
}

TEST_F(CheckTest, ProblemsAreListedAndExitOne) {
    testkit::ImageBuilder disk(testkit::BlankImage("damaged"));
    std::vector<testkit::BlockAddr> one = disk.AddFile("one", std::string(600, 'a'));
    std::vector<testkit::BlockAddr> two = disk.AddFile("two", std::string(300, 'b'));
    disk.AddFile("three", std::string(10, 'c'));
    // "two" ends in the last block of "one"; "three" claims 4 blocks; a
    // block of "one" is marked free.
    disk.Block(two[0].track, two[0].sector)[0] = uint8_t(one[2].track);
    disk.Block(two[0].track, two[0].sector)[1] = uint8_t(one[2].sector);
    disk.Entry(2)[30] = 4;
    disk.MarkFree(one[1].track, one[1].sector);
    WriteFile(Path("damaged.d64"), AsText(disk.image()));
    const std::string before = ReadFile(Path("damaged.d64"));

    Result result = RunTool({"check", Path("damaged.d64")});
    EXPECT_TRUE(Exited(result, 1));
    EXPECT_THAT(result.out, HasSubstr("entry 1 \"two\": block 1/2 is also in entry 0 \"one\"\n"));
    EXPECT_THAT(result.out, HasSubstr("entry 2 \"three\": block count 4 but the chain has 1 blocks\n"));
    EXPECT_THAT(result.out, HasSubstr("block 1/1 of entry 0 \"one\" is marked free\n"));
    EXPECT_THAT(result.out, HasSubstr("3 problems\n"));
    // The second block of "two" is lost to it: used, owned by nothing.
    EXPECT_THAT(result.out, HasSubstr("1 used block owned by nothing\n"));
    EXPECT_EQ(ReadFile(Path("damaged.d64")), before);
}

TEST_F(CheckTest, ADiskWithoutAVolumeCannotBeChecked) {
    std::string errors(683, '\x01');
    errors[357] = '\x05';  // the BAM cannot be read: no volume
    WriteFile(Path("bad.d64"), ReadFile(image_) + errors);
    Result result = RunTool({"check", Path("bad.d64")});
    EXPECT_TRUE(Exited(result, 1));
    EXPECT_THAT(result.err, HasSubstr("ombrel: check $d64: "));
    EXPECT_EQ(result.out, "");
}

}  // namespace
}  // namespace tooltest
