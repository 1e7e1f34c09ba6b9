// What the disk's files own, from the ownership map of the directory in
// memory: blocks another program's BAM marks free that a file still uses
// are never handed out, and a change that gives blocks back frees only
// those no other entry still reaches.
#include <cstring>

#include "blockstore/blockstore.h"
#include "format/ownership.h"
#include "volume/volume.h"

namespace ombrel {

namespace {

// The map of the directory in memory, as last taken.
Ownership owners;
// A map of one entry alone: what a change may give back.
Ownership entryowners;
// ownedblocks holds the map of the directory as read (cleared by
// ForgetOwnedBlocks).
bool ownersmapped = false;

// A block that is not valid in memory (unreadable, answered Ignore, or a
// write the disk refused) is not followed.
const UBYTE* ReadForMap(void*, UBYTE track, UBYTE sector) {
    const UBYTE* block = getblock_ts(track, sector);
    return block && Stored(track, sector) ? block : nullptr;
}

constexpr DiskReader kReader = {ReadForMap, nullptr};

// Where a GEOS entry names its info block.
constexpr int kEntryInfoBlock = kEntrySideSector;

bool FileRole(UBYTE role) { return role != kRoleNone && role != kRoleBam && role != kRoleDirectory; }

void TakeMap() {
    // Every sector of the directory, off track 18 too: a chain another
    // program led elsewhere keeps those blocks, whatever the BAM says.
    UWORD sectors[kDirSectors * 2];
    int count = DirectoryBlocks(sectors);
    MapEntries(kReader, bam, directory, dirsize, sectors, count, &owners);
    for (LONG block = 0; block < kBlocks; ++block) {
        const BlockOwner& owner = owners.blocks[block];
        bool owned = FileRole(owner.role) || (owners.unknown && owner.role == kRoleNone && owner.bamused);
        ownedblocks[block] = owned ? 1 : 0;
    }
    // Sectors of track 18 are left to the directory's own layout; those
    // elsewhere are no file's to take.
    for (int k = 0; k < count; ++k) {
        LONG block = TS2Block(UBYTE(sectors[k] >> 8), UBYTE(sectors[k]));
        if (block >= 0 && (sectors[k] >> 8) != kDirTrack) ownedblocks[block] = 1;
    }
    ownersmapped = true;
}

void Collect(const UBYTE* entry, bool tailonly, BlockList* list) {
    list->count = 0;
    MapEntries(kReader, nullptr, entry, 1, nullptr, 0, &entryowners);
    LONG first = TS2Block(entry[kEntryTrack], entry[kEntrySector]);
    for (LONG block = 0; block < kBlocks; ++block) {
        UBYTE role = entryowners.blocks[block].role;
        if (role == kRoleNone) continue;
        if (tailonly && (role != kRoleChain || block == first)) continue;
        // A block that could not be read is left in use rather than guessed at.
        if (blockstate[block] != 1) continue;
        list->blocks[list->count++] = Block2TS(UWORD(block));
    }
}

// The entry's info block is not there to judge it by (it names no block,
// or the block is not valid in memory).
bool InfoBlockMissing(const UBYTE* entry) {
    UBYTE track = entry[kEntryInfoBlock];
    UBYTE sector = entry[kEntryInfoBlock + 1];
    return TS2Block(track, sector) < 0 || !ReadForMap(nullptr, track, sector);
}

bool IsFixed(const UBYTE* entry) {
    EntryStructure structure = StructureOf(kReader, entry);
    if (structure == kStructureRelative || structure == kStructureGeosVlir) return true;
    // Without its info block a VLIR file is known by its entry alone: a
    // write must not turn its index into data.
    return EntrySaysVlir(entry) && InfoBlockMissing(entry);
}

}  // namespace

void MapOwnedBlocks() {
    if (!ownersmapped && bam) TakeMap();
}

void ForgetOwnedBlocks() {
    ownersmapped = false;
    std::memset(ownedblocks, 0, sizeof ownedblocks);
}

void CollectEntryBlocks(const UBYTE* entry, BlockList* list) { Collect(entry, false, list); }

void CollectChainTail(const UBYTE* entry, BlockList* list) { Collect(entry, true, list); }

void FreeUnowned(const BlockList& list) {
    if (!bam) return;
    TakeMap();
    for (int i = 0; i < list.count; ++i) {
        UBYTE track = static_cast<UBYTE>(list.blocks[i] >> 8);
        UBYTE sector = static_cast<UBYTE>(list.blocks[i]);
        LONG block = TS2Block(track, sector);
        if (!BlockOwned(owners, block) && !ownedblocks[block]) FreeBlock(track, sector);
    }
}

bool HasFixedStructure(const UBYTE* entry) {
    if (IsFixed(entry)) return true;
    // An alias of such a file (a loop file made on it) writes the same chain.
    for (LONG i = 0; i < dirsize; ++i) {
        const UBYTE* other = DirEntry(i);
        if (other == entry || (other[kEntryType] & 7) == 0) continue;
        if (other[kEntryTrack] == entry[kEntryTrack] && other[kEntrySector] == entry[kEntrySector] && IsFixed(other)) {
            return true;
        }
    }
    return false;
}

UWORD BlocksBeyondChain(const UBYTE* entry) { return StructureOf(kReader, entry) == kStructureGeosSeq ? 1 : 0; }

}  // namespace ombrel
