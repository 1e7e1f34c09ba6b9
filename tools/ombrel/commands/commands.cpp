/*
 * Keeps one constant table in which each row gives a command its argument words, count limits,
 * accepted options, places of use, help text and function, plus the checks that hold an invocation
 * against a row. FindCommand turns a typed word into a row, and CheckInvocation then compares
 * words and options with that row, so the lookup has to come first. Rows with a null function
 * (new, mount, shell) cannot be run through the table and need their own path in the caller.
 * CheckDiskName uses no row. Both checks return their message as text and leave the reporting to
 * the caller.
 */
#include "commands/commands.h"

#include "commands/command_kit.h"

namespace cli {

namespace {

// The table of every command; the code of each is in the file of its family.
const std::vector<CommandInfo> kCommands = {
    {"new", "NAME", "create a blank image and format it with the disk name NAME",
     "Refuses to replace an existing file unless --force. The image is built\n"
     "beside its destination and appears only once it is formatted. As for\n"
     "every command, IMAGE may be a symbolic link: --force replaces the image\n"
     "it names and the link stays.\n"
     "--id XX gives the disk the two-character ID XX (default: yy).",
     1, 1, kOptForce | kOptId, kTopLevel, nullptr},
    {"dir", "", "write the \"$\" listing as the handler serves it",
     "The header line's reverse-video control sequences go only to a terminal.\n"
     "--color=always writes them anywhere, --color=never (or --plain) nowhere;\n"
     "--raw writes the listing byte for byte as \"$\" reads. A reader that\n"
     "closes the pipe early (dir | head -1) ends dir quietly.",
     0, 0, kOptPlain | kOptColor | kOptRaw, kTopLevel | kInShell, CmdDir},
    {"ls", "[PATTERN...]", "list the file names in directory order",
     "-l: one line per file with its entry index (for get --entry), its type\n"
     "(PRG, SEQ, USR, REL, DEL), '<' when locked, '*' when not closed, its\n"
     "size in blocks and in bytes, and its name; '-' where a flag is not set.\n"
     "Names are in the exact form: a-z, A-Z, digits and most punctuation as\n"
     "the handler shows them, every other byte as #xx (shifted letters #c1\n"
     "to #da, '#' itself as #23); later files with the very bytes of an\n"
     "earlier name as NAME~2, NAME~3. Each name shown reaches its file.\n"
     "--json: the same as a JSON array, with \"name\" the handler's reading\n"
     "and \"shown\" the exact name.",
     0, -1, kOptLong | kOptJson, kTopLevel | kInShell, CmdLs},
    {"get", "NAME [DEST]", "copy a file (or those a pattern selects) out of the disk",
     "NAME is in the exact form (as ls shows it). DEST - is standard output;\n"
     "a folder receives the file under its exact name; without DEST it goes\n"
     "to the current folder under that name.\n"
     "An existing host file is replaced only with --force: a regular file in\n"
     "one step (a new file renamed over it, keeping its permissions), a\n"
     "symbolic link by replacing the link itself, never the file it names (as\n"
     "tar does). A device or FIFO named as DEST is written into (a FIFO that\n"
     "nobody reads is refused at once); one met inside a folder is replaced.\n"
     "A block whose read is answered Ignore (--on-error=ignore) reads as zeros:\n"
     "the file keeps what was read and has zeros for that block and the blocks\n"
     "the directory counts after it, a warning names the block, and the exit\n"
     "status is 1.\n"
     "get --entry N [DEST] takes the file in directory entry N (ls -l shows\n"
     "the entries), also one no name reaches because an earlier file has the\n"
     "same name; such a file is read through \"$d64\" (standard error says\n"
     "so) and named NAME~2, NAME~3 as extract names it.",
     0, 2, kOptForce | kOptEntry, kTopLevel | kInShell, CmdGet},
    {"put", "SRC [NAME|SRC...]", "copy host files (- for standard input) onto the disk",
     "NAME (in the exact form, as ls shows names; #xx is any byte) defaults\n"
     "to the base name of SRC, whose kind suffix as extract writes it (.prg,\n"
     ".seq, .usr) gives the kind and is left out of the name. An existing\n"
     "file of that name is replaced, as cp and mv replace (--no-clobber, -n:\n"
     "refused instead), a locked one (shown with '<') only with --force (it\n"
     "stays locked). Names have at most 16 bytes.\n"
     "--type gives the file kind; without it a suffix of NAME or SRC (.prg,\n"
     ".seq, .usr) gives it, else PRG. --locked makes the file locked.\n"
     "A PC64 file (.P00, .S00, .U00; header \"C64File\") gives the name and\n"
     "kind from its header, its data the rest.\n"
     "A tape archive (.t64) puts each file it lists under the name and kind\n"
     "of its entry (its start address first, as a loader gives the file),\n"
     "one after the other as several sources are; NAME renames the file of\n"
     "an archive of one. An end address past the next file's data (or the\n"
     "archive's end) gives the bytes up to there, with a note. An archive\n"
     "whose directory or data lie outside it, or two of whose entries share\n"
     "their data, or whose files the disk has no room for, puts nothing.\n"
     "A file the disk has no room for (free blocks plus those of the file it\n"
     "replaces) is refused with 221 (disk full) and the disk unchanged.\n"
     "A GEOS VLIR file in its exchange form (Convert, .cvt) is laid out as a\n"
     "GEOS file under the name it holds (or NAME); get gives one back in it.\n"
     "A relative file, a PC64 .R00 (record length in its header) or a\n"
     "NAME.lXX as extract writes it (XX the record length in hex), is laid\n"
     "out as one: its records in a chain, side sectors, then the entry. It\n"
     "is refused, the disk unchanged, when the record length is not 1-254,\n"
     "the data is empty or no whole number of records, there is no room, or\n"
     "a file of that name exists; with --type the bytes go in as a plain file.\n"
     "Several files: three or more words, or --each before any number, are\n"
     "each a SRC put under the name its host name gives (extract's names and\n"
     "PC64 headers read back as above), one after the other; a source that\n"
     "fails is reported and the others are still put (exit status 1). Two\n"
     "sources that give the same name: the second is refused.",
     1, -1, kOptForce | kOptType | kOptLocked | kOptNoClobber | kOptEach, kTopLevel | kInShell, CmdPut},
    {"rm", "NAME...", "delete files",
     "A locked file (shown with '<') is deleted only with --force.\n"
     "Patterns: in get, rm, ls and extract '*' stands for the rest of a name\n"
     "and '?' for any one character, as the drive's DOS matches them (rm\n"
     "'*' deletes every file); #3f is a literal '?' and the middle dot a\n"
     "literal star. get of a pattern that selects several files needs a\n"
     "folder (or no DEST: the current folder).", 1, -1, kOptForce,
     kTopLevel | kInShell, CmdRm},
    {"mv", "OLD NEW", "rename a file",
     "NEW follows the rules of put's NAME. An existing file named NEW is\n"
     "replaced, as put replaces one (--no-clobber, -n: refused instead); a\n"
     "locked OLD or NEW only with --force.",
     2, 2, kOptForce | kOptNoClobber, kTopLevel | kInShell, CmdMv},
    {"lock", "NAME...", "lock files (set the locked bit, shown with '<')",
     "A locked file is neither replaced, renamed nor deleted without --force.", 1, -1, kOptForce,
     kTopLevel | kInShell, CmdLock},
    {"unlock", "NAME...", "unlock files (clear the locked bit)", "", 1, -1, kOptForce, kTopLevel | kInShell,
     CmdUnlock},
    {"label", "NAME", "rename the disk", "", 1, 1, kOptForce, kTopLevel | kInShell, CmdLabel},
    {"format", "NAME", "format the disk with the disk name NAME (every file is lost)",
     "A disk that holds files is formatted only with --force.\n"
     "--id XX gives the disk the two-character ID XX (default: yy).",
     1, 1, kOptForce | kOptId, kTopLevel | kInShell, CmdFormat},
    {"compact", "", "compact the directory (drops the slots of deleted files)",
     "Compacting erases every entry that is no file: the slots of deleted\n"
     "files and every DEL entry the listing shows, which on many disks is the\n"
     "directory art (separator lines, logos). With such entries listed it\n"
     "needs --force.",
     0, 0, kOptForce, kTopLevel | kInShell, CmdCompact},
    {"info", "", "volume name, disk ID and state, blocks total, used and free, soft errors",
     "--json: the same as one JSON object.", 0, 0, kOptJson, kTopLevel | kInShell, CmdInfo},
    {"bam", "", "show the block allocation map",
     "One row per track, one mark per sector ('.' free, '*' used), the free\n"
     "count of each track and the free blocks in all.",
     0, 0, 0, kTopLevel | kInShell, CmdBam},
    {"extract", "[DIR [PATTERN...]]", "copy every file (or those patterns select) into DIR (default: .)",
     "Files get their exact names with the kind as a suffix (.prg, .seq,\n"
     ".usr, .del, .lXX for a relative file of record length XX in hex), which\n"
     "put reads back; --bare leaves the kind out; --pc64 writes PC64 files\n"
     "(NAME.p00, .s00, .u00, .r00 with the name and kind in the header), which\n"
     "put reads back too. One line per file written.\n"
     "Existing host files are replaced only with --force, as get replaces them\n"
     "inside a folder: a symbolic link, FIFO or device there is replaced\n"
     "itself, never written through, so nothing is written outside DIR. A\n"
     "later file with the very name of an earlier one is read through \"$d64\"\n"
     "and written as NAME~2, NAME~3; standard error says so.",
     0, -1, kOptForce | kOptBare | kOptPc64, kTopLevel | kInShell, CmdExtract},
    {"export", "DEST", "write the whole disk (\"$d64\") to a host file (- for standard output)",
     "An existing DEST is replaced only with --force, as get replaces it.", 1, 1, kOptForce, kTopLevel | kInShell, CmdExport},
    {"check", "", "check the disk's consistency, read through \"$d64\"",
     "Prints each problem (chains that break, loop or share blocks, block\n"
     "counts, blocks of files or the directory marked free, free counts) and\n"
     "the used blocks no file owns; exit status 1 when there are problems.\n"
     "Free counts are those the handler corrected when the disk went in.\n"
     "--json: {\"consistent\": ..., \"problems\": [...], \"unowned\": N}.",
     0, 0, kOptJson, kTopLevel | kInShell, CmdCheck},
    {"validate", "", "repair the disk: rebuild the BAM from the directory and the files' chains",
     "Frees leaked blocks, marks used what files hold, corrects block counts\n"
     "and drops exact duplicate entries, printing every change; --dry-run\n"
     "prints them without writing. Files that share blocks are named and left\n"
     "alone unless --force, which keeps each block for its first file. Unclosed\n"
     "files are kept. Works through \"$d64\"; exit status 1 when problems stay.",
     0, 0, kOptForce | kOptDryRun, kTopLevel | kInShell, CmdValidate},
    {"import", "SRC", "replace the whole disk with a 174848-byte host image",
     "All or nothing: when a block cannot be written, the blocks already\n"
     "written are put back as they were; should that fail too, the message\n"
     "says which blocks hold the new disk and which the old one. The disk is\n"
     "emptied first and 18/1 written last, so that one stopped at any point\n"
     "lists the old disk's files, none, or the new disk's. A 175531-byte\n"
     "image gives its 683 blocks (its error bytes are said, not imported).\n"
     "An image that is no 1541 DOS disk (no BAM, another DOS version) is\n"
     "refused unless --force.",
     1, 1, kOptForce, kTopLevel | kInShell, CmdImport},
    {"mount", "DIR", "mount the disk as a Linux folder",
     "-f keeps the mount in the foreground (Ctrl-C ends it). Unmount with\n"
     "umount DIR or fusermount3 -u DIR; the changes reach the image then.\n"
     "The special files $, $d64 and $opt are reachable by name, not listed.\n"
     "Later files with the name of an earlier one (or of a special file)\n"
     "show as NAME~2, NAME~3 (read-only). chmod, chown and touch succeed and change nothing.\n"
     "A new file named *.seq or *.usr is a SEQ or USR file, others PRG.",
     1, 1, 0, kTopLevel, nullptr},
    {"shell", "", "read commands, one per line, from standard input",
     "Each line is a command without IMAGE, or insert FILE, eject,\n"
     "protect on|off, help, quit. A prompt and line editing when standard\n"
     "input is a terminal.",
     0, 0, 0, kTopLevel, nullptr},
    {"insert", "FILE", "put another image into the drive (--read-only: write-protected)", "", 1, 1,
     kOptReadOnly, kInShell, CmdInsert},
    {"eject", "", "take the image out of the drive, its changes written first", "", 0, 0, 0,
     kInShell, CmdEject},
    {"protect", "on|off", "switch the medium's write protection", "", 1, 1, 0, kInShell,
     CmdProtect},
};

}  // namespace

// Hands out the table itself, not a copy. It is const and lives until the program ends, so
// references and pointers into it stay good. It is built during static initialization, so an
// initializer of a global in another source file must not call this.
const std::vector<CommandInfo>& Commands() { return kCommands; }

// Runs its tests in order and returns the text for the first that fails, without the command's
// name, which CmdLabel and CmdFormat add through ReportUsage. The name is expected in the
// handler's character set, as DiskNameArg delivers it, because the messages turn it back with
// Shown. Nothing is written here, so callers can refuse a name before they touch the disk.
std::string CheckDiskName(const std::string& name) {
    // An empty name has to be caught by itself: it holds no forbidden character and is not too
    // long, so the next two tests would let it through.
    if (name.empty()) return "the disk name is empty";
    // find_first_of treats its argument as a set of characters, not as a sequence, so "A:B" and
    // "A/B" are each refused, wherever in the name the character stands.
    if (name.find_first_of(":/") != std::string::npos) return "a disk name holds no ':' or '/'";
    // A name of exactly kMaxDiskName bytes passes. The size is that of the string as passed in,
    // which for label and format is the converted name, not the typed one. The 16 in the message
    // is written out, so it has to be changed together with the constant.
    if (name.size() > kMaxDiskName) return '"' + Shown(name) + "\" is longer than 16 characters";
    // The disk would keep another name than the one asked for.
    if (!SurvivesTheDisk(name)) {
        // The name is shown in the terminal's character set, since the bytes held here are the
        // handler's. The single quote character can start the expression only because Shown
        // returns a std::string; added to a plain literal it would be pointer arithmetic.
        return '"' + Shown(name) + "\" would read back as another name on the disk "
               "(* ` { | } ~, control characters and letters outside ASCII change)";
    }
    // The empty string is the sign of success. CmdFormat depends on it: it goes on to look at the
    // disk ID only while this result is empty.
    return "";
}

// A linear search for the exact spelling, upper and lower case being different. A row is found
// wherever its command may be used: "insert" is found although it carries only kInShell, so the
// caller has to test the row's where bits itself.
const CommandInfo* FindCommand(const std::string& name) {
    // The loop variable must stay a reference, because its address is returned. With a copy the
    // pointer would dangle as soon as the function ends.
    for (const CommandInfo& info : kCommands) {
        // name is a std::string, so this compares characters; with two char pointers it would
        // compare addresses.
        if (name == info.name) return &info;
    }
    // An unknown word gives null. CheckInvocation takes a reference to the row, so a caller has to
    // test the pointer before it dereferences it.
    return nullptr;
}

// Tests for too few words, then too many, then options the command does not take, and returns at
// the first failure, so the user sees one message at a time. What the words and option values say
// is not looked at, nor whether the command may be used in the place it was typed.
std::string CheckInvocation(const CommandInfo& info, const std::vector<std::string>& args,
                            const Options& options) {
    // Made signed because maxArgs can be -1. Compared as size_t, that -1 would turn into the
    // largest value.
    int count = static_cast<int>(args.size());
    // With only OLD given to mv, the count 1 is below its minimum of 2 and the message reads:
    // missing arguments: mv OLD NEW. The minimum of get is 0, since --entry can stand in for NAME,
    // so a bare get passes this test.
    if (count < info.minArgs) return std::string("missing arguments: ") + info.name + " " + info.arguments;
    // The sign test has to be there, as a limit of -1 means any number and every count is greater
    // than -1. Past this line count exceeds maxArgs, which makes args[maxArgs] a valid index and
    // the first word left over.
    if (info.maxArgs >= 0 && count > info.maxArgs) {
        // Name the first word that is left over, so that a second image or
        // a misspelt option does not read as a bare "too many".
        std::string extra = "\"" + args[static_cast<size_t>(info.maxArgs)] + "\"";
        // Commands without words of their own get a message about the image. For "compact a.d64
        // b.d64", args holds only "b.d64", so index 0 is the surplus word and is named as one
        // image too many.
        if (info.maxArgs == 0) {
            return std::string(info.name) + " takes only IMAGE, one image at a time: " + extra +
                   " is one word too many";
        }
        // With OLD, NEW and X given to mv, the limit is 2 and args[2] is X, so the usage line is
        // followed by "X" as the word too many. Further surplus words are not mentioned.
        return std::string(info.name) + " IMAGE " + info.arguments + ": " + extra +
               " is one word too many";
    }
    // Pairs an option's bit with its spelling: the table row and options.given hold only bits,
    // while the message has to name the option as the user types it.
    struct Named {
        unsigned bit;
        const char* name;
    };
    // The order of this list decides which option is named when several do not apply: with --force
    // and --json both given to bam, the message is about --force. Only the bits listed here are
    // compared.
    for (Named option : {Named{kOptForce, "--force"}, Named{kOptPlain, "--plain"},
                         Named{kOptLong, "-l"}, Named{kOptDryRun, "--dry-run"},
                         Named{kOptJson, "--json"}, Named{kOptEntry, "--entry"},
                         Named{kOptType, "--type"}, Named{kOptId, "--id"},
                         Named{kOptColor, "--color"}, Named{kOptRaw, "--raw"},
                         Named{kOptLocked, "--locked"}, Named{kOptBare, "--bare"},
                         Named{kOptPc64, "--pc64"}, Named{kOptNoClobber, "--no-clobber"}}) {
        // Refused only when the bit is given and the row lacks it. For bam, whose options are 0, a
        // given --json yields "--json does not apply to bam"; for ls, whose row has kOptJson, the
        // same option passes.
        if ((options.given & option.bit) && !(info.options & option.bit)) {
            return std::string(option.name) + " does not apply to " + info.name;
        }
    }
    // Success means that the number of words and the options compared above fit the row. Values
    // are left to the commands: CmdFormat, for one, checks the text of --id with CheckDiskId.
    return "";
}

}  // namespace cli
