// The directory table in memory and its delayed write-back: every change
// restarts a one-second delay, after which the directory chain is rebuilt
// on track 18 and written together with the BAM.
#include <cstring>

#include "blockstore/blockstore.h"
#include "format/ownership.h"
#include "process/process.h"
#include "volume/volume.h"
#include "volume/volume_internal.h"

namespace ombrel {

UBYTE directory[kDirEntries * kEntrySize];
LONG dirsize;
MsgPort* timerport;
LONG timeropen;
ULONG dirsectors;
ULONG direpoch;

namespace {

constexpr int kEntriesPerSector = kBlockSize / kEntrySize;  // 8
constexpr int kDirStep = 3;                                  // sectors between directory blocks
constexpr UBYTE kLastSectorLink = 0xFF;

// The request is out with the timer and has not been taken back yet.
bool udspending = false;

// Open handles that created their file while no write-back has written the
// whole directory since (linked by nextnew): set by NoteNewEntry, emptied
// by a write-back that got through and by ReadDirectory. A disk taken in
// afresh before then has neither their entries nor their blocks in use, so
// those handles' files are gone: writing on would write blocks the
// allocator gives to other files.
FileState* newentries = nullptr;

void SettleNewEntries(bool lost) {
    while (FileState* filestate = newentries) {
        newentries = filestate->nextnew;
        filestate->nextnew = nullptr;
        if (!lost) continue;
        filestate->entrylost = 1;
        // Its first block is free on the disk and may go to the next new
        // file: the handle's lock no longer names it.
        if (filestate->lock) static_cast<FileLock*>(BADDR(filestate->lock))->fl_Key = kKeyLost;
    }
}

WORD DirSectorCount() { return SectorsOnTrack(kDirTrack); }

void TrimDirectory() {
    while (dirsize > 0 && DirEntry(dirsize - 1)[kEntryType] == 0) --dirsize;
}

ULONG TimerSignal() { return 1UL << timerport->mp_SigBit; }

// Take the request back from the timer, whether it is still running or has
// completed, so that no stale completion stays queued at the port.
void RecallTimer() {
    if (!UDStimer) return;
    if (udspending) {
        if (!IExec->CheckIO(&UDStimer->tr_node)) IExec->AbortIO(&UDStimer->tr_node);
        IExec->WaitIO(&UDStimer->tr_node);
        udspending = false;
    }
    IExec->SetSignal(0, TimerSignal());
}

// Sectors of track 18 that the rebuilt directory may take after sector 1:
// those free in the BAM and those that already hold this disk's directory.
// Sector 0 is the BAM and sector 1 always starts the directory.
ULONG SpareDirSectors() {
    MapOwnedBlocks();  // a write-back may come before any allocation
    ULONG spare = 0;
    ULONG entry = BamEntry(kDirTrack);
    for (int s = 2; s < DirSectorCount(); ++s) {
        // A sector a file owns stays the file's, whatever the BAM says.
        bool freeforus = (entry & sectormask[s]) && !ownedblocks[kBamBlock + s];
        if (freeforus || (dirsectors & (1UL << s))) spare |= sectormask[s];
    }
    return spare;
}

// Sectors a directory of `entries` entries is written to: one more than
// the full sectors it fills, at most 18. When track 18 is short of room
// because other files live there, the trailing empty sector is left out,
// but never a sector that holds entries (a full directory has no empty one).
int SectorsFor(LONG entries, LONG spare) {
    int wanted = entries / kEntriesPerSector + 1;
    if (wanted > kDirSectors) wanted = kDirSectors;
    int holding = entries > 0 ? (entries + kEntriesPerSector - 1) / kEntriesPerSector : 1;
    if (wanted - 1 > spare && holding < wanted) wanted = holding;
    return wanted;
}

// The next directory sector after `current`, taken from the spare sectors
// of the BAM entry of track 18; -1 when none is left.
int TakeNextDirSector(int current) {
    ULONG entry = BamEntry(kDirTrack);
    int sectors = DirSectorCount();
    int candidate = (current + kDirStep) % sectors;
    for (int tried = 0; tried < sectors; ++tried) {
        if (entry & sectormask[candidate]) {
            SetBamEntry(kDirTrack, (entry & ~sectormask[candidate]) - (1UL << 24));
            return candidate;
        }
        candidate = (candidate + 1) % sectors;
    }
    return -1;
}

bool Stored(UBYTE track, UBYTE sector) { return blockstate[TS2Block(track, sector)] == 1; }

// Directory sectors come through the block store as it hands them out: a
// sector answered Ignore reads as zeros and ends the chain.
const UBYTE* ReadDirSector(void*, UBYTE track, UBYTE sector) { return getblock_ts(track, sector); }

// An ordering point of the write-back: what was written so far is made
// durable before anything that depends on it goes out. Between two such
// points a system that loses power may keep any of the blocks written and
// drop the others; the steps are laid out so that every mix of the blocks
// of one step is safe. A drive with nothing unsynced costs nothing here.
void OrderPoint() { UpdateDisk(); }

bool BamOnDisk() { return std::memcmp(bam, diskbam, kBlockSize) == 0; }

// The disk holds diskbam: the BAM block was read or last written
// successfully and the medium has lost no writes since.
bool BamSlotValid() {
    return !mediumlost && blockstate[kBamBlock] == 1 && DeviceHolds(kBamBlock, diskbam);
}

// Writes the BAM block from the slot and, when the disk took it, notes it
// as what the disk holds.
bool WriteBam() {
    putblock_ts(kDirTrack, 0, bam);
    if (!Stored(kDirTrack, 0)) return false;
    std::memcpy(diskbam, bam, kBlockSize);
    return true;
}

// Writes the BAM with every block used that is used in memory or on the
// disk: the allocations made since the last BAM write and none of the frees,
// which may only reach the disk once nothing there leads to the freed
// blocks. Nothing is written when the disk holds that map already
// (*written says whether it was). The slot keeps the map in memory. False
// when the disk did not take it.
bool WriteBamOfAllocations(bool* written) {
    UBYTE memory[kBlockSize];
    std::memcpy(memory, bam, kBlockSize);
    for (int track = 1; track <= kTracks; ++track) {
        ULONG free = BamEntry(track) & DiskBamEntry(track) & 0xFFFFFF;
        SetBamEntry(track, ULONG(countbits(free)) << 24 | free);
    }
    *written = !BamOnDisk();
    bool stored = !*written || WriteBam();
    std::memcpy(bam, memory, kBlockSize);
    return stored;
}

// What the directory chain on the disk holds, folded into 64 bits, as this
// handler last read it or wrote it whole (with the BAM it tells a disk that
// returns from another one of its name): set by ReadDirectory and by a
// write-back that got every sector through. dirknown is false when the disk
// may hold something else there: a sector could not be read, or a
// write-back was cut short.
uint64_t dirdigest = 0;
bool dirknown = false;

constexpr uint64_t kFoldStart = 0xCBF29CE484222325ULL;
constexpr uint64_t kFoldPrime = 0x100000001B3ULL;

uint64_t Fold(uint64_t digest, const UBYTE* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        digest ^= bytes[i];
        digest *= kFoldPrime;
    }
    return digest;
}

// The chain of directory sectors on the disk, in order, as read or last
// written: where the entries stay when the directory cannot be rebuilt.
UWORD dirchain[kDirSectors];
int dirchainlength = 0;
// The chain as ReadDirectory found it. Until the disk is read again its
// sectors may still be the directory there (a write-back that moved it may
// not have got through), so none of them is given to a file.
UWORD readchain[kDirSectors];
int readchainlength = 0;
// Sectors of track 18 that the directory chain on the disk runs through
// (dirsectors may already count sectors a failed write-back laid out).
ULONG dirondisk = 0;
// dirondisk is known to hold every sector of track 18 that a link on the
// disk may lead to, durable or not: the chain was read whole, and each
// write-back since that let a sector go made the links durable before the
// BAM gave it back. False until a directory read gets to its end.
bool dirondiskknown = false;

void SetDirLink(int index, int next) {
    UBYTE* first = DirEntry(index * kEntriesPerSector);
    if (next < 0) {
        first[kEntryLink] = 0;
        first[kEntryLink + 1] = kLastSectorLink;
    } else {
        first[kEntryLink] = static_cast<UBYTE>(dirchain[next] >> 8);
        first[kEntryLink + 1] = static_cast<UBYTE>(dirchain[next]);
    }
}

// Whether the disk holds `bytes` at the block already: its slot is what
// the handler last read there or last wrote there successfully, and
// nothing since has put that in doubt. A refused write or a read answered
// Ignore leaves the block in the error state, a disk taken in afresh
// leaves it unread, and a medium that lost writes may hold older bytes
// under a valid slot: each of these is written as if it differed.
bool DiskHolds(UBYTE track, UBYTE sector, const UBYTE* bytes) {
    LONG block = TS2Block(track, sector);
    if (block < 0 || mediumlost || blockstate[block] != 1) return false;
    if (std::memcmp(diskimage + block * kBlockSize, bytes, kBlockSize) != 0) return false;
    // Another program may have written the image since: the device is
    // asked for what it holds there now (see WriteBack).
    return DeviceHolds(block, bytes);
}

bool DirSectorOnDisk(int k) {
    return DiskHolds(static_cast<UBYTE>(dirchain[k] >> 8), static_cast<UBYTE>(dirchain[k]),
                     DirEntry(k * kEntriesPerSector));
}

// Writes sector k of dirchain from the table; false when the disk did not
// take it.
bool WriteDirSector(int k) {
    UBYTE track = static_cast<UBYTE>(dirchain[k] >> 8);
    UBYTE sector = static_cast<UBYTE>(dirchain[k]);
    putblock_ts(track, sector, DirEntry(k * kEntriesPerSector));
    return Stored(track, sector);
}

// Lays the rebuilt directory of `count` sectors out on track 18 (BAM and
// dirchain, links in the table); nothing is written yet.
void LayOutDirectory(int count, ULONG spare) {
    bam[kBamDirTrack] = kDirTrack;
    bam[kBamDirSector] = 1;
    SetBamEntry(kDirTrack, ULONG(countbits(spare)) << 24 | spare);
    int current = 1;
    for (int i = 0; i < count; ++i) {
        dirchain[i] = static_cast<UWORD>(kDirTrack << 8 | current);
        if (i < count - 1) current = TakeNextDirSector(current);
    }
    dirchainlength = count;
    for (int i = 0; i < count; ++i) SetDirLink(i, i + 1 < count ? i + 1 : -1);
}

// What a write-back cut short by a refused directory sector still owes the
// disk: that sector and the ones after it in its order, as laid out then.
// The next write-back writes them first: until the disk holds that whole
// directory, an entry moved by a compaction may show there twice, and a
// newer version of it (renamed, say) must not show beside the old one.
// Set by WriteDirectorySectors, written by WriteOwedSectors, dropped when
// the directory is read again.
UBYTE owedsector[kDirSectors][kBlockSize];
UWORD owedat[kDirSectors];
int owedcount = 0;
int owedfirst = 0;
bool owedrebuilt = false;  // the owed directory was rebuilt: its sectors...
ULONG owedsectors = 0;     // ...these, are the chain on the disk once written

void DropOwedSectors() {
    owedcount = 0;
    owedfirst = 0;
}

// The last write-back left the disk short of the table or the BAM (a write
// was refused): a flush writes back again though no change is pending.
// Set by WriteBack, cleared when the directory is read again.
bool writebackowed = false;

// False when a sector did not reach the disk; the ones after it stay owed.
bool WriteOwedSectors() {
    for (; owedfirst < owedcount; ++owedfirst) {
        UBYTE track = static_cast<UBYTE>(owedat[owedfirst] >> 8);
        UBYTE sector = static_cast<UBYTE>(owedat[owedfirst]);
        OrderPoint();
        putblock_ts(track, sector, owedsector[owedfirst]);
        if (!Stored(track, sector)) return false;
    }
    // The old chain may still be on the disk under the owed one until these
    // writes are durable: sectors the owed chain let go are not unlinked yet.
    if (owedcount) OrderPoint();
    if (owedcount && owedrebuilt) dirondisk = owedsectors;
    DropOwedSectors();
    return true;
}

// Whether writing sector k of dirchain takes a file off the disk: a file
// (by its first block) that the sector holds on the disk now is not in the
// sector's new entries. Such sectors go after the others, so that a file
// renamed over another shows beside it for a moment rather than the name
// going before the renamed entry is there.
bool LosesAFile(int k) {
    LONG block = TS2Block(static_cast<UBYTE>(dirchain[k] >> 8), static_cast<UBYTE>(dirchain[k]));
    if (block < 0 || blockstate[block] != 1) return false;
    const UBYTE* ondisk = diskimage + block * kBlockSize;
    const UBYTE* fresh = DirEntry(k * kEntriesPerSector);
    for (int i = 0; i < kEntriesPerSector; ++i) {
        const UBYTE* was = ondisk + i * kEntrySize;
        if ((was[kEntryType] & 7) == 0) continue;
        bool kept = false;
        for (int j = 0; j < kEntriesPerSector && !kept; ++j) {
            const UBYTE* now = fresh + j * kEntrySize;
            kept = (now[kEntryType] & 7) != 0 && now[kEntryTrack] == was[kEntryTrack] &&
                   now[kEntrySector] == was[kEntrySector];
        }
        if (!kept) return true;
    }
    return false;
}

// Writes the laid-out directory so that the chain on the disk is whole
// after each sector: first the sectors the old chain does not reach (no
// link on the disk leads there yet), then the others in chain order, those
// that take a file off the disk last, so that an entry moved down by a
// compaction, or renamed over another file, shows twice for a moment rather
// than not at all. False when a sector did not reach the disk; it and the
// rest are then owed (see owedsector), so that the disk holds one of the
// states the order makes safe.
bool WriteDirectorySectors(ULONG oldsectors, bool rebuilt) {
    auto inOldChain = [&](int k) {
        return (dirchain[k] >> 8) == kDirTrack && (oldsectors & (1UL << (dirchain[k] & 0xFF)));
    };
    int order[kDirSectors];
    int n = 0;
    for (int k = 0; k < dirchainlength; ++k) {
        if (!inOldChain(k)) order[n++] = k;
    }
    for (int pass = 0; pass < 2; ++pass) {
        for (int k = 0; k < dirchainlength; ++k) {
            if (inOldChain(k) && LosesAFile(k) == (pass == 1)) order[n++] = k;
        }
    }
    // A sector of track 18 outside the old chain is one no link on the disk
    // leads to: whatever it holds shows nowhere until a sector of the old
    // chain links to it, so it may go out in any order with what came
    // before it (the file data, the BAM's allocations, owed sectors).
    // A chain led off track 18 is not known unlinked and waits like the
    // old chain.
    auto unlinked = [&](int k) { return dirondiskknown && (dirchain[k] >> 8) == kDirTrack && !inOldChain(k); };
    // A sector the disk holds already is left alone: writing the same bytes
    // again changes no state the disk can be found in, so the order of the
    // others is kept without it.
    bool orderdue = true;  // nothing of this write-back is ordered yet
    for (int i = 0; i < n; ++i) {
        if (DirSectorOnDisk(order[i])) continue;
        // Every sector a link on the disk may lead to waits for everything
        // written before it; sectors of the old chain each wait on their own.
        if (!unlinked(order[i]) && (orderdue || inOldChain(order[i]))) {
            OrderPoint();
            orderdue = false;
        }
        if (WriteDirSector(order[i])) continue;
        DropOwedSectors();
        for (int j = i; j < n; ++j, ++owedcount) {
            owedat[owedcount] = dirchain[order[j]];
            std::memcpy(owedsector[owedcount], DirEntry(order[j] * kEntriesPerSector), kBlockSize);
        }
        owedrebuilt = rebuilt;
        owedsectors = dirsectors;
        return false;
    }
    return true;
}

// Steps of the write-back after the delay has been taken back. The disk is
// safe to use after each of its writes: the BAM first takes in the new
// allocations, then the directory, and only then the BAM gives the freed
// blocks back, once no entry on the disk names them. True when every
// directory sector reached the disk.
bool WriteBack() {
    ++direpoch;
    if (!curvolumenode || !bam) return false;
    TrimDirectory();
    ULONG spare = SpareDirSectors();
    LONG sparecount = countbits(spare);
    int count = SectorsFor(dirsize, sparecount);
    // A directory that does not fit beside the files on track 18 stays in
    // the sectors it was read from: entries are neither lost nor written
    // over another file's blocks, and the BAM still goes to the disk.
    bool rebuild = count - 1 <= sparecount;
    if (rebuild) {
        LayOutDirectory(count, spare);
        // The sectors taken are this directory's from now on, written or not.
        ULONG taken = 0;
        for (int k = 0; k < dirchainlength; ++k) taken |= 1UL << (dirchain[k] & 0xFF);
        dirsectors = taken;
    } else {
        for (int k = 0; k < dirchainlength; ++k) SetDirLink(k, k + 1 < dirchainlength ? k + 1 : -1);
    }
    bool bamwritten = false;
    bool whole = false;
    // Sectors are left out only when the device holds their bytes now,
    // not when it held them at the handler's last transfer.
    ForgetDeviceBuffers();
    if (WriteBamOfAllocations(&bamwritten)) {
        whole = WriteOwedSectors() && WriteDirectorySectors(dirondisk, rebuild);
        if (whole && rebuild) dirondisk = dirsectors;
        // A directory sector the disk did not take may still name blocks
        // freed since: the disk keeps them used, and they stay out of use,
        // until a write-back gets through.
        if (whole) {
            // The BAM goes out again when frees are left to give back, or
            // when the disk may not hold it (see DiskHolds); once is enough
            // when nothing was freed since the first write.
            if (!BamOnDisk() || (!bamwritten && !BamSlotValid())) {
                OrderPoint();  // no entry on the disk names a freed block any more
                WriteBam();
            }
            ReleaseHeldBlocks();
            SettleNewEntries(false);
        }
    }
    // The disk's directory is now the one just written, or not known.
    dirknown = whole;
    if (whole) {
        dirdigest = kFoldStart;
        for (int k = 0; k < dirchainlength; ++k) dirdigest = Fold(dirdigest, DirEntry(k * kEntriesPerSector), kBlockSize);
    }
    writebackowed = !whole || !BamOnDisk();
    // A drive that refused a write may take the next (it failed once, its
    // protection was off again): the write-back is tried again after the
    // delay until it holds. A medium that lost writes takes none until it
    // goes in again; the update tells which it is.
    if (writebackowed && UpdateDisk()) StartUDSTimer();
    MotorOff();
    MakeListing(curvolumenode);
    return whole;
}

bool WriteBackNow() {
    RecallTimer();
    return WriteBack();
}

}  // namespace

