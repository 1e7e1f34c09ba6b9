#include "disk/raw_disk.h"

#include <cctype>
#include <algorithm>
#include <map>
#include <set>
#include <cstring>

#include "format/format.h"
#include "tools/checker/d64_check.h"

namespace cli {

namespace {

constexpr SIPTR kBamStart = 357 * 256;
constexpr SIPTR kIdOffset = kBamStart + 162;

DiskResult Message(const std::string& text) {
    DiskResult result;
    result.message = text;
    return result;
}

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string HandlerName(const uint8_t* field, UBYTE width) {
    char name[17];
    ombrel::copy64name(name, field, width);
    return name;
}

}  // namespace

const RawEntry* RawDisk::Entry(int index) const {
    // The walk keeps the slots in directory order, each at its index.
    if (index >= 0 && size_t(index) < entries.size() && entries[size_t(index)].index == index) {
        return &entries[size_t(index)];
    }
    for (const RawEntry& entry : entries) {
        if (entry.index == index) return &entry;
    }
    return nullptr;
}

namespace {

// Reads one block of "$d64" into its place in the image. Only the blocks a
// command needs are read, so a bad block elsewhere on the disk is no matter.
DiskResult ReadBlock(Session& session, int track, int sector, std::vector<uint8_t>* image) {
    int block = d64check::BlockNumber(track, sector);
    if (block < 0) return Message("block " + std::to_string(track) + "/" + std::to_string(sector) + " is outside the disk");
    SIPTR got = 0;
    return ReadDiskRange(session.Dos(), "$d64", SIPTR(block) * 256, 256, image->data() + SIPTR(block) * 256, &got);
}

}  // namespace

DiskResult ReadRawDisk(Session& session, RawDisk* disk) {
    *disk = RawDisk{};
    std::string flushed = session.Flush();
    if (!flushed.empty()) return Message(flushed);
    // Room for the whole disk, which RawFileData may need, but filled only
    // as far as the directory reaches: no more zeros are written than the
    // blocks before it need.
    disk->image.reserve(d64check::kImageSize);
    disk->image.assign(size_t(d64check::BlockNumber(d64check::kDirTrack, 0) + 1) * 256, 0);
    DiskResult read = ReadBlock(session, d64check::kDirTrack, 0, &disk->image);
    std::vector<int> sectors;
    // The walk reads each directory sector into its place in the image.
    if (read.ok()) read = WalkRawDirectory(session.Dos(), &sectors, &disk->image);
    if (!read.ok()) return read;
    d64check::DirChain chain;
    for (int number : sectors)
        chain.sectors.push_back({ombrel::Block2TS(UWORD(number)) >> 8, ombrel::Block2TS(UWORD(number)) & 0xFF});
    const uint8_t* image = disk->image.data();
    for (const d64check::Entry& slot : d64check::Entries(image, chain)) {
        RawEntry entry;
        entry.index = slot.index;
        entry.type = slot.type;
        entry.track = slot.first.track;
        entry.sector = slot.first.sector;
        entry.name = HandlerName(slot.name, 16);
        entry.petscii = PetsciiName(slot.name);
        d64check::BlockAddr sector = chain.sectors[slot.index / d64check::kEntriesPerSector];
        entry.offset = SIPTR(d64check::BlockNumber(sector.track, sector.sector)) * 256 +
                       (slot.index % d64check::kEntriesPerSector) * d64check::kEntrySize;
        disk->entries.push_back(entry);
    }
    return {};
}

DiskResult RawFileData(Session& session, RawDisk* disk, int index, std::vector<uint8_t>* data) {
    data->clear();
    const RawEntry* entry = disk->Entry(index);
    if (entry == nullptr || (entry->type & 7) == 0) {
        return Message("entry " + std::to_string(index) + " holds no file");
    }
    // Read the chain a block at a time; the walk then finds it in the image.
    disk->image.resize(d64check::kImageSize, 0);
    std::set<int> seen;
    for (int track = entry->track, sector = entry->sector;;) {
        int block = d64check::BlockNumber(track, sector);
        if (block < 0 || !seen.insert(block).second) break;
        DiskResult read = ReadBlock(session, track, sector, &disk->image);
        if (!read.ok()) return read;
        const uint8_t* bytes = disk->image.data() + SIPTR(block) * 256;
        if (bytes[0] == 0) break;
        track = bytes[0];
        sector = bytes[1];
    }
    d64check::FileChain chain =
        d64check::WalkFile(disk->image.data(), {entry->track, entry->sector});
    if (!chain.problem.empty()) {
        return Message("the file's block chain is damaged: " + chain.problem);
    }
    *data = d64check::ChainBytes(disk->image.data(), chain);
    return {};
}

namespace {

// Bytes to write at an offset of the image.
struct ImagePiece {
    SIPTR offset;
    const uint8_t* bytes;
    SIPTR length;
};

// Opens "$d64" for update, writes the pieces in order until one fails and
// closes it again. *opened says whether the handler gave the file at all;
// *written counts the pieces that went through.
DiskResult WritePieces(host::DosClient& dos, const std::vector<ImagePiece>& pieces, bool* opened, size_t* written) {
    *written = 0;
    DiskResult result;
    FileHandle* fh = dos.Open("$d64", ACTION_FINDUPDATE);
    *opened = fh != nullptr;
    if (fh == nullptr) {
        result.error = static_cast<LONG>(dos.LastError());
        if (result.error == 0) result.message = "the handler refused without saying why";
        return result;
    }
    if (dos.LastError() == ERROR_DISK_WRITE_PROTECTED) result.error = ERROR_DISK_WRITE_PROTECTED;
    for (size_t i = 0; i < pieces.size() && result.ok(); ++i) {
        const ImagePiece& piece = pieces[i];
        if (dos.Seek(fh, piece.offset, OFFSET_BEGINNING) < 0 || dos.Write(fh, piece.bytes, piece.length) != piece.length) {
            result.error = static_cast<LONG>(dos.LastError());
            if (result.error == 0) result.message = "the write stopped (a block could not be written)";
            break;
        }
        ++*written;
    }
    if (!dos.Close(fh)) {
        if (result.ok()) result.error = static_cast<LONG>(dos.LastError());
        dos.FreeHandle(fh);
    }
    return result;
}

// The disk changed under the handler: a fresh one reads it again.
DiskResult Restarted(Session& session, DiskResult result) {
    std::string restarted = session.Restart();
    if (result.ok() && !restarted.empty()) result.message = restarted;
    return result;
}

}  // namespace

DiskResult PatchDisk(Session& session, SIPTR offset, const std::vector<uint8_t>& bytes) {
    bool opened = false;
    size_t written = 0;
    return Restarted(session, WritePieces(session.Dos(), {{offset, bytes.data(), SIPTR(bytes.size())}}, &opened, &written));
}

DiskResult WriteChangedBlocks(Session& session, const std::vector<uint8_t>& before,
                              const std::vector<uint8_t>& after, size_t* written) {
    std::vector<ImagePiece> blocks;
    auto piece = [&after](int block) { return ImagePiece{SIPTR(block) * 256, &after[size_t(block) * 256], 256}; };
    for (int block = 0; block < d64check::kBlocks; ++block) {
        if (block == kBamStart / 256) continue;
        if (std::memcmp(&before[size_t(block) * 256], &after[size_t(block) * 256], 256) != 0) blocks.push_back(piece(block));
    }
    if (std::memcmp(&before[kBamStart], &after[kBamStart], 256) != 0) blocks.push_back(piece(int(kBamStart / 256)));
    bool opened = false;
    DiskResult result = WritePieces(session.Dos(), blocks, &opened, written);
    return opened ? Restarted(session, result) : result;
}

DiskResult SetEntryType(Session& session, const RawDisk& disk, int index, uint8_t type) {
    const RawEntry* entry = disk.Entry(index);
    if (entry == nullptr) return Message("entry " + std::to_string(index) + " is not in the directory");
    if (entry->type == type) return {};
    return PatchDisk(session, entry->offset + 2, {type});
}

namespace {

// "$", "$d64" and "$opt" name the handler's special files whatever the
// directory holds, so no file of such a name is reached by it.
bool IsSpecialName(const std::string& lowered) {
    return lowered == "$" || lowered == "$d64" || lowered == "$opt";
}

}  // namespace

int IndexNamed(host::DosClient& dos, const std::string& dosName) {
    std::string wanted = Lower(dosName);
    if (IsSpecialName(wanted)) return -1;
    std::vector<DiskEntry> entries;
    if (!ListDirectory(dos, &entries).ok()) return -1;
    for (const DiskEntry& entry : entries) {
        if (Lower(entry.name) == wanted) return entry.index;
    }
    return -1;
}

std::vector<int> NameOrdinals(const std::vector<DiskEntry>& entries) {
    std::map<std::string, int> seen;
    std::vector<int> ordinals;
    for (const DiskEntry& entry : entries) {
        std::string lowered = Lower(entry.name);
        int& count = seen[lowered];
        if (count == 0 && IsSpecialName(lowered)) count = 1;  // the special file has the name
        ordinals.push_back(++count);
    }
    return ordinals;
}

std::string OrdinalName(const std::string& name, int ordinal) {
    return ordinal <= 1 ? name : name + "~" + std::to_string(ordinal);
}

std::string TypeLetters(uint8_t type) {
    // The table the "$" listing takes its three letters from: kind t gives
    // the bytes at t, t + 5 and t + 10.
    static const char kLetters[] = "DSPUREERSELQGRL\x68\x40\x40\x3F\x5C\x3F\x5C\x71\x72\x68\x75";
    int kind = type & kTypeKind;
    return {kLetters[kind], kLetters[kind + 5], kLetters[kind + 10]};
}

std::string CheckDiskId(const std::string& dosId, std::vector<uint8_t>* field) {
    if (dosId.size() != 2) return "a disk ID has two characters, not \"" + dosId + "\"";
    UBYTE bytes[2];
    ombrel::asciito64(bytes, dosId.c_str(), 2);
    if (HandlerName(bytes, 2) != dosId) {
        return "the disk ID \"" + dosId + "\" would read back changed (* : ` { | } ~ and control characters change)";
    }
    field->assign(bytes, bytes + 2);
    return "";
}

DiskResult ReadDiskId(Session& session, std::string* id) {
    std::vector<uint8_t> bam;
    DiskResult read = ReadDiskRange(session.Dos(), "$d64", kBamStart, 256, &bam);
    if (read.ok()) *id = HandlerName(bam.data() + (kIdOffset - kBamStart), 2);
    return read;
}

DiskResult SetDiskId(Session& session, const std::vector<uint8_t>& field) {
    std::string flushed = session.Flush();
    if (!flushed.empty()) return Message(flushed);
    return PatchDisk(session, kIdOffset, field);
}

}  // namespace cli
