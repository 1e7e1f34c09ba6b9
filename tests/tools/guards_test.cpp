// What the tool must not destroy unasked: host files that are no regular
// files, the old file of a put that cannot fit, existing and locked files,
// a disk with files or with directory art, a disk half imported.
#include <gmock/gmock.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "tests/support/d64_image.h"
#include "tool_runner.h"

namespace tooltest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using GuardsTest = ToolTest;

std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }
std::string Text(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

testkit::ImageBuilder Builder(const std::string& image) { return testkit::ImageBuilder(Bytes(ReadFile(image))); }

void Save(const std::string& image, const testkit::ImageBuilder& builder) {
    WriteFile(image, Text(builder.image()));
}

TEST_F(GuardsTest, GetForceReplacesLinksAndWritesIntoFifosAndDevicesItIsGiven) {
    Put(image_, "hello", "HELLO");
    // A link is replaced itself; the file it names keeps its bytes and mode.
    WriteFile(Path("target"), "old");
    ASSERT_EQ(chmod(Path("target").c_str(), 0600), 0);
    ASSERT_EQ(symlink("target", Path("link").c_str()), 0);
    ASSERT_TRUE(Exited(RunTool({"get", "-f", image_, "hello", Path("link")}), 0));
    struct stat st;
    ASSERT_EQ(lstat(Path("link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(ReadFile(Path("link")), "HELLO");
    EXPECT_EQ(ReadFile(Path("target")), "old");
    ASSERT_EQ(stat(Path("target").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A regular file replaced keeps its permissions.
    ASSERT_TRUE(Exited(RunTool({"get", "-f", image_, "hello", Path("target")}), 0));
    EXPECT_EQ(ReadFile(Path("target")), "HELLO");
    ASSERT_EQ(stat(Path("target").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A link to nothing is replaced too, and nothing appears where it pointed.
    ASSERT_EQ(symlink("nowhere", Path("dangling").c_str()), 0);
    EXPECT_TRUE(Exited(RunTool({"get", "-f", image_, "hello", Path("dangling")}), 0));
    EXPECT_EQ(ReadFile(Path("dangling")), "HELLO");
    EXPECT_FALSE(FileExists(Path("nowhere")));

    // A FIFO that nobody reads is refused at once, not waited on.
    ASSERT_EQ(mkfifo(Path("unread").c_str(), 0600), 0);
    Result unread = RunTool({"get", "-f", image_, "hello", Path("unread")});
    EXPECT_TRUE(Exited(unread, 1));
    EXPECT_THAT(unread.err, HasSubstr("nobody reads"));

    // A FIFO is written into; its reader gets the data. The reader is open
    // before the tool runs (so its open for writing does not wait) and reads
    // without waiting after it (so a FIFO replaced by a file fails, not hangs).
    ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
    int reader = open(Path("fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    Result fifo = RunTool({"get", "-f", image_, "hello", Path("fifo")});
    char heard[16] = {};
    ssize_t n = read(reader, heard, sizeof heard);
    close(reader);
    EXPECT_TRUE(Exited(fifo, 0));
    EXPECT_EQ(std::string(heard, n > 0 ? static_cast<size_t>(n) : 0), "HELLO");
    ASSERT_EQ(lstat(Path("fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));

    // A device node (a null device of our own, where we may make one).
    if (mknod(Path("null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
        Result device = RunTool({"get", "-f", image_, "hello", Path("null")});
        EXPECT_TRUE(Exited(device, 0));
        ASSERT_EQ(lstat(Path("null").c_str(), &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode));
    }
}

TEST_F(GuardsTest, PutChecksTheRoomFirstAndLeavesTheDiskUnchanged) {
    const size_t block = 254;
    Put(image_, "old", Pattern(600 * block, 1));  // 600 of the 664 free blocks
    const std::string before = ReadFile(image_);
    struct Case {
        std::string name;
        size_t blocks;
    };
    // 64 free: a new file of 65 blocks, a replacement of 665 (600 + 64 + 1);
    // a name the handler reads as "old" is written under a spare name, yet
    // the message names the file as typed.
    for (const Case& c : {Case{"new", 65}, Case{"old", 665}, Case{"#cf#cc#c4", 65}}) {
        Result put = RunTool({"put", image_, "-", c.name}, Pattern(c.blocks * block, 2));
        EXPECT_TRUE(Exited(put, 1)) << c.name;
        EXPECT_THAT(put.err, HasSubstr("put " + c.name + ": no room")) << c.name;
        EXPECT_THAT(put.err, HasSubstr("(221)")) << c.name;
        EXPECT_THAT(put.err, HasSubstr("nothing was changed")) << c.name;
        EXPECT_EQ(ReadFile(image_), before) << c.name;
    }
    EXPECT_EQ(RunTool({"get", image_, "old", "-"}).out, Pattern(600 * block, 1));
    // What fits thanks to the blocks of the file it replaces is written.
    ASSERT_TRUE(Exited(RunTool({"put", image_, "-", "old"}, Pattern(664 * block, 3)), 0));
    EXPECT_EQ(RunTool({"get", image_, "old", "-"}).out, Pattern(664 * block, 3));
}

TEST_F(GuardsTest, MvChecksTheNewNameAndReplacesAsPutDoes) {
    Put(image_, "a", "AAA");
    Put(image_, "b", "BBB");
    const std::string before = ReadFile(image_);
    for (const std::string bad : {"$d64", "A*B", "x:y", "seventeen-letters", ""}) {
        Result mv = RunTool({"mv", image_, "a", bad});
        EXPECT_TRUE(Exited(mv, 2)) << bad;
        EXPECT_EQ(ReadFile(image_), before) << bad;
    }
    // --no-clobber keeps an existing name, in mv as in put.
    Result kept = RunTool({"mv", "--no-clobber", image_, "a", "b"});
    EXPECT_TRUE(Exited(kept, 1));
    EXPECT_THAT(kept.err, HasSubstr("--no-clobber"));
    WriteFile(Path("src"), "SRC");
    EXPECT_TRUE(Exited(RunTool({"put", "-n", image_, Path("src"), "b"}), 1));
    EXPECT_EQ(ReadFile(image_), before);
    // A new spelling is a new name: it is made, not the old one replaced.
    ASSERT_TRUE(Exited(RunTool({"mv", image_, "a", "A"}), 0));
    ASSERT_TRUE(Exited(RunTool({"mv", image_, "A", "b"}), 0));
    EXPECT_EQ(RunTool({"ls", image_}).out, "b\n");
    EXPECT_EQ(RunTool({"get", image_, "b", "-"}).out, "AAA");
    EXPECT_EQ(RunTool({"check", image_}).status, 0);
}

TEST_F(GuardsTest, LockedFilesAreReplacedDeletedAndRenamedOnlyWithForce) {
    testkit::ImageBuilder builder = Builder(image_);
    builder.AddFile("keep", "KEPT", 0xC2);  // PRG, closed, locked
    builder.AddFile("other", "OTHER");
    Save(image_, builder);
    EXPECT_THAT(RunTool({"dir", image_}).out, HasSubstr("\"keep\"             PRG<\n"));
    WriteFile(Path("new"), "NEW");
    const std::string before = ReadFile(image_);
    const std::vector<std::vector<std::string>> refused = {
        {"put", image_, Path("new"), "keep"},
        {"rm", image_, "keep"},
        {"mv", image_, "keep", "moved"},
    };
    for (const auto& args : refused) {
        Result result = RunTool(args);
        EXPECT_TRUE(Exited(result, 1)) << args[0];
        EXPECT_THAT(result.err, HasSubstr("locked")) << args[0];
        EXPECT_EQ(ReadFile(image_), before) << args[0];
    }
    // rm goes on with the names it may delete.
    Result rm = RunTool({"rm", image_, "keep", "other"});
    EXPECT_TRUE(Exited(rm, 1));
    EXPECT_EQ(RunTool({"ls", image_}).out, "keep\n");

    ASSERT_TRUE(Exited(RunTool({"put", "--force", image_, Path("new"), "keep"}), 0));
    EXPECT_EQ(RunTool({"get", image_, "keep", "-"}).out, "NEW");
    EXPECT_THAT(RunTool({"dir", image_}).out, HasSubstr("PRG<"));  // still locked
    ASSERT_TRUE(Exited(RunTool({"mv", "--force", image_, "keep", "moved"}), 0));
    ASSERT_TRUE(Exited(RunTool({"rm", "--force", image_, "moved"}), 0));
    EXPECT_EQ(RunTool({"ls", image_}).out, "");
}

// A lock or unlock changes one byte of an entry, yet on a damaged disk the
// entry may lie in a block a file also holds: the guard refuses as for mv.
TEST_F(GuardsTest, LockAndUnlockOfADamagedDiskNeedForce) {
    testkit::ImageBuilder builder = Builder(image_);
    // The file's one block reads as a directory sector with an entry "prey".
    std::vector<uint8_t> data = {0x82, 18, 0, 'p', 'r', 'e', 'y'};
    data.resize(27, 0xA0);
    data.resize(30, 0);
    data.push_back(1);
    data.resize(254, 'Z');
    auto blocks = builder.AddFile("data", data);
    builder.Block(18, 1)[0] = static_cast<uint8_t>(blocks[0].track);
    builder.Block(18, 1)[1] = static_cast<uint8_t>(blocks[0].sector);
    Save(image_, builder);
    ASSERT_THAT(RunTool({"ls", image_}).out, HasSubstr("PREY"));
    const std::string before = ReadFile(image_);
    for (const char* command : {"lock", "unlock"}) {
        Result refused = RunTool({command, image_, "PREY"});
        EXPECT_TRUE(Exited(refused, 1)) << command;
        EXPECT_THAT(refused.err, HasSubstr("damaged")) << command;
        EXPECT_EQ(ReadFile(image_), before) << command;
    }
    EXPECT_TRUE(Exited(RunTool({"lock", "--force", image_, "PREY"}), 0));
}

// In the shell each guard reads the directory after the changes the lines
// before it made (a new handler after each write-back).
TEST_F(GuardsTest, InTheShellTheGuardsSeeWhatEarlierLinesChanged) {
    testkit::ImageBuilder builder = Builder(image_);
    builder.AddFile("keep", "KEPT", 0xC2);
    Save(image_, builder);
    WriteFile(Path("src"), "SRC");
    const std::string script = "put " + Path("src") + " new\n"
                               "rm keep\n"
                               "mv new keep\n"
                               "mv new renamed\n"
                               "put " + Path("src") + " other\n"
                               "compact\n"
                               "rm other\n"
                               "ls\n";
    Result shell = RunTool({"shell", image_}, script);
    EXPECT_TRUE(Exited(shell, 1));
    EXPECT_THAT(shell.err, HasSubstr("ombrel: rm keep: the file is locked"));
    EXPECT_THAT(shell.err, HasSubstr("ombrel: mv keep: the file is locked"));
    EXPECT_EQ(shell.out, "keep\nrenamed\n");
}

TEST_F(GuardsTest, FormatOfFilesAndCompactOfDirectoryArtNeedForce) {
    Put(image_, "hello", "hi");
    const std::string before = ReadFile(image_);
    Result format = RunTool({"format", image_, "blank"});
    EXPECT_TRUE(Exited(format, 1));
    EXPECT_THAT(format.err, HasSubstr("--force"));
    EXPECT_EQ(ReadFile(image_), before);
    EXPECT_THAT(RunTool({"compact", "--help"}).out, HasSubstr("directory art"));

    // A separator line: a closed DEL entry with a name and no blocks.
    testkit::ImageBuilder builder = Builder(image_);
    std::vector<uint8_t> art(32, 0xA0);
    art[0] = art[1] = 0;
    art[2] = 0x80;
    art[3] = art[4] = 0;
    art[30] = art[31] = 0;
    std::vector<uint8_t> line = testkit::ToPetscii("----------------");
    std::copy(line.begin(), line.end(), art.begin() + 5);
    builder.SetEntry(1, art);
    Save(image_, builder);
    const std::string withArt = ReadFile(image_);
    Result compact = RunTool({"compact", image_});
    EXPECT_TRUE(Exited(compact, 1));
    EXPECT_THAT(compact.err, HasSubstr("1 DEL entry"));
    EXPECT_EQ(ReadFile(image_), withArt);
    EXPECT_THAT(RunTool({"dir", image_}).out, HasSubstr("\"----------------\" DEL"));

    ASSERT_TRUE(Exited(RunTool({"compact", "--force", image_}), 0));
    EXPECT_THAT(RunTool({"dir", image_}).out, Not(HasSubstr("DEL")));
    ASSERT_TRUE(Exited(RunTool({"format", "--force", image_, "blank"}), 0));
    EXPECT_EQ(RunTool({"ls", image_}).out, "");
}

// The disk has error bytes: block 50 cannot be read, so the write of the
// new disk stops there, after blocks 0 to 49.
TEST_F(GuardsTest, ImportThatStopsPartWayPutsTheOldBlocksBack) {
    Put(image_, "old", Pattern(20000, 4));
    std::string errors(683, '\x01');
    errors[50] = '\x05';
    WriteFile(Path("bad.d64"), ReadFile(image_) + errors);
    NewImage(Path("new.d64"), "new");
    Put(Path("new.d64"), "fresh", Pattern(30000, 5));
    const std::string before = ReadFile(Path("bad.d64"));

    Result import = RunTool({"import", Path("bad.d64"), Path("new.d64")});
    EXPECT_TRUE(Exited(import, 1));
    EXPECT_THAT(import.err, HasSubstr("nothing was changed"));
    EXPECT_EQ(ReadFile(Path("bad.d64")), before);
    EXPECT_THAT(RunTool({"info", Path("bad.d64")}).out, HasSubstr("volume: demo\n"));
}

// A shell the test talks to line by line: its standard input and output
// are pipes, its standard error goes to a file.
class LiveShell {
public:
    LiveShell(const std::string& image, const std::string& errors) {
        const char* tool = std::getenv("OMBREL_TOOL");
        int in[2], out[2];
        if (tool == nullptr || pipe(in) != 0 || pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(err, STDERR_FILENO);
            for (int fd : {in[0], in[1], out[0], out[1], err}) close(fd);
            execl(tool, tool, "shell", image.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        feed_ = in[1];
        output_ = out[0];
    }
    ~LiveShell() {
        if (feed_ >= 0) close(feed_);
        if (output_ >= 0) close(output_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }
    bool started() const { return pid_ > 0; }
    void Send(const std::string& lines) {
        for (size_t done = 0; done < lines.size();) {
            ssize_t put = write(feed_, lines.data() + done, lines.size() - done);
            if (put <= 0) return;
            done += size_t(put);
        }
    }
    // What the shell wrote until its output holds text (or ends).
    std::string ReadUntil(const std::string& text) {
        while (seen_.find(text) == std::string::npos) {
            char buffer[256];
            ssize_t got = read(output_, buffer, sizeof buffer);
            if (got <= 0) break;
            seen_.append(buffer, size_t(got));
        }
        return seen_;
    }
    // Ends standard input; the exit status.
    int Finish() {
        close(feed_);
        feed_ = -1;
        ReadUntil(std::string(1, '\0'));  // to the end
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    int feed_ = -1, output_ = -1;
    std::string seen_;
};

// The shell looks at a disk once and trusts it while only its own writes
// change it; another program writing the image between two lines makes
// it look again, at the disk as that program left it.
TEST_F(GuardsTest, InTheShellTheGuardSeesADiskAnotherProgramDamaged) {
    WriteFile(Path("src"), Pattern(600, 3));
    LiveShell shell(image_, Path("errors"));
    ASSERT_TRUE(shell.started());
    shell.Send("put " + Path("src") + " one\nls\n");
    ASSERT_THAT(shell.ReadUntil("one\n"), HasSubstr("one\n"));
    // Entry 0's chain now starts off the disk (track 40).
    int fd = open(image_.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const uint8_t track = 40;
    ASSERT_EQ(pwrite(fd, &track, 1, 0x16600 + 3), 1);
    close(fd);
    const std::string damaged = ReadFile(image_);
    shell.Send("put " + Path("src") + " two\n");
    EXPECT_EQ(shell.Finish(), 1);
    std::string errors = ReadFile(Path("errors"));
    EXPECT_THAT(errors, HasSubstr("entry 0 \"one\": block 40/"));
    EXPECT_THAT(errors, HasSubstr("would spread the damage"));
    EXPECT_TRUE(ReadFile(image_) == damaged) << "the shell wrote to the damaged disk";
}

}  // namespace
}  // namespace tooltest
