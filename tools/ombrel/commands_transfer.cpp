// The commands that move files between the disk and the host: get, put,
// rm, mv, extract.
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "command_kit.h"
#include "disk_io.h"
#include "format/format.h"
#include "host/client.h"
#include "host_files.h"
#include "raw_disk.h"
#include "tools/checker/d64_check.h"

namespace cli {

namespace {

// Makes the folder when it is not there yet (one level).
std::string EnsureFolder(const std::string& folder) {
    if (IsDirectory(folder)) return "";
    if (::mkdir(folder.c_str(), 0777) != 0) return std::strerror(errno);
    return "";
}

// The data of a listed file: through its name when the name reaches it,
// else through "$d64" (read once into *disk), which is said on the way.
DiskResult ReadListedFile(Context& context, const DiskEntry& entry, int ordinal, RawDisk* disk,
                          std::vector<uint8_t>* data) {
    if (ordinal <= 1) return ReadDiskFile(context.session.Dos(), entry.name, data);
    if (disk->image.empty()) {
        DiskResult read = ReadRawDisk(context.session, disk);
        if (!read.ok()) return read;
    }
    Report(context.command, Shown(OrdinalName(entry.name, ordinal)),
           "entry " + std::to_string(entry.index) +
               " has the name of an earlier file, which the name reaches: read through \"$d64\"");
    return RawFileData(context.session, disk, entry.index, data);
}

// get --entry N [DEST]: the file in slot N, whatever its name.
Status GetEntry(Context& context, int index, std::vector<uint8_t>* data, std::string* shownName) {
    std::vector<DiskEntry> entries;
    DiskResult listed = ListDirectory(context.session.Dos(), &entries);
    if (!listed.ok()) return Refused(context, "", listed);
    std::vector<int> ordinals = NameOrdinals(entries);
    const std::string what = "entry " + std::to_string(index);
    for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].index != index) continue;
        RawDisk disk;
        DiskResult read = ReadListedFile(context, entries[i], ordinals[i], &disk, data);
        if (!read.ok()) return Refused(context, what, read);
        *shownName = OrdinalName(entries[i].name, ordinals[i]);
        return kOk;
    }
    Report(context.command, what, "no file is in that slot of the directory (ls -l shows the entries)");
    return kRefused;
}

// The file kind put gives a file: --type, else the suffix of the name on
// the disk or of the host file, else PRG.
uint8_t KindFor(const std::string& option, const std::string& name, const std::string& source) {
    if (option == "seq") return kKindSeq;
    if (option == "usr") return kKindUsr;
    if (option == "prg") return kKindPrg;
    for (const std::string& candidate : {NamePart(name), BaseName(source)}) {
        if (candidate.size() < 4) continue;
        std::string suffix = candidate.substr(candidate.size() - 4);
        for (char& c : suffix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (suffix == ".seq") return kKindSeq;
        if (suffix == ".usr") return kKindUsr;
        if (suffix == ".prg") return kKindPrg;
    }
    return kKindPrg;
}

bool OnDisk(host::DosClient& dos, const std::string& name) {
    BPTR lock = dos.Lock(name, SHARED_LOCK);
    if (lock == 0) return false;
    dos.UnLock(lock);
    return true;
}

// Gives the file the name reaches the kind, keeping its locked and closed bits.
DiskResult SetKind(Context& context, const std::string& name, uint8_t kind) {
    int index = IndexNamed(context.session.Dos(), NamePart(name));
    RawDisk disk;
    DiskResult read = ReadRawDisk(context.session, &disk);
    if (!read.ok()) return read;
    const RawEntry* entry = disk.Entry(index);
    if (entry == nullptr) {
        DiskResult missing;
        missing.message = "the file was written but is not in the directory on the disk";
        return missing;
    }
    uint8_t type = static_cast<uint8_t>((entry->type & ~kTypeKind) | kind);
    return SetEntryType(context.session, disk, entry->index, type);
}

}  // namespace

Status CmdGet(Context& context) {
    const bool byEntry = context.options.entry >= 0;
    size_t destAt = byEntry ? 0 : 1;
    if (!byEntry && context.args.empty()) {
        ReportUsage(context.command, "missing arguments: get NAME [DEST] or get --entry N [DEST]");
        return kUsage;
    }
    if (context.args.size() > destAt + 1) {
        ReportUsage(context.command, byEntry ? "too many arguments: get --entry N [DEST]"
                                             : "too many arguments: get NAME [DEST]");
        return kUsage;
    }
    std::string dest = context.args.size() > destAt ? context.args[destAt] : "";
    std::vector<uint8_t> data;
    std::string diskName;
    if (byEntry) {
        Status got = GetEntry(context, context.options.entry, &data, &diskName);
        if (got != kOk) return got;
    } else {
        const std::string& name = context.args[0];
        std::string dosName;
        if (!DiskNameArg(context, name, &dosName)) return kUsage;
        DiskResult read = ReadDiskFile(context.session.Dos(), dosName, &data, &diskName);
        if (!read.ok()) return Refused(context, name, read);
    }
    std::string path = dest;
    if (dest.empty()) {
        path = SafeHostName(Shown(diskName));
    } else if (dest != "-" && IsDirectory(dest)) {
        path = JoinPath(dest, SafeHostName(Shown(diskName)));
    }
    return WriteOut(context, path, data);
}

