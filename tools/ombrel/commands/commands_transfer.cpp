// The commands that move files between the disk and the host: get, put,
// rm, mv, extract.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <set>

#include "commands/command_kit.h"
#include "disk/disk_io.h"
#include "format/format.h"
#include "format/ownership.h"
#include "host/client.h"
#include "local/host_files.h"
#include "disk/named_files.h"
#include "disk/disk_model.h"
#include "disk/geos_convert.h"
#include "disk/rel_layout.h"
#include "disk/raw_disk.h"
#include "local/exact_name.h"
#include "local/tape_archive.h"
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

DiskResult ReadNamedFile(Context& context, const NamedFile& file, RawDisk* disk, std::vector<uint8_t>* data);
std::string HostName(const std::string& exact);

// Whether the slot at index holds a file (a kind other than DEL).
bool HoldsFile(const RawDisk& disk, int index) {
    const RawEntry* entry = disk.Entry(index);
    return entry != nullptr && (entry->type & 7) != 0;
}

// The whole disk as read through "$d64", for the files a command copies
// that no read of a name gives: read at the first of them and kept for the
// others, since a command that only reads changes nothing on the disk. A
// read that fails is tried again for the next file, as a read of its own.
class WholeDisk {
public:
    DiskResult Read(Context& context, const DiskModel** model) {
        if (!read_) {
            DiskResult result = ReadDiskModel(context.session, &model_);
            if (!result.ok()) return result;
            read_ = true;
        }
        *model = &model_;
        return {};
    }

private:
    bool read_ = false;  // whether model_ holds the disk
    DiskModel model_;
};

// The data of a file the directory walk does not list, through "$d64",
// which is said on the way.
DiskResult ReadUnlistedFile(Context& context, WholeDisk* whole, int index, std::vector<uint8_t>* data) {
    Report(context.command, "entry " + std::to_string(index),
           "the handler lists no file there (an empty name or a damaged chain): read through \"$d64\"");
    // The disk model reads the chain (an alias's is its file's) and says
    // which block cannot be read, asking nobody.
    const DiskModel* model = nullptr;
    DiskResult read = whole->Read(context, &model);
    if (!read.ok()) return read;
    const ModelEntry* entry = model->Entry(index);
    DiskResult result;
    if (entry == nullptr) {
        result.message = "entry " + std::to_string(index) + " holds no file";
        return result;
    }
    result.message = EntryData(*model, *entry, data);
    return result;
}

// A file in a slot the handler's walk passes over, with the name it is
// written under.
struct UnlistedFile {
    int index = 0;
    std::string exact;
};

// The files of the slots the walk passes over (an empty name, a chain it
// cannot follow), in directory order. They are numbered on from the listed
// files of the same bytes, NAME~2, NAME~3, so that two of one name (two
// empty names) never land on one host file.
std::vector<UnlistedFile> UnlistedFiles(const std::vector<NamedFile>& files, const RawDisk& disk) {
    std::vector<bool> walked(disk.entries.size());
    for (const NamedFile& file : files) {
        if (file.index >= 0 && size_t(file.index) < walked.size()) walked[size_t(file.index)] = true;
    }
    auto passedOver = [&](const RawEntry& slot) {
        bool listed = slot.index >= 0 && size_t(slot.index) < walked.size() && walked[size_t(slot.index)];
        return !listed && HoldsFile(disk, slot.index);
    };
    std::vector<UnlistedFile> unlisted;
    // The names are counted only on a disk that has such a slot at all.
    if (std::none_of(disk.entries.begin(), disk.entries.end(), passedOver)) return unlisted;
    std::map<std::string, int> sameBytes;
    for (const NamedFile& file : files) {
        int& same = sameBytes[file.petscii];
        same = std::max(same, file.ordinal);
    }
    for (const RawEntry& slot : disk.entries) {
        if (!passedOver(slot)) continue;
        int& same = sameBytes[slot.petscii];
        if (same == 0 && IsSpecialName(slot.name)) same = 1;  // the special file has the name
        ++same;
        std::string exact = ExactName(slot.petscii);
        unlisted.push_back({slot.index, same <= 1 ? exact : exact + "~" + std::to_string(same)});
    }
    return unlisted;
}

// get --entry N [DEST]: the file in slot N, whatever its name.
Status GetEntry(Context& context, int index, std::vector<uint8_t>* data, std::string* shownName) {
    std::vector<NamedFile> files;
    RawDisk disk;
    const std::string what = "entry " + std::to_string(index);
    DiskResult listed = ListNamedFiles(context.session, &files, &disk);
    if (!listed.ok()) return Refused(context, what, listed);
    for (const NamedFile& file : files) {
        if (file.index != index) continue;
        DiskResult read = ReadNamedFile(context, file, &disk, data);
        if (!read.ok()) return Refused(context, what, read);
        *shownName = HostName(file.Exact());
        return kOk;
    }
    // The handler's walk passes over a file with an empty name or a chain
    // it cannot follow; the slot on the disk still holds it.
    if (!HoldsFile(disk, index)) {
        Report(context.command, what, "no file is in that slot of the directory (ls -l shows the entries)");
        return kRefused;
    }
    WholeDisk whole;
    DiskResult read = ReadUnlistedFile(context, &whole, index, data);
    if (!read.ok()) return Refused(context, what, read);
    for (const UnlistedFile& file : UnlistedFiles(files, disk)) {
        if (file.index == index) *shownName = file.exact;
    }
    return kOk;
}

// Refuses a file whose host file the run wrote already under a name that
// differs only in letter case.
Status RefuseSameHostFile(const Context& context, const std::string& shown, int index, const std::string& path) {
    Report(context.command, shown,
           "entry " + std::to_string(index) + " meets a file written earlier in this run (\"" + path +
               "\": the folder does not tell the names apart); not written (get --entry " + std::to_string(index) +
               " DEST copies it)");
    return kRefused;
}

// Writes one of the files a run copies into a folder, as WriteOut does,
// except that a host file the run wrote already under a name that differs
// only in letter case is refused.
Status WriteOnce(const Context& context, WrittenHostFiles* written, const std::string& shown, int index,
                 const std::string& path, const std::vector<uint8_t>& data) {
    bool met = false;
    std::string error = WriteHostFile(path, data, context.options.force, HostTarget::kInFolder, written, &met);
    if (met) return RefuseSameHostFile(context, shown, index, path);
    // A reader that closed the pipe has what it wanted.
    if (path == "-" && OutputClosed()) return kOk;
    if (!error.empty()) {
        Report(context.command, path == "-" ? "standard output" : path, error);
        return kRefused;
    }
    return kOk;
}

// The host name of a file: its exact name, which holds no '/' and is
// neither "." nor "..".
std::string HostName(const std::string& exact) { return exact.empty() ? SafeHostName(exact) : exact; }

// The path of a host name in the current folder: "-" alone would be
// standard output, not the file of that name.
std::string InCurrentFolder(const std::string& host) { return host == "-" ? "./-" : host; }

