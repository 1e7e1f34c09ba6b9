// Moving data in and out of open files, and seeking in them.
#include <algorithm>
#include <array>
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

// Blocks from `first` on, up to `last`, that are valid in memory: a read
// takes them straight from the image, as the block store would hand them out.
ULONG ValidRun(ULONG first, ULONG last) {
    ULONG block = first;
    while (block <= last && blockstate[block] == 1) ++block;
    return block - first;
}

// Pending structure changes reach the disk first, so that the image read
// never pairs new allocations with the old directory. The slots lie in
// block order, so a run of valid blocks is one copy; any other block goes
// through the block store, which reads it or asks about it.
ULONG ReadImage(FileState* filestate, UBYTE* buffer, ULONG count) {
    if (count > 0) FlushDiskStructure();
    ULONG done = 0;
    while (done < count) {
        ULONG number = filestate->pos / kBlockSize;
        ULONG at = filestate->pos % kBlockSize;
        ULONG end = filestate->pos + (count - done);
        ULONG run = ValidRun(number, (end - 1) / kBlockSize);
        const UBYTE* from;
        ULONG n;
        if (run > 0) {
            from = diskimage + filestate->pos;
            n = Min((number + run) * kBlockSize, end) - filestate->pos;
        } else {
            const UBYTE* block = getputblock(number, 0);
            if (!block) break;
            from = block + at;
            n = Min(kBlockSize - at, count - done);
        }
        std::memcpy(buffer + done, from, n);
        filestate->pos += n;
        done += n;
    }
    return done;
}

// Where the blocks of each track byte start in the image and how many it
// has (0 for a byte that names no track), taken from the geometry once: a
// file read looks up every block it passes.
struct TrackBlocks {
    LONG first;
    LONG sectors;
};
const std::array<TrackBlocks, 256> trackblocks = [] {
    std::array<TrackBlocks, 256> table{};
    for (int track = 0; track < 256; ++track) {
        LONG first = TS2Block(UBYTE(track), 0);
        if (first >= 0) table[track] = {first, SectorsOnTrack(UBYTE(track))};
    }
    return table;
}();

// A file's block for reading: a valid slot at once, any other through
// getblock_ts (a read from the disk, retries, the requester).
const UBYTE* FileBlock(UBYTE track, UBYTE sector) {
    const TrackBlocks& blocks = trackblocks[track];
    if (sector < blocks.sectors && blockstate[blocks.first + sector] == 1) {
        return diskimage + (blocks.first + sector) * kBlockSize;
    }
    return getblock_ts(track, sector);
}

// Each slot's track << 8 | sector.
const std::array<UWORD, kBlocks> slotts = [] {
    std::array<UWORD, kBlocks> table{};
    for (int block = 0; block < kBlocks; ++block) table[size_t(block)] = Block2TS(UWORD(block));
    return table;
}();

LONG SlotNumber(const UBYTE* block) { return LONG((block - diskimage) / kBlockSize); }

// The link bytes of a block that leads to the slot, as one number.
UWORD LinkBytes(const UBYTE* block) { return UWORD(block[kLinkTrack] << 8 | block[kLinkSector]); }

// Copies whole blocks of the chain after `*slot`, at most `wanted`, for as
// long as each link names the slot the block store noted for it (linkslot)
// and that slot is valid: what FileBlock would give for the link. The next
// slot's address is then known before the link bytes are loaded, so no
// block waits for the one before. Answers the blocks copied; *slot is the
// last of them.
ULONG CopyNotedBlocks(LONG* slot, UBYTE* buffer, ULONG wanted) {
    const UBYTE* const image = diskimage;
    LONG at = *slot;
    ULONG copied = 0;
    while (copied < wanted) {
        const LONG next = linkslot[at];
        if (next < 0 || LinkBytes(image + at * kBlockSize) != slotts[size_t(next)] || blockstate[next] != 1) break;
        at = next;
        std::memcpy(buffer + copied * kDataBytes, image + at * kBlockSize + 2, kDataBytes);
        ++copied;
    }
    *slot = at;
    return copied;
}