WORD ReadDirectory() {
    ++direpoch;
    SettleNewEntries(true);
    ForgetOwnedBlocks();
    std::memset(directory, 0, sizeof directory);
    dirsize = 0;
    dirsectors = 0;
    dirchainlength = 0;
    readchainlength = 0;
    dirdigest = kFoldStart;
    dirknown = false;
    dirondiskknown = false;
    bool allread = true;
    // The chain by the rules every reader of the disk shares: a sector that
    // links back to one already read ends it, as a link off the disk does,
    // so a looping chain is read once and written back as one.
    DirectoryChain chain;
    WalkDirectory({ReadDirSector, nullptr}, &chain);
    for (int read = 0; read < chain.length; ++read) {
        UBYTE track = static_cast<UBYTE>(chain.sectors[read] >> 8);
        UBYTE sector = static_cast<UBYTE>(chain.sectors[read]);
        const UBYTE* block = getblock_ts(track, sector);
        // A sector answered Ignore reads as zeros, not as what the disk holds.
        if (blockstate[TS2Block(track, sector)] != 1) allread = false;
        dirdigest = Fold(dirdigest, block, kBlockSize);
        std::memcpy(DirEntry(dirsize), block, kBlockSize);
        dirsize += kEntriesPerSector;
        // Only sectors of track 18 other than the BAM can be reused for the
        // directory; a chain that strays elsewhere leaves those blocks alone.
        if (track == kDirTrack && sector > 0 && sector < DirSectorCount()) dirsectors |= 1UL << sector;
        dirchain[read] = chain.sectors[read];
        dirchainlength = read + 1;
        readchain[read] = chain.sectors[read];
        readchainlength = read + 1;
    }
    IndexEntries(0, kDirEntries);
    if (chain.end == kDirEndUnreadable) return 0;
    TrimDirectory();
    dirondisk = dirsectors;
    // A sector answered Ignore may link on to sectors nobody has seen.
    dirondiskknown = allread;
    DropOwedSectors();
    writebackowed = false;
    dirknown = allread;
    return 1;
}

