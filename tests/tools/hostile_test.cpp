// Images and folders made by someone else: whatever they hold, the tool
// shows and copies what is really there, writes nothing outside the
// folder it was given, and never waits or grows without end.
#include <gmock/gmock.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/d64_image.h"
#include "tool_runner.h"

namespace tooltest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using HostileTest = ToolTest;

std::string AsText(const std::vector<uint8_t>& image) { return std::string(image.begin(), image.end()); }

TEST_F(HostileTest, FilesNamedLikeTheSpecialFilesNeitherStandInForThemNorGetLost) {
    testkit::ImageBuilder disk(testkit::BlankImage("fakes"));
    disk.AddFile("$", std::string("FAKE LISTING"));
    disk.AddFile("$d64", std::string("FAKE IMAGE"));
    disk.AddFile("$opt", std::string("FAKE OPT"));
    disk.AddFile("real", std::string("real"));
    const std::string original = AsText(disk.image());
    WriteFile(image_, original);

    // The listing and the raw image are the disk's own.
    Result dir = RunTool({"dir", "--plain", image_});
    ASSERT_TRUE(Exited(dir, 0));
    EXPECT_THAT(dir.out, HasSubstr("\"fakes"));
    EXPECT_THAT(dir.out, Not(HasSubstr("FAKE")));
    ASSERT_TRUE(Exited(RunTool({"export", image_, Path("raw.d64")}), 0));
    EXPECT_EQ(ReadFile(Path("raw.d64")), original);
    Result check = RunTool({"check", image_});
    EXPECT_TRUE(Exited(check, 0));

    // The files are reached as later files of a name are.
    Result extract = RunTool({"extract", image_, Path("out")});
    ASSERT_TRUE(Exited(extract, 0));
    EXPECT_EQ(ListFolder(Path("out")), (std::vector<std::string>{"$d64~2", "$opt~2", "$~2", "real"}));
    EXPECT_EQ(ReadFile(Path("out/$~2")), "FAKE LISTING");
    EXPECT_EQ(ReadFile(Path("out/$d64~2")), "FAKE IMAGE");
    EXPECT_THAT(extract.err, HasSubstr("special file"));
    Result byEntry = RunTool({"get", "--entry", "2", image_, "-"});
    ASSERT_TRUE(Exited(byEntry, 0));
    EXPECT_EQ(byEntry.out, "FAKE OPT");

    // Neither a put nor a rename makes another such file; rm does not
    // take the special file's name for the disk file's.
    WriteFile(Path("data"), "data");
    EXPECT_TRUE(Exited(RunTool({"put", image_, Path("data"), "$"}), 2));
    EXPECT_TRUE(Exited(RunTool({"mv", image_, "real", "$OPT"}), 2));
    EXPECT_TRUE(Exited(RunTool({"rm", image_, "$"}), 1));
    EXPECT_EQ(ReadFile(image_), original);

    // import writes the whole disk, not into the file named "$d64".
    NewImage(Path("other.d64"), "other");
    Put(Path("other.d64"), "moved", "moved");
    Result import = RunTool({"import", image_, Path("other.d64")});
    ASSERT_TRUE(Exited(import, 0));
    EXPECT_EQ(ReadFile(image_), ReadFile(Path("other.d64")));
}

}  // namespace
}  // namespace tooltest
