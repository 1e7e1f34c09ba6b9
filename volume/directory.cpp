// The directory table in memory and its delayed write-back: every change
// restarts a one-second delay, after which the directory chain is rebuilt
// on track 18 and written together with the BAM.
#include <cstring>

#include "blockstore/blockstore.h"
#include "process/process.h"
#include "volume/volume.h"
#include "volume/volume_internal.h"

namespace ombrel {

UBYTE directory[kDirEntries * kEntrySize];
LONG dirsize;
MsgPort* timerport;
TimeRequest* UDStimer;
LONG timeropen;
ULONG dirsectors;

namespace {

constexpr int kEntriesPerSector = kBlockSize / kEntrySize;  // 8
constexpr int kDirStep = 3;                                  // sectors between directory blocks
constexpr UBYTE kLastSectorLink = 0xFF;

// The request is out with the timer and has not been taken back yet.
bool udspending = false;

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
    ULONG spare = 0;
    ULONG entry = BamEntry(kDirTrack);
    for (int s = 2; s < DirSectorCount(); ++s) {
        if ((entry & sectormask[s]) || (dirsectors & (1UL << s))) spare |= sectormask[s];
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

// Steps of the write-back after the delay has been taken back.
void WriteBack() {
    if (!curvolumenode || !bam) return;
    TrimDirectory();
    ULONG spare = SpareDirSectors();
    LONG sparecount = countbits(spare);
    int count = SectorsFor(dirsize, sparecount);
    // A directory that does not fit beside the files on track 18 is not
    // written at all: the disk keeps its last consistent state rather than
    // losing entries or another file's blocks.
    if (count - 1 > sparecount) return;

    bam[kBamDirTrack] = kDirTrack;
    bam[kBamDirSector] = 1;
    SetBamEntry(kDirTrack, ULONG(sparecount) << 24 | spare);

    ULONG written = 0;
    int current = 1;
    for (int i = 0; i < count; ++i) {
        UBYTE* first = DirEntry(i * kEntriesPerSector);
        int next = -1;
        if (i < count - 1) {
            next = TakeNextDirSector(current);
            first[kEntryLink] = kDirTrack;
            first[kEntryLink + 1] = static_cast<UBYTE>(next);
        } else {
            first[kEntryLink] = 0;
            first[kEntryLink + 1] = kLastSectorLink;
        }
        putblock_ts(kDirTrack, static_cast<UBYTE>(current), first);
        written |= 1UL << current;
        current = next;
    }
    dirsectors = written;
    putblock_ts(kDirTrack, 0, bam);
    MotorOff();
    MakeListing(curvolumenode);
}

}  // namespace

WORD ReadDirectory() {
    std::memset(directory, 0, sizeof directory);
    dirsize = 0;
    dirsectors = 0;
    UBYTE track = kDirTrack;
    UBYTE sector = 1;
    for (int read = 0; read < kDirSectors; ++read) {
        UBYTE* block = getblock_ts(track, sector);
        if (!block) return 0;
        std::memcpy(DirEntry(dirsize), block, kBlockSize);
        dirsize += kEntriesPerSector;
        // Only sectors of track 18 other than the BAM can be reused for the
        // directory; a chain that strays elsewhere leaves those blocks alone.
        if (track == kDirTrack && sector > 0 && sector < DirSectorCount()) dirsectors |= 1UL << sector;
        if (block[kLinkTrack] == 0) break;
        // A link off the disk ends the directory, as a loop does: the
        // entries read so far are sound.
        if (TS2Block(block[kLinkTrack], block[kLinkSector]) < 0) break;
        track = block[kLinkTrack];
        sector = block[kLinkSector];
    }
    TrimDirectory();
    return 1;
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
    if (!udspending) return;
    RecallTimer();
    WriteBack();
}

WORD DirectoryHasRoomFor(LONG entries) {
    if (entries > kDirEntries || !bam) return ERROR_DISK_FULL;
    LONG spare = countbits(SpareDirSectors());
    return SectorsFor(entries, spare) - 1 <= spare ? 0 : ERROR_DISK_FULL;
}

bool IsSystemBlock(UBYTE track, UBYTE sector) {
    if (track != kDirTrack || sector >= DirSectorCount()) return false;
    return sector == 0 || (dirsectors & (1UL << sector));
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
    dirsize = 0;
    dirsectors = 0;
    udspending = false;
}

}  // namespace ombrel
