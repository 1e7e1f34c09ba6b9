// Geometry of the 1541 disk and the constant on-disk tables.
#include "format/format.h"

namespace ombrel {

namespace {

struct Zone {
    int firsttrack;
    int lasttrack;
    int sectors;
    int firstblock;
};

// The four speed zones; a track's zone gives its sector count and where its
// blocks start in the image.
constexpr Zone kZones[] = {
    {1, 17, 21, 0},
    {18, 24, 19, 357},
    {25, 30, 18, 490},
    {31, 35, 17, 598},
};

const Zone* ZoneOf(int track) {
    for (const Zone& zone : kZones) {
        if (track >= zone.firsttrack && track <= zone.lasttrack) return &zone;
    }
    return nullptr;
}

}  // namespace

WORD SectorsOnTrack(UBYTE track) {
    // Read as signed so that 128..255 fall outside the disk like 36..127.
    const Zone* zone = ZoneOf(static_cast<BYTE>(track));
    return zone ? zone->sectors : 0;
}

LONG TS2Block(UBYTE track, UBYTE sector) {
    const Zone* zone = ZoneOf(track);
    if (!zone || sector >= zone->sectors) return -1;
    return zone->firstblock + (track - zone->firsttrack) * zone->sectors + sector;
}

UWORD Block2TS(UWORD block) {
    for (const Zone& zone : kZones) {
        int blocks = (zone.lasttrack - zone.firsttrack + 1) * zone.sectors;
        if (block >= zone.firstblock && block < zone.firstblock + blocks) {
            int offset = block - zone.firstblock;
            int track = zone.firsttrack + offset / zone.sectors;
            int sector = offset % zone.sectors;
            return static_cast<UWORD>(track << 8 | sector);
        }
    }
    return 0;
}

// Written to track 18 sector 0 by a format, after the new name is placed in
// the name field.
UBYTE formatbam[256] = {
    0x12, 0x01, 0x41, 0x00,
    // tracks 1-17: 21 free
    0x15, 0xFF, 0xFF, 0x1F, 0x15, 0xFF, 0xFF, 0x1F, 0x15, 0xFF, 0xFF, 0x1F,
    0x15, 0xFF, 0xFF, 0x1F, 0x15, 0xFF, 0xFF, 0x1F, 0x15, 0xFF, 0xFF, 0x1F,
    0x15, 0xFF, 0xFF, 0x1F, 0x15, 0xFF, 0xFF, 0x1F, 0x15, 0xFF, 0xFF, 0x1F,
    0x15, 0xFF, 0xFF, 0x1F, 0x15, 0xFF, 0xFF, 0x1F, 0x15, 0xFF, 0xFF, 0x1F,
    0x15, 0xFF, 0xFF, 0x1F, 0x15, 0xFF, 0xFF, 0x1F, 0x15, 0xFF, 0xFF, 0x1F,
    0x15, 0xFF, 0xFF, 0x1F, 0x15, 0xFF, 0xFF, 0x1F,
    // track 18: 17 free, sectors 0 (BAM) and 1 (directory) used
    0x11, 0xFC, 0xFF, 0x07,
    // tracks 19-24: 19 free
    0x13, 0xFF, 0xFF, 0x07, 0x13, 0xFF, 0xFF, 0x07, 0x13, 0xFF, 0xFF, 0x07,
    0x13, 0xFF, 0xFF, 0x07, 0x13, 0xFF, 0xFF, 0x07, 0x13, 0xFF, 0xFF, 0x07,
    // tracks 25-30: 18 free
    0x12, 0xFF, 0xFF, 0x03, 0x12, 0xFF, 0xFF, 0x03, 0x12, 0xFF, 0xFF, 0x03,
    0x12, 0xFF, 0xFF, 0x03, 0x12, 0xFF, 0xFF, 0x03, 0x12, 0xFF, 0xFF, 0x03,
    // tracks 31-35: 17 free
    0x11, 0xFF, 0xFF, 0x01, 0x11, 0xFF, 0xFF, 0x01, 0x11, 0xFF, 0xFF, 0x01,
    0x11, 0xFF, 0xFF, 0x01, 0x11, 0xFF, 0xFF, 0x01,
    // 144: disk name, replaced by each format
    'X', 'X', 'X', 'X', 'X', 'X', 'X', 'X', 'X', 'X', 'X', 'X', 'X', 'X', 'X', 'X',
    // 160
    0xA0, 0xA0,
    // 162: disk ID
    'Y', 'Y',
    0xA0,
    // 165: DOS type
    '2', 'A',
    0xA0, 0xA0, 0xA0, 0xA0,
    // 171-255: zero
};

const ULONG sectormask[21] = {
    0x10000, 0x20000, 0x40000, 0x80000, 0x100000, 0x200000, 0x400000, 0x800000,
    0x100, 0x200, 0x400, 0x800, 0x1000, 0x2000, 0x4000, 0x8000,
    0x1, 0x2, 0x4, 0x8, 0x10,
};

const SpecialFile specialfiles[2] = {
    {"$d64", kImageSize},
    {"$opt", 0},
};

UWORD EntryBlocks(const UBYTE* entry) {
    return static_cast<UWORD>(entry[kEntryBlocks] | entry[kEntryBlocks + 1] << 8);
}

void SetEntryBlocks(UBYTE* entry, UWORD blocks) {
    entry[kEntryBlocks] = static_cast<UBYTE>(blocks & 0xFF);
    entry[kEntryBlocks + 1] = static_cast<UBYTE>(blocks >> 8);
}

}  // namespace ombrel
