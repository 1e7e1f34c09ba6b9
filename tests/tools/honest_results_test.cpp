// Exit statuses and messages that tell the truth: reads given up on, DOS
// errors in the user's words, the listing as the output can take it, and
// a reader that stops early.
#include <gmock/gmock.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/d64_image.h"
#include "tool_runner.h"

namespace tooltest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using HonestResultsTest = ToolTest;

const std::string kEsc = "\x1b";

std::string Text(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// A file on 17/0, 17/10 and 17/20, the middle block unreadable or not.
struct ThreeBlocks {
    std::string data;  // the file's bytes
    std::string image;
};
ThreeBlocks ThreeBlockFile(int badIndex) {
    testkit::ImageBuilder builder;
    std::vector<uint8_t> data = builder.PlaceFile(0, "three", {{17, 0}, {17, 10}, {17, 20}});
    std::string errors(683, '\x01');
    if (badIndex >= 0) {
        const int blocks[] = {testkit::BlockNumber(17, 0), testkit::BlockNumber(17, 10),
                              testkit::BlockNumber(17, 20)};
        errors[static_cast<size_t>(blocks[badIndex])] = '\x05';
    }
    return {Text(data), Text(builder.image()) + errors};
}

TEST_F(HonestResultsTest, GetWithAnIgnoredReadExitsOneAndNamesTheMissingBlock) {
    struct Case {
        int bad;
        std::string block;
        size_t kept;  // bytes read before the bad block
    };
    for (const Case& c : {Case{1, "17/10", 254}, Case{0, "17/0", 0}}) {
        ThreeBlocks disk = ThreeBlockFile(c.bad);
        WriteFile(Path("bad.d64"), disk.image);
        Result got = RunTool({"get", "--on-error=ignore", Path("bad.d64"), "three", "-"});
        EXPECT_TRUE(Exited(got, 1)) << c.block;
        EXPECT_THAT(got.err, HasSubstr("data missing from block " + c.block)) << c.block;
        // What was read, then zeros for the block and the ones the
        // directory counts after it.
        std::string expected = disk.data.substr(0, c.kept) + std::string(3 * 254 - c.kept, '\0');
        EXPECT_EQ(got.out, expected) << c.block;
    }
    // A disk without a bad block reads whole and exits 0.
    ThreeBlocks sound = ThreeBlockFile(-1);
    WriteFile(Path("good.d64"), sound.image);
    Result whole = RunTool({"get", "--on-error=ignore", Path("good.d64"), "three", "-"});
    EXPECT_TRUE(Exited(whole, 0));
    EXPECT_EQ(whole.out, sound.data);
}

TEST_F(HonestResultsTest, DosErrorsSayWhatIsWrongAndKeepTheirNumber) {
    // A chain 17/0 -> 17/6 -> 17/12 that loops back to 17/6.
    testkit::ImageBuilder looped;
    looped.PlaceFile(0, "loop", {{17, 0}, {17, 6}, {17, 12}});
    looped.Block(17, 12)[0] = 17;
    looped.Block(17, 12)[1] = 6;
    WriteFile(Path("loop.d64"), Text(looped.image()));
    // A chain whose second block links outside the disk.
    testkit::ImageBuilder broken;
    broken.PlaceFile(0, "broken", {{3, 1}, {3, 7}});
    broken.Block(3, 7)[0] = 40;
    broken.Block(3, 7)[1] = 1;
    WriteFile(Path("broken.d64"), Text(broken.image()));
    // 144 files, blocks to spare.
    testkit::ImageBuilder crowded;
    for (int i = 0; i < 144; ++i) crowded.AddFile('f' + std::to_string(i), "x");
    WriteFile(Path("crowded.d64"), Text(crowded.image()));
    // A BAM of another DOS version.
    testkit::ImageBuilder other;
    other.Block(18, 0)[2] = 'B';
    WriteFile(Path("other.d64"), Text(other.image()));
    WriteFile(Path("src"), "data");

    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"get", Path("loop.d64"), "loop", "-"}, "ombrel: get loop: file's block chain is damaged at 17/12 (205)\n"},
        // A chain that breaks off is damage a write would spread: rm is refused before it starts.
        {{"rm", Path("broken.d64"), "broken"}, "ombrel: rm: entry 0 \"broken\": block 40/1 outside the disk\n"},
        {{"put", Path("crowded.d64"), Path("src"), "new"}, "ombrel: put new: directory full (144 files)"},
        {{"put", Path("other.d64"), Path("src"), "new"},
         "ombrel: put new: not a 1541 DOS 2 disk (version byte 'B'); opened read-only (214)\n"},
        {{"info", image_, "b"}, "\"b\""},
    };
    for (const Case& c : cases) {
        Result result = RunTool(c.args);
        EXPECT_NE(result.status, 0) << c.args[0];
        EXPECT_THAT(result.err, HasSubstr(c.message)) << c.args[0];
    }
    EXPECT_THAT(RunTool({"put", Path("crowded.d64"), Path("src"), "new"}).err, HasSubstr("(221)"));
    // A name that is simply not there still says so.
    EXPECT_THAT(RunTool({"get", Path("loop.d64"), "nothere"}).err,
                HasSubstr("ombrel: get nothere: object not found (205)"));
    // put of part1:part2 is refused, not stored as part2.
    Result colon = RunTool({"put", image_, Path("src"), "part1:part2"});
    EXPECT_TRUE(Exited(colon, 2));
    EXPECT_EQ(RunTool({"ls", image_}).out, "");
}