bool DiskDigest(uint64_t* digest) {
    // A BAM write that failed, or a medium that lost writes, leaves the
    // disk holding what nobody knows.
    if (!dirknown || mediumlost || blockstate[kBamBlock] != 1) return false;
    uint64_t folded = Fold(dirdigest, diskbam, 4);
    // The allocation bits as insertion normalises them, so that the BAM a
    // disk returns with folds as the one it left with.
    for (int track = 1; track <= kTracks; ++track) {
        ULONG bits = 0;
        for (int s = 0; s < SectorsOnTrack(UBYTE(track)); ++s) bits |= sectormask[s];
        const ULONG entry = DiskBamEntry(track) & bits;
        const UBYTE word[3] = {UBYTE(entry >> 16), UBYTE(entry >> 8), UBYTE(entry)};
        folded = Fold(folded, word, 3);
    }
    *digest = Fold(folded, diskbam + 4 * (kTracks + 1), kBlockSize - 4 * (kTracks + 1));
    return true;
}

void OptimizeDirectory() {
    LONG kept = 0;
    for (LONG i = 0; i < dirsize; ++i) {
        if ((DirEntry(i)[kEntryType] & 7) == 0) continue;
        if (kept != i) std::memmove(DirEntry(kept), DirEntry(i), kEntrySize);
        ++kept;
    }
    dirsize = kept;
    std::memset(DirEntry(dirsize), 0, (kDirEntries - dirsize) * kEntrySize);
    for (LONG i = 0; i < dirsize; ++i) {
        DirEntry(i)[kEntryLink] = 0;
        DirEntry(i)[kEntryLink + 1] = 0;
    }
    IndexEntries(0, kDirEntries);
}

