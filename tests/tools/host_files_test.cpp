// Host files as the tool reads its sources and writes what it copies out:
// every kind of source gives its bytes whatever its status says of its
// size, and a run that copies many files never replaces one it wrote.
#include "local/host_files.h"

#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "tool_runner.h"

namespace tooltest {
namespace {

using ::testing::HasSubstr;

class HostFilesTest : public ToolTest {
protected:
    std::string Read(const std::string& path, size_t most, std::string* error) {
        std::vector<uint8_t> data;
        *error = cli::ReadHostFile(path, most, &data);
        return std::string(data.begin(), data.end());
    }
};

std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(HostFilesTest, EverySourceGivesItsBytesUpToOneMoreThanTheMost) {
    WriteFile(Path("plain"), Pattern(5000, 1));
    WriteFile(Path("empty"), "");
    WriteFile(Path("large"), Pattern(300, 2));
    ASSERT_EQ(mkdir(Path("folder").c_str(), 0755), 0);
    // A file of the proc file system says it holds nothing and holds text.
    const std::string proc = ReadWhole("/proc/version");
    ASSERT_FALSE(proc.empty());
    const struct {
        std::string path;
        size_t most;
        std::string bytes;
    } cases[] = {
        {Path("plain"), 10000, Pattern(5000, 1)},
        {Path("plain"), 5000, Pattern(5000, 1)},
        {Path("plain"), 4999, Pattern(5000, 1)},
        {Path("plain"), 100, Pattern(5000, 1).substr(0, 101)},
        {Path("empty"), 100, ""},
        {Path("large"), 0, Pattern(300, 2).substr(0, 1)},
        {"/proc/version", 100000, proc},
        {"/dev/null", 100, ""},
        {"/dev/zero", 70000, std::string(70001, '\0')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " up to " + std::to_string(c.most));
        std::string error;
        EXPECT_EQ(Read(c.path, c.most, &error), c.bytes);
        EXPECT_EQ(error, "");
    }
    std::string error;
    EXPECT_EQ(Read(Path("folder"), 100, &error), "");
    EXPECT_EQ(error, std::strerror(EISDIR));
    EXPECT_EQ(Read(Path("missing"), 100, &error), "");
    EXPECT_EQ(error, std::strerror(ENOENT));
}

// A second name for a file the run wrote (a folder that ignores letter
// case gives one; a hard link stands for it here) meets that file, with
// or without --force, and leaves it as it is; a file that was there before
// the run is refused or, with --force, replaced as always.
TEST_F(HostFilesTest, ARunNeverReplacesAFileItWrote) {
    cli::WrittenHostFiles written;
    const std::vector<uint8_t> first = {'o', 'n', 'e'};
    const std::vector<uint8_t> second = {'t', 'w', 'o'};
    bool met = true;
    ASSERT_EQ(cli::WriteHostFile(Path("A"), first, false, cli::HostTarget::kInFolder, &written, &met), "");
    EXPECT_FALSE(met);
    ASSERT_EQ(link(Path("A").c_str(), Path("a").c_str()), 0);
    for (bool force : {false, true}) {
        SCOPED_TRACE(force ? "--force" : "without --force");
        EXPECT_EQ(cli::WriteHostFile(Path("a"), second, force, cli::HostTarget::kInFolder, &written, &met), "");
        EXPECT_TRUE(met);
        EXPECT_EQ(ReadFile(Path("A")), "one");
    }
    EXPECT_TRUE(written.Wrote(Path("a")));

    WriteFile(Path("before"), "old");
    EXPECT_THAT(cli::WriteHostFile(Path("before"), second, false, cli::HostTarget::kInFolder, &written, &met),
                HasSubstr("the host file exists"));
    EXPECT_FALSE(met);
    EXPECT_EQ(ReadFile(Path("before")), "old");
    EXPECT_FALSE(written.Wrote(Path("before")));
    EXPECT_EQ(cli::WriteHostFile(Path("before"), second, true, cli::HostTarget::kInFolder, &written, &met), "");
    EXPECT_FALSE(met);
    EXPECT_EQ(ReadFile(Path("before")), "two");
    // Replaced, it is one of the run's files now.
    EXPECT_TRUE(written.Wrote(Path("before")));
}

}  // namespace
}  // namespace tooltest