// The current block is fetched once and serves until the read moves on;
// a used-up block is left by its link. The position is kept in locals and
// stored once at the end: the copies would otherwise make the compiler
// store and load it again around every block.
ULONG ReadFile(FileState* filestate, UBYTE* buffer, ULONG count) {
    if (count == 0) return 0;
    UBYTE track = filestate->track;
    UBYTE sector = filestate->sector;
    ULONG offset = filestate->offset;
    ULONG done = 0;
    const UBYTE* block = FileBlock(track, sector);
    LONG slot = block ? SlotNumber(block) : -1;
    while (block && done < count) {
        if (offset == kUsedUp) {
            if (ULONG whole = CopyNotedBlocks(&slot, buffer + done, (count - done) / kDataBytes)) {
                done += whole * kDataBytes;
                block = diskimage + slot * kBlockSize;
                track = UBYTE(slotts[size_t(slot)] >> 8);
                sector = UBYTE(slotts[size_t(slot)]);
                continue;
            }
            if (block[kLinkTrack] == 0) break;
            track = block[kLinkTrack];
            sector = block[kLinkSector];
            offset = 0;
            block = FileBlock(track, sector);
            if (!block) break;
            // The block store notes links as blocks pass through it; one
            // changed in memory since is noted here for the next read.
            linkslot[slot] = static_cast<WORD>(SlotNumber(block));
            slot = SlotNumber(block);
        }
        ULONG n = Min(kDataBytes - offset, count - done);
        std::memcpy(buffer + done, block + 2 + offset, n);
        offset += n;
        done += n;
    }
    filestate->track = track;
    filestate->sector = sector;
    filestate->offset = static_cast<UBYTE>(offset);
    filestate->pos += done;
    return done;
}

// A type byte that still names a file, found the same way: the entry stays
// live, and a relative file (whose side sectors the entry names) neither
// comes nor goes.
bool KeepsItsFile(UBYTE before, UBYTE after) {
    constexpr UBYTE kKind = 7;
    constexpr UBYTE kRelative = 4;
    UBYTE was = before & kKind;
    UBYTE now = after & kKind;
    if (was == 0 || now == 0) return false;
    return was == now || (was != kRelative && now != kRelative);
}

// Whether writing `after` over `before` (n bytes at `at` of block `number`)
// leaves the disk the volume it is: only names and types of entries in a
// sector of this disk's directory change (what a tool patches), so every
// chain, first block and allocation that open files rely on stays. Anything
// else makes it another disk.
bool OnlyPatchesEntries(ULONG number, ULONG at, const UBYTE* before, const UBYTE* after, ULONG n) {
    ULONG sector = number - ULONG(kBamBlock);
    const bool dirsector = OnDirectoryTrack(number) && sector != 0 && (dirsectors & (1UL << sector));
    for (ULONG i = 0; i < n; ++i) {
        if (before[i] == after[i]) continue;
        if (!dirsector) return false;
        ULONG field = (at + i) % kEntrySize;
        if (field >= ULONG(kEntryName) && field < ULONG(kEntryName + kNameLength)) continue;
        if (field == ULONG(kEntryType) && KeepsItsFile(before[i], after[i])) continue;
        return false;
    }
    return true;
}

// Another file of the mounted volume is open for writing: its handle works
// from blocks and entries of this disk.
bool WriterOpen() {
    for (const FileState* other = openfiles; other; other = other->nextopen) {
        if (other->dirindex == kNoDirIndex || !FileIsMounted(other)) continue;
        if (static_cast<FileLock*>(BADDR(other->lock))->fl_Access == EXCLUSIVE_LOCK) return true;
    }
    return false;
}

// The disk is another one from now on: files open on it work from blocks
// and entries that are not the new disk's, so they reach it no more, as
// files of a disk taken out, and their locks no longer name a block of it.
// Those opened later belong to the new disk.
void LoseFilesOfTheOldDisk() {
    for (FileState* other = openfiles; other; other = other->nextopen) {
        if (other->dirindex == kNoDirIndex || !FileIsMounted(other)) continue;
        other->olddisk = 1;
        static_cast<FileLock*>(BADDR(other->lock))->fl_Key = kKeyLost;
    }
}

// The raw image is written behind the directory table: pending structure
// changes reach the disk before each write, and the table is taken from the
// image again whenever a write reached track 18, so that no later
// write-back puts the old table over what was written. A write that makes
// the disk another one is refused while a file is open for writing (its
// next write would land in the other disk's blocks); otherwise the close
// takes the disk in as a new volume, and the old one's handles are lost.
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
        const UWORD ts = Block2TS(static_cast<UWORD>(number));
        if (n < kBlockSize && ReadIgnored(static_cast<UBYTE>(ts >> 8), static_cast<UBYTE>(ts))) {
            // Only part of a block that could not be read: the rest would
            // be written as the zeros its slot holds.
            *res2 = ERROR_BLOCK_UNAVAILABLE;
            break;
        }
        UBYTE olddata[kBlockSize];
        std::memcpy(olddata, block + at, n);
        if (!OnlyPatchesEntries(number, at, olddata, data + done, n)) {
            if (WriterOpen()) {
                *res2 = ERROR_OBJECT_IN_USE;
                break;
            }
            if (!filestate->imagereplaced) LoseFilesOfTheOldDisk();
            filestate->imagereplaced = 1;
        }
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