void StartUDSTimer() {
    if (!UDStimer) return;
    RecallTimer();
    UDStimer->tr_node.io_Command = TR_ADDREQUEST;
    UDStimer->tr_time.tv_secs = 1;
    UDStimer->tr_time.tv_micro = 0;
    IExec->SendIO(&UDStimer->tr_node);
    udspending = true;
}

void StopUDSTimer() { RecallTimer(); }

void UpdateDiskStructure() {
    // A change served earlier in this pass may have restarted the delay.
    if (!udspending || !IExec->CheckIO(&UDStimer->tr_node)) return;
    RecallTimer();
    WriteBack();
}

void FlushDiskStructure() {
    if (!udspending && !writebackowed) return;
    RecallTimer();
    WriteBack();
}

bool WriteBackOwed() { return writebackowed; }

void CompactDirectory() {
    // Pending changes go first and the compaction at once: moved entries
    // then show on the disk, for the moment of the write-back, only as exact
    // copies of themselves, never beside an older version. While the disk
    // holds older sectors than the table, entries are not moved: a moved
    // entry changed before its move reached the disk would show there
    // beside its older self.
    if (!WriteBackNow()) return;
    OptimizeDirectory();
    WriteBackNow();
}

UWORD AllocFileBlock(UBYTE track, UBYTE sector) {
    MapOwnedBlocks();
    UWORD block = AllocBlock(track, sector);
    if (block || !HeldBlocks()) return block;
    // Only blocks freed since the last write-back are left: once the
    // directory without their files is on the disk they can be given out.
    WriteBackNow();
    return AllocBlock(track, sector);
}