Status CmdPut(Context& context) {
    const std::string& source = context.args[0];
    if (source == "-" && context.inShell) {
        ReportUsage(context.command, "standard input holds the shell's commands");
        return kUsage;
    }
    if (source == "-" && context.args.size() < 2) {
        ReportUsage(context.command, "a file read from standard input needs a NAME");
        return kUsage;
    }
    std::string typed = context.args.size() > 1 ? context.args[1] : BaseName(source);
    std::string name;
    if (!DiskNameArg(context, typed, &name)) return kUsage;
    std::string bad = CheckFileName(name);
    if (!bad.empty()) {
        ReportUsage(context.command, bad);
        return kUsage;
    }
    if (!SurvivesTheDisk(NamePart(name))) {
        ReportUsage(context.command, "\"" + name +
                                         "\" would read back as another name on the disk "
                                         "(* : ` { | } ~ and control characters change)");
        return kUsage;
    }
    if (IsSpecialName(name)) {
        ReportUsage(context.command, "\"" + name + "\" is a special file (import writes the whole disk)");
        return kUsage;
    }
    std::vector<uint8_t> data;
    std::string error = ReadHostFile(source, &data);
    if (!error.empty()) {
        Report(context.command, source == "-" ? "standard input" : source, error);
        return kRefused;
    }
    uint8_t kind = KindFor(context.options.type, name, source);
    bool existed = OnDisk(context.session.Dos(), name);
    size_t written = 0;
    bool opened = false;
    DiskResult result =
        WriteDiskFile(context.session.Dos(), name, ACTION_FINDOUTPUT, data, &written, &opened);
    context.session.MarkChanged();
    // The handler makes every new file a PRG; another kind, or a file that
    // was there before with its own type byte, is set on the disk.
    if (result.ok() && (kind != kKindPrg || existed)) result = SetKind(context, name, kind);
    if (result.ok()) return kOk;
    Status status = Refused(context, name, result);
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
        if (Interrupted()) {
            Report(context.command, name, "interrupted");
            return Worse(status, kRefused);
        }
        std::string dosName;
        if (!DiskNameArg(context, name, &dosName)) {
            status = Worse(status, kUsage);
            continue;
        }
        if (context.session.Dos().Delete(dosName)) {
            context.session.MarkChanged();
        } else {
            status = Worse(status, RefusedBy(context, name));
        }
    }
    return status;
}

Status CmdMv(Context& context) {
    const std::string& from = context.args[0];
    std::string dosFrom, to;
    if (!DiskNameArg(context, from, &dosFrom) || !DiskNameArg(context, context.args[1], &to)) {
        return kUsage;
    }
    std::string bad = CheckFileName(to);
    if (!bad.empty()) {
        ReportUsage(context.command, bad);
        return kUsage;
    }
    if (!context.session.Dos().Rename(dosFrom, to)) return RefusedBy(context, from);
    context.session.MarkChanged();
    return kOk;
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
    DiskResult listed = ListDirectory(dos, &entries);
    if (!listed.ok()) return Refused(context, "", listed);
    Status status = kOk;
    std::vector<int> ordinals = NameOrdinals(entries);
    RawDisk disk;  // read when a file is reached through "$d64"
    for (size_t i = 0; i < entries.size(); ++i) {
        const DiskEntry& entry = entries[i];
        // A name reaches the first file that bears it (compared without
        // regard to case); later ones get NAME~2, NAME~3 and are read
        // through "$d64".
        std::string shown = Shown(OrdinalName(entry.name, ordinals[i]));
        if (Interrupted()) {
            Report(context.command, shown, "interrupted");
            return Worse(status, kRefused);
        }
        std::vector<uint8_t> data;
        DiskResult read = ReadListedFile(context, entry, ordinals[i], &disk, &data);
        if (!read.ok()) {
            status = Worse(status, Refused(context, shown, read));
            continue;
        }
        std::string path = JoinPath(folder, SafeHostName(shown));
        Status written = WriteOut(context, path, data);
        if (written == kOk) std::printf("%s\n", path.c_str());
        status = Worse(status, written);
    }
    return status;
}

}  // namespace cli