// The blocks a write adds at the end of its file, in chain order: each is
// written once, with its data and its final link, and the block they
// follow is linked to the first of them last. Until that link is written
// nothing on the disk leads to them, so any prefix of the writes leaves the
// disk's chain as it was, or whole.
struct Tail {
    UWORD blocks[kBlocks];  // track << 8 | sector
    int taken = 0;          // allocated for this write
    int written = 0;        // on the disk, the last of them ending the chain
};

UBYTE TrackOf(UWORD block) { return static_cast<UBYTE>(block >> 8); }
UBYTE SectorOf(UWORD block) { return static_cast<UBYTE>(block); }

// Allocates the blocks for `bytes` of data after the block track/sector,
// each near the one before as the allocator gives them; fewer when the
// disk is full.
void TakeTail(Tail* tail, UBYTE track, UBYTE sector, ULONG bytes) {
    ULONG wanted = (bytes + kDataBytes - 1) / kDataBytes;
    while (ULONG(tail->taken) < wanted && tail->taken < kBlocks) {
        UWORD next = AllocFileBlock(track, sector);
        if (!next) break;
        tail->blocks[tail->taken++] = next;
        track = TrackOf(next);
        sector = SectorOf(next);
    }
}

// The BAM on the disk marks every block of the tail used before anything
// links to them; one BAM write serves them all.
bool ClaimTail(const Tail& tail) {
    for (int i = 0; i < tail.taken; ++i) {
        if (!ClaimOnDisk(TrackOf(tail.blocks[i]), SectorOf(tail.blocks[i]), 0)) return false;
    }
    return true;
}

// The data bytes block i of a tail holding `bytes` takes.
ULONG TailPiece(int i, ULONG bytes) { return Min(kDataBytes, bytes - ULONG(i) * kDataBytes); }

// Makes block i of the tail, already on the disk with a link to the next,
// the end of the chain; false when the disk does not take it.
bool EndTailAt(const Tail& tail, int i) {
    UBYTE track = TrackOf(tail.blocks[i]);
    UBYTE sector = SectorOf(tail.blocks[i]);
    UBYTE* block = getblock_ts(track, sector);
    if (!block) return false;
    block[kLinkTrack] = 0;
    block[kLinkSector] = kDataBytes + 1;
    putblock_ts(track, sector, block);
    return Stored(track, sector);
}

// Fills `out` with block i of a tail holding `bytes`: its data and the
// link to the next block, or the end of the data in the last one.
void MakeTailBlock(const Tail& tail, int i, const UBYTE* data, ULONG bytes, UBYTE* out) {
    ULONG n = TailPiece(i, bytes);
    std::memset(out, 0, kBlockSize);
    if (i + 1 < tail.taken) {
        out[kLinkTrack] = TrackOf(tail.blocks[i + 1]);
        out[kLinkSector] = SectorOf(tail.blocks[i + 1]);
    } else {
        out[kLinkSector] = static_cast<UBYTE>(n + 1);
    }
    std::memcpy(out + 2, data + ULONG(i) * kDataBytes, n);
}

// Writes the tail's blocks; tail->written says how many of them, from the
// first, reached the disk as a chain that ends in its last one. Nothing on
// the disk reaches a tail block before the caller links the file's last
// block to it, so they may go in any order: they go in the order they lie
// on the disk, which lets neighbours reach the drive in one transfer. A
// refused block ends the chain before it: later blocks of the chain are
// not written, earlier ones still are, and the one before it is rewritten
// as the end (or the one before that, should the disk refuse that too).
void WriteTail(Tail* tail, const UBYTE* data, ULONG bytes) {
    std::array<UWORD, kBlocks> order;  // tail indices, by place on the disk
    for (int i = 0; i < tail->taken; ++i) order[size_t(i)] = UWORD(i);
    std::sort(order.begin(), order.begin() + tail->taken, [tail](UWORD a, UWORD b) {
        return TS2Block(TrackOf(tail->blocks[a]), SectorOf(tail->blocks[a])) <
               TS2Block(TrackOf(tail->blocks[b]), SectorOf(tail->blocks[b]));
    });
    UBYTE fresh[kBlockSize];
    int reached = tail->taken;  // the chain on the disk ends before this one
    for (int k = 0; k < tail->taken; ++k) {
        int i = order[size_t(k)];
        if (i >= reached) continue;
        MakeTailBlock(*tail, i, data, bytes, fresh);
        UBYTE track = TrackOf(tail->blocks[i]);
        UBYTE sector = SectorOf(tail->blocks[i]);
        putblock_ts(track, sector, fresh);
        if (!Stored(track, sector)) reached = i;
    }
    int i = reached;
    if (i < tail->taken) {
        while (i > 0 && !EndTailAt(*tail, i - 1)) --i;
    }
    tail->written = i;
}