bool ClaimOnDisk(UBYTE track, UBYTE sector, LONG ahead) {
    if (!bam || UsedOnDisk(track, sector)) return true;
    // The blocks the allocator would give next are claimed with it, so that
    // a long write pays one BAM write, not one per block; those it does not
    // get are only lost space until the next write-back.
    UBYTE memory[kBlockSize];
    std::memcpy(memory, bam, kBlockSize);
    for (LONG i = 0; i < ahead && i < kBlocks; ++i) {
        UWORD next = AllocBlock(track, sector);
        if (!next) break;
        track = static_cast<UBYTE>(next >> 8);
        sector = static_cast<UBYTE>(next);
    }
    bool written = false;
    bool stored = WriteBamOfAllocations(&written);
    std::memcpy(bam, memory, kBlockSize);
    return stored;
}

bool WriteBamAhead() {
    if (!bam) return false;
    bool written = false;
    return WriteBamOfAllocations(&written);
}

bool EntryMayBeOnDisk(const FileState* filestate) { return filestate->newentry != direpoch + 1; }

void NoteNewEntry(FileState* filestate, ULONG epoch) {
    filestate->newentry = epoch + 1;
    filestate->nextnew = newentries;
    newentries = filestate;
}

void ForgetNewEntry(FileState* filestate) {
    for (FileState** link = &newentries; *link; link = &(*link)->nextnew) {
        if (*link == filestate) {
            *link = filestate->nextnew;
            return;
        }
    }
}

