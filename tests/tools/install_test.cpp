// `cmake --install`: the tool and its manual page land under the prefix,
// and the manual covers every command and option the tool's help lists.
#include <gmock/gmock.h>

#include <sys/wait.h>

#include <cstdlib>
#include <regex>
#include <sstream>

#include "tool_runner.h"

namespace tooltest {
namespace {

using ::testing::HasSubstr;

using InstallTest = ToolTest;

// Runs a shell command; its output, and the exit status in *status.
std::string Shell(const std::string& command, int* status) {
    std::string output;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return output;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    int raw = pclose(pipe);
    *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return output;
}

TEST_F(InstallTest, InstallPutsTheToolAndItsManualUnderThePrefix) {
    const std::string prefix = Path("prefix");
    int status = -1;
    std::string said = Shell(std::string("'") + OMBREL_CMAKE + "' --install '" + OMBREL_BUILD_DIR +
                                 "' --prefix '" + prefix + "'",
                             &status);
    ASSERT_EQ(status, 0) << said;
    std::string version = Shell("'" + prefix + "/bin/ombrel' --version", &status);
    EXPECT_EQ(status, 0) << version;
    EXPECT_THAT(version, HasSubstr("OmbrelHandler"));
    const std::string manual = ReadFile(prefix + "/share/man/man1/ombrel.1");
    ASSERT_FALSE(manual.empty());

    // Every command and every option of the help is in the manual (roff
    // writes a dash in an option as "\-").
    Result help = RunTool({"--help"});
    std::string words = manual;
    for (size_t at; (at = words.find("\\-")) != std::string::npos;) words.replace(at, 2, 1, '-');
    std::istringstream lines(help.out);
    std::string line;
    const std::regex command("^  ([a-z]+) IMAGE"), option("^  (--?[a-z-]+)");
    for (std::smatch match; std::getline(lines, line);) {
        if (std::regex_search(line, match, command) || std::regex_search(line, match, option)) {
            EXPECT_THAT(words, HasSubstr(match[1].str())) << line;
        }
    }
    if (Shell("command -v man", &status), status == 0) {
        std::string shown = Shell("MANWIDTH=80 man -l '" + prefix + "/share/man/man1/ombrel.1'", &status);
        EXPECT_EQ(status, 0) << shown;
        EXPECT_THAT(shown, HasSubstr("--entry"));
    }
}

}  // namespace
}  // namespace tooltest
