// Opening files (with creation and truncation) and closing them.
#include <cstring>

#include "blockstore/blockstore.h"
#include "packets/packets.h"
#include "packets/file_blocks.h"
#include "volume/volume.h"

namespace ombrel {

namespace {

FileLock* LockAt(BPTR lock) { return static_cast<FileLock*>(BADDR(lock)); }

void OpenHandle(DosPacket* packet, FileState* filestate, SIPTR* res1) {
    FileHandle* handle = static_cast<FileHandle*>(BADDR(packet->dp_Arg1));
    handle->fh_Arg1 = reinterpret_cast<SIPTR>(filestate);
    handle->fh_Interactive = 0;
    filestate->nextopen = openfiles;
    openfiles = filestate;
    *res1 = DOSTRUE;
}

void ForgetOpenFile(FileState* filestate) {
    for (FileState** link = &openfiles; *link; link = &(*link)->nextopen) {
        if (*link == filestate) {
            *link = filestate->nextopen;
            return;
        }
    }
}

bool IsSpecial(const FileState* filestate) { return filestate->dirindex == kNoDirIndex; }

// A write-back rebuilds the volume's "$" text; a reader in the middle of
// it would go on in the new text. The handle reads a copy of the text as
// it was at the open instead. False when there is no memory for the copy.
bool KeepListing(FileState* filestate) {
    ULONG size = filestate->size;
    filestate->listing = static_cast<char*>(IExec->AllocVec(size + 1, MEMF_PUBLIC));
    if (!filestate->listing) return false;
    std::memcpy(filestate->listing, ListingText(curvolumenode), size + 1);
    return true;
}

void FreeFileState(FileState* filestate) {
    ForgetNewEntry(filestate);
    if (filestate->listing) IExec->FreeVec(filestate->listing);
    IExec->FreeVec(filestate);
}

// A new file is one empty last block and an entry appended to the table;
// 0 or the DOS error.
LONG CreateFile() {
    if (dirsize >= kDirEntries) return ERROR_DISK_FULL;
    if (DirectoryHasRoomFor(dirsize + 1)) return ERROR_DISK_FULL;
    UWORD first = AllocFileBlock(17, 0);
    if (!first) return ERROR_DISK_FULL;
    UBYTE track = static_cast<UBYTE>(first >> 8);
    UBYTE sector = static_cast<UBYTE>(first);
    UBYTE empty[kBlockSize] = {};
    empty[kLinkSector] = 1;
    if (!putblock_ts(track, sector, empty) || !Stored(track, sector)) {
        FreeBlock(track, sector);
        return ERROR_BLOCK_UNAVAILABLE;
    }
    UBYTE* entry = DirEntry(dirsize);
    std::memset(entry, 0, kEntrySize);
    entry[kEntryType] = kTypeClosed | kTypePrg;
    entry[kEntryTrack] = track;
    entry[kEntrySector] = sector;
    asciito64(entry + kEntryName, namebuf, kNameLength);
    IndexEntries(dirsize, 1);
    SetEntryBlocks(entry, 1);
    ++dirsize;
    StartUDSTimer();
    return 0;
}

// The first block becomes an empty last block; every other block goes back
// to the allocation map, but only once the first block no longer links to
// them on the disk: a first block the disk refuses leaves the file as it
// was and the open fails (0 or the DOS error). A block that cannot be
// fetched ends the walk: the rest of the chain stays allocated rather than
// guessed at.
LONG TruncateFile(FileState* filestate) {
    UBYTE* first = getblock_ts(filestate->firsttrack, filestate->firstsector);
    if (!first) return ERROR_BLOCK_UNAVAILABLE;
    // Its link was in the data that could not be read: the rest of the
    // chain could not be freed, only lost.
    if (ReadIgnored(filestate->firsttrack, filestate->firstsector)) return ERROR_BLOCK_UNAVAILABLE;
    static BlockList tail;
    CollectChainTail(DirEntry(filestate->dirindex), &tail);
    UBYTE track = first[kLinkTrack];
    UBYTE sector = first[kLinkSector];
    first[kLinkTrack] = 0;
    first[kLinkSector] = 1;
    putblock_ts(filestate->firsttrack, filestate->firstsector, first);
    if (!Stored(filestate->firsttrack, filestate->firstsector)) {
        first[kLinkTrack] = track;
        first[kLinkSector] = sector;
        return ERROR_BLOCK_UNAVAILABLE;
    }
    // Blocks another entry's chain still reaches (one that joins this one
    // partway) stay in use.
    FreeUnowned(tail);
    filestate->size = 0;
    filestate->blocks = 1;
    filestate->bamchanged = 1;
    return 0;
}

void Open(DosPacket* packet, LONG access, SIPTR* res1, SIPTR* res2) {
    LONG error = CheckDirLock(packet->dp_Arg2);
    if (error) {
        *res2 = error;
        return;
    }
    if (!curvolumenode) {
        *res2 = disk_inserted ? ERROR_NOT_A_DOS_DISK : ERROR_NO_DISK;
        return;
    }
    if (!packet->dp_Arg1) {
        *res2 = ERROR_REQUIRED_ARG_MISSING;  // no file handle to fill
        return;
    }
    FileState* filestate = static_cast<FileState*>(IExec->AllocVec(sizeof(FileState), MEMF_PUBLIC | MEMF_CLEAR));
    if (!filestate) {
        *res2 = ERROR_NO_FREE_STORE;
        return;
    }
    bool exclusive = access == EXCLUSIVE_LOCK;
    bool open = false;
    BPTR lock = findobject(&error, packet->dp_Arg3, access, filestate, 0);
    if (lock && !IsSpecial(filestate)) filestate->fixedform = HasFixedStructure(DirEntry(filestate->dirindex));
    if (lock) {
        if (IsSpecial(filestate) && LockAt(lock)->fl_Key != kKeyImage && exclusive) {
            // "$" and "$opt" cannot be written, and no file may be made
            // under their names: no lookup would find it again.
            freelock(LockAt(lock));
            filestate->lock = 0;
            error = ERROR_WRITE_PROTECTED;
        } else if (LockAt(lock)->fl_Key == kKeyListing && !KeepListing(filestate)) {
            freelock(LockAt(lock));
            filestate->lock = 0;
            error = ERROR_NO_FREE_STORE;
        } else {
            OpenHandle(packet, filestate, res1);
            open = true;
        }
    }
    *res2 = error;
    // Only a name that is not there is created: a name in use, of the wrong
    // kind or that ran out of memory would leave an entry nobody opens.
    bool create = exclusive && !open && error == ERROR_OBJECT_NOT_FOUND;
    bool truncate = packet->dp_Type == ACTION_FINDOUTPUT && open;
    if (create || truncate) {
        if (LONG refusal = WriteRefusal()) {
            *res2 = refusal;
        } else if (create && !keeps64name(namebuf, kNameLength)) {
            // The entry would be made under a name no lookup finds again.
            *res2 = ERROR_INVALID_COMPONENT_NAME;
        } else if (create) {
            *res2 = CreateFile();
            const ULONG epoch = direpoch;  // as it was when the entry was appended
            // The entry just appended is the file of the name: no file of
            // it came before (the lookup found none).
            if (!*res2 && lockentry(&error, static_cast<UBYTE>(dirsize - 1), access, filestate)) {
                NoteNewEntry(filestate, epoch);
                OpenHandle(packet, filestate, res1);
                open = true;
            }
            if (!*res2) *res2 = error;
        } else if (!IsSpecial(filestate) && filestate->fixedform) {
            // Cutting a relative or VLIR file's chain would leave its side
            // sectors or index naming blocks it no longer has.
            freelock(LockAt(filestate->lock));
            open = false;
            *res1 = DOSFALSE;
            *res2 = ERROR_WRITE_PROTECTED;
        } else if (!IsSpecial(filestate) && ChainHoldsSystemBlock(filestate->firsttrack, filestate->firstsector)) {
            // A damaged chain that runs into the BAM or the directory: cutting
            // it would write or free them.
            freelock(LockAt(filestate->lock));
            open = false;
            *res1 = DOSFALSE;
            *res2 = ERROR_WRITE_PROTECTED;
        } else if (!IsSpecial(filestate)) {
            *res2 = TruncateFile(filestate);
            if (*res2) {
                freelock(LockAt(filestate->lock));
                *res1 = DOSFALSE;
                open = false;
            }
        }
    }
    if (!open) {
        ForgetOpenFile(filestate);  // a truncation that failed after the open
        IExec->FreeVec(filestate);
        MotorOff();
    }
}

// The blocks of the file's chain as it is now: another handle on the same
// file may have grown it since this one last looked. 0 when the chain
// cannot be followed to its end (a block not to be had, a loop).
UWORD ChainBlocks(UBYTE track, UBYTE sector) {
    for (UWORD blocks = 1; blocks <= kBlocks; ++blocks) {
        const UBYTE* block = getblock_ts(track, sector);
        if (!block) return 0;
        if (block[kLinkTrack] == 0) return blocks;
        track = block[kLinkTrack];
        sector = block[kLinkSector];
    }
    return 0;
}

// The entry is found by its first block: "$opt" may have moved it since
// the open. Every entry of that first block names the chain just written
// (an alias, an exact copy), and each says what it owns: the chain, and a
// GEOS file's info block beside it.
void UpdateEntry(const FileState* filestate) {
    UWORD blocks = ChainBlocks(filestate->firsttrack, filestate->firstsector);
    if (!blocks) blocks = filestate->blocks;
    for (LONG i = 0; i < dirsize; ++i) {
        UBYTE* entry = DirEntry(i);
        if ((entry[kEntryType] & 7) == 0) continue;
        if (entry[kEntryTrack] != filestate->firsttrack || entry[kEntrySector] != filestate->firstsector) continue;
        SetEntryBlocks(entry, static_cast<UWORD>(blocks + BlocksBeyondChain(entry)));
        entry[kEntryType] |= kTypeClosed;
    }
}

}  // namespace

FileState* OpenFile(SIPTR arg) {
    for (FileState* filestate = openfiles; filestate; filestate = filestate->nextopen) {
        if (reinterpret_cast<SIPTR>(filestate) == arg) return filestate;
    }
    return nullptr;
}

bool LockOfOpenFile(const FileLock* lock) {
    for (const FileState* filestate = openfiles; filestate; filestate = filestate->nextopen) {
        if (LockAt(filestate->lock) == lock) return true;
    }
    return false;
}

void StoreOpenEntries() {
    for (FileState* filestate = openfiles; filestate; filestate = filestate->nextopen) {
        if (!FileIsMounted(filestate) || filestate->entrylost || IsSpecial(filestate)) continue;
        if (filestate->size == filestate->origsize && !filestate->bamchanged) continue;
        UpdateEntry(filestate);
        StartUDSTimer();
    }
}

void FreeOpenFiles() {
    while (FileState* filestate = openfiles) {
        openfiles = filestate->nextopen;
        FreeFileState(filestate);
    }
}

bool FileIsMounted(const FileState* filestate) {
    if (!filestate || !OpenFile(reinterpret_cast<SIPTR>(filestate))) return false;
    if (!filestate->lock || !curdoslist || filestate->olddisk) return false;
    return LockAt(filestate->lock)->fl_Volume == MKBADDR(curdoslist);
}

void ActFindUpdate(DosPacket* packet, SIPTR* res1, SIPTR* res2) { Open(packet, EXCLUSIVE_LOCK, res1, res2); }

void ActFindInput(DosPacket* packet, SIPTR* res1, SIPTR* res2) { Open(packet, SHARED_LOCK, res1, res2); }

void ActFindOutput(DosPacket* packet, SIPTR* res1, SIPTR* res2) { Open(packet, EXCLUSIVE_LOCK, res1, res2); }

void ActEnd(DosPacket* packet, SIPTR* res1, SIPTR* res2) {
    FileState* filestate = reinterpret_cast<FileState*>(packet->dp_Arg1);
    if (!FileIsMounted(filestate)) {
        *res2 = ERROR_DEVICE_NOT_MOUNTED;
        // A volume formatted over never returns, so the handle could never
        // be closed: it goes now, its changes with the old disk.
        if (OpenFile(packet->dp_Arg1) && filestate->lock && VolumeRetired(LockAt(filestate->lock)->fl_Volume)) {
            ForgetOpenFile(filestate);
            freelock(LockAt(filestate->lock));
            FreeFileState(filestate);
        }
        return;
    }
    // A file whose entry went with the disk's last changes has none to
    // update: the entry with its first block now is another file's. The
    // handle goes, and the close says the file is not there.
    const bool lost = filestate->entrylost;
    // Blocks freed and allocated again to the old length still changed
    // the allocation map.
    const bool changed = !lost && (filestate->size != filestate->origsize || filestate->bamchanged);
    if (changed) {
        UpdateEntry(filestate);
        StartUDSTimer();
    }
    // The medium lost writes: what this file wrote may be gone and its entry
    // can no longer be written, so the close does not say it is safe. That
    // holds for bytes written over the file's own blocks too, for a raw
    // image written and for a file this handle made: the lost writes may be
    // theirs.
    const bool wrote = filestate->datawritten || filestate->imagewritten || filestate->newentry;
    const LONG refusal = changed ? WriteRefusal() : wrote && mediumlost ? ERROR_BLOCK_UNAVAILABLE : 0;
    bool retake = filestate->imagewritten;
    bool replaced = filestate->imagereplaced;
    ForgetOpenFile(filestate);
    freelock(LockAt(filestate->lock));
    FreeFileState(filestate);
    *res1 = lost || refusal ? DOSFALSE : DOSTRUE;
    *res2 = lost ? ERROR_OBJECT_NOT_FOUND : refusal;
    if (retake) {
        // The raw image was written: directory, allocation map and name are
        // those of a new disk, taken in as after a disk change. Files made
        // or closed while the image was open have their entries and blocks
        // only in memory; taking the disk in afresh would drop them, and
        // their blocks would be handed out again.
        // A disk replaced is a new volume: what the old one's handles and
        // locks point at is not on it.
        // Should the write-back of those changes be refused, taking the
        // disk in afresh would drop them: the volume stays as it is and the
        // write-back tries again, unless the disk is another one now, whose
        // old handles must not go on. Either way the close says so.
        FlushDiskStructure();
        const bool owed = WriteBackOwed();
        if (replaced) RetireCurrentVolume();
        if (replaced || !owed) FollowDiskChange();
        if (owed && *res1 != DOSFALSE) {
            *res1 = DOSFALSE;
            *res2 = ERROR_BLOCK_UNAVAILABLE;
        }
    }
}

}  // namespace ombrel
