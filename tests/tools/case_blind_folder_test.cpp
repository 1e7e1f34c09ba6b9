// Copying files out into a folder that ignores letter case: disk files
// whose host names differ only in case meet on one host file there, and
// --force must not let the later replace the earlier.
#include <gmock/gmock.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "tool_runner.h"

namespace tooltest {
namespace {

using ::testing::HasSubstr;

class CaseBlindFolderTest : public ToolTest {
protected:
    // Mounts a small ext4 file system with case folding on a loop device
    // and makes a case-blind folder in it; skips where that cannot be done
    // (no root, no loop devices, a kernel without Unicode tables).
    void SetUp() override {
        ToolTest::SetUp();
        if (geteuid() != 0) GTEST_SKIP() << "mounting a loop file needs root";
        const std::string image = Path("casefold.img");
        mnt_ = Path("mnt");
        ASSERT_EQ(mkdir(mnt_.c_str(), 0755), 0);
        const std::string make = "truncate -s 8M '" + image + "' && mkfs.ext4 -q -O casefold '" + image +
                                 "' >/dev/null 2>&1 && mount -o loop '" + image + "' '" + mnt_ + "' 2>/dev/null";
        if (std::system(make.c_str()) != 0) {
            mnt_.clear();
            GTEST_SKIP() << "a case-folding ext4 file system cannot be mounted here";
        }
        folder_ = mnt_ + "/out";
        ASSERT_EQ(mkdir(folder_.c_str(), 0755), 0);
        if (std::system(("chattr +F '" + folder_ + "' 2>/dev/null").c_str()) != 0) {
            GTEST_SKIP() << "the folder cannot be made case-blind";
        }
        WriteFile(folder_ + "/Probe", "x");
        if (!FileExists(folder_ + "/pROBE")) GTEST_SKIP() << "the folder does not ignore letter case";
        unlink((folder_ + "/Probe").c_str());
    }

    void TearDown() override {
        if (!mnt_.empty()) umount2(mnt_.c_str(), MNT_DETACH);
        ToolTest::TearDown();
    }

    std::string mnt_;
    std::string folder_;
};

// "A" is written; "a" meets its host file and is refused with a pointer to
// get --entry, which copies it elsewhere. The same holds for get of a
// pattern into the folder.
TEST_F(CaseBlindFolderTest, NamesThatDifferOnlyInCaseNeverReplaceEachOther) {
    Put(image_, "A", "upper");
    Put(image_, "a", "lower");
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"extract", "--bare", "--force", image_, folder_},
          std::vector<std::string>{"get", "--force", image_, "*", folder_}}) {
        SCOPED_TRACE(command[0]);
        Result copied = RunTool(command);
        EXPECT_TRUE(Exited(copied, 1));
        EXPECT_THAT(copied.err, HasSubstr("meets a file written earlier in this run"));
        EXPECT_THAT(copied.err, HasSubstr("get --entry 1"));
        EXPECT_EQ(ListFolder(folder_), (std::vector<std::string>{"A"}));
        EXPECT_EQ(ReadFile(folder_ + "/A"), "upper");
    }
    ASSERT_TRUE(Exited(RunTool({"get", "--entry", "1", image_, Path("lower")}), 0));
    EXPECT_EQ(ReadFile(Path("lower")), "lower");
}

}  // namespace
}  // namespace tooltest
