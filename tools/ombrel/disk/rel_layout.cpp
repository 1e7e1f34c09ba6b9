#include "disk/rel_layout.h"

#include <algorithm>
#include <cstring>

#include "disk/new_blocks.h"
#include "format/format.h"

namespace cli {

namespace {

constexpr size_t kDataPerBlock = 254;
constexpr size_t kPointersPerSide = 120;
constexpr size_t kMostSideSectors = 6;
constexpr int kBamBlock = 357;  // 18/0
constexpr int kDirTrackSectors = 19;
constexpr size_t kMostDirSectors = 18;
constexpr int kDirStep = 3;  // sectors between directory blocks, as the drive lays them

// A sector of track 18 the directory can grow into: free in the BAM and
// owned by nothing, tried from a few sectors after the last one on; -1
// when the directory is as long as it gets or the track is full.
int NextDirSector(const DiskModel& model) {
    if (model.dirSectors.empty() || model.dirSectors.size() >= kMostDirSectors) return -1;
    int last = model.dirSectors.back() - kBamBlock;
    for (int tried = 0; tried < kDirTrackSectors; ++tried) {
        int sector = (last + kDirStep + tried) % kDirTrackSectors;
        int block = kBamBlock + sector;
        if (sector == 0 || (block < int(model.unreadable.size()) && model.unreadable[size_t(block)])) continue;
        if (model.owner[size_t(block)] == kOwnerNone && model.MarkedFree(block)) return block;
    }
    return -1;
}

}  // namespace

std::string CheckRelRecords(size_t size, int recordLength) {
    if (recordLength < 1 || recordLength > 254) {
        return "a record length of " + std::to_string(recordLength) + " is none a relative file can have (1 to 254)";
    }
    if (size == 0) return "the relative file holds no records";
    if (size % size_t(recordLength) != 0) {
        return "its " + std::to_string(size) + " bytes are no whole number of " + std::to_string(recordLength) +
               "-byte records";
    }
    return "";
}

std::string LayOutRel(const DiskModel& model, const std::vector<uint8_t>& records, int recordLength,
                      const std::string& name, bool locked, std::vector<uint8_t>* withData, std::vector<uint8_t>* withEntry) {
    std::string bad = CheckRelRecords(records.size(), recordLength);
    if (!bad.empty()) return bad;
    if (!model.dosDisk || model.Damaged()) return "the disk is not sound enough to take it";
    const size_t dataBlocks = (records.size() + kDataPerBlock - 1) / kDataPerBlock;
    const size_t sideSectors = (dataBlocks + kPointersPerSide - 1) / kPointersPerSide;
    if (sideSectors > kMostSideSectors) return "no room: a relative file holds at most 720 data blocks";
    const size_t needed = dataBlocks + sideSectors;
    std::vector<int> free;
    int slot = -1;
    std::string noRoom = FindRoom(model, name, needed, &free, &slot);
    if (!noRoom.empty()) return noRoom;
    // A directory with no free slot grows by a sector, written with the
    // entry while nothing links to it; the link from the last sector is
    // then the one write that lists the file.
    int newDirSector = -1;
    if (slot < 0) {
        newDirSector = NextDirSector(model);
        if (newDirSector < 0) return "the directory has no free slot (compact frees the slots of deleted files)";
        slot = int(model.dirSectors.size()) * 8;
    }

    std::vector<uint8_t> image = model.image;
    auto blockAt = [&](int block) { return image.data() + size_t(block) * 256; };
    // Side sectors first, then the data, each in the order it is read.
    std::vector<int> sides(free.begin(), free.begin() + long(sideSectors));
    std::vector<int> data(free.begin() + long(sideSectors), free.begin() + long(needed));

    for (size_t b = 0; b < dataBlocks; ++b) {
        uint8_t* block = blockAt(data[b]);
        std::memset(block, 0, 256);
        size_t from = b * kDataPerBlock;
        size_t length = std::min(kDataPerBlock, records.size() - from);
        std::memcpy(block + 2, records.data() + from, length);
        if (b + 1 < dataBlocks) {
            PutAddress(block, data[b + 1]);
        } else {
            block[1] = uint8_t(length + 1);  // the last byte in use
        }
    }
    for (size_t s = 0; s < sideSectors; ++s) {
        uint8_t* block = blockAt(sides[s]);
        std::memset(block, 0, 256);
        size_t first = s * kPointersPerSide;
        size_t count = std::min(kPointersPerSide, dataBlocks - first);
        if (s + 1 < sideSectors) {
            PutAddress(block, sides[s + 1]);
        } else {
            block[1] = uint8_t(15 + 2 * count);  // the last byte in use
        }
        block[2] = uint8_t(s);
        block[3] = uint8_t(recordLength);
        for (size_t i = 0; i < sideSectors; ++i) PutAddress(block + 4 + 2 * i, sides[i]);
        for (size_t i = 0; i < count; ++i) PutAddress(block + 16 + 2 * i, data[first + i]);
    }
    for (size_t b = 0; b < needed; ++b) MarkUsed(&image, free[b]);
    uint8_t* entry = nullptr;
    if (newDirSector >= 0) {
        entry = blockAt(newDirSector);
        std::memset(entry, 0, 256);
        entry[1] = 0xFF;
        MarkUsed(&image, newDirSector);
    } else {
        *withData = image;
        entry = image.data() + size_t(model.dirSectors[size_t(slot / 8)]) * 256 + 32 * (slot % 8);
    }
    std::memset(entry + 2, 0, 30);
    entry[2] = locked ? 0xC4 : 0x84;  // a closed relative file
    PutAddress(entry + 3, data[0]);
    for (size_t i = 0; i < 16; ++i) entry[5 + i] = i < name.size() ? uint8_t(name[i]) : 0xA0;
    PutAddress(entry + ombrel::kEntrySideSector, sides[0]);
    entry[ombrel::kEntryRecordLength] = uint8_t(recordLength);
    entry[30] = uint8_t(needed);
    entry[31] = uint8_t(needed >> 8);
    if (newDirSector >= 0) {
        *withData = image;
        PutAddress(blockAt(model.dirSectors.back()), newDirSector);
    }
    *withEntry = image;
    return "";
}

}  // namespace cli
