/*
 * Turns the raw bytes of a 1541 disk into a DiskModel and reads file contents back out of it.
 * ReadDiskModel fills an image and a per-block unreadable list, reading on past bad blocks, and
 * hands both to BuildDiskModel. That runs the ownership map over the image, then translates its
 * tables into entries, block owners and lists of damage, repairable faults and oddities. EntryData
 * and ReadableData later follow block links through the same image. Unreadable blocks are zeros
 * there, so code that follows links has to consult the unreadable list and not trust the bytes.
 */
#include "disk/disk_model.h"

#include <bit>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>

#include "format/ownership.h"
#include "host/system.h"
#include "local/exact_name.h"
#include "tools/checker/d64_check.h"

namespace cli {

namespace {

constexpr int kBlocks = d64check::kBlocks;
constexpr int kBlockSize = d64check::kBlockSize;
constexpr int kBamBlock = 357;  // 18/0
constexpr int kDirTrack = 18;
constexpr int kSlots = 8;
constexpr int kSlotSize = 32;
constexpr uint8_t kDosVersion = 0x41;

const uint8_t* BlockBytes(const DiskModel& model, int block) {
    return model.image.data() + size_t(block) * kBlockSize;
}

// The map packs an address into one word, track in the high byte and sector in the low one: 0x1201
// is track 18, sector 1.
std::string TsWord(UWORD ts) { return d64check::Where({ts >> 8, ts & 0xFF}); }

// A chain of linked blocks from its first: the blocks in chain order, up
// to the end, a block off the disk, one seen before or one that cannot be
// read (which is the last then).
std::vector<int> ChainBlocks(const DiskModel& model, int track, int sector) {
    // The set of seen blocks guarantees an end on a looping chain: 17/0 to 17/1 and back to 17/0
    // gives two blocks, then the failed insert returns.
    std::vector<int> blocks;
    std::set<int> seen;
    for (;;) {
        int block = BlockOf(track, sector);
        if (block < 0 || !seen.insert(block).second) return blocks;
        blocks.push_back(block);
        // The unreadable block stays in the list, so callers can see where the chain stopped, but
        // its zeroed bytes must not be taken for a link.
        if (model.unreadable[size_t(block)]) return blocks;
        const uint8_t* bytes = BlockBytes(model, block);
        // Link track 0 marks the final block. Its second byte is then the position of the last
        // data byte, not a sector.
        if (bytes[0] == 0) return blocks;
        track = bytes[0];
        sector = bytes[1];
    }
}

// ---- The ownership map, read into the model ---------------------------------------

// Blocks of the image for the map's walks; nullptr for one that could not
// be read.
const UBYTE* ReadModelBlock(void* context, UBYTE track, UBYTE sector) {
    // The context is the DiskModel that BuildDiskModel passes to MapDisk, so its image and
    // unreadable list must be filled before the map runs. Without the nullptr a bad block's zeros
    // would look like the regular end of a chain.
    const DiskModel* model = static_cast<const DiskModel*>(context);
    int block = BlockOf(track, sector);
    if (block < 0 || model->unreadable[size_t(block)]) return nullptr;
    return BlockBytes(*model, block);
}

// Copies the directory chain in chain order and turns the way it ended into text and flags. The
// order matters: LayOutVlir finds the sector of a slot as dirSectors[slot / 8], so slot 19 is the
// fourth slot of dirSectors[2]. A regular end leaves dirEnd empty, which BuildDiskModel reads as
// no damage.
void TakeDirectory(const ombrel::DirectoryChain& chain, DiskModel* model) {
    for (int k = 0; k < chain.length; ++k) {
        int block = BlockOf(chain.sectors[k] >> 8, chain.sectors[k] & 0xFF);
        model->dirSectors.push_back(block);
        if ((chain.sectors[k] >> 8) != kDirTrack) {
            model->oddities.push_back("directory sector " + BlockText(block) + " is not on track 18");
        }
    }
    switch (chain.end) {
        case ombrel::kDirEndRepeat:
            model->dirEnd = "directory chain loops back to " + TsWord(chain.next);
            // A loop sets dirLoops but not dirBroken, unlike the other bad ends, so code that
            // cares about both must test both.
            model->dirLoops = true;
            break;
        case ombrel::kDirEndOffDisk:
            model->dirEnd = "directory links to " + TsWord(chain.next) + ", outside the disk";
            model->dirBroken = true;
            break;
        case ombrel::kDirEndLength:
            model->dirEnd = "directory chain longer than 18 sectors";
            model->dirBroken = true;
            break;
        case ombrel::kDirEndUnreadable:
            model->dirEnd = "directory sector " + TsWord(chain.next) + " cannot be read";
            model->dirUnreadable = true;
            model->dirBroken = true;
            break;
        default:
            break;
    }
}

// Decodes one 32-byte slot without judging it; structure, sharing and damage are added by
// TakeEntry. The block count is low byte first: 0x2C, 0x01 gives 300.
ModelEntry SlotEntry(const uint8_t* raw, int index) {
    ModelEntry entry;
    entry.index = index;
    std::memcpy(entry.raw, raw, kSlotSize);
    entry.type = raw[2];
    entry.track = raw[3];
    entry.sector = raw[4];
    entry.blocks = raw[30] | raw[31] << 8;
    // The low three bits are the file kind, 0 being DEL. Type 0x82 therefore owns blocks, while
    // 0x80 does not, although its closed bit is set.
    entry.owns = (raw[2] & 7) != 0;
    // A name that starts with the 0xA0 padding is empty, so such an entry owns its blocks but is
    // not live.
    entry.live = entry.owns && raw[5] != 0xA0;
    return entry;
}

Structure StructureFrom(UBYTE structure) {
    switch (structure) {
        case ombrel::kStructureRelative: return Structure::kRelative;
        case ombrel::kStructureGeosSeq: return Structure::kGeosSequential;
        case ombrel::kStructureGeosVlir: return Structure::kGeosVlir;
        default: return Structure::kPlain;
    }
}

// What the map says of one entry, in the model's terms, with the blocks
// the map gives it (in increasing order); the damage it found goes into
// the model's lists.
void TakeEntry(const ombrel::Ownership& table, ModelEntry* entry, DiskModel* model, std::vector<int> blocks) {
    // The entry's index is also its position in the map's entry table, for border slots too, so
    // both must keep the same numbering.
    const ombrel::OwnedEntry& owned = table.entries[entry->index];
    entry->structure = StructureFrom(owned.structure);
    if (owned.aliasof != ombrel::kOwnerNone) {
        // At most one of duplicateOf and aliasOf is set; Source and the block count check below
        // rely on telling them apart.
        if (owned.duplicate) entry->duplicateOf = owned.aliasof;
        else entry->aliasOf = owned.aliasof;
    }
    entry->owned.insert(entry->owned.end(), blocks.begin(), blocks.end());
    // The blocks come in increasing number, so unreadableAt is the lowest-numbered bad block, not
    // necessarily the first one along the chain.
    for (int block : entry->owned) {
        if (model->unreadable[size_t(block)]) {
            entry->unreadableAt = block;
            break;
        }
    }
    // An entry that names a GEOS info block which cannot be read may be a
    // VLIR file: what it holds and how many blocks that is are unknown.
    int info = BlockOf(entry->raw[ombrel::kEntrySideSector], entry->raw[ombrel::kEntrySideSector + 1]);
    // Kind 4 is left out because a relative file keeps its side sector address in these same
    // bytes.
    if (entry->unreadableAt < 0 && (entry->type & 7) != 0 && (entry->type & 7) != 4 && entry->raw[ombrel::kEntryGeosType] != 0 &&
        info >= 0 && model->unreadable[size_t(info)]) {
        entry->unreadableAt = info;
    }
    UBYTE damage = owned.damage;
    std::string at = TsWord(owned.damageat);
    // Loop is tested before off-disk, so an entry with both flags reports the loop. The address is
    // the one the map recorded for the damage.
    if (damage & ombrel::kDamageLoop) entry->damage = "chain loops back to " + at;
    else if (damage & ombrel::kDamageOffDisk) entry->damage = "block " + at + " outside the disk";
    if (!entry->damage.empty()) model->damage.push_back(entry->Label() + ": " + entry->damage);
    if (damage & ombrel::kDamageCrossLink) {
        entry->crossLinked = true;
        std::string with = "the disk's own blocks";
        // Three cases follow: the entry met itself, it met another entry, or crosswith is negative
        // and the text about the disk's own blocks stands.
        if (owned.crosswith == entry->index) {
            // Its own blocks twice over: a record chain its index names
            // twice, or one of its structures running into another of them.
            LONG met = ombrel::TS2Block(UBYTE(owned.damageat >> 8), UBYTE(owned.damageat));
            bool record = met >= 0 && table.startrole[met] == ombrel::kRoleVlirRecord;
            entry->crossNote = record ? "its index names the record chain at " + TsWord(owned.damageat) + " twice"
                                      : "block " + TsWord(owned.damageat) + " is reached twice within the file";
            model->damage.push_back(entry->Label() + ": " + entry->crossNote);
        } else if (owned.crosswith >= 0) {
            const ModelEntry* other = model->Entry(owned.crosswith);
            with = other ? other->Label() : "entry " + std::to_string(owned.crosswith);
        }
        // The block where the chain ran into the other: the first of its
        // chain that the entry does not own.
        std::string where;
        // For GEOS structures no block is looked up, and the note falls back to the general
        // wording.
        if (entry->structure == Structure::kPlain || entry->structure == Structure::kRelative) {
            for (int block : ChainBlocks(*model, entry->track, entry->sector)) {
                if (table.blocks[block].entry != entry->index) {
                    where = "block " + BlockText(block) + " is also in ";
                    break;
                }
            }
        }
        // A note already set means the file ran into itself, which was reported above; this keeps
        // it from being listed twice.
        if (entry->crossNote.empty()) {
            entry->crossNote = (where.empty() ? "a block is also in " : where) + with;
            model->damage.push_back(entry->Label() + ": " + entry->crossNote);
        }
    }
    entry->ownedCount = owned.blocks;
    // A duplicate gets just this one line. Returning here skips the block count check, as the
    // whole entry is what needs mending.
    if (entry->duplicateOf >= 0) {
        const ModelEntry* first = model->Entry(entry->duplicateOf);
        model->repairable.push_back(entry->Label() + " repeats " + (first ? first->Label() : "an earlier entry"));
        return;
    }
    // The count is compared only when the map found no damage and the blocks were readable, since
    // otherwise its own total may be incomplete. A slot that says 12 for a chain of 10 lands in
    // repairable, not in damage.
    if (damage == 0 && !entry->Unknown() && int(owned.blocks) != entry->blocks) {
        model->repairable.push_back(entry->Label() + ": block count " + std::to_string(entry->blocks) + " but the " +
                                    (entry->structure == Structure::kPlain ? "chain" : "file") + " has " +
                                    std::to_string(owned.blocks) + " blocks");
    }
}

// Folds the map's entry and role into one number: entry indexes are 0 or more, the disk's own
// owners are negative. Roles without a case here count as directory blocks.
int OwnerOf(const ombrel::BlockOwner& owner) {
    if (owner.entry >= 0) return owner.entry;
    switch (owner.role) {
        case ombrel::kRoleNone: return kOwnerNone;
        case ombrel::kRoleBam: return kOwnerBam;
        case ombrel::kRoleBorder: return kOwnerBorder;
        default: return kOwnerDirectory;
    }
}

// Compares each track's free count, the top byte of its BAM word, with its bitmap in the lower 24
// bits. A word 0x1501FFFF claims 21 free sectors but has 17 bits set, so it is reported. Findings
// go to oddities, so they do not make Damaged() true.
void CheckBam(DiskModel* model) {
    const uint8_t* image = model->image.data();
    for (int t = 1; t <= d64check::kTracks; ++t) {
        uint32_t word = d64check::BamWord(image, t);
        uint32_t bits = word & 0xFFFFFF;
        std::string track = "track " + std::to_string(t);
        if (bits & ~d64check::ValidBits(t)) model->oddities.push_back(track + ": bits set for sectors it does not have");
        int count = int(word >> 24);
        // Bits for sectors the track lacks are masked off first, so they are reported once above
        // and do not distort this count.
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

// Takes whole tracks off the number until the rest fits on one. Block 357 loses 17 tracks of 21
// sectors and becomes 18/0. A number past the last track gives "?".
std::string BlockText(int block) {
    for (int t = 1; t <= d64check::kTracks; ++t) {
        int count = d64check::SectorsOnTrack(t);
        if (block < count) return d64check::Where({t, block});
        block -= count;
    }
    return "?";
}

// The name field is bytes 5 to 20. A name that fills all 16 has no 0xA0, so the index bound ends
// it.
std::string ModelEntry::NameBytes() const {
    std::string bytes;
    for (int i = 5; i < 21 && raw[i] != 0xA0; ++i) bytes.push_back(char(raw[i]));
    return bytes;
}

std::string ModelEntry::Label() const {
    std::string name = '"' + ExactName(NameBytes()) + "\"";
    // Border entries are numbered from 0 in messages: the third border slot shows as 2, not as its
    // index in the model.
    if (onBorder) return "border entry " + std::to_string(index - ombrel::kBorderEntryBase) + " " + name;
    return "entry " + std::to_string(index) + " " + name;
}

// Searches by index because border entries have indexes that differ from their positions in the
// vector. The pointer is into entries and is lost when that vector grows.
const ModelEntry* DiskModel::Entry(int index) const {
    for (const ModelEntry& entry : entries) {
        if (entry.index == index) return &entry;
    }
    return nullptr;
}

// Follows a single step, not a series of them. When nothing is shared the result refers to the
// argument itself, so it lives no longer than that.
const ModelEntry& DiskModel::Source(const ModelEntry& entry) const {
    int shared = entry.aliasOf >= 0 ? entry.aliasOf : entry.duplicateOf;
    const ModelEntry* source = shared >= 0 ? Entry(shared) : nullptr;
    return source ? *source : entry;
}

bool DiskModel::MarkedFree(int block) const {
    std::string where = BlockText(block);
    int track = 0, sector = 0;
    // Gets track and sector back by parsing BlockText's output, so this depends on its
    // "track/sector" form. A set BAM bit means free.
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

// The order of steps matters: image and unreadable list first, then the map, then all entries, and
// only then TakeEntry, which looks up other entries for its messages. Block owners and BAM checks
// come last.
DiskModel BuildDiskModel(std::vector<uint8_t> image, std::vector<bool> unreadable) {
    DiskModel model;
    // A short image is padded with zeros and a long one cut, so block offsets below stay in range.
    // An empty unreadable list likewise becomes all readable.
    image.resize(d64check::kImageSize, 0);
    model.image = std::move(image);
    unreadable.resize(kBlocks, false);
    model.unreadable = std::move(unreadable);
    model.owner.assign(kBlocks, kOwnerNone);

    const uint8_t* bam = BlockBytes(model, kBamBlock);
    if (model.unreadable[kBamBlock]) {
        model.dosDisk = false;
        model.notDos = "the BAM (18/0) cannot be read";
        // An unreadable BAM counts as damage, whereas a wrong version byte sets only dosDisk and
        // notDos.
        model.damage.push_back(model.notDos);
    } else if (bam[2] != kDosVersion) {
        model.dosDisk = false;
        char text[96];
        std::snprintf(text, sizeof text, "no 1541 DOS disk: the BAM's DOS version byte is 0x%02X, not 0x41 ('A')",
                      bam[2]);
        model.notDos = text;
    }

    auto table = std::make_unique<ombrel::Ownership>();
    ombrel::MapDisk({ReadModelBlock, &model}, table.get());
    TakeDirectory(table->directory, &model);
    if (!model.dirEnd.empty()) model.damage.push_back(model.dirEnd);
    for (int i = 0; i < table->entrycount; ++i) {
        model.entries.push_back(SlotEntry(table->dirbytes + i * kSlotSize, i));
    }
    model.geosDisk = table->geosdisk != 0;
    if (table->border != 0) {
        for (int k = 0; k < kSlots; ++k) {
            ModelEntry entry = SlotEntry(table->borderbytes + k * kSlotSize, ombrel::kBorderEntryBase + k);
            entry.onBorder = true;
            model.entries.push_back(entry);
        }
    }
    // Every entry's blocks in one pass over the disk, not one per entry.
    std::vector<std::vector<int>> ownedBy(size_t(ombrel::kOwnedEntries));
    // Going through the blocks in ascending order is what gives TakeEntry its sorted lists. Owners
    // below 0 are not entries and are skipped.
    for (int block = 0; block < kBlocks; ++block) {
        int owner = table->blocks[block].entry;
        if (owner >= 0 && owner < ombrel::kOwnedEntries) ownedBy[size_t(owner)].push_back(block);
    }
    for (ModelEntry& entry : model.entries) {
        if (entry.owns) TakeEntry(*table, &entry, &model, std::move(ownedBy[size_t(entry.index)]));
    }
    for (int block = 0; block < kBlocks; ++block) {
        const ombrel::BlockOwner& owner = table->blocks[block];
        model.owner[size_t(block)] = OwnerOf(owner);
        // Without a readable BAM there are no used or free marks to compare, so just the owner is
        // recorded.
        if (!table->bamread) continue;
        if (owner.role == ombrel::kRoleNone && owner.bamused) {
            // Past a block that could not be read, a chain's blocks are
            // unknown: every block the BAM marks used may be one of them.
            if (table->unknown) model.owner[size_t(block)] = kOwnerPresumed;
            else ++model.unowned;
        }
        // A block that is in use but marked free could be given to a new file; a single one makes
        // Damaged() true.
        if (owner.role != ombrel::kRoleNone && !owner.bamused) model.freeMarked.push_back(block);
    }
    if (table->bamread) CheckBam(&model);
    return model;
}

// Refuses an entry whose chain is not whole, with data left empty, so a caller never gets part of
// a file as if it were complete. An alias or duplicate is judged and read through its source.
std::string EntryData(const DiskModel& model, const ModelEntry& entry, std::vector<uint8_t>* data) {
    data->clear();
    const ModelEntry& source = model.Source(entry);
    if (!source.owns) return "the slot holds no file";
    if (!source.damage.empty()) return "the file's block chain is damaged: " + source.damage;
    if (source.crossLinked) return "the file's block chain runs into another file's";
    if (source.Unknown()) return "block " + BlockText(source.unreadableAt) + " cannot be read";
    // The data chain of the file, as its first block starts it.
    std::vector<int> chain = ChainBlocks(model, source.track, source.sector);
    for (size_t i = 0; i < chain.size(); ++i) {
        const uint8_t* block = BlockBytes(model, chain[i]);
        // In the last block byte 1 is the position of the final data byte: 5 means bytes 2 to 5,
        // so 5 - 1 = 4 bytes. Values 0 and 1 give no data and are caught by the test below.
        int bytes = i + 1 < chain.size() ? 254 : block[1] - 1;
        if (bytes > 0) data->insert(data->end(), block + 2, block + 2 + bytes);
    }
    return "";
}

// Unlike EntryData this accepts an unreadable block and returns what comes before it. A damaged or
// cross-linked chain yields nothing.
std::vector<uint8_t> ReadableData(const DiskModel& model, const ModelEntry& entry) {
    std::vector<uint8_t> data;
    const ModelEntry& source = model.Source(entry);
    if (!source.damage.empty() || source.crossLinked) return data;
    std::vector<int> chain = ChainBlocks(model, source.track, source.sector);
    for (size_t i = 0; i < chain.size(); ++i) {
        if (model.unreadable[size_t(chain[i])]) break;
        const uint8_t* block = BlockBytes(model, chain[i]);
        int bytes = block[0] != 0 ? 254 : block[1] - 1;
        if (bytes > 0) data.insert(data.end(), block + 2, block + 2 + bytes);
    }
    return data;
}

// Starts at the entry's own first block and does not go through Source.
std::vector<int> DataChain(const DiskModel& model, const ModelEntry& entry) {
    return ChainBlocks(model, entry.track, entry.sector);
}

DiskResult ReadDiskModel(Session& session, DiskModel* model) {
    // Pending changes must reach the disk first, or the model would describe an older state. If
    // that fails, the caller's model is left untouched.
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
    APTR window = self ? self->pr_WindowPtr : nullptr;
    // A window pointer of -1 makes AmigaDOS fail the call without showing a requester. It belongs
    // to the whole process, so the loop below leaves by break, not return, to reach the line that
    // restores it.
    if (self) self->pr_WindowPtr = reinterpret_cast<APTR>(-1);
    DiskResult result;
    int block = 0;
    while (block < kBlocks) {
        // Straight into the image: the blocks after a short read stay zero.
        SIPTR got = 0;
        // Asks for all the remaining blocks at once. If 2600 bytes arrive from block 0, ten blocks
        // are whole, the 40 extra bytes are cleared, block 10 is marked unreadable and the next
        // read starts at block 11, offset 2816.
        DiskResult read = ReadDiskRange(session.Dos(), "$d64", SIPTR(block) * kBlockSize,
                                        SIPTR(kBlocks - block) * kBlockSize,
                                        image.data() + size_t(block) * kBlockSize, &got);
        size_t whole = size_t(got) / kBlockSize;
        // A part of a block read before the end is no block.
        std::memset(image.data() + (size_t(block) + whole) * kBlockSize, 0, size_t(got) % kBlockSize);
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
    if (self) self->pr_WindowPtr = window;
    if (!result.ok()) return result;
    *model = BuildDiskModel(std::move(image), std::move(unreadable));
    return {};
}

}  // namespace cli
