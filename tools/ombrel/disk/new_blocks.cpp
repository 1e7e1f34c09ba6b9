/*
 * Picks blocks and a directory slot for a new file and claims them in an image held in memory.
 * FindRoom only reads the model; MarkUsed and PutAddress then edit the image bytes, and nothing
 * here writes to the disk.
 */
#include "disk/new_blocks.h"

namespace cli {

namespace {

// 17 tracks of 21 sectors come before it: 17 * 21 = 357.
constexpr int kBamBlock = 357;  // 18/0

void TrackSector(int block, uint8_t* track, uint8_t* sector) {
    std::string where = BlockText(block);
    *track = uint8_t(std::stoi(where.substr(0, where.find('/'))));
    *sector = uint8_t(std::stoi(where.substr(where.find('/') + 1)));
}

}  // namespace

std::vector<int> FreeBlocks(const DiskModel& model) {
    std::vector<int> blocks;
    for (int block = 0; block < int(model.owner.size()) && block < 683; ++block) {
        if (BlockText(block).rfind("18/", 0) == 0) continue;
        if (block < int(model.unreadable.size()) && model.unreadable[size_t(block)]) continue;
        if (model.owner[size_t(block)] == kOwnerNone && model.MarkedFree(block)) blocks.push_back(block);
    }
    return blocks;
}

// A set bit means free. For 17/10 the entry is at 68, and bit 2 of its byte 2 is cleared. Call it
// once per free block, as the count drops without a look at the bit.
void MarkUsed(std::vector<uint8_t>* image, int block) {
    uint8_t track = 0, sector = 0;
    TrackSector(block, &track, &sector);
    uint8_t* entry = image->data() + kBamBlock * 256 + 4 * track;
    entry[1 + sector / 8] = uint8_t(entry[1 + sector / 8] & ~(1 << (sector % 8)));
    entry[0] = uint8_t(entry[0] - 1);
}

void PutAddress(uint8_t* at, int block) { TrackSector(block, at, at + 1); }

std::string FindRoom(const DiskModel& model, const std::string& name, size_t needed, std::vector<int>* free,
                     int* slot) {
    *free = FreeBlocks(model);
    if (free->size() < needed) {
        return "no room: the file needs " + std::to_string(needed) + " blocks, the disk has " +
               std::to_string(free->size()) + " free";
    }
    *slot = -1;
    // A full directory still gives "", so the caller must check *slot for -1.
    for (const ModelEntry& entry : model.entries) {
        if (entry.onBorder) continue;
        if (entry.type == 0 && *slot < 0) *slot = entry.index;
        if (entry.owns && entry.NameBytes() == name) return "a file of that name is on the disk";
    }
    return "";
}

}  // namespace cli
