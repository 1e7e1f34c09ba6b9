// The commands of the tool, as one table: names, arguments, the options
// each takes, help texts and the code that runs them.
#pragma once

#include <string>
#include <vector>

#include "cli/cli.h"
#include "disk/session.h"

namespace cli {

// What a command runs with: the session whose handler serves the image,
// the words after IMAGE, and the options.
struct Context {
    Session& session;
    const std::string& command;
    const std::vector<std::string>& args;
    const Options& options;
    // In the shell, standard input holds the commands: no file comes from it.
    bool inShell = false;
};

// Where a command can be used.
enum Where : unsigned {
    kTopLevel = 1u << 0,  // ombrel COMMAND IMAGE ...
    kInShell = 1u << 1,   // a line of `shell`
};

struct CommandInfo {
    const char* name;
    const char* arguments;  // after IMAGE, as shown in help
    const char* summary;    // one line
    const char* details;    // more lines, or ""
    int minArgs;
    int maxArgs;            // -1: any number
    unsigned options;       // OptionBits the command takes
    unsigned where;
    Status (*run)(Context& context);
};

const std::vector<CommandInfo>& Commands();
const CommandInfo* FindCommand(const std::string& name);

// Checks the words and command-specific options of an invocation against
// the command's info; "" or a usage message.
std::string CheckInvocation(const CommandInfo& info, const std::vector<std::string>& args,
                            const Options& options);

// Refuses (reporting why) a command that would write to a disk whose damage
// the write would spread, unless --force.
bool SpreadingRefused(Context& context);
// Reads the disk in the session through "$d64"; when writing to it would
// spread its damage, says what is wrong as command, ending with advice,
// and returns true.
// *looked, when given, tells whether the disk could be read and checked.
bool ReportsDamage(Session& session, const std::string& command, const std::string& advice,
                   bool* looked = nullptr);

// "" or why name cannot be a disk name (it becomes a DOS volume name).
std::string CheckDiskName(const std::string& name);

// `new IMAGE NAME`, which makes the image before any handler can serve it.
Status RunNew(const std::string& image, const std::string& name, const Options& options);

// `shell IMAGE`.
Status RunShell(const std::string& image, const Options& options);

// Help texts.
void PrintToolHelp();
void PrintCommandHelp(const CommandInfo& info, bool inShell);
void PrintShellHelp();

}  // namespace cli
