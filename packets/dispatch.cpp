// Taking packets off the handler's port, the inhibit gate, the dispatch
// table, the replies, and the shutdown request.
#include "blockstore/blockstore.h"
#include "packets/file_blocks.h"
#include "packets/packets.h"
#include "volume/volume.h"

namespace ombrel {

namespace {

using Action = void (*)(DosPacket*, SIPTR*, SIPTR*);

struct Route {
    LONG type;
    Action act;
};

// The shutdown request (3000) is served by DoPackets itself: whether it may
// run depends on how deep the call is.
constexpr Route kRoutes[] = {
    {ACTION_CURRENT_VOLUME, ActCurrentVolume},
    {ACTION_LOCATE_OBJECT, ActLocateObject},
    {ACTION_RENAME_DISK, ActRenameDisk},
    {ACTION_FREE_LOCK, ActFreeLock},
    {ACTION_DELETE_OBJECT, ActDeleteObject},
    {ACTION_RENAME_OBJECT, ActRenameObject},
    {ACTION_COPY_DIR, ActCopyDir},
    {ACTION_CREATE_DIR, ActCreateDir},
    {ACTION_EXAMINE_OBJECT, ActExamineObject},
    {ACTION_EXAMINE_NEXT, ActExamineNext},
    {ACTION_DISK_INFO, ActDiskInfo},
    {ACTION_INFO, ActInfo},
    {ACTION_FLUSH, ActFlush},
    {ACTION_PARENT, ActParent},
    {ACTION_INHIBIT, ActInhibit},
    {ACTION_SAME_LOCK, ActSameLock},
    {ACTION_READ, ActRead},
    {ACTION_WRITE, ActWrite},
    {ACTION_FINDUPDATE, ActFindUpdate},
    {ACTION_FINDINPUT, ActFindInput},
    {ACTION_FINDOUTPUT, ActFindOutput},
    {ACTION_END, ActEnd},
    {ACTION_SEEK, ActSeek},
    {ACTION_FORMAT, ActFormat},
    {ACTION_SET_FILE_SIZE, ActSetFileSize},
    {ACTION_IS_FILESYSTEM, ActIsFileSystem},
    {ACTION_COPY_DIR_FH, ActCopyDirFH},
    {ACTION_PARENT_FH, ActParentFH},
    {ACTION_EXAMINE_FH, ActExamineFH},
};

// While inhibited only these reach their action; everything else is told
// there is no DOS disk.
bool PassesInhibitGate(SIPTR type) {
    return type == ACTION_DISK_INFO || type == ACTION_INHIBIT || type == ACTION_FORMAT;
}

// The route of each action number, found in one step: a packet's dispatch
// costs no search of the table above. Entry 0 means no route.
constexpr LONG kHighestRouted = ACTION_EXAMINE_FH;
using RouteIndex = unsigned char;
static_assert(sizeof kRoutes / sizeof kRoutes[0] < 255, "route numbers fit a byte");

struct RouteByAction {
    RouteIndex route[kHighestRouted + 1] = {};
    constexpr RouteByAction() {
        RouteIndex number = 0;
        for (const Route& r : kRoutes) route[r.type] = ++number;
    }
};
constexpr RouteByAction kRouteByAction;

void Dispatch(DosPacket* packet, SIPTR* res1, SIPTR* res2) {
    SIPTR type = packet->dp_Type;
    RouteIndex number = type >= 0 && type <= kHighestRouted ? kRouteByAction.route[type] : 0;
    if (!number) {
        *res2 = ERROR_ACTION_NOT_KNOWN;
        return;
    }
    kRoutes[number - 1].act(packet, res1, res2);
}

// Marks a volume whose DOS list entry the shutdown has already removed.
constexpr UBYTE kOutOfDosList = 0xFF;

// Packets served while waiting for the DOS list may forget volumes (a last
// lock freed), so the list is searched afresh after every wait.
void RemoveVolumesFromDos() {
    for (;;) {
        VolumeNode* next = nullptr;
        for (Node* n = volumelist.lh_Head; n->ln_Succ; n = n->ln_Succ) {
            if (n->ln_Type != kOutOfDosList) {
                next = reinterpret_cast<VolumeNode*>(n);
                break;
            }
        }
        if (!next) return;
        if (IDOS->NonBlockingModifyDosEntry(next->doslist, NBM_REMDOSENTRY, nullptr, nullptr))
            next->node.ln_Type = kOutOfDosList;
        else
            DoPackets(0);
    }
}

void HandOverLock(MsgPort* lockport, FileLock* lock) {
    if (lock->fl_Reserved[0]) IExec->FreeVec(reinterpret_cast<APTR>(lock->fl_Reserved[0]));
    if (!lockport) {
        // Nobody could ever use or free the lock after we are gone; it was
        // made as a DOS object and goes back as one.
        IDOS->FreeDosObject(DOS_LOCK, lock);
        return;
    }
    if (lock->fl_Reserved[1]) IDOS->DoPkt(lockport, ACTION_COLLECT, CMODE_OBJECT, lock->fl_Reserved[1], 0, 0, nullptr);
    IDOS->DoPkt(lockport, ACTION_COLLECT, CMODE_LOCK, reinterpret_cast<SIPTR>(lock), 0, 0, nullptr);
}

void ForgetVolumes(MsgPort* lockport) {
    while (volumelist.lh_Head->ln_Succ) {
        VolumeNode* node = reinterpret_cast<VolumeNode*>(volumelist.lh_Head);
        for (FileLock* lock = node->locklist; lock;) {
            FileLock* next = reinterpret_cast<FileLock*>(lock->fl_Link);
            HandOverLock(lockport, lock);
            lock = next;
        }
        node->locklist = nullptr;
        IExec->Remove(&node->node);
        IDOS->FreeDosObject(DOS_DOSLIST, node->doslist);
        IExec->FreeVec(node);
    }
    curvolumenode = nullptr;
    curdoslist = nullptr;
}

// Whatever is still queued goes to the lock handler unanswered; without one,
// the senders are told the device is gone rather than left waiting.
void PassOnQueued(MsgPort* lockport) {
    if (lockport) {
        while (Message* message = IExec->GetMsg(ourport)) IExec->PutMsg(lockport, message);
        return;
    }
    while (DosPacket* packet = GetPacket(ourport)) ReturnPacket(packet, DOSFALSE, ERROR_DEVICE_NOT_MOUNTED);
}

void Shutdown(DosPacket* packet) {
    MsgPort* lockport = IExec->FindPort("dos_lock_handler_port");
    devnode->dn_Task = lockport;
    RemoveVolumesFromDos();
    // Nobody can end the files still open once we are gone: their entries
    // get what their close would have given them.
    StoreOpenEntries();
    // Changes still waiting for the write-back timer would die with it;
    // written only now, after the last wait, since packets served while
    // waiting for DOS may have made more.
    FlushDiskStructure();
    // What the disk refused dies with us: the handler still ends, as asked,
    // but the reply says that changes already answered are not on the disk.
    const bool owed = WriteBackOwed();
    // Whoever shuts us down may end the program next: what was written must
    // be on stable storage by then, even while idle loading holds off
    // MotorOff's update.
    const bool durable = UpdateDisk();
    SendEvent(1);
    ForgetVolumes(lockport);
    // Their locks went with the volumes; nobody can end these files now.
    FreeOpenFiles();
    PassOnQueued(lockport);
    ReturnPacket(packet, DOSTRUE, owed || !durable ? ERROR_BLOCK_UNAVAILABLE : 0);
}

}  // namespace

DosPacket* GetPacket(MsgPort* port) {
    Message* message = IExec->GetMsg(port);
    if (!message) return nullptr;
    return reinterpret_cast<DosPacket*>(message->mn_Node.ln_Name);
}

void ReturnPacket(DosPacket* packet, SIPTR res1, SIPTR res2) {
    MsgPort* sender = packet->dp_Port;
    packet->dp_Port = ourport;
    packet->dp_Res1 = res1;
    packet->dp_Res2 = res2;
    IExec->PutMsg(sender, packet->dp_Link);
}

UWORD DoPackets(UWORD flag) {
    // A nested call must not leave the outer packet's sender pointing at a
    // port that may be gone by the time the outer packet reads a block.
    MsgPort* outersender = dpsender;
    UWORD shutdown = 0;
    while (DosPacket* packet = GetPacket(ourport)) {
        SIPTR res1 = 0;
        SIPTR res2 = 0;
        dpsender = packet->dp_Port;
        if (inhibited && !PassesInhibitGate(packet->dp_Type)) {
            res2 = ERROR_NOT_A_DOS_DISK;
        } else if (packet->dp_Type == ACTION_SHUTDOWN) {
            if (flag) {
                Shutdown(packet);
                shutdown = 1;
                break;
            }
            res2 = ERROR_OBJECT_IN_USE;
        } else {
            Dispatch(packet, &res1, &res2);
        }
        ReturnPacket(packet, res1, res2);
    }
    dpsender = outersender;
    return shutdown;
}

}  // namespace ombrel
