// The block allocation map: entries of the BAM block in the disk image,
// normalised at insertion, changed by allocation and release.
#include <cstring>

#include "format/format.h"

namespace ombrel {

UBYTE* bam = nullptr;
UBYTE interleave = 6;
LONG wprotected = 0;
UBYTE diskbam[kBlockSize];
UBYTE ownedblocks[kBlocks];

namespace {

// Set by FreeBlock for a block the disk still marks used, cleared by
// ReleaseHeldBlocks and at insertion.
bool held[kBlocks];
LONG heldcount = 0;

bool Held(int track, int sector) { return held[TS2Block(UBYTE(track), UBYTE(sector))]; }

// A block a file owns may be marked free by a BAM another program left
// wrong: handing it out would overwrite that file.
bool Owned(int track, int sector) { return ownedblocks[TS2Block(UBYTE(track), UBYTE(sector))] != 0; }

constexpr ULONG kCountUnit = 0x1000000;  // one free sector in the top byte
constexpr ULONG kBitmapMask = 0xFFFFFF;

// Bits that exist in a track's bitmap, by its sector count.
ULONG ValidBits(int track) {
    switch (SectorsOnTrack(static_cast<UBYTE>(track))) {
        case 21: return 0xFFFF1F;
        case 19: return 0xFFFF07;
        case 18: return 0xFFFF03;
        case 17: return 0xFFFF01;
        default: return 0;
    }
}

ULONG FreeCount(ULONG entry) { return entry >> 24; }

bool OnDisk(int track) { return track >= 1 && track <= kTracks; }

// Take the first free sector of a track, trying every sector once from
// (start + interleave) on; -1 when none is free.
int TakeSector(int track, int start) {
    ULONG entry = BamEntry(track);
    if (FreeCount(entry) == 0) return -1;
    int sectors = SectorsOnTrack(static_cast<UBYTE>(track));
    int candidate = (start + interleave) % sectors;
    for (int tried = 0; tried < sectors; ++tried) {
        if ((entry & sectormask[candidate]) && !Held(track, candidate) && !Owned(track, candidate)) {
            SetBamEntry(track, (entry & ~sectormask[candidate]) - kCountUnit);
            return candidate;
        }
        candidate = (candidate + 1) % sectors;
    }
    return -1;
}

}  // namespace

ULONG BamEntry(int track) {
    const UBYTE* word = bam + 4 * track;
    return ULONG(word[0]) << 24 | ULONG(word[1]) << 16 | ULONG(word[2]) << 8 | word[3];
}

void SetBamEntry(int track, ULONG entry) {
    UBYTE* word = bam + 4 * track;
    word[0] = static_cast<UBYTE>(entry >> 24);
    word[1] = static_cast<UBYTE>(entry >> 16);
    word[2] = static_cast<UBYTE>(entry >> 8);
    word[3] = static_cast<UBYTE>(entry);
}

LONG countbits(ULONG word) {
    LONG bits = 0;
    for (; word; word &= word - 1) ++bits;
    return bits;
}

void NormalizeBAM() {
    for (int track = 1; track <= kTracks; ++track) {
        ULONG bitmap = BamEntry(track) & ValidBits(track);
        SetBamEntry(track, ULONG(countbits(bitmap)) << 24 | bitmap);
    }
    // A BAM written by another DOS version may use the block differently:
    // read such a disk, never write it.
    if (bam[kBamVersion] != kDosVersion) wprotected = 1;
    std::memcpy(diskbam, bam, kBlockSize);
    ReleaseHeldBlocks();
    std::memset(ownedblocks, 0, sizeof ownedblocks);
}

ULONG DiskBamEntry(int track) {
    const UBYTE* word = diskbam + 4 * track;
    return ULONG(word[0]) << 24 | ULONG(word[1]) << 16 | ULONG(word[2]) << 8 | word[3];
}

bool UsedOnDisk(UBYTE track, UBYTE sector) {
    if (!OnDisk(track) || sector >= SectorsOnTrack(track)) return false;
    return (DiskBamEntry(track) & sectormask[sector]) == 0;
}

LONG HeldBlocks() { return heldcount; }

void ReleaseHeldBlocks() {
    std::memset(held, 0, sizeof held);
    heldcount = 0;
}

UWORD AllocBlock(UBYTE track, UBYTE sector) {
    int first = track;
    int start = sector;
    if (!OnDisk(first)) {
        // A track outside the disk has no neighbours to search from; start
        // where a new file would.
        first = 17;
        start = 0;
    }
    int step = first < kDirTrack ? -1 : 1;
    bool turned = false;
    int current = first;
    for (;;) {
        if (current == kDirTrack) current += step;
        if (OnDisk(current)) {
            int found = TakeSector(current, current == first ? start : 0);
            if (found >= 0) return static_cast<UWORD>(current << 8 | found);
        }
        current += step;
        if (current < 1 || current > kTracks) {
            if (turned) return 0;
            turned = true;
            step = -step;
            current = first + step;
        }
    }
}

void FreeBlock(UBYTE track, UBYTE sector) {
    if (!OnDisk(track) || sector >= SectorsOnTrack(track)) return;
    ULONG entry = BamEntry(track);
    // Freeing a free sector again (files sharing blocks) must not raise the
    // count above the bits, or allocation would trust a count it cannot meet.
    if (entry & sectormask[sector]) return;
    SetBamEntry(track, (entry | sectormask[sector]) + kCountUnit);
    if (UsedOnDisk(track, sector) && !Held(track, sector)) {
        held[TS2Block(track, sector)] = true;
        ++heldcount;
    }
}

LONG FreeBlocks() {
    if (!bam) return 0;
    LONG free = 0;
    for (int track = 1; track <= kTracks; ++track) {
        if (track != kDirTrack) free += FreeCount(BamEntry(track));
    }
    return free;
}

UWORD UsedBlocks() {
    if (!bam) return kBlocks;
    return static_cast<UWORD>(kBlocks - FreeBlocks());
}

}  // namespace ombrel
