// Packets that change the disk's structure or the handler's hold on the
// drive: delete, rename, relabel, format, inhibit and flush.
#include <cstring>

#include "blockstore/blockstore.h"
#include "packets/packets.h"
#include "volume/volume.h"

namespace ombrel {

namespace {

constexpr int kMaxNameChars = 255;

// A release of the inhibition is taking the disk in (ACTION_INHIBIT sets
// and clears it). Packets served while the insertion waits for DOS still
// meet the inhibit gate, but a format there would write a fresh BAM under
// the directory being taken in, and an inhibit there must not be undone by
// the release it interrupted.
bool releasing = false;
// An inhibit arrived while releasing: once the disk is in, it is taken away
// again (a removal queued behind the insertion), so the handler ends
// inhibited as that caller was told.
bool inhibitagain = false;

FileLock* LockAt(BPTR lock) { return static_cast<FileLock*>(BADDR(lock)); }

// The characters of a BSTR, NUL-terminated; empty for none.
void TakeBString(BSTR name, char* text) {
    text[0] = '\0';
    if (!name) return;
    const UBYTE* bytes = static_cast<const UBYTE*>(BADDR(name));
    int length = bytes[0];
    std::memcpy(text, bytes + 1, length);
    text[length] = '\0';
}

void CutName(char* text) {
    if (std::strlen(text) > kNameLength) text[kNameLength] = '\0';
}

// DOS cannot name a volume with nothing, or with a ':' or '/' in it.
bool AcceptableVolumeName(const char* name) {
    return name[0] && !ombrel::strchr(name, ':') && !ombrel::strchr(name, '/');
}

// The volume name of a packet, cut to what the disk holds. False when DOS
// could not take it, as given or as the disk will give it back.
bool TakeVolumeName(BSTR given, char* name) {
    TakeBString(given, name);
    if (!AcceptableVolumeName(name)) return false;
    CutName(name);
    UBYTE field[kNameLength];
    asciito64(field, name, kNameLength);
    char readback[kNameLength + 1];
    copy64name(readback, field, kNameLength);
    return AcceptableVolumeName(readback);
}

LONG VolumeForChange() {
    if (!curvolumenode) return disk_inserted ? ERROR_NOT_A_DOS_DISK : ERROR_NO_DISK;
    return WriteRefusal();
}

void DeleteObject(DosPacket* packet, SIPTR* res1, SIPTR* res2) {
    LONG error = VolumeForChange();
    if (error) {
        *res2 = error;
        return;
    }
    FileState scratch{};
    BPTR lock = findobject(&error, packet->dp_Arg2, EXCLUSIVE_LOCK, &scratch, 0);
    if (!lock) {
        *res2 = error;
        return;
    }
    // The exclusive lock only proved that nobody holds the object.
    freelock(LockAt(lock));
    // Special files, and damaged files whose chain runs into the BAM or the
    // directory: freeing those blocks would hand them to the next file.
    if (scratch.dirindex == kNoDirIndex || ChainHoldsSystemBlock(scratch.track, scratch.sector)) {
        *res2 = ERROR_DELETE_PROTECTED;
        return;
    }
    // Everything the file owns goes back, side sectors and GEOS structures
    // included, but not what another entry still reaches: an alias, an exact
    // copy of the entry, a chain that joins this one.
    static BlockList owned;
    CollectEntryBlocks(DirEntry(scratch.dirindex), &owned);
    DirEntry(scratch.dirindex)[kEntryType] = 0;
    FreeUnowned(owned);
    StartUDSTimer();
    *res1 = DOSTRUE;
}

// The new name proper: after the first ':' of the name given; 0 when there
// is none to give.
const char* NewNameProper(BSTR name, char* text) {
    if (!name) return nullptr;
    TakeBString(name, text);
    if (ombrel::strchr(text, '/')) return nullptr;
    const char* colon = ombrel::strchr(text, ':');
    const char* proper = colon ? colon + 1 : text;
    // A name of fill bytes only would hide the file from every lookup.
    return proper[0] ? proper : nullptr;
}

// Rename the volume's DOS entry, serving packets while DOS is busy. False
// when the disk was taken in afresh meanwhile (a volume forgotten and a new
// one made in the wait may have been given the old one's memory again, so
// the cache generation tells) or renamed by another packet.
bool RenameDosEntry(VolumeNode* node, char* newname) {
    DosList* entry = node->doslist;
    ULONG taken = generation;
    UBYTE before[kNameLength];
    std::memcpy(before, bam + kBamName, kNameLength);
    while (!IDOS->NonBlockingModifyDosEntry(entry, NBM_RENAMEDOSENTRY, newname, nullptr)) {
        DoPackets(0);
        if (generation != taken || curvolumenode != node || curdoslist != entry) return false;
        if (!bam || std::memcmp(bam + kBamName, before, kNameLength) != 0) return false;
    }
    return true;
}

// Why a block of the format did not reach the disk.
LONG FormatWriteError() { return DriveIsEmpty() ? ERROR_NO_DISK : ERROR_BLOCK_UNAVAILABLE; }

// False when changes already answered could not be written: the volume
// stays, they stay owed (the write-back tries again), and the caller is
// told, since whoever inhibits means to write the disk behind our back and
// the release reads it afresh.
bool Inhibit() {
    // Changes still waiting for the write-back go to the disk before
    // the volume is taken away.
    FlushDiskStructure();
    if (WriteBackOwed()) return false;
    inhibited = 1;
    StopUDSTimer();
    MotorOff();
    DoDiskRemove();
    return true;
}

}  // namespace

void ActDeleteObject(DosPacket* packet, SIPTR* res1, SIPTR* res2) {
    LONG error = CheckDirLock(packet->dp_Arg1);
    if (error) {
        *res2 = error;
        return;
    }
    DeleteObject(packet, res1, res2);
    MotorOff();
}

void ActRenameObject(DosPacket* packet, SIPTR* res1, SIPTR* res2) {
    LONG error = CheckDirLock(packet->dp_Arg1);
    if (!error) error = CheckDirLock(packet->dp_Arg3);
    if (!error) error = VolumeForChange();
    if (error) {
        *res2 = error;
        return;
    }
    FileState scratch{};
    BPTR lock = findobject(&error, packet->dp_Arg2, SHARED_LOCK, &scratch, 0);
    if (!lock) {
        *res2 = error;
        return;
    }
    freelock(LockAt(lock));
    if (scratch.dirindex == kNoDirIndex) {
        *res2 = ERROR_OBJECT_NOT_FOUND;
        return;
    }
    char text[kMaxNameChars + 1];
    const char* proper = NewNameProper(packet->dp_Arg4, text);
    if (!proper) {
        *res2 = ERROR_INVALID_COMPONENT_NAME;
        return;
    }
    size_t length = std::strlen(proper);
    if (length > size_t(kNameLength)) length = kNameLength;
    std::memcpy(namebuf, proper, length);
    namebuf[length] = '\0';
    if (!keeps64name(namebuf, kNameLength)) {
        // The file would vanish from every lookup under its new name.
        *res2 = ERROR_INVALID_COMPONENT_NAME;
        return;
    }
    if (IsSpecialName(namebuf)) {
        // The name means a special file; the file would be reached by none.
        *res2 = ERROR_OBJECT_EXISTS;
        return;
    }
    asciito64(DirEntry(scratch.dirindex) + kEntryName, namebuf, kNameLength);
    IndexEntries(scratch.dirindex, 1);
    StartUDSTimer();
    *res1 = DOSTRUE;
}

void ActRenameDisk(DosPacket* packet, SIPTR* res1, SIPTR* res2) {
    if (!curvolumenode) {
        *res2 = disk_inserted ? ERROR_NOT_A_DOS_DISK : ERROR_NO_DISK;
        return;
    }
    if (LONG refusal = WriteRefusal()) {
        *res2 = refusal;
        return;
    }
    char name[kMaxNameChars + 1];
    if (!TakeVolumeName(packet->dp_Arg1, name)) {
        *res2 = ERROR_INVALID_COMPONENT_NAME;
        return;
    }
    UBYTE field[kNameLength];
    char newname[kNameLength + 1];
    asciito64(field, name, kNameLength);
    copy64name(newname, field, kNameLength);
    VolumeNode* node = curvolumenode;
    if (!RenameDosEntry(node, newname)) {
        *res2 = ERROR_DEVICE_NOT_MOUNTED;
        return;
    }
    // The BAM takes the name only once DOS has it: a packet served during
    // the wait may write the BAM out (an inhibit does), and a relabel that
    // gives up must not leave the disk renamed.
    std::memcpy(bam + kBamName, field, kNameLength);
    node->volname = static_cast<UBYTE*>(BADDR(node->doslist->dol_Name));
    // The disk takes the name at once: a disk that left before a delayed
    // write-back would come back under its old name, another disk than the
    // volume DOS now calls by the new one. Should the disk refuse it, the
    // write-back tries again.
    WriteBamAhead();
    SendEvent(1);
    StartUDSTimer();
    *res1 = DOSTRUE;
}

void ActFormat(DosPacket* packet, SIPTR* res1, SIPTR* res2) {
    if (!inhibited || releasing) {
        *res2 = ERROR_OBJECT_IN_USE;
        return;
    }
    char name[kMaxNameChars + 1];
    if (!TakeVolumeName(packet->dp_Arg1, name)) {
        *res2 = ERROR_INVALID_COMPONENT_NAME;
        return;
    }
    ResetDisk();
    if (hardwprot) {
        *res2 = ERROR_DISK_WRITE_PROTECTED;
        return;
    }
    asciito64(formatbam + kBamName, name, kNameLength);
    // The name and ID the disk has now: once its directory is gone, so is
    // the volume it was, and handles still open on it must not go on.
    UBYTE was[kBlockSize];
    const UBYTE* old = getblock_ts(kDirTrack, 0);
    if (old) std::memcpy(was, old, kBlockSize);
    // The empty directory goes first: should the BAM not follow, the disk
    // keeps its old BAM over no files (blocks in use that nothing owns)
    // rather than a fresh one that frees the blocks of the old files.
    UBYTE emptydir[kBlockSize] = {};
    emptydir[kLinkSector] = 0xFF;
    putblock_ts(kDirTrack, 1, emptydir);
    if (!Stored(kDirTrack, 1)) {
        // Nothing reached the disk: it is still the volume it was, even
        // when that volume has the name and ID asked for.
        *res2 = FormatWriteError();
        return;
    }
    // Before the BAM: a disk half formatted is neither the old one nor
    // any other disk known by the new name and ID.
    if (old) RetireVolumesLike(was);
    RetireVolumesLike(formatbam);
    // The empty directory is made durable before the BAM goes: the two lie
    // in one page of the image but in different sectors of the medium under
    // it, and a power loss may keep either sector alone.
    UpdateDisk();
    putblock_ts(kDirTrack, 0, formatbam);
    if (!Stored(kDirTrack, 0)) {
        *res2 = FormatWriteError();
        return;
    }
    *res1 = DOSTRUE;
}

void ActInhibit(DosPacket* packet, SIPTR* res1, SIPTR* res2) {
    LONG request = static_cast<LONG>(packet->dp_Arg1);
    if (request == DOSTRUE && releasing) {
        inhibitagain = true;
        DoDiskRemove();  // runs once the insertion under way is done
    } else if (request == DOSTRUE && !inhibited) {
        if (!Inhibit()) {
            *res1 = DOSFALSE;
            *res2 = ERROR_BLOCK_UNAVAILABLE;
            return;
        }
    } else if (request != DOSTRUE && releasing) {
        // The release under way holds after all, but the inhibit between
        // may have let its caller write the disk: the volume read before
        // it goes, and the disk is taken in afresh behind it.
        inhibitagain = false;
        DoDiskInsert();
    } else if (request != DOSTRUE && inhibited) {
        releasing = true;
        inhibitagain = false;
        DoDiskInsert();
        releasing = false;
        // The disk was just taken in: nothing is owed yet, so the inhibit
        // asked for meanwhile holds (should it not, the handler is free).
        bool again = inhibitagain;
        inhibitagain = false;
        if (!again || !Inhibit()) inhibited = 0;
    }
    *res1 = DOSTRUE;
    *res2 = 0;
}

// The changes still waiting for the write-back go to the disk now, and
// what the drive took is made durable, so that a caller about to read the
// disk behind us, or to end, need not shut us down for it. A disk that
// refused any of it fails the packet: the changes stay owed and the
// write-back tries again, as after the delay.
void ActFlush(DosPacket* packet, SIPTR* res1, SIPTR* res2) {
    (void)packet;
    FlushDiskStructure();
    const bool owed = WriteBackOwed();
    const bool durable = UpdateDisk();
    if (owed || !durable) {
        *res1 = DOSFALSE;
        *res2 = ERROR_BLOCK_UNAVAILABLE;
        return;
    }
    *res1 = DOSTRUE;
    *res2 = 0;
}

}  // namespace ombrel
