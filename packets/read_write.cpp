// Moving data in and out of open files, and seeking in them.
#include <cstring>

#include "blockstore/blockstore.h"
#include "packets/file_blocks.h"
#include "packets/packets.h"
#include "volume/volume.h"

namespace ombrel {

namespace {

constexpr UBYTE kUsedUp = kDataBytes;  // offset of a block whose data lies behind pos

LONG KeyOf(const FileState* filestate) { return static_cast<FileLock*>(BADDR(filestate->lock))->fl_Key; }

ULONG Min(ULONG a, ULONG b) { return a < b ? a : b; }

bool OnDirectoryTrack(ULONG block) {
    return block >= ULONG(kBamBlock) && block < ULONG(kBamBlock + SectorsOnTrack(kDirTrack));
}

ULONG ReadListing(FileState* filestate, UBYTE* buffer, ULONG count) {
    std::memcpy(buffer, filestate->listing + filestate->pos, count);
    filestate->pos += count;
    return count;
}

// Pending structure changes reach the disk first, so that the image read
// never pairs new allocations with the old directory.
ULONG ReadImage(FileState* filestate, UBYTE* buffer, ULONG count) {
    if (count > 0) FlushDiskStructure();
    ULONG done = 0;
    while (done < count) {
        const UBYTE* block = getputblock(filestate->pos / kBlockSize, 0);
        if (!block) break;
        ULONG at = filestate->pos % kBlockSize;
        ULONG n = Min(kBlockSize - at, count - done);
        std::memcpy(buffer + done, block + at, n);
        filestate->pos += n;
        done += n;
    }
    return done;
}

ULONG ReadFile(FileState* filestate, UBYTE* buffer, ULONG count) {
    ULONG done = 0;
    const UBYTE* block = nullptr;
    while (done < count) {
        if (filestate->offset == kUsedUp) {
            if (!block) block = getblock_ts(filestate->track, filestate->sector);
            if (!block || block[kLinkTrack] == 0) break;
            filestate->track = block[kLinkTrack];
            filestate->sector = block[kLinkSector];
            filestate->offset = 0;
        }
        ULONG n = Min(kDataBytes - filestate->offset, count - done);
        block = getblock_ts(filestate->track, filestate->sector);
        if (!block) break;
        std::memcpy(buffer + done, block + 2 + filestate->offset, n);
        filestate->offset += n;
        filestate->pos += n;
        done += n;
    }
    return done;
}

// The raw image is written behind the directory table: pending structure
// changes reach the disk before each write, and the table is taken from the
// image again whenever a write reached track 18, so that no later
// write-back puts the old table over what was written.
ULONG WriteImage(FileState* filestate, const UBYTE* data, ULONG count, SIPTR* res2) {
    count = Min(count, kImageSize - Min(filestate->pos, kImageSize));
    if (count == 0) return 0;
    FlushDiskStructure();
    // Raw blocks laid over a disk that lacks changes already answered would
    // have them dropped when the image is taken in again.
    if (WriteBackOwed()) {
        *res2 = ERROR_BLOCK_UNAVAILABLE;
        return 0;
    }
    filestate->imagewritten = 1;
    ULONG done = 0;
    bool directorytouched = false;
    while (done < count) {
        ULONG number = filestate->pos / kBlockSize;
        UBYTE* block = getputblock(number, 0);
        if (!block) break;
        ULONG at = filestate->pos % kBlockSize;
        ULONG n = Min(kBlockSize - at, count - done);
        UBYTE olddata[kBlockSize];
        std::memcpy(olddata, block + at, n);
        std::memcpy(block + at, data + done, n);
        getputblock(number, 1);
        if (blockstate[number] != 1) {
            // The disk did not take the block: memory keeps what the disk has.
            std::memcpy(block + at, olddata, n);
            *res2 = ERROR_BLOCK_UNAVAILABLE;
            break;
        }
        if (OnDirectoryTrack(number)) directorytouched = true;
        if (number == ULONG(kBamBlock)) std::memcpy(diskbam, block, kBlockSize);
        filestate->pos += n;
        done += n;
    }
    if (directorytouched) ReadDirectory();
    return done;
}

// A block added at the end of the file in this step of a write: the block
// it follows is linked to it only once the new block itself is on the disk,
// so the chain on the disk never leads into a block that was not written.
struct Extension {
    bool made = false;
    UBYTE prevtrack = 0;
    UBYTE prevsector = 0;
    UBYTE prevend = 0;  // byte 1 of the block it follows, before the link
};

// The next block of the file at a used-up block: the one its link names,
// or a new one at the end of the file (not yet linked, see Extension). NULL
// ends the write; *full is set when no block was free.
UBYTE* MoveOn(FileState* filestate, UBYTE* block, UBYTE* fresh, bool* full, Extension* extension) {
    filestate->offset = 0;
    if (block[kLinkTrack] != 0) {
        filestate->track = block[kLinkTrack];
        filestate->sector = block[kLinkSector];
        return getblock_ts(filestate->track, filestate->sector);
    }
    UWORD next = AllocFileBlock(filestate->track, filestate->sector);
    if (!next) {
        filestate->offset = kUsedUp;
        *full = true;
        return nullptr;
    }
    extension->made = true;
    extension->prevtrack = filestate->track;
    extension->prevsector = filestate->sector;
    extension->prevend = block[kLinkSector];
    filestate->track = static_cast<UBYTE>(next >> 8);
    filestate->sector = static_cast<UBYTE>(next);
    filestate->blocks += 1;
    filestate->bamchanged = 1;
    std::memset(fresh, 0, kBlockSize);
    fresh[kLinkSector] = 1;
    return fresh;
}

// Links the block a new one follows to it, once the BAM on the disk marks
// the new block used (with the blocks the rest of the write, `remaining`
// bytes, will take); false when that link did not reach the disk (the
// block is then the last one again, in memory too).
bool LinkExtension(const Extension& extension, const FileState* filestate, ULONG remaining) {
    UBYTE* prev = getblock_ts(extension.prevtrack, extension.prevsector);
    if (!prev) return false;
    if (!ClaimOnDisk(filestate->track, filestate->sector, LONG((remaining + kDataBytes - 1) / kDataBytes))) return false;
    prev[kLinkTrack] = filestate->track;
    prev[kLinkSector] = filestate->sector;
    putblock_ts(extension.prevtrack, extension.prevsector, prev);
    if (Stored(extension.prevtrack, extension.prevsector)) return true;
    prev[kLinkTrack] = 0;
    prev[kLinkSector] = extension.prevend;
    return false;
}

// A step whose block the disk did not take is taken back: the file, the
// record and the allocation map are as before the step, so the caller sees
// a short write and may write the same bytes again.
void UndoStep(FileState* filestate, const FileState& before, const Extension& extension, UBYTE* block,
              UBYTE stepoffset, const UBYTE* olddata, UBYTE oldend) {
    if (extension.made) {
        FreeBlock(filestate->track, filestate->sector);
    } else {
        std::memcpy(block + 2 + stepoffset, olddata, filestate->offset - stepoffset);
        if (block[kLinkTrack] == 0) block[kLinkSector] = oldend;
    }
    UWORD bamchanged = filestate->bamchanged;
    *filestate = before;
    filestate->bamchanged = bamchanged;
}

ULONG WriteFile(FileState* filestate, const UBYTE* data, ULONG count, SIPTR* res2) {
    ULONG done = 0;
    UBYTE fresh[kBlockSize];
    UBYTE olddata[kDataBytes];
    UBYTE* block = nullptr;
    while (done < count) {
        if (!block) block = getblock_ts(filestate->track, filestate->sector);
        if (!block) break;
        const FileState before = *filestate;
        Extension extension;
        if (filestate->offset == kUsedUp && block[kLinkTrack] == 0 &&
            IsSystemBlock(filestate->track, filestate->sector)) {
            // A new block would be linked from the BAM or a directory
            // sector that a damaged chain ends in.
            *res2 = ERROR_WRITE_PROTECTED;
            break;
        }
        if (filestate->offset == kUsedUp) {
            bool full = false;
            block = MoveOn(filestate, block, fresh, &full, &extension);
            if (full) *res2 = ERROR_DISK_FULL;
            if (!block) break;
        }
        if (IsSystemBlock(filestate->track, filestate->sector)) {
            // A damaged chain that runs into the BAM or the directory: those
            // blocks are never file data, whatever the chain says.
            *filestate = before;
            *res2 = ERROR_WRITE_PROTECTED;
            break;
        }
        ULONG n = Min(kDataBytes - filestate->offset, count - done);
        const UBYTE stepoffset = filestate->offset;
        std::memcpy(olddata, block + 2 + stepoffset, n);
        const UBYTE oldend = block[kLinkSector];
        std::memcpy(block + 2 + filestate->offset, data + done, n);
        filestate->offset += n;
        // The end of the data in a last block never moves back: writing over
        // its start keeps what follows.
        if (block[kLinkTrack] == 0 && filestate->offset + 1 > block[kLinkSector]) {
            block[kLinkSector] = filestate->offset + 1;
        }
        block = putblock_ts(filestate->track, filestate->sector, block);
        if (!Stored(filestate->track, filestate->sector) ||
            (extension.made && !LinkExtension(extension, filestate, count - done - n))) {
            UndoStep(filestate, before, extension, block, stepoffset, olddata, oldend);
            *res2 = ERROR_BLOCK_UNAVAILABLE;
            break;
        }
        filestate->pos += n;
        if (filestate->pos > filestate->size) filestate->size = filestate->pos;
        done += n;
    }
    return done;
}

// Forward along the links from the current block; only links are read.
bool WalkForward(FileState* filestate, ULONG distance) {
    while (distance > 0) {
        if (filestate->offset == kUsedUp) {
            const UBYTE* block = getblock_ts(filestate->track, filestate->sector);
            if (!block || block[kLinkTrack] == 0) return false;
            filestate->track = block[kLinkTrack];
            filestate->sector = block[kLinkSector];
            filestate->offset = 0;
        }
        ULONG step = Min(kDataBytes - filestate->offset, distance);
        filestate->offset += step;
        filestate->pos += step;
        distance -= step;
    }
    return true;
}

// The length of a transfer, as the LONG DOS passes. A negative one moves
// nothing (read as unsigned it would run over the caller's memory), nor does
// a transfer without a buffer; false with the packet's answer set then.
bool TakeLength(const DosPacket* packet, ULONG* count, SIPTR* res1, SIPTR* res2) {
    LONG length = static_cast<LONG>(packet->dp_Arg3);
    *count = 0;
    if (length == 0) return true;
    *res1 = -1;
    if (length < 0) {
        *res2 = ERROR_BAD_NUMBER;
        return false;
    }
    if (!packet->dp_Arg2) {
        *res2 = ERROR_REQUIRED_ARG_MISSING;
        return false;
    }
    *res1 = 0;
    *count = static_cast<ULONG>(length);
    return true;
}

}  // namespace

void ActRead(DosPacket* packet, SIPTR* res1, SIPTR* res2) {
    FileState* filestate = reinterpret_cast<FileState*>(packet->dp_Arg1);
    if (!FileIsMounted(filestate)) {
        *res1 = -1;
        *res2 = ERROR_DEVICE_NOT_MOUNTED;
        return;
    }
    UBYTE* buffer = reinterpret_cast<UBYTE*>(packet->dp_Arg2);
    ULONG length;
    if (!TakeLength(packet, &length, res1, res2)) return;
    ULONG count = Min(length, filestate->size - filestate->pos);
    if (filestate->dirindex != kNoDirIndex) {
        *res1 = ReadFile(filestate, buffer, count);
        return;
    }
    switch (KeyOf(filestate)) {
        case kKeyListing: *res1 = ReadListing(filestate, buffer, count); break;
        case kKeyImage: *res1 = ReadImage(filestate, buffer, count); break;
        default: *res1 = 0; break;
    }
}

void ActWrite(DosPacket* packet, SIPTR* res1, SIPTR* res2) {
    FileState* filestate = reinterpret_cast<FileState*>(packet->dp_Arg1);
    if (!FileIsMounted(filestate)) {
        *res1 = -1;
        *res2 = ERROR_DEVICE_NOT_MOUNTED;
        return;
    }
    if (wprotected) {
        *res1 = -1;
        *res2 = ERROR_DISK_WRITE_PROTECTED;
        return;
    }
    const UBYTE* data = reinterpret_cast<const UBYTE*>(packet->dp_Arg2);
    ULONG count;
    if (!TakeLength(packet, &count, res1, res2)) return;
    if (KeyOf(filestate) == kKeyImage) {
        *res1 = WriteImage(filestate, data, count, res2);
    } else if (filestate->dirindex == kNoDirIndex) {
        *res1 = 0;  // "$" and "$opt" have no blocks
    } else {
        *res1 = WriteFile(filestate, data, count, res2);
    }
}

void ActSeek(DosPacket* packet, SIPTR* res1, SIPTR* res2) {
    FileState* filestate = reinterpret_cast<FileState*>(packet->dp_Arg1);
    if (!FileIsMounted(filestate)) {
        *res1 = -1;
        *res2 = ERROR_DEVICE_NOT_MOUNTED;
        return;
    }
    int64_t distance = static_cast<LONG>(packet->dp_Arg2);
    int64_t target;
    switch (static_cast<LONG>(packet->dp_Arg3)) {
        case OFFSET_BEGINNING: target = distance; break;
        case OFFSET_CURRENT: target = int64_t(filestate->pos) + distance; break;
        case OFFSET_END: target = int64_t(filestate->size) + distance; break;
        default: target = -1; break;
    }
    if (target < 0 || target > int64_t(filestate->size)) {
        *res1 = -1;
        *res2 = ERROR_SEEK_ERROR;
        return;
    }
    ULONG old = filestate->pos;
    if (KeyOf(filestate) & kKeyKindMask) {
        filestate->pos = static_cast<ULONG>(target);
    } else {
        FileState saved = *filestate;
        if (target < int64_t(filestate->pos)) {
            filestate->pos = 0;
            filestate->offset = 0;
            filestate->track = filestate->firsttrack;
            filestate->sector = filestate->firstsector;
        }
        if (!WalkForward(filestate, static_cast<ULONG>(target - filestate->pos))) {
            *filestate = saved;
            *res1 = -1;
            *res2 = ERROR_BLOCK_UNAVAILABLE;
            return;
        }
    }
    *res1 = old;
    *res2 = ERROR_SEEK_ERROR;  // carried by a successful seek as well
}

}  // namespace ombrel
