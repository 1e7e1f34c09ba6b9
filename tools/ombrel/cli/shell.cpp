// `shell IMAGE`: many commands on one image in one process.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#ifdef OMBREL_HAVE_EDITLINE
#include <editline/readline.h>
#endif

#include "commands/command_kit.h"
#include "commands/commands.h"
#include "cli/shell_words.h"
#include "host/system.h"

namespace cli {

namespace {

constexpr const char* kPrompt = "ombrel> ";
// The longest line the shell takes: far more than any command needs.
constexpr size_t kMaxLine = 64 * 1024;

#ifdef OMBREL_HAVE_EDITLINE
// The line editor's next key, waited for as the shell waits for input:
// Ctrl-C ends the wait, and the editor then gives up the line.
int EditorKey(FILE*) {
    if (!host::WaitForHostFile(STDIN_FILENO, POLLIN, Interrupted) || Interrupted()) return EOF;
    unsigned char key = 0;
    return read(STDIN_FILENO, &key, 1) == 1 ? key : EOF;
}
#endif

// Lines from standard input; with a prompt and line editing on a terminal.
class LineReader {
public:
    LineReader() : interactive_(isatty(STDIN_FILENO)) {
#ifdef OMBREL_HAVE_EDITLINE
        if (interactive_) {
            // Ctrl-C reaches the shell's own handler, not the editor's.
            rl_catch_signals = 0;
            rl_getc_function = EditorKey;
        }
#endif
    }

    // *tooLong: the line ran past kMaxLine bytes; what it held was dropped
    // as it came (so that input without newlines cannot fill the memory)
    // and *line is empty.
    bool Next(std::string* line, bool* tooLong) {
        *tooLong = false;
#ifdef OMBREL_HAVE_EDITLINE
        if (interactive_) {
            char* text = readline(kPrompt);
            if (Interrupted()) {
                // Ctrl-C at the prompt: the line typed so far is cancelled.
                std::free(text);
                ClearInterrupted();
                std::fputs("\n", stdout);
                line->clear();
                return true;
            }
            if (text == nullptr) return false;
            *line = text;
            std::free(text);
            if (line->size() > kMaxLine) {
                *tooLong = true;
                line->clear();
            }
            if (!line->empty()) add_history(line->c_str());
            return true;
        }
#endif
        if (interactive_) {
            std::fputs(kPrompt, stdout);
            std::fflush(stdout);
        }
        size_t end;
        // Each byte is searched once: scanned_ is where the search goes on.
        while ((end = buffered_.find('\n', scanned_)) == std::string::npos && !ended_) {
            if (buffered_.size() - taken_ > kMaxLine) {
                *tooLong = true;
                buffered_.clear();
                taken_ = 0;
            }
            scanned_ = buffered_.size();
            Fill();
        }
        if (end == std::string::npos) {
            if (taken_ == buffered_.size() && !*tooLong) return false;
            end = buffered_.size();  // a last line without its newline
        }
        if (end - taken_ > kMaxLine) *tooLong = true;
        if (*tooLong) {
            line->clear();
        } else {
            line->assign(buffered_, taken_, end - taken_);
        }
        taken_ = end < buffered_.size() ? end + 1 : end;
        scanned_ = taken_;
        while (!line->empty() && (line->back() == '\n' || line->back() == '\r')) line->pop_back();
        return true;
    }

    // Whether the next line would have to wait for the writer of standard
    // input: none is read whole, and nothing more is there to read.
    bool WouldWait() const {
        if (interactive_ || ended_ || buffered_.find('\n', taken_) != std::string::npos) return false;
        pollfd ready{STDIN_FILENO, POLLIN, 0};
        return poll(&ready, 1, 0) == 0;
    }

    bool Interactive() const { return interactive_; }

private:
    // Reads what standard input has, waiting for it; ended_ at its end, or
    // on an error (an interrupted read among them, as Ctrl-C stops a
    // script), which also drops a line read only in part. At the prompt,
    // Ctrl-C cancels the line being typed, and the shell goes on.
    void Fill() {
        if (taken_ > 0) {
            buffered_.erase(0, taken_);
            scanned_ -= taken_;
            taken_ = 0;
        }
        // The wait lets the handler go on with its timer, so that what the
        // lines so far did is written back while the rest of a line, or
        // the next, is slow to come.
        bool cut = !host::WaitForHostFile(STDIN_FILENO, POLLIN, Interrupted) || Interrupted();
        if (cut && interactive_) {
            ClearInterrupted();
            buffered_.clear();
            scanned_ = 0;
            std::fputs("\n", stdout);
            std::fputs(kPrompt, stdout);
            std::fflush(stdout);
            return;
        }
        char chunk[65536];
        ssize_t got = cut ? -1 : read(STDIN_FILENO, chunk, sizeof chunk);
        if (got < 0) buffered_.clear();
        if (got <= 0) {
            ended_ = true;
            return;
        }
        buffered_.append(chunk, size_t(got));
    }

