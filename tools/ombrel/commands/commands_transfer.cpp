// The commands that move files between the disk and the host: get, put,
// rm, mv, extract.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "commands/command_kit.h"
#include "disk/disk_io.h"
#include "format/format.h"
#include "host/client.h"
#include "local/host_files.h"
#include "disk/raw_disk.h"
#include "disk/session.h"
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
    if (ordinal <= 1) return ReadDiskFileOfSize(context.session.Dos(), entry.name, entry.size, data);
    if (disk->image.empty()) {
        DiskResult read = ReadRawDisk(context.session, disk);
        if (!read.ok()) return read;
    }
    // "$", "$d64" and "$opt" reach the special files, never a file so named.
    const char* holder = IsSpecialName(entry.name) ? "a special file" : "an earlier file";
    Report(context.command, Shown(OrdinalName(entry.name, ordinal)),
           "entry " + std::to_string(entry.index) + " has the name of " + holder +
               ", which the name reaches: read through \"$d64\"");
    return RawFileData(context.session, disk, entry.index, data);
}

// Whether the slot at index holds a file (a kind other than DEL).
bool HoldsFile(const RawDisk& disk, int index) {
    const RawEntry* entry = disk.Entry(index);
    return entry != nullptr && (entry->type & 7) != 0;
}

