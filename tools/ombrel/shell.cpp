// `shell IMAGE`: many commands on one image in one process.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#ifdef OMBREL_HAVE_EDITLINE
#include <editline/readline.h>
#endif

#include "command_kit.h"
#include "commands.h"
#include "shell_words.h"

namespace cli {

namespace {

constexpr const char* kPrompt = "ombrel> ";

// Lines from standard input; with a prompt and line editing on a terminal.
class LineReader {
public:
    LineReader() : interactive_(isatty(STDIN_FILENO)) {}

    bool Next(std::string* line) {
#ifdef OMBREL_HAVE_EDITLINE
        if (interactive_) {
            char* text = readline(kPrompt);
            if (text == nullptr) return false;
            *line = text;
            std::free(text);
            if (!line->empty()) add_history(line->c_str());
            return true;
        }
#endif
        if (interactive_) {
            std::fputs(kPrompt, stdout);
            std::fflush(stdout);
        }
        char* text = nullptr;
        size_t size = 0;
        ssize_t length = getline(&text, &size, stdin);
        if (length < 0) {
            std::free(text);
            return false;
        }
        *line = std::string(text, static_cast<size_t>(length));
        std::free(text);
        while (!line->empty() && (line->back() == '\n' || line->back() == '\r')) line->pop_back();
        return true;
    }

    bool Interactive() const { return interactive_; }

private:
    bool interactive_;
};

// One line of the shell; its status. onTerminal: whether a person is there
// to answer the requester (looked at once: the shell never moves its
// standard input or error).
Status RunLine(Session& session, const std::string& line, Options* shellOptions, bool onTerminal, bool* quit) {
    std::vector<std::string> words;
    std::string error = SplitShellWords(line, &words);
    if (!error.empty()) {
        ReportUsage("", error);
        return kUsage;
    }
    if (words.empty()) return kOk;
    Invocation invocation;
    error = ParseWords(words, &invocation);
    if (!error.empty()) {
        ReportUsage(invocation.command, error);
        return kUsage;
    }
    const std::string& command = invocation.command;
    if (command.empty()) {
        // A line of options only sets them for the lines that follow.
        if (invocation.options.help) {
            PrintShellHelp();
        } else {
            *shellOptions = MergeOptions(*shellOptions, invocation.options);
        }
        return kOk;
    }
    if (command == "quit" || command == "exit") {
        *quit = true;
        return kOk;
    }
    if (command == "help") {
        const CommandInfo* info = invocation.args.empty() ? nullptr : FindCommand(invocation.args[0]);
        if (info != nullptr && (info->where & kInShell)) {
            PrintCommandHelp(*info, true);
        } else {
            PrintShellHelp();
        }
        return kOk;
    }
    const CommandInfo* info = FindCommand(command);
    if (info == nullptr || !(info->where & kInShell)) {
        ReportUsage("", "not a command of the shell: " + command);
        return kUsage;
    }
    Options options = MergeOptions(*shellOptions, invocation.options);
    if (options.help) {
        PrintCommandHelp(*info, true);
        return kOk;
    }
    error = CheckInvocation(*info, invocation.args, options);
    if (!error.empty()) {
        ReportUsage(command, error);
        return kUsage;
    }
    error = session.EnsureRunning();
    if (!error.empty()) {
        Report(command, "", error);
        return kRefused;
    }
    ConfigureRequesters(options, onTerminal);
    Context context{session, command, invocation.args, options, true};
    if (SpreadingRefused(context)) return kRefused;
    Status status = info->run(context);
    return Worse(status, WarnIgnoredReads(context, ""));
}

}  // namespace

Status RunShell(const std::string& image, const Options& options) {
    const bool onTerminal = OnTerminal();
    Session session;
    ConfigureRequesters(options, onTerminal);
    std::string error = session.Open(image, options.readOnly, WaitSeconds(options));
    if (!error.empty()) {
        Report("shell", image, error);
        return kRefused;
    }
    // --read-only belongs to the image named on the command line, not to
    // the images that `insert` puts in later.
    Options shellOptions = options;
    shellOptions.readOnly = false;
    LineReader reader;
    Status worst = kOk;
    bool quit = false;
    std::string line;
    while (!quit && reader.Next(&line)) {
        Status status = RunLine(session, line, &shellOptions, onTerminal, &quit);
        worst = Worse(worst, status);
        std::fflush(stdout);
        if (Interrupted()) {
            if (!reader.Interactive()) break;
            ClearInterrupted();
        }
    }
    error = session.Stop();
    if (!error.empty()) {
        Report("shell", image, error);
        worst = Worse(worst, kRefused);
    }
    return worst;
}

}  // namespace cli
