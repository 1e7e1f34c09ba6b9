// The 1541 disk: geometry, on-disk layout, PETSCII names and the block
// allocation map. Nothing here does I/O; the BAM operations work on the BAM
// block inside the disk image.
#pragma once

#include "platform/types.h"

namespace ombrel {

// ---- Geometry ----------------------------------------------------------------

constexpr int kTracks = 35;
constexpr int kBlocks = 683;
constexpr int kBlockSize = 256;
constexpr ULONG kImageSize = kBlocks * kBlockSize;  // 174,848
constexpr int kDataBytes = 254;                     // data bytes per file block
constexpr UBYTE kDirTrack = 18;                     // BAM and directory
constexpr int kBamBlock = 357;                      // track 18 sector 0
constexpr int kDirSectors = 18;                     // at most read and written
constexpr int kDirEntries = 144;
constexpr int kEntrySize = 32;
constexpr int kNameLength = 16;

// Sectors of a track (the byte read as signed): 21, 19, 18 or 17 by zone
// for tracks 1..35, 0 for every other value.
WORD SectorsOnTrack(UBYTE track);
// Block number 0..682, or -1 for a track or sector outside the geometry.
LONG TS2Block(UBYTE track, UBYTE sector);
// Track in the high byte, sector in the low byte; 0 for 683 and above.
UWORD Block2TS(UWORD block);

// ---- On-disk layout ----------------------------------------------------------

// A block's link: byte 0 the next track (0 ends the chain), byte 1 the next
// sector, or in the last block of a file the offset of its last data byte.
constexpr int kLinkTrack = 0;
constexpr int kLinkSector = 1;

// BAM block (track 18 sector 0) offsets.
constexpr int kBamDirTrack = 0;
constexpr int kBamDirSector = 1;
constexpr int kBamVersion = 2;    // 'A'; anything else: read-only volume
constexpr int kBamName = 144;     // disk name, 16 bytes PETSCII
constexpr int kBamId = 162;       // disk ID, 2 bytes
constexpr int kBamIdFill = 164;   // 0xA0 on a usual disk
constexpr int kBamDosType = 165;  // "2A"
constexpr UBYTE kDosVersion = 0x41;

// Directory entry offsets.
constexpr int kEntryLink = 0;     // the sector link, in the first entry of a sector
constexpr int kEntryType = 2;
constexpr int kEntryTrack = 3;    // the file's first block
constexpr int kEntrySector = 4;
constexpr int kEntryName = 5;     // 16 bytes PETSCII, padded with 0xA0
constexpr int kEntryBlocks = 30;  // block count, little-endian
// Entry bytes other programs give a meaning: a relative file's first side
// sector and record length; a GEOS file's info block, structure (VLIR or
// sequential) and GEOS file type.
constexpr int kEntrySideSector = 0x15;  // REL side sector; GEOS info block
constexpr int kEntryRecordLength = 0x17;  // REL record length; GEOS structure
constexpr int kEntryGeosType = 0x18;
constexpr UBYTE kTypeClosed = 0x80;
constexpr UBYTE kTypeLocked = 0x40;
constexpr UBYTE kTypePrg = 0x02;
constexpr UBYTE kPetsciiFill = 0xA0;

// The BAM that a format writes (its name field is overwritten by each format).
extern UBYTE formatbam[256];
// The bit of sector s within a BAM entry word.
extern const ULONG sectormask[21];
// Name and size of the special files "$d64" (entry 0) and "$opt" (entry 1).
struct SpecialFile {
    const char* name;
    ULONG size;
};
extern const SpecialFile specialfiles[2];

// Little-endian block count of a directory entry.
UWORD EntryBlocks(const UBYTE* entry);
void SetEntryBlocks(UBYTE* entry, UWORD blocks);

// ---- PETSCII names -------------------------------------------------------------

// PETSCII field of width bytes to a NUL-terminated DOS string (dest holds
// width + 1 bytes).
void copy64name(char* dest, const UBYTE* src, UBYTE width);
// NUL-terminated DOS string to a PETSCII field of exactly width bytes.
void asciito64(UBYTE* dest, const char* src, UBYTE width);
// 1 when the name (at most width characters) comes back from its PETSCII
// field exactly as it went in; a name that does not could be stored but
// never found again.
UWORD keeps64name(const char* name, UBYTE width);

// ---- Block allocation map ---------------------------------------------------------

// The BAM block's slot in the disk image; set at disk insertion.
extern UBYTE* bam;
// Sector step from one block of a file to the next on the same track.
extern UBYTE interleave;
// The mounted volume is read-only: set at insertion from the medium's
// protection and by the DOS-version rule of NormalizeBAM.
extern LONG wprotected;

// The BAM entry of track t as a big-endian word, and its update.
ULONG BamEntry(int track);
void SetBamEntry(int track, ULONG entry);

// Normalisation at insertion: drop bits of missing sectors, recount, and
// set wprotected for another DOS version.
void NormalizeBAM();
// Allocate a block near (track, sector): track in the high byte, sector in
// the low byte, or 0 when the disk is full. Never on track 18.
UWORD AllocBlock(UBYTE track, UBYTE sector);
// Mark a block free; blocks outside the geometry and blocks already free are
// left alone.
void FreeBlock(UBYTE track, UBYTE sector);
// The BAM block as the disk holds it: taken by NormalizeBAM at insertion,
// kept up to date by every BAM write of the write-back. What is used here
// and what the disk's directory and chains may point at go together.
extern UBYTE diskbam[kBlockSize];
// The BAM entry of track t in diskbam, as BamEntry gives it for bam.
ULONG DiskBamEntry(int track);
// The block is marked used in diskbam.
bool UsedOnDisk(UBYTE track, UBYTE sector);
// Blocks freed while the disk still marks them used: a directory entry or
// chain on the disk may still lead there, so AllocBlock passes them over
// until the write-back has put the directory without them on the disk.
LONG HeldBlocks();
void ReleaseHeldBlocks();
// Blocks a file of the disk owns whatever the BAM says (a chain, side
// sectors, GEOS structures; nonzero = owned), filled from the ownership map
// by the volume layer before its first allocation on a disk and cleared at
// insertion: AllocBlock passes them over.
extern UBYTE ownedblocks[kBlocks];
// Used blocks: 683 minus the free counts outside track 18; 683 with no BAM
// (callers ask only while a volume is mounted).
UWORD UsedBlocks();
// Free blocks outside track 18 (the listing's footer).
LONG FreeBlocks();
LONG countbits(ULONG word);

}  // namespace ombrel