// The data of a file the directory walk does not list, through "$d64",
// which is said on the way.
DiskResult ReadUnlistedFile(Context& context, RawDisk& disk, int index, std::vector<uint8_t>* data) {
    Report(context.command, "entry " + std::to_string(index),
           "the handler lists no file there (an empty name or a damaged chain): read through \"$d64\"");
    return RawFileData(context.session, &disk, index, data);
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
    // The handler's walk passes over a file with an empty name or a chain
    // it cannot follow; the slot on the disk still holds it.
    RawDisk disk;
    DiskResult read = ReadRawDisk(context.session, &disk);
    if (!read.ok()) return Refused(context, what, read);
    if (!HoldsFile(disk, index)) {
        Report(context.command, what, "no file is in that slot of the directory (ls -l shows the entries)");
        return kRefused;
    }
    read = ReadUnlistedFile(context, disk, index, data);
    if (!read.ok()) return Refused(context, what, read);
    *shownName = disk.Entry(index)->name;
    return kOk;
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

namespace {

constexpr LONG kDataPerBlock = 254;
constexpr LONG kMaxFileBlocks = 664;

// After reads given up on: where the file's chain meets a block whose data
// is missing, the zeros that stand for it and for the blocks the directory
// counts after it (their links went with it), and the warning that says so.
// "" when the file's chain holds no such block.
std::string FillMissing(const Context& context, const std::string& name, std::vector<uint8_t>* data) {
    std::vector<int> ignored = EverIgnored();
    if (ignored.empty()) return "";
    RawEntry entry;
    bool found = false;
    if (!FindFileEntry(context, name, &entry, &found).ok() || !found) return "";
    host::DosClient& dos = context.session.Dos();
    int track = entry.track;
    int sector = entry.sector;
    for (LONG position = 0; position < kMaxFileBlocks; ++position) {
        if (std::find(ignored.begin(), ignored.end(), track * 256 + sector) != ignored.end()) {
            LONG blocks = std::max<LONG>(1, std::min<LONG>(entry.blocks, kMaxFileBlocks) - position);
            size_t kept = static_cast<size_t>(position * kDataPerBlock);
            if (data->size() > kept) data->resize(kept);
            data->resize(data->size() + static_cast<size_t>(blocks * kDataPerBlock), 0);
            return "warning: data missing from block " + TsText(track, sector) +
                   " on (its read was answered Ignore): the file holds the " + std::to_string(kept) +
                   " bytes before it, then " + std::to_string(blocks * kDataPerBlock) +
                   " zero bytes for the " + std::to_string(blocks) + " block" +
                   (blocks == 1 ? "" : "s") + " the directory counts from there";
        }
        std::vector<uint8_t> block;
        if (!ReadRawBlock(dos, track, sector, &block).ok() || block[0] == 0) return "";
        track = block[0];
        sector = block[1];
    }
    return "";
}

Status Usage(const Context& context, const std::string& message) {
    ReportUsage(context.command, message);
    return kUsage;
}

// Free blocks outside the directory track; -1 when the handler does not say.
LONG FreeBlocks(host::DosClient& dos) {
    InfoData* info = host::DosClient::NewInfo();
    LONG free = dos.DiskInfo(info) ? info->id_NumBlocks - info->id_NumBlocksUsed : -1;
    host::DosClient::Free(info);
    return free;
}

// Refuses, with nothing changed, a file the disk has no room for: the free
// blocks and those of the file it replaces must hold it.
Status CheckRoom(const Context& context, const std::string& name, size_t bytes, bool replaces) {
    host::DosClient& dos = context.session.Dos();
    LONG oldSize = 0;
    LONG oldBlocks = 0;
    if (replaces && !ExamineDiskFile(dos, name, &oldSize, &oldBlocks).ok()) oldBlocks = 0;
    LONG free = FreeBlocks(dos);
    if (free < 0) return kOk;  // the write itself will say
    LONG needed = std::max<LONG>(1, static_cast<LONG>((bytes + kDataPerBlock - 1) / kDataPerBlock));
    if (needed <= free + oldBlocks) return kOk;
    std::string room = std::to_string(free) + " free";
    if (replaces) room += " and " + std::to_string(oldBlocks) + " in the file it replaces";
    Report(context.command, name,
           "no room: the file needs " + std::to_string(needed) + " blocks, the disk has " + room +
               "; nothing was changed (" + std::to_string(ERROR_DISK_FULL) + ")");
    return kRefused;
}

// The slot of name, or found false; reports and returns kRefused when the
// directory cannot be read.
Status LookUp(const Context& context, const std::string& name, RawEntry* entry, bool* found) {
    DiskResult looked = FindFileEntry(context, name, entry, found);
    return looked.ok() ? kOk : Refused(context, name, looked);
}

Status RefuseLockedEntry(const Context& context, const std::string& name) {
    Report(context.command, name, "the file is locked (shown with '<'); --force overrides the lock");
    return kRefused;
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
    std::string missing;
    if (byEntry) {
        Status got = GetEntry(context, context.options.entry, &data, &diskName);
        if (got != kOk) return got;
    } else {
        const std::string& name = context.args[0];
        std::string dosName;
        if (!DiskNameArg(context, name, &dosName)) return kUsage;
        DiskResult read = ReadDiskFile(context.session.Dos(), dosName, &data, &diskName);
        if (!read.ok()) return Refused(context, name, read);
        missing = FillMissing(context, dosName, &data);
    }
    std::string path = dest;
    HostTarget target = HostTarget::kNamed;
    if (dest.empty()) {
        path = SafeHostName(Shown(diskName));
        target = HostTarget::kInFolder;
    } else if (dest != "-" && IsDirectory(dest)) {
        path = JoinPath(dest, SafeHostName(Shown(diskName)));
        target = HostTarget::kInFolder;
    }
    Status status = WriteOut(context, path, data, target);
    if (!missing.empty()) {
        TakeIgnoredReads();  // named here, with where they are in the file
        Report(context.command, context.args[0], missing);
        status = Worse(status, kRefused);
    }
    return status;
}

Status CmdPut(Context& context) {
    const std::string& source = context.args[0];
    if (source == "-" && context.inShell) return Usage(context, "standard input holds the shell's commands");
    if (source == "-" && context.args.size() < 2) {
        return Usage(context, "a file read from standard input needs a NAME");
    }
    std::string typed = context.args.size() > 1 ? context.args[1] : BaseName(source);
    std::string name;
    if (!DiskNameArg(context, typed, &name)) return kUsage;
    std::string bad = CheckNewFileName(name);
    if (!bad.empty()) return Usage(context, bad);
    std::vector<uint8_t> data;
    // No file on the disk holds more than its free blocks outside track 18.
    const size_t most = static_cast<size_t>(kDataPerBlock) * kMaxFileBlocks;
    std::string error = ReadHostFile(source, most, &data);
    if (error.empty() && data.size() > most) {
        Report(context.command, name,
               "no room: the source holds more than " + std::to_string(most) + " bytes, the most a file on the disk can hold (" +
                   std::to_string(kMaxFileBlocks) + " blocks); nothing was changed (" + std::to_string(ERROR_DISK_FULL) + ")");
        return kRefused;
    }
    if (!error.empty()) {
        Report(context.command, source == "-" ? "standard input" : source, error);
        return kRefused;
    }
    uint8_t kind = KindFor(context.options.type, name, source);
    RawEntry entry;
    bool found = false;
    if (Status failed = LookUp(context, name, &entry, &found)) return failed;
    if (found && entry.Locked() && !context.options.force) return RefuseLockedEntry(context, typed);
    if (Status full = CheckRoom(context, name, data.size(), found)) return full;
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
    // Deleting changes neither the lock bits nor the first blocks of the
    // files left, so the directory read once serves every name.
    std::vector<RawEntry> entries;
    if (!context.options.force) {
        std::string flushed = context.session.Flush();
        if (!flushed.empty()) return SessionFailed(context, "", flushed);
        DiskResult read = ReadRawDirectory(context.session.Dos(), &entries);
        if (!read.ok()) return Refused(context, "$d64", read);
    }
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
        // The session's client, which a flush above may have replaced.
        host::DosClient& dos = context.session.Dos();
        LONG key = 0;
        if (!context.options.force && FileKey(dos, dosName, &key).ok()) {
            const RawEntry* entry = EntryWithKey(entries, key, NamePart(dosName));
            if (entry != nullptr && entry->Locked()) {
                status = Worse(status, RefuseLockedEntry(context, name));
                continue;
            }
        }
        if (dos.Delete(dosName)) {
            context.session.MarkChanged();
        } else {
            status = Worse(status, RefusedBy(context, name));
        }
    }
    return status;
}

namespace {

// How many listed files bear the name (compared without regard to case).
int FilesNamed(host::DosClient& dos, const std::string& dosName) {
    std::vector<DiskEntry> entries;
    if (!ListDirectory(dos, &entries).ok()) return 0;
    auto lower = [](std::string text) {
        for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    };
    int count = 0;
    for (const DiskEntry& entry : entries) count += lower(entry.name) == lower(dosName);
    return count;
}

}  // namespace

Status CmdMv(Context& context) {
    const std::string& from = context.args[0];
    std::string dosFrom, to;
    if (!DiskNameArg(context, from, &dosFrom) || !DiskNameArg(context, context.args[1], &to)) {
        return kUsage;
    }
    std::string bad = CheckNewFileName(to);
    if (!bad.empty()) return Usage(context, bad);
    RawEntry source;
    bool sourceFound = false;
    if (Status failed = LookUp(context, dosFrom, &source, &sourceFound)) return failed;
    // Taken after the look-up, whose flush may start a new handler and client.
    host::DosClient& dos = context.session.Dos();
    if (sourceFound && source.Locked() && !context.options.force) return RefuseLockedEntry(context, from);
    LONG fromKey = 0;
    LONG toKey = 0;
    bool fromThere = FileKey(dos, dosFrom, &fromKey).ok();
    bool toThere = FileKey(dos, to, &toKey).ok();
    // A new spelling of the same name is a rename, not a replacement.
    if (fromThere && toThere && fromKey != toKey) {
        if (!context.options.force) {
            Report(context.command, context.args[1], "a file of that name exists (--force replaces it)");
            return kRefused;
        }
        // With later files of that name, deleting the first would hand the
        // name to the next of them and leave the moved file behind it.
        if (FilesNamed(dos, NamePart(to)) > 1) {
            Report(context.command, context.args[1],
                   "later files bear that name too (ls -l shows them); the moved file would not be reached by it");
            return kRefused;
        }
        // Two entries of one name would hide the second: the one replaced
        // goes first.
        if (!dos.Delete(to)) return RefusedBy(context, context.args[1]);
        context.session.MarkChanged();
    }
    if (!dos.Rename(dosFrom, to)) return RefusedBy(context, from);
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
        Status written = WriteOut(context, path, data, HostTarget::kInFolder);
        if (written == kOk) std::printf("%s\n", path.c_str());
        status = Worse(status, written);
    }
    // Files the walk passes over (an empty name, a damaged chain) are on
    // the disk too: copied when their chain can be read, else reported, so
    // that the command does not end as if it had copied every file.
    if (disk.image.empty()) {
        DiskResult read = ReadRawDisk(context.session, &disk);
        if (!read.ok()) return Worse(status, Refused(context, "$d64", read));
    }
    std::set<int> walked;
    for (const DiskEntry& entry : entries) walked.insert(entry.index);
    std::vector<int> unlisted;
    for (const RawEntry& slot : disk.entries) {
        if (!walked.count(slot.index) && HoldsFile(disk, slot.index)) unlisted.push_back(slot.index);
    }
    for (int index : unlisted) {
        std::vector<uint8_t> data;
        DiskResult read = ReadUnlistedFile(context, disk, index, &data);
        if (!read.ok()) {
            status = Worse(status, Refused(context, "entry " + std::to_string(index), read));
            continue;
        }
        std::string path = JoinPath(folder, SafeHostName(Shown(disk.Entry(index)->name)));
        Status written = WriteOut(context, path, data, HostTarget::kInFolder);
        if (written == kOk) std::printf("%s\n", path.c_str());
        status = Worse(status, written);
    }
    return status;
}

}  // namespace cli
