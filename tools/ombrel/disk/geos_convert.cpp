#include "disk/geos_convert.h"

#include <algorithm>
#include <cstring>

#include "disk/new_blocks.h"
#include "format/format.h"

namespace cli {

namespace {

constexpr size_t kPiece = 254;
constexpr int kInfoTrack = ombrel::kEntrySideSector;
constexpr int kGeosType = ombrel::kEntryGeosType;
const char kSignature[] = "PRG formatted GEOS file V1.0";

const uint8_t* Bytes(const DiskModel& model, int block) { return model.image.data() + size_t(block) * 256; }

void AppendPiece(const uint8_t* block, std::vector<uint8_t>* out) { out->insert(out->end(), block + 2, block + 256); }

// Whether the entry and info block of a Convert file are those of a GEOS
// file: a sequential, program or user file with a GEOS type, and an info
// block that starts as one.
bool IsGeosFileHeader(const std::vector<uint8_t>& cvt) {
    static const uint8_t kInfoStart[] = {0x03, 0x15, 0xBF};
    int kind = cvt[0] & 7;
    if (kind < 1 || kind > 3 || cvt[kGeosType - 2] == 0) return false;
    return std::memcmp(cvt.data() + kPiece, kInfoStart, sizeof kInfoStart) == 0;
}

}  // namespace

bool IsConvertForm(const std::vector<uint8_t>& bytes) {
    if (bytes.size() < 2 * kPiece) return false;
    const char* text = reinterpret_cast<const char*>(bytes.data()) + 30;
    return std::memcmp(text, "PRG formatted GEOS file", 23) == 0 || std::memcmp(text, "SEQ formatted GEOS file", 23) == 0;
}

std::string ConvertForm(const DiskModel& model, const ModelEntry& entry, std::vector<uint8_t>* out) {
    out->clear();
    const ModelEntry& file = model.Source(entry);
    if (file.Unknown()) return "block " + BlockText(file.unreadableAt) + " cannot be read";
    if (file.structure != Structure::kGeosVlir) return "not a GEOS VLIR file";
    if (!file.damage.empty()) return "the file's block chain is damaged: " + file.damage;
    if (file.crossLinked) return "the file's blocks run into another file's";
    if (file.Unknown()) return "block " + BlockText(file.unreadableAt) + " cannot be read";
    int info = BlockOf(file.raw[kInfoTrack], file.raw[kInfoTrack + 1]);
    int index = BlockOf(file.track, file.sector);
    if (info < 0 || index < 0) return "the file's info block or index is outside the disk";

    std::vector<uint8_t> signature(kPiece, 0);
    std::memcpy(signature.data(), entry.raw + 2, 30);
    std::memcpy(signature.data() + 30, kSignature, sizeof kSignature - 1);
    out->insert(out->end(), signature.begin(), signature.end());
    AppendPiece(Bytes(model, info), out);

    // The record block, then each record's data.
    std::vector<uint8_t> records(kPiece, 0);
    std::vector<uint8_t> data;
    const uint8_t* pairs = Bytes(model, index) + 2;
    size_t lastEnd = 0;  // where the last record's data ends, unpadded
    for (int i = 0; i < 127; ++i) {
        uint8_t track = pairs[2 * i], sector = pairs[2 * i + 1];
        records[size_t(2 * i)] = track;
        records[size_t(2 * i + 1)] = sector;
        if (track == 0) {
            if (sector == 0) break;
            continue;
        }
        std::vector<int> chain;
        for (int block = BlockOf(track, sector); block >= 0;) {
            chain.push_back(block);
            const uint8_t* bytes = Bytes(model, block);
            if (bytes[0] == 0 || chain.size() > 683) break;
            block = BlockOf(bytes[0], bytes[1]);
        }
        // The record block gives each record's length in one byte.
        if (chain.size() > 255) {
            out->clear();
            return "record " + std::to_string(i) + " has " + std::to_string(chain.size()) +
                   " blocks, more than the exchange form can hold (255)";
        }
        const uint8_t* last = Bytes(model, chain.back());
        records[size_t(2 * i)] = uint8_t(chain.size());
        records[size_t(2 * i + 1)] = last[1];
        for (int block : chain) AppendPiece(Bytes(model, block), &data);
        lastEnd = data.size() - kPiece + (last[1] >= 1 ? size_t(last[1] - 1) : 0);
    }
    out->insert(out->end(), records.begin(), records.end());
    data.resize(lastEnd);
    out->insert(out->end(), data.begin(), data.end());
    return "";
}

std::string LayOutVlir(const DiskModel& model, const std::vector<uint8_t>& cvt, const std::string& name,
                       std::vector<uint8_t>* withData, std::vector<uint8_t>* withEntry) {
    if (!IsConvertForm(cvt) || cvt.size() < 3 * kPiece || cvt[21] != 1) return "not a GEOS VLIR file in Convert form";
    // The entry and info block go onto the disk as the Convert file gives
    // them: what the disk's rules would not read as a GEOS VLIR file (a
    // deleted or relative entry, no GEOS type, no info block) would leave
    // its blocks owned by nothing or another structure's.
    uint8_t kind = cvt[0] & 7;
    if (kind < 1 || kind > 3) return "the Convert file's entry is no SEQ, PRG or USR file";
    if (cvt[kGeosType - 2] == 0) return "the Convert file's entry gives no GEOS file type";
    static const uint8_t kIcon[] = {0x03, 0x15, 0xBF};
    if (std::memcmp(cvt.data() + kPiece, kIcon, sizeof kIcon) != 0) return "the Convert file's info block is no GEOS info block";
    if (!model.dosDisk || model.Damaged()) return "the disk is not sound enough to take it";
    // The header comes from whoever made the file: the entry it gives must
    // be one the disk's files are read as, a GEOS file of a kind that owns
    // an info block and records, or the blocks laid out would belong to no
    // file (a relative file's side sectors, a deleted entry).
    if (!IsGeosFileHeader(cvt)) return "the Convert file's header names no GEOS file (its kind or info block)";
    // The records: their lengths from the record block, their data after it.
    const uint8_t* pairs = cvt.data() + 2 * kPiece;
    size_t at = 3 * kPiece;
    struct Record {
        int blocks = 0;   // 0: none (an empty record keeps 0x00 0xFF)
        uint8_t last = 0; // the link byte of its last block
        size_t data = 0;
        bool empty = false;
    };
    std::vector<Record> records;
    size_t needed = 2;  // info block and index
    for (int i = 0; i < 127; ++i) {
        uint8_t count = pairs[2 * i], last = pairs[2 * i + 1];
        if (count == 0 && last == 0) break;
        Record record;
        if (count == 0) {
            record.empty = true;
        } else {
            record.blocks = count;
            record.last = last;
            record.data = at;
            at += size_t(count) * kPiece;
            needed += count;
        }
        records.push_back(record);
    }
    // The last record's last block need not be padded.
    if (!records.empty() && records.back().blocks > 0) {
        size_t end = records.back().data + size_t(records.back().blocks - 1) * kPiece + (records.back().last - 1);
        if (cvt.size() < end) return "the Convert file ends inside its records";
    } else if (cvt.size() < at) {
        return "the Convert file ends inside its records";
    }
    std::vector<int> free;
    int slot = -1;
    std::string noRoom = FindRoom(model, name, needed, &free, &slot);
    if (!noRoom.empty()) return noRoom;
    if (slot < 0) return "the directory has no free slot (compact frees the slots of deleted files)";

    std::vector<uint8_t> image = model.image;
    size_t next = 0;
    auto take = [&]() { return free[next++]; };
    auto blockAt = [&](int block) { return image.data() + size_t(block) * 256; };
    int info = take();
    int index = take();
    std::memset(blockAt(info), 0, 256);
    blockAt(info)[0] = 0x00;
    blockAt(info)[1] = 0xFF;
    std::memcpy(blockAt(info) + 2, cvt.data() + kPiece, kPiece);
    uint8_t* indexBlock = blockAt(index);
    std::memset(indexBlock, 0, 256);
    indexBlock[1] = 0xFF;
    for (size_t r = 0; r < records.size(); ++r) {
        const Record& record = records[r];
        if (record.empty) {
            indexBlock[2 + 2 * r] = 0x00;
            indexBlock[3 + 2 * r] = 0xFF;
            continue;
        }
        std::vector<int> chain;
        for (int b = 0; b < record.blocks; ++b) chain.push_back(take());
        PutAddress(indexBlock + 2 + 2 * r, chain[0]);
        for (size_t b = 0; b < chain.size(); ++b) {
            uint8_t* block = blockAt(chain[b]);
            std::memset(block, 0, 256);
            size_t from = record.data + b * kPiece;
            size_t length = std::min(kPiece, cvt.size() - std::min(cvt.size(), from));
            if (length > 0) std::memcpy(block + 2, cvt.data() + from, length);
            if (b + 1 < chain.size()) {
                PutAddress(block, chain[b + 1]);
            } else {
                block[0] = 0;
                block[1] = record.last;
            }
        }
    }
    for (size_t b = 0; b < next; ++b) MarkUsed(&image, free[b]);
    *withData = image;

    // The entry: the signature's bytes, the blocks where they now are.
    uint8_t* entry = image.data() + size_t(model.dirSectors[size_t(slot / 8)]) * 256 + 32 * (slot % 8);
    std::memcpy(entry + 2, cvt.data(), 30);
    entry[2] = uint8_t(entry[2] | 0x80);  // the whole file is written: closed
    PutAddress(entry + 3, index);
    for (size_t i = 0; i < 16; ++i) entry[5 + i] = i < name.size() ? uint8_t(name[i]) : 0xA0;
    PutAddress(entry + kInfoTrack, info);
    entry[30] = uint8_t(needed);
    entry[31] = uint8_t(needed >> 8);
    *withEntry = image;
    return "";
}

}  // namespace cli
