// The README, the manual page and --help describe the same tool: the
// options one lists are the options the others list, and the README's
// examples use only commands and options the tool has.
#include <gmock/gmock.h>

#include <regex>
#include <set>
#include <sstream>

#include "tool_runner.h"

namespace tooltest {
namespace {

using ::testing::HasSubstr;

using DocsTest = ToolTest;

std::string Source(const std::string& name) { return ReadFile(std::string(OMBREL_SOURCE_DIR) + "/" + name); }

// Every option word in text ("--name" and "-x"), without "=VALUE".
std::set<std::string> OptionWords(const std::string& text) {
    std::set<std::string> words;
    const std::regex option("(^|[^-\\w])(--[a-z][a-z0-9-]*|-[a-z])\\b");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), option); it != std::sregex_iterator(); ++it) {
        words.insert((*it)[2].str());
    }
    return words;
}

// The manual's text as it reads: roff's "\-" is a dash.
std::string ManualText() {
    std::string text = Source("tools/ombrel/ombrel.1");
    for (size_t at; (at = text.find("\\-")) != std::string::npos;) text.replace(at, 2, 1, '-');
    return text;
}

TEST_F(DocsTest, HelpAndManualListTheSameOptions) {
    const std::string help = RunTool({"--help"}).out;
    const std::string manual = ManualText();
    size_t options = manual.find(".SH OPTIONS");
    ASSERT_NE(options, std::string::npos);
    const std::string manualOptions = manual.substr(options, manual.find(".SH ", options + 1) - options);
    size_t helpStart = help.find("Options");
    ASSERT_NE(helpStart, std::string::npos);
    const std::string helpOptions = help.substr(helpStart, help.find("\nNames") - helpStart);
    for (const std::string& word : OptionWords(helpOptions)) EXPECT_THAT(manualOptions, HasSubstr(word)) << word;
    for (const std::string& word : OptionWords(manualOptions)) EXPECT_THAT(helpOptions, HasSubstr(word)) << word;
}

TEST_F(DocsTest, ReadmeExamplesUseCommandsAndOptionsTheToolHas) {
    const std::string help = RunTool({"--help"}).out + RunTool({"mount", "--help"}).out;
    std::istringstream readme(Source("README.md"));
    const std::regex invocation("(^|[ (&|])ombrel( +-[^ ]+)* +([a-z]+)");
    int examples = 0;
    for (std::string line; std::getline(readme, line);) {
        if (line.rfind("    ", 0) != 0) continue;  // examples are the indented lines
        std::string command = line.substr(0, line.find("  #", 4));
        std::smatch match;
        if (!std::regex_search(command, match, invocation)) continue;
        ++examples;
        EXPECT_THAT(help, HasSubstr("  " + match[3].str() + " ")) << line;
        // Quoted words are names and patterns, not options.
        std::string words = std::regex_replace(command.substr(static_cast<size_t>(match.position(0))),
                                               std::regex("'[^']*'|\"[^\"]*\""), "");
        for (const std::string& option : OptionWords(words)) EXPECT_THAT(help, HasSubstr(option)) << line;
    }
    EXPECT_GT(examples, 20);
}

TEST_F(DocsTest, TapeArchivesAreDescribedEverywhere) {
    EXPECT_THAT(RunTool({"put", "--help"}).out, HasSubstr(".t64"));
    EXPECT_THAT(RunTool({"--help"}).out, HasSubstr(".t64"));
    EXPECT_THAT(ManualText(), HasSubstr(".t64"));
    EXPECT_THAT(Source("README.md"), HasSubstr("ombrel put games.d64 games.t64"));
}

}  // namespace
}  // namespace tooltest
