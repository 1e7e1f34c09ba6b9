// The pieces the command families share.
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "local/charset.h"
#include "commands/command_kit.h"
#include "disk/disk_io.h"
#include "format/format.h"
#include "format/ownership.h"
#include "host/client.h"
#include "local/host_files.h"
#include "tools/checker/d64_check.h"
#include "disk/session.h"

namespace cli {

// Reports a failed disk operation on name; kRefused.
Status Refused(const Context& context, const std::string& name, const DiskResult& result) {
    std::string explained = result.error != 0 ? ExplainDosError(context, name, result.error) : "";
    if (!explained.empty()) {
        Report(context.command, name, explained + " (" + std::to_string(result.error) + ")");
    } else if (result.error != 0) {
        ReportDosError(context.command, name, result.error);
    } else {
        Report(context.command, name, result.message);
    }
    return kRefused;
}

Status RefusedBy(const Context& context, const std::string& name) {
    DiskResult result;
    result.error = static_cast<LONG>(context.session.Dos().LastError());
    if (result.error == 0) result.message = "the handler refused without saying why";
    return Refused(context, name, result);
}

// A session step (restart, drive change) that did not work.
Status SessionFailed(const Context& context, const std::string& name, const std::string& message) {
    Report(context.command, name, message);
    return kRefused;
}

Status ReadSpecialFile(const Context& context, const char* name, std::vector<uint8_t>* data) {
    std::string flushed = context.session.Flush();
    if (!flushed.empty()) return SessionFailed(context, name, flushed);
    // The listing's length is not known before it is read; the raw image's
    // is, and a read that ends early there means a block was not read.
    DiskResult read = std::string(name) == "$" ? ReadDiskFileToEnd(context.session.Dos(), name, data)
                                               : ReadDiskFile(context.session.Dos(), name, data);
    if (!read.ok()) return Refused(context, name, read);
    return kOk;
}

Status WriteOut(const Context& context, const std::string& path, const std::vector<uint8_t>& data,
                HostTarget target) {
    std::string error = WriteHostFile(path, data, context.options.force, target);
    // A reader that closed the pipe has what it wanted.
    if (path == "-" && OutputClosed()) return kOk;
    if (!error.empty()) {
        Report(context.command, path == "-" ? "standard output" : path, error);
        return kRefused;
    }
    return kOk;
}

void PrintText(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// The name proper of a DOS name: after the last ':'.
std::string NamePart(const std::string& name) {
    size_t colon = name.rfind(':');
    return colon == std::string::npos ? name : name.substr(colon + 1);
}

bool IsSpecialName(const std::string& name) {
    std::string part = NamePart(name);
    for (char& c : part) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return part == "$" || part == "$d64" || part == "$opt";
}

// "" or why name cannot be a file name on the disk.
std::string CheckFileName(const std::string& name) {
    std::string part = NamePart(name);
    if (part.empty()) return "the file name is empty";
    if (part.size() > kMaxDiskName) return '"' + Shown(part) + "\" is longer than 16 characters";
    return "";
}

// Whether the disk's character set gives the name back as it went in. A
// file created under a name that comes back different cannot be found by
// that name, and the handler would answer its creation with "not found"
// after the entry was made.
bool SurvivesTheDisk(const std::string& name) {
    UBYTE field[kMaxDiskName];
    char back[kMaxDiskName + 1];
    ombrel::asciito64(field, name.c_str(), kMaxDiskName);
    ombrel::copy64name(back, field, kMaxDiskName);
    return name == back;
}

bool DiskNameArg(const Context& context, const std::string& typed, std::string* dosName) {
    if (FromLocale(typed, dosName)) return true;
    ReportUsage(context.command, "\"" + typed +
                                     "\" holds characters the disk's names cannot (ISO 8859-1 only)");
    return false;
}

std::string Shown(const std::string& dosName) { return ToLocale(dosName); }

std::string JsonString(const std::string& dosText) {
    std::string json = "\"";
    for (unsigned char c : Latin1ToUtf8(dosText)) {
        if (c == '"' || c == '\\') {
            json += '\\';
            json += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04X", c);
            json += escape;
        } else {
            json += static_cast<char>(c);
        }
    }
    return json + "\"";
}

std::string CheckNewFileName(const std::string& name) {
    if (name.find(':') != std::string::npos) {
        return '"' + Shown(name) + "\": a file name holds no ':' (the disk would keep only what follows it)";
    }
    std::string bad = CheckFileName(name);
    if (!bad.empty()) return bad;
    if (!SurvivesTheDisk(name)) {
        return '"' + Shown(name) +
               "\" would read back as another name on the disk "
               "(* : ` { | } ~, control characters and letters outside ASCII change)";
    }
    if (IsSpecialName(name)) return '"' + Shown(name) + "\" is a special file (import writes the whole disk)";
    return "";
}

DiskResult FindFileEntry(const Context& context, const std::string& name, RawEntry* entry,
                         bool* found) {
    *found = false;
    LONG key = 0;
    DiskResult result = FileKey(context.session.Dos(), name, &key);
    if (result.error == ERROR_OBJECT_NOT_FOUND) return {};
    if (!result.ok()) return result;
    // The special files have keys of their own and no directory slot.
    if (key & 0x30000) return {};
    // Only a name that is there needs the directory on the disk up to date
    // (its first block may have been another file's before the write-back).
    std::string flushed = context.session.Flush();
    if (!flushed.empty()) {
        result.message = flushed;
        return result;
    }
    host::DosClient& dos = context.session.Dos();
    std::vector<RawEntry> entries;
    result = ReadRawDirectory(dos, &entries);
    if (!result.ok()) return result;
    const RawEntry* slot = EntryWithKey(entries, key, NamePart(name));
    if (slot == nullptr) return {};
    *entry = *slot;
    *found = true;
    return {};
}

Status RefuseLocked(const Context& context, const std::string& name) {
    if (context.options.force) return kOk;
    RawEntry entry;
    bool found = false;
    DiskResult looked = FindFileEntry(context, name, &entry, &found);
    if (!looked.ok()) return Refused(context, name, looked);
    if (!found || !entry.Locked()) return kOk;
    Report(context.command, name, "the file is locked (shown with '<'); --force overrides the lock");
    return kRefused;
}

namespace {

// Where the chain of a file's slot goes wrong: "" for a sound chain (or
// one that cannot be read).
std::string ChainDamage(host::DosClient& dos, const RawEntry& entry) {
    int track = entry.track;
    int sector = entry.sector;
    if (ombrel::TS2Block(static_cast<UBYTE>(track), static_cast<UBYTE>(sector)) < 0) {
        return "file's directory entry points outside the disk (" + TsText(track, sector) + ")";
    }
    std::set<int> seen;
    for (;;) {
        seen.insert(track * 256 + sector);
        std::vector<uint8_t> block;
        if (!ReadRawBlock(dos, track, sector, &block).ok()) return "";
        if (block[0] == 0) return "";
        int nextTrack = block[0];
        int nextSector = block[1];
        bool outside = ombrel::TS2Block(static_cast<UBYTE>(nextTrack), static_cast<UBYTE>(nextSector)) < 0;
        if (outside || seen.count(nextTrack * 256 + nextSector) != 0) {
            return "file's block chain is damaged at " + TsText(track, sector);
        }
        track = nextTrack;
        sector = nextSector;
    }
}

// Reports never restart the handler: callers go on with its client. The
// directory on the disk serves here without a write-back, as only a chain
// that came with the disk can be damaged (a damaged file can be neither
// renamed nor deleted).
std::string ExplainNotFound(const Context& context, const std::string& name) {
    if (name.empty() || IsSpecialName(name)) return "";
    host::DosClient& dos = context.session.Dos();
    std::vector<RawEntry> entries;
    if (!ReadRawDirectory(dos, &entries).ok()) return "";
    std::string part = NamePart(name);
    for (const RawEntry& entry : entries) {
        if (!entry.IsFile() || entry.name.size() != part.size()) continue;
        bool same = true;
        for (size_t i = 0; i < part.size() && same; ++i) {
            same = std::tolower(static_cast<unsigned char>(entry.name[i])) ==
                   std::tolower(static_cast<unsigned char>(part[i]));
        }
        if (!same) continue;
        std::string damage = ChainDamage(dos, entry);
        if (!damage.empty()) return damage;
    }
    return "";
}

// The files as the handler has them now, pending changes included.
std::string ExplainDiskFull(const Context& context) {
    host::DosClient& dos = context.session.Dos();
    InfoData* info = host::DosClient::NewInfo();
    bool known = dos.DiskInfo(info);
    long freeBlocks = known ? info->id_NumBlocks - info->id_NumBlocksUsed : 0;
    host::DosClient::Free(info);
    if (!known || freeBlocks <= 0) return "";
    std::vector<DiskEntry> files;
    if (!ListDirectory(dos, &files).ok()) return "";
    std::string text = "directory full (" + std::to_string(files.size()) + " files)";
    // Fewer files than slots: deleted entries hold the rest.
    constexpr size_t kSlots = 144;
    if (files.size() < kSlots) text += "; compact frees the slots of deleted entries";
    return text + ", " + std::to_string(freeBlocks) + " blocks free";
}

std::string ExplainReadOnly(const Context& context) {
    host::DosClient& dos = context.session.Dos();
    InfoData* info = host::DosClient::NewInfo();
    bool known = dos.DiskInfo(info);
    LONG state = known ? info->id_DiskState : 0;
    host::DosClient::Free(info);
    // A protected medium is what the plain text says.
    if (!known || state != ID_VALIDATING) return "";
    std::vector<uint8_t> bam;
    if (!ReadDiskRange(dos, "$d64", kBamOffset, 256, &bam).ok()) return "";
    UBYTE version = bam[ombrel::kBamVersion];
    char shown[8];
    if (version >= 0x20 && version < 0x7F) {
        std::snprintf(shown, sizeof shown, "'%c'", version);
    } else {
        std::snprintf(shown, sizeof shown, "0x%02X", version);
    }
    return std::string("not a 1541 DOS 2 disk (version byte ") + shown + "); opened read-only";
}

// An image file's blocks for a walk of its directory; nullptr for a block
// its error bytes say cannot be read.
struct ErrorByteImage {
    std::vector<uint8_t> file;
    std::vector<uint8_t> errors;
};

const UBYTE* ReadErrorByteImage(void* context, UBYTE track, UBYTE sector) {
    const auto* image = static_cast<const ErrorByteImage*>(context);
    int block = BlockOf(track, sector);
    if (block < 0 || image->errors[size_t(block)] > 1) return nullptr;
    return image->file.data() + size_t(block) * 256;
}

// The handler makes no volume of a disk whose BAM or a directory sector it
// cannot read, and says only that it is no DOS disk. Where the image's
// error bytes flag one of them, that is told instead: the disk cannot be
// judged, not judged to be no disk.
std::string ExplainNoDosDisk(const Context& context) {
    ErrorByteImage image;
    image.errors = ImageErrorBytes(context.session.ImagePath());
    if (image.errors.empty()) return "";
    const std::string unjudged = " cannot be read: the disk cannot be judged";
    if (image.errors[size_t(BlockOf(ombrel::kDirTrack, 0))] > 1) return "block 18/0 (the BAM)" + unjudged;
    ReadHostFile(context.session.ImagePath(), size_t(kDiskImageSize + 683), &image.file);
    if (image.file.size() < size_t(kDiskImageSize)) return "";
    ombrel::DirectoryChain chain;
    ombrel::WalkDirectory({ReadErrorByteImage, &image}, &chain);
    if (chain.end != ombrel::kDirEndUnreadable) return "";
    return "block " + TsText(chain.next >> 8, chain.next & 0xFF) + " (a directory sector)" + unjudged;
}

}  // namespace

std::string ExplainDosError(const Context& context, const std::string& name, LONG error) {
    switch (error) {
        case ERROR_OBJECT_NOT_FOUND: return ExplainNotFound(context, name);
        case ERROR_DISK_FULL: return ExplainDiskFull(context);
        case ERROR_DISK_WRITE_PROTECTED: return ExplainReadOnly(context);
        case ERROR_NOT_A_DOS_DISK: return ExplainNoDosDisk(context);
        default: return "";
    }
}

Status WarnIgnoredReads(const Context& context, const std::string& name) {
    IgnoredReads ignored = TakeIgnoredReads();
    if (ignored.blocks.empty()) return kOk;
    std::string list;
    for (const auto& [track, sector] : ignored.blocks) {
        list += (list.empty() ? "" : ", ") + TsText(track, sector);
    }
    std::string text = "warning: data missing: block" + std::string(ignored.blocks.size() > 1 ? "s " : " ") +
                       list + " could not be read and read as zeros (answered Ignore" +
                       (ignored.all ? " All; later unreadable blocks were not asked about)" : ")");
    Report(context.command, name, text);
    return kRefused;
}

}  // namespace cli
