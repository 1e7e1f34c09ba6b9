/*
 * Implements the subcommands of a command-line tool that works on a 174848-byte disk image through
 * a DOS handler. A table ties a command's name to its help text, argument limits, accepted options
 * and, for most, the function that runs it; lookup and argument checking read the same table. The
 * command functions share the session in their Context: they ask its Dos() client for the work,
 * call MarkChanged() after altering the disk, and call Flush() before reading "$" or "$d64".
 * Failures are reported where they occur and travel back as a Status, kUsage for bad arguments and
 * kRefused for work that failed.
 */
#include "commands.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "disk_io.h"
#include "format/format.h"
#include "host/client.h"
#include "host_files.h"
#include "tools/checker/d64_check.h"

namespace cli {

namespace {

// 683 blocks of 256 bytes make 174848, the one size CmdImport accepts. The text of its refusal
// spells the number out, so the two must change together.
constexpr long kDiskImageSize = 683 * 256;
// Tracks 1 to 17 have 21 sectors each, and 17 * 21 = 357 blocks lie before track 18, which puts
// the BAM at byte 91392.
constexpr SIPTR kBamOffset = 357 * 256;  // track 18 sector 0 in "$d64"
// CmdBam reads four bytes per track at 4 * track, so track 35 ends at byte 143, well inside the
// 256-byte sector it fetches.
constexpr int kTracks = 35;

// ---- Shared pieces -------------------------------------------------------------------

// Reports a failed disk operation on name; kRefused.
Status Refused(const Context& context, const std::string& name, const DiskResult& result) {
    // A zero error means that there is no DOS code to translate, and the message then has to carry
    // the explanation.
    if (result.error != 0) {
        ReportDosError(context.command, name, result.error);
    } else {
        Report(context.command, name, result.message);
    }
    return kRefused;
}

// Fetches the error code itself, so it must run before another call on the client can replace the
// code of the one that failed.
Status RefusedBy(const Context& context, const std::string& name) {
    DiskResult result;
    result.error = static_cast<LONG>(context.session.Dos().LastError());
    // Without this text a failure with code 0 would be reported with an empty message.
    if (result.error == 0) result.message = "the handler refused without saying why";
    return Refused(context, name, result);
}

// A session step (restart, drive change) that did not work.
Status SessionFailed(const Context& context, const std::string& name, const std::string& message) {
    Report(context.command, name, message);
    return kRefused;
}

Status WriteOut(const Context& context, const std::string& path, const std::vector<uint8_t>& data) {
    // The force option goes along unchanged and an empty string means success. The "-" test below
    // only picks a readable name for the report.
    std::string error = WriteHostFile(path, data, context.options.force);
    if (!error.empty()) {
        Report(context.command, path == "-" ? "standard output" : path, error);
        return kRefused;
    }
    return kOk;
}

// Writes by length, so zero bytes in a listing do not cut it short and percent signs are not taken
// as formats.
void PrintText(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// The name proper of a DOS name: after the last ':'.
std::string NamePart(const std::string& name) {
    size_t colon = name.rfind(':');
    // "a:b:c" gives "c", a name without a colon comes back whole, and "disk:" gives "", which
    // CheckFileName turns down.
    return colon == std::string::npos ? name : name.substr(colon + 1);
}

// Compares without regard to case or to a prefix, so "x:$D64" counts as special too.
bool IsSpecialName(const std::string& name) {
    std::string part = NamePart(name);
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char above 127 can have.
    for (char& c : part) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return part == "$" || part == "$d64" || part == "$opt";
}

// "" or why name cannot be a file name on the disk.
std::string CheckFileName(const std::string& name) {
    std::string part = NamePart(name);
    if (part.empty()) return "the file name is empty";
    // Only the part after the colon counts towards the limit: 16 characters pass, 17 do not.
    if (part.size() > kMaxDiskName) return "\"" + part + "\" is longer than 16 characters";
    return "";
}

// Whether the disk's character set gives the name back as it went in. A
// file created under a name that comes back different cannot be found by
// that name, and the handler would answer its creation with "not found"
// after the entry was made.
bool SurvivesTheDisk(const std::string& name) {
    // The disk field has no room for a terminator, while the buffer for the way back has one byte
    // more for it. A name longer than kMaxDiskName can never compare equal, so CmdPut checks the
    // length first to give the right reason.
    UBYTE field[kMaxDiskName];
    char back[kMaxDiskName + 1];
    ombrel::asciito64(field, name.c_str(), kMaxDiskName);
    ombrel::copy64name(back, field, kMaxDiskName);
    return name == back;
}

// ---- Commands -----------------------------------------------------------------------

Status CmdDir(Context& context) {
    // Pending changes are written back before the listing is read, and a failed write-back ends
    // the command with nothing printed.
    std::string flushed = context.session.Flush();
    if (!flushed.empty()) return SessionFailed(context, "$", flushed);
    std::vector<uint8_t> data;
    DiskResult read = ReadDiskFile(context.session.Dos(), "$", &data);
    if (!read.ok()) return Refused(context, "$", read);
    std::string text(data.begin(), data.end());
    if (context.options.plain) {
        for (const char* sequence : {"\x1b[7m", "\x1b[0m"}) {
            // The search starts from the front after each removal and ends because the text
            // shrinks by four bytes every time. The first sequence switches reverse video on, the
            // second resets it.
            for (size_t at; (at = text.find(sequence)) != std::string::npos;) {
                text.erase(at, std::strlen(sequence));
            }
        }
    }
    PrintText(text);
    return kOk;
}

Status CmdLs(Context& context) {
    std::vector<DiskEntry> entries;
    DiskResult listed = ListDirectory(context.session.Dos(), &entries);
    // The name is empty because the failure concerns the disk as a whole and not one file.
    if (!listed.ok()) return Refused(context, "", listed);
    for (const DiskEntry& entry : entries) {
        if (context.options.longList) {
            std::printf("%s\t%ld\t%ld\n", entry.name.c_str(), static_cast<long>(entry.size),
                        static_cast<long>(entry.blocks));
        } else {
            std::printf("%s\n", entry.name.c_str());
        }
    }
    return kOk;
}

Status CmdGet(Context& context) {
    const std::string& name = context.args[0];
    std::string dest = context.args.size() > 1 ? context.args[1] : "";
    std::vector<uint8_t> data;
    std::string diskName;
    // The whole file is in memory before the host side is touched, so a failed read leaves an
    // existing host file alone. diskName receives the name that the default destinations below are
    // built from, in place of the one typed.
    DiskResult read = ReadDiskFile(context.session.Dos(), name, &data, &diskName);
    if (!read.ok()) return Refused(context, name, read);
    std::string path = dest;
    if (dest.empty()) {
        path = SafeHostName(diskName);
    } else if (dest != "-" && IsDirectory(dest)) {
        path = JoinPath(dest, SafeHostName(diskName));
    }
    return WriteOut(context, path, data);
}

Status CmdPut(Context& context) {
    const std::string& source = context.args[0];
    // In the shell, reading the source from standard input would swallow the command lines that
    // follow.
    if (source == "-" && context.inShell) {
        ReportUsage(context.command, "standard input holds the shell's commands");
        return kUsage;
    }
    // Standard input has no base name from which a disk name could be derived.
    if (source == "-" && context.args.size() < 2) {
        ReportUsage(context.command, "a file read from standard input needs a NAME");
        return kUsage;
    }
    std::string name = context.args.size() > 1 ? context.args[1] : BaseName(source);
    std::string bad = CheckFileName(name);
    if (!bad.empty()) {
        ReportUsage(context.command, bad);
        return kUsage;
    }
    // Only the part after the colon is put through the character set. The length check has to come
    // first, or an overlong name would be blamed on its characters.
    if (!SurvivesTheDisk(NamePart(name))) {
        ReportUsage(context.command, "\"" + name +
                                         "\" would read back as another name on the disk "
                                         "(* : ` { | } ~ and control characters change)");
        return kUsage;
    }
    // Writing to "$d64" would overwrite the disk image itself, so these names are stopped before
    // the source is even read.
    if (IsSpecialName(name)) {
        ReportUsage(context.command, "\"" + name + "\" is a special file (import writes the whole disk)");
        return kUsage;
    }
    std::vector<uint8_t> data;
    // The source is read completely before the disk file is opened for output, since opening it
    // replaces an existing file of that name. An unreadable source thus costs nothing on the disk.
    std::string error = ReadHostFile(source, &data);
    if (!error.empty()) {
        Report(context.command, source == "-" ? "standard input" : source, error);
        return kRefused;
    }
    size_t written = 0;
    bool opened = false;
    DiskResult result =
        WriteDiskFile(context.session.Dos(), name, ACTION_FINDOUTPUT, data, &written, &opened);
    // Marked even when the write failed, because a partial file may already have altered the disk.
    context.session.MarkChanged();
    if (result.ok()) return kOk;
    Status status = Refused(context, name, result);
    // The second message is only for a file that was opened, and is held back for a
    // write-protected disk. A 1000-byte source that stops after 300 is reported as "300 of 1000
    // bytes".
    if (opened && result.error != ERROR_DISK_WRITE_PROTECTED) {
        Report(context.command, name,
               "the partly written file stays on the disk with " + std::to_string(written) + " of " +
                   std::to_string(data.size()) + " bytes");
    }
    return status;
}

Status CmdRm(Context& context) {
    Status status = kOk;
    for (const std::string& name : context.args) {
        // Checked between files, so a deletion is not cut in half; names already handled stay
        // deleted.
        if (Interrupted()) {
            Report(context.command, name, "interrupted");
            return Worse(status, kRefused);
        }
        if (context.session.Dos().Delete(name)) {
            context.session.MarkChanged();
        } else {
            // A name that fails does not stop the loop. Its status is folded in with Worse, so the
            // names after it still get their turn.
            status = Worse(status, RefusedBy(context, name));
        }
    }
    return status;
}

Status CmdMv(Context& context) {
    const std::string& from = context.args[0];
    const std::string& to = context.args[1];
    // Only the new name is checked here. The old one is left to the handler, whose refusal is
    // reported under that old name.
    std::string bad = CheckFileName(to);
    if (!bad.empty()) {
        ReportUsage(context.command, bad);
        return kUsage;
    }
    if (!context.session.Dos().Rename(from, to)) return RefusedBy(context, from);
    context.session.MarkChanged();
    return kOk;
}

Status CmdLabel(Context& context) {
    const std::string& name = context.args[0];
    // Disk names follow a stricter rule than file names: a ':' or '/' is refused outright, where
    // CheckFileName just skips past the colon.
    std::string bad = CheckDiskName(name);
    if (!bad.empty()) {
        ReportUsage(context.command, bad);
        return kUsage;
    }
    if (!context.session.Dos().Relabel(name)) return RefusedBy(context, name);
    context.session.MarkChanged();
    return kOk;
}

// Inhibit, format, release; the release mounts the fresh disk.
Status FormatDisk(Context& context, const std::string& name) {
    host::DosClient& dos = context.session.Dos();
    // If the handler does not let go of the disk, nothing has been changed yet, so there is
    // nothing to release or mark.
    if (!dos.Inhibit(true)) return RefusedBy(context, name);
    bool formatted = dos.Format(name);
    // Saved now because the Inhibit call below can replace the client's last error.
    SIPTR formatError = dos.LastError();
    // Released whether or not formatting worked, otherwise a failed format would leave the disk
    // inhibited for the commands that follow.
    bool released = dos.Inhibit(false);
    // Marked before the outcome is looked at, as a format that failed midway may have written
    // something.
    context.session.MarkChanged();
    if (!formatted) {
        DiskResult result;
        result.error = static_cast<LONG>(formatError);
        if (result.error == 0) result.message = "the handler refused without saying why";
        return Refused(context, name, result);
    }
    // Here the last error does belong to the failed release, so RefusedBy can fetch it. A format
    // error was dealt with above and takes precedence.
    if (!released) return RefusedBy(context, name);
    return kOk;
}

Status CmdFormat(Context& context) {
    const std::string& name = context.args[0];
    // The name is checked before the disk is inhibited, so a bad one is refused while the old
    // contents are still intact.
    std::string bad = CheckDiskName(name);
    if (!bad.empty()) {
        ReportUsage(context.command, bad);
        return kUsage;
    }
    return FormatDisk(context, name);
}

Status CmdCompact(Context& context) {
    // Looking "$opt" up compacts the directory.
    host::DosClient& dos = context.session.Dos();
    // The lock itself is of no use once the lookup has done its work, but it has to be given back.
    // Zero means that the lookup failed.
    BPTR lock = dos.Lock("$opt", SHARED_LOCK);
    if (lock == 0) return RefusedBy(context, "$opt");
    dos.UnLock(lock);
    context.session.MarkChanged();
    return kOk;
}

const char* DiskStateText(LONG state) {
    switch (state) {
        case ID_WRITE_PROTECTED: return "write-protected";
        // AmigaDOS uses this state for a volume still being validated; here it is shown as
        // read-only, apart from the write protection of the medium.
        case ID_VALIDATING: return "read-only";
        case ID_VALIDATED: return "read-write";
        default: return "unknown";
    }
}

Status CmdInfo(Context& context) {
    host::DosClient& dos = context.session.Dos();
    std::string volume;
    // Asked first, so that a failure returns before the InfoData below is allocated.
    DiskResult named = VolumeName(dos, &volume);
    if (!named.ok()) return Refused(context, "", named);
    // The block belongs to this function until Free, which both outcomes reach because a failed
    // DiskInfo only skips the printing.
    InfoData* info = host::DosClient::NewInfo();
    bool ok = dos.DiskInfo(info);
    if (ok) {
        long total = info->id_NumBlocks;
        long used = info->id_NumBlocksUsed;
        std::printf("volume: %s\n", volume.c_str());
        std::printf("disk state: %s\n", DiskStateText(info->id_DiskState));
        std::printf("blocks total: %ld\n", total);
        std::printf("blocks used: %ld\n", used);
        std::printf("blocks free: %ld\n", total - used);
        std::printf("bytes per block: %ld\n", static_cast<long>(info->id_BytesPerBlock));
        std::printf("soft errors: %ld\n", static_cast<long>(info->id_NumSoftErrors));
    }
    host::DosClient::Free(info);
    return ok ? kOk : RefusedBy(context, volume);
}

Status CmdBam(Context& context) {
    // Brings the disk up to date first, so that the map includes changes still waiting to be
    // written.
    std::string flushed = context.session.Flush();
    if (!flushed.empty()) return SessionFailed(context, "$d64", flushed);
    std::vector<uint8_t> bam;
    DiskResult read = ReadDiskRange(context.session.Dos(), "$d64", kBamOffset, 256, &bam);
    if (!read.ok()) return Refused(context, "$d64", read);
    std::printf("track free  sectors\n");
    long freeOutside18 = 0;
    for (int track = 1; track <= kTracks; ++track) {
        // An entry is four bytes, a free count and then three bytes of sector bits. Track 1 starts
        // at byte 4 and track 18 at byte 72.
        const uint8_t* entry = &bam[4 * track];
        std::string marks;
        // The row length follows the track, since outer tracks hold more sectors: 21 on track 1,
        // but 17 on track 35.
        for (int sector = 0; sector < ombrel::SectorsOnTrack(static_cast<UBYTE>(track)); ++sector) {
            // A set bit means free, lowest bit first. Sector 10 is bit 2 of entry[2], from 1 + 10
            // / 8 and 10 % 8.
            bool isFree = entry[1 + sector / 8] & (1u << (sector % 8));
            marks += isFree ? '.' : '*';
        }
        std::printf("%5d %4d  %s\n", track, entry[0], marks.c_str());
        // Track 18 holds the BAM and the directory, so it is kept out of the total and printed
        // separately. The sum uses the stored counts, not the marks, so a disagreement between the
        // two remains visible.
        if (track != 18) freeOutside18 += entry[0];
    }
    std::printf("%ld blocks free (tracks 1-17 and 19-35), %d on track 18\n", freeOutside18,
                bam[4 * 18]);
    return kOk;
}

// Makes the folder when it is not there yet (one level).
std::string EnsureFolder(const std::string& folder) {
    if (IsDirectory(folder)) return "";
    // mkdir creates only the last component, so a missing parent folder comes back as an error
    // text. The umask narrows the 0777 mode.
    if (::mkdir(folder.c_str(), 0777) != 0) return std::strerror(errno);
    return "";
}

Status CmdExtract(Context& context) {
    std::string folder = context.args.empty() ? "." : context.args[0];
    std::string made = EnsureFolder(folder);
    if (!made.empty()) {
        Report(context.command, folder, made);
        return kRefused;
    }
    host::DosClient& dos = context.session.Dos();
    std::vector<DiskEntry> entries;
    // The list is complete before the first file is copied, so a directory that cannot be read
    // produces no files at all.
    DiskResult listed = ListDirectory(dos, &entries);
    if (!listed.ok()) return Refused(context, "", listed);
    Status status = kOk;
    // Holds the lower-cased names met so far. It grows before a file is read, so a name whose
    // first file failed still counts as seen.
    std::set<std::string> seen;
    for (const DiskEntry& entry : entries) {
        if (Interrupted()) {
            Report(context.command, entry.name, "interrupted");
            return Worse(status, kRefused);
        }
        // Names are found case-blind on the disk, so a second file of the
        // same name cannot be reached by its name.
        std::string key = entry.name;
        // "Readme" and "README" both become "readme". The second is skipped because reading it by
        // name would fetch the first file's data again.
        for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (!seen.insert(key).second) {
            Report(context.command, entry.name,
                   "skipped: an earlier file has the same name, which is the one the name reaches");
            status = Worse(status, kRefused);
            continue;
        }
        std::vector<uint8_t> data;
        DiskResult read = ReadDiskFile(dos, entry.name, &data);
        // An unreadable file is reported and the rest are still copied; the final status keeps
        // track of the failure.
        if (!read.ok()) {
            status = Worse(status, Refused(context, entry.name, read));
            continue;
        }
        std::string path = JoinPath(folder, SafeHostName(entry.name));
        Status written = WriteOut(context, path, data);
        // Printed only after a successful write, so the output lists just the files that reached
        // the host.
        if (written == kOk) std::printf("%s\n", path.c_str());
        status = Worse(status, written);
    }
    return status;
}

Status CmdExport(Context& context) {
    std::string flushed = context.session.Flush();
    if (!flushed.empty()) return SessionFailed(context, "$d64", flushed);
    std::vector<uint8_t> image;
    // The image is read whole before WriteOut opens the destination, so a read error cannot leave
    // a truncated export behind.
    DiskResult read = ReadDiskFile(context.session.Dos(), "$d64", &image);
    if (!read.ok()) return Refused(context, "$d64", read);
    return WriteOut(context, context.args[0], image);
}

// Reads the disk through "$d64", as any program would, and checks it. The
// BAM is the one the handler serves: it corrected free counts and bits for
// missing sectors when the disk went in.
Status CmdCheck(Context& context) {
    // The check should judge the disk with its pending changes included, hence the write-back
    // first.
    std::string flushed = context.session.Flush();
    if (!flushed.empty()) return SessionFailed(context, "$d64", flushed);
    std::vector<uint8_t> image;
    DiskResult read = ReadDiskFile(context.session.Dos(), "$d64", &image);
    if (!read.ok()) return Refused(context, "$d64", read);
    d64check::Report report = d64check::Check(image);
    for (const std::string& problem : report.problems) std::printf("%s\n", problem.c_str());
    if (report.ok()) {
        std::printf("consistent\n");
    } else {
        std::printf("%zu problem%s\n", report.problems.size(), report.problems.size() == 1 ? "" : "s");
    }
    // The unowned count is printed after either verdict and is information only; report.ok() alone
    // decides the status.
    std::printf("%d used block%s owned by nothing\n", report.unowned, report.unowned == 1 ? "" : "s");
    return report.ok() ? kOk : kRefused;
}

Status CmdImport(Context& context) {
    const std::string& source = context.args[0];
    if (source == "-" && context.inShell) {
        ReportUsage(context.command, "standard input holds the shell's commands");
        return kUsage;
    }
    std::vector<uint8_t> image;
    std::string error = ReadHostFile(source, &image);
    if (!error.empty()) {
        Report(context.command, source, error);
        return kRefused;
    }
    // The match must be exact and is tested before the disk is touched. An image with 683 error
    // bytes appended, 175531 in all, is refused.
    if (static_cast<long>(image.size()) != kDiskImageSize) {
        Report(context.command, source,
               "not a disk image: " + std::to_string(image.size()) + " bytes, not 174848");
        return kRefused;
    }
    // Changes still waiting for their write-back would land on top of the
    // new image: write them first, and afterwards start a handler that reads
    // the disk afresh.
    std::string flushed = context.session.Flush();
    if (!flushed.empty()) return SessionFailed(context, "$d64", flushed);
    size_t written = 0;
    bool opened = false;
    // Opens "$d64" for update and writes over the contents in place, where CmdPut uses
    // ACTION_FINDOUTPUT to start a file anew.
    DiskResult result =
        WriteDiskFile(context.session.Dos(), "$d64", ACTION_FINDUPDATE, image, &written, &opened);
    // Restarted before the result is examined, because even a failed write may have replaced part
    // of the disk under the running handler. The write error is then reported ahead of a restart
    // error.
    std::string restarted = context.session.Restart();
    if (!result.ok()) return Refused(context, "$d64", result);
    if (!restarted.empty()) return SessionFailed(context, "$d64", restarted);
    return kOk;
}

Status CmdInsert(Context& context) {
    const std::string& image = context.args[0];
    // As with the other session steps, an empty string means success and other text is the reason
    // to report.
    std::string error = context.session.Insert(image, context.options.readOnly);
    if (!error.empty()) return SessionFailed(context, image, error);
    return kOk;
}

Status CmdEject(Context& context) {
    std::string error = context.session.Eject();
    if (!error.empty()) return SessionFailed(context, "", error);
    return kOk;
}

Status CmdProtect(Context& context) {
    const std::string& setting = context.args[0];
    // Only these exact lower-case words pass, so "ON" is a usage error. After this test, comparing
    // with "on" is enough to tell the two apart.
    if (setting != "on" && setting != "off") {
        ReportUsage(context.command, "protect takes on or off");
        return kUsage;
    }
    std::string error = context.session.Protect(setting == "on");
    if (!error.empty()) return SessionFailed(context, setting, error);
    return kOk;
}

// The numbers in an entry are the least and the most arguments, with -1 for no upper limit,
// followed by the accepted options and the places where the command is available. The functions
// index args without checking, so a minimum must cover what its function reads: CmdMv uses args[1]
// and needs 2. Entries with nullptr (new, mount, shell) have no function here, so a caller must
// test the pointer before calling it.
const std::vector<CommandInfo> kCommands = {
    {"new", "NAME", "create a blank image and format it with the disk name NAME",
     "Refuses to replace an existing file unless --force. The image is built\n"
     "beside its destination and appears only once it is formatted.",
     1, 1, kOptForce, kTopLevel, nullptr},
    {"dir", "", "write the \"$\" listing as the handler serves it",
     "--plain drops the reverse-video control sequences and nothing else.", 0, 0, kOptPlain,
     kTopLevel | kInShell, CmdDir},
    {"ls", "", "list the file names in directory order",
     "-l adds, tab-separated, the size in bytes and in blocks.", 0, 0, kOptLong,
     kTopLevel | kInShell, CmdLs},
    {"get", "NAME [DEST]", "copy a file out of the disk",
     "DEST - is standard output; a folder receives the file under its safe\n"
     "host name; without DEST it goes to the current folder under that name.\n"
     "An existing host file is replaced only with --force.",
     1, 2, kOptForce, kTopLevel | kInShell, CmdGet},
    {"put", "SRC [NAME]", "copy a host file (- for standard input) onto the disk",
     "NAME defaults to the base name of SRC; an existing file of that name is\n"
     "replaced. Names have at most 16 characters; names the disk would give\n"
     "back changed (with * : ` { | } ~ or control characters) are refused.\n"
     "A file larger than the free space fails with 221 (disk full) and stays\n"
     "on the disk as far as it was written.",
     1, 2, 0, kTopLevel | kInShell, CmdPut},
    {"rm", "NAME...", "delete files", "", 1, -1, 0, kTopLevel | kInShell, CmdRm},
    {"mv", "OLD NEW", "rename a file", "", 2, 2, 0, kTopLevel | kInShell, CmdMv},
    {"label", "NAME", "rename the disk", "", 1, 1, 0, kTopLevel | kInShell, CmdLabel},
    {"format", "NAME", "format the disk with the disk name NAME (every file is lost)", "", 1, 1,
     0, kTopLevel | kInShell, CmdFormat},
    {"compact", "", "compact the directory (drops the slots of deleted files)", "", 0, 0, 0,
     kTopLevel | kInShell, CmdCompact},
    {"info", "", "volume name, disk state, blocks total, used and free, soft errors", "", 0, 0, 0,
     kTopLevel | kInShell, CmdInfo},
    {"bam", "", "show the block allocation map",
     "One row per track, one mark per sector ('.' free, '*' used), the free\n"
     "count of each track and the free blocks in all.",
     0, 0, 0, kTopLevel | kInShell, CmdBam},
    {"extract", "[DIR]", "copy every file into DIR (default: the current folder)",
     "Files get their safe host names; one line per file written. Existing\n"
     "host files are replaced only with --force.",
     0, 1, kOptForce, kTopLevel | kInShell, CmdExtract},
    {"export", "DEST", "write the whole disk (\"$d64\") to a host file (- for standard output)",
     "", 1, 1, kOptForce, kTopLevel | kInShell, CmdExport},
    {"check", "", "check the disk's consistency, read through \"$d64\"",
     "Prints each problem (chains that break, loop or share blocks, block\n"
     "counts, blocks of files or the directory marked free, free counts) and\n"
     "the used blocks no file owns; exit status 1 when there are problems.\n"
     "Free counts are those the handler corrected when the disk went in.",
     0, 0, 0, kTopLevel | kInShell, CmdCheck},
    {"import", "SRC", "replace the whole disk with a 174848-byte host image", "", 1, 1, 0,
     kTopLevel | kInShell, CmdImport},
    {"mount", "DIR", "mount the disk as a Linux folder",
     "-f keeps the mount in the foreground (Ctrl-C ends it). Unmount with\n"
     "umount DIR or fusermount3 -u DIR; the changes reach the image then.\n"
     "The special files $, $d64 and $opt are reachable by name, not listed.",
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

// The table is built during static initialisation, so other static initialisers must not rely on
// it being filled.
const std::vector<CommandInfo>& Commands() { return kCommands; }

std::string CheckDiskName(const std::string& name) {
    if (name.empty()) return "the disk name is empty";
    // In a DOS path ':' ends the volume name and '/' separates folders, so a disk name containing
    // either could not be addressed.
    if (name.find_first_of(":/") != std::string::npos) return "a disk name holds no ':' or '/'";
    if (name.size() > kMaxDiskName) return "\"" + name + "\" is longer than 16 characters";
    return "";
}

// The match is exact and case-sensitive, and an unknown name gives nullptr. The pointer leads into
// the constant table and stays valid while the program runs.
const CommandInfo* FindCommand(const std::string& name) {
    for (const CommandInfo& info : kCommands) {
        if (name == info.name) return &info;
    }
    return nullptr;
}

// Returns "" when the call fits the table entry, otherwise the first objection, with argument
// counts tested before options. It has to pass before a command function runs, as those rely on
// the minimum count.
std::string CheckInvocation(const CommandInfo& info, const std::vector<std::string>& args,
                            const Options& options) {
    int count = static_cast<int>(args.size());
    if (count < info.minArgs) return std::string("missing arguments: ") + info.name + " " + info.arguments;
    // A negative maximum switches the upper limit off, which is how rm takes a list of names of
    // arbitrary length.
    if (info.maxArgs >= 0 && count > info.maxArgs) {
        return "too many arguments: " + std::string(info.name) + " " + info.arguments;
    }
    struct Named {
        unsigned bit;
        const char* name;
    };
    for (Named option : {Named{kOptForce, "--force"}, Named{kOptPlain, "--plain"},
                         Named{kOptLong, "-l"}}) {
        // Objects to an option that was given but is missing from the entry's set. "ls --plain"
        // fails because ls accepts only kOptLong, and the text reads "--plain does not apply to
        // ls".
        if ((options.given & option.bit) && !(info.options & option.bit)) {
            return std::string(option.name) + " does not apply to " + info.name;
        }
    }
    return "";
}

}  // namespace cli