// Runs the tool with standard output a pipe whose reader has gone.
Result RunIntoClosedPipe(const std::vector<std::string>& args) {
    int out[2], err[2];
    Result result;
    if (pipe(out) != 0 || pipe(err) != 0) return result;
    close(out[0]);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        close(out[1]);
        close(err[0]);
        close(err[1]);
        int null = open("/dev/null", O_RDONLY);
        dup2(null, STDIN_FILENO);
        std::vector<char*> argv = {std::getenv("OMBREL_TOOL")};
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    char buffer[4096];
    ssize_t n;
    while ((n = read(err[0], buffer, sizeof buffer)) > 0) result.err.append(buffer, static_cast<size_t>(n));
    close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

TEST_F(HonestResultsTest, DirWritesReverseVideoOnlyWhereAskedAndStopsQuietlyAtAClosedPipe) {
    Put(image_, "hello", "hi");
    Result listing = RunTool({"get", image_, "$", "-"});
    ASSERT_TRUE(Exited(listing, 0));
    ASSERT_THAT(listing.out, HasSubstr(kEsc + "[7m"));
    std::string plain = listing.out;
    for (const std::string& code : {kEsc + "[7m", kEsc + "[0m"}) {
        for (size_t at; (at = plain.find(code)) != std::string::npos;) plain.erase(at, code.size());
    }
    struct Case {
        std::vector<std::string> options;
        std::string expected;
    };
    for (const Case& c : {Case{{}, plain}, Case{{"--color=never"}, plain}, Case{{"--plain"}, plain},
                          Case{{"--color=always"}, listing.out}, Case{{"--raw"}, listing.out}}) {
        std::vector<std::string> args = {"dir", image_};
        args.insert(args.end(), c.options.begin(), c.options.end());
        Result dir = RunTool(args);
        std::string label = c.options.empty() ? "(none)" : c.options[0];
        EXPECT_TRUE(Exited(dir, 0)) << label;
        EXPECT_EQ(dir.out, c.expected) << label;
    }
    EXPECT_TRUE(Exited(RunTool({"dir", image_, "--color=sometimes"}), 2));
    EXPECT_THAT(RunTool({"dir", "--help"}).out, HasSubstr("--color=always"));

    for (const auto& args : std::vector<std::vector<std::string>>{{"dir", image_}, {"ls", image_},
                                                                  {"get", image_, "hello", "-"}}) {
        Result closed = RunIntoClosedPipe(args);
        EXPECT_EQ(closed.status, 0) << args[0];
        EXPECT_EQ(closed.err, "") << args[0];
    }
}

// A put the image itself stops taking (an image with holes on a full file
// system) must not claim that a partly written file stays on the disk: the
// directory that would list it may never have reached the image.
TEST_F(HonestResultsTest, APutTheImageStoppedTakingClaimsNoPartlyWrittenFile) {
    const std::string small = Path("small");
    SmallFileSystem room(small);
    if (!room.mounted()) GTEST_SKIP() << "a small tmpfs cannot be mounted here";
    const std::string image = small + "/disk.d64";
    ASSERT_TRUE(SparseBlankOnAFullFileSystem(image, small + "/filler"));
    const std::string source = Path("source");
    {
        int out = open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(out, 0);
        const std::string data = Pattern(40000, 7);
        ASSERT_EQ(write(out, data.data(), data.size()), ssize_t(data.size()));
        close(out);
    }
    Result put = RunTool({"put", image, source, "big"});
    EXPECT_TRUE(Exited(put, 1)) << put.err;
    EXPECT_THAT(put.err, Not(HasSubstr("stays on the disk")));
    EXPECT_THAT(put.err, HasSubstr("may not be on the disk"));
}

// New files share one write-back, so a put is told done before its entry
// reaches the image: when that write-back fails, the failure names them,
// in one command and across the lines of a shell.
TEST_F(HonestResultsTest, AFailedWriteBackNamesTheNewFilesItMayHaveLost) {
    const std::string small = Path("small");
    SmallFileSystem room(small);
    if (!room.mounted()) GTEST_SKIP() << "a small tmpfs cannot be mounted here";
    const std::string image = small + "/disk.d64";
    WriteFile(Path("a"), Pattern(3000, 1));
    WriteFile(Path("b"), Pattern(3000, 2));
    const struct {
        const char* what;
        std::vector<std::string> args;
        std::string input;
    } cases[] = {
        {"one put", {"put", image, Path("a"), Path("b"), "--each"}, ""},
        {"a shell", {"shell", image}, "put " + Path("a") + "\nput " + Path("b") + "\nls\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::remove(image.c_str());
        ASSERT_TRUE(SparseBlankOnAFullFileSystem(image, small + "/filler"));
        Result run = RunTool(c.args, c.input);
        EXPECT_TRUE(Exited(run, 1));
        EXPECT_THAT(run.err, HasSubstr("\"a\", \"b\" put earlier may not be on the disk at all")) << run.err;
    }
}

}  // namespace
}  // namespace tooltest
