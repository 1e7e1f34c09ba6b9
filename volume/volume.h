// What a mounted disk is to DOS: the directory table and its delayed
// write-back, the "$" listing text, the volume lifecycle, locks and name
// resolution.
#pragma once

#include "blockstore/blockstore.h"
#include "format/format.h"
#include "platform/devices.h"
#include "platform/dos.h"
#include "platform/exec.h"

namespace ombrel {

// ---- Directory table and write-back ----------------------------------------------

extern UBYTE directory[kDirEntries * kEntrySize];  // the directory in memory
extern LONG dirsize;              // entries in use, 0..144
extern MsgPort* timerport;        // reply port of UDStimer
// UDStimer, the one-second write-back delay: blockstore/blockstore.h
extern LONG timeropen;            // timer.device is open

inline UBYTE* DirEntry(int index) { return directory + index * kEntrySize; }

// Read the directory chain from 18/1 into the table; 0 when a sector
// cannot be fetched (the table then holds what was read).
WORD ReadDirectory();
void OptimizeDirectory();
void StartUDSTimer();
void StopUDSTimer();
void UpdateDiskStructure();
// Write pending directory and BAM changes now (shutdown, inhibit, before a
// raw image write); nothing when no write-back is due.
void FlushDiskStructure();
// The last write-back did not get the whole directory and BAM onto the
// disk; the next flush tries again.
bool WriteBackOwed();
// "$opt": pending changes and the compaction go to the disk at once.
void CompactDirectory();
// A block for a file near track/sector, as AllocBlock gives it; when only
// blocks freed since the last write-back are left, the write-back runs
// first. 0 when the disk is full.
UWORD AllocFileBlock(UBYTE track, UBYTE sector);
// Before a block on the disk is linked to the new block track/sector: the
// BAM on the disk is made to mark it used (with the `ahead` blocks the
// allocator would give next), unless it already does. False when the disk
// did not take the BAM: the link must not be written.
bool ClaimOnDisk(UBYTE track, UBYTE sector, LONG ahead);
// The BAM on the disk takes what the one in memory holds now (a new disk
// name, say) with the allocations made since the last write-back, but none
// of the frees: those wait for the directory. False when the disk did not
// take it.
bool WriteBamAhead();
// Write-backs begun and directory reads so far (set by WriteBack and
// ReadDirectory). Entries of the table reach directory sectors on the disk
// only through a write-back (a raw image write flushes first and reads the
// directory again after), so an entry appended since it last moved is on no
// disk, and nothing there leads to its file's blocks.
extern ULONG direpoch;
struct FileState;
// The file's entry may be in a directory sector on the disk: false only
// for a file this handle created (NoteNewEntry, with direpoch as it was
// when its entry was appended) while no write-back has begun since.
bool EntryMayBeOnDisk(const FileState* filestate);
void NoteNewEntry(FileState* filestate, ULONG epoch);
// A handle that goes away: it is no longer among those NoteNewEntry keeps.
void ForgetNewEntry(FileState* filestate);
// Track 18 sectors that the directory may occupy: this disk's directory
// chain as read or last written. Other used sectors of track 18 are kept.
extern ULONG dirsectors;  // bit s set: sector s of track 18 holds our directory
// 0 when a directory of `entries` entries can be written back to track 18
// without touching sectors that other files hold there, else
// ERROR_DISK_FULL. Creation asks with dirsize + 1 before it appends.
WORD DirectoryHasRoomFor(LONG entries);
// What the disk in the drive holds in its BAM and directory chain, as this
// handler last read or wrote them, folded into 64 bits: a disk is the
// volume it was only when this is unchanged. False when the disk may hold
// something else (a write of them failed, the medium lost writes, a sector
// of them could not be read).
bool DiskDigest(uint64_t* digest);
// The directory's sectors, wherever they are: the chain laid out now and
// the one the disk was read with (kDirSectors * 2 at most); answers how many.
int DirectoryBlocks(UWORD* sectors);
// The BAM block and this disk's directory sectors (off track 18 too): a damaged chain may run
// into them, but no file writes or frees them.
bool IsSystemBlock(UBYTE track, UBYTE sector);
// Whether the chain that starts at this block runs into one of them.
bool ChainHoldsSystemBlock(UBYTE track, UBYTE sector);

// ---- Names of the table -------------------------------------------------------------

// The name index follows the name bytes of slots first..first+count-1 of
// the table (every slot from 0 to kDirEntries when the range covers them):
// whatever writes names into the table, or moves or replaces entries, calls
// it for the slots it changed, before the next lookup. A change of the type
// byte alone (a delete) or of dirsize moves nothing.
void IndexEntries(int first, int count);
// The first slot after `after` and below dirsize whose name Stricmp takes
// for `name` (-1 to start), in directory order whether or not it holds a
// file; -1 when none is left. What a walk over the table would find.
LONG NextEntryNamed(const char* name, LONG after);
// The index is whole and names every slot by its bytes in the table now
// (for checks).
bool NameIndexHolds();

// ---- Ownership of blocks ----------------------------------------------------------

// Fills ownedblocks from the ownership map of the directory in memory, once
// per directory read: before the first allocation on a disk.
void MapOwnedBlocks();
// The directory was read afresh: the map is taken again when next needed.
void ForgetOwnedBlocks();
// Blocks an entry owns, collected before a change that may give them back.
struct BlockList {
    UWORD blocks[kBlocks];  // track << 8 | sector
    int count;
};
// Every block of the entry's structures: its chain, side sectors, GEOS
// info block, index and records.
void CollectEntryBlocks(const UBYTE* entry, BlockList* list);
// The blocks of the entry's own chain after its first one.
void CollectChainTail(const UBYTE* entry, BlockList* list);
// After the change: the map is taken again, and each listed block that no
// entry owns now goes back to the allocation map. Where a chain could not
// be followed, every block the BAM marks used counts as owned and stays.
void FreeUnowned(const BlockList& list);
// A relative or GEOS VLIR file: packets that write, truncate or extend it
// would break its side sectors or its index.
bool HasFixedStructure(const UBYTE* entry);
// Blocks the entry owns besides its chain that a write leaves as they are
// (a GEOS file's info block): its block count counts them too.
UWORD BlocksBeyondChain(const UBYTE* entry);

// ---- Volumes ------------------------------------------------------------------------

// What the "$" text of a volume is made from, as it stood when the text
// last had to stand for the disk: the text itself is put together only
// when "$" is opened or examined.
struct ListingSource {
    UBYTE entries[kDirEntries * kEntrySize];  // the first `entrycount` entries of the table
    LONG entrycount;        // dirsize then
    LONG freeblocks;        // FreeBlocks() then
    char id[6];             // disk ID and DOS type, as the header shows them
    char name[256];         // the volume's name (the text of its BSTR)
};

struct VolumeNode {
    Node node;              // link in volumelist
    DosList* doslist;       // the volume's DOS list entry
    FileLock* locklist;     // newest lock of the chain (fl_Link to older), or NULL
    UBYTE* volname;         // the BSTR of dol_Name: length byte, characters, NUL
    ULONG listsize;         // length of listing without its NUL (once made)
    char listing[4380];     // the "$" text (once made: see ListingText)
    UBYTE listingdue;       // listing is still to be made from listingsource
    ListingSource listingsource;  // what the "$" text is made from
    UBYTE diskid[2];        // BAM bytes 162-163 of its disk: with the name, what a disk is known by
    UBYTE diskname[kNameLength];  // BAM bytes 144-159 its disk holds (as last read or written)
    UBYTE digestknown;      // digest holds: the handler knew what the disk held when it left
    uint64_t digest;        // DiskDigest of its disk when it left the drive
    UBYTE retired;          // its disk was formatted, replaced or found changed: no disk is taken for it again
};

extern List volumelist;             // every known VolumeNode
extern VolumeNode* curvolumenode;   // the volume of the disk in the drive, or NULL
// curdoslist, its DOS list entry: blockstore/blockstore.h
extern LONG disk_inserted;          // a disk is in the drive
extern BYTE diskchgintbit;          // signal of the change interrupt, -1 if none
extern Interrupt changeint;         // the change interrupt given to the device
extern IOExtTD* changereq;          // the request that carries it

LONG InitVolumeSS();
void QuitVolumeSS();
void DoDiskInsert();
void DoDiskRemove();
void SendEvent(WORD inserted);
// A format is about to give the disk in the drive the name and ID of this
// BAM: volumes known by them no longer stand for that disk, so their locks
// and files never reach it.
void RetireVolumesLike(const UBYTE* newbam);
// The volume of this DOS list entry was formatted over (or its disk was
// replaced or came back changed) and never returns.
bool VolumeRetired(BPTR volume);
// The disk in the drive was replaced through a raw image write: its volume
// no longer stands for it, and the next insertion makes a new one.
void RetireCurrentVolume();
// The device reports no disk in the drive (TD_CHANGESTATE).
UWORD DriveIsEmpty();
ULONG DiskChangeInt(APTR data);

// ---- Listing ----------------------------------------------------------------------------

// The "$" text of the volume stands from now on for its table, BAM and name
// as they are now. What it is made from is kept; the text is made when
// first asked for (ListingSize, ListingText).
void MakeListing(VolumeNode* node);
// The "$" text as of the last MakeListing, made now if it is not yet.
ULONG ListingSize(VolumeNode* node);
const char* ListingText(VolumeNode* node);

// ---- Locks and name resolution --------------------------------------------------------------

constexpr LONG kKeyRoot = 0;
constexpr LONG kKeyListing = 0x10000;  // "$"
constexpr LONG kKeyImage = 0x20000;    // "$d64"
constexpr LONG kKeyOptimize = 0x30000; // "$opt"
constexpr LONG kKeyLost = 0x40000;     // the lock of a handle whose created file went: names nothing
constexpr LONG kKeyKindMask = 0xF0000;
constexpr UBYTE kNoDirIndex = 0xFF;

struct FileState {
    BPTR lock;          // the lock on the object
    ULONG size;         // current length in bytes
    ULONG origsize;     // length at the lookup
    ULONG pos;          // byte position, 0..size
    UBYTE track;        // the block holding the byte at pos
    UBYTE sector;
    UBYTE offset;       // data bytes of the current block before pos; 254: used up
    UBYTE firsttrack;   // the file's first block
    UBYTE firstsector;
    UBYTE dirindex;     // entry index at the lookup; 0xFF for a special file
    UWORD blocks;       // blocks in the chain
    UWORD imagewritten; // a raw image write went through this handle
    UWORD imagereplaced; // ...and changed more than names and kinds of entries: the disk is another
    UWORD olddisk;      // open when a raw image write replaced the disk: it reaches that disk no more
    UWORD bamchanged;   // blocks were allocated or freed through this handle
    UWORD datawritten;  // bytes were written into the file's blocks through this handle
    UWORD fixedform;    // a relative or GEOS VLIR file (HasFixedStructure): no write goes through
    ULONG newentry;     // direpoch + 1 when this open created the file (NoteNewEntry), else 0
    UWORD entrylost;    // the disk was taken in afresh before a write-back wrote the entry it created
    FileState* nextnew; // the next handle whose created entry no write-back has written (volume), or NULL
    char* listing;      // "$" opened: its text as of the open, this handle's own
    FileState* nextopen;  // the next open file of openfiles (packets), or NULL
};

// Every open file's FileState, newest first (linked by nextopen): set by
// the opens, ACTION_END and the shutdown. A file handle's fh_Arg1 is only
// followed when it is one of these.
extern FileState* openfiles;

extern char namebuf[17];  // name part of the last name resolved

// 0 when the disk in the drive may be changed, else the error of a packet
// that would change it: 214 for a protected disk, 296 once the medium lost
// writes (every change after that would be told done and then be lost).
LONG WriteRefusal();

UWORD getfileinfo(UBYTE index, FileState* filestate);
BPTR findobject(LONG* error, BSTR name, LONG access, FileState* filestate, WORD rootallowed);
// The lock on the file of entry index, as findobject gives it for a name
// that leads there: 0 with ERROR_OBJECT_NOT_FOUND when the entry holds no
// file, ERROR_BLOCK_UNAVAILABLE when its chain could not be read, or
// ERROR_OBJECT_IN_USE.
BPTR lockentry(LONG* error, UBYTE index, LONG access, FileState* filestate);
// "$", "$d64" or "$opt" in any letter case: names that always mean the
// special files, never a file of the directory.
bool IsSpecialName(const char* name);
UWORD lockable(UBYTE track, UBYTE sector, LONG access);
BPTR makelock(LONG key, LONG access);
void freelock(FileLock* lock);
// The lock when it is one the handler holds (on a known volume's lock
// chain), else NULL: clients may send locks they freed or never had.
FileLock* heldlock(BPTR lock);
char* strchr(const char* text, int c);
char* strrchr(const char* text, int c);

}  // namespace ombrel
