// Help texts, made from the command table.
#include <cstdio>
#include <string>

#include "commands/commands.h"

namespace cli {

namespace {

// Builds the usage line from the table entry: a command "x" with arguments "[NAME]" gives "x IMAGE
// [NAME]" at top level and "x [NAME]" in the shell. info.arguments must be an empty string, not
// null, for a command without any, as its first character is read unasked.
std::string Synopsis(const CommandInfo& info, bool inShell) {
    std::string text = info.name;
    // Inside the shell the session already holds the image, so the usage leaves it out. IMAGE
    // comes before the other arguments because Run takes the first word after the command as the
    // image.
    if (!inShell && (info.where & kTopLevel)) text += " IMAGE";
    if (*info.arguments != '\0') text += std::string(" ") + info.arguments;
    return text;
}

void PrintCommandList(bool inShell) {
    for (const CommandInfo& info : Commands()) {
        // where is a set of bits: a command with both kInShell and kTopLevel appears in both
        // lists. Run and RunLine test the same bits before they run a command from the table.
        if (!(info.where & (inShell ? kInShell : kTopLevel))) continue;
        // A synopsis of 11 characters is padded with 16 blanks to fill 27 columns; a longer one is
        // not cut but pushes its summary to the right. The temporary string lives until printf
        // returns, so c_str() stays valid.
        std::printf("  %-27s %s\n", Synopsis(info, inShell).c_str(), info.summary);
    }
}

}  // namespace

// Run also comes here when the word after help names no top-level command, and still ends with
// kOk.
void PrintToolHelp() {
    // The text is itself the format string and has no arguments: a percent sign added to it must
    // be doubled, or printf would look for a value that was not passed.
    std::printf(
        "Usage: ombrel COMMAND IMAGE [ARGS] [OPTIONS]\n"
        "Works on a 1541 disk image (D64, 174848 bytes, or 175531 with error\n"
        "bytes) through a file-system handler, as a program would on the disk.\n"
        "\n"
        "Commands:\n");
    PrintCommandList(false);
    // The \x escapes are UTF-8 bytes, written the same in every locale. A hex escape swallows all
    // hex digits after it, so the quote that follows each pair is what ends it.
    std::printf(
        "\n"
        "Options (anywhere on the line):\n"
        "  --help, -h            this text; after a command, that command's help\n"
        "  --version             the handler's version string\n"
        "  --force, -f           replace existing host files (get, extract, export)\n"
        "                        or an existing image (new); write to a damaged\n"
        "                        disk (put, rm, mv, lock, unlock, label,\n"
        "                        compact); let validate settle blocks two files\n"
        "                        share; replace or delete locked files (put, rm,\n"
        "                        mv); format a disk with files; compact a\n"
        "                        directory with DEL entries; import an image\n"
        "                        that is no 1541 DOS disk. For mount, -f (or\n"
        "                        --force) keeps it in the foreground instead\n"
        "  --read-only           use the image write-protected\n"
        "  --color=WHEN          dir's reverse video: auto (only to a terminal,\n"
        "                        the default), always or never (or --colour=)\n"
        "  --plain               dir without the reverse-video control sequences\n"
        "  -l, --long            ls with entry index, type, flags, blocks, bytes\n"
        "  --json                ls, info and check as JSON, for scripts\n"
        "  --entry N             get the file in directory entry N\n"
        "  --type prg|seq|usr    put: the file kind (default from the suffix)\n"
        "  --locked              put: the new file is locked\n"
        "  --bare                extract: host names without the kind suffix\n"
        "  --pc64                extract: PC64 files (NAME.p00, .s00, .u00, .r00)\n"
        "  --no-clobber, -n      put, mv: keep an existing file of the name, refuse\n"
        "  --each                put: every word is a SRC, named from its host name\n"
        "  --id XX               new, format: the two-character disk ID (without\n"
        "                        it the disk gets the ID yy)\n"
        "  --raw                 dir byte for byte as \"$\" reads\n"
        "  --on-error=CHOICE     answer read errors: retry (3 times per block,\n"
        "                        then Abort All), ignore, ignore-all or abort.\n"
        "                        A read answered Ignore makes the exit status 1\n"
        "                        with a warning naming the blocks whose data is\n"
        "                        missing.\n"
        "                        Without it a person at a terminal is asked;\n"
        "                        otherwise the answer is Abort All\n"
        "  --no-requesters       ask the handler not to raise read-error questions\n"
        "  --wait=SECONDS        how long to wait for an image another program\n"
        "                        holds (default 5; 0: fail at once; mount never waits)\n"
        "  --dry-run             validate prints its changes without writing\n"
        "  --                    the words after it are no options\n"
        "\n"
        "Names: every file name is shown and typed in one exact form, in the\n"
        "locale's character set (UTF-8): a-z and A-Z, digits, space and most\n"
        "punctuation as the handler shows them (the star as U+00B7 '\xc2\xb7', the\n"
        "pound sign as '\xc2\xa3', '\\' '|' '{' '_' '~' for PETSCII 0x2F 0x3A 0x5F\n"
        "0x7B 0xFF), and every other byte as #xx in hex: shifted letters #c1-#da,\n"
        "graphics, control codes, '#' itself (#23), the first dot of a name of\n"
        "dots alone (#2e). Each name shown reaches its own file; NAME~2 is a\n"
        "later file with the very same bytes. Characters that stand for no\n"
        "byte are refused. Extracted host names are the exact names with the\n"
        "kind (.prg, .seq, .usr, .del, .lXX), never '.' or '..', and files are\n"
        "never written outside the destination folder. put reads those names\n"
        "back, and takes PC64 files (.p00, .s00, .u00, .r00) and tape archives\n"
        "(.t64) by the names and kinds they hold.\n"
        "\n"
        "Exit status: 0 success, 1 the handler refused (or an image or host file\n"
        "error), 2 usage error. Errors read:\n"
        "  ombrel: COMMAND NAME: <DOS error text> (<number>)\n");
}

// The caller must have checked info.where; nothing here stops a command from being described for a
// place where it cannot run.
void PrintCommandHelp(const CommandInfo& info, bool inShell) {
    std::printf("Usage: %s%s\n%s\n", inShell ? "" : "ombrel ", Synopsis(info, inShell).c_str(),
                info.summary);
    // Empty details print nothing, not even the blank line; like arguments, they must not be null.
    if (*info.details != '\0') std::printf("\n%s\n", info.details);
}

// RunLine calls this for help without a known shell command, and for a line that holds only
// options with --help among them.
void PrintShellHelp() {
    std::printf("Commands (one per line):\n");
    PrintCommandList(true);
    // RunLine handles help and quit itself before it looks in the table, so they are added by
    // hand, with the same column widths as PrintCommandList to line up.
    std::printf(
        "  %-27s %s\n  %-27s %s\n"
        "A line of options alone (e.g. --on-error=ignore) sets them for the\n"
        "lines that follow.\n",
        "help [COMMAND]", "this text, or a command's help", "quit", "leave the shell");
}

}  // namespace cli
