// Images and folders made by someone else: whatever they hold, the tool
// shows and copies what is really there, writes nothing outside the
// folder it was given, and never waits or grows without end.
#include <gmock/gmock.h>

#include <algorithm>
#include <iterator>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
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
    Result extract = RunTool({"extract", "--bare", image_, Path("out")});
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

TEST_F(HostileTest, ExtractForceReplacesLinksAndNodesInTheFolderAndWritesNothingOutside) {
    Put(image_, "hello", "HELLO");
    Put(image_, "pipe", "PIPE");
    Put(image_, "raw", "RAW");
    // A folder prepared by someone else: a link out of it, a FIFO nobody
    // reads and a link to nothing, each under a name on the disk.
    WriteFile(Path("outside"), "mine");
    ASSERT_EQ(chmod(Path("outside").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(Path("out").c_str(), 0755), 0);
    ASSERT_EQ(symlink("../outside", Path("out/hello").c_str()), 0);
    ASSERT_EQ(mkfifo(Path("out/pipe").c_str(), 0600), 0);
    ASSERT_EQ(symlink("../made-outside", Path("out/raw").c_str()), 0);

    // Without --force each is left as it is.
    EXPECT_TRUE(Exited(RunTool({"extract", "--bare", image_, Path("out")}), 1));
    EXPECT_EQ(ReadFile(Path("outside")), "mine");

    Result extract = RunTool({"extract", "--bare", "--force", image_, Path("out")});
    ASSERT_TRUE(Exited(extract, 0));
    for (const char* name : {"hello", "pipe", "raw"}) {
        struct stat st;
        ASSERT_EQ(lstat(Path(std::string("out/") + name).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
    }
    EXPECT_EQ(ReadFile(Path("out/hello")), "HELLO");
    EXPECT_EQ(ReadFile(Path("out/pipe")), "PIPE");
    EXPECT_EQ(ReadFile(Path("outside")), "mine");
    struct stat st;
    ASSERT_EQ(stat(Path("outside").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(FileExists(Path("made-outside")));

    // export replaces a link as well.
    ASSERT_EQ(symlink("outside", Path("image-link").c_str()), 0);
    ASSERT_TRUE(Exited(RunTool({"export", "--force", image_, Path("image-link")}), 0));
    EXPECT_EQ(ReadFile(Path("outside")), "mine");
    EXPECT_EQ(ReadFile(Path("image-link")), ReadFile(image_));
}

// A disk file named "-" copied into the current folder lands in a host
// file of that name, never on standard output.
TEST_F(HostileTest, AFileNamedDashLandsInTheFolderNotOnStandardOutput) {
    Put(image_, "-", "dash");
    Put(image_, "other", "other");
    const struct {
        std::string what;
        std::vector<std::string> args;
    } cases[] = {
        {"get NAME", {"get", image_, "-"}},
        {"get --entry", {"get", "--entry", "0", image_}},
        {"get PATTERN", {"get", image_, "*"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string here = Path("here-" + std::to_string(&c - cases));
        ASSERT_EQ(mkdir(here.c_str(), 0755), 0);
        Result got = RunTool(c.args, "", here);
        ASSERT_TRUE(Exited(got, 0));
        EXPECT_EQ(got.out, "");
        EXPECT_EQ(ReadFile(here + "/-"), "dash");
        // Once there, it is a host file like any other.
        EXPECT_TRUE(Exited(RunTool(c.args, "", here), 1));
        EXPECT_EQ(ReadFile(here + "/-"), "dash");
    }
}

TEST_F(HostileTest, SourcesWithoutEndAreRefusedAfterWhatADiskCanHold) {
    const std::string before = ReadFile(image_);
    // /dev/zero never ends; a file one byte too large is refused the same way.
    const size_t most = 664 * 254;
    WriteFile(Path("just-fits"), Pattern(most, 1));
    WriteFile(Path("file+1"), Pattern(most + 1, 2));
    WriteFile(Path("image+1"), Pattern(174848 + 683 + 1, 3));
    const struct {
        const char* command;
        std::string source;
        const char* said;
    } cases[] = {
        {"put", "/dev/zero", "more than 168656 bytes"},
        {"put", Path("file+1"), "more than 168656 bytes"},
        {"import", "/dev/zero", "not a disk image: more than 175531 bytes"},
        {"import", Path("image+1"), "not a disk image: more than 175531 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.source);
        std::vector<std::string> args = {c.command, image_, c.source};
        if (std::string(c.command) == "put") args.push_back("big");
        Result refused = RunTool(args);
        EXPECT_TRUE(Exited(refused, 1));
        EXPECT_THAT(refused.err, HasSubstr(c.said));
        EXPECT_EQ(ReadFile(image_), before);
    }
    Result fits = RunTool({"put", image_, Path("just-fits"), "big"});
    EXPECT_TRUE(Exited(fits, 0));

    // A shell line without end is dropped as it comes; the next lines run.
    std::string script = std::string(3 * 1024 * 1024, 'x') + "\nls\n";
    Result shell = RunTool({"shell", image_}, script);
    EXPECT_TRUE(Exited(shell, 2));
    EXPECT_THAT(shell.err, HasSubstr("a line longer than"));
    EXPECT_EQ(shell.out, "big\n");
}

TEST_F(HostileTest, AVolumeNamedLikeABlockDoesNotSteerWhatAnIgnoredReadZeroes) {
    // The file starts on 9/9, the block the volume name spells; its last
    // block, 17/20, is the one that cannot be read.
    testkit::ImageBuilder disk(testkit::BlankImage("track 9,sector 9"));
    std::vector<uint8_t> data = disk.PlaceFile(0, "three", {{9, 9}, {17, 10}, {17, 20}});
    std::string errors(683, '\x01');
    errors[static_cast<size_t>(testkit::BlockNumber(17, 20))] = '\x05';
    WriteFile(image_, AsText(disk.image()) + errors);
    Result got = RunTool({"get", "--on-error=ignore", image_, "three", "-"});
    EXPECT_TRUE(Exited(got, 1));
    EXPECT_THAT(got.err, HasSubstr("data missing from block 17/20"));
    EXPECT_THAT(got.err, Not(HasSubstr("9/9")));
    EXPECT_EQ(got.out, AsText(data).substr(0, 2 * 254) + std::string(254, '\0'));
}

TEST_F(HostileTest, FilesNoNameReachesNeverShareAHostFile) {
    // Two files with empty names, which the walk passes over, and a file
    // whose name is the empty name's host name.
    testkit::ImageBuilder disk(testkit::BlankImage("unlisted"));
    disk.AddFile("%", std::string("percent"));
    disk.AddFile("x", std::string("first"));
    disk.AddFile("y", std::string("second"));
    disk.Entry(1)[5] = 0xA0;
    disk.Entry(2)[5] = 0xA0;
    WriteFile(image_, AsText(disk.image()));

    Result extract = RunTool({"extract", "--bare", "--force", image_, Path("out")});
    EXPECT_TRUE(Exited(extract, 1));
    EXPECT_THAT(extract.err, HasSubstr("host name of an earlier file"));
    EXPECT_EQ(ListFolder(Path("out")), (std::vector<std::string>{"%", "~2"}));
    EXPECT_EQ(ReadFile(Path("out/%")), "percent");
    EXPECT_EQ(ReadFile(Path("out/~2")), "second");
    Result byEntry = RunTool({"get", "--entry", "1", image_, Path("first")});
    ASSERT_TRUE(Exited(byEntry, 0));
    EXPECT_EQ(ReadFile(Path("first")), "first");

    // Without the listed file the two empty names are numbered apart.
    ASSERT_TRUE(Exited(RunTool({"rm", image_, "%"}), 0));
    Result again = RunTool({"extract", "--bare", "--force", image_, Path("again")});
    ASSERT_TRUE(Exited(again, 0));
    EXPECT_EQ(ListFolder(Path("again")), (std::vector<std::string>{"%", "~2"}));
    EXPECT_EQ(ReadFile(Path("again/%")), "first");
    EXPECT_EQ(ReadFile(Path("again/~2")), "second");
    ASSERT_TRUE(Exited(RunTool({"get", "--entry", "2", image_}, "", dir_), 0));
    EXPECT_EQ(ReadFile(Path("~2")), "second");
}

TEST_F(HostileTest, TheNameOfAProcessHoldingTheImageReachesTheTerminalEscaped) {
    // A holder that names itself with a sequence that would retitle the
    // terminal.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t holder = fork();
    if (holder == 0) {
        prctl(PR_SET_NAME, "\x1b]0;owned\x07", 0, 0, 0);
        int fd = open(image_.c_str(), O_RDONLY);
        if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
        if (write(ready[1], "x", 1) != 1) _exit(1);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    Result ls = RunTool({"ls", "--wait=0", image_});
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_TRUE(Exited(ls, 1));
    EXPECT_THAT(ls.err, HasSubstr("in use by process " + std::to_string(holder) + " (\\x1b]0;owned\\x07)"));
    EXPECT_THAT(ls.err, Not(HasSubstr("\x1b")));
    EXPECT_THAT(ls.err, Not(HasSubstr("\x07")));
}

TEST_F(HostileTest, AFifoIsNoImageAndNewFollowsALinkToTheImage) {
    // A FIFO named as the image is refused at once, read-only or not.
    ASSERT_EQ(mkfifo(Path("fifo.d64").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(Path("mnt").c_str(), 0755), 0);
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"ls", Path("fifo.d64")}, {"ls", "--read-only", Path("fifo.d64")},
             {"shell", "--read-only", Path("fifo.d64")},
             {"mount", "--read-only", "-f", Path("fifo.d64"), Path("mnt")}}) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        Result refused = RunTool(args, "ls\n");
        if (refused.err.find("built without FUSE") != std::string::npos) continue;
        EXPECT_TRUE(Exited(refused, 1));
        EXPECT_THAT(refused.err, HasSubstr("not a regular file"));
    }

    // IMAGE is the file a link names for every command, new --force too:
    // the image is replaced and the link stays.
    Put(image_, "old", "old");
    ASSERT_EQ(symlink("disk.d64", Path("link.d64").c_str()), 0);
    ASSERT_TRUE(Exited(RunTool({"new", "--force", Path("link.d64"), "fresh"}), 0));
    struct stat st;
    ASSERT_EQ(lstat(Path("link.d64").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(RunTool({"ls", image_}).out, "");
    EXPECT_THAT(RunTool({"info", image_}).out, HasSubstr("fresh"));
    ASSERT_EQ(symlink("nothing.d64", Path("dangling.d64").c_str()), 0);
    EXPECT_TRUE(Exited(RunTool({"new", "--force", Path("dangling.d64"), "x"}), 1));
    EXPECT_FALSE(FileExists(Path("nothing.d64")));
}

TEST_F(HostileTest, ControlBytesInNamesReachNoTerminal) {
    // A name that would retitle the terminal (ESC ] 0 ; ... BEL), on a file
    // whose block the BAM marks free, so that check, validate and the write
    // guard all name it; and a second file of C1 and DEL bytes.
    testkit::ImageBuilder disk(testkit::BlankImage("escapes"));
    testkit::BlockAddr first = disk.AddFile("x", std::string("data"))[0];
    disk.AddFile("y", std::string("more"));
    const uint8_t title[] = {0x1B, ']', '0', ';', 'X', 0x07};
    const uint8_t c1[] = {0x9B, '2', 'J', 0x7F, 0x8D};
    std::copy(std::begin(title), std::end(title), disk.Entry(0) + 5);
    std::copy(std::begin(c1), std::end(c1), disk.Entry(1) + 5);
    disk.MarkFree(first.track, first.sector);
    WriteFile(image_, AsText(disk.image()));
    WriteFile(Path("src"), "src");

    const std::vector<std::vector<std::string>> commands = {
        {"check", image_},          {"validate", "--dry-run", image_}, {"put", image_, Path("src"), "new"},
        {"ls", "-l", image_},       {"ls", image_},                    {"extract", image_, Path("out")},
    };
    for (const std::vector<std::string>& args : commands) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        Result result = RunTool(args);
        std::string said = result.out + result.err;
        for (unsigned char c : said) {
            bool control = (c < 0x20 && c != '\n') || c == 0x7F || (c >= 0x80 && c <= 0x9F);
            EXPECT_FALSE(control) << "byte " << int(c) << " in:\n" << said;
            if (control) break;
        }
    }
    // The names are shown in their exact form.
    Result check = RunTool({"check", image_});
    EXPECT_THAT(check.out, HasSubstr("#1b]0;x#07"));
    EXPECT_THAT(RunTool({"put", image_, Path("src"), "new"}).err, HasSubstr("#1b]0;x#07"));
    EXPECT_THAT(RunTool({"ls", image_}).out, HasSubstr("#9b2j#7f#8d"));
}

TEST_F(HostileTest, ValidateLeavesNothingForASecondRun) {
    // Two entries alike but for a block count: once the count is put right
    // the second is an exact copy of the first, which the same run drops.
    testkit::ImageBuilder disk(testkit::BlankImage("twice"));
    disk.AddFile("same", std::string("data"));
    disk.AddFile("other", std::string("other"));
    std::copy(disk.Entry(0) + 2, disk.Entry(0) + 32, disk.Entry(2) + 2);
    disk.Entry(2)[30] = 9;
    WriteFile(image_, AsText(disk.image()));
    Result validate = RunTool({"validate", image_});
    ASSERT_TRUE(Exited(validate, 0));
    EXPECT_THAT(validate.out, HasSubstr("corrected to 1"));
    EXPECT_THAT(validate.out, HasSubstr("dropped entry 2"));
    EXPECT_TRUE(Exited(RunTool({"check", image_}), 0));
    EXPECT_EQ(RunTool({"validate", image_}).out, "nothing to repair\n");
    EXPECT_EQ(RunTool({"ls", image_}).out, "same\nother\n");
}

// A GEOS VLIR file in its exchange form whose header lies: put would lay
// out blocks that no entry of the kind it names owns (a relative file, a
// deleted one, an info block that is none), which check then calls damage
// and validate frees. Such a file is refused with the disk left alone.
TEST_F(HostileTest, AnExchangeFormWhoseHeaderLiesIsRefused) {
    struct Case {
        const char* what;
        char type;
        char infoStart;
    };
    for (const Case& c : {Case{"a relative file", '\x84', 3}, Case{"a deleted entry", '\x00', 3},
                          Case{"no info block", '\x83', 0}}) {
        std::string signature(254, '\0');
        signature[0] = c.type;
        for (size_t i = 0; i < 16; ++i) signature[3 + i] = i < 4 ? "EVIL"[i] : '\xA0';
        signature[21] = 1;  // VLIR
        signature[22] = 6;
        std::string text = "PRG formatted GEOS file V1.0";
        signature.replace(30, text.size(), text);
        std::string info(254, '\0');
        info[0] = c.infoStart;
        info[1] = 21;
        info[2] = '\xBF';
        std::string records(254, '\0');
        records[0] = 1;  // one record of one block, 10 bytes
        records[1] = 11;
        WriteFile(Path("evil.cvt"), signature + info + records + Pattern(10, 4));
        const std::string before = ReadFile(image_);
        Result put = RunTool({"put", image_, Path("evil.cvt"), "evil"});
        EXPECT_TRUE(Exited(put, 1)) << c.what;
        EXPECT_THAT(put.err, HasSubstr("nothing was changed")) << c.what;
        EXPECT_TRUE(ReadFile(image_) == before) << c.what;
    }
}

// A script from elsewhere: a word holding a NUL, escape sequences or BEL
// is refused with its whole message, and what it holds reaches the
// terminal escaped.
TEST_F(HostileTest, AScriptsControlBytesReachTheTerminalEscapedAndCutNoMessage) {
    WriteFile(Path("f"), "data");
    const std::string put = "put " + Path("f") + " ";
    std::string script = put + std::string("A\0B\n", 4) + put + "X\x1b]0;owned\x07Y\nls\n";
    Result shell = RunTool({"shell", image_}, script);
    EXPECT_FALSE(Exited(shell, 0));
    EXPECT_EQ(shell.err.find_first_of(std::string("\0\x1b\x07\x9b", 4)), std::string::npos) << shell.err;
    EXPECT_THAT(shell.err, HasSubstr("A\\x00B\""));
    EXPECT_THAT(shell.err, HasSubstr("X\\x1b]0;owned\\x07Y"));
}

}  // namespace
}  // namespace tooltest
