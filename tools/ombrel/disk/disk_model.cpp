#include "disk/disk_model.h"

#include <bit>
#include <cstdio>
#include <cstring>
#include <set>

#include "host/system.h"
#include "tools/checker/d64_check.h"

namespace cli {

namespace {

constexpr int kBlocks = d64check::kBlocks;
constexpr int kBlockSize = d64check::kBlockSize;
constexpr int kBamBlock = 357;  // 18/0
constexpr int kDirTrack = 18;
constexpr int kMaxDirSectors = 18;
constexpr int kSlots = 8;
constexpr int kSlotSize = 32;
constexpr int kBorderSlotBase = 1000;
constexpr uint8_t kDosVersion = 0x41;

// Entry bytes beyond the first block and the name.
constexpr int kSideSectorTrack = 0x15;  // relative files; GEOS: the info block
constexpr int kRecordLength = 0x17;     // relative files; GEOS: the structure
constexpr int kGeosType = 0x18;
constexpr int kMaxSideSectors = 6;

// The BAM's GEOS signature and border block.
constexpr int kBamBorderTrack = 0xAB;
constexpr int kBamGeosSignature = 0xAD;
const char kGeosSignature[] = "GEOS format";

const uint8_t* BlockBytes(const DiskModel& model, int block) {
    return model.image.data() + size_t(block) * kBlockSize;
}



// A chain of linked blocks from first: the blocks followed, and "" or how it
// breaks. A block that cannot be read ends the walk with *unreadableAt set:
// what follows it is unknown.
struct Walk {
    std::vector<int> blocks;
    std::string problem;
    int unreadableAt = -1;
};

Walk WalkChain(const DiskModel& model, int track, int sector, size_t limit = kBlocks) {
    Walk walk;
    std::set<int> seen;
    for (;;) {
        int block = BlockOf(track, sector);
        if (block < 0) {
            walk.problem = "block " + d64check::Where({track, sector}) + " outside the disk";
            return walk;
        }
        if (!seen.insert(block).second) {
            walk.problem = "chain loops back to " + BlockText(block);
            return walk;
        }
        if (walk.blocks.size() == limit) {
            walk.problem = "chain longer than " + std::to_string(limit) + " blocks";
            return walk;
        }
        walk.blocks.push_back(block);
        if (model.unreadable[size_t(block)]) {
            walk.unreadableAt = block;
            return walk;
        }
        const uint8_t* bytes = BlockBytes(model, block);
        if (bytes[0] == 0) {
            if (bytes[1] == 0) walk.problem = "last block " + BlockText(block) + " has byte 1 = 0";
            return walk;
        }
        track = bytes[0];
        sector = bytes[1];
    }
}

// ---- What each kind of entry owns ---------------------------------------------------

// A single block that starts 0x00 0xFF (no link): a GEOS info or index block.
bool UnlinkedBlock(const DiskModel& model, int block) {
    const uint8_t* bytes = BlockBytes(model, block);
    return bytes[0] == 0x00 && bytes[1] == 0xFF;
}

bool GeosInfoBlock(const DiskModel& model, int block) {
    if (block < 0 || model.unreadable[size_t(block)] || !UnlinkedBlock(model, block)) return false;
    const uint8_t* bytes = BlockBytes(model, block);
    return bytes[2] == 0x03 && bytes[3] == 0x15 && bytes[4] == 0xBF;
}

void Take(const Walk& walk, ModelEntry* entry, const std::string& what) {
    entry->owned.insert(entry->owned.end(), walk.blocks.begin(), walk.blocks.end());
    if (entry->unreadableAt < 0) entry->unreadableAt = walk.unreadableAt;
    if (!walk.problem.empty() && entry->damage.empty()) entry->damage = what + walk.problem;
}

// A relative file: the data chain, then the side sectors' own chain (at
// most six, each naming its number and the record length).
void RelativeStructure(const DiskModel& model, ModelEntry* entry) {
    Take(WalkChain(model, entry->track, entry->sector), entry, "");
    // A relative entry whose side-sector link is 0/0 has none to own (a
    // writer that knows no relative files made it).
    if (entry->raw[kSideSectorTrack] == 0) return;
    Walk sides = WalkChain(model, entry->raw[kSideSectorTrack], entry->raw[kSideSectorTrack + 1]);
    Take(sides, entry, "side sectors: ");
    if (!entry->damage.empty()) return;
    if (sides.blocks.size() > size_t(kMaxSideSectors)) {
        entry->damage = "side sectors: " + std::to_string(sides.blocks.size()) + " of them, more than 6";
        return;
    }
    for (size_t i = 0; i < sides.blocks.size(); ++i) {
        if (model.unreadable[size_t(sides.blocks[i])]) break;
        const uint8_t* side = BlockBytes(model, sides.blocks[i]);
        if (side[2] != i || side[3] != entry->raw[kRecordLength]) {
            entry->damage = "side sector " + BlockText(sides.blocks[i]) + " is not side sector " +
                            std::to_string(i) + " of records of " + std::to_string(entry->raw[kRecordLength]) +
                            " bytes";
            return;
        }
    }
}

// A GEOS file: the info block, then the data chain or, for a VLIR file, the
// index block and each record's chain.
void GeosStructure(const DiskModel& model, int info, ModelEntry* entry) {
    entry->owned.push_back(info);
    int first = BlockOf(entry->track, entry->sector);
    if (entry->structure == Structure::kGeosSequential || first < 0) {
        Take(WalkChain(model, entry->track, entry->sector), entry, "");
        return;
    }
    entry->owned.push_back(first);
    if (model.unreadable[size_t(first)]) {
        entry->unreadableAt = first;
        return;
    }
    if (!UnlinkedBlock(model, first)) {
        entry->damage = "VLIR index " + BlockText(first) + " does not start 0x00 0xFF";
        return;
    }
    const uint8_t* index = BlockBytes(model, first);
    for (int pair = 2; pair < kBlockSize; pair += 2) {
        if (index[pair] == 0) {
            if (index[pair + 1] == 0) break;  // the end of the list
            continue;                         // an empty record
        }
        Take(WalkChain(model, index[pair], index[pair + 1]), entry,
             "record " + std::to_string(pair / 2 - 1) + ": ");
    }
}

// Fills entry->structure and entry->owned from the slot's bytes.
void EntryStructure(const DiskModel& model, ModelEntry* entry) {
    if ((entry->type & 7) == 4) {
        entry->structure = Structure::kRelative;
        RelativeStructure(model, entry);
        return;
    }
    int info = BlockOf(entry->raw[kSideSectorTrack], entry->raw[kSideSectorTrack + 1]);
    if (entry->raw[kGeosType] != 0 && GeosInfoBlock(model, info)) {
        entry->structure = entry->raw[kRecordLength] == 1 ? Structure::kGeosVlir : Structure::kGeosSequential;
        GeosStructure(model, info, entry);
        return;
    }
    Take(WalkChain(model, entry->track, entry->sector), entry, "");
}

// ---- The directory -----------------------------------------------------------------

// The chain from 18/1 as the handler reads it: links anywhere on the disk,
// at most 18 sectors, ended by a link of track 0, a link off the disk, a
// sector read before, or one that cannot be read.
void WalkDirectory(DiskModel* model) {
    int track = kDirTrack, sector = 1;
    std::set<int> seen;
    for (;;) {
        int block = BlockOf(track, sector);
        if (block < 0) {
            model->dirEnd = "directory links to " + d64check::Where({track, sector}) + ", outside the disk";
            model->dirBroken = true;
            return;
        }
        if (!seen.insert(block).second) {
            model->dirEnd = "directory chain loops back to " + BlockText(block);
            model->dirLoops = true;
            return;
        }
        if (model->dirSectors.size() == size_t(kMaxDirSectors)) {
            model->dirEnd = "directory chain longer than 18 sectors";
            model->dirBroken = true;
            return;
        }
        if (model->unreadable[size_t(block)]) {
            model->dirEnd = "directory sector " + BlockText(block) + " cannot be read";
            model->dirUnreadable = true;
            model->dirBroken = true;
            return;
        }
        model->dirSectors.push_back(block);
        if (track != kDirTrack) model->oddities.push_back("directory sector " + BlockText(block) + " is not on track 18");
        const uint8_t* bytes = BlockBytes(*model, block);
        if (bytes[0] == 0) return;
        track = bytes[0];
        sector = bytes[1];
    }
}

ModelEntry SlotEntry(const uint8_t* raw, int index) {
    ModelEntry entry;
    entry.index = index;
    std::memcpy(entry.raw, raw, kSlotSize);
    entry.type = raw[2];
    entry.track = raw[3];
    entry.sector = raw[4];
    entry.blocks = raw[30] | raw[31] << 8;
    entry.live = (raw[2] & 7) != 0 && raw[5] != 0xA0;
    return entry;
}

void ReadEntries(DiskModel* model) {
    for (size_t k = 0; k < model->dirSectors.size(); ++k) {
        const uint8_t* sector = BlockBytes(*model, model->dirSectors[k]);
        for (int slot = 0; slot < kSlots; ++slot) {
            model->entries.push_back(SlotEntry(sector + slot * kSlotSize, int(k) * kSlots + slot));
        }
    }
    // A GEOS disk's border block holds entries as a directory sector does.
    if (!model->geosDisk) return;
    const uint8_t* bam = BlockBytes(*model, kBamBlock);
    int border = BlockOf(bam[kBamBorderTrack], bam[kBamBorderTrack + 1]);
    if (border < 0 || model->unreadable[size_t(border)]) return;
    model->owner[size_t(border)] = kOwnerBorder;
    for (int slot = 0; slot < kSlots; ++slot) {
        ModelEntry entry = SlotEntry(BlockBytes(*model, border) + slot * kSlotSize, kBorderSlotBase + slot);
        entry.onBorder = true;
        model->entries.push_back(entry);
    }
}

// An earlier live entry with the same first block: one whose slot repeats
// this one's type, name and first block (a duplicate), else the first
// that shares the block (an alias). Null when there is none.
const ModelEntry* SameChainAs(const DiskModel& model, const ModelEntry& entry, bool* exact) {
    const ModelEntry* alias = nullptr;
    for (const ModelEntry& earlier : model.entries) {
        if (&earlier == &entry) break;
        if (!earlier.live || earlier.duplicateOf >= 0 || earlier.aliasOf >= 0) continue;
        if (earlier.track != entry.track || earlier.sector != entry.sector) continue;
        if (earlier.type == entry.type && std::memcmp(earlier.raw + 5, entry.raw + 5, 16) == 0) {
            *exact = true;
            return &earlier;
        }
        if (alias == nullptr) alias = &earlier;
    }
    *exact = false;
    return alias;
}

void OwnEntry(DiskModel* model, ModelEntry* entry) {
    bool exact = false;
    if (const ModelEntry* same = SameChainAs(*model, *entry, &exact)) {
        if (exact) {
            entry->duplicateOf = same->index;
            model->repairable.push_back(entry->Label() + " repeats " + same->Label());
        } else {
            entry->aliasOf = same->index;
        }
        return;
    }
    EntryStructure(*model, entry);
    if (!entry->damage.empty()) model->damage.push_back(entry->Label() + ": " + entry->damage);
    for (int block : entry->owned) {
        int& owner = model->owner[size_t(block)];
        if (owner == kOwnerNone) {
            owner = entry->index;
        } else if (owner != entry->index) {
            model->damage.push_back(entry->Label() + ": block " + BlockText(block) + " is also in " +
                                    model->OwnerText(block));
        }
    }
    if (entry->damage.empty() && !entry->Unknown() && int(entry->owned.size()) != entry->blocks) {
        model->repairable.push_back(entry->Label() + ": block count " + std::to_string(entry->blocks) +
                                    " but the " + (entry->structure == Structure::kPlain ? "chain" : "file") +
                                    " has " + std::to_string(entry->owned.size()) + " blocks");
    }
}

void CheckBam(DiskModel* model) {
    const uint8_t* image = model->image.data();
    for (int t = 1; t <= d64check::kTracks; ++t) {
        uint32_t word = d64check::BamWord(image, t);
        uint32_t bits = word & 0xFFFFFF;
        std::string track = "track " + std::to_string(t);
        if (bits & ~d64check::ValidBits(t)) model->oddities.push_back(track + ": bits set for sectors it does not have");
        int count = int(word >> 24);
        int set = std::popcount(bits & d64check::ValidBits(t));
        if (count != set) {
            model->oddities.push_back(track + ": free count " + std::to_string(count) + " but " +
                                      std::to_string(set) + " free bits");
        }
    }
}

}  // namespace

// ---- The model ---------------------------------------------------------------------

int BlockOf(int track, int sector) { return d64check::BlockNumber(track, sector); }

std::string BlockText(int block) {
    for (int t = 1; t <= d64check::kTracks; ++t) {
        int count = d64check::SectorsOnTrack(t);
        if (block < count) return d64check::Where({t, block});
        block -= count;
    }
    return "?";
}

std::string ModelEntry::Label() const {
    std::string name = "\"" + d64check::NameText(raw + 5) + "\"";
    if (onBorder) return "border entry " + std::to_string(index - kBorderSlotBase) + " " + name;
    return "entry " + std::to_string(index) + " " + name;
}

const ModelEntry* DiskModel::Entry(int index) const {
    for (const ModelEntry& entry : entries) {
        if (entry.index == index) return &entry;
    }
    return nullptr;
}

const ModelEntry& DiskModel::Source(const ModelEntry& entry) const {
    int shared = entry.aliasOf >= 0 ? entry.aliasOf : entry.duplicateOf;
    const ModelEntry* source = shared >= 0 ? Entry(shared) : nullptr;
    return source ? *source : entry;
}

bool DiskModel::MarkedFree(int block) const {
    std::string where = BlockText(block);
    int track = 0, sector = 0;
    std::sscanf(where.c_str(), "%d/%d", &track, &sector);
    return d64check::BamWord(image.data(), track) & d64check::SectorBit(sector);
}

std::string DiskModel::OwnerText(int block) const {
    int who = owner[size_t(block)];
    switch (who) {
        case kOwnerNone: return "no file";
        case kOwnerBam: return "the BAM";
        case kOwnerDirectory: return "a directory sector";
        case kOwnerBorder: return "the GEOS border block";
        case kOwnerPresumed: return "a file whose chain could not be read";
        default: break;
    }
    const ModelEntry* entry = Entry(who);
    return entry ? entry->Label() : "entry " + std::to_string(who);
}

DiskModel BuildDiskModel(std::vector<uint8_t> image, std::vector<bool> unreadable) {
    DiskModel model;
    image.resize(d64check::kImageSize, 0);
    model.image = std::move(image);
    unreadable.resize(kBlocks, false);
    model.unreadable = std::move(unreadable);
    model.owner.assign(kBlocks, kOwnerNone);

    const uint8_t* bam = BlockBytes(model, kBamBlock);
    model.owner[kBamBlock] = kOwnerBam;
    if (model.unreadable[kBamBlock]) {
        model.dosDisk = false;
        model.notDos = "the BAM (18/0) cannot be read";
        model.damage.push_back(model.notDos);
    } else if (bam[2] != kDosVersion) {
        model.dosDisk = false;
        char text[96];
        std::snprintf(text, sizeof text, "no 1541 DOS disk: the BAM's DOS version byte is 0x%02X, not 0x41 ('A')",
                      bam[2]);
        model.notDos = text;
    }
    model.geosDisk = !model.unreadable[kBamBlock] &&
                     std::memcmp(bam + kBamGeosSignature, kGeosSignature, sizeof kGeosSignature - 1) == 0;

    WalkDirectory(&model);
    if (!model.dirEnd.empty()) model.damage.push_back(model.dirEnd);
    for (int block : model.dirSectors) {
        int& owner = model.owner[size_t(block)];
        if (owner == kOwnerNone) owner = kOwnerDirectory;
        else model.damage.push_back("directory sector " + BlockText(block) + " is also " + model.OwnerText(block));
    }
    ReadEntries(&model);
    for (ModelEntry& entry : model.entries) {
        if (entry.live) OwnEntry(&model, &entry);
    }

    // Past a block that could not be read, a chain's blocks are unknown:
    // every block the BAM marks used may be one of them.
    bool unknown = model.dirUnreadable;
    for (const ModelEntry& entry : model.entries) unknown = unknown || entry.Unknown();
    if (!model.unreadable[kBamBlock]) {
        for (int block = 0; block < kBlocks; ++block) {
            int owner = model.owner[size_t(block)];
            bool free = model.MarkedFree(block);
            if (owner == kOwnerNone && !free) {
                if (unknown) model.owner[size_t(block)] = kOwnerPresumed;
                else ++model.unowned;
            }
            if (owner != kOwnerNone && free) model.freeMarked.push_back(block);
        }
        CheckBam(&model);
    }
    return model;
}

std::string EntryData(const DiskModel& model, const ModelEntry& entry, std::vector<uint8_t>* data) {
    data->clear();
    const ModelEntry* source = &entry;
    if (entry.aliasOf >= 0) source = model.Entry(entry.aliasOf);
    if (entry.duplicateOf >= 0) source = model.Entry(entry.duplicateOf);
    if (source == nullptr) return "the slot holds no file";
    ModelEntry walked = *source;
    if (walked.owned.empty()) {
        walked.owned.clear();
        Take(WalkChain(model, walked.track, walked.sector), &walked, "");
    }
    if (!walked.damage.empty()) return "the file's block chain is damaged: " + walked.damage;
    if (walked.Unknown()) return "block " + BlockText(walked.unreadableAt) + " cannot be read";
    // The data chain of the file, as its first block starts it.
    Walk chain = WalkChain(model, walked.track, walked.sector);
    for (size_t i = 0; i < chain.blocks.size(); ++i) {
        const uint8_t* block = BlockBytes(model, chain.blocks[i]);
        int bytes = i + 1 < chain.blocks.size() ? 254 : block[1] - 1;
        if (bytes > 0) data->insert(data->end(), block + 2, block + 2 + bytes);
    }
    return "";
}

DiskResult ReadDiskModel(Session& session, DiskModel* model) {
    std::string flushed = session.Flush();
    if (!flushed.empty()) {
        DiskResult failed;
        failed.message = flushed;
        return failed;
    }
    std::vector<uint8_t> image(d64check::kImageSize, 0);
    std::vector<bool> unreadable(kBlocks, false);
    // No question about a bad block: it is noted and the read goes on.
    auto* self = reinterpret_cast<Process*>(host::Exec()->FindTask(nullptr));
    APTR window = self->pr_WindowPtr;
    self->pr_WindowPtr = reinterpret_cast<APTR>(-1);
    DiskResult result;
    int block = 0;
    while (block < kBlocks) {
        std::vector<uint8_t> bytes;
        DiskResult read = ReadDiskRange(session.Dos(), "$d64", SIPTR(block) * kBlockSize,
                                        SIPTR(kBlocks - block) * kBlockSize, &bytes);
        size_t whole = bytes.size() / kBlockSize;
        std::memcpy(image.data() + size_t(block) * kBlockSize, bytes.data(), whole * kBlockSize);
        block += int(whole);
        if (read.ok() || block >= kBlocks) break;
        // A read that ends short met a block that cannot be read; anything
        // else (no disk, an interruption) ends the look.
        if (read.message.rfind("the read ended", 0) != 0) {
            result = read;
            break;
        }
        unreadable[size_t(block)] = true;
        ++block;
        // The handler that met the bad block gives up on every later one.
        std::string restarted = session.Restart();
        if (!restarted.empty()) {
            result.message = restarted;
            break;
        }
    }
    self->pr_WindowPtr = window;
    if (!result.ok()) return result;
    *model = BuildDiskModel(std::move(image), std::move(unreadable));
    return {};
}

}  // namespace cli