    bool interactive_;
    std::string buffered_;  // read from standard input, from taken_ not yet handed out
    size_t taken_ = 0;
    size_t scanned_ = 0;  // from taken_ to here, buffered_ holds no newline
    bool ended_ = false;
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
    // Another program may have written the image since the last line.
    error = session.NoticeChangesElsewhere();
    if (error.empty()) error = session.EnsureRunning();
    if (!error.empty()) {
        Report(command, "", error);
        return kRefused;
    }
    ConfigureRequesters(options, onTerminal);
    Context context{session, command, invocation.args, options, true};
    Status status = SpreadingRefused(context) ? kRefused : Worse(info->run(context), WarnIgnoredReads(context, ""));
    // An answer this line gave for every later block would hold for the
    // lines after it, which then read unreadable blocks as zeros or give
    // up on them unasked: a fresh handler asks again. Without requesters
    // the handler gives up on every later block unasked, where no answer
    // is seen: a line that failed so is taken to have.
    const bool answeredForAll = TakeAnswerForAll() || (options.noRequesters && status != kOk);
    if (answeredForAll && session.Running()) {
        error = session.Restart();
        if (!error.empty()) {
            Report(command, "", error);
            status = Worse(status, kRefused);
        }
    }
    return status;
}

// Whether the line runs a command other than put, which may take a while
// (a long get, a reader slow to take its output). Puts in a row share one
// write-back; a line of no command (empty, options only, a usage error)
// takes no time.
bool RunsAnotherCommand(const std::string& line) {
    // A put line, the common case in a script, needs no parse of its own.
    size_t start = line.find_first_not_of(" \t");
    if (start != std::string::npos && line.compare(start, 3, "put") == 0 &&
        (start + 3 == line.size() || line[start + 3] == ' ' || line[start + 3] == '\t'))
        return false;
    std::vector<std::string> words;
    Invocation invocation;
    return SplitShellWords(line, &words).empty() && ParseWords(words, &invocation).empty() &&
           !invocation.command.empty() && invocation.command != "put";
}

}  // namespace

// The longest a change made by a line waits for its write-back while
// lines keep coming.
constexpr std::chrono::milliseconds kMostOwed{1000};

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
    // A write-back or stop of the shell's own that failed is said, and the
    // shell ends refused.
    auto settle = [&](const std::string& failure) {
        if (failure.empty()) return;
        Report("shell", image, failure);
        worst = Worse(worst, kRefused);
    };
    bool quit = false;
    std::string line;
    bool unsettled = false;  // a line ran since the disk was last made durable
    while (!quit) {
        if (unsettled && reader.WouldWait()) {
            // Whoever feeds the script may take a while: what the lines so
            // far did goes to the image and is made durable now, as a
            // command on its own would leave it, rather than when the next
            // line comes.
            unsettled = false;
            settle(session.Running() ? session.Restart() : "");
        }
        if (reader.Interactive() && session.Running() && session.Owed()) {
            // A person answers the prompt when they will (or closes the
            // terminal): what the lines so far did goes to the image now.
            settle(session.Flush());
        }
        bool tooLong = false;
        if (!reader.Next(&line, &tooLong)) break;
        if (!tooLong && session.Running() && session.Owed() && RunsAnotherCommand(line)) {
            // Another program may write the image while this line runs: what
            // the lines before it did is on the image first, where that
            // program finds it, rather than written back over its change.
            error = session.NoticeChangesElsewhere();
            if (error.empty()) error = session.Flush();
            settle(error);
        }
        Status status = kUsage;
        if (tooLong) {
            ReportUsage("", "a line longer than " + std::to_string(kMaxLine) + " bytes: not run");
        } else {
            status = RunLine(session, line, &shellOptions, onTerminal, &quit);
        }
        worst = Worse(worst, status);
        unsettled = true;
        if (session.Running() && session.OwedFor(kMostOwed)) {
            // A script that keeps the shell busy still has what its lines
            // did on the disk within about a second, as the handler's own
            // write-back would have it.
            settle(session.Flush());
        }
        std::fflush(stdout);
        if (Interrupted()) {
            if (!reader.Interactive()) break;
            ClearInterrupted();
        }
    }
    settle(session.Stop());
    return worst;
}

}  // namespace cli
