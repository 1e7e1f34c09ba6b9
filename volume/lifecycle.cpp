// Volumes coming and going with the disks in the drive. A volume is known
// by its disk name and ID, and a disk is taken for it only when its BAM and
// directory are what the volume's disk held when it left; one that leaves
// the drive while locks are held stays in the DOS list without a handler
// until its last lock goes or it returns.
#include <cstring>

#include "blockstore/blockstore.h"
#include "process/process.h"
#include "platform/utility.h"
#include "volume/volume.h"
#include "volume/volume_internal.h"

namespace ombrel {

FileState* openfiles = nullptr;

List volumelist;
VolumeNode* curvolumenode;
LONG disk_inserted;
BYTE diskchgintbit = -1;
Interrupt changeint;
IOExtTD* changereq;

namespace {

constexpr ULONG kVolumeListWrite = LDF_VOLUMES | LDF_WRITE;  // 10
char changeintname[] = "Ombrel";

// An insertion or removal is under way. Packets served while it waits for
// the DOS list may ask for another one (ACTION_INHIBIT and its release);
// run nested, that one would work on nodes the outer one still holds, so
// such requests are queued and run in order once the outer one is done.
enum DriveChange { kInsert, kRemove };
constexpr int kMaxQueued = 8;
bool volumebusy = false;
DriveChange running;
DriveChange queued[kMaxQueued];
int queuedcount = 0;

// A request equal to the one just before it adds nothing. The requests in
// line alternate, so with the line full the last one and this one are a
// round trip that ends where the one before them ends: both are dropped,
// and the drive still ends in the state asked for last.
bool Deferred(DriveChange change) {
    if (!volumebusy) return false;
    DriveChange last = queuedcount ? queued[queuedcount - 1] : running;
    if (change == last) return true;
    if (queuedcount < kMaxQueued) {
        queued[queuedcount++] = change;
    } else {
        --queuedcount;
    }
    return true;
}

void InsertNow();
void RemoveNow();

void RunChange(DriveChange change) {
    volumebusy = true;
    running = change;
    if (change == kInsert) {
        InsertNow();
    } else {
        RemoveNow();
    }
    volumebusy = false;
}

// The line holds only requests not yet begun, so the last one in it can
// still be dropped.
void RunQueued() {
    while (queuedcount > 0) {
        DriveChange next = queued[0];
        --queuedcount;
        for (int i = 0; i < queuedcount; ++i) queued[i] = queued[i + 1];
        RunChange(next);
    }
}

// Never blocks the handler: its own packets are served between attempts,
// so whoever holds the list can finish.
void LockVolumeList() {
    while (!IDOS->AttemptLockDosList(kVolumeListWrite)) DoPackets(0);
}

void RemoveFromDosList(DosList* entry) {
    while (!IDOS->NonBlockingModifyDosEntry(entry, NBM_REMDOSENTRY, nullptr, nullptr)) DoPackets(0);
}

void ForgetNode(VolumeNode* node) {
    IExec->Remove(&node->node);
    IDOS->FreeDosObject(DOS_DOSLIST, node->doslist);
    IExec->FreeVec(node);
}

// The volume's disk bore this name and ID, as DOS tells names apart (in
// any letter case; shifted letters all read as '_'). A volume retired
// matches no disk.
bool Matches(const VolumeNode* node, const char* name, const UBYTE* id) {
    if (node->retired) return false;
    if (node->diskid[0] != id[0] || node->diskid[1] != id[1]) return false;
    char diskname[kNameLength + 1];
    copy64name(diskname, node->diskname, kNameLength);
    return IUtility->Stricmp(diskname, name) == 0;
}

// Whether the chain that starts at first still passes through block at.
bool ChainReaches(UBYTE firsttrack, UBYTE firstsector, UBYTE attrack, UBYTE atsector) {
    UBYTE track = firsttrack;
    UBYTE sector = firstsector;
    for (int steps = 0; steps < kBlocks; ++steps) {
        if (track == attrack && sector == atsector) return true;
        const UBYTE* block = getblock_ts(track, sector);
        if (!block || block[kLinkTrack] == 0) return false;
        track = block[kLinkTrack];
        sector = block[kLinkSector];
    }
    return false;
}

// The directory and BAM do not show every change made elsewhere: another
// program may have rewritten files on their own blocks, their chains now
// running through each other's. Each file of the volume still open must
// reach the block it stands in by its own chain, or its next write would
// land in another file's block.
bool OpenFilesKeepTheirBlocks(const VolumeNode* node) {
    for (const FileState* filestate = openfiles; filestate; filestate = filestate->nextopen) {
        if (filestate->dirindex == kNoDirIndex || !filestate->lock || filestate->olddisk) continue;
        if (filestate->entrylost || filestate->track == 0) continue;
        const FileLock* lock = static_cast<const FileLock*>(BADDR(filestate->lock));
        if (lock->fl_Volume != MKBADDR(node->doslist)) continue;
        if (!ChainReaches(filestate->firsttrack, filestate->firstsector, filestate->track, filestate->sector))
            return false;
    }
    return true;
}

// Many disks share a name, and every disk this handler formats carries the
// ID "YY": a disk of the name and ID is the volume's only when its BAM and
// directory are what the volume's disk held when it left, and its open
// files still find their blocks, or one disk's handles would write
// another's blocks.
VolumeNode* FindVolume(const char* name, const UBYTE* id, const uint64_t* digest) {
    if (!digest) return nullptr;
    for (Node* n = volumelist.lh_Head; n->ln_Succ; n = n->ln_Succ) {
        VolumeNode* node = reinterpret_cast<VolumeNode*>(n);
        if (!Matches(node, name, id) || !node->digestknown || node->digest != *digest) continue;
        if (OpenFilesKeepTheirBlocks(node)) return node;
    }
    return nullptr;
}

// What the disk leaving the drive holds, as far as the handler knows: the
// disk that may return as this volume.
void NoteDiskOf(VolumeNode* node) {
    node->digestknown = DiskDigest(&node->digest) ? 1 : 0;
    std::memcpy(node->diskname, diskbam + kBamName, kNameLength);
    node->diskid[0] = diskbam[kBamId];
    node->diskid[1] = diskbam[kBamId + 1];
}

void StopMotor() {
    diskreq->iotd_Req.io_Command = TD_MOTOR;
    diskreq->iotd_Req.io_Length = 0;
    diskreq->iotd_Req.io_Flags = 0;
    IExec->DoIO(reinterpret_cast<IORequest*>(diskreq));
}

// A known volume returns. The node is looked up again after every wait:
// a packet served meanwhile may have freed its last lock and forgotten it.
// Returns 0 when the volume is no longer known.
UWORD ReturnVolume(const char* name, const UBYTE* id, const uint64_t* digest) {
    for (;;) {
        VolumeNode* node = FindVolume(name, id, digest);
        if (!node) return 0;
        if (IDOS->AttemptLockDosList(kVolumeListWrite)) {
            curvolumenode = node;
            curdoslist = node->doslist;
            curdoslist->dol_Task = ourport;
            curdoslist->dol_LockList = 0;
            IDOS->UnLockDosList(kVolumeListWrite);
            // Pending changes went when it left: the listing is the disk's.
            MakeListing(node);
            SendEvent(1);
            return 1;
        }
        DoPackets(0);
    }
}

void NewVolume(const char* name, const UBYTE* id) {
    VolumeNode* node = static_cast<VolumeNode*>(IExec->AllocVec(sizeof(VolumeNode), MEMF_PUBLIC | MEMF_CLEAR));
    if (!node) {
        MotorOff();
        return;
    }
    DosList* entry = static_cast<DosList*>(IDOS->AllocDosObjectTags(
        DOS_DOSLIST, SIPTR(ADO_DOSType), SIPTR(DLT_VOLUME), SIPTR(ADO_Name), reinterpret_cast<SIPTR>(name),
        SIPTR(TAG_END)));
    if (!entry) {
        IExec->FreeVec(node);
        MotorOff();
        return;
    }
    entry->dol_Task = ourport;
    entry->dol_DiskType = ID_CBM_DISK;
    node->doslist = entry;
    node->volname = static_cast<UBYTE*>(BADDR(entry->dol_Name));
    node->diskid[0] = id[0];
    node->diskid[1] = id[1];
    std::memcpy(node->diskname, bam + kBamName, kNameLength);
    IExec->AddTail(&volumelist, &node->node);

    LockVolumeList();
    LONG added = IDOS->AddDosEntry(entry);
    IDOS->UnLockDosList(kVolumeListWrite);

    if (added) {
        curvolumenode = node;
        curdoslist = entry;
        MakeListing(node);
        SendEvent(1);
    } else {
        ForgetNode(node);
    }
    MotorOff();
}

// The volume leaves the drive with locks held: DOS keeps them on the entry
// until the disk returns. Returns 0 when the last lock went while we
// waited for the DOS list, so the volume is to be forgotten instead.
UWORD KeepAwayWithLocks(VolumeNode* node) {
    for (;;) {
        if (!node->locklist) return 0;
        if (IDOS->AttemptLockDosList(kVolumeListWrite)) {
            if (!node->locklist) {
                IDOS->UnLockDosList(kVolumeListWrite);
                return 0;
            }
            node->doslist->dol_Task = nullptr;
            node->doslist->dol_LockList = MKBADDR(node->locklist);
            IDOS->UnLockDosList(kVolumeListWrite);
            return 1;
        }
        DoPackets(0);
    }
}

void ReleaseVolumeResources() {
    if (changereq) {
        changereq->iotd_Req.io_Command = TD_REMCHANGEINT;
        changereq->iotd_Req.io_Data = &changeint;
        changereq->iotd_Req.io_Length = sizeof(Interrupt);
        changereq->iotd_Req.io_Flags = 0;
        IExec->DoIO(reinterpret_cast<IORequest*>(changereq));
        IExec->FreeVec(changereq);
        changereq = nullptr;
    }
    if (diskchgintbit >= 0) {
        IExec->FreeSignal(diskchgintbit);
        diskchgintbit = -1;
    }
    if (timeropen) {
        StopUDSTimer();
        IExec->CloseDevice(&UDStimer->tr_node);
        timeropen = 0;
    }
    if (UDStimer) {
        IExec->DeleteIORequest(&UDStimer->tr_node);
        UDStimer = nullptr;
    }
    if (timerport) {
        IExec->DeleteMsgPort(timerport);
        timerport = nullptr;
    }
}

LONG AcquireVolumeResources() {
    timerport = IExec->CreateMsgPort();
    if (!timerport) return ERROR_NO_FREE_STORE;
    UDStimer = reinterpret_cast<TimeRequest*>(IExec->CreateIORequest(timerport, sizeof(TimeRequest)));
    if (!UDStimer) return ERROR_NO_FREE_STORE;
    if (IExec->OpenDevice("timer.device", UNIT_VBLANK, &UDStimer->tr_node, 0) != 0) return ERROR_DEVICE_NOT_MOUNTED;
    timeropen = 1;
    diskchgintbit = IExec->AllocSignal(-1);
    if (diskchgintbit < 0) return ERROR_NO_FREE_STORE;
    changereq = static_cast<IOExtTD*>(IExec->AllocVec(sizeof(IOExtTD), MEMF_PUBLIC));
    if (!changereq) return ERROR_NO_FREE_STORE;
    return 0;
}

}  // namespace

LONG InitVolumeSS() {
    // Every handler run starts from nothing, whatever an earlier one left.
    curvolumenode = nullptr;
    curdoslist = nullptr;
    disk_inserted = 0;
    bam = nullptr;  // the image of an earlier run is gone
    wprotected = 0;  // and so is its volume's protection
    diskchgintbit = -1;
    changereq = nullptr;
    timerport = nullptr;
    UDStimer = nullptr;
    timeropen = 0;
    volumebusy = false;
    queuedcount = 0;
    std::memset(namebuf, 0, sizeof namebuf);
    ResetDirectoryState();
    IExec->NewList(&volumelist);

    changeint = Interrupt{};
    changeint.is_Node.ln_Type = NT_INTERRUPT;
    changeint.is_Node.ln_Pri = 0;
    changeint.is_Node.ln_Name = changeintname;
    changeint.is_Data = nullptr;
    changeint.is_Code = DiskChangeInt;

    LONG error = AcquireVolumeResources();
    if (error) {
        ReleaseVolumeResources();
        return error;
    }
    IExec->CopyMem(diskreq, changereq, sizeof(IOExtTD));
    changereq->iotd_Req.io_Command = TD_ADDCHANGEINT;
    changereq->iotd_Req.io_Data = &changeint;
    changereq->iotd_Req.io_Length = sizeof(Interrupt);
    changereq->iotd_Req.io_Flags = 0;
    IExec->SendIO(reinterpret_cast<IORequest*>(changereq));
    return 0;
}

void QuitVolumeSS() { ReleaseVolumeResources(); }

UWORD DriveIsEmpty() {
    diskreq->iotd_Req.io_Command = TD_CHANGESTATE;
    diskreq->iotd_Req.io_Flags = IOF_QUICK;
    IExec->DoIO(reinterpret_cast<IORequest*>(diskreq));
    return diskreq->iotd_Req.io_Actual != 0;
}

ULONG DiskChangeInt(APTR data) {
    (void)data;
    IExec->Signal(&ourtask->pr_Task, 1UL << diskchgintbit);
    return 0;
}

void DoDiskInsert() {
    if (Deferred(kInsert)) return;
    RunChange(kInsert);
    RunQueued();
}

void DoDiskRemove() {
    if (Deferred(kRemove)) return;
    RunChange(kRemove);
    RunQueued();
}

namespace {

void InsertNow() {
    // An insertion follows a removal. When a removal asked for while
    // another ran was merged into it, the caller's insertion may still find
    // a volume current: it leaves first, or it would keep claiming the
    // drive beside the volume of the disk now in it.
    if (curvolumenode) RemoveNow();
    if (DriveIsEmpty()) {
        StopMotor();
        MotorOff();
        return;
    }
    disk_inserted = 1;
    ResetDisk();
    wprotected = hardwprot;
    bam = getblock_ts(kDirTrack, 0);
    if (!bam) return;
    NormalizeBAM();
    if (!ReadDirectory()) return;
    char name[kNameLength + 1];
    copy64name(name, bam + kBamName, kNameLength);
    const UBYTE id[2] = {bam[kBamId], bam[kBamId + 1]};
    uint64_t digest;
    const bool known = DiskDigest(&digest);
    if (ReturnVolume(name, id, known ? &digest : nullptr)) return;
    // A disk DOS would take for a volume away from the drive, but not the
    // disk that volume left with (another disk of its name, or this one
    // changed elsewhere): that volume's handles and locks never reach it,
    // and their closes free them.
    RetireVolumesLike(bam);
    NewVolume(name, id);
}

void RemoveNow() {
    StopUDSTimer();
    disk_inserted = 0;
    VolumeNode* node = curvolumenode;
    if (!node) return;
    NoteDiskOf(node);
    // From here on no packet served during a wait may hand out locks on
    // this volume or take it for the disk in the drive.
    curvolumenode = nullptr;
    curdoslist = nullptr;
    if (!KeepAwayWithLocks(node)) {
        RemoveFromDosList(node->doslist);
        ForgetNode(node);
    }
    SendEvent(0);
}

}  // namespace

void RetireVolumesLike(const UBYTE* newbam) {
    char name[kNameLength + 1];
    copy64name(name, newbam + kBamName, kNameLength);
    for (Node* n = volumelist.lh_Head; n->ln_Succ; n = n->ln_Succ) {
        VolumeNode* node = reinterpret_cast<VolumeNode*>(n);
        if (Matches(node, name, newbam + kBamId)) node->retired = 1;
    }
}

bool VolumeRetired(BPTR volume) {
    for (Node* n = volumelist.lh_Head; n->ln_Succ; n = n->ln_Succ) {
        VolumeNode* node = reinterpret_cast<VolumeNode*>(n);
        if (MKBADDR(node->doslist) == volume) return node->retired != 0;
    }
    return false;
}

void RetireCurrentVolume() {
    if (curvolumenode) curvolumenode->retired = 1;
}

void SendEvent(WORD inserted) {
    MsgPort* port = IExec->CreateMsgPort();
    if (!port) return;
    IOStdReq* request = reinterpret_cast<IOStdReq*>(IExec->CreateIORequest(port, sizeof(IOStdReq)));
    if (!request) {
        IExec->DeleteMsgPort(port);
        return;
    }
    if (IExec->OpenDevice("input.device", 0, reinterpret_cast<IORequest*>(request), 0) == 0) {
        InputEvent* event = static_cast<InputEvent*>(IExec->AllocVec(sizeof(InputEvent), MEMF_PUBLIC | MEMF_CLEAR));
        if (event) {
            event->ie_Class = inserted ? IECLASS_DISKINSERTED : IECLASS_DISKREMOVED;
            request->io_Command = IND_WRITEEVENT;
            request->io_Data = event;
            request->io_Length = sizeof(InputEvent);
            IExec->DoIO(reinterpret_cast<IORequest*>(request));
            IExec->FreeVec(event);
        }
        IExec->CloseDevice(reinterpret_cast<IORequest*>(request));
    }
    IExec->DeleteIORequest(reinterpret_cast<IORequest*>(request));
    IExec->DeleteMsgPort(port);
}

}  // namespace ombrel
