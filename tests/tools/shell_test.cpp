// `shell`: scripts of many commands on one image in one process.
#include <gmock/gmock.h>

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