// Blocks of the tail that the chain does not reach go back to the map in
// memory; those the disk's BAM already claims wait for the write-back.
void DropTail(const Tail& tail, int from) {
    for (int i = from; i < tail.taken; ++i) FreeBlock(TrackOf(tail.blocks[i]), SectorOf(tail.blocks[i]));
}

// A write that runs past the end of the file at its last block `last`:
// the bytes that fit go into `last`, the rest into new blocks. Answers the
// bytes that are on the file's chain on the disk: a refused block ends the
// chain before it (296), a full disk after the blocks it had (221); when
// the disk does not take `last` itself, nothing of this is counted and the
// file, the record and the map in memory are as before, so the caller may
// write the same bytes again.
ULONG Append(FileState* filestate, UBYTE* last, const UBYTE* data, ULONG count, SIPTR* res2) {
    const ULONG here = filestate->offset == kUsedUp ? 0 : kDataBytes - filestate->offset;
    const ULONG rest = count - here;
    Tail tail;
    TakeTail(&tail, filestate->track, filestate->sector, rest);
    if (tail.taken > 0) filestate->bamchanged = 1;
    // While the file's entry is on no disk nothing there reaches the tail:
    // the write-back's BAM takes the blocks in before the entry goes out.
    if (!EntryMayBeOnDisk(filestate) || ClaimTail(tail)) WriteTail(&tail, data + here, rest);
    const bool refused = tail.written < tail.taken;
    if (tail.written == 0 && here == 0) {
        // Nothing changes in the last block: it is not written.
        DropTail(tail, 0);
        *res2 = refused ? ERROR_BLOCK_UNAVAILABLE : ERROR_DISK_FULL;
        return 0;
    }
    // A chain the disk may list reaches the tail only once the tail is
    // durable: else a power loss could keep the link and not the blocks.
    if (tail.written > 0 && EntryMayBeOnDisk(filestate)) UpdateDisk();
    UBYTE before[kBlockSize];
    std::memcpy(before, last, kBlockSize);
    std::memcpy(last + 2 + filestate->offset, data, here);
    if (tail.written > 0) {
        last[kLinkTrack] = TrackOf(tail.blocks[0]);
        last[kLinkSector] = SectorOf(tail.blocks[0]);
    } else {
        last[kLinkSector] = kDataBytes + 1;
    }
    putblock_ts(filestate->track, filestate->sector, last);
    if (!Stored(filestate->track, filestate->sector)) {
        std::memcpy(last, before, kBlockSize);
        DropTail(tail, 0);
        *res2 = ERROR_BLOCK_UNAVAILABLE;
        return 0;
    }
    DropTail(tail, tail.written);
    ULONG done = here;
    filestate->offset = kUsedUp;
    if (tail.written > 0) {
        int end = tail.written - 1;
        filestate->track = TrackOf(tail.blocks[end]);
        filestate->sector = SectorOf(tail.blocks[end]);
        filestate->offset = static_cast<UBYTE>(TailPiece(end, rest));
        filestate->blocks += tail.written;
        done += ULONG(end) * kDataBytes + filestate->offset;
    }
    if (refused) *res2 = ERROR_BLOCK_UNAVAILABLE;
    else if (done < count) *res2 = ERROR_DISK_FULL;
    filestate->pos += done;
    if (filestate->pos > filestate->size) filestate->size = filestate->pos;
    return done;
}

// A step whose block the disk did not take is taken back: the block and the
// record are as before the step, so the caller sees a short write and may
// write the same bytes again.
void UndoStep(FileState* filestate, const FileState& before, UBYTE* block, UBYTE stepoffset,
              const UBYTE* olddata, UBYTE oldend) {
    std::memcpy(block + 2 + stepoffset, olddata, filestate->offset - stepoffset);
    if (block[kLinkTrack] == 0) block[kLinkSector] = oldend;
    *filestate = before;
}

