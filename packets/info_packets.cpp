// Packets that need no object on the disk: the current volume, directory
// creation (there are no directories), disk information, set-file-size and
// the file-system query.
#include "blockstore/blockstore.h"
#include "packets/file_blocks.h"
#include "packets/packets.h"
#include "volume/volume.h"

namespace ombrel {

namespace {

constexpr LONG kBytesPerBlock = kDataBytes;

// The order decides the answer when several conditions hold: a mounted volume wins even while
// inhibited is set, and an inhibited drive without a volume reads as busy whether or not a disk is
// in.
LONG DiskType() {
    if (curvolumenode) return ID_CBM_DISK;
    if (inhibited) return ID_BUSY;
    if (disk_inserted) return ID_UNREADABLE_DISK;
    return ID_NO_DISK_PRESENT;
}

// With both flags set the answer is write protected; wprotected alone reports the disk as
// validating.
LONG DiskState() {
    if (hardwprot) return ID_WRITE_PROTECTED;
    if (wprotected) return ID_VALIDATING;
    return ID_VALIDATED;
}

void FillInfo(InfoData* info) {
    info->id_NumSoftErrors = numsofterrors;
    info->id_UnitNumber = LONG(fssm->fssm_Unit);
    info->id_DiskState = DiskState();
    info->id_NumBlocks = kBlocks;
    // Without a volume all blocks count as used, so a caller that subtracts used from total finds
    // no free space.
    info->id_NumBlocksUsed = curvolumenode ? LONG(UWORD(UsedBlocks())) : kBlocks;
    info->id_BytesPerBlock = kBytesPerBlock;
    info->id_DiskType = DiskType();
    // Past this point curvolumenode is followed, so it must not be null.
    if (!curvolumenode) return;
    info->id_VolumeNode = MKBADDR(curdoslist);
    info->id_InUse = curvolumenode->locklist ? DOSTRUE : 0;
}

// A packet without the InfoData it is to fill is refused rather than
// followed to address 0.
void AnswerInfo(BPTR infodata, SIPTR* res1, SIPTR* res2) {
    if (!infodata) {
        *res2 = ERROR_REQUIRED_ARG_MISSING;
        return;
    }
    FillInfo(static_cast<InfoData*>(BADDR(infodata)));
    *res1 = DOSTRUE;
}

}  // namespace

void ActCurrentVolume(DosPacket* packet, SIPTR* res1, SIPTR* res2) {
    *res2 = 0;
    // An open file answers with the volume of its own lock, which need not be the one in the
    // drive. Zero asks for the mounted volume; having none gives 0 and no error.
    if (packet->dp_Arg1) {
        const FileState* filestate = OpenFile(packet->dp_Arg1);
        if (!filestate) {
            *res2 = ERROR_DEVICE_NOT_MOUNTED;  // not a file open here
            return;
        }
        *res1 = static_cast<const FileLock*>(BADDR(filestate->lock))->fl_Volume;
    } else {
        *res1 = curvolumenode ? MKBADDR(curdoslist) : 0;
    }
}

void ActCreateDir(DosPacket* packet, SIPTR* res1, SIPTR* res2) {
    (void)packet;
    *res1 = DOSFALSE;
    *res2 = ERROR_INVALID_COMPONENT_NAME;
}

// No lock is checked, so this also answers with no disk in; the InfoData comes in the first
// argument, not the second as in ActInfo.
void ActDiskInfo(DosPacket* packet, SIPTR* res1, SIPTR* res2) { AnswerInfo(packet->dp_Arg1, res1, res2); }

void ActInfo(DosPacket* packet, SIPTR* res1, SIPTR* res2) {
    BPTR lock = packet->dp_Arg1;
    const FileLock* held = heldlock(lock);
    // A zero lock passes and describes whatever is in the drive. Any other must be held, tested
    // before fl_Volume is read, and belong to the mounted volume.
    if (lock && (!held || !curdoslist || held->fl_Volume != MKBADDR(curdoslist))) {
        *res2 = ERROR_DEVICE_NOT_MOUNTED;
        return;
    }
    AnswerInfo(packet->dp_Arg2, res1, res2);
}

void ActSetFileSize(DosPacket* packet, SIPTR* res1, SIPTR* res2) {
    (void)packet;
    *res1 = -1;
    *res2 = ERROR_ACTION_NOT_KNOWN;
}

void ActIsFileSystem(DosPacket* packet, SIPTR* res1, SIPTR* res2) {
    (void)packet;
    *res1 = DOSTRUE;
    *res2 = 0;
}

}  // namespace ombrel
