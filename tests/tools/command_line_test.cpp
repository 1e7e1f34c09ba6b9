// The command line: usage errors, help, version, options anywhere, and
// images the tool refuses.
#include <gmock/gmock.h>

#include "tool_runner.h"

namespace tooltest {
namespace {

using ::testing::HasSubstr;

using CommandLineTest = ToolTest;

// Each command line must be turned down with exit code 2, a message on the error stream and
// nothing on standard output. The expectations do not stop the loop, so one run shows every case
// that fails.
TEST_F(CommandLineTest, UsageErrorsExitTwoAndLeaveTheImageAlone) {
    WriteFile(Path("src.txt"), "data");
    const std::string before = ReadFile(image_);
    const std::string img = image_;
    const std::string src = Path("src.txt");
    // Names are refused for length as well as for characters: "seventeen-letters" has 17
    // characters, one more than the 16 of a directory name. A source of "-" needs an explicit
    // name, as there is no file name to take one from.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate", img},
        {"get"},
        {"get", img},
        {"mv", img, "a"},
        {"label", img, "a", "b"},
        {"ls", img, "--bogus"},
        {"dir", img, "-l"},
        // rm takes --force now (to write to a damaged disk); info never does.
        {"info", img, "--force"},
        {"ls", img, "--dry-run"},
        {"ls", "--wait=soon", img},
        {"ls", "--wait=-1", img},
        {"rm", img, "x", "--raw"},
        {"bam", img, "b"},
        {"ls", "--on-error=maybe", img},
        {"ls", img, "--on-error"},
        {"insert", img, src},
        {"put", img, "-"},
        {"put", img, src, "seventeen-letters"},
        {"put", img, src, "a*b"},
        {"put", img, src, "$d64"},
        {"put", img, src, "part1:part2"},
        {"mv", img, "x", "a/b"},
        {"label", img, "a:b"},
        {"label", img, "caf\xC3\xA9"},
        {"label", img, "a*b"},
        {"new", Path("other.d64"), ""},
    };
    for (const auto& args : cases) {
        Result result = RunTool(args);
        std::string line;
        // Rebuilds the command line so that a failure message shows which case it belongs to.
        for (const auto& arg : args) line += arg + " ";
        EXPECT_TRUE(Exited(result, 2)) << line;
        EXPECT_THAT(result.err, HasSubstr("ombrel: ")) << line;
        EXPECT_EQ(result.out, "") << line;
    }
    // One comparison after the loop is enough, since a write by any of the cases would still show
    // here.
    EXPECT_EQ(ReadFile(image_), before);
    // The empty disk name has to be caught before the new image file is created.
    EXPECT_FALSE(FileExists(Path("other.d64")));
}

TEST_F(CommandLineTest, HelpAndVersion) {
    Result help = RunTool({"--help"});
    ASSERT_TRUE(Exited(help, 0));
    for (const char* command : {"new", "dir", "ls", "get", "put", "rm", "mv", "label", "format",
                                "compact", "info", "bam", "extract", "export", "import", "shell"}) {
        // The spaces around the name tie the match to a command's own line in the list, so a short
        // name such as "ls" is not found inside another word.
        EXPECT_THAT(help.out, HasSubstr(std::string("  ") + command + " ")) << command;
    }
    EXPECT_THAT(help.out, HasSubstr("#xx"));  // the exact-name rule

    // A command's own help, with the option before or after the command.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"get", "--help"}, {"--help", "get"}, {"help", "get"}}) {
        Result result = RunTool(args);
        ASSERT_TRUE(Exited(result, 0));
        EXPECT_THAT(result.out, HasSubstr("Usage: ombrel get IMAGE NAME [DEST]"));
    }

    Result version = RunTool({"--version"});
    ASSERT_TRUE(Exited(version, 0));
    EXPECT_THAT(version.out, HasSubstr("OmbrelHandler"));
    // $VER is the tag that marks an Amiga version string; it must not reach the printed text.
    EXPECT_THAT(version.out, ::testing::Not(HasSubstr("$VER")));
}

TEST_F(CommandLineTest, OptionsMayStandAnywhere) {
    WriteFile(Path("src.txt"), "data");
    const std::string before = ReadFile(image_);
    const std::string img = image_;
    const std::string src = Path("src.txt");
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--read-only", "put", img, src},
             {"put", "--read-only", img, src},
             {"put", img, "--read-only", src},
             {"put", img, src, "--read-only"}}) {
        Result result = RunTool(args);
        // Exit code 1, not 2, shows that the option was understood in each position and that the
        // write itself then failed. 214 is the AmigaDOS error for a write-protected disk.
        EXPECT_TRUE(Exited(result, 1));
        EXPECT_THAT(result.err, HasSubstr("ombrel: put src.txt: ")) << result.err;
        EXPECT_THAT(result.err, HasSubstr("(214)"));
    }
    EXPECT_EQ(ReadFile(image_), before);

    // "--" ends the options: a disk name may start with a dash.
    Result put = RunTool({"put", img, "--", "-", "-dash"}, "x");
    // Here the first "-" is the source, standard input, which supplies the single byte "x";
    // "-dash" is the name on the disk. Without the "--" it would be read as an option.
    ASSERT_TRUE(Exited(put, 0));
    Result ls = RunTool({"-l", "ls", img});
    ASSERT_TRUE(Exited(ls, 0));
    // One byte in one block, in slot 0. The -l before the command also checks that a command's own
    // option may come first.
    EXPECT_EQ(ls.out, "  0  PRG  -  -     1       1  -dash\n");
}

TEST_F(CommandLineTest, RefusedImagesAreClearErrors) {
    WriteFile(Path("short.d64"), std::string(1000, '\0'));
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // These command lines are well formed and fail only when carried out, hence exit code 1. The
    // messages name the command and the image path, except for "new" on an existing image, where
    // only the reason is checked.
    const std::vector<Case> cases = {
        {{"ls", Path("missing.d64")}, "ombrel: ls " + Path("missing.d64") + ": "},
        {{"dir", Path("short.d64")}, "ombrel: dir " + Path("short.d64") + ": "},
        {{"new", image_, "again"}, "exists"},
        {{"new", Path("nofolder/x.d64"), "x"}, "ombrel: new " + Path("nofolder/x.d64") + ": "},
    };
    const std::string before = ReadFile(image_);
    for (const Case& c : cases) {
        Result result = RunTool(c.args);
        EXPECT_TRUE(Exited(result, 1)) << c.args[0];
        EXPECT_THAT(result.err, HasSubstr(c.message));
    }
    EXPECT_EQ(ReadFile(image_), before);
    // The short file must keep its 1000 bytes: it is neither padded nor replaced.
    EXPECT_EQ(ReadFile(Path("short.d64")), std::string(1000, '\0'));
    // The full listing shows that the failed commands created nothing, not even missing.d64.
    EXPECT_EQ(ListFolder(dir_), (std::vector<std::string>{"disk.d64", "short.d64"}));

    // --force makes a fresh image in place of the old one.
    Put(image_, "old", "x");
    // The file stored just before makes the empty listing below meaningful: it can only come from
    // a new image, not from the old one with a changed label.
    ASSERT_TRUE(Exited(RunTool({"new", "--force", image_, "fresh"}), 0));
    Result ls = RunTool({"ls", image_});
    ASSERT_TRUE(Exited(ls, 0));
    EXPECT_EQ(ls.out, "");
    EXPECT_THAT(RunTool({"info", image_}).out, HasSubstr("volume: fresh\n"));
}

}  // namespace
}  // namespace tooltest
