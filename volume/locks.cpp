// Locks and the resolution of names to objects: the root, the files of the
// directory and the special files "$", "$d64" and "$opt".
#include <cstring>

#include "blockstore/blockstore.h"
#include "process/process.h"
#include "platform/utility.h"
#include "volume/volume.h"

namespace ombrel {

char namebuf[17];

namespace {

constexpr int kMaxNameChars = 255;
constexpr ULONG kChainLimit = kBlocks;  // more links than blocks: a loop

FileLock* NextLock(const FileLock* lock) { return reinterpret_cast<FileLock*>(lock->fl_Link); }

bool IsFileEntry(const UBYTE* entry) {
    return entry[kEntryName] != kPetsciiFill && (entry[kEntryType] & 7) != 0;
}

BPTR LockInto(FileState* filestate, LONG key, LONG access, LONG* error) {
    BPTR lock = makelock(key, access);
    filestate->lock = lock;
    *error = lock ? 0 : ERROR_NO_FREE_STORE;
    return lock;
}

void SetSize(FileState* filestate, ULONG size) {
    filestate->size = size;
    filestate->origsize = size;
}

BPTR FindSpecial(LONG* error, LONG access, FileState* filestate) {
    filestate->dirindex = kNoDirIndex;
    *error = ERROR_OBJECT_NOT_FOUND;
    if (IUtility->Stricmp(namebuf, "$") == 0) {
        BPTR lock = LockInto(filestate, kKeyListing, access, error);
        SetSize(filestate, ListingSize(curvolumenode));
        return lock;
    }
    if (IUtility->Stricmp(namebuf, specialfiles[0].name) == 0) {
        BPTR lock = LockInto(filestate, kKeyImage, access, error);
        SetSize(filestate, kImageSize);
        return lock;
    }
    if (IUtility->Stricmp(namebuf, specialfiles[1].name) == 0) {
        if (LONG refusal = WriteRefusal()) {
            *error = refusal;
            return 0;
        }
        BPTR lock = LockInto(filestate, kKeyOptimize, access, error);
        SetSize(filestate, 0);
        CompactDirectory();
        return lock;
    }
    return 0;
}

// The name part of a name: what follows its last colon, cut to 16
// characters, into namebuf. 0 with the name refused (a "/" in it).
UWORD TakeNamePart(BSTR name) {
    if (!name) {
        namebuf[0] = '\0';
        return 1;
    }
    const UBYTE* text = static_cast<const UBYTE*>(BADDR(name));
    char buffer[kMaxNameChars + 1];
    int length = text[0];
    std::memcpy(buffer, text + 1, length);
    buffer[length] = '\0';
    if (ombrel::strchr(buffer, '/')) return 0;
    const char* colon = ombrel::strrchr(buffer, ':');
    const char* part = colon ? colon + 1 : buffer;
    int copied = 0;
    for (; copied < kNameLength && part[copied]; ++copied) namebuf[copied] = part[copied];
    namebuf[copied] = '\0';
    return 1;
}

bool IsKnown(const VolumeNode* candidate) {
    for (Node* n = volumelist.lh_Head; n->ln_Succ; n = n->ln_Succ) {
        if (n == &candidate->node) return true;
    }
    return false;
}

// Still known, with locks, and its disk still out of the drive?
bool StillAway(VolumeNode* candidate) {
    return IsKnown(candidate) && candidate->locklist && !candidate->doslist->dol_Task;
}

// Is the volume still waiting to be forgotten: known, without locks and
// without its disk? Packets served while its DOS entry was being removed
// may have brought it back or locked it again.
bool StillForgettable(VolumeNode* candidate) {
    return IsKnown(candidate) && !candidate->locklist && !candidate->doslist->dol_Task;
}

// DOS holds the chain of a volume away from the drive in dol_LockList;
// after its head lock went, it must not keep pointing at freed memory.
void RefreshAwayLockList(VolumeNode* node) {
    while (!IDOS->AttemptLockDosList(LDF_VOLUMES | LDF_WRITE)) {
        DoPackets(0);
        if (!StillAway(node)) return;
    }
    node->doslist->dol_LockList = MKBADDR(node->locklist);
    IDOS->UnLockDosList(LDF_VOLUMES | LDF_WRITE);
}

void ForgetAwayVolume(VolumeNode* node) {
    while (!IDOS->NonBlockingModifyDosEntry(node->doslist, NBM_REMDOSENTRY, nullptr, nullptr)) {
        DoPackets(0);
        if (!StillForgettable(node)) return;
    }
    IExec->Remove(&node->node);
    IDOS->FreeDosObject(DOS_DOSLIST, node->doslist);
    IExec->FreeVec(node);
    SendEvent(0);
}

}  // namespace

namespace {

// What following a chain gives: its length in bytes and blocks, or the
// error that ends the walk.
struct ChainSize {
    LONG error;
    ULONG bytes;
    UWORD blocks;
};

// ERROR_OBJECT_NOT_FOUND when the chain is broken; ERROR_BLOCK_UNAVAILABLE
// when the block store gave up on a block of it (the requester was aborted),
// which says nothing about whether the file is there.
ChainSize WalkChain(UBYTE track, UBYTE sector) {
    ULONG links = 0;
    ULONG bytes = 0;
    for (;;) {
        if (TS2Block(track, sector) < 0) return {ERROR_OBJECT_NOT_FOUND, 0, 0};  // a link off the disk
        const UBYTE* block = getblock_ts(track, sector);
        if (!block) return {ERROR_BLOCK_UNAVAILABLE, 0, 0};
        if (block[kLinkTrack] == 0) {
            // Other tools may end a chain with 0 here; that block holds no
            // data, it is not a length of -1.
            UBYTE last = block[kLinkSector] ? block[kLinkSector] : 1;
            bytes += last - 1;
            break;
        }
        bytes += kDataBytes;
        if (++links >= kChainLimit) return {ERROR_OBJECT_NOT_FOUND, 0, 0};
        track = block[kLinkTrack];
        sector = block[kLinkSector];
    }
    return {0, bytes, static_cast<UWORD>(links + 1)};
}

// What a walk from each first block gave, kept while no slot changed
// (slotchanges): a listing or a lookup takes it instead of walking the
// chain again. Only walks that transferred nothing are kept, so that taking
// one never stands in for a read, a retry or a requester.
struct KeptChain {
    uint64_t stamp;  // slotchanges at the walk, plus one (0: nothing kept)
    ChainSize size;
};
KeptChain keptchains[kBlocks];

ChainSize ChainFrom(UBYTE track, UBYTE sector) {
    const LONG first = TS2Block(track, sector);
    if (first < 0) return {ERROR_OBJECT_NOT_FOUND, 0, 0};
    KeptChain& kept = keptchains[first];
    if (kept.stamp == slotchanges + 1) return kept.size;
    const uint64_t before = slotchanges;
    ChainSize size = WalkChain(track, sector);
    if (slotchanges == before) kept = {before + 1, size};
    return size;
}

// The file of entry index into filestate: 0, or the error of its chain;
// ERROR_OBJECT_NOT_FOUND as well when the entry holds no file.
LONG FileInfo(UBYTE index, FileState* filestate) {
    if (index >= dirsize) return ERROR_OBJECT_NOT_FOUND;  // not part of the directory
    const UBYTE* entry = DirEntry(index);
    if (!IsFileEntry(entry)) return ERROR_OBJECT_NOT_FOUND;
    const ChainSize chain = ChainFrom(entry[kEntryTrack], entry[kEntrySector]);
    if (chain.error) return chain.error;
    filestate->size = chain.bytes;
    filestate->origsize = chain.bytes;
    filestate->blocks = chain.blocks;
    filestate->track = filestate->firsttrack = entry[kEntryTrack];
    filestate->sector = filestate->firstsector = entry[kEntrySector];
    filestate->dirindex = index;
    return 0;
}

}  // namespace

UWORD getfileinfo(UBYTE index, FileState* filestate) { return FileInfo(index, filestate) == 0; }

LONG WriteRefusal() {
    if (wprotected) return ERROR_DISK_WRITE_PROTECTED;
    if (mediumlost) return ERROR_BLOCK_UNAVAILABLE;
    return 0;
}

BPTR findobject(LONG* error, BSTR name, LONG access, FileState* filestate, WORD rootallowed) {
    if (!TakeNamePart(name)) {
        *error = ERROR_INVALID_COMPONENT_NAME;
        return 0;
    }
    if (namebuf[0] == '\0') {
        if (!rootallowed) {
            *error = ERROR_OBJECT_WRONG_TYPE;
            return 0;
        }
        if (access == EXCLUSIVE_LOCK) {
            *error = ERROR_OBJECT_IN_USE;
            return 0;
        }
        BPTR lock = makelock(kKeyRoot, access);
        *error = lock ? 0 : ERROR_NO_FREE_STORE;
        return lock;
    }
    // The special names come first: a disk file of such a name, written by
    // another program or on purpose, must not stand in for the listing or
    // the raw image that every reader of the disk trusts (the drive's own
    // DOS lists the directory for "$" whatever the disk holds too).
    if (IsSpecialName(namebuf)) return FindSpecial(error, access, filestate);
    *error = ERROR_OBJECT_NOT_FOUND;
    for (LONG i = NextEntryNamed(namebuf, -1); i >= 0; i = NextEntryNamed(namebuf, i)) {
        BPTR lock = lockentry(error, static_cast<UBYTE>(i), access, filestate);
        if (lock || *error != ERROR_OBJECT_NOT_FOUND) return lock;
    }
    filestate->dirindex = kNoDirIndex;
    return 0;
}

BPTR lockentry(LONG* error, UBYTE index, LONG access, FileState* filestate) {
    // A file the user gave up reading is not a missing one: passing it
    // over would let a creation put a second file of its name beside it.
    *error = FileInfo(index, filestate);
    if (*error) return 0;
    if (!lockable(filestate->track, filestate->sector, access)) {
        *error = ERROR_OBJECT_IN_USE;
        return 0;
    }
    return LockInto(filestate, filestate->track * 256 + filestate->sector, access, error);
}

bool IsSpecialName(const char* name) {
    if (name[0] != '$') return false;
    return IUtility->Stricmp(name, "$") == 0 || IUtility->Stricmp(name, specialfiles[0].name) == 0 ||
           IUtility->Stricmp(name, specialfiles[1].name) == 0;
}

UWORD lockable(UBYTE track, UBYTE sector, LONG access) {
    LONG key = track * 256 + sector;
    for (FileLock* lock = curvolumenode->locklist; lock; lock = NextLock(lock)) {
        if (lock->fl_Key != key) continue;
        if (access == EXCLUSIVE_LOCK || lock->fl_Access == EXCLUSIVE_LOCK) return 0;
    }
    return 1;
}

BPTR makelock(LONG key, LONG access) {
    if (!curvolumenode) return 0;  // locks belong to the mounted volume
    FileLock* lock = static_cast<FileLock*>(IDOS->AllocDosObject(DOS_LOCK, nullptr));
    if (!lock) return 0;
    lock->fl_Link = reinterpret_cast<BPTR>(curvolumenode->locklist);
    lock->fl_Key = key;
    lock->fl_Access = access;
    lock->fl_Port = ourport;
    lock->fl_Volume = MKBADDR(curdoslist);
    lock->fl_Reserved[0] = 0;
    lock->fl_Reserved[1] = 0;
    curvolumenode->locklist = lock;
    return MKBADDR(lock);
}

void freelock(FileLock* lock) {
    for (Node* n = volumelist.lh_Head; n->ln_Succ; n = n->ln_Succ) {
        VolumeNode* node = reinterpret_cast<VolumeNode*>(n);
        FileLock* previous = nullptr;
        for (FileLock* current = node->locklist; current; previous = current, current = NextLock(current)) {
            if (current != lock) continue;
            if (previous) {
                previous->fl_Link = current->fl_Link;
            } else {
                node->locklist = NextLock(current);
            }
            current->fl_Port = nullptr;
            IDOS->FreeDosObject(DOS_LOCK, current);
            if (node->doslist->dol_Task) return;  // its disk is in the drive
            // A volume away from the drive stays only for its locks.
            if (!node->locklist) {
                ForgetAwayVolume(node);
            } else if (!previous) {
                RefreshAwayLockList(node);
            }
            return;
        }
    }
}

FileLock* heldlock(BPTR lockptr) {
    if (!lockptr) return nullptr;
    const FileLock* wanted = static_cast<const FileLock*>(BADDR(lockptr));
    for (Node* n = volumelist.lh_Head; n->ln_Succ; n = n->ln_Succ) {
        for (FileLock* lock = reinterpret_cast<VolumeNode*>(n)->locklist; lock; lock = NextLock(lock)) {
            if (lock == wanted) return lock;
        }
    }
    return nullptr;
}

char* strchr(const char* text, int c) {
    char wanted = static_cast<char>(c);
    for (;; ++text) {
        if (*text == wanted) return const_cast<char*>(text);
        if (*text == '\0') return nullptr;
    }
}

char* strrchr(const char* text, int c) {
    char wanted = static_cast<char>(c);
    const char* found = nullptr;
    for (;; ++text) {
        if (*text == wanted) found = text;
        if (*text == '\0') return const_cast<char*>(found);
    }
}

}  // namespace ombrel
