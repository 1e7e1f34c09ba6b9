#include "local/tape_archive.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace cli {

namespace {

constexpr size_t kHeaderSize = 64;
constexpr size_t kEntrySize = 32;

unsigned Word(const std::vector<uint8_t>& data, size_t at) { return data[at] | (data[at + 1] << 8); }

uint32_t LongWord(const std::vector<uint8_t>& data, size_t at) {
    return static_cast<uint32_t>(Word(data, at)) | (static_cast<uint32_t>(Word(data, at + 2)) << 16);
}

std::string Number(size_t value) { return std::to_string(value); }

// One slot of the directory as the archive gives it.
struct Slot {
    int index = 0;
    uint8_t entryKind = 0;
    uint8_t fileKind = 0;
    unsigned start = 0;
    unsigned end = 0;
    uint32_t offset = 0;
    std::string name;  // the 16 bytes as stored
};

Slot ReadSlot(const std::vector<uint8_t>& data, int index) {
    size_t at = kHeaderSize + kEntrySize * static_cast<size_t>(index);
    Slot slot;
    slot.index = index;
    slot.entryKind = data[at];
    slot.fileKind = data[at + 1];
    slot.start = Word(data, at + 2);
    slot.end = Word(data, at + 4);
    slot.offset = LongWord(data, at + 8);
    slot.name.assign(data.begin() + static_cast<long>(at + 16), data.begin() + static_cast<long>(at + 32));
    return slot;
}

// A slot holds a file when its entry kind says so; some writers leave the
// kind 0 in the slots the header counts as used, which then hold a file
// when they give where its data are.
bool HoldsFile(const Slot& slot, unsigned used) {
    if (slot.entryKind != 0) return true;
    return static_cast<unsigned>(slot.index) < used && slot.offset != 0;
}

// The bytes a slot's load addresses give. An end address of 0 follows a
// file that loads up to 0xFFFF.
size_t DeclaredLength(const Slot& slot) {
    if (slot.end == 0 && slot.start != 0) return 0x10000 - slot.start;
    return (slot.end - slot.start) & 0xFFFF;
}

// The name without its padding: writers pad with spaces, shifted spaces
// or NULs. 0xA0 ends a name on the disk, so nothing after one is kept. A
// name of padding alone is one space, as it reads on tape.
std::string TrimmedName(const std::string& stored) {
    std::string name = stored.substr(0, stored.find('\xA0'));
    while (!name.empty() && (name.back() == ' ' || name.back() == '\0')) name.pop_back();
    return name.empty() ? " " : name;
}

// The kind byte as a directory entry's (0x80 DEL, 0x81 SEQ, 0x82 PRG,
// 0x83 USR, flags beside); writers put 0x00, 0x01 and others for PRG.
uint8_t KindOf(uint8_t fileKind, std::string* note) {
    if ((fileKind & 0x80) && (fileKind & 0x0F) <= 3) return static_cast<uint8_t>(fileKind & 0x0F);
    if ((fileKind & 0x8F) == 0x84) *note = "a relative file, whose record length a tape archive does not hold: put as PRG";
    return 2;
}

}  // namespace

