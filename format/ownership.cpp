// The ownership map of a disk: every walk of the directory, the file chains
// and the structures beyond them, by the rules in ownership.h.
#include "format/ownership.h"

#include <cstring>

namespace ombrel {

namespace {

constexpr int kEntrySideSectors = kEntrySideSector;
constexpr int kEntryGeosStructure = kEntryRecordLength;
constexpr UBYTE kGeosVlir = 1;
constexpr UBYTE kKindRel = 4;
// BAM bytes of a GEOS disk.
constexpr int kBamBorderTrack = 0xAB;
constexpr int kBamGeosSignature = 0xAD;
constexpr char kGeosSignature[] = "GEOS format";
// What an info block starts with: no link, then an icon of 3 x 21 bytes.
constexpr UBYTE kInfoStart[] = {0x00, 0xFF, 0x03, 0x15, 0xBF};
// An index block's 256 bytes less the 2 link bytes leave 254, which is 127 track/sector pairs.
constexpr int kIndexPairs = 127;

// 18/1 becomes 0x1201. Tracks start at 1, so 0 is free to mean "no address", as in
// Ownership::border.
UWORD Address(UBYTE track, UBYTE sector) { return static_cast<UWORD>(track << 8 | sector); }

// Checks the geometry first, so the reader is asked only for blocks that exist. nullptr therefore
// means off the disk or unreadable; a caller that must tell these apart tests TS2Block itself. The
// block may be overwritten by the next read, so copy what has to outlive it.
const UBYTE* ReadTs(const DiskReader& reader, UBYTE track, UBYTE sector) {
    if (TS2Block(track, sector) < 0) return nullptr;
    return reader.read(reader.context, track, sector);
}

bool IsInfoBlock(const UBYTE* block) { return std::memcmp(block, kInfoStart, sizeof kInfoStart) == 0; }

void Damage(OwnedEntry* entry, UBYTE kind, UWORD at) {
    if (!entry) return;
    // The kinds add up, but the address stays that of the first damage found, so this test has to
    // come before the bit is set.
    if (!entry->damage) entry->damageat = at;
    entry->damage |= kind;
}

struct Walk {
    const DiskReader& reader;
    Ownership* table;
    WORD owner;          // the entry walked, or kOwnerDisk
    OwnedEntry* entry;   // its record, or nullptr for the disk's own blocks
};

// Marks the block as reached by the current walk; false when the walk ends
// there (a loop, or a block another structure owns).
bool Reach(const Walk& walk, LONG block, UBYTE role) {
    Ownership* t = walk.table;
    BlockOwner* owner = &t->blocks[block];
    UWORD at = Block2TS(UWORD(block));
    // Must come before the owner test: a block passed earlier in this walk already has an owner,
    // and a loop would be reported as a cross-link. Comparing walk numbers also saves clearing
    // seen for each walk.
    if (t->seen[block] == t->walk) {
        Damage(walk.entry, kDamageLoop, at);
        return false;
    }
    t->seen[block] = t->walk;
    if (owner->role != kRoleNone) {
        // Stops at 255, since a wrap of the byte to 0 would make a much-crossed block look
        // unreached.
        if (owner->walks < 255) ++owner->walks;
        Damage(walk.entry, kDamageCrossLink, at);
        // Like damageat, crosswith keeps the first owner met.
        if (walk.entry && walk.entry->crosswith == kOwnerNone) walk.entry->crosswith = owner->entry;
        return false;
    }
    owner->role = role;
    owner->walks = 1;
    owner->entry = walk.owner;
    return true;
}

// A structure that starts at track/sector: a chain, or one block alone.
// Answers the blocks it owns; a structure of the same role that starts at
// the same block was walked before and is shared (*sharedwith says whose).
UWORD WalkStructure(const Walk& walk, UBYTE track, UBYTE sector, UBYTE role, bool single, WORD* sharedwith) {
    Ownership* t = walk.table;
    if (sharedwith) *sharedwith = kOwnerNone;
    LONG block = TS2Block(track, sector);
    if (block < 0) {
        Damage(walk.entry, kDamageOffDisk, Address(track, sector));
        return 0;
    }
    // Matches on the role as well: a structure of another role starting at this block goes on to
    // Reach and becomes a cross-link. The count returned is the first walk's total, so an alias
    // reports the same size without walking again.
    if (t->startrole[block] == role) {
        if (sharedwith) *sharedwith = t->startentry[block];
        return t->startblocks[block];
    }
    // Raised before the first Reach. ResetTable zeroes both walk and seen, so the first walk is
    // number 1 and no untouched block looks seen.
    ++t->walk;
    if (!Reach(walk, block, role)) return 0;
    // Registered only once Reach has accepted the block, so a start block owned by something else
    // is never offered to later entries as shared.
    t->startrole[block] = role;
    t->startentry[block] = walk.owner;
    UWORD blocks = 1;
    for (;;) {
        const UBYTE* data = ReadTs(walk.reader, track, sector);
        if (!data) {
            // The unreadable block was reached through a valid link, so it is already marked and
            // counted; only what follows it is lost. A chain of three whose third block fails
            // still answers 3.
            t->unknown = 1;
            Damage(walk.entry, kDamageUnreadable, Address(track, sector));
            break;
        }
        // A lone block's first two bytes are not followed as a link, whatever they hold.
        if (single || data[kLinkTrack] == 0) break;
        track = data[kLinkTrack];
        sector = data[kLinkSector];
        LONG next = TS2Block(track, sector);
        if (next < 0) {
            Damage(walk.entry, kDamageOffDisk, Address(track, sector));
            break;
        }
        // The block where the walk stops is not counted: it belongs to another structure or was
        // counted earlier in this chain.
        if (!Reach(walk, next, role)) break;
        ++blocks;
    }
    t->startblocks[block] = blocks;
    return blocks;
}

// The record chains named by a VLIR index block.
UWORD WalkRecords(const Walk& walk, UBYTE track, UBYTE sector) {
    const UBYTE* index = ReadTs(walk.reader, track, sector);
    if (!index) return 0;  // WalkStructure noted it
    UBYTE pairs[kIndexPairs * 2];
    std::memcpy(pairs, index + 2, sizeof pairs);  // the reader's slot may be reused by the next read
    UWORD blocks = 0;
    for (int i = 0; i < kIndexPairs; ++i) {
        UBYTE rtrack = pairs[2 * i];
        UBYTE rsector = pairs[2 * i + 1];
        // Only 0/0 ends the list. Another pair with track 0, such as 0/255, is skipped and the
        // records after it are still walked.
        if (rtrack == 0 && rsector == 0) break;  // the end of the list
        if (rtrack == 0) continue;               // an empty record
        WORD shared = kOwnerNone;
        UWORD record = WalkStructure(walk, rtrack, rsector, kRoleVlirRecord, false, &shared);
        // A record chain first walked for a different entry does not match here; its blocks are
        // added, because an entry's count includes shared blocks.
        if (shared == walk.owner) {
            // The index names one record chain twice: its blocks are the
            // file's once, and the file is damaged (a cross-link within it).
            Damage(walk.entry, kDamageCrossLink, Address(rtrack, rsector));
            if (walk.entry->crosswith == kOwnerNone) walk.entry->crosswith = walk.owner;
            continue;
        }
        blocks = static_cast<UWORD>(blocks + record);
    }
    return blocks;
}

// Entries must be mapped in index order: the first to reach a block becomes its owner, and aliasof
// points back to a slot already present in `earlier`.
void MapEntry(const DiskReader& reader, Ownership* t, int index, const UBYTE* bytes, const UBYTE* const* earlier) {
    OwnedEntry* entry = &t->entries[index];
    entry->aliasof = kOwnerNone;
    entry->crosswith = kOwnerNone;
    const Walk walk{reader, t, static_cast<WORD>(index), entry};
    // The flag bits do not matter: 0x82 leaves 2 and is mapped, while 0x80 leaves 0 and the entry
    // keeps no structure and no blocks.
    if ((bytes[kEntryType] & 7) == 0) return;
    // A GEOS-looking entry whose info block cannot be read may be a VLIR
    // file whose records nothing else names: they count as unknown.
    const UBYTE* info = nullptr;
    if ((bytes[kEntryType] & 7) != kKindRel && bytes[kEntryGeosType] != 0) {
        info = ReadTs(reader, bytes[kEntrySideSectors], bytes[kEntrySideSectors + 1]);
        // An info address off the disk hides nothing that could be read, so it does not make the
        // map unknown.
        if (!info && TS2Block(bytes[kEntrySideSectors], bytes[kEntrySideSectors + 1]) >= 0) t->unknown = 1;
    }
    entry->structure = StructureOf(reader, bytes);
    UBYTE track = bytes[kEntryTrack];
    UBYTE sector = bytes[kEntrySector];
    WORD shared = kOwnerNone;
    UWORD blocks = 0;
    if (entry->structure == kStructureGeosVlir) {
        blocks = WalkStructure(walk, track, sector, kRoleVlirIndex, true, &shared);
        // Records are walked only for an index block newly reached by this entry. For an alias the
        // stored total already includes them, and walking them again would gain nothing.
        if (shared == kOwnerNone && blocks) {
            UWORD records = WalkRecords(walk, track, sector);
            blocks = static_cast<UWORD>(blocks + records);
            LONG first = TS2Block(track, sector);
            // Replaces the 1 that WalkStructure stored for the index block. With three records of
            // 5 blocks it becomes 16, which a later alias then receives as its size.
            t->startblocks[first] = blocks;
        }
    } else {
        blocks = WalkStructure(walk, track, sector, kRoleChain, false, &shared);
    }
    if (shared != kOwnerNone) {
        entry->aliasof = shared;
        const UBYTE* other = earlier[shared];
        // Starts at the type byte, because the two bytes before it hold the sector link in the
        // first entry of a sector and would differ between true copies.
        entry->duplicate = other && std::memcmp(other + kEntryType, bytes + kEntryType, kEntrySize - kEntryType) == 0;
    }
    UBYTE extra = bytes[kEntrySideSectors];
    UBYTE extrasector = bytes[kEntrySideSectors + 1];
    if (entry->structure == kStructureRelative) {
        // Side sectors are linked and walked as a chain, whereas an info block stands alone.
        // Sharing either does not make the entry an alias, so no sharedwith is asked for, but the
        // blocks still count.
        blocks = static_cast<UWORD>(blocks + WalkStructure(walk, extra, extrasector, kRoleSideSector, false, nullptr));
    } else if (entry->structure == kStructureGeosSeq || entry->structure == kStructureGeosVlir) {
        blocks = static_cast<UWORD>(blocks + WalkStructure(walk, extra, extrasector, kRoleGeosInfo, true, nullptr));
    }
    entry->blocks = blocks;
}

// startentry and startblocks may keep old values, as they are read only where startrole matches.
// dirbytes must not be cleared here: MapDisk fills it first and passes it to MapEntries as the
// entries to map.
void ResetTable(Ownership* t) {
    std::memset(t->blocks, 0, sizeof t->blocks);
    // Zero is a valid entry index, so the cleared owners have to be set to kOwnerNone one by one.
    for (BlockOwner& owner : t->blocks) owner.entry = kOwnerNone;
    std::memset(t->entries, 0, sizeof t->entries);
    for (OwnedEntry& entry : t->entries) {
        entry.aliasof = kOwnerNone;
        entry.crosswith = kOwnerNone;
    }
    t->entrycount = 0;
    t->border = 0;
    t->geosdisk = 0;
    t->bamread = 0;
    t->unknown = 0;
    std::memset(t->startrole, 0, sizeof t->startrole);
    std::memset(t->seen, 0, sizeof t->seen);
    t->walk = 0;
}

// Marks a block of the disk's own structure; the disk's blocks are walked
// first, so only the directory running into the BAM meets an owner here.
void MarkDiskBlock(Ownership* t, UBYTE track, UBYTE sector, UBYTE role) {
    LONG block = TS2Block(track, sector);
    // The first role stays. No start is registered either, so a file entry whose chain begins on
    // such a block gets a cross-link with kOwnerDisk instead of an alias.
    if (block < 0 || t->blocks[block].role != kRoleNone) return;
    t->blocks[block].role = role;
    t->blocks[block].walks = 1;
    t->blocks[block].entry = kOwnerDisk;
}

void TakeBam(Ownership* t, const UBYTE* bamblock) {
    if (!bamblock) {
        // Without a BAM no block can be shown to be free; if a chain is also left unknown,
        // BlockOwned then answers true for the whole disk.
        for (BlockOwner& owner : t->blocks) owner.bamused = 1;
        return;
    }
    t->bamread = 1;
    for (LONG block = 0; block < kBlocks; ++block) {
        UWORD ts = Block2TS(UWORD(block));
        int track = ts >> 8;
        // Each track has 4 bytes: a free count, then 24 bits with sector 0 lowest, where a set bit
        // means free. Track 18 sits at 72; a first bitmap byte of 0xFC there has bits 0 and 1
        // clear, so 18/0 and 18/1 are used.
        ULONG word = ULONG(bamblock[4 * track + 1]) | ULONG(bamblock[4 * track + 2]) << 8 |
                     ULONG(bamblock[4 * track + 3]) << 16;
        t->blocks[block].bamused = (word & (1UL << (ts & 0xFF))) == 0;
    }
    MarkDiskBlock(t, kDirTrack, 0, kRoleBam);
    t->geosdisk = std::memcmp(bamblock + kBamGeosSignature, kGeosSignature, sizeof kGeosSignature - 1) == 0;
    if (t->geosdisk && TS2Block(bamblock[kBamBorderTrack], bamblock[kBamBorderTrack + 1]) >= 0) {
        t->border = Address(bamblock[kBamBorderTrack], bamblock[kBamBorderTrack + 1]);
    }
}

}  // namespace

void WalkDirectory(const DiskReader& reader, DirectoryChain* chain) {
    chain->length = 0;
    chain->end = kDirEndLink;
    chain->next = 0;
    UBYTE track = kDirTrack;
    UBYTE sector = 1;
    for (;;) {
        // Tested before the read, so sectors never overflows and a chain of exactly 18 that ends
        // properly is not reported as too long.
        if (chain->length == kDirSectors) {
            chain->end = kDirEndLength;
            chain->next = Address(track, sector);
            return;
        }
        const UBYTE* block = ReadTs(reader, track, sector);
        if (!block) {
            chain->end = kDirEndUnreadable;
            chain->next = Address(track, sector);
            return;
        }
        chain->sectors[chain->length++] = Address(track, sector);
        // Must precede the geometry test, since TS2Block also answers -1 for track 0 and a normal
        // end would look like a bad link.
        if (block[kLinkTrack] == 0) return;
        track = block[kLinkTrack];
        sector = block[kLinkSector];
        chain->next = Address(track, sector);
        if (TS2Block(track, sector) < 0) {
            chain->end = kDirEndOffDisk;
            return;
        }
        // The sector just read is in the list too, so one that links to itself is caught.
        for (int k = 0; k < chain->length; ++k) {
            if (chain->sectors[k] == chain->next) {
                chain->end = kDirEndRepeat;
                return;
            }
        }
    }
}

EntryStructure StructureOf(const DiskReader& reader, const UBYTE* entry) {
    UBYTE kind = entry[kEntryType] & 7;
    if (kind == 0) return kStructureNone;
    if (kind == kKindRel) return kStructureRelative;
    if (entry[kEntryGeosType] == 0) return kStructurePlain;
    const UBYTE* info = ReadTs(reader, entry[kEntrySideSectors], entry[kEntrySideSectors + 1]);
    // A nonzero GEOS type is not enough: without a matching info block the entry is treated as a
    // plain chain. MapEntry covers the unreadable case by setting unknown.
    if (!info || !IsInfoBlock(info)) return kStructurePlain;
    return entry[kEntryGeosStructure] == kGeosVlir ? kStructureGeosVlir : kStructureGeosSeq;
}

bool EntrySaysVlir(const UBYTE* entry) {
    UBYTE kind = entry[kEntryType] & 7;
    return kind != 0 && kind != kKindRel && entry[kEntryGeosType] != 0 && entry[kEntryGeosStructure] == kGeosVlir;
}

// The disk's own blocks are marked before any entry is walked, so a file running into them is the
// one recorded as damaged.
void MapEntries(const DiskReader& reader, const UBYTE* bamblock, const UBYTE* entries, int count,
                const UWORD* dirsectors, int dirlength, Ownership* t) {
    ResetTable(t);
    TakeBam(t, bamblock);
    t->directory.length = dirlength < kDirSectors ? dirlength : kDirSectors;
    t->directory.end = kDirEndLink;
    t->directory.next = 0;
    for (int k = 0; k < t->directory.length; ++k) {
        t->directory.sectors[k] = dirsectors[k];
        MarkDiskBlock(t, UBYTE(dirsectors[k] >> 8), UBYTE(dirsectors[k]), kRoleDirectory);
    }
    const UBYTE* slots[kOwnedEntries] = {};
    if (t->border) {
        MarkDiskBlock(t, UBYTE(t->border >> 8), UBYTE(t->border), kRoleBorder);
        const UBYTE* block = ReadTs(reader, UBYTE(t->border >> 8), UBYTE(t->border));
        if (block) {
            // Copied because the slots below point into it while MapEntry goes on reading blocks.
            std::memcpy(t->borderbytes, block, kBlockSize);
        } else {
            t->unknown = 1;
            // Zeroed slots have type 0, so the border entries then own nothing.
            std::memset(t->borderbytes, 0, kBlockSize);
        }
    }
    t->entrycount = count < kDirEntries ? count : kDirEntries;
    for (int i = 0; i < t->entrycount; ++i) {
        slots[i] = entries + i * kEntrySize;
        MapEntry(reader, t, i, slots[i], slots);
    }
    if (t->border) {
        for (int k = 0; k < kOwnedEntries - kBorderEntryBase; ++k) {
            // Border entries start at 144 even when fewer directory slots are mapped, so their
            // indices do not depend on the directory's length.
            int index = kBorderEntryBase + k;
            slots[index] = t->borderbytes + k * kEntrySize;
            MapEntry(reader, t, index, slots[index], slots);
        }
    }
}

void MapDisk(const DiskReader& reader, Ownership* t) {
    UBYTE bamblock[kBlockSize];
    const UBYTE* read = ReadTs(reader, kDirTrack, 0);
    // Kept in a local copy, as the directory reads that follow may reuse the reader's slot;
    // afterwards `read` serves only as a null test.
    if (read) std::memcpy(bamblock, read, kBlockSize);
    DirectoryChain chain;
    WalkDirectory(reader, &chain);
    // A sector that fails on this second read leaves empty slots, not entries from a disk mapped
    // earlier.
    std::memset(t->dirbytes, 0, sizeof t->dirbytes);
    for (int k = 0; k < chain.length; ++k) {
        const UBYTE* block = ReadTs(reader, UBYTE(chain.sectors[k] >> 8), UBYTE(chain.sectors[k]));
        if (block) std::memcpy(t->dirbytes + k * kBlockSize, block, kBlockSize);
    }
    // Each sector holds 256 / 32 = 8 slots, so a directory of 3 sectors gives 24 entries.
    MapEntries(reader, read ? bamblock : nullptr, t->dirbytes, chain.length * (kBlockSize / kEntrySize),
               chain.sectors, chain.length, t);
    // MapEntries filled in a plain link end, so the real end and next are put back here. The
    // unknown flag also has to wait until now, because ResetTable clears it.
    t->directory = chain;
    if (chain.end == kDirEndUnreadable) t->unknown = 1;
}

bool BlockOwned(const Ownership& table, LONG block) {
    if (block < 0 || block >= kBlocks) return false;
    const BlockOwner& owner = table.blocks[block];
    return owner.role != kRoleNone || (table.unknown && owner.bamused);
}

}  // namespace ombrel
