// Browsing the volume: getting, duplicating, comparing and freeing locks,
// a lock's parent, examining an object and walking the directory.
#include "blockstore/blockstore.h"
#include "packets/file_blocks.h"
#include "packets/packets.h"
#include "volume/volume.h"

namespace ombrel {

namespace {

// Follows the pointer with no check of its own, so a lock taken from a packet has to pass
// KnownLock or heldlock first.
FileLock* LockAt(BPTR lock) { return static_cast<FileLock*>(BADDR(lock)); }

// The curdoslist test comes first because with no volume mounted MKBADDR would give zero, and a
// lock whose fl_Volume is zero would then match.
bool OnMountedVolume(const FileLock* lock) { return curdoslist && lock->fl_Volume == MKBADDR(curdoslist); }

// The lock of the file-handle variants: the one in the file's record.
// False for a file handle that is not open here.
bool HandleLock(SIPTR arg, BPTR* lock, SIPTR* res2) {
    *lock = 0;
    // A zero handle is accepted and leaves the lock zero, which CopyLock, ParentOf and Examine
    // each handle as a case of their own.
    if (!arg) return true;
    const FileState* filestate = OpenFile(arg);
    if (!filestate) {
        *res2 = ERROR_DEVICE_NOT_MOUNTED;
        return false;
    }
    *lock = filestate->lock;
    return true;
}

// A lock the handler does not hold is answered as one of a volume that is
// not mounted: it is never followed.
bool KnownLock(BPTR lock, SIPTR* res2) {
    // A zero lock passes too, so code behind this check still has to test for zero before it
    // follows the lock.
    if (!lock || heldlock(lock)) return true;
    *res2 = ERROR_DEVICE_NOT_MOUNTED;
    return false;
}

// Examining fills the caller's FileInfoBlock; without one there is nothing
// to answer with.
FileInfoBlock* FibOf(DosPacket* packet, SIPTR* res2) {
    // A zero dp_Arg2 sets the error here and also comes back as a null pointer, so callers test
    // only the pointer.
    if (!packet->dp_Arg2) *res2 = ERROR_REQUIRED_ARG_MISSING;
    return static_cast<FileInfoBlock*>(BADDR(packet->dp_Arg2));
}

LONG NoVolumeError() { return disk_inserted ? ERROR_NOT_A_DOS_DISK : ERROR_NO_DISK; }

// fib_FileName and fib_Comment hold a length byte, the characters and a NUL.
void SetFibText(char* field, const char* text, int room) {
    // Two bytes of the field are kept for the length byte and the NUL: with room 80 at most 78
    // characters are copied and longer text is cut.
    int length = 0;
    while (text[length] && length < room - 2) ++length;
    field[0] = static_cast<char>(length);
    for (int i = 0; i < length; ++i) field[1 + i] = text[i];
    field[1 + length] = '\0';
}

void SetEntryName(FileInfoBlock* fib, const UBYTE* entry) {
    char name[kNameLength + 1];
    copy64name(name, entry + kEntryName, kNameLength);
    SetFibText(fib->fib_FileName, name, sizeof fib->fib_FileName);
}

void ClearFibAttributes(FileInfoBlock* fib) {
    fib->fib_Protection = 0;
    fib->fib_Date.ds_Days = 0;
    fib->fib_Date.ds_Minute = 0;
    fib->fib_Date.ds_Tick = 0;
    // Clearing the length byte and the first character makes the comment empty both for readers of
    // the counted form and for readers of the NUL-terminated form.
    fib->fib_Comment[0] = 0;
    fib->fib_Comment[1] = 0;
}

// Rounds up to whole blocks: size 0 gives 0, size 1 gives 1, and kDataBytes + 1 gives 2.
ULONG BlocksForSize(ULONG size) { return (size + kDataBytes - 1) / kDataBytes; }

// The name comes from one of two places: the DosList entry of the lock's own volume when that is
// not the mounted one, otherwise the current volume node. A null lock means the mounted volume,
// and without one the call fails before the block is touched.
void ExamineRoot(const FileLock* lock, FileInfoBlock* fib, SIPTR* res1, SIPTR* res2) {
    char name[kNameLength + 1];
    if (lock && !OnMountedVolume(lock)) {
        // A root lock of a volume away from the drive names that volume.
        const DosList* entry = static_cast<const DosList*>(BADDR(lock->fl_Volume));
        const UBYTE* bstr = static_cast<const UBYTE*>(BADDR(entry->dol_Name));
        // The length byte is read unsigned and capped at kNameLength, so the characters and the
        // closing NUL fit in name.
        int length = bstr[0] < kNameLength ? bstr[0] : kNameLength;
        for (int i = 0; i < length; ++i) name[i] = static_cast<char>(bstr[1 + i]);
        name[length] = '\0';
    } else if (curvolumenode) {
        const char* text = reinterpret_cast<const char*>(curvolumenode->volname + 1);
        int length = 0;
        for (; length < kNameLength && text[length]; ++length) name[length] = text[length];
        name[length] = '\0';
    } else {
        *res2 = ERROR_DEVICE_NOT_MOUNTED;
        return;
    }
    // This is also where the directory walk begins: ActExamineNext uses fib_DiskKey as the index
    // of the next table entry to look at.
    fib->fib_DiskKey = 0;
    fib->fib_DirEntryType = ST_ROOT;
    fib->fib_EntryType = ST_ROOT;
    SetFibText(fib->fib_FileName, name, sizeof fib->fib_FileName);
    ClearFibAttributes(fib);
    fib->fib_Size = 0;
    fib->fib_NumBlocks = 0;
    *res1 = DOSTRUE;
}

void ExamineSpecial(LONG key, FileInfoBlock* fib, SIPTR* res1, SIPTR* res2) {
    ULONG size;
    if (key == kKeyListing) {
        SetFibText(fib->fib_FileName, "$", sizeof fib->fib_FileName);
        size = ListingSize(curvolumenode);
    } else if (key == kKeyImage || key == kKeyOptimize) {
        // The upper half of the key selects the table row: a key with 2 there takes row 0, one
        // with 3 takes row 1. The test above admits just two keys, which keeps other values from
        // being used as an index.
        const SpecialFile& special = specialfiles[(key >> 16) - 2];
        SetFibText(fib->fib_FileName, special.name, sizeof fib->fib_FileName);
        size = special.size;
    } else {
        *res2 = ERROR_OBJECT_NOT_FOUND;
        return;
    }
    fib->fib_Size = static_cast<LONG>(size);
    fib->fib_NumBlocks = static_cast<LONG>(BlocksForSize(size));
    *res1 = DOSTRUE;
}

// The file is found by its first block; deleted entries with the same
// first block are passed over by getfileinfo.
void ExamineFile(LONG key, FileInfoBlock* fib, SIPTR* res1, SIPTR* res2) {
    // A file's key holds the track of its first block in bits 8 to 15 and the sector in the low
    // byte: 0x1101 is track 17, sector 1.
    UBYTE track = static_cast<UBYTE>(key >> 8);
    UBYTE sector = static_cast<UBYTE>(key);
    for (LONG i = 0; i < dirsize; ++i) {
        const UBYTE* entry = DirEntry(i);
        if (entry[kEntryTrack] != track || entry[kEntrySector] != sector) continue;
        FileState found{};
        if (!getfileinfo(static_cast<UBYTE>(i), &found)) continue;
        SetEntryName(fib, entry);
        fib->fib_Size = static_cast<LONG>(found.size);
        fib->fib_NumBlocks = found.blocks;
        *res1 = DOSTRUE;
        return;
    }
    *res2 = ERROR_OBJECT_NOT_FOUND;
}

void Examine(BPTR lockptr, FileInfoBlock* fib, SIPTR* res1, SIPTR* res2) {
    const FileLock* lock = lockptr ? LockAt(lockptr) : nullptr;
    if (!lock || lock->fl_Key == kKeyRoot) {
        ExamineRoot(lock, fib, res1, res2);
        return;
    }
    // These fields are filled before the volume is checked, so they are set even when the examine
    // fails. ExamineSpecial and ExamineFile then add just the name, size and block count.
    fib->fib_DiskKey = 0;
    fib->fib_DirEntryType = ST_FILE;
    fib->fib_EntryType = ST_FILE;
    ClearFibAttributes(fib);
    if (!OnMountedVolume(lock)) {
        *res2 = ERROR_DEVICE_NOT_MOUNTED;
        return;
    }
    // Bits under kKeyKindMask mark the special files, whose keys are no block position and must
    // not reach the search by first block.
    if (lock->fl_Key & kKeyKindMask) {
        ExamineSpecial(lock->fl_Key, fib, res1, res2);
    } else {
        ExamineFile(lock->fl_Key, fib, res1, res2);
    }
}

void CopyLock(BPTR lockptr, SIPTR* res1, SIPTR* res2) {
    // A zero lock is copied as a new shared lock on the root, provided a volume is present.
    LONG key = kKeyRoot;
    if (lockptr) {
        const FileLock* lock = LockAt(lockptr);
        // An exclusive lock cannot be shared, so it is refused. This is tested before the volume,
        // so an exclusive lock of an absent volume also answers "in use".
        if (lock->fl_Access == EXCLUSIVE_LOCK) {
            *res2 = ERROR_OBJECT_IN_USE;
            return;
        }
        if (!OnMountedVolume(lock)) {
            *res2 = ERROR_DEVICE_NOT_MOUNTED;
            return;
        }
        key = lock->fl_Key;
    } else if (!curvolumenode) {
        *res2 = ERROR_NO_DISK;
        return;
    }
    *res1 = makelock(key, SHARED_LOCK);
    if (!*res1) *res2 = ERROR_NO_FREE_STORE;
}

// The directory has one level, so any lock but the root's has the root as its parent. For a zero
// lock both results stay as the caller passed them in.
void ParentOf(BPTR lockptr, SIPTR* res1, SIPTR* res2) {
    if (!lockptr) return;
    const FileLock* lock = LockAt(lockptr);
    if (!OnMountedVolume(lock)) {
        *res2 = ERROR_DEVICE_NOT_MOUNTED;
        return;
    }
    if (lock->fl_Key == kKeyRoot) return;  // the root has no parent
    *res1 = makelock(kKeyRoot, SHARED_LOCK);
    if (!*res1) *res2 = ERROR_NO_FREE_STORE;
}

// A zero lock stands for the root of the mounted volume.
bool NamesMountedRoot(const FileLock* lock) { return OnMountedVolume(lock) && lock->fl_Key == kKeyRoot; }

}  // namespace

// A zero lock passes even when no volume is mounted, so callers must test curvolumenode
// themselves. Other locks are looked up with heldlock before a field is read, and only a root lock
// counts as a directory.
LONG CheckDirLock(BPTR lockptr) {
    if (!lockptr) return 0;
    const FileLock* lock = heldlock(lockptr);
    if (!lock || !OnMountedVolume(lock)) return ERROR_DEVICE_NOT_MOUNTED;
    if (lock->fl_Key != kKeyRoot) return ERROR_OBJECT_WRONG_TYPE;
    return 0;
}

void ActLocateObject(DosPacket* packet, SIPTR* res1, SIPTR* res2) {
    LONG error = CheckDirLock(packet->dp_Arg1);
    if (error) {
        *res2 = error;
        return;
    }
    if (!curvolumenode) {
        *res2 = NoVolumeError();
        return;
    }
    // findobject needs a record to fill; a plain lock has no use for it, so it is dropped on
    // return.
    FileState scratch{};
    *res1 = findobject(&error, packet->dp_Arg2, static_cast<LONG>(packet->dp_Arg3), &scratch, 1);
    *res2 = error;
    MotorOff();
}

void ActFreeLock(DosPacket* packet, SIPTR* res1, SIPTR* res2) {
    FileLock* lock = heldlock(packet->dp_Arg1);
    if (lock && LockOfOpenFile(lock)) {
        // An open file still works through it; ACTION_END frees it.
        *res2 = ERROR_OBJECT_IN_USE;
        return;
    }
    // A lock that heldlock does not find is not freed, yet the packet still succeeds.
    if (lock) freelock(lock);
    MotorOff();
    *res1 = DOSTRUE;
    *res2 = 0;
}

void ActCopyDir(DosPacket* packet, SIPTR* res1, SIPTR* res2) {
    if (KnownLock(packet->dp_Arg1, res2)) CopyLock(packet->dp_Arg1, res1, res2);
}

void ActCopyDirFH(DosPacket* packet, SIPTR* res1, SIPTR* res2) {
    BPTR lock;
    // KnownLock is not needed here: the lock comes from the handler's own record of the open file,
    // not from the packet.
    if (HandleLock(packet->dp_Arg1, &lock, res2)) CopyLock(lock, res1, res2);
}

void ActParent(DosPacket* packet, SIPTR* res1, SIPTR* res2) {
    if (KnownLock(packet->dp_Arg1, res2)) ParentOf(packet->dp_Arg1, res1, res2);
}

void ActParentFH(DosPacket* packet, SIPTR* res1, SIPTR* res2) {
    BPTR lock;
    if (HandleLock(packet->dp_Arg1, &lock, res2)) ParentOf(lock, res1, res2);
}

void ActSameLock(DosPacket* packet, SIPTR* res1, SIPTR* res2) {
    *res2 = 0;
    BPTR first = packet->dp_Arg1;
    BPTR second = packet->dp_Arg2;
    // Equal values are the same lock without being looked up, which also covers two zero locks.
    if (first == second) {
        *res1 = DOSTRUE;
        return;
    }
    if (!KnownLock(first, res2) || !KnownLock(second, res2)) {
        *res1 = DOSFALSE;
        return;
    }
    // With one zero lock, the other matches only if it is a root lock of the mounted volume. Past
    // this point both are non-zero and can be followed.
    if (!first || !second) {
        *res1 = NamesMountedRoot(LockAt(first ? first : second)) ? DOSTRUE : DOSFALSE;
        return;
    }
    const FileLock* a = LockAt(first);
    const FileLock* b = LockAt(second);
    *res1 = (a->fl_Volume == b->fl_Volume && a->fl_Key == b->fl_Key) ? DOSTRUE : DOSFALSE;
}

void ActExamineObject(DosPacket* packet, SIPTR* res1, SIPTR* res2) {
    FileInfoBlock* fib = FibOf(packet, res2);
    if (fib && KnownLock(packet->dp_Arg1, res2)) Examine(packet->dp_Arg1, fib, res1, res2);
}

void ActExamineFH(DosPacket* packet, SIPTR* res1, SIPTR* res2) {
    FileInfoBlock* fib = FibOf(packet, res2);
    BPTR lock;
    if (!fib || !HandleLock(packet->dp_Arg1, &lock, res2)) return;
    Examine(lock, fib, res1, res2);
    // A "$" handle reads its own copy of the text, as it was at the open.
    const FileState* filestate = OpenFile(packet->dp_Arg1);
    // A zero handle examines the root and has no record, hence the null test. For a listing, the
    // size Examine took from the volume's current text is replaced by that of the handle's copy.
    if (*res1 == DOSTRUE && filestate && filestate->listing) {
        fib->fib_Size = static_cast<LONG>(filestate->size);
        fib->fib_NumBlocks = static_cast<LONG>(BlocksForSize(filestate->size));
    }
}

void ActExamineNext(DosPacket* packet, SIPTR* res1, SIPTR* res2) {
    FileInfoBlock* fib = FibOf(packet, res2);
    if (!fib) return;
    LONG error = CheckDirLock(packet->dp_Arg1);
    if (error) {
        *res2 = error;
        return;
    }
    fib->fib_DirEntryType = ST_FILE;
    fib->fib_EntryType = ST_FILE;
    *res2 = ERROR_NO_MORE_ENTRIES;
    // Without a volume the table still holds the last disk's entries; a
    // negative key did not come from an examine of the root.
    if (curvolumenode && fib->fib_DiskKey >= 0) {
        // fib_DiskKey carries the walk from one packet to the next, and the handler keeps no state
        // for it. The caller must pass the same block back unchanged.
        while (fib->fib_DiskKey < dirsize) {
            LONG index = fib->fib_DiskKey;
            // The index moves on before the entry is tried, so a skipped entry is not met again.
            // With key 3, entry 3 skipped and entry 4 good, the answer is entry 4 and the key is
            // left at 5.
            fib->fib_DiskKey = index + 1;
            FileState found{};
            if (!getfileinfo(static_cast<UBYTE>(index), &found)) continue;
            SetEntryName(fib, DirEntry(index));
            fib->fib_Size = static_cast<LONG>(found.size);
            fib->fib_NumBlocks = found.blocks;
            *res1 = DOSTRUE;
            return;
        }
    }
    // Reached when the walk ends or could not start; a found entry returns above without this
    // call, as more packets of the same walk may follow.
    MotorOff();
}

}  // namespace ombrel
