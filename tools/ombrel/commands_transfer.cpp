// The commands that move files between the disk and the host: get, put,
// rm, mv, extract.
#include <sys/stat.h>

#include <algorithm>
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
#include "session.h"
#include "tools/checker/d64_check.h"

namespace cli {

namespace {

// Makes the folder when it is not there yet (one level).
std::string EnsureFolder(const std::string& folder) {
    if (IsDirectory(folder)) return "";
    if (::mkdir(folder.c_str(), 0777) != 0) return std::strerror(errno);
    return "";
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
    const std::string& name = context.args[0];
    std::string dest = context.args.size() > 1 ? context.args[1] : "";
    std::vector<uint8_t> data;
    std::string diskName;
    DiskResult read = ReadDiskFile(context.session.Dos(), name, &data, &diskName);
    if (!read.ok()) return Refused(context, name, read);
    std::string missing = FillMissing(context, name, &data);
    std::string path = dest;
    if (dest.empty()) {
        path = SafeHostName(diskName);
    } else if (dest != "-" && IsDirectory(dest)) {
        path = JoinPath(dest, SafeHostName(diskName));
    }
    Status status = WriteOut(context, path, data);
    if (!missing.empty()) {
        TakeIgnoredReads();  // named here, with where they are in the file
        Report(context.command, name, missing);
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
    std::string name = context.args.size() > 1 ? context.args[1] : BaseName(source);
    std::string bad = CheckNewFileName(name);
    if (!bad.empty()) return Usage(context, bad);
    std::vector<uint8_t> data;
    std::string error = ReadHostFile(source, &data);
    if (!error.empty()) {
        Report(context.command, source == "-" ? "standard input" : source, error);
        return kRefused;
    }
    RawEntry entry;
    bool found = false;
    if (Status failed = LookUp(context, name, &entry, &found)) return failed;
    if (found && entry.Locked() && !context.options.force) return RefuseLockedEntry(context, name);
    if (Status full = CheckRoom(context, name, data.size(), found)) return full;
    size_t written = 0;
    bool opened = false;
    DiskResult result =
        WriteDiskFile(context.session.Dos(), name, ACTION_FINDOUTPUT, data, &written, &opened);
    context.session.MarkChanged();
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
        // The session's client, which a flush above may have replaced.
        host::DosClient& dos = context.session.Dos();
        LONG key = 0;
        if (!context.options.force && FileKey(dos, name, &key).ok()) {
            const RawEntry* entry = EntryWithKey(entries, key, NamePart(name));
            if (entry != nullptr && entry->Locked()) {
                status = Worse(status, RefuseLockedEntry(context, name));
                continue;
            }
        }
        if (dos.Delete(name)) {
            context.session.MarkChanged();
        } else {
            status = Worse(status, RefusedBy(context, name));
        }
    }
    return status;
}

Status CmdMv(Context& context) {
    const std::string& from = context.args[0];
    const std::string& to = context.args[1];
    std::string bad = CheckNewFileName(to);
    if (!bad.empty()) return Usage(context, bad);
    RawEntry source;
    bool sourceFound = false;
    if (Status failed = LookUp(context, from, &source, &sourceFound)) return failed;
    // Taken after the look-up, whose flush may start a new handler and client.
    host::DosClient& dos = context.session.Dos();
    if (sourceFound && source.Locked() && !context.options.force) return RefuseLockedEntry(context, from);
    LONG fromKey = 0;
    LONG toKey = 0;
    bool fromThere = FileKey(dos, from, &fromKey).ok();
    bool toThere = FileKey(dos, to, &toKey).ok();
    // A new spelling of the same name is a rename, not a replacement.
    if (fromThere && toThere && fromKey != toKey) {
        if (!context.options.force) {
            Report(context.command, to, "a file of that name exists (--force replaces it)");
            return kRefused;
        }
        // Two entries of one name would hide the second: the one replaced
        // goes first.
        if (!dos.Delete(to)) return RefusedBy(context, to);
        context.session.MarkChanged();
    }
    if (!dos.Rename(from, to)) return RefusedBy(context, from);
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
    std::set<std::string> seen;
    for (const DiskEntry& entry : entries) {
        if (Interrupted()) {
            Report(context.command, entry.name, "interrupted");
            return Worse(status, kRefused);
        }
        // Names are found case-blind on the disk, so a second file of the
        // same name cannot be reached by its name.
        std::string key = entry.name;
        for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (!seen.insert(key).second) {
            Report(context.command, entry.name,
                   "skipped: an earlier file has the same name, which is the one the name reaches");
            status = Worse(status, kRefused);
            continue;
        }
        std::vector<uint8_t> data;
        DiskResult read = ReadDiskFile(dos, entry.name, &data);
        if (!read.ok()) {
            status = Worse(status, Refused(context, entry.name, read));
            continue;
        }
        std::string path = JoinPath(folder, SafeHostName(entry.name));
        Status written = WriteOut(context, path, data);
        if (written == kOk) std::printf("%s\n", path.c_str());
        status = Worse(status, written);
    }
    return status;
}

}  // namespace cli
