// ombrel: 1541 disk images from the Linux shell, through the handler.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "local/charset.h"
#include "commands/command_kit.h"
#include "commands/commands.h"
#include "local/host_files.h"
#include "host/dos_list.h"
#include "host/system.h"
#include "mount/mount_command.h"
#include "packets/packets.h"

namespace cli {
namespace {

void PrintVersion() {
    const char* version = ombrel::versionstring;
    const char* prefix = "$VER: ";
    if (std::strncmp(version, prefix, std::strlen(prefix)) == 0) version += std::strlen(prefix);
    std::printf("%s\n", version);
}

Status RunOnImage(const CommandInfo& info, const std::string& image,
                  const std::vector<std::string>& args, const Options& options) {
    if (std::string(info.name) == "new") {
        std::string name;
        std::string bad = FromLocale(args[0], &name)
                              ? CheckDiskName(name)
                              : "\"" + args[0] + "\" holds characters the disk's names cannot (ISO 8859-1 only)";
        if (!bad.empty()) {
            ReportUsage(info.name, bad);
            return kUsage;
        }
        return RunNew(image, name, options);
    }
    if (std::string(info.name) == "shell") return RunShell(image, options);
    Session session;
    std::string error = session.Open(image, options.readOnly, WaitSeconds(options));
    if (!error.empty()) {
        Report(info.name, image, error);
        return kRefused;
    }
    std::string command = info.name;
    Context context{session, command, args, options};
    Status status = SpreadingRefused(context) ? kRefused : info.run(context);
    status = Worse(status, WarnIgnoredReads(context, ""));
    error = session.Stop();
    if (!error.empty()) {
        Report(info.name, image, error);
        status = Worse(status, kRefused);
    }
    return status;
}

Status Run(const std::vector<std::string>& words) {
    Invocation invocation;
    std::string error = ParseWords(words, &invocation);
    if (!error.empty()) {
        ReportUsage("", error);
        return kUsage;
    }
    const Options& options = invocation.options;
    if (options.version) {
        PrintVersion();
        return kOk;
    }
    const std::string& command = invocation.command;
    if (command == "mount") return RunMount(invocation);
    if (command.empty() || command == "help") {
        const CommandInfo* info = invocation.args.empty() ? nullptr : FindCommand(invocation.args[0]);
        if (info != nullptr && (info->where & kTopLevel)) {
            PrintCommandHelp(*info, false);
            return kOk;
        }
        if (options.help || command == "help") {
            PrintToolHelp();
            return kOk;
        }
        ReportUsage("", "no command given");
        return kUsage;
    }
    const CommandInfo* info = FindCommand(command);
    if (info == nullptr || !(info->where & kTopLevel)) {
        ReportUsage("", "unknown command " + command);
        return kUsage;
    }
    if (options.help) {
        PrintCommandHelp(*info, false);
        return kOk;
    }
    if (invocation.args.empty()) {
        ReportUsage(command, "missing IMAGE");
        return kUsage;
    }
    std::string image = invocation.args[0];
    std::vector<std::string> args(invocation.args.begin() + 1, invocation.args.end());
    error = CheckInvocation(*info, args, options);
    if (!error.empty()) {
        ReportUsage(command, error);
        return kUsage;
    }
    // The handler and the tool take turns on one thread: a packet is then a
    // switch of stacks instead of two threads waking each other. An
    // interactive shell keeps a thread per process, so that the handler's
    // delayed write-back still runs while the shell waits at its prompt; a
    // piped one writes back itself before it waits for a line.
    if (command != "shell" || !isatty(STDIN_FILENO)) host::UseCooperativeScheduler();
    host::StartLockHandler();
    ConfigureRequesters(options);
    Status status = RunOnImage(*info, image, args, options);
    host::StopLockHandler();
    return status;
}

}  // namespace
}  // namespace cli

int main(int argc, char** argv) {
    cli::InstallSignalHandlers();
    cli::UseLocaleCharset();
    std::vector<std::string> words(argv + 1, argv + argc);
    cli::Status status = cli::Run(words);
    // What was done is on the image (the handler was shut down on the way
    // out); the caller learns that the run was cut short.
    if (cli::Interrupted()) status = static_cast<cli::Status>(128 + cli::InterruptingSignal());
    bool flushed = std::fflush(stdout) == 0 && !std::ferror(stdout);
    // A reader that closed the pipe (dir | head -1) took what it wanted.
    if (!flushed && cli::OutputClosed()) return status;
    if (!flushed && status == cli::kOk) {
        std::fprintf(stderr, "ombrel: standard output: %s\n", std::strerror(errno));
        status = cli::kRefused;
    }
    return status;
}
