// `shell`: scripts of many commands on one image in one process.
#include <gmock/gmock.h>
#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "tests/support/d64_image.h"
#include "tool_runner.h"

namespace tooltest {
namespace {

using ::testing::HasSubstr;

using ShellTest = ToolTest;

TEST_F(ShellTest, AScriptSeesEachChangeAtOnce) {
    WriteFile(Path("src.txt"), "twenty bytes of text");
    const std::string script =
        "# a comment, then blank lines\n"
        "\n"
        "put " + Path("src.txt") + " a\n"
        "put " + Path("src.txt") + " 'with space'\n"
        "ls\n"
        "rm a\n"
        "ls -l\n"
        "dir --plain\n"
        "mv \"with space\" c\n"
        "get c " + Path("back.txt") + "\n"
        "bam\n"
        "quit\n"
        "ls\n";  // after quit: not run
    Result result = RunTool({"shell", image_}, script);
    ASSERT_TRUE(Exited(result, 0));
    const std::string expected =
        "a\nwith space\n"
        "  1  PRG  -  -     1      20  with space\n"
        "0 \"demo            \" yy 2a\n"
        "1    \"with space\"       PRG \n"
        "663 BLOCKS FREE.\n";
    EXPECT_EQ(result.out.substr(0, expected.size()), expected);
    EXPECT_THAT(result.out, HasSubstr("663 blocks free"));
    EXPECT_EQ(result.out.find("c\n", expected.size()), std::string::npos);  // the ls after quit
    EXPECT_EQ(ReadFile(Path("back.txt")), "twenty bytes of text");
    // Everything reached the image by the time the shell ended.
    EXPECT_EQ(RunTool({"ls", image_}).out, "c\n");
}

// An answer for every later block ("Ignore All", "Abort All", the one a
// line without requesters gets) ends with the line it was given in: the next line's reads are asked about again and
// answered as that line says, so a later file is never read as zeros
// unasked and untold, and a later --on-error is not overruled.
TEST_F(ShellTest, AnAnswerForAllBlocksEndsWithItsLine) {
    testkit::ImageBuilder builder;
    builder.PlaceFile(0, "first", {{17, 0}});
    builder.PlaceFile(1, "second", {{17, 10}});
    std::vector<uint8_t> image = builder.image();
    std::string errors(683, '\x01');
    errors[size_t(testkit::BlockNumber(17, 0))] = '\x05';
    errors[size_t(testkit::BlockNumber(17, 10))] = '\x05';
    WriteFile(image_, std::string(image.begin(), image.end()) + errors);
    struct Case {
        std::string firstAnswer;   // the first line's option for its answers
        std::string secondAnswer;  // of the second ("": the default, Abort All off a terminal)
        std::string told;          // how the second line's reads are answered
    };
    for (const Case& c : {Case{"--on-error=ignore-all", "", "answered Abort All"},
                          Case{"--on-error=abort", "ignore", "answered Ignore"},
                          Case{"--no-requesters", "ignore", "answered Ignore"}}) {
        const std::string out = Path("second.out");
        std::remove(out.c_str());
        const std::string script = "get " + c.firstAnswer + " first " + Path("first.out") + "\n" +
                                   "get " + (c.secondAnswer.empty() ? "" : "--on-error=" + c.secondAnswer + " ") +
                                   "second " + out + "\n";
        Result result = RunTool({"shell", image_}, script);
        EXPECT_TRUE(Exited(result, 1)) << c.firstAnswer;
        // The second line is asked, and answered as it says.
        const size_t firstTold = result.err.find("get first:");
        ASSERT_NE(firstTold, std::string::npos) << result.err;
        EXPECT_THAT(result.err.substr(firstTold), HasSubstr(": " + c.told + "\n")) << c.firstAnswer;
        if (c.secondAnswer.empty()) {
            EXPECT_FALSE(FileExists(out)) << "the unread file was written as if read";
        } else {
            EXPECT_THAT(result.err, HasSubstr("get second: warning: data missing from block 17/10"));
        }
    }
}

// A script fed by a program that pauses between lines (a pipe from a
// person's loop, a build step): while the shell waits for the next line,
// what the earlier ones did is on the image, so that killing the shell then
// loses none of it.
TEST_F(ShellTest, WhatTheLinesDidIsOnTheImageWhileTheShellWaitsForMore) {
    WriteFile(Path("src.txt"), "kept while the shell waits");
    const char* tool = std::getenv("OMBREL_TOOL");
    ASSERT_NE(tool, nullptr);
    int feed[2];
    ASSERT_EQ(pipe(feed), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(feed[0], STDIN_FILENO);
        close(feed[0]);
        close(feed[1]);
        execl(tool, tool, "shell", image_.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(feed[0]);
    const std::string line = "put " + Path("src.txt") + " a\n";
    ASSERT_EQ(write(feed[1], line.data(), line.size()), ssize_t(line.size()));
    // The first directory entry (track 18, sector 1) names "a" and is a
    // closed PRG once the handler has written the directory back.
    const size_t entry = 0x16600 + 2;
    bool written = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!written && std::chrono::steady_clock::now() < deadline) {
        std::string disk = ReadFile(image_);
        written = disk.size() > entry + 3 && uint8_t(disk[entry]) == 0x82 && disk[entry + 3] == 'A';
        if (!written) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    close(feed[1]);
    ASSERT_TRUE(written) << "the directory did not reach the image while the shell waited";
    EXPECT_EQ(RunTool({"get", image_, "a", "-"}).out, "kept while the shell waits");
    EXPECT_TRUE(Exited(RunTool({"check", image_}), 0));
}

// Another program may write the image while a line runs: here cc1541
// adds a file while help is held up by a reader slow to take its output.
// What the lines before did is on the image by then, so the shell, which
// takes the disk afresh at its next line, keeps both that file and its own.
TEST_F(ShellTest, AnotherProgramWritingTheImageWhileALineRunsKeepsWhatEarlierLinesDid) {
    const char* tool = std::getenv("OMBREL_TOOL");
    ASSERT_NE(tool, nullptr);
    const std::string one = Pattern(3000, 1), other = Pattern(3000, 2);
    WriteFile(Path("one"), one);
    WriteFile(Path("other.prg"), other);
    int feed[2], output[2];
    ASSERT_EQ(pipe(feed), 0);
    ASSERT_EQ(pipe(output), 0);
    ASSERT_GT(fcntl(output[0], F_SETPIPE_SZ, 4096), 0);
    const std::string errors = Path("errors");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(feed[0], STDIN_FILENO);
        dup2(output[1], STDOUT_FILENO);
        int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(err, STDERR_FILENO);
        close(feed[0]);
        close(feed[1]);
        close(output[0]);
        close(output[1]);
        execl(tool, tool, "shell", image_.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(feed[0]);
    close(output[1]);
    std::string script = "put " + Path("one") + " one\n";
    for (int i = 0; i < 40; ++i) script += "help\n";
    script += "ls\n";
    ASSERT_EQ(write(feed[1], script.data(), script.size()), ssize_t(script.size()));
    close(feed[1]);
    // Once help has written, the put is over; the help lines write more than
    // the pipe takes, so the shell is held up before it reaches ls.
    pollfd helped{output[0], POLLIN, 0};
    ASSERT_EQ(poll(&helped, 1, 30000), 1);
    EXPECT_EQ(std::system(("cc1541 -f other -w '" + Path("other.prg") + "' '" + image_ + "' >/dev/null").c_str()), 0);
    std::string shown;
    char buffer[4096];
    for (ssize_t got; (got = read(output[0], buffer, sizeof buffer)) > 0;) shown.append(buffer, size_t(got));
    close(output[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadFile(errors);
    EXPECT_THAT(shown, ::testing::EndsWith("one\nother\n"));
    EXPECT_EQ(RunTool({"get", image_, "one", "-"}).out, one);
    EXPECT_EQ(RunTool({"get", image_, "other", "-"}).out, other);
    EXPECT_TRUE(Exited(RunTool({"check", image_}), 0));
}

TEST_F(ShellTest, DriveCommandsKeepChangesAndErrorsDoNotStopTheScript) {
    NewImage(Path("second.d64"), "second");
    const std::string script =
        "protect on\n"
        "put - x\n"          // usage: standard input is the script
        "label nope\n"       // write-protected
        "protect off\n"
        "label first\n"
        "eject\n"
        "ls\n"               // no disk
        "insert " + Path("second.d64") + "\n"
        "info\n"
        "insert --read-only " + Path("disk.d64") + "\n"
        "label again\n"      // write-protected
        "frobnicate\n"
        "get 'unclosed\n"
        "info\n";
    Result result = RunTool({"shell", image_}, script);
    EXPECT_TRUE(Exited(result, 2));
    EXPECT_THAT(result.err, HasSubstr("ombrel: label nope: "));
    EXPECT_THAT(result.err, HasSubstr("ombrel: label again: "));
    EXPECT_THAT(result.err, HasSubstr("(214)"));
    EXPECT_THAT(result.err, HasSubstr("(226)"));
    EXPECT_THAT(result.err, HasSubstr("frobnicate"));
    EXPECT_THAT(result.out, HasSubstr("volume: second\n"));
    EXPECT_THAT(result.out, HasSubstr("volume: first\n"));
    // The label made before the eject is on the image.
    EXPECT_THAT(RunTool({"info", image_}).out, HasSubstr("volume: first\n"));
}

TEST_F(ShellTest, RefusedImageAndShellOnlyCommands) {
    Result missing = RunTool({"shell", Path("missing.d64")}, "ls\n");
    EXPECT_TRUE(Exited(missing, 1));
    EXPECT_THAT(missing.err, HasSubstr("ombrel: shell " + Path("missing.d64") + ": "));

    // Commands that need no IMAGE inside the shell are refused outside it
    // and vice versa.
    Result nested = RunTool({"shell", image_}, "shell\nnew x\nhelp\n");
    EXPECT_TRUE(Exited(nested, 2));
    EXPECT_THAT(nested.out, HasSubstr("protect on|off"));
}

}  // namespace
}  // namespace tooltest
