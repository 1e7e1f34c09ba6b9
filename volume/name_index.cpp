// The slots of the directory table by name: a lookup looks only at the
// slots whose name could be the one asked for, so it costs the same in an
// empty directory and a full one. Every slot of the table is kept under
// the name its bytes give (copy64name), whether or not it holds a file: a
// lookup then finds what a walk over the table would, in the same order,
// and only changes of the name bytes move a slot.
#include <array>
#include <cstring>

#include "format/format.h"
#include "platform/utility.h"
#include "process/process.h"
#include "volume/volume.h"

namespace ombrel {

namespace {

constexpr int kBuckets = 256;
constexpr UBYTE kNoSlot = 0xFF;
static_assert(kDirEntries < kNoSlot, "slots are kept in a byte");

constexpr std::array<UBYTE, kBuckets> NoSlots() {
    std::array<UBYTE, kBuckets> none{};
    for (UBYTE& first : none) first = kNoSlot;
    return none;
}

// Per bucket: its lowest slot, or kNoSlot (all of them before the first
// table is indexed). The slots of a bucket are linked in ascending order,
// so a walk meets them in directory order.
std::array<UBYTE, kBuckets> bucketfirst = NoSlots();
UBYTE slotnext[kDirEntries];    // the next higher slot of the same bucket, or kNoSlot
UBYTE slotprev[kDirEntries];    // the next lower one, or kNoSlot
UBYTE slotbucket[kDirEntries];  // the bucket the slot is linked into

// The bucket of a name. Stricmp folds case over ISO 8859-1, where the two
// cases of a letter differ only in bit 5: leaving that bit out of every
// character puts all the names it takes as equal into one bucket. Names it
// tells apart may share a bucket too ("@" and "`"); the lookup compares
// them with Stricmp itself.
UBYTE BucketOf(const char* name) {
    ULONG hash = 2166136261u;
    for (const UBYTE* c = reinterpret_cast<const UBYTE*>(name); *c; ++c) {
        hash ^= *c & 0xDF;
        hash *= 16777619u;
    }
    return static_cast<UBYTE>(hash ^ hash >> 8 ^ hash >> 16 ^ hash >> 24);
}

UBYTE BucketOfSlot(int slot) {
    char name[kNameLength + 1];
    copy64name(name, DirEntry(slot) + kEntryName, kNameLength);
    return BucketOf(name);
}

void Unlink(int slot) {
    UBYTE prev = slotprev[slot];
    UBYTE next = slotnext[slot];
    if (prev == kNoSlot) {
        bucketfirst[slotbucket[slot]] = next;
    } else {
        slotnext[prev] = next;
    }
    if (next != kNoSlot) slotprev[next] = prev;
}

void LinkInOrder(int slot, UBYTE bucket) {
    slotbucket[slot] = bucket;
    UBYTE prev = kNoSlot;
    UBYTE next = bucketfirst[bucket];
    while (next != kNoSlot && next < slot) {
        prev = next;
        next = slotnext[next];
    }
    slotprev[slot] = prev;
    slotnext[slot] = next;
    if (prev == kNoSlot) {
        bucketfirst[bucket] = static_cast<UBYTE>(slot);
    } else {
        slotnext[prev] = static_cast<UBYTE>(slot);
    }
    if (next != kNoSlot) slotprev[next] = static_cast<UBYTE>(slot);
}

bool SameNameBytes(int a, int b) {
    return std::memcmp(DirEntry(a) + kEntryName, DirEntry(b) + kEntryName, kNameLength) == 0;
}

// Every slot anew, from the highest down, each put first in its bucket. A
// slot with the bytes of the one above it (the empty slots after the last
// sector read, most of all) shares its bucket.
void IndexWholeTable() {
    for (UBYTE& first : bucketfirst) first = kNoSlot;
    for (int slot = kDirEntries - 1; slot >= 0; --slot) {
        bool likeabove = slot + 1 < kDirEntries && SameNameBytes(slot, slot + 1);
        UBYTE bucket = likeabove ? slotbucket[slot + 1] : BucketOfSlot(slot);
        slotbucket[slot] = bucket;
        slotprev[slot] = kNoSlot;
        slotnext[slot] = bucketfirst[bucket];
        if (slotnext[slot] != kNoSlot) slotprev[slotnext[slot]] = static_cast<UBYTE>(slot);
        bucketfirst[bucket] = static_cast<UBYTE>(slot);
    }
}

}  // namespace

void IndexEntries(int first, int count) {
    if (first <= 0 && first + count >= kDirEntries) {
        IndexWholeTable();
        return;
    }
    for (int slot = first; slot < first + count; ++slot) {
        if (slot < 0 || slot >= kDirEntries) continue;
        Unlink(slot);
        LinkInOrder(slot, BucketOfSlot(slot));
    }
}

LONG NextEntryNamed(const char* name, LONG after) {
    char entryname[kNameLength + 1];
    for (UBYTE slot = bucketfirst[BucketOf(name)]; slot != kNoSlot; slot = slotnext[slot]) {
        if (slot <= after) continue;
        if (slot >= dirsize) break;  // the rest of the bucket is higher still
        copy64name(entryname, DirEntry(slot) + kEntryName, kNameLength);
        if (IUtility->Stricmp(entryname, name) == 0) return slot;
    }
    return -1;
}

bool NameIndexHolds() {
    int linked = 0;
    for (int bucket = 0; bucket < kBuckets; ++bucket) {
        UBYTE prev = kNoSlot;
        for (UBYTE slot = bucketfirst[bucket]; slot != kNoSlot; prev = slot, slot = slotnext[slot]) {
            if (slot >= kDirEntries || ++linked > kDirEntries) return false;
            if (slotprev[slot] != prev || (prev != kNoSlot && prev >= slot)) return false;
            if (slotbucket[slot] != bucket || BucketOfSlot(slot) != bucket) return false;
        }
    }
    return linked == kDirEntries;
}

}  // namespace ombrel
