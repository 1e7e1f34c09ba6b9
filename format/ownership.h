// What owns each block of a disk: the BAM, the directory, and for each file
// entry its chain and the structures beyond it (the side sectors of a
// relative file; the info block, index and record chains of a GEOS file;
// the GEOS border block and the files on it). The handler and the tool
// judge a disk by these one set of rules. Nothing here does I/O of its own:
// blocks come through the caller's reader, from a device or from an image.
//
// Rules:
// - The directory is the chain from 18/1. It ends at a link to track 0, at
//   a link that names no block, at a sector already read (a chain that
//   links back into itself is read once), after 18 sectors, or at a sector
//   that cannot be read.
// - An entry owns blocks when the low three bits of its type byte are not
//   all 0 (DEL entries and empty slots own nothing).
// - Entries whose structure starts at the same block as an earlier entry's
//   structure of the same role share it: aliases, not damage. An entry
//   equal to an earlier one in all 30 bytes from its type byte on is an
//   exact duplicate (an alias too).
// - A chain that reaches a block another structure owns anywhere but at
//   both structures' first block is a cross-link: damage. So is a VLIR
//   index that names one record chain twice; the chain's blocks count once.
// - A block that cannot be read leaves the rest of its chain unknown; the
//   blocks the BAM marks used then count as owned (see BlockOwned).
#pragma once

#include "format/format.h"

namespace ombrel {

// A block of the disk, or nullptr when it cannot be read. `context` is
// whatever the caller gave with the reader.
using ReadBlockFn = const UBYTE* (*)(void* context, UBYTE track, UBYTE sector);
struct DiskReader {
    ReadBlockFn read;
    void* context;
};

// What a block is to the disk, by the first walk that reached it.
enum BlockRole : UBYTE {
    kRoleNone = 0,     // nothing reaches it
    kRoleBam,          // 18/0
    kRoleDirectory,    // a sector of the directory chain
    kRoleChain,        // a block of a file's own chain
    kRoleSideSector,   // a side sector of a relative file
    kRoleGeosInfo,     // the info block of a GEOS file
    kRoleVlirIndex,    // the index block of a GEOS VLIR file (its entry's first block)
    kRoleVlirRecord,   // a block of one of a VLIR file's record chains
    kRoleBorder,       // the GEOS border block
};

// What an entry is, by its type byte, its entry and its info block.
enum EntryStructure : UBYTE {
    kStructureNone = 0,   // owns nothing: an empty slot or a DEL entry
    kStructurePlain,      // one chain from the first block
    kStructureRelative,   // a chain and side sectors (entry bytes 0x15-0x16)
    kStructureGeosSeq,    // a chain and a GEOS info block
    kStructureGeosVlir,   // an index block, its record chains and an info block
};

// Damage bits of an entry (OwnedEntry::damage).
enum : UBYTE {
    kDamageLoop = 1,        // a chain comes back to one of its own blocks
    kDamageOffDisk = 2,     // a link or a structure's address names no block
    kDamageCrossLink = 4,   // a chain reaches a block owned by another structure
    kDamageUnreadable = 8,  // a block could not be read: the rest of that chain is unknown
};

// Owner numbers of BlockOwner::entry and OwnedEntry::crosswith besides
// entry indices.
constexpr WORD kOwnerNone = -1;
constexpr WORD kOwnerDisk = -2;  // the BAM, the directory, the border block

// Entry indices: 0..143 the directory's slots in chain order (sector k of
// the chain holds 8k..8k+7); from kBorderEntryBase the 8 slots of the GEOS
// border block.
constexpr int kBorderEntryBase = kDirEntries;
constexpr int kOwnedEntries = kDirEntries + 8;

struct BlockOwner {
    UBYTE role;    // BlockRole of the first walk that reached it
    UBYTE walks;   // walks that reached it (shared structures count once); 2 or more: cross-linked
    UBYTE bamused; // the BAM marks it used
    WORD entry;    // entry of the first walk that reached it, kOwnerDisk, or kOwnerNone
};

struct OwnedEntry {
    UBYTE structure;  // EntryStructure
    UBYTE damage;     // kDamage bits
    UBYTE duplicate;  // an exact copy of aliasof
    WORD aliasof;     // the earlier entry whose chain from the first block this one shares, or -1
    WORD crosswith;   // the owner a cross-link ran into (an entry or kOwnerDisk), or kOwnerNone
    UWORD damageat;   // track << 8 | sector of the first damage found, 0 for none
    UWORD blocks;     // blocks it owns, shared ones included: what its block count should say
};

enum DirectoryEnd : UBYTE {
    kDirEndLink,        // a sector linked to track 0
    kDirEndRepeat,      // a sector linked back to one already read
    kDirEndOffDisk,     // a link named no block
    kDirEndLength,      // 18 sectors were read and the chain went on
    kDirEndUnreadable,  // a sector could not be read
};

struct DirectoryChain {
    UWORD sectors[kDirSectors];  // track << 8 | sector, in chain order
    int length;                  // sectors read
    UBYTE end;                   // DirectoryEnd
    UWORD next;                  // where the last link pointed (the repeat, the block off the disk), else 0
};

// Large (about 20 KB): callers keep it in static or heap memory, not on a
// small stack.
struct Ownership {
    BlockOwner blocks[kBlocks];       // by block number
    OwnedEntry entries[kOwnedEntries];
    int entrycount;                   // directory slots mapped (entries 0..entrycount-1)
    DirectoryChain directory;         // as walked (MapDisk), or as given (MapEntries)
    UBYTE dirbytes[kDirEntries * kEntrySize];  // the directory's slots as MapDisk read them
    UWORD border;                     // the GEOS border block (its slots are entries from kBorderEntryBase), 0 for none
    UBYTE borderbytes[kBlockSize];    // the border block as read
    UBYTE geosdisk;                   // the BAM says "GEOS format"
    UBYTE bamread;                    // the BAM was there to read (else every block counts as used)
    UBYTE unknown;                    // some chain could not be followed to its end

    // The walk's own working state.
    UBYTE startrole[kBlocks];   // role of the structure that starts at the block, 0 none
    WORD startentry[kBlocks];   // the entry whose structure starts there
    UWORD startblocks[kBlocks]; // blocks that structure owns
    ULONG seen[kBlocks];        // number of the last walk that passed the block
    ULONG walk;                 // walks so far
};

// The directory chain from 18/1 by the rules above.
void WalkDirectory(const DiskReader& reader, DirectoryChain* chain);
// The structure of one entry (its info block is read for GEOS files).
EntryStructure StructureOf(const DiskReader& reader, const UBYTE* entry);
// The entry alone says its first block is a VLIR index: a GEOS file type
// and the VLIR structure byte, whatever its info block holds.
bool EntrySaysVlir(const UBYTE* entry);
// Maps a whole disk: its BAM, its directory as WalkDirectory reads it, and
// every entry there and on the GEOS border block.
void MapDisk(const DiskReader& reader, Ownership* table);
// Maps entries given by the caller (the handler's table in memory, one
// entry alone): `bamblock` (or nullptr) gives the BAM and the border
// block, `dirsectors` (`dirlength` of them, track << 8 | sector) the
// directory sectors that own their blocks.
void MapEntries(const DiskReader& reader, const UBYTE* bamblock, const UBYTE* entries, int count,
                const UWORD* dirsectors, int dirlength, Ownership* table);
// The block is owned: a walk reached it, or a chain was left unknown and
// the BAM marks it used.
bool BlockOwned(const Ownership& table, LONG block);

}  // namespace ombrel