// What a host name adds for the kind of the file in slot index, as
// extracting tools write it: ".prg", ".seq", ".usr", ".del", and for a
// relative file ".l" with its record length in two hex digits.
std::string KindSuffix(const RawDisk& disk, int index) {
    const RawEntry* slot = disk.Entry(index);
    if (slot == nullptr) return "";
    switch (slot->type & 7) {
        case 0: return ".del";
        case kKindSeq: return ".seq";
        case kKindPrg: return ".prg";
        case kKindUsr: return ".usr";
        case 4: {
            char suffix[8];
            std::snprintf(suffix, sizeof suffix, ".l%02x", disk.image[static_cast<size_t>(slot->offset) + 0x17]);
            return suffix;
        }
        default: return "";
    }
}

// The host name a file is written under: its exact name, with its kind
// unless --bare.
std::string HostNameOf(const Context& context, const RawDisk& disk, int index, const std::string& exact) {
    return HostName(exact) + (context.options.bare ? "" : KindSuffix(disk, index));
}

// A host name's kind suffix, as KindSuffix writes them: *kind gets the kind
// and *name the name without it. False when there is none. A relative
// file gives 4.
bool SplitKindSuffix(const std::string& hostName, std::string* name, uint8_t* kind) {
    size_t dot = hostName.rfind('.');
    if (dot == std::string::npos || dot == 0 || hostName.size() - dot != 4) return false;
    std::string suffix = hostName.substr(dot + 1);
    for (char& c : suffix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (suffix == "prg") *kind = kKindPrg;
    else if (suffix == "seq") *kind = kKindSeq;
    else if (suffix == "usr") *kind = kKindUsr;
    else if (suffix == "del") *kind = 0;
    else if (suffix[0] == 'l' && std::isxdigit(static_cast<unsigned char>(suffix[1])) &&
             std::isxdigit(static_cast<unsigned char>(suffix[2]))) *kind = 4;
    else return false;
    *name = hostName.substr(0, dot);
    return true;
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
// shown: the name as typed; oldBlocks: the replaced file's blocks as the
// listing gave them (the handler counts its chain, whichever name reaches it).
Status CheckRoom(const Context& context, const std::string& shown, size_t bytes, bool replaces, LONG oldBlocks) {
    host::DosClient& dos = context.session.Dos();
    if (!replaces) oldBlocks = 0;
    LONG free = FreeBlocks(dos);
    if (free < 0) return kOk;  // the write itself will say
    LONG needed = std::max<LONG>(1, static_cast<LONG>((bytes + kDataPerBlock - 1) / kDataPerBlock));
    if (needed <= free + oldBlocks) return kOk;
    std::string room = std::to_string(free) + " free";
    if (replaces) room += " and " + std::to_string(oldBlocks) + " in the file it replaces";
    Report(context.command, shown,
           "no room: the file needs " + std::to_string(needed) + (needed == 1 ? " block" : " blocks") +
               ", the disk has " + room +
               "; nothing was changed (" + std::to_string(ERROR_DISK_FULL) + ")");
    return kRefused;
}

Status RefuseLockedEntry(const Context& context, const std::string& name) {
    Report(context.command, name, "the file is locked (shown with '<'); --force overrides the lock");
    return kRefused;
}

}  // namespace

namespace {

// A NAME argument as the listed file it names; *file nullptr when none has
// those bytes. kUsage after a message when typed is no name.
Status ResolveNameArg(const Context& context, const std::string& typed,
                      const std::vector<NamedFile>& files, std::string* petscii, const NamedFile** file) {
    int ordinal = 1;
    std::string why;
    if (!ParseNameArg(typed, petscii, &ordinal, &why)) {
        ReportUsage(context.command, "\"" + typed + "\": " + why);
        return kUsage;
    }
    *file = FindNamed(files, *petscii, ordinal);
    return kOk;
}

// The disk's files as listed and the one a NAME argument names (*file
// nullptr when none has those bytes); anything but kOk after a message when
// the disk cannot be listed or typed is no name.
Status ListAndResolve(Context& context, const std::string& typed, std::vector<NamedFile>* files, RawDisk* disk,
                      std::string* petscii, const NamedFile** file) {
    DiskResult listed = ListNamedFiles(context.session, files, disk);
    if (!listed.ok()) return Refused(context, typed, listed);
    return ResolveNameArg(context, typed, *files, petscii, file);
}

// A typed NAME~N names the Nth file of those bytes and never a new file:
// taken for the bare NAME it would give the disk another file of the very
// bytes of one already there, or a name other than the one typed.
Status RefuseMissingLater(const Context& context, const std::string& typed) {
    std::string petscii, why;
    int ordinal = 1;
    if (!ParseNameArg(typed, &petscii, &ordinal, &why) || ordinal <= 1) return kOk;
    Report(context.command, typed,
           "no such file: NAME~" + std::to_string(ordinal) + " names a later file of the very name NAME, and a new "
           "file cannot be one; nothing was changed (" + std::to_string(ERROR_OBJECT_NOT_FOUND) + ")");
    return kRefused;
}

// "" or why the bytes cannot name a new file.
std::string CheckNewPetscii(const std::string& petscii, const std::string& typed) {
    if (petscii.empty()) return "the file name is empty";
    if (petscii.size() > kMaxDiskName) return "\"" + typed + "\" is longer than 16 characters";
    if (IsSpecialName(HandlerReading(petscii))) {
        return "\"" + typed + "\" is a special file (import writes the whole disk)";
    }
    return "";
}

// No listed file has the name: said as the handler would, with the
// reason when a file of that name is there but its chain is damaged.
Status NotFound(const Context& context, const std::string& typed) {
    std::string petscii, why;
    int ordinal = 1;
    std::string explained;
    if (ParseNameArg(typed, &petscii, &ordinal, &why)) {
        explained = ExplainDosError(context, HandlerReading(petscii), ERROR_OBJECT_NOT_FOUND);
    }
    if (explained.empty()) {
        ReportDosError(context.command, typed, ERROR_OBJECT_NOT_FOUND);
    } else {
        Report(context.command, typed, explained + " (" + std::to_string(ERROR_OBJECT_NOT_FOUND) + ")");
    }
    return kRefused;
}

// The data of a listed file: through its name when the name reaches it,
// else through "$d64".
DiskResult ReadNamedFile(Context& context, const NamedFile& file, RawDisk* disk, std::vector<uint8_t>* data) {
    if (file.reached) return ReadDiskFileOfSize(context.session.Dos(), file.dosName, file.size, data);
    if (file.ordinal > 1 || IsSpecialName(file.dosName)) {
        // "$", "$d64" and "$opt" reach the special files, never a file so named.
        const char* holder = IsSpecialName(file.dosName) ? "a special file" : "an earlier file";
        Report(context.command, file.Exact(),
               "entry " + std::to_string(file.index) + " has the name of " + holder +
                   ", which the name reaches: read through \"$d64\"");
    }
    return RawFileData(context.session, disk, file.index, data);
}

// A file's data as get and extract give it: a VLIR file's is its records,
// which no read of the file gives, so it goes out in the exchange form.
DiskResult ReadFileData(Context& context, WholeDisk* whole, const NamedFile& file, RawDisk* disk,
                        std::vector<uint8_t>* data) {
    const RawEntry* slot = disk->Entry(file.index);
    if (slot == nullptr || !ombrel::EntrySaysVlir(disk->image.data() + slot->offset)) {
        return ReadNamedFile(context, file, disk, data);
    }
    const DiskModel* model = nullptr;
    DiskResult read = whole->Read(context, &model);
    if (!read.ok()) return read;
    const ModelEntry* entry = model->Entry(file.index);
    read.message = entry != nullptr ? ConvertForm(*model, *entry, data) : "entry " + std::to_string(file.index) + " holds no file";
    return read;
}

// The handler's name for a file no name of its reaches: the slot is given a
// spare name first (the directory is read again after it).
DiskResult GiveSpareName(Context& context, std::vector<NamedFile>* files, RawDisk* disk, int index,
                         std::string* spare) {
    *spare = SpareName(*files);
    UBYTE field[kMaxDiskName];
    ombrel::asciito64(field, spare->c_str(), kMaxDiskName);
    DiskResult patched = SetEntryName(context.session, *disk, index, PetsciiName(field));
    if (!patched.ok()) return patched;
    return ListNamedFiles(context.session, files, disk);
}

// Deletes a listed file, through a spare name when its own does not reach it.
DiskResult DeleteNamed(Context& context, std::vector<NamedFile>* files, RawDisk* disk, const NamedFile& file) {
    std::string name = file.dosName;
    if (!file.reached) {
        DiskResult renamed = GiveSpareName(context, files, disk, file.index, &name);
        if (!renamed.ok()) return renamed;
    }
    DiskResult result;
    if (!context.session.Dos().Delete(name)) {
        result.error = static_cast<LONG>(context.session.Dos().LastError());
        if (result.error == 0) result.message = "the handler refused without saying why";
    }
    context.session.MarkChanged();
    return result;
}

}  // namespace

namespace {

// get PATTERN [DIR]: every file the pattern selects, into a folder under
// its exact name (DEST a file or "-" only when one file is selected).
Status GetMatching(Context& context, const std::string& typed, const NamePattern& pattern,
                   const std::string& dest) {
    std::vector<NamedFile> files;
    RawDisk disk;
    DiskResult listed = ListNamedFiles(context.session, &files, &disk);
    if (!listed.ok()) return Refused(context, typed, listed);
    std::vector<const NamedFile*> selected = Matching(files, pattern);
    if (selected.empty()) return NotFound(context, typed);
    bool intoFolder = dest.empty() || (dest != "-" && IsDirectory(dest));
    if (selected.size() > 1 && !intoFolder) {
        Report(context.command, typed,
               std::to_string(selected.size()) + " files match; DEST must be a folder");
        return kUsage;
    }
    Status status = kOk;
    WrittenHostFiles written;
    for (const NamedFile* file : selected) {
        std::vector<uint8_t> data;
        DiskResult read = ReadNamedFile(context, *file, &disk, &data);
        if (!read.ok()) {
            status = Worse(status, Refused(context, file->Exact(), read));
            continue;
        }
        std::string host = HostName(file->Exact());
        if (!intoFolder) {
            status = Worse(status, WriteOut(context, dest, data, HostTarget::kNamed));
            continue;
        }
        std::string path = dest.empty() ? InCurrentFolder(host) : JoinPath(dest, host);
        status = Worse(status, WriteOnce(context, &written, file->Exact(), file->index, path, data));
    }
    return status;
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
        NamePattern pattern;
        std::string why;
        if (!ParsePattern(name, &pattern, &why)) {
            ReportUsage(context.command, "\"" + name + "\": " + why);
            return kUsage;
        }
        if (pattern.wild) return GetMatching(context, name, pattern, dest);
        std::vector<NamedFile> files;
        RawDisk disk;
        std::string petscii;
        const NamedFile* file = nullptr;
        if (Status bad = ListAndResolve(context, name, &files, &disk, &petscii, &file)) return bad;
        if (file == nullptr) {
            // The special files have no directory slot.
            if (!IsSpecialName(HandlerReading(petscii)) || !HandlerWrites(petscii)) return NotFound(context, name);
            DiskResult read = ReadDiskFile(context.session.Dos(), HandlerReading(petscii), &data, &diskName);
            if (!read.ok()) return Refused(context, name, read);
        } else if (const RawEntry* slot = disk.Entry(file->index);
                   slot != nullptr && ombrel::EntrySaysVlir(disk.image.data() + slot->offset)) {
            WholeDisk whole;
            DiskResult read = ReadFileData(context, &whole, *file, &disk, &data);
            if (!read.ok()) return Refused(context, name, read);
            diskName = file->Exact();
        } else {
            DiskResult read = ReadNamedFile(context, *file, &disk, &data);
            if (!read.ok()) return Refused(context, name, read);
            diskName = HostName(file->Exact());
            if (file->reached) missing = FillMissing(context, file->dosName, &data);
        }
    }
    std::string path = dest;
    HostTarget target = HostTarget::kNamed;
    if (dest.empty()) {
        path = InCurrentFolder(diskName);
        target = HostTarget::kInFolder;
    } else if (dest != "-" && IsDirectory(dest)) {
        path = JoinPath(dest, diskName);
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

namespace {

// A PC64 file: "C64File" and a NUL, the PETSCII name padded with NULs
// (16 bytes), a NUL, the record length; then the data. The letter of its
// host name's extension (.P00, .S00, .U00, .R00, .D00) is its kind.
constexpr size_t kPc64HeaderSize = 26;

bool ReadPc64(const std::vector<uint8_t>& data, const std::string& hostName, std::string* petscii,
              uint8_t* kind) {
    static const char kMagic[] = "C64File";
    if (data.size() < kPc64HeaderSize || !std::equal(kMagic, kMagic + 8, data.begin())) return false;
    if (hostName.size() < 5 || hostName[hostName.size() - 4] != '.' ||
        !std::isdigit(static_cast<unsigned char>(hostName[hostName.size() - 2])) ||
        !std::isdigit(static_cast<unsigned char>(hostName[hostName.size() - 1]))) {
        return false;
    }
    switch (std::tolower(static_cast<unsigned char>(hostName[hostName.size() - 3]))) {
        case 'p': *kind = kKindPrg; break;
        case 's': *kind = kKindSeq; break;
        case 'u': *kind = kKindUsr; break;
        case 'r': *kind = 4; break;
        case 'd': *kind = 0; break;
        default: return false;
    }
    petscii->clear();
    for (size_t i = 8; i < 24 && data[i] != 0 && data[i] != 0xA0; ++i) *petscii += static_cast<char>(data[i]);
    return true;
}

// The PC64 form of a file: header, then the data.
std::vector<uint8_t> Pc64Form(const std::string& petscii, uint8_t recordLength, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> out(kPc64HeaderSize, 0);
    std::copy_n("C64File", 7, out.begin());
    std::copy(petscii.begin(), petscii.begin() + std::min<size_t>(petscii.size(), 16), out.begin() + 8);
    out[25] = recordLength;
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// The slot of a file just created under the handler's name `via`: the
// handler appends a new entry to its table, so it is the last file the
// directory holds under that reading (an earlier one of the name would
// have been opened instead, or is no file the handler lists); -1 if none.
int CreatedSlot(const std::vector<RawEntry>& entries, const std::string& via) {
    auto lower = [](std::string text) {
        for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    };
    const std::string wanted = lower(via);
    for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
        if (entry->IsFile() && lower(entry->name) == wanted) return entry->index;
    }
    return -1;
}

// After a write through the handler's name `via`: the slot it wrote gets
// the kind, and the exact name when that is not what the handler stores
// for `via`. One patch of the type byte through the name field. `index`:
// the slot of the file replaced, -1 for a file the write created. Pending
// changes are written back and made durable first; then only the
// directory's sectors are read.
DiskResult FinishSlot(Context& context, int index, const std::string& via, const std::string& petscii, uint8_t kind,
                      bool rename, bool lock) {
    std::string flushed = context.session.Flush();
    if (!flushed.empty()) {
        DiskResult failed;
        failed.message = flushed;
        return failed;
    }
    std::vector<RawEntry> entries;
    DiskResult read = ReadRawDirectory(context.session.Dos(), &entries);
    if (!read.ok()) return read;
    if (index < 0) index = CreatedSlot(entries, via);
    const RawEntry* entry = index >= 0 && size_t(index) < entries.size() ? &entries[size_t(index)] : nullptr;
    if (entry == nullptr) {
        DiskResult missing;
        missing.message = "the file was written but is not in the directory on the disk";
        return missing;
    }
    uint8_t type = static_cast<uint8_t>((entry->type & ~kTypeKind) | kind | (lock ? kTypeLocked : 0));
    if (type == entry->type && !rename) return {};
    // The type byte, then the first block's address as it is, then the name.
    std::vector<uint8_t> bytes{type};
    if (rename) {
        bytes.push_back(static_cast<uint8_t>(entry->track));
        bytes.push_back(static_cast<uint8_t>(entry->sector));
        bytes.resize(ombrel::kEntryName - 2 + kMaxDiskName, 0xA0);
        std::copy(petscii.begin(), petscii.end(), bytes.begin() + (ombrel::kEntryName - 2));
    }
    return PatchDisk(context.session, entry->offset + 2, bytes);
}

}  // namespace

namespace {

// Writes a file the tool laid out itself in the crash-safe order: its
// blocks and their used marks first, made durable, then the directory
// entry, so that no state lists a file whose blocks are not there.
DiskResult WriteLaidOut(Context& context, const std::vector<uint8_t>& before, const std::vector<uint8_t>& withData,
                        const std::vector<uint8_t>& withEntry) {
    size_t written = 0;
    DiskResult result = WriteChangedBlocks(context.session, before, withData, &written);
    if (result.ok()) {
        std::string synced = context.session.MakeDurable();
        if (!synced.empty()) result.message = synced;
    }
    if (result.ok()) result = WriteChangedBlocks(context.session, withData, withEntry, &written);
    context.session.ForgetSafety();
    return result;
}

// Reads the disk into *model, has layOut lay the file out on it (the image
// with its blocks, then with its entry too; "" or why not) and writes it.
// Nothing is written when the layout is refused.
Status PutLaidOut(Context& context, const std::string& shown, DiskModel* model,
                  const std::function<std::string(std::vector<uint8_t>*, std::vector<uint8_t>*)>& layOut) {
    DiskResult read = ReadDiskModel(context.session, model);
    if (!read.ok()) return Refused(context, shown, read);
    std::vector<uint8_t> withData, withEntry;
    std::string why = layOut(&withData, &withEntry);
    if (!why.empty()) {
        Report(context.command, shown, why + "; nothing was changed");
        return kRefused;
    }
    DiskResult result = WriteLaidOut(context, model->image, withData, withEntry);
    if (!result.ok()) return Refused(context, shown, result);
    return kOk;
}

// put of a GEOS VLIR file in Convert form: the file is laid out on the disk
// through "$d64" in the order that keeps the disk sound if it stops part
// way: its blocks and their used marks first, then the directory entry.
// name: the bytes typed, or "" for the name the Convert file holds.
Status PutVlir(Context& context, const std::vector<uint8_t>& cvt, std::string name) {
    if (name.empty()) {
        for (int i = 3; i < 19 && cvt[size_t(i)] != 0xA0; ++i) name.push_back(char(cvt[size_t(i)]));
    }
    std::string shown = ExactName(name);
    // A name the Convert file holds is checked as a typed one would be.
    std::string badName = CheckNewPetscii(name, shown);
    if (!badName.empty()) {
        Report(context.command, shown, badName + "; give a NAME; nothing was changed");
        return kRefused;
    }
    DiskModel model;
    Status put = PutLaidOut(context, shown, &model, [&](std::vector<uint8_t>* withData, std::vector<uint8_t>* withEntry) {
        return LayOutVlir(model, cvt, name, withData, withEntry);
    });
    if (put != kOk) return put;
    if (!model.geosDisk) {
        Report(context.command, shown,
               "note: written as a GEOS VLIR file; the disk's BAM does not say \"GEOS format\", so GEOS "
               "itself may not open it there, and the tool and the drive keep it as any file");
    }
    return kOk;
}

// put of a relative file: its records are laid out on the disk through
// "$d64" as PutVlir lays out a VLIR file, data blocks, side sectors and
// their used marks first, made durable, then the directory entry; the
// handler writes no relative files. name: the bytes to store.
Status PutRel(Context& context, const std::vector<uint8_t>& records, int recordLength, const std::string& name,
              const std::string& shown) {
    std::string bad = CheckRelRecords(records.size(), recordLength);
    if (!bad.empty()) {
        Report(context.command, shown, bad + "; nothing was changed");
        return kRefused;
    }
    DiskModel model;
    return PutLaidOut(context, shown, &model, [&](std::vector<uint8_t>* withData, std::vector<uint8_t>* withEntry) {
        return LayOutRel(model, records, recordLength, name, context.options.locked, withData, withEntry);
    });
}

// What a put that stopped part way leaves. When the image itself refused
// a write, the directory the handler holds may never reach it: saying the
// file stays would be untrue, so the image's own refusal is told instead.
void ReportPartlyWritten(Context& context, const std::string& typed, size_t written, size_t size, bool replaced) {
    std::string lost = context.session.Flush();
    if (lost.empty()) lost = context.session.MakeDurable();
    if (!lost.empty()) {
        Report(context.command, typed, "the image took no more writes, so the file may not be on the disk at all (" + lost + ")");
        return;
    }
    // The open for output cut the file being replaced: its old contents
    // are not there any more, which is said rather than left to guess.
    Report(context.command, typed,
           std::string(replaced ? "the file it replaced is lost; " : "") +
               "the partly written file stays on the disk with " + std::to_string(written) + " of " +
               std::to_string(size) + " bytes");
}

// A put stopped by a signal before it wrote anything: the disk, and a
// file of the name it was to replace, are as they were.
Status StoppedBeforeWriting(Context& context, const std::string& what) {
    Report(context.command, what == "-" ? "standard input" : what,
           "interrupted before anything was written; the disk, and any file of that name on it, are as they were");
    return kRefused;
}

}  // namespace

namespace {

// What put writes for one file: where it came from, the name it goes
// under (typed, or taken from the file), the kind its host name or header
// gave (suffixed), a relative file's record length (else -1) and the data.
struct PutSource {
    std::string source;
    std::string typed;
    bool named = false;
    bool suffixed = false;
    uint8_t suffixKind = kKindPrg;
    int recordLength = -1;
    std::vector<uint8_t> data;
};

// Whether the handler tells that no file has the name bytes, so that a put
// makes a new file under them without listing the disk. The handler finds
// a name as it lists the files (the first entry of that reading with a
// sound chain, regardless of case), so "not found" for its reading of the
// bytes says that no listed file has these bytes or reads the same: the
// new file is reached by that reading, which stores these very bytes.
// Only plain names are asked (ASCII with no path, pattern or escape
// character, none a special file takes: CheckNewPetscii); for any other
// name and any other answer the listing decides.
bool NameIsFree(Context& context, const std::string& typed, const std::string& petscii) {
    if (!CheckNewPetscii(petscii, typed).empty() || !HandlerWrites(petscii)) return false;
    const std::string reading = HandlerReading(petscii);
    for (unsigned char c : reading) {
        if (c < 0x20 || c > 0x7E || std::strchr(":/*?#\"", c) != nullptr) return false;
    }
    host::DosClient& dos = context.session.Dos();
    BPTR lock = dos.Lock(reading, SHARED_LOCK);
    if (lock != 0) {
        dos.UnLock(lock);
        return false;
    }
    return dos.LastError() == ERROR_OBJECT_NOT_FOUND;
}

// The name bytes a NAME argument gives, for NameIsFree; "" when it gives
// none or names a later file of those bytes (NAME~N).
std::string PlainPetscii(const std::string& typed) {
    std::string petscii, why;
    int ordinal = 1;
    return ParseNameArg(typed, &petscii, &ordinal, &why) && ordinal == 1 ? petscii : "";
}

// put of one file's data. A name in `taken` (written earlier in the same
// run) is refused, so one source never replaces another; the name written
// is added to it.
Status PutData(Context& context, std::set<std::string>* taken, const PutSource& put) {
    const std::string& source = put.source;
    const std::string& typed = put.typed;
    const bool named = put.named;
    const bool suffixed = put.suffixed;
    const uint8_t suffixKind = put.suffixKind;
    const int recordLength = put.recordLength;
    const std::vector<uint8_t>& data = put.data;
    const size_t most = static_cast<size_t>(kDataPerBlock) * kMaxFileBlocks;
    if (data.size() > most) {
        Report(context.command, typed,
               "no room: the source holds more than " + std::to_string(most) + " bytes, the most a file on the disk can hold (" +
                   std::to_string(kMaxFileBlocks) + " blocks); nothing was changed (" + std::to_string(ERROR_DISK_FULL) + ")");
        return kRefused;
    }
    std::vector<NamedFile> files;
    RawDisk disk;
    std::string petscii = PlainPetscii(typed);
    const NamedFile* existing = nullptr;
    // A new plain name needs no listing; any other is looked up in one.
    const bool fresh = !petscii.empty() && NameIsFree(context, typed, petscii);
    if (!fresh) {
        if (Status bad = ListAndResolve(context, typed, &files, &disk, &petscii, &existing)) return bad;
    }
    if (existing == nullptr) {
        if (Status later = RefuseMissingLater(context, typed)) return later;
    }
    std::string bad = CheckNewPetscii(petscii, typed);
    if (!bad.empty()) return Usage(context, bad);
    if (!taken->insert(petscii).second) {
        Report(context.command, typed, "an earlier file of this run was put under this name; not put");
        return kRefused;
    }
    if (recordLength >= 0) return PutRel(context, data, recordLength, petscii, typed);
    if (IsConvertForm(data) && data[21] == 1) return PutVlir(context, data, named ? petscii : "");
    if (IsConvertForm(data)) {
        Report(context.command, typed,
               "note: the source is a sequential GEOS file in its exchange form (Convert); it is stored as it is, "
               "a plain file, not unpacked into a GEOS file");
    }
    uint8_t kind = suffixed && context.options.type.empty() ? suffixKind
                                                            : KindFor(context.options.type, HandlerReading(petscii), source);
    if (existing != nullptr && context.options.noClobber) {
        Report(context.command, typed, "a file of that name exists (--no-clobber keeps it)");
        return kRefused;
    }
    if (existing != nullptr && (existing->type & kTypeLocked) && !context.options.force) {
        return RefuseLockedEntry(context, typed);
    }
    // The handler writes the file under a name of its own: the file's, when
    // that name reaches it; else a spare name, which the slot then loses
    // for the exact one. Names that differ only in case, or that the
    // handler reads as the same, stay apart that way.
    std::string via;
    bool rename = false;
    // The replaced file as listed: its slot and blocks stay while it gets a
    // spare name (which lists the files again).
    const int existingSlot = existing != nullptr ? existing->index : -1;
    const LONG existingBlocks = existing != nullptr ? existing->blocks : 0;
    if (existing != nullptr && existing->reached) {
        via = existing->dosName;
    } else if (existing != nullptr) {
        DiskResult spared = GiveSpareName(context, &files, &disk, existing->index, &via);
        if (!spared.ok()) return Refused(context, typed, spared);
        rename = true;
    } else if (fresh || HandlerReaches(files, petscii)) {
        via = HandlerReading(petscii);
    } else {
        via = SpareName(files);
        rename = true;
    }
    if (Status full = CheckRoom(context, typed, data.size(), existing != nullptr, existingBlocks)) {
        if (existing != nullptr && rename) {
            std::vector<NamedFile> again;
            RawDisk now;
            if (ListNamedFiles(context.session, &again, &now).ok()) SetEntryName(context.session, now, existing->index, petscii);
        }
        return full;
    }
    // Opening an existing file for output cuts it: a signal that came
    // while the disk was listed stops the put while the file is whole.
    if (Interrupted()) {
        if (existing != nullptr && rename) {
            std::vector<NamedFile> again;
            RawDisk now;
            if (ListNamedFiles(context.session, &again, &now).ok()) SetEntryName(context.session, now, existing->index, petscii);
        }
        return StoppedBeforeWriting(context, typed);
    }
    size_t written = 0;
    bool opened = false;
    DiskResult result =
        WriteDiskFile(context.session.Dos(), via, ACTION_FINDOUTPUT, data, &written, &opened);
    context.session.MarkChanged();
    if (opened && existing == nullptr && !result.ok() && Interrupted()) {
        // Stopped half way: a file this put was making is of no use to
        // anyone and goes again; one it replaces is told of below.
        if (context.session.Dos().Delete(via)) {
            Report(context.command, typed, "interrupted; the file was not made (what was written of it is gone again)");
            return kRefused;
        }
    }
    if (opened) {
        // The handler makes a new file a closed PRG under the bytes given:
        // such a slot needs nothing more. Its write-back comes when the
        // command or the shell ends, or when the shell waits for a line.
        if (!fresh || kind != kKindPrg || context.options.locked) {
            DiskResult finished = FinishSlot(context, existingSlot, via, petscii, kind, rename, context.options.locked);
            if (result.ok()) result = finished;
        } else if (result.ok()) {
            context.session.OweFile(typed);
        }
    }
    if (result.ok()) return kOk;
    Status status = Refused(context, typed, result);
    if (opened && result.error != ERROR_DISK_WRITE_PROTECTED) {
        ReportPartlyWritten(context, typed, written, data.size(), existing != nullptr);
    }
    return status;
}

// Whether the disk has room for every file of a tape archive that put
// would write: their blocks beside the free ones and those of the files
// they replace, and a directory slot for each new name. Files put would
// refuse anyway (a DEL file, a name already taken in this run, one that
// --no-clobber or a lock keeps) need none. Refuses, with nothing changed,
// when it does not, so the disk never keeps part of an archive for want
// of room.
Status CheckArchiveRoom(Context& context, const std::set<std::string>& taken, const TapeArchive& archive,
                        const std::vector<std::string>& names) {
    const std::string& source = context.args[0];
    std::vector<NamedFile> files;
    RawDisk disk;
    DiskResult listed = ListNamedFiles(context.session, &files, &disk);
    if (!listed.ok()) return kOk;  // put of the first file will say
    LONG free = FreeBlocks(context.session.Dos());
    if (free < 0) return kOk;
    // The handler adds entries after the last slot in use; the slots of
    // deleted files before it stay until the directory is compacted.
    int slotsUsed = 0;
    for (const RawEntry& entry : disk.entries) {
        if (entry.type != 0) slotsUsed = entry.index + 1;
    }
    std::set<std::string> seen = taken;
    LONG needed = 0;
    int newEntries = 0;
    for (size_t i = 0; i < archive.files.size(); ++i) {
        const TapeFile& file = archive.files[i];
        if (file.kind == 0 && context.options.type.empty()) continue;
        std::string petscii, why;
        int ordinal = 1;
        if (!ParseNameArg(names[i], &petscii, &ordinal, &why) || !CheckNewPetscii(petscii, names[i]).empty()) continue;
        if (!seen.insert(petscii).second) continue;
        const NamedFile* existing = FindNamed(files, petscii, ordinal);
        if (existing != nullptr && context.options.noClobber) continue;
        if (existing != nullptr && (existing->type & kTypeLocked) && !context.options.force) continue;
        needed += std::max<LONG>(1, static_cast<LONG>((file.data.size() + kDataPerBlock - 1) / kDataPerBlock));
        if (existing != nullptr) {
            needed -= existing->blocks;
        } else {
            ++newEntries;
        }
    }
    const int slotsFree = std::max(0, ombrel::kDirEntries - slotsUsed);
    if (needed <= free && newEntries <= slotsFree) return kOk;
    std::string why = needed > free ? "its files need " + std::to_string(needed) + (needed == 1 ? " block" : " blocks") + ", the disk has " +
                                          std::to_string(free) + " free"
                                    : "its files need " + std::to_string(newEntries) +
                                          (newEntries == 1 ? " new entry" : " new entries") +
                                          ", the directory has room for " + std::to_string(slotsFree);
    if (needed <= free && slotsFree + files.size() < static_cast<size_t>(ombrel::kDirEntries)) {
        why += " (compact frees the slots of deleted entries)";
    }
    Report(context.command, source, "no room: " + why + "; nothing was changed (" + std::to_string(ERROR_DISK_FULL) + ")");
    return kRefused;
}

// put of a tape archive's files, each as put of several files puts them,
// under its name in the archive (or NAME, for an archive of one file) and
// of the kind its entry gives. An archive that cannot be read whole puts
// nothing.
Status PutTapeArchive(Context& context, std::set<std::string>* taken, const std::vector<uint8_t>& data) {
    const std::string& source = context.args[0];
    TapeArchive archive;
    std::string why = ReadTapeArchive(data, &archive);
    if (!why.empty()) {
        Report(context.command, source, why + "; nothing was changed");
        return kRefused;
    }
    bool named = context.args.size() > 1;
    if (named && archive.files.size() != 1) {
        return Usage(context, "NAME names one file, and " + source + " holds " + std::to_string(archive.files.size()) +
                                  ": leave NAME out to put them all");
    }
    std::vector<std::string> names;
    for (const TapeFile& file : archive.files) names.push_back(named ? context.args[1] : ExactName(file.petscii));
    if (!archive.note.empty()) Report(context.command, source, "note: " + archive.note);
    if (Status full = CheckArchiveRoom(context, *taken, archive, names)) return full;
    Status status = kOk;
    std::vector<std::string> put;
    for (size_t i = 0; i < archive.files.size(); ++i) {
        TapeFile& file = archive.files[i];
        const std::string& typed = names[i];
        if (Interrupted()) {
            Report(context.command, typed, "interrupted; this file and those after it were not put");
            status = Worse(status, kRefused);
            break;
        }
        if (file.kind == 0 && context.options.type.empty()) {
            Report(context.command, typed,
                   "a DEL file is no file the disk's DOS lists; not put (--type puts the archive's files as that kind)");
            status = Worse(status, kRefused);
            continue;
        }
        // A name the archive gives, unlike one typed, is no usage error.
        std::string badName = named ? "" : CheckNewPetscii(file.petscii, typed);
        if (!badName.empty()) {
            Report(context.command, typed,
                   badName + "; not put" + (archive.files.size() == 1 ? " (give a NAME to put it under another)" : ""));
            status = Worse(status, kRefused);
            continue;
        }
        if (!file.note.empty()) Report(context.command, typed, "note: " + file.note);
        PutSource one{source, typed, named, true, file.kind, -1, std::move(file.data)};
        Status each = PutData(context, taken, one);
        if (each == kOk) put.push_back(typed);
        status = Worse(status, each);
    }
    // What the disk holds of an archive put in part.
    if (status != kOk && !put.empty()) {
        std::string list;
        for (const std::string& name : put) list += (list.empty() ? "" : ", ") + name;
        Report(context.command, source,
               std::to_string(put.size()) + " of its " + std::to_string(archive.files.size()) + " files were put (" +
                   list + "), the others not");
    }
    return status;
}

// put of one host file: args are SRC [NAME]. A name in `taken` (written
// earlier in the same run) is refused, so one source never replaces
// another; the name written is added to it.
Status PutOne(Context& context, std::set<std::string>* taken) {
    const std::string& source = context.args[0];
    if (source == "-" && context.inShell) return Usage(context, "standard input holds the shell's commands");
    if (source == "-" && context.args.size() < 2) {
        return Usage(context, "a file read from standard input needs a NAME");
    }
    std::vector<uint8_t> data;
    // No file on the disk holds more than its free blocks outside track 18
    // (a PC64 file has its header besides).
    const size_t most = static_cast<size_t>(kDataPerBlock) * kMaxFileBlocks;
    // A tape archive may hold more than a file, though not more than a
    // disk's worth of files but for its directory.
    size_t readMost = HasTapeArchiveName(source) && source != "-" ? kMaxTapeArchive : most + kPc64HeaderSize;
    // A source that makes the put wait (a pipe, a FIFO, a device) may
    // take long: what earlier puts of the run owe goes to the disk first,
    // where a kill meanwhile or another program writing it finds it.
    std::string owed;
    std::string error = ReadHostFile(source, readMost, &data, [&context, &owed]() { owed = context.session.Flush(); });
    if (!owed.empty()) return SessionFailed(context, source == "-" ? "standard input" : source, owed);
    if (!error.empty() && Interrupted()) return StoppedBeforeWriting(context, source);
    if (!error.empty()) {
        Report(context.command, source == "-" ? "standard input" : source, error);
        return kRefused;
    }
    if (source != "-" && HasTapeArchiveName(source)) {
        if (IsTapeArchive(BaseName(source), data)) return PutTapeArchive(context, taken, data);
        if (context.args.size() < 2) {
            bool pc64 = data.size() >= 8 && std::memcmp(data.data(), "C64File", 8) == 0;
            Report(context.command, source,
                   std::string("not a tape archive (its header ") +
                       (pc64 ? "is a PC64 file's" : "does not start \"C64\"") +
                       "); give a NAME to put it as one file; nothing was changed");
            return kRefused;
        }
    }
    std::string typed = context.args.size() > 1 ? context.args[1] : BaseName(source);
    // A host name without NAME gives its kind, as extract writes it; a PC64
    // file gives name and kind in its header.
    uint8_t suffixKind = kKindPrg;
    bool suffixed = false;
    std::string pc64Name;
    bool pc64 = false;
    uint8_t recordByte = 0;
    if (source != "-" && ReadPc64(data, BaseName(source), &pc64Name, &suffixKind)) {
        pc64 = true;
        recordByte = data[kPc64HeaderSize - 1];
        data.erase(data.begin(), data.begin() + kPc64HeaderSize);
        if (context.args.size() < 2) typed = ExactName(pc64Name);
        suffixed = true;
    } else if (context.args.size() < 2) {
        suffixed = SplitKindSuffix(typed, &typed, &suffixKind);
    }
    if (suffixed && suffixKind == 0) {
        Report(context.command, source, "a DEL file is no file the disk's DOS lists; give a NAME and --type to put its data");
        return kRefused;
    }
    // A relative file: the record length is in a PC64 header's last byte,
    // or in the two hex digits of an ".lXX" suffix. With --type its
    // records go in as a plain file of that kind.
    int recordLength = -1;
    if (suffixed && suffixKind == 4 && context.options.type.empty()) {
        if (pc64) {
            recordLength = recordByte;
        } else {
            std::string base = BaseName(source);
            recordLength = std::stoi(base.substr(base.size() - 2), nullptr, 16);
        }
    }
    PutSource put{source, typed, context.args.size() > 1, suffixed, suffixKind, recordLength, std::move(data)};
    return PutData(context, taken, put);
}

}  // namespace

// put SRC [NAME]; put SRC SRC SRC... or put --each SRC...: every source
// under the name its host name gives, each put whole before the next is
// read, so a failure leaves the files before it on the disk and the
// others as they were.
Status CmdPut(Context& context) {
    std::set<std::string> taken;
    bool several = context.options.each || context.args.size() > 2;
    if (!several) return PutOne(context, &taken);
    for (const std::string& source : context.args) {
        if (source == "-") return Usage(context, "standard input needs put SRC NAME, one file alone");
    }
    Status status = kOk;
    for (const std::string& source : context.args) {
        if (Interrupted()) {
            Report(context.command, source, "interrupted; this file and those after it were not put");
            return Worse(status, kRefused);
        }
        std::vector<std::string> one = {source};
        Context single{context.session, context.command, one, context.options, context.inShell};
        status = Worse(status, PutOne(single, &taken));
    }
    return status;
}

Status SelectMatching(const Context& context, const std::vector<std::string>& patterns,
                      std::vector<NamedFile>* files) {
    std::set<int> keep;
    for (const std::string& typed : patterns) {
        NamePattern pattern;
        std::string why;
        if (!ParsePattern(typed, &pattern, &why)) {
            ReportUsage(context.command, "\"" + typed + "\": " + why);
            return kUsage;
        }
        std::vector<const NamedFile*> selected = Matching(*files, pattern);
        if (selected.empty()) ReportDosError(context.command, typed, ERROR_OBJECT_NOT_FOUND);
        for (const NamedFile* file : selected) keep.insert(file->index);
    }
    std::vector<NamedFile> kept;
    for (const NamedFile& file : *files) {
        if (keep.count(file.index)) kept.push_back(file);
    }
    *files = kept;
    return kOk;
}

namespace {

// rm PATTERN: every file the pattern selects; locked ones only with --force.
Status RemoveMatching(Context& context, const std::string& typed, const NamePattern& pattern,
                      const std::vector<NamedFile>& listed) {
    std::vector<int> indexes;
    for (const NamedFile* file : Matching(listed, pattern)) indexes.push_back(file->index);
    if (indexes.empty()) return NotFound(context, typed);
    Status status = kOk;
    for (int index : indexes) {
        // Read again for each: a deletion hands names on.
        std::vector<NamedFile> files;
        RawDisk disk;
        DiskResult read = ListNamedFiles(context.session, &files, &disk);
        if (!read.ok()) return Worse(status, Refused(context, typed, read));
        const NamedFile* file = nullptr;
        for (const NamedFile& candidate : files) {
            if (candidate.index == index) file = &candidate;
        }
        if (file == nullptr) continue;
        if ((file->type & kTypeLocked) && !context.options.force) {
            status = Worse(status, RefuseLockedEntry(context, file->Exact()));
            continue;
        }
        DiskResult deleted = DeleteNamed(context, &files, &disk, *file);
        if (!deleted.ok()) status = Worse(status, Refused(context, file->Exact(), deleted));
    }
    return status;
}

}  // namespace

Status CmdRm(Context& context) {
    Status status = kOk;
    // What the files own beyond their chains is freed after them, and what
    // an alias still owns stays used: judged against the disk as it was.
    DiskModel before;
    bool settle = !context.options.force && ReadDiskModel(context.session, &before).ok() && !before.Damaged();
    bool deletedAny = false;
    for (const std::string& name : context.args) {
        if (Interrupted()) {
            Report(context.command, name, "interrupted");
            return Worse(status, kRefused);
        }
        // Read again for each name: a deletion hands a name to the next
        // file that the handler reads the same.
        std::vector<NamedFile> files;
        RawDisk disk;
        DiskResult listed = ListNamedFiles(context.session, &files, &disk);
        if (!listed.ok()) return Worse(status, Refused(context, name, listed));
        NamePattern pattern;
        std::string why;
        if (!ParsePattern(name, &pattern, &why)) {
            ReportUsage(context.command, "\"" + name + "\": " + why);
            status = Worse(status, kUsage);
            continue;
        }
        if (pattern.wild) {
            status = Worse(status, RemoveMatching(context, name, pattern, files));
            continue;
        }
        std::string petscii;
        const NamedFile* file = nullptr;
        if (Status bad = ResolveNameArg(context, name, files, &petscii, &file)) {
            status = Worse(status, bad);
            continue;
        }
        if (file == nullptr) {
            // The special files answer for themselves.
            if (IsSpecialName(HandlerReading(petscii)) && HandlerWrites(petscii) &&
                !context.session.Dos().Delete(HandlerReading(petscii))) {
                status = Worse(status, RefusedBy(context, name));
            } else if (!IsSpecialName(HandlerReading(petscii))) {
                status = Worse(status, NotFound(context, name));
            }
            continue;
        }
        if ((file->type & kTypeLocked) && !context.options.force) {
            status = Worse(status, RefuseLockedEntry(context, name));
            continue;
        }
        DiskResult deleted = DeleteNamed(context, &files, &disk, *file);
        if (!deleted.ok()) status = Worse(status, Refused(context, name, deleted));
        else deletedAny = true;
    }
    if (settle && deletedAny) {
        context.session.MarkChanged();
        std::string failed = SettleAfterDelete(context.session, before);
        if (!failed.empty()) status = Worse(status, SessionFailed(context, "$d64", failed));
    }
    return status;
}

Status CmdMv(Context& context) {
    const std::string& from = context.args[0];
    const std::string& typedTo = context.args[1];
    std::vector<NamedFile> files;
    RawDisk disk;
    DiskResult listed = ListNamedFiles(context.session, &files, &disk);
    if (!listed.ok()) return Refused(context, from, listed);
    std::string fromBytes, to;
    const NamedFile* source = nullptr;
    const NamedFile* target = nullptr;
    if (Status bad = ResolveNameArg(context, from, files, &fromBytes, &source)) return bad;
    if (Status bad = ResolveNameArg(context, typedTo, files, &to, &target)) return bad;
    std::string bad = CheckNewPetscii(to, typedTo);
    if (!bad.empty()) return Usage(context, bad);
    if (source == nullptr) return NotFound(context, from);
    if (target == nullptr) {
        if (Status later = RefuseMissingLater(context, typedTo)) return later;
    }
    if ((source->type & kTypeLocked) && !context.options.force) return RefuseLockedEntry(context, from);
    int sourceIndex = source->index;
    if (target != nullptr && target->index != sourceIndex) {
        // Replaced as put replaces a file, unless asked not to.
        if (context.options.noClobber) {
            Report(context.command, typedTo, "a file of that name exists (--no-clobber keeps it)");
            return kRefused;
        }
        if ((target->type & kTypeLocked) && !context.options.force) return RefuseLockedEntry(context, typedTo);
        const bool targetReached = target->reached;
        const int targetIndex = target->index;
        DiskResult deleted = DeleteNamed(context, &files, &disk, *target);
        if (!deleted.ok()) return Refused(context, typedTo, deleted);
        if (targetReached) {
            // The handler deleted it in its table: the rename goes into the
            // same write-back, so that the disk never holds the one without
            // the other (the name gone, the file under its old name). Listing
            // the disk again would write the delete back on its own.
            std::erase_if(files, [&](const NamedFile& file) { return file.index == targetIndex; });
        } else {
            listed = ListNamedFiles(context.session, &files, &disk);
            if (!listed.ok()) return Refused(context, from, listed);
        }
    }
    const NamedFile* moved = nullptr;
    std::vector<NamedFile> others;
    for (const NamedFile& file : files) {
        if (file.index == sourceIndex) moved = &file; else others.push_back(file);
    }
    if (moved == nullptr) return NotFound(context, from);
    context.session.MarkChanged();
    // The handler renames when both names are its own; else the slot's
    // name field is written through "$d64".
    if (moved->reached && HandlerReaches(others, to)) {
        if (!context.session.Dos().Rename(moved->dosName, HandlerReading(to))) return RefusedBy(context, from);
        return kOk;
    }
    DiskResult renamed = SetEntryName(context.session, disk, sourceIndex, to);
    return renamed.ok() ? kOk : Refused(context, from, renamed);
}

namespace {

// Sets or clears the locked bit of each named file.
Status SetLocked(Context& context, bool lock) {
    Status status = kOk;
    for (const std::string& name : context.args) {
        std::vector<NamedFile> files;
        RawDisk disk;
        DiskResult listed = ListNamedFiles(context.session, &files, &disk);
        if (!listed.ok()) return Worse(status, Refused(context, name, listed));
        std::string petscii;
        const NamedFile* file = nullptr;
        if (Status bad = ResolveNameArg(context, name, files, &petscii, &file)) {
            status = Worse(status, bad);
            continue;
        }
        if (file == nullptr) {
            status = Worse(status, NotFound(context, name));
            continue;
        }
        const RawEntry* slot = disk.Entry(file->index);
        if (slot == nullptr) {
            status = Worse(status, NotFound(context, name));
            continue;
        }
        uint8_t type = static_cast<uint8_t>(lock ? slot->type | kTypeLocked : slot->type & ~kTypeLocked);
        DiskResult set = SetEntryType(context.session, disk, file->index, type);
        if (!set.ok()) status = Worse(status, Refused(context, name, set));
    }
    return status;
}

}  // namespace

Status CmdLock(Context& context) { return SetLocked(context, true); }
Status CmdUnlock(Context& context) { return SetLocked(context, false); }

Status CmdExtract(Context& context) {
    std::string folder = context.args.empty() ? "." : context.args[0];
    std::string made = EnsureFolder(folder);
    if (!made.empty()) {
        Report(context.command, folder, made);
        return kRefused;
    }
    std::vector<NamedFile> files;
    RawDisk disk;
    DiskResult listed = ListNamedFiles(context.session, &files, &disk);
    if (!listed.ok()) return Refused(context, "", listed);
    Status status = kOk;
    // Patterns after DIR pick the files; the unlisted ones then stay.
    const bool picked = context.args.size() > 1;
    if (picked) {
        std::vector<std::string> patterns(context.args.begin() + 1, context.args.end());
        if (Status bad = SelectMatching(context, patterns, &files)) return bad;
        if (files.empty()) return kRefused;
    }
    // Each host file is written once: should two files of the disk ever
    // meet on one host name, --force must not let the later replace the
    // earlier unseen.
    std::set<std::string> taken;
    WrittenHostFiles written;
    WholeDisk whole;
    auto writeFile = [&](const std::string& shown, int index, const std::vector<uint8_t>& data) {
        std::string host = HostNameOf(context, disk, index, shown);
        const RawEntry* slot = disk.Entry(index);
        std::vector<uint8_t> pc64;
        if (context.options.pc64 && slot != nullptr) {
            // NAME.p00, .s00, .u00, .r00, .d00: the kind's letter, the name
            // and REL record length in the header.
            static const char kLetters[] = "dspur";
            int kind = slot->type & 7;
            host = HostName(shown) + "." + std::string(1, kind < 5 ? kLetters[kind] : 'p') + "00";
            uint8_t recordLength = kind == 4 ? disk.image[static_cast<size_t>(slot->offset) + 0x17] : 0;
            pc64 = Pc64Form(slot->petscii, recordLength, data);
        }
        if (!taken.insert(host).second) {
            Report(context.command, shown,
                   "entry " + std::to_string(index) + " has the host name of an earlier file (\"" + host +
                       "\"); not written (get --entry " + std::to_string(index) + " DEST copies it)");
            return kRefused;
        }
        std::string path = JoinPath(folder, host);
        Status out = WriteOnce(context, &written, shown, index, path, context.options.pc64 ? pc64 : data);
        if (out == kOk) std::printf("%s\n", path.c_str());
        return out;
    };
    for (const NamedFile& file : files) {
        // Every file under its exact name; later files of the very same
        // bytes get NAME~2, NAME~3 and are read through "$d64".
        std::string shown = file.Exact();
        if (Interrupted()) {
            Report(context.command, shown, "interrupted");
            return Worse(status, kRefused);
        }
        std::vector<uint8_t> data;
        DiskResult read = ReadFileData(context, &whole, file, &disk, &data);
        if (!read.ok()) {
            status = Worse(status, Refused(context, shown, read));
            continue;
        }
        status = Worse(status, writeFile(shown, file.index, data));
    }
    // Files the walk passes over (an empty name, a damaged chain) are on
    // the disk too: copied when their chain can be read, else reported, so
    // that the command does not end as if it had copied every file.
    for (const UnlistedFile& file : UnlistedFiles(files, disk)) {
        if (picked) break;
        std::vector<uint8_t> data;
        DiskResult read = ReadUnlistedFile(context, &whole, file.index, &data);
        if (!read.ok()) {
            status = Worse(status, Refused(context, "entry " + std::to_string(file.index), read));
            continue;
        }
        status = Worse(status, writeFile(file.exact, file.index, data));
    }
    return status;
}

}  // namespace cli
