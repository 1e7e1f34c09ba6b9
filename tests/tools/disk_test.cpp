// Commands that change or show the whole disk, and read errors answered
// for scripts.
#include <gmock/gmock.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "tool_runner.h"

namespace tooltest {
namespace {

using ::testing::HasSubstr;

using DiskTest = ToolTest;

// 683 blocks of 256 bytes make 174,848. An image that carries error bytes is 683 bytes longer, so
// this is the size of the block data alone.
constexpr size_t kImageSize = 683 * 256;

TEST_F(DiskTest, RefusalsExitOneWithTheDosError) {
    Put(image_, "hello", "hi");
    WriteFile(Path("small.d64"), std::string(1000, '\0'));
    // Taken after the put, so the comparison at the end shows that no refused command changed the
    // image.
    const std::string before = ReadFile(image_);
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // small.d64 serves two purposes: at 1000 bytes it is too short to import, and because it
    // exists, export and get must refuse to write over it. The last check reads it back to see
    // that its bytes survived.
    const std::vector<Case> cases = {
        {{"get", image_, "nothere"}, "ombrel: get nothere: "},
        {{"rm", image_, "nothere"}, "ombrel: rm nothere: "},
        {{"rm", image_, "$d64"}, "ombrel: rm $d64: "},
        {{"mv", image_, "nothere", "x"}, "ombrel: mv nothere: "},
        {{"import", image_, Path("small.d64")}, "not a disk image"},
        {{"import", image_, Path("missing.d64")}, "ombrel: import " + Path("missing.d64") + ": "},
        {{"export", image_, Path("small.d64")}, "exists"},
        {{"get", image_, "hello", Path("small.d64")}, "exists"},
    };
    for (const Case& c : cases) {
        Result result = RunTool(c.args);
        EXPECT_TRUE(Exited(result, 1)) << c.args[0] << " " << c.args[2];
        EXPECT_THAT(result.err, HasSubstr(c.message));
    }
    EXPECT_THAT(RunTool({"get", image_, "nothere"}).err, HasSubstr("(205)"));
    EXPECT_THAT(RunTool({"rm", image_, "$d64"}).err, HasSubstr("(222)"));
    EXPECT_EQ(ReadFile(image_), before);
    EXPECT_EQ(ReadFile(Path("small.d64")), std::string(1000, '\0'));
}

TEST_F(DiskTest, RmMvCompactChangeTheDirectory) {
    // Each file holds its own name as its bytes, so after the rename and the compaction the
    // contents still tell which file an entry reaches: "deux" must read "two".
    for (const char* name : {"one", "two", "three", "four"}) Put(image_, name, name);
    // rm goes on past a name it cannot delete and reports it.
    Result rm = RunTool({"rm", image_, "one", "nothere", "three"});
    EXPECT_TRUE(Exited(rm, 1));
    EXPECT_THAT(rm.err, HasSubstr("ombrel: rm nothere: "));
    ASSERT_TRUE(Exited(RunTool({"mv", image_, "two", "deux"}), 0));
    EXPECT_EQ(RunTool({"ls", image_}).out, "deux\nfour\n");
    ASSERT_TRUE(Exited(RunTool({"compact", image_}), 0));
    // The same listing as before the compaction: closing the gaps left by "one" and "three" must
    // keep the order of the files that remain.
    EXPECT_EQ(RunTool({"ls", image_}).out, "deux\nfour\n");
    EXPECT_EQ(RunTool({"get", image_, "deux", "-"}).out, "two");
    EXPECT_EQ(RunTool({"get", image_, "four", "-"}).out, "four");
}

TEST_F(DiskTest, InfoLabelAndFormat) {
    Result info = RunTool({"info", image_});
    ASSERT_TRUE(Exited(info, 0));
    EXPECT_THAT(info.out, HasSubstr("volume: demo\n"));
    EXPECT_THAT(info.out, HasSubstr("disk state: read-write\n"));
    EXPECT_THAT(info.out, HasSubstr("blocks total: 683\n"));
    EXPECT_THAT(info.out, HasSubstr("bytes per block: 254\n"));
    EXPECT_THAT(info.out, HasSubstr("soft errors: 0\n"));
    EXPECT_THAT(RunTool({"--read-only", "info", image_}).out,
                HasSubstr("disk state: write-protected\n"));

    Put(image_, "hello", "hi");
    ASSERT_TRUE(Exited(RunTool({"label", image_, "renamed"}), 0));
    EXPECT_THAT(RunTool({"info", image_}).out, HasSubstr("volume: renamed\n"));
    // The name is padded with blanks to 16 characters inside the quotes, so "renamed" is followed
    // by nine of them.
    EXPECT_THAT(RunTool({"dir", "--plain", image_}).out, HasSubstr("0 \"renamed         \" yy 2a\n"));

    // The image holds "hello" at this point, so the empty listing below shows that format removed
    // the old directory and did not just rename the disk.
    ASSERT_TRUE(Exited(RunTool({"format", "--force", image_, "blank"}), 0));
    EXPECT_EQ(RunTool({"ls", image_}).out, "");
    EXPECT_EQ(RunTool({"dir", "--plain", image_}).out,
              "0 \"blank           \" yy 2a\n664 BLOCKS FREE.\n");

    Result readOnly = RunTool({"format", image_, "nope", "--read-only"});
    EXPECT_TRUE(Exited(readOnly, 1));
    EXPECT_THAT(readOnly.err, HasSubstr("(214)"));
}

TEST_F(DiskTest, BamShowsEveryTrackAndTheFreeCounts) {
    Result fresh = RunTool({"bam", image_});
    ASSERT_TRUE(Exited(fresh, 0));
    EXPECT_THAT(fresh.out, HasSubstr("\n    1   21  .....................\n"));
    // Track 18 has two of its 19 sectors in use on an empty disk. Its 17 free ones are shown in
    // this row but left out of the total: 683 - 19 = 664.
    EXPECT_THAT(fresh.out, HasSubstr("\n   18   17  **.................\n"));
    EXPECT_THAT(fresh.out, HasSubstr("\n   35   17  .................\n"));
    EXPECT_THAT(fresh.out, HasSubstr("664 blocks free"));

    // A block carries 254 bytes of data, so 300 bytes fill one block and put 46 in a second; the
    // free count falls from 664 to 662.
    Put(image_, "hello", Pattern(300, 3));  // two blocks
    Result used = RunTool({"bam", image_});
    ASSERT_TRUE(Exited(used, 0));
    EXPECT_THAT(used.out, HasSubstr("662 blocks free"));
    // One row per track, 21, 19, 18 or 17 marks, two of them '*' outside track 18.
    size_t rows = 0, usedMarks = 0;
    // Starts after the first line, which is no track row, and stops at the line with the free
    // total. The rows between are counted.
    for (size_t at = used.out.find('\n') + 1; at < used.out.size();) {
        size_t end = used.out.find('\n', at);
        std::string row = used.out.substr(at, end - at);
        at = end + 1;
        if (row.find("blocks free") != std::string::npos) break;
        ++rows;
        // The track number is right-aligned in the first five columns. Five more hold the free
        // count and two are blank, so the marks begin at column 12. Track 18 is skipped because
        // its marks are there without any file.
        if (std::stoi(row.substr(0, 5)) != 18) {
            usedMarks += std::count(row.begin() + 12, row.end(), '*');
        }
    }
    EXPECT_EQ(rows, 35u);
    EXPECT_EQ(usedMarks, 2u);
}

TEST_F(DiskTest, ExportAndImportCarryTheWholeDisk) {
    Put(image_, "keep", Pattern(1000, 5));
    ASSERT_TRUE(Exited(RunTool({"export", image_, Path("copy.d64")}), 0));
    EXPECT_EQ(ReadFile(Path("copy.d64")), ReadFile(image_));
    Result toStdout = RunTool({"export", image_, "-"});
    EXPECT_EQ(toStdout.out.size(), kImageSize);

    // Made with another volume name, so finding "demo" after the import shows that the name came
    // over with the blocks.
    NewImage(Path("other.d64"), "other");
    ASSERT_TRUE(Exited(RunTool({"import", Path("other.d64"), Path("copy.d64")}), 0));
    EXPECT_EQ(ReadFile(Path("other.d64")), ReadFile(image_));
    EXPECT_EQ(RunTool({"get", Path("other.d64"), "keep", "-"}).out, Pattern(1000, 5));
    EXPECT_THAT(RunTool({"info", Path("other.d64")}).out, HasSubstr("volume: demo\n"));

    Result readOnly = RunTool({"import", "--read-only", Path("other.d64"), Path("copy.d64")});
    EXPECT_TRUE(Exited(readOnly, 1));
    EXPECT_THAT(readOnly.err, HasSubstr("(214)"));
}

// An image with one error byte per block; block 0 (track 1, sector 0)
// cannot be read. Reading "$d64" reads every block, so the handler asks.
TEST_F(DiskTest, ReadErrorsAreAnsweredAsTheOptionsSay) {
    std::string errors(683, '\x01');
    // The error bytes follow the block data in block order, so the first one belongs to track 1,
    // sector 0.
    errors[0] = '\x05';
    WriteFile(Path("bad.d64"), ReadFile(image_) + errors);
    struct Case {
        std::vector<std::string> options;
        int status;
        std::vector<std::string> answers;  // as the tool notes them, in order
    };
    // A retry that keeps failing is given up after three attempts and turns into "Abort All", so a
    // script cannot hang on a bad block. With --no-requesters no answer is noted, even when
    // --on-error is given too. The option is taken both as --on-error=word and as two arguments.
    const std::vector<Case> cases = {
        {{"--on-error=retry"}, 1, {"Retry", "Retry", "Retry", "Abort All"}},
        // Ignored reads leave data missing: said, and exit status 1.
        {{"--on-error=ignore"}, 1, {"Ignore"}},
        {{"--on-error", "ignore-all"}, 1, {"Ignore All"}},
        {{"--on-error=abort"}, 1, {"Abort All"}},
        {{}, 1, {"Abort All"}},  // no terminal, no option
        {{"--no-requesters"}, 1, {}},
        {{"--no-requesters", "--on-error=ignore"}, 1, {}},
    };
    for (const Case& c : cases) {
        std::string out = Path("out.d64");
        // get refuses a target that exists, and the check for a missing file would otherwise find
        // the output of the case before.
        std::remove(out.c_str());
        std::vector<std::string> args = {"get", Path("bad.d64"), "$d64", out};
        args.insert(args.end(), c.options.begin(), c.options.end());
        Result result = RunTool(args);
        std::string label = c.options.empty() ? "(none)" : c.options[0];
        EXPECT_TRUE(Exited(result, c.status)) << label;
        std::vector<std::string> answers;
        const std::string note = "read/write error on track 1, sector 0: answered ";
        // Each pass moves past the note it found and takes the text up to the end of that line, so
        // the answers are gathered in the order they were given.
        for (size_t at = 0; (at = result.err.find(note, at)) != std::string::npos;) {
            at += note.size();
            answers.push_back(result.err.substr(at, result.err.find('\n', at) - at));
        }
        EXPECT_EQ(answers, c.answers) << label << "\n" << result.err;
        // A failed read writes no file; one that ignored the error writes
        // all and names the block whose data is missing.
        bool ignored = !c.answers.empty() && c.answers[0].rfind("Ignore", 0) == 0;
        // The test is on the start of the word, so "Ignore" and "Ignore All" both count; a case
        // that expects no answers counts as a failed read.
        if (ignored) {
            EXPECT_THAT(result.err, HasSubstr("data missing: block 1/0")) << label;
            EXPECT_EQ(ReadFile(out).size(), kImageSize) << label;
        } else {
            EXPECT_FALSE(FileExists(out)) << label;
        }
    }
}

// On a terminal the handler's question waits for the user; Ctrl-C there
// answers it "Abort All" and the command stops as on any Ctrl-C.
TEST_F(DiskTest, CtrlCAtTheRequesterStopsTheCommand) {
    std::string errors(683, '\x01');
    errors[0] = '\x05';
    WriteFile(Path("bad.d64"), ReadFile(image_) + errors);
    const char* tool = std::getenv("OMBREL_TOOL");
    ASSERT_NE(tool, nullptr);
    const std::string bad = Path("bad.d64");
    const std::string out = Path("out.d64");
    int master = -1;
    // The child gets a pseudo-terminal as its standard input, output and error, which is what
    // makes the tool ask instead of aborting as it does without a terminal.
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        execl(tool, tool, "get", bad.c_str(), "$d64", out.c_str(), static_cast<char*>(nullptr));
        // Reached only when execl fails. _exit keeps the forked copy of the test program from
        // running its exit handlers, and 127 cannot pass for the status expected below.
        _exit(127);
    }
    // Everything the tool shows, until it ends or the time is up.
    std::string shown;
    bool typed = false;
    int status = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd fd{master, POLLIN, 0};
        // The short wait lets the loop look for the child's end even when nothing is shown, and
        // reading all along keeps the tool from blocking on a full terminal buffer.
        if (poll(&fd, 1, 50) > 0) {
            char buffer[512];
            ssize_t got = read(master, buffer, sizeof buffer);
            if (got > 0) shown.append(buffer, size_t(got));
        }
        // The search runs over everything shown so far, so a prompt split between two reads is
        // still found. Typing waits for it, since an earlier Ctrl-C would not test the question.
        if (!typed && shown.find("Choice [1-4]: ") != std::string::npos) {
            ASSERT_EQ(write(master, "\x03", 1), 1);  // the terminal's Ctrl-C
            typed = true;
        }
        if (waitpid(pid, &status, WNOHANG) == pid) break;
    }
    // Zero means the child is still running. If the loop has already collected it, this call
    // returns -1 and leaves status as it was.
    if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "the tool still waits after Ctrl-C:\n" << shown;
    }
    // What the tool wrote just before it ended may still be on its way.
    for (;;) {
        pollfd fd{master, POLLIN, 0};
        if (poll(&fd, 1, 0) <= 0) break;
        char buffer[512];
        ssize_t got = read(master, buffer, sizeof buffer);
        // Once the child's side is closed, read may report an error instead of end of file; either
        // one ends the loop.
        if (got <= 0) break;
        shown.append(buffer, size_t(got));
    }
    close(master);
    EXPECT_TRUE(typed) << shown;
    // The tool has to exit by itself, with 128 + 2 = 130; being killed by the signal would fail
    // here.
    ASSERT_TRUE(WIFEXITED(status)) << shown;
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGINT) << shown;
    // The terminal sends each newline as a carriage return and a newline, hence the \r\n.
    EXPECT_THAT(shown, HasSubstr("^C\r\nAbort All\r\n"));
    EXPECT_FALSE(FileExists(out));
}

}  // namespace
}  // namespace tooltest
