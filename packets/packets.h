// The handler process: start-up, main loop, packet dispatch and every DOS
// packet it answers.
#pragma once

#include "process/process.h"

namespace ombrel {

// "$VER: " version string carried by the handler.
extern const char versionstring[];

// The process start stub and the whole life of the handler.
LONG _start(STRPTR argstr, LONG arglen, ExecBase* sysbase);
void entry();
// The main loop's answer to the disk-change signal: the old disk leaves and
// the new one is taken in, unless an inhibition began meanwhile.
void FollowDiskChange();
DosPacket* GetPacket(MsgPort* port);
void ReturnPacket(DosPacket* packet, SIPTR res1, SIPTR res2);

// ---- Packet families: each reads its packet and sets *res1 and *res2 --------

// Served by the spine.
void ActCurrentVolume(DosPacket* packet, SIPTR* res1, SIPTR* res2);
void ActCreateDir(DosPacket* packet, SIPTR* res1, SIPTR* res2);
void ActDiskInfo(DosPacket* packet, SIPTR* res1, SIPTR* res2);
void ActInfo(DosPacket* packet, SIPTR* res1, SIPTR* res2);
void ActSetFileSize(DosPacket* packet, SIPTR* res1, SIPTR* res2);
void ActIsFileSystem(DosPacket* packet, SIPTR* res1, SIPTR* res2);

// Locks and examining.
void ActLocateObject(DosPacket* packet, SIPTR* res1, SIPTR* res2);
void ActFreeLock(DosPacket* packet, SIPTR* res1, SIPTR* res2);
void ActCopyDir(DosPacket* packet, SIPTR* res1, SIPTR* res2);
void ActCopyDirFH(DosPacket* packet, SIPTR* res1, SIPTR* res2);
void ActParent(DosPacket* packet, SIPTR* res1, SIPTR* res2);
void ActParentFH(DosPacket* packet, SIPTR* res1, SIPTR* res2);
void ActSameLock(DosPacket* packet, SIPTR* res1, SIPTR* res2);
void ActExamineObject(DosPacket* packet, SIPTR* res1, SIPTR* res2);
void ActExamineFH(DosPacket* packet, SIPTR* res1, SIPTR* res2);
void ActExamineNext(DosPacket* packet, SIPTR* res1, SIPTR* res2);
// The directory-lock check: 0, or 218 / 212.
LONG CheckDirLock(BPTR lock);

// Opening and closing.
void ActFindUpdate(DosPacket* packet, SIPTR* res1, SIPTR* res2);
void ActFindInput(DosPacket* packet, SIPTR* res1, SIPTR* res2);
void ActFindOutput(DosPacket* packet, SIPTR* res1, SIPTR* res2);
void ActEnd(DosPacket* packet, SIPTR* res1, SIPTR* res2);

// Reading, writing, seeking.
void ActRead(DosPacket* packet, SIPTR* res1, SIPTR* res2);
void ActWrite(DosPacket* packet, SIPTR* res1, SIPTR* res2);
void ActSeek(DosPacket* packet, SIPTR* res1, SIPTR* res2);

// Volume-changing packets.
void ActDeleteObject(DosPacket* packet, SIPTR* res1, SIPTR* res2);
void ActRenameObject(DosPacket* packet, SIPTR* res1, SIPTR* res2);
void ActRenameDisk(DosPacket* packet, SIPTR* res1, SIPTR* res2);
void ActFormat(DosPacket* packet, SIPTR* res1, SIPTR* res2);
void ActInhibit(DosPacket* packet, SIPTR* res1, SIPTR* res2);
// Writes back now what waits for the write-back delay and makes it durable.
void ActFlush(DosPacket* packet, SIPTR* res1, SIPTR* res2);

}  // namespace ombrel