ULONG WriteFile(FileState* filestate, const UBYTE* data, ULONG count, SIPTR* res2) {
    ULONG done = 0;
    UBYTE olddata[kDataBytes];
    UBYTE* block = nullptr;
    while (done < count) {
        if (!block) block = getblock_ts(filestate->track, filestate->sector);
        if (!block) break;
        if (ReadIgnored(filestate->track, filestate->sector)) {
            // The slot holds zeros where the block's data and link were:
            // writing it would cut the chain there and lose the rest.
            *res2 = ERROR_BLOCK_UNAVAILABLE;
            break;
        }
        const bool last = block[kLinkTrack] == 0;
        if ((filestate->offset != kUsedUp || last) && IsSystemBlock(filestate->track, filestate->sector)) {
            // A damaged chain that ends in or runs into the BAM or a
            // directory sector: those blocks are never file data and never
            // link to one, whatever the chain says.
            *res2 = ERROR_WRITE_PROTECTED;
            break;
        }
        if (last && filestate->offset + (count - done) > kDataBytes) {
            done += Append(filestate, block, data + done, count - done, res2);
            break;
        }
        const FileState before = *filestate;
        if (filestate->offset == kUsedUp) {
            filestate->track = block[kLinkTrack];
            filestate->sector = block[kLinkSector];
            filestate->offset = 0;
            block = getblock_ts(filestate->track, filestate->sector);
            if (!block) break;
            if (IsSystemBlock(filestate->track, filestate->sector)) {
                *filestate = before;
                *res2 = ERROR_WRITE_PROTECTED;
                break;
            }
            continue;  // the next block may be the last one
        }
        ULONG n = Min(kDataBytes - filestate->offset, count - done);
        const UBYTE stepoffset = filestate->offset;
        std::memcpy(olddata, block + 2 + stepoffset, n);
        const UBYTE oldend = block[kLinkSector];
        std::memcpy(block + 2 + filestate->offset, data + done, n);
        filestate->offset += n;
        // The end of the data in a last block never moves back: writing over
        // its start keeps what follows.
        if (last && filestate->offset + 1 > block[kLinkSector]) {
            block[kLinkSector] = filestate->offset + 1;
        }
        block = putblock_ts(filestate->track, filestate->sector, block);
        if (!Stored(filestate->track, filestate->sector)) {
            UndoStep(filestate, before, block, stepoffset, olddata, oldend);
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

// The file this handle created went with the disk's last changes (see
// entrylost): nothing is moved; false with the packet's answer set then.
bool FileStillThere(const FileState* filestate, SIPTR* res1, SIPTR* res2) {
    if (!filestate->entrylost) return true;
    *res1 = -1;
    *res2 = ERROR_OBJECT_NOT_FOUND;
    return false;
}

}  // namespace

void ActRead(DosPacket* packet, SIPTR* res1, SIPTR* res2) {
    FileState* filestate = reinterpret_cast<FileState*>(packet->dp_Arg1);
    if (!FileIsMounted(filestate)) {
        *res1 = -1;
        *res2 = ERROR_DEVICE_NOT_MOUNTED;
        return;
    }
    if (!FileStillThere(filestate, res1, res2)) return;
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
    if (LONG refusal = WriteRefusal()) {
        *res1 = -1;
        *res2 = refusal;
        return;
    }
    if (!FileStillThere(filestate, res1, res2)) return;
    const UBYTE* data = reinterpret_cast<const UBYTE*>(packet->dp_Arg2);
    ULONG count;
    if (!TakeLength(packet, &count, res1, res2)) return;
    if (KeyOf(filestate) == kKeyImage) {
        *res1 = WriteImage(filestate, data, count, res2);
    } else if (filestate->dirindex == kNoDirIndex) {
        *res1 = 0;  // "$" and "$opt" have no blocks
    } else if (filestate->fixedform) {
        // Data of a relative or VLIR file written, cut or extended through
        // its chain alone would no longer match its side sectors or index.
        *res1 = -1;
        *res2 = ERROR_WRITE_PROTECTED;
    } else {
        *res1 = WriteFile(filestate, data, count, res2);
        if (*res1 > 0) filestate->datawritten = 1;
    }
}

void ActSeek(DosPacket* packet, SIPTR* res1, SIPTR* res2) {
    FileState* filestate = reinterpret_cast<FileState*>(packet->dp_Arg1);
    if (!FileIsMounted(filestate)) {
        *res1 = -1;
        *res2 = ERROR_DEVICE_NOT_MOUNTED;
        return;
    }
    if (!FileStillThere(filestate, res1, res2)) return;
    // The distance is a LONG: a wider one is not taken modulo 2^32, which
    // would land somewhere else in the file.
    if (packet->dp_Arg2 != static_cast<LONG>(packet->dp_Arg2)) {
        *res1 = -1;
        *res2 = ERROR_SEEK_ERROR;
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