int DirectoryBlocks(UWORD* sectors) {
    int count = 0;
    auto add = [&](UWORD ts) {
        for (int k = 0; k < count; ++k) {
            if (sectors[k] == ts) return;
        }
        sectors[count++] = ts;
    };
    for (int k = 0; k < dirchainlength; ++k) add(dirchain[k]);
    for (int k = 0; k < readchainlength; ++k) add(readchain[k]);
    return count;
}

WORD DirectoryHasRoomFor(LONG entries) {
    if (entries > kDirEntries || !bam) return ERROR_DISK_FULL;
    MapOwnedBlocks();  // sectors of track 18 that files own are no room
    LONG spare = countbits(SpareDirSectors());
    return SectorsFor(entries, spare) - 1 <= spare ? 0 : ERROR_DISK_FULL;
}

bool IsSystemBlock(UBYTE track, UBYTE sector) {
    if (track == kDirTrack && sector < DirSectorCount() && (sector == 0 || (dirsectors & (1UL << sector)))) {
        return true;
    }
    // A chain another program led off track 18.
    if (track == kDirTrack) return false;
    const UWORD ts = static_cast<UWORD>(track << 8 | sector);
    for (int k = 0; k < dirchainlength; ++k) {
        if (dirchain[k] == ts) return true;
    }
    for (int k = 0; k < readchainlength; ++k) {
        if (readchain[k] == ts) return true;
    }
    return false;
}

// A block that cannot be fetched ends the walk: whoever walks the chain
// next stops there as well.
bool ChainHoldsSystemBlock(UBYTE track, UBYTE sector) {
    for (int links = 0; track && links < kBlocks; ++links) {
        if (IsSystemBlock(track, sector)) return true;
        const UBYTE* block = getblock_ts(track, sector);
        if (!block) return false;
        track = block[kLinkTrack];
        sector = block[kLinkSector];
    }
    return false;
}

// Called from InitVolumeSS: no request is out when the handler starts.
void ResetDirectoryState() {
    std::memset(directory, 0, sizeof directory);
    IndexEntries(0, kDirEntries);
    dirsize = 0;
    dirsectors = 0;
    dirchainlength = 0;
    readchainlength = 0;
    dirondisk = 0;
    dirondiskknown = false;
    DropOwedSectors();
    writebackowed = false;
    udspending = false;
    newentries = nullptr;
    dirknown = false;
}

}  // namespace ombrel