bool HasTapeArchiveName(const std::string& hostName) {
    if (hostName.size() < 5) return false;
    std::string suffix = hostName.substr(hostName.size() - 4);
    for (char& c : suffix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return suffix == ".t64";
}

bool IsTapeArchive(const std::string& hostName, const std::vector<uint8_t>& data) {
    if (!HasTapeArchiveName(hostName) || data.size() < 3 || std::memcmp(data.data(), "C64", 3) != 0) return false;
    return data.size() < 8 || std::memcmp(data.data(), "C64File", 8) != 0;
}

std::string ReadTapeArchive(const std::vector<uint8_t>& data, TapeArchive* archive) {
    archive->files.clear();
    archive->note.clear();
    if (data.size() > kMaxTapeArchive) {
        return "the archive holds more than " + Number(kMaxTapeArchive) + " bytes, more than any whose files fit on a disk";
    }
    if (data.size() < kHeaderSize) {
        return "not a tape archive: " + Number(data.size()) + " bytes, shorter than its 64-byte header";
    }
    unsigned slots = Word(data, 0x22);
    unsigned used = Word(data, 0x24);
    // A header that counts no slots at all still has its first one, when
    // the file is long enough to hold it.
    if (slots == 0) slots = std::max(used, 1u);
    size_t directoryEnd = kHeaderSize + kEntrySize * slots;
    if (directoryEnd > data.size()) {
        return "the header gives a directory of " + Number(slots) + " entries, which runs past the archive's end (" +
               Number(data.size()) + " bytes)";
    }
    std::vector<Slot> taken;
    for (unsigned i = 0; i < slots; ++i) {
        Slot slot = ReadSlot(data, static_cast<int>(i));
        if (HoldsFile(slot, used)) taken.push_back(slot);
    }
    // A header that counts no files over a directory that marks none:
    // the first entry, where its data lie past the directory, holds the
    // one file such writers stored.
    bool firstTaken = false;
    if (taken.empty() && used == 0) {
        Slot first = ReadSlot(data, 0);
        firstTaken = first.offset >= directoryEnd;
        if (firstTaken) taken.push_back(first);
    }
    // The files with data, in the order of their data: each one's end is
    // where the next one's data begin. A file of no bytes reads nothing,
    // and writers give it the offset the next file's data start at.
    std::vector<const Slot*> byOffset;
    for (const Slot& slot : taken) {
        if (DeclaredLength(slot) != 0) byOffset.push_back(&slot);
    }
    std::stable_sort(byOffset.begin(), byOffset.end(),
                     [](const Slot* a, const Slot* b) { return a->offset < b->offset; });
    for (size_t k = 0; k < byOffset.size(); ++k) {
        const Slot& slot = *byOffset[k];
        std::string entry = "entry " + Number(static_cast<size_t>(slot.index) + 1);
        if (slot.offset < directoryEnd) {
            return entry + "'s data start at offset " + Number(slot.offset) +
                   ", inside the archive's header and directory";
        }
        if (slot.offset > data.size()) {
            return entry + "'s data start at offset " + Number(slot.offset) + ", past the archive's end (" +
                   Number(data.size()) + " bytes)";
        }
        if (k > 0 && byOffset[k - 1]->offset == slot.offset) {
            const Slot& other = *byOffset[k - 1];
            return "entries " + Number(static_cast<size_t>(std::min(slot.index, other.index)) + 1) + " and " +
                   Number(static_cast<size_t>(std::max(slot.index, other.index)) + 1) +
                   " give the same data (offset " + Number(slot.offset) + ")";
        }
    }
    // What lies before the next file's data, or the archive's end: end
    // addresses are often wrong, and the data never run into another
    // file's.
    std::vector<size_t> room(taken.size(), 0);
    for (size_t k = 0; k < byOffset.size(); ++k) {
        size_t next = k + 1 < byOffset.size() ? byOffset[k + 1]->offset : data.size();
        room[static_cast<size_t>(byOffset[k] - taken.data())] = next - byOffset[k]->offset;
    }
    for (size_t t = 0; t < taken.size(); ++t) {
        const Slot& slot = taken[t];
        size_t declared = DeclaredLength(slot);
        TapeFile file;
        file.entry = slot.index;
        file.petscii = TrimmedName(slot.name);
        file.kind = KindOf(slot.fileKind, &file.note);
        size_t length = std::min(declared, room[t]);
        if (declared > room[t]) {
            bool last = slot.offset == byOffset.back()->offset;
            std::string where = last ? "before the archive's end" : "before the next file's data";
            file.note = "its addresses give " + Number(declared) + " bytes, " + Number(room[t]) + " lie " + where +
                        ": the file holds those";
        }
        file.data.push_back(static_cast<uint8_t>(slot.start & 0xFF));
        file.data.push_back(static_cast<uint8_t>(slot.start >> 8));
        if (length > 0) {
            file.data.insert(file.data.end(), data.begin() + static_cast<long>(slot.offset),
                             data.begin() + static_cast<long>(slot.offset + length));
        }
        archive->files.push_back(std::move(file));
    }
    if (archive->files.empty()) return "the archive lists no files";
    if (firstTaken) {
        archive->note = "the header counts no files and the directory marks none: the first entry is taken";
    } else if (archive->files.size() != used) {
        archive->note = "the header counts " + Number(used) + " file" + (used == 1 ? "" : "s") +
                        ", the directory lists " + Number(archive->files.size()) + ": all of those are taken";
    }
    return "";
}

}  // namespace cli
